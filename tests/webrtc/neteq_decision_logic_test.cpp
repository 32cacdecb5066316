// The decision logic of both generations: a decision table each, and the
// rules around consecutive expands, comfort noise and flushed buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "webrtc/modules/audio_coding/neteq-new/decision_logic.h"
#include "webrtc/modules/audio_coding/neteq/decision_logic.h"
#include "webrtc/modules/audio_coding/neteq/delay_peak_detector.h"
#include "webrtc/neteq_test_codecs.h"

namespace {

namespace n0 = webrtc::neteq0;
namespace n1 = webrtc::neteq1;

// Decide places packets relative to this value: an expected packet starts exactly here, an
// obsolete one 160 samples earlier at 47840, and a future one 960 samples later at 48960.
constexpr uint32_t kDecisionTarget = 48000;  // the sync buffer's end timestamp
constexpr size_t kDecisionPacket = 160;      // 20 ms at 8 kHz
// Far enough ahead to wait through ten expands of 80 samples.
constexpr uint32_t kDecisionFutureLeap = 6 * kDecisionPacket;

// How the next packet lies relative to the playout point. kNone becomes a null packet in
// generation 0 and an empty optional in generation 1. kCng has the same timestamp as kExpected and
// differs only in being comfort noise, by payload type 13 or by the is_cng flag.
enum class NextPacket { kNone, kExpected, kFuture, kObsolete, kCng };

// Generation 0 at 8 kHz: 20 ms packets and a target of 4 packets, so the
// buffer limits are 3 (768) and 4 (1024) packets.
class DecisionLogic : public ::testing::Test {
 protected:
  // The checks are EXPECT because the ASSERT macros return from the function, which a constructor
  // does not allow. Decide switches between types 96 and 13, so both must be registered for the
  // logic to tell speech from comfort noise.
  DecisionLogic() {
    EXPECT_EQ(db_.RegisterPayload(96, webrtc::SdpAudioFormat("L16", 8000, 1)), 0);
    EXPECT_EQ(db_.RegisterPayload(13, webrtc::SdpAudioFormat("CN", 8000, 1)), 0);
    EXPECT_EQ(dm_.SetPacketAudioLength(20), 0);
    // 80 samples are one 10 ms output block at 8 kHz, and the false leaves time stretching
    // allowed. The logic works on the fixture's own objects, so a test can tick timer_ or read
    // filter_ and see the same state.
    logic_ = n0::DecisionLogic::Create(8000, 80, false, &db_, &buffer_, &dm_, &filter_, &timer_);
    logic_->set_packet_length_samples(kDecisionPacket);
    sync_.set_end_timestamp(kDecisionTarget);
    for (int i = 0; i < 6; ++i) timer_.Increment();  // past the start countdown
  }

  // The next decision with the filtered level set to `level_packets`
  // (through a flush, which sets the level directly).
  n0::Operations Decide(int level_packets, n0::Modes prev_mode, NextPacket next,
                        bool play_dtmf = false, bool acceleration_off = false) {
    // buffer_ stays empty, so the level comes entirely from unplayed samples in the sync buffer: 4
    // packets put the index 640 samples before the end. The subtraction is unsigned, so the sync
    // buffer must hold at least the level asked for; 17 packets, the largest in the table, need
    // 2720 samples.
    sync_.set_next_index(sync_.Size() - static_cast<size_t>(level_packets) * kDecisionPacket);
    logic_->SetBufferFlushed(true);
    webrtc::neteq_shared::Packet packet;
    packet.payload_type = 96;
    packet.timestamp = kDecisionTarget;
    if (next == NextPacket::kFuture) packet.timestamp = kDecisionTarget + kDecisionFutureLeap;
    if (next == NextPacket::kObsolete) packet.timestamp = kDecisionTarget - kDecisionPacket;
    if (next == NextPacket::kCng) packet.payload_type = 13;
    // Cleared before the call so that a true seen afterwards comes from this decision and is not
    // left over from an earlier one.
    reset_decoder_ = false;
    return logic_->GetDecision(sync_, {}, kDecisionPacket, 8000,
                               next == NextPacket::kNone ? nullptr : &packet, prev_mode,
                               play_dtmf, generated_noise_, &reset_decoder_, acceleration_off,
                               false);
  }

