/*
 * Wraps a stdio stream behind one lock and counts the bytes that reach it. That count enforces the
 * size limit and supplies the WAV chunk sizes, so it must start at 0 with the header's first byte.
 * Opening and rewinding reset it; closing leaves it readable.
 */
#include "webrtc/audio/audio_dump_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common_audio/wav_header.h"

namespace webrtc {

namespace {

constexpr uint64_t kMaxChunkSize = 0xFFFFFFFFu;

// Writes byte by byte, so the file is little-endian on any host: 0x12345 becomes 45 23 01 00.
void dumpPutLe32(std::FILE* file, long offset, uint64_t value) {
  const uint32_t v = static_cast<uint32_t>(std::min(value, kMaxChunkSize));
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  if (std::fseek(file, offset, SEEK_SET) != 0) return;
  std::fwrite(bytes, 1, sizeof(bytes), file);
}

}  // namespace

AudioDumpFile::~AudioDumpFile() { Close(); }

bool AudioDumpFile::Open(const std::string& path, bool read) {
  // fopen stops at a NUL, so a path containing one would open a different, shorter name.
  if (path.size() > kMaxPathLength || path.find('\0') != std::string::npos) return false;
  rtc::CritScope cs(&lock_);
  if (file_ != nullptr) return false;
  file_ = std::fopen(path.c_str(), read ? "rb" : "wb");
  bytes_written_ = 0;
  return file_ != nullptr;
}

bool AudioDumpFile::OpenNew(const std::string& path) {
  if (path.size() > kMaxPathLength || path.find('\0') != std::string::npos) return false;
  rtc::CritScope cs(&lock_);
  if (file_ != nullptr) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  file_ = ::fdopen(fd, "wb");
  // When fdopen fails the descriptor still belongs to this function and would leak.
  if (file_ == nullptr) ::close(fd);
  bytes_written_ = 0;
  return file_ != nullptr;
}

bool AudioDumpFile::Write(const void* data, size_t length) {
  if (data == nullptr) return false;
  rtc::CritScope cs(&lock_);
  if (file_ == nullptr) return false;
  // Subtracting avoids overflow in a sum, and the length test first keeps the subtraction from
  // wrapping. With a maximum of 100 and 90 written, 10 bytes pass and 11 are refused.
  if (max_size_ != 0 && (length > max_size_ || bytes_written_ > max_size_ - length)) return false;
  const size_t written = std::fwrite(data, 1, length, file_);
  // A short write still counts the bytes that went out.
  bytes_written_ += written;
  return written == length;
}

int AudioDumpFile::Rewind() {
  rtc::CritScope cs(&lock_);
  if (file_ == nullptr) return -1;
  bytes_written_ = 0;
  return std::fseek(file_, 0, SEEK_SET) == 0 ? 0 : -1;
}

void AudioDumpFile::FinalizeWavHeader() {
  rtc::CritScope cs(&lock_);
  if (file_ == nullptr || bytes_written_ <= kWavHeaderSize) return;
  // For 1044 bytes the RIFF size is 1036 and the data size 1000.
  dumpPutLe32(file_, 4, bytes_written_ - 8);
  dumpPutLe32(file_, 40, bytes_written_ - kWavHeaderSize);
  std::fflush(file_);
  // Later writes go on at the end, not over the samples after the header.
  std::fseek(file_, 0, SEEK_END);
}

void AudioDumpFile::Close() {
  rtc::CritScope cs(&lock_);
  if (file_ == nullptr) return;
  std::fclose(file_);
  // Clearing the pointer makes a second Close, such as the destructor's, do nothing and lets the
  // object open another file.
  file_ = nullptr;
}

void AudioDumpFile::SetMaxSize(uint64_t bytes) {
  rtc::CritScope cs(&lock_);
  max_size_ = bytes;
}

uint64_t AudioDumpFile::bytesWritten() const {
  rtc::CritScope cs(&lock_);
  return bytes_written_;
}

bool AudioDumpFile::isOpen() const {
  rtc::CritScope cs(&lock_);
  return file_ != nullptr;
}

void AudioDumpFile::setBytesWrittenForTest(uint64_t bytes) {
  rtc::CritScope cs(&lock_);
  bytes_written_ = bytes;
}

}  // namespace webrtc
