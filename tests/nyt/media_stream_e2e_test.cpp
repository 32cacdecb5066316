// Sessions end to end on the simulated network with the two stream
// factories: the host adapter's reliable type-2 stream carrying length-framed
// messages, and a media stream with repair packets.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fakes/sim_net.h"
#include "handshake_rig.h"
#include "nyt/media/default_stream_factory.h"
#include "nyt/media/media_stream.h"
#include "nyt/media/media_stream_factory.h"
#include "nyt/media/media_stream_meta.h"
#include "session_rig.h"

namespace zorva::nyt {
namespace {

using sim::LinkConfig;
using sim::SimHost;
using sim::SimNet;
using sim::SimPlatform;
using testing::SessionRecorder;

class MediaE2eEnd : public SessionBuilderVisitor {
 public:
  void OnSessionCreated(std::unique_ptr<Session>& session, const std::string&) override {
    Session* s = session.release();
    sessions.push_back(s);
    s->SetVisitor(&recorder);
  }
  void OnConnectFailed(const Endpoint&, uint16_t, uint64_t) override { ++failures; }
  Session* session() const { return sessions.empty() ? nullptr : sessions[0]; }

  SessionBuilder* builder = nullptr;
  SessionRecorder recorder;
  std::vector<Session*> sessions;
  int failures = 0;
};

LinkConfig mediaE2eLink(double loss) {
  LinkConfig link;
  link.delay = 20000;  // 40 ms round trip
  link.loss = loss;
  return link;
}

// A client and a server host on SimNet, one link each way, sessions made by
// the given factory on both sides.
class MediaE2eRig {
 public:
  MediaE2eRig(StreamFactory* factory, const LinkConfig& link)
      : platform_(sim::SimPlatformOptions::HostMode(9)), net_(platform_, 9) {
    platform_.AddRef();
    SimHost* ch = net_.AddHost({c1});
    SimHost* sh = net_.AddHost({s1});
    net_.SetLink(c1, s1, link);
    net_.SetLink(s1, c1, link);
    NytConfig config;
    config.crypto_config = testing::HsCryptoConfig(kTagAESG, kTagP256).crypto_config;
    client.builder = Make(ch, &client, config, factory);
    server.builder = Make(sh, &server, config, factory);
  }
  ~MediaE2eRig() {
    for (MediaE2eEnd* end : {&client, &server}) {
      for (Session* s : end->sessions) s->Release();
      end->sessions.clear();
    }
    platform_.RunFor(100000);
    for (MediaE2eEnd* end : {&client, &server}) {
      if (end->builder != nullptr) end->builder->Destroy();
    }
    platform_.RunFor(100000);
  }
  SessionBuilder* Make(SimHost* host, SessionBuilderVisitor* visitor, const NytConfig& config,
                       StreamFactory* factory) {
    std::unique_ptr<Platform> platform(&platform_);
    std::unique_ptr<PacketTransport> transport(host);
    platform_.AddRef();
    SessionBuilder* b = CreateSessionBuilder(platform, transport, factory, visitor, &config,
                                             nullptr, nullptr, nullptr, nullptr, 0);
    platform.release();
    transport.release();
    return b;
  }
  bool Establish() {
    if (!client.builder->Connect(s1, {})) return false;
    return platform_.RunUntil(
        [this] { return client.session() != nullptr && server.session() != nullptr; },
        platform_.now() + 5000000);
  }
  bool Run(const std::function<bool()>& done, int64_t limit) {
    return platform_.RunUntil(done, platform_.now() + limit);
  }

  SimPlatform platform_;
  SimNet net_;
  Endpoint c1 = Endpoint::FromName(51), s1 = Endpoint::FromName(61);
  MediaE2eEnd client, server;
};

// Length-framed messages: u32 big-endian length, then the body.
class MediaE2eMessages {
 public:
  explicit MediaE2eMessages(uint32_t seed) : random_(seed) {}

