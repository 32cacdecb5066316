// The call of two multipath clients through the fake media edge's multipath
// listener relaying between its sessions, each client with its real media
// transport (and audio side), data-stream transport, control channel with
// its stream status, and a data stream manager over its publish status;
// loopback UDP, optionally through a lossy relay, with the virtual clock.
//
// The call's media side of each user is a recorder of what the media
// transport hands up (stream messages, unicasts, broadcasts, peer messages,
// audio).
#ifndef ZP_TESTS_RTC_VOS_CLIENT2_CALL_FIXTURE_H
#define ZP_TESTS_RTC_VOS_CLIENT2_CALL_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/lossy_udp_relay.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/data_channel/data_stream_manager.h"
#include "rtc/signaling/vos_client2_media.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "vos_client2_doubles.h"

namespace zorva::rtc::testing_client2_call {

using data_channel::DataStreamManager;
using data_channel::IDataStreamManagerObserver;
using data_channel::IDataStreamSink;
using data_channel::LocalDataStream;
using data_channel::UserDataStreams;
using testing_client2::Client2CallDouble;
using testing_client2::LoginViewDouble;

// The login side's identity of one user. It is 0 and empty until CallUserPort fills it in.
class CallUserView : public LoginViewDouble {
 public:
  uint32_t localUid() const override { return uid; }
  std::string localUserAccount() const override { return account; }
  uint32_t uid = 0;
  std::string account;
};

// The control side's identity of one user. It reports on a signal bank it does not own, which must
// outlive it.
class CallUserControl : public zorva::testing::ControlCallDouble {
 public:
  explicit CallUserControl(CallSignals& bank) : bank_(bank) {}
  uint32_t localUid() const override { return uid; }
  CallSignals* signals() override { return &bank_; }
  uint32_t uid = 0;

 private:
  CallSignals& bank_;
};

// One user's call: the client's call port with its own identity.
class CallUserPort : public Client2CallDouble {
 public:
  // The base double is constructed before the members, so control.bank already exists when
  // userControl binds to it. Control and the rest of the port thereby share one bank.
  CallUserPort(uint32_t uid, const std::string& account) : userControl(control.bank) {
    userView.uid = uid;
    userView.account = account;
    // Login options are read from the port's own parameter store, so one write serves both.
    userView.store = params.handle();
    userControl.uid = uid;
    // Each user knows both names. These numbers must agree with the ones SetUp passes to makeUser,
    // because the data stream manager resolves accounts through this table.
    userControl.accountUids = {{"alice", 1001}, {"bob", 1002}};
    userControl.bools["rtc.vos_nyt_use_old_sync"] = false;
  }
  VosLoginCallView& loginView() override { return userView; }
  VosControlCallPort& controlPort() override { return userControl; }

  CallUserView userView;
  CallUserControl userControl;
};

// The call's media side: records what the media transport hands up.
class CallUserMedia : public VosClient2MediaCall {
 public:
  struct PeerMessage {
    uint32_t uid;
    uint16_t type;
    std::string payload;
  };

  CallUserMedia(uint32_t uid, std::string account) : uid_(uid), account_(std::move(account)) {}
  uint32_t cid() const override { return 77; }
  // What the user's packets claim as their sender: its uid unless a test
  // makes it lie.
  uint32_t localUid() const override { return claimedUid != 0 ? claimedUid : uid_; }
  std::string localAccount() const override { return account_; }
  // Two keys are answered from plain fields on every read, so a test can flip them in the middle
  // of a call, as it does with audioPaused. Other keys get the caller's fallback.
  bool readParamBool(const std::string& key, bool fallback) const override {
    if (key == kVosAudioEndpointFormKey) return endpointForm;
    if (key == "che.audio.paused") return audioPaused;
    return fallback;
  }
  // The copy is stored before the callback runs, so a message is on record even when the callback
  // changes the packet it is given.
  void onRecvStreamMessage(DataStreamPacket& p) override {
    messages.push_back(p);
    if (onStreamMessage) onStreamMessage(p);
  }
  void onRecvUnicastPacket(MediaPacket& p) override { unicasts.push_back(p); }
  void onRecvBroadcastPacket(RelayPacketRecord& r) override { broadcasts.push_back(r); }
  void onRecvPeerMessage(uint32_t uid, uint16_t type, const std::string& payload) override {
    peerMessages.push_back({uid, type, payload});
  }
  // The stored packet shares its frames with the one delivered, since copying it copies only the
  // frame pointers.
  int onRecvAudioPacket(SAudioPacket& p) override {
    audio.push_back(p);
    return 0;
  }
  void onPeerAudioStreamEnded(uint32_t uid) override { audioStreamsEnded.push_back(uid); }
  // Recorded as text and not applied, so it changes nothing readParamBool returns.
  void applyRemoteParameters(const std::string& text) override { commands.push_back(text); }
  void onTokenPrivilegeWillExpire(const std::string& token) override { expiringTokens.push_back(token); }

