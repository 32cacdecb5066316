// Two classic edge clients joined through the relaying media edge on
// loopback, each with its call's data-stream handler; the receiver's peer
// manager holds, re-requests and gives up what the edge drops. The receive
// timers run on the virtual clock, moved by the test in 50 ms steps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/call/data_stream_handler.h"
#include "rtc/media_transport/peer_receive.h"
#include "rtc/local_user/peer_manager.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_plane.h"
#include "service/engine_event_handler.h"
#include "stream_loss_relay_fixture.h"
#include "vos_classic_fixture.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

constexpr uint16_t kSmlWord = 0xC001;  // reliable and ordered

// One call: its classic client, data-stream handler and peer manager.
class SmlCall : public testing_classic::ClassicCallDouble,
                public testing_classic::QuietMediaCallPort,
                public PeerReceivePort {
 public:
  SmlCall(transport::TransportFacility* facility, uint32_t uid, uint32_t peerUid)
      : ClassicCallDouble(facility), uid_(uid), peerUid_(peerUid) {
    callToken = "tok";
    peers.addPeer(peerUid);
    peers.setReceivePort(this);
    peers.startReceiveTimers();
    controller_ = std::make_shared<Controller>(*this);
    streams = std::make_unique<DataStreamHandler>(view_, controller_,
                                                  std::make_unique<StreamSeqPacketCache>());
    client = std::make_unique<VosClient>(*this, *this, 0, nullptr);
  }
  ~SmlCall() override {
    client.reset();
    streams.reset();
    peers.stopReceiveTimers();
  }

  const char* logTag() const override { return "[sml]"; }
  uint32_t localUid() const override { return uid_; }
  std::string callId() const override { return "call"; }
  VosMediaCallPort* mediaCallPort() override { return this; }

  // ---- VosMediaCallPort (the rest quiet)
  const char* mediaLogTag() override { return "[sml]"; }
  uint32_t mediaCid() override { return 77; }
  uint32_t mediaLocalUid() override { return uid_; }
  bool peerKnown(uint32_t uid) override { return uid == peerUid_; }
  StreamSeqPacketCache* sentPacketTable() override {
    return static_cast<StreamSeqPacketCache*>(streams->sentRecorder());
  }
  void onRecvStreamMessage(DataStreamPacket& p) override { streams->deliver(p); }
  void onRecvSequencedStreamMessage(DataStreamPacket& p) override { streams->deliverLegacy(p); }
  std::unique_ptr<CallTimer> createMediaTimer(std::function<void()> tick, uint32_t ms) override {
    return makeMainQueueTimer(std::move(tick), ms);
  }

  // ---- PeerReceivePort: the engine event handler, the stream-message
  // error signal and the call manager's media-packet send.
  void deliverStreamMessage(const DataStreamPacket& p) override { onMessage(p.uid, p.streamWord, p.payload); }
  void reportStreamError(const StreamErrorRecord& r) override {
    errors.emplace_back(xpal_tick_now(), r);
  }
  void sendDataStreamRexferReq(uint32_t peerUid, uint16_t word,
                               const std::vector<uint32_t>& seqs) override {
    protocol::VosDataStreamRexferReq req;
    req.cid = 77;
    req.uid = uid_;
    req.value = peerUid;
    req.streamWord = word;
    req.seqs = seqs;
    req.echo = static_cast<uint32_t>(xpal_tick_now());
    ::commons::packer pk;
    req.pack(pk);
    client->sendMediaPacket(std::string(reinterpret_cast<const char*>(pk.message()), pk.length()));
  }

  void onMessage(uint32_t uid, uint16_t word, const std::string& text) {
    EXPECT_EQ(uid, peerUid_);
    EXPECT_EQ(word, kSmlWord);
    messages.push_back(text);
  }

  PeerManager peers;
  std::vector<std::string> messages;
  std::vector<std::pair<uint64_t, StreamErrorRecord>> errors;
  std::unique_ptr<DataStreamHandler> streams;
  std::unique_ptr<VosClient> client;

 private:
  // The application's handler: what the data stream handler delivers itself.
  class App : public IEngineEventHandler {
   public:
    explicit App(SmlCall& call) : call_(call) {}
    const char* eventHandlerTypeName() const override { return "sml"; }
    void onDataStreamMessage(uid_t uid, uint16_t word, const char* data, size_t length,
                             uint64_t) override {
      call_.onMessage(uid, word, std::string(data, length));
    }

   private:
    SmlCall& call_;
  };

  // Sends through the client, as the media-server controller would.
  class Controller : public DataStreamController {
   public:
    explicit Controller(SmlCall& call) : call_(call) {}
    void sendStreamMessage(DataStreamPacket& p) override { call_.client->sendStreamMessage(p); }
    void sendDataStreamState(VosDataStreamState& s) override {
      call_.client->sendDataStreamState(s);
    }

   private:
    SmlCall& call_;
  };

  // The handler's view of the call: the peer manager as the local user's
  // receiver, the application's handler.
  class View : public DataStreamCallView {
   public:
    explicit View(SmlCall& call) : call_(call) {}
    DataStreamReceiver* packetEncryptionReceiver() override { return nullptr; }
    DataStreamReceiver* localUserReceiver() override { return &call_.peers.dataStreamReceiver(); }
    IEngineEventHandler* engineEventHandler() override { return &call_.app_; }
    LocalDataStreamTable* localDataStreams() override { return nullptr; }
    int32_t elapsedSinceJoinMs() const override { return 0; }
    base::Signal<uint16_t>& firstLocalDataStreamSignal() override { return first_; }

   private:
    SmlCall& call_;
    base::Signal<uint16_t> first_;
  };

  uint32_t uid_;
  uint32_t peerUid_;
  std::shared_ptr<Controller> controller_;
  App app_{*this};
  View view_{*this};
};

