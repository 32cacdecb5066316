// The process's clocks, the texts made from them and the registry of offset
// clocks. Every reading goes through the xpal clock, so tests that switch xpal
// to its virtual clock drive all of them.
#ifndef ZP_COMMONS_CLOCK_H
#define ZP_COMMONS_CLOCK_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace zorva::commons {

// Wall-clock milliseconds since 1970 (xpal_time_ms). Thread-safe.
uint64_t currentTimeMs();
// Monotonic milliseconds (xpal_tick_now): the time base of timeouts, rate
// limits and statistics. Thread-safe.
uint64_t tickNowMs();
// The boot clock in milliseconds: whole seconds × 1000 plus the sub-second
// part converted to whole microseconds and rounded to the nearest millisecond.
// Read from xpal_tick_ns, so it follows the virtual clock. Thread-safe.
uint64_t monotonicRawMs();
// The system clock in milliseconds since 1970; under the virtual clock it
// moves with xpal_vclock_jump_wall. Thread-safe.
uint64_t wallClockMs();

// Local broken-down time of `seconds` since 1970. Returns 0 on success, -1
// when `out` is null, else the errno of the failed conversion (never 0).
int localtimeSafe(time_t seconds, struct tm* out);

// "%Y-%m-%d %H:%M:%S.mmm" in local time for a system-clock time point given
// in microseconds since 1970. Empty when the time cannot be converted.
std::string formatLogTimestamp(int64_t unixMicros);

// Shortens a function signature for log lines: "void a::b::C::run(int)"
// gives "C::run"; with fewer than two "::" before the "(", the whole text
// before the "(" (return type included); without "(", the text unchanged.
std::string shortFunctionName(std::string_view signature);
// The same name as a view into `signature`.
std::string_view shortFunctionNameView(std::string_view signature);

// A process-wide table of offset clocks. Each slot optionally holds a shared
// offset in ms; a registered clock reads tickNowMs() plus that offset.
// The table exists between the first acquire() and the matching last
// release(); it is created and destroyed under a spin lock, its slots are
// guarded by a mutex. All functions are thread-safe.
class ClockRegistry {
 public:
  static constexpr size_t kSlots = 10;

  // Counts one more user, creating the table on the first.
  static void acquire();
  // Counts one user less; the last release empties every slot and frees the
  // table. A release without a matching acquire does nothing.
  static void release();
  // Puts `offset` into slot `index` (null empties it). False when the index is
  // out of range or the table does not exist.
  static bool setOffset(size_t index, std::shared_ptr<const int64_t> offset);
  // tickNowMs() plus the offset of slot `index`; plain tickNowMs() when the
  // index is out of range, the slot is empty or the table does not exist.
  static uint64_t timeMs(size_t index);
};

// The time of the common time service in ms: the registered clock 0 (the
// tick plus the offset installed in slot 0), else plain tickNowMs(). The
// real-time protocol code stamps its packets with it. Thread-safe.
int64_t currentTickMs();

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CLOCK_H
