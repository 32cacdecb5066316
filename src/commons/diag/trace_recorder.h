// Control of the process-wide trace ring: making it, stopping it and writing
// its records out as a trace-event JSON document. The writers are in
// trace_event.h.
//
// start and stop are serialised among themselves by one mutex and may be
// called from any thread; they never block the writers.
#ifndef ZP_COMMONS_DIAG_TRACE_RECORDER_H
#define ZP_COMMONS_DIAG_TRACE_RECORDER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "commons/diag/trace_event.h"

namespace zorva::commons {

class TraceRecorder {
 public:
  // Largest ring, in records.
  static constexpr uint32_t kMaxCapacity = 0x200000;

  // The ring size for a requested count: the smallest power of two not below
  // it (at least 1), at most kMaxCapacity.
  static uint32_t capacityFor(uint32_t count);

  // Makes a ring of capacityFor(count) records, then enables `categories`.
  // 1 when made; 0 when a ring exists already (nothing changes); -1 when the
  // memory cannot be had (tracing stays off).
  static int start(uint32_t count, uint64_t categories);
  static bool isStarted();

  // What the ring held when recording stopped. `records` lives until the
  // dump callback returns.
  struct Snapshot {
    const TraceRecord* records = nullptr;
    uint32_t capacity = 0;
    uint32_t written = 0;  // records ever written (the write counter)
  };
  using DumpFn = void (*)(const Snapshot& snapshot, void* context);

  // Disables every category, waits for writes already under way, calls
  // `dump` (when given) with the ring and frees the ring. False, without a
  // call, when no ring exists.
  static bool stop(DumpFn dump, void* context);

  // Time-stamp counter counts per second, measured over a 2 ms sleep against
  // the process's monotonic clock (or the rate set for tests). When that
  // clock does not move (the virtual clock), counts are taken as
  // nanoseconds.
  static double measureCounterRate();

  // Writes the snapshot as one trace-event JSON document: oldest record
  // first, one line each, then a thread-name line per explicit id, then
  // "{}]}". Time stamps are microseconds from the first record of the
  // process's first dump, multiplied by `timeScale`; with `truncateIds` ids
  // keep their low 32 bits. Meant for the dump callback of stop (the time
  // origin is shared by every dump). False when a write to `out` failed.
  static bool writeJson(std::FILE* out, const Snapshot& snapshot, double countsPerSecond,
                        int timeScale, bool truncateIds);

  // ---- test hooks ----
  // Replaces the time-stamp counter and the rate measurement (counts per
  // second); a null reader restores the processor's counter.
  static void setCounterForTest(uint64_t (*read)(), double countsPerSecond);
  // Replaces the allocator of the ring; null restores malloc. The ring is
  // freed with free().
  static void setAllocatorForTest(void* (*allocate)(size_t));
  // Forgets the time origin kept from earlier dumps.
  static void resetTimeOriginForTest();
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_DIAG_TRACE_RECORDER_H
