/*
 * Writes log lines to size-limited files from a queue of their own. A line enters through logLine,
 * is posted to the pool together with its logger, and runMessage hands it to backendLog, which
 * passes it to the sinks. LogFileSink formats it, rotates the files when needed and writes through
 * LockedLogFile. The registry owns the pool, while loggers refer to it weakly and print an error
 * instead of logging once it is gone. mu_ guards the registry's loggers, flusher, pattern and
 * level; pool_mu_ guards the pool.
 */
#include "base/log/file_log_sink.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "xpal/xpal.h"

namespace zorva::base {

namespace {

// Both tables are indexed by level number and must keep the same order: 7 is "userapi" here and
// 'U' below.
constexpr const char* kLevelNames[] = {"trace",    "debug", "info",    "warning", "error",
                                       "critical", "api",   "userapi", "off"};
constexpr char kLevelLetters[] = {'T', 'D', 'I', 'W', 'E', 'C', 'A', 'U', 'O'};

// %L: the letter of the level number.
class LevelLetterFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    dest.push_back(logFileLevelLetter(static_cast<int>(msg.level)));
  }
  // spdlog clones custom flags along with the formatter that holds them; this one has no state to
  // carry over.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelLetterFlag>();
  }
};

void fatalMessage(const std::string& text) {
  std::printf("spdlog fatal error: %s\n", text.c_str());
}

bool fileExists(const std::string& name) {
  struct stat st {};
  // Any stat failure counts as absent, not only a missing file.
  return ::stat(name.c_str(), &st) == 0;
}

bool renameFile(const std::string& from, const std::string& to) {
  // The result is ignored because the target often does not exist; only the rename decides
  // success.
  std::remove(to.c_str());
  return std::rename(from.c_str(), to.c_str()) == 0;
}

// Log threads run as batch threads: a line posted from a messaging path wakes
// them without preempting the poster (the kernel never preempts on wake-up
// for a batch thread), so the line is written when that path has yielded the
// processor, not in the middle of it. They still get their fair share of it.
void runAsBatchThread(void*) {
  sched_param param{};
  // 0 means the calling thread, and this policy requires the zero priority set above. A refusal is
  // ignored: the thread then keeps its former policy.
  sched_setscheduler(0, SCHED_BATCH, &param);
}

}  // namespace

// A number out of range reads as "trace", so the table is never indexed outside its bounds.
const char* logFileLevelName(int level_number) {
  if (level_number < 0 || level_number > kLogFileLevelOff) return kLevelNames[0];
  return kLevelNames[level_number];
}

char logFileLevelLetter(int level_number) {
  if (level_number < 0 || level_number > kLogFileLevelOff) return kLevelLetters[0];
  return kLevelLetters[level_number];
}

std::unique_ptr<spdlog::pattern_formatter> makeLogFileFormatter(const std::string& pattern) {
  spdlog::pattern_formatter::custom_flags flags;
  // Takes the place of spdlog's own %L, whose letters do not include the extra levels.
  flags['L'] = std::make_unique<LevelLetterFlag>();
  return std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local,
                                                     "\n", std::move(flags));
}

// ---- XpalLogThreadPool ------------------------------------------------------

XpalLogThreadPool::XpalLogThreadPool() {
  qid_ = xpal_mpq_create_flags(3, 1, 20000, "spdlog_pool", &runAsBatchThread, nullptr, nullptr);
}

XpalLogThreadPool::~XpalLogThreadPool() {
  // A qid_ of 0 or less means the queue was never created, so there is nothing to destroy.
  if (qid_ > 0) xpal_mpq_destroy_wait(qid_);
}

void XpalLogThreadPool::post(std::unique_ptr<AsyncLogMessage> message) {
  // Ownership leaves the unique_ptr because the queue carries plain integers. runMessage takes it
  // back from argv[0]; when queueing fails, the message is deleted here and counted as an overrun.
  AsyncLogMessage* raw = message.release();
  const int rc = qid_ > 0 ? xpal_mpq_run(qid_, 0, 0, "post_async_msg_", &runMessage, 1,
                                         reinterpret_cast<uintptr_t>(raw))
                          : -1;
  if (rc != 0) {
    delete raw;
    overruns_.fetch_add(1);
  }
}

