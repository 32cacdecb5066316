/*
 * Drives the log service through its public calls and checks what reaches the log file, the dump
 * file, the application's writer and the in-process writer. A logged line first waits inside the
 * service, and a task on the log queue then writes it, so a test must drain, flush or stop before
 * it reads results. Time is a virtual clock that the tests move themselves, which makes wake-ups
 * and the periodic drain exact. To see lines pile up or be refused, a test parks the queue's
 * thread in a task and lets it go later. Counters of dropped lines are compared with a value read
 * at the start of the test.
 */
#include "base/log/log_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/log/file_log_writer.h"
#include "base/log/log.h"
#include "base/log/log_writer_interface.h"
#include "log_test_support.h"

namespace zorva::base {
namespace {

using testing::LogFixture;

// Records what the application writer receives.
class RecordingWriter : public commons::ILogWriter {
 public:
  // Copies the text by its length, so the record neither needs a terminator nor depends on the
  // message buffer after the call returns.
  int32_t write(int level, const char* message, uint16_t length) override {
    calls.emplace_back(level, std::string(message, length));
    return 0;
  }
  std::vector<std::pair<int, std::string>> calls;  // touched on the log queue
};

// Runs fn on the file writer behind the id and hands back its result. The result stays empty when
// the callback is not run or the object is of another type. The lambda captures locals by
// reference, so it relies on being called before readRefObject returns.
template <typename T>
std::optional<T> withWriter(int64_t id, const std::function<T(FileLogWriter&)>& fn) {
  std::optional<T> result;
  readRefObject(id, [&](void* obj) {
    // The untyped pointer goes back to the base type first, because dynamic_cast cannot start from
    // void*. It then yields null for an object that is not a file writer.
    auto* w = dynamic_cast<FileLogWriter*>(static_cast<XpalRefObject*>(obj));
    if (w) result = fn(*w);
  });
  return result;
}

class LogServiceTest : public LogFixture {};

// Keeps the log queue's thread inside a task until released, so that lines
// pile up as they do behind a stalled disk. The task owns its flags, so it
// may finish after the hold is gone.
class LogQueueHold {
 public:
  // Returns only once the queue's thread is inside the task, so whatever is logged afterwards is
  // sure to wait. If the queue refuses the task, held_ stays false and the wait is skipped instead
  // of spinning forever. The lambda captures a copy of the shared pointer and not this, which is
  // what lets the task outlive the hold.
  LogQueueHold() {
    auto flags = flags_;
    held_ = runOnQueue(logQueueId(), 0, "block", [flags](uint64_t, void*) {
              flags->blocking = true;
              while (!flags->release.load()) std::this_thread::yield();
            }) == 0;
    while (held_ && !flags_->blocking.load()) std::this_thread::yield();
  }
  // Releases on every way out of a test, including a failed ASSERT that returns early; otherwise
  // the queue's thread would spin on. It does not wait for the task to end.
  ~LogQueueHold() { release(); }
  // A copy would share the flags, and its destructor would release the queue while the first hold
  // still counts on it.
  LogQueueHold(const LogQueueHold&) = delete;
  LogQueueHold& operator=(const LogQueueHold&) = delete;

  // False when the queue refused the blocking task. Tests assert this first, since without a
  // stalled queue their counts mean nothing.
  bool held() const { return held_; }
  void release() { flags_->release = true; }

