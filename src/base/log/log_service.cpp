#include "base/log/log_service.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log/file_log_sink.h"
#include "base/log/file_log_writer.h"
#include "base/log/log.h"
#include "base/log/log_encryption.h"
#include "base/log/log_internal.h"
#include "base/log/log_writers.h"
#include "xpal/xpal.h"
#include "xpal/xpal_log.h"

namespace zorva::base {

namespace {

std::atomic<int> g_last_error{0};
std::atomic<int> g_log_queue_id{0};
std::atomic<int64_t> g_file_writer_id{0};
std::atomic<int64_t> g_upload_writer_id{0};
// Lines the log queue refused, and how many of them the log already reports
// (advanced on the log queue only).
std::atomic<uint64_t> g_refused_lines{0};
std::atomic<uint64_t> g_reported_refusals{0};

int setError(int code) {
  g_last_error.store(code);
  return code;
}

void countRefusedLine() { g_refused_lines.fetch_add(1, std::memory_order_relaxed); }


// While the service is started, a line wakes the log queue only when it is a
// warning or worse, or when this many lines wait; the rest are written by
// the log queue's periodic drain. Waking the log queue per line costs the
// logging thread a system call and, on a busy machine, its processor to the
// woken log thread, in the middle of whatever it was doing.
constexpr size_t kWakeAtWaitingLines = 256;
constexpr uint32_t kPeriodicDrainMs = 50;

bool wakesLogQueue(int level) {
  return level == kLogWarning || level == kLogError || level == kLogCritical;
}

LogWriter* writerOf(void* robj) {
  return static_cast<LogWriter*>(static_cast<XpalRefObject*>(robj));
}

std::string directoryPart(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int lastLogError() { return g_last_error.load(); }
int logQueueId() { return g_log_queue_id.load(); }
int64_t fileWriterId() { return g_file_writer_id.load(); }
int64_t uploadCacheWriterId() { return g_upload_writer_id.load(); }
uint64_t logRefusedLineCount() { return g_refused_lines.load(std::memory_order_relaxed); }
void setLastLogError(int code) { setError(code); }

int64_t currentLogThreadId() {
  static thread_local const int64_t tid = xpal_thread_self_id();
  return tid;
}

int64_t currentLogTimeUs() { return xpal_time_ms() * 1000; }

// ---- writers ---------------------------------------------------------------

XpalRefPtr<LogWriter> createLogWriter(const LogWriterConfig& config) {
  switch (config.kind) {
    case kLogWriterFile:
      return XpalRefPtr<LogWriter>(new FileLogWriter(config));
    case kLogWriterUploadCache:
      return XpalRefPtr<LogWriter>(new UploadCacheLogWriter(config.filter, config.encrypt));
    case kLogWriterExternal:
      return XpalRefPtr<LogWriter>(new ExternalLogWriter(config.filter, config.encrypt));
    default:
      return XpalRefPtr<LogWriter>();
  }
}

int64_t LogWriterRegistry::add(XpalRefPtr<LogWriter> writer) {
  if (!writer) return 0;
  const int64_t id = writer->refId();
  XpalWriteGuard guard(lock_);
  writers_.try_emplace(id, std::move(writer));
  // A writer left in `writer` (the id was present) is destroyed on return.
  return id;
}

void LogWriterRegistry::clear() {
  std::map<int64_t, XpalRefPtr<LogWriter>> doomed;
  {
    XpalWriteGuard guard(lock_);
    doomed.swap(writers_);
  }
  // Destroyed with the lock released: a writer's destructor may log.
}

void LogWriterRegistry::forEach(const std::function<void(LogWriter&)>& op) {
  std::vector<int64_t> ids;
  {
    XpalReadGuard guard(lock_);
    ids.reserve(writers_.size());
    for (const auto& entry : writers_) ids.push_back(entry.first);
  }
  for (int64_t id : ids) forOne(id, op);
}

bool LogWriterRegistry::forOne(int64_t id, const std::function<void(LogWriter&)>& op) {
  if (id <= 0) return false;
  return readRefObject(id, [&op](void* obj) { op(*writerOf(obj)); }) == 0;
}

void LogWriterRegistry::writeAll(int level, uint64_t thread_id, int64_t time_us,
                                 std::string_view text) {
  XpalReadGuard guard(lock_);
  for (auto& entry : writers_) entry.second->write(level, thread_id, time_us, text);
}

size_t LogWriterRegistry::sizeForTest() {
  XpalReadGuard guard(lock_);
  return writers_.size();
}

// ---- LogService ------------------------------------------------------------

LogService::LogService() : lines_(kLogRingBytes, kLogMaxWaitingLines) {
  pool_ = AsyncLoggerRegistry::instance().getOrCreatePool();
  queue_id_ = pool_ ? pool_->queueId() : 0;
  g_log_queue_id.store(queue_id_);
  task_ref_.reset(new XpalRefObject(1));
}

LogService::~LogService() {
  publishLogFilter(0);
  callTask("~LogService", [this] {
    stopPeriodicDrain();
    if (started_.exchange(false)) {
      // Destroyed without Stop: the layer's lines must stop coming here.
      xpal_set_vlog_func(nullptr);
      g_file_writer_id.store(0);
      g_upload_writer_id.store(0);
    }
    registry_.clear();
  });
  int expected = queue_id_;
  g_log_queue_id.compare_exchange_strong(expected, 0);
  task_ref_.reset();
  AsyncLoggerRegistry::instance().shutdown();
  pool_.reset();
}

template <typename Task>
auto LogService::inLineOrder(Task task) {
  // Lines logged before the task was posted are written before it runs, and
  // lines logged after it, after it.
  const uint64_t epoch = seal_epoch_.fetch_add(1, std::memory_order_acq_rel) + 1;
  return [this, epoch, task = std::move(task)](uint64_t ts, void* robj) mutable {
    drainLines();
    if (passed_epoch_ < epoch) passed_epoch_ = epoch;
    task(ts, robj);
    drainLines();
  };
}

void LogService::skipEpochOfRefusedTask() {
  // A task that never runs cannot let the lines behind it through; they
  // go on without waiting for it.
  const uint64_t epoch = seal_epoch_.load(std::memory_order_acquire);
  uint64_t skipped = skipped_epoch_.load(std::memory_order_relaxed);
  while (skipped < epoch &&
         !skipped_epoch_.compare_exchange_weak(skipped, epoch, std::memory_order_acq_rel)) {
  }
  postDrain();
}

int LogService::postTask(const char* name, std::function<void()> fn) {
  if (queue_id_ <= 0) return -1;
  const int rc = runOnQueue(queue_id_, task_ref_->refId(), name,
                            inLineOrder([fn = std::move(fn)](uint64_t, void* robj) {
                              if (!isFreeOnly(robj)) fn();
                            }));
  if (rc != 0) skipEpochOfRefusedTask();
  return rc;
}

int LogService::callTask(const char* name, std::function<void()> fn) {
  if (queue_id_ <= 0) return -1;
  QueuedClosure task = inLineOrder([&fn](uint64_t, void* robj) {
    if (!isFreeOnly(robj)) fn();
  });
  // The caller waits for this task anyway; a full queue only makes it wait
  // for room first. Losing it would leave writers behind (Stop) or tasks
  // running after the service is gone (destruction).
  int rc = 0;
  while ((rc = callOnQueue(queue_id_, task_ref_->refId(), name, task)) == -EAGAIN) {
    std::this_thread::yield();
  }
  if (rc != 0) skipEpochOfRefusedTask();
  return rc;
}

void LogService::drainForTest() {
  callTask("drain", [] {});
}

int LogService::Start(const std::string& file_path, uint32_t size_bytes, uint32_t filter,
                      bool encrypt, const std::string& salt, int mode) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  if (started_.load()) return setError(kLogNotStarted);
  setError(0);
  if (file_path.empty() || (filter & 0xEFEF) == 0) return setError(kLogBadArgument);
  filter = (filter & 0xEFEF) | kLogAlwaysOnBits;
  if (callTask("Start", [this, salt, mode, encrypt] { startTask(salt, mode, encrypt); }) != 0) {
    return setError(kLogNotStarted);
  }
  // The file, size and encryption tasks are queued before the service counts
  // as started, so that no line can reach the writers ahead of them.
  filter_.store(filter);
  const std::string requested_name = file_path.substr(file_path.rfind('/') + 1);
  {
    PostingScope scope(*this);
    postSetLogFile(file_path);
    postSetLogSize(size_bytes);
    postSetEncrypt(encrypt);
  }
  started_.store(true);
  publishLogFilter(filter);
  if (requested_name == "zorvaapi.log") {
    log(kLogError, "Never set sdklog name the same with apilog, rename it %s", "zorvasdk.log");
  }
  return setError(0);
}

void LogService::startTask(const std::string& salt, int mode, bool encrypt) {
  auto& settings = LogEncryptionSettings::instance();
  if (!salt.empty()) settings.setSalt(salt);
  settings.setMode(mode);
  // Before any writer exists, so that no line is written in clear while the
  // encryption task is still queued.
  setLogFileEncryptSwitch(encrypt);

  auto file = createLogWriter(LogWriterConfig{kLogWriterFile, 0xFFFF, true, "", 1.0});
  g_file_writer_id.store(file->refId());
  xpal_set_vlog_func(&forwardXpalLog);
  file_writer_id_ = registry_.add(std::move(file));

  auto cache = createLogWriter(LogWriterConfig{kLogWriterUploadCache, 0xFFFF, false, "", 1.0});
  g_upload_writer_id.store(cache->refId());
  upload_writer_id_ = registry_.add(std::move(cache));

  auto external = createLogWriter(LogWriterConfig{kLogWriterExternal, 0xFFFF, encrypt, "", 1.0});
  external_writer_id_ = registry_.add(std::move(external));

  periodic_drain_ = std::make_unique<XpalTimer>(
      [this](uint64_t) {
        if (lines_.waitingLines() > 0) drainLines();
      },
      kPeriodicDrainMs, queue_id_, true);
  // Seen by a logging thread after the timer exists; see publishLine.
  drain_deferred_.store(true, std::memory_order_seq_cst);
}

void LogService::stopPeriodicDrain() {
  // From here on every line posts its drain again; the caller's task drains
  // what waits (inLineOrder).
  drain_deferred_.store(false, std::memory_order_seq_cst);
  periodic_drain_.reset();
}

int LogService::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  if (!started_.exchange(false)) return setError(kLogNotStarted);
  publishLogFilter(0);
  callTask("Stop", [this] { stopTask(); });
  filter_.store(kLogDefaultFilter);
  return setError(0);
}

void LogService::stopTask() {
  stopPeriodicDrain();
  xpal_set_vlog_func(nullptr);
  g_file_writer_id.store(0);
  g_upload_writer_id.store(0);
  registry_.forEach([](LogWriter& w) { w.flush(); });
  registry_.clear();
}

void LogService::postSetLogFile(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  if (name == "zorvaapi.log") name = "zorvasdk.log";
  {
    std::lock_guard<std::mutex> lk(names_mu_);
    log_file_name_ = name;
  }
  postTask("SetLogFile", [this, name] {
    registry_.forOne(file_writer_id_.load(), [&name](LogWriter& w) { w.setFileName(name); });
  });
  postSetLogPath(directoryPart(path));
}

int LogService::SetLogFile(const std::string& path) {
  if (!started_.load()) return setError(kLogNotStarted);
  if (path.empty()) return setError(kLogBadArgument);
  setError(0);
  postSetLogFile(path);
  if (path.substr(path.rfind('/') + 1) == "zorvaapi.log") {
    log(kLogError, "Never set sdklog name the same with apilog, rename it %s", "zorvasdk.log");
  }
  return setError(0);
}

void LogService::postSetLogPath(const std::string& directory) {
  if (directory.empty()) return;
  postTask("SetLogPath", [this, directory] { setLogPathTask(directory); });
}

int LogService::SetLogPath(const std::string& directory) {
  if (!started_.load()) return setError(kLogNotStarted);
  setError(0);
  postSetLogPath(directory);
  return 0;
}

void LogService::setLogPathTask(const std::string& directory) {
  bool ok = true;
  registry_.forEach([&](LogWriter& w) { ok = w.setPath(directory) && ok; });
  if (ok) {
    log_directory_ = directory;
  } else {
    log(kLogError, "SetPath(%s) fail!!! still using current logPath: %s", directory.c_str(),
        log_directory_.c_str());
  }
}

void LogService::postSetLogSize(uint32_t bytes) {
  constexpr uint32_t kMin = 0x20000;
  constexpr uint32_t kMax = 0x1400000;
  if (bytes <= kMin) bytes = kMin;
  if (bytes > kMax) bytes = kMax;
  postTask("SetLogSize",
           [this, bytes] { registry_.forEach([bytes](LogWriter& w) { w.setLogSize(bytes); }); });
}

int LogService::SetLogSize(uint32_t bytes) {
  if (!started_.load()) return setError(kLogNotStarted);
  setError(0);
  postSetLogSize(bytes);
  return 0;
}

void LogService::postSetEncrypt(bool flag) {
  postTask("SetEncrypt", [this, flag] {
    registry_.forOne(file_writer_id_.load(), [flag](LogWriter& w) { w.setEncrypt(flag); });
    registry_.forOne(external_writer_id_.load(), [flag](LogWriter& w) { w.setEncrypt(flag); });
  });
}

int LogService::SetEncrypt(bool flag) {
  postSetEncrypt(flag);
  return setError(0);
}

int LogService::SetEncryptSalt(const std::string& salt) {
  postTask("SetEncryptSalt", [salt] {
    if (!salt.empty()) LogEncryptionSettings::instance().setSalt(salt);
  });
  return setError(0);
}

int LogService::SetEncryptMode(int mode) {
  postTask("SetEncryptMode", [mode] { LogEncryptionSettings::instance().setMode(mode); });
  return setError(0);
}

int LogService::SetLogFilter(uint32_t filter) {
  if (!started_.load()) return setError(kLogNotStarted);
  if ((filter & ~kLogAlwaysOnBits) != 0) {
    filter_.store(filter | kLogAlwaysOnBits);
    publishLogFilter(filter | kLogAlwaysOnBits);
    return setError(0);
  }
  return Stop();
}

bool LogService::IsLevelEnabled(int level) const {
  const auto bits = static_cast<uint32_t>(level);
  return started_.load(std::memory_order_relaxed) &&
         (bits & filter_.load(std::memory_order_relaxed)) != 0 && (bits & (bits - 1)) == 0;
}

bool LogService::IsFilterAtLeast(int level) const {
  return started_.load() && static_cast<int32_t>(filter_.load()) >= level;
}

std::string LogService::GetLogFileName() const {
  if (!started_.load()) return std::string();
  std::lock_guard<std::mutex> lk(names_mu_);
  return log_file_name_;
}

std::string LogService::GetLogPath() {
  std::string result;
  callTask("GetLogPath", [this, &result] { result = log_directory_; });
  return result;
}

int LogService::SetAudioDumpPath(const std::string& path) {
  if (!path.empty()) {
    std::lock_guard<std::mutex> lk(names_mu_);
    audio_dump_path_ = path;
  }
  return 0;
}

std::string LogService::GetAudioDumpPath() const {
  std::lock_guard<std::mutex> lk(names_mu_);
  return audio_dump_path_;
}

int LogService::FlushWriters() {
  if (!started_.load()) return setError(kLogNotStarted);
  registry_.forEach([](LogWriter& w) { w.flush(); });
  // Lines still waiting for the periodic drain are handed to the writers and
  // flushed by the log queue, behind every task posted before. A plain thread
  // waits for that, so the lines are written when the call returns; a queue
  // thread (the service's exit runs on the main queue) only posts it, since
  // it would run other tasks of its own while it waited.
  auto flush = [this] { registry_.forEach([](LogWriter& w) { w.flush(); }); };
  if (xpal_mpq_this() == 0) {
    callTask("Flush", flush);
  } else {
    postTask("Flush", flush);
  }
  return setError(0);
}

int LogService::SetExternalLogWriter(commons::ILogWriter* writer) {
  if (!started_.load()) return setError(kLogNotStarted);
  setError(0);
  const int64_t id = external_writer_id_.load();
  if (id <= 0 || queue_id_ <= 0) return 0;
  if (runOnQueue(queue_id_, id, "SetExternalLogWriter",
                 inLineOrder([writer](uint64_t, void* robj) {
                   if (isFreeOnly(robj)) return;
                   if (auto* ext = dynamic_cast<ExternalLogWriter*>(writerOf(robj))) {
                     ext->setApplicationWriter(writer);
                   }
                 })) != 0) {
    skipEpochOfRefusedTask();
  }
  if (writer == nullptr) {
    // Returns once the log queue is past every line that may still use the
    // old writer.
    if (callOnQueue(queue_id_, id, "SetExternalLogWriter",
                    inLineOrder([](uint64_t, void*) {})) != 0) {
      skipEpochOfRefusedTask();
    }
  }
  return 0;
}

int LogService::SetInternalLogWriter(std::function<void(const std::string&)> writer) {
  if (!started_.load()) return setError(kLogNotStarted);
  setError(0);
  const int64_t id = external_writer_id_.load();
  if (id <= 0 || queue_id_ <= 0) return 0;
  auto holder = std::make_shared<std::function<void(const std::string&)>>(std::move(writer));
  if (runOnQueue(queue_id_, id, "SetInternalLogWriter",
                 inLineOrder([holder](uint64_t, void* robj) {
                   if (isFreeOnly(robj)) return;
                   if (auto* ext = dynamic_cast<ExternalLogWriter*>(writerOf(robj))) {
                     ext->setInternalCallback(std::move(*holder));
                   }
                 })) != 0) {
    skipEpochOfRefusedTask();
  }
  return 0;
}

int LogService::SetExternalInput(bool on) {
  if (!started_.load()) return setError(kLogNotStarted);
  setError(0);
  const int64_t id = external_writer_id_.load();
  if (id <= 0 || queue_id_ <= 0) return 0;
  // Through the log queue like the lines themselves, so that lines logged
  // before the switch are handed over by the old setting.
  if (runOnQueue(queue_id_, id, "SetExternalInput", inLineOrder([on](uint64_t, void* robj) {
                   if (isFreeOnly(robj)) return;
                   if (auto* ext = dynamic_cast<ExternalLogWriter*>(writerOf(robj))) {
                     ext->setExternalInput(on);
                   }
                 })) != 0) {
    skipEpochOfRefusedTask();
  }
  return 0;
}

std::vector<std::string> LogService::GetUploadLogCache() {
  std::vector<std::string> lines;
  if (!started_.load()) {
    setError(kLogNotStarted);
    return lines;
  }
  const int64_t id = upload_writer_id_.load();
  if (id <= 0 || queue_id_ <= 0) return lines;
  if (callOnQueue(queue_id_, id, "GetUploadLogCache", inLineOrder([&lines](uint64_t, void* robj) {
                    if (isFreeOnly(robj)) return;
                    if (auto* cache = dynamic_cast<UploadCacheLogWriter*>(writerOf(robj))) {
                      lines = cache->take();
                    }
                  })) != 0) {
    skipEpochOfRefusedTask();
  }
  return lines;
}

bool LogService::DumpLog(const std::string& path, size_t lines) {
  if (!started_.load()) {
    setError(kLogNotStarted);
    return false;
  }
  setError(0);
  if (lines == 0 || path.empty()) return false;
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  bool done = false;
  callTask("DumpLog", [this, file, lines, &done] { dumpLogTask(file, lines, &done); });
  std::fclose(file);
  return done;
}

void LogService::dumpLogTask(std::FILE* file, size_t lines, bool* done) {
  const std::vector<std::string> cache = GetUploadLogCache();
  const size_t first = cache.size() > lines ? cache.size() - lines : 0;
  for (size_t i = first; i < cache.size(); ++i) {
    std::fwrite(cache[i].data(), 1, cache[i].size(), file);
    std::fputc('\n', file);
  }
  std::fflush(file);
  *done = true;
}

bool LogService::reserveLine(size_t length, LogLineRing::Reservation* r,
                             LogLineRing::Meta* meta,
                             std::unique_lock<std::recursive_mutex>* posting) {
  meta->thread_id = static_cast<uint64_t>(currentLogThreadId());
  meta->time_us = currentLogTimeUs();
  // A task's own line waits for an entry point still posting its tasks.
  if (queue_id_ > 0 && xpal_mpq_this() == queue_id_) {
    *posting = std::unique_lock<std::recursive_mutex>(posting_mu_);
  }
  if (queue_id_ <= 0 || !lines_.reserve(length, r)) {
    countRefusedLine();
    return false;
  }
  meta->refused_before = g_refused_lines.load(std::memory_order_relaxed);
  meta->epoch = seal_epoch_.load(std::memory_order_acquire);
  return true;
}

void LogService::publishLine(const LogLineRing::Reservation& r, const LogLineRing::Meta& meta,
                             long length) {
  lines_.publish(r, meta, length);
  // Either the log queue's drain, which clears the flag before it looks at
  // the ring, sees this line, or this sees the flag clear and posts a drain.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Either this sees the periodic drain stopped and posts, or the task that
  // stopped it drains after it and sees this line.
  if (drain_deferred_.load(std::memory_order_seq_cst) && !wakesLogQueue(meta.level) &&
      lines_.waitingLines() < kWakeAtWaitingLines) {
    return;
  }
  if (drain_posted_.load(std::memory_order_relaxed)) return;
  if (drain_posted_.exchange(true, std::memory_order_acq_rel)) return;
  postDrain();
}

void LogService::postDrain() {
  drain_posted_.store(true, std::memory_order_relaxed);
  // Posted without a reference: the caller holds the service's reference,
  // so the destructor, which drains the queue first, cannot run before this
  // task. A refused drain leaves its lines in the ring for the next one.
  if (xpal_mpq_run(queue_id_, 0, 0, "Write", &LogService::runDrain, 1,
                   reinterpret_cast<uintptr_t>(this)) != 0) {
    drain_posted_.store(false, std::memory_order_relaxed);
  }
}

void LogService::Write(int level, std::string_view text) {
  LogLineRing::Reservation r;
  LogLineRing::Meta meta;
  meta.level = level;
  std::unique_lock<std::recursive_mutex> posting;
  if (!reserveLine(text.size(), &r, &meta, &posting)) return;
  std::memcpy(r.text, text.data(), text.size());
  r.text[text.size()] = '\0';
  publishLine(r, meta, static_cast<long>(text.size()));
}

bool LogService::WriteFormatted(int level, size_t length, const char* format, va_list ap) {
  LogLineRing::Reservation r;
  LogLineRing::Meta meta;
  meta.level = level;
  std::unique_lock<std::recursive_mutex> posting;
  if (!reserveLine(length, &r, &meta, &posting)) return true;
  const int written = std::vsnprintf(r.text, length + 1, format, ap);
  const long kept = written <= 0 ? -1 : static_cast<long>(std::min<size_t>(written, length));
  publishLine(r, meta, kept);
  return kept > 0;
}

void LogService::runDrain(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  reinterpret_cast<LogService*>(argv[0])->drainLines();
}

void LogService::drainLines() {
  // A writer that logs while it writes only queues its line.
  if (draining_) return;
  draining_ = true;
  drain_posted_.store(false, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t limit = std::max(passed_epoch_, skipped_epoch_.load(std::memory_order_acquire));
  lines_.take(limit, [this](const LogLineRing::Line& line) {
    const uint64_t reported = g_reported_refusals.load(std::memory_order_relaxed);
    if (line.meta.refused_before > reported) {
      g_reported_refusals.store(line.meta.refused_before, std::memory_order_relaxed);
      char text[96];
      std::snprintf(text, sizeof(text), "[log] log queue was full, %llu lines dropped",
                    static_cast<unsigned long long>(line.meta.refused_before - reported));
      registry_.writeAll(kLogWarning, static_cast<uint64_t>(currentLogThreadId()),
                         currentLogTimeUs(), text);
    }
    registry_.writeAll(line.meta.level, line.meta.thread_id, line.meta.time_us, line.text);
  });
  draining_ = false;
}

// ---- free functions ------------------------------------------------------------

std::string getDefaultLogDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home != nullptr) return std::string(home) + "/.zorva";
  const char* drive = std::getenv("HOMEDRIVE");
  const char* path = std::getenv("HOMEPATH");
  if (drive != nullptr && path != nullptr) return std::string(drive) + path + "/.zorva";
  return "/tmp";
}

void forwardXpalLog(int xpal_level, const char* format, va_list ap) {
  const int64_t time_us = currentLogTimeUs();
  const auto thread_id = static_cast<uint64_t>(currentLogThreadId());
  if (xpal_level < 0 || xpal_level > 7 || format == nullptr) return;
  int level = kLogDebug;
  if (xpal_level <= 2) {
    level = kLogCritical;
  } else if (xpal_level == 3) {
    level = kLogError;
  } else if (xpal_level <= 5) {
    level = kLogWarning;
  } else if (xpal_level == 6) {
    level = kLogInfo;
  }
  char buf[256];
  std::vsnprintf(buf, sizeof(buf), format, ap);
  const auto text = std::make_shared<const std::string>(buf);
  const int qid = g_log_queue_id.load();
  for (int64_t id : {g_file_writer_id.load(), g_upload_writer_id.load()}) {
    if (id <= 0) continue;
    const int rc = runOnQueue(qid, id, "__libxpal_vlog",
                              [level, thread_id, time_us, text](uint64_t, void* robj) {
                                if (isFreeOnly(robj)) return;
                                writerOf(robj)->write(level, thread_id, time_us, *text);
                              });
    if (rc != 0) countRefusedLine();
  }
}

}  // namespace zorva::base
