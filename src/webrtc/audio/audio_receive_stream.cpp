/*
 * Runs the receiving side of one audio stream on top of a voice channel that it owns through a
 * proxy. The constructor translates the stream configuration for the channel, registers a sink
 * that feeds it RTP packets, and applies the settings that may change later. Playout then pulls
 * frames from the channel and passes the normal ones through an optional processor. Statistics are
 * gathered from the channel into a snapshot, which also supplies the values that a later reading
 * cannot refresh. One lock guards that snapshot and another the processor and its reference, and
 * neither is held while the channel or the processor is called.
 */
#include "webrtc/audio/audio_receive_stream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

#include "base/xpal_wrappers.h"
#include "commons/diag/trace_event.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/audio/audio_send_stream.h"
#include "webrtc/audio/call_audio_state.h"
#include "webrtc/audio/extra_audio_processing.h"
#include "webrtc/modules/audio_coding/acm2/rent_a_codec.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"
#include "webrtc/system_wrappers/clock.h"

namespace webrtc::internal {

namespace {

constexpr int kReceivePlayoutTraceCategory = 0x20;
// Packet duration assumed when a NACK history in milliseconds is turned into a packet count.
constexpr int kReceiveNackPacketMs = 20;
// Scales Q14 fixed-point rates to fractions: 16384 becomes 1.0 and 4096 becomes 0.25.
constexpr float kReceiveQ14 = 1.0f / 16384.0f;
// The jitter buffer's state values above this mark a buffer in trouble.
constexpr int kReceiveBufferStateFlagAbove = 3;

}  // namespace

// The rate is first cut to whole samples per millisecond, so rates under 1000 Hz must be refused
// or the divisor would be zero. 480 samples at 48000 Hz give 480 / 48 = 10 ms; 44100 Hz counts as
// 44 samples per millisecond.
std::optional<int32_t> JitterMsForRate(uint32_t jitter_samples, int sample_rate_hz) {
  if (sample_rate_hz < 1000) return std::nullopt;
  return static_cast<int32_t>(jitter_samples / static_cast<uint32_t>(sample_rate_hz / 1000));
}

NetEq::Config NetEqConfigFor(const webrtc::AudioReceiveStream::Config& config) {
  const webrtc::AudioReceiveStream::Config::JitterBuffer& jb = config.jitter_buffer;
  NetEq::Config c;
  c.max_packets_in_buffer = static_cast<size_t>(jb.max_packets);
  // Negative settings become 0 before the unsigned cast, which would otherwise turn -1 into a huge
  // delay. The other clamped fields below follow the same rule.
  c.max_target_delay_ms = static_cast<uint64_t>(jb.max_target_delay_ms < 0 ? 0 : jb.max_target_delay_ms);
  c.limit_probability = jb.limit_probability;
  c.lower_limit_probability = jb.lower_limit_probability;
  c.filter_target_loss = jb.filter_target_loss;
  c.max_filter_window = jb.max_filter_window;
  c.enable_expired_peak_detector = jb.expired_peak_detector ? 1 : 0;
  c.enable_peak_detector = jb.peak_detector ? 1 : 0;
  c.enable_voice_volume_level = jb.voice_volume_level ? 1 : 0;
  c.enable_individuality_delay = jb.individuality_delay ? 1 : 0;
  c.enable_improve_burst = jb.improve_burst ? 1 : 0;
  c.max_mute_duration_ms = jb.max_mute_duration_ms;
  // Both burst groups are filled by position, so the order of the values must follow the member
  // order of the target struct; the low and high lists must stay parallel.
  c.low_latency_burst = {jb.low_burst_control_window_ms,
                         jb.low_burst_control_platform_ms,
                         jb.low_burst_peak_num_threshold,
                         jb.low_burst_trend_threshold,
                         jb.low_burst_peak_trend_increased_threshold,
                         jb.low_burst_overuse_limited_quantile,
                         jb.low_burst_comb_window_s,
                         jb.low_burst_max_jitter_limit_ms};
  c.high_latency_burst = {jb.high_burst_control_window_ms,
                          jb.high_burst_control_platform_ms,
                          jb.high_burst_peak_num_threshold,
                          jb.high_burst_trend_threshold,
                          jb.high_burst_peak_trend_increased_threshold,
                          jb.high_burst_overuse_limited_quantile,
                          jb.high_burst_comb_window_s,
                          jb.high_burst_max_jitter_limit_ms};
  c.acceleration_percent = jb.acceleration_percent;
  c.deceleration_percent = jb.deceleration_percent;
  c.max_exceed_time_ms = jb.max_exceed_time_ms;
  c.max_filter_dup_num = static_cast<uint32_t>(jb.max_filter_dup_num < 0 ? 0 : jb.max_filter_dup_num);
  c.enable_fast_accelerate = jb.fast_accelerate;
  c.target_level_optimization = jb.target_level_optimization;
  c.aqm_voice_threshold = jb.aqm_voice_threshold;
  c.dump_level = jb.dump_level;
  c.dump_path = jb.dump_file_name;
  c.neteq_version = jb.creator_value_1;
  c.prebuffer = jb.creator_flag ? 1 : 0;
  c.prebuffer_max_delay = static_cast<uint32_t>(jb.creator_value_2 < 0 ? 0 : jb.creator_value_2);
  c.freeze_m = jb.freeze_m;
  c.freeze_n = jb.freeze_n;
  c.plc_mode = jb.plc_mode;
  c.targetlevel_offset_ms = jb.target_level_offset_ms;
  c.pre_dump = jb.pre_dump;
  c.outlier_detector = jb.outlier_detector;
  c.enable_stable_playout = jb.stable_playout ? 1 : 0;
  c.drop_window_threshold_ms = jb.drop_window_threshold_ms;
  c.drop_distance_threshold_ms = jb.drop_distance_threshold_ms;
  c.prebuffer_window_threshold_ms = jb.prebuffer_window_threshold_ms;
  c.prebuffer_distance_threshold_ms = jb.prebuffer_distance_threshold_ms;
  c.max_packets_stable_playout = static_cast<size_t>(jb.max_packets_stable_playout < 0 ? 0 : jb.max_packets_stable_playout);
  // The setting is a percentage and the jitter buffer takes a fraction: 85 becomes 0.85.
  c.normal_recv_rate_ratio_threshold = static_cast<float>(jb.normal_recv_rate_ratio_threshold) / 100.0f;
  c.codec_pair_id = config.codec_pair_id;
  return c;
}

// Hands the packets the receiver controller routes here to the channel.
class AudioReceiveStream::PacketSink final : public RtpPacketSinkInterface {
 public:
  explicit PacketSink(voe::ChannelProxy& proxy) : proxy_(proxy) {}
  void OnRtpPacket(const RtpPacketReceived& packet) override { proxy_.OnRtpPacket(packet); }