void XpalLogThreadPool::runMessage(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  // Owns the message again, so it is freed on every way out of the switch.
  std::unique_ptr<AsyncLogMessage> message(reinterpret_cast<AsyncLogMessage*>(argv[0]));
  switch (message->type) {
    case AsyncLogMessage::kLog:
      message->logger->backendLog(message->msg);
      break;
    case AsyncLogMessage::kFlush:
      message->logger->backendFlush();
      break;
    case AsyncLogMessage::kTerminate:
      break;
  }
}

// ---- PeriodicFlusher ----------------------------------------------------------

PeriodicFlusher::PeriodicFlusher(std::function<void()> callback, int interval_s) {
  // An interval below 1 creates neither queue nor timer, which makes flushEvery(0) the way to turn
  // periodic flushing off.
  if (interval_s < 1) return;
  qid_ = xpal_mpq_create_flags(3, 1, 10000, "spdlog_periodic", &runAsBatchThread, nullptr,
                               nullptr);
  if (qid_ <= 0) return;
  timer_ = std::make_unique<XpalTimer>([callback = std::move(callback)](uint64_t) { callback(); },
                                       static_cast<uint32_t>(interval_s) * 1000u, qid_, true);
}

PeriodicFlusher::~PeriodicFlusher() {
  // The timer goes before the queue it fires on, so it cannot expire into a destroyed queue.
  timer_.reset();
  if (qid_ > 0) xpal_mpq_destroy_wait(qid_);
}

// ---- XpalAsyncLogger ----------------------------------------------------------

XpalAsyncLogger::XpalAsyncLogger(std::string name, spdlog::sink_ptr sink,
                                 std::weak_ptr<XpalLogThreadPool> pool)
    : spdlog::logger(std::move(name), std::move(sink)), pool_(std::move(pool)) {}

// The caller supplies time and thread id, so the line shows when and where it arose, not when the
// pool wrote it. Lines below the logger's level end here, before anything is queued.
void XpalAsyncLogger::logLine(int level_number, uint64_t thread_id, int64_t time_us,
                              std::string_view text) {
  const auto level = static_cast<spdlog::level::level_enum>(level_number);
  if (!should_log(level)) return;
  const spdlog::log_clock::time_point time(
      std::chrono::duration_cast<spdlog::log_clock::duration>(std::chrono::microseconds(time_us)));
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, name_, level,
                               spdlog::string_view_t(text.data(), text.size()));
  msg.thread_id = static_cast<size_t>(thread_id);
  try {
    sink_it_(msg);
  } catch (...) {
    // A line that cannot be formatted or queued (no memory) is dropped.
  }
}

void XpalAsyncLogger::sink_it_(const spdlog::details::log_msg& msg) {
  // Holding the shared pointer keeps the pool alive until the post is done, even if shutdown runs
  // meanwhile.
  auto pool = pool_.lock();
  if (!pool) {
    std::printf("spdlog fatal error: async log: thread pool doesn't exist anymore\n");
    return;
  }
  // On the pool's own queue the line is written at once, ahead of messages still waiting there.
  if (pool->queueId() > 0 && xpal_mpq_this() == pool->queueId()) {
    backendLog(msg);
    return;
  }
  // shared_from_this needs a shared_ptr that already owns the logger, as createFileLogger
  // provides.
  pool->post(std::make_unique<AsyncLogMessage>(AsyncLogMessage::kLog, msg, shared_from_this()));
}

void XpalAsyncLogger::flush_() {
  auto pool = pool_.lock();
  if (!pool) {
    std::printf("spdlog fatal error: async flush: thread pool doesn't exist anymore\n");
    return;
  }
  if (pool->queueId() > 0 && xpal_mpq_this() == pool->queueId()) {
    backendFlush();
    return;
  }
  // Queued like a line, so flush() returns before the files are flushed, except on the pool's own
  // queue.
  pool->post(std::make_unique<AsyncLogMessage>(AsyncLogMessage::kFlush, spdlog::details::log_msg(),
                                               shared_from_this()));
}