 private:
  struct Flags {
    std::atomic<bool> release{false};
    std::atomic<bool> blocking{false};
  };
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  bool held_ = false;
};

TEST_F(LogServiceTest, StartTwiceKeepsTheFirstWriters) {
  start();
  const int64_t writer = fileWriterId();
  EXPECT_GT(writer, 0);
  configureLogService(logPath(), 0x200000, 0x0F, false, "", 0);
  EXPECT_EQ(kLogNotStarted, lastLogError());
  // Draining first gives any task the second start might have posted the chance to run, so an
  // unchanged id shows that nothing was replaced.
  drain();
  EXPECT_EQ(writer, fileWriterId());
}

TEST_F(LogServiceTest, StartRefusesNoOrdinaryLevelOrNoPath) {
  struct Case {
    std::string path;
    uint32_t filter;
  };
  // The filter 0x1010 is not zero, yet it shares no bit with 0x0F (0x1010 & 0x0F is 0), so it is
  // refused just like 0. The last case has a good filter and fails on the empty path alone.
  for (const Case& c : {Case{logPath(), 0x1010}, Case{logPath(), 0}, Case{"", 0x0F}}) {
    configureLogService(c.path, 0x200000, c.filter, false, "", 0);
    EXPECT_EQ(kLogBadArgument, lastLogError()) << c.path << " " << c.filter;
    EXPECT_FALSE(isLogLevelEnabled(kLogApi));
    EXPECT_EQ(0, fileWriterId());
  }
  // Logging with no service started must be harmless and must not create the file.
  log(kLogApi, "[t] nothing");
  EXPECT_FALSE(std::filesystem::exists(logPath()));
}

TEST_F(LogServiceTest, ApiLogNameIsReplaced) {
  configureLogService(dir_ + "/sub/zorvaapi.log", 0x200000, 0x0F, false, "", 0);
  drain();
  EXPECT_EQ("zorvasdk.log", getLogFileName());
  EXPECT_EQ(dir_ + "/sub", getLogDirectory());
  const std::string text = fileBytes("sub/zorvasdk.log");
  // The replacement is announced in the log itself, as an error line in the renamed file.
  EXPECT_NE(std::string::npos,
            text.find("[E]:Never set sdklog name the same with apilog, rename it zorvasdk.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/sub/zorvaapi.log"));
}

TEST_F(LogServiceTest, SizeIsClamped) {
  start();
  struct Case {
    uint32_t requested;
    uint64_t expected;
  };
  // The limits are 0x20000 (131072) and 0x1400000 (20971520) bytes. A request of 1000 is raised to
  // the lower one, 100u << 20 (104857600) is cut to the upper one, and 0x20000 and 0x30000 pass
  // unchanged. The call returns 0 even when it clamps.
  for (const Case c : {Case{1000, 0x20000}, Case{0x20000, 0x20000}, Case{0x30000, 0x30000},
                       Case{100u << 20, 0x1400000}}) {
    EXPECT_EQ(0, setLogFile(logPath(), c.requested));
    drain();
    auto size =
        withWriter<uint64_t>(fileWriterId(), [](FileLogWriter& w) { return w.maxSizeForTest(); });
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(c.expected, *size) << c.requested;
  }
  // This setter counts in kilobytes where setLogFile counts in bytes: 256 becomes 262144, which
  // lies within the limits and is kept as it is.
  EXPECT_EQ(0, setLogFileSizeKb(256));
  drain();
  EXPECT_EQ(256u * 1024, *withWriter<uint64_t>(
                             fileWriterId(), [](FileLogWriter& w) { return w.maxSizeForTest(); }));
}

TEST_F(LogServiceTest, BareFileNameKeepsTheDirectory) {
  start();
  // A name without a slash changes the file only; the directory given at the start stays in force.
  EXPECT_EQ(0, setLogFile("other.log", 0x40000));
  drain();
  EXPECT_EQ("other.log", getLogFileName());
  EXPECT_EQ(dir_, getLogDirectory());
  log(kLogInfo, "[t] into other");
  EXPECT_NE(std::string::npos, fileBytes("other.log").find("[t] into other"));
}

TEST_F(LogServiceTest, WithoutADirectoryNoFileIsWritten) {
  const auto cwd = std::filesystem::current_path();
  // Moves the working directory into the test's own, so that a file opened by its bare name would
  // appear exactly where the check below looks.
  std::filesystem::current_path(dir_);
  configureLogService("bare-only.log", 0x200000, 0x0F, false, "", 0);
  drain();
  log(kLogInfo, "[t] nowhere");
  drain();
  // Flushing between two drains rules out that the file is missing merely because the line was
  // still waiting.
  flushLogWriters();
  drain();
  EXPECT_EQ("", getLogDirectory());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bare-only.log"));
  // The working directory belongs to the whole process, so it is put back for later tests. The
  // checks above are EXPECTs, which do not return early and so cannot skip this.
  std::filesystem::current_path(cwd);
}

TEST_F(LogServiceTest, FailedDirectoryKeepsTheCurrentOne) {
  start();
  { std::ofstream(dir_ + "/afile") << "x"; }
  // A plain file stands where the directory should be, so the directory cannot be made. The call
  // still returns 0, and the failure shows up only as a logged line. The new name is taken all the
  // same, which is why that line is looked for in x.log in the old directory.
  EXPECT_EQ(0, setLogFile(dir_ + "/afile/x.log", 0x40000));
  drain();
  EXPECT_EQ(dir_, getLogDirectory());
  const std::string text = fileBytes("x.log");
  EXPECT_NE(std::string::npos, text.find("[E]:SetPath(" + dir_ +
                                         "/afile) fail!!! still using current logPath: " + dir_))
      << text;
}

// The worst interleaving of the test above: the log queue runs the failing
// directory task, and logs its failure, before the caller posted the size
// task that reopens the file under its new name.
TEST_F(LogServiceTest, FailureLineWaitsForTheTasksStillBeingPosted) {
  start();
  { std::ofstream(dir_ + "/afile") << "x"; }
  withLogService([&](LogService& s) {
    // Lives to the end of the lambda and so spans both posts; the failure line may be queued only
    // after the size task.
    LogService::PostingScope scope(s);
    // Must be read before SetLogFile. Read later, it could already include the failure line, and
    // the loop below would wait for a change that never comes.
    const uint64_t formatted = logFormattedCount();
    s.SetLogFile(dir_ + "/afile/x.log");
    // The log queue is handing its failure line to the service once the count
    // moves. The yields give it every chance to queue that line ahead of the
    // size task, which the scope must prevent; the outcome never depends on
    // how many of them the queue needs.
    while (logFormattedCount() == formatted) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    s.SetLogSize(0x40000);
  });
  drain();
  const std::string expected =
      "[E]:SetPath(" + dir_ + "/afile) fail!!! still using current logPath: " + dir_;
  EXPECT_NE(std::string::npos, fileBytes("x.log").find(expected));
  // The second half of the order check: had the failure line overtaken the size task, it would be
  // in the first file.
  EXPECT_EQ(std::string::npos, fileBytes().find(expected));
}

TEST_F(LogServiceTest, RestartAppendsToTheSameFile) {
  start();
  log(kLogInfo, "[t] first run");
  // Writes its totals line and stops the service. The next line is therefore lost and not kept for
  // the restart.
  log_stat_count();
  log(kLogInfo, "[t] while stopped");
  start();
  log(kLogInfo, "[t] second run");
  const std::string text = fileBytes();
  EXPECT_NE(std::string::npos, text.find("[t] first run"));
  EXPECT_NE(std::string::npos, text.find("[log_stat_count] request: "));
  EXPECT_EQ(std::string::npos, text.find("while stopped"));
  EXPECT_NE(std::string::npos, text.find("[t] second run"));
}

TEST_F(LogServiceTest, DefaultDirectoryFromTheEnvironment) {
  const char* names[] = {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // Copied into strings, because the pointer getenv returns may not survive the setenv calls
    // below.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  struct Case {
    const char* home;
    const char* profile;
    const char* drive;
    const char* path;
    std::string expected;
  };
  // HOME wins, then USERPROFILE, then HOMEDRIVE and HOMEPATH joined. A drive without a path does
  // not count, so the fourth case falls through to /tmp.
  const Case cases[] = {
      {"/h", "/p", "C:", "/x", "/h/.zorva"},         {nullptr, "/p", "C:", "/x", "/p/.zorva"},
      {nullptr, nullptr, "C:", "/x", "C:/x/.zorva"}, {nullptr, nullptr, "C:", nullptr, "/tmp"},
      {nullptr, nullptr, nullptr, nullptr, "/tmp"},
  };
  for (const Case& c : cases) {
    const char* values[] = {c.home, c.profile, c.drive, c.path};
    for (int i = 0; i < 4; ++i) {
      // Null means the variable is removed, which is not the same as setting it to an empty
      // string.
      if (values[i]) {
        ::setenv(names[i], values[i], 1);
      } else {
        ::unsetenv(names[i]);
      }
    }
    EXPECT_EQ(c.expected, getDefaultLogDirectory());
  }
  // The environment is shared by the whole process, so each variable gets its old value back or is
  // removed again if it was not set.
  for (int i = 0; i < 4; ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
}

TEST_F(LogServiceTest, DumpLogWritesTheLastLinesSinceThePreviousTake) {
  start();
  for (int i = 0; i < 3000; ++i) log(kLogInfo, "[t] n %d", i);
  const std::string dump = dir_ + "/dump.txt";
  ASSERT_TRUE(dumpLog(dump, 1000));
  auto lines = testing::splitLines(testing::readAll(dump));
  ASSERT_EQ(1000u, lines.size());
  const std::regex form(R"(\[2023-11-14 22:13:20 \d+  :0\]\[\d+\]\[I\]:\[t\] n 2000)");
  EXPECT_TRUE(std::regex_match(lines.front(), form)) << lines.front();
  EXPECT_NE(std::string::npos, lines.back().find("[I]:[t] n 2999"));

  log(kLogWarning, "[t] later one");
  log(kLogDebug, "[t] filtered");
  ASSERT_TRUE(dumpLog(dump, 1000));
  lines = testing::splitLines(testing::readAll(dump));
  // One line and not 1000: the first dump used up the earlier ones, and the debug line did not
  // pass the filter.
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("[W]:[t] later one"));

  EXPECT_TRUE(dumpLog(dump, 5));  // nothing new: an empty file, still done
  EXPECT_EQ("", testing::readAll(dump));
  // A count of zero, an empty path and a missing directory are all refused; dumpLog does not
  // create directories.
  EXPECT_FALSE(dumpLog(dump, 0));
  EXPECT_FALSE(dumpLog("", 10));
  EXPECT_FALSE(dumpLog(dir_ + "/no/such/dir/dump.txt", 10));
}

TEST_F(LogServiceTest, ExternalWriterSeesLevelsAndIsReleasedSynchronously) {
  // Debug is let through here, so its absence from both lists below comes from the writers and not
  // from the filter.
  start(0x0F | kLogDebug);
  RecordingWriter writer;
  std::vector<std::string> internal;  // touched on the log queue
  setExternalLogWriter(&writer);
  setInternalLogWriter([&internal](const std::string& line) { internal.push_back(line); });
  log(kLogApi, "[t] api");
  log(kLogUserApi, "[t] userapi");
  log(kLogDebug, "[t] debug");
  log(kLogInfo, "[t] info");
  log(kLogCritical, "[t] critical");
  // Waits until the lines logged so far are delivered, after which the writer is no longer called.
  // Only then may the application destroy it, or this test read its calls from another thread.
  setExternalLogWriter(nullptr);
  // No drain: clearing waited for the queue.
  const std::vector<std::pair<int, std::string>> expected = {
      {16, "[t] api"}, {16, "[t] userapi"}, {1, "[t] info"}, {8, "[t] critical"}};
  EXPECT_EQ(expected, writer.calls);
  log(kLogApi, "[t] after release");
  drain();
  EXPECT_EQ(expected.size(), writer.calls.size());
  EXPECT_EQ((std::vector<std::string>{"[t] api", "[t] userapi", "[t] info", "[t] critical",
                                      "[t] after release"}),
            internal);
}

TEST_F(LogServiceTest, ExternalInputSwitchStopsAndResumesTheApplicationWriterInLineOrder) {
  start();
  RecordingWriter writer;
  std::vector<std::string> internal;  // touched on the log queue
  setExternalLogWriter(&writer);
  setInternalLogWriter([&internal](const std::string& line) { internal.push_back(line); });
  log(kLogInfo, "[t] before");
  // The switch takes its place among the lines: the one logged just before still reaches the
  // writer, although it may not have been written yet.
  EXPECT_EQ(0, setLogExternalInput(false));
  log(kLogInfo, "[t] while off");
  // A new writer does not turn the switch back on.
  RecordingWriter second;
  setExternalLogWriter(&second);
  log(kLogInfo, "[t] off, second writer");
  EXPECT_EQ(0, setLogExternalInput(true));
  log(kLogInfo, "[t] after");
  // Clearing the writer waits for the queue, which makes both call lists complete and free to read
  // from this thread.
  setExternalLogWriter(nullptr);
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{1, "[t] before"}}), writer.calls);
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{1, "[t] after"}}), second.calls);
  drain();
  EXPECT_EQ((std::vector<std::string>{"[t] before", "[t] while off", "[t] off, second writer",
                                      "[t] after"}),
            internal)
      << "in-process lines are not the application's input";
}

