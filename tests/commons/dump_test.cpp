/*
 * Takes the crash dump handler through its whole cycle: a dump event leaves a record in the
 * context file, a later start reports the stored records and hands their files to an uploader, and
 * the upload's result decides whether record and files are removed. The environment, reporter and
 * uploader are fakes, files live in a scratch directory, and timers fire as the tests advance a
 * virtual clock. The handler is made, started and destroyed on the main queue through onMain. Log
 * lines are collected by a writer installed in SetUp, and many checks count them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_service.h"
#include "base/log/log_upload.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/diag/diag_svr.h"
#include "commons/dump/xdump_handler.h"
#include "commons/kv_store.h"
#include "fakes/scratch_dir.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_dump.h"

namespace zorva::commons {
namespace {

using base::CallContextRecord;
using base::CrashContextRecord;

constexpr uint64_t kDumpStartTick = 10000;
constexpr int64_t kDumpStartWall = 1700000000000;
constexpr char kProcessId[] = "process-uuid-1";
constexpr char kUploadHost[] = "upload.test";
constexpr char kInstallId[] = "install-id-1";

// A file that cannot be opened gives an empty string, because the stream iterators are then equal
// from the start.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// lstat looks at the link itself, so a symbolic link counts as existing even when its target does
// not.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type and leaves the permission bits, so a regular private file gives
// 0600. A missing file gives 0, which cannot pass for 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::vector<std::string> filesWithExtension(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload, a directory that cannot be opened gives an empty list instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ext) out.push_back(entry.path().string());
  }
  // Directory iteration has no fixed order, so the paths are sorted to make comparisons
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// A 32-character upper-case crash id made from a number.
std::string crashId(int n) {
  // The text needs 32 digits and a terminator, 33 bytes. For example, 12 becomes 31 zeros followed
  // by C.
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%032X", n);
  return buf;
}

// A failed read looks the same as an empty list. Tests that care whether the file is there at all
// call exists as well.
std::vector<CrashContextRecord> readRecords(const std::string& context_file) {
  std::string text;
  if (!base::getContextValue(context_file, kCrashContextKey, &text)) return {};
  return base::parseCrashContextList(text);
}

void writeRecords(const std::string& context_file, const std::vector<CrashContextRecord>& list) {
  // In a helper a failed ASSERT returns from the helper only; the calling test is marked as failed
  // but runs on.
  ASSERT_TRUE(
      base::setContextValue(context_file, kCrashContextKey, base::crashContextListToJson(list)));
}

// The diagnostics service seen through its connection list only.
class ListDiagSvr : public NullDiagSvr {
 public:
  // The records are built from states on every call, so a test may set states before or after the
  // handler is made.
  std::unique_ptr<ConnectionInfoList> getConnectionList() override {
    std::vector<ConnectionInfo> records;
    for (int state : states) {
      ConnectionInfo info;
      info.state = state;
      records.push_back(info);
    }
    return std::make_unique<ConnectionInfoList>(records);
  }
  std::vector<int> states;
};

class FakeEnvironment : public IXdumpEnvironment {
 public:
  std::string cacheDirectory() const override { return cache_dir; }
  std::string perProcessId() const override { return kProcessId; }
  std::string logUploadHost() const override { return kUploadHost; }
  std::string installId() const override { return kInstallId; }
  std::shared_ptr<IKeyValueStore> cacheStorage() const override { return store; }
  int applicationType() const override { return app_type; }
  IDiagSvr* diagSvr() const override { return diag; }

  std::string cache_dir;
  // The uploader factory in deps() expects to be handed this same pointer, which shows that the
  // handler passes the environment's storage on.
  std::shared_ptr<IKeyValueStore> store = std::make_shared<NullKeyValueStore>();
  int app_type = 0;
  IDiagSvr* diag = nullptr;
};

class FakeReporter : public ICrashEventReporter {
 public:
  // With link set to false the handler is expected to report nothing and to keep its records.
  bool hasReportLink() override { return link; }
  void reportCrashEvent(const CrashEventReport& event) override { events.push_back(event); }

  bool link = true;
  std::vector<CrashEventReport> events;
};

struct Upload {
  std::string uuid;
  DumpUploadRequest request;
  std::set<std::string> files;
};

// Records the uploads of every uploader the factory made.
struct UploadLog {
  std::vector<Upload> uploads;
  int created = 0;
};

class FakeUploader : public IDumpUploader {
 public:
  explicit FakeUploader(UploadLog* log) : log_(log) {}
  // Nothing is sent. The request is stored together with its on_result callback, so a test can
  // answer an upload whenever it likes, with any status, or leave it unanswered.
  void UploadFiles(const std::string& uuid, const DumpUploadRequest& request,
                   const std::set<std::string>& files) override {
    log_->uploads.push_back({uuid, request, files});
  }

 private:
  // Points to the fixture's log and not to data of its own, so the recorded uploads outlive the
  // uploader and the handler.
  UploadLog* log_;
};

class XdumpHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock is switched on first and off last in TearDown, so that the main queue and
    // the log service live entirely within it.
    xpal_vclock_enable(kDumpStartTick, kDumpStartWall);
    ASSERT_GT(xpal_main_get(), 0);
    // Removed here and again in TearDown, so that nothing kept under this path passes from one
    // test to the next.
    xpal_kobj_rm(0, "/uw/pyx");
    XdumpHandler::resetProcessStateForTest();
    log_dir_ = dir_.path() + "/log";
    cache_dir_ = dir_.path() + "/cache";
    std::filesystem::create_directories(log_dir_);
    std::filesystem::create_directories(cache_dir_);
    env_.cache_dir = cache_dir_;
    env_.diag = &diag_;

    ASSERT_EQ(0, base::acquireLogServiceRef());
    base::configureLogService(log_dir_ + "/zorvapyxsdk.log", 0x200000, 0x0F, false, "", 0);
    base::setInternalLogWriter([this](const std::string& line) {
      // Pairs with the lock in lines(), since the writer and the reading test may run on different
      // threads.
      std::lock_guard<std::mutex> lock(lines_mu_);
      lines_.push_back(line);
    });
  }

  void TearDown() override {
    // The handler goes first: its destruction runs on the main queue and writes a log line, so
    // both the queue and the log service must still be up.
    destroyHandler();
    xpal_vclock_run_until_idle();
    // The writer captures the fixture, so it must be taken out before lines_ and its mutex are
    // destroyed.
    base::setInternalLogWriter(nullptr);
    base::releaseLogServiceRef();
    xpal_kobj_rm(0, "/uw/pyx");
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void onMain(const std::function<void()>& fn) {
    // Capturing fn by reference relies on the call returning only after the function has run.
    // reportPending() depends on the same thing when it reads n right afterwards.
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  XdumpDependencies deps() {
    XdumpDependencies d;
    d.environment = &env_;
    d.reporter = &reporter_;
    d.uploader_factory = [this](std::shared_ptr<IKeyValueStore> store) {
      EXPECT_EQ(env_.store, store);
      // Counted apart from the uploads, so a test can see that one uploader serves many records.
      ++uploads_.created;
      return std::make_unique<FakeUploader>(&uploads_);
    };
    return d;
  }

  CallContextRecord callContext() {
    CallContextRecord call;
    call.service_id = "service-1";
    call.sdk_version = "4.2.0";
    call.device_id = "device-1";
    call.app_id = "app-1";
    call.build_number = 77;
    call.client_type = 3;
    return call;
  }

  // Makes the handler and starts it, on the main queue.
  void startHandler() {
    onMain([&] {
      handler_.reset(new XdumpHandler(callContext(), deps()));
      handler_->start();
    });
  }
  void destroyHandler() {
    // Does nothing without a handler, which lets TearDown call it after a test has already
    // destroyed its own.
    if (handler_) onMain([&] { handler_.reset(); });
  }

  int reportPending() {
    // Stays -1 if the queued function did not run, which no test can mistake for a count of 0.
    int n = -1;
    onMain([&] { n = handler_->reportPending(); });
    return n;
  }

  std::string contextFile() const { return cache_dir_ + "/" + kCrashContextFileName; }
  std::string settingsFile() const { return cache_dir_ + "/" + kXdumpSettingsFileName; }

  // A record of a dump of this handler's making, with its files on disk.
  CrashContextRecord ownRecord(int n, bool with_files = true) {
    CrashContextRecord r;
    r.crash_id = crashId(n);
    // Both files sit in the log directory and are named after the crash id. The handler takes
    // files as a record's own only in this form, so a test that changes a path makes them foreign.
    r.dump_file_path = log_dir_ + "/" + r.crash_id + ".dmp";
    r.log_file_path = log_dir_ + "/" + r.crash_id + ".log";
    r.dump_type = 1;
    r.call.session_id = "session-" + std::to_string(n);
    // Without files the record stands for a crash whose dump was never written.
    if (with_files) {
      writeFile(r.dump_file_path, "dump " + std::to_string(n));
      writeFile(r.log_file_path, "log " + std::to_string(n));
    }
    return r;
  }

  std::vector<std::string> lines() {
    // Draining first delivers lines still queued in the log service. It must happen before the
    // lock is taken, because the writer needs the same mutex to store them.
    base::withLogService([](base::LogService& s) { s.drainForTest(); });
    std::lock_guard<std::mutex> lock(lines_mu_);
    return lines_;
  }
  // Counts matching lines, so an expected 1 also checks that the message was not logged again.
  int countLines(const std::string& part) {
    const std::vector<std::string> all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

  // The child of the crash test runs the binary afresh and must end up in the same directory,
  // since the parent afterwards reads the record that the child left there.
  zorva::testing::SharedScratchDir dir_{"ZP_DUMP_TEST_DIR", "zp_dump"};
  std::string log_dir_;
  std::string cache_dir_;
  ListDiagSvr diag_;
  FakeEnvironment env_;
  FakeReporter reporter_;
  UploadLog uploads_;
  base::XpalRefPtr<XdumpHandler> handler_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

// ---- pure helpers -------------------------------------------------------------------------

TEST(XdumpCrashIdTest, TakenFromTheDumpFileName) {
  // An id is 32 hex digits, taken from the file name with dashes dropped and letters raised to
  // upper case. Both kinds of path separator work, and a dot in a directory name does no harm. The
  // rest give an empty id: a second extension leaves ".x" in the name, the next has only 31
  // digits, and "core" is no hex number of that length.
  struct Case {
    const char* path;
    const char* id;
  } cases[] = {
      {"/logs/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.dmp", "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D"},
      {"C:\\logs\\0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.dmp", "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D"},
      {"0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D.dmp", "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D"},
      {"/logs/0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D"},
      {"/logs/a.b/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.x.dmp", ""},
      {"/logs/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4.dmp", ""},
      {"/logs/core.dmp", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.id, crashIdFromDumpPath(c.path));
  }
}

TEST(XdumpConnectionCountTest, CountsOnlyConnectedRecords) {
  EXPECT_EQ(0, countConnectedConnections(nullptr));
  NullDiagSvr none;
  // This service returns a null list, which has to count as zero connections.
  EXPECT_EQ(0, countConnectedConnections(&none));
  ListDiagSvr diag;
  EXPECT_EQ(0, countConnectedConnections(&diag));
  // Only the two entries equal to kConnectionConnected count, so four records give 2.
  diag.states = {kConnectionConnected, kConnectionDisconnected, 2, kConnectionConnected};
  EXPECT_EQ(2, countConnectedConnections(&diag));
}

// ---- recording a dump -----------------------------------------------------------------------

class XdumpEventTest : public XdumpHandlerTest, public ::testing::WithParamInterface<int> {};

TEST_P(XdumpEventTest, DumpIsRenamedAndRecordedWithTheCallContext) {
  const int type = GetParam();
  env_.app_type = 5;
  diag_.states = {kConnectionConnected, kConnectionDisconnected, kConnectionConnected};
  startHandler();
  // Set after the start, so the record must combine these values with those given to the
  // constructor, such as the service id and build number.
  onMain([&] { handler_->setCallInfo("session-9", "channel-9", 2, 1, 7, 8, 9); });
  base::log(base::kLogInfo, "a line before the crash");
  xpal_vclock_advance(1234);

  ASSERT_EQ(0, xpal_xdump_raiseForTest(type));

  const std::vector<CrashContextRecord> records = readRecords(contextFile());
  ASSERT_EQ(1u, records.size());
  const CrashContextRecord& r = records[0];
  ASSERT_EQ(32u, r.crash_id.size());
  // The id is run through the parser again: text that was not already 32 upper-case hex digits
  // would come back changed or empty.
  EXPECT_EQ(r.crash_id, crashIdFromDumpPath(r.crash_id));
  EXPECT_EQ(log_dir_ + "/" + r.crash_id + ".dmp", r.dump_file_path);
  EXPECT_EQ(log_dir_ + "/" + r.crash_id + ".log", r.log_file_path);
  // Exactly one dump in the directory shows that the file was renamed and not copied.
  EXPECT_EQ(std::vector<std::string>{r.dump_file_path}, filesWithExtension(log_dir_, ".dmp"));
  EXPECT_EQ(0600u, modeOf(r.dump_file_path));
  EXPECT_EQ(0600u, modeOf(r.log_file_path));
  EXPECT_EQ(0600u, modeOf(contextFile()));
  EXPECT_NE(std::string::npos, readAll(r.log_file_path).find("a line before the crash"));

  // The stored type is one above the event type, so a crash gives 1. That leaves 0 for a record in
  // which nothing was filled in.
  EXPECT_EQ(type + 1, r.dump_type);
  EXPECT_EQ(2, r.channel_count);
  EXPECT_EQ(6, r.processor_architecture);
  EXPECT_EQ(0, r.callback_thread_exception);
  // The record carries the wall time of the event: 1700000000000 plus the 1234 ms advanced gives
  // 1700000001234.
  EXPECT_EQ(static_cast<uint64_t>(kDumpStartWall + 1234), r.crash_timestamp);
  // The load range is half open: the crash address may equal its beginning but not its end.
  EXPECT_LE(r.load_address_begin, r.crash_address);
  EXPECT_LT(r.crash_address, r.load_address_end);

  EXPECT_EQ("session-9", r.call.session_id);
  EXPECT_EQ("channel-9", r.call.channel_name);
  EXPECT_EQ(2, r.call.network_type);
  EXPECT_EQ(1, r.call.client_role);
  EXPECT_EQ(7, r.call.vid);
  EXPECT_EQ(8, r.call.cid);
  EXPECT_EQ(9u, r.call.uid);
  EXPECT_EQ("service-1", r.call.service_id);
  EXPECT_EQ("app-1", r.call.app_id);
  EXPECT_EQ(77, r.call.build_number);
  // Comes from the environment at 5; callContext() does not set it.
  EXPECT_EQ(5, r.call.app_type);
  EXPECT_EQ(kSdkModuleName, r.call.module_name);
  EXPECT_EQ(0u, r.call.module_build_number);

  EXPECT_EQ(1, countLines("dmp context will write to " + contextFile()));
  EXPECT_EQ(1, countLines("no previous record found, this will be beginning"));
  EXPECT_EQ(type == XPAL_XDUMP_HANG ? 1 : 0, countLines("handle thread hang event"));
}

INSTANTIATE_TEST_SUITE_P(Types, XdumpEventTest,
                         ::testing::Values(XPAL_XDUMP_CRASH, XPAL_XDUMP_HANG));

TEST_F(XdumpHandlerTest, DumpNamedOtherwiseIsRecordedAsAnEmptyRecord) {
  startHandler();
  const std::string odd = log_dir_ + "/core.txt";
  writeFile(odd, "x");
  // Value initialisation zeroes the fields that the test does not set.
  xpal_xdump_event_t ev{};
  ev.dump_path = odd.c_str();
  ev.type = XPAL_XDUMP_CRASH;
  XdumpHandler::onDumpEvent(&ev);

  const std::vector<CrashContextRecord> records = readRecords(contextFile());
  ASSERT_EQ(1u, records.size());
  // No crash id can be taken from "core.txt", so the event still adds a record, but with default
  // values throughout, and the file stays under its old name.
  EXPECT_EQ("", records[0].crash_id);
  EXPECT_EQ("", records[0].dump_file_path);
  EXPECT_EQ("", records[0].call.session_id);
  EXPECT_EQ(0, records[0].dump_type);
  EXPECT_TRUE(exists(odd));
}

TEST_F(XdumpHandlerTest, EventsThatCannotBeRecordedLeaveNoRecord) {
  const std::string dump = log_dir_ + "/0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.dmp";
  writeFile(dump, "x");
  xpal_xdump_event_t ev{};
  ev.type = XPAL_XDUMP_CRASH;

  // No live handler: the dump stays, unrecorded.
  ev.dump_path = dump.c_str();
  XdumpHandler::onDumpEvent(&ev);
  EXPECT_TRUE(exists(dump));
  EXPECT_FALSE(exists(contextFile()));

  // No dump file.
  startHandler();
  ev.dump_path = nullptr;
  XdumpHandler::onDumpEvent(&ev);
  XdumpHandler::onDumpEvent(nullptr);
  EXPECT_FALSE(exists(contextFile()));

  // After the handler is gone.
  destroyHandler();
  ev.dump_path = dump.c_str();
  XdumpHandler::onDumpEvent(&ev);
  // The event function is static and stays callable with no handler behind it. It must then leave
  // the file alone and write no context file.
  EXPECT_TRUE(exists(dump));
  EXPECT_FALSE(exists(contextFile()));
}

TEST_F(XdumpHandlerTest, SaveDisabledDeletesTheDump) {
  // Written before the start because the handler picks its settings up there; a later change has
  // no effect on a running handler.
  ASSERT_TRUE(base::setContextValue(settingsFile(), kXdumpSaveSetting, "0"));
  startHandler();
  EXPECT_TRUE(handler_->enabled());
  EXPECT_TRUE(handler_->uploadEnabled());
  EXPECT_FALSE(handler_->saveEnabled());
  // Raising the dump still succeeds, as the handler is attached. Turning saving off only makes it
  // delete the file and skip the record.
  ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
  EXPECT_TRUE(filesWithExtension(log_dir_, ".dmp").empty());
  EXPECT_TRUE(readRecords(contextFile()).empty());
  EXPECT_EQ(1,
            countLines("xdump setting, enabled:1, upload enabled:1, save enabled:0, use config:1"));
}

TEST_F(XdumpHandlerTest, DisabledDumpsDoNotAttach) {
  ASSERT_TRUE(base::setContextValue(settingsFile(), kXdumpEnabledSetting, "0"));
  // Only exactly "0" switches a setting off.
  ASSERT_TRUE(base::setContextValue(settingsFile(), kXdumpSaveSetting, "00"));
  startHandler();
  EXPECT_FALSE(handler_->enabled());
  EXPECT_TRUE(handler_->saveEnabled());
  EXPECT_EQ(0, xpal_xdump_attached());
  // With nothing attached there is no one to take the dump, so raising it fails.
  EXPECT_EQ(-ENOENT, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
}

TEST_F(XdumpHandlerTest, FourthHangDumpIsDeletedUnrecorded) {
  startHandler();
  // Three hangs are kept. The fourth is counted as well, hence the 4 in the log line, but its dump
  // is deleted and no record is added.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_HANG));
  const std::vector<CrashContextRecord> records = readRecords(contextFile());
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(3u, filesWithExtension(log_dir_, ".dmp").size());
  for (const CrashContextRecord& r : records) EXPECT_TRUE(exists(r.dump_file_path));
  EXPECT_EQ(1, countLines("ignore thread hang event due to too many hang already 4"));
  // Crashes are not counted against hangs.
  ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
  // The three hang records plus this crash make four, although the hang limit has been reached.
  EXPECT_EQ(4u, readRecords(contextFile()).size());
}

TEST_F(XdumpHandlerTest, ContextFileBehindALinkIsNotWrittenThrough) {
  const std::string victim = dir_.path() + "/victim";
  writeFile(victim, "keep");
  // A link stands where the context file belongs. The save has to fail, and say so in the log,
  // instead of following the link and overwriting its target.
  std::filesystem::create_symlink(victim, contextFile());
  startHandler();
  ASSERT_EQ(0, xpal_xdump_raiseForTest(XPAL_XDUMP_CRASH));
  EXPECT_EQ("keep", readAll(victim));
  EXPECT_EQ(1, countLines("failed to save context file"));
}

// ---- reporting and uploading at the next start -------------------------------------------------

TEST_F(XdumpHandlerTest, ReportPendingKeepsTheTenNewestRecords) {
  std::vector<CrashContextRecord> list;
  // Records are stored oldest first, so trimming twelve to ten must drop ids 1 and 2.
  for (int i = 1; i <= 12; ++i) list.push_back(ownRecord(i));
  writeRecords(contextFile(), list);
  startHandler();

  EXPECT_EQ(10, reportPending());

  const std::vector<CrashContextRecord> kept = readRecords(contextFile());
  ASSERT_EQ(10u, kept.size());
  ASSERT_EQ(10u, reporter_.events.size());
  ASSERT_EQ(10u, uploads_.uploads.size());
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    // Index 0 holds id 3 and index 9 holds id 12. The same shift applies to the reports and
    // uploads, so all three keep the order of the file.
    EXPECT_EQ(crashId(i + 3), kept[i].crash_id);
    EXPECT_EQ(crashId(i + 3), reporter_.events[i].record.crash_id);
    EXPECT_EQ(crashId(i + 3), uploads_.uploads[i].uuid);
  }
  EXPECT_EQ(1, uploads_.created);
  EXPECT_EQ(1, countLines("dmp event found and need report"));
}

TEST_F(XdumpHandlerTest, ReportCarriesTheRecordAndFallsBackToTheProcessId) {
  CrashContextRecord with_session = ownRecord(1);
  CrashContextRecord without_session = ownRecord(2);
  without_session.call.session_id.clear();
  writeRecords(contextFile(), {with_session, without_session});
  startHandler();
  // Short enough that the retry timer has not fired yet; otherwise there would be more than the
  // two events expected below.
  xpal_vclock_advance(500);

  EXPECT_EQ(2, reportPending());
  ASSERT_EQ(2u, reporter_.events.size());
  const CrashEventReport& first = reporter_.events[0];
  EXPECT_EQ(kCrashEventId, first.event_id);
  // This is the time of reporting, 1700000000500, and not the time of the crash.
  EXPECT_EQ(kDumpStartWall + 500, first.lts);
  EXPECT_EQ("session-1", first.sid);
  EXPECT_TRUE(first.is_dump_file);
  EXPECT_EQ(with_session.dump_file_path, first.record.dump_file_path);
  EXPECT_EQ(kProcessId, reporter_.events[1].sid);
}

TEST_F(XdumpHandlerTest, UploadRequestNamesTheDumpAndItsFiles) {
  const CrashContextRecord r = ownRecord(1);
  const std::string case_info = cache_dir_ + "/" + kCaseInfoFileName;
  writeFile(case_info, "case");
  writeRecords(contextFile(), {r});
  startHandler();

  EXPECT_EQ(1, reportPending());
  ASSERT_EQ(1u, uploads_.uploads.size());
  const Upload& up = uploads_.uploads[0];
  EXPECT_EQ(r.crash_id, up.uuid);
  // The case info file goes along because it exists. The crash test at the end has none and
  // expects just the dump and the log.
  EXPECT_EQ((std::set<std::string>{r.dump_file_path, r.log_file_path, case_info}), up.files);
  EXPECT_EQ(kUploadHost, up.request.host);
  EXPECT_EQ("/upload/api/upload_offline", up.request.path);
  EXPECT_EQ(443, up.request.port);
  EXPECT_TRUE(up.request.tls);
  EXPECT_EQ("log", up.request.file_field_name);
  EXPECT_EQ("zorva_dump.zip", up.request.file_name);
  EXPECT_EQ("POST", up.request.method);
  // The uploader must not delete the files, since they have to survive a failed upload. Removal
  // happens in on_result after a success.
  EXPECT_FALSE(up.request.delete_sources);
  EXPECT_EQ((std::map<std::string, std::string>{{"installId", kInstallId},
                                                {"requestId", r.crash_id},
                                                {"lstCrashUid", r.crash_id},
                                                {"collectType", "dmp"}}),
            up.request.form_fields);
  EXPECT_EQ(1, countLines("uploaded crash dump file: " + r.dump_file_path + " file count: 3"));
}

struct ResultCase {
  int status;
  bool removed;
};

class XdumpUploadResultTest : public XdumpHandlerTest,
                              public ::testing::WithParamInterface<ResultCase> {};

TEST_P(XdumpUploadResultTest, SuccessRemovesRecordAndFilesFailureKeepsThem) {
  const ResultCase c = GetParam();
  const CrashContextRecord r = ownRecord(1);
  const CrashContextRecord other = ownRecord(2);
  const std::string case_info = cache_dir_ + "/" + kCaseInfoFileName;
  writeFile(case_info, "case");
  writeRecords(contextFile(), {r, other});
  startHandler();
  ASSERT_EQ(2, reportPending());
  ASSERT_EQ(2u, uploads_.uploads.size());

  // The result may arrive after the handler is gone.
  destroyHandler();
  // The callback runs without its handler, so it must carry all that it needs to remove the record
  // and files by itself.
  onMain([&] { uploads_.uploads[0].request.on_result(c.status); });

  const std::vector<CrashContextRecord> left = readRecords(contextFile());
  ASSERT_EQ(c.removed ? 1u : 2u, left.size());
  // Checking the last entry works in both cases: the list is either the other record alone or
  // both, with the other one second.
  EXPECT_EQ(other.crash_id, left.back().crash_id);
  EXPECT_EQ(!c.removed, exists(r.dump_file_path));
  EXPECT_EQ(!c.removed, exists(r.log_file_path));
  // The case info file belongs to no single record, yet it is removed with the first upload that
  // succeeds.
  EXPECT_EQ(!c.removed, exists(case_info));
  EXPECT_TRUE(exists(other.dump_file_path));
  EXPECT_EQ(1, countLines("upload crash dump file result: " + std::to_string(c.status)));
}

// The values sit on both sides of each limit: 200 to 299 counts as success, while 199 and 300
// already keep everything for another try.
INSTANTIATE_TEST_SUITE_P(Statuses, XdumpUploadResultTest,
                         ::testing::Values(ResultCase{200, true}, ResultCase{204, true},
                                           ResultCase{299, true}, ResultCase{199, false},
                                           ResultCase{300, false}, ResultCase{404, false},
                                           ResultCase{500, false}));

TEST_F(XdumpHandlerTest, RecordWithoutItsDumpIsReportedOnceAndDropped) {
  const CrashContextRecord missing = ownRecord(1, false);
  writeRecords(contextFile(), {missing});
  startHandler();

  EXPECT_EQ(1, reportPending());
  ASSERT_EQ(1u, reporter_.events.size());
  EXPECT_FALSE(reporter_.events[0].is_dump_file);
  EXPECT_TRUE(uploads_.uploads.empty());
  EXPECT_TRUE(readRecords(contextFile()).empty());
  EXPECT_EQ(
      1, countLines("last crash dump file not generated, expected path:" + missing.dump_file_path));
  // The first call dropped the record, since with no dump there is nothing left to upload, so the
  // second finds nothing to report.
  EXPECT_EQ(0, reportPending());
  EXPECT_EQ(1, countLines("dmp context not found"));
}

TEST_F(XdumpHandlerTest, RecordPointingElsewhereIsNeitherUploadedNorDeleted) {
  // Files of the right kind, but not named after the record's crash id.
  const std::string victim_dump = dir_.path() + "/victim.dmp";
  const std::string victim_log = dir_.path() + "/victim.log";
  writeFile(victim_dump, "keep");
  writeFile(victim_log, "keep");
  CrashContextRecord r = ownRecord(1);
  r.dump_file_path = victim_dump;
  r.log_file_path = victim_log;
  // This record's dump is its own and only the log path is foreign, so the two paths must be
  // judged separately.
  CrashContextRecord other_log = ownRecord(2);
  other_log.log_file_path = victim_log;
  writeRecords(contextFile(), {r, other_log});
  startHandler();

  EXPECT_EQ(2, reportPending());
  ASSERT_EQ(2u, reporter_.events.size());
  EXPECT_FALSE(reporter_.events[0].is_dump_file);
  EXPECT_TRUE(reporter_.events[1].is_dump_file);
  // Only the second record's own dump goes up, without the foreign log.
  ASSERT_EQ(1u, uploads_.uploads.size());
  EXPECT_EQ(std::set<std::string>{other_log.dump_file_path}, uploads_.uploads[0].files);
  onMain([&] { uploads_.uploads[0].request.on_result(200); });
  // Both records are gone, though only the second had an upload to answer: the first is dropped
  // because no dump of its own was found.
  EXPECT_TRUE(readRecords(contextFile()).empty());
  EXPECT_EQ("keep", readAll(victim_dump));
  EXPECT_EQ("keep", readAll(victim_log));
}

TEST_F(XdumpHandlerTest, RemovingAnUnknownRecordIsLogged) {
  EXPECT_FALSE(RemoveOneContextFromCrashCTXFile(contextFile(), crashId(1)));
  EXPECT_EQ(1, countLines("RemoveOneContextFromCrashCTXFile: remove record failed due to "
                          "ReadFile failed " +
                          contextFile()));
  // Ids 1, 2, 1: removing id 1 takes out only the first match, which leaves 2 and then 1. An id
  // that is not in the list changes nothing and returns false.
  writeRecords(contextFile(), {ownRecord(1), ownRecord(2), ownRecord(1)});
  EXPECT_FALSE(RemoveOneContextFromCrashCTXFile(contextFile(), crashId(3)));
  EXPECT_EQ(1, countLines("remove record cannot find crashId " + crashId(3)));
  EXPECT_TRUE(RemoveOneContextFromCrashCTXFile(contextFile(), crashId(1)));
  const std::vector<CrashContextRecord> left = readRecords(contextFile());
  ASSERT_EQ(2u, left.size());
  EXPECT_EQ(crashId(2), left[0].crash_id);
  EXPECT_EQ(crashId(1), left[1].crash_id);
}

// ---- the retry timer ---------------------------------------------------------------------------

TEST_F(XdumpHandlerTest, RetryTimerReportsUntilNothingIsPending) {
  writeRecords(contextFile(), {ownRecord(1)});
  startHandler();
  EXPECT_TRUE(handler_->retryTimerActiveForTest());

  // Stopping one millisecond short and then adding it pins the first tick to exactly
  // kFirstRetryMs.
  xpal_vclock_advance(kFirstRetryMs - 1);
  EXPECT_TRUE(reporter_.events.empty());
  xpal_vclock_advance(1);
  EXPECT_EQ(1u, reporter_.events.size());
  ASSERT_EQ(1u, uploads_.uploads.size());

  // No answer yet: the record is reported and uploaded again each tick.
  xpal_vclock_advance(kRetryMs - 1);
  EXPECT_EQ(1u, reporter_.events.size());
  xpal_vclock_advance(1);
  EXPECT_EQ(2u, reporter_.events.size());
  ASSERT_EQ(2u, uploads_.uploads.size());

  // Answering the second upload is enough, even though the first never gets a result, because both
  // belong to the same record.
  onMain([&] { uploads_.uploads[1].request.on_result(200); });
  EXPECT_TRUE(readRecords(contextFile()).empty());
  xpal_vclock_advance(kRetryMs);
  // The timer does not stop when the record goes but at the next tick, which finds the list empty.
  EXPECT_FALSE(handler_->retryTimerActiveForTest());
  EXPECT_EQ(1, countLines("no more dmp file, stop retry"));
  EXPECT_EQ(2u, reporter_.events.size());
}

TEST_F(XdumpHandlerTest, RetryTimerGivesUpAfterTenTicks) {
  reporter_.link = false;
  writeRecords(contextFile(), {ownRecord(1)});
  startHandler();
  // The first tick comes at kFirstRetryMs and later ones every kRetryMs, so this covers exactly
  // kMaxRetryTicks ticks. The timer is still active after the last of them, and the tick that
  // follows ends it.
  xpal_vclock_advance(kFirstRetryMs + (kMaxRetryTicks - 1) * kRetryMs);
  EXPECT_TRUE(handler_->retryTimerActiveForTest());
  xpal_vclock_advance(kRetryMs);
  EXPECT_FALSE(handler_->retryTimerActiveForTest());
  // Without a report link nothing was reported; the record waits for the
  // next start.
  EXPECT_TRUE(reporter_.events.empty());
  EXPECT_EQ(1u, readRecords(contextFile()).size());
}

TEST_F(XdumpHandlerTest, UploadSwitchedOffStartsNoRetryTimer) {
  ASSERT_TRUE(base::setContextValue(settingsFile(), kXdumpUploadSetting, "0"));
  writeRecords(contextFile(), {ownRecord(1)});
  startHandler();
  EXPECT_FALSE(handler_->retryTimerActiveForTest());
  xpal_vclock_advance(kFirstRetryMs + kRetryMs);
  EXPECT_TRUE(reporter_.events.empty());
  // The message is for a start that looked and found nothing. Its absence keeps switched-off
  // uploading apart from that case, as a record is in fact waiting here.
  EXPECT_EQ(0, countLines("no crash or hang found about last time"));
}

TEST_F(XdumpHandlerTest, NothingPendingIsLogged) {
  startHandler();
  EXPECT_FALSE(handler_->retryTimerActiveForTest());
  EXPECT_EQ(1, countLines("will check last crash context from " + contextFile()));
  EXPECT_EQ(1, countLines("no crash or hang found about last time"));
}

// ---- settings from the configuration ------------------------------------------------------------

TEST_F(XdumpHandlerTest, ConfigurationChangesRewriteTheSettingsOncePerBurst) {
  startHandler();
  // Lets work queued by the start finish before the file is deleted, so that its return can only
  // come from the changes made below.
  xpal_vclock_run_until_idle();
  std::filesystem::remove(settingsFile());

  ASSERT_EQ(0, setGlobalParameters("{\"rtc.enable_xdump\":false}", kLocalParameterPriority));
  xpal_vclock_advance(5);
  ASSERT_EQ(
      0, setGlobalParameters("{\"rtc.enable_xdump_upload\":\"False\"}", kLocalParameterPriority));
  xpal_vclock_advance(9);
  // At 14 ms the file must still be missing, and at 15 ms it is there: the write comes 10 ms after
  // the second change, made at 5 ms. A delay counted from the first change would have written it
  // at 10 ms.
  EXPECT_FALSE(exists(settingsFile()));
  xpal_vclock_advance(1);
  ASSERT_TRUE(exists(settingsFile()));
  EXPECT_EQ(0600u, modeOf(settingsFile()));

  // Only the real boolean false switches a setting off. The quoted "False" leaves uploading at 1,
  // and saving, which was never given, is written as 1 too.
  struct Expect {
    const char* key;
    const char* value;
  } expected[] = {
      {kXdumpEnabledSetting, "0"}, {kXdumpUploadSetting, "1"}, {kXdumpSaveSetting, "1"}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.key);
    std::string value;
    ASSERT_TRUE(base::getContextValue(settingsFile(), e.key, &value));
    EXPECT_EQ(e.value, value);
  }
  // The settings take effect at the next start.
  EXPECT_TRUE(handler_->enabled());
  destroyHandler();
  startHandler();
  EXPECT_FALSE(handler_->enabled());
}

// ---- lifetime -----------------------------------------------------------------------------------

TEST_F(XdumpHandlerTest, DestructionDetachesAndForgetsTheHandler) {
  startHandler();
  EXPECT_EQ(1, xpal_xdump_attached());
  destroyHandler();
  EXPECT_EQ(0, xpal_xdump_attached());
  EXPECT_EQ(1, countLines("[xdump] XdumpHandler: ~XdumpHandler"));
}

// ---- a real crash, then the next start ----------------------------------------------------------

void crashWithHandler(const std::function<void()>& start) {
  start();
  // Leaves the child without a dump if the handler did not attach. EXPECT_DEATH accepts any
  // unsuccessful exit, so the failure shows up in the parent as a missing record.
  if (xpal_xdump_attached() != 1) ::_exit(3);
  // Read at run time, so that the compiler cannot prove the store faults.
  static volatile uintptr_t unmapped_address = 8;
  *reinterpret_cast<volatile int*>(unmapped_address) = 1;
}

TEST_F(XdumpHandlerTest, CrashedChildLeavesARecordThatTheNextStartUploads) {
  // In this style the child starts the test binary again instead of continuing from a bare fork,
  // so it runs SetUp itself and has its own working threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(crashWithHandler([&] {
                 startHandler();
                 onMain([&] { handler_->setCallInfo("crashed-session", "ch", 1, 1, 0, 0, 42); });
               }),
               "");

  // The child's record and files, as the next start finds them.
  const std::vector<CrashContextRecord> records = readRecords(contextFile());
  // The parent has not started a handler so far, so this one record must have been written by the
  // child while it was crashing.
  ASSERT_EQ(1u, records.size());
  const CrashContextRecord r = records[0];
  EXPECT_EQ(1, r.dump_type);
  EXPECT_EQ("crashed-session", r.call.session_id);
  EXPECT_EQ(42u, r.call.uid);
  ASSERT_TRUE(exists(r.dump_file_path));
  EXPECT_EQ(0600u, modeOf(r.dump_file_path));
  // Signal 11 is SIGSEGV on Linux, which the store to the unmapped address raises.
  EXPECT_NE(std::string::npos, readAll(r.dump_file_path).find("\nsignal 11\n"));
  EXPECT_TRUE(exists(r.log_file_path));

  startHandler();
  // No direct call to reportPending here: the first tick of the retry timer has to find the
  // child's record without help.
  xpal_vclock_advance(kFirstRetryMs);
  ASSERT_EQ(1u, reporter_.events.size());
  EXPECT_EQ("crashed-session", reporter_.events[0].sid);
  EXPECT_TRUE(reporter_.events[0].is_dump_file);
  ASSERT_EQ(1u, uploads_.uploads.size());
  EXPECT_EQ(r.crash_id, uploads_.uploads[0].uuid);
  EXPECT_EQ((std::set<std::string>{r.dump_file_path, r.log_file_path}), uploads_.uploads[0].files);

  onMain([&] { uploads_.uploads[0].request.on_result(201); });
  EXPECT_TRUE(readRecords(contextFile()).empty());
  EXPECT_FALSE(exists(r.dump_file_path));
  EXPECT_FALSE(exists(r.log_file_path));
  // One more tick lets the timer see the empty list and stop.
  xpal_vclock_advance(kRetryMs);
  EXPECT_FALSE(handler_->retryTimerActiveForTest());
}

}  // namespace
}  // namespace zorva::commons
