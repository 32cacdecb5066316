// The effect codes of the built-in voice effects, the remote statistics
// conversion (bitrate, quality steps, frozen totals and rate, low opinion
// score) and the playout delay ramp, tick by tick on the virtual clock.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/tracks/filter_effect_code_table.h"
#include "audio/tracks/playout_delay_ramp.h"
#include "audio/tracks/remote_audio_track_statistics.h"
#include "local_track_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::audio {
namespace harness_remote_audio_statistics_test {

using local_track_support::makeFilter;

// ---- effect codes -----------------------------------------------------------

struct EffectCase {
  const char* label;
  const char* name;
  const char* key;  // null: the filter has no property
  const char* value;
  bool enabled;
  // The expected result is -1 for a disabled filter or a name the table does not know, 0 for a
  // known filter whose parameter has no code, and otherwise the code itself.
  int code;
};

class EffectCodes : public ::testing::TestWithParam<EffectCase> {};

TEST_P(EffectCodes, CodeOfFilter) {
  const EffectCase& c = GetParam();
  auto filter = makeFilter(c.name);
  filter->setEnabled(c.enabled);
  // The length leaves out the terminator, so "[1, 0]" is handed over as 6 bytes. Rows with a null
  // key skip the call, and their value is not used.
  if (c.key != nullptr) filter->setProperty(c.key, c.value, static_cast<int>(std::strlen(c.value)));
  FilterEffectCodeTable table;
  EXPECT_EQ(c.code, table.codeOf(filter.get())) << c.label;
}

// In the three_dim_voice_post rows the first number decides: 1 and 10 give 1201, 11 gives 1202,
// 30, 31 and 60 give 1203, and 61 gives 0. The sound card row fits 2000 + 3 x 100 + 4 = 2304 and
// stays at 2000 without a property. Names are matched exactly, so virtual_suround_sound_post must
// keep its spelling here.
INSTANTIATE_TEST_SUITE_P(
    Table, EffectCodes,
    ::testing::Values(
        EffectCase{"disabled", "voice_changer_post", "preset", "3", false, -1},
        EffectCase{"preset3", "voice_changer_post", "preset", "3", true, 203},
        EffectCase{"dim1", "three_dim_voice_post", "parameter", "[1, 0]", true, 1201},
        EffectCase{"dim10", "three_dim_voice_post", "parameter", "[10, 0]", true, 1201},
        EffectCase{"dim11", "three_dim_voice_post", "parameter", "[11, 0]", true, 1202},
        EffectCase{"dim30", "three_dim_voice_post", "parameter", "[30, 0]", true, 1203},
        EffectCase{"dim31", "three_dim_voice_post", "parameter", "[31, 0]", true, 1203},
        EffectCase{"dim60", "three_dim_voice_post", "parameter", "[60, 0]", true, 1203},
        EffectCase{"dim61", "three_dim_voice_post", "parameter", "[61, 0]", true, 0},
        EffectCase{"sing25", "beauty_sing_local_playback", "parameter", "[2, 5]", true, 702},
        EffectCase{"sing20", "beauty_sing_local_playback", "parameter", "[2, 0]", true, 0},
        EffectCase{"soundcard", "virtual_soundcard_post", "parameter", "[3, 4]", true, 2304},
        EffectCase{"soundcard none", "virtual_soundcard_post", nullptr, "", true, 2000},
        EffectCase{"misspelt kept", "virtual_suround_sound_post", nullptr, "", true, 1801},
        EffectCase{"correct spelling unknown", "virtual_surround_sound_post", nullptr, "", true, -1},
        EffectCase{"unknown", "my_filter", "preset", "3", true, -1}),
    [](const ::testing::TestParamInfo<EffectCase>& info) {
      // GoogleTest accepts letters, digits and underscores in a parameter name, and the names must
      // differ within the suite. "soundcard none" becomes soundcard_none, so a new label must
      // still be unique after this replacement.
      std::string s = info.param.label;
      for (char& ch : s)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return s;
    });

TEST(EffectCodesNull, NullFilterHasNoCode) {
  FilterEffectCodeTable table;
  EXPECT_EQ(-1, table.codeOf(nullptr));
}

// ---- remote statistics ------------------------------------------------------

class ContextDouble : public IRemoteStatisticsContext {
 public:
  std::optional<uint16_t> transportDelay(uint32_t) override { return delay; }
  std::optional<int> packetHeaderSize() override { return header; }
  int qualityReason() override { return reason; }
  int frozenTypeInApi() override { return frozen_type; }

