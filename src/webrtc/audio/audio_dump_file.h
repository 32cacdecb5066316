// A PCM or WAV capture file written from the audio path. The writer puts a
// placeholder header first (see common_audio/wav_header.h), writes the
// samples and fixes the header's sizes with FinalizeWavHeader before
// closing. Every operation takes the file's lock, so any thread may call.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_DUMP_FILE_H
#define ZP_WEBRTC_AUDIO_AUDIO_DUMP_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

class AudioDumpFile {
 public:
  static constexpr size_t kMaxPathLength = 1023;

  AudioDumpFile() = default;
  ~AudioDumpFile();
  AudioDumpFile(const AudioDumpFile&) = delete;
  AudioDumpFile& operator=(const AudioDumpFile&) = delete;

  // Opens for reading ("rb") or writing ("wb", truncating). False for a path
  // longer than kMaxPathLength, when a file is already open, or when the
  // file cannot be opened.
  bool Open(const std::string& path, bool read);
  // Creates `path` for writing, mode 0600, refusing an existing file or
  // link there. False as Open, or when the file cannot be created.
  bool OpenNew(const std::string& path);
  // Appends `length` bytes. False for no data, no open file, a write that
  // would pass the maximum size (nothing is written then), or a short write.
  bool Write(const void* data, size_t length);
  // Starts over at the beginning of the file; 0, or -1 without a file.
  int Rewind();
  // Writes the RIFF and data chunk sizes of a 44-byte header from the bytes
  // written; nothing for a file of 44 bytes or less. Sizes past 32 bits are
  // held at 0xFFFFFFFF, which readers take as "to the end of the file".
  void FinalizeWavHeader();
  void Close();

  // 0 is unlimited.
  void SetMaxSize(uint64_t bytes);
  uint64_t bytesWritten() const;
  bool isOpen() const;

  void setBytesWrittenForTest(uint64_t bytes);

 private:
  rtc::CriticalSection lock_;
  // Guarded by lock_.
  std::FILE* file_ = nullptr;
  uint64_t bytes_written_ = 0;
  uint64_t max_size_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_DUMP_FILE_H
