// The log line every common-audio component writes through: a fixed stack
// buffer, "file:line - message", pieces that do not fit dropped, and the
// finished text (at most 2047 characters) handed to the process-wide sink, or
// printed to standard output when none is installed.
//
//   AudioLogLine("push_resampler", 14, 110, 4) << "rate " << rate;
#ifndef ZP_COMMON_AUDIO_AUDIO_LOG_H
#define ZP_COMMON_AUDIO_AUDIO_LOG_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace webrtc {

using AudioLogSinkFn = void (*)(const char* line);

// Installs the sink (null: standard output) and its owner's flag byte. Set
// once at start-up; lines read it without a lock.
void SetAudioLogSink(AudioLogSinkFn sink, uint8_t flag);

class AudioLogLine {
 public:
  static constexpr size_t kSize = 4000;
  static constexpr size_t kMaxEmitted = 2047;

  AudioLogLine(const char* file, size_t file_length, int line, int severity);
  ~AudioLogLine();  // emits
  AudioLogLine(const AudioLogLine&) = delete;
  AudioLogLine& operator=(const AudioLogLine&) = delete;

  // A text is kept only when shorter than the space left; numbers only while
  // at least 48 bytes are left.
  AudioLogLine& operator<<(const char* text);
  AudioLogLine& operator<<(const std::string& text) { return *this << text.c_str(); }
  AudioLogLine& operator<<(int value);
  AudioLogLine& operator<<(unsigned long value);
  AudioLogLine& operator<<(double value);

  const char* textForTest() const { return text_; }

 private:
  size_t remaining() const { return kSize - static_cast<size_t>(pos_ - text_); }

  char text_[kSize];
  char* pos_;
  int32_t severity_;
  int32_t line_;
};

}  // namespace webrtc

#endif  // ZP_COMMON_AUDIO_AUDIO_LOG_H