  void SetSender(Stream* stream) { sender_ = stream; }
  void SetReceiver(Stream* stream) {
    stream->SetFrameCallback(
        [this](BufferSlice& data) {
          buffer_.insert(buffer_.end(), data.data(), data.data() + data.length());
          while (buffer_.size() >= 4) {
            const uint32_t n = uint32_t{buffer_[0]} << 24 | uint32_t{buffer_[1]} << 16 |
                               uint32_t{buffer_[2]} << 8 | buffer_[3];
            if (buffer_.size() < 4 + n) break;
            received_.emplace_back(buffer_.begin() + 4, buffer_.begin() + 4 + n);
            buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + n);
          }
          return true;
        },
        0);
  }
  // Writes the next messages while the stream has room.
  void Pump(size_t total) {
    while (sender_ != nullptr && sent_.size() < total) {
      const uint32_t n = 1 + random_() % 3000;
      if (sender_->GetWritableBytes() < n + 4) return;
      std::vector<uint8_t> body(n);
      for (uint8_t& b : body) b = static_cast<uint8_t>(random_());
      std::vector<uint8_t> wire = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      wire.insert(wire.end(), body.begin(), body.end());
      const uint64_t r = sender_->Write(BufferChain(BufferSlice(BufferBlock::CreateFrom(
                                            wire.data(), static_cast<uint32_t>(wire.size())))),
                                        0, 0, 0);
      ASSERT_EQ(WriteResultCode(r), WriteResult::kOk);
      sent_.push_back(std::move(body));
    }
  }
  const std::vector<std::vector<uint8_t>>& sent() const { return sent_; }
  const std::vector<std::vector<uint8_t>>& received() const { return received_; }

