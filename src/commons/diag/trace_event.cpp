#include "commons/diag/trace_event.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/diag/trace_recorder.h"
#include "xpal/xpal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace zorva::commons {
namespace {

// The ring and its write state.
//
// g_state packs what a writer touches with its one atomic increment:
//   bits 63-32  write counter: records claimed since the ring was made
//   bit  31     closed: no ring may be written (off, or being stopped)
//   bits 30-0   writers between their increment and their last store
// A writer that finds the ring open owns slot (counter & mask) until it
// counts itself out; stop closes the ring and waits for those writers before
// it reads or frees anything, so no write lands in a freed ring.
constexpr uint64_t kCounterOne = uint64_t{1} << 32;
constexpr uint64_t kClosed = uint64_t{1} << 31;
constexpr uint64_t kWritersMask = kClosed - 1;

std::atomic<uint64_t> g_state{kClosed};

// Set by start and stop under g_controlMutex while the ring is closed; read
// by writers only after they found it open (the increment acquires it).
struct Ring {
  void* block = nullptr;
  TraceRecord* records = nullptr;
  uint32_t capacity = 0;
  uint32_t mask = 0;
};
Ring g_ring;

std::mutex g_controlMutex;

// Test seams; set only while no trace runs.
std::atomic<uint64_t (*)()> g_counterForTest{nullptr};
std::atomic<double> g_rateForTest{0};
std::atomic<void* (*)(size_t)> g_allocateForTest{nullptr};

// The ticks of the first record of the process's first dump; guarded by
// g_controlMutex (dumps run under it).
std::optional<uint64_t> g_timeOrigin;

thread_local uint64_t t_threadId = 0;

uint64_t readCounter() {
  if (auto* read = g_counterForTest.load(std::memory_order_relaxed)) return read();
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return xpal_tick_ns();
#endif
}

// Relaxed atomic stores: a slot is written by one writer at a time unless
// the ring wraps around during a write, and then the record is simply torn.
template <typename T>
void put(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

void writeRecord(int category, const char* name, char phase, uint64_t id, bool ownThread,
                 const char* firstArgName, uint64_t firstArgValue, const char* secondArgName,
                 uint64_t secondArgValue, int argCount) {
  const uint64_t before = g_state.fetch_add(kCounterOne | 1, std::memory_order_acquire);
  if ((before & kClosed) != 0) {
    g_state.fetch_sub(1, std::memory_order_release);
    return;
  }
  TraceRecord& r = g_ring.records[static_cast<uint32_t>(before >> 32) & g_ring.mask];
  put(r.ticks, readCounter());
  put(r.name, name);
  put(r.tid, id);
  put(r.category, static_cast<uint32_t>(category));
  const uint32_t kept =
      std::atomic_ref<uint32_t>(r.flags).load(std::memory_order_relaxed) & ~uint32_t{0x7ff};
  put(r.flags, kept | static_cast<uint8_t>(phase) |
                   ((static_cast<uint32_t>(argCount) & 3u) << kTraceFlagArgShift) |
                   (ownThread ? kTraceFlagOwnThread : 0u));
  if (argCount >= 1) {
    put(r.firstArgName, firstArgName);
    put(r.firstArgValue, firstArgValue);
  }
  if (argCount >= 2) {
    put(r.secondArgName, secondArgName);
    put(r.secondArgValue, secondArgValue);
  }
  g_state.fetch_sub(1, std::memory_order_release);
}

void freeRing() {
  std::free(g_ring.block);
  g_ring = Ring{};
  // The write counter starts again from 0; writers still counting
  // themselves out of a closed ring keep their share.
  g_state.fetch_and(kClosed | kWritersMask, std::memory_order_relaxed);
}

const char* const kCategoryNames[] = {
    "Default",     "Webrtc",     "Webrtc_error", "Framework",  "Framework_error", "Audio",
    "Audio_error", "Video",      "Video_error",  "Network",    "Network_error",   "Aec",
    "Aec_detail",  "Aec_buffer", "Apm",          "Apm_error",  "Audio_frame",     "Video_frame",
    "Worker",      "API",        "Join",         "Recv_video",
};
constexpr int kCategoryCount = sizeof(kCategoryNames) / sizeof(kCategoryNames[0]);

// Appends `text` as the inside of a JSON string.
void appendJsonText(std::string& out, const char* text) {
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
}

void appendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendFormat(std::string& out, const char* format, ...) {
  char buffer[128];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, ap);
  va_end(ap);
  if (n > 0) out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof(buffer) - 1));
}

