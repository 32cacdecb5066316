/*
 * Keeps an on-disk list of crash and hang dumps, then reports and uploads what it names on a later
 * start. When a dump appears, onDumpEvent copies the live handler's state, renames the dump after
 * its crash id and appends a record to the context file. start reads the saved settings, attaches
 * to dump events and, if records are waiting, sets a timer whose ticks report and upload them. A
 * record normally leaves the file once its upload succeeds, or after its report when it has no
 * usable dump. The context file has a process-wide mutex, the handler's call data a lock of its
 * own.
 */
#include "commons/dump/xdump_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/diag/diag_svr.h"
#include "xpal/xpal.h"
#include "xpal/xpal_log.h"

namespace zorva::commons {

namespace {

using base::CallContextRecord;
using base::CrashContextRecord;

// ---- process-wide dump state ------------------------------------------------------

std::atomic<xpal_ref_t> g_handler_ref{0};
// This count and the next belong to the process, not to a handler: a handler built later goes on
// with what is left of both allowances.
std::atomic<int> g_hang_count{0};
std::atomic<int> g_retry_count{0};

// Serialises every read and write of a context file. Recursive: records are
// removed while reportPending holds it.
std::recursive_timed_mutex& dumpMutex() {
  // Built on the first call, which the language makes thread-safe, so it does not depend on the
  // order in which static objects are initialised.
  static std::recursive_timed_mutex mutex;
  return mutex;
}

// A crashing thread may have died holding the dump mutex or the handler's
// state lock; the dump thread waits this long, then goes on without.
constexpr auto kCrashLockWait = std::chrono::milliseconds(1000);

// The processor architecture code of this build.
constexpr int kProcessorArchitecture = 6;

// ---- load-time registration ----------------------------------------------------------

__attribute__((constructor)) void registerSdkModule() {
  // The log service does not exist yet: the layer's own log hook is all
  // there is.
  if (xpal_so_register(kSdkModuleName, reinterpret_cast<const void*>(&registerSdkModule), 0) != 0) {
    // A failed registration is only logged; loading the library goes on.
    xpal_log(XPAL_LOG_WARNING, "so lib %s register failed, err %d.", kSdkModuleName, errno);
  }
}

// ---- files --------------------------------------------------------------------------

// Makes sure `path` is a file this process may rewrite: creates it with mode
// 0600 when missing (or, with `exclusive`, requires that it was missing);
// false for a symbolic link or a file that cannot be opened for writing.
bool preparePrivateFile(const std::string& path, bool exclusive) {
  if (path.empty()) return false;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. There is no
  // O_TRUNC, so an existing file keeps its contents, and the mode passed to open applies only to a
  // file created here.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // Together with O_CREAT this fails when anything already has that name, a link included.
  if (exclusive) flags |= O_EXCL;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The file is prepared first, so a path that preparePrivateFile refuses never reaches
// setContextValue. False when either step fails.
bool setPrivateContextValue(const std::string& file, const std::string& key,
                            const std::string& value) {
  return preparePrivateFile(file, false) && base::setContextValue(file, key, value);
}

// Splits at either kind of slash. A path without one is returned whole; a path ending in one gives
// an empty name.
std::string fileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A regular file (not a link) no larger than the upload limit.
bool isBoundedRegularFile(const std::string& path) {
  // lstat describes the link itself, so a link to a regular file fails the S_ISREG test. A file of
  // exactly the limit still passes.
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<uint64_t>(st.st_size) <= kMaxDumpUploadFileBytes;
}

// The size test must come first: with a text shorter than the suffix, the unsigned subtraction
// would wrap around and compare would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The record names a file of this handler's making: one whose name gives the
// record's crash id and ends in `suffix` (renamed or not), present as a
// bounded regular file. Records come from a file on disk; any other path is
// not uploaded or deleted.
bool isOwnCrashFile(const std::string& path, const std::string& crash_id, const char* suffix) {
  if (crash_id.empty() || !endsWith(path, suffix)) return false;
  if (crashIdFromDumpPath(path) != crash_id) return false;
  return isBoundedRegularFile(path);
}

// `found` tells a missing list (false) from one that was read but holds no records; both return an
// empty vector. Callers hold dumpMutex(), except a crash dump that gave up waiting for it.
std::vector<CrashContextRecord> readCrashList(const std::string& file, bool* found) {
  std::string text;
  *found = base::getContextValue(file, kCrashContextKey, &text);
  if (!*found) return {};
  return base::parseCrashContextList(text);
}

bool writeCrashList(const std::string& file, const std::vector<CrashContextRecord>& list) {
  return setPrivateContextValue(file, kCrashContextKey, base::crashContextListToJson(list));
}

// Anything but a 2xx status leaves the record and the files alone, so a later retry tick can send
// them again. On success the record goes first, then every file that was sent, including the case
// info file when it was part of the upload.
void onDumpUploadResult(const std::string& context_file, const std::string& crash_id,
                        const std::set<std::string>& files, int status) {
  base::log(base::kLogInfo, "%s: upload crash dump file result: %d", kXdumpLogTag, status);
  if (status < 200 || status > 299) return;
  RemoveOneContextFromCrashCTXFile(context_file, crash_id);
  for (const std::string& file : files) base::removeFile(file);
}

// What onDumpEvent reads of the live handler.
struct HandlerSnapshot {
  // Stays false when no handler is alive or its lock could not be had in time; the other fields
  // are then just defaults.
  bool read = false;
  bool save_enabled = true;
  int connected = 0;
  int app_type = 0;
  std::string context_file;
  std::string dump_directory;
  CallContextRecord call;
};

}  // namespace

// ---- free functions -------------------------------------------------------------------

int countConnectedConnections(IDiagSvr* diag) {
  // A missing service or list counts as no connections, so a dump can still be recorded.
  if (diag == nullptr) return 0;
  std::unique_ptr<ConnectionInfoList> list = diag->getConnectionList();
  if (!list) return 0;
  int connected = 0;
  while (list->hasNext()) {
    // The list starts before its first entry: moveNext has to come before current.
    list->moveNext();
    if (list->current().state == kConnectionConnected) ++connected;
  }
  return connected;
}

// Takes the file name up to its last dot, drops the dashes and turns a-z into capitals. A dashed
// id of 36 characters with 4 dashes, such as 0a1b2c3d-0000-0000-0000-00000000000f.dmp, gives the
// 32 characters 0A1B2C3D00000000000000000000000F. Any other length gives an empty string, which
// callers take as "no id". Only the length is tested, not that the characters are hexadecimal.
std::string crashIdFromDumpPath(const std::string& path) {
  const std::string name = fileNameOf(path);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string id;
  id.reserve(stem.size());
  for (char c : stem) {
    if (c == '-') continue;
    id.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return id.size() == 32 ? id : std::string();
}

// Reads, changes and writes the list under one hold of the mutex, so a record added by a dump in
// between is not lost. Only the first record with the id is erased. The iterator is invalid after
// the erase, hence the return inside the loop.
bool RemoveOneContextFromCrashCTXFile(const std::string& context_file,
                                      const std::string& crash_id) {
  std::lock_guard<std::recursive_timed_mutex> lock(dumpMutex());
  bool found = false;
  std::vector<CrashContextRecord> list = readCrashList(context_file, &found);
  if (!found) {
    base::log(base::kLogWarning, "%s: remove record failed due to ReadFile failed %s",
              "RemoveOneContextFromCrashCTXFile", context_file.c_str());
    return false;
  }
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->crash_id == crash_id) {
      list.erase(it);
      writeCrashList(context_file, list);
      return true;
    }
  }
  base::log(base::kLogWarning, "%s: remove record cannot find crashId %s", kXdumpLogTag,
            crash_id.c_str());
  return false;
}

// ---- XdumpHandler -----------------------------------------------------------------------

XdumpHandler::XdumpHandler(const CallContextRecord& call_context, XdumpDependencies deps)
    : environment_(deps.environment),
      reporter_(deps.reporter),
      uploader_factory_(std::move(deps.uploader_factory)),
      context_file_(environment_->cacheDirectory() + "/" + kCrashContextFileName),
      settings_file_(environment_->cacheDirectory() + "/" + kXdumpSettingsFileName),
      call_context_(call_context) {
  // The dump callback gets no handler pointer, so it finds the handler through this reference. The
  // handler built last is the one it sees.
  g_handler_ref.store(refId());
}

XdumpHandler::~XdumpHandler() {
  // A local copy, because a failed compare-exchange overwrites its expected value. If a newer
  // handler has stored its own reference, the exchange fails and that reference stays.
  xpal_ref_t mine = refId();
  g_handler_ref.compare_exchange_strong(mine, 0);
  base::log(base::kLogInfo, "%s XdumpHandler: ~XdumpHandler", kXdumpLogTag);
  ConfigObserver::removeAll(watch_handles_, &watch_timer_);
  // Detaches only what this handler attached; after a failed or skipped attach there is nothing to
  // undo.
  if (attached_) xpal_xdump_detach();
  retry_timer_.reset();
  uploader_.reset();
}

void XdumpHandler::start() {
  // Comes before the watch is added, so the settings file is read as it was left earlier, before
  // this handler's watch can rewrite it.
  checkLastCrash();
  const std::unordered_set<std::string> keys = {kXdumpEnabledConfigKey, kXdumpUploadConfigKey,
                                                kXdumpSaveConfigKey};
  ConfigObserver::add(
      watch_handles_, keys, refId(), [this] { writeSettings(); }, &watch_timer_, 10);
}

void XdumpHandler::setCallInfo(const std::string& session_id, const std::string& channel_name,
                               int network_type, int client_role, int64_t vid, int64_t cid,
                               uint32_t uid) {
  // The fields change together under the lock, so a dump taken meanwhile does not record the
  // session of one call with the channel of another. Fields not named here keep their values from
  // the constructor.
  std::lock_guard<std::timed_mutex> lock(state_mu_);
  call_context_.session_id = session_id;
  call_context_.channel_name = channel_name;
  call_context_.network_type = network_type;
  call_context_.client_role = client_role;
  call_context_.vid = vid;
  call_context_.cid = cid;
  call_context_.uid = uid;
}

CallContextRecord XdumpHandler::callContext() const {
  std::lock_guard<std::timed_mutex> lock(state_mu_);
  return call_context_;
}

// Each setting is on unless the file holds exactly "0" for it; a missing file, a missing key or
// any other value leaves it on. Changes therefore need another call of this method to take effect.
void XdumpHandler::loadSettings() {
  const bool use_file = base::fileExists(settings_file_);
  bool flags[3] = {true, true, true};
  if (use_file) {
    const char* keys[3] = {kXdumpEnabledSetting, kXdumpUploadSetting, kXdumpSaveSetting};
    for (int i = 0; i < 3; ++i) {
      std::string value;
      if (base::getContextValue(settings_file_, keys[i], &value) && value == "0") flags[i] = false;
    }
  }
  enabled_.store(flags[0]);
  upload_enabled_.store(flags[1]);
  save_enabled_.store(flags[2]);
  base::log(base::kLogInfo,
            "%s: xdump setting, enabled:%d, upload enabled:%d, save enabled:%d, use config:%d",
            kXdumpLogTag, flags[0], flags[1], flags[2], use_file);
  // With dumps disabled nothing is attached, but the upload setting read above still lets older
  // records be sent.
  if (!flags[0]) return;
  const std::string directory = base::getLogDirectory();
  {
    // Set before attaching: onDumpEvent may run as soon as the attach succeeds and builds its
    // target paths from this directory.
    std::lock_guard<std::timed_mutex> lock(state_mu_);
    dump_directory_ = directory;
  }
  const int rc = xpal_xdump_attach(directory.c_str(), &XdumpHandler::onDumpEvent);
  attached_ = rc == 0;
  if (rc != 0) {
    base::log(base::kLogWarning, "%s: cannot attach to dumps in '%s': %d", kXdumpLogTag,
              directory.c_str(), rc);
  }
}

void XdumpHandler::writeSettings() {
  const std::pair<const char*, const char*> settings[] = {
      {kXdumpEnabledSetting, kXdumpEnabledConfigKey},
      {kXdumpUploadSetting, kXdumpUploadConfigKey},
      {kXdumpSaveSetting, kXdumpSaveConfigKey},
  };
  for (const auto& [setting, config_key] : settings) {
    // Only the text "false" writes "0"; an empty or unknown value writes "1", which matches the
    // default of loadSettings.
    const std::string value = readConfigValueAny(config_key) == "false" ? "0" : "1";
    setPrivateContextValue(settings_file_, setting, value);
  }
}

void XdumpHandler::checkLastCrash() {
  loadSettings();
  base::log(base::kLogInfo, "%s: will check last crash context from %s", kXdumpLogTag,
            context_file_.c_str());
  // An existing timer is kept, so a repeated call does not start a second retry cycle.
  if (!upload_enabled_.load() || retry_timer_) return;
  bool found = false;
  std::vector<CrashContextRecord> list;
  {
    // The lock covers only the read; the timer is made after it is released.
    std::lock_guard<std::recursive_timed_mutex> lock(dumpMutex());
    list = readCrashList(context_file_, &found);
  }
  if (!list.empty()) {
    retry_timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onRetryTimer(); },
                                                     kFirstRetryMs, xpal_mpq_main(), true);
    return;
  }
  base::log(base::kLogInfo, "%s: no crash or hang found about last time", kXdumpLogTag);
}

