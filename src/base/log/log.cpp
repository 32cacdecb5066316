/*
 * Turns log calls into lines for a reference-counted LogService and offers the process-wide
 * functions that configure it. A call is counted, checked against the published filter, and then
 * formatted inside a callback that runs while the service reference is held. The configuration
 * functions reach the service the same way through withLogService, so acquireLogServiceRef must
 * come first; without it lines vanish and the functions return their preset failure or empty
 * value. Library messages take a separate path through two hook slots, which can lead back into
 * logv.
 */
#include "base/log/log.h"

#include <atomic>
#include <cstdio>
#include <string_view>

#include "base/log/file_log_sink.h"
#include "base/log/log_internal.h"
#include "base/log/log_service.h"
#include "xpal/xpal.h"

namespace zorva::base {

namespace {

// The service reference and its user count change only under the spin flag.
std::atomic<int64_t> g_service_ref{0};
// Counts acquireLogServiceRef() calls not yet released; the service is destroyed when it falls
// from 1 to 0.
std::atomic<int32_t> g_service_users{0};
std::atomic<bool> g_spin{false};

// Counts each call of logv and logLine, even empty or filtered ones, whereas g_formatted counts
// lines that got past the service's own level check and were formatted.
std::atomic<uint64_t> g_requests{0};
std::atomic<uint64_t> g_formatted{0};

// Mirror of the started service's filter (0 while stopped), so that a line
// the filter drops costs no reference hold.
std::atomic<uint32_t> g_published_filter{0};

struct HookSlot {
  std::atomic<LibraryLogHook::Callback> callback{nullptr};
  std::atomic<void*> context{nullptr};
};
HookSlot g_library_hook;
HookSlot g_crdt_hook;
constexpr int kLibraryLogThreshold = 1;

// Spins without yielding and is not recursive, so hold it briefly and never take it twice on one
// thread. The acquire here pairs with the release in unlockSpin.
void lockSpin() {
  while (g_spin.exchange(true, std::memory_order_acquire)) {
  }
}

void unlockSpin() { g_spin.store(false, std::memory_order_release); }

void releaseService(void* obj) { delete static_cast<LogService*>(obj); }

// Carries the arguments through the single uintptr_t slot of the callback. The list is held by
// pointer because va_list may be an array type, which cannot be copied by assignment.
struct FormatRequest {
  int level;
  const char* format;
  va_list* ap;
};

constexpr size_t kInlineLine = 512;

void formatAndWrite(void* obj, uintptr_t, uintptr_t* argv) {
  auto* service = static_cast<LogService*>(obj);
  const auto* req = reinterpret_cast<const FormatRequest*>(argv[0]);
  // Asks the service itself, since the published filter is only a mirror read earlier without a
  // hold.
  if (!service->IsLevelEnabled(req->level)) return;
  char inline_buf[kInlineLine];
  va_list copy;
  // vsnprintf uses up the list it is given, so each of the two possible passes works on its own
  // copy.
  va_copy(copy, *req->ap);
  const int length = std::vsnprintf(inline_buf, sizeof(inline_buf), req->format, copy);
  va_end(copy);
  if (length <= 0) return;
  // The returned length excludes the terminator: 511 characters still fit the 512-byte buffer,
  // while 512 would be cut and take the second pass.
  if (static_cast<size_t>(length) < sizeof(inline_buf)) {
    g_formatted.fetch_add(1, std::memory_order_relaxed);
    service->Write(req->level, std::string_view(inline_buf, static_cast<size_t>(length)));
    return;
  }
  // Too long for the stack: formatted again, straight into the service's
  // ring.
  va_copy(copy, *req->ap);
  const bool formatted =
      service->WriteFormatted(req->level, static_cast<size_t>(length), req->format, copy);
  va_end(copy);
  // A long line is counted only after the service accepted it; a short one is counted before it is
  // written.
  if (formatted) g_formatted.fetch_add(1, std::memory_order_relaxed);
}

struct LineRequest {
  int level;
  std::string_view line;
};

void writeFormattedLine(void* obj, uintptr_t, uintptr_t* argv) {
  auto* service = static_cast<LogService*>(obj);
  const auto* req = reinterpret_cast<const LineRequest*>(argv[0]);
  if (!service->IsLevelEnabled(req->level)) return;
  g_formatted.fetch_add(1, std::memory_order_relaxed);
  service->Write(req->level, req->line);
}

void hookPrint(HookSlot& slot, int level, const char* format, va_list ap) {
  // The acquire pairs with the release in the setters, so the context read below is at least as
  // new as this callback. The level is passed on unchecked.
  LibraryLogHook::Callback callback = slot.callback.load(std::memory_order_acquire);
  if (callback == nullptr) return;
  callback(level, format, ap, slot.context.load(std::memory_order_acquire));
}

}  // namespace

void publishLogFilter(uint32_t filter) { g_published_filter.store(filter); }

// ---- the log call ---------------------------------------------------------------

void log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  logv(level, format, ap);
  va_end(ap);
}

