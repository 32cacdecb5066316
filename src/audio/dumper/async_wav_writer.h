// Debug dump files written asynchronously through the layer's file queue,
// so that an audio thread never waits for the disk: a 16-bit PCM WAV file
// whose header is completed when it is closed, and a raw byte file.
//
// Files are created owner-only and never through a symbolic link. An object
// whose file could not be opened holds descriptor -1: the WAV writer then
// skips every write, the raw file hands them to the layer, which refuses
// them. One object is used by one thread at a time.
#ifndef ZP_AUDIO_DUMPER_ASYNC_WAV_WRITER_H
#define ZP_AUDIO_DUMPER_ASYNC_WAV_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorva::audio {

// The canonical 44-byte header of a 16-bit PCM WAV file, as a record.
struct WavFormatRecord {
  uint16_t format = 1;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 16;
  uint32_t data_size = 0;
};

// Format 1, 16 bits, block align channels x 2, byte rate channels x rate x 2,
// data size 0.
WavFormatRecord makeWavFormatRecord(size_t channels, int sample_rate);
// Writes the 44-byte header of `record` into `buf`. False (nothing written)
// when the header cannot describe it.
bool writeWavHeaderRecord(const WavFormatRecord& record, uint8_t* buf);

class AsyncWavWriter {
 public:
  // Opens `path` (truncating) and queues a header with data size 0.
  AsyncWavWriter(const std::string& path, int64_t sample_rate, int64_t channels);
  // Closes the file when Close has not.
  virtual ~AsyncWavWriter();
  AsyncWavWriter(const AsyncWavWriter&) = delete;
  AsyncWavWriter& operator=(const AsyncWavWriter&) = delete;

  virtual int64_t sample_rate() const { return sample_rate_; }
  virtual int64_t num_channels() const { return channels_; }
  // Samples (of all channels) whose write was accepted.
  virtual int64_t num_samples() const { return samples_written_; }

  // Queues `count` samples; nothing without a file. Samples are gathered
  // into blocks of kBatchBytes before they go to the file queue, so that a
  // 10 ms block costs the caller a copy, not a wake of the queue.
  void WriteSamples(const int16_t* samples, size_t count);
  // Samples in int16 scale, converted with saturation in chunks of 2048.
  void WriteSamples(const float* samples, size_t count);
  // Queues what is gathered, then the final header (data size = samples x
  // 2) at the start of the file; the descriptor closes once it is written.
  void Close();
  bool isOpen() const { return fd_ >= 0; }

  static constexpr size_t kBatchBytes = 16384;

 private:
  // Hands the gathered samples to the file queue; a refusal is logged and
  // takes them out of the count.
  void flush();

  std::vector<int16_t> batch_;  // capacity kBatchBytes, kept
  size_t batched_ = 0;          // samples gathered in batch_
  const int64_t sample_rate_;
  const int64_t channels_;
  int64_t samples_written_ = 0;
  int32_t fd_ = -1;
  bool params_valid_ = false;
  bool closed_ = false;
};

class AsyncRawFile {
 public:
  // Opens `path` (truncating); descriptor -1 when that fails.
  explicit AsyncRawFile(const std::string& path);
  // Closes the descriptor once the writes queued before have completed.
  ~AsyncRawFile();
  AsyncRawFile(const AsyncRawFile&) = delete;
  AsyncRawFile& operator=(const AsyncRawFile&) = delete;

  // The layer's answer: 0 queued, negative when refused (-EBADF without a
  // file).
  int Write(const void* data, size_t length);
  int fd() const { return fd_; }

 private:
  int32_t fd_ = -1;
};

// Closes `fd` after every request queued on it before has completed.
void closeAfterQueuedWrites(int fd);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DUMPER_ASYNC_WAV_WRITER_H
