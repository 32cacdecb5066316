// The sending end of a data stream over a pair of simulated multipath
// sessions: its description, opening and closing its stream, numbering and
// framing, the write-status results, and whole streams received by the
// other end in order under loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data_stream_rig.h"
#include "fakes/nyt_stream_owner_stub.h"
#include "fakes/service_log_capture.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/stream_base.h"
#include "nyt/stream/stream_serializer.h"
#include "rtc/media_transport/data_stream_sender.h"
#include "rtc/media_transport/remote_data_stream.h"

namespace zorva::rtc {
namespace {

using zorva::testing::DataStreamRecorder;
using zorva::testing::DataStreamSimPair;

// Checks a data stream's sending end at three depths. The first tests look at a sender's
// description and status mapping with no stream at all; the wire fixture publishes on a capture
// stream and compares packet bytes; the pair fixture and the end-to-end tests publish on a
// simulated client session, where the server's onOtherStream hook builds the RemoteDataStream
// whose frames a recorder collects. Numbers come from a counter the caller owns and passes to each
// send, so a test can preset or skip one. Where frames may be held back for a gap, the test itself
// must tick the receiver.
DataStreamConfig senderConfig(int32_t id, bool ordered, bool sync, const std::string& meta = "chan") {
  DataStreamConfig c;
  c.hasStreamId = true;
  c.streamId = id;
  c.ordered = ordered ? 1 : 0;
  c.syncWithMedia = sync ? 1 : 0;
  c.meta = meta;
  return c;
}

// sequence and timestamp are left unset: the sender numbers the packet from the caller's counter
// and stamps it from its own tick clock.
DataStreamFrame senderFrame(const std::string& payload, const PropertyMap& options = {}) {
  DataStreamFrame f;
  f.options = options;
  f.payload = nyt::BufferSlice(nyt::BufferBlock::CreateFrom(payload.data(), static_cast<uint32_t>(payload.size())));
  return f;
}

TEST(DataStreamSender, DescriptionCarriesTheStreamInFieldOrder) {
  DataStreamConfig config = senderConfig(6, true, false, "channel-meta");
  // The description is expected to hold 4 in kPriority, so the 3 set here shows that the config's
  // priority is not what fills that field.
  config.priority = 3;
  DataStreamSender sender(config, 750, 12, 99, "carol");
  nyt::MediaStreamMeta parsed;
  ASSERT_TRUE(parsed.Parse(sender.metaBytes()));
  EXPECT_EQ(2u, parsed.version());
  EXPECT_EQ(99u, parsed.user_id());
  EXPECT_EQ(std::make_pair(true, uint64_t{0}), parsed.GetField(nyt::MediaStreamMeta::kField6));
  // The class whose writer cuts a packet longer than one stream frame into
  // pieces, at the priority data streams have always had.
  EXPECT_EQ(std::make_pair(true, uint64_t{7}), parsed.GetField(nyt::MediaStreamMeta::kStreamClass));
  EXPECT_EQ(std::make_pair(true, uint64_t{4}), parsed.GetField(nyt::MediaStreamMeta::kPriority));
  EXPECT_EQ(std::make_pair(true, uint64_t{5}), parsed.GetField(nyt::MediaStreamMeta::kSerializerKind));
  EXPECT_EQ(std::make_pair(true, uint64_t{1 | 2 << 1 | 2 << 4}), parsed.GetField(nyt::MediaStreamMeta::kFlags));
  // Bit 0 is sync, bit 1 is ordered and the wait starts at bit 8: ordered with 750 ms gives 2 +
  // 192000 = 192002.
  EXPECT_EQ(std::make_pair(true, uint64_t{2 | 750 << 8}), parsed.GetField(nyt::MediaStreamMeta::kField10));
  EXPECT_EQ(std::make_pair(true, std::string("channel-meta")), parsed.GetStringField(1));
  EXPECT_EQ(std::make_pair(true, std::string("carol")), parsed.GetStringField(0));
  EXPECT_EQ(std::make_pair(true, uint64_t{6}), parsed.GetField(nyt::MediaStreamMeta::kThirdId));
  EXPECT_EQ(std::make_pair(true, uint64_t{12}), parsed.GetField(nyt::MediaStreamMeta::kWriterParameter));
  EXPECT_EQ(9u, parsed.fields().size());

  // No account: no string field 0.
  DataStreamSender anonymous(senderConfig(0, false, true), 1000, 10, 5, "");
  // parsed still holds carol's description here, so the check for no account also shows that Parse
  // drops what an earlier call left.
  ASSERT_TRUE(parsed.Parse(anonymous.metaBytes()));
  EXPECT_FALSE(parsed.GetStringField(0).first);
  EXPECT_EQ(std::make_pair(true, uint64_t{1 | 1000 << 8}), parsed.GetField(nyt::MediaStreamMeta::kField10));
}

TEST(DataStreamSender, WriteStatusesMapToResults) {
  // Indexed by status: 0 and 2 count as success, 1 gives 7, 3 gives 8, and 4 to 8 give 9, as does
  // the far value 255 below.
  const int expected[] = {0, 7, 0, 8, 9, 9, 9, 9, 9};
  for (uint8_t status = 0; status < 9; ++status) {
    EXPECT_EQ(expected[status], DataStreamSender::resultForWriteStatus(status)) << int{status};
  }
  EXPECT_EQ(9, DataStreamSender::resultForWriteStatus(255));
}

// A stream that keeps every packet written to it, standing in for the
// transport: it holds each packet until the test lets it go, as the
// transport holds one until it is acknowledged.
class DssCaptureStream : public nyt::StreamBase {
 public:
  DssCaptureStream(nyt::StreamOwner* owner, const nyt::TransportClock* clock)
      : nyt::StreamBase(2, owner, nullptr, kDataStreamTypeId, {}, clock, writerConfig()) {}