// A cheap hint that takes no hold: the service may stop right after it returns true, so logv
// checks again.
bool mayLog(int level) {
  return (static_cast<uint32_t>(level) & g_published_filter.load(std::memory_order_relaxed)) != 0 &&
         g_service_ref.load(std::memory_order_acquire) > 0;
}

void logv(int level, const char* format, va_list ap) {
  g_requests.fetch_add(1, std::memory_order_relaxed);
  if (format == nullptr || format[0] == '\0') return;
  if ((static_cast<uint32_t>(level) & g_published_filter.load(std::memory_order_relaxed)) == 0) {
    return;
  }
  const int64_t ref = g_service_ref.load(std::memory_order_acquire);
  if (ref <= 0) return;
  va_list copy;
  // A va_list parameter may have decayed to a pointer, so its address would have the wrong type;
  // the local copy has the real one. The copy and the request live in this frame, so the callback
  // must finish before xpal_ref_read_args returns.
  va_copy(copy, ap);
  FormatRequest req{level, format, &copy};
  xpal_ref_read_args(ref, &formatAndWrite, 1, reinterpret_cast<uintptr_t>(&req));
  va_end(copy);
}

void logLine(int level, std::string_view line) {
  g_requests.fetch_add(1, std::memory_order_relaxed);
  if (line.empty()) return;
  if ((static_cast<uint32_t>(level) & g_published_filter.load(std::memory_order_relaxed)) == 0) {
    return;
  }
  const int64_t ref = g_service_ref.load(std::memory_order_acquire);
  if (ref <= 0) return;
  // Only a view of the caller's text travels in the request, so the text must stay valid until
  // this call returns.
  LineRequest req{level, line};
  xpal_ref_read_args(ref, &writeFormattedLine, 1, reinterpret_cast<uintptr_t>(&req));
}

bool isLogLevelEnabled(int level) {
  if ((static_cast<uint32_t>(level) & g_published_filter.load(std::memory_order_relaxed)) == 0) {
    return false;
  }
  bool enabled = false;
  withLogService([&](LogService& s) { enabled = s.IsLevelEnabled(level); });
  return enabled;
}

// The least severe bit wins and the mask admits it and the levels above: warning and error
// together give 0x000E. With none of the four bits set the result is 0, which admits nothing.
uint32_t levelToFilter(int level) {
  const auto bits = static_cast<uint32_t>(level);
  if (bits & kLogInfo) return 0x000F;
  if (bits & kLogWarning) return 0x000E;
  if (bits & kLogError) return 0x000C;
  return bits & kLogCritical;
}

// Here the most severe bit wins, unlike in levelToFilter: warning and error together give 4.
// Unknown bits alone give 0.
int levelToWriterLevel(int level) {
  const auto bits = static_cast<uint32_t>(level);
  if (bits & kLogAlwaysOnBits) return 16;
  if (bits & kLogCritical) return 8;
  if (bits & kLogError) return 4;
  if (bits & kLogWarning) return 2;
  return static_cast<int>(bits & kLogInfo);
}

// Tests from the highest file level down, so an api bit outranks critical. A level with no known
// bit becomes 0, trace; 8, off, is not returned.
int levelToFileLevel(int level) {
  const auto bits = static_cast<uint32_t>(level);
  if (bits & kLogUserApi) return 7;
  if (bits & kLogApi) return 6;
  if (bits & kLogCritical) return 5;
  if (bits & kLogError) return 4;
  if (bits & kLogWarning) return 3;
  if (bits & kLogInfo) return 2;
  if (bits & kLogDebug) return 1;
  return 0;
}

