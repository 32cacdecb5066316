// The log service: the one per-process object behind the log call. It owns
// the log writers (file, upload cache, external), keeps the level filter, the
// log directory, the log file name and the audio dump path, and runs every
// writer operation on one xpal queue, the log queue ("spdlog_pool", shared
// with the file writer's asynchronous logger), in posting order.
//
// Each operation has a half on the calling thread (argument checks, the
// filter, stored names) and a named task on the log queue. The service is
// reached only through withLogService (log.h).
#ifndef ZP_BASE_LOG_LOG_SERVICE_H
#define ZP_BASE_LOG_LOG_SERVICE_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log_line_ring.h"
#include "base/xpal_wrappers.h"

namespace zorva::commons {
class ILogWriter;
}

namespace zorva::base {

class XpalLogThreadPool;

// Lines waiting for the log queue at most, and the ring that holds them;
// beyond either, a line is refused and counted. Both are sized for a burst:
// with encryption on, the log thread writes a line in a few microseconds of
// its processor, and while several threads log as fast as they can it gets
// a small share of one, so what a burst keeps is mostly what the ring holds
// (four threads of 50,000 lines of about 150 bytes kept 15 % with 20,000
// lines / 4 MiB). 65,536 lines of that size fit in 16 MiB, which is taken
// from the system page by page as the ring first passes over it.
inline constexpr size_t kLogMaxWaitingLines = 65536;
inline constexpr size_t kLogRingBytes = 16u << 20;

// Base of the three writers. Every operation runs on the log queue, except
// flush, which FlushWriters also calls from the caller's thread; each writer
// guards its own state.
class LogWriter : public XpalRefObject {
 public:
  LogWriter(uint32_t filter, bool encrypt) : XpalRefObject(1), filter_(filter), encrypt_(encrypt) {}
  ~LogWriter() override = default;

  virtual void setFileName(const std::string& name) = 0;
  virtual bool setPath(const std::string& directory) = 0;
  virtual void setLogSize(uint64_t bytes) = 0;
  // `thread_id` and `time_us` (microseconds since 1970) are those of the
  // thread that logged.
  virtual void write(int level, uint64_t thread_id, int64_t time_us, std::string_view text) = 0;
  virtual void flush() = 0;
  virtual void setEncrypt(bool flag) { encrypt_.store(flag); }

  uint32_t filter() const { return filter_; }
  bool encryptFlag() const { return encrypt_.load(); }

 protected:
  const uint32_t filter_;
  std::atomic<bool> encrypt_;
};

enum LogWriterKind : int {
  kLogWriterFile = 0,
  kLogWriterUploadCache = 2,
  kLogWriterExternal = 3,
};

struct LogWriterConfig {
  int kind = kLogWriterFile;
  uint32_t filter = 0xFFFF;
  bool encrypt = false;
  std::string file_name;
  double size_factor = 1.0;
  int count = 3;     // not read by any writer
  bool flag = true;  // not read by any writer
};

// A new writer of the config's kind; empty for an unknown kind.
XpalRefPtr<LogWriter> createLogWriter(const LogWriterConfig& config);

// The service's writers by reference id. add and clear take the write lock,
// iteration the read lock.
class LogWriterRegistry {
 public:
  LogWriterRegistry() = default;
  ~LogWriterRegistry() { clear(); }
  LogWriterRegistry(const LogWriterRegistry&) = delete;
  LogWriterRegistry& operator=(const LogWriterRegistry&) = delete;

  // Takes the writer; a writer whose id is present already is destroyed.
  // Returns the id.
  int64_t add(XpalRefPtr<LogWriter> writer);
  // Removes and destroys every writer.
  void clear();
  // Runs op on each writer with the lock released, holding each writer's
  // reference meanwhile; writers gone by then are skipped.
  void forEach(const std::function<void(LogWriter&)>& op);
  // op on one writer; false when it is gone.
  bool forOne(int64_t id, const std::function<void(LogWriter&)>& op);
  // write on every writer, in ascending id order, under the read lock.
  void writeAll(int level, uint64_t thread_id, int64_t time_us, std::string_view text);
  size_t sizeForTest();