  // The copied slices are what keep the packet blocks in use; clearing held lets them go. The
  // tests expect a send answered with this 0 to succeed.
  uint64_t DoWrite(nyt::BufferChain&& data, uint8_t, uint8_t, uint32_t) override {
    for (const nyt::BufferSlice& s : data) held.push_back(s);
    return 0;
  }
  static std::vector<uint8_t> bytesOf(const nyt::BufferSlice& s) { return {s.data(), s.data() + s.length()}; }

  std::vector<nyt::BufferSlice> held;

 private:
  static nyt::StreamConfig writerConfig() {
    nyt::StreamConfig config;
    config.has_writer = true;
    return config;
  }
};

// Time stands still for the stream. Packet timestamps do not come from here but from the tick
// clock given to the sender.
class DssFixedClock : public nyt::TransportClock {
 public:
  int64_t Now() const override { return 1000000; }
  int64_t GetGranularity() const override { return 1000; }
};

class DataStreamSenderWire : public ::testing::Test {
 protected:
  void SetUp() override {
    stream_ = new DssCaptureStream(&owner_, &clock_);
    ASSERT_EQ(0, sender_.publishOn(stream_));
  }
  void TearDown() override { stream_->Release(); }

  nyt::testing::StreamOwnerStub owner_;
  DssFixedClock clock_;
  // The tick clock's low 16 bits go on the wire: 0x2345.
  DataStreamSender sender_{senderConfig(3, true, false), 1000, 10, 7, "u", [] { return uint64_t{0x12345}; }};
  DssCaptureStream* stream_ = nullptr;
};

// The packet bytes a receiver of any version depends on, byte for byte.
TEST_F(DataStreamSenderWire, PacketsCarryTheHeaderOptionsAndPayloadAsLaidOut) {
  PropertyMap compact;
  ASSERT_TRUE(compact.set(0, std::string("\x10\x20\x30\x40", 4)));
  ASSERT_TRUE(compact.set(3, ""));
  PropertyMap wide;
  ASSERT_TRUE(wide.set(1, "ab"));
  ASSERT_TRUE(wide.set(20, "wide-key"));
  struct Case {
    const char* name;
    PropertyMap options;
    std::string payload;
    std::vector<uint8_t> wire;
  };
  // The first two bytes of each packet are its whole length, low byte first, with 0x80 set in the
  // second when options follow: the bare case is 8 + 3 = 0x0B, the compact one 8 + 2 + 6 + 2 =
  // 0x12. The sequence and the clock's 0x2345 come next, low byte first as well.
  const Case cases[] = {
      {"bare", {}, "xyz", {0x0B, 0x00, 0x04, 0x03, 0x02, 0x01, 0x45, 0x23, 'x', 'y', 'z'}},
      {"empty payload", {}, "", {0x08, 0x00, 0x04, 0x03, 0x02, 0x01, 0x45, 0x23}},
      {"compact options",
       compact,
       "pq",
       {0x12, 0x80, 0x04, 0x03, 0x02, 0x01, 0x45, 0x23, 0x00, 0x06, 0x40, 0x10, 0x20, 0x30, 0x40, 0x03, 'p', 'q'}},
      {"wide options",
       wide,
       "!",
       {0x19, 0x80, 0x04, 0x03, 0x02, 0x01, 0x45, 0x23, 0x01, 0x0E, 0x01, 0x02, 'a', 'b', 0x14, 0x08, 'w', 'i', 'd',
        'e', '-', 'k', 'e', 'y', '!'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four different bytes, so a wrong byte order cannot pass. Declared inside the loop because
    // send advances it, and each case expects the same number.
    uint32_t counter = 0x01020304;
    stream_->held.clear();
    ASSERT_EQ(0, sender_.send(senderFrame(c.payload, c.options), &counter));
    ASSERT_EQ(1u, stream_->held.size());
    EXPECT_EQ(c.wire, DssCaptureStream::bytesOf(stream_->held[0]));
  }
}

// Packet blocks are reused only once the transport has let them go: a
// packet it still holds keeps its bytes however many are sent after it,
// and every later packet, in reused or new blocks, carries its own bytes.
TEST_F(DataStreamSenderWire, HeldPacketsAreNeverOverwrittenAndReleasedOnesAreReused) {
  uint32_t counter = 0;
  ASSERT_EQ(0, sender_.send(senderFrame(std::string(200, 'k')), &counter));
  // This copy keeps the first packet's block in use after held is cleared; keptBytes is a separate
  // copy to compare it with at the end.
  const nyt::BufferSlice kept = stream_->held[0];
  const std::vector<uint8_t> keptBytes = DssCaptureStream::bytesOf(kept);
  stream_->held.clear();
  for (int i = 1; i < 200; ++i) {
    // Sizes run from 150 to 209 bytes and neighbouring packets use different letters, so stale
    // bytes or a stale length in a reused block would show.
    const std::string payload(static_cast<size_t>(150 + i % 60), static_cast<char>('a' + i % 26));
    ASSERT_EQ(0, sender_.send(senderFrame(payload), &counter));
    ASSERT_EQ(1u, stream_->held.size());
    const nyt::BufferSlice& packet = stream_->held[0];
    EXPECT_NE(kept.data(), packet.data());
    // Number 0 went to the kept packet, so the counter equals i here. The length is at most 8 +
    // 209 = 217 and i at most 199, so the high bytes of both are zero.
    std::vector<uint8_t> expected = {static_cast<uint8_t>(8 + payload.size()), 0, static_cast<uint8_t>(i), 0, 0, 0,
                                     0x45, 0x23};
    expected.insert(expected.end(), payload.begin(), payload.end());
    ASSERT_EQ(expected, DssCaptureStream::bytesOf(packet)) << i;
    stream_->held.clear();
  }
  EXPECT_EQ(keptBytes, DssCaptureStream::bytesOf(kept));

  // Packets past the pooled size get blocks of their own, bytes intact.
  const std::string large(3000, 'L');
  ASSERT_EQ(0, sender_.send(senderFrame(large), &counter));
  const nyt::BufferSlice& big = stream_->held[0];
  ASSERT_EQ(3008u, big.length());
  // 3008 is 0x0BC0, low byte first; without options the top bit stays clear.
  EXPECT_EQ(0xC0, big.data()[0]);
  EXPECT_EQ(0x0B, big.data()[1]);
  EXPECT_EQ(large, std::string(reinterpret_cast<const char*>(big.data()) + 8, large.size()));
}

class DataStreamSenderPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.establish());
    // The server end has no transport attached, so incoming streams land here, and a second one
    // would replace remote_. A failed ASSERT only leaves the lambda; the test itself carries on.
    pair_.server.onOtherStream = [this](nyt::StreamBase* stream, const nyt::MediaStreamMeta* meta) {
      ASSERT_NE(nullptr, meta);
      remote_ = RemoteDataStream::create(stream, *meta, pair_.clock());
      ASSERT_NE(nullptr, remote_);
      remote_->setObserver(&recorder_);
    };
  }
  bool waitFor(const std::function<bool()>& done, int64_t us = 20000000) { return pair_.runUntil(done, us); }

