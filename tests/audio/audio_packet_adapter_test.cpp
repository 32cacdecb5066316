// The packet adapter between reassembled payloads and a packet consumer:
// the record it hands over, and where the payload is after each outcome.
#include "audio/nodes/audio_packet_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::audio_test::packet_adapter {
namespace {

using audio::classic::AudioPacketAdapter;
using audio::classic::AudioPacketConsumer;

// The destructor writes through destroyed_, so the flag must outlive the consumer; the tests
// declare it before the adapter that owns the consumer.
class RecordingConsumer : public AudioPacketConsumer {
 public:
  explicit RecordingConsumer(int result, bool* destroyed) : result_(result), destroyed_(destroyed) {}
  ~RecordingConsumer() override { *destroyed_ = true; }
  int deliverPacket(rtc::audio_packet_t& packet) override {
    // push_back copies the record, so its payload can still be compared after the caller has its
    // string back.
    packets.push_back(packet);
    return result_;
  }
  std::vector<rtc::audio_packet_t> packets;

 private:
  int result_;
  bool* destroyed_;
};

TEST(AudioPacketAdapter, BothFormsHandOverARecordAndGiveThePayloadBackWhenTaken) {
  bool destroyed = false;
  auto owned = std::make_unique<RecordingConsumer>(0, &destroyed);
  // Ownership moves into the adapter below, so this raw pointer is valid only inside the inner
  // block, while the adapter lives.
  RecordingConsumer* consumer = owned.get();
  {
    AudioPacketAdapter adapter(std::move(owned));
    std::string payload = "abcdef";
    // This form takes no ts, and the recorded ts is expected to be 0; the next form passes ts
    // ahead of the sent time.
    EXPECT_TRUE(adapter.deliver(payload, 0xFFFE, uint64_t{123456789012}));
    EXPECT_EQ(payload, "abcdef");
    EXPECT_TRUE(adapter.deliver(payload, 7, 0xDEADBEEFu, uint64_t{55}));
    // ASSERT rather than EXPECT, because the lines below index both records.
    ASSERT_EQ(consumer->packets.size(), 2u);
    const rtc::audio_packet_t& first = consumer->packets[0];
    EXPECT_EQ(first.seq, 0xFFFEu);
    EXPECT_EQ(first.sentTime, 123456789012u);
    EXPECT_EQ(first.length, 6u);
    EXPECT_EQ(first.payload, "abcdef");
    EXPECT_EQ(first.flags, 1);
    EXPECT_EQ(first.ts, 0u);
    EXPECT_EQ(consumer->packets[1].ts, 0xDEADBEEFu);
    EXPECT_EQ(consumer->packets[1].sentTime, 55u);
    EXPECT_FALSE(destroyed);
  }
  // The adapter lets its consumer go with itself.
  EXPECT_TRUE(destroyed);
}

TEST(AudioPacketAdapter, ARefusalLosesThePayloadAndNoConsumerLeavesItAlone) {
  bool destroyed = false;
  AudioPacketAdapter refusing(std::make_unique<RecordingConsumer>(-1, &destroyed));
  std::string payload = "xyz";
  // The consumer answers -1, so deliver gives false and the caller's string comes back empty; a
  // retry would need its own copy.
  EXPECT_FALSE(refusing.deliver(payload, 1, uint64_t{0}));
  EXPECT_TRUE(payload.empty());

  AudioPacketAdapter empty(nullptr);
  payload = "kept";
  // Without a consumer the answer is also false, but the string is untouched, so false alone does
  // not tell whether the payload survives.
  EXPECT_FALSE(empty.deliver(payload, 1, 2u, uint64_t{3}));
  EXPECT_EQ(payload, "kept");
}

}  // namespace
}  // namespace zorva::audio_test::packet_adapter
