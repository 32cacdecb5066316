// The packet buffer of both generations and the RED splitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "webrtc/modules/audio_coding/neteq-new/packet_buffer.h"
#include "webrtc/modules/audio_coding/neteq-new/red_payload_splitter.h"
#include "webrtc/modules/audio_coding/neteq/packet_buffer.h"
#include "webrtc/modules/audio_coding/neteq/red_payload_splitter.h"
#include "fakes/packet_trace.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/neteq_test_codecs.h"

namespace {

using webrtc::SdpAudioFormat;
using webrtc::neteq_shared::Packet;
using webrtc::neteq_shared::PacketBufferBase;
using webrtc::neteq_shared::PacketList;

// Keeps three separate running totals, so a test can tell which kind of loss a buffer reported.
// Nothing resets them: expected values add up over a test, and a loop that needs counts from zero
// makes its own instance.
struct RecordingStats : webrtc::neteq_shared::DiscardStatistics {
  void PacketsDiscarded(size_t n) override { primary += n; }
  void SecondaryPacketsDiscarded(size_t n) override { secondary += n; }
  void FlushedPacketBuffer() override { ++flushes; }
  size_t primary = 0;
  size_t secondary = 0;
  size_t flushes = 0;
};

// The default payload is not empty because InsertPacket answers 5 to a packet with neither payload
// nor frame. No frame or waiting time is set here, so a test that finds a waiting time later knows
// the buffer attached it.
Packet bufferPacket(uint32_t timestamp, uint16_t seq, uint8_t payload_type = 96,
                    int codec_level = 0, std::vector<uint8_t> payload = {1, 2, 3, 4}) {
  Packet p;
  p.timestamp = timestamp;
  p.sequence_number = seq;
  p.payload_type = payload_type;
  p.priority.codec_level = codec_level;
  // This rtc::Buffer constructor copies the bytes, so the packet does not depend on the by-value
  // vector, which dies on return.
  p.payload = rtc::Buffer(payload.data(), payload.size());
  return p;
}

// The fixture has the same short name as the classes it tests, which is why those are written with
// their full namespaces. Both buffers are handed the address of timer_, so timer_ is declared
// before them and destroyed after them.
class PacketBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock rates matter to the codec-change test: 96, 80 and comfort noise 13 share 16 kHz,
    // while 97 runs at 32 kHz. These registrations go into db0_; db1_ is passed to the generation
    // 1 buffer without any.
    ASSERT_EQ(db0_.RegisterPayload(96, SdpAudioFormat("L16", 16000, 1)), 0);
    ASSERT_EQ(db0_.RegisterPayload(97, SdpAudioFormat("L16", 32000, 1)), 0);
    ASSERT_EQ(db0_.RegisterPayload(80, SdpAudioFormat("L16", 16000, 1)), 0);
    ASSERT_EQ(db0_.RegisterPayload(13, SdpAudioFormat("CN", 16000, 1)), 0);
    ASSERT_EQ(db0_.RegisterPayload(98, SdpAudioFormat("CN", 32000, 1)), 0);
    ASSERT_EQ(db0_.RegisterPayload(101, SdpAudioFormat("telephone-event", 16000, 1)), 0);
  }
  webrtc::neteq0::TickTimer timer_;
  RecordingStats stats_;
  webrtc::neteq0::DecoderDatabase db0_{std::make_shared<neteq_test::TestDecoderFactory>(),
                                       std::nullopt};
  webrtc::neteq0::PacketBuffer buffer0_{50, &timer_};
  webrtc::neteq1::PacketBuffer buffer1_{50, &timer_};
  webrtc::neteq1::DecoderDatabase db1_{std::make_shared<neteq_test::TestDecoderFactory>(),
                                       std::nullopt};
};

