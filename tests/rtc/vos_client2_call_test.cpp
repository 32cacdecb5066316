// Two multipath clients in one call through the fake media edge's multipath
// listener relaying between its sessions, each client with its real media
// transport (and audio side), data-stream transport, control channel with
// its stream status, and a data stream manager over its publish status:
// stream messages, audio packets and data streams published, subscribed
// and relayed, over loopback UDP with the virtual clock.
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
namespace {

using data_channel::DataStreamManager;
using data_channel::IDataStreamManagerObserver;
using data_channel::IDataStreamSink;
using data_channel::LocalDataStream;
using data_channel::UserDataStreams;
using testing_client2::Client2CallDouble;
using testing_client2::LoginViewDouble;

class CallUserView : public LoginViewDouble {
 public:
  uint32_t localUid() const override { return uid; }
  std::string localUserAccount() const override { return account; }
  uint32_t uid = 0;
  std::string account;
};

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
  CallUserPort(uint32_t uid, const std::string& account) : userControl(control.bank) {
    userView.uid = uid;
    userView.account = account;
    userView.store = params.handle();
    userControl.uid = uid;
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
  CallUserMedia(uint32_t uid, std::string account) : uid_(uid), account_(std::move(account)) {}
  uint32_t cid() const override { return 77; }
  uint32_t localUid() const override { return uid_; }
  std::string localAccount() const override { return account_; }
  bool readParamBool(const std::string& key, bool fallback) const override {
    return key == kVosAudioEndpointFormKey ? endpointForm : fallback;
  }
  void onRecvStreamMessage(DataStreamPacket& p) override { messages.push_back(p); }
  int onRecvAudioPacket(SAudioPacket& p) override {
    audio.push_back(p);
    return 0;
  }

  bool endpointForm = false;
  std::vector<DataStreamPacket> messages;
  std::vector<SAudioPacket> audio;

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
  void onRemoteDataStreamDestroyed(uint64_t) override { events.push_back("destroyed"); }
  void onRemoteDataStreamFrame(uint64_t, const DataStreamFrame& frame) override {
    frames.emplace_back(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.length());
  }
  void onRemoteDataStreamSyncFrame(uint64_t, uint32_t, const DataStreamFrame& frame) override {
    frames.emplace_back(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.length());
  }
  void onDataStreamsChanged(const std::vector<UserDataStreams>& added,
                            const std::vector<UserDataStreams>& removed) override {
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
  int publish(const DataStreamConfig& config) override { return client ? client->publishStream(config) : 2; }
  int unpublish(int32_t id) override { return client ? client->unpublishStream(id) : 2; }
  int send(int32_t id, const DataStreamFrame& frame, uint32_t* sequence) override {
    return client ? client->sendStreamFrame(id, frame, sequence) : 2;
  }
  VosClient2* client = nullptr;
};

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

class VosClient2Call : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    zorva::testing::FakeMediaEdgeNyt::Options options;
    options.relay = true;
    listener_ = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge_, options);
    ASSERT_TRUE(listener_->ok());
    onMain([&] {
      factory_ = makeVosNytFactory(facility_.get(), shim_);
      alice_ = makeUser(1001, "alice");
      bob_ = makeUser(1002, "bob");
    });
  }
  void releaseUsers() override {
    for (auto* u : {&alice_, &bob_}) {
      if (!*u) continue;
      (*u)->sink.client = nullptr;
      (*u)->client.reset();
      (*u)->manager.reset();
      u->reset();
    }
    factory_.reset();
  }
  void TearDown() override {
    ApLoopbackFixture::TearDown();
    relay_.reset();
    listener_.reset();
  }

  std::unique_ptr<CallUser> makeUser(uint32_t uid, const std::string& account) {
    auto u = std::make_unique<CallUser>(uid, account);
    CallUser* raw = u.get();
    u->manager = std::make_unique<DataStreamManager>(
        u->sink, [raw](const std::string& a) { return raw->port.userControl.uidForAccount(a); },
        [](uint32_t id) { return id == 1001 ? std::string("alice") : std::string("bob"); }, &u->subscriptions,
        &u->port.userControl.publishStatus);
    u->manager->setObserver(&u->app);
    u->port.userControl.publishStatus.addPublishObserver(u->manager.get());
    u->client = std::make_unique<VosClient2>(u->port, 0, nullptr,
                                             makeVosClient2Parts(factory_.get(), u->media, u->manager.get(), nullptr));
    u->sink.client = u->client.get();
    return u;
  }

  // Polls `pred` on the main queue, moving the virtual clock `stepMs` a
  // turn while loopback I/O runs in real time.
  bool pump(const std::function<bool()>& pred, uint64_t limitMs = 20000, uint64_t stepMs = 2) {
    for (uint64_t moved = 0;; moved += stepMs) {
      bool v = false;
      onMain([&] { v = pred(); });
      if (v) return true;
      if (moved >= limitMs) return false;
      zorva::testing::waitFor([] { return false; }, std::chrono::milliseconds(1));
      xpal_vclock_advance(stepMs);
    }
  }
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
    ASSERT_TRUE(pump([&] { return alice_->client->isJoined() && bob_->client->isJoined(); }, 30000));
  }
  // Re-sends the subscriptions as the subscription manager's deferred
  // notification does.
  void pushStatus(CallUser& u) {
    onMain([&] { u.client->controlChannel().streamStatus().update(u.subscriptions.state()); });
  }
  static SAudioPacket audioPacket(uint16_t seq, const std::string& payload, uint16_t codec = 9) {
    SAudioPacket p;
    p.codec = codec;
    SharedSAudioFrame f = makeSharedSAudioFrame();
    f->sequence = seq;
    f->codec = codec;
    f->timestamp = 960u * seq;
    f->hasData = true;
    // The type byte is left unset, as the call's encoder leaves it.
    f->payload = payload;
    p.frames.push_back(f);
    return p;
  }

  zorva::testing::FakeMediaEdge edge_;
  std::unique_ptr<zorva::testing::FakeMediaEdgeNyt> listener_;
  std::unique_ptr<zorva::testing::LossyUdpRelay> relay_;
  std::unique_ptr<VosNytFactory> factory_;
  std::unique_ptr<CallUser> alice_;
  std::unique_ptr<CallUser> bob_;
};