  // Starts empty, which is how a test gets the case without a known delay; the helper must then
  // report 0.
  std::optional<uint16_t> delay;
  // The bitrate adds this size minus 12 for a packet, so 20 means 8 extra bytes per packet. An
  // empty value turns the addition off.
  std::optional<int> header = 20;
  int reason = 0x14;
  int frozen_type = 0;
};

// The clock goes virtual before the helper starts its active-time clock.
struct VirtualClock {
  VirtualClock() { xpal_vclock_enable(1000, 1700000000000); }
  ~VirtualClock() { xpal_vclock_disable(); }
};

class RemoteAudioStatistics : public ::testing::Test {
 protected:
  // The output struct is new on each call, but helper_ keeps its byte and packet base, frozen
  // total and active time. Consecutive fills in one test therefore build on each other.
  rtc::RemoteAudioTrackStatistics fill(const RemoteReceiveStats& in) {
    rtc::RemoteAudioTrackStatistics out;
    helper_.fillRemoteStatistics(in, out);
    return out;
  }

  // Members are constructed in this order and destroyed in reverse: the clock must come before
  // helper_, and context_ must exist before its address is handed to helper_.
  VirtualClock clock_;
  ContextDouble context_;
  RemoteAudioTrackStatisticsHelper helper_{&context_, 42};
};

TEST_F(RemoteAudioStatistics, BitrateIsZeroFirstThenCountsHeaders) {
  RemoteReceiveStats in;
  in.bytes_rcvd = 5000;
  in.packets_rcvd = 50;
  // There is no earlier sample to subtract from, so the 5000 bytes serve as the base and not as
  // traffic of an interval.
  EXPECT_EQ(0, fill(in).received_bitrate);
  xpal_vclock_advance(1000);
  in.bytes_rcvd += 1000;
  in.packets_rcvd += 10;
  // (1000 + 10 x (20 - 12)) x 8 / 1000 = 8.64
  const auto out = fill(in);
  EXPECT_EQ(8, out.received_bitrate);
  // The byte total is the plain counter, 5000 + 1000, without the header bytes that the bitrate
  // adds.
  EXPECT_EQ(6000, out.received_bytes);
  EXPECT_EQ(42u, out.uid);

  // Counters that went backwards give 0 and re-base.
  xpal_vclock_advance(1000);
  in.bytes_rcvd = 100;
  in.packets_rcvd = 1;
  EXPECT_EQ(0, fill(in).received_bitrate);
  xpal_vclock_advance(1000);
  in.bytes_rcvd = 1100;
  in.packets_rcvd = 11;
  // The base is now the lowered sample of 100 bytes and 1 packet, so the differences are again
  // 1000 bytes and 10 packets: 8.64, cut to 8.
  EXPECT_EQ(8, fill(in).received_bitrate);
}

TEST_F(RemoteAudioStatistics, WithoutCallManagerNoHeaderOverhead) {
  context_.header.reset();
  RemoteReceiveStats in;
  in.bytes_rcvd = 5000;
  fill(in);
  xpal_vclock_advance(1000);
  in.bytes_rcvd += 1000;
  in.packets_rcvd += 10;
  EXPECT_EQ(8, fill(in).received_bitrate);  // 8.0
}

TEST_F(RemoteAudioStatistics, FrozenTypeChoosesWhichFreezesAddUp) {
  RemoteReceiveStats in;
  in.frozen_time_80_ms = 160;
  in.frozen_time_200_ms = 400;
  EXPECT_EQ(160, fill(in).total_frozen_time);
  EXPECT_EQ(320, fill(in).total_frozen_time);
  context_.frozen_type = 1;
  // Type 0 added the 80 ms figure twice, 160 + 160 = 320. Type 1 adds the 200 ms figure to the
  // same running total: 320 + 400 = 720.
  EXPECT_EQ(720, fill(in).total_frozen_time);
  context_.frozen_type = 2;
  // Type 2 goes back to the 80 ms figure: 720 + 160 = 880. Changing the type does not reset the
  // total.
  EXPECT_EQ(880, fill(in).total_frozen_time);
  // Negative amounts are sign-extended, not read as 65xxx.
  in.frozen_time_80_ms = -80;
  EXPECT_EQ(800, fill(in).total_frozen_time);
}

TEST_F(RemoteAudioStatistics, FrozenRateCountsOnlyUnmutedTime) {
  xpal_vclock_advance(3000);
  helper_.setRemoteMuted(true);
  xpal_vclock_advance(2000);
  helper_.setRemoteMuted(true);  // repeated: the span keeps its start
  xpal_vclock_advance(2000);
  helper_.setRemoteMuted(false);
  xpal_vclock_advance(3000);
  RemoteReceiveStats in;
  in.frozen_time_80_ms = 600;
  // 10 s, of which 4 s muted: 600 x 100 / 6000.
  EXPECT_EQ(10, fill(in).frozen_rate);

  // A running muted span stops the clock at its start.
  helper_.setRemoteMuted(true);
  xpal_vclock_advance(5000);
  in.frozen_time_80_ms = 0;
  // The total stays 600 ms over 6000 ms of active time, which is 10 percent. If the running muted
  // span counted, it would be 60000 / 11000, cut to 5.
  EXPECT_EQ(10, fill(in).frozen_rate);
}

// The clock has not moved since the helper was built, so the divisor of the rate is 0 and the
// helper must answer 0 instead of dividing.
TEST_F(RemoteAudioStatistics, NoActiveTimeGivesNoRate) {
  RemoteReceiveStats in;
  in.frozen_time_80_ms = 100;
  EXPECT_EQ(0, fill(in).frozen_rate);
}

// The loss is the expand rate in percent with the fraction cut: 0.095 is 9.5 and reports 9,
// although it already has the same quality step as 0.10. All rows go through one helper, so they
// also show that an earlier rate does not affect a later result.
TEST_F(RemoteAudioStatistics, QualityStepsFromExpandRate) {
  const struct {
    float expand;
    int quality;
    int loss;
  } cases[] = {{0.04f, 1, 4}, {0.05f, 2, 5}, {0.095f, 3, 9}, {0.10f, 3, 10},
               {0.2f, 4, 20}, {0.25f, 5, 25}, {0.0f, 1, 0}};
  for (const auto& c : cases) {
    RemoteReceiveStats in;
    in.expand_rate = c.expand;
    const auto out = fill(in);
    EXPECT_EQ(c.quality, out.quality) << c.expand;
    EXPECT_EQ(c.loss, out.loss_rate) << c.expand;
  }
}

TEST_F(RemoteAudioStatistics, LowMosAtOrBelow320WithReason) {
  RemoteReceiveStats in;
  in.mos_value = 320;
  auto out = fill(in);
  EXPECT_EQ(1, out.low_mos);
  EXPECT_EQ(0x14, out.low_mos_reason);
  in.mos_value = 321;
  out = fill(in);
  EXPECT_EQ(0, out.low_mos);
  // The context still answers 0x14 here; the reason is reported together with the low flag and is
  // 0 otherwise.
  EXPECT_EQ(0, out.low_mos_reason);
  EXPECT_EQ(321, out.mos_value);
  // Widened without sign.
  in.mos_value = 0xFFFF;
  EXPECT_EQ(65535, fill(in).mos_value);
}

TEST_F(RemoteAudioStatistics, NetworkDelayFromPeersOrZero) {
  RemoteReceiveStats in;
  EXPECT_EQ(0, fill(in).network_delay);
  context_.delay = 73;
  // The delay is taken over as it is, with no smoothing from the 0 reported just before.
  EXPECT_EQ(73, fill(in).network_delay);
}

TEST_F(RemoteAudioStatistics, CopiedFieldsAndUntouchedPeerTimes) {
  RemoteReceiveStats in;
  in.seq_first = 7;
  in.seq_last = 9;
  in.neteq_stat_h = 55;
  in.accelerate_rate = 0.123f;
  in.preemptive_expand_rate = 0.5f;
  in.quality_aux_a = 3;
  in.decoder_sample_rate = 8000;
  in.decoder_channels = 1;
  rtc::RemoteAudioTrackStatistics out;
  // These two are set beforehand because the helper writes into the caller's struct; finding 11
  // and 12 afterwards proves it left them alone.
  out.peer_total_time = 11;
  out.peer_elapsed_time = 12;
  helper_.fillRemoteStatistics(in, out);
  EXPECT_EQ(7, out.window_first);
  EXPECT_EQ(9, out.window_last);
  EXPECT_EQ(55, out.playout_delay);
  // Rates become whole percents with the fraction cut: 0.123 gives 12.3 and then 12.
  EXPECT_EQ(12, out.accelerate_rate);
  EXPECT_EQ(50, out.preemptive_expand_rate);
  EXPECT_EQ(3, out.rx_value_3);
  EXPECT_EQ(8000, out.sample_rate);
  EXPECT_EQ(1, out.channels);
  EXPECT_EQ(11u, out.peer_total_time);
  EXPECT_EQ(12u, out.peer_elapsed_time);
  rtc::RemoteAudioTrackStatistics fresh;
  // Defaults of a struct that was never filled. They differ from 0, so a field nobody wrote can be
  // told from a reported 0.
  EXPECT_EQ(0xFFFF, fresh.window_first);
  EXPECT_EQ(-1, fresh.rx_value_3);
}

// ---- playout delay ramp -----------------------------------------------------

class SinkRecorder : public PlayoutDelaySink {
 public:
  // Keeps repeated values too, so an empty list proves that the ramp passed nothing on, not merely
  // that the delay stayed equal.
  void setMinimumPlayoutDelay(int delay_ms) override { delays.push_back(delay_ms); }
  std::vector<int> delays;
};

using Ramp = zorva::audio::PlayoutDelayRamp;

// The fixture has the same name as the class under test and hides it in this namespace, which is
// why the tests reach the real class through the alias Ramp.
class PlayoutDelayRamp : public ::testing::Test {
 protected:
  PlayoutDelayRamp() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  // The order matters: the ramp goes first and its queued work is run while the main queue is
  // still held, then the queue is released and drained, and the virtual clock is switched off
  // last.
  ~PlayoutDelayRamp() override {
    ramp_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // Runs one tick period and returns what the sink received in it.
  std::vector<int> tickOnce() {
    sink_.delays.clear();
    xpal_vclock_advance(Ramp::kTickMs);
    xpal_vclock_run_until_idle();
    return sink_.delays;
  }
  // Runs `start` on the main queue, where the ramp lives.
  void onMain(const std::function<void()>& fn) {
    // The function is copied into the task, but what it captured by reference is not. Running
    // until idle before returning keeps the caller's locals alive for the task.
    base::runOnQueue(xpal_mpq_main(), 0, "test", [fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }

  SinkRecorder sink_;
  // Declared after sink_, so it is destroyed before the sink it points to.
  std::unique_ptr<Ramp> ramp_ = std::make_unique<Ramp>(&sink_);
};

using V = std::vector<int>;

TEST_F(PlayoutDelayRamp, StartBelowTargetPasses290Then300AndStops) {
  onMain([&] { ramp_->start(300, true, true); });
  // Drops whatever start itself may have passed on, so that the checks below see the timer's
  // values alone.
  sink_.delays.clear();
  xpal_vclock_advance(Ramp::kTickMs - 1);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(V{}, sink_.delays);  // the deadline minus one tick
  xpal_vclock_advance(1);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(V{290}, sink_.delays);
  EXPECT_EQ(V{300}, tickOnce());
  EXPECT_FALSE(ramp_->runningForTest());
  EXPECT_EQ(V{}, tickOnce());
}

TEST_F(PlayoutDelayRamp, RampFromZeroInTenSteps) {
  onMain([&] { ramp_->start(100, false, true); });
  V all;
  // Ten steps of 10 reach 100; the two further ticks would expose a ramp that did not stop at its
  // target.
  for (int i = 0; i < 12; ++i) {
    for (int d : tickOnce()) all.push_back(d);
  }
  EXPECT_EQ((V{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}), all);
  // A later start reuses the stopped timer.
  onMain([&] { ramp_->start(20, false, true); });
  // The second run begins at 0 again and not at the 100 the first one reached.
  EXPECT_EQ(V{10}, tickOnce());
  EXPECT_EQ(V{20}, tickOnce());
  EXPECT_EQ(V{}, tickOnce());
}

TEST_F(PlayoutDelayRamp, WithoutRampJumpsOnceAndStops) {
  onMain([&] { ramp_->start(100, false, false); });
  EXPECT_EQ(V{100}, tickOnce());
  EXPECT_EQ(V{}, tickOnce());
}

TEST_F(PlayoutDelayRamp, SyncRenderMovesTowardsTheLevelAndKeepsTicking) {
  // Level max(400 - 240 - 60, 80) = 100; band 80..120; step 20.
  onMain([&] {
    ramp_->setSyncRenderParams(400, 240, 20, 80, true);
    ramp_->setRtt(60);
    // The target of 0 does not hold the delay down: with sync render enabled the level computed
    // from the parameters decides.
    ramp_->start(0, false, true);
  });
  EXPECT_EQ(V{20}, tickOnce());
  EXPECT_EQ(V{40}, tickOnce());
  EXPECT_EQ(V{60}, tickOnce());
  EXPECT_EQ(V{80}, tickOnce());  // 60 < 80: rises once more
  EXPECT_EQ(V{}, tickOnce());    // inside the band: nothing passed on
  EXPECT_TRUE(ramp_->runningForTest());
  // The level drops to the minimum when the network eats the reference.
  onMain([&] { ramp_->setRtt(300); });  // 400 - 240 - 300 < 80: level 80
  // The delay of 80 already equals the new level, so there is nothing to move.
  EXPECT_EQ(V{}, tickOnce());
  // Reference raised: level 400 - 240 - 0 = 160; 80 -> 100 -> 120 -> 140.
  onMain([&] { ramp_->setRtt(0); });
  EXPECT_EQ(V{100}, tickOnce());
  EXPECT_EQ(V{120}, tickOnce());
  EXPECT_EQ(V{140}, tickOnce());
  // 140 is 20 below the level of 160, which is the edge of the band, so the climb ends there and
  // not at 160 itself.
  EXPECT_EQ(V{}, tickOnce());
  // Reference lowered: level 100; 140 falls by the step into the band.
  onMain([&] { ramp_->setSyncRenderParams(400, 300, 20, 80, true); });
  // Level 400 - 300 - 0 = 100 with a band up to 120: 140 - 20 = 120 is on the edge and counts as
  // inside.
  EXPECT_EQ(V{120}, tickOnce());
  EXPECT_EQ(V{}, tickOnce());
}

// Level 100 (reference 400, decode-and-render 240, rtt 60, minimum 80): a
// first tick of `reach` from 0 puts the sync delay there, the second tick
// with step 20 shows what the band does with it.
TEST_F(PlayoutDelayRamp, SyncRenderBandAroundLevel100) {
  // The edge 80 counts as inside and stays, while 121 is one above the band and falls by a whole
  // step to 101. 50 rises to 70 and 130 falls to 110.
  const struct {
    int reach;
    V next;
  } cases[] = {{50, V{70}}, {110, V{}}, {130, V{110}}, {80, V{}}, {121, V{101}}};
  for (const auto& c : cases) {
    SinkRecorder sink;
    Ramp ramp(&sink);
    ramp.setSyncRenderParams(400, 240, c.reach, 80, true);
    ramp.setRtt(60);
    ramp.start(0, false, true);
    // Called directly, so the two ticks need no clock and the step can be changed between them.
    ramp.tick();
    ASSERT_EQ(V{c.reach}, sink.delays);
    sink.delays.clear();
    ramp.setSyncRenderParams(400, 240, 20, 80, true);
    ramp.tick();
    EXPECT_EQ(c.next, sink.delays) << c.reach;
  }
}

}  // namespace harness_remote_audio_statistics_test
}  // namespace zorva::audio
