/*
 * Turns a source's previous and current readings into one entry of a statistics snapshot. The
 * derive functions read only their arguments and fill a local record, so they share no state and
 * need no order among themselves. Counters go through the stats_math rules, most of which take the
 * two readings to lie 2000 ms apart; levels and identifiers are copied from the current reading.
 * The integer rules wrap while the double rules clamp, so the rule chosen for a field decides how
 * a reset counter shows up there.
 */
#include "report/stats/rtc_stats_snapshot.h"

#include <cmath>
#include <limits>

namespace zorva::report {

namespace stats_math {

namespace {
// The wrapping difference of two 64-bit counters: a counter that wrapped or
// was reset gives what two's complement arithmetic gives, never undefined
// behaviour.
int64_t wrappingDelta(int64_t prev, int64_t cur) {
  return static_cast<int64_t>(static_cast<uint64_t>(cur) - static_cast<uint64_t>(prev));
}
int64_t wrappingAdd(int64_t a, int64_t b) {
  // The + 1 of the callers needs this too: a wrapped difference can be the largest int64, where a
  // signed addition would overflow.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
}  // namespace

int32_t clampToInt32(double value) {
  // NaN has to go first: it compares false with both limits and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // Both limits are exact in double, so only values the cast can hold get past these tests:
  // 2147483647.5 returns the maximum here, while -1.9 goes on to become -1.
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

int64_t clampToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact in double; anything at or above it does not fit.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// 100 to 105 gives (5 + 1) / 2 = 3, and 100 to 104 gives 5 / 2 = 2. A drop from 105 to 100 gives
// -4 / 2 = -2.
int64_t rate(int64_t prev, int64_t cur) { return wrappingAdd(wrappingDelta(prev, cur), 1) / 2; }

// The modular subtraction carries a counter over its 32-bit wrap: 4294967295 to 4 is a difference
// of 5 and gives 3. A drop of 1 gives 0, since the + 1 cancels it, while a drop of 3 gives
// 2147483647.
uint32_t rateU32(uint32_t prev, uint32_t cur) { return (cur - prev + 1u) >> 1; }

uint64_t rateU64(uint64_t prev, uint64_t cur) { return (cur - prev + 1u) >> 1; }

int64_t bps(int64_t prev, int64_t cur) {
  // Dividing first makes the result a multiple of 8: 5 more bytes give 2 * 8 = 16, not 20. The
  // product is unsigned because a huge difference could overflow a signed one.
  return static_cast<int64_t>(static_cast<uint64_t>(wrappingDelta(prev, cur) / 2) * 8u);
}

// Eight bits per byte over two seconds reduce to bytes / 250: 250000 more bytes give 250001 / 250
// = 1000.
int64_t kbps(int64_t prev, int64_t cur) { return wrappingAdd(wrappingDelta(prev, cur), 1) / 250; }

// Works out as (difference + 1) * 50: a growth of 0.5 gives 75 and an unchanged total gives 50, so
// 0 is not the mark of no change.
int32_t energy(double prev, double cur) { return clampToInt32(((cur - prev) + 2 - 1) * 0.5 * 100); }

// Growth of 3.0 gives (3 + 1) / 2 = 2; an unchanged total gives 0.5, which is cut to 0.
int32_t half(double prev, double cur) { return clampToInt32(((cur - prev) + 2 - 1) * 0.5); }

int32_t percent(float cur) { return clampToInt32(static_cast<double>(cur * 100.0f)); }

// Not divided by the period: 1.5 to 2.0 gives 200 - 150 = 50 hundredths for the whole interval.
int32_t hundredthsDelta(double prev, double cur) { return clampToInt32(cur * 100 - prev * 100); }

int64_t per20ms(int64_t prev, int64_t cur) {
  const float frames = static_cast<float>(wrappingDelta(prev, cur));
  // The factors reduce to a quarter, and the + 0.5 rounds before the cast truncates: a difference
  // of 7 gives 1.75 + 0.5 = 2.25, hence 2.
  return clampToInt64(static_cast<double>(frames * 1000.0f * 0.5f / 2000.0f + 0.5f));
}

int32_t delta(int32_t prev, int32_t cur) {
  return static_cast<int32_t>(static_cast<uint32_t>(cur) - static_cast<uint32_t>(prev));
}

}  // namespace stats_math

namespace {
// Keeps the low 32 bits and does not clamp: 4294967297 becomes 1.
int32_t low32(int64_t v) { return static_cast<int32_t>(v); }
// An absent value and a real 0 look the same in the snapshot.
int32_t orZero(const std::optional<int32_t>& v) { return v.value_or(0); }
}  // namespace

// Nearly a copy of cur: update_count is the one field that needs prev.
BuilderInfo deriveBuilderInfo(const MediaCallReading& prev, const MediaCallReading& cur) {
  BuilderInfo out;
  out.send_bandwidth_bps = cur.send_bandwidth_bps;
  out.max_padding_bitrate_bps = cur.max_padding_bitrate_bps;
  out.recv_bandwidth_bps = cur.recv_bandwidth_bps;
  out.pacer_delay_ms = low32(cur.pacer_delay_ms);
  out.rtt_ms = low32(cur.rtt_ms);
  out.further = cur.further;
  out.updated = stats_math::rate(prev.update_count, cur.update_count);
  out.probe = cur.probe ? 1u : 0u;
  out.delay_based_target_bitrate_bps = cur.delay_based_target_bitrate_bps;
  out.recovered_from_overuse = cur.recovered_from_overuse ? 1u : 0u;
  out.was_in_alr = cur.was_in_alr ? 1u : 0u;
  out.acknowledged_bps = cur.acknowledged_bps;
  out.space_id = cur.space_id;
  out.receive_ssrcs = cur.receive_ssrcs;
  out.send_ssrcs = cur.send_ssrcs;
  return out;
}

AudioSendStreamInfo deriveAudioSendStream(const AudioSendStreamReading& prev,
                                          const AudioSendStreamReading& cur) {
  AudioSendStreamInfo out;
  out.local_ssrc = cur.local_ssrc;
  out.bytes_sent = cur.bytes_sent;
  out.packets_sent = cur.packets_sent;
  // bytes_sent above stays a running total, and this is its growth: 1000 to 41000 gives 40000 / 2
  // * 8 = 160000 bits per second.
  out.bitrate = low32(stats_math::bps(prev.bytes_sent, cur.bytes_sent));
  out.packets_lost = cur.packets_lost;
  out.fraction_lost = stats_math::clampToInt32(static_cast<double>(cur.fraction_lost));
  out.ext_seqnum = cur.ext_seqnum;
  out.jitter_ms = cur.jitter_ms;
  out.rtt_ms = low32(cur.rtt_ms);
  out.audio_level = cur.audio_level;
  out.input_energy = stats_math::energy(prev.total_input_energy, cur.total_input_energy);
  out.input_duration = stats_math::energy(prev.total_input_duration, cur.total_input_duration);
  out.typing_noise_detected = cur.typing_noise_detected ? 1u : 0u;
  out.codec_payload_type = orZero(cur.codec_payload_type);
  out.codec_name = cur.codec_name;
  out.audio_target_bitrate_kbps = cur.audio_target_bitrate_kbps;
  out.retransmitted_kbps =
      low32(stats_math::kbps(prev.retransmitted_bytes, cur.retransmitted_bytes));
  // The output's six slots bound the loop, so packet_counters must hold at least six entries in
  // both readings.
  for (size_t i = 0; i < out.packet_rates.size(); ++i) {
    const int64_t r = stats_math::rate(prev.packet_counters[i], cur.packet_counters[i]);
    // Doubling the rate gives a count for the whole period in even steps: 5 new packets give 3 and
    // then 6. The unsigned product wraps where a signed one could overflow.
    out.packet_rates[i] = static_cast<int32_t>(static_cast<uint32_t>(r) * 2u);
  }
  out.further_value = cur.further_value;
  out.further_flag = cur.further_flag ? 1u : 0u;
  // The position in adaptor_actions alone tells the actions apart, so the producer's order and
  // these six lines must change together.
  out.bitrate_action = orZero(cur.adaptor_actions[0]);
  out.channel_action = orZero(cur.adaptor_actions[1]);
  out.dtx_action = orZero(cur.adaptor_actions[2]);
  out.fec_action = orZero(cur.adaptor_actions[3]);
  out.frame_length_increase = orZero(cur.adaptor_actions[4]);
  out.frame_length_decrease = orZero(cur.adaptor_actions[5]);
  out.uplink_packet_loss = orZero(cur.uplink_packet_loss);
  return out;
}

AudioReceiveStreamInfo deriveAudioReceiveStream(const AudioReceiveStreamReading& prev,
                                                const AudioReceiveStreamReading& cur) {
  using stats_math::rate;
  AudioReceiveStreamInfo out;
  out.remote_ssrc = cur.remote_ssrc;
  // Unlike bytes_sent on the send side, the received counters are stored as rates, and their
  // running totals are not kept.
  out.bytes_rcvd = low32(rate(prev.bytes_rcvd, cur.bytes_rcvd));
  out.packets_rcvd = low32(rate(prev.packets_rcvd, cur.packets_rcvd));
  out.packets_lost = low32(rate(prev.packets_lost, cur.packets_lost));
  out.fraction_lost = stats_math::clampToInt32(static_cast<double>(cur.fraction_lost));
  out.ext_seqnum = cur.ext_seqnum;
  out.jitter_ms = cur.jitter_ms;
  out.jitter_buffer_ms = cur.jitter_buffer_ms;
  out.jitter_buffer_preferred_ms = cur.jitter_buffer_preferred_ms;
  out.further = cur.further;
  out.delay_estimate_ms = cur.delay_estimate_ms;
  out.audio_level = cur.audio_level;
  out.output_energy =
      stats_math::hundredthsDelta(prev.total_output_energy, cur.total_output_energy);
  out.samples_received = low32(rate(prev.samples_received, cur.samples_received));
  out.output_duration =
      stats_math::hundredthsDelta(prev.total_output_duration, cur.total_output_duration);
  out.concealed_samples = low32(rate(prev.concealed_samples, cur.concealed_samples));
  out.concealment_events = low32(rate(prev.concealment_events, cur.concealment_events));
  out.jitter_buffer_delay_seconds =
      stats_math::half(prev.jitter_buffer_delay_seconds, cur.jitter_buffer_delay_seconds);
  out.expand_rate = stats_math::percent(cur.rates[0]);
  out.speech_expand_rate = stats_math::percent(cur.rates[1]);
  out.secondary_decoded_rate = stats_math::percent(cur.rates[2]);
  out.secondary_discarded_rate = stats_math::percent(cur.rates[3]);
  out.accelerate_rate = stats_math::percent(cur.rates[4]);
  out.preemptive_expand_rate = stats_math::percent(cur.rates[5]);
  for (size_t i = 0; i < out.decoding.size(); ++i) {
    out.decoding[i] = low32(rate(prev.decoding[i], cur.decoding[i]));
  }
  out.frozen_cnt_80_ms = cur.frozen_cnt_80_ms;
  out.frozen_time_80_ms = cur.frozen_time_80_ms;
  out.frozen_cnt_200_ms = cur.frozen_cnt_200_ms;
  out.frozen_time_200_ms = cur.frozen_time_200_ms;
  out.mos_value = cur.mos_value;
  out.e2e_delay_ms = cur.e2e_delay_ms;
  // The plain difference over the period: 10 to 14 gives 4, where rate would give 2.
  out.further_counter_delta = stats_math::delta(prev.further_counter, cur.further_counter);
  return out;
}

ConnectionStatsInfo deriveConnection(const ConnectionReading& prev, const ConnectionReading& cur) {
  ConnectionStatsInfo out;
  out.duration = stats_math::rateU32(prev.duration, cur.duration);
  out.txBytes = stats_math::rateU32(prev.txBytes, cur.txBytes);
  out.rxBytes = stats_math::rateU32(prev.rxBytes, cur.rxBytes);
  out.txKBitRate = cur.txKBitRate;
  out.rxKBitRate = cur.rxKBitRate;
  // The order is sent video, received video, received audio, sent audio: the direction flips
  // between the two pairs.
  out.txVideoKBitRate = cur.mediaKBitRates[0];
  out.rxVideoKBitRate = cur.mediaKBitRates[1];
  out.rxAudioKBitRate = cur.mediaKBitRates[2];
  out.txAudioKBitRate = cur.mediaKBitRates[3];
  out.lastmileDelay = cur.lastmileDelay;
  out.userCount = cur.userCount;
  out.connect_duration = cur.connect_duration;
  out.first_audio_duration = cur.first_audio_duration;
  out.first_video_duration = cur.first_video_duration;
  out.first_video_key_frame = cur.first_video_key_frame;
  out.space_id = cur.space_id;
  return out;
}

// The four frame counters become rates and the rest is copied; zero_a and zero_b are not assigned
// and keep their 0.
LocalAudioTrackInfo deriveLocalAudioTrack(const LocalAudioTrackReading& prev,
                                          const LocalAudioTrackReading& cur) {
  LocalAudioTrackInfo out;
  out.source_id = cur.source_id;
  out.buffered_pcm_data_list_size = cur.buffered_pcm_data_list_size;
  out.missed_audio_frames = stats_math::rateU32(prev.missed_audio_frames, cur.missed_audio_frames);
  out.sent_audio_frames = stats_math::rateU32(prev.sent_audio_frames, cur.sent_audio_frames);
  out.pushed_audio_frames = stats_math::rateU32(prev.pushed_audio_frames, cur.pushed_audio_frames);
  out.dropped_audio_frames =
      stats_math::rateU32(prev.dropped_audio_frames, cur.dropped_audio_frames);
  out.further = cur.further;
  out.enabled = cur.enabled;
  return out;
}

AudioTransportInfo deriveAudioTransport(const AudioStateReading& prev, const AudioStateReading& cur,
                                        const AudioNetworkTransportReading* transport) {
  AudioTransportInfo out;
  out.record_frequency_khz = cur.record_frequency_khz;
  out.playback_frequency_khz = cur.playback_frequency_khz;
  out.output_route = cur.output_route;
  out.further_value = cur.further_value;
  out.playback_mixed_total_delay =
      stats_math::rateU64(prev.playback_mixed_total_delay, cur.playback_mixed_total_delay);
  out.played_total_audio_frames =
      stats_math::rateU64(prev.played_total_audio_frames, cur.played_total_audio_frames);
  // Both figures are already halved, so their quotient is still the delay per frame: 4000 more
  // delay over 200 more frames gives 2000 / 100 = 20. Without new frames the rate is 0, and the
  // average stays 0 instead of dividing by it.
  if (out.played_total_audio_frames != 0) {
    out.playback_mix_average_delay =
        stats_math::clampToInt64(static_cast<double>(out.playback_mixed_total_delay) /
                                     static_cast<double>(out.played_total_audio_frames) +
                                 0.5);
  }
  out.recorded_audio_frames_per_20ms =
      stats_math::per20ms(prev.recorded_audio_frames, cur.recorded_audio_frames);
  out.uplink_processing_audio_frames_per_20ms =
      stats_math::per20ms(prev.uplink_processing_audio_frames, cur.uplink_processing_audio_frames);
  out.uplink_processing_pickup_time = cur.uplink_processing_pickup_time;
  out.downlink_processing_time = cur.downlink_processing_time;
  out.uplink_processing_time = cur.uplink_processing_time;
  out.played_audio_frames_per_20ms =
      stats_math::per20ms(prev.played_audio_frames, cur.played_audio_frames);
  out.further = cur.further;
  // Read only during this call; no pointer to it is kept in the result.
  if (transport != nullptr) {
    out.channel_profile = transport->channel_profile;
    out.audio_profile = transport->audio_profile;
    out.audio_scenario = transport->audio_scenario;
  }
  out.adm_recorded_mic1_signal_level = cur.adm_recorded_mic1_signal_level;
  out.adm_recorded_mic2_signal_level = cur.adm_recorded_mic2_signal_level;
  out.apm_algorithm_delay = cur.apm_algorithm_delay;
  out.adm_type = orZero(cur.adm_type);
  out.echo_return_loss = cur.echo_return_loss.value_or(0.0f);
  out.residual_echo_likelihood = cur.residual_echo_likelihood.value_or(0.0f);
  out.voice_detected = cur.voice_detected.value_or(false);
  out.space_ids = cur.space_ids;
  out.near_in_level = cur.near_in_level;
  out.near_out_level = cur.near_out_level;
  out.far_in_level = cur.far_in_level;
  out.record_signal_volume = cur.record_signal_volume;
  out.playout_signal_volume = cur.playout_signal_volume;
  // A counter that was reset between the readings is smaller than before and so gives false for
  // this cycle.
  out.recording = cur.recorded_audio_frames > prev.recorded_audio_frames;
  return out;
}

AudioEngineState deriveAudioEngineState(const AudioDeviceModuleReading& cur) {
  AudioEngineState out;
  const uint32_t a = cur.value_a.value_or(0) & 0xffu;
  const uint32_t b = cur.value_b.value_or(0) & 0xffu;
  // Without an explicit flag, a value that is 0 or absent sets it. The test uses the whole value,
  // not the masked byte: 256 puts 0 in the byte but leaves the flag clear.
  const bool flagA = cur.flag_a.value_or(cur.value_a.value_or(0) == 0);
  const bool flagB = cur.flag_b.value_or(cur.value_b.value_or(0) == 0);
  // Bits 16 to 23 hold the first byte, 24 to 31 the second, and bits 6 and 7 the flags. With
  // value_a 2 and the other three absent the result is 0x00020080.
  out.flags = (a << 16) | (b << 24) | (flagA ? (1u << 6) : 0u) | (flagB ? (1u << 7) : 0u);
  out.level = cur.level.value_or(-50);
  out.figure = cur.figure.value_or(0);
  for (size_t i = 0; i < out.switches.size(); ++i)
    out.switches[i] = cur.switches[i].value_or(false);
  return out;
}

}  // namespace zorva::report
