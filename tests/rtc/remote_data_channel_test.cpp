// The remote data channel: payloads inflated or dropped, sync frames held
// in the message buffer and polled out at their render time, the sync
// source the media synchronisation reads, the marshalled getters, and the
// stream of one subscription coming and going.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "commons/compression.h"
#include "data_channel_test_support.h"
#include "fakes/service_log_capture.h"
#include "rtc/data_channel/remote_data_channel.h"
#include "service/ref_counted_object.h"

namespace zorva::rtc::data_channel {
namespace {

using zorva::testing::dcFrame;
using zorva::testing::dcLe32;
using zorva::testing::dcPattern;

class RdcRecorder : public IRemoteDataChannelObserver {
 public:
  void onRemoteChannelAdded(const std::string& userId, int32_t channelId, const std::string& meta) override {
    events.push_back("added " + userId + " " + std::to_string(channelId) + " " + meta);
  }
  void onRemoteChannelRemoved(const std::string& userId, int32_t channelId) override {
    events.push_back("removed " + userId + " " + std::to_string(channelId));
  }
  void onRemoteChannelData(const std::string&, int32_t, const std::string& meta, std::string_view payload) override {
    payloads.emplace_back(payload);
    metas.push_back(meta);
    atMs.push_back(xpal_tick_now());
    if (onData) onData();
  }
  std::vector<std::string> events;
  std::vector<std::string> payloads;
  std::vector<std::string> metas;
  std::vector<uint64_t> atMs;
  std::function<void()> onData;
};

class RemoteDataChannel : public zorva::testing::DataChannelClockFixture {
 protected:
  void SetUp() override {
    DataChannelClockFixture::SetUp();
    channel_ = zorva_refptr<RemoteDataChannelImpl>(
        new service::RefCountedObject<RemoteDataChannelImpl>("42", 5, &recorder_));
  }
  void TearDown() override {
    onMain([&] {
      if (channel_) channel_->detach();
    });
    channel_ = nullptr;
    DataChannelClockFixture::TearDown();
  }
  void announce(bool sync, const std::string& meta = "m") {
    DataStreamInfo info;
    info.sync = sync ? 1 : 0;
    info.streamId = 5;
    info.meta = meta;
    onMain([&] { channel_->onRemoteDataStreamCreated(7, 42, "42", info); });
  }
  void frame(const DataStreamFrame& f) {
    onMain([&] { channel_->onRemoteDataStreamFrame(7, f); });
  }
  void syncFrame(uint32_t seq, const DataStreamFrame& f) {
    onMain([&] { channel_->onRemoteDataStreamSyncFrame(7, seq, f); });
  }
  static DataStreamFrame withOption(DataStreamFrame f, uint8_t key, const std::string& value) {
    f.options.set(key, value);
    return f;
  }
  static std::string deflate(const std::string& s) {
    std::string out;
    EXPECT_EQ(0, commons::compressBuffer(s, out));
    return out;
  }