TEST_F(VosClient2Call, StreamMessagesAndAudioCrossBetweenTheClients) {
  joinBoth();
  // A message on the reliable stream and one on the default stream.
  for (uint16_t word : {static_cast<uint16_t>(0x8001), static_cast<uint16_t>(0x0002)}) {
    onMain([&] {
      DataStreamPacket p;
      p.streamWord = word;
      p.seq = word;
      p.payload = "hello " + std::to_string(word);
      EXPECT_EQ(0, alice_->client->sendStreamMessage(p));
    });
  }
  ASSERT_TRUE(pump([&] { return bob_->media.messages.size() >= 2; }));
  std::vector<std::string> payloads;
  for (const auto& m : bob_->media.messages) {
    EXPECT_EQ(1001u, m.uid);
    payloads.push_back(m.payload);
  }
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ((std::vector<std::string>{"hello 2", "hello 32769"}), payloads);
  EXPECT_TRUE(alice_->media.messages.empty());

  // Audio goes up on the client's audio stream and comes down at the other
  // client as audio packets of the sender.
  for (uint16_t seq = 1; seq <= 5; ++seq) {
    onMain([&] {
      SAudioPacket p = audioPacket(seq, "voice-" + std::to_string(seq));
      EXPECT_EQ(0, bob_->client->sendAudioPacket(p));
    });
  }
  ASSERT_TRUE(pump([&] { return alice_->media.audio.size() >= 5; }));
  for (size_t i = 0; i < 5; ++i) {
    const SAudioPacket& p = alice_->media.audio[i];
    ASSERT_EQ(1u, p.frames.size());
    EXPECT_EQ(1002u, p.frames[0]->uid);
    EXPECT_EQ(9u, p.codec);
    EXPECT_EQ(2u, p.source);
    EXPECT_EQ("voice-" + std::to_string(i + 1), p.frames[0]->payload);
  }
  EXPECT_TRUE(bob_->media.audio.empty());
}

