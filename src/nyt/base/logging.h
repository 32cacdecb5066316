// Log statements of the universal transport.
//
//   NYT_LOG(2) << "AddRange only supports ...";
//
// Every line begins with "[NYT]" and goes through the runtime foundation's
// LogMessage to the host's library log hook. A statement is built (its
// operands evaluated and formatted) only when the library's own switch is on,
// the library gate allows the level and the host's library log level keeps
// it; otherwise it costs one branch.
//
// Levels: 0 detail, 1 information, 2 warning, 3 acceptor notes, 4 failed
// check (logged, never fatal).
#ifndef ZP_NYT_BASE_LOGGING_H
#define ZP_NYT_BASE_LOGGING_H

#include <atomic>
#include <cstdint>

#include "base/log/log_message.h"

namespace zorva::nyt {

// The library's own log switch: logging is on while it equals 1 (the start
// value). Process-wide; safe from any thread.
extern std::atomic<int> NytLogEnabled;

// The log gate shared by the in-house network libraries: true for every
// level. The host's own level still applies after it.
bool isLibraryLogEnabled(int level);

// NytLogEnabled, then isLibraryLogEnabled, then the host's library level.
bool NytShouldLog(int level);

// A process-wide budget of 10 lines for one statement that could flood.
class NytLogCounter {
 public:
  static constexpr int kLimit = 10;
  NytLogCounter();
  NytLogCounter(const NytLogCounter&) = delete;
  NytLogCounter& operator=(const NytLogCounter&) = delete;

  // True (and counted) while fewer than kLimit lines were taken.
  bool Take();

 private:
  friend void ResetNytLogCountersForTest();
  std::atomic<int> count_{0};
  NytLogCounter* next_ = nullptr;  // registry of every counter, never shrinks
};

// Gives every limited statement its budget back.
void ResetNytLogCountersForTest();

// Logs "Check failed: " + `condition_text` at level 4 when `ok` is false and
// returns `ok`, so that the caller takes its safe path:
//   if (!NYT_CHECK(index < size)) return false;
bool NytCheck(bool ok, const char* condition_text, const char* file, int line);

}  // namespace zorva::nyt

#define NYT_LOG(level)                           \
  if (!::zorva::nyt::NytShouldLog(level)) {      \
  } else                                         \
    ::zorva::base::LogMessage(__FILE__, __LINE__, (level)).stream() << "[NYT]"

// As NYT_LOG, at most NytLogCounter::kLimit times per process and statement.
#define NYT_LOG_LIMITED(level)                                                       \
  if (!::zorva::nyt::NytShouldLog(level) ||                                          \
      !([]() -> ::zorva::nyt::NytLogCounter& {                                       \
        static ::zorva::nyt::NytLogCounter nyt_log_counter;                          \
        return nyt_log_counter;                                                      \
      }().Take())) {                                                                 \
  } else                                                                             \
    ::zorva::base::LogMessage(__FILE__, __LINE__, (level)).stream() << "[NYT]"

#define NYT_CHECK(condition) \
  ::zorva::nyt::NytCheck(static_cast<bool>(condition), #condition, __FILE__, __LINE__)

#endif  // ZP_NYT_BASE_LOGGING_H