void XpalAsyncLogger::backendLog(const spdlog::details::log_msg& msg) {
  for (auto& sink : sinks_) {
    // Each sink has its own level on top of the logger's, which logLine has already checked.
    if (!sink->should_log(msg.level)) continue;
    try {
      sink->log(msg);
    } catch (...) {
      // Formatting failures lose the line, never the queue.
    }
  }
}

void XpalAsyncLogger::backendFlush() {
  for (auto& sink : sinks_) {
    try {
      sink->flush();
    } catch (...) {
    }
  }
}

// ---- LockedLogFile --------------------------------------------------------------

bool LockedLogFile::open(const std::string& name, bool truncate) {
  close();
  // Stored before the attempt, so reopen can try the same name again after a failure.
  name_ = name;
  int fd = -1;
  for (int tries = 0; tries < 5; ++tries) {
    // No O_TRUNC here: the file may belong to another process, so emptying it waits until the lock
    // is held.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
    if (fd >= 0) break;
    sleepForMs(10);
  }
  if (fd < 0) {
    fatalMessage("Failed opening file " + name + " for writing: " + std::strerror(errno));
    return false;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // Length 0 reaches to the end of the file however far it grows.
  lock.l_len = 0;
  // F_SETLK fails at once instead of waiting. Such a lock belongs to the process: it does not keep
  // out a second open from this process, and closing any descriptor of the file here releases it.
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    // Another process writes this file; truncating or writing it would
    // corrupt its log.
    ::close(fd);
    return false;
  }
  // A failed truncation is reported but not fatal: the file stays open and lines are appended to
  // its old content.
  if (truncate && ::ftruncate(fd, 0) != 0) {
    fatalMessage("Failed opening file " + name + " for writing: " + std::strerror(errno));
  }
  file_ = ::fdopen(fd, "ab");
  if (file_ == nullptr) {
    fatalMessage("Failed opening file " + name + " for writing: " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  return true;
}

bool LockedLogFile::reopen(bool truncate) {
  if (name_.empty()) {
    fatalMessage("Failed re opening file - was not opened before");
    return false;
  }
  return open(name_, truncate);
}

void LockedLogFile::write(std::string_view data) {
  if (file_ == nullptr || data.empty()) return;
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
    fatalMessage("Failed writing to file " + name_ + ": " + std::strerror(errno));
  }
}

void LockedLogFile::flush() {
  if (file_ != nullptr) std::fflush(file_);
}

void LockedLogFile::close() {
  if (file_ == nullptr) return;
  // Buffered bytes must reach the file while the lock is still held; after the unlock another
  // process may be writing it.
  std::fflush(file_);
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  ::fcntl(fileno(file_), F_SETLK, &lock);
  std::fclose(file_);
  file_ = nullptr;
}

uint64_t LockedLogFile::size() const {
  if (file_ == nullptr) return 0;
  struct stat st {};
  // Counts what has reached the file, not bytes still in the stdio buffer. The sink asks right
  // after opening, when that buffer is empty, and keeps its own count from then on.
  if (::fstat(fileno(file_), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// ---- LogFileSink --------------------------------------------------------------

LogFileSink::LogFileSink(std::string base_file_name, uint64_t max_size, int max_files,
                         bool rotate_on_open, LogLineTransform transform)
    : base_file_name_(std::move(base_file_name)),
      max_size_(max_size),
      max_files_(max_files),
      transform_(transform) {
  // Appends to an existing file, and its size counts toward the limit. If the open fails, the size
  // is 0 and no rotation follows.
  file_.open(calc_filename(base_file_name_, 0), false);
  current_size_ = file_.size();
  if (rotate_on_open && current_size_ > 0) {
    rotate_();
    current_size_ = 0;
  }
}

// Puts the index before the extension: "logs/app.txt" with 2 gives "logs/app.2.txt". A dot that
// starts or ends the name, or lies in a directory, begins no extension: "logs/.app" gives
// "logs/.app.1" and "dir.d/app" gives "dir.d/app.1".
std::string LogFileSink::calc_filename(const std::string& base, int index) {
  if (index == 0) return base;
  std::string stem = base;
  std::string ext;
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot != base.size() - 1) {
    const size_t slash = base.rfind('/');
    if (slash == std::string::npos || slash < dot - 1) {
      stem = base.substr(0, dot);
      ext = base.substr(dot);
    }
  }
  return stem + "." + std::to_string(index) + ext;
}

void LogFileSink::close() {
  std::lock_guard<std::mutex> lk(mutex_);
  file_.close();
}

uint64_t LogFileSink::currentSizeForTest() {
  std::lock_guard<std::mutex> lk(mutex_);
  return current_size_;
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // A file we could not open or lock is not ours to count, rotate or write.
  if (!file_.isOpen()) return;
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  std::string_view text(formatted.data(), formatted.size());
  if (transform_ != nullptr) {
    transform_(text, transformed_, current_size_, max_size_);
    // From here text points into transformed_, which must stay unchanged until the write below.
    text = transformed_;
  }
  current_size_ += text.size();
  // The check comes before the write, so a line is never split between files. With a limit of 100
  // and 90 bytes counted, a 20-byte line makes 110, rotates, and starts the new file at 20; a
  // 10-byte line still fits. A line longer than the limit is written whole.
  if (current_size_ > max_size_) {
    rotate_();
    current_size_ = text.size();
  }
  file_.write(text);
}

void LogFileSink::flush_() { file_.flush(); }

void LogFileSink::rotate_() {
  file_.close();
  // Runs from the oldest file down, so each name is vacated before the next file moves into it.
  // With three files and base app.txt, app.2.txt replaces app.3.txt, app.1.txt becomes app.2.txt,
  // and app.txt becomes app.1.txt. With max_files_ 0 nothing is renamed and the base file is just
  // emptied.
  for (int i = max_files_; i > 0; --i) {
    const std::string source = calc_filename(base_file_name_, i - 1);
    if (!fileExists(source)) continue;
    const std::string target = calc_filename(base_file_name_, i);
    if (!renameFile(source, target)) {
      sleepForMs(100);
      if (!renameFile(source, target)) {
        // Saved first, because reopening the file may overwrite errno.
        const int err = errno;
        // Emptying the base file keeps its size bounded although rotation failed; the lines it
        // held are lost.
        file_.open(base_file_name_, true);
        current_size_ = 0;
        fatalMessage("rotating_file_sink: failed renaming " + source + " to " + target + ": " +
                     std::strerror(err));
        return;
      }
    }
  }
  file_.open(base_file_name_, true);
}

// ---- AsyncLoggerRegistry ------------------------------------------------------

AsyncLoggerRegistry& AsyncLoggerRegistry::instance() {
  // Never destroyed: loggers may be used while the process exits.
  static AsyncLoggerRegistry* registry = new AsyncLoggerRegistry();
  return *registry;
}

std::shared_ptr<XpalLogThreadPool> AsyncLoggerRegistry::getOrCreatePool() {
  std::lock_guard<std::mutex> lk(pool_mu_);
  if (!pool_) pool_ = std::make_shared<XpalLogThreadPool>();
  return pool_;
}

// Null before the first file logger is created and again after shutdown; unlike getOrCreatePool it
// never makes one.
std::shared_ptr<XpalLogThreadPool> AsyncLoggerRegistry::pool() {
  std::lock_guard<std::mutex> lk(pool_mu_);
  return pool_;
}

void AsyncLoggerRegistry::setPattern(const std::string& pattern) {
  std::vector<std::shared_ptr<XpalAsyncLogger>> loggers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Kept for loggers created later, which createFileLogger formats with it.
    pattern_ = pattern;
    for (auto& entry : loggers_) loggers.push_back(entry.second);
  }
  // Works on copied pointers outside mu_, so the registry is not blocked while formatters are
  // built and set.
  for (auto& logger : loggers) logger->set_formatter(makeLogFileFormatter(pattern));
}

void AsyncLoggerRegistry::setLevel(int level_number) {
  std::lock_guard<std::mutex> lk(mu_);
  level_ = level_number;
  for (auto& entry : loggers_) {
    entry.second->set_level(static_cast<spdlog::level::level_enum>(level_number));
  }
}

void AsyncLoggerRegistry::flushEvery(int seconds) {
  std::unique_ptr<PeriodicFlusher> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    old = std::move(flusher_);
  }
  // Destroyed with the lock released: its running callback may need it.
  old.reset();
  auto fresh = std::make_unique<PeriodicFlusher>([this] { flushAll(); }, seconds);
  std::lock_guard<std::mutex> lk(mu_);
  // Another call may have installed a flusher since the first lock. It moves into old, which is
  // declared before lk and so is destroyed after the unlock.
  old = std::move(flusher_);
  flusher_ = std::move(fresh);
}

std::shared_ptr<XpalAsyncLogger> AsyncLoggerRegistry::createFileLogger(const std::string& name,
                                                                       const std::string& file_path,
                                                                       uint64_t max_size,
                                                                       int max_files,
                                                                       LogLineTransform transform) {
  auto pool = getOrCreatePool();
  // Opens the file before mu_ is taken, since the retries can sleep. If it cannot be opened or
  // locked, the logger is still registered and returned, but its sink discards every line.
  auto sink = std::make_shared<LogFileSink>(file_path, max_size, max_files, false, transform);
  auto logger = std::make_shared<XpalAsyncLogger>(name, std::move(sink), pool);
  // Declared before the lock so that a replaced logger, whose release may close its file, goes
  // after mu_ is unlocked; drop does the same.
  std::shared_ptr<XpalAsyncLogger> replaced;
  std::lock_guard<std::mutex> lk(mu_);
  logger->set_formatter(makeLogFileFormatter(pattern_));
  logger->set_level(static_cast<spdlog::level::level_enum>(level_));
  auto& slot = loggers_[name];
  replaced = std::move(slot);
  slot = logger;
  return logger;
}

void AsyncLoggerRegistry::drop(const std::string& name) {
  std::shared_ptr<XpalAsyncLogger> dropped;
  std::lock_guard<std::mutex> lk(mu_);
  auto it = loggers_.find(name);
  if (it == loggers_.end()) return;
  dropped = std::move(it->second);
  loggers_.erase(it);
}

void AsyncLoggerRegistry::flushAll() {
  std::vector<std::shared_ptr<XpalAsyncLogger>> loggers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& entry : loggers_) loggers.push_back(entry.second);
  }
  // The copied pointers keep each logger alive through its flush, even if drop removes it
  // meanwhile.
  for (auto& logger : loggers) logger->flush();
}

void AsyncLoggerRegistry::shutdown() {
  std::unique_ptr<PeriodicFlusher> flusher;
  std::map<std::string, std::shared_ptr<XpalAsyncLogger>> loggers;
  std::shared_ptr<XpalLogThreadPool> pool;
  {
    std::lock_guard<std::mutex> lk(mu_);
    flusher = std::move(flusher_);
    loggers.swap(loggers_);
  }
  // The flusher goes first and outside mu_, because its callback, flushAll, takes that lock. The
  // loggers follow, and the pool comes last because their messages run on it.
  flusher.reset();
  loggers.clear();
  std::lock_guard<std::mutex> lk(pool_mu_);
  // The local pool outlives lk, so the wait for its queue does not hold pool_mu_. A later
  // createFileLogger starts a new pool, but older loggers still point to the old one.
  pool = std::move(pool_);
}

size_t AsyncLoggerRegistry::loggerCountForTest() {
  std::lock_guard<std::mutex> lk(mu_);
  return loggers_.size();
}

}  // namespace zorva::base