char levelLetter(int level) { return logFileLevelLetter(levelToFileLevel(level)); }

uint64_t logRequestCount() { return g_requests.load(); }
uint64_t logFormattedCount() { return g_formatted.load(); }

uint64_t logDroppedCount() {
  uint64_t dropped = logRefusedLineCount();
  // Overruns are kept in the pool itself, so a newly created pool starts again from 0. Asking for
  // pool() does not create one.
  if (auto pool = AsyncLoggerRegistry::instance().pool()) dropped += pool->overrunCount();
  return dropped;
}

// ---- the service reference -----------------------------------------------------

int acquireLogServiceRef() {
  if (g_service_ref.load(std::memory_order_acquire) <= 0) {
    lockSpin();
    // Checked again under the flag, because another thread may have created the service between
    // the first test and the lock.
    if (g_service_ref.load() <= 0) {
      auto* service = new LogService();
      const int64_t id = xpal_ref_create(service, &releaseService, 1);
      if (id <= 0) {
        unlockSpin();
        // No reference took ownership, so releaseService will not run and the object is freed
        // here. The user count stays unchanged, so a failed call needs no release.
        delete service;
        return -1;
      }
      g_service_ref.store(id, std::memory_order_release);
    }
    unlockSpin();
  }
  g_service_users.fetch_add(1);
  return 0;
}

int releaseLogServiceRef() {
  int64_t doomed = 0;
  lockSpin();
  // With two users the first release goes from 2 to 1 and keeps the service; the second sees 1 and
  // takes the reference out, so new calls find 0. A surplus release changes nothing.
  if (g_service_users.load() > 0 && g_service_users.fetch_sub(1) == 1) {
    doomed = g_service_ref.exchange(0);
  }
  unlockSpin();
  // The service's destructor waits for the log queue: not under the flag.
  if (doomed > 0) xpal_ref_destroy(doomed, 1);
  return 0;
}

int withLogService(const std::function<void(LogService&)>& fn) {
  const int64_t ref = g_service_ref.load(std::memory_order_acquire);
  if (ref <= 0) return kLogNotStarted;
  // Captures nothing, so that it converts to the plain function pointer the reference call takes;
  // fn travels as an address in argv[0].
  auto trampoline = [](void* obj, uintptr_t, uintptr_t* argv) {
    (*reinterpret_cast<const std::function<void(LogService&)>*>(argv[0]))(
        *static_cast<LogService*>(obj));
  };
  return xpal_ref_read_args(ref, trampoline, 1, reinterpret_cast<uintptr_t>(&fn)) == 0
             ? 0
             : kLogNotStarted;
}

// ---- entry points ----------------------------------------------------------------

void configureLogService(const std::string& file_path, uint32_t size_bytes, uint32_t filter,
                         bool encrypt, const std::string& salt, int mode) {
  withLogService(
      [&](LogService& s) { s.Start(file_path, size_bytes, filter, encrypt, salt, mode); });
}

void log_stat_count() {
  const uint64_t requests = g_requests.load();
  const uint64_t formatted = g_formatted.load();
  // The totals were read before this line, so 1 is added for the line itself: 10 requests and 7
  // formatted print as 11 and 8. It must precede Stop(), after which it could not be written.
  log(kLogInfo, "[log_stat_count] request: %zu, should: %zu, lost: %zu",
      static_cast<size_t>(requests + 1), static_cast<size_t>(formatted + 1),
      static_cast<size_t>(logDroppedCount()));
  withLogService([](LogService& s) { s.Stop(); });
}

bool isLogFilterAtLeast(int level) {
  bool result = false;
  withLogService([&](LogService& s) { result = s.IsFilterAtLeast(level); });
  return result;
}

int setLogFilter(uint32_t filter) {
  int rc = kLogNotStarted;
  withLogService([&](LogService& s) { rc = s.SetLogFilter(filter); });
  return rc;
}

int setLogFile(const std::string& path, uint32_t size_bytes) {
  int rc = kLogNotStarted;
  withLogService([&](LogService& s) {
    // The size task reopens the file under its new name: a failure line of
    // the path task belongs behind it.
    LogService::PostingScope scope(s);
    const int file_rc = s.SetLogFile(path);
    // The size is set even if the path failed. The result is 0 only when both succeeded; two
    // different codes merge, so compare it with 0 only.
    rc = file_rc | s.SetLogSize(size_bytes);
  });
  return rc;
}

