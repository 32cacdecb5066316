#include "report/stats/rtc_stats_snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zorva::report {
namespace {

struct SnapshotRuleCase {
  std::string name;
  std::function<int64_t()> derive;
  int64_t expected;
};

constexpr double kSnapNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kSnapInf = std::numeric_limits<double>::infinity();
constexpr int32_t kSnapI32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kSnapI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kSnapI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kSnapI64Min = std::numeric_limits<int64_t>::min();

AudioSendStreamInfo snapSend(
    const std::function<void(AudioSendStreamReading&, AudioSendStreamReading&)>& f) {
  AudioSendStreamReading prev;
  AudioSendStreamReading cur;
  f(prev, cur);
  return deriveAudioSendStream(prev, cur);
}
AudioReceiveStreamInfo snapRecv(
    const std::function<void(AudioReceiveStreamReading&, AudioReceiveStreamReading&)>& f) {
  AudioReceiveStreamReading prev;
  AudioReceiveStreamReading cur;
  f(prev, cur);
  return deriveAudioReceiveStream(prev, cur);
}
AudioTransportInfo snapTransport(
    const std::function<void(AudioStateReading&, AudioStateReading&)>& f,
    const AudioNetworkTransportReading* transport = nullptr) {
  AudioStateReading prev;
  AudioStateReading cur;
  f(prev, cur);
  return deriveAudioTransport(prev, cur, transport);
}

// Every derivation rule through the field that uses it, with the edge cases
// that matter: counters going backwards, wrapping, the int limits, NaN and
// infinity in the float rules.
TEST(RtcStatsSnapshot, DerivationRules) {
  const std::vector<SnapshotRuleCase> cases = {
      {"copy", [] { return snapSend([](auto&, auto& c) { c.packets_sent = 77; }).packets_sent; },
       77},
      {"copy of the low 32 bits",
       [] { return snapSend([](auto&, auto& c) { c.rtt_ms = (int64_t{1} << 32) + 5; }).rtt_ms; },
       5},
      {"rate rounds half up",
       [] {
         return snapRecv([](auto& p, auto& c) {
                  p.packets_rcvd = 100;
                  c.packets_rcvd = 301;
                })
             .packets_rcvd;
       },
       101},
      {"signed rate of a counter going backwards is negative",
       [] {
         return snapRecv([](auto& p, auto& c) {
                  p.bytes_rcvd = 100;
                  c.bytes_rcvd = 0;
                })
             .bytes_rcvd;
       },
       -49},
      {"signed rate across the int64 limits wraps",
       [] {
         return snapRecv([](auto& p, auto& c) {
                  p.samples_received = kSnapI64Max;
                  c.samples_received = kSnapI64Min;
                })
             .samples_received;
       },
       1},
      {"unsigned rate of a counter going backwards is large",
       [] {
         ConnectionReading p, c;
         p.txBytes = 100;
         c.txBytes = 0;
         return int64_t{deriveConnection(p, c).txBytes};
       },
       2147483598},
      {"unsigned rate forward",
       [] {
         ConnectionReading p, c;
         p.rxBytes = 1000;
         c.rxBytes = 3001;
         return int64_t{deriveConnection(p, c).rxBytes};
       },
       1001},
      {"1001 bytes give 4000 bps",
       [] {
         return snapSend([](auto& p, auto& c) {
                  p.bytes_sent = 5000;
                  c.bytes_sent = 6001;
                })
             .bitrate;
       },
       4000},
      {"kbps",
       [] {
         return snapSend([](auto&, auto& c) { c.retransmitted_bytes = 2749; }).retransmitted_kbps;
       },
       11},
      {"even rate",
       [] { return snapSend([](auto&, auto& c) { c.packet_counters[2] = 11; }).packet_rates[2]; },
       12},
      {"energy",
       [] {
         return snapSend([](auto& p, auto& c) {
                  p.total_input_energy = 1.0;
                  c.total_input_energy = 3.5;
                })
             .input_energy;
       },
       175},
      {"energy of infinity clamps",
       [] {
         return snapSend([](auto&, auto& c) { c.total_input_energy = kSnapInf; }).input_energy;
       },
       kSnapI32Max},
      {"energy of minus infinity clamps",
       [] {
         return snapSend([](auto&, auto& c) { c.total_input_duration = -kSnapInf; }).input_duration;
       },
       kSnapI32Min},
      {"energy of NaN is 0",
       [] {
         return snapSend([](auto&, auto& c) { c.total_input_energy = kSnapNan; }).input_energy;
       },
       0},
      {"energy of a huge value clamps",
       [] { return snapSend([](auto&, auto& c) { c.total_input_energy = 1e300; }).input_energy; },
       kSnapI32Max},
      {"half",
       [] {
         return snapRecv([](auto&, auto& c) { c.jitter_buffer_delay_seconds = 9; })
             .jitter_buffer_delay_seconds;
       },
       5},
      {"percent", [] { return snapRecv([](auto&, auto& c) { c.rates[0] = 0.256f; }).expand_rate; },
       25},
      {"percent of NaN is 0",
       [] {
         return snapRecv(
                    [](auto&, auto& c) { c.rates[4] = std::numeric_limits<float>::quiet_NaN(); })
             .accelerate_rate;
       },
       0},
      {"percent of a huge fraction clamps",
       [] { return snapRecv([](auto&, auto& c) { c.rates[5] = 3e38f; }).preemptive_expand_rate; },
       kSnapI32Max},
      {"fraction lost truncates",
       [] { return snapSend([](auto&, auto& c) { c.fraction_lost = 7.9f; }).fraction_lost; }, 7},
      {"hundredths delta",
       [] {
         return snapRecv([](auto& p, auto& c) {
                  p.total_output_energy = 1.5;
                  c.total_output_energy = 2.25;
                })
             .output_energy;
       },
       75},
      {"hundredths delta of NaN is 0",
       [] {
         return snapRecv([](auto&, auto& c) { c.total_output_duration = kSnapNan; })
             .output_duration;
       },
       0},
      {"400 frames give 100 per 20 ms",
       [] {
         return snapTransport([](auto& p, auto& c) {
                  p.recorded_audio_frames = 600;
                  c.recorded_audio_frames = 1000;
                })
             .recorded_audio_frames_per_20ms;
       },
       100},
      {"per 20 ms rounds",
       [] {
         return snapTransport([](auto&, auto& c) { c.played_audio_frames = 402; })
             .played_audio_frames_per_20ms;
       },
       101},
      {"per 20 ms across the int64 limits is defined",
       [] {
         return snapTransport([](auto& p, auto& c) {
                  p.uplink_processing_audio_frames = kSnapI64Min;
                  c.uplink_processing_audio_frames = kSnapI64Max;
                })
             .uplink_processing_audio_frames_per_20ms;
       },
       0},
      {"delta",
       [] {
         return snapRecv([](auto& p, auto& c) {
                  p.further_counter = 10;
                  c.further_counter = 4;
                })
             .further_counter_delta;
       },
       -6},
      {"delta wraps at the int32 limits",
       [] {
         return snapRecv([](auto& p, auto& c) {
                  p.further_counter = kSnapI32Max;
                  c.further_counter = kSnapI32Min;
                })
             .further_counter_delta;
       },
       1},
      {"optional absent", [] { return snapSend([](auto&, auto&) {}).codec_payload_type; }, 0},
      {"optional present",
       [] { return snapSend([](auto&, auto& c) { c.adaptor_actions[2] = 9; }).dtx_action; }, 9},
      {"average delay",
       [] {
         return snapTransport([](auto&, auto& c) {
                  c.playback_mixed_total_delay = 900;
                  c.played_total_audio_frames = 600;
                })
             .playback_mix_average_delay;
       },
       2},
      {"average delay with nothing played is 0",
       [] {
         return snapTransport([](auto& p, auto& c) {
                  p.played_total_audio_frames = 600;
                  c.played_total_audio_frames = 600;
                  c.playback_mixed_total_delay = 900;
                })
             .playback_mix_average_delay;
       },
       0},
      {"signed rate of the call's update counter",
       [] {
         MediaCallReading p, c;
         p.update_count = 10;
         c.update_count = 15;
         return deriveBuilderInfo(p, c).updated;
       },
       3},
      {"unsigned rate of local track frames",
       [] {
         LocalAudioTrackReading p, c;
         c.sent_audio_frames = 99;
         return int64_t{deriveLocalAudioTrack(p, c).sent_audio_frames};
       },
       50},
  };
  for (const SnapshotRuleCase& c : cases) EXPECT_EQ(c.expected, c.derive()) << c.name;
}

TEST(RtcStatsSnapshot, TransportProfileDefaultsWithoutNetworkTransport) {
  const AudioTransportInfo none = snapTransport([](auto&, auto&) {});
  EXPECT_EQ(1, none.channel_profile);
  EXPECT_EQ(0, none.audio_profile);
  EXPECT_EQ(0, none.audio_scenario);
  const AudioNetworkTransportReading transport{3, 4, 5};
  const AudioTransportInfo with = snapTransport([](auto&, auto&) {}, &transport);
  EXPECT_EQ(3, with.channel_profile);
  EXPECT_EQ(4, with.audio_profile);
  EXPECT_EQ(5, with.audio_scenario);
}

TEST(RtcStatsSnapshot, ConnectionSwapsTheAudioRates) {
  ConnectionReading c;
  c.mediaKBitRates = {11, 22, 33, 44};
  c.space_id = 0x1234;
  const ConnectionStatsInfo info = deriveConnection(ConnectionReading{}, c);
  EXPECT_EQ(11u, info.txVideoKBitRate);
  EXPECT_EQ(22u, info.rxVideoKBitRate);
  EXPECT_EQ(33u, info.rxAudioKBitRate);
  EXPECT_EQ(44u, info.txAudioKBitRate);
  EXPECT_EQ(0x1234u, info.space_id);
}

TEST(RtcStatsSnapshot, AudioEngineStateFlagsWord) {
  struct EngineCase {
    AudioDeviceModuleReading in;
    uint32_t flags;
    int32_t level;
  };
  AudioDeviceModuleReading set;
  set.value_a = 0x1ab;  // only the low 8 bits count
  set.value_b = 0x02;
  set.flag_a = false;
  set.level = -20;
  AudioDeviceModuleReading flagsOnly;
  flagsOnly.value_a = 7;
  flagsOnly.flag_b = false;
  const std::vector<EngineCase> cases = {
      // Nothing known: both values 0, so both flags fall back to true.
      {AudioDeviceModuleReading{}, (1u << 6) | (1u << 7), -50},
      {set, (0xabu << 16) | (0x02u << 24), -20},
      {flagsOnly, 7u << 16, -50},
  };
  for (const EngineCase& c : cases) {
    const AudioEngineState s = deriveAudioEngineState(c.in);
    EXPECT_EQ(c.flags, s.flags);
    EXPECT_EQ(c.level, s.level);
    EXPECT_EQ(0, s.figure);
  }
}

}  // namespace
}  // namespace zorva::report