bool isIdPhase(char phase) { return phase == 'b' || phase == 'e' || phase == 'n'; }

}  // namespace

const char* traceCategoryName(uint64_t category) {
  if (category == 0) return "UNKNOWN";
  const int bit = __builtin_ctzll(category);
  return bit < kCategoryCount ? kCategoryNames[bit] : "UNKNOWN";
}

// ---- writers ----

void TraceEventRing::addEvent(int category, const char* name, char phase, const char* firstArgName,
                              uint64_t firstArgValue, const char* secondArgName,
                              uint64_t secondArgValue, int argCount) {
  if (t_threadId == 0) t_threadId = static_cast<uint64_t>(xpal_thread_self_id());
  writeRecord(category, name, phase, t_threadId, true, firstArgName, firstArgValue, secondArgName,
              secondArgValue, argCount);
}

void TraceEventRing::addEventWithId(int category, const char* name, char phase, uint64_t id,
                                    const char* firstArgName, uint64_t firstArgValue,
                                    const char* secondArgName, uint64_t secondArgValue,
                                    int argCount) {
  writeRecord(category, name, phase, id, false, firstArgName, firstArgValue, secondArgName,
              secondArgValue, argCount);
}

// ---- recorder ----

uint32_t TraceRecorder::capacityFor(uint32_t count) {
  uint32_t capacity = 1;
  while (capacity < count && capacity < kMaxCapacity) capacity <<= 1;
  return capacity;
}

int TraceRecorder::start(uint32_t count, uint64_t categories) {
  std::lock_guard<std::mutex> lock(g_controlMutex);
  if (g_ring.records != nullptr) return 0;
  const uint32_t capacity = capacityFor(count);
  const size_t bytes = size_t{capacity} * sizeof(TraceRecord) + 64;
  auto* allocate = g_allocateForTest.load();
  void* block = allocate ? allocate(bytes) : std::malloc(bytes);
  if (block == nullptr) return -1;
  // Zeroed so that the bits of `flags` that writers keep start out clear.
  std::memset(block, 0, bytes);
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t{63};
  g_ring.block = block;
  g_ring.records = reinterpret_cast<TraceRecord*>(aligned);
  g_ring.capacity = capacity;
  g_ring.mask = capacity - 1;
  // Open with a zero counter; writers still counting themselves out of the
  // closed ring keep their share.
  g_state.fetch_and(kWritersMask, std::memory_order_release);
  TraceEventRing::enabled_.store(categories, std::memory_order_release);
  return 1;
}

bool TraceRecorder::isStarted() {
  std::lock_guard<std::mutex> lock(g_controlMutex);
  return g_ring.records != nullptr;
}

bool TraceRecorder::stop(DumpFn dump, void* context) {
  std::lock_guard<std::mutex> lock(g_controlMutex);
  if (g_ring.records == nullptr) return false;
  TraceEventRing::enabled_.store(0, std::memory_order_release);
  const uint64_t state = g_state.fetch_or(kClosed, std::memory_order_acq_rel);
  while ((g_state.load(std::memory_order_acquire) & kWritersMask) != 0) {
    std::this_thread::yield();
  }
  Snapshot snapshot;
  snapshot.records = g_ring.records;
  snapshot.capacity = g_ring.capacity;
  snapshot.written = static_cast<uint32_t>(state >> 32);
  if (dump) dump(snapshot, context);
  freeRing();
  return true;
}

double TraceRecorder::measureCounterRate() {
  const double fixed = g_rateForTest.load();
  if (fixed > 0) return fixed;
  const uint64_t counter0 = readCounter();
  const uint64_t ns0 = xpal_tick_ns();
  base::sleepForMs(2);
  const uint64_t counter1 = readCounter();
  const uint64_t ns1 = xpal_tick_ns();
  if (ns1 <= ns0 || counter1 <= counter0) return 1e9;
  return static_cast<double>(counter1 - counter0) / static_cast<double>(ns1 - ns0) * 1e9;
}

