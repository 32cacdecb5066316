/*
 * Exercises the checks that judge a text before it replaces a parameter's value. Default writers
 * fill a store, later writes go through the store's string call, and a negative result must leave
 * the former text in place. Other tests register their own checks to follow the lifetime of the
 * stored callable, or call the integer adapter and the payload type predicate directly, without a
 * store.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "call_param_store.h"
#include "fakes/service_log_capture.h"
#include "rtc/audio_payload_types.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/params/call_params.h"

namespace zorva::rtc {
namespace {

using testing::CallParamStore;

class CallParameterChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(store_.handle(), 0);
    writeAudioParameterDefaults(store_.handle());
    writeVideoParameterDefaults(store_.handle());
    writeNetworkParameterDefaults(store_.handle());
    writeGeneralParameterDefaults(store_.handle());
  }
  CallParamStore store_;
};

// One write and its verdict. Several refused numbers would become legal if cut to fewer bits:
// 4294967297 is 2^32 + 1 and would turn into role 1, 4294967301 into 5, and -136 has the low byte
// 120, a supported payload type. They hold the rule that the range is judged on the full number.
struct CheckCase {
  const char* key;
  const char* text;
  bool accepted;
};

// Each case starts from the defaults; a refused write must leave them.
const CheckCase kCheckCases[] = {
    {"che.audio.use_media_volume_in_solo", "1", true},
    {"che.audio.use_media_volume_in_solo", "-1", true},
    {"che.audio.use_media_volume_in_headset", "0", true},
    {"che.audio.use_media_volume_in_audience", "1", true},
    {"che.audio.use_media_volume_in_solo", "2", false},
    {"che.audio.use_media_volume_in_solo", "-2", false},
    {"che.audio.use_media_volume_in_headset", "4294967295", false},
    {"rtc.client_role", "1", true},
    {"rtc.client_role", "0", false},
    {"rtc.client_role", "3", false},
    {"rtc.client_role", "4294967297", false},
    {"rtc.client_role", "-4294967295", false},
    {"rtc.client_role", "\"1\"", false},
    {"rtc.client_role", "1x", false},
    {"rtc.client_role", "[1]", false},
    {"rtc.client_role", "", false},
    {"rtc.channel_profile", "1", true},
    {"rtc.channel_profile", "2", false},
    {"rtc.channel_profile", "true", false},
    {"che.audio.fec", "[5,4]", true},
    {"che.audio.fec", "[5,0]", true},
    {"che.audio.rsfec", " [ 2 , 1 ] ", true},
    {"che.audio.fec", "[5,5]", false},
    {"che.audio.fec", "[5,-1]", false},
    {"che.audio.fec", "[5]", false},
    {"che.audio.fec", "[5,4,3]", false},
    {"che.audio.fec", "x", false},
    {"che.audio.fec", "\"x\"", false},
    {"che.audio.fec", "[[5],4]", false},
    {"che.audio.fec", "[\"5\",4]", false},
    {"che.audio.fec", "[4294967301,4]", false},
    {"che.audio.rsfec", "{\"a\":5,\"b\":4}", false},
    {"che.audio.rsfec", "[5,4]]", false},
    {"che.audio.custom_payload_type", "120", true},
    {"che.audio.custom_payload_type", "0", true},
    {"che.audio.custom_payload_type", "254", false},
    {"che.audio.custom_payload_type", "\"120\"", false},
    {"che.audio.custom_payload_type", "-136", false},
};

TEST_F(CallParameterChecks, WritesAreJudgedAndRefusalsKeepTheOldValue) {
  for (const auto& c : kCheckCases) {
    SCOPED_TRACE(std::string(c.key) + " <- '" + c.text + "'");
    // A new store for each case keeps an accepted value from becoming the old value of the next
    // case. The fixture's store_ is not used here.
    CallParamStore fresh;
    writeAudioParameterDefaults(fresh.handle());
    writeGeneralParameterDefaults(fresh.handle());
    // A key in the table needs a default from one of the two writers above. Without it this would
    // be "(none)" while the later read gives no value, and a refusal case would fail.
    const std::string before = fresh.text(c.key).value_or("(none)");
    const int rc = fresh.write(c.key, c.text);
    if (c.accepted) {
      EXPECT_GE(rc, 0);
      // The text is kept as it was written, not normalised: " [ 2 , 1 ] " comes back with its
      // spaces.
      EXPECT_EQ(c.text, fresh.text(c.key));
    } else {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(before, fresh.text(c.key));
    }
  }
}

// The store itself does not judge types or ranges, so a key without a check takes a quoted string
// even where its typed setter would write true or false.
TEST_F(CallParameterChecks, UncheckedKeysTakeAnyText) {
  EXPECT_GE(store_.write("rtc.audience_latency_level", "7"), 0);
  EXPECT_GE(store_.write("che.audio.mute_me", "\"yes\""), 0);
  EXPECT_EQ("\"yes\"", store_.text("che.audio.mute_me"));
}

// The number 1 is a legal role as text, yet an integer value is refused because of its kind. The
// default "2" survives.
TEST_F(CallParameterChecks, DescriptorThatIsNotTextIsRefused) {
  EXPECT_LT(xpal_value_set_int(store_.handle(), "rtc.client_role", 0, 1), 0);
  EXPECT_EQ("2", store_.text("rtc.client_role"));
}

// The default 254 is a value that the key's own check refuses. It can stand as long as nothing
// replaces it, but after 120 has been accepted a write of 254 cannot bring it back.
TEST_F(CallParameterChecks, PayloadTypeDefaultStaysWhileANew254IsRefused) {
  EXPECT_EQ("254", store_.text("che.audio.custom_payload_type"));
  EXPECT_LT(store_.write("che.audio.custom_payload_type", "254"), 0);
  EXPECT_EQ("254", store_.text("che.audio.custom_payload_type"));
  EXPECT_GE(store_.write("che.audio.custom_payload_type", "120"), 0);
  EXPECT_EQ(120, kCheAudioCustomPayloadType.read(store_.handle()));
  EXPECT_LT(store_.write("che.audio.custom_payload_type", "254"), 0);
  EXPECT_EQ(120, kCheAudioCustomPayloadType.read(store_.handle()));
}

TEST_F(CallParameterChecks, RefusalsLogOnlyWhereTheKeySays) {
  zorva::testing::ServiceLogCapture logs;
  logs.clear();
  EXPECT_LT(store_.write("che.audio.use_media_volume_in_solo", "2"), 0);
  EXPECT_EQ(1, logs.count("The value set by the use_media_volume_in_solo is invalid"));
  EXPECT_LT(store_.write("che.audio.use_media_volume_in_headset", "-2"), 0);
  EXPECT_EQ(1, logs.count("The value set by the use_media_volume_in_headset is invalid"));
  EXPECT_LT(store_.write("che.audio.custom_payload_type", "7"), 0);
  EXPECT_EQ(1, logs.count("custom audio payload type fail, payload type: 7 is not supported"));
  // Taken after the three logging refusals, so that comparing totals catches a new line of
  // whatever wording.
  const size_t logged = logs.lines().size();
  // Shape errors never reach the key's check, and these keys log nothing.
  EXPECT_LT(store_.write("che.audio.use_media_volume_in_solo", "\"2\""), 0);
  EXPECT_LT(store_.write("rtc.client_role", "3"), 0);
  EXPECT_LT(store_.write("rtc.channel_profile", "2"), 0);
  EXPECT_LT(store_.write("che.audio.fec", "[5,5]"), 0);
  EXPECT_EQ(logged, logs.lines().size());
}

TEST_F(CallParameterChecks, RegistrationCopyIsFreedOnFailureAndWithTheStore) {
  auto probe = std::make_shared<int>(0);
  // The lambda holds probe by value, so each living copy of the callable adds one to its use
  // count: 2 with this local alone, 3 while a registration keeps its own copy.
  const auto check = [probe](const commons::JsonValue&) { return false; };

  // A store that does not exist: nothing registered, the copy freed at once.
  EXPECT_EQ(0u, registerParameterCheck(987654321, "rtc.test.key", check));
  EXPECT_EQ(2, probe.use_count());  // `probe` and `check`
  EXPECT_EQ(0u, registerParameterCheck(store_.handle(), "", check));
  EXPECT_EQ(0u, registerParameterCheck(store_.handle(), "rtc.test.key", nullptr));
  EXPECT_EQ(2, probe.use_count());
  // This check would refuse everything, so an accepted write proves that neither of the failed
  // registrations on this store left anything behind.
  EXPECT_GE(store_.write("rtc.test.key", "1"), 0);

  {
    CallParamStore other;
    EXPECT_NE(0u, registerParameterCheck(other.handle(), "rtc.test.key", check));
    EXPECT_EQ(3, probe.use_count());
    EXPECT_LT(other.write("rtc.test.key", "1"), 0);
  }
  // Removing the store dropped the registration and its copy.
  EXPECT_EQ(2, probe.use_count());
}

// The callback returns 0 to accept. It must not run for a value that does not fit int32 or is no
// number, which is why calls stays at 2 through the five refusals. Fractions are cut toward zero
// before the callback sees them, 1.9 arriving as 1.
TEST_F(CallParameterChecks, IntChecksSeeOnlyInt32Numbers) {
  int calls = 0;
  int32_t seen = 0;
  const ParameterValueCheck check = makeIntParameterCheck([&](int32_t v) {
    ++calls;
    seen = v;
    return 0;
  });
  EXPECT_TRUE(check(commons::JsonValue("-2147483648")));
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the minimum cannot
  // be spelled as a plain int literal.
  EXPECT_EQ(-2147483647 - 1, seen);
  EXPECT_TRUE(check(commons::JsonValue("1.9")));
  EXPECT_EQ(1, seen);
  EXPECT_EQ(2, calls);
  EXPECT_FALSE(check(commons::JsonValue("2147483648")));
  EXPECT_FALSE(check(commons::JsonValue("-2147483649")));
  EXPECT_FALSE(check(commons::JsonValue("1e300")));
  EXPECT_FALSE(check(commons::JsonValue("null")));
  EXPECT_FALSE(check(commons::JsonValue()));
  EXPECT_EQ(2, calls);
  // A null callback yields a check that tests false, so a caller can notice it before registering.
  EXPECT_FALSE(makeIntParameterCheck(nullptr));
  EXPECT_FALSE(makeIntPairParameterCheck(nullptr));
}

TEST(CallParameterPayloadTypes, ExactlyTheVoiceEngineTypes) {
  const std::set<uint32_t> supported = {0,  8,  9,  13, 68, 69, 72, 73,  74,  75,  77,  78,
                                        79, 80, 82, 83, 85, 90, 98, 99, 100, 120, 121, 122};
  for (uint32_t pt = 0; pt < 300; ++pt) {
    EXPECT_EQ(supported.count(pt) == 1, isSupportedAudioPayloadType(pt)) << pt;
  }
  EXPECT_FALSE(isSupportedAudioPayloadType(0xFFFFFFFFu));
  // 376 has the low byte 120, which is supported; the predicate must compare the whole number and
  // not a narrowed one. The loop above stops at 299 and does not reach it.
  EXPECT_FALSE(isSupportedAudioPayloadType(256 + 120));
}

}  // namespace
}  // namespace zorva::rtc
