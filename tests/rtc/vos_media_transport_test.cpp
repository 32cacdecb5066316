#include "rtc/media_transport/vos_media_transport.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <vector>

#include "fakes/service_log_capture.h"
#include "nyt/media/media_stream_meta.h"
#include "rtc/media_transport/audio_stream_endpoint.h"
#include "rtc/media_transport/vos_audio_transport.h"
#include "rtc/signaling/vos_media_messages.h"
#include "vos_media_transport_rig.h"

namespace zorva::testing {
namespace {

using VosMediaTransport = VosMediaTransportRig;

rtc::protocol::VosStreamMessage vmtStreamMessage(uint32_t uid, uint16_t word, const std::string& payload) {
  rtc::protocol::VosStreamMessage m;
  m.cid = 77;
  m.uid = uid;
  m.streamWord = word;
  m.seq = 9;
  m.ts = 1234;
  m.payload = payload;
  return m;
}

TEST_F(VosMediaTransport, FramesOfTheEdgeAreDispatchedByUriIncludingThreeBytePrefixes) {
  start();
  edgeSend(edgeSignalling(), vmtStreamMessage(2002, 0x0005, "hi"));
  // 0x8000 bytes and more: the framing's three-byte prefix.
  const std::string big(40000, 'x');
  const std::string frame = vmtPacked(vmtStreamMessage(2002, 0x0005, big));
  ASSERT_EQ(0x80, static_cast<uint8_t>(frame[1]) & 0x80);
  transport->onSignallingFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  ASSERT_EQ(2u, call.streamMessages.size());
  EXPECT_EQ(2002u, call.streamMessages[0].uid);
  EXPECT_EQ("hi", call.streamMessages[0].payload);
  EXPECT_EQ(9u, call.streamMessages[0].seq);
  EXPECT_EQ(1234u, call.streamMessages[0].sentTime);
  EXPECT_EQ(3u, call.streamMessages[0].channelIndex);
  EXPECT_EQ(2, call.streamMessages[0].source);
  EXPECT_NE(0u, call.streamMessages[0].receiveTs);
  EXPECT_EQ(big, call.streamMessages[1].payload);
  EXPECT_NE(0u, owner.lastReceive);
}

TEST_F(VosMediaTransport, ShortAndLyingFramesAreDroppedAndOnlyTheLiarIsLogged) {
  start({.connect = false});
  ServiceLogCapture log;
  struct Case {
    std::string bytes;
    int logged;
  };
  const std::vector<Case> cases = {
      {std::string(), 0},
      {std::string("\x02", 1), 0},
      {std::string("\x02\x00", 2), 0},               // the prefix fits, the service does not
      {std::string("\x06\x00\x01\x00\x87", 5), 1},   // a prefix longer than the frame
      {std::string("\x20\x00\x01\x00\x87\x00", 6), 1},
      {std::string("\x05\x00\x01\x00\x87", 5), 0},   // no room for the uri
      {std::string("\x00\x80", 2), 0},                // three-byte form cut after two
  };
  for (const Case& c : cases) {
    log.clear();
    transport->onSignallingFrame(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(c.logged, log.count("[VMT] invalid packet, ignore it")) << c.bytes.size();
  }
  EXPECT_TRUE(call.streamMessages.empty());
  EXPECT_EQ(0, owner.joinCompletions);
}

TEST_F(VosMediaTransport, UrisSeventyTwoAndSeventyFiveDoNotCompleteTheJoin) {
  owner.isJoined = false;
  start();
  int seen = 0;
  auto count = [&](::commons::packet&, void*, bool) { ++seen; };
  owner.table.registerHandler(72, &::commons::makePacket<::commons::packet>, count);
  owner.table.registerHandler(75, &::commons::makePacket<::commons::packet>, count);
  for (uint16_t uri : {72, 75}) edgeSend(edgeSignalling(), ::commons::packet(1, uri));
  EXPECT_EQ(2, seen);
  EXPECT_EQ(0, owner.joinCompletions);
  edgeSend(edgeSignalling(), vmtStreamMessage(2002, 0x0001, "x"));
  EXPECT_EQ(1, owner.joinCompletions);
  EXPECT_EQ(1u, call.streamMessages.size());
}

TEST_F(VosMediaTransport, EverySenderRefusesBeforeTheJoinAndSendsNothing) {
  owner.isJoined = false;
  start();
  rtc::DataStreamPacket message;
  message.payload = "p";
  EXPECT_EQ(-3, transport->sendPeerMessage({2002, 4, "x"}));
  EXPECT_EQ(-3, transport->sendStreamMessage(message));
  EXPECT_EQ(-3, transport->sendDataStreamState(rtc::VosDataStreamState{}));
  EXPECT_EQ(-3, transport->sendRelayPacket(::commons::packet(1, 40)));
  EXPECT_EQ(-3, transport->sendUnicastPacket("u"));
  EXPECT_EQ(-3, transport->sendBroadcastPacket({}));
  EXPECT_EQ(-3, transport->sendPublishPacket("p"));
  runEdge();
  EXPECT_TRUE(edge.frames.empty());
  EXPECT_EQ(nullptr, transport->defaultStream());
}

TEST_F(VosMediaTransport, WithoutASessionOrWithNoNewStreamsSendsGiveFourAndOpenNothing) {
  start({.connect = false});
  EXPECT_EQ(4, transport->sendPublishPacket("p"));
  ASSERT_TRUE(net->connect(*client));
  transport->attachSession(client->session());
  owner.noStreams = true;
  EXPECT_EQ(4, transport->sendPublishPacket("p"));
  EXPECT_EQ(4, transport->sendUnicastPacket("u"));
  runEdge();
  EXPECT_EQ(nullptr, transport->defaultStream());
  EXPECT_TRUE(edge.streams.empty());
  // A refused stream gives 4 too, and the next send tries again.
  owner.noStreams = false;
  net->factory.refuse = true;
  EXPECT_EQ(4, transport->sendPublishPacket("p"));
  net->factory.refuse = false;
  EXPECT_EQ(0, transport->sendPublishPacket("p"));
  runEdge();
  EXPECT_EQ((std::vector<uint16_t>{116}), edge.uris());
}

TEST_F(VosMediaTransport, ReliableStreamKeepsToTenRetriesAndTheDefaultStreamToNone) {
  start({.plainEverywhere = true});
  rtc::DataStreamPacket reliable;
  reliable.streamWord = 0x8003;
  reliable.payload = "ordered";
  rtc::DataStreamPacket plain;
  plain.streamWord = 0x0003;
  plain.payload = "loose";
  ASSERT_EQ(0, transport->sendStreamMessage(reliable));
  ASSERT_EQ(0, transport->sendStreamMessage(plain));
  auto* r = dynamic_cast<PolicyRecordingStream*>(transport->reliableStream());
  auto* d = dynamic_cast<PolicyRecordingStream*>(transport->defaultStream());
  ASSERT_NE(nullptr, r);
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(1u, r->retries.size());
  EXPECT_EQ(10, r->retries[0].times);
  EXPECT_TRUE(r->retries[0].fromRemote);  // the stream's own writer keeps to it
  EXPECT_TRUE(d->retries.empty());
  EXPECT_EQ(0u, r->GetType());
  EXPECT_EQ(1u, d->GetType());
  // Both carry the local identity in their description.
  nyt::MediaStreamMeta meta;
  ASSERT_TRUE(meta.Parse(r->GetMeta()));
  EXPECT_EQ(77u, meta.channel_id());
  EXPECT_EQ(1001u, meta.user_id());
  runEdge();
  ASSERT_EQ(2u, edge.frames.size());
  for (const VmtEdgeRecorder::Frame& f : edge.frames) {
    EXPECT_EQ(f.uri() == 119 ? 0 : 1, f.streamType);
  }
  EXPECT_EQ((std::vector<uint16_t>{119, 135}), edge.uris());
}

TEST_F(VosMediaTransport, ReceiveNotifyRunsAtMostOncePerSecond) {
  start({.connect = false});
  const std::string frame = vmtPacked(vmtStreamMessage(2002, 1, "n"));
  auto feed = [&] { transport->onSignallingFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()); };
  feed();
  feed();
  EXPECT_EQ(1, notifies);
  const uint64_t first = owner.lastReceive;
  EXPECT_EQ(first + 1000, owner.nextNotify);
  xpal_vclock_advance(1000);  // the deadline itself: not yet later than it
  feed();
  EXPECT_EQ(1, notifies);
  xpal_vclock_advance(1);
  feed();
  EXPECT_EQ(2, notifies);
  EXPECT_EQ(4u, call.streamMessages.size());
}

TEST_F(VosMediaTransport, StreamsOfTypesFiveSevenAndEightAreNotTaken) {
  start({.plainEverywhere = true});
  // Streams open at the client with their first frame.
  for (uint16_t type : {5, 7, 8, 2, 12}) {
    nyt::StreamBase* s = openFromEdge(type, 2002);
    ASSERT_NE(nullptr, s);
    edgeWrite(s, "x");
  }
  EXPECT_EQ((std::vector<uint16_t>{5, 7, 8, 2, 12}), owner.unknownStreams);
  EXPECT_TRUE(transport->peerStreams().empty());
}

TEST_F(VosMediaTransport, AudioStreamsOfAUserAreClosedWhenTheUserLeaves) {
  start({.plainEverywhere = true});
  nyt::StreamBase* audio = openFromEdge(6, 2002);
  edgeWrite(audio, "frame");
  ASSERT_EQ(1u, transport->peerStreams().count(2002));
  EXPECT_EQ(1u, stats->userMeterCount());
  EXPECT_EQ(1u, stats->meterFor(2002).receivedPackets);
  ASSERT_EQ(1u, call.mediaFrames.size());
  EXPECT_EQ(1, call.mediaFrames[0].kind);
  transport->removePeer(2002);
  runEdge();
  EXPECT_TRUE(transport->peerStreams().empty());
  EXPECT_EQ(0u, stats->userMeterCount());
  EXPECT_EQ(0u, transport->peerStreamKindCount());
  EXPECT_EQ(1u, edge.closedOutgoing.size());
  // A user the transport does not know changes nothing.
  transport->removePeer(4242);
}

TEST_F(VosMediaTransport, AudioStreamClosedWithError1001ReachesTheMediaControlSink) {
  start({.plainEverywhere = true});
  nyt::StreamBase* first = openFromEdge(6, 2002);
  edgeWrite(first, "a");
  nyt::StreamBase* second = openFromEdge(9, 3003);
  edgeWrite(second, "b");
  edgeSession()->CloseOutgoingStream(first->GetId(), 1001, "", 257);
  edgeSession()->CloseOutgoingStream(second->GetId(), 7, "", 257);
  runEdge();
  EXPECT_EQ((std::vector<uint32_t>{2002, 3003}), call.audioEnded);
  EXPECT_EQ((std::vector<uint32_t>{2002}), call.audioClosedByError);
  EXPECT_TRUE(transport->peerStreams().at(2002).empty());
}

TEST_F(VosMediaTransport, ResetForgetsTheSessionAndStreamsOpenAgainOnTheNextSession) {
  start();
  ASSERT_EQ(0, transport->sendPublishPacket("one"));
  transport->reset();
  EXPECT_EQ(nullptr, transport->session());
  EXPECT_EQ(nullptr, transport->defaultStream());
  EXPECT_EQ(4, transport->sendPublishPacket("two"));
  transport->attachSession(client->session());
  EXPECT_EQ(0, transport->sendPublishPacket("three"));
  runEdge();
  EXPECT_EQ(2u, edge.streams.size());
}

TEST_F(VosMediaTransport, ReleasingTheTransportInsideReceiveNotifyIsSafe) {
  start({.connect = false});
  transport = std::make_unique<rtc::VosMediaTransport>(
      owner, *stats, [this] { transport.reset(); }, call);
  const std::string frame = vmtPacked(vmtStreamMessage(2002, 1, "n"));
  transport->onSignallingFrame(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
  EXPECT_EQ(nullptr, transport);
  EXPECT_TRUE(call.streamMessages.empty());
}

// Each publish of a track makes a send stream with a fresh SSRC and a random
// first sequence number, while the edge's media stream takes a frame only
// when its sequence number follows the ones it had: a republish must not go
// on the stream of the sender before it. Two senders in turn, the second
// starting behind the first, over a link that loses, reorders and
// duplicates: the edge gets every packet of both.
TEST_F(VosMediaTransport, ASecondSenderStartingBehindTheFirstReachesTheEdgeWhole) {
  nyt::sim::LinkConfig link;
  link.loss = 0.05;
  link.jitter = 3000;
  link.reorder = 0.1;
  link.duplicate = 0.05;
  for (const bool endpointForm : {false, true}) {
    SCOPED_TRACE(endpointForm ? "endpoint form" : "audio3 form");
    if (net) {
      owner.transport = nullptr;
      transport.reset();
      net.reset();
      edge.streams.clear();
      edge.frames.clear();
    }
    audioOwner.settings.endpointForm = endpointForm;
    start({.mediaStreams = true, .audio = true, .link = link});
    struct Sender {
      uint16_t tag;
      uint16_t firstSequence;
    };
    const Sender senders[] = {{0x1111, 30000}, {0x2222, 1000}};
    constexpr uint16_t kPackets = 50;
    for (const Sender& sender : senders) {
      for (uint16_t i = 0; i < kPackets; ++i) {
        rtc::SAudioPacket p;
        p.codec = 0;
        auto f = rtc::makeSharedSAudioFrame();
        f->sequence = static_cast<uint16_t>(sender.firstSequence + i);
        f->timestamp = 160u * i;
        f->frameTag = sender.tag;
        f->codec = 0;
        f->flags = 1;
        f->hasData = true;
        f->payload = std::string(40, static_cast<char>(i));
        p.frameTag = sender.tag;
        // Resent until acknowledged, so that every packet can be counted.
        p.important = 1;
        p.frames.push_back(f);
        ASSERT_EQ(0, transport->sendAudioPacket(p)) << i;
        net->runFor(20000);
      }
    }
    net->runFor(3000000);
    std::set<uint32_t> heard;
    // Endpoint packets are read as the receiving client reads them, with
    // the description of the stream they came on.
    rtc::AudioStreamEndpoint reader(false);
    for (nyt::StreamBase* stream : edge.streams) {
      nyt::MediaStreamMeta meta;
      const nyt::MetaBytes& m = stream->GetMeta();
      if (stream->GetType() == rtc::kAudioEndpointStreamType && meta.Parse(m.data(), m.size())) {
        reader.setReceiver(
            meta,
            [&](rtc::SAudioPacket& got, uint16_t) {
              for (const auto& f : got.frames) heard.insert(f->sequence);
            },
            [](uint16_t) {});
        break;
      }
    }
    for (const VmtEdgeRecorder::Frame& frame : edge.frames) {
      rtc::SAudioPacket got;
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(frame.bytes.data()), frame.bytes.size());
      if (frame.streamType == rtc::kAudio3StreamType && rtc::unpackAudio3Packet(bytes, 0, got)) {
        for (const auto& f : got.frames) heard.insert(f->sequence);
      }
      if (frame.streamType == rtc::kAudioEndpointStreamType) reader.onStreamData(bytes, 0);
    }
    for (const Sender& sender : senders) {
      size_t count = 0;
      for (uint16_t i = 0; i < kPackets; ++i) count += heard.count(static_cast<uint16_t>(sender.firstSequence + i));
      EXPECT_EQ(kPackets, count) << "sender " << sender.tag;
    }
  }
}

}  // namespace
}  // namespace zorva::testing
