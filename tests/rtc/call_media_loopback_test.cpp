// Two calls joined through a relaying media edge on loopback: each side is
// a classic edge client with its media plane, the call's audio path, peer
// packets and data-stream handler, glued together as the call manager glues
// them. Only the packet assembler (a later subsystem) is a double.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "call_media_doubles.h"
#include "fakes/fake_media_relay.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/call/call_peer_packets.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/params/call_params.h"
#include "rtc/signaling/vos_audio_gate.h"
#include "rtc/signaling/vos_classic_client.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_media_plane.h"
#include "service/engine_event_handler.h"
#include "vos_classic_fixture.h"

namespace zorva::rtc {
namespace {

// Makes a packet of each frame and keeps the packets for resending.
class KeepingAssembler : public media_doubles::ManualAssembler {
 public:
  // Stores the packet only after the base has filled it, under the packet counter. That number
  // equals the frame's sequence only while frames start at 1 and each travels alone, which is what
  // the audio test arranges. Kept packets are not dropped by reset or purge.
  bool takePacket(SAudioPacket& out) override {
    if (!ManualAssembler::takePacket(out)) return false;
    kept[out.lastSequence] = out;
    return true;
  }
  // Walks an ordered set, so packets come out in ascending sequence whatever order was asked.
  // Sequences not kept are skipped, and the result is false only when the output is empty at the
  // end: of packets 1 to 5, asking for 3, 2 and 9 gives 2, then 3, and true.
  bool assembleResend(const std::set<uint16_t>& seqs, std::vector<SAudioPacket>& out) override {
    for (uint16_t s : seqs) {
      auto it = kept.find(s);
      if (it != kept.end()) out.push_back(it->second);
    }
    return !out.empty();
  }
  std::map<uint16_t, SAudioPacket> kept;
};

class LoopEvents : public IEngineEventHandler {
 public:
  const char* eventHandlerTypeName() const override { return "loop"; }
  void onDataStreamMessage(uid_t uid, uint16_t stream, const char* data, size_t length,
                           uint64_t) override {
    // Builds the text from pointer and length, so it does not depend on a terminating zero. The
    // stream is written in decimal: "m2" on stream 0x8001 is kept as "32769:m2".
    messages.emplace_back(uid, std::to_string(stream) + ":" + std::string(data, length));
  }
  std::vector<std::pair<uint32_t, std::string>> messages;
};

class LoopPeers : public PeerPacketPeers {
 public:
  void offlineFromBroadcast(uint32_t uid, int reason) override { offline.emplace_back(uid, reason); }
  void onPeerActive(uint32_t uid) override { active.push_back(uid); }
  void onUserState(uint32_t uid, uint32_t flags) override { states.emplace_back(uid, flags); }
  int onPeerPacket(uint32_t, uint32_t, ::commons::unpacker&) override { return 0; }
  std::vector<std::pair<uint32_t, int>> offline;
  std::vector<uint32_t> active;
  std::vector<std::pair<uint32_t, uint32_t>> states;
};

class LoopFrames : public AudioFrameSink {
 public:
  int onRecord(SAudioFrame& f) override {
    // Keeps arrival order and does not filter repeats, so a resent frame appears a second time;
    // the audio test counts on that.
    frames.emplace_back(f.uid, f.sequence);
    return 1;
  }
  std::vector<std::pair<uint32_t, uint16_t>> frames;
};

class LoopGroups : public AudioPacketGroupSink {
 public:
  int onRecord(SAudioPacket& p) override {
    // Only the packet's source is kept, one entry per packet; the audio test expects the last to
    // be 3 once the resent packets have come.
    kinds.push_back(p.source);
    return 0;
  }
  std::vector<uint8_t> kinds;
};

// One call: its edge client and the call's media parts, main queue only.
class ClassicLoopCall : public testing_classic::ClassicCallDouble,
                 public testing_classic::QuietMediaCallPort,
                 public CallAudioHost,
                 public CallPeerHost {
 public:
  class StreamView : public DataStreamCallView {
   public:
    // Runs while the enclosing call is still being constructed, so it may only store the reference
    // and not use the call.
    explicit StreamView(ClassicLoopCall& call) : call_(call) {}
    // This and the next receiver are null, which leaves the application's event handler as the
    // only receiver this view offers for a message.
    DataStreamReceiver* packetEncryptionReceiver() override { return nullptr; }
    DataStreamReceiver* localUserReceiver() override { return nullptr; }
    IEngineEventHandler* engineEventHandler() override { return &call_.appEvents; }
    LocalDataStreamTable* localDataStreams() override { return nullptr; }
    int32_t elapsedSinceJoinMs() const override { return 0; }
    base::Signal<uint16_t>& firstLocalDataStreamSignal() override { return first_; }

   private:
    ClassicLoopCall& call_;
    base::Signal<uint16_t> first_;
  };

  class Controller : public DataStreamController {
   public:
    explicit Controller(ClassicLoopCall& call) : call_(call) {}
    // Looks the client up at each send because the constructor builds this controller, and the
    // handler that uses it, before the client exists.
    void sendStreamMessage(DataStreamPacket& p) override { call_.client->sendStreamMessage(p); }
    void sendDataStreamState(VosDataStreamState& s) override {
      call_.client->sendDataStreamState(s);
    }

   private:
    ClassicLoopCall& call_;
  };

  // The audio path and the peer packets receive this call as their host while it is still being
  // built. The steps below then go from what is read to what reads it, ending with the client.
  ClassicLoopCall(transport::TransportFacility* facility, uint32_t uid, uint32_t peerUid)
      : ClassicCallDouble(facility), uid_(uid), peerUid_(peerUid), audio(*this), peerPackets(*this) {
    callToken = "tok";
    // The defaults go into the store before the gate cache is made over that same store.
    writeAudioParameterDefaults(store.handle());
    gate_ = std::make_unique<VosAudioGateCache>(store.handle());
    // Filled before the audio path is set up, so that peerSinks() gives complete sinks whenever
    // the path asks.
    sinks_.subPacket = &frames;
    sinks_.uplinkPacket = &groups;
    audio.setupAudioPath();
    controller_ = std::make_shared<Controller>(*this);
    streams = std::make_unique<DataStreamHandler>(streamView_, controller_,
                                                  std::make_unique<StreamSeqPacketCache>());
    // Made last because its callbacks use the audio path, the stream handler and the peer packets.
    // The call is passed twice, once for each of the client's two reference parameters.
    client = std::make_unique<VosClient>(*this, *this, 0, nullptr);
  }
  // The client goes first, while the parts its callbacks reach still exist.
  ~ClassicLoopCall() override { client.reset(); }

  // The classic double's call, with this side's uid and tag; its media
  // plane is this call's.
  const char* logTag() const override { return "[loop]"; }
  // The const form serves the classic double and the non-const localUid further down serves the
  // peer host; both must give the same uid.
  uint32_t localUid() const override { return uid_; }
  std::string callId() const override { return "call"; }
  VosMediaCallPort* mediaCallPort() override { return this; }

  // VosMediaCallPort
  const char* mediaLogTag() override { return "[loop]"; }
  // The data stream test puts this same 77 as cid in the resend request it has the edge send, so
  // the two must change together.
  uint32_t mediaCid() override { return 77; }
  uint32_t mediaLocalUid() override { return uid_; }
  // Also the audio path's and the peer packets' (same names).
  bool audienceBroadcastPermission() override { return false; }
  void onAudioPacketSent(const SAudioPacket&) override {}
  VosAudioGate audioGate() override { return gate_->gate(false); }
  // Knows just the other side, so a third uid, or this call's own, counts as unknown.
  bool peerKnown(uint32_t uid) override { return uid == peerUid_; }
  StreamSeqPacketCache* sentPacketTable() override {
    // The downcast holds because the constructor hands the handler a StreamSeqPacketCache. Giving
    // it another recorder type there would make this cast invalid.
    return static_cast<StreamSeqPacketCache*>(streams->sentRecorder());
  }
  // Gives the media plane the audio path's own assembler, not a second one, since resending needs
  // the packets that assembler kept.
  PacketAssembler* packetAssembler() override { return audio.packetAssembler(); }
  int onRecvAudioPacket(audio_packet_t& p) override { return audio.onRecvAudioPacket(p); }
  int onRecvAudioPacket(SAudioPacket& p) override { return audio.onRecvAudioPacket(p); }
  // Plain and sequenced messages take the same way into the handler, so the tests see both kinds
  // in one list.
  void onRecvStreamMessage(DataStreamPacket& p) override { streams->deliver(p); }
  void onRecvSequencedStreamMessage(DataStreamPacket& p) override { streams->deliver(p); }
  void onRecvUnicastPacket(RelayPacketRecord& r) override {
    peerPackets.onRecvUnicastPacket(r, false);
  }
  void onRecvBroadcastPacket(RelayPacketRecord& r) override { peerPackets.onRecvBroadcastPacket(r); }
  std::unique_ptr<CallTimer> createMediaTimer(std::function<void()> tick, uint32_t ms) override {
    // Ticks run on the main queue, which keeps the call's state on one thread and in need of no
    // lock.
    return makeMainQueueTimer(std::move(tick), ms);
  }

  // CallAudioHost
  bool inCall() const override { return ClassicCallDouble::inCall(); }
  bool audioResendEnabled() const override { return true; }
  bool isAudioUplinkDisabled() const override { return false; }
  bool hasEncryption() const override { return false; }
  PacketTimingCounters* encryptionTiming() override { return nullptr; }
  PacketObserver* packetObserver() override { return nullptr; }
  const PeerAudioSinks* peerSinks() override { return &sinks_; }
  AudioPacketSink* firstExtraSink() override { return nullptr; }
  AudioFrameSink* secondExtraSink() override { return nullptr; }
  bool hasController() const override { return true; }
  bool clientKindSwitch() const override { return false; }
  void sendAudioPacket(SAudioPacket& p) override { client->sendAudioPacket(p); }
  void sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count, const uint16_t* s) override {
    client->sendAudioRexferReq(a, b, count, s);
  }
  bool setControllerFrameParams(uint8_t, uint8_t) override { return false; }
  bool getControllerFrameParams(uint8_t&, uint8_t&) override { return false; }
  void addUplinkBytes(uint64_t, uint8_t) override {}
  void onAudioSendSpent(uint64_t) override {}
  void onAudioPacketReceived(int, uint64_t) override {}
  void onAudioGroupReceived(uint64_t) override {}
  // Leaves the decision to the peer packets, so audio and peer messages follow one rule about
  // senders.
  bool acceptSender(uint32_t uid) override { return peerPackets.acceptSender(uid); }
  // The requested capacity is ignored, as the kept packets are not limited in number.
  std::unique_ptr<PacketAssembler> createAssembler(size_t) override {
    return std::make_unique<KeepingAssembler>();
  }
  std::unique_ptr<CallTimer> createTimer(std::function<void()> tick, uint32_t ms) override {
    return makeMainQueueTimer(std::move(tick), ms);
  }