 private:
  std::map<int64_t, XpalRefPtr<LogWriter>> writers_;  // guarded by lock_
  XpalRwLock lock_;
};

class LogService {
 public:
  // Takes (or creates) the asynchronous logger's pool and with it the log
  // queue.
  LogService();
  // Empties the registry on the log queue, then shuts the asynchronous
  // logger's registry down.
  ~LogService();
  LogService(const LogService&) = delete;
  LogService& operator=(const LogService&) = delete;

  // Each operation stores its code in the process-wide last error and
  // returns it: 0, kLogNotStarted, kLogBadArgument.

  // Creates the three writers on the log queue (waits), then sets the file,
  // size and encryption. kLogNotStarted when already started; kLogBadArgument
  // for an empty path or a filter without a bit outside api/userapi (the
  // service then stays stopped).
  int Start(const std::string& file_path, uint32_t size_bytes, uint32_t filter, bool encrypt,
            const std::string& salt, int mode);
  // Flushes and removes the writers (waits); the filter goes back to 15.
  int Stop();
  // The file-name part names the file ("zorvaapi.log" becomes
  // "zorvasdk.log"); a directory part moves the log directory.
  int SetLogFile(const std::string& path);
  int SetLogPath(const std::string& directory);
  // Clamped to 128 KiB .. 20 MiB.
  int SetLogSize(uint32_t bytes);
  // These three work in every state.
  int SetEncrypt(bool flag);
  int SetEncryptSalt(const std::string& salt);
  int SetEncryptMode(int mode);
  // A filter with no bit outside api/userapi stops the service.
  int SetLogFilter(uint32_t filter);

  bool IsLevelEnabled(int level) const;
  bool IsFilterAtLeast(int level) const;
  bool isStarted() const { return started_.load(); }
  uint32_t filter() const { return filter_.load(); }

  // Empty when not started.
  std::string GetLogFileName() const;
  // The directory the writers use (waits for the log queue); empty before a
  // directory was set.
  std::string GetLogPath();
  int SetAudioDumpPath(const std::string& path);
  std::string GetAudioDumpPath() const;
  // Calls flush of every writer from the calling thread, then has the log
  // queue hand every waiting line to the writers and flush them again (not
  // waited for).
  int FlushWriters();
  // Null clears; the call then returns only after the log queue stopped using
  // the old writer.
  int SetExternalLogWriter(commons::ILogWriter* writer);
  int SetInternalLogWriter(std::function<void(const std::string&)> writer);
  // Switches the hand-over of lines to the application's writer on or off,
  // from the next line logged on; the switch outlasts a change of writer.
  int SetExternalInput(bool on);
  // The upload cache's lines since the previous take (waits).
  std::vector<std::string> GetUploadLogCache();
  // Writes the last `lines` cached lines to `path` (truncated). True when the
  // file was written.
  bool DumpLog(const std::string& path, size_t lines);
  // Queues one line for every writer, stamped with the caller's time and
  // thread. Never waits and allocates nothing: the line is copied into the
  // service's ring of waiting lines (kLogRingBytes, allocated once; only a
  // line longer than an eighth of it is kept on the heap), which a "Write"
  // task on the log queue empties; beyond kLogMaxWaitingLines waiting lines or
  // a full ring a line
  // is refused, counted and reported in the log where the gap is. Only under
  // the service's reference hold (withLogService).
  // While the service is started, only a warning or worse, or a line that
  // finds 256 lines waiting, posts that task; other lines wait for the next
  // one or for the log queue's periodic drain (every 50 ms). Every task of
  // the service (Stop, FlushWriters, GetUploadLogCache, DumpLog, ...) writes
  // the lines logged before it first.
  void Write(int level, std::string_view text);
  // As Write, formatting `format` with `ap` straight into the ring; `length`
  // is the formatted length, measured before. False when the formatting
  // failed (the line is then dropped).
  bool WriteFormatted(int level, size_t length, const char* format, va_list ap);

  int logQueueId() const { return queue_id_; }

  // Held by an entry point while it posts several tasks (Start, the
  // setLogFile call). A line that a task logs from the log queue itself (a
  // failed directory change) is queued only once no scope is held, so it
  // lands behind every task of that entry point, never between two of them
  // depending on how far the posting thread got meanwhile. Only posts may run
  // under a scope, never a wait for the log queue.
  class PostingScope {
   public:
    explicit PostingScope(LogService& service) : lock_(service.posting_mu_) {}