  // The timer comes first because members are constructed in order and buffer_, detector_ and dm_
  // take its address. logic_ follows the objects it is given, so it is destroyed before them.
  n0::TickTimer timer_;
  n0::DecoderDatabase db_{std::make_shared<neteq_test::TestDecoderFactory>(), std::nullopt};
  n0::PacketBuffer buffer_{50, &timer_};
  n0::DelayPeakDetector detector_{&timer_};
  n0::DelayManager dm_{50, &detector_, &timer_};
  n0::BufferLevelFilter filter_;
  n0::SyncBuffer sync_{1, 8000};
  std::unique_ptr<n0::DecisionLogic> logic_;
  size_t generated_noise_ = 0;
  bool reset_decoder_ = false;
};

// One row is one decision: the state before it, the packet waiting and the operation wanted. The
// name is printed when a check fails, because the loop alone would not show which row it was.
struct DecisionRow {
  const char* name;
  int level_packets;  // generation 0: packets; generation 1: samples
  // The same number can mean different modes: the state after an error is 12 in the first table
  // and 13 in the second. A plain int holds either and is cast where the row is used.
  int prev_mode;  // the mode value of the generation under test
  NextPacket next;
  bool play_dtmf;
  int expands;  // consecutive expands before the decision
  // The operation as an int. The tables agree on 2 for expand, 3 for accelerate and 4 for fast
  // accelerate, but a packet behind the playout point gives -1 in generation 0 and 11 in
  // generation 1, so such rows cannot be copied across.
  int expected;
};

// Modes and operations are given by value so that one table shape serves
// both generations.
constexpr DecisionRow kGen0Rows[] = {
    {"NoPacketExpands", 4, 0, NextPacket::kNone, false, 0, 2},
    {"NoPacketPlaysDtmf", 4, 0, NextPacket::kNone, true, 0, 9},
    {"NoPacketAfterRfc3389Noise", 4, 9, NextPacket::kNone, false, 0, 7},
    {"NoPacketAfterCodecNoise", 4, 10, NextPacket::kNone, false, 0, 8},
    {"ExpectedWithinLimits", 3, 0, NextPacket::kExpected, false, 0, 0},
    {"ExpectedAtHighLimit", 4, 0, NextPacket::kExpected, false, 0, 3},
    {"ExpectedBelowLowLimit", 2, 0, NextPacket::kExpected, false, 0, 5},
    {"ExpectedFourTimesHigh", 16, 0, NextPacket::kExpected, false, 0, 4},
    {"ExpectedAfterExpand", 16, 1, NextPacket::kExpected, false, 0, 0},
    {"ExpectedWithDtmf", 16, 0, NextPacket::kExpected, true, 0, 0},
    {"Obsolete", 4, 0, NextPacket::kObsolete, false, 0, -1},
    {"FutureAfterNormal", 4, 0, NextPacket::kFuture, false, 0, 2},
    {"FutureAfterNormalDtmf", 4, 0, NextPacket::kFuture, true, 0, 9},
    {"FutureAfterExpandUnderTarget", 2, 1, NextPacket::kFuture, false, 1, 2},
    {"FutureAfterExpandOverTarget", 5, 1, NextPacket::kFuture, false, 1, 1},
    {"FutureAfterTenExpands", 2, 1, NextPacket::kFuture, false, 10, 1},
    {"FutureAfterNoiseNotYetDue", 2, 9, NextPacket::kFuture, false, 0, 7},
    {"FutureAfterCodecNoiseNotYetDue", 2, 10, NextPacket::kFuture, false, 0, 8},
    {"FutureAfterNoiseBufferFull", 17, 9, NextPacket::kFuture, false, 0, 0},
    {"ComfortNoisePacket", 4, 0, NextPacket::kCng, false, 0, 6},
    {"MoreThanHundredExpands", 4, 1, NextPacket::kFuture, false, 101, 0},
    {"AfterErrorWithPacket", 4, 12, NextPacket::kFuture, false, 0, -1},
    {"AfterErrorWithoutPacket", 4, 12, NextPacket::kNone, false, 0, 2},
};

// For an expected packet the level decides: 2 packets are stretched, 3 play normally, 4 are
// accelerated, and 16, four times the high limit, are accelerated fast. Right after an expand, or
// while DTMF plays, even 16 packets play normally.
TEST_F(DecisionLogic, DecisionTable) {
  for (const DecisionRow& row : kGen0Rows) {
    // A new object for each row keeps expand counts and noise state from leaking into the next
    // one. Its start countdown begins again too, so without the six ticks below the rows that
    // expect a plain accelerate would give normal.
    logic_ = n0::DecisionLogic::Create(8000, 80, false, &db_, &buffer_, &dm_, &filter_, &timer_);
    logic_->set_packet_length_samples(kDecisionPacket);
    for (int i = 0; i < 6; ++i) timer_.Increment();
    // The logic counts expands itself, so the row's history is replayed here. After one expand a
    // future packet waits at level 2 but is merged at 5, above the target of 4. After ten it is
    // merged even at level 2, although 10 * 80 = 800 samples have not covered the leap of 960.
    for (int i = 0; i < row.expands; ++i) logic_->ExpandDecision(n0::Operations::kExpand);
    const n0::Operations op =
        Decide(row.level_packets, static_cast<n0::Modes>(row.prev_mode), row.next, row.play_dtmf);
    EXPECT_EQ(static_cast<int>(op), row.expected) << row.name;
    // More than 100 expands in a row make the logic give up waiting: it plays the packet normally
    // and asks for a decoder reset. The row with 101 is the one that gets there.
    EXPECT_EQ(reset_decoder_, row.expands > 100) << row.name;
  }
}

TEST_F(DecisionLogic, TimeScaleWaitsForItsCountdown) {
  logic_ = n0::DecisionLogic::Create(8000, 80, false, &db_, &buffer_, &dm_, &filter_, &timer_);
  logic_->set_packet_length_samples(kDecisionPacket);
  // Six ticks after construction: accelerate only from the sixth on.
  for (int i = 0; i < 5; ++i) timer_.Increment();
  EXPECT_FALSE(logic_->TimescaleAllowed());
  // Level 5 is above the high limit of 4, so only the countdown stands in the way of an
  // accelerate. The same call gives one after the next tick.
  EXPECT_EQ(Decide(5, n0::Modes::kModeNormal, NextPacket::kExpected), n0::Operations::kNormal);
  // Fast accelerate does not wait; with acceleration off it is not chosen.
  EXPECT_EQ(Decide(16, n0::Modes::kModeNormal, NextPacket::kExpected),
            n0::Operations::kFastAccelerate);
  EXPECT_EQ(Decide(16, n0::Modes::kModeNormal, NextPacket::kExpected, false, true),
            n0::Operations::kNormal);
  timer_.Increment();
  EXPECT_EQ(Decide(5, n0::Modes::kModeNormal, NextPacket::kExpected), n0::Operations::kAccelerate);
  // After a time-scale operation the next one waits five ticks.
  logic_->set_prev_time_scale(true);
  logic_->set_sample_memory(160);
  // The flag set above and a previous mode of accelerate success together tell the logic that a
  // stretch has just been done. Level 5 would otherwise be accelerated, so the normal result shows
  // that a new wait is running.
  EXPECT_EQ(Decide(5, n0::Modes::kModeAccelerateSuccess, NextPacket::kExpected),
            n0::Operations::kNormal);
  for (int i = 0; i < 5; ++i) timer_.Increment();
  EXPECT_EQ(Decide(5, n0::Modes::kModeNormal, NextPacket::kExpected), n0::Operations::kAccelerate);
  // No time stretching at all when disallowed.
  logic_ = n0::DecisionLogic::Create(8000, 80, true, &db_, &buffer_, &dm_, &filter_, &timer_);
  logic_->set_packet_length_samples(kDecisionPacket);
  for (int i = 0; i < 6; ++i) timer_.Increment();
  // Level 16 gave a fast accelerate earlier in this test, and that choice ignores the countdown,
  // so the normal result comes from the constructor argument alone.
  EXPECT_EQ(Decide(16, n0::Modes::kModeNormal, NextPacket::kExpected), n0::Operations::kNormal);
}

// Level 1 stays below the target of 4 and the packet stays 960 samples ahead, so neither the level
// nor the timestamp ends the wait. What ends it is the count of expands.
TEST_F(DecisionLogic, TenExpandsThenAMerge) {
  int expands = 0;
  n0::Modes mode = n0::Modes::kModeNormal;
  for (;;) {
    const n0::Operations op = Decide(1, mode, NextPacket::kFuture);
    // The decision has to be reported back, because GetDecision does not count it. Without this
    // call the count would stay at 0 and the loop would go on expanding until the assertion below
    // stops it.
    logic_->ExpandDecision(op);
    if (op != n0::Operations::kExpand) {
      EXPECT_EQ(op, n0::Operations::kMerge);
      break;
    }
    mode = n0::Modes::kModeExpand;
    ASSERT_LE(++expands, 11);
  }
  // Ten in a row, then the eleventh call merges.
  EXPECT_EQ(expands, 10);
  // Reporting the merge, an operation other than expand, is what set the count back to 0.
  EXPECT_EQ(logic_->num_consecutive_expands(), 0);
}

TEST_F(DecisionLogic, ComfortNoiseFastForwardsPastALatePacket) {
  // The packet lies 3 target levels (1920 samples) ahead of the playout
  // point, more than 1.5 target levels: the noise skips the excess.
  generated_noise_ = 0;
  // Decide leaves the end timestamp alone and keeps the packet at kDecisionTarget, so moving the
  // end back by 1920 samples puts the packet that far in the future.
  sync_.set_end_timestamp(kDecisionTarget - 3 * 640);
  EXPECT_EQ(Decide(4, n0::Modes::kModeRfc3389Cng, NextPacket::kCng),
            n0::Operations::kRfc3389CngNoPacket);
  // The noise is cut so that one target level remains, not one and a half: 1920 - 640 = 1280
  // samples are skipped. The factor 1.5 only decides whether to skip at all.
  EXPECT_EQ(logic_->noise_fast_forward(), 3u * 640 - 640);
  // Within 1.5 target levels: nothing skipped, noise goes on.
  logic_->set_noise_fast_forward(0);
  sync_.set_end_timestamp(kDecisionTarget - 640);
  EXPECT_EQ(Decide(4, n0::Modes::kModeRfc3389Cng, NextPacket::kCng),
            n0::Operations::kRfc3389CngNoPacket);
  EXPECT_EQ(logic_->noise_fast_forward(), 0u);
  // Its time has come: the packet's noise is played.
  sync_.set_end_timestamp(kDecisionTarget);
  EXPECT_EQ(Decide(4, n0::Modes::kModeRfc3389Cng, NextPacket::kCng), n0::Operations::kRfc3389Cng);
  EXPECT_EQ(logic_->cng_state(), n0::DecisionLogic::kCngRfc3389On);
}

TEST_F(DecisionLogic, FlushSetsTheLevelAndStretchingLowersIt) {
  EXPECT_EQ(Decide(6, n0::Modes::kModeNormal, NextPacket::kExpected), n0::Operations::kAccelerate);
  // Generation 0 keeps the level in packets with 8 fraction bits, so 6 packets read as 1536.
  EXPECT_EQ(filter_.filtered_current_level(), 6 * 256);
  // Without a flush the level is filtered; a large stretch never drives
  // it below 0.
  logic_->set_prev_time_scale(true);
  logic_->set_sample_memory(100000);
  sync_.set_next_index(sync_.Size());
  webrtc::neteq_shared::Packet packet;
  packet.payload_type = 96;
  packet.timestamp = kDecisionTarget;
  bool reset = false;
  // GetDecision is called directly because Decide would report a flush and set the level outright.
  // The stretch of 100000 samples is far more than the 6 packets, or 960 samples, held before, so
  // the subtraction has to stop at 0.
  logic_->GetDecision(sync_, {}, kDecisionPacket, 8000, &packet,
                      n0::Modes::kModeAccelerateSuccess, false, 0, &reset, false, false);
  EXPECT_EQ(filter_.filtered_current_level(), 0);
  // The decision uses up the flag, so one stretch is taken off the level once.
  EXPECT_FALSE(logic_->prev_time_scale());
  // An overlap longer than the future counts as nothing left.
  n0::DecisionLogic::ExpandInfo expand;
  expand.overlap_length = 100000;
  logic_->SetBufferFlushed(true);
  // The flush writes the computed level straight into the filter. If the unsigned subtraction of
  // the overlap wrapped, a huge level would show here instead of 0.
  logic_->GetDecision(sync_, expand, kDecisionPacket, 8000, &packet, n0::Modes::kModeNormal, false,
                      0, &reset, false, false);
  EXPECT_EQ(filter_.filtered_current_level(), 0);
}

// A frame that reports itself as DTX, which is what this test needs from it. Nothing here decodes
// it, so Decode has no result to give.
struct DecisionDtxFrame : webrtc::AudioDecoder::EncodedFrame {
  size_t Duration() const override { return 160; }
  bool IsDtxPacket() const override { return true; }
  std::optional<DecodeResult> Decode(std::span<int16_t>) const override { return std::nullopt; }
};

TEST_F(DecisionLogic, DtxPacketLeavesTheLevelAndTheHorizonFollowsTheRate) {
  EXPECT_EQ(Decide(6, n0::Modes::kModeNormal, NextPacket::kExpected), n0::Operations::kAccelerate);
  ASSERT_EQ(filter_.filtered_current_level(), 6 * 256);
  // A DTX frame next: the buffer (here 2 packets) is not filtered in.
  webrtc::neteq_shared::Packet packet;
  packet.payload_type = 96;
  packet.timestamp = kDecisionTarget;
  packet.frame = std::make_unique<DecisionDtxFrame>();
  // Two packets would pull the filtered level of 1536 down towards 512, so an unchanged value
  // proves that the update was left out.
  sync_.set_next_index(sync_.Size() - 2 * kDecisionPacket);
  bool reset = false;
  logic_->GetDecision(sync_, {}, kDecisionPacket, 8000, &packet, n0::Modes::kModeNormal, false, 0,
                      &reset, false, false);
  EXPECT_EQ(filter_.filtered_current_level(), 6 * 256);
  // 6 s behind the playout point: beyond the 5 s horizon at 8 kHz, so not
  // obsolete but taken for a (wrapped) future packet; within it at 16 kHz.
  packet.frame.reset();
  // The timestamp becomes 0, which is 48000 samples behind. The horizon is 5 * 8000 = 40000
  // samples at first and 5 * 16000 = 80000 after the rate change, so the same distance falls
  // outside it and then inside.
  packet.timestamp = kDecisionTarget - 48000;
  EXPECT_EQ(logic_->GetDecision(sync_, {}, kDecisionPacket, 8000, &packet, n0::Modes::kModeNormal,
                                false, 0, &reset, false, false),
            n0::Operations::kExpand);
  logic_->SetSampleRate(16000, 160);
  EXPECT_EQ(logic_->fs_mult(), 2);
  EXPECT_EQ(logic_->GetDecision(sync_, {}, kDecisionPacket, 16000, &packet, n0::Modes::kModeNormal,
                                false, 0, &reset, false, false),
            n0::Operations::kUndefined);
}

// Generation 1 at 8 kHz with its start target of 80 ms (640 samples):
// limits 480 and 640 samples.
class DecisionLogicGen1 : public ::testing::Test {
 protected:
  DecisionLogicGen1() { Recreate(true); }

