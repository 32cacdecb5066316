#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/packer.h"
#include "call_param_store.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/call/user_account_manager.h"
#include "rtc/params/call_params.h"
#include "rtc/params/call_switch_keys.h"
#include "service/engine_event_handler.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

class UamCall : public UserAccountCallView {
 public:
  UamCall() {
    writeNetworkParameterDefaults(store.handle());
  }
  int32_t clientRole() const override { return role; }
  bool stringUidMode() const override { return string_uid; }
  int64_t parameterStore() const override { return store.handle(); }
  base::Signal<uint32_t, const std::string&>& userInfoSignal() override { return user_info; }
  base::Signal<int>& joinSuccessSignal() override { return join_success; }

  int32_t role = 1;
  bool string_uid = true;
  testing::CallParamStore store;
  base::Signal<uint32_t, const std::string&> user_info;
  base::Signal<int> join_success;
};

// The sync record a peer sends.
std::string uamRecord(uint32_t kind, const std::string& account) {
  ::commons::packer out;
  out.pushMapU32({{kind, account}});
  EXPECT_TRUE(out.pack());
  return std::string(reinterpret_cast<const char*>(out.message()), out.length());
}

DataStreamPacket uamPacket(uint32_t uid, uint16_t stream, std::string payload) {
  DataStreamPacket p;
  p.uid = uid;
  p.streamWord = stream;
  p.payload = std::move(payload);
  return p;
}

TEST(UserAccountManager, ValidUserIds) {
  struct Case {
    std::string text;
    bool string_uid;
    bool valid;
  };
  const Case cases[] = {
      {std::string(255, 'a'), true, true}, {std::string(256, 'a'), true, false},
      {"", true, false},                   {"4294967295", false, true},
      {"4294967296", false, false},        {"0123", false, false},
      {"+5", false, false},                {"12a", false, false},
      {"", false, false},                  {" 5", false, false},
      {"99999999999999999999999", false, false}, {"0", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, UserAccountManager::isValidUserId(c.text, c.string_uid))
        << c.text.substr(0, 30) << " " << c.string_uid;
  }
  zorva::testing::ServiceLogCapture logs;
  UserAccountManager::isValidUserId("4294967296", false);
  UserAccountManager::isValidUserId("12a", false);
  EXPECT_EQ(1, logs.count("[UAM]: Invalid user account:4294967296, too big"));
  EXPECT_EQ(1, logs.count("[UAM]: Invalid user account:12a"));
}

TEST(UserAccountManager, ServerOffersAndDerivedAccounts) {
  UamCall call;
  xpal_value_set_string(call.store.handle(), kMultipathSwitchName, 0, "true");
  UserAccountManager m(call, true);
  ASSERT_TRUE(m.serverNotified());
  m.onUserAccountInfo(7, "", true);
  EXPECT_EQ("7*", m.getUserAccountByUid(7));
  EXPECT_EQ(7u, m.getUidByUserAccount("7*"));
  EXPECT_TRUE(UserAccountManager::isUidDerivedAccount("7*"));
  EXPECT_FALSE(UserAccountManager::isUidDerivedAccount("7"));
  EXPECT_FALSE(UserAccountManager::isUidDerivedAccount("*"));
  EXPECT_FALSE(UserAccountManager::isUidDerivedAccount("07*"));
  // Peer offers are ignored in server-notified mode, server offers otherwise.
  m.onUserAccountInfo(8, "bob", false);
  EXPECT_FALSE(m.isUserSynced(8));
  m.onUserAccountInfo(0, "zero", true);
  EXPECT_FALSE(m.isUserSynced(0));

  UamCall plain;  // the multipath switch is off: peers are the source
  UserAccountManager peers(plain, true);
  EXPECT_FALSE(peers.serverNotified());
  peers.onUserAccountInfo(7, "", true);
  EXPECT_FALSE(peers.isUserSynced(7));
}