void XdumpHandler::onRetryTimer() {
  // The first kMaxRetryTicks ticks in the process do work; the next one only drops the timer.
  // Records still pending stay in the file.
  if (g_retry_count.load() >= kMaxRetryTicks) {
    retry_timer_.reset();
    return;
  }
  // fetch_add returns the old value, so only the very first tick, which sees 0, switches from the
  // first delay to the regular interval.
  if (g_retry_count.fetch_add(1) == 0) retry_timer_->reschedule(kRetryMs);
  // Without a report link the pass is skipped, yet the tick has been counted.
  if (reporter_->hasReportLink() && reportPending() == 0) {
    base::log(base::kLogWarning, "%s: no more dmp file, stop retry", kXdumpLogTag);
    retry_timer_.reset();
  }
}

// Returns how many records this pass handled, not how many remain. After a pass that clears the
// last record the timer therefore runs once more, finds nothing and stops.
int XdumpHandler::reportPending() {
  std::lock_guard<std::recursive_timed_mutex> lock(dumpMutex());
  bool found = false;
  std::vector<CrashContextRecord> list = readCrashList(context_file_, &found);
  if (!found) {
    base::log(base::kLogWarning, "%s: dmp context not found", kXdumpLogTag);
    return 0;
  }
  if (list.size() > kMaxCrashRecords) {
    // New records are appended at the end, so the front holds the oldest. With three records too
    // many, the first three are dropped, from the file as well.
    list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(list.size() - kMaxCrashRecords));
    writeCrashList(context_file_, list);
  }
  base::log(base::kLogInfo, "%s: dmp event found and need report", kXdumpLogTag);
  // `list` is a local copy: reportCrash may remove records from the file during the loop without
  // disturbing it.
  for (const CrashContextRecord& record : list) {
    reportCrash(record);
    uploadDump(record);
  }
  return static_cast<int>(list.size());
}