TEST_F(PacketBuffer, SecondaryCopiesGiveWayToPrimaries) {
  EXPECT_EQ(buffer0_.InsertPacket(bufferPacket(100, 1), &stats_, db0_), 0);
  // Same timestamp as the buffered packet but codec_level 1, which makes it a secondary copy. It
  // is dropped on arrival and counted as secondary, while the insert still returns 0.
  EXPECT_EQ(buffer0_.InsertPacket(bufferPacket(100, 1, 96, 1), &stats_, db0_), 0);
  EXPECT_EQ(buffer0_.NumPacketsInBuffer(), 1u);
  EXPECT_EQ(stats_.secondary, 1u);
  EXPECT_EQ(stats_.primary, 0u);
  EXPECT_EQ(buffer0_.PeekNextPacket()->priority.codec_level, 0);

  EXPECT_EQ(buffer0_.InsertPacket(bufferPacket(200, 2, 96, 1), &stats_, db0_), 0);
  // The opposite order: the secondary copy is already buffered and the primary takes its place.
  // The count stays at 2, one packet each for timestamps 100 and 200, and the displaced copy
  // raises the secondary total to 2.
  EXPECT_EQ(buffer0_.InsertPacket(bufferPacket(200, 2), &stats_, db0_), 0);
  EXPECT_EQ(buffer0_.NumPacketsInBuffer(), 2u);
  EXPECT_EQ(stats_.secondary, 2u);
  // Taking out timestamp 100 brings 200 to the front, where its codec_level shows which of the two
  // copies stayed.
  buffer0_.GetNextPacket();
  EXPECT_EQ(buffer0_.PeekNextPacket()->priority.codec_level, 0);
  // A plain duplicate counts as a discarded packet.
  EXPECT_EQ(buffer0_.InsertPacket(bufferPacket(200, 2), &stats_, db0_), 0);
  EXPECT_EQ(stats_.primary, 1u);
}

TEST_F(PacketBuffer, FullBufferFlushesBeforeInserting) {
  // Fifty inserts fill both buffers exactly to their capacity and must all return 0. The flush
  // belongs to the 51st packet.
  for (uint16_t i = 0; i < 50; ++i) {
    ASSERT_EQ(buffer0_.InsertPacket(bufferPacket(i * 160u, i), &stats_, db0_), 0);
    ASSERT_EQ(buffer1_.InsertPacket(bufferPacket(i * 160u, i), &stats_, 0, 16000, 0, db1_), 0);
  }
  int32_t count = 0;
  uint32_t capacity = 0;
  buffer0_.GetBufferInfo(&count, &capacity);
  EXPECT_EQ(count, 50);
  EXPECT_EQ(capacity, 50u);
  // A result of 1 reports a flush, not a refusal: the old packets are gone and the new one is
  // stored, so one packet remains.
  EXPECT_EQ(buffer0_.InsertPacket(bufferPacket(50 * 160, 50), &stats_, db0_), 1);
  EXPECT_EQ(buffer0_.NumPacketsInBuffer(), 1u);
  EXPECT_EQ(stats_.primary, 0u);  // generation 0 does not count a flush
  // Both generations report to the same stats_, so the check for zero has to stand before this
  // insert. Afterwards the 50 discards can be put down to generation 1 alone.
  EXPECT_EQ(buffer1_.InsertPacket(bufferPacket(50 * 160, 50), &stats_, 0, 16000, 0, db1_), 1);
  EXPECT_EQ(buffer1_.NumPacketsInBuffer(), 1u);
  EXPECT_EQ(stats_.primary, 50u);
  EXPECT_EQ(stats_.flushes, 1u);
  // One packet is buffered at this point. With the limit at 2 the next insert still fits, and the
  // one after it finds a full buffer and flushes.
  buffer0_.SetMaxNumberOfPackets(2);
  EXPECT_EQ(buffer0_.InsertPacket(bufferPacket(51 * 160, 51), &stats_, db0_), 0);
  EXPECT_EQ(buffer0_.InsertPacket(bufferPacket(52 * 160, 52), &stats_, db0_), 1);
}

