// The trace recorder: a process-wide ring of fixed-size records that any
// thread fills without a lock, through ScopedTraceEvent scopes and the two
// writers of TraceEventRing. The diagnostics service starts the ring and
// writes it out as a trace-event JSON file when tracing stops.
//
// Names and argument names are pointers to texts of static lifetime; they are
// stored, never copied, and read only when the file is written.
#ifndef ZP_COMMONS_DIAG_TRACE_EVENT_H
#define ZP_COMMONS_DIAG_TRACE_EVENT_H

#include <atomic>
#include <cstdint>

namespace zorva::commons {

// Category bits.
enum TraceCategory : uint64_t {
  kTraceDefault = 1ull << 0,
  kTraceWebrtc = 1ull << 1,
  kTraceWebrtcError = 1ull << 2,
  kTraceFramework = 1ull << 3,
  kTraceFrameworkError = 1ull << 4,
  kTraceAudio = 1ull << 5,
  kTraceAudioError = 1ull << 6,
  kTraceVideo = 1ull << 7,
  kTraceVideoError = 1ull << 8,
  kTraceNetwork = 1ull << 9,
  kTraceNetworkError = 1ull << 10,
  kTraceAec = 1ull << 11,
  kTraceAecDetail = 1ull << 12,
  kTraceAecBuffer = 1ull << 13,
  kTraceApm = 1ull << 14,
  kTraceApmError = 1ull << 15,
  kTraceAudioFrame = 1ull << 16,
  kTraceVideoFrame = 1ull << 17,
  kTraceWorker = 1ull << 18,
  kTraceApi = 1ull << 19,
  kTraceJoin = 1ull << 20,
  kTraceRecvVideo = 1ull << 21,
};

// The name of a category: that of its lowest set bit, "UNKNOWN" for 0 or
// when that bit is above 21.
const char* traceCategoryName(uint64_t category);

// One ring slot: one cache line.
//
//   | offset | field          | width | meaning                                   |
//   |--------|----------------|-------|-------------------------------------------|
//   | 0      | ticks          | u64   | time-stamp counter when written           |
//   | 8      | name           | ptr   | event name (static text)                  |
//   | 16     | tid            | u64   | writer's thread id, or an explicit id     |
//   | 24     | category       | u32   | category bits                             |
//   | 28     | flags          | u32   | 0-7 phase, 8-9 argument count, 10 own tid |
//   | 32     | firstArgName   | ptr   |                                           |
//   | 40     | firstArgValue  | u64   |                                           |
//   | 48     | secondArgName  | ptr   |                                           |
//   | 56     | secondArgValue | u64   |                                           |
struct TraceRecord {
  uint64_t ticks;
  const char* name;
  uint64_t tid;
  uint32_t category;
  uint32_t flags;
  const char* firstArgName;
  uint64_t firstArgValue;
  const char* secondArgName;
  uint64_t secondArgValue;
};
static_assert(sizeof(TraceRecord) == 64);

inline constexpr uint32_t kTraceFlagPhaseMask = 0xff;
inline constexpr uint32_t kTraceFlagArgShift = 8;
inline constexpr uint32_t kTraceFlagOwnThread = 0x400;

// The writers of the process-wide ring (made and emptied by TraceRecorder).
// Safe from any thread at any time: a record is one atomic increment and a
// few stores into its own slot; once the ring has wrapped, new records
// overwrite the oldest. A write that races with the end of tracing is
// either recorded completely or dropped.
class TraceEventRing {
 public:
  // The categories being recorded; 0 while tracing is off.
  static uint64_t enabledCategories() { return enabled_.load(std::memory_order_relaxed); }
  // Whether a writer should be called for `category` (sign-extended).
  static bool isEnabled(int category) {
    return (static_cast<uint64_t>(static_cast<int64_t>(category)) & enabledCategories()) != 0;
  }

  // Writes one record with the calling thread's kernel id. The caller has
  // checked the category first. `argCount` is 0, 1 or 2; names of absent
  // arguments are not stored.
  static void addEvent(int category, const char* name, char phase, const char* firstArgName,
                       uint64_t firstArgValue, const char* secondArgName, uint64_t secondArgValue,
                       int argCount);
  // The same with `id` in place of the thread id.
  static void addEventWithId(int category, const char* name, char phase, uint64_t id,
                             const char* firstArgName, uint64_t firstArgValue,
                             const char* secondArgName, uint64_t secondArgValue, int argCount);

 private:
  friend class TraceRecorder;
  static inline std::atomic<uint64_t> enabled_{0};
};

// Records a 'B' event when built and an 'E' event when it ends, each only
// when its category is enabled at that moment.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(int category, const char* name) : name_(name), category_(category) {
    if (TraceEventRing::isEnabled(category)) {
      TraceEventRing::addEvent(category, name, 'B', nullptr, 0, nullptr, 0, 0);
    }
  }
  ScopedTraceEvent(int category, const char* name, const char* argName, uint64_t argValue)
      : name_(name), category_(category) {
    if (TraceEventRing::isEnabled(category)) {
      TraceEventRing::addEvent(category, name, 'B', argName, argValue, nullptr, 0, 1);
    }
  }
  ScopedTraceEvent(int category, const char* name, const char* firstArgName, uint64_t firstArgValue,
                   const char* secondArgName, uint64_t secondArgValue)
      : name_(name), category_(category) {
    if (TraceEventRing::isEnabled(category)) {
      TraceEventRing::addEvent(category, name, 'B', firstArgName, firstArgValue, secondArgName,
                               secondArgValue, 2);
    }
  }
  ~ScopedTraceEvent() {
    if (TraceEventRing::isEnabled(category_)) {
      TraceEventRing::addEvent(category_, name_, 'E', nullptr, 0, nullptr, 0, 0);
    }
  }
  ScopedTraceEvent(const ScopedTraceEvent&) = delete;
  ScopedTraceEvent& operator=(const ScopedTraceEvent&) = delete;

 private:
  const char* name_;
  int category_;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_DIAG_TRACE_EVENT_H