TEST(UserAccountManager, AddUpdateAndReverseEntries) {
  zorva::testing::ServiceLogCapture logs;
  UamCall call;
  UserAccountManager m(call, false);
  std::vector<std::pair<uint32_t, std::string>> updates;
  m.setSyncFunctions(nullptr, [&](uint32_t uid, const std::string& a) { updates.emplace_back(uid, a); });
  m.onUserAccountInfo(5, "alice", false);
  m.onUserAccountInfo(5, "alice", false);
  EXPECT_EQ(1u, updates.size());
  EXPECT_EQ(1, logs.count("[UAM]: user account added:alice, uid:5"));
  m.onUserAccountInfo(5, "alice2", false);
  EXPECT_EQ(1, logs.count("[UAM]: user account updated from:alice, to:alice2, uid:5"));
  EXPECT_EQ(0u, m.getUidByUserAccount("alice"));
  EXPECT_EQ(5u, m.getUidByUserAccount("alice2"));
  EXPECT_EQ(2u, updates.size());

  // A peer cannot take an account registered to another uid.
  m.onUserAccountInfo(6, "alice2", false);
  EXPECT_FALSE(m.isUserSynced(6));
  EXPECT_EQ(5u, m.getUidByUserAccount("alice2"));
  EXPECT_EQ(1, logs.count("claimed by uid 6, refused"));
  m.onUserAccountInfo(6, "", false);  // invalid in string-uid mode
  EXPECT_FALSE(m.isUserSynced(6));
}

TEST(UserAccountManager, UpdateKeepsAnotherUidsReverseEntry) {
  UamCall call;
  xpal_value_set_string(call.store.handle(), kMultipathSwitchName, 0, "true");
  UserAccountManager m(call, true);
  // The server may give two uids one account; the first keeps the reverse entry.
  m.onUserAccountInfo(1, "shared", true);
  m.onUserAccountInfo(2, "shared", true);
  EXPECT_EQ(1u, m.getUidByUserAccount("shared"));
  m.onUserAccountInfo(2, "own", true);
  EXPECT_EQ(1u, m.getUidByUserAccount("shared"));
  EXPECT_EQ(2u, m.getUidByUserAccount("own"));
}

TEST(UserAccountManager, LocalIdentityAndQueries) {
  UamCall call;
  call.string_uid = false;
  UserAccountManager m(call, false);
  m.setLocalUser(42, "");
  EXPECT_EQ("42", m.getLocalUserAccount());
  EXPECT_EQ("42", m.getUserAccountByUid(0));
  EXPECT_EQ("42", m.getUserAccountByUid(42));
  EXPECT_EQ("9", m.getUserAccountByUid(9));
  EXPECT_EQ(42u, m.getUidByUserAccount(""));
  EXPECT_EQ(77u, m.getUidByUserAccount("77"));
  EXPECT_EQ(0u, m.getUidByUserAccount("abc"));
  // Outside string-uid mode the user-info signal is an offer.
  // (checked like any peer offer: outside string-uid mode an account is a uid).
  call.user_info.emit(9, "nine");
  EXPECT_FALSE(m.isUserSynced(9));
  call.user_info.emit(9, "9");
  EXPECT_TRUE(m.isUserSynced(9));
  m.reset();
  EXPECT_EQ(0u, m.getLocalUid());
  EXPECT_FALSE(m.isUserSynced(9));
}

TEST(UserAccountManager, RecordsBeforeTheLocalUidAreConsumedAndIgnored) {
  UamCall call;
  UserAccountManager m(call, false);
  auto record = uamPacket(5, kStreamWordAccountSync, uamRecord(2, "alice"));
  EXPECT_EQ(1, m.onDataStreamPacket(record));
  EXPECT_FALSE(m.isUserSynced(5));
  m.setLocalUser(1, "me");
  EXPECT_EQ(1, m.onLegacyDataStreamPacket(record));
  EXPECT_FALSE(m.isUserSynced(5));
  EXPECT_EQ(1, m.onDataStreamPacket(record));
  EXPECT_TRUE(m.isUserSynced(5));
  // Application packets pass only once their sender is known.
  auto app = uamPacket(5, 1, "hi");
  EXPECT_EQ(0, m.onDataStreamPacket(app));
  auto stranger = uamPacket(6, 1, "hi");
  EXPECT_EQ(1, m.onDataStreamPacket(stranger));
  // Broken records are consumed and change nothing.
  for (const std::string& bad : {std::string(), std::string("\x01", 1),
                                 std::string("\x09\x00\xFF\x7F\x01\x00\x00\x00\x00", 9)}) {
    auto p = uamPacket(7, kStreamWordAccountSync, bad);
    EXPECT_EQ(1, m.onDataStreamPacket(p));
  }
  EXPECT_FALSE(m.isUserSynced(7));
}

class UserAccountSync : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(20000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    xpal_main_put();
    xpal_vclock_disable();
  }
};