// Halves of payload type 80: [L, L if flagged else 0, data...].
std::vector<uint8_t> half80(std::vector<uint8_t> data) {
  // The length must fit in one byte, so data has to stay below 256 bytes, and it must not be empty
  // because data[0] is read next. For example {0x81, 0x82} becomes {2, 2, 0x81, 0x82}, and {1, 2,
  // 3, 4} becomes {4, 0, 1, 2, 3, 4}.
  const uint8_t l = static_cast<uint8_t>(data.size());
  std::vector<uint8_t> out = {l, static_cast<uint8_t>((data[0] & 0x80) ? l : 0)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST_F(PacketBuffer, MergesTheHalvesOfPayloadType80) {
  const std::vector<uint8_t> plain = {0x01, 0x02, 0x03, 0x04};
  const std::vector<uint8_t> flagged = {0x81, 0x82};
  // Expected whichever half arrives first: the total length 6, the flagged length 2, then the
  // unflagged data followed by the flagged data. The two headers of the halves are replaced by
  // this single one.
  const std::vector<uint8_t> merged = {6, 2, 0x01, 0x02, 0x03, 0x04, 0x81, 0x82};
  struct Case {
    const char* name;
    uint16_t buffered_seq;
    bool buffered_flagged;
    uint16_t new_seq;
    int result;
    uint16_t result_seq;
  };
  // Result 7 reports a merge, and the merged packet carries the sequence number of the unflagged
  // half: 10 in the first case, 11 in the second. In the third case the new half has the lower
  // sequence number, so it replaces the buffered one without a merge and the insert returns 0.
  const Case cases[] = {
      {"unflagged buffered first", 10, false, 11, 7, 10},
      {"flagged buffered first", 10, true, 11, 7, 11},
      {"new half older", 11, false, 10, 0, 10},
  };
  for (const Case& c : cases) {
    webrtc::neteq0::PacketBuffer buffer(50, &timer_);
    RecordingStats stats;
    const auto& first = c.buffered_flagged ? flagged : plain;
    const auto& second = c.buffered_flagged ? plain : flagged;
    ASSERT_EQ(buffer.InsertPacket(bufferPacket(320, c.buffered_seq, 80, 0, half80(first)), &stats,
                                  db0_),
              0);
    EXPECT_EQ(buffer.InsertPacket(bufferPacket(320, c.new_seq, 80, 0, half80(second)), &stats,
                                  db0_),
              c.result)
        << c.name;
    ASSERT_EQ(buffer.NumPacketsInBuffer(), 1u) << c.name;
    // Two packets went in and one is left, so one discard is counted whether the halves were
    // merged or one replaced the other.
    EXPECT_EQ(stats.primary, 1u) << c.name;
    const Packet* p = buffer.PeekNextPacket();
    EXPECT_EQ(p->sequence_number, c.result_seq) << c.name;
    if (c.result == 7) {
      EXPECT_EQ(std::vector<uint8_t>(p->payload.data(), p->payload.data() + p->payload.size()),
                merged)
          << c.name;
      ASSERT_NE(p->frame, nullptr);
      // The merged payload has a decoded frame as well: its 8 bytes, header included, are 4 mono
      // samples of 16 bits.
      EXPECT_EQ(p->frame->Duration(), 4u);
    }
  }
}

TEST_F(PacketBuffer, HalvesOf256BytesOrMoreAreNotMerged) {
  // 200 and 56 data bytes make 256, the smallest total that no longer fits in the one-byte length
  // of a merged header. Each half alone still fits, so half80 can build both.
  std::vector<uint8_t> plain(200, 0x01);
  std::vector<uint8_t> flagged(56, 0x81);
  ASSERT_EQ(buffer0_.InsertPacket(bufferPacket(320, 10, 80, 0, half80(plain)), &stats_, db0_), 0);
  EXPECT_EQ(buffer0_.InsertPacket(bufferPacket(320, 11, 80, 0, half80(flagged)), &stats_, db0_), 0);
  ASSERT_EQ(buffer0_.NumPacketsInBuffer(), 1u);
  EXPECT_EQ(buffer0_.PeekNextPacket()->payload.size(), 202u);  // the buffered half, whole
  EXPECT_EQ(stats_.primary, 1u);
  // Generation 1 never merges.
  ASSERT_EQ(buffer1_.InsertPacket(bufferPacket(320, 10, 80, 0, half80({1})), &stats_, 0, 0, 0, db1_), 0);
  EXPECT_EQ(buffer1_.InsertPacket(bufferPacket(320, 11, 80, 0, half80({0x81})), &stats_, 0, 0, 0, db1_), 0);
  // Three bytes are one half with its two-byte header; a merge of these halves would give four.
  EXPECT_EQ(buffer1_.PeekNextPacket()->payload.size(), 3u);
}

// Packets taken out leave their list nodes for the next inserts: order,
// payloads and waiting times stay right through the reuse.
TEST_F(PacketBuffer, ReusedNodesKeepOrderPayloadAndWaitingTime) {
  std::map<uint16_t, uint64_t> inserted_at_ms;
  // Notes the insertion time in milliseconds, at 10 ms per tick, before the packet goes in, and
  // hands the buffer's result back for the caller to assert on.
  auto insert = [&](uint16_t seq) {
    inserted_at_ms[seq] = timer_.ticks() * 10;
    return buffer0_.InsertPacket(bufferPacket(160u * seq, seq, 96, 0, {uint8_t(seq), 9}), &stats_, db0_);
  };
  // A failed ASSERT in this lambda leaves the lambda, not the test, so later calls still run.
  auto take = [&](uint16_t expected) {
    auto p = buffer0_.GetNextPacket();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->sequence_number, expected);
    EXPECT_EQ(p->payload.data()[0], static_cast<uint8_t>(expected));
    ASSERT_TRUE(p->waiting_time.has_value());
    EXPECT_EQ(p->waiting_time->ElapsedMs(), timer_.ticks() * 10 - inserted_at_ms[expected]) << expected;
  };
  for (uint16_t i = 0; i < 3; ++i) ASSERT_EQ(insert(i), 0);
  for (int i = 0; i < 5; ++i) timer_.Increment();
  // Each round takes one packet and inserts two, so the buffer grows from 3 to 7. Round 0 takes 0
  // and inserts 4 then 3; round 3 takes 3, which arrived out of order, and inserts 10 then 9.
  // Packets 4 to 10 are left for the final loop, with waiting times that differ by round.
  for (uint16_t round = 0; round < 4; ++round) {
    take(round);
    // A reordered pair into the freed node and a new one.
    const uint16_t a = static_cast<uint16_t>(4 + 2 * round);
    ASSERT_EQ(insert(a), 0);
    ASSERT_EQ(insert(static_cast<uint16_t>(a - 1)), 0);
    timer_.Increment();
  }
  for (uint16_t expected = 4; expected <= 10; ++expected) take(expected);
  EXPECT_TRUE(buffer0_.Empty());
}

TEST_F(PacketBuffer, NextTimestampsAndDiscards) {
  uint32_t ts = 0;
  // On an empty buffer both timestamp queries and the discard answer 4.
  EXPECT_EQ(buffer0_.NextTimestamp(&ts), 4);
  EXPECT_EQ(buffer0_.NextHigherTimestamp(0, &ts), 4);
  EXPECT_EQ(buffer0_.DiscardNextPacket(&stats_), 4);
  ASSERT_EQ(buffer0_.InsertPacket(bufferPacket(0x00000010u, 2), &stats_, db0_), 0);
  // Allowing for the wrap, 0x10 lies 0x20 after 0xFFFFFFF0, but as a plain number it is smaller,
  // so no higher timestamp is found and the result is 3.
  EXPECT_EQ(buffer0_.NextHigherTimestamp(0xFFFFFFF0u, &ts), 3);  // plain comparison
  // Inserted second but placed first: 0xFFFFFFF8 comes 0x18 before 0x10 across the wrap.
  ASSERT_EQ(buffer0_.InsertPacket(bufferPacket(0xFFFFFFF8u, 1), &stats_, db0_), 0);
  EXPECT_EQ(buffer0_.NextTimestamp(&ts), 0);
  EXPECT_EQ(ts, 0xFFFFFFF8u);  // wrap-aware order
  EXPECT_EQ(buffer0_.NextHigherTimestamp(0xFFFFFFF0u, &ts), 0);
  EXPECT_EQ(ts, 0xFFFFFFF8u);
  // A null output pointer is answered with 6, even though packets are waiting.
  EXPECT_EQ(buffer0_.NextTimestamp(nullptr), 6);

  webrtc::neteq0::PacketBuffer b(50, &timer_);
  RecordingStats stats;
  for (uint32_t t : {1000u, 1160u, 1320u, 1480u}) {
    ASSERT_EQ(b.InsertPacket(bufferPacket(t, static_cast<uint16_t>(t)), &stats, db0_), 0);
  }
  // With limit 1320 and horizon 200, packets from 1120 up to the limit are spared. 1000 is 320
  // behind and goes; 1160 is 160 behind and stays.
  b.DiscardOldPackets(1320, 200, &stats);  // 1160 is within the horizon
  EXPECT_EQ(b.NumPacketsInBuffer(), 3u);
  // Without a horizon 1160 goes too, which makes two discards and leaves 1320 and 1480.
  b.DiscardAllOldPackets(1320, &stats);  // never the limit itself
  EXPECT_EQ(b.NumPacketsInBuffer(), 2u);
  EXPECT_EQ(b.PeekNextPacket()->timestamp, 1320u);
  EXPECT_EQ(stats.primary, 2u);
  b.DiscardPacketsWithPayloadType(96, &stats);
  EXPECT_TRUE(b.Empty());
  EXPECT_FALSE(b.GetNextPacket().has_value());
}

TEST_F(PacketBuffer, EmptyPacketsAreRefused) {
  // In this style the death test starts the test program afresh instead of carrying on in a forked
  // copy, which suits processes with threads. It must be set before EXPECT_DEATH runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Packet empty = bufferPacket(0, 0, 96, 0, {});
  EXPECT_EQ(buffer0_.InsertPacket(std::move(empty), &stats_, db0_), 5);
  PacketList list;
  list.push_back(bufferPacket(0, 0));
  list.push_back(bufferPacket(160, 1, 96, 0, {}));
  list.push_back(bufferPacket(320, 2));
  std::optional<uint8_t> speech, cng;
  // The empty packet in the middle ends the insertion: packet 0 stays buffered, packet 2 is not
  // stored, and the list is cleared all the same.
  EXPECT_EQ(buffer0_.InsertPacketList(&list, db0_, &speech, &cng, &stats_), 5);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(buffer0_.NumPacketsInBuffer(), 1u);
  EXPECT_DEATH(buffer0_.InsertPacket(bufferPacket(0, 0), nullptr, db0_), "Check failed: stats");
}

TEST_F(PacketBuffer, CodecChangesFlushTheList) {
  std::optional<uint8_t> speech, cng;
  PacketList list;
  list.push_back(bufferPacket(0, 0, 96));
  list.push_back(bufferPacket(160, 1, 13));   // comfort noise at the same rate
  list.push_back(bufferPacket(320, 2, 101));  // DTMF: no bookkeeping
  EXPECT_EQ(buffer0_.InsertPacketList(&list, db0_, &speech, &cng, &stats_), 0);
  EXPECT_EQ(speech, std::optional<uint8_t>(96));
  EXPECT_EQ(cng, std::optional<uint8_t>(13));
  EXPECT_EQ(buffer0_.NumPacketsInBuffer(), 3u);
  list.push_back(bufferPacket(480, 3, 97));  // another speech codec
  // 97 differs from the remembered speech type 96, so the three buffered packets are flushed
  // before it is stored. The remembered comfort noise type is cleared along with them.
  EXPECT_EQ(buffer0_.InsertPacketList(&list, db0_, &speech, &cng, &stats_), 1);
  EXPECT_EQ(buffer0_.NumPacketsInBuffer(), 1u);
  EXPECT_EQ(speech, std::optional<uint8_t>(97));
  EXPECT_FALSE(cng.has_value());
  list.push_back(bufferPacket(640, 4, 13));  // comfort noise at another rate than 97
  // This 32 kHz speech follows 16 kHz comfort noise. The rates do not match, so the call reports a
  // flush and one packet is left.
  list.push_back(bufferPacket(800, 5, 97));
  EXPECT_EQ(buffer0_.InsertPacketList(&list, db0_, &speech, &cng, &stats_), 1);
  EXPECT_EQ(buffer0_.NumPacketsInBuffer(), 1u);
  // A merge ends the call and leaves the rest in the list.
  ASSERT_EQ(buffer0_.InsertPacket(bufferPacket(960, 6, 80, 0, half80({1})), &stats_, db0_), 0);
  list.push_back(bufferPacket(960, 7, 80, 0, half80({0x81})));
  list.push_back(bufferPacket(1120, 8, 80));
  // Set by hand to match the buffered half. With speech still at 97, the list call would treat 80
  // as a codec change and flush that half before its partner could merge with it.
  speech = 80;
  cng.reset();
  EXPECT_EQ(buffer0_.InsertPacketList(&list, db0_, &speech, &cng, &stats_), 7);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(PacketBuffer, SamplesAndSpan) {
  webrtc::AudioDecoderPcm16B decoder(16000, 1);
  // Builds a packet whose content is a parsed frame while the raw payload stays empty; the frame
  // is enough for the buffer to accept it. At 16 bits mono the duration is half the byte count, so
  // 640 bytes give 320 samples. The zero bytes do not matter, as the test looks at durations.
  auto withFrame = [&](uint32_t ts, uint16_t seq, size_t bytes, int codec_level) {
    Packet p = bufferPacket(ts, seq, 96, codec_level, {});
    std::vector<uint8_t> payload(bytes);
    auto frames = decoder.ParsePayload(rtc::Buffer(payload.data(), payload.size()), ts);
    p.frame = std::move(frames.front().frame);
    return p;
  };
  EXPECT_EQ(buffer0_.NumSamplesInBuffer(80), 0u);
  EXPECT_EQ(buffer0_.GetSpanSamples(80, 16000, false), 0u);
  ASSERT_EQ(buffer0_.InsertPacket(bufferPacket(0, 0), &stats_, db0_), 0);          // no frame: 80
  ASSERT_EQ(buffer0_.InsertPacket(withFrame(160, 1, 640, 0), &stats_, db0_), 0);  // 320
  ASSERT_EQ(buffer0_.InsertPacket(withFrame(480, 2, 640, 1), &stats_, db0_), 0);  // secondary: skipped
  ASSERT_EQ(buffer0_.InsertPacket(bufferPacket(800, 3), &stats_, db0_), 0);       // latest: 320
  // The first packet has no frame and no known duration before it, so it counts as the 80 passed
  // in. The second adds its own 320, the secondary is skipped, and the last, again without a
  // frame, repeats the latest known 320: 720 in all.
  EXPECT_EQ(buffer0_.NumSamplesInBuffer(80), 80u + 320u + 320u);
  // The span runs from the first timestamp, 0, to the last, 800, plus the length of the last
  // packet. That packet has no frame, so the 80 passed in stands for it.
  EXPECT_EQ(buffer0_.GetSpanSamples(80, 16000, false), 800u + 80u);
  ASSERT_EQ(buffer0_.InsertPacket(withFrame(1120, 4, 320, 0), &stats_, db0_), 0);
  // Now the last packet has a frame: its 320 bytes are 160 samples, and these are used in place of
  // the 80.
  EXPECT_EQ(buffer0_.GetSpanSamples(80, 16000, true), 1120u + 160u);
  EXPECT_TRUE(buffer0_.ContainsDtxOrCngPacket(&db0_) == false);
  ASSERT_EQ(buffer0_.InsertPacket(bufferPacket(1280, 5, 13), &stats_, db0_), 0);
  EXPECT_TRUE(buffer0_.ContainsDtxOrCngPacket(&db0_));
}

// Generated traces with reordering and duplicates near the 16- and 32-bit
// wraps: extraction order and discard counts equal a sorted model's.
TEST_F(PacketBuffer, MatchesASortedModelOnRandomTraces) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    fakes::PacketTraceConfig config;
    config.seed = seed;
    config.packets = 200;
    config.sample_rate_hz = 8000;
    config.first_timestamp = 0xFFFFFFFFu - 160u * 20u;
    // Eleven packets on, the sequence number wraps to 0, while the timestamp wraps about twenty
    // packets in, so the two wraps are met at different points.
    config.first_sequence_number = static_cast<uint16_t>(0xFFFF - 10);
    config.jitter_mean_ms = 10;
    config.reorder_percent = 5;
    config.duplicate_percent = 2;
    const auto trace = fakes::makePacketTrace(config);
    // Far more room than 200 packets and their duplicates need, so no flush can disturb the
    // comparison and each insert must return 0.
    webrtc::neteq0::PacketBuffer buffer(1000, &timer_);
    RecordingStats stats;
    std::vector<std::pair<uint32_t, uint16_t>> model;  // (timestamp, seq) unique by timestamp
    size_t model_discards = 0;
    for (const fakes::TracePacket& t : trace) {
      ASSERT_EQ(buffer.InsertPacket(bufferPacket(t.timestamp, t.sequence_number), &stats, db0_), 0);
      // The model keeps the first arrival of a timestamp and counts later ones as discards, the
      // outcome expected of the buffer for plain duplicates.
      if (std::any_of(model.begin(), model.end(), [&](auto& m) { return m.first == t.timestamp; })) {
        ++model_discards;
      } else {
        model.emplace_back(t.timestamp, t.sequence_number);
      }
    }
    // Without this a trace that happened to hold no duplicates would let the discard comparison
    // pass as 0 equals 0.
    EXPECT_GT(model_discards, 0u) << "seed " << seed;
    // Sorts by unsigned distance from the first timestamp, which stays right across the wrap. The
    // packet 21 steps of 160 in has the small timestamp 159 but the distance 3360, so it sorts
    // after those before the wrap.
    std::sort(model.begin(), model.end(), [&](auto& a, auto& b) {
      return a.first - config.first_timestamp < b.first - config.first_timestamp;
    });
    EXPECT_EQ(stats.primary, model_discards) << "seed " << seed;
    for (const auto& m : model) {
      auto p = buffer.GetNextPacket();
      ASSERT_TRUE(p.has_value());
      ASSERT_EQ(p->timestamp, m.first) << "seed " << seed;
      ASSERT_EQ(p->sequence_number, m.second) << "seed " << seed;
    }
    EXPECT_TRUE(buffer.Empty());
  }
}

