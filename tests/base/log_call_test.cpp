#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_message.h"
#include "base/log/log_setup.h"
#include "log_test_support.h"
#include "xpal/xpal_log.h"

namespace zorva::base {
namespace {

using testing::LogFixture;

int count(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

TEST(LogLevels, Mappings) {
  struct Case {
    int level;
    uint32_t filter;
    int writer;
    int file;
    char letter;
  };
  const Case cases[] = {
      {kLogInfo, 0x0F, 1, 2, 'I'},     {kLogWarning, 0x0E, 2, 3, 'W'}, {kLogError, 0x0C, 4, 4, 'E'},
      {kLogCritical, 0x08, 8, 5, 'C'}, {kLogApi, 0x00, 16, 6, 'A'},    {kLogDebug, 0x00, 0, 1, 'D'},
      {kLogUserApi, 0x00, 16, 7, 'U'}, {0x0005, 0x0F, 4, 4, 'E'},      {0x1001, 0x0F, 16, 7, 'U'},
      {0x0100, 0x00, 0, 0, 'T'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.filter, levelToFilter(c.level)) << std::hex << c.level;
    EXPECT_EQ(c.writer, levelToWriterLevel(c.level)) << std::hex << c.level;
    EXPECT_EQ(c.file, levelToFileLevel(c.level)) << std::hex << c.level;
    EXPECT_EQ(c.letter, levelLetter(c.level)) << std::hex << c.level;
  }
}

class LogWithoutServiceTest : public LogFixture {
 protected:
  void SetUp() override { setUpWith(Options{.acquire = false}); }
};

TEST_F(LogWithoutServiceTest, LinesAreCountedAndDropped) {
  const uint64_t requests = logRequestCount();
  const uint64_t formatted = logFormattedCount();
  log(kLogError, "nobody listens %d", 1);
  log(kLogApi, "%s", "nor here");
  EXPECT_EQ(requests + 2, logRequestCount());
  EXPECT_EQ(formatted, logFormattedCount());
  EXPECT_FALSE(isLogLevelEnabled(kLogError));
  bool ran = false;
  EXPECT_EQ(kLogNotStarted, withLogService([&](LogService&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(kLogNotStarted, setLogFilter(0x0F));
  EXPECT_EQ("", getLogFileName());
}

TEST_F(LogWithoutServiceTest, ReleaseOfTheLastUserEndsTheService) {
  ASSERT_EQ(0, acquireLogServiceRef());
  ASSERT_EQ(0, acquireLogServiceRef());
  EXPECT_EQ(0, withLogService([](LogService&) {}));
  releaseLogServiceRef();
  EXPECT_EQ(0, withLogService([](LogService&) {}));
  releaseLogServiceRef();
  bool ran = false;
  EXPECT_EQ(kLogNotStarted, withLogService([&](LogService&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(0, releaseLogServiceRef());  // an extra release changes nothing
  // A new user gets a new service.
  ASSERT_EQ(0, acquireLogServiceRef());
  EXPECT_EQ(0, withLogService([](LogService&) {}));
  releaseLogServiceRef();
}

class LogCallTest : public LogFixture {};

TEST_F(LogCallTest, LinesFromSeveralThreadsReachTheFileWithThePattern) {
  start();
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log(kLogInfo, "[worker%d] line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  log(kLogError, "[main] error line");
  log(kLogApi, "[api] call");
  log(kLogUserApi, "[userapi] call");
  log(kLogWarning, "[main] warn");
  log(kLogCritical, "[main] crit");
  const auto lines = fileLines();
  ASSERT_EQ(kThreads * kLines + 5, static_cast<int>(lines.size()));
  // Virtual wall clock 2023-11-14 22:13:20 UTC plus the one virtual second.
  const std::regex pattern(R"(\[11/14/23 22:13:2\d:\d{3}\]\[\d+\]\[[IWECAUD]\]:\[\w+\] .*)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, pattern)) << line;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(kLines, count(lines, "[I]:[worker" + std::to_string(t) + "] line ")) << t;
  }
  EXPECT_EQ(1, count(lines, "[E]:[main] error line"));
  EXPECT_EQ(1, count(lines, "[A]:[api] call"));
  EXPECT_EQ(1, count(lines, "[U]:[userapi] call"));
  EXPECT_EQ(1, count(lines, "[W]:[main] warn"));
  EXPECT_EQ(1, count(lines, "[C]:[main] crit"));
  // Each worker's lines keep their order.
  for (int t = 0; t < kThreads; ++t) {
    int next = 0;
    for (const auto& line : lines) {
      const std::string tag = "[worker" + std::to_string(t) + "] line ";
      const size_t at = line.find(tag);
      if (at == std::string::npos) continue;
      EXPECT_EQ(next, std::stoi(line.substr(at + tag.size())));
      ++next;
    }
  }
}

TEST_F(LogCallTest, LineCarriesTheCallersTimeAndThread) {
  start();
  xpal_vclock_advance(1234);
  const int64_t tid = xpal_thread_self_id();
  log(kLogInfo, "[t] stamped");
  const auto lines = fileLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("[11/14/23 22:13:21:234][" + std::to_string(tid) + "][I]:[t] stamped", lines[0]);
}

TEST_F(LogCallTest, DefaultFilterAndDebugFilter) {
  start();
  EXPECT_FALSE(isLogLevelEnabled(kLogDebug));
  EXPECT_TRUE(isLogLevelEnabled(kLogApi));
  EXPECT_TRUE(isLogLevelEnabled(kLogInfo));
  EXPECT_FALSE(isLogLevelEnabled(kLogInfo | kLogWarning));
  log(kLogDebug, "[t] debug dropped");
  log(kLogApi, "[t] api passes");
  log(kLogInfo | kLogWarning, "[t] two bits never pass");
  ASSERT_EQ(0, setLogFilter(0x0800));
  log(kLogDebug, "[t] debug passes");
  log(kLogInfo, "[t] info dropped");
  log(kLogUserApi, "[t] userapi passes");
  const auto lines = fileLines();
  EXPECT_EQ(0, count(lines, "dropped"));
  EXPECT_EQ(0, count(lines, "two bits"));
  EXPECT_EQ(1, count(lines, "[A]:[t] api passes"));
  EXPECT_EQ(1, count(lines, "[D]:[t] debug passes"));
  EXPECT_EQ(1, count(lines, "[U]:[t] userapi passes"));
  EXPECT_TRUE(isLogFilterAtLeast(0x0800));
  EXPECT_FALSE(isLogFilterAtLeast(0x2000));
}

TEST_F(LogCallTest, FilterWithoutOrdinaryLevelsStopsTheService) {
  for (uint32_t filter : {0u, 0x1010u}) {
    start();
    log(kLogInfo, "[t] before %u", filter);
    EXPECT_EQ(0, setLogFilter(filter));
    EXPECT_FALSE(isLogLevelEnabled(kLogApi));
    log(kLogApi, "[t] after %u", filter);
    EXPECT_EQ(kLogNotStarted, setLogFilter(0x0F));
    EXPECT_EQ(kLogNotStarted, flushLogWriters());
    const std::string text = testing::readAll(logPath());
    EXPECT_NE(std::string::npos, text.find("[t] before " + std::to_string(filter)));
    EXPECT_EQ(std::string::npos, text.find("[t] after"));
  }
}

TEST_F(LogCallTest, StatCountReportsRequestsAndFormattedLines) {
  start();
  const uint64_t r0 = logRequestCount();
  const uint64_t s0 = logFormattedCount();
  for (int i = 0; i < 7; ++i) log(kLogInfo, "[t] kept %d", i);
  for (int i = 0; i < 3; ++i) log(kLogDebug, "[t] filtered %d", i);
  const std::string expected = "[log_stat_count] request: " + std::to_string(r0 + 11) +
                               ", should: " + std::to_string(s0 + 8) +
                               ", lost: " + std::to_string(logDroppedCount());
  log_stat_count();
  EXPECT_FALSE(isLogLevelEnabled(kLogApi));
  const std::string text = testing::readAll(logPath());
  EXPECT_NE(std::string::npos, text.find(expected)) << text;
}

TEST_F(LogCallTest, LibraryStatementsGoThroughTheHook) {
  start(0x0F | kLogDebug);
  setLibraryLogHook(&forwardLibraryLog, nullptr);
  EXPECT_FALSE(LibraryLogHook::isLevelEnabled(0));
  EXPECT_TRUE(LibraryLogHook::isLevelEnabled(1));
  LogMessage(__FILE__, __LINE__, 4).stream() << "[lib] fatal " << 1;
  LogMessage(__FILE__, __LINE__, 0).stream() << "[lib] debug " << 2;
  LogMessage(__FILE__, __LINE__, 2).stream() << "[lib] warning " << 3;
  setLibraryLogHook(nullptr, nullptr);
  LogMessage(__FILE__, __LINE__, 3).stream() << "[lib] hook off";
  setCrdtLogHook(&forwardLibraryLog, nullptr);
  crdtLogPrint(3, "[CRDT]%s", "doc error");
  setCrdtLogHook(nullptr, nullptr);
  const auto lines = fileLines();
  EXPECT_EQ(0, count(lines, "fatal"));
  EXPECT_EQ(0, count(lines, "hook off"));
  EXPECT_EQ(1, count(lines, "[D]:[lib] debug 2"));
  EXPECT_EQ(1, count(lines, "[W]:[lib] warning 3"));
  EXPECT_EQ(1, count(lines, "[E]:[CRDT]doc error"));
}

TEST_F(LogCallTest, XpalLinesBypassTheFilter) {
  start();
  xpal_log(XPAL_LOG_DEBUG, "[xpal] debug %d", 7);
  xpal_log(XPAL_LOG_ERR, "[xpal] error");
  xpal_log(8, "[xpal] beyond the levels");
  const std::string longer(400, 'L');
  xpal_log(XPAL_LOG_INFO, "[xpal] %s", longer.c_str());
  const auto lines = fileLines();
  EXPECT_EQ(1, count(lines, "[D]:[xpal] debug 7"));
  EXPECT_EQ(1, count(lines, "[E]:[xpal] error"));
  EXPECT_EQ(0, count(lines, "beyond"));
  // Cut to 255 characters.
  EXPECT_EQ(1, count(lines, "[I]:[xpal] " + std::string(255 - 7, 'L')));
  EXPECT_EQ(0, count(lines, std::string(255 - 6, 'L')));
  // Stopped: the hook is removed.
  log_stat_count();
  EXPECT_EQ(nullptr, xpal_get_vlog_func());
}

TEST_F(LogCallTest, LongLinesAreNotCut) {
  start();
  const std::string body(5000, 'x');
  log(kLogInfo, "[t] %s end", body.c_str());
  const auto lines = fileLines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find(body + " end"));
}

TEST_F(LogCallTest, EmptyOrNullFormatIsDropped) {
  start();
  const uint64_t r0 = logRequestCount();
  const uint64_t s0 = logFormattedCount();
  logv(kLogInfo, nullptr, nullptr);
  log(kLogInfo, "%s", "");
  EXPECT_EQ(r0 + 2, logRequestCount());
  EXPECT_EQ(s0, logFormattedCount());
  EXPECT_TRUE(fileLines().empty());
}

// ---- log setup --------------------------------------------------------------

class LogSetupTest : public LogFixture {
 protected:
  void TearDown() override {
    setLogConfigReader(LogConfigReader{});
    LogFixture::TearDown();
  }

  struct Keys {
    std::optional<bool> local_encrypt = std::nullopt;
    std::optional<bool> remote_encrypt = std::nullopt;
    std::optional<std::string> salt = std::nullopt;
    std::optional<int64_t> mode = std::nullopt;
  };

  static void install(const Keys& keys) {
    LogConfigReader r;
    r.read_bool = [keys](std::string_view key) -> std::optional<bool> {
      if (key == kLogKeyEncryptLocal) return keys.local_encrypt;
      if (key == kLogKeyEncryptRemote) return keys.remote_encrypt;
      return std::nullopt;
    };
    r.read_int = [keys](std::string_view key) -> std::optional<int64_t> {
      return key == kLogKeyMode ? keys.mode : std::nullopt;
    };
    r.read_string = [keys](std::string_view key) -> std::optional<std::string> {
      return key == kLogKeySalt ? keys.salt : std::nullopt;
    };
    setLogConfigReader(r);
  }
};

TEST_F(LogSetupTest, ParametersFromOptionsAndKeys) {
  struct Case {
    Keys keys;
    bool encrypt;
    std::string salt;
    int mode;
  };
  const Case cases[] = {
      {{}, true, "", 0},
      {{.remote_encrypt = false}, true, "", 0},  // remote cannot switch it off
      {{.local_encrypt = false}, false, "", 0},
      {{.local_encrypt = false, .remote_encrypt = true}, false, "", 0},
      {{.salt = "pepper", .mode = 2}, true, "pepper", 2},
      {{.mode = 7}, true, "", 0},
  };
  for (const Case& c : cases) {
    install(c.keys);
    const LogSetupParameters p = computeLogSetup(LogSetupOptions{dir_ + "/", 0, kLogWarning});
    EXPECT_EQ(dir_ + "/zorvapyxsdk.log", p.file_path);
    EXPECT_EQ(0x200000u, p.size_bytes);
    EXPECT_EQ(0x0Eu, p.filter);
    EXPECT_EQ(c.encrypt, p.encrypt);
    EXPECT_EQ(c.salt, p.salt);
    EXPECT_EQ(c.mode, p.mode);
  }
  setLogConfigReader(LogConfigReader{});
  const std::string home = getDefaultLogDirectory();
  const LogSetupParameters d = computeLogSetup(LogSetupOptions{"", 300, kLogInfo});
  EXPECT_EQ(home + "/zorvapyxsdk.log", d.file_path);
  EXPECT_EQ(300u * 1024, d.size_bytes);
  EXPECT_EQ(0x0Fu, d.filter);
}

// A relative path names a file under the working directory as it is when
// the log is set up, a bare file name included (which has no directory part
// of its own for the log service to write in).
TEST_F(LogSetupTest, RelativePathIsTakenFromTheWorkingDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::create_directory(dir_ + "/sub");
  std::filesystem::current_path(dir_);
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {{"app.log", dir_ + "/app.log"},
               {"sub/app.log", dir_ + "/sub/app.log"},
               {"./sub/", dir_ + "/sub/zorvapyxsdk.log"},
               {"sub/../other.log", dir_ + "/other.log"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, computeLogSetup(LogSetupOptions{c.given, 0, kLogInfo}).file_path) << c.given;
  }
  install({.local_encrypt = false});
  applyLogSetup(LogSetupOptions{"zorvapyxsdk.log", 0, kLogInfo});
  std::filesystem::current_path(before);
  drain();
  log(kLogInfo, "[t] written where the application ran");
  EXPECT_NE(std::string::npos, fileBytes().find("[t] written where the application ran"));
}

TEST_F(LogSetupTest, EncryptedByDefaultAndDecodable) {
  applyLogSetup(LogSetupOptions{dir_ + "/", 0, kLogInfo});
  drain();
  log(kLogInfo, "[t] token=%s", "s3cr3t-value");
  const std::string bytes = fileBytes();
  EXPECT_EQ(std::string::npos, bytes.find("s3cr3t-value"));
  EXPECT_NE(std::string::npos, testing::decodeText(bytes).find("[I]:[t] token=s3cr3t-value"));
}

TEST_F(LogSetupTest, KeyChangesReachTheService) {
  install({.local_encrypt = false});
  applyLogSetup(LogSetupOptions{dir_ + "/", 0, kLogInfo});
  drain();
  log(kLogInfo, "[t] plain one");
  install({.remote_encrypt = true, .salt = "fresh-salt", .mode = 1});
  applyLogKeyChanges();
  drain();
  EXPECT_EQ("fresh-salt", LogEncryptionSettings::instance().currentSalt());
  EXPECT_EQ(1, LogEncryptionSettings::instance().currentMode());
  log(kLogInfo, "[t] coded two");
  const std::string bytes = fileBytes();
  EXPECT_NE(std::string::npos, bytes.find("[t] plain one"));
  EXPECT_EQ(std::string::npos, bytes.find("coded two"));
  EXPECT_NE(std::string::npos, testing::decodeText(bytes).find("[t] coded two"));
  // The remote key alone never switches encryption off.
  install({.remote_encrypt = false});
  applyLogKeyChanges();
  drain();
  log(kLogInfo, "[t] still coded");
  EXPECT_EQ(std::string::npos, fileBytes().find("still coded"));
}

}  // namespace
}  // namespace zorva::base
