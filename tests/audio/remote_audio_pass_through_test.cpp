// The pass-through modes of a remote track: media packets with their header
// removed (and a lying length field kept within the payload), encoded frames
// through the reorder buffer with the counter unwrapped, and the statistics
// of both modes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "remote_track_support.h"

namespace zorva::audio {
namespace harness_remote_audio_pass_through_test {

using remote_track_support::audioPacket;
using remote_track_support::RemoteTrackFixture;

struct MediaRecorder : rtc::IRemoteMediaPacketReceiver {
  bool onMediaPacket(const uint8_t* p, size_t n, const rtc::MediaPacketInfo& info) override {
    packets.emplace_back(reinterpret_cast<const char*>(p), n);
    infos.push_back(info);
    return true;
  }
  std::vector<std::string> packets;
  std::vector<rtc::MediaPacketInfo> infos;
};

struct FrameRecorder : rtc::IAudioEncodedFrameReceiver {
  bool onEncodedAudioFrame(const uint8_t* p, size_t n, const rtc::RemoteEncodedAudioFrameInfo& info) override {
    frames.emplace_back(reinterpret_cast<const char*>(p), n);
    infos.push_back(info);
    return true;
  }
  std::vector<std::string> frames;
  std::vector<rtc::RemoteEncodedAudioFrameInfo> infos;
};

class PassThroughReceivers : public RemoteTrackFixture {
 protected:
  void registerMedia() {
    base::XpalAres ares;
    ASSERT_EQ(0, track_->registerMediaPacketReceiver(&media_, ares.id()));
    ASSERT_EQ(0, wait(ares));
  }
  void registerFrames() {
    base::XpalAres ares;
    ASSERT_EQ(0, track_->registerAudioEncodedFrameReceiver(&frames_, ares.id()));
    ASSERT_EQ(0, wait(ares));
  }
  MediaRecorder media_;
  FrameRecorder frames_;
};

TEST_F(PassThroughReceivers, MediaModeMakesNoStreamAndStripsTheHeader) {
  ASSERT_TRUE(attach(true, false));
  EXPECT_EQ(0, playback_->created);
  registerMedia();
  track_->deliverPacket(audioPacket(127, 1, std::string("\x10\x02\x03" "abcd", 7)), 1);
  ASSERT_EQ(1u, media_.packets.size());
  EXPECT_EQ("abcd", media_.packets[0]);
  EXPECT_EQ(1001u, media_.infos[0].ts);
  EXPECT_EQ(0x08, media_.infos[0].header_value);
  // The shift keeps the sign of the first byte.
  track_->deliverPacket(audioPacket(127, 2, std::string("\x80\x00\x00", 3)), 1);
  ASSERT_EQ(2u, media_.packets.size());
  EXPECT_EQ(0xC0, media_.infos[1].header_value);
  EXPECT_EQ("", media_.packets[1]);
  EXPECT_EQ(0, source_->delivered.load());
}

TEST_F(PassThroughReceivers, MediaModeShortPayloadsAndOtherCodecsAreDropped) {
  ASSERT_TRUE(attach(true, false));
  registerMedia();
  for (size_t n : {0u, 2u}) track_->deliverPacket(audioPacket(127, 1, std::string(n, 'x')), 1);
  track_->deliverPacket(audioPacket(0, 1, std::string(10, 'x')), 1);
  EXPECT_TRUE(media_.packets.empty());
  rtc::RemoteAudioTrackStatistics stats;
  ASSERT_TRUE(track_->getStatistics(stats));
  EXPECT_EQ(0, stats.received_bytes);
}

TEST_F(PassThroughReceivers, LyingLengthFieldIsKeptWithinThePayload) {
  ASSERT_TRUE(attach(true, false));
  registerMedia();
  auto packet = audioPacket(127, 1, std::string("\x00\x00\x00" "abcdefg", 10));
  packet.length = 60000;
  track_->deliverPacket(packet, 1);
  packet.length = 5;  // shorter than the payload: the field wins
  track_->deliverPacket(packet, 1);
  packet.length = 2;  // shorter than the header: dropped
  track_->deliverPacket(packet, 1);
  ASSERT_EQ(2u, media_.packets.size());
  EXPECT_EQ("abcdefg", media_.packets[0]);
  EXPECT_EQ("ab", media_.packets[1]);
}

TEST_F(PassThroughReceivers, EncodedModeHoldsSevenAndReleasesInOrder) {
  ASSERT_TRUE(attach(false, true));
  EXPECT_EQ(1, playback_->created);  // encoded mode keeps a stream
  registerFrames();
  // Sequences 0..6 arriving as 0, 2, 1, 3, ..., 6: the late 1 fills its gap.
  const int order[] = {0, 2, 1, 3, 4, 5, 6};
  for (int s : order) {
    track_->deliverPacket(audioPacket(9, static_cast<uint32_t>(s), "hdr" + std::to_string(s),
                                      static_cast<uint16_t>(100 + s)),
                          1);
  }
  EXPECT_TRUE(frames_.frames.empty());
  track_->deliverPacket(audioPacket(9, 7, "hdr7", 107), 1);
  ASSERT_EQ(1u, frames_.frames.size());
  EXPECT_EQ("0", frames_.frames[0]);
  EXPECT_EQ(100u, frames_.infos[0].sequence);
  EXPECT_EQ(9, frames_.infos[0].codec);
  track_->deliverPacket(audioPacket(9, 8, "hdr8", 108), 1);
  ASSERT_EQ(2u, frames_.frames.size());
  EXPECT_EQ("1", frames_.frames[1]);
  EXPECT_EQ(101u, frames_.infos[1].sequence);

  // A codec change drops what is held and restarts the counter.
  for (int s = 20; s < 28; ++s) {
    track_->deliverPacket(audioPacket(10, static_cast<uint32_t>(s), "hdrn",
                                      static_cast<uint16_t>(s == 20 ? 65535 : s - 18)),
                          1);
  }
  ASSERT_EQ(3u, frames_.frames.size());
  EXPECT_EQ(10, frames_.infos[2].codec);
  EXPECT_EQ(65535u, frames_.infos[2].sequence);  // the first value after a change is itself
  track_->deliverPacket(audioPacket(10, 28, "hdrn", 11), 1);
  ASSERT_EQ(4u, frames_.frames.size());
  EXPECT_EQ(65539u, frames_.infos[3].sequence);  // 65535 then 3
}

TEST(EncodedFrameReorderBuffer, LateAndAheadPackets) {
  EncodedFrameReorderBuffer buffer(8, 64);
  EXPECT_EQ(64u, buffer.capacity());
  EXPECT_EQ(32u, buffer.window());
  EXPECT_EQ(8u, buffer.depth());
  for (uint32_t s = 100; s < 110; ++s) EXPECT_TRUE(buffer.insert(audioPacket(1, s, "abc")));
  rtc::audio_packet_t out;
  ASSERT_TRUE(buffer.release(out));
  ASSERT_TRUE(buffer.release(out));
  EXPECT_EQ(101u, out.seq);
  // Head at 102: 1 to 31 slots behind it are late.
  EXPECT_FALSE(buffer.insert(audioPacket(1, 101, "abc")));
  EXPECT_FALSE(buffer.insert(audioPacket(1, 102 - 31, "abc")));
  // 20 slots past the tail (110) moves it and leaves the gap empty.
  EXPECT_TRUE(buffer.insert(audioPacket(1, 130, "abc")));
  EXPECT_EQ(29u, buffer.size());
  // The gap is skipped when releasing.
  std::vector<uint32_t> released;
  while (buffer.release(out)) released.push_back(out.seq);
  EXPECT_EQ((std::vector<uint32_t>{102, 103, 104, 105, 106, 107, 108, 109}), released);
  EXPECT_EQ(1u, buffer.size());
}

TEST(EncodedFrameReorderBuffer, ReleasedFrameIsNotTakenAgain) {
  EncodedFrameReorderBuffer buffer(4, 16);
  for (uint32_t s = 0; s < 4; ++s) EXPECT_TRUE(buffer.insert(audioPacket(1, s, "abc")));
  rtc::audio_packet_t out;
  ASSERT_TRUE(buffer.release(out));
  EXPECT_EQ(0u, out.seq);
  // A duplicate of the frame just handed on is behind the head now.
  EXPECT_FALSE(buffer.insert(audioPacket(1, 0, "abc")));
  EXPECT_EQ(3u, buffer.size());
}

TEST(EncodedFrameReorderBuffer, ConstructionClamps) {
  const struct {
    int depth, capacity;
    size_t cap, window, hold;
  } cases[] = {{8, 64, 64, 32, 8}, {1, 10, 16, 8, 4}, {100, 5000, 1024, 512, 100},
               {300, 100, 128, 64, 32}, {-3, -3, 16, 8, 4}};
  for (const auto& c : cases) {
    EncodedFrameReorderBuffer b(c.depth, c.capacity);
    EXPECT_EQ(c.cap, b.capacity()) << c.capacity;
    EXPECT_EQ(c.window, b.window()) << c.capacity;
    EXPECT_EQ(c.hold, b.depth()) << c.depth;
  }
}

TEST(SequenceUnwrapper, WrapsPast65535) {
  SequenceUnwrapper u;
  EXPECT_EQ(65535u, u.unwrap(65535));
  EXPECT_EQ(65539u, u.unwrap(3));
  EXPECT_EQ(65540u, u.unwrap(4));
  u.reset();
  EXPECT_EQ(7u, u.unwrap(7));
}

TEST_F(PassThroughReceivers, StatisticsOnlyBitrateAndBytesAfterAnInterval) {
  ASSERT_TRUE(attach(true, false));
  registerMedia();
  for (int i = 0; i < 10; ++i) track_->deliverPacket(audioPacket(127, i, std::string(103, 'x')), 1);
  rtc::RemoteAudioTrackStatistics stats;
  stats.quality = 77;
  xpal_vclock_advance(999);
  ASSERT_TRUE(track_->getStatistics(stats));
  EXPECT_EQ(0, stats.received_bitrate);
  EXPECT_EQ(1000, stats.received_bytes);
  EXPECT_EQ(77, stats.quality);  // untouched
  EXPECT_EQ(0u, stats.uid);
  xpal_vclock_advance(1);
  ASSERT_TRUE(track_->getStatistics(stats));
  EXPECT_EQ(8, stats.received_bitrate);  // 1000 B x 8 / 1000 ms
}

TEST_F(PassThroughReceivers, RegisteringNeedsTheMatchingMode) {
  ASSERT_TRUE(attach(true, false));
  base::XpalAres wrong;
  EXPECT_EQ(0, track_->registerAudioEncodedFrameReceiver(&frames_, wrong.id()));
  EXPECT_EQ(-1, wait(wrong));
  base::XpalAres null_receiver;
  EXPECT_EQ(0, track_->registerMediaPacketReceiver(nullptr, null_receiver.id()));
  EXPECT_EQ(-1, wait(null_receiver));
  registerMedia();
  registerMedia();  // present once
  track_->deliverPacket(audioPacket(127, 1, "hdrX"), 1);
  EXPECT_EQ(1u, media_.packets.size());
  EXPECT_EQ(0, track_->unregisterMediaPacketReceiver(&media_));
  EXPECT_EQ(0, track_->unregisterMediaPacketReceiver(&media_));  // absent is no error
  track_->deliverPacket(audioPacket(127, 2, "hdrY"), 1);
  EXPECT_EQ(1u, media_.packets.size());
}

// Sequences cycling through 65536 with the codec changing on every packet:
// every packet clears the buffer, nothing is released and nothing breaks.
TEST_F(PassThroughReceivers, CodecChangingOnEveryPacketReleasesNothing) {
  ASSERT_TRUE(attach(false, true));
  registerFrames();
  for (uint32_t s = 0; s < 70000; s += 7) {
    track_->deliverPacket(audioPacket(static_cast<uint8_t>(s % 2), s & 0xFFFF, "hdr"), 1);
  }
  EXPECT_TRUE(frames_.frames.empty());
}

}  // namespace harness_remote_audio_pass_through_test
}  // namespace zorva::audio