  // Declared before remote_, which reads its clock, and so destroyed after it.
  DataStreamSimPair pair_{nyt::sim::LinkConfig{}};
  std::unique_ptr<RemoteDataStream> remote_;
  DataStreamRecorder recorder_;
};

TEST_F(DataStreamSenderPair, PublishSendAndClose) {
  zorva::testing::ServiceLogCapture logs;
  DataStreamConfig config = senderConfig(2, false, false);
  config.priority = 0x103;
  DataStreamSender sender(config, 1000, 10, 31, "dave", pair_.clock());
  // Starting at 40 shows that numbering follows the caller's counter and not a count kept by the
  // sender.
  uint32_t counter = 40;
  // With no stream the send must not use up a number, unlike a packet refused for its length,
  // which does.
  EXPECT_EQ(2, sender.send(senderFrame("early"), &counter));
  EXPECT_EQ(40u, counter);
  EXPECT_EQ(2, sender.publish(nullptr));
  ASSERT_EQ(0, sender.publish(pair_.client.session()));
  ASSERT_NE(nullptr, sender.stream());
  EXPECT_EQ(kDataStreamTypeId, sender.stream()->GetType());
  EXPECT_EQ(1, logs.count("[data] publish streamid 2 success"));

  PropertyMap options;
  // The explicit 4 keeps the zero bytes; built from the literal alone, the string would end after
  // its first byte.
  ASSERT_TRUE(options.set(0, std::string("\x01\x00\x00\x00", 4)));
  ASSERT_TRUE(options.set(20, "wide-key"));
  // The simulated clock is not run between this reading and the send, so the frame's timestamp
  // must equal its low 16 bits.
  const uint64_t sentAt = pair_.nowMs();
  EXPECT_EQ(0, sender.send(senderFrame("hello", options), &counter));
  EXPECT_EQ(0, sender.send(senderFrame(""), &counter));
  EXPECT_EQ(42u, counter);
  ASSERT_TRUE(waitFor([&] { return recorder_.frames.size() == 2; }));
  EXPECT_EQ(31u, recorder_.lastUid);
  EXPECT_EQ("dave", recorder_.lastAccount);
  const auto& first = recorder_.frames[0];
  EXPECT_EQ(40u, first.sequence);
  EXPECT_EQ("hello", first.payload);
  EXPECT_EQ(options, first.options);
  EXPECT_EQ(static_cast<uint16_t>(sentAt), first.timestamp);
  // The length counts the whole packet: 8 header bytes, 2 that introduce the options, the encoded
  // options and the 5 bytes of the payload.
  EXPECT_EQ(8u + 2 + options.encodedSize() + 5, first.length);
  EXPECT_EQ(41u, recorder_.frames[1].sequence);
  EXPECT_EQ("", recorder_.frames[1].payload);

  sender.close(pair_.client.session());
  EXPECT_EQ(nullptr, sender.stream());
  // close drops the sender's stream at once, so this gives 2 as before publishing; the server
  // learns of the close only after simulated time has run.
  EXPECT_EQ(2, sender.send(senderFrame("late"), &counter));
  ASSERT_TRUE(waitFor([&] { return !pair_.server.incomingClosed.empty(); }));
}

TEST_F(DataStreamSenderPair, PacketsTooLongForTheLengthWordAreRefused) {
  zorva::testing::ServiceLogCapture logs;
  DataStreamSender sender(senderConfig(1, false, false), 1000, 10, 1, "u", pair_.clock());
  ASSERT_EQ(0, sender.publish(pair_.client.session()));
  uint32_t counter = 0;
  // The limit is on the whole packet, so a payload without options must leave room for the 8
  // header bytes.
  const size_t fits = kDataStreamMaxPacketBytes - 8;
  EXPECT_EQ(6, sender.send(senderFrame(std::string(fits + 1, 'a')), &counter));
  // With its header this is 70008 bytes, which cut to 16 bits would read as an acceptable 4472, so
  // the size must be checked before it is narrowed.
  EXPECT_EQ(6, sender.send(senderFrame(std::string(70000, 'a')), &counter));
  EXPECT_EQ(2, logs.count("[data] can not send invalid packet, streamid 1"));
  EXPECT_EQ(2u, counter);  // a refused packet still used its number
  EXPECT_EQ(6, sender.send(senderFrame("x"), nullptr));
  // The longest packet the length word describes is far longer than one
  // transport stream frame: the stream cuts it into pieces, and it arrives
  // whole, before the short one sent after it.
  EXPECT_EQ(0, sender.send(senderFrame(std::string(fits, 'b')), &counter));
  EXPECT_EQ(0, sender.send(senderFrame(std::string(1000, 'c')), &counter));
  ASSERT_TRUE(waitFor([&] { return recorder_.frames.size() >= 2; }));
  ASSERT_EQ(2u, recorder_.frames.size());
  EXPECT_EQ(std::string(fits, 'b'), recorder_.frames[0].payload);
  EXPECT_EQ(std::string(1000, 'c'), recorder_.frames[1].payload);
}

TEST_F(DataStreamSenderPair, StreamThatFailedToOpenGivesTwo) {
  zorva::testing::ServiceLogCapture logs;
  // A description longer than the session accepts.
  DataStreamSender sender(senderConfig(4, false, false, std::string(600, 'm')), 1000, 10, 1, "u", pair_.clock());
  EXPECT_EQ(2, sender.publish(pair_.client.session()));
  EXPECT_EQ(1, logs.count("[data] can not publish streamid 4, create stream failed"));
  uint32_t counter = 0;
  EXPECT_EQ(2, sender.send(senderFrame("x"), &counter));
  sender.close(pair_.client.session());  // nothing to close
}

TEST_F(DataStreamSenderPair, ForgottenStreamStopsSends) {
  DataStreamSender sender(senderConfig(3, false, false), 1000, 10, 1, "u", pair_.clock());
  ASSERT_EQ(0, sender.publish(pair_.client.session()));
  // Same type and same description as the sender's own stream, so only the pointer tells them
  // apart; forgetting this one must leave the sender able to send.
  nyt::StreamBase* other = pair_.client.session()->CreateOutgoingStream(kDataStreamTypeId, sender.metaBytes());
  sender.forgetStream(other);
  uint32_t counter = 0;
  EXPECT_EQ(0, sender.send(senderFrame("x"), &counter));
  sender.forgetStream(sender.stream());
  EXPECT_EQ(2, sender.send(senderFrame("x"), &counter));
}

// Whole streams from a sender to a receiver across the simulated network.
struct DataStreamE2eCase {
  const char* name;
  double loss;
  double reorder;
  bool ordered;
  bool sync;
};

class DataStreamEndToEnd : public ::testing::TestWithParam<DataStreamE2eCase> {};

TEST_P(DataStreamEndToEnd, ThousandFramesArriveComplete) {
  const DataStreamE2eCase& c = GetParam();
  nyt::sim::LinkConfig link;
  link.delay = 20000;
  link.loss = c.loss;
  link.reorder = c.reorder;
  link.reorder_delay = 30000;
  DataStreamSimPair pair(link, 17);
  ASSERT_TRUE(pair.establish());
  DataStreamRecorder recorder;
  std::unique_ptr<RemoteDataStream> remote;
  pair.server.onOtherStream = [&](nyt::StreamBase* stream, const nyt::MediaStreamMeta* meta) {
    ASSERT_NE(nullptr, meta);
    remote = RemoteDataStream::create(stream, *meta, pair.clock());
    ASSERT_NE(nullptr, remote);
    remote->setObserver(&recorder);
  };
  DataStreamSender sender(senderConfig(0, c.ordered, c.sync), 1000, 10, 8, "erin", pair.clock());
  ASSERT_EQ(0, sender.publish(pair.client.session()));

  constexpr uint32_t kFrames = 1000;
  uint32_t counter = 0;
  uint32_t sent = 0;
  // The condition does the work: each evaluation sends up to 5 frames, so the 1000 take 200
  // evaluations, and then ticks the receiver once it exists. The run gives up after 60 simulated
  // seconds.
  const bool done = pair.runUntil(
      [&] {
        // 5 frames per millisecond step of the loop, as an application would.
        for (int i = 0; i < 5 && sent < kFrames; ++i, ++sent) {
          EXPECT_EQ(0, sender.send(senderFrame("frame-" + std::to_string(sent)), &counter));
        }
        if (remote != nullptr) remote->tick(pair.nowMs());
        return recorder.frames.size() >= kFrames;
      },
      60000000);
  ASSERT_TRUE(done) << c.name << ": " << recorder.frames.size();
  std::vector<uint32_t> seqs = recorder.sequences();
  // An unordered stream may deliver in any order, so only completeness is checked: once sorted,
  // the numbers must be 0 to 999 with no gap or repeat.
  if (!c.ordered) std::sort(seqs.begin(), seqs.end());
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(i, seqs[i]) << c.name;
    // frames stays in arrival order, so frames[i] is frame i only for an ordered stream.
    if (c.ordered) {
      EXPECT_EQ("frame-" + std::to_string(i), recorder.frames[i].payload);
    }
    EXPECT_EQ(c.sync && !c.ordered, recorder.frames[i].sync);
    if (recorder.frames[i].sync) {
      EXPECT_EQ(recorder.frames[i].sequence, recorder.frames[i].syncSequence);
    }
  }
  // Makes sure the link really dropped packets; otherwise the run would show nothing about
  // recovery.
  if (c.loss > 0) {
    EXPECT_GT(pair.net.Counters(pair.c1, pair.s1).lost, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, DataStreamEndToEnd,
                         ::testing::Values(DataStreamE2eCase{"ordered under loss and reordering", 0.05, 0.05, true, false},
                                           DataStreamE2eCase{"unordered sync", 0.02, 0.0, false, true}),
                         [](const ::testing::TestParamInfo<DataStreamE2eCase>& info) {
                           // gtest takes only letters, digits and underscores here, so the cases'
                           // own names, which contain spaces, cannot serve. Names must also be
                           // unique, so a third case needs its own branch.
                           return info.index == 0 ? std::string("OrderedLossy") : std::string("UnorderedSync");
                         });

TEST(DataStreamSenderEndToEnd, NumberNeverSentIsDiscardedAfterTheWaitAndTheRestDelivered) {
  zorva::testing::ServiceLogCapture logs;
  DataStreamSimPair pair(nyt::sim::LinkConfig{}, 23);
  ASSERT_TRUE(pair.establish());
  DataStreamRecorder recorder;
  std::unique_ptr<RemoteDataStream> remote;
  pair.server.onOtherStream = [&](nyt::StreamBase* stream, const nyt::MediaStreamMeta* meta) {
    remote = RemoteDataStream::create(stream, *meta, pair.clock());
    remote->setObserver(&recorder);
  };
  DataStreamSender sender(senderConfig(0, true, false), 1000, 10, 8, "erin", pair.clock());
  ASSERT_EQ(0, sender.publish(pair.client.session()));
  uint32_t counter = 0;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, sender.send(senderFrame("a"), &counter));
  ASSERT_TRUE(pair.runUntil([&] { return remote != nullptr; }, 1000000));
  pair.runFor(200000);
  remote->tick(pair.nowMs());
  ASSERT_EQ(10u, recorder.frames.size());
  // The extra step leaves 10 unused, so the second batch carries 11 to 20 and the ordered receiver
  // has a gap in front of it.
  ++counter;  // number 10 is lost on the way
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, sender.send(senderFrame("b"), &counter));
  pair.runFor(100000);
  EXPECT_EQ(10u, recorder.frames.size());
  // 100 + 850 = 950 ms since the second batch was sent, under the 1000 ms wait, so the next tick
  // must neither deliver nor discard.
  pair.runFor(850000);
  remote->tick(pair.nowMs());
  EXPECT_EQ(10u, recorder.frames.size());
  EXPECT_EQ(0, logs.count("[data] discarded"));
  // Now 1050 ms have passed, so the tick gives up on number 10 and delivers the ten waiting frames
  // together.
  pair.runFor(100000);
  remote->tick(pair.nowMs());
  ASSERT_EQ(20u, recorder.frames.size());
  EXPECT_EQ(11u, recorder.frames[10].sequence);
  EXPECT_EQ(20u, recorder.frames[19].sequence);
  EXPECT_EQ(1, logs.count("discarded 1 expired frames over 1000 ms"));
}

}  // namespace
}  // namespace zorva::rtc