TEST_F(LogServiceTest, FullQueueDropsAreCountedAndReportedWhereTheyHappened) {
  // Room for every line in the one file: a rotation would hide written lines.
  start(0x000F, false, 0x1400000);
  // The count is not assumed to be zero, so the test compares differences.
  const uint64_t dropped0 = logDroppedCount();
  LogQueueHold hold;
  ASSERT_TRUE(hold.held());
  constexpr int kCapacity = static_cast<int>(kLogMaxWaitingLines);
  constexpr int kExtra = 25;
  for (int i = 0; i < kCapacity + kExtra; ++i) log(kLogInfo, "[t] burst %d", i);
  // Refusals are counted as they happen, in the logging call; the queue is still held at this
  // point.
  EXPECT_EQ(dropped0 + kExtra, logDroppedCount());
  hold.release();
  drain();
  log(kLogInfo, "[t] after the burst");
  const auto lines = fileLines();
  // The accepted lines, one report of the loss, and the line after it. The report comes before
  // that later line, so it marks the place of the gap.
  ASSERT_EQ(static_cast<size_t>(kCapacity + 2), lines.size());
  EXPECT_NE(std::string::npos,
            lines[kCapacity - 1].find("[t] burst " + std::to_string(kCapacity - 1)));
  EXPECT_NE(std::string::npos,
            lines[kCapacity].find("[W]:[log] log queue was full, 25 lines dropped"));
  EXPECT_NE(std::string::npos, lines[kCapacity + 1].find("[t] after the burst"));
  log_stat_count();
  EXPECT_NE(std::string::npos,
            testing::readAll(logPath()).find(", lost: " + std::to_string(dropped0 + kExtra)));
}

