/*
 * Checks the user side of a connection: local identity, account and uid lookups, remote user
 * lists, mute and role switches. Tests plant answers in the call double, call the connection, then
 * look at the return value, the parameter store, the peer book or the call log. Changes to the
 * peer book go through onMain, which queues the work and runs the virtual clock until idle, so
 * their effect is in place when the next line reads it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commons/config/param_config.h"
#include "connection_services_fixture.h"
#include "fakes/service_log_capture.h"
#include "rtc/params/call_param_keys.h"

namespace zorva::testing {
namespace {

class RtcConnectionUsers : public ConnectionServicesFixture {
 protected:
  // Id of the connection's own parameter store, which the parameter keys need to read back what a
  // setter wrote.
  int64_t store() const { return conn_->vfsIdForTest()->id; }
  rtc::PeerManager& peers() { return conn_->localUserForTest()->peerManager(); }
};

// Uid 0 counts as the local user both before and after the uid is known. The first uid the call
// gives, 55, is kept, so the later 66 neither replaces it nor counts as local.
TEST_F(RtcConnectionUsers, LocalUidIsUnknownBeforeTheJoinThenCached) {
  EXPECT_EQ(conn_->getLocalUid(), -1);
  EXPECT_TRUE(conn_->isLocalUid(0));
  EXPECT_FALSE(conn_->isLocalUid(55));
  call_->localUid = 55;
  EXPECT_EQ(conn_->getLocalUid(), 55);
  call_->localUid = 66;
  EXPECT_EQ(conn_->getLocalUid(), 55);
  EXPECT_TRUE(conn_->isLocalUid(55));
  EXPECT_TRUE(conn_->isLocalUid(0));
  EXPECT_FALSE(conn_->isLocalUid(66));
}

TEST_F(RtcConnectionUsers, LocalAccountFilledFromTheCallOnce) {
  call_->localAccount = "me";
  EXPECT_EQ(conn_->getLocalUserAccount(), "me");
  call_->localAccount = "other";
  EXPECT_EQ(conn_->getLocalUserAccount(), "me");
  EXPECT_TRUE(conn_->isLocalUserAccount("me"));
  // Null and empty both stand for the local user. Otherwise the comparison is exact: "mee" starts
  // with the cached "me" and still fails.
  EXPECT_TRUE(conn_->isLocalUserAccount(""));
  EXPECT_TRUE(conn_->isLocalUserAccount(nullptr));
  EXPECT_FALSE(conn_->isLocalUserAccount("mee"));
  // Setting the id by hand overrides the cached account, which a new value in the call could not
  // do.
  conn_->setLocalUserId("set");
  EXPECT_EQ(conn_->getLocalUserAccount(), "set");
}

TEST_F(RtcConnectionUsers, AccountAndUidLookups) {
  call_->uids["alice"] = 7;
  call_->accounts[7] = "alice";
  uint32_t uid = 0;
  EXPECT_TRUE(conn_->getUidByUserAccount("alice", uid));
  EXPECT_EQ(uid, 7u);
  EXPECT_FALSE(conn_->getUidByUserAccount("bob", uid));
  EXPECT_FALSE(conn_->getUidByUserAccount(nullptr, uid));
  std::string account;
  EXPECT_TRUE(conn_->getUserAccountByUid(7, account));
  EXPECT_EQ(account, "alice");
  EXPECT_FALSE(conn_->getUserAccountByUid(8, account));
}

TEST_F(RtcConnectionUsers, UserInfoByAccountIsCutTo255Characters) {
  ServiceLogCapture logs;
  const std::string longAccount(300, 'a');
  const std::string hugeAccount(64 * 1024, 'b');
  call_->uids[longAccount] = 11;
  call_->uids[hugeAccount] = 12;
  call_->uids["short"] = 13;
  const struct {
    const char* name;
    const char* account;
    bool withInfo;
    int expected;
    uint32_t uid;
    size_t length;
  } cases[] = {
      {"300 characters", longAccount.c_str(), true, 0, 11, 255},
      {"64 KiB", hugeAccount.c_str(), true, 0, 12, 255},
      {"short", "short", true, 0, 13, 5},
      {"unknown", "nobody", true, -2, 0, 0},
      {"null account", nullptr, true, -2, 0, 0},
      {"null info", "short", false, -2, 0, 0},
  };
  for (const auto& c : cases) {
    rtc::UserInfo info;
    // Filled with a non-zero byte so that the length check below holds only if the call writes the
    // terminator itself; a zeroed buffer would hide a missing one.
    std::memset(info.userAccount, 'z', sizeof(info.userAccount));
    EXPECT_EQ(conn_->getUserInfoByUserAccount(c.account, c.withInfo ? &info : nullptr), c.expected)
        << c.name;
    if (c.expected != 0) continue;
    EXPECT_EQ(info.uid, c.uid) << c.name;
    EXPECT_EQ(std::strlen(info.userAccount), c.length) << c.name;
    EXPECT_EQ(std::string(info.userAccount), std::string(c.account).substr(0, c.length)) << c.name;
  }
  // The log line of a huge account is bounded too.
  for (const std::string& line : logs.lines()) EXPECT_LT(line.size(), 1024u);
}

TEST_F(RtcConnectionUsers, UserInfoByUid) {
  call_->accounts[21] = std::string(300, 'c');
  call_->accounts[22] = "dave";
  rtc::UserInfo info;
  EXPECT_EQ(conn_->getUserInfoByUid(21, nullptr), -2);
  EXPECT_EQ(conn_->getUserInfoByUid(23, &info), -2);
  EXPECT_EQ(conn_->getUserInfoByUid(0, &info), -2);
  ASSERT_EQ(conn_->getUserInfoByUid(21, &info), 0);
  EXPECT_EQ(info.uid, 21u);
  EXPECT_EQ(std::strlen(info.userAccount), 255u);
  ASSERT_EQ(conn_->getUserInfoByUid(22, &info), 0);
  EXPECT_STREQ(info.userAccount, "dave");
}

// The codes separate the stages: -8 while not connected, -2 for a null id, -121 when the account
// resolves to uid 31 but the peer book has no such peer, and 0 once the peer is added.
TEST_F(RtcConnectionUsers, RemoteUserInfoFromThePeerBook) {
  zorva::UserInfo info;
  EXPECT_EQ(conn_->getUserInfo("u", info), -8);
  setState(rtc::CONNECTION_STATE_TYPE(3));
  EXPECT_EQ(conn_->getUserInfo(nullptr, info), -2);
  call_->uids["carol"] = 31;
  EXPECT_EQ(conn_->getUserInfo("carol", info), -121);
  onMain([this] {
    rtc::PeerRecord& peer = peers().addPeer(31, "carol");
    peer.present = true;
    peer.secondFlag = true;
  });
  ASSERT_EQ(conn_->getUserInfo("carol", info), 0);
  ASSERT_TRUE(info.userId);
  EXPECT_STREQ(info.userId->c_str(), "carol");
  EXPECT_TRUE(info.present);
  EXPECT_TRUE(info.secondFlag);
}

TEST_F(RtcConnectionUsers, RemoteUsersListTheirIdsAndFlags) {
  UserList users;
  EXPECT_EQ(conn_->getRemoteUsers(users), -8);
  setState(rtc::CONNECTION_STATE_TYPE(3));
  EXPECT_EQ(conn_->getRemoteUsers(users), 0);
  EXPECT_FALSE(users);  // no peers: nothing handed over
  onMain([this] {
    // Only the first peer is marked present, so the list must carry the flag per user; the second
    // keeps its default of false.
    peers().addPeer(1, "one").present = true;
    peers().addPeer(2, "two");
  });
  ASSERT_EQ(conn_->getRemoteUsers(users), 0);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 2u);
  // The iterator is released by hand, and before the second getRemoteUsers call replaces the list
  // it walks.
  IUserInfoIterator* it = users->createIterator();
  std::vector<std::string> ids;
  std::vector<bool> present;
  for (; it->current() != nullptr; it->next()) {
    ids.push_back(it->current()->userId->c_str());
    present.push_back(it->const_current()->present);
  }
  it->next();  // past the end stays at the end
  EXPECT_EQ(it->current(), nullptr);
  it->release();
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(present, (std::vector<bool>{true, false}));
  // A second list replaces (and releases) the first.
  ASSERT_EQ(conn_->getRemoteUsers(users), 0);
  EXPECT_EQ(users->size(), 2u);
}

TEST_F(RtcConnectionUsers, CongestionControlTypeStaysWhileConnected) {
  ASSERT_EQ(conn_->getCcType(), 3);
  setState(rtc::CONNECTION_STATE_TYPE(3));
  // The argument asks for type 2, as the later call shows, but while connected the type stays 3.
  // After the disconnect and the move to state 1 the same call takes effect, and it then reaches
  // the local user's configuration too.
  onMain([this] { conn_->initializeCcType(false); });
  EXPECT_EQ(conn_->getCcType(), 3);
  onMain([this] { conn_->disconnectInternal(); });
  setState(rtc::CONNECTION_STATE_TYPE(1));
  onMain([this] { conn_->initializeCcType(false); });
  EXPECT_EQ(conn_->getCcType(), 2);
  EXPECT_EQ(conn_->localUserForTest()->configuration().ccType, 2);
}

TEST_F(RtcConnectionUsers, SwitchesWriteTheCallParameters) {
  conn_->muteLocalAudio(true);
  EXPECT_TRUE(rtc::kCheAudioMuteMe.read(store()));
  conn_->muteLocalAudio(false);
  EXPECT_FALSE(rtc::kCheAudioMuteMe.read(store()));
  conn_->muteLocalVideo(true);
  EXPECT_TRUE(rtc::kRtcVideoMuteMe.read(store()));
  conn_->setRemoteDefaultVideoStreamType(1);
  EXPECT_EQ(rtc::kRtcVideoSetRemoteDefaultVideoStreamType.read(store()), 1);
  conn_->setVos("vos.test", 4001);
  EXPECT_EQ(rtc::kRtcVosList.read(store()), commons::StringList{"vos.test:4001"});
  onMain([this] { conn_->setUserRole(2); });
  EXPECT_EQ(conn_->getUserRole(), 2);
  EXPECT_EQ(rtc::kRtcClientRole.read(store()), 2);
  conn_->setPyxFlag(true);
  conn_->setChannelId(nullptr);
  conn_->setChannelId("room");
  // Runs any posted work before the log is read. The last entry has to be the room name, so
  // nothing may be logged after it.
  xpal_vclock_run_until_idle();
  EXPECT_NE(std::find(log_.calls.begin(), log_.calls.end(), "setPyxFlag(true)"), log_.calls.end());
  EXPECT_EQ(log_.calls.back(), "setChannelName('room')");
  EXPECT_EQ(conn_->getServerCallId(), "server-call");
  EXPECT_EQ(conn_->getLookupCallId(), "lookup-call");
  EXPECT_EQ(conn_->getCallId(), "call-double");
}

TEST_F(RtcConnectionUsers, RemoteAudioMutesGoThroughTheLocalUser) {
  EXPECT_EQ(conn_->muteRemoteAudio("erin", true), 0);
  EXPECT_EQ(conn_->muteRemoteAudio("erin", false), 0);
  EXPECT_EQ(conn_->muteRemoteAudio(nullptr, true), -2);
  EXPECT_EQ(conn_->muteRemoteVideo("erin", true), 0);
  // Muting is the reverse of subscribing: mute true becomes subscribe false. The list is compared
  // whole, so the call with a null user must add no entry.
  const std::vector<std::string> expected = {"subscribeAudio('erin',false)",
                                             "subscribeAudio('erin',true)"};
  std::vector<std::string> seen;
  for (const auto& c : log_.calls) {
    if (c.starts_with("subscribeAudio")) seen.push_back(c);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(RtcConnectionUsers, StreamTypeKeepsTheUsersOption) {
  onMain([this] {
    peers().addPeer(5, "five");
    // The default is set after peer 5 was added, and option 4 must still be in its record once the
    // stream type has changed to 1.
    peers().setDefaultStreamOption(4);
    conn_->setRemoteVideoStreamType(5, 1);
    conn_->setRemoteVideoStreamType(99, 1);  // unknown: nothing
  });
  const rtc::PeerRecord* peer = peers().findPeer(5);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(peer->streamType, 1);
  EXPECT_EQ(peer->streamOption, 4);
  EXPECT_EQ(peers().findPeer(99), nullptr);
}

TEST_F(RtcConnectionUsers, LocalUserIsReadOnTheMainQueue) {
  EXPECT_EQ(conn_->sharedLocalUser().get(), conn_->localUserForTest());
  EXPECT_EQ(conn_->getLocalUser(), static_cast<rtc::ILocalUser*>(conn_->localUserForTest()));
  // Read first because the test needs only the difference of one, whatever was counted before.
  const int leaves = conn_->localUserForTest()->leaveCountForTest();
  EXPECT_EQ(conn_->notifyLocalUserLeave(), 0);
  EXPECT_EQ(conn_->localUserForTest()->leaveCountForTest(), leaves + 1);
}

}  // namespace
}  // namespace zorva::testing