void XdumpHandler::reportCrash(const CrashContextRecord& record) {
  CrashEventReport event;
  event.lts = xpal_time_ms();
  event.record = record;
  event.sid =
      record.call.session_id.empty() ? environment_->perProcessId() : record.call.session_id;
  event.is_dump_file = isOwnCrashFile(record.dump_file_path, record.crash_id, ".dmp");
  reporter_->reportCrashEvent(event);
  // Without a usable dump there is nothing to upload, so the report is the last use of the record.
  // One with a dump stays until its upload succeeds, and later passes hand it to the reporter
  // again.
  if (!event.is_dump_file) RemoveOneContextFromCrashCTXFile(context_file_, record.crash_id);
}

void XdumpHandler::uploadDump(const CrashContextRecord& record) {
  if (!isOwnCrashFile(record.dump_file_path, record.crash_id, ".dmp")) {
    base::log(base::kLogWarning, "%s: last crash dump file not generated, expected path:%s",
              kXdumpLogTag, record.dump_file_path.c_str());
    return;
  }
  std::shared_ptr<IKeyValueStore> store = environment_->cacheStorage();
  // Leaves the record in place, so the next tick tries again.
  if (!store) return;

  // The dump is required; the log excerpt and the case info file go along only when they pass
  // their checks.
  std::set<std::string> files = {record.dump_file_path};
  if (isOwnCrashFile(record.log_file_path, record.crash_id, ".log")) {
    files.insert(record.log_file_path);
  }
  const std::string case_info = environment_->cacheDirectory() + "/" + kCaseInfoFileName;
  if (isBoundedRegularFile(case_info)) files.insert(case_info);

  DumpUploadRequest request;
  request.host = environment_->logUploadHost();
  request.path = kDumpUploadPath;
  request.port = 443;
  request.tls = true;
  request.file_field_name = "log";
  request.file_name = "zorva_dump.zip";
  request.method = "POST";
  request.form_fields["installId"] = environment_->installId();
  request.form_fields["requestId"] = record.crash_id;
  request.form_fields["lstCrashUid"] = record.crash_id;
  request.form_fields["collectType"] = "dmp";
  // The sources must outlive the transfer, since a failed one is repeated from the same files.
  // onDumpUploadResult deletes them after a 2xx status.
  request.delete_sources = false;
  // Captures copies and not `this`, so the callback does not depend on the handler still being
  // there.
  request.on_result = [context_file = context_file_, crash_id = record.crash_id,
                       files](int status) {
    onDumpUploadResult(context_file, crash_id, files, status);
  };

  // Made on the first upload and then reused for later records.
  if (!uploader_ && uploader_factory_) uploader_ = uploader_factory_(store);
  if (!uploader_) return;
  uploader_->UploadFiles(record.crash_id, request, files);
  base::log(base::kLogInfo, "%s: uploaded crash dump file: %s file count: %zu", kXdumpLogTag,
            record.dump_file_path.c_str(), files.size());
}