TEST_F(LogServiceTest, EveryLineOfAConcurrentBurstIsWrittenOrCountedAsDropped) {
  // Room for every line in the one file: a rotation would hide written lines.
  start(0x000F, false, 0x1400000);
  const uint64_t dropped0 = logDroppedCount();
  LogQueueHold hold;
  ASSERT_TRUE(hold.held());
  constexpr int kThreads = 4;
  constexpr int kCapacity = static_cast<int>(kLogMaxWaitingLines);
  // Together the threads log about 8000 lines more than can wait (4 * 2000), so refusals are
  // certain while the queue is held.
  constexpr int kPerThread = kCapacity / kThreads + 2000;
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &logged] {
      for (int i = 0; i < kPerThread; ++i) {
        log(kLogInfo, "[t] burst %d %d", t, i);
        // Counted after log returns, so each line in this count has already been accepted or
        // refused.
        logged.fetch_add(1);
      }
    });
  }
  // Past the queue's bound some lines were refused; the writer then races the
  // threads for the rest, as in a real burst.
  while (logged.load() < kCapacity + 1000) std::this_thread::yield();
  hold.release();
  for (auto& th : threads) th.join();
  // Refusals are reported with the next line written, once there is room.
  drain();
  // Refusals since the last written line have no report yet; this line brings it out, so that the
  // sums below can match.
  log(kLogInfo, "[t] after the burst");
  const uint64_t dropped = logDroppedCount() - dropped0;
  size_t written = 0;
  uint64_t reported = 0;
  const std::regex full(R"(\[log\] log queue was full, (\d+) lines dropped)");
  for (const std::string& line : fileLines()) {
    std::smatch m;
    if (line.find("[t] burst ") != std::string::npos) {
      ++written;
    } else if (std::regex_search(line, m, full)) {
      // Added up, because the writer may catch up and fall behind several times, each time with
      // its own report.
      reported += std::stoull(m[1].str());
    }
  }
  // The hold was released only after at least kCapacity + 1000 lines had been logged, and no more
  // than kCapacity of them could wait.
  EXPECT_GE(dropped, 1000u);
  EXPECT_EQ(static_cast<uint64_t>(kThreads * kPerThread), written + dropped);
  EXPECT_EQ(dropped, reported);
}