TEST_F(VosClient2Call, EndpointAudioKeepsFlowingAcrossACodecChange) {
  bob_->media.endpointForm = true;
  joinBoth();
  // Three frames of one codec, then three of another: the second codec opens
  // a new stream and the first one retires 3000 ms later.
  for (uint16_t seq = 1; seq <= 6; ++seq) {
    onMain([&] {
      SAudioPacket p = audioPacket(seq, "frame-" + std::to_string(seq), seq <= 3 ? 9 : 11);
      EXPECT_EQ(0, bob_->client->sendAudioPacket(p));
    });
    pump([] { return false; }, 20);
  }
  ASSERT_TRUE(pump([&] { return alice_->media.audio.size() >= 6; }));
  std::vector<std::string> payloads;
  for (const SAudioPacket& p : alice_->media.audio) {
    ASSERT_EQ(1u, p.frames.size());
    EXPECT_EQ(1002u, p.frames[0]->uid);
    payloads.push_back(p.frames[0]->payload);
  }
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ((std::vector<std::string>{"frame-1", "frame-2", "frame-3", "frame-4", "frame-5", "frame-6"}),
            payloads);
  // The retired stream closes; the new one carries on.
  onMain([&] {
    auto* link = dynamic_cast<VosClient2MediaLink*>(&bob_->client->media());
    ASSERT_NE(nullptr, link);
    ASSERT_NE(nullptr, link->transport().audio());
    EXPECT_NE(0u, link->transport().audio()->retiringStreamForTest());
  });
  pump([] { return false; }, 3200, 10);
  onMain([&] {
    auto* link = dynamic_cast<VosClient2MediaLink*>(&bob_->client->media());
    EXPECT_EQ(0u, link->transport().audio()->retiringStreamForTest());
    EXPECT_NE(0u, link->transport().audio()->audioStreamForTest());
  });
  onMain([&] {
    SAudioPacket p = audioPacket(7, "frame-7", 11);
    EXPECT_EQ(0, bob_->client->sendAudioPacket(p));
  });
  ASSERT_TRUE(pump([&] { return alice_->media.audio.size() >= 7; }));
  EXPECT_EQ("frame-7", alice_->media.audio.back().frames[0]->payload);
}

