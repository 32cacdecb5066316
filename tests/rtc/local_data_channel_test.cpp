// The local data channel: argument checks on the caller's thread, the send
// on the main queue with compression from the threshold on and the sync
// timestamp, the meta that changes only while unpublished, and sends still
// queued when the channel goes.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "commons/compression.h"
#include "data_channel_test_support.h"
#include "fakes/service_log_capture.h"
#include "rtc/data_channel/data_channel_media_factory.h"
#include "rtc/data_channel/local_data_channel.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::data_channel {
namespace {

using zorva::testing::dcLe32;
using zorva::testing::dcPattern;
using zorva::testing::RecordingDataStreamSink;

// A channel the test deletes itself (on the main queue), so that the moment
// of its end is the test's to choose.
class LdcOwnedChannel final : public LocalDataChannelImpl {
 public:
  using LocalDataChannelImpl::LocalDataChannelImpl;
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
};

class LocalDataChannel : public zorva::testing::DataChannelClockFixture {
 protected:
  void make(const DataChannelConfig& config) { channel_ = std::make_unique<LdcOwnedChannel>(config); }
  // Publishes the channel on a stream whose sends the sink records.
  void publish() {
    DataStreamConfig c;
    c.hasStreamId = true;
    c.streamId = 3;
    stream_ = std::make_unique<LocalDataStream>(sink_, c, &counter_);
    onMain([&] { channel_->setStream(stream_.get()); });
  }
  // sendDataPacket with an asynchronous result; the send's own result, or
  // what the wait returned when the result was not completed.
  int64_t sendAndWait(const std::string& payload, uint64_t captureMs = 0) {
    base::XpalAres ares;
    const int posted = channel_->sendDataPacket(payload.data(), payload.size(), captureMs, ares.id());
    EXPECT_EQ(0, posted);
    xpal_vclock_run_until_idle();
    int64_t out = INT_MIN;
    const int rc = xpal_ares_wait(ares.id(), 0, &out);
    return rc == 0 ? out : rc;
  }
  void TearDown() override {
    if (channel_) onMain([&] { channel_.reset(); });
    DataChannelClockFixture::TearDown();
  }