// ---- RED splitter --------------------------------------------------------------

// A RED payload of blocks (payload type, timestamp offset, data); the last
// block is the primary.
std::vector<uint8_t> redPayload(const std::vector<std::tuple<uint8_t, uint16_t, std::vector<uint8_t>>>& blocks) {
  std::vector<uint8_t> out;
  // Writes the four-byte headers of the redundant blocks. Comparing i + 1 avoids an underflow for
  // an empty list, though back() below still needs at least one block.
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    const auto& [pt, offset, data] = blocks[i];
    // The top bit says that another header follows. The next three bytes hold a 14-bit offset and
    // a 10-bit length, so offsets must stay below 16384 and sizes below 1024. Offset 160 with 3
    // bytes of data gives 2, 128, 3.
    out.push_back(static_cast<uint8_t>(0x80 | pt));
    out.push_back(static_cast<uint8_t>(offset >> 6));
    out.push_back(static_cast<uint8_t>((offset & 0x3F) << 2 | (data.size() >> 8)));
    out.push_back(static_cast<uint8_t>(data.size() & 0xFF));
  }
  // The primary's header is the payload type alone. It has no length field, so its data is
  // whatever remains after the other blocks.
  out.push_back(std::get<0>(blocks.back()));
  for (const auto& b : blocks) out.insert(out.end(), std::get<2>(b).begin(), std::get<2>(b).end());
  return out;
}