TEST_F(LogServiceTest, LinesLoggedWhileTheLogQueueTakesNoTaskWaitAndAreWritten) {
  start();
  const uint64_t dropped0 = logDroppedCount();
  LogQueueHold hold;
  ASSERT_TRUE(hold.held());
  // Filled up, the queue refuses the task that would write the lines.
  int fillers = 0;
  while (runOnQueue(logQueueId(), 0, "filler", [](uint64_t, void*) {}) == 0) ++fillers;
  ASSERT_GT(fillers, 0);
  for (int i = 0; i < 10; ++i) log(kLogInfo, "[t] while full %d", i);
  // The bound on tasks is separate from the bound on lines: a refused writing task leaves the
  // lines waiting and is not a drop.
  EXPECT_EQ(dropped0, logDroppedCount());
  hold.release();
  const auto lines = fileLines();
  ASSERT_EQ(10u, lines.size());
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(std::string::npos, lines[i].find("[t] while full " + std::to_string(i))) << i;
  }
}

// Number of lines logged but not yet taken by the writers. It is also 0 when the callback is not
// run, so zero alone does not prove that a service is running.
size_t waitingLines() {
  size_t n = 0;
  withLogService([&n](LogService& s) { n = s.waitingLinesForTest(); });
  return n;
}

TEST_F(LogServiceTest, OnlyAWarningOrWorseWakesTheLogQueueAtOnce) {
  struct Case {
    int level;
    bool wakes;
  };
  // Adds the API and debug levels, so that their lines are accepted and can be counted as waiting.
  start(0x0F | kLogApi | kLogDebug);
  for (const Case c : {Case{kLogInfo, false}, Case{kLogApi, false}, Case{kLogDebug, false},
                       Case{kLogWarning, true}, Case{kLogError, true},
                       Case{kLogCritical, true}}) {
    log(kLogInfo, "[t] before %d", c.level);
    log(c.level, "[t] level %d", c.level);
    // Runs the tasks that are due without moving the clock, so the periodic drain cannot empty the
    // queue and hide a missing wake-up.
    xpal_vclock_run_until_idle();
    // Two lines wait in each case, the plain one and the one under test; a wake-up writes both,
    // not just the severe one.
    EXPECT_EQ(c.wakes ? 0u : 2u, waitingLines()) << c.level;
    // Empties the queue so that the next case starts counting from zero.
    drain();
  }
  const std::string text = fileBytes();
  // The lines that waited are written, in order, before the ones after them.
  EXPECT_LT(text.find("[t] before 2"), text.find("[t] level 2"));
  EXPECT_LT(text.find("[t] level 1"), text.find("[t] before 2"));
}