   private:
    std::unique_lock<std::recursive_mutex> lock_;
  };

  // Runs nothing but waits until every task posted before has run.
  void drainForTest();
  // Lines logged and not yet handed to every writer.
  size_t waitingLinesForTest() const { return lines_.waitingLines(); }

 private:
  int postTask(const char* name, std::function<void()> fn);
  int callTask(const char* name, std::function<void()> fn);
  void postSetLogFile(const std::string& name);
  void postSetLogPath(const std::string& directory);
  void postSetLogSize(uint32_t bytes);
  void postSetEncrypt(bool flag);
  // Log-queue halves.
  void startTask(const std::string& salt, int mode, bool encrypt);
  void stopTask();
  void setLogPathTask(const std::string& directory);
  void dumpLogTask(std::FILE* file, size_t lines, bool* done);
  // Wraps a task of the log queue so that lines logged before it was posted
  // are written before it runs and lines logged after, after it.
  template <typename Task>
  auto inLineOrder(Task task);
  // After a refused post of such a task: the lines behind it go on.
  void skipEpochOfRefusedTask();
  bool reserveLine(size_t length, LogLineRing::Reservation* r, LogLineRing::Meta* meta,
                   std::unique_lock<std::recursive_mutex>* posting);
  void publishLine(const LogLineRing::Reservation& r, const LogLineRing::Meta& meta, long length);
  void postDrain();
  // On the log queue: lines post their drain again from here on.
  void stopPeriodicDrain();
  static void runDrain(uint64_t ts, void* robj, uintptr_t argc, uintptr_t* argv);
  // On the log queue: hands the waiting lines to the writers, up to the
  // first line logged after a task that has not run yet.
  void drainLines();

  LogLineRing lines_;
  // A "Write" task is queued and has not started draining yet.
  std::atomic<bool> drain_posted_{false};
  // The periodic drain runs: ordinary lines need not post a "Write" task.
  std::atomic<bool> drain_deferred_{false};
  // Log queue only: the periodic drain, while the service is started.
  std::unique_ptr<XpalTimer> periodic_drain_;
  // Each task posted takes the next epoch; a line carries the epoch current
  // when it was logged and waits until the task of that epoch has run.
  std::atomic<uint64_t> seal_epoch_{0};
  // The highest epoch whose task was refused.
  std::atomic<uint64_t> skipped_epoch_{0};
  // Log queue only: the epoch of the last task run, and whether a drain is
  // on the stack.
  uint64_t passed_epoch_ = 0;
  bool draining_ = false;

  // Writer ids: set by the log queue, read by the posting halves.
  std::atomic<int64_t> file_writer_id_{0};
  std::atomic<int64_t> external_writer_id_{0};
  std::atomic<int64_t> upload_writer_id_{0};

  std::mutex lifecycle_mu_;  // serialises Start and Stop
  // See PostingScope. Recursive: an entry point may run on the log queue and
  // log while it posts.
  std::recursive_mutex posting_mu_;

  std::atomic<bool> started_{false};
  LogWriterRegistry registry_;

  // Log directory: written by the log queue, read through GetLogPath.
  std::string log_directory_;
  std::atomic<uint32_t> filter_{15};

  mutable std::mutex names_mu_;  // guards the two names below
  std::string audio_dump_path_;
  std::string log_file_name_;

  std::shared_ptr<XpalLogThreadPool> pool_;
  int queue_id_ = 0;
  // Every task of the service is queued under this reference; once it is
  // gone, tasks still queued run free-only.
  XpalRefPtr<XpalRefObject> task_ref_;
};

// The log directory used when none is configured: "~/.zorva" under HOME,
// USERPROFILE or HOMEDRIVE+HOMEPATH, else "/tmp".
std::string getDefaultLogDirectory();

// The operating-system layer's log hook while the service is started: the
// line goes to the file writer and the upload cache, bypassing the filter.
void forwardXpalLog(int xpal_level, const char* format, va_list ap);

// The last code an operation stored.
int lastLogError();

// Process-wide values read without the service.
int logQueueId();
int64_t fileWriterId();
int64_t uploadCacheWriterId();

}  // namespace zorva::base

#endif  // ZP_BASE_LOG_LOG_SERVICE_H