Packet redPacket(std::vector<uint8_t> payload, uint32_t ts = 10000, uint16_t seq = 7) {
  return bufferPacket(ts, seq, 127, 0, std::move(payload));
}

TEST(RedSplitter, SplitsPrimaryFirst) {
  PacketList list;
  list.push_back(redPacket(redPayload({{96, 320, {1, 1}}, {96, 160, {2, 2, 2}}, {96, 0, {3}}})));
  Packet red = redPacket(redPayload({{97, 100, {9}}, {96, 0, {8}}}), 20000, 9);
  red.packet_info = webrtc::RtpPacketArrivalInfo(55, {1, 2}, 20000, 3, 44, 777);
  list.push_back(std::move(red));
  EXPECT_TRUE(webrtc::neteq1::RedPayloadSplitter().SplitRed(&list));
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::tuple<uint32_t, int, size_t, uint8_t>> got;
  for (const Packet& p : list) {
    got.emplace_back(p.timestamp, p.priority.red_level, p.payload.size(), p.payload_type);
    EXPECT_EQ(p.priority.codec_level, 0);
  }
  // The blocks come out in reverse of their order in the payload. red_level counts back from the
  // primary, and each offset is subtracted from the packet's timestamp: 10000 - 160 = 9840 and
  // 10000 - 320 = 9680.
  EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, int, size_t, uint8_t>>{
                     {10000, 0, 1, 96}, {9840, 1, 3, 96}, {9680, 2, 2, 96},
                     {20000, 0, 1, 96}, {19900, 1, 1, 97}}));
  // The last entry is the redundant block of the second packet. It keeps the sequence number, ssrc
  // and receive time of the whole packet but gets its own timestamp, and the csrcs and capture
  // time are not carried over.
  EXPECT_EQ(list.back().sequence_number, 9);
  EXPECT_EQ(list.back().packet_info.ssrc, 55u);
  EXPECT_TRUE(list.back().packet_info.csrcs.empty());
  EXPECT_EQ(list.back().packet_info.rtp_timestamp, 19900u);
  EXPECT_EQ(list.back().packet_info.receive_time_ms, 777);
  EXPECT_FALSE(list.back().packet_info.capture_time_ms.has_value());
}

