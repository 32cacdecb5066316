#include "rtc/network_quality/user_stream_status.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <unordered_set>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/network_quality/stream_status_messages.h"

namespace zorva::rtc {
namespace {

using protocol::UserStreamStatusEntry;
using protocol::UserStreamStatusFull;
using protocol::UserStreamStatusInc;
using protocol::VosUserRef;

// What a sync sent, in order.
struct UssSent {
  std::vector<UserStreamStatusFull> fulls;
  std::vector<UserStreamStatusInc> incs;
  std::vector<uint16_t> uris;
};

struct UssFixtureOptions {
  uint64_t limit = 50;
  // Accounts named in the messages; others go by uid only.
  std::map<std::string, uint32_t> uids = {{"alice", 7}, {"bob", 8}, {"carol", 9}};
  std::vector<std::string> namedAccounts = {"alice", "carol"};
};

struct UssFixture {
  explicit UssFixture(UssFixtureOptions o = {})
      : options(std::move(o)), sync(options.limit, [this](const std::string& account) {
          VosUserRef ref;
          auto it = options.uids.find(account);
          ref.uid = it == options.uids.end() ? 0 : it->second;
          for (const auto& named : options.namedAccounts) {
            if (named == account) ref.account = account;
          }
          return ref;
        }) {}

  IStreamStatusReporter::PacketSender sender() {
    return [this](const ::commons::packet& p) {
      sent.uris.push_back(p.uri());
      if (const auto* full = dynamic_cast<const UserStreamStatusFull*>(&p)) sent.fulls.push_back(*full);
      if (const auto* inc = dynamic_cast<const UserStreamStatusInc*>(&p)) sent.incs.push_back(*inc);
      return 0;
    };
  }

