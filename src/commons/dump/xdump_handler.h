// Crash and hang dumps: the handler that connects the process to the dump
// facility of the operating-system layer, records each dump with the context
// of the call that was running, and at the next start reports every recorded
// crash as an event and uploads its dump with a log excerpt.
//
// Files, all in directories of the library's own:
//   - the dumps "<CRASHID>.dmp" and log excerpts "<CRASHID>.log" in the log
//     directory, where CRASHID is 32 upper-case hexadecimal characters;
//   - the context file "crash_context_v1" in the cache directory, whose key
//     "dmp_ctx" holds the JSON list of the records not yet reported;
//   - the settings file "xdump_config" beside it, read at start.
// Every file this handler creates is made with mode 0600 and never through
// a symbolic link.
#ifndef ZP_COMMONS_DUMP_XDUMP_HANDLER_H
#define ZP_COMMONS_DUMP_XDUMP_HANDLER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "base/log/log_upload.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal_dump.h"

namespace zorva::commons {

class IDiagSvr;
class IKeyValueStore;

inline constexpr char kXdumpLogTag[] = "[xdump]";
inline constexpr char kCrashContextFileName[] = "crash_context_v1";
inline constexpr char kXdumpSettingsFileName[] = "xdump_config";
inline constexpr char kCrashContextKey[] = "dmp_ctx";
inline constexpr char kCaseInfoFileName[] = "caseInfo.txt";
// The shared-object name under which the library registers at load time.
inline constexpr char kSdkModuleName[] = "ZorvaRTCSDK";

// Keys of the settings file ("1" or "0") and the configuration keys from
// which each is taken; a configuration text of exactly "false" gives "0".
inline constexpr char kXdumpEnabledSetting[] = "xdump_enabled";
inline constexpr char kXdumpUploadSetting[] = "xdump_upload_enabled";
inline constexpr char kXdumpSaveSetting[] = "xdump_save_enabled";
inline constexpr char kXdumpEnabledConfigKey[] = "rtc.enable_xdump";
inline constexpr char kXdumpUploadConfigKey[] = "rtc.enable_xdump_upload";
inline constexpr char kXdumpSaveConfigKey[] = "rtc.enable_xdump_file";

inline constexpr int kCrashEventId = 345;
inline constexpr size_t kMaxCrashRecords = 10;
// Hang dumps beyond this count in one process are deleted unrecorded.
inline constexpr int kMaxHangDumps = 3;
// The retry timer: first tick after kFirstRetryMs, then every kRetryMs, at
// most kMaxRetryTicks ticks per process.
inline constexpr uint32_t kFirstRetryMs = 2000;
inline constexpr uint32_t kRetryMs = 5000;
inline constexpr int kMaxRetryTicks = 10;
// Files larger than this are never handed to the uploader (its archive
// limit is 10 MiB less one byte).
inline constexpr uint64_t kMaxDumpUploadFileBytes = 10 * 1024 * 1024 - 1;
inline constexpr size_t kLogExcerptLines = 1000;
inline constexpr char kDumpUploadPath[] = "/upload/api/upload_offline";

// An HTTP upload as the dump handler describes it: the form fields are sent
// with the archive of the files as a multipart body.
struct DumpUploadRequest {
  std::string host;
  std::string path;
  uint16_t port = 443;
  bool tls = true;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> form_fields;
  std::string file_field_name;
  std::string file_name;
  std::string method;
  bool delete_sources = false;
  // Called on the main queue with the HTTP status of each result of the
  // request (404 for a failure). Holds no pointer to the handler: it may run
  // after the handler is gone.
  std::function<void(int status)> on_result;
};

// Zips a set of files into one archive and uploads it, one archive at a time.
class IDumpUploader {
 public:
  virtual ~IDumpUploader() = default;
  // `uuid` names the upload; files that cannot be opened are skipped.
  // Returns at once; the result arrives through request.on_result.
  virtual void UploadFiles(const std::string& uuid, const DumpUploadRequest& request,
                           const std::set<std::string>& files) = 0;
};

// Makes the uploader over the process's key-value store, on the first upload.
using DumpUploaderFactory =
    std::function<std::unique_ptr<IDumpUploader>(std::shared_ptr<IKeyValueStore> store)>;

// The crash event (id 345) of a previous crash, as handed to the reporter.
struct CrashEventReport {
  int event_id = kCrashEventId;
  int64_t lts = 0;  // wall-clock ms of the report (xpal_time_ms)
  std::string sid;  // the crashed session, or the per-process id
  bool is_dump_file = false;
  base::CrashContextRecord record;
};

// What the handler needs of the service environment and the process globals.
// The environment outlives the handler.
class IXdumpEnvironment {
 public:
  virtual ~IXdumpEnvironment() = default;
  // Main queue.
  virtual std::string cacheDirectory() const = 0;
  virtual std::string perProcessId() const = 0;
  virtual std::string logUploadHost() const = 0;
  virtual std::string installId() const = 0;
  // Null when the process has no store.
  virtual std::shared_ptr<IKeyValueStore> cacheStorage() const = 0;
  // Called on the dump thread while a crashed thread may be stopped anywhere:
  // read a value, take no lock the engine's code holds.
  virtual int applicationType() const = 0;
  // The diagnostics service, or null; called on the dump thread.
  virtual IDiagSvr* diagSvr() const = 0;
};

// The event reporting of the engine. Main queue.
class ICrashEventReporter {
 public:
  virtual ~ICrashEventReporter() = default;
  virtual bool hasReportLink() = 0;
  virtual void reportCrashEvent(const CrashEventReport& event) = 0;
};

struct XdumpDependencies {
  IXdumpEnvironment* environment = nullptr;  // required
  ICrashEventReporter* reporter = nullptr;   // required
  DumpUploaderFactory uploader_factory;      // none: nothing is uploaded
};

// Owned by the service environment (through base::XpalRefPtr) and used on the
// main queue; onDumpEvent runs on the dump thread of the operating-system
// layer. One handler per process is live at a time: the newest one receives
// the dumps.
class XdumpHandler : public base::XpalRefObject {
 public:
  XdumpHandler(const base::CallContextRecord& call_context, XdumpDependencies deps);
  // Stops the watches and the retry timer and detaches from the dump
  // facility (waiting for a dump callback that runs).
  ~XdumpHandler() override;

