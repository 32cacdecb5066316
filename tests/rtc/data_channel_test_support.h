// Pieces the data-channel tests share: the virtual clock with the main
// queue, a sink that records what local data streams send, a recorder of
// the data-channel observer's reports, and frame builders.
#ifndef ZP_TESTS_RTC_DATA_CHANNEL_TEST_SUPPORT_H
#define ZP_TESTS_RTC_DATA_CHANNEL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "rtc/data_channel/data_stream_manager.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/data_channel.h"

namespace zorva::testing {

// The process on the virtual clock with the main queue held.
class DataChannelClockFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kWallStartMs = 1700000000000;
  void SetUp() override {
    // The virtual clock goes on before the main queue is taken, and TearDown undoes the two in the
    // opposite order. A failed ASSERT here keeps the test body from running.
    xpal_vclock_enable(10000, kWallStartMs);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // Work still queued runs out while the main queue is held and the clock is virtual; after the
    // next two calls neither holds.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Runs `fn` on the main queue, then lets every queue go idle.
  template <typename Fn>
  void onMain(Fn fn) {
    // The task holds `fn` by reference, and `fn` lives in this call's frame, so the task must have
    // run before onMain returns.
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
};

// Records what the manager's local streams hand to the edge.
class RecordingDataStreamSink : public rtc::data_channel::IDataStreamSink {
 public:
  struct Sent {
    int32_t streamId = 0;
    uint32_t sequence = 0;
    std::string payload;
    rtc::PropertyMap options;
  };
  int publish(const rtc::DataStreamConfig& config) override {
    // The config is recorded even when `publishResult` is set to an error, so a test can count
    // refused attempts too.
    published.push_back(config);
    return publishResult;
  }
  int unpublish(int32_t streamId) override {
    unpublished.push_back(streamId);
    return 0;
  }
  int send(int32_t streamId, const rtc::DataStreamFrame& frame, uint32_t* sequence) override {
    Sent s;
    s.streamId = streamId;
    // Takes the caller's number and moves the counter on: with 5 in `*sequence`, 5 is recorded and
    // 6 is left behind. This happens whatever `sendResult` is.
    s.sequence = (*sequence)++;
    // Copied by length, so zero bytes inside a payload survive and the record does not depend on
    // the frame's buffer.
    s.payload.assign(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.length());
    s.options = frame.options;
    sent.push_back(std::move(s));
    return sendResult;
  }

  std::vector<rtc::DataStreamConfig> published;
  std::vector<int32_t> unpublished;
  std::vector<Sent> sent;
  int publishResult = 0;
  int sendResult = 0;
};

// A null string becomes "<null>", which keeps it apart from an empty one in the expectations.
inline std::string dcText(const util::AString& s) {
  return s ? std::string(s->data(), s->length()) : std::string("<null>");
}

// Records the data-channel observer's reports as text lines, plus the
// messages' payloads.
class DataChannelEventRecorder : public rtc::IDataChannelObserver {
 public:
  void onRemoteDataChannelAdded(rtc::IRemoteDataChannel* channel) override {
    events.push_back("added");
    added.push_back(channel);
    // The hook runs inside the callback and after the recording, so it already finds this channel
    // in `added`.
    if (onAdded) onAdded(channel);
  }
  void onRemoteDataChannelRemoved(rtc::IRemoteDataChannel* channel) override {
    events.push_back("removed");
    removed.push_back(channel);
    if (onRemoved) onRemoved(channel);
  }
  void onDataChannelMessage(const rtc::UserDataChannelInfo& info, const util::AString& payload) override {
    Message m;
    m.userId = dcText(info.userId);
    m.count = info.count;
    // Just the first channel's id and meta are kept; `count` shows whether there were more. With
    // no channels, `channelId` stays -1 and `meta` stays empty.
    if (info.count > 0) {
      m.channelId = info.channels[0].channelId;
      m.meta = dcText(info.channels[0].meta);
    }
    m.payload = dcText(payload);
    m.atMs = xpal_tick_now();
    messages.push_back(std::move(m));
    // The hook gets a reference into `messages`, which a later message may invalidate when the
    // vector grows. A hook that keeps the message must copy it.
    if (onMessage) onMessage(messages.back());
  }
  void onRemoteDataChannelsUpdated(const rtc::UserDataChannelInfo* a, size_t addedCount,
                                   const rtc::UserDataChannelInfo* r, size_t removedCount) override {
    // One added user with two channels and nothing removed gives "updated +1801[1:chat,4:notes]
    // -". A count of zero adds no text, and its list pointer is not read.
    std::string line = "updated +";
    line += describe(a, addedCount) + " -" + describe(r, removedCount);
    updates.push_back(line);
  }

  // "user[id:meta,...]" per entry, separated by ';'.
  static std::string describe(const rtc::UserDataChannelInfo* list, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out += ";";
      out += dcText(list[i].userId) + "[";
      for (size_t j = 0; j < list[i].count; ++j) {
        if (j > 0) out += ",";
        out += std::to_string(list[i].channels[j].channelId) + ":" + dcText(list[i].channels[j].meta);
      }
      out += "]";
    }
    return out;
  }

  struct Message {
    std::string userId;
    int32_t channelId = -1;
    std::string meta;
    size_t count = 0;
    std::string payload;
    uint64_t atMs = 0;
  };
  std::vector<std::string> events;
  // Raw pointers that do not keep the channels alive.
  std::vector<rtc::IRemoteDataChannel*> added;
  std::vector<rtc::IRemoteDataChannel*> removed;
  std::vector<Message> messages;
  std::vector<std::string> updates;
  std::function<void(rtc::IRemoteDataChannel*)> onAdded;
  std::function<void(rtc::IRemoteDataChannel*)> onRemoved;
  std::function<void(const Message&)> onMessage;
};

inline rtc::DataStreamFrame dcFrame(const std::string& payload) {
  rtc::DataStreamFrame f;
  // Sets the payload alone; a test that needs options fills them in on the returned frame.
  f.payload = nyt::BufferSlice(nyt::BufferBlock::CreateFrom(payload.data(), static_cast<uint32_t>(payload.size())));
  return f;
}

// Lowest byte first, whatever the host's byte order: 0x01020304 gives the bytes 04 03 02 01.
inline std::string dcLe32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A message that compresses well but is not all one byte.
inline std::string dcPattern(size_t length, uint32_t seed = 0) {
  std::string out(length, '\0');
  // Each letter fills seven bytes, and the text repeats after 7 * 26 = 182. Seed 1 starts at 'b';
  // seeds that differ by a multiple of 26 give the same text.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>('a' + (i / 7 + seed) % 26);
  return out;
}

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_DATA_CHANNEL_TEST_SUPPORT_H