  RdcRecorder recorder_;
  zorva_refptr<RemoteDataChannelImpl> channel_;
};

TEST_F(RemoteDataChannel, PayloadsAreDeliveredInflatedOrDropped) {
  zorva::testing::ServiceLogCapture logs;
  announce(false, "room");
  const std::string text = dcPattern(3000);
  const std::string largest = dcPattern(commons::kMaxUncompressedSize);
  const std::string tooLarge(commons::kMaxUncompressedSize + 1, 'z');
  struct Case {
    const char* name;
    DataStreamFrame frame;
    bool delivered;
    std::string expect;
  };
  const Case cases[] = {
      {"no option 0: untouched", dcFrame("\x78\x9c plain"), true, "\x78\x9c plain"},
      {"option 0 without bit 0: untouched", withOption(dcFrame("raw"), 0, dcLe32(2)), true, "raw"},
      {"compressed", withOption(dcFrame(deflate(text)), 0, dcLe32(1)), true, text},
      {"one-byte flag", withOption(dcFrame(deflate(text)), 0, std::string(1, '\x01')), true, text},
      {"inflates to exactly 64 KiB", withOption(dcFrame(deflate(largest)), 0, dcLe32(1)), true, largest},
      {"not zlib", withOption(dcFrame("not a zlib stream"), 0, dcLe32(1)), false, ""},
      {"inflates beyond 64 KiB", withOption(dcFrame(deflate(tooLarge)), 0, dcLe32(1)), false, ""},
      {"flag without a value", withOption(dcFrame("x"), 0, std::string()), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.payloads.clear();
    frame(c.frame);
    if (c.delivered) {
      ASSERT_EQ(1u, recorder_.payloads.size());
      EXPECT_EQ(c.expect, recorder_.payloads[0]);
      EXPECT_EQ("room", recorder_.metas.back());
    } else {
      EXPECT_TRUE(recorder_.payloads.empty());
    }
  }
  EXPECT_EQ(2, logs.count("[RDC]: failed to uncompress packet, drop it"));
  EXPECT_EQ(1, logs.count("compression option without a value"));
}

TEST_F(RemoteDataChannel, SyncFramesAreBufferedWithTheirTimestamp) {
  zorva::testing::ServiceLogCapture logs;
  announce(true);
  DataSyncInfo before{};
  onMain([&] { before = channel_->syncInfo(); });
  EXPECT_FALSE(before.valid) << "no sync frame yet";

  syncFrame(1, dcFrame("no stamp"));
  DataSyncInfo info{};
  size_t held = 0;
  onMain([&] {
    info = channel_->syncInfo();
    held = channel_->bufferedForTest();
  });
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(0u, info.lastSenderTimestamp);
  EXPECT_EQ(static_cast<int64_t>(xpal_tick_now()), info.lastArrivalMs);
  EXPECT_EQ(0, info.extraSyncValue);
  EXPECT_GE(info.delayMs, 12) << "the jitter estimate's floor";
  EXPECT_EQ(1u, held);

  // Stamps shorter than four bytes, or payloads that do not inflate, are
  // dropped and leave the sync state alone.
  syncFrame(2, withOption(dcFrame("short"), 1, "abc"));
  syncFrame(3, withOption(withOption(dcFrame("bad"), 1, dcLe32(500)), 0, dcLe32(1)));
  onMain([&] {
    info = channel_->syncInfo();
    held = channel_->bufferedForTest();
  });
  EXPECT_EQ(0u, info.lastSenderTimestamp);
  EXPECT_EQ(1u, held);
  EXPECT_EQ(1, logs.count("sync timestamp of 3 bytes"));
  EXPECT_EQ(1, logs.count("AVMS: [RDC]: failed to uncompress packet, drop it"));
}

TEST_F(RemoteDataChannel, SyncMessagesReachTheObserverNoEarlierThanTheirRenderTime) {
  announce(true);
  onMain([&] { channel_->setMinimumPlayout(120); });
  std::vector<int64_t> renderTimes;
  recorder_.onData = [&] { renderTimes.push_back(channel_->lastDeliveredTime()); };
  // Captured every 20 ms on the sender; the compressed ones are inflated.
  const uint32_t base = 900000;
  for (uint32_t i = 0; i < 20; ++i) {
    DataStreamFrame f = dcFrame("m" + std::to_string(i));
    if (i % 3 == 0) f = withOption(dcFrame(deflate("m" + std::to_string(i))), 0, dcLe32(1));
    syncFrame(i, withOption(f, 1, dcLe32(base + 20 * i)));
    xpal_vclock_advance(20);
  }
  xpal_vclock_advance(1000);
  ASSERT_EQ(20u, recorder_.payloads.size());
  for (size_t i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("m" + std::to_string(i), recorder_.payloads[i]);
    EXPECT_GE(static_cast<int64_t>(recorder_.atMs[i]), renderTimes[i]);
    // The 10 ms poll hands it out within one period of its render time.
    EXPECT_LE(static_cast<int64_t>(recorder_.atMs[i]), renderTimes[i] + 10);
  }
  // The minimum playout delay holds every message back.
  EXPECT_GE(renderTimes[0], static_cast<int64_t>(10000 + 120));
  EXPECT_EQ(base + 20 * 19, channel_->lastDeliveredSenderTimestamp());
}

TEST_F(RemoteDataChannel, MinimumPlayoutIgnoresNegativeDelays) {
  zorva::testing::ServiceLogCapture logs;
  onMain([&] { channel_->setMinimumPlayout(40); });
  EXPECT_EQ(1, logs.count("failed to set minimum playout in data channel which does not sync with media"));
  announce(true);
  int32_t after[3] = {};
  onMain([&] {
    channel_->setMinimumPlayout(50);
    after[0] = channel_->minPlayoutDelayForTest();
    channel_->setMinimumPlayout(-1);
    after[1] = channel_->minPlayoutDelayForTest();
    channel_->setMinimumPlayout(0);
    after[2] = channel_->minPlayoutDelayForTest();
  });
  EXPECT_EQ(50, after[0]);
  EXPECT_EQ(50, after[1]);
  EXPECT_EQ(0, after[2]);
}

TEST_F(RemoteDataChannel, SyncOperationsOnAPlainChannelAreRefused) {
  zorva::testing::ServiceLogCapture logs;
  announce(false);
  DataSyncInfo info{};
  onMain([&] {
    info = channel_->syncInfo();
    channel_->onRemoteDataStreamSyncFrame(7, 1, dcFrame("x"));
  });
  EXPECT_FALSE(info.valid);
  EXPECT_FALSE(channel_->pollingForTest());
  EXPECT_TRUE(recorder_.payloads.empty());
  EXPECT_EQ(1, logs.count("failed to get sync info from data channel which does not sync with media"));
  EXPECT_EQ(1, logs.count("sync frame on a data channel which does not sync with media"));
}

TEST_F(RemoteDataChannel, StreamComingAndGoingIsReportedEachTime) {
  announce(false, "first");
  onMain([&] { channel_->onRemoteDataStreamDestroyed(7); });
  announce(true, "second");
  EXPECT_TRUE(channel_->pollingForTest());
  ASSERT_EQ(3u, recorder_.events.size());
  EXPECT_EQ("added 42 5 first", recorder_.events[0]);
  EXPECT_EQ("removed 42 5", recorder_.events[1]);
  EXPECT_EQ("added 42 5 second", recorder_.events[2]);
}

TEST_F(RemoteDataChannel, GettersMarshalFromAnyThread) {
  announce(false, "topic");
  // From the test thread (not the main queue) and from inside a main
  // queue task, where they run inline.
  EXPECT_EQ("42", zorva::testing::dcText(channel_->userId()));
  EXPECT_EQ(5, channel_->channelId());
  EXPECT_EQ("topic", zorva::testing::dcText(channel_->meta()));
  std::string inside;
  onMain([&] { inside = zorva::testing::dcText(channel_->meta()); });
  EXPECT_EQ("topic", inside);
}

TEST_F(RemoteDataChannel, UidReadsTheLeadingDecimalNumber) {
  struct Case {
    const char* userId;
    int32_t uid;
  };
  for (const Case& c : {Case{"1234", 1234}, Case{"  -45abc", -45}, Case{"+7", 7}, Case{"abc", 0},
                        Case{"", 0}, Case{"2147483647", INT32_MAX}, Case{"-2147483648", INT32_MIN},
                        Case{"2147483648", 0}, Case{"99999999999999999999999", 0}}) {
    SCOPED_TRACE(c.userId);
    zorva_refptr<RemoteDataChannelImpl> ch(new service::RefCountedObject<RemoteDataChannelImpl>(c.userId, 0, nullptr));
    EXPECT_EQ(c.uid, ch->uid());
  }
}

TEST_F(RemoteDataChannel, DetachedChannelReportsNothing) {
  announce(true);
  syncFrame(1, withOption(dcFrame("held"), 1, dcLe32(1000)));
  onMain([&] { channel_->detach(); });
  EXPECT_FALSE(channel_->pollingForTest());
  frame(dcFrame("late"));
  xpal_vclock_advance(2000);
  EXPECT_TRUE(recorder_.payloads.empty());
}

}  // namespace
}  // namespace zorva::rtc::data_channel