class StreamMessageLossEndToEnd : public testing_loss::StreamLossRelayFixture {
 protected:
  static constexpr uint32_t kUidA = 31;
  static constexpr uint32_t kUidB = 32;

  void SetUp() override {
    StreamLossRelayFixture::SetUp();
    onMain([&] {
      a_ = std::make_unique<SmlCall>(facility_.get(), kUidA, kUidB);
      b_ = std::make_unique<SmlCall>(facility_.get(), kUidB, kUidA);
      ASSERT_EQ(0, a_->client->join({testing_classic::loopbackEdgePath(relay_.port())}, 0,
                                    "ticket", 2));
      ASSERT_EQ(0, b_->client->join({testing_classic::loopbackEdgePath(relay_.port())}, 0,
                                    "ticket", 2));
    });
    ASSERT_TRUE(waitOnMain([&] { return a_->client->isJoined() && b_->client->isJoined(); }));
  }
  void releaseUsers() override {
    a_.reset();
    b_.reset();
  }

  // A sends the message.
  void sendOne(int32_t seq) override {
    std::string text = "m" + std::to_string(seq);
    ASSERT_EQ(0, a_->streams->sendStreamMessage(kSmlWord, seq, text));
  }

  std::unique_ptr<SmlCall> a_;
  std::unique_ptr<SmlCall> b_;
};

TEST_F(StreamMessageLossEndToEnd, ADroppedMessageIsRequestedThroughTheEdgeAndDeliveredOnce) {
  send(1, 20, 7);
  ASSERT_TRUE(waitOnMain([&] { return b_->messages.size() >= 6; }));
  onMain([&] { EXPECT_EQ(b_->messages, texts(1, 6)); });  // 8..20 held
  ASSERT_TRUE(advanceUntil(1000, [&] { return b_->messages.size() >= 20; }));
  onMain([&] {
    EXPECT_EQ(b_->messages, texts(1, 20));
    EXPECT_TRUE(b_->errors.empty());
  });
  EXPECT_GE(relay_.count(protocol::VosDataStreamRexferReq::kUri), 1u);
  EXPECT_GE(relay_.sentTo(kUidB, protocol::VosDataStreamPacket::kUri), 1u);
}

TEST_F(StreamMessageLossEndToEnd, WhenEveryResendIsLostTheApplicationHearsError117) {
  relay_.dropAll(protocol::VosDataStreamPacket::kUri);
  uint64_t lost = 0;
  onMain([&] { lost = xpal_tick_now(); });
  send(1, 20, 7);
  ASSERT_TRUE(advanceUntil(6000, [&] { return !b_->errors.empty(); }));
  onMain([&] {
    ASSERT_EQ(b_->errors.size(), 1u);
    EXPECT_EQ(b_->errors[0].second, (StreamErrorRecord{kUidA, kSmlWord, 117, 1, 13}));
    EXPECT_GE(b_->errors[0].first, lost + 5000);
    EXPECT_LT(b_->errors[0].first, lost + 5050);
    EXPECT_EQ(b_->messages, texts(1, 20, 7));
  });
  // The receiver kept asking; the sender kept answering into the drop.
  EXPECT_GE(relay_.count(protocol::VosDataStreamRexferReq::kUri), 20u);
  EXPECT_GE(relay_.count(protocol::VosDataStreamPacket::kUri), 20u);
}

TEST_F(StreamMessageLossEndToEnd, AnIdleStreamIsReportedWithNothingMissing) {
  uint64_t last = 0;
  send(1, 3);
  ASSERT_TRUE(waitOnMain([&] { return b_->messages.size() >= 3; }));
  onMain([&] { last = xpal_tick_now(); });
  ASSERT_TRUE(advanceUntil(6000, [&] { return !b_->errors.empty(); }));
  onMain([&] {
    ASSERT_EQ(b_->errors.size(), 1u);
    EXPECT_EQ(b_->errors[0].second, (StreamErrorRecord{kUidA, kSmlWord, 117, 0, 0}));
    EXPECT_GT(b_->errors[0].first, last + 5000);
    EXPECT_EQ(b_->messages, texts(1, 3));
  });
}

}  // namespace
}  // namespace zorva::rtc