TEST(RedSplitter, ThirtyTwoBlocksSplitAndThirtyThreeDrop) {
  for (size_t n : {32u, 33u}) {
    std::vector<std::tuple<uint8_t, uint16_t, std::vector<uint8_t>>> blocks;
    for (size_t i = 0; i < n; ++i) blocks.emplace_back(96, static_cast<uint16_t>((n - 1 - i) * 10), std::vector<uint8_t>{1});
    PacketList list;
    list.push_back(redPacket(redPayload(blocks)));
    // 32 blocks is the most that is split. One more makes the call return false and removes the
    // packet whole, without keeping the first 32.
    EXPECT_EQ(webrtc::neteq0::RedPayloadSplitter().SplitRed(&list), n == 32) << n;
    EXPECT_EQ(list.size(), n == 32 ? 32u : 0u) << n;
  }
}

TEST(RedSplitter, LengthMismatchKeepsTheBlocksBefore) {
  std::vector<uint8_t> payload = {0x80 | 96, 0, 160 << 2 & 0xFF, 100, 0x80 | 96, 0, 0, 100, 96};
  payload[2] = static_cast<uint8_t>((40 & 0x3F) << 2);  // offset 40
  // The first block claims 100 of these 150 bytes and gets them. The second claims 100 as well but
  // finds 50, and there the splitting of this packet ends.
  payload.resize(payload.size() + 150, 5);
  PacketList list;
  list.push_back(redPacket(payload));
  list.push_back(redPacket(redPayload({{96, 0, {1}}}), 30000, 8));
  EXPECT_FALSE(webrtc::neteq0::RedPayloadSplitter().SplitRed(&list));
  ASSERT_EQ(list.size(), 2u);  // the first block of the broken packet, then the next packet
  // The level comes from the three headers, not from the blocks that survived, so the oldest block
  // keeps level 2 with no level 1 or 0 beside it.
  EXPECT_EQ(list.front().priority.red_level, 2);
  EXPECT_EQ(list.front().payload.size(), 100u);
  EXPECT_EQ(list.front().timestamp, 10000u - 40u);
  EXPECT_EQ(list.back().timestamp, 30000u);
}