  // Replaces the logic but keeps the shared timer. The countdown belongs to the new object, so the
  // ticks must come after its construction, and the sample rate is set before a decision is asked
  // for.
  void Recreate(bool allow_time_stretching) {
    n1::NetEqController::Config config;
    config.allow_time_stretching = allow_time_stretching;
    config.max_packets_in_buffer = 50;
    config.tick_timer = &timer_;
    logic_ = std::make_unique<n1::DecisionLogic>(config);
    logic_->SetSampleRate(8000, 80);
    for (int i = 0; i < 6; ++i) timer_.Increment();
  }

  n1::Operations Decide(size_t level_samples, n1::Modes last_mode, NextPacket next,
                        bool play_dtmf = false) {
    // A flush reported with a packet sets the level directly.
    n1::PacketArrivedInfo info;
    // Marking the report as comfort noise or DTMF keeps it out of the delay statistics, so setting
    // the level does not move the target away from its start value of 640 samples. Such a report
    // returns no delay.
    info.buffer_flush = true;
    info.is_cng_or_dtmf = true;
    EXPECT_FALSE(logic_->PacketArrived(8000, true, info).has_value());
    n1::NetEqStatus status;
    status.target_timestamp = kDecisionTarget;
    status.last_mode = last_mode;
    status.play_dtmf = play_dtmf;
    status.packet_buffer_info.span_samples = level_samples;
    status.generated_noise_samples = generated_noise_;
    status.expand_mutefactor = mute_factor_;
    if (next != NextPacket::kNone) {
      n1::NetEqStatus::PacketInfo packet;
      packet.timestamp = kDecisionTarget;
      if (next == NextPacket::kFuture) packet.timestamp = kDecisionTarget + kDecisionFutureLeap;
      if (next == NextPacket::kObsolete) packet.timestamp = kDecisionTarget - kDecisionPacket;
      packet.is_cng = next == NextPacket::kCng;
      status.next_packet = packet;
    }
    reset_decoder_ = false;
    return logic_->GetDecision(status, &reset_decoder_);
  }