TEST_F(LogServiceTest, WaitingLinesAreWrittenByThePeriodicDrain) {
  start();
  log(kLogInfo, "[t] waits");
  // Stops one tick short of 50, where the line must still wait; the next single tick must write
  // it. This pins the period from both sides.
  xpal_vclock_advance(49);
  EXPECT_EQ(1u, waitingLines());
  xpal_vclock_advance(1);
  EXPECT_EQ(0u, waitingLines());
  EXPECT_NE(std::string::npos, fileBytes().find("[t] waits"));
}

TEST_F(LogServiceTest, ManyWaitingLinesWakeTheLogQueue) {
  start();
  // One short of the threshold: 255 lines leave the queue asleep, and the 256th wakes it and gets
  // all of them written.
  for (int i = 0; i < 255; ++i) log(kLogInfo, "[t] line %d", i);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(255u, waitingLines());
  log(kLogInfo, "[t] line 255");
  xpal_vclock_run_until_idle();
  EXPECT_EQ(0u, waitingLines());
  const auto lines = fileLines();
  ASSERT_EQ(256u, lines.size());
  EXPECT_NE(std::string::npos, lines.back().find("[t] line 255"));
}

TEST_F(LogServiceTest, FlushAndStopWriteTheWaitingLines) {
  struct Case {
    const char* name;
    std::function<void()> op;
  };
  for (const Case& c : {Case{"flush", [] { EXPECT_EQ(0, flushLogWriters()); }},
                        Case{"stop", [] { log_stat_count(); }}}) {
    start();
    // The case's name is part of the text, since a restart appends to the same file and the line
    // from the earlier case is still there.
    log(kLogInfo, "[t] waiting before %s", c.name);
    c.op();
    const std::string expected = std::string("[t] waiting before ") + c.name;
    // Both wait from a plain thread: the line is in the file when they return.
    EXPECT_NE(std::string::npos, testing::readAll(logPath()).find(expected)) << c.name << " before any queue ran";
    // No drain and no time passes: the operation itself had the line written.
    xpal_vclock_run_until_idle();
    EXPECT_NE(std::string::npos,
              testing::readAll(logPath()).find(std::string("[t] waiting before ") + c.name))
        << c.name;
    // The stop case has already stopped the service; after a flush it still runs and would refuse
    // the next start.
    if (std::string(c.name) == "flush") log_stat_count();
  }
}