  // CallPeerHost; the classic double's const overloads stay in view.
  using ClassicCallDouble::clientRole;
  using ClassicCallDouble::suaSwitch;
  using ClassicCallDouble::userAccountMode;
  uint32_t localUid() override { return uid_; }
  // Differs from the classic double's version only in lacking const. Overload choice follows the
  // constness of the call: through a non-const object this one answers, through a const one the
  // double's does.
  int32_t clientRole() override { return 1; }
  bool userAccountMode() override { return false; }
  bool suaSwitch() override { return false; }
  bool knowsAccountUid(uint32_t) override { return true; }
  // Default inputs; the peer test expects the state built from them to arrive as flags 0x220, so a
  // change here changes that expectation.
  PeerUserStateInputs userStateInputs() override { return {}; }
  void sendBroadcastPacket(RelayPacketRecord& r) override { client->sendBroadcastRecord(r); }
  // Fills only the payload; the record's other fields keep their defaults when it is handed to the
  // client.
  void sendUnicastPacket(const std::string& payload) override {
    RelayPacketRecord r;
    r.payload = payload;
    client->sendUnicastRecord(r);
  }
  void countRelayReceive() override {}
  PeerPacketPeers* peers() override { return &peerBook; }
  void deliverPeerText(uint32_t uid, const std::string& text) override {
    texts.emplace_back(uid, text);
  }
  void tacticsPeerNote(const std::string&) override {}
  void applyCodecHint(uint8_t, const char*) override {}
  void emitPublishBroadcast(uint32_t, const PeerPublishStatRecord&) override {}
  // Audio that comes by relay enters the same path as direct audio and so ends in the same sinks.
  int deliverRelayedAudio(audio_packet_t& p) override { return audio.onRecvAudioPacket(p); }
  // Returns the audio path's own list by reference, so sinks in that list are the ones the peer
  // packets see.
  const std::vector<std::pair<BroadcastPacketSink*, int>>& broadcastSinks() override {
    return audio.broadcastSinks();
  }
  uint64_t wallMs() override { return 0; }
  const char* logTag() override { return "[loop]"; }