  RecordingDataStreamSink sink_;
  uint32_t counter_ = 0;
  std::unique_ptr<LocalDataStream> stream_;
  std::unique_ptr<LdcOwnedChannel> channel_;
};

TEST_F(LocalDataChannel, EmptyOrOversizedDataIsRefusedWithoutPosting) {
  zorva::testing::ServiceLogCapture logs;
  make({});
  publish();
  const std::string big(ILocalDataChannel::kMaxPayloadBytes + 1, 'x');
  struct Case {
    const char* name;
    const char* data;
    size_t length;
  };
  for (const Case& c : {Case{"null", nullptr, 10}, Case{"empty", "x", 0},
                        Case{"over 64 KiB", big.data(), big.size()}}) {
    SCOPED_TRACE(c.name);
    const int before = xpal_mpq_pending_count(xpal_mpq_main());
    base::XpalAres ares;
    EXPECT_EQ(-2, channel_->sendDataPacket(c.data, c.length, 0, ares.id()));
    EXPECT_EQ(before, xpal_mpq_pending_count(xpal_mpq_main()));
    // The same checks hold on the main-queue path stream channels use.
    int direct = 0;
    onMain([&] { direct = channel_->sendOnMain(reinterpret_cast<const uint8_t*>(c.data), c.length, 0); });
    EXPECT_EQ(-2, direct);
  }
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(sink_.sent.empty());
  EXPECT_EQ(4, logs.count("[LDC]: send empty data packet"));
  EXPECT_EQ(2, logs.count("send data packet too large: length = 65537"));
}

TEST_F(LocalDataChannel, UnpublishedSendCompletesWithMinusOne) {
  zorva::testing::ServiceLogCapture logs;
  make({});
  EXPECT_EQ(-1, sendAndWait("hello"));
  EXPECT_EQ(1, logs.count("failed to send data packet on a unpublished channel"));
  // Without an asynchronous result the posting still succeeds.
  EXPECT_EQ(0, channel_->sendDataPacket("x", 1));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(2, logs.count("failed to send data packet on a unpublished channel"));
}

TEST_F(LocalDataChannel, CompressesFromTheThresholdOn) {
  struct Case {
    const char* name;
    int32_t threshold;
    size_t length;
    bool compressed;
  };
  for (const Case& c : {Case{"below", 100, 99, false}, Case{"at", 100, 100, true},
                        Case{"largest allowed", 100, ILocalDataChannel::kMaxPayloadBytes, true},
                        Case{"threshold 0 disables", 0, 1000, false},
                        Case{"negative disables", -5, 1000, false}, Case{"threshold 1", 1, 1, true}}) {
    SCOPED_TRACE(c.name);
    DataChannelConfig config;
    config.compressionLength = c.threshold;
    make(config);
    publish();
    sink_.sent.clear();
    const std::string payload = dcPattern(c.length);
    ASSERT_EQ(0, sendAndWait(payload));
    ASSERT_EQ(1u, sink_.sent.size());
    const auto& sent = sink_.sent[0];
    EXPECT_EQ(3, sent.streamId);
    std::string flag;
    EXPECT_EQ(c.compressed, sent.options.get(kDataStreamOptionCompressed, flag));
    EXPECT_FALSE(sent.options.get(kDataStreamOptionSyncTimestamp) != nullptr) << "not a sync channel";
    if (c.compressed) {
      EXPECT_EQ(dcLe32(1), flag);
      std::string inflated;
      ASSERT_EQ(0, commons::uncompressBuffer(sent.payload, inflated));
      EXPECT_EQ(payload, inflated);
    } else {
      EXPECT_EQ(payload, sent.payload);
    }
    onMain([&] { channel_.reset(); });
  }
}

TEST_F(LocalDataChannel, SyncChannelStampsEveryPacketWithTheCaptureTime) {
  DataChannelConfig config;
  config.syncWithAudio = true;
  config.compressionLength = 50;
  make(config);
  publish();
  const int64_t ntpNow = ntpTimeMs();
  ASSERT_EQ(kWallStartMs + 2208988800000LL, ntpNow);
  ASSERT_EQ(0, sendAndWait("now"));
  ASSERT_EQ(0, sendAndWait(dcPattern(60), xpal_tick_now() - 30));
  ASSERT_EQ(0, sendAndWait("later", xpal_tick_now() + 5));
  ASSERT_EQ(3u, sink_.sent.size());
  const uint32_t expected[] = {static_cast<uint32_t>(ntpNow), static_cast<uint32_t>(ntpNow - 30),
                               static_cast<uint32_t>(ntpNow + 5)};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string stamp;
    ASSERT_TRUE(sink_.sent[i].options.get(kDataStreamOptionSyncTimestamp, stamp));
    EXPECT_EQ(dcLe32(expected[i]), stamp);
  }
  // Compression and the stamp travel together.
  EXPECT_NE(nullptr, sink_.sent[1].options.get(kDataStreamOptionCompressed));
}

TEST_F(LocalDataChannel, StreamRefusalIsMinusOne) {
  make({});
  publish();
  sink_.sendResult = 2;
  EXPECT_EQ(-1, sendAndWait("x"));
  EXPECT_EQ(1u, sink_.sent.size());
}

TEST_F(LocalDataChannel, MetaChangesOnlyWhileUnpublished) {
  zorva::testing::ServiceLogCapture logs;
  make({});
  base::XpalAres first;
  ASSERT_EQ(0, channel_->setMetaData("room-1", 6, first.id()));
  xpal_vclock_run_until_idle();
  int64_t out = -99;
  ASSERT_EQ(0, xpal_ares_wait(first.id(), 0, &out));
  EXPECT_EQ(0, out);
  publish();
  base::XpalAres second;
  ASSERT_EQ(0, channel_->setMetaData("room-2", 6, second.id()));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(0, xpal_ares_wait(second.id(), 0, &out));
  EXPECT_EQ(-1, out);
  std::string meta;
  onMain([&] { meta = channel_->meta(); });
  EXPECT_EQ("room-1", meta);
  EXPECT_EQ(1, logs.count("failed to set mete on at published channel"));
}

