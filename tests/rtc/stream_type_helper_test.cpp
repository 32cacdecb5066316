/*
 * Checks how StreamTypeHelper turns a SubscriptionState into JSON text and when it sends that
 * text. The text holds the default flags and a list of users whose flags differ, each as a uid and
 * the low byte of the flag word. Every subscription change raises a sync version, even while
 * sending is disabled, and the version reported by the server decides whether a resend is due. A
 * fixture records each send, so tests can compare version and text directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rtc/call/stream_type_helper.h"
#include "rtc/call/subscription_manager.h"

namespace zorva::rtc {
namespace {

// Users "1234" etc. resolve to their number; "x..." to 0.
uint32_t streamTypeTestResolve(const std::string& id) {
  // The digit test comes first because std::stoul throws when it finds no number to convert.
  if (id.empty() || id[0] < '0' || id[0] > '9') return 0;
  return static_cast<uint32_t>(std::stoul(id));
}

// The sender lambda captures this, so a fixture must stay where it was built. The sent list is
// declared before the helper and therefore outlives it.
struct StreamTypeFixture {
  std::vector<std::pair<uint32_t, std::string>> sent;
  StreamTypeHelper helper{[this](uint32_t v, const std::string& t) { sent.emplace_back(v, t); },
                          &streamTypeTestResolve};
};

// Audio on for everyone: the default flags are 1.
SubscriptionState streamTypeAudioState() {
  // The video device is on but subscribeAllVideo stays off, so no video bit joins the audio bit.
  SubscriptionState state;
  state.audioDeviceEnabled = true;
  state.videoDeviceEnabled = true;
  state.subscribeAllAudio = true;
  return state;
}

TEST(StreamTypeHelper, TextsAreExact) {
  StreamTypeFixture f;
  SubscriptionState state = streamTypeAudioState();
  f.helper.onSubscriptionChanged(state);
  // The second member of the pair is false while the text has no peers and true once it has some,
  // as below.
  EXPECT_EQ(std::make_pair(std::string(R"({"streamType":1})"), false), f.helper.serialize());

  // Audio is 1 and the high video stream is 4, giving the 5 in [1234,5]. Framerate level 3 adds no
  // bits.
  UserSubscription high;
  high.audioSubscribed = true;
  high.videoSubscribed = true;
  high.streamType = 0;
  high.framerateLevel = 3;
  state.users["1234"] = high;
  // Its word is 0x401: bit 8 + 2 for data stream 2, and 1 for audio. The low byte equals the
  // default of 1, so the user is left out.
  UserSubscription data_only;  // differs only in data bits: same low byte
  data_only.audioSubscribed = true;
  data_only.dataStreams.set(2);
  state.users["77"] = data_only;
  f.helper.onSubscriptionChanged(state);
  EXPECT_EQ(std::make_pair(std::string(R"({"streamType":1,"peers":[[1234,5]]})"), true),
            f.helper.serialize());
}

TEST(StreamTypeHelper, SixtyUsersListedTenFirstThenFortyInIdOrder) {
  StreamTypeFixture f;
  SubscriptionState state = streamTypeAudioState();
  UserSubscription muted;  // audio off: flags 0
  for (int i = 0; i < 50; ++i) state.users[std::to_string(1000 + i)] = muted;
  UserSubscription listed = muted;
  // The flags are 0 either way; being on a list is what moves these ten ahead of users with lower
  // ids.
  listed.audioBlocked = true;
  for (int i = 0; i < 10; ++i) state.users[std::to_string(5000 + i)] = listed;
  state.users["x-unknown"] = muted;  // resolves to 0: left out
  f.helper.onSubscriptionChanged(state);
  const std::string text = f.helper.serialize().first;
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(std::string::npos, text.find("[" + std::to_string(5000 + i) + ",0]")) << i;
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_NE(std::string::npos, text.find("[" + std::to_string(1000 + i) + ",0]")) << i;
  }
  // Fifty entries is the cap: ten listed users leave room for 1000 to 1039, so 1040 is the first
  // to drop out.
  EXPECT_EQ(std::string::npos, text.find("[1040,"));
  size_t peers = 0;
  for (size_t pos = text.find("],["); pos != std::string::npos; pos = text.find("],[", pos + 1)) {
    ++peers;
  }
  EXPECT_EQ(49u, peers);  // 50 entries, 49 separators
}

TEST(StreamTypeHelper, ExtraPeerRules) {
  StreamTypeFixture f;
  SubscriptionState state = streamTypeAudioState();
  UserSubscription muted;
  state.users["10"] = muted;
  f.helper.onSubscriptionChanged(state);
  f.helper.setExtraPeerFlags(10, 5);  // uid already present: the user's value stays
  EXPECT_EQ(R"({"streamType":1,"peers":[[10,0]]})", f.helper.serialize().first);
  // Replaces the earlier extra peer, of which one is held at a time. Unlike a user, it is written
  // even when its flags match the default.
  f.helper.setExtraPeerFlags(3, 1);  // equal to the default flags, still listed
  EXPECT_EQ(R"({"streamType":1,"peers":[[3,1],[10,0]]})", f.helper.serialize().first);

  // On top of a full table it is a 51st entry.
  for (int i = 0; i < 60; ++i) state.users[std::to_string(100 + i)] = muted;
  f.helper.onSubscriptionChanged(state);
  f.helper.setExtraPeerFlags(1, 5);
  const std::string text = f.helper.serialize().first;
  EXPECT_EQ(0u, text.find(R"({"streamType":1,"peers":[[1,5],)"));
}

TEST(StreamTypeHelper, AcknowledgedVersions) {
  // If the server is ahead, the helper jumps to one past the server's version and sends: 3 against
  // 7 gives 8. If the server is behind, it resends under its own version. Equal versions send
  // nothing. One past 0xFFFFFFFF wraps to 0, which is still sent.
  struct Case {
    uint32_t version;
    uint32_t acknowledged;
    uint32_t after;
    bool sent;
  };
  const Case cases[] = {{3, 7, 8, true},   {9, 7, 9, true},         {7, 7, 7, false},
                        {0, 0, 0, false},  {5, 0xFFFFFFFFu, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " vs " + std::to_string(c.acknowledged));
    StreamTypeFixture f;
    // Each change made while disabled raises the version by one without sending, so the send
    // counted below comes from the server's version alone.
    for (uint32_t i = 0; i < c.version; ++i) f.helper.onSubscriptionChanged({});
    f.helper.setEnabled(true);
    f.helper.onServerSyncVersion(c.acknowledged);
    EXPECT_EQ(c.after, f.helper.getSyncVersion());
    ASSERT_EQ(c.sent ? 1u : 0u, f.sent.size());
    if (c.sent) {
      EXPECT_EQ(c.after, f.sent[0].first);
    }
  }
}

TEST(StreamTypeHelper, DisabledChangesRaiseTheVersionAndSendNothing) {
  StreamTypeFixture f;
  f.helper.onSubscriptionChanged(streamTypeAudioState());
  f.helper.onSubscriptionChanged(streamTypeAudioState());
  EXPECT_EQ(2u, f.helper.getSyncVersion());
  // Version 0 is behind 2 and would call for a resend, but the helper is disabled. Enabling it
  // later does not make up for that; the next change sends, under version 3.
  f.helper.onServerSyncVersion(0);
  EXPECT_TRUE(f.sent.empty());
  f.helper.setEnabled(true);
  EXPECT_TRUE(f.sent.empty());
  f.helper.onSubscriptionChanged(streamTypeAudioState());
  ASSERT_EQ(1u, f.sent.size());
  EXPECT_EQ(3u, f.sent[0].first);
  EXPECT_EQ(R"({"streamType":1})", f.sent[0].second);
}

TEST(StreamTypeHelper, FollowsTheManagerAsItsObserver) {
  auto f = std::make_shared<StreamTypeFixture>();
  // Shares ownership of the whole fixture while pointing at its helper member, since setObserver
  // takes a shared pointer and the helper is not allocated on its own.
  std::shared_ptr<StreamTypeHelper> helper(f, &f->helper);
  SubscriptionManager m(50);
  m.setAudioDeviceEnabled(true);
  m.setSubscribeAllAudio(true);
  // Enabled before setObserver, which hands over the current state at once and so causes the first
  // send.
  helper->setEnabled(true);
  m.setObserver(helper);
  ASSERT_EQ(1u, f->sent.size());
  EXPECT_EQ(R"({"streamType":1})", f->sent[0].second);
  m.notifyExtraPeer(42, 5);
  EXPECT_EQ(R"({"streamType":1,"peers":[[42,5]]})", helper->serialize().first);
}

}  // namespace
}  // namespace zorva::rtc