  bool endpointForm = false;
  bool audioPaused = false;  // "che.audio.paused"
  // Zero means no false claim: user 1001 with 1002 here reports 1002, and with 0 reports 1001. A
  // claim of uid 0 therefore cannot be made.
  uint32_t claimedUid = 0;
  // Where stream messages go next in the call (after being recorded).
  std::function<void(DataStreamPacket&)> onStreamMessage;
  std::vector<DataStreamPacket> messages;
  std::vector<MediaPacket> unicasts;
  std::vector<RelayPacketRecord> broadcasts;
  std::vector<PeerMessage> peerMessages;
  std::vector<SAudioPacket> audio;
  // The senders whose incoming audio stream closed.
  std::vector<uint32_t> audioStreamsEnded;
  std::vector<std::string> commands;
  std::vector<std::string> expiringTokens;

 private:
  uint32_t uid_;
  std::string account_;
};

// The application's data channel and the manager's change observer.
class CallUserApp : public IRemoteDataStreamObserver, public IDataStreamManagerObserver {
 public:
  void onRemoteDataStreamCreated(uint64_t, uint32_t uid, const std::string& account,
                                 const DataStreamInfo& info) override {
    events.push_back("created " + std::to_string(uid) + " " + account + " " +
                     std::to_string(info.streamId));
  }
  // Carries no identity: a test can count destroyed streams but not tell them apart.
  void onRemoteDataStreamDestroyed(uint64_t) override { events.push_back("destroyed"); }
  void onRemoteDataStreamFrame(uint64_t, const DataStreamFrame& frame) override {
    // Copied by pointer and length, so payloads with zero bytes survive whole and outlive the
    // frame. Sync frames join the same list.
    frames.emplace_back(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.length());
  }
  void onRemoteDataStreamSyncFrame(uint64_t, uint32_t, const DataStreamFrame& frame) override {
    frames.emplace_back(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.length());
  }
  void onDataStreamsChanged(const std::vector<UserDataStreams>& added,
                            const std::vector<UserDataStreams>& removed) override {
    // One entry per stream, not per user: alice adding streams 3 and 5 gives "+alice 3" and
    // "+alice 5". Additions are written before removals of the same notification.
    for (const auto& u : added) {
      for (const auto& [id, meta] : u.streams) changes.push_back("+" + u.userAccount + " " + std::to_string(id));
    }
    for (const auto& u : removed) {
      for (const auto& [id, meta] : u.streams) changes.push_back("-" + u.userAccount + " " + std::to_string(id));
    }
  }
  std::vector<std::string> events;
  std::vector<std::string> frames;
  std::vector<std::string> changes;
};

// The data stream manager's sink: the user's one client.
class CallUserSink : public IDataStreamSink {
 public:
  // Without a client the three calls return 2 and do nothing. That is the state before makeUser
  // attaches the client and after releaseUsers detaches it.
  int publish(const DataStreamConfig& config) override { return client ? client->publishStream(config) : 2; }
  int unpublish(int32_t id) override { return client ? client->unpublishStream(id) : 2; }
  int send(int32_t id, const DataStreamFrame& frame, uint32_t* sequence) override {
    return client ? client->sendStreamFrame(id, frame, sequence) : 2;
  }
  VosClient2* client = nullptr;
};

// The parts point at one another, so a user is built in place on the heap by makeUser and not
// moved. releaseUsers takes the client and then the manager down while the port, media, sink and
// app they use still exist.
struct CallUser {
  CallUser(uint32_t uid, const std::string& account) : port(uid, account), media(uid, account) {}
  CallUserPort port;
  CallUserMedia media;
  SubscriptionManager subscriptions{50};
  CallUserSink sink;
  std::unique_ptr<DataStreamManager> manager;
  CallUserApp app;
  std::unique_ptr<VosClient2> client;
};

// A test may set media fields or put a relay in the path first, then calls joinBoth and drives the
// clients on the main queue.
class VosClient2CallFixture : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    zorva::testing::FakeMediaEdgeNyt::Options options;
    options.relay = true;
    listener_ = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge_, options);
    // A failure here skips the test body but not TearDown, so both users can still be null then,
    // which releaseUsers allows for.
    ASSERT_TRUE(listener_->ok());
    onMain([&] {
      // Made before the users, because makeUser hands this one factory to both clients.
      factory_ = makeVosNytFactory(facility_.get(), shim_);
      alice_ = makeUser(1001, "alice");
      bob_ = makeUser(1002, "bob");
    });
  }
  void releaseUsers() override {
    // The sink forgets the client first, so a manager call during teardown returns 2 instead of
    // reaching a client being destroyed. The client goes before the manager whose pointer its
    // parts were given.
    for (auto* u : {&alice_, &bob_}) {
      if (!*u) continue;
      (*u)->sink.client = nullptr;
      (*u)->client.reset();
      (*u)->manager.reset();
      u->reset();
    }
    // Last, since both clients were built from parts that were given this factory.
    factory_.reset();
  }
  void TearDown() override {
    ApLoopbackFixture::TearDown();
    // The relay forwards to the listener's port, so it stops before the listener does.
    relay_.reset();
    listener_.reset();
  }

  std::unique_ptr<CallUser> makeUser(uint32_t uid, const std::string& account) {
    auto u = std::make_unique<CallUser>(uid, account);
    // Stays valid when the unique_ptr is returned and moved, as the object itself does not change
    // address.
    CallUser* raw = u.get();
    // The manager needs the sink and the client needs the manager, so the manager comes first and
    // the sink gets its client at the end. The uid lookup names 1001 "alice" and any other uid
    // "bob": a third user needs a change here and in accountUids.
    u->manager = std::make_unique<DataStreamManager>(
        u->sink, [raw](const std::string& a) { return raw->port.userControl.uidForAccount(a); },
        [](uint32_t id) { return id == 1001 ? std::string("alice") : std::string("bob"); }, &u->subscriptions,
        &u->port.userControl.publishStatus);
    u->manager->setObserver(&u->app);
    // Connects the user's publish status to its manager. Streams the other user opens or withdraws
    // reach the app's `changes` this way.
    u->port.userControl.publishStatus.addPublishObserver(u->manager.get());
    u->client = std::make_unique<VosClient2>(u->port, 0, nullptr,
                                             makeVosClient2Parts(factory_.get(), u->media, u->manager.get(), nullptr));
    u->sink.client = u->client.get();
    return u;
  }

  // Evaluated while joining, so a test that wants loss must create relay_ before joinBoth; setting
  // it later does not redirect the paths already given to the clients.
  uint16_t target() const { return relay_ ? relay_->port() : listener_->port(); }
  void joinBoth() {
    for (CallUser* u : {alice_.get(), bob_.get()}) {
      AddressTuple t;
      t.local = ip::parseAddress("127.0.0.1", 0);
      t.remote = ip::parseAddress("127.0.0.1", target());
      t.kind = 2;
      int rc = -1;
      onMain([&] { rc = u->client->join({t}, 0, "ticket-1", 3); });
      ASSERT_EQ(0, rc);
    }
    // Both joins are started before this wait, so the two logins run side by side.
    ASSERT_TRUE(pump([&] { return alice_->client->isJoined() && bob_->client->isJoined(); }, 30000));
  }
  // Re-sends the subscriptions as the subscription manager's deferred
  // notification does.
  void pushStatus(CallUser& u) {
    // Needed after each subscribe or unsubscribe, as the fixture does not send the state by
    // itself. In the tests, subscribing to stream 1 shows at the edge as 0x200 and stream 3 as
    // 0x800, which is 0x100 shifted left by the id.
    onMain([&] { u.client->controlChannel().streamStatus().update(u.subscriptions.state()); });
  }
  static SAudioPacket audioPacket(uint16_t seq, const std::string& payload, uint16_t codec = 9) {
    // Builds a packet of one frame with the codec set on both, as tests compare both. The sender's
    // uid is not filled in; the receiving side supplies it. The timestamp grows with the sequence:
    // 5 gives 4800.
    SAudioPacket p;
    p.codec = codec;
    SharedSAudioFrame f = makeSharedSAudioFrame();
    f->sequence = seq;
    f->codec = codec;
    f->timestamp = 960u * seq;
    f->hasData = true;
    // The type byte is left unset, as the call's encoder leaves it.
    f->payload = payload;
    // The frame is shared, not copied, so a test can still adjust it through p.frames[0] before
    // sending.
    p.frames.push_back(f);
    return p;
  }

  // Declared ahead of the listener, which is built on it, so that it is destroyed after it.
  zorva::testing::FakeMediaEdge edge_;
  std::unique_ptr<zorva::testing::FakeMediaEdgeNyt> listener_;
  std::unique_ptr<zorva::testing::LossyUdpRelay> relay_;
  std::unique_ptr<VosNytFactory> factory_;
  std::unique_ptr<CallUser> alice_;
  std::unique_ptr<CallUser> bob_;
};

}  // namespace zorva::rtc::testing_client2_call

#endif  // ZP_TESTS_RTC_VOS_CLIENT2_CALL_FIXTURE_H