TEST_F(LogServiceTest, EncryptedFileDecodesToTheLines) {
  start(0x0F, true);
  std::vector<std::string> texts = {"[t] short", "[t] " + std::string(240, 'a'),
                                    "[t] " + std::string(800, 'b')};
  std::string wide = "[t] ";
  while (wide.size() < 700) wide += "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC ";
  // Each repeat is 10 bytes of one-, two- and three-byte characters, so the text ends at 4 + 70 *
  // 10 = 704 bytes. Decoding must give the multi-byte characters back unbroken.
  texts.push_back(wide);
  for (const auto& t : texts) log(kLogInfo, "%s", t.c_str());
  const std::string bytes = fileBytes();
  // Looks at the raw bytes, to show that the text is really hidden before the decoder is tried.
  EXPECT_EQ(std::string::npos, bytes.find("[t] short"));
  const auto lines = testing::splitLines(testing::decodeText(bytes));
  ASSERT_EQ(texts.size(), lines.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_NE(std::string::npos, lines[i].find("[I]:" + texts[i])) << i;
  }
  // Switching encryption off goes on in plain text in the same file.
  EXPECT_EQ(0, setLogEncrypt(false));
  log(kLogInfo, "[t] now plain");
  EXPECT_NE(std::string::npos, fileBytes().find("[t] now plain"));
}

TEST_F(LogServiceTest, EncryptionSettersWorkWhileStopped) {
  EXPECT_EQ(0, setLogEncryptSalt("later-salt"));
  EXPECT_EQ(0, setLogEncryptMode(2));
  // Mode 5 is not taken, yet the call returns 0; only the mode read back below, still 2, shows it.
  EXPECT_EQ(0, setLogEncryptMode(5));
  drain();
  EXPECT_EQ("later-salt", LogEncryptionSettings::instance().currentSalt());
  EXPECT_EQ(2, LogEncryptionSettings::instance().currentMode());
  EXPECT_EQ(0, storeAudioDumpPath(dir_ + "/audio"));
  // Likewise an empty path returns 0 and leaves the stored one in place.
  EXPECT_EQ(0, storeAudioDumpPath(""));
  EXPECT_EQ(dir_ + "/audio", getAudioDumpPath());
}

}  // namespace
}  // namespace zorva::base