TEST_F(LocalDataChannel, MetaSetOnTheMainQueueHoldsBeforeAPublishThere) {
  make({});
  // Set and published in one main-queue task, as a caller there does: the
  // meta must be in place before the publish, and a later set is refused.
  base::XpalAres first;
  base::XpalAres second;
  std::string meta;
  onMain([&] {
    EXPECT_EQ(0, channel_->setMetaData("topic-1", 7, first.id()));
    meta = channel_->meta();
  });
  EXPECT_EQ("topic-1", meta);
  int64_t out = -99;
  ASSERT_EQ(0, xpal_ares_wait(first.id(), 0, &out));
  EXPECT_EQ(0, out);
  publish();
  onMain([&] { EXPECT_EQ(0, channel_->setMetaData("topic-2", 7, second.id())); });
  ASSERT_EQ(0, xpal_ares_wait(second.id(), 0, &out));
  EXPECT_EQ(-1, out);
  onMain([&] { meta = channel_->meta(); });
  EXPECT_EQ("topic-1", meta);
}

TEST_F(LocalDataChannel, SendsQueuedWhenTheChannelGoesFindItGone) {
  make({});
  publish();
  base::XpalAres ares;
  // Posted from inside a main-queue task, so that the channel ends before
  // the sends can run.
  onMain([&] {
    EXPECT_EQ(0, channel_->sendDataPacket("a", 1, 0, ares.id()));
    EXPECT_EQ(0, channel_->sendDataPacket("b", 1));
    channel_.reset();
  });
  int64_t out = 0;
  EXPECT_EQ(-ECANCELED, xpal_ares_wait(ares.id(), 0, &out));
  EXPECT_TRUE(sink_.sent.empty());
}

TEST_F(LocalDataChannel, CountedChannelFromTheFactoryIsDeletedOnTheMainQueue) {
  DataChannelConfig config;
  config.channelId = 6;
  zorva_refptr<ILocalDataChannel> counted(newLocalDataChannel(config));
  ASSERT_TRUE(counted);
  ASSERT_TRUE(counted->channelId().has_value());
  EXPECT_EQ(6, *counted->channelId());
  EXPECT_EQ(0, counted->sendDataPacket("x", 1));
  counted = nullptr;
  // The queued send and the deletion both run; the sanitizer sees no leak
  // and no use after the end.
  xpal_vclock_run_until_idle();
}

TEST_F(LocalDataChannel, ServiceFactoryMakesRealChannelsAndForwardsTheRest) {
  DataChannelMediaFactory factory(service::serviceMediaFactory());
  DataChannelConfig config;
  config.syncWithAudio = true;
  config.compressionLength = 128;
  config.priority = 1;
  zorva_refptr<ILocalDataChannel> made(factory.newLocalDataChannel(config));
  auto* impl = dynamic_cast<LocalDataChannelImpl*>(made.get());
  ASSERT_NE(nullptr, impl);
  EXPECT_TRUE(impl->syncWithMedia());
  EXPECT_EQ(128, impl->compressionThreshold());
  EXPECT_TRUE(impl->priority());
  EXPECT_FALSE(impl->channelId().has_value());
  // Everything else comes from the wrapped factory (which makes nothing).
  EXPECT_EQ(nullptr, factory.newRecorderTrack());
  EXPECT_EQ(nullptr, factory.mediaNodeFactory());
  made = nullptr;
  xpal_vclock_run_until_idle();
}

}  // namespace
}  // namespace zorva::rtc::data_channel
