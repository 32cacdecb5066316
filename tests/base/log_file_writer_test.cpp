/*
 * Tests how log lines reach their files. The lower half drives LogFileSink and the line transform
 * directly, checking size limits, rotated names, locking between processes and when a record must
 * repeat the salt. The service tests then log through the whole path, where a line is queued to a
 * pool thread, formatted, perhaps encrypted, and left in a stream buffer until a flush. Tests that
 * read a file must therefore drain and flush first, or advance the virtual clock that drives the
 * periodic flush.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "base/log/file_log_sink.h"
#include "base/log/file_log_writer.h"
#include "log_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

extern char** environ;

namespace zorva::base {
namespace {

using testing::LogFixture;
using testing::readAll;

// When this variable is set, the binary is running as the second process of the lock test; its
// value is the log file to open.
constexpr char kLockChildEnv[] = "ZP_LOG_LOCK_CHILD";

// The message keeps a view of the text and does not copy it, so the text must outlive the log
// call.
spdlog::details::log_msg plainMessage(std::string_view text) {
  return spdlog::details::log_msg(spdlog::source_loc{}, "t", spdlog::level::info,
                                  spdlog::string_view_t(text.data(), text.size()));
}

std::shared_ptr<LogFileSink> plainSink(const std::string& path, uint64_t max,
                                       LogLineTransform transform = nullptr) {
  auto sink = std::make_shared<LogFileSink>(path, max, kLogRotatedFiles, false, transform);
  // With only the text in the pattern, a line takes its length plus one newline, which lets the
  // tests count bytes exactly.
  sink->set_formatter(makeLogFileFormatter("%v"));
  return sink;
}

TEST(LogFileNames, RotatedNames) {
  struct Case {
    const char* base;
    int index;
    const char* expected;
  };
  // The number goes before the last extension, and index 0 leaves the name alone. A dot that
  // starts the file name, ends it or belongs to a directory does not begin an extension, so there
  // the number goes at the end.
  const Case cases[] = {
      {"zorvapyxsdk.log", 0, "zorvapyxsdk.log"},
      {"zorvapyxsdk.log", 3, "zorvapyxsdk.3.log"},
      {"/var/log/zorvasdk.log", 1, "/var/log/zorvasdk.1.log"},
      {"noext", 2, "noext.2"},
      {".hidden", 1, ".hidden.1"},
      {"trailing.", 1, "trailing..1"},
      {"/dir.d/file", 4, "/dir.d/file.4"},
      {"/dir/.hidden", 1, "/dir/.hidden.1"},
      {"a/b.c.txt", 2, "a/b.c.2.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, LogFileSink::calc_filename(c.base, c.index)) << c.base;
  }
}

class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::makeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(LogSinkTest, LineThatCrossesTheSizeStartsAFreshFile) {
  const std::string line(39, 'a');
  const std::string fill(19, 'f');
  auto sink = plainSink(path("s.log"), 100);
  sink->log(plainMessage(line));
  sink->log(plainMessage(line));
  sink->log(plainMessage(fill));  // exactly 100: still this file
  sink->flush();
  // 40 + 40 + 20 = 100. The limit is inclusive, so a full file is not rotated until another byte
  // has to go in. Lines are buffered, so the size on disk is right only after the flush.
  EXPECT_EQ(100u, std::filesystem::file_size(path("s.log")));
  EXPECT_FALSE(std::filesystem::exists(path("s.1.log")));
  sink->log(plainMessage(""));  // 101
  sink->flush();
  EXPECT_EQ(line + "\n" + line + "\n" + fill + "\n", readAll(path("s.1.log")));
  EXPECT_EQ("\n", readAll(path("s.log")));
  EXPECT_EQ(1u, sink->currentSizeForTest());
}

TEST_F(LogSinkTest, RotationShiftsTheCopiesAndDropsTheOldest) {
  const char* contents[] = {"B", "1", "2", "3", "4"};
  for (int i = 0; i <= 4; ++i) {
    // Index 0 is the live file. Each temporary stream closes at the end of its statement, so the
    // sink finds complete files.
    std::ofstream(LogFileSink::calc_filename(path("r.log"), i)) << contents[i];
  }
  auto sink = plainSink(path("r.log"), 100);
  EXPECT_EQ(1u, sink->currentSizeForTest());  // appends to what is there
  // 1 + 151 is over 100, so the files shift first: B becomes copy 1, and the old copy 4 is
  // dropped. The line is longer than the limit by itself, yet it is written whole to the new file.
  sink->log(plainMessage(std::string(150, 'n')));
  sink->flush();
  EXPECT_EQ(std::string(150, 'n') + "\n", readAll(path("r.log")));
  EXPECT_EQ("B", readAll(path("r.1.log")));
  EXPECT_EQ("1", readAll(path("r.2.log")));
  EXPECT_EQ("2", readAll(path("r.3.log")));
  EXPECT_EQ("3", readAll(path("r.4.log")));
  EXPECT_FALSE(std::filesystem::exists(path("r.5.log")));
}

TEST_F(LogSinkTest, ClosedSinkWritesNothing) {
  auto sink = plainSink(path("c.log"), 1000);
  sink->log(plainMessage("kept"));
  // After close the sink drops lines silently, and a later flush must do no harm.
  sink->close();
  sink->log(plainMessage("lost"));
  sink->flush();
  EXPECT_EQ("kept\n", readAll(path("c.log")));
}

// Runs this test binary once more as a second process that opens `file` with
// a sink and writes one line.
int runLockChild(const std::string& file) {
  const std::string filter = "--gtest_filter=LogFileLockChild.AppendsOneLine";
  const std::string env = std::string(kLockChildEnv) + "=" + file;
  std::vector<std::string> env_store;
  // The child gets this process's environment plus the marker variable. The strings are all stored
  // before pointers to them are collected, since growing the vector would move them.
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.push_back(env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The link leads to the running program, so the child is this same binary whatever its path or
  // working directory.
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv = {exe.data(), const_cast<char*>(filter.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LogFileLockChild, AppendsOneLine) {
  const char* file = std::getenv(kLockChildEnv);
  // In a normal run the variable is missing and the test skips. It asserts nothing about the
  // write, because the parent judges the result by the file's contents.
  if (file == nullptr) GTEST_SKIP() << "runs only as the second process of the lock test";
  auto sink = plainSink(file, 1 << 20);
  sink->log(plainMessage("from the second process"));
  sink->flush();
}

TEST_F(LogSinkTest, SecondProcessWritesNothingWhileTheFileIsLocked) {
  const std::string file = path("locked.log");
  {
    auto holder = plainSink(file, 1 << 20);
    holder->log(plainMessage("owner"));
    holder->flush();
    // The child exits with 0 although its line is dropped: a locked file is not an error for the
    // sink. Only the contents checked next show that nothing was written.
    ASSERT_EQ(0, runLockChild(file));
    EXPECT_EQ("owner\n", readAll(file));
  }
  // Released: the second process may write now.
  ASSERT_EQ(0, runLockChild(file));
  EXPECT_EQ("owner\nfrom the second process\n", readAll(file));
}

class LogTransformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogEncryptionSettings::instance().resetForTest();
    resetLogFileEncryptionForTest();
  }
  // The switch and the encryption state are shared by the process, so they must not stay on for
  // later tests that expect plain files.
  void TearDown() override {
    setLogFileEncryptSwitch(false);
    resetLogFileEncryptionForTest();
  }
  // Bit 1 of the second byte is the salt flag of the record header. The size check keeps an empty
  // or one-byte result from being read past its end.
  static bool firstRecordSalted(const std::string& out) { return out.size() > 1 && (out[1] & 2); }
};

TEST_F(LogTransformTest, PlainWhileTheSwitchIsOff) {
  // The old content shows that the output is replaced and not appended to.
  std::string out = "stale";
  setLogFileEncryptSwitch(false);
  transformLogLine("a line\n", out, 0, 1000);
  EXPECT_EQ("a line\n", out);
  setLogFileEncryptSwitch(true);
  transformLogLine("", out, 0, 1000);
  EXPECT_EQ("", out);
}

TEST_F(LogTransformTest, SaltOnNewFilesAndNearTheSize) {
  setLogFileEncryptSwitch(true);
  std::string out;
  transformLogLine("first\n", out, 0, 100000);  // fresh state
  EXPECT_TRUE(firstRecordSalted(out));
  transformLogLine("second\n", out, 0, 100000);
  EXPECT_FALSE(firstRecordSalted(out));
  // The mark works once: the next line carries the salt, and the one after does not.
  markLogFileNew();
  transformLogLine("new file\n", out, 0, 100000);
  EXPECT_TRUE(firstRecordSalted(out));
  transformLogLine("again\n", out, 0, 100000);
  EXPECT_FALSE(firstRecordSalted(out));
  // 7 + 11 + 30 reaches the size: this line may open the next file.
  transformLogLine("edge 1\n", out, 100000 - 48, 100000);
  EXPECT_TRUE(firstRecordSalted(out));
  // With 49 bytes left the sum is 99951 + 48 = 99999, one short of the size, so the salt is left
  // out. The line before reached 100000 exactly.
  transformLogLine("edge 2\n", out, 100000 - 49, 100000);
  EXPECT_FALSE(firstRecordSalted(out));
}

TEST_F(LogTransformTest, LongLineNearTheSizeCarriesTheSaltInEveryRecord) {
  setLogFileEncryptSwitch(true);
  std::string out;
  transformLogLine("warm up\n", out, 0, 100000);
  // Five pieces: the records outgrow the text by far more than 30 bytes, so
  // the line may rotate although text + 30 still fits.
  const std::string line(1100, 'w');
  const uint64_t max = 10000;
  // This is 8869, so the text plus 30 ends at 9999, one below the limit. The text is cut into 4 *
  // 254 + 84 bytes, and even without salts its records take 4 * 264 + 92 = 1148 bytes, which ends
  // at 10017.
  const uint64_t current = max - line.size() - 31;
  transformLogLine(line, out, current, max);
  ASSERT_GT(current + out.size(), max);
  EXPECT_TRUE(firstRecordSalted(out));
  // The line is decoded alone, as it would be at the top of a new file.
  EXPECT_EQ(line, testing::decodeText(out));
}

// ---- through the service --------------------------------------------------

class LogFileServiceTest : public LogFixture {};

TEST_F(LogFileServiceTest, RotatesAt128KiBWithFourCopies) {
  start(0x0F, false, 1000);  // clamped to 128 KiB
  const std::string body(1000, 'x');
  log(kLogInfo, "[t] %s", body.c_str());
  // The prefix the service adds is not spelled out here, so one written line is measured, and the
  // number that fit in 0x20000 = 131072 bytes follows from it. One line is there already, so the
  // loop starts at 1.
  const uint64_t line = fileBytes().size();
  const uint64_t fit = 0x20000 / line;
  for (uint64_t i = 1; i < fit; ++i) log(kLogInfo, "[t] %s", body.c_str());
  EXPECT_EQ(fit * line, fileBytes().size());
  EXPECT_FALSE(std::filesystem::exists(logPath("zorvapyxsdk.1.log")));
  log(kLogInfo, "[t] crossing %s", body.c_str());
  const std::string base = fileBytes();
  EXPECT_NE(std::string::npos, base.find("[t] crossing "));
  EXPECT_EQ(1u, testing::splitLines(base).size());
  // The copy holds whole lines only: the crossing line went entirely to the new file.
  EXPECT_EQ(fit * line, std::filesystem::file_size(logPath("zorvapyxsdk.1.log")));
  // Five more rotations: the file with the crossing line is gone, four
  // copies remain.
  for (int r = 0; r < 5; ++r) {
    // These lines are longer than the measured one, so a file holds at most fit of them. Together
    // with the crossing line, 5 * fit + 1 lines can't share five files, so the oldest is pushed
    // out.
    for (uint64_t i = 0; i < fit; ++i) log(kLogInfo, "[t] round %d %s", r, body.c_str());
  }
  // Called for its effect only: the queued lines have to be on disk before the files are checked.
  fileBytes();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(std::filesystem::exists(logPath("zorvapyxsdk." + std::to_string(i) + ".log")));
  }
  EXPECT_FALSE(std::filesystem::exists(logPath("zorvapyxsdk.5.log")));
  std::string all;
  for (int i = 0; i <= 4; ++i) all += readAll(LogFileSink::calc_filename(logPath(), i));
  EXPECT_EQ(std::string::npos, all.find("[t] crossing "));
}

TEST_F(LogFileServiceTest, EveryRotatedEncryptedFileDecodesOnItsOwn) {
  start(0x0F, true, 1000, "rot-salt", 1);
  const std::string body(1100, 'e');
  constexpr int kLines = 200;
  // At least 200 * 1100 = 220000 bytes are written, more than one 131072-byte file holds but far
  // less than five, so rotation happens and no file is dropped.
  for (int i = 0; i < kLines; ++i) log(kLogInfo, "[t] r%d %s", i, body.c_str());
  fileBytes();
  ASSERT_TRUE(std::filesystem::exists(logPath("zorvapyxsdk.1.log")));
  int decoded = 0;
  for (int i = 0; i <= 4; ++i) {
    const std::string name = LogFileSink::calc_filename(logPath(), i);
    if (!std::filesystem::exists(name)) continue;
    const std::string bytes = readAll(name);
    EXPECT_EQ(std::string::npos, bytes.find("[t] r")) << name;
    // Each file is decoded without the others, so its first record must carry the salt. Counting
    // the lines then shows that none was lost or torn at a rotation.
    for (const auto& l : testing::splitLines(testing::decodeText(bytes))) {
      EXPECT_NE(std::string::npos, l.find("[I]:[t] r")) << name;
      EXPECT_NE(std::string::npos, l.find(body)) << name;
      ++decoded;
    }
  }
  EXPECT_EQ(kLines, decoded);
}

TEST_F(LogFileServiceTest, WritersAreFlushedEverySecond) {
  start();
  log(kLogInfo, "[t] buffered");
  // Draining takes the line from the queue to the sink but does not flush the stream, so the file
  // still looks empty.
  drain();
  EXPECT_EQ("", readAll(logPath()));  // still in the stream's buffer
  xpal_vclock_advance(999);
  EXPECT_EQ("", readAll(logPath()));
  // This completes 1000 ms. The file is read at once, so the flush has to be finished when the
  // advance returns.
  xpal_vclock_advance(1);
  EXPECT_NE(std::string::npos, readAll(logPath()).find("[t] buffered"));
}

TEST(LogAsyncLogger, LineWithoutItsPoolIsDroppedWithAMessage) {
  const std::string dir = testing::makeTempDir();
  auto sink = plainSink(dir + "/gone.log", 1 << 20);
  // An empty weak pointer stands for a pool that is already gone, so the logger has to notice this
  // on each call.
  std::weak_ptr<XpalLogThreadPool> no_pool;
  auto logger = std::make_shared<XpalAsyncLogger>("orphan", sink, no_pool);
  ::testing::internal::CaptureStdout();
  logger->logLine(2, 1, testing::kTestWallMs * 1000, "lost");
  logger->flush();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            printed.find("spdlog fatal error: async log: thread pool doesn't exist anymore\n"));
  EXPECT_NE(std::string::npos,
            printed.find("spdlog fatal error: async flush: thread pool doesn't exist anymore\n"));
  // Flushing the sink directly rules out that the line is merely waiting in the stream buffer.
  sink->flush();
  EXPECT_EQ("", readAll(dir + "/gone.log"));
  std::filesystem::remove_all(dir);
}

// Runs on the pool's thread, where an id of 0 asks for the calling thread's own policy. The first
// argument carries the address of the caller's int, which must stay alive until the call is done.
void readSchedulingPolicy(uint64_t, void*, uintptr_t, uintptr_t* argv) {
  *reinterpret_cast<int*>(argv[0]) = sched_getscheduler(0);
}

// The log's threads are batch threads: a line posted from a messaging path
// wakes them without preempting that path.
TEST(LogThreads, PoolAndFlusherRunAsBatchThreads) {
  xpal_vclock_enable(1000, testing::kTestWallMs);
  {
    XpalLogThreadPool pool;
    ASSERT_GT(pool.queueId(), 0);
    int policy = -1;
    ASSERT_EQ(0, xpal_mpq_call(pool.queueId(), 0, "policy", &readSchedulingPolicy, 1,
                               reinterpret_cast<uintptr_t>(&policy)));
    EXPECT_EQ(SCHED_BATCH, policy);
    // Written by the flusher's thread and read here, hence atomic. It is declared before the
    // flusher, so it is destroyed after it and the captured reference stays valid.
    std::atomic<int> flusher_policy{-1};
    PeriodicFlusher flusher([&] { flusher_policy = sched_getscheduler(0); }, 1);
    xpal_vclock_advance(1000);
    EXPECT_EQ(SCHED_BATCH, flusher_policy.load());
  }
  // The thread that made them keeps its own policy.
  EXPECT_EQ(SCHED_OTHER, sched_getscheduler(0));
  xpal_vclock_disable();
}

TEST_F(LogFileServiceTest, FileNameChangeWaitsForTheNextReopen) {
  start();
  log(kLogInfo, "[t] one");
  drain();
  readRefObject(fileWriterId(), [](void* obj) {
    // A void pointer has to go back to the type it was made from before stepping down the class
    // tree; a direct cast to FileLogWriter could give a wrong address.
    static_cast<FileLogWriter*>(static_cast<LogWriter*>(static_cast<XpalRefObject*>(obj)))
        ->setFileName("renamed.log");
  });
  log(kLogInfo, "[t] two");
  EXPECT_NE(std::string::npos, fileBytes().find("[t] two"));
  EXPECT_FALSE(std::filesystem::exists(logPath("renamed.log")));
  // The new name is only stored until the file is opened again. Changing the size limit causes
  // that, so "two" went to the old file and "three" goes to the new one.
  EXPECT_EQ(0, setLogFileSizeKb(512));  // reopens
  log(kLogInfo, "[t] three");
  EXPECT_NE(std::string::npos, fileBytes("renamed.log").find("[t] three"));
}

}  // namespace
}  // namespace zorva::base
