/*
 * Builds one log line in a zeroed buffer and emits it from the destructor. Each append checks the
 * space left and moves pos_ forward, or drops its piece whole, and the sink is read only at
 * emission.
 */
#include "common_audio/audio_log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace webrtc {

namespace {

std::atomic<AudioLogSinkFn> g_audio_log_sink{nullptr};
std::atomic<uint8_t> g_audio_log_sink_flag{0};
constexpr size_t kAudioLogNumberRoom = 48;

}  // namespace

void SetAudioLogSink(AudioLogSinkFn sink, uint8_t flag) {
  g_audio_log_sink_flag.store(flag, std::memory_order_relaxed);
  // Release pairs with the acquire in the destructor: a thread that sees this sink also sees what
  // was written before it.
  g_audio_log_sink.store(sink, std::memory_order_release);
}

AudioLogLine::AudioLogLine(const char* file, size_t file_length, int line, int severity)
    : pos_(text_), severity_(severity), line_(line) {
  std::memset(text_, 0, sizeof(text_));
  if (file != nullptr && file_length <= kSize - 1) {
    std::memcpy(pos_, file, file_length);
    pos_ += file_length;
  }
  if (remaining() >= 2) *pos_++ = ':';
  *this << line_;
  if (remaining() >= 4) {
    std::memcpy(pos_, " - ", 3);
    pos_ += 3;
  }
}

AudioLogLine::~AudioLogLine() {
  // Cuts longer text to 2047 characters, though the buffer holds more.
  text_[kMaxEmitted] = '\0';
  AudioLogSinkFn sink = g_audio_log_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(text_);
  } else {
    std::printf("%s\n", text_);
  }
}

AudioLogLine& AudioLogLine::operator<<(const char* text) {
  if (text == nullptr) return *this;
  const size_t length = std::strlen(text);
  // Strictly less, so at least one zero byte from the memset still ends the text.
  if (length < remaining()) {
    std::memcpy(pos_, text, length);
    pos_ += length;
  }
  return *this;
}

AudioLogLine& AudioLogLine::operator<<(int value) {
  // Checking for 48 bytes first means snprintf cannot truncate, so its return value is exactly the
  // advance.
  if (remaining() >= kAudioLogNumberRoom) pos_ += std::snprintf(pos_, remaining(), "%d", value);
  return *this;
}

AudioLogLine& AudioLogLine::operator<<(unsigned long value) {
  if (remaining() >= kAudioLogNumberRoom) pos_ += std::snprintf(pos_, remaining(), "%lu", value);
  return *this;
}

AudioLogLine& AudioLogLine::operator<<(double value) {
  if (remaining() >= kAudioLogNumberRoom) pos_ += std::snprintf(pos_, remaining(), "%.12g", value);
  return *this;
}

}  // namespace webrtc
