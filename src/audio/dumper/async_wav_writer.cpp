/*
 * Queues WAV and raw data on the layer's asynchronous file calls. A WAV writer puts down a header
 * with data size 0 when it opens, gathers samples in one buffer, and on Close flushes that buffer,
 * seeks back to offset 0 and overwrites the header with the final size. This depends on requests
 * for one descriptor completing in the order they were queued. For the same reason the descriptor
 * is normally closed by the completion of its last request, not by the thread that queued it.
 */
#include "audio/dumper/async_wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/log/log.h"
#include "common_audio/audio_util.h"
#include "common_audio/wav_header.h"
#include "xpal/xpal_file.h"

namespace zorva::audio {
namespace {

// O_WRONLY | O_CREAT | O_TRUNC; the layer keeps only the owner's bits of the
// mode.
constexpr int kOpenFlags = 577;
constexpr int kOpenMode = 420;
constexpr size_t kFloatChunk = 2048;

// The result is ignored, so the descriptor is released even when the request itself failed.
void closeWhenDone(int fd, int64_t /*result*/, uintptr_t /*argc*/, uintptr_t* /*argv*/) { xpal_file_close(fd); }

}  // namespace

// Stereo at 48000 Hz gives block align 4 and byte rate 192000. The casts narrow without a check,
// so the caller has to validate the parameters before the record is used.
WavFormatRecord makeWavFormatRecord(size_t channels, int sample_rate) {
  WavFormatRecord r;
  r.channels = static_cast<uint16_t>(channels);
  r.sample_rate = static_cast<uint32_t>(sample_rate);
  r.block_align = static_cast<uint16_t>(channels * 2);
  r.byte_rate = static_cast<uint32_t>(channels * static_cast<size_t>(sample_rate) * 2);
  return r;
}

bool writeWavHeaderRecord(const WavFormatRecord& record, uint8_t* buf) {
  const size_t samples = record.data_size / 2;
  if (buf == nullptr || record.format != webrtc::kWavFormatPcm || record.bits_per_sample != 16 ||
      !webrtc::CheckWavParameters(record.channels, static_cast<int>(record.sample_rate), webrtc::kWavFormatPcm, 2,
                                  samples)) {
    return false;
  }
  webrtc::WriteWavHeader(buf, record.channels, static_cast<int>(record.sample_rate), webrtc::kWavFormatPcm, 2, samples);
  return true;
}

void closeAfterQueuedWrites(int fd) {
  // An AsyncRawFile that never opened passes -1 here from its destructor.
  if (fd < 0) return;
  // A request that changes nothing, whose completion closes the file; if
  // even that cannot be queued the writes are lost anyway.
  if (xpal_file_alseek(fd, 0, SEEK_CUR, &closeWhenDone, 0) != 0) xpal_file_close(fd);
}

// ---- AsyncWavWriter

AsyncWavWriter::AsyncWavWriter(const std::string& path, int64_t sample_rate, int64_t channels)
    : batch_(kBatchBytes / sizeof(int16_t)), sample_rate_(sample_rate), channels_(channels) {
  const int fd = xpal_file_open(path.c_str(), kOpenFlags, kOpenMode);
  if (fd < 0) {
    base::log(base::kLogError, "Invalid file. Could not create wav file.");
  } else {
    fd_ = fd;
    // The range tests come before the casts, so a negative or oversized value cannot wrap into one
    // that looks valid.
    params_valid_ = channels > 0 && sample_rate > 0 && sample_rate <= INT32_MAX &&
                    webrtc::CheckWavParameters(static_cast<size_t>(channels), static_cast<int>(sample_rate),
                                               webrtc::kWavFormatPcm, 2, 0);
    if (!params_valid_) {
      base::log(base::kLogError, "Invalid Wave Parameters.");
    } else {
      uint8_t header[webrtc::kWavHeaderSize];
      writeWavHeaderRecord(makeWavFormatRecord(static_cast<size_t>(channels), static_cast<int>(sample_rate)), header);
      if (xpal_file_awrite(fd_, header, sizeof(header), nullptr, 0) != 0) {
        base::log(base::kLogError, "[AsyncWavWriter:60]xpal_file_write failed");
      }
    }
  }
  base::log(base::kLogInfo, "[AsyncWavWriter] create file invalid %d for file %s", fd_ < 0 ? 1 : 0, path.c_str());
}

AsyncWavWriter::~AsyncWavWriter() {
  if (!closed_) Close();
}

void AsyncWavWriter::WriteSamples(const int16_t* samples, size_t count) {
  if (fd_ < 0 || samples == nullptr || count == 0) return;
  // Flushing first keeps the order: a direct write below cannot overtake gathered samples. With
  // blocks of 960 samples and room for 8192, eight blocks gather 7680; the ninth would make 8640,
  // so 7680 are queued and the ninth starts the buffer again.
  if (batched_ + count > batch_.size()) flush();
  if (count >= batch_.size()) {
    if (xpal_file_awrite(fd_, samples, count * sizeof(int16_t), nullptr, 0) != 0) {
      base::log(base::kLogError, "[WriteSamples:84]xpal_file_write failed");
      return;
    }
  } else {
    std::copy_n(samples, count, batch_.data() + batched_);
    batched_ += count;
  }
  // Gathered samples count at once, before their write is queued; flush takes them back if it is
  // refused.
  samples_written_ += static_cast<int64_t>(count);
}

void AsyncWavWriter::flush() {
  if (batched_ == 0 || fd_ < 0) return;
  if (xpal_file_awrite(fd_, batch_.data(), batched_ * sizeof(int16_t), nullptr, 0) != 0) {
    base::log(base::kLogError, "[WriteSamples:84]xpal_file_write failed");
    samples_written_ -= static_cast<int64_t>(batched_);
  }
  // Cleared after a refusal too: those samples are dropped, not retried.
  batched_ = 0;
}

void AsyncWavWriter::WriteSamples(const float* samples, size_t count) {
  if (fd_ < 0 || samples == nullptr) return;
  std::array<int16_t, kFloatChunk> chunk;
  for (size_t done = 0; done < count; done += kFloatChunk) {
    // 5000 samples go out as 2048, 2048 and 904.
    const size_t n = std::min(kFloatChunk, count - done);
    webrtc::FloatS16ToS16(samples + done, n, chunk.data());
    WriteSamples(chunk.data(), n);
  }
}

void AsyncWavWriter::Close() {
  closed_ = true;
  if (fd_ < 0) {
    base::log(base::kLogError, "Invalid File Handler.");
    return;
  }
  // Must run while fd_ is still set, since flush does nothing without it, and before the size is
  // computed, since a refusal lowers samples_written_.
  flush();
  const int fd = fd_;
  fd_ = -1;
  WavFormatRecord record = makeWavFormatRecord(static_cast<size_t>(channels_), static_cast<int>(sample_rate_));
  record.data_size = static_cast<uint32_t>(std::min<int64_t>(samples_written_ * 2, UINT32_MAX));
  uint8_t header[webrtc::kWavHeaderSize];
  // Parameters the header cannot describe (or data past 4 GiB) leave the
  // first header as it is rather than write a wrong one.
  if (!params_valid_ || samples_written_ * 2 > UINT32_MAX || !writeWavHeaderRecord(record, header)) {
    closeAfterQueuedWrites(fd);
    return;
  }
  // If the seek is refused the header is not queued, as it would land after the samples. Only the
  // header write carries the closing completion, so a refusal of either request needs the fallback
  // to release the descriptor.
  if (xpal_file_alseek(fd, 0, SEEK_SET, nullptr, 0) != 0 ||
      xpal_file_awrite(fd, header, sizeof(header), &closeWhenDone, 0) != 0) {
    base::log(base::kLogError, "[Close:109]xpal_file_write failed");
    closeAfterQueuedWrites(fd);
  }
}

// ---- AsyncRawFile

AsyncRawFile::AsyncRawFile(const std::string& path) {
  const int fd = xpal_file_open(path.c_str(), kOpenFlags, kOpenMode);
  fd_ = fd < 0 ? -1 : fd;
}

AsyncRawFile::~AsyncRawFile() { closeAfterQueuedWrites(fd_); }

int AsyncRawFile::Write(const void* data, size_t length) { return xpal_file_awrite(fd_, data, length, nullptr, 0); }

}  // namespace zorva::audio