TEST(RedSplitter, EmptyBlocksAreDroppedAndCutHeadersStop) {
  // A redundant block of length 0 before the primary: the primary survives.
  PacketList list;
  list.push_back(redPacket(redPayload({{96, 160, {}}, {96, 0, {4, 4}}})));
  list.push_back(redPacket(redPayload({{96, 160, {}}, {96, 0, {}}})));  // every block empty
  // Empty blocks are not an error: the result is true, and the packet with nothing but empty
  // blocks leaves no entry at all.
  EXPECT_TRUE(webrtc::neteq0::RedPayloadSplitter().SplitRed(&list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().priority.red_level, 0);
  EXPECT_EQ(list.front().payload.size(), 2u);

  // One payload has no header byte at all; the other announces a four-byte header and ends after
  // three.
  for (std::vector<uint8_t> cut : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x80 | 96, 0, 0}}) {
    PacketList l;
    l.push_back(redPacket(redPayload({{96, 0, {1}}})));
    l.push_back(redPacket(cut, 500, 3));
    l.push_back(redPacket(redPayload({{96, 0, {2}}}), 600, 4));
    EXPECT_FALSE(webrtc::neteq1::RedPayloadSplitter().SplitRed(&l));
    // Unlike a length mismatch, a cut header ends the whole call. The sizes show it: the first
    // packet was split down to its 1 data byte, while the last still has its RED header byte and
    // so 2.
    ASSERT_EQ(l.size(), 3u);  // split, then the cut packet and the rest as they were
    EXPECT_EQ(l.front().payload.size(), 1u);
    EXPECT_EQ(l.back().payload.size(), 2u);
  }
}