  LoopFrames frames;
  LoopGroups groups;
  LoopPeers peerBook;
  LoopEvents appEvents;
  std::vector<std::pair<uint32_t, std::string>> texts;

 private:
  uint32_t uid_;
  uint32_t peerUid_;
  PeerAudioSinks sinks_;
  std::unique_ptr<VosAudioGateCache> gate_;
  StreamView streamView_{*this};
  std::shared_ptr<Controller> controller_;

 public:
  // Members are destroyed in reverse order of declaration: client, streams, peer packets, audio
  // path, and only then the controller, the stream view, the gate and the sinks they refer to.
  // Moving these four up would leave them with dangling references during destruction.
  CallAudioPath audio;
  CallPeerPackets peerPackets;
  std::unique_ptr<DataStreamHandler> streams;
  std::unique_ptr<VosClient> client;
};

class CallMediaLoopback : public ap::testing::ApLoopbackFixture {
 protected:
  static constexpr uint32_t kUidA = 11;
  static constexpr uint32_t kUidB = 22;

  void SetUp() override {
    ApLoopbackFixture::SetUp();
    onMain([&] {
      // Both calls exist before either joins, so the wait below can read both pointers. A failed
      // ASSERT inside the lambda leaves only the lambda; the wait then reports a join that never
      // completes.
      a_ = std::make_unique<ClassicLoopCall>(facility_.get(), kUidA, kUidB);
      b_ = std::make_unique<ClassicLoopCall>(facility_.get(), kUidB, kUidA);
      ASSERT_EQ(0, a_->client->join({edgePath()}, 0, "ticket", 2));
      ASSERT_EQ(0, b_->client->join({edgePath()}, 0, "ticket", 2));
    });
    // Both sides must be joined, as the tests send at once and expect the other side to receive.
    ASSERT_TRUE(waitOnMain([&] { return a_->client->isJoined() && b_->client->isJoined(); }));
  }
  // Resetting an empty pointer does nothing, so this also holds when SetUp stopped before making
  // the calls.
  void releaseUsers() override {
    a_.reset();
    b_.reset();
  }
  AddressTuple edgePath() const { return testing_classic::loopbackEdgePath(relay_.port()); }