int setLogFileSizeKb(uint32_t size_kb) {
  const uint64_t bytes = static_cast<uint64_t>(size_kb) * 1024;
  // The service takes 32 bits: 4194303 KB passes as 4294966272 bytes, while 4194304 KB would wrap
  // to 0 and is clamped to 4294967295.
  const auto clamped = static_cast<uint32_t>(bytes > UINT32_MAX ? UINT32_MAX : bytes);
  int rc = kLogNotStarted;
  withLogService([&](LogService& s) { rc = s.SetLogSize(clamped); });
  return rc;
}

std::string getLogFileName() {
  std::string name;
  withLogService([&](LogService& s) { name = s.GetLogFileName(); });
  return name;
}

std::string getLogDirectory() {
  std::string directory;
  withLogService([&](LogService& s) { directory = s.GetLogPath(); });
  return directory;
}

int flushLogWriters() {
  int rc = kLogNotStarted;
  withLogService([&](LogService& s) { rc = s.FlushWriters(); });
  return rc;
}

bool dumpLog(const std::string& path, size_t lines) {
  bool done = false;
  withLogService([&](LogService& s) { done = s.DumpLog(path, lines); });
  return done;
}

void setExternalLogWriter(commons::ILogWriter* writer) {
  withLogService([&](LogService& s) { s.SetExternalLogWriter(writer); });
}

void setInternalLogWriter(std::function<void(const std::string&)> writer) {
  // Without a service the writer is discarded and the caller is not told.
  withLogService([&](LogService& s) { s.SetInternalLogWriter(std::move(writer)); });
}

int setLogExternalInput(bool on) {
  int rc = kLogNotStarted;
  withLogService([&](LogService& s) { rc = s.SetExternalInput(on); });
  return rc;
}

int storeAudioDumpPath(const std::string& path) {
  int rc = kLogNotStarted;
  withLogService([&](LogService& s) { rc = s.SetAudioDumpPath(path); });
  return rc;
}

std::string getAudioDumpPath() {
  std::string path;
  withLogService([&](LogService& s) { path = s.GetAudioDumpPath(); });
  return path;
}

int setLogEncrypt(bool encrypt) {
  int rc = kLogNotStarted;
  withLogService([&](LogService& s) { rc = s.SetEncrypt(encrypt); });
  return rc;
}

int setLogEncryptSalt(const std::string& salt) {
  int rc = kLogNotStarted;
  withLogService([&](LogService& s) { rc = s.SetEncryptSalt(salt); });
  return rc;
}

int setLogEncryptMode(int mode) {
  int rc = kLogNotStarted;
  withLogService([&](LogService& s) { rc = s.SetEncryptMode(mode); });
  return rc;
}

// ---- library logging ----------------------------------------------------------

bool LibraryLogHook::isLevelEnabled(int level) { return level >= kLibraryLogThreshold; }

void setLibraryLogHook(LibraryLogHook::Callback callback, void* context) {
  // The context goes first, so a print that sees the new callback cannot pair it with the context
  // from before this call.
  g_library_hook.context.store(context, std::memory_order_release);
  g_library_hook.callback.store(callback, std::memory_order_release);
}

void setCrdtLogHook(LibraryLogHook::Callback callback, void* context) {
  g_crdt_hook.context.store(context, std::memory_order_release);
  g_crdt_hook.callback.store(callback, std::memory_order_release);
}

void libraryLogPrint(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  hookPrint(g_library_hook, level, format, ap);
  va_end(ap);
}

void crdtLogPrint(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  hookPrint(g_crdt_hook, level, format, ap);
  va_end(ap);
}

// Has the shape of a hook callback, so it can be installed in either slot. Library level 2 becomes
// kLogWarning, for instance, and levels outside 0 to 3 are dropped before they index the table.
void forwardLibraryLog(int level, const char* format, va_list ap, void*) {
  static constexpr int kMapped[] = {kLogDebug, kLogInfo, kLogWarning, kLogError};
  if (level < 0 || level > 3) return;
  logv(kMapped[level], format, ap);
}

}  // namespace zorva::base
