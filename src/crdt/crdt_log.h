// The engine's log line: "[CRDT]" followed by streamed text, handed to the
// library's CRDT log hook at one of the levels 0 debug, 1 info, 2 warning,
// 3 error. Use CRDT_LOG(level) << ...; the text is built only when the hook
// takes that level.
#ifndef ZP_CRDT_CRDT_LOG_H
#define ZP_CRDT_CRDT_LOG_H

#include <cstdint>
#include <string>
#include <string_view>

namespace zorva::crdt {

inline constexpr int kCrdtDebug = 0;
inline constexpr int kCrdtInfo = 1;
inline constexpr int kCrdtWarning = 2;
inline constexpr int kCrdtError = 3;

// True when a line of this level would reach the hook.
bool crdtLogEnabled(int level);

// One line; emitted when destroyed. file and line identify the call site
// for debugging only: they are not part of the emitted text.
class CrdtLogMessage {
 public:
  CrdtLogMessage(const char* file, int line, int level);
  ~CrdtLogMessage();
  CrdtLogMessage(const CrdtLogMessage&) = delete;
  CrdtLogMessage& operator=(const CrdtLogMessage&) = delete;

  CrdtLogMessage& operator<<(std::string_view text);
  CrdtLogMessage& operator<<(const char* text) { return *this << std::string_view(text); }
  CrdtLogMessage& operator<<(const std::string& text) { return *this << std::string_view(text); }
  CrdtLogMessage& operator<<(uint64_t value);
  CrdtLogMessage& operator<<(int64_t value);
  CrdtLogMessage& operator<<(unsigned value) { return *this << static_cast<uint64_t>(value); }
  CrdtLogMessage& operator<<(int value) { return *this << static_cast<int64_t>(value); }

 private:
  const char* file_;
  int line_;
  int level_;
  std::string text_;
};

// Lets the macro below be one expression: `&` binds looser than `<<`.
struct CrdtLogVoidify {
  void operator&(const CrdtLogMessage&) {}
};

}  // namespace zorva::crdt

#define CRDT_LOG(level)                                            \
  !::zorva::crdt::crdtLogEnabled(level)                            \
      ? (void)0                                                    \
      : ::zorva::crdt::CrdtLogVoidify() &                          \
            ::zorva::crdt::CrdtLogMessage(__FILE__, __LINE__, (level))

#endif  // ZP_CRDT_CRDT_LOG_H
