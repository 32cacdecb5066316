#include "base/log/log_writers.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/log/log.h"
#include "base/log/log_writer_interface.h"
#include "log_test_support.h"
#include "xpal/xpal.h"

namespace zorva::base {
namespace {

constexpr int64_t kTimeUs = testing::kTestWallMs * 1000 + 345678;  // 22:13:20.345

class Recorder : public commons::ILogWriter {
 public:
  int32_t write(int level, const char* message, uint16_t length) override {
    calls.emplace_back(level, std::string(message, length));
    return 0;
  }
  std::vector<std::pair<int, std::string>> calls;
};

class LogWritersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    LogEncryptionSettings::instance().resetForTest();
  }
};

TEST_F(LogWritersTest, UploadCacheFormAndLetters) {
  XpalRefPtr<UploadCacheLogWriter> cache(new UploadCacheLogWriter(0xFFFF, false));
  struct Case {
    int level;
    const char* letter;
  };
  for (const Case c :
       {Case{kLogApi, "A"}, Case{kLogUserApi, "A"}, Case{kLogCritical, "C"}, Case{kLogError, "E"},
        Case{kLogWarning, "W"}, Case{kLogInfo, "I"}, Case{kLogDebug, "D"}, Case{0x0100, "T"}}) {
    cache->write(c.level, 42, kTimeUs, "text");
    const auto lines = cache->take();
    ASSERT_EQ(1u, lines.size());
    const std::regex form(std::string(R"(\[2023-11-14 22:13:20 \d+  :345\]\[42\]\[)") + c.letter +
                          R"(\]:text)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  }
  const std::string own = "[2023-11-14 22:13:20 " + std::to_string(xpal_thread_self_id()) + "  :";
  cache->write(kLogInfo, 1, kTimeUs, "x");
  EXPECT_EQ(0u, cache->take()[0].find(own));
}

TEST_F(LogWritersTest, UploadCacheKeepsTheLast5000BetweenTakes) {
  XpalRefPtr<UploadCacheLogWriter> cache(new UploadCacheLogWriter(0xFFFF, false));
  for (int i = 1; i <= 5001; ++i) cache->write(kLogInfo, 1, kTimeUs, "n" + std::to_string(i));
  auto lines = cache->take();
  ASSERT_EQ(5000u, lines.size());
  EXPECT_NE(std::string::npos, lines.front().find("]:n2"));
  EXPECT_NE(std::string::npos, lines.back().find("]:n5001"));
  EXPECT_TRUE(cache->take().empty());
  cache->write(kLogInfo, 1, kTimeUs, "next");
  lines = cache->take();
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(cache->take().empty());
}

TEST_F(LogWritersTest, UploadCacheCutsLongLinesAndHonoursItsFilter) {
  XpalRefPtr<UploadCacheLogWriter> cache(new UploadCacheLogWriter(kLogError, false));
  cache->write(kLogInfo, 1, kTimeUs, "filtered");
  cache->write(kLogError, 1, kTimeUs, std::string(3000, 'y'));
  const auto lines = cache->take();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(UploadCacheLogWriter::kLineMaxLength, lines[0].size());
}

TEST_F(LogWritersTest, ExternalWriterLevelsAndCallback) {
  XpalRefPtr<ExternalLogWriter> ext(new ExternalLogWriter(0xFFFF, false));
  Recorder rec;
  std::vector<std::string> internal;
  ext->write(kLogApi, 1, kTimeUs, "before any writer");
  ext->setApplicationWriter(&rec);
  ext->setInternalCallback([&](const std::string& s) { internal.push_back(s); });
  ext->write(kLogApi, 1, kTimeUs, "api");
  ext->write(kLogUserApi, 1, kTimeUs, "userapi");
  ext->write(kLogDebug, 1, kTimeUs, "debug");
  ext->write(0x0100, 1, kTimeUs, "trace");
  ext->write(kLogWarning, 1, kTimeUs, "warning");
  const std::vector<std::pair<int, std::string>> expected = {
      {16, "api"}, {16, "userapi"}, {2, "warning"}};
  EXPECT_EQ(expected, rec.calls);
  EXPECT_EQ((std::vector<std::string>{"api", "userapi", "trace", "warning"}), internal);
}

TEST_F(LogWritersTest, ExternalWriterEncryptsAndCarriesTheSaltFirst) {
  XpalRefPtr<ExternalLogWriter> ext(new ExternalLogWriter(0xFFFF, true));
  Recorder rec;
  ext->setApplicationWriter(&rec);
  ext->write(kLogInfo, 1, kTimeUs, "first secret");
  ext->write(kLogInfo, 1, kTimeUs, "second secret");
  ASSERT_EQ(2u, rec.calls.size());
  EXPECT_TRUE(rec.calls[0].second[1] & 2);
  EXPECT_FALSE(rec.calls[1].second[1] & 2);
  EXPECT_EQ("first secretsecond secret",
            testing::decodeText(rec.calls[0].second + rec.calls[1].second));
}

TEST_F(LogWritersTest, LinesBeyond16BitLengthsArriveWhole) {
  for (bool encrypt : {false, true}) {
    XpalRefPtr<ExternalLogWriter> ext(new ExternalLogWriter(0xFFFF, encrypt));
    Recorder rec;
    ext->setApplicationWriter(&rec);
    std::string line(70000, 'q');
    line[0] = 'S';
    line.back() = 'E';
    ext->write(kLogError, 1, kTimeUs, line);
    ASSERT_GE(rec.calls.size(), 2u) << encrypt;
    std::string joined;
    for (const auto& [level, text] : rec.calls) {
      EXPECT_EQ(4, level);
      EXPECT_LE(text.size(), ExternalLogWriter::kMaxCallLength);
      joined += text;
    }
    EXPECT_EQ(line, encrypt ? testing::decodeText(joined) : joined) << encrypt;
  }
}

}  // namespace
}  // namespace zorva::base