  UssFixtureOptions options;
  UserStreamStatus sync;
  UssSent sent;
};

// Audio of everybody wanted with the device on: default status 1.
SubscriptionState ussAudioForAll() {
  SubscriptionState state;
  state.subscribeAllAudio = true;
  state.audioDeviceEnabled = true;
  return state;
}

UserSubscription ussBlockedAudio() {
  UserSubscription u;
  u.audioBlocked = true;
  return u;
}

UserSubscription ussWithDataStream(int id) {
  UserSubscription u;
  u.dataStreams.set(static_cast<size_t>(id));
  return u;
}

TEST(UserStreamStatus, TheFirstStartSendsAFullStatusWithVersionOneAndVersionsNeverReset) {
  UssFixture f;
  f.sync.update(ussAudioForAll());  // stopped: only recorded
  EXPECT_TRUE(f.sent.uris.empty());
  EXPECT_EQ(0u, f.sync.version());
  f.sync.start(f.sender());
  ASSERT_EQ(1u, f.sent.fulls.size());
  EXPECT_EQ(1u, f.sent.fulls[0].version);
  EXPECT_EQ(1u, f.sent.fulls[0].defaultStatus);
  EXPECT_TRUE(f.sent.fulls[0].entries.empty());
  // Stopped and started again: the next version, in a full status again.
  f.sync.start({});
  f.sync.update(SubscriptionState{});
  f.sync.start(f.sender());
  ASSERT_EQ(2u, f.sent.fulls.size());
  EXPECT_EQ(2u, f.sent.fulls[1].version);
  EXPECT_EQ(0u, f.sent.fulls[1].defaultStatus);
  EXPECT_TRUE(f.sent.incs.empty());
  std::string doc = "untouched";
  EXPECT_FALSE(f.sync.statusDocument(doc));
  EXPECT_EQ("untouched", doc);
}

TEST(UserStreamStatus, AnUpdateThatChangesNoWordSendsNothing) {
  UssFixture f;
  SubscriptionState state = ussAudioForAll();
  state.users["bob"] = ussBlockedAudio();
  f.sync.update(state);
  f.sync.start(f.sender());
  f.sent = {};
  f.sync.update(state);
  // A changed entry whose word stays the same is no change either.
  state.users["bob"].audioSubscribed = true;
  f.sync.update(state);
  EXPECT_TRUE(f.sent.uris.empty());
  EXPECT_EQ(1u, f.sync.version());
}

TEST(UserStreamStatus, APeerAtTheDefaultIsNeverListed) {
  UssFixture f;
  SubscriptionState state = ussAudioForAll();
  UserSubscription same;
  same.audioSubscribed = true;  // wanted, as the default says
  state.users["alice"] = same;
  state.users["bob"] = ussBlockedAudio();
  f.sync.update(state);
  f.sync.start(f.sender());
  ASSERT_EQ(1u, f.sent.fulls.size());
  EXPECT_EQ((std::vector<UserStreamStatusEntry>{{8, "", 0}}), f.sent.fulls[0].entries);
  // The default changing to the peer's word unlists it without naming it.
  state.subscribeAllAudio = false;
  f.sync.update(state);
  ASSERT_EQ(1u, f.sent.incs.size());
  EXPECT_EQ(0u, f.sent.incs[0].defaultStatus);
  EXPECT_EQ((std::vector<VosUserRef>{{8, ""}}), f.sent.incs[0].deleted);
  EXPECT_EQ((std::vector<UserStreamStatusEntry>{{7, "alice", 1}}), f.sent.incs[0].modified);
}

TEST(UserStreamStatus, BeyondTheLimitTheFirstPeerWithoutAnExplicitChoiceIsLeftOut) {
  testing::ServiceLogCapture log;
  UssFixture f;
  SubscriptionState state;
  UserSubscription chosen = ussWithDataStream(0);
  chosen.audioAllowed = true;  // an explicit choice: kept while others can go
  state.users["p00"] = chosen;
  char name[8];
  for (int i = 1; i <= 50; ++i) {
    std::snprintf(name, sizeof(name), "p%02d", i);
    state.users[name] = ussWithDataStream(0);
  }
  f.sync.update(state);
  f.sync.start(f.sender());
  ASSERT_EQ(1u, f.sent.fulls.size());
  EXPECT_EQ(50u, f.sent.fulls[0].entries.size());
  EXPECT_EQ((std::unordered_set<std::string>{"p01"}), f.sync.dropped());
  EXPECT_EQ(1, log.count("[ds] warn unsubscribed peers: p01"));
  // The next increment does not name the left-out peer as deleted.
  state.users["p02"].dataStreams.set(1);
  f.sync.update(state);
  ASSERT_EQ(1u, f.sent.incs.size());
  EXPECT_TRUE(f.sent.incs[0].deleted.empty());
  ASSERT_EQ(1u, f.sent.incs[0].modified.size());
  EXPECT_EQ(0x300u, f.sent.incs[0].modified[0].status);
  // Room again: the left-out peer comes back as new.
  state.users.erase("p50");
  f.sync.update(state);
  ASSERT_EQ(2u, f.sent.incs.size());
  EXPECT_EQ(1u, f.sent.incs[1].deleted.size());
  EXPECT_EQ(1u, f.sent.incs[1].modified.size());
  EXPECT_TRUE(f.sync.dropped().empty());
}

TEST(UserStreamStatus, OnlyExplicitPeersLeftThenTheFirstOfThemGoes) {
  SubscriptionState state;
  for (const char* account : {"a", "b", "c"}) {
    UserSubscription u = ussWithDataStream(2);
    u.videoBlocked = true;
    state.users[account] = u;
  }
  UserStreamStatus::StatusMap map = UserStreamStatus::computeStatusMap(state, nullptr);
  EXPECT_EQ((std::vector<std::string>{"a"}), UserStreamStatus::applyLimit(state, map, 2));
  EXPECT_EQ(2u, map.users.size());
  EXPECT_EQ(0u, map.users.count("a"));
}

TEST(UserStreamStatus, ThePinnedEntryGoesFirstInFullStatusesOnly) {
  UssFixture f;
  SubscriptionState state = ussAudioForAll();
  state.users["bob"] = ussBlockedAudio();
  f.sync.update(state);
  f.sync.setPinnedEntry(1000, 5);
  f.sync.start(f.sender());
  ASSERT_EQ(1u, f.sent.fulls.size());
  EXPECT_EQ((std::vector<UserStreamStatusEntry>{{1000, "", 5}, {8, "", 0}}),
            f.sent.fulls[0].entries);
  state.users["alice"] = ussBlockedAudio();
  f.sync.update(state);
  ASSERT_EQ(1u, f.sent.incs.size());
  EXPECT_EQ((std::vector<UserStreamStatusEntry>{{7, "alice", 0}}), f.sent.incs[0].modified);
}

TEST(UserStreamStatus, ModifiedListsChangedEntriesBeforeNewOnes) {
  UssFixture f;
  f.options.uids = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  f.options.namedAccounts = {"a", "b", "c", "d"};
  SubscriptionState state;
  state.users["b"] = ussWithDataStream(0);
  state.users["d"] = ussWithDataStream(0);
  f.sync.update(state);
  f.sync.start(f.sender());
  state.users["a"] = ussWithDataStream(1);
  state.users["b"] = ussWithDataStream(2);
  state.users["c"] = ussWithDataStream(1);
  state.users["d"] = ussWithDataStream(3);
  f.sync.update(state);
  ASSERT_EQ(1u, f.sent.incs.size());
  EXPECT_EQ((std::vector<UserStreamStatusEntry>{
                {2, "b", 0x400}, {4, "d", 0x800}, {1, "a", 0x200}, {3, "c", 0x200}}),
            f.sent.incs[0].modified);
  EXPECT_EQ(2u, f.sent.incs[0].version);
}

TEST(UserStreamStatus, TheFullAndIncrementLinesAreExact) {
  testing::ServiceLogCapture log;
  UssFixture f;
  SubscriptionState state = ussAudioForAll();
  state.users["alice"] = ussBlockedAudio();
  UserSubscription bob = ussWithDataStream(3);
  bob.audioSubscribed = true;
  state.users["bob"] = bob;
  f.sync.update(state);
  f.sync.start(f.sender());
  EXPECT_EQ(1, log.count("[ds]full version:1,default:1;7[alice]:0,8[]:801"));
  state.users["bob"].dataStreams.reset();           // back to the default
  state.users["alice"] = ussWithDataStream(0);
  state.users["carol"] = ussBlockedAudio();
  f.sync.update(state);
  EXPECT_EQ(1, log.count("[ds]inc version:2,default:1;modified:7[alice]:100,9[carol]:0;del:8[]"));
}

// The edge server reads these; each must come back whole and refuse every
// cut-short form.
TEST(UserStreamStatus, TheMessagesRoundTripAndRefuseEveryStrictPrefix) {
  UserStreamStatusInc inc;
  inc.defaultStatus = 0x801;
  inc.version = 0xfffffffe;
  inc.modified = {{7, "alice", 0x100}, {9, std::string(300, 'x'), 0}};
  inc.deleted = {{8, ""}};
  ::commons::packer pk;
  inc.pack(pk);
  const std::string bytes(reinterpret_cast<const char*>(pk.message()), pk.length());
  auto read = [](const std::string& b, UserStreamStatusInc& out) {
    ::commons::unpacker up(b.data(), b.size());
    uint16_t service = 0, uri = 0;
    if (!up.readHeader(service, uri)) return false;
    out.unmarshall(up);
    return up.ok() && uri == 171 && service == 1;
  };
  UserStreamStatusInc back;
  ASSERT_TRUE(read(bytes, back));
  EXPECT_EQ(inc.modified, back.modified);
  EXPECT_EQ(inc.deleted, back.deleted);
  EXPECT_EQ(inc.version, back.version);
  for (size_t n = 7; n < bytes.size(); ++n) {
    UserStreamStatusInc cut;
    EXPECT_FALSE(read(bytes.substr(0, n), cut)) << n;
  }
}

}  // namespace
}  // namespace zorva::rtc