bool TraceRecorder::writeJson(std::FILE* out, const Snapshot& snapshot, double countsPerSecond,
                              int timeScale, bool truncateIds) {
  if (countsPerSecond <= 0) countsPerSecond = 1e9;
  bool ok = std::fputs("{\"traceEvents\":[", out) >= 0;
  const uint32_t n = std::min(snapshot.capacity, snapshot.written);
  const uint32_t oldest =
      snapshot.written > snapshot.capacity ? (snapshot.written & (snapshot.capacity - 1)) : 0;
  std::map<uint64_t, const char*> threadNames;
  std::string line;
  line.reserve(4096);
  std::string name;

  auto writeOne = [&](const TraceRecord& r) {
    const uint32_t argCount = (r.flags >> kTraceFlagArgShift) & 3u;
    const char phase = static_cast<char>(r.flags & kTraceFlagPhaseMask);
    const uint64_t id = truncateIds ? (r.tid & 0xffffffffu) : r.tid;
    double ts = 0;
    if (!g_timeOrigin) {
      g_timeOrigin = r.ticks;
    } else {
      const auto delta = static_cast<double>(static_cast<int64_t>(r.ticks - *g_timeOrigin));
      ts = delta * 1000000.0 / countsPerSecond * timeScale;
    }
    if ((r.category & (kTraceWorker | kTraceApi)) != 0 && r.name != nullptr) {
      name = shortFunctionName(r.name);
    } else {
      name = r.name != nullptr ? r.name : "";
    }

    line.clear();
    line += "{\"cat\":\"";
    line += traceCategoryName(r.category);
    line += "\",\"name\":\"";
    appendJsonText(line, name.c_str());
    appendFormat(line, "\",\"ph\":\"%c\",\"pid\":\"%u\",\"%s\":%" PRIu64 ",\"ts\":%.3f", phase, 0u,
                 isIdPhase(phase) ? "id" : "tid", id, ts);
    if (argCount != 0) {
      line += ",\"args\":{";
      if (argCount >= 1) {
        line += '"';
        appendJsonText(line, r.firstArgName);
        appendFormat(line, argCount == 1 ? "\":%" PRIu64 : "\": %" PRIu64, r.firstArgValue);
      }
      if (argCount >= 2) {
        line += ",\"";
        appendJsonText(line, r.secondArgName);
        appendFormat(line, "\": %" PRIu64, r.secondArgValue);
      }
      line += '}';
    }
    line += "},\n";
    ok = ok && std::fwrite(line.data(), 1, line.size(), out) == line.size();
    if ((r.flags & kTraceFlagOwnThread) == 0 && threadNames.count(id) == 0) {
      threadNames[id] = (r.category & kTraceAecBuffer) != 0 ? "AecBuffer" : "Unknown";
    }
  };
  for (uint32_t i = oldest; i < n; ++i) writeOne(snapshot.records[i]);
  for (uint32_t i = 0; i < oldest; ++i) writeOne(snapshot.records[i]);

  for (const auto& [id, threadName] : threadNames) {
    line.clear();
    appendFormat(line, "{\"pid\":\"%u\",\"tid\":%" PRIu64, 0u, id);
    line += ",\"ts\":0,\"ph\":\"M\",\"cat\":\"__metadata\",\"name\":\"thread_name\",\"args\":{";
    line += "\"name\":\"";
    line += threadName;
    line += "\"}},\n";
    ok = ok && std::fwrite(line.data(), 1, line.size(), out) == line.size();
  }
  ok = ok && std::fputs("{}]}", out) >= 0;
  return ok && std::ferror(out) == 0;
}

void TraceRecorder::setCounterForTest(uint64_t (*read)(), double countsPerSecond) {
  g_counterForTest.store(read);
  g_rateForTest.store(read != nullptr ? countsPerSecond : 0);
}

void TraceRecorder::setAllocatorForTest(void* (*allocate)(size_t)) {
  g_allocateForTest.store(allocate);
}

void TraceRecorder::resetTimeOriginForTest() {
  std::lock_guard<std::mutex> lock(g_controlMutex);
  g_timeOrigin.reset();
}

}  // namespace zorva::commons