 private:
  // Not owned. The stream releases its receiver registration and this sink before the proxy, so
  // the reference stays valid for as long as packets can arrive through it.
  voe::ChannelProxy& proxy_;
};

AudioReceiveStream::AudioReceiveStream(RtpStreamReceiverController* receiver_controller, PacketRouter* packet_router,
                                       const Config& config, std::shared_ptr<CallAudioState> audio_state,
                                       RtcEventLog* event_log)
    : audio_state_(std::move(audio_state)) {
  voe::ChannelConfig channel_config;
  // The shared audio state may be null; the channel then gets no audio device, and Start() and
  // Stop() skip the registration with it.
  channel_config.audio_device = audio_state_ ? audio_state_->audio_device() : nullptr;
  channel_config.event_log = event_log;
  channel_config.remote_ssrc = config.rtp.remote_ssrc;
  channel_config.acm.neteq_config = NetEqConfigFor(config);
  channel_config.acm.decoder_factory = config.decoder_factory;
  channel_config.payload_transformer = config.payload_transformer;
  channel_config.stream_tag = static_cast<uint32_t>(config.stream_tag);
  channel_config.e2e_smoothing = config.jitter_buffer.min_delay_step;
  channel_proxy_ = std::make_unique<voe::ChannelProxy>(std::make_unique<voe::Channel>(channel_config));

  RTC_LOG(Info, "AudioReceiveStream: ", config.rtp.remote_ssrc);
  channel_proxy_->AttachTransport(config.rtcp_send_transport);
  channel_proxy_->AttachReceivePacketRouter(packet_router);
  sink_ = std::make_unique<PacketSink>(*channel_proxy_);
  // The controller is handed a raw pointer, so the sink must exist before this call and outlive
  // the returned receiver.
  rtp_stream_receiver_ = receiver_controller->CreateReceiver(config.rtp.remote_ssrc, sink_.get());
  // `first_time` forces every setting through, because `config_` still holds defaults and a new
  // value equal to a default would otherwise never reach the channel.
  ConfigureStream(config, true);
}

AudioReceiveStream::~AudioReceiveStream() {
  RTC_LOG(Info, "~AudioReceiveStream: ", config_.rtp.remote_ssrc);
  // Must come first: it ends playout and leaves the audio state while the channel still exists, so
  // the audio state does not keep a pointer to a destroyed stream.
  Stop();
  channel_proxy_->UnlinkSendChannel();
  channel_proxy_->AttachTransport(nullptr);
  channel_proxy_->DetachReceivePacketRouter();
  // Unbinds the SSRC before the channel goes.
  rtp_stream_receiver_.reset();
  sink_.reset();
  channel_proxy_.reset();
}

void AudioReceiveStream::Reconfigure(const Config& config) { ConfigureStream(config, false); }

// Applies only what differs from `config_`, so the assignment at the end must follow the
// comparisons. After construction, only the local SSRC, the NACK history and the decoder map are
// passed on to the channel; other changes are just stored.
void AudioReceiveStream::ConfigureStream(const Config& new_config, bool first_time) {
  RTC_LOG(Info, "AudioReceiveStream::ConfigureStream: ", new_config.ToString());
  if (first_time || config_.rtp.local_ssrc != new_config.rtp.local_ssrc) {
    channel_proxy_->ChangeLocalSsrc(new_config.rtp.local_ssrc);
  }
  if (first_time || config_.rtp.nack.rtp_history_ms != new_config.rtp.nack.rtp_history_ms) {
    // A history of 0 ms turns NACK off; 5000 ms turns it on with 5000 / 20 = 250 packets.
    last_nack_ = {new_config.rtp.nack.rtp_history_ms != 0, new_config.rtp.nack.rtp_history_ms / kReceiveNackPacketMs};
    channel_proxy_->ConfigureNack(last_nack_.first, last_nack_.second);
  }
  if (first_time || config_.decoder_map != new_config.decoder_map) InstallDecoders(new_config.decoder_map);
  config_ = new_config;
}

void AudioReceiveStream::InstallDecoders(const std::map<int, SdpAudioFormat>& decoders) {
  // RTP has seven bits of payload type; anything else can never match a
  // packet and would alias a real type in the channel's 8-bit tables.
  std::map<int, SdpAudioFormat> valid;
  for (const auto& [payload_type, format] : decoders) {
    if (payload_type < 0 || payload_type > 127) {
      RTC_LOG(Warning, "AudioReceiveStream: ignoring decoder for payload type ", payload_type);
      continue;
    }
    valid.emplace(payload_type, format);
  }
  // Counts install calls, including one whose map ended up empty. `config_` keeps the unfiltered
  // map, so reconfiguring with the same rejected entries does not install again.
  ++decoder_installs_;
  channel_proxy_->InstallReceiveCodecs(valid);
}

void AudioReceiveStream::Start() {
  // Makes a repeated Start() harmless and, with the matching test in Stop(), keeps adding to and
  // removing from the audio state paired.
  if (playing_) return;
  channel_proxy_->BeginPlayout();
  playing_ = true;
  if (audio_state_) audio_state_->AddReceivingStream(this);
}

void AudioReceiveStream::Stop() {
  if (!playing_) return;
  channel_proxy_->EndPlayout();
  playing_ = false;
  if (audio_state_) audio_state_->RemoveReceivingStream(this);
}

webrtc::AudioReceiveStream::Stats AudioReceiveStream::GetLastStats() const {
  rtc::CritScope lock(&stats_lock_);
  return last_stats_;
}

// Overwrites fields of a snapshot the caller has filled in. Values that are written conditionally,
// such as the codec details, the jitter in milliseconds and the end-to-end delay, keep their
// earlier contents when no new reading is available.
void AudioReceiveStream::ReadChannelStats(Stats& stats) {
  stats.remote_ssrc = config_.rtp.remote_ssrc;
  stats.stream_tag = config_.stream_tag;

  const voe::ChannelStatistics channel = channel_proxy_->CollectChannelStatistics();
  stats.bytes_rcvd = static_cast<int64_t>(channel.bytes_received);
  stats.packets_rcvd = channel.packets_received;
  stats.packets_lost = channel.cumulative_lost;
  // The loss fraction is in 1/256 units, as in RTCP reports: 64 becomes 0.25.
  stats.fraction_lost = static_cast<float>(channel.fraction_lost) / 256.0f;
  stats.ext_seqnum = channel.extended_max_sequence_number;
  stats.jitter_samples = channel.jitter_samples;
  stats.rtt_ms = channel.rtt_ms;

  CodecSetting codec{};
  if (channel_proxy_->ReadReceiveCodec(&codec)) {
    stats.codec_payload_type = codec.pltype;
    // The length is bounded by the array, so a name that fills it without a terminating zero is
    // still read correctly.
    stats.codec_name.assign(codec.plname, strnlen(codec.plname, sizeof(codec.plname)));
    stats.codec_rate = codec.rate;
    stats.codec_sample_rate_hz = codec.plfreq;
    stats.codec_channels = static_cast<int>(codec.channels);
    // The jitter is counted in samples, so it can be converted only once a codec supplies the
    // sample rate.
    if (std::optional<int32_t> ms = JitterMsForRate(channel.jitter_samples, codec.plfreq)) stats.jitter_ms = *ms;
  }

  stats.delay_estimate_ms = static_cast<uint32_t>(channel_proxy_->ReceiveDelayEstimate());
  stats.audio_level = channel_proxy_->OutputLevelFullRange();
  std::tie(stats.output_rms_level, stats.output_rms_peak_level) = channel_proxy_->OutputRmsLevel();
  stats.total_output_energy = channel_proxy_->OutputEnergyTotal();
  stats.total_output_duration = channel_proxy_->OutputDurationTotal();
  stats.decoding = channel_proxy_->ReadDecodingStatistics();

  // How long ago the sender captured what plays now: the source clock's NTP
  // time, taken back to when the playout timestamp was read, against the
  // sender's NTP time of that timestamp.
  int64_t playout_time_ms = 0;
  const int64_t playout_ntp_ms = channel_proxy_->PlayoutNtpTime(&playout_time_ms);
  const uint64_t source_ntp = Clock::GetRealTimeClock()->CurrentSourceNtpTime();
  if (playout_ntp_ms > 0 && playout_time_ms > 0 && source_ntp != 0) {
    // An NTP time has seconds in its upper 32 bits and a binary fraction in the lower 32. One
    // millisecond is 2^32 / 1000 = 4294967.296 fraction units, so a fraction of 0x80000000 adds
    // 500 ms.
    const int64_t source_ms = static_cast<int64_t>(source_ntp >> 32) * 1000 +
                              static_cast<int64_t>(std::llround(static_cast<double>(source_ntp & 0xFFFFFFFFu) /
                                                                4294967.296));
    // `playout_time_ms` minus the current time is the negative age of the playout reading, so it
    // must be on the rtc::TimeMillis() clock. With a source time of 10500, a reading 30 ms old and
    // a playout NTP time of 10270, the delay is 10500 - 30 - 10270 = 200 ms.
    const int64_t end_to_end = source_ms + playout_time_ms - playout_ntp_ms - rtc::TimeMillis();
    // A negative result, possible when the two clocks disagree, is dropped and the previous delay
    // stays.
    if (end_to_end >= 0) {
      stats.end_to_end_delay_ms = static_cast<int>(std::min<int64_t>(end_to_end, INT32_MAX));
    }
  }
}

// Starts from the last snapshot, refreshes it from the channel and the jitter buffer without
// holding the lock, then stores the result for GetLastStats() and PeekStats().
webrtc::AudioReceiveStream::Stats AudioReceiveStream::GetStats() {
  Stats stats = GetLastStats();
  ReadChannelStats(stats);

  const NetEqNetworkStatistics ns = channel_proxy_->ReadJitterBufferStatistics();
  stats.network = ns;
  stats.jitter_buffer_ms = ns.current_buffer_size_ms;
  stats.jitter_buffer_preferred_ms = ns.preferred_buffer_size_ms;
  stats.mean_waiting_time_s = static_cast<float>(ns.mean_waiting_time_ms) / 1000.0f;
  stats.expand_rate = ns.expand_rate * kReceiveQ14;
  stats.speech_expand_rate = ns.speech_expand_rate * kReceiveQ14;
  stats.preemptive_rate = ns.preemptive_rate * kReceiveQ14;
  stats.accelerate_rate = ns.accelerate_rate * kReceiveQ14;
  stats.secondary_decoded_rate = ns.secondary_decoded_rate * kReceiveQ14;
  stats.secondary_discarded_rate = ns.secondary_discarded_rate * kReceiveQ14;
  // Three units still count as normal; four set the flag.
  stats.buffer_state_flag = ns.freeze_units > kReceiveBufferStateFlagAbove;

  rtc::CritScope lock(&stats_lock_);
  // RequestAction() may have raised the counter since the snapshot was copied, so the current
  // value is taken again under the lock. Without this, storing `stats` would undo that increment.
  stats.request_count = last_stats_.request_count;
  last_stats_ = stats;
  return stats;
}

// Refreshes the channel values only. The jitter buffer figures come from the last GetStats() call,
// and the result is not stored, so later readers do not see it.
webrtc::AudioReceiveStream::Stats AudioReceiveStream::PeekStats() {
  Stats stats = GetLastStats();
  ReadChannelStats(stats);
  return stats;
}

void AudioReceiveStream::SetEndToEndDelay(int64_t max_delay_ms, int smoothing_rate, bool start_from_zero,
                                          int reserve_ms, bool stable_playout) {
  channel_proxy_->SetEndToEndDelay(max_delay_ms, smoothing_rate, start_from_zero, reserve_ms, stable_playout);
}

void AudioReceiveStream::SetMetadataCallback(voe::ChannelMetadataCallback callback) {
  channel_proxy_->SetMetadataCallback(std::move(callback));
}

int AudioReceiveStream::GetAudioFrameWithInfo(int sample_rate_hz, AudioFrame* frame) {
  zorva::commons::ScopedTraceEvent trace(
      kReceivePlayoutTraceCategory, "int webrtc::internal::AudioReceiveStream::GetAudioFrameWithInfo(int, AudioFrame*)");
  const int result = channel_proxy_->GetAudioFrameWithInfo(sample_rate_hz, frame);
  // Frames with any other result are returned unprocessed, so the processor sees only normal
  // audio.
  if (result != voe::kChannelFrameNormal) return result;
  ExtraAudioProcessing* processor = nullptr;
  xpal_ref_t ref = 0;
  {
    // Pointer and reference are copied together so they belong to the same SetFrameProcessor()
    // call. The lock is released before processing, so a slow processor does not block a change; a
    // frame already past this block finishes with the pair it copied.
    rtc::CritScope lock(&processor_lock_);
    processor = processor_;
    ref = processor_ref_;
  }
  if (processor != nullptr && ref > 0) {
    // The processor is used only inside this callback, under its reference, and the second pass
    // must follow the first on the same frame. The channel's result is returned whatever happens
    // here.
    zorva::base::readRefObject(ref, [processor, frame](void*) {
      processor->ProcessDownlinkFrame(frame);
      processor->ProcessDownlinkFramePost(frame);
    });
  }
  return result;
}

void AudioReceiveStream::SetFrameProcessor(ExtraAudioProcessing* processor, xpal_ref_t ref) {
  rtc::CritScope lock(&processor_lock_);
  // Both fields are set or both are cleared: a null processor or a reference that is not positive
  // removes the current processor.
  processor_ = ref > 0 ? processor : nullptr;
  processor_ref_ = processor != nullptr ? ref : 0;
}

AudioReceiveStream::SyncInfo AudioReceiveStream::GetInfo() const {
  SyncInfo info;
  if (std::optional<voe::ChannelSyncInfo> channel = channel_proxy_->ReadSyncInfo()) {
    // `valid` covers only the channel part; the delay estimate below is filled in even when the
    // channel has no sync information.
    info.valid = true;
    info.channel = *channel;
  }
  info.receive_delay_estimate_ms = channel_proxy_->ReceiveDelayEstimate();
  return info;
}

bool AudioReceiveStream::DeliverRtcp(const uint8_t* packet, size_t length) {
  return channel_proxy_->OnRtcpPacket(packet, length);
}

// Links this channel to the send stream's channel, or undoes the link when given null. The stream
// pointer is kept but not owned.
void AudioReceiveStream::AssociateSendStream(const AudioSendStream* send_stream) {
  if (send_stream) {
    channel_proxy_->LinkSendChannel(send_stream->channel_proxy());
  } else {
    channel_proxy_->UnlinkSendChannel();
  }
  associated_send_stream_ = send_stream;
}

void AudioReceiveStream::RequestAction() {
  {
    rtc::CritScope lock(&stats_lock_);
    // The counter lives in the stored snapshot, which is why GetStats() carries it over. The inner
    // scope releases the lock before the channel is called.
    ++last_stats_.request_count;
  }
  channel_proxy_->SetJitterBufferSwitch(1);
}

}  // namespace webrtc::internal
