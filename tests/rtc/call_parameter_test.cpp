/*
 * Tests the parameter object that a call context owns and shares with the application. Its setters
 * have two effects, a JSON text in the connection's store and in most cases a member kept in the
 * object, and the tests look at both after a call through the harness. The rest covers refusals by
 * error code, which must not leave half a change behind, and the reference count that lets the
 * object outlive its context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "call_harness.h"
#include "commons/json_value.h"
#include "rtc/call/call_parameter.h"

namespace zorva::rtc {
namespace {

using testing::CallHarness;

// The id must be unknown before the harness exists, so no other harness for connection 3 may be
// alive at that point. Afterwards the manager, the harness and the parameter object must all name
// the same store handle; with two different ones, a setter would write where nobody reads.
TEST(CallParameter, ConnectionStorePath) {
  EXPECT_EQ("/uw/pyx/config/conn3", connConfigPath(3));
  EXPECT_EQ(nullptr, ParameterVfsIdManager::instance().getVfsId(3));
  CallHarness h({.connectionId = 3});
  auto id = ParameterVfsIdManager::instance().getVfsId(3);
  ASSERT_NE(nullptr, id);
  EXPECT_EQ(h.store().handle(), id->id);
  EXPECT_EQ(h.store().handle(), h.context->getCallParameters().storeHandle());
}

// One setter with both of its effects: the raw text expected under the key, and a predicate on the
// object's own member. The stream type case has a predicate that is simply true, so for it only
// the stored text is checked.
struct CallParameterSetterCase {
  const char* name;
  std::function<int(Call_Parameter&)> set;
  const char* key;
  const char* text;
  std::function<bool(const Call_Parameter&)> member;
};

TEST(CallParameter, SettersWriteTheStoreAndKeepTheirMember) {
  const CallParameterSetterCase cases[] = {
      {"profile", [](Call_Parameter& p) { return p.setChannelProfile(1); }, "rtc.channel_profile",
       "1", [](const Call_Parameter& p) { return p.channelProfile() == 1; }},
      {"role", [](Call_Parameter& p) { return p.setClientRole(1); }, "rtc.client_role", "1",
       [](const Call_Parameter& p) { return p.clientRole() == 1; }},
      {"type", [](Call_Parameter& p) { return p.setClientType(3); }, "rtc.client_type", "3",
       [](const Call_Parameter& p) { return p.clientType() == 3; }},
      {"latency", [](Call_Parameter& p) { return p.setAudienceLatencyLevel(1); },
       "rtc.audience_latency_level", "1",
       [](const Call_Parameter& p) { return p.audienceLatencyLevel() == 1; }},
      {"audio", [](Call_Parameter& p) { return p.setAudioEnabled(false); }, "che.audio.enabled",
       "false", [](const Call_Parameter& p) { return !p.audioEnabled(); }},
      {"video", [](Call_Parameter& p) { return p.setVideoEnabled(true); }, "rtc.video.enabled",
       "true", [](const Call_Parameter& p) { return p.videoEnabled(); }},
      {"audioMute", [](Call_Parameter& p) { return p.setAudioMuteMe(true); }, "che.audio.mute_me",
       "true", [](const Call_Parameter& p) { return p.audioMuteMe(); }},
      {"videoMute", [](Call_Parameter& p) { return p.setVideoMuteMe(true); }, "rtc.video.mute_me",
       "true", [](const Call_Parameter& p) { return p.videoMuteMe(); }},
      {"streamType", [](Call_Parameter& p) { return p.setRemoteDefaultVideoStreamType(1); },
       "rtc.video.set_remote_default_video_stream_type", "1",
       [](const Call_Parameter&) { return true; }},
      {"paused", [](Call_Parameter& p) { return p.setAudioPaused(true); }, "che.audio.paused",
       "true", [](const Call_Parameter& p) { return p.audioPaused(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case, so that no setter's result can come from an earlier one.
    CallHarness h;
    Call_Parameter& p = h.context->getCallParameters();
    EXPECT_EQ(0, c.set(p));
    EXPECT_EQ(std::optional<std::string>(c.text), h.store().text(c.key));
    EXPECT_TRUE(c.member(p));
  }
}

TEST(CallParameter, VosListAndLastmileDocumentsAreBuiltAsJson) {
  CallHarness h;
  Call_Parameter& p = h.context->getCallParameters();
  EXPECT_EQ(0, p.setVosList("10.0.0.1", 4000));
  EXPECT_EQ(std::optional<std::string>(R"(["10.0.0.1:4000"])"), h.store().text("rtc.vos_list"));
  // A quote in the address stays inside the one string element.
  EXPECT_EQ(0, p.setVosList("a\",\"b", 1));
  // Parsing the stored text again shows that the address could not break out of its string. Pasted
  // in unescaped, a","b with port 1 would have given the two elements "a" and "b:1" instead of
  // one.
  commons::JsonValue list(*h.store().text("rtc.vos_list"));
  ASSERT_TRUE(list.isArray());
  EXPECT_EQ(1, list.arraySize());
  EXPECT_STREQ("a\",\"b:1", list.getStringAt(0, ""));
  EXPECT_EQ(-2, p.setVosList(nullptr, 1));

  EXPECT_EQ(0, p.startLastmileProbeTest({true, false, 500000, 0}));
  commons::JsonValue started(*h.store().text("rtc.lastmile_probe_test"));
  EXPECT_TRUE(started.getBool("enable", false));
  EXPECT_TRUE(started.getBool("probeUplink", false));
  EXPECT_EQ(500000u, started.getUint("expectedUplinkBitrate", 0));
  EXPECT_EQ(0, p.stopLastmileProbeTest());
  commons::JsonValue stopped(*h.store().text("rtc.lastmile_probe_test"));
  // Each fallback is the opposite of the expected value, so a member missing from the document
  // fails the test. Stopping must therefore write a whole document with its switches off and its
  // bitrate at 0, not just clear the key.
  EXPECT_FALSE(stopped.getBool("enable", true));
  EXPECT_FALSE(stopped.getBool("probeUplink", true));
  EXPECT_EQ(0u, stopped.getUint("expectedUplinkBitrate", 1));
}

// The two directions want different JSON: setting takes an object of keys and values, so an array
// is turned down with -2, while getting takes an array of key names. The result is an object under
// the same names.
TEST(CallParameter, SetAndGetParametersCheckTheirInput) {
  CallHarness h;
  Call_Parameter& p = h.context->getCallParameters();
  EXPECT_EQ(-2, p.setParameters(nullptr, 50));
  EXPECT_EQ(-2, p.setParameters("{not json", 50));
  EXPECT_EQ(-2, p.setParameters("[1,2]", 50));
  EXPECT_EQ(0, p.setParameters(R"({"rtc.client_type":2})", 50));
  EXPECT_EQ(std::optional<std::string>("2"), h.store().text("rtc.client_type"));
  commons::JsonValue out;
  EXPECT_EQ(-2, p.getParameters(nullptr, out));
  EXPECT_EQ(-2, p.getParameters("", out));
  EXPECT_EQ(0, p.getParameters(R"(["rtc.client_type"])", out));
  EXPECT_EQ(2, out.getInt("rtc.client_type", 0));
}

// Leaves the salt and the datastream switch as the struct initialises them, which is what the
// refusals for modes 7 and 8 depend on.
EncryptionSettings callParameterKey(int mode, const char* key) {
  EncryptionSettings c;
  c.encryptionMode = mode;
  c.encryptionKey = key;
  return c;
}

// Two kinds of refusal are told apart: -4 for a mode outside the known ones, here 0 and 9, and -2
// for a known mode whose key is empty or, with 7 and 8, whose salt was not filled in. Checks come
// before writes, so the stored mode and the kept salt are unchanged after each group of refusals.
TEST(CallParameter, EncryptionChecksModeKeyAndSalt) {
  CallHarness h;
  Call_Parameter& p = h.context->getCallParameters();
  const auto mode = [&] { return h.store().text("rtc.channel.encryption.mode"); };
  const auto before = mode();
  EXPECT_EQ(-4, p.setEncryption(true, callParameterKey(9, "k")));
  EXPECT_EQ(-4, p.setEncryption(true, callParameterKey(0, "k")));
  EXPECT_EQ(before, mode());
  EXPECT_EQ(-2, p.setEncryption(true, callParameterKey(5, "")));
  EXPECT_EQ(-2, p.setEncryption(true, callParameterKey(7, "k")));
  EXPECT_EQ(-2, p.setEncryption(true, callParameterKey(8, "k")));
  EXPECT_TRUE(p.kdfSalt().empty());
  EXPECT_EQ(before, mode());

  EncryptionSettings salted = callParameterKey(7, "secret-key");
  // Only the last of the 32 bytes is set, so a check that looked at just the beginning of the salt
  // would refuse this one.
  salted.encryptionKdfSalt[31] = 1;
  salted.datastreamEncryptionEnabled = true;
  EXPECT_EQ(0, p.setEncryption(true, salted));
  EXPECT_EQ(std::optional<std::string>("\"aes-128-gcm-2\""), mode());
  EXPECT_EQ(std::optional<std::string>("true"),
            h.store().text("rtc.use_datastream_encryption_enabled"));
  EXPECT_EQ(std::optional<std::string>("\"secret-key\""), h.store().text("rtc.encryption.master_key"));
  EXPECT_EQ(32u, p.kdfSalt().size());

  // Switching off stores an empty JSON string as the mode instead of removing the key, and drops
  // the kept salt even though the settings passed in still carry one.
  EXPECT_EQ(0, p.setEncryption(false, salted));
  EXPECT_EQ(std::optional<std::string>("\"\""), mode());
  EXPECT_TRUE(p.kdfSalt().empty());
}

// Once a join has succeeded, encryption can be neither switched off nor set: both calls return -5.
// It has to be configured before joining.
TEST(CallParameter, DisabledEncryptionDuringACallIsRefused) {
  CallHarness h;
  auto cmd = CallHarness::command();
  ASSERT_EQ(0, h.context->joinChannel(cmd));
  EXPECT_EQ(-5, h.context->getCallParameters().setEncryption(false, callParameterKey(1, "k")));
  EXPECT_EQ(-5, h.context->getCallParameters().setEncryption(true, callParameterKey(1, "k")));
}

TEST(CallParameter, ApplicationReleaseDoesNotDeleteItUnderTheContext) {
  CallHarness h;
  Call_Parameter& p = h.context->getCallParameters();
  p.addRef();
  // The returned count of 1 is the context's own reference, so this release must not delete the
  // object.
  EXPECT_EQ(1, p.releaseRef());
  // Still alive and usable by the call context.
  EXPECT_EQ(0, h.context->getCallParameters().setClientType(2));
  // An application reference outlives the context: the object answers
  // without it.
  p.addRef();
  // From here the reference taken just above is the only one left. The object may be used until
  // the final release returns 0, and p must not be touched after that.
  h.context.reset();
  EXPECT_EQ(-7, p.setEncryption(true, callParameterKey(1, "k")));
  EXPECT_EQ(0, p.releaseRef());
}

}  // namespace
}  // namespace zorva::rtc