  // checkLastCrash, then the watch of the three configuration keys, which
  // rewrites the settings file once per burst of changes (10 ms).
  void start();
  void setCallInfo(const std::string& session_id, const std::string& channel_name, int network_type,
                   int client_role, int64_t vid, int64_t cid, uint32_t uid);

  // Reads the settings file; when dumps are enabled, attaches to the dump
  // facility with the log directory.
  void loadSettings();
  // Writes the three settings from the configuration; they take effect at
  // the next start.
  void writeSettings();
  // loadSettings; with uploads enabled and records pending, starts the retry
  // timer that reports and uploads them.
  void checkLastCrash();
  // Keeps the kMaxCrashRecords newest records, reports and uploads each.
  // Returns the number of records (0 when the context file has none).
  int reportPending();
  // Reports the crash event; a record whose dump file is missing is then
  // removed.
  void reportCrash(const base::CrashContextRecord& record);
  // Uploads the dump, its log excerpt and the case information; a 2xx
  // answer removes the record and the files.
  void uploadDump(const base::CrashContextRecord& record);

  // The dump callback. Records the dump under the crash id taken from its
  // file name, or as an empty record for any other name.
  static void onDumpEvent(const xpal_xdump_event_t* event);

  bool enabled() const { return enabled_.load(); }
  bool uploadEnabled() const { return upload_enabled_.load(); }
  bool saveEnabled() const { return save_enabled_.load(); }
  const std::string& contextFilePath() const { return context_file_; }
  const std::string& settingsFilePath() const { return settings_file_; }
  base::CallContextRecord callContext() const;

  bool retryTimerActiveForTest() const { return retry_timer_ != nullptr; }
  // Zeroes the process-wide hang and retry counts.
  static void resetProcessStateForTest();

 private:
  void onRetryTimer();

  // Fixed after construction.
  IXdumpEnvironment* const environment_;
  ICrashEventReporter* const reporter_;
  const DumpUploaderFactory uploader_factory_;
  const std::string context_file_;
  const std::string settings_file_;

  // Read by the dump thread: the flags directly, the rest under state_mu_
  // (timed, so that a crashed holder cannot keep the dump thread forever).
  std::atomic<bool> enabled_{true};
  std::atomic<bool> save_enabled_{true};
  std::atomic<bool> upload_enabled_{true};
  mutable std::timed_mutex state_mu_;
  base::CallContextRecord call_context_;  // guarded by state_mu_
  std::string dump_directory_;            // guarded by state_mu_

  // Main queue only.
  bool attached_ = false;
  std::unique_ptr<IDumpUploader> uploader_;
  std::unique_ptr<base::XpalTimer> retry_timer_;
  std::unordered_map<std::string, uint64_t> watch_handles_;
  std::unique_ptr<base::XpalTimer> watch_timer_;
};

// The connections whose state is connected (3); 0 without a service or list.
int countConnectedConnections(IDiagSvr* diag);

// The crash id of a dump file: its name between the last "/" or "\\" and the
// last ".", without "-", letters a-z in upper case; empty unless exactly 32
// characters long.
std::string crashIdFromDumpPath(const std::string& path);

// Removes the first record with `crash_id` from the context file. False when
// the file cannot be read or holds no such record (both logged).
bool RemoveOneContextFromCrashCTXFile(const std::string& context_file, const std::string& crash_id);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_DUMP_XDUMP_HANDLER_H