 private:
  std::mt19937 random_;
  Stream* sender_ = nullptr;
  std::vector<uint8_t> buffer_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<std::vector<uint8_t>> received_;
};

TEST(NytMediaEndToEnd, DefaultFactoryCarriesMessagesBothWaysUnderLoss) {
  DefaultStreamFactory factory(nullptr);
  MediaE2eRig rig(&factory, mediaE2eLink(0.03));
  ASSERT_TRUE(rig.Establish());
  constexpr size_t kMessages = 400;
  MediaE2eMessages up(1), down(2);
  rig.server.recorder.on_incoming = [&](StreamBase* s) { up.SetReceiver(s); };
  rig.client.recorder.on_incoming = [&](StreamBase* s) { down.SetReceiver(s); };
  up.SetSender(rig.client.session()->CreateOutgoingStream(2, {}));
  down.SetSender(rig.server.session()->CreateOutgoingStream(2, {}));
  ASSERT_TRUE(rig.Run(
      [&] {
        up.Pump(kMessages);
        down.Pump(kMessages);
        return up.received().size() == kMessages && down.received().size() == kMessages;
      },
      120000000));
  EXPECT_EQ(up.received(), up.sent());
  EXPECT_EQ(down.received(), down.sent());
  EXPECT_GT(rig.net_.Counters(rig.c1, rig.s1).lost, 0u);
}

// Counts the sender's losses and retransmitted writes.
class MediaE2eObserver : public StreamObserver {
 public:
  void OnFrameWritten(uint32_t, bool, bool retransmission) override {
    resent += retransmission ? 1 : 0;
  }
  void OnFrameLost(uint32_t) override { ++lost; }
  uint64_t resent = 0;
  uint64_t lost = 0;
};

// One application frame of the kind-4 form: a 14-byte application header,
// then the packet the serializer sends (sequence, frame id, packet count,
// index, mode 4 with the repair count) and a patterned payload.
std::vector<uint8_t> mediaE2ePacket(uint16_t sequence, uint32_t frame, uint16_t index) {
  std::vector<uint8_t> b(14 + 20 + 200);
  uint8_t* p = b.data() + 14;
  std::memcpy(p, &sequence, 2);
  std::memcpy(p + 4, &frame, 4);
  const uint16_t packets = 6;
  std::memcpy(p + 8, &packets, 2);
  std::memcpy(p + 10, &index, 2);
  const uint32_t m = 4u << 3 | 2u << 8;
  std::memcpy(p + 16, &m, 4);
  for (uint32_t i = 0; i < 200; ++i) p[20 + i] = static_cast<uint8_t>(frame * 31 + index * 7 + i);
  return b;
}

TEST(NytMediaEndToEnd, MediaStreamResendsOnlyFramesNotYetRecoverable) {
  MediaStreamFactory factory;
  // 5% loss in all: 3% at random and short bursts, so that a few frames
  // lose more packets than their repair packets make up for.
  LinkConfig link = mediaE2eLink(0.03);
  link.p_enter_bad = 0.006;
  link.p_leave_bad = 0.3;
  MediaE2eRig rig(&factory, link);
  ASSERT_TRUE(rig.Establish());
  MetaBytes meta;
  ASSERT_TRUE(MediaStreamMeta(0, 7, 9, "").Write(meta));

  std::map<uint32_t, std::set<uint16_t>> arrived;
  uint64_t corrupt = 0;
  rig.server.recorder.on_incoming = [&](StreamBase* s) {
    s->SetFrameCallback(
        [&](BufferSlice& data) {
          // The receiver rebuilds the 14-byte application header in front.
          if (data.length() != 234) {
            ++corrupt;
            return true;
          }
          uint32_t frame;
          uint16_t index;
          std::memcpy(&frame, data.data() + 18, 4);
          std::memcpy(&index, data.data() + 24, 2);
          const std::vector<uint8_t> expected = mediaE2ePacket(0, frame, index);
          if (std::memcmp(data.data() + 34, expected.data() + 34, 200) != 0) ++corrupt;
          arrived[frame].insert(index);
          return true;
        },
        0);
  };
  StreamBase* sender = rig.client.session()->CreateOutgoingStream(4, meta);
  ASSERT_NE(sender, nullptr);
  auto* media = dynamic_cast<LossAdaptiveMediaStream*>(sender);
  ASSERT_NE(media, nullptr);
  MediaE2eObserver observer;
  sender->SetObserver(&observer);
  // Every retransmission the stream lets through, with what the sender
  // knew of the frame then.
  std::vector<MediaFrameState> let_through;
  media->SetRetransmitListenerForTest(
      [&](uint32_t, const MediaFrameState& state) { let_through.push_back(state); });

  constexpr uint32_t kFrames = 300;
  uint16_t sequence = 0;
  for (uint32_t frame = 1; frame <= kFrames; ++frame) {
    for (uint16_t index = 0; index < 6; ++index) {
      const std::vector<uint8_t> b = mediaE2ePacket(sequence++, frame, index);
      const uint64_t r = sender->Write(BufferChain(BufferSlice(BufferBlock::CreateFrom(
                                           b.data(), static_cast<uint32_t>(b.size())))),
                                       0, 0, 0);
      ASSERT_EQ(WriteResultCode(r), WriteResult::kOk);
    }
    rig.platform_.RunFor(20000);
  }
  const auto all_recoverable = [&] {
    if (arrived.size() != kFrames) return false;
    for (const auto& [frame, indexes] : arrived) {
      if (indexes.size() < 4) return false;
    }
    return true;
  };
  ASSERT_TRUE(rig.Run(all_recoverable, 10000000));
  rig.platform_.RunFor(1000000);
  EXPECT_EQ(corrupt, 0u);
  EXPECT_TRUE(all_recoverable());
  EXPECT_GT(rig.net_.Counters(rig.c1, rig.s1).lost, 0u);
  EXPECT_GT(observer.lost, 0u);
  // Lost packets of frames that the other packets already rebuild stay
  // lost; every packet that went out again was let through while its
  // frame still lacked source packets' worth of acknowledgements.
  EXPECT_LT(observer.resent, observer.lost);
  EXPECT_GT(observer.resent, 0u);
  EXPECT_LE(observer.resent, let_through.size());
  for (const MediaFrameState& s : let_through) {
    EXPECT_LT(s.packets_acked, s.source_packet_count);
  }
  // Frames are forgotten once recoverable.
  EXPECT_LT(media->tracked_frames(), 10u);
}

}  // namespace
}  // namespace zorva::nyt
