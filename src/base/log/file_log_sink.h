// The file writer's machinery on top of the spdlog logger and formatter
// classes: a thread pool and a periodic flusher that run on xpal queues, an
// asynchronous logger that posts to that pool, a rotating file sink with a
// line transform and an advisory file lock, and the registry that keeps them.
// Internal to the log; it pulls in spdlog.
#ifndef ZP_BASE_LOG_FILE_LOG_SINK_H
#define ZP_BASE_LOG_FILE_LOG_SINK_H

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/xpal_wrappers.h"

namespace zorva::base {

class XpalAsyncLogger;

// The line pattern of the log file.
inline constexpr char kLogFilePattern[] = "[%D %H:%M:%S:%e][%t][%L]:%v";
// Level numbers of the file logger, 0 to 8: trace, debug, info, warning,
// error, critical, api, userapi, off.
inline constexpr int kLogFileLevelOff = 8;
const char* logFileLevelName(int level_number);
char logFileLevelLetter(int level_number);

// A pattern formatter for the file pattern whose %L prints the letters of
// the nine levels above.
std::unique_ptr<spdlog::pattern_formatter> makeLogFileFormatter(const std::string& pattern);

struct AsyncLogMessage {
  enum Type { kLog = 0, kFlush = 1, kTerminate = 2 };
  AsyncLogMessage(Type t, const spdlog::details::log_msg& m, std::shared_ptr<XpalAsyncLogger> l)
      : type(t), msg(m), logger(std::move(l)) {}
  Type type;
  spdlog::details::log_msg_buffer msg;
  std::shared_ptr<XpalAsyncLogger> logger;
};

// The asynchronous logger's pool: one xpal queue ("spdlog_pool"), the log
// queue. Thread-safe.
class XpalLogThreadPool {
 public:
  XpalLogThreadPool();
  // Destroys the queue after its pending tasks ran.
  ~XpalLogThreadPool();
  XpalLogThreadPool(const XpalLogThreadPool&) = delete;
  XpalLogThreadPool& operator=(const XpalLogThreadPool&) = delete;

  int queueId() const { return qid_; }
  // Queues the message ("post_async_msg_"); a refused post drops it and
  // counts an overrun.
  void post(std::unique_ptr<AsyncLogMessage> message);
  size_t overrunCount() const { return overruns_.load(); }

 private:
  static void runMessage(uint64_t ts, void* robj, uintptr_t argc, uintptr_t* argv);
  int qid_ = 0;
  std::atomic<size_t> overruns_{0};
};

// Flushes every logger of the registry each `interval_s` seconds, from a
// timer on its own queue ("spdlog_periodic").
class PeriodicFlusher {
 public:
  PeriodicFlusher(std::function<void()> callback, int interval_s);
  // Kills the timer (waiting for a running callback), then the queue.
  ~PeriodicFlusher();
  PeriodicFlusher(const PeriodicFlusher&) = delete;
  PeriodicFlusher& operator=(const PeriodicFlusher&) = delete;

 private:
  int qid_ = 0;
  std::unique_ptr<XpalTimer> timer_;
};

// A logger whose sink work runs on the pool's queue. Lines are stamped with
// the time and thread of the caller of `log`, not of the queue.
class XpalAsyncLogger : public spdlog::logger,
                        public std::enable_shared_from_this<XpalAsyncLogger> {
 public:
  XpalAsyncLogger(std::string name, spdlog::sink_ptr sink, std::weak_ptr<XpalLogThreadPool> pool);

  // level_number: 0 to 7 (see above).
  void logLine(int level_number, uint64_t thread_id, int64_t time_us, std::string_view text);
  // On the log queue.
  void backendLog(const spdlog::details::log_msg& msg);
  void backendFlush();

 protected:
  // On the log queue itself the work is done at once: re-posting would put a
  // line the queue already accepted behind a full queue.
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::weak_ptr<XpalLogThreadPool> pool_;
};

// The transform a sink applies to each formatted line before it counts and
// writes it: (formatted, output, current size, maximum size).
using LogLineTransform = void (*)(std::string_view, std::string&, uint64_t, uint64_t);

// The open log file: opened for appending (or truncated), with an exclusive
// advisory write lock on the whole file; without the lock nothing is written.
class LockedLogFile {
 public:
  LockedLogFile() = default;
  ~LockedLogFile() { close(); }
  LockedLogFile(const LockedLogFile&) = delete;
  LockedLogFile& operator=(const LockedLogFile&) = delete;

  // Up to 5 tries, 10 ms apart. False when the file cannot be opened or is
  // locked by another process (then it is left closed).
  bool open(const std::string& name, bool truncate);
  bool reopen(bool truncate);
  void write(std::string_view data);
  void flush();
  void close();
  bool isOpen() const { return file_ != nullptr; }
  uint64_t size() const;
  const std::string& name() const { return name_; }

 private:
  std::FILE* file_ = nullptr;
  std::string name_;
};

// The rotating sink. All calls come from the log queue, except set_formatter
// and flush, which the base class serialises with its mutex.
class LogFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(std::string base_file_name, uint64_t max_size, int max_files, bool rotate_on_open,
              LogLineTransform transform);

  // index 0: the base name; else the stem, "." index, and the extension.
  static std::string calc_filename(const std::string& base, int index);
  // Closes the file; later lines are dropped.
  void close();
  uint64_t currentSizeForTest();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate_();

  const std::string base_file_name_;
  const uint64_t max_size_;
  const int max_files_;
  const LogLineTransform transform_;
  uint64_t current_size_ = 0;
  std::string transformed_;
  LockedLogFile file_;
};

// The process-wide keeper of the loggers, the pool and the flusher. Its pool
// mutex is the one under which the pool is taken or created.
class AsyncLoggerRegistry {
 public:
  static AsyncLoggerRegistry& instance();

  // The pool, created (with the log queue) when there is none.
  std::shared_ptr<XpalLogThreadPool> getOrCreatePool();
  std::shared_ptr<XpalLogThreadPool> pool();

  void setPattern(const std::string& pattern);
  void setLevel(int level_number);
  // Replaces the flusher; below 1 second: no flusher.
  void flushEvery(int seconds);
  // Creates the sink and the logger for `file_path` and registers it under
  // `name`, replacing a logger of that name.
  std::shared_ptr<XpalAsyncLogger> createFileLogger(const std::string& name,
                                                    const std::string& file_path, uint64_t max_size,
                                                    int max_files, LogLineTransform transform);
  void drop(const std::string& name);
  void flushAll();
  // Destroys the flusher, drops every logger and releases the pool.
  void shutdown();
  size_t loggerCountForTest();

 private:
  AsyncLoggerRegistry() = default;

  std::mutex pool_mu_;  // guards pool_
  std::shared_ptr<XpalLogThreadPool> pool_;

  std::mutex mu_;  // guards the fields below
  std::map<std::string, std::shared_ptr<XpalAsyncLogger>> loggers_;
  std::string pattern_ = kLogFilePattern;
  int level_ = 0;
  std::unique_ptr<PeriodicFlusher> flusher_;
};

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_FILE_LOG_SINK_H
