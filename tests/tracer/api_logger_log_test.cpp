// The logger's lines through the real log service into the log file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log_test_support.h"
#include "tracer/api_descriptor.h"
#include "tracer/api_logger.h"
#include "tracer/api_param_hiding.h"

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

constexpr const char* kSig = "virtual void zorva::pyx::PyxClientImpl::publish(const char *, int)";

// A test's line sink: what the logger writes when one is installed.
class SinkLines : public IApiLogLineSink {
 public:
  void writeApiLine(int, const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// A usual plain-form line is formatted in place and handed to the log as it
// stands; a line that may hold a secret, one too long for the stack, and
// every line while a test sink is installed go the general way. Both ways
// must write the same text: each case runs once into the sink and once into
// the log service, with the same sequence numbers.
TEST_F(ApiLoggerLogFileTest, TheInPlaceLineIsTheLineTheGeneralPathWrites) {
  start();
  std::mutex mu;
  std::vector<std::string> logged;  // written on the log queue
  base::setInternalLogWriter([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    logged.push_back(line);
  });
  const int obj = 0;
  const std::string longValue(700, 'v');
  struct Case {
    const char* name;
    std::function<void()> call;
    // Where given, the text of the last line.
    const char* expected;
  };
  std::vector<std::string> edgeValues;
  // Around the end of the stack buffer, whatever the head's length.
  for (size_t n = 440; n < 480; ++n) edgeValues.push_back(std::string(n, 'e'));
  std::vector<Case> cases = {
      {"usual", [&] { ApiLogger a(kSig, &obj, "channel:%s, length:%llu", "room", 64ull); },
       "PyxClientImpl::publish(this:"},
      {"percent in a value", [&] { ApiLogger a(kSig, &obj, "name:%s", "50%d %s"); }, "name:50%d %s)"},
      {"secret", [&] { ApiLogger a(kSig, &obj, "token:%s, n:%d", "abcdef123", 1); },
       "token:a****3, n:1)"},
      {"secret name in any case", [&] { ApiLogger a(kSig, &obj, "userPassWord=%s", "hunter22"); },
       "userPassWord=h****2)"},
      {"escaped name", [&] { ApiLogger a(kSig, &obj, "{\"\\u0074oken\":\"%s\"}", "abcdef"); }, nullptr},
      {"too long for the stack", [&] { ApiLogger a(kSig, &obj, "v:%s", longValue.c_str()); }, nullptr},
      {"renders nothing", [&] { ApiLogger a(kSig, &obj, "%s", ""); }, ", void)"},
      {"no format", [&] { ApiLogger a(kSig, &obj, nullptr); }, ", void)"},
      {"null object",
       [&] { ApiLogger a(kSig, static_cast<const int*>(nullptr), "a:%d", 1); }, "(this:(nil), a:1)"},
      {"class form", [&] { ApiLogger a(kSig, "inner", &obj, "a:%d", 7); },
       "PyxClientImpl::publish->inner(this:"},
      {"nested",
       [&] {
         ApiLogger outer(kSig, &obj, "depth:%d", 0);
         ApiLogger inner(kSig, &obj, "depth:%d", 1);
       },
       "(00000001):   PyxClientImpl::publish(this:"},
  };
  for (const std::string& value : edgeValues) {
    cases.push_back({"at the stack's edge",
                     [&obj, &value] { ApiLogger a(kSig, &obj, "v:%s", value.c_str()); },
                     nullptr});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkLines sink;
    ApiLogger::resetForTest();
    ApiLogger::setLineSinkForTest(&sink);
    c.call();
    ApiLogger::setLineSinkForTest(nullptr);
    ApiLogger::resetForTest();
    c.call();
    drain();
    std::vector<std::string> got;
    {
      std::lock_guard<std::mutex> lock(mu);
      got = std::exchange(logged, {});
    }
    ASSERT_FALSE(sink.lines.empty());
    EXPECT_EQ(sink.lines, got);
    if (c.expected != nullptr) {
      EXPECT_NE(std::string::npos, got.back().find(c.expected)) << got.back();
    }
  }
  base::setInternalLogWriter({});
}

// The look that lets a line skip the masking: never false where masking
// would change the text.
TEST(ApiParamSecretLook, NeverMissesWhatTheMaskingWouldChange) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"channel:room, length:64", false},
      {"", false},
      {"uid:5, role:1", false},
      {"token:abc", true},
      {"TOKEN=abc", true},
      {"x_pwd:abc", true},
      {"appSecret:abc", true},
      {"salt=1", true},
      {"oauth:abc", true},
      {"credentials:abc", true},
      {"ticket:abc", true},
      {"encryptionKey:abc", true},
      {"\"pass\\u0077ord\":\"abc\"", true},
      {"{\"passwd\":\"abc\"}", true},
      {"monkey:1", true},  // a word inside a name is enough to look closer
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(expected, mayHoldSecret(text));
    if (!mayHoldSecret(text)) {
      EXPECT_EQ(text, maskSecretParams(text));
    }
  }
}

}  // namespace
}  // namespace zorva::tracer
