// Two multipath clients in one call through the fake media edge's multipath
// listener (vos_client2_call_fixture.h): stream messages, audio packets and
// data streams published, subscribed and relayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/lossy_udp_relay.h"
#include "nyt/network/session.h"
#include "nyt/stream/stream_base.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/data_channel/data_stream_manager.h"
#include "rtc/network_quality/stream_status_messages.h"
#include "rtc/signaling/vos_client2_media.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "vos_client2_call_fixture.h"
#include "vos_client2_doubles.h"

namespace zorva::rtc::testing_client2_call {
namespace {

class VosClient2Call : public VosClient2CallFixture {};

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

// Audio in either form (the parameter: the endpoint form), sent as the call
// sends it, one packet per 20 ms frame, through the edge to the other
// client's call. Loopback runs in real time beside the virtual clock, so
// every check waits (bounded) for its condition.
class VosClient2CallAudioForms : public VosClient2CallFixture,
                                 public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr uint32_t kAlice = 1001;
  static constexpr uint16_t kCount = 500;
  static constexpr uint16_t kFirstOfNewCodec = 251;

  static uint16_t codecOf(uint16_t seq) { return seq < kFirstOfNewCodec ? 9 : 11; }
  // Lengths and bytes differ from packet to packet.
  static std::string payloadOf(uint16_t seq) {
    std::string payload(16 + seq % 50, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(seq * 7 + i);
    return payload;
  }
  static VosClient2MediaLink* linkOf(CallUser& u) {
    return dynamic_cast<VosClient2MediaLink*>(&u.client->media());
  }
  // The open incoming streams `u` has from `from`; main queue.
  static std::set<uint16_t> incomingFrom(CallUser& u, uint32_t from) {
    std::set<uint16_t> ids;
    VosClient2MediaLink* link = linkOf(u);
    if (link == nullptr) return ids;
    const auto& streams = link->transport().peerStreams();
    if (auto it = streams.find(from); it != streams.end())
      ids.insert(it->second.begin(), it->second.end());
    return ids;
  }
  void sendFromAlice(uint16_t seq) {
    int rc = -1;
    onMain([&] {
      SAudioPacket p = audioPacket(seq, payloadOf(seq), codecOf(seq));
      // Every combination of the frame flags, as encoders set them.
      p.frames[0]->flags = static_cast<uint8_t>(seq % 4);
      rc = alice_->client->sendAudioPacket(p);
    });
    EXPECT_EQ(0, rc) << seq;
    pump([] { return false; }, 20, 5);
  }
};

INSTANTIATE_TEST_SUITE_P(Forms, VosClient2CallAudioForms, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Endpoint" : "Audio3";
                         });

TEST_P(VosClient2CallAudioForms, FiveHundredPacketsReachThePeerIntactAcrossACodecChange) {
  alice_->media.endpointForm = GetParam();
  bob_->media.endpointForm = GetParam();
  joinBoth();
  for (uint16_t seq = 1; seq < kFirstOfNewCodec; ++seq) sendFromAlice(seq);
  ASSERT_TRUE(pump([&] { return bob_->media.audio.size() >= kFirstOfNewCodec - 1u; }));
  // The chosen form is what left.
  onMain([&] {
    VosClient2MediaLink* link = linkOf(*alice_);
    ASSERT_NE(nullptr, link);
    ASSERT_NE(nullptr, link->transport().audio());
    nyt::Stream* stream = link->transport().session()->GetStream(
        static_cast<uint16_t>(link->transport().audio()->audioStreamForTest()));
    ASSERT_NE(nullptr, stream);
    EXPECT_EQ(GetParam() ? kAudioEndpointStreamType : kAudio3StreamType, stream->GetType());
  });
  std::set<uint16_t> before;
  onMain([&] { before = incomingFrom(*bob_, kAlice); });
  ASSERT_EQ(1u, before.size());

  // The new codec shows B a second stream while the first is still open.
  sendFromAlice(kFirstOfNewCodec);
  std::set<uint16_t> during;
  ASSERT_TRUE(pump([&] {
    during = incomingFrom(*bob_, kAlice);
    return during.size() == 2;
  }));
  ASSERT_EQ(1u, during.count(*before.begin()));
  const uint16_t newStream =
      *during.begin() == *before.begin() ? *during.rbegin() : *during.begin();
  for (uint16_t seq = kFirstOfNewCodec + 1; seq <= kCount; ++seq) sendFromAlice(seq);
  ASSERT_TRUE(pump([&] { return bob_->media.audio.size() >= kCount; }))
      << bob_->media.audio.size() << " packets";

  // Each packet once, with its sender, codec, sequence and payload.
  std::vector<SAudioPacket> got;
  onMain([&] { got = bob_->media.audio; });
  std::map<uint16_t, const SAudioPacket*> bySequence;
  for (const SAudioPacket& p : got) {
    ASSERT_EQ(1u, p.frames.size());
    ASSERT_TRUE(bySequence.emplace(p.frames[0]->sequence, &p).second)
        << "twice: " << p.frames[0]->sequence;
  }
  ASSERT_EQ(kCount, bySequence.size());
  for (uint16_t seq = 1; seq <= kCount; ++seq) {
    SCOPED_TRACE(seq);
    auto it = bySequence.find(seq);
    ASSERT_NE(bySequence.end(), it);
    const SAudioPacket& p = *it->second;
    const SAudioFrame& f = *p.frames[0];
    EXPECT_EQ(kAlice, f.uid);
    EXPECT_EQ(codecOf(seq), p.codec);
    EXPECT_EQ(codecOf(seq), f.codec);
    EXPECT_EQ(payloadOf(seq), f.payload);
    EXPECT_TRUE(f.hasData);
    EXPECT_EQ(2u, f.source);
  }

  // The old stream is retired 3000 ms after the change: B's call hears of
  // its end and only the new one stays.
  ASSERT_TRUE(pump([&] { return incomingFrom(*bob_, kAlice) == std::set<uint16_t>{newStream}; }));
  ASSERT_TRUE(pump([&] { return !bob_->media.audioStreamsEnded.empty(); }));
  onMain([&] {
    EXPECT_EQ(std::vector<uint32_t>{kAlice}, bob_->media.audioStreamsEnded);
    EXPECT_EQ(1u, linkOf(*bob_)->transport().audio()->receivingEndpointsForTest());
    EXPECT_TRUE(alice_->media.audio.empty());
  });

  // "che.audio.paused" refuses audio in either form.
  onMain([&] {
    alice_->media.audioPaused = true;
    SAudioPacket p = audioPacket(kCount + 1, payloadOf(1), 11);
    EXPECT_EQ(VosAudioTransport::kRefusedByState, alice_->client->sendAudioPacket(p));
  });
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

// A lost publish-status increment: the next one shows the client a gap, it
// asks the edge for the whole table, and the table brings it back in step.
TEST_F(VosClient2Call, AMissedPublishStatusIsMadeGoodByAskingForTheTable) {
  joinBoth();
  auto openStream = [&](int32_t id) {
    DataStreamConfig config;
    config.hasStreamId = true;
    config.streamId = id;
    config.meta = "s" + std::to_string(id);
    bool sent = false;
    onMain([&] {
      LocalDataStream* stream = alice_->manager->createLocalStream(config);
      if (stream == nullptr) return;
      DataStreamFrame frame;
      frame.payload = nyt::BufferSlice(nyt::BufferBlock::CreateFrom(reinterpret_cast<const uint8_t*>("x"), 1));
      sent = stream->send(frame);
    });
    return sent;
  };
  ASSERT_TRUE(openStream(3));
  ASSERT_TRUE(pump([&] { return !bob_->app.changes.empty(); }));
  EXPECT_EQ((std::vector<std::string>{"+alice 3"}), bob_->app.changes);
  const size_t asked = edge_.count(protocol::PublishStatusFullReq::kUri);

  listener_->skipPublishVersion();
  ASSERT_TRUE(openStream(5));
  ASSERT_TRUE(pump([&] { return edge_.count(protocol::PublishStatusFullReq::kUri) > asked; }));
  ASSERT_TRUE(pump([&] {
    return std::find(bob_->app.changes.begin(), bob_->app.changes.end(), "+alice 5") != bob_->app.changes.end();
  }));
  // Stream 3 was known all along: it is not announced again.
  EXPECT_EQ(1, std::count(bob_->app.changes.begin(), bob_->app.changes.end(), "+alice 3"));
}

// The control stream hands frames up as they arrive, so under loss a status
// message can overtake the one sent before it; the edge goes by the
// versions. An increment that comes early waits for its predecessor, and a
// full status older than what was applied is dropped.
TEST_F(VosClient2Call, TheEdgeAppliesTheStreamStatusInVersionOrder) {
  joinBoth();
  uint32_t version = 0;
  onMain([&] { version = bob_->client->controlChannel().streamStatus().version(); });
  ASSERT_NE(0u, version);
  auto entry = [](uint32_t status) { return protocol::UserStreamStatusEntry{1001, std::string(), status}; };
  onMain([&] {
    protocol::UserStreamStatusInc early;
    early.version = version + 2;
    early.modified = {entry(0x100)};
    protocol::UserStreamStatusInc next;
    next.version = version + 1;
    next.modified = {entry(0x300)};
    protocol::UserStreamStatusFull stale;
    stale.version = version + 1;
    stale.entries = {entry(0x700)};
    for (const ::commons::packet* m : {static_cast<const ::commons::packet*>(&early),
                                       static_cast<const ::commons::packet*>(&next),
                                       static_cast<const ::commons::packet*>(&stale)}) {
      bob_->client->controlChannel().sendPacket(*m);
    }
  });
  ASSERT_TRUE(pump([&] { return listener_->statusFor(1002, 1001) != 0; }));
  // Time for the stale full status to arrive too.
  pump([] { return false; }, 300);
  EXPECT_EQ(0x100u, listener_->statusFor(1002, 1001));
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

// The multipath clients make their streams from each stream's meta: the
// audio stream of the packet form is a fragmenting media stream, which sends
// each frame of a packet on its own without the packet's header; the other
// end rebuilds that header from the stream's meta.
class PartsOnTheRunPath : public VosClient2CallFixture {};

TEST_F(PartsOnTheRunPath, AudioPacketsTravelOneFramePerStreamPacket) {
  joinBoth();
  // One packet holding three frames.
  onMain([&] {
    SAudioPacket p = audioPacket(40, "first");
    for (uint16_t seq : {41, 42}) {
      SharedSAudioFrame f = makeSharedSAudioFrame();
      f->sequence = seq;
      f->codec = 9;
      f->timestamp = 960u * seq;
      f->hasData = true;
      f->payload = "frame " + std::to_string(seq);
      p.frames.push_back(f);
    }
    EXPECT_EQ(0, bob_->client->sendAudioPacket(p));
  });
  ASSERT_TRUE(pump([&] { return alice_->media.audio.size() >= 3; }));
  pump([] { return false; }, 100);
  ASSERT_EQ(3u, alice_->media.audio.size());
  std::vector<std::string> payloads;
  for (const SAudioPacket& p : alice_->media.audio) {
    ASSERT_EQ(1u, p.frames.size());
    const SAudioFrame& f = *p.frames[0];
    // Sender and codec come from the stream's meta.
    EXPECT_EQ(1002u, f.uid);
    EXPECT_EQ(9u, p.codec);
    // The rebuilt header names the frame's own sequence where the sender's
    // packet had its second number.
    EXPECT_EQ(f.sequence, p.secondNumber);
    payloads.push_back(f.payload);
  }
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ((std::vector<std::string>{"first", "frame 41", "frame 42"}), payloads);
}

}  // namespace
}  // namespace zorva::rtc::testing_client2_call
