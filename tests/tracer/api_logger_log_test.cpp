// The logger's lines through the real log service into the log file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log_test_support.h"
#include "tracer/api_descriptor.h"
#include "tracer/api_logger.h"

namespace zorva::tracer {
namespace {

class ApiLoggerLogFileTest : public base::testing::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    ApiLogger::resetForTest();
    ApiDescriptorTable::setInstanceForTest(&table_);
  }
  void TearDown() override {
    ApiDescriptorTable::setInstanceForTest(nullptr);
    ApiLogger::resetForTest();
    LogFixture::TearDown();
  }

  const ApiDescriptorTable table_{{
      {1,
       {{7,
         0,
         "joinChannel",
         {"CHANNEL", ""},
         "{\"token\":\"%s\", \"channelId\":\"%s\", \"uid\":%u}",
         "token",
         ""}}},
  }};
};

TEST_F(ApiLoggerLogFileTest, CallLinesReachTheFileWithoutSecrets) {
  start();
  const int obj = 0;
  const char* kToken = "007eJxTYPi9ZXs3cr3t";
  {
    ApiLogger call("virtual int zorva::rtc::LocalUserImpl::publish(int)", &obj,
                   "token:%s, track:%d", kToken, 2);
    ApiLogger join("virtual int zorva::rtc::RtcEngine::joinChannel(const char *)", 0, 0, "s", &obj,
                   1, 7, kToken, "room", 5u);
  }
  const std::string text = fileBytes();
  EXPECT_EQ(std::string::npos, text.find(kToken));
  const std::vector<std::string> lines = base::testing::splitLines(text);
  auto has = [&](const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(has("(00000000): LocalUserImpl::publish(this:")) << text;
  EXPECT_TRUE(has(", token:0****t, track:2)")) << text;
  EXPECT_TRUE(has("(00000001):   RtcEngine::joinChannel(this:")) << text;
  EXPECT_TRUE(has("{\"token\":\"0****t\", \"channelId\":\"room\", \"uid\":5})")) << text;
}

}  // namespace
}  // namespace zorva::tracer
