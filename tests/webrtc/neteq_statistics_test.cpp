// The statistics calculators of both generations.
#include <gtest/gtest.h>

#include "webrtc/modules/audio_coding/neteq-new/statistics_calculator.h"
#include "webrtc/modules/audio_coding/neteq/statistics_calculator.h"
#include "webrtc/voice_engine/metrics.h"

namespace {

using webrtc::NetEqNetworkStatistics;

TEST(StatisticsCalculator, WaitingTimes) {
  webrtc::neteq0::StatisticsCalculator stats;
  NetEqNetworkStatistics out;
  stats.GetNetworkStatistics(16000, 320, &out);
  EXPECT_EQ(out.mean_waiting_time_ms, -1);
  EXPECT_EQ(out.median_waiting_time_ms, -1);
  EXPECT_EQ(out.min_waiting_time_ms, -1);
  EXPECT_EQ(out.max_waiting_time_ms, -1);
  for (int w : {4, 1, 3, 2}) stats.StoreWaitingTime(w);
  stats.GetNetworkStatistics(16000, 320, &out);
  EXPECT_EQ(out.median_waiting_time_ms, 2);
  EXPECT_EQ(out.mean_waiting_time_ms, 2);
  EXPECT_EQ(out.min_waiting_time_ms, 1);
  EXPECT_EQ(out.max_waiting_time_ms, 4);
  for (int w = 0; w < 150; ++w) stats.StoreWaitingTime(w);  // the last 100 stay
  stats.GetNetworkStatistics(16000, 320, &out);
  EXPECT_EQ(out.min_waiting_time_ms, 50);
  stats.GetNetworkStatistics(16000, 320, &out);  // a report clears them
  EXPECT_EQ(out.max_waiting_time_ms, -1);
}

TEST(StatisticsCalculator, RatesInQ14) {
  webrtc::neteq1::StatisticsCalculator stats;
  stats.IncreaseCounter(480, 48000);
  stats.ExpandedVoiceSamples(480, true);
  NetEqNetworkStatistics out;
  stats.GetNetworkStatistics(48000, 960, &out);
  EXPECT_EQ(out.expand_rate, 16384);
  EXPECT_EQ(out.speech_expand_rate, 16384);
  EXPECT_EQ(out.timestamps_since_last_report, 480u);
  EXPECT_EQ(out.fec_decoded_ms, -1);
  for (int i = 0; i < 4; ++i) stats.IncreaseCounter(480, 48000);
  stats.ExpandedNoiseSamples(480, false);
  stats.AcceleratedSamples(240);
  stats.SecondaryDecodedSamples(960);
  stats.SecondaryPacketsDiscarded(1);
  stats.GetNetworkStatistics(48000, 960, &out);
  EXPECT_EQ(out.expand_rate, 16384 / 4);
  EXPECT_EQ(out.speech_expand_rate, 0);
  EXPECT_EQ(out.accelerate_rate, 16384 / 8);
  EXPECT_EQ(out.secondary_decoded_rate, 16384 / 2);
  EXPECT_EQ(out.secondary_discarded_rate, 16384 / 2);
  EXPECT_EQ(webrtc::neteq_shared::StatisticsCalculatorBase::CalculateQ14Ratio(0, 0), 0);
  EXPECT_EQ(stats.GetLifetimeStatistics().removed_samples_for_acceleration, 240u);
  EXPECT_EQ(stats.GetLifetimeStatistics().fec_packets_discarded, 1u);
  EXPECT_EQ(stats.GetLifetimeStatistics().concealment_events, 1u);
  EXPECT_EQ(stats.GetLifetimeStatistics().total_samples_received, 2400u);
}

TEST(StatisticsCalculator, CorrectionDebtIsPaidFirst) {
  webrtc::neteq0::StatisticsCalculator stats;
  stats.ExpandedVoiceSamplesCorrection(-100);
  stats.ExpandedVoiceSamples(300, false);
  EXPECT_EQ(stats.GetLifetimeStatistics().concealed_samples, 200u);
  stats.ExpandedNoiseSamplesCorrection(-50);
  stats.ExpandedNoiseSamples(80, false);
  EXPECT_EQ(stats.GetLifetimeStatistics().concealed_samples, 230u);
  EXPECT_EQ(stats.GetLifetimeStatistics().silent_concealed_samples, 30u);
  NetEqNetworkStatistics out;
  stats.IncreaseCounter(160, 16000);
  stats.GetNetworkStatistics(16000, 320, &out);
  EXPECT_EQ(out.expanded_speech_samples, 300u);  // the correction did not go below 0
  EXPECT_EQ(out.expanded_noise_samples, 80u);
}

TEST(StatisticsCalculator, InterruptionsNeedPlayedOutputAnd150Ms) {
  webrtc::EnableMetricsForTest();
  webrtc::neteq1::StatisticsCalculator stats;
  stats.ExpandedVoiceSamples(16000 * 150 / 1000, true);
  stats.EndExpandEvent(16000);  // nothing played yet
  EXPECT_EQ(stats.GetLifetimeStatistics().interruption_count, 0);
  stats.DecodedOutputPlayed();
  stats.ExpandedVoiceSamples(16000 * 140 / 1000, true);
  stats.EndExpandEvent(16000);
  EXPECT_EQ(stats.GetLifetimeStatistics().interruption_count, 0);
  stats.ExpandedVoiceSamples(16000 * 150 / 1000, true);
  stats.EndExpandEvent(16000);
  EXPECT_EQ(stats.GetLifetimeStatistics().interruption_count, 1);
  EXPECT_EQ(stats.GetLifetimeStatistics().total_interruption_duration_ms, 150);
  EXPECT_EQ(webrtc::MetricsSamplesForTest("WebRTC.Audio.AudioInterruptionMs"),
            (std::map<int, int>{{150, 1}}));
  webrtc::ResetMetricsForTest();
}

TEST(StatisticsCalculator, PerMinuteMetricsStepByTheBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  webrtc::EnableMetricsForTest();
  {
    webrtc::neteq1::StatisticsCalculator stats;
    stats.LogDelayedPacketOutageEvent(16000, 16000);  // 1000 ms
    stats.FlushedPacketBuffer();
    stats.StoreWaitingTime(40);
    stats.StoreWaitingTime(60);
    for (int i = 0; i < 5999; ++i) stats.IncreaseCounter(441, 44100);  // 10 ms each
    EXPECT_EQ(webrtc::MetricsNumSamplesForTest("WebRTC.Audio.DelayedPacketOutageEventsPerMinute"), 0);
    stats.IncreaseCounter(441, 44100);  // the minute is full
    EXPECT_EQ(webrtc::MetricsSamplesForTest("WebRTC.Audio.DelayedPacketOutageEventsPerMinute"),
              (std::map<int, int>{{1, 1}}));
    EXPECT_EQ(webrtc::MetricsSamplesForTest("WebRTC.Audio.AverageExcessBufferDelayMs"),
              (std::map<int, int>{{50, 1}}));
    EXPECT_EQ(webrtc::MetricsSamplesForTest("WebRTC.Audio.JitterBufferFullPerMinute"),
              (std::map<int, int>{{1, 1}}));
    EXPECT_EQ(stats.GetOperationsAndState().packet_buffer_flushes, 1u);
    EXPECT_EQ(stats.GetLifetimeStatistics().delayed_packet_outage_samples, 16000u);
    EXPECT_DEATH(stats.IncreaseCounter(440, 44100), "a % b == 0");
  }
  // The loggers report what is pending when they go.
  EXPECT_EQ(webrtc::MetricsNumSamplesForTest("WebRTC.Audio.DelayedPacketOutageEventsPerMinute"), 2);
  webrtc::ResetMetricsForTest();
}

// The outage histogram is looked up once per process and kept: a metrics
// reset between two enabled periods leaves it valid, and the second period
// sees its own sample only.
TEST(StatisticsCalculator, AHistogramKeptAcrossAMetricsResetStaysValid) {
  for (int period = 1; period <= 2; ++period) {
    SCOPED_TRACE(period);
    webrtc::EnableMetricsForTest();
    webrtc::neteq1::StatisticsCalculator stats;
    stats.LogDelayedPacketOutageEvent(16000 * period, 16000);
    EXPECT_EQ(webrtc::MetricsSamplesForTest("WebRTC.Audio.DelayedPacketOutageEventMs"),
              (std::map<int, int>{{1000 * period, 1}}));
    webrtc::ResetMetricsForTest();
    EXPECT_EQ(webrtc::MetricsNumSamplesForTest("WebRTC.Audio.DelayedPacketOutageEventMs"), 0);
  }
}

TEST(StatisticsCalculator, GenerationZeroCountsLossAndSequenceNumbers) {
  webrtc::neteq0::StatisticsCalculator stats;
  for (int i = 0; i < 4; ++i) stats.IncreaseCounter(160, 16000);
  stats.LostSamples(160);
  stats.UpdateMaxBufferedSamples(800);
  stats.UpdateMaxBufferedSamples(320);
  stats.NoteSequenceNumber(7);
  stats.NoteSequenceNumber(9);
  stats.SecondaryPacketsReceived(2);
  stats.AcceleratedSamples(80, true);
  stats.PacketsDiscarded(3);
  NetEqNetworkStatistics out;
  stats.GetNetworkStatistics(16000, 320, &out);
  EXPECT_EQ(out.packet_loss_rate, 16384 / 4);
  EXPECT_EQ(out.current_buffer_size_ms, 50);
  EXPECT_EQ(out.first_sequence_number, 7);
  EXPECT_EQ(out.last_sequence_number, 9);
  EXPECT_EQ(out.fec_decoded_ms, 0);  // FEC seen: reported from now on
  EXPECT_EQ(stats.ops_fast_accelerate_samples(), 80u);
  stats.GetNetworkStatistics(16000, 320, &out);
  EXPECT_EQ(out.first_sequence_number, 0xFFFF);
  EXPECT_EQ(out.packet_loss_rate, 0);
}

// Plays 200 blocks of 10 ms through generation 0's quality window.
template <class Fn>
NetEqNetworkStatistics qualityWindow(webrtc::neteq0::StatisticsCalculator& stats, Fn expand_voice) {
  for (int i = 0; i < 200; ++i) {
    stats.IncreaseCounter(160, 16000);
    const auto [expand, voice] = expand_voice(i);
    stats.MarkExpandFrame(expand);
    stats.FinalizeFrameOperation(expand);
    stats.MarkVoiceFrame(voice, false);
  }
  NetEqNetworkStatistics out;
  stats.GetNetworkStatistics(16000, 320, &out);
  return out;
}

TEST(StatisticsCalculator, VoicedExpansionCountsFreezesAndLowersTheScore) {
  webrtc::neteq0::StatisticsCalculator stats;
  stats.SetCodecInfo(122, 64000);
  const auto out = qualityWindow(stats, [](int i) {
    return std::pair<bool, bool>{i >= 100 && i < 150, true};
  });
  EXPECT_EQ(out.freeze_80ms_count, 1);
  EXPECT_EQ(out.freeze_80ms_time_ms, 500);
  EXPECT_EQ(out.freeze_200ms_count, 1);
  EXPECT_EQ(out.freeze_200ms_time_ms, 500);
  EXPECT_EQ(out.expand_frames, 50);
  EXPECT_EQ(out.expand_frames_half, 25);
  EXPECT_EQ(out.voice_expand_frames_half, 25);
  EXPECT_EQ(out.expand_runs, 1);
  EXPECT_EQ(out.freeze_units, 24);
  EXPECT_EQ(out.mos_x100 % 2, 0);  // many voiced blocks: even
  EXPECT_LT(out.mos_x100, 400);

  // Silence everywhere: the base score of the codec, made odd.
  webrtc::neteq0::StatisticsCalculator quiet;
  quiet.SetCodecInfo(122, 9000);
  const auto silent = qualityWindow(quiet, [](int) { return std::pair<bool, bool>{false, false}; });
  EXPECT_EQ(silent.mos_x100, 475);
  bool low = false;
  EXPECT_FLOAT_EQ(webrtc::neteq0::StatisticsCalculator::BaseScore(122, 9000, true, &low), 3.4f);
  EXPECT_TRUE(low);
  EXPECT_FLOAT_EQ(webrtc::neteq0::StatisticsCalculator::BaseScore(75, 40000, true, &low), 4.5f);
  EXPECT_FALSE(low);
}

TEST(StatisticsCalculator, AFreezeAcrossWindowsCountsOnce) {
  webrtc::neteq0::StatisticsCalculator stats;
  const auto first = qualityWindow(stats, [](int i) { return std::pair<bool, bool>{i >= 195, true}; });
  EXPECT_EQ(first.freeze_80ms_count, 0);
  const auto second = qualityWindow(stats, [](int i) { return std::pair<bool, bool>{i < 5, true}; });
  EXPECT_EQ(second.freeze_80ms_count, 1);
  EXPECT_EQ(second.freeze_80ms_time_ms, 100);
  EXPECT_EQ(second.expand_runs, 0);  // the run began in the window before
}

}  // namespace