TEST(RedSplitter, CheckRedPayloadsKeepsOneSpeechType) {
  webrtc::neteq0::DecoderDatabase db(std::make_shared<neteq_test::TestDecoderFactory>(), std::nullopt);
  ASSERT_EQ(db.RegisterPayload(96, SdpAudioFormat("L16", 16000, 1)), 0);
  ASSERT_EQ(db.RegisterPayload(97, SdpAudioFormat("L16", 8000, 1)), 0);
  ASSERT_EQ(db.RegisterPayload(127, SdpAudioFormat("red", 8000, 1)), 0);
  ASSERT_EQ(db.RegisterPayload(13, SdpAudioFormat("CN", 8000, 1)), 0);
  ASSERT_EQ(db.RegisterPayload(101, SdpAudioFormat("telephone-event", 8000, 1)), 0);
  PacketList list;
  // 97 is the first speech type in the list and becomes the one to keep, so both 96 packets go, as
  // does the nested RED packet 127. Comfort noise 13, though it comes before any speech, does not
  // take that role, and like telephone-event 101 it stays.
  for (uint8_t pt : {13, 127, 97, 96, 101, 97, 96}) list.push_back(bufferPacket(0, 0, pt));
  webrtc::neteq0::RedPayloadSplitter().CheckRedPayloads(&list, db);
  std::vector<int> types;
  for (const Packet& p : list) types.push_back(p.payload_type);
  EXPECT_EQ(types, (std::vector<int>{13, 97, 101, 97}));
}

}  // namespace
