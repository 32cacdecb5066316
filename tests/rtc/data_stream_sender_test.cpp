// The sending end of a data stream over a pair of simulated multipath
// sessions: its description, opening and closing its stream, numbering and
// framing, the write-status results, and whole streams received by the
// other end in order under loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data_stream_rig.h"
#include "fakes/service_log_capture.h"
#include "rtc/media_transport/data_stream_sender.h"
#include "rtc/media_transport/remote_data_stream.h"

namespace zorva::rtc {
namespace {

using zorva::testing::DataStreamRecorder;
using zorva::testing::DataStreamSimPair;

DataStreamConfig senderConfig(int32_t id, bool ordered, bool sync, const std::string& meta = "chan") {
  DataStreamConfig c;
  c.hasStreamId = true;
  c.streamId = id;
  c.ordered = ordered ? 1 : 0;
  c.syncWithMedia = sync ? 1 : 0;
  c.meta = meta;
  return c;
}

DataStreamFrame senderFrame(const std::string& payload, const PropertyMap& options = {}) {
  DataStreamFrame f;
  f.options = options;
  f.payload = nyt::BufferSlice(nyt::BufferBlock::CreateFrom(payload.data(), static_cast<uint32_t>(payload.size())));
  return f;
}

TEST(DataStreamSender, DescriptionCarriesTheStreamInFieldOrder) {
  DataStreamConfig config = senderConfig(6, true, false, "channel-meta");
  config.priority = 3;
  DataStreamSender sender(config, 750, 12, 99, "carol");
  nyt::MediaStreamMeta parsed;
  ASSERT_TRUE(parsed.Parse(sender.metaBytes()));
  EXPECT_EQ(2u, parsed.version());
  EXPECT_EQ(99u, parsed.user_id());
  EXPECT_EQ(std::make_pair(true, uint64_t{0}), parsed.GetField(nyt::MediaStreamMeta::kField6));
  EXPECT_EQ(std::make_pair(true, uint64_t{0}), parsed.GetField(nyt::MediaStreamMeta::kStreamClass));
  EXPECT_EQ(std::make_pair(true, uint64_t{5}), parsed.GetField(nyt::MediaStreamMeta::kSerializerKind));
  EXPECT_EQ(std::make_pair(true, uint64_t{1 | 2 << 1 | 2 << 4}), parsed.GetField(nyt::MediaStreamMeta::kFlags));
  EXPECT_EQ(std::make_pair(true, uint64_t{2 | 750 << 8}), parsed.GetField(nyt::MediaStreamMeta::kField10));
  EXPECT_EQ(std::make_pair(true, std::string("channel-meta")), parsed.GetStringField(1));
  EXPECT_EQ(std::make_pair(true, std::string("carol")), parsed.GetStringField(0));
  EXPECT_EQ(std::make_pair(true, uint64_t{6}), parsed.GetField(nyt::MediaStreamMeta::kThirdId));
  EXPECT_EQ(std::make_pair(true, uint64_t{12}), parsed.GetField(nyt::MediaStreamMeta::kWriterParameter));
  EXPECT_EQ(8u, parsed.fields().size());

  // No account: no string field 0.
  DataStreamSender anonymous(senderConfig(0, false, true), 1000, 10, 5, "");
  ASSERT_TRUE(parsed.Parse(anonymous.metaBytes()));
  EXPECT_FALSE(parsed.GetStringField(0).first);
  EXPECT_EQ(std::make_pair(true, uint64_t{1 | 1000 << 8}), parsed.GetField(nyt::MediaStreamMeta::kField10));
}

TEST(DataStreamSender, WriteStatusesMapToResults) {
  const int expected[] = {0, 7, 0, 8, 9, 9, 9, 9, 9};
  for (uint8_t status = 0; status < 9; ++status) {
    EXPECT_EQ(expected[status], DataStreamSender::resultForWriteStatus(status)) << int{status};
  }
  EXPECT_EQ(9, DataStreamSender::resultForWriteStatus(255));
}

class DataStreamSenderPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.establish());
    pair_.server.onOtherStream = [this](nyt::StreamBase* stream, const nyt::MediaStreamMeta* meta) {
      ASSERT_NE(nullptr, meta);
      remote_ = RemoteDataStream::create(stream, *meta, pair_.clock());
      ASSERT_NE(nullptr, remote_);
      remote_->setObserver(&recorder_);
    };
  }
  bool waitFor(const std::function<bool()>& done, int64_t us = 20000000) { return pair_.runUntil(done, us); }

  DataStreamSimPair pair_{nyt::sim::LinkConfig{}};
  std::unique_ptr<RemoteDataStream> remote_;
  DataStreamRecorder recorder_;
};

