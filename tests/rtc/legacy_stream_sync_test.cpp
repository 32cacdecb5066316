#include "rtc/signaling/legacy_stream_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packet.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/signaling/vos_session_messages.h"

namespace zorva::rtc {
namespace {

struct SentSync {
  uint32_t cid;
  uint32_t uid;
  uint32_t version;
  std::string payload;
};

struct LegacySyncFixture {
  LegacyStreamSync sync{LegacyStreamSyncCall{[] { return 11u; }, [] { return 22u; },
                                             [] { return std::string("[t]"); },
                                             [](const std::string&) { return 5u; }}};
  std::vector<SentSync> sent;

  VosStreamStatusSync::PacketSender sender() {
    return [this](const ::commons::packet& p) {
      const auto& s = dynamic_cast<const protocol::VosSync&>(p);
      sent.push_back({s.cid, s.uid, s.sync, s.payload});
      return 0;
    };
  }
  void change(bool allAudio) {
    SubscriptionState state;
    state.subscribeAllAudio = allAudio;
    sync.update(state);
  }
};

TEST(LegacyStreamSync, AttachAfterLoginSendsNothingAtTheLoginVersion) {
  LegacySyncFixture f;
  f.change(true);
  f.change(false);
  std::string loginSnapshot;
  f.sync.statusDocument(loginSnapshot);  // the login carries version 2
  EXPECT_FALSE(loginSnapshot.empty());
  f.sync.start(f.sender());
  EXPECT_TRUE(f.sent.empty());
  // The next change goes out with its new version.
  f.change(true);
  ASSERT_EQ(1u, f.sent.size());
  EXPECT_EQ(3u, f.sent[0].version);
  EXPECT_EQ(11u, f.sent[0].cid);
  EXPECT_EQ(22u, f.sent[0].uid);
}

TEST(LegacyStreamSync, DetachedUpdatesSendNothingAndTheNextAttachSendsOnce) {
  LegacySyncFixture f;
  std::string loginSnapshot;
  f.sync.statusDocument(loginSnapshot);
  f.sync.start(f.sender());
  f.change(true);
  ASSERT_EQ(1u, f.sent.size());
  f.sync.start({});
  f.change(false);
  f.change(true);
  EXPECT_EQ(1u, f.sent.size());
  EXPECT_EQ(3u, f.sync.version());
  f.sync.start(f.sender());
  ASSERT_EQ(2u, f.sent.size());
  EXPECT_EQ(3u, f.sent[1].version);
  std::string current;
  f.sync.statusDocument(current);
  EXPECT_EQ(current, f.sent[1].payload);
}

TEST(LegacyStreamSync, ASenderThatDetachesWhileSendingIsSafe) {
  LegacySyncFixture f;
  f.change(true);
  f.sync.start([&](const ::commons::packet&) {
    f.sync.start({});
    return 0;
  });
  f.change(false);  // reports are off now
  std::string s;
  f.sync.statusDocument(s);
  EXPECT_EQ(2u, f.sync.version());
}

}  // namespace
}  // namespace zorva::rtc