void XdumpHandler::onDumpEvent(const xpal_xdump_event_t* event) {
  if (event == nullptr || event->dump_path == nullptr) return;
  const std::string dump_path = event->dump_path;
  const bool is_hang = event->type == XPAL_XDUMP_HANG;

  HandlerSnapshot snap;
  base::readRefObject(g_handler_ref.load(), [&snap](void* obj) {
    // The pointer is first turned back into the base type and only then into the handler; going
    // straight from void* would skip any offset between the two.
    auto* handler = static_cast<XdumpHandler*>(static_cast<base::XpalRefObject*>(obj));
    std::unique_lock<std::timed_mutex> lock(handler->state_mu_, kCrashLockWait);
    if (!lock.owns_lock()) return;
    // Set only once the lock is held. Everything after this block works on the copies, without the
    // handler or its lock.
    snap.read = true;
    snap.save_enabled = handler->save_enabled_.load();
    snap.connected = countConnectedConnections(handler->environment_->diagSvr());
    snap.app_type = handler->environment_->applicationType();
    snap.context_file = handler->context_file_;
    snap.dump_directory = handler->dump_directory_;
    snap.call = handler->call_context_;
  });
  // Without a live handler the dump stays on disk, unrecorded.
  if (!snap.read) return;
  // With saving off, the dump is deleted and no record is made.
  if (!snap.save_enabled) {
    base::removeFile(dump_path);
    return;
  }
  if (is_hang) {
    // The old value decides: hangs that see 0 to kMaxHangDumps - 1 are recorded, later ones have
    // their dump deleted. Crashes are not counted.
    const int previous = g_hang_count.fetch_add(1);
    if (previous >= kMaxHangDumps) {
      base::log(base::kLogWarning, "%s: ignore thread hang event due to too many hang already %d",
                kXdumpLogTag, previous + 1);
      base::removeFile(dump_path);
      return;
    }
    base::log(base::kLogWarning, "%s: handle thread hang event", kXdumpLogTag);
  }

  // The record is saved before anything is logged or the log excerpt is
  // written: a crashed thread may hold the log service's locks, and the
  // crashing thread waits for this callback only a few seconds.
  std::unique_lock<std::recursive_timed_mutex> lock(dumpMutex(), std::defer_lock);
  if (is_hang) {
    // After a hang the process lives on, so waiting without a limit is acceptable here.
    lock.lock();
  } else {
    // A holder that does not let go is most likely the crashed thread
    // itself, which never will; the process ends right after this record.
    (void)lock.try_lock_for(kCrashLockWait);
  }

  CrashContextRecord record = base::parseCrashRecord("{}");
  const std::string crash_id = crashIdFromDumpPath(dump_path);
  std::string log_file;
  // When the file name yields no id, the dump is not renamed and the record is appended as parsed
  // from the empty object.
  if (!crash_id.empty()) {
    std::string dump_file = dump_path;
    const std::string target = snap.dump_directory + "/" + crash_id + ".dmp";
    // If the rename fails, the record keeps the original path. It still matches the crash id,
    // because crashIdFromDumpPath ignores dashes and case.
    if (target != dump_path && ::rename(dump_path.c_str(), target.c_str()) == 0) {
      dump_file = target;
    }
    // Copied before the module and application fields are set, since a later copy would overwrite
    // them. A null module name keeps the one from the call context.
    record.call = snap.call;
    if (event->module_name != nullptr) record.call.module_name = event->module_name;
    record.call.module_build_number = event->module_build;
    record.call.app_type = snap.app_type;
    record.crash_timestamp = static_cast<uint64_t>(xpal_time_ms());
    record.crash_id = crash_id;
    record.dump_file_path = dump_file;
    record.callback_thread_exception = (event->flags & XPAL_XDUMP_FLAG_CALLBACK_THREAD) ? 1 : 0;
    record.crash_address = event->crash_address;
    record.load_address_begin = event->load_begin;
    record.load_address_end = event->load_end;
    // Stored one higher than the event's own number: type 0 becomes 1.
    record.dump_type = event->type + 1;
    record.channel_count = snap.connected;
    record.processor_architecture = kProcessorArchitecture;
    log_file = snap.dump_directory + "/" + crash_id + ".log";
    // The path is recorded before the file exists. If the excerpt is never written, uploadDump
    // finds no such file and sends the dump without it.
    record.log_file_path = log_file;
  }

  bool found = false;
  // A missing list comes back empty, so the new record simply becomes its first entry.
  std::vector<CrashContextRecord> list = readCrashList(snap.context_file, &found);
  list.push_back(record);
  const bool saved = writeCrashList(snap.context_file, list);
  // A crash may have gone on without the mutex, and unlocking a lock that is not owned throws.
  if (lock.owns_lock()) lock.unlock();

  base::log(base::kLogWarning, "%s: dmp context will write to %s", kXdumpLogTag,
            snap.context_file.c_str());
  if (!found) {
    base::log(base::kLogWarning, "%s: no previous record found, this will be beginning",
              kXdumpLogTag);
  }
  if (!saved) base::log(base::kLogWarning, "%s: failed to save context file", kXdumpLogTag);
  // Exclusive: an excerpt is written only into a file created at this moment, so an existing file
  // of that name is left as it is.
  if (!log_file.empty() && preparePrivateFile(log_file, true)) {
    base::dumpLog(log_file, kLogExcerptLines);
  }
}

// Resets just the two counters; the registered handler and the files on disk are untouched.
void XdumpHandler::resetProcessStateForTest() {
  g_hang_count.store(0);
  g_retry_count.store(0);
}

}  // namespace zorva::commons