TEST_F(VosClient2Call, ADataStreamIsAnnouncedSubscribedRelayedAndWithdrawn) {
  joinBoth();
  DataStreamConfig config;
  config.hasStreamId = true;
  config.streamId = 3;
  config.meta = "chat";
  config.ordered = 1;
  LocalDataStream* stream = nullptr;
  onMain([&] { stream = alice_->manager->createLocalStream(config); });
  ASSERT_NE(nullptr, stream);
  auto sendText = [&](const std::string& text) {
    bool ok = false;
    onMain([&] {
      DataStreamFrame frame;
      frame.payload = nyt::BufferSlice(
          nyt::BufferBlock::CreateFrom(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      ok = stream->send(frame);
    });
    return ok;
  };
  // The edge learns of the stream with its first frame; the publish status
  // then reaches the other client's manager, and nothing is relayed to a
  // client that did not subscribe.
  ASSERT_TRUE(sendText("before"));
  ASSERT_TRUE(pump([&] { return !bob_->app.changes.empty(); }));
  EXPECT_EQ((std::vector<std::string>{"+alice 3"}), bob_->app.changes);
  pump([] { return false; }, 300);
  EXPECT_TRUE(bob_->app.frames.empty());

  // Subscribing sends the stream's bit in the status; the edge relays.
  bool subscribed = false;
  onMain([&] { subscribed = bob_->manager->subscribe("alice", 3, &bob_->app); });
  ASSERT_TRUE(subscribed);
  pushStatus(*bob_);
  ASSERT_TRUE(pump([&] { return (listener_->statusFor(1002, 1001) & 0x800u) != 0; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sendText("msg " + std::to_string(i)));
  ASSERT_TRUE(pump([&] { return bob_->app.frames.size() >= 5; }));
  EXPECT_EQ((std::vector<std::string>{"msg 0", "msg 1", "msg 2", "msg 3", "msg 4"}), bob_->app.frames);
  ASSERT_FALSE(bob_->app.events.empty());
  EXPECT_EQ("created 1001 alice 3", bob_->app.events.front());

  // Withdrawn: the change reaches the subscriber.
  onMain([&] { alice_->manager->destroyLocalStream(stream); });
  ASSERT_TRUE(pump([&] {
    return std::find(bob_->app.changes.begin(), bob_->app.changes.end(), "-alice 3") != bob_->app.changes.end();
  }));
}

TEST_F(VosClient2Call, ReliableMessagesAndADataStreamCrossAFivePercentLossyRelay) {
  zorva::testing::LossyUdpRelay::Options o;
  o.targetPort = listener_->port();
  o.seed = 11;
  o.loss = 0.05;
  relay_ = std::make_unique<zorva::testing::LossyUdpRelay>(o);
  ASSERT_NE(0, relay_->port());
  joinBoth();

  // Ordered data stream, subscribed before the traffic.
  DataStreamConfig config;
  config.hasStreamId = true;
  config.streamId = 1;
  config.meta = "ticks";
  config.ordered = 1;
  LocalDataStream* stream = nullptr;
  onMain([&] { stream = alice_->manager->createLocalStream(config); });
  ASSERT_NE(nullptr, stream);
  bool subscribed = false;
  onMain([&] { subscribed = bob_->manager->subscribe("alice", 1, &bob_->app); });
  ASSERT_TRUE(subscribed);
  pushStatus(*bob_);
  ASSERT_TRUE(pump([&] { return (listener_->statusFor(1002, 1001) & 0x200u) != 0; }, 30000));

  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    onMain([&] {
      DataStreamPacket p;
      p.streamWord = 0x8001;
      p.seq = static_cast<uint32_t>(i);
      p.payload = "m" + std::to_string(i);
      EXPECT_EQ(0, alice_->client->sendStreamMessage(p));
      const std::string text = "d" + std::to_string(i);
      DataStreamFrame frame;
      frame.payload = nyt::BufferSlice(
          nyt::BufferBlock::CreateFrom(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      EXPECT_TRUE(stream->send(frame));
    });
    pump([] { return false; }, 10);
  }
  ASSERT_TRUE(pump([&] { return bob_->media.messages.size() >= kCount && bob_->app.frames.size() >= kCount; },
                   60000))
      << bob_->media.messages.size() << " messages, " << bob_->app.frames.size() << " frames";
  // Every reliable message once; the ordered stream in order.
  std::vector<std::string> messages;
  for (const auto& m : bob_->media.messages) messages.push_back(m.payload);
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages.end(), std::adjacent_find(messages.begin(), messages.end()));
  EXPECT_EQ(static_cast<size_t>(kCount), messages.size());
  ASSERT_EQ(static_cast<size_t>(kCount), bob_->app.frames.size());
  for (int i = 0; i < kCount; ++i) EXPECT_EQ("d" + std::to_string(i), bob_->app.frames[static_cast<size_t>(i)]);
  EXPECT_GT(relay_->counts().dropped, 0u);
}

}  // namespace
}  // namespace zorva::rtc::testing_client2_call