TEST_F(DataStreamSenderPair, PublishSendAndClose) {
  zorva::testing::ServiceLogCapture logs;
  DataStreamConfig config = senderConfig(2, false, false);
  config.priority = 0x103;
  DataStreamSender sender(config, 1000, 10, 31, "dave", pair_.clock());
  uint32_t counter = 40;
  EXPECT_EQ(2, sender.send(senderFrame("early"), &counter));
  EXPECT_EQ(40u, counter);
  EXPECT_EQ(2, sender.publish(nullptr));
  ASSERT_EQ(0, sender.publish(pair_.client.session()));
  ASSERT_NE(nullptr, sender.stream());
  EXPECT_EQ(kDataStreamTypeId, sender.stream()->GetType());
  EXPECT_EQ(1, logs.count("[data] publish streamid 2 success"));

  PropertyMap options;
  ASSERT_TRUE(options.set(0, std::string("\x01\x00\x00\x00", 4)));
  ASSERT_TRUE(options.set(20, "wide-key"));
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
  EXPECT_EQ(8u + 2 + options.encodedSize() + 5, first.length);
  EXPECT_EQ(41u, recorder_.frames[1].sequence);
  EXPECT_EQ("", recorder_.frames[1].payload);

  sender.close(pair_.client.session());
  EXPECT_EQ(nullptr, sender.stream());
  EXPECT_EQ(2, sender.send(senderFrame("late"), &counter));
  ASSERT_TRUE(waitFor([&] { return !pair_.server.incomingClosed.empty(); }));
}

TEST_F(DataStreamSenderPair, PacketsTooLongForTheLengthWordAreRefused) {
  zorva::testing::ServiceLogCapture logs;
  DataStreamSender sender(senderConfig(1, false, false), 1000, 10, 1, "u", pair_.clock());
  ASSERT_EQ(0, sender.publish(pair_.client.session()));
  uint32_t counter = 0;
  const size_t fits = kDataStreamMaxPacketBytes - 8;
  EXPECT_EQ(6, sender.send(senderFrame(std::string(fits + 1, 'a')), &counter));
  EXPECT_EQ(6, sender.send(senderFrame(std::string(70000, 'a')), &counter));
  EXPECT_EQ(2, logs.count("[data] can not send invalid packet, streamid 1"));
  EXPECT_EQ(2u, counter);  // a refused packet still used its number
  EXPECT_EQ(6, sender.send(senderFrame("x"), nullptr));
  // The length word could describe it, but one transport stream frame
  // cannot hold it: the stream refuses it rather than take it and lose it.
  EXPECT_EQ(7, sender.send(senderFrame(std::string(fits, 'b')), &counter));
  EXPECT_EQ(0, sender.send(senderFrame(std::string(1000, 'c')), &counter));
  ASSERT_TRUE(waitFor([&] { return !recorder_.frames.empty(); }));
  EXPECT_EQ(1000u, recorder_.frames.back().payload.size());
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
  if (!c.ordered) std::sort(seqs.begin(), seqs.end());
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(i, seqs[i]) << c.name;
    if (c.ordered) {
      EXPECT_EQ("frame-" + std::to_string(i), recorder.frames[i].payload);
    }
    EXPECT_EQ(c.sync && !c.ordered, recorder.frames[i].sync);
    if (recorder.frames[i].sync) {
      EXPECT_EQ(recorder.frames[i].sequence, recorder.frames[i].syncSequence);
    }
  }
  if (c.loss > 0) {
    EXPECT_GT(pair.net.Counters(pair.c1, pair.s1).lost, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, DataStreamEndToEnd,
                         ::testing::Values(DataStreamE2eCase{"ordered under loss and reordering", 0.05, 0.05, true, false},
                                           DataStreamE2eCase{"unordered sync", 0.02, 0.0, false, true}),
                         [](const ::testing::TestParamInfo<DataStreamE2eCase>& info) {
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
  ++counter;  // number 10 is lost on the way
  for (int i = 0; i < 10; ++i) ASSERT_EQ(0, sender.send(senderFrame("b"), &counter));
  pair.runFor(100000);
  EXPECT_EQ(10u, recorder.frames.size());
  pair.runFor(850000);
  remote->tick(pair.nowMs());
  EXPECT_EQ(10u, recorder.frames.size());
  EXPECT_EQ(0, logs.count("[data] discarded"));
  pair.runFor(100000);
  remote->tick(pair.nowMs());
  ASSERT_EQ(20u, recorder.frames.size());
  EXPECT_EQ(11u, recorder.frames[10].sequence);
  EXPECT_EQ(20u, recorder.frames[19].sequence);
  EXPECT_EQ(1, logs.count("discarded 1 expired frames over 1000 ms"));
}

}  // namespace
}  // namespace zorva::rtc