TEST_F(UserAccountSync, BroadcasterAnnouncesAudienceOnlyKeepsTheTimer) {
  UamCall call;
  call.role = 2;
  UserAccountManager m(call, false);
  m.setLocalUser(1, "me");
  std::vector<DataStreamPacket> sent;
  m.setSyncFunctions([&](DataStreamPacket& p) { sent.push_back(p); }, nullptr);
  call.join_success.emit(0);
  xpal_vclock_advance(1000);
  EXPECT_TRUE(sent.empty());
  call.role = 1;
  xpal_vclock_advance(499);
  EXPECT_TRUE(sent.empty());
  xpal_vclock_advance(1);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(uamRecord(2, "me"), sent[0].payload);
  EXPECT_EQ(kStreamWordAccountSync, sent[0].streamWord);
  // A kind-1 record from a peer is answered at once.
  auto ask = uamPacket(5, kStreamWordAccountSync, uamRecord(1, "alice"));
  m.onDataStreamPacket(ask);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(uamRecord(2, "me"), sent[1].payload);
  EXPECT_EQ(sent[0].seq + 1, sent[1].seq);
  m.stop();
  xpal_vclock_advance(2000);
  EXPECT_EQ(2u, sent.size());
}

// Two calls joined by a relay: each side's sends reach the other's handler
// with the sender's uid.
class UamSide : public DataStreamCallView, public DataStreamController, public IEngineEventHandler {
 public:
  explicit UamSide(uint32_t uid, std::string account) : uid_(uid), manager(call, false) {
    manager.setLocalUser(uid, account);
  }
  void wire(std::shared_ptr<UamSide> self, UamSide* peer) {
    peer_ = peer;
    handler = std::make_unique<DataStreamHandler>(*this, self);
    handler->setTimerFactoryForTest(nullptr);
    handler->addReceiver(&manager, 0);
    manager.setSyncFunctions([this](DataStreamPacket& p) { handler->sendPacket(p); }, nullptr);
  }
  // DataStreamController: the relay.
  void sendStreamMessage(DataStreamPacket& packet) override {
    DataStreamPacket copy = packet;
    copy.uid = uid_;
    peer_->handler->deliver(copy);
  }
  void sendDataStreamState(VosDataStreamState&) override {}
  // DataStreamCallView
  DataStreamReceiver* packetEncryptionReceiver() override { return nullptr; }
  DataStreamReceiver* localUserReceiver() override { return nullptr; }
  IEngineEventHandler* engineEventHandler() override { return this; }
  LocalDataStreamTable* localDataStreams() override { return nullptr; }
  int32_t elapsedSinceJoinMs() const override { return 0; }
  base::Signal<uint16_t>& firstLocalDataStreamSignal() override { return first_; }
  // IEngineEventHandler
  const char* eventHandlerTypeName() const override { return "side"; }
  void onDataStreamMessage(uid_t uid, uint16_t, const char* data, size_t length, uint64_t) override {
    received.emplace_back(uid, std::string(data, length));
  }

  uint32_t uid_;
  UamCall call;
  UserAccountManager manager;
  std::unique_ptr<DataStreamHandler> handler;
  std::vector<std::pair<uint32_t, std::string>> received;

 private:
  UamSide* peer_ = nullptr;
  base::Signal<uint16_t> first_;
};

TEST_F(UserAccountSync, TwoBroadcastersResolveEachOtherThroughTheRelay) {
  auto a = std::make_shared<UamSide>(100, "alice");
  auto b = std::make_shared<UamSide>(200, "bob");
  a->wire(a, b.get());
  b->wire(b, a.get());
  std::string early = "too early";
  a->handler->sendStreamMessage(1, 1, early);
  EXPECT_TRUE(b->received.empty());  // bob has no account for alice yet

  a->call.join_success.emit(0);
  b->call.join_success.emit(0);
  xpal_vclock_advance(500);
  EXPECT_EQ(100u, b->manager.getUidByUserAccount("alice"));
  EXPECT_EQ(200u, a->manager.getUidByUserAccount("bob"));
  EXPECT_EQ("bob", a->manager.getUserAccountByUid(200));

  std::string late = "hello";
  a->handler->sendStreamMessage(1, 2, late);
  ASSERT_EQ(1u, b->received.size());
  EXPECT_EQ(std::make_pair(100u, std::string("hello")), b->received[0]);
  a->manager.stop();
  b->manager.stop();
}

}  // namespace
}  // namespace zorva::rtc