  n1::TickTimer timer_;
  std::unique_ptr<n1::DecisionLogic> logic_;
  size_t generated_noise_ = 0;
  // Full volume, twice the 8192 that counts as one half, so the rule that delays decoding during a
  // fade-out does not touch the other tests.
  int16_t mute_factor_ = 16384;
  bool reset_decoder_ = false;
};

// Levels are in samples here, with 480 and 640 as limits: 479 is stretched, 560 plays normally,
// 640 is accelerated and 2560 = 4 * 640 is accelerated fast. After noise, a level of 1100 ends the
// noise although the packet is still 960 samples away, while 100 lets it go on. At 800 samples a
// future packet is merged after mode 1 but played normally after mode 11.
constexpr DecisionRow kGen1Rows[] = {
    {"NoPacketExpands", 640, 0, NextPacket::kNone, false, 0, 2},
    {"NoPacketPlaysDtmf", 640, 0, NextPacket::kNone, true, 0, 9},
    {"NoPacketAfterRfc3389Noise", 640, 9, NextPacket::kNone, false, 0, 7},
    {"NoPacketAfterCodecNoise", 640, 10, NextPacket::kNone, false, 0, 8},
    {"ExpectedWithinLimits", 560, 0, NextPacket::kExpected, false, 0, 0},
    {"ExpectedAtHighLimit", 640, 0, NextPacket::kExpected, false, 0, 3},
    {"ExpectedBelowLowLimit", 479, 0, NextPacket::kExpected, false, 0, 5},
    {"ExpectedFourTimesHigh", 2560, 0, NextPacket::kExpected, false, 0, 4},
    {"ExpectedAfterExpand", 2560, 1, NextPacket::kExpected, false, 0, 0},
    {"ExpectedWithDtmf", 2560, 0, NextPacket::kExpected, true, 0, 0},
    {"Obsolete", 640, 0, NextPacket::kObsolete, false, 0, 11},
    {"FutureAfterNormal", 640, 0, NextPacket::kFuture, false, 0, 2},
    {"FutureAfterNormalDtmf", 640, 0, NextPacket::kFuture, true, 0, 9},
    {"FutureAfterExpandUnderTarget", 400, 1, NextPacket::kFuture, false, 1, 2},
    {"FutureAfterExpandOverTarget", 800, 1, NextPacket::kFuture, false, 1, 1},
    {"FutureAfterTenExpands", 400, 1, NextPacket::kFuture, false, 10, 1},
    {"FutureAfterConcealmentOverTarget", 800, 11, NextPacket::kFuture, false, 1, 0},
    {"FutureAfterNoiseBelowWindow", 100, 9, NextPacket::kFuture, false, 0, 7},
    {"FutureAfterCodecNoiseBelowWindow", 100, 10, NextPacket::kFuture, false, 0, 8},
    {"FutureAfterNoiseAboveWindow", 1100, 9, NextPacket::kFuture, false, 0, 0},
    {"ComfortNoisePacket", 640, 0, NextPacket::kCng, false, 0, 6},
    {"MoreThanHundredExpands", 640, 1, NextPacket::kFuture, false, 101, 0},
    {"AfterErrorWithPacket", 640, 13, NextPacket::kFuture, false, 0, 11},
    {"AfterErrorWithoutPacket", 640, 13, NextPacket::kNone, false, 0, 2},
};

TEST_F(DecisionLogicGen1, DecisionTable) {
  for (const DecisionRow& row : kGen1Rows) {
    // Starts each row with no expands counted and the start countdown already over.
    Recreate(true);
    for (int i = 0; i < row.expands; ++i) logic_->ExpandDecision(n1::Operations::kExpand);
    const n1::Operations op =
        Decide(static_cast<size_t>(row.level_packets), static_cast<n1::Modes>(row.prev_mode), row.next, row.play_dtmf);
    EXPECT_EQ(static_cast<int>(op), row.expected) << row.name;
    EXPECT_EQ(reset_decoder_, row.expands > 100) << row.name;
  }
}

TEST_F(DecisionLogicGen1, LimitsAtOneHundredTwentyMsAndSixteenKilohertz) {
  // 120 ms at 16 kHz: low max(1440, 1920 - 1360) = 1440, high
  // max(1920, 1440 + 320) = 1920.
  logic_->SetSampleRate(16000, 160);
  ASSERT_TRUE(logic_->SetMinimumDelay(120));
  n1::PacketArrivedInfo info;
  info.packet_length_samples = 320;
  info.main_timestamp = 1000;
  // The first packet only gives the tracker a reference and returns no delay. The second, 320
  // samples and two ticks later, is measured, and the target is checked after it.
  EXPECT_FALSE(logic_->PacketArrived(16000, true, info).has_value());
  info.main_timestamp += 320;
  timer_.Increment();
  timer_.Increment();
  EXPECT_TRUE(logic_->PacketArrived(16000, true, info).has_value());
  ASSERT_EQ(logic_->TargetLevelMs(), 120);
  // The fixture's Decide reports at 8000 Hz, so this test needs its own version at 16000 Hz. The
  // flush sets the level before each decision, so the order of the calls below does not matter.
  auto decide = [&](size_t level) {
    n1::PacketArrivedInfo flush;
    flush.buffer_flush = true;
    flush.is_cng_or_dtmf = true;
    logic_->PacketArrived(16000, true, flush);
    n1::NetEqStatus status;
    status.target_timestamp = kDecisionTarget;
    status.packet_buffer_info.span_samples = level;
    status.next_packet = n1::NetEqStatus::PacketInfo{kDecisionTarget, false, false};
    bool reset = false;
    return logic_->GetDecision(status, &reset);
  };
  // Both limits belong to the range above them: 1440 is already normal and 1920 is already
  // accelerated.
  EXPECT_EQ(decide(1439), n1::Operations::kPreemptiveExpand);
  EXPECT_EQ(decide(1440), n1::Operations::kNormal);
  EXPECT_EQ(decide(1919), n1::Operations::kNormal);
  EXPECT_EQ(decide(1920), n1::Operations::kAccelerate);
  EXPECT_EQ(decide(4 * 1920), n1::Operations::kFastAccelerate);
  // Generation 1 keeps the level in samples, so the 7680 comes back unscaled, unlike the packet
  // fractions of generation 0.
  EXPECT_EQ(logic_->GetFilteredBufferLevel(), 4 * 1920);
}

TEST_F(DecisionLogicGen1, PostponesDecodingWhileTheConcealmentFadesOut) {
  // One below 8192, half of the full factor 16384. Both conditions must hold to keep expanding,
  // and each of the later calls breaks one of them by a single step.
  mute_factor_ = 8191;
  // Below half the target (320 samples) and muted below one half: expand.
  EXPECT_EQ(Decide(319, n1::Modes::kModeExpand, NextPacket::kExpected), n1::Operations::kExpand);
  EXPECT_EQ(Decide(320, n1::Modes::kModeExpand, NextPacket::kExpected), n1::Operations::kNormal);
  mute_factor_ = 8192;
  EXPECT_EQ(Decide(319, n1::Modes::kModeExpand, NextPacket::kExpected), n1::Operations::kNormal);
}

TEST_F(DecisionLogicGen1, ComfortNoiseFastForwardAndStretchAfterNoise) {
  // 3 target levels ahead: the noise skips beyond 1.5 target levels.
  n1::NetEqStatus status;
  status.last_mode = n1::Modes::kModeRfc3389Cng;
  // The status is filled by hand because Decide fixes the target timestamp at kDecisionTarget.
  // With the packet 1920 samples ahead, 1920 - 640 = 1280 samples of noise are skipped.
  status.target_timestamp = kDecisionTarget - 3 * 640;
  status.next_packet = n1::NetEqStatus::PacketInfo{kDecisionTarget, false, true};
  bool reset = false;
  EXPECT_EQ(logic_->GetDecision(status, &reset), n1::Operations::kRfc3389CngNoPacket);
  EXPECT_EQ(logic_->noise_fast_forward(), 3u * 640 - 640);
  EXPECT_TRUE(logic_->CngRfc3389On());
  logic_->SetCngOff();
  EXPECT_TRUE(logic_->CngOff());
  // After noise, a future packet whose time has come is played and the
  // noise beyond its start is recorded as stretched.
  generated_noise_ = kDecisionFutureLeap - 1;
  // With 959 samples of noise the packet, 960 ahead, is one sample short of being due. The level
  // of 640 equals the target, so only the time decides.
  EXPECT_EQ(Decide(640, n1::Modes::kModeRfc3389Cng, NextPacket::kFuture),
            n1::Operations::kRfc3389CngNoPacket);
  generated_noise_ = kDecisionFutureLeap + 40;
  EXPECT_EQ(Decide(640, n1::Modes::kModeRfc3389Cng, NextPacket::kFuture), n1::Operations::kNormal);
  // 1000 samples of noise were made for a gap of 960, so 40 too many were played. The sign is
  // negative for noise that ran past the packet's start.
  EXPECT_EQ(logic_->time_stretched_cn_samples(), -40);
}

TEST_F(DecisionLogicGen1, PacketArrivalsFeedTheDelayManager) {
  n1::PacketArrivedInfo info;
  info.packet_length_samples = 160;
  info.main_timestamp = 0;
  // Statistics off, or comfort noise: nothing learned.
  EXPECT_FALSE(logic_->PacketArrived(8000, false, info).has_value());
  EXPECT_EQ(logic_->packet_length_samples(), 0u);
  EXPECT_FALSE(logic_->PacketArrived(8000, true, info).has_value());  // first packet
  EXPECT_EQ(logic_->packet_length_samples(), 160u);
  for (uint32_t i = 1; i <= 50; ++i) {
    timer_.Increment();
    timer_.Increment();
    info.main_timestamp = 160 * i;
    // Two ticks pass for each 20 ms packet, so the packets arrive exactly on time and the relative
    // delay is 0. With 50 such arrivals the target falls from its start value of 80 ms to 20 ms,
    // one packet.
    ASSERT_EQ(logic_->PacketArrived(8000, true, info), std::optional<int>(0));
  }
  EXPECT_EQ(logic_->TargetLevelMs(), 20);
  // After comfort noise or DTMF the tracker starts over.
  info.is_cng_or_dtmf = true;
  EXPECT_FALSE(logic_->PacketArrived(8000, true, info).has_value());
  info.is_cng_or_dtmf = false;
  info.main_timestamp += 160;
  // The first speech packet after the break is a new reference, so it returns no delay although
  // its timestamp follows on.
  EXPECT_FALSE(logic_->PacketArrived(8000, true, info).has_value());
  // Bad input: a rate of 0 divides nothing.
  EXPECT_FALSE(logic_->PacketArrived(0, true, info).has_value());
  EXPECT_FALSE(logic_->SetBaseMinimumDelay(10001));
  EXPECT_TRUE(logic_->SetBaseMinimumDelay(100));
  EXPECT_EQ(logic_->GetBaseMinimumDelay(), 100);
}

TEST_F(DecisionLogicGen1, ResetsAndFilterFactors) {
  logic_->AddSampleMemory(5);
  logic_->AddSampleMemory(7);
  // The calls add up, 5 + 7 = 12, where generation 0 sets the value outright.
  EXPECT_EQ(logic_->sample_memory(), 12);
  logic_->ExpandDecision(n1::Operations::kExpand);
  // A soft reset clears the sample memory and starts the countdown again but keeps the expand
  // count, so a run of expands goes on being counted across it. The full reset below clears that
  // too.
  logic_->SoftReset();
  EXPECT_EQ(logic_->sample_memory(), 0);
  EXPECT_EQ(logic_->num_consecutive_expands(), 1);
  EXPECT_FALSE(logic_->TimescaleAllowed());
  logic_->Reset();
  EXPECT_EQ(logic_->num_consecutive_expands(), 0);
  EXPECT_TRUE(logic_->TimescaleAllowed());  // the countdown is gone
  // The filter's factor follows the target: 80 ms gives 253.
  Decide(640, n1::Modes::kModeNormal, NextPacket::kExpected);
  EXPECT_EQ(logic_->buffer_level_filter().level_factor(), 253);
  EXPECT_FALSE(logic_->PeakFound());
  EXPECT_EQ(logic_->UnlimitedTargetLevelMs(), 0);
}

}  // namespace