  zorva::testing::ServiceLogCapture serviceLogs_;
  // Declared before the two calls, so it outlives them if they are still alive when the fixture's
  // members are destroyed.
  zorva::testing::FakeMediaRelay relay_;
  std::unique_ptr<ClassicLoopCall> a_;
  std::unique_ptr<ClassicLoopCall> b_;
};

TEST_F(CallMediaLoopback, AudioReachesThePeerInOrderAndAResendRequestIsAnswered) {
  onMain([&] {
    // The frames carry uid 0, yet the expected pairs below name A: the receiver must learn the
    // sender from the packet's way through the edge.
    for (uint16_t s = 1; s <= 5; ++s) a_->audio.onSendAudioFrame(media_doubles::makeFrame(s, "f"));
  });
  ASSERT_TRUE(waitOnMain([&] { return b_->frames.frames.size() >= 5; }));
  onMain([&] {
    std::vector<std::pair<uint32_t, uint16_t>> expected;
    for (uint16_t s = 1; s <= 5; ++s) expected.emplace_back(kUidA, s);
    EXPECT_EQ(b_->frames.frames, expected);
    // The sender must not hear its own audio back.
    EXPECT_TRUE(a_->frames.frames.empty());
    // B asks A, through the edge, for the packets of sequences 2 and 3.
    const uint16_t missing[2] = {2, 3};
    b_->audio.sendAudioRexferReq(kUidA, 0, 2, missing);
  });
  // Resent packets are not filtered as repeats, so the five frames grow to seven.
  ASSERT_TRUE(waitOnMain([&] { return b_->frames.frames.size() >= 7; }));
  onMain([&] {
    // Indexes 5 and 6 are the first entries after the original five, and the resent frames come in
    // ascending sequence.
    EXPECT_EQ(b_->frames.frames[5], std::make_pair(kUidA, uint16_t{2}));
    EXPECT_EQ(b_->frames.frames[6], std::make_pair(kUidA, uint16_t{3}));
    EXPECT_EQ(b_->groups.kinds.back(), 3);
  });
  EXPECT_EQ(relay_.count(145), 2u);
}

TEST_F(CallMediaLoopback, ADroppedDataStreamMessageIsResentFromTheCacheOnce) {
  // Set before anything is sent, so the message lost is the first one, m1, and only m2 and m3
  // arrive at first.
  relay_.dropNext(119);
  onMain([&] {
    for (int32_t s = 1; s <= 3; ++s) {
      std::string text = "m" + std::to_string(s);
      ASSERT_EQ(0, a_->streams->sendStreamMessage(0x8001, s, text));
    }
  });
  // Waits for two messages, not three; the gap at m1 must not hold back the later ones.
  ASSERT_TRUE(waitOnMain([&] { return b_->appEvents.messages.size() >= 2; }));
  onMain([&] {
    EXPECT_EQ(b_->appEvents.messages[0].second, "32769:m2");
    EXPECT_EQ(b_->appEvents.messages[1].second, "32769:m3");
  });
  // The edge asks for sequence 1, listed three times.
  protocol::VosDataStreamRexferReq ask;
  ask.cid = 77;
  // The request is sent to A but names B, the side that lacks the message.
  ask.uid = kUidB;
  ask.streamWord = 0x8001;
  // The repeated sequence checks that one request yields one resend per distinct sequence: three
  // entries of 1 must give a single 121 at the relay.
  ask.seqs = {1, 1, 1};
  ask.echo = 5;
  relay_.sendTo(kUidA, ask);
  ASSERT_TRUE(waitOnMain([&] { return b_->appEvents.messages.size() >= 3; }));
  ASSERT_TRUE(zorva::testing::waitFor([&] { return relay_.count(121) >= 1; }));
  onMain([&] {
    // The late message is appended after m2 and m3, since the handler passes it on when it comes
    // instead of restoring the order.
    EXPECT_EQ(b_->appEvents.messages[2], std::make_pair(kUidA, std::string("32769:m1")));
  });
  // Let any extra copy arrive before counting.
  ASSERT_TRUE(zorva::testing::waitFor([&] { return relay_.sentTo(kUidB, 121) >= 1; }));
  // An empty task run through the main queue lets deliveries already queued ahead of it finish
  // before the final counts.
  onMain([&] {});
  EXPECT_EQ(relay_.count(121), 1u);
  onMain([&] { EXPECT_EQ(b_->appEvents.messages.size(), 3u); });
}

TEST_F(CallMediaLoopback, PeersSeeUserStateTextsAndTheLeave) {
  onMain([&] {
    a_->peerPackets.sendUserState();
    a_->peerPackets.sendMessage("by broadcast");
    PeerText direct;
    direct.text = "by unicast";
    a_->peerPackets.sendByUnicast(direct);
  });
  // Waits for both texts and the state together, since they travel by different ways and the
  // checks below need all of them.
  ASSERT_TRUE(waitOnMain([&] { return b_->texts.size() >= 2 && !b_->peerBook.states.empty(); }));
  onMain([&] {
    EXPECT_EQ(b_->peerBook.states[0], std::make_pair(kUidA, uint32_t{0x220}));
    // A set, because the broadcast and the unicast text may arrive in either order.
    std::set<std::string> got;
    for (const auto& [uid, text] : b_->texts) {
      EXPECT_EQ(uid, kUidA);
      got.insert(text);
    }
    EXPECT_EQ(got, (std::set<std::string>{"by broadcast", "by unicast"}));
    // Checked on B after A's state has arrived, and before A leaves.
    EXPECT_TRUE(b_->peerPackets.sendMessagesByUnicast());
    a_->peerPackets.sendLeaveNotices();
  });
  ASSERT_TRUE(waitOnMain([&] { return !b_->peerBook.offline.empty(); }));
  // The leave must be reported with A's uid and reason 0.
  onMain([&] { EXPECT_EQ(b_->peerBook.offline[0], std::make_pair(kUidA, 0)); });
}

}  // namespace
}  // namespace zorva::rtc
