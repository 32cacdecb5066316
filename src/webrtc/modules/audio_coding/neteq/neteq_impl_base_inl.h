// Member definitions of NetEqImplT; included only by each generation's
// neteq_impl.cpp, which instantiates the template.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_IMPL_BASE_INL_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_IMPL_BASE_INL_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "common_audio/channel_remix.h"
#include "common_audio/signal_processing/signal_processing_library.h"
#include "commons/diag/trace_event.h"
#include "webrtc/modules/audio_coding/neteq/neteq_impl_base.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq_shared {

namespace neteq_impl_detail {

// Per-channel limit in samples: decoded_buffer_ holds this many times the channel count, so stereo
// gets 11520 interleaved values.
inline constexpr size_t kMaxFrameSize = 5760;    // 120 ms at 48 kHz
// Multiplied by fs_mult_, this gives the same 1080 ms of history at every rate: 8640 samples at 8
// kHz, 51840 at 48 kHz.
inline constexpr size_t kSyncBufferPer8k = 8640;  // sync buffer samples per fs_mult
// Two minutes. When packets resume after a remote pause and the last insertion is further back
// than this, generation 0 flushes what is still buffered instead of playing it.
inline constexpr int64_t kPauseFlushGapMs = 120000;
// Length of the arrival history behind the smoothed packet rate. DetermineDropBuffer divides by a
// literal 3000 ms, so the two values have to change together.
inline constexpr int64_t kReceiveWindowMs = 3000;
// The delay setters that check this bound refuse a larger request instead of clamping it.
inline constexpr int kMaxDelayMs = 10000;
// NewTimestamp turns this span into RTP ticks at the current rate, for example 48000 ticks at 16
// kHz.
inline constexpr int kTimestampSetMs = 3000;
// Generation 0's trace names: the operations' signature texts.
inline constexpr char kInsertPacketTraceName[] =
    "int webrtc::NetEqImpl::InsertPacket(const webrtc::RTPHeader &, std::span<const uint8_t>, "
    "uint32_t)";
inline constexpr char kInsertPacketInternalTraceName[] =
    "int webrtc::NetEqImpl::InsertPacketInternal(const webrtc::RTPHeader &, "
    "std::span<const uint8_t>, uint32_t)";

// Wrap-aware "a is later than b": the unsigned difference is read as signed, so a = 5 and b =
// 0xFFFFFFFB differ by 10 and a counts as later. At a distance of exactly half the range both
// directions would look alike, so the numerically larger value wins; without that tie-break the
// comparison would not be usable as a set order.
inline bool TimestampAfter(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  return d == 0x80000000u ? a > b : (d != 0 && static_cast<int32_t>(d) > 0);
}
// Less-than for timestamp_set_: the older timestamp sorts first, so begin() is the oldest and
// rbegin() the newest even across a wrap. The order is only consistent while the members lie
// within half the 32-bit range of each other, and NewTimestamp trims the set to a few seconds.
inline bool TimestampSetOrder(uint32_t a, uint32_t b) { return TimestampAfter(b, a); }

}  // namespace neteq_impl_detail

// ---------------------------------------------------------------------------
// Construction

template <class Gen>
NetEqImplT<Gen>::Dependencies::Dependencies(
    const NetEq::Config& config, Clock* clock,
    const std::shared_ptr<AudioDecoderFactory>& decoder_factory,
    const typename Gen::ControllerFactory* controller_factory)
    : clock(clock), tick_timer(std::make_unique<TickTimer>()) {
  // The tick timer already exists here because the initializer list creates it; several objects
  // below keep a raw pointer to it. Generation 0 fills the filter, peak detector and delay manager
  // and leaves controller null, while the other branch does the reverse.
  if constexpr (kGen0) {
    (void)controller_factory;
    stats = std::make_unique<StatisticsCalculator>();
    buffer_level_filter = std::make_unique<neteq0::BufferLevelFilter>();
    decoder_database = std::make_unique<DecoderDatabase>(decoder_factory, config.codec_pair_id);
    delay_peak_detector = std::make_unique<neteq0::DelayPeakDetector>(tick_timer.get());
    // The delay manager receives the raw pointer of the peak detector, so the detector has to be
    // created first and has to live as long as the manager.
    delay_manager = std::make_unique<neteq0::DelayManager>(
        config.max_packets_in_buffer, delay_peak_detector.get(), tick_timer.get());
    dtmf_buffer = std::make_unique<DtmfBuffer>(config.sample_rate_hz);
    dtmf_tone_generator = std::make_unique<DtmfToneGenerator>();
    packet_buffer = std::make_unique<PacketBuffer>(config.max_packets_in_buffer, tick_timer.get());
  } else {
    stats = std::make_unique<StatisticsCalculator>();
    decoder_database = std::make_unique<DecoderDatabase>(decoder_factory, config.codec_pair_id);
    dtmf_buffer = std::make_unique<DtmfBuffer>(config.sample_rate_hz);
    dtmf_tone_generator = std::make_unique<DtmfToneGenerator>();
    packet_buffer = std::make_unique<PacketBuffer>(config.max_packets_in_buffer, tick_timer.get());
    neteq1::NetEqController::Config controller_config;
    // The configuration flag is phrased as a prohibition, the controller's as a permission, hence
    // the negation.
    controller_config.allow_time_stretching = !config.for_test_no_time_stretching;
    controller_config.max_packets_in_buffer = static_cast<int>(config.max_packets_in_buffer);
    controller_config.base_min_delay_ms = config.min_delay_ms;
    controller_config.tick_timer = tick_timer.get();
    // The factory is dereferenced without a check, so a caller of this generation has to pass a
    // non-null one.
    controller = controller_factory->CreateNetEqController(controller_config);
  }
  red_payload_splitter = std::make_unique<typename Gen::RedPayloadSplitter>();
  // The scaler is given a reference to the database object itself. Moving the owning pointer into
  // NetEqImplT later does not move that object, so the reference stays valid.
  timestamp_scaler = std::make_unique<TimestampScaler>(*decoder_database);
  accelerate_factory = std::make_unique<typename Gen::AccelerateFactory>();
  expand_factory = std::make_unique<typename Gen::ExpandFactory>();
  preemptive_expand_factory = std::make_unique<typename Gen::PreemptiveExpandFactory>();
}

// Defined here and not in the class so that the owned types are complete where their destructors
// are needed.
template <class Gen>
NetEqImplT<Gen>::Dependencies::~Dependencies() = default;

// Takes over the components in deps, applies the configuration and, if create_components is set,
// builds the objects that depend on rate and channels. With create_components false there is no
// sync buffer or expand object yet, and most methods dereference them, so SetSampleRateAndChannels
// has to run before the instance is used.
template <class Gen>
NetEqImplT<Gen>::NetEqImplT(const NetEq::Config& config, Dependencies&& deps,
                            bool create_components)
    : config_(config),
      clock_(deps.clock),
      tick_timer_(std::move(deps.tick_timer)),
      stats_(std::move(deps.stats)),
      buffer_level_filter_(std::move(deps.buffer_level_filter)),
      decoder_database_(std::move(deps.decoder_database)),
      delay_peak_detector_(std::move(deps.delay_peak_detector)),
      delay_manager_(std::move(deps.delay_manager)),
      dtmf_buffer_(std::move(deps.dtmf_buffer)),
      dtmf_tone_generator_(std::move(deps.dtmf_tone_generator)),
      packet_buffer_(std::move(deps.packet_buffer)),
      controller_(std::move(deps.controller)),
      red_payload_splitter_(std::move(deps.red_payload_splitter)),
      timestamp_scaler_(std::move(deps.timestamp_scaler)),
      vad_(std::make_unique<PostDecodeVad>()),
      expand_factory_(std::move(deps.expand_factory)),
      accelerate_factory_(std::move(deps.accelerate_factory)),
      preemptive_expand_factory_(std::move(deps.preemptive_expand_factory)),
      expand_uma_logger_("WebRTC.Audio.ExpandRatePercent", 10, tick_timer_.get()),
      speech_expand_uma_logger_("WebRTC.Audio.SpeechExpandRatePercent", 10, tick_timer_.get()),
      tracker_(config.aqm_voice_threshold),
      decoded_buffer_(neteq_impl_detail::kMaxFrameSize),
      enable_fast_accelerate_(config.enable_fast_accelerate),
      enable_muted_state_(config.enable_muted_state),
      no_time_stretching_(config.for_test_no_time_stretching),
      timestamp_set_(&neteq_impl_detail::TimestampSetOrder) {
  // The signal processing reaches its kernels through pointers set once.
  WebRtcSpl_Init();
  if constexpr (kGen0) {
    // Target of the stereo downmix that generation 0 feeds to the voice activity detector; one
    // full-length channel is enough because the downmix halves the sample count.
    mono_buffer_.resize(neteq_impl_detail::kMaxFrameSize);
    // prebuffer_current_ is the working copy of the setting. Stable playout forces it to true, and
    // RestoreStablePlayoutParameters reads the configured value again.
    prebuffer_current_ = config.prebuffer != 0;
    stable_playout_ = config.enable_stable_playout != 0;
    RTC_LOG(Warning, "NetEq config: ", config.ToString());
  } else {
    RTC_LOG(Info, "NetEq config: ", config.ToString());
  }
  int fs = config.sample_rate_hz;
  // fs_mult_ is fs / 8000, and the frame and block lengths are multiples of it. These four rates
  // give 1, 2, 4 and 6; anything else falls back to 8000 with a logged error, not a failed
  // construction.
  if (fs != 8000 && fs != 16000 && fs != 32000 && fs != 48000) {
    RTC_LOG(Error, "Sample rate ", fs, " Hz not supported. Changing to 8000 Hz.");
    fs = 8000;
  }
  if constexpr (kGen0) {
    delay_manager_->SetMaximumDelay(config.max_delay_ms);
    delay_manager_->SetMaximumTargetDelay(static_cast<int>(config.max_target_delay_ms));
    delay_manager_->set_target_level_optimization(config.target_level_optimization);
    delay_manager_->SetLimitProbability(config.limit_probability);
    delay_manager_->SetLowerLimitProbability(config.lower_limit_probability);
    delay_manager_->set_outlier_detector(config.outlier_detector);
    delay_manager_->EnableExpiredPeakDetector(config.enable_expired_peak_detector != 0);
    delay_manager_->EnablePeakDetector(config.enable_peak_detector != 0);
    delay_manager_->SetArrivalFilterConfig(config.filter_target_loss, config.max_filter_window,
                                           config.max_exceed_time_ms,
                                           static_cast<int>(config.max_filter_dup_num));
    delay_manager_->set_individuality_delay(config.enable_individuality_delay != 0);
    delay_manager_->set_voice_volume_level(config.enable_voice_volume_level != 0);
    // The configuration carries fractions as scaled integers, and they are converted back here: a
    // trend threshold of 2500 becomes 0.25 (divided by 10000) and a quantile of 95 becomes 0.95
    // (divided by 100).
    neteq0::BurstJitterConfig burst;
    burst.enable_improve_burst = config.enable_improve_burst != 0;
    const auto& lo = config.low_latency_burst;
    burst.low_latency_burst_control_window_ms = lo.control_window_ms;
    burst.low_latency_burst_control_platform_ms = lo.control_platform_ms;
    burst.low_latency_burst_peak_num_threshold = lo.peak_num_threshold;
    burst.low_latency_burst_trend_threshold = static_cast<float>(lo.trend_threshold) / 10000.0f;
    burst.low_latency_burst_peak_trend_increased_threshold =
        static_cast<float>(lo.peak_trend_increased_threshold) / 10000.0f;
    burst.low_latency_burst_overuse_limited_quantile =
        static_cast<float>(lo.overuse_limited_quantile) / 100.0f;
    burst.low_latency_burst_comb_window_second = lo.comb_window_second;
    burst.low_latency_burst_max_jitter_limit_ms = lo.max_jitter_limit_ms;
    // The second profile goes through the same scaling as the first, so a new field has to be
    // added to both blocks with the same divisor.
    const auto& hi = config.high_latency_burst;
    burst.high_latency_burst_control_window_ms = hi.control_window_ms;
    burst.high_latency_burst_control_platform_ms = hi.control_platform_ms;
    burst.high_latency_burst_peak_num_threshold = hi.peak_num_threshold;
    burst.high_latency_burst_trend_threshold = static_cast<float>(hi.trend_threshold) / 10000.0f;
    burst.high_latency_burst_peak_trend_increased_threshold =
        static_cast<float>(hi.peak_trend_increased_threshold) / 10000.0f;
    burst.high_latency_burst_overuse_limited_quantile =
        static_cast<float>(hi.overuse_limited_quantile) / 100.0f;
    burst.high_latency_burst_comb_window_second = hi.comb_window_second;
    burst.high_latency_burst_max_jitter_limit_ms = hi.max_jitter_limit_ms;
    delay_manager_->SetBurstJitterConfig(burst);
    RTC_LOG(Info, "NetEqImpl", ": ", " acceleration percent:", config.acceleration_percent,
            " deceleration percent:", config.deceleration_percent);
    // The factor is the complement of the percentage: 30 gives 70, and 0 gives 100 and also
    // disables the operation. A value above 100 is ignored and leaves the member defaults in
    // place.
    if (config.acceleration_percent <= 100) {
      accelerate_factor_ = 100 - config.acceleration_percent;
      acceleration_disabled_ = config.acceleration_percent == 0;
    }
    if (config.deceleration_percent <= 100) {
      deceleration_factor_ = 100 - config.deceleration_percent;
      deceleration_disabled_ = config.deceleration_percent == 0;
    }
    // Both values have to be valid together; otherwise the freeze parameters keep their defaults.
    if (config.freeze_m >= 1 && config.freeze_n >= 0) {
      stats_->SetFreezeParameters(config.freeze_m, config.freeze_n);
    }
    if (config.targetlevel_offset_ms > 0) {
      delay_manager_->set_targetlevel_offset_ms(config.targetlevel_offset_ms);
    }
    // This has to come after the general delay manager setup, because it overrides the target
    // offset, the lower limit probability, the peak detector and the packet limit set above.
    if (stable_playout_) {
      ApplyStablePlayoutParameters();
      RTC_LOG(Info, "NetEqImpl", ": ", " ntp drop window:", config.drop_window_threshold_ms,
              " drop distance:", config.drop_distance_threshold_ms,
              " prebuffer window:", config.prebuffer_window_threshold_ms,
              " prebuffer distance:", config.prebuffer_distance_threshold_ms,
              " max pre delay:", config.prebuffer_max_delay);
    }
  } else {
    // This generation counts freezes in tracker_, whereas generation 0 hands the same parameters
    // to stats_.
    if (config.freeze_m >= 1 && config.freeze_n >= 0) {
      tracker_.SetFreezeParameters(config.freeze_m, config.freeze_n);
    }
    controller_->SetMaximumDelay(config.max_delay_ms);
    // The second argument is the length of one 10 ms block, for example 480 samples at 48 kHz.
    controller_->SetSampleRate(fs, static_cast<size_t>(fs / 100));
  }
  fs_hz_ = fs;
  fs_mult_ = fs / 8000;
  last_output_sample_rate_hz_ = fs;
  output_size_samples_ = static_cast<size_t>(80 * fs_mult_);
  // Starting guess until a frame has been decoded: 30 ms for generation 0 and 20 ms otherwise. It
  // survives only when create_components is false, since SetSampleRateAndChannels sets 30 ms for
  // both.
  decoder_frame_length_ = static_cast<size_t>((kGen0 ? 240 : 160) * fs_mult_);
  if (create_components) SetSampleRateAndChannels(fs, 1);
  // Enabled last, after SetSampleRateAndChannels has initialized the detector.
  if (config.enable_post_decode_vad) vad_->Enable();
}

template <class Gen>
NetEqImplT<Gen>::~NetEqImplT() = default;

// Builds the concealment and merge objects. Both keep raw pointers to the sync buffer, and merge_
// also to expand_, so this has to run after sync_buffer_ and background_noise_ were replaced and
// before anything uses the old pair again.
template <class Gen>
void NetEqImplT<Gen>::CreateExpandAndMerge(int fs_hz, size_t channels) {
  expand_ = expand_factory_->Create(background_noise_.get(), sync_buffer_.get(), &random_vector_,
                                    stats_.get(), fs_hz, channels);
  merge_ = std::make_unique<Merge>(fs_hz, channels, expand_.get(), sync_buffer_.get());
}

// Only generation 0 has a DecisionLogic. It is created once and keeps raw pointers to components
// that live as long as this object, so it survives later rate changes.
template <class Gen>
void NetEqImplT<Gen>::CreateDecisionLogic() {
  if constexpr (kGen0) {
    decision_logic_ = neteq0::DecisionLogic::Create(
        fs_hz_, output_size_samples_, no_time_stretching_, decoder_database_.get(),
        packet_buffer_.get(), delay_manager_.get(), buffer_level_filter_.get(), tick_timer_.get());
  }
}

// Rebuilds whatever depends on the rate or channel count. Decoded audio still in the sync buffer
// is lost, so callers compare rate and channels first and call this only on a change. fs_hz should
// be a multiple of 8000, because the lengths are derived through an integer division.
template <class Gen>
void NetEqImplT<Gen>::SetSampleRateAndChannels(int fs_hz, size_t channels) {
  RTC_LOG(Verbose, "SetSampleRateAndChannels ", fs_hz, " ", channels);
  // Must use the old fs_hz_, because the expand event being closed was counted in samples of the
  // old rate; the next line overwrites it.
  if constexpr (!kGen0) stats_->EndExpandEvent(fs_hz_);
  fs_hz_ = fs_hz;
  fs_mult_ = fs_hz / 8000;
  // 80 samples per 8 kHz step is one 10 ms block: 160 at 16 kHz, 480 at 48 kHz, counted per
  // channel.
  output_size_samples_ = static_cast<size_t>(80 * fs_mult_);
  // Assume 30 ms until DecodeLoop learns the real frame length from a decoded frame.
  decoder_frame_length_ = static_cast<size_t>(240 * fs_mult_);
  // The previous mode describes audio that is thrown away below, so the next operation starts as
  // if normal playout had preceded it.
  last_mode_ = Modes::kModeNormal;
  if (ComfortNoiseDecoder* cng = decoder_database_->GetActiveCngDecoder()) cng->Reset();
  if constexpr (kGen0) {
    vad_->Init(fs_hz);
  } else {
    vad_->Init();
  }
  algorithm_buffer_ = std::make_unique<AudioMultiVector>(channels);
  // The new buffer replaces the one that expand_, merge_ and comfort_noise_ point to. These are
  // all recreated further down in this call, and nothing may process audio in between.
  sync_buffer_ = std::make_unique<SyncBuffer>(
      channels, neteq_impl_detail::kSyncBufferPer8k * static_cast<size_t>(fs_mult_));
  background_noise_ = std::make_unique<BackgroundNoise>(channels);
  random_vector_.Reset();
  CreateExpandAndMerge(fs_hz, channels);
  // Leaves exactly overlap_length() samples ahead of the read position. The rest of the code
  // subtracts that overlap from FutureLength(), so the playable amount starts at zero.
  sync_buffer_->set_next_index(sync_buffer_->Size() - expand_->overlap_length());
  if constexpr (kGen0) {
    // These take expand_ or its overlap length, so they follow CreateExpandAndMerge. Their old
    // versions still referred to the destroyed expand object.
    normal_ = std::make_unique<Normal>(fs_hz, decoder_database_.get(), background_noise_.get(),
                                       expand_.get());
    accelerate_ = accelerate_factory_->Create(fs_hz, channels, *background_noise_,
                                              accelerate_factor_);
    preemptive_expand_ = preemptive_expand_factory_->Create(
        fs_hz, channels, *background_noise_, expand_->overlap_length(), deceleration_factor_);
  } else {
    normal_ = std::make_unique<Normal>(fs_hz, decoder_database_.get(), background_noise_.get(),
                                       expand_.get(), stats_.get());
    accelerate_ = accelerate_factory_->Create(fs_hz, channels, *background_noise_);
    preemptive_expand_ = preemptive_expand_factory_->Create(fs_hz, channels, *background_noise_,
                                                            expand_->overlap_length());
  }
  comfort_noise_ =
      std::make_unique<ComfortNoise>(fs_hz, decoder_database_.get(), sync_buffer_.get());
  // The buffer only grows. Going from stereo back to mono keeps the larger capacity, which
  // DecodeLoop then uses as its limit.
  if (decoded_buffer_.size() < neteq_impl_detail::kMaxFrameSize * channels) {
    decoded_buffer_.resize(neteq_impl_detail::kMaxFrameSize * channels);
  }
  // Scratch space for interleaved audio in DoExpand and DoConcealmentMode. It is at least as large
  // as the decode buffer, so a concealment frame or a 5 ms fade fits for every channel.
  scratch_.assign(std::max<size_t>(decoded_buffer_.size(), 240 * 6 * channels), 0);
  if constexpr (kGen0) {
    // An existing DecisionLogic is kept with its state and only told the new rate.
    if (!decision_logic_) CreateDecisionLogic();
    decision_logic_->SetSampleRate(fs_hz_, output_size_samples_);
    // The bitrate sums count samples of the old format; mixing them with the new rate and channel
    // count would distort the next estimate.
    bitrate_samples_ = bitrate_bytes_ = audible_samples_ = audible_bytes_ = 0;
  } else {
    // This generation cannot make a decision without a controller, so a missing one stops here and
    // not at a later null dereference.
    RTC_CHECK(controller_, "Unexpectedly found no NetEqController");
    controller_->SetSampleRate(fs_hz_, output_size_samples_);
  }
}

// ---------------------------------------------------------------------------
// Insertion

template <class Gen>
int NetEqImplT<Gen>::InsertPacket(const RTPHeader& rtp_header, std::span<const uint8_t> payload,
                                  uint32_t receive_timestamp) {
  // Both branches take the lock, update the arrival tracker and hand over to InsertPacketInternal,
  // whose detailed error codes are reduced to 0 or -1 for the caller.
  if constexpr (kGen0) {
    if (zorva::commons::TraceEventRing::isEnabled(zorva::commons::kTraceWebrtc)) {
      zorva::commons::TraceEventRing::addEvent(
          zorva::commons::kTraceWebrtc, neteq_impl_detail::kInsertPacketTraceName, 'B',
          "receive_timestamp", receive_timestamp, nullptr, 0, 1);
    }
    rtc::CritScope lock(&crit_);
    const int64_t now_ms = clock_->TimeInMilliseconds();
    tracker_.UpdateArrival(rtp_header.timestamp, playout_timestamp_, fs_hz_, now_ms,
                           consecutive_internal_cng_);
    // remote_pause_state_ runs 0 (pause requested), 1 (faded to silence), 2 (packets are back,
    // fade-in due), 3 (playing). The first packet seen in state 0 or 1 moves it to 2 and starts
    // the statistics afresh, so the pause does not count as loss.
    if (remote_pause_state_ < 2) {
      stats_->Reset();
      remote_pause_state_ = 2;
      // After a gap of, say, 130 seconds the buffered remains are flushed; after 60 seconds they
      // are kept. No flush happens if no packet was ever inserted.
      if (last_insert_ms_ && now_ms - *last_insert_ms_ > neteq_impl_detail::kPauseFlushGapMs) {
        // The variant without locking is used because crit_ is already held.
        FlushBuffersLocked();
      }
    }
    // Updated only after the gap test, which needs the time of the previous packet.
    last_insert_ms_ = now_ms;
    return InsertPacketInternal(rtp_header, payload, receive_timestamp) == 0 ? 0 : -1;
  } else {
    const int64_t now_ms = clock_->TimeInMilliseconds();
    rtc::CritScope lock(&crit_);
    tracker_.UpdateArrival(rtp_header.timestamp, playout_timestamp_, fs_hz_, now_ms, 0);
    // Set by SetRemotePaused. The reset waits for the next packet, so the whole silent period is
    // left out of the statistics.
    if (reset_stats_on_insert_) {
      stats_->Reset();
      reset_stats_on_insert_ = false;
    }
    return InsertPacketInternal(rtp_header, payload, receive_timestamp) == 0 ? 0 : -1;
  }
}

// Tells whether a timestamp is seen for the first time within the recent window and remembers it.
// Duplicates, such as redundant copies of a frame, return false and thus do not count as arrivals.
template <class Gen>
bool NetEqImplT<Gen>::NewTimestamp(uint32_t timestamp) {
  if (timestamp_set_.contains(timestamp)) return false;
  // The node evicted last is reused when there is one, so in steady state an insertion needs no
  // allocation.
  if (timestamp_spare_node_.empty()) {
    timestamp_set_.insert(timestamp);
  } else {
    timestamp_spare_node_.value() = timestamp;
    timestamp_set_.insert(std::move(timestamp_spare_node_));
  }
  // Window length in RTP ticks: 3000 ms times fs_hz_ / 1000, so 48000 at 16 kHz.
  const uint32_t window =
      static_cast<uint32_t>(neteq_impl_detail::kTimestampSetMs) * static_cast<uint32_t>(fs_hz_ / 1000);
  // At least one entry stays, so begin() and rbegin() remain valid.
  while (timestamp_set_.size() > 1) {
    const uint32_t oldest = *timestamp_set_.begin();
    const uint32_t newest = *timestamp_set_.rbegin();
    // Keeps the span strictly below the window: at 16 kHz with oldest 0 and newest 48000 the sum
    // is not after the newest, and the oldest is evicted; with newest 47999 the loop ends.
    if (neteq_impl_detail::TimestampAfter(oldest + window, newest)) break;
    // The node of the oldest goes to the next new timestamp.
    timestamp_spare_node_ = timestamp_set_.extract(timestamp_set_.begin());
  }
  return true;
}

// Requires crit_ to be held. The packet is copied, its timestamp translated, split if it carries
// redundancy, stripped of DTMF events, parsed into frames and stored; only then are the delay
// estimators updated. An early error return leaves first_packet_ set, so the next packet repeats
// the full reset.
template <class Gen>
int NetEqImplT<Gen>::InsertPacketInternal(const RTPHeader& rtp_header,
                                          std::span<const uint8_t> payload,
                                          uint32_t receive_timestamp) {
  // Optional because only generation 0 traces this call; when engaged, the event spans the
  // function up to whichever return is taken.
  std::optional<zorva::commons::ScopedTraceEvent> trace;
  if constexpr (kGen0) {
    trace.emplace(zorva::commons::kTraceWebrtc, neteq_impl_detail::kInsertPacketInternalTraceName,
                  "receive_timestamp", receive_timestamp);
  }
  // Later steps read payload[0], so an empty payload has to be refused here.
  if (payload.empty()) {
    RTC_LOG(Error, "InsertPacketInternal", ": ", "payload is empty");
    return kInvalidPointer;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  if constexpr (!kGen0) stats_->JitterBufferPacketsReceived(1);

  // Generation 0 drops the second copy of a payload-type-80 half.
  if constexpr (kGen0) {
    // A one-byte payload is accepted and ignored. The other payloads are checked against a table
    // of recent timestamps, so a repeated half returns success without being stored again.
    if (rtp_header.payloadType == 80) {
      if (payload.size() == 1) return kNoError;
      // Allocated on the first packet of this type, so streams without it do not carry the 4 KB
      // table.
      if (!pt80_timestamps_) {
        pt80_timestamps_ = std::make_unique<std::array<uint32_t, 1024>>();
        pt80_timestamps_->fill(0);
      }
      // Two tables of 512 entries, chosen by the top bit of the first byte, so the two halves of
      // one timestamp do not displace each other. Timestamp 1280 maps to slot 2, or to slot 514
      // with the bit set.
      const size_t index =
          (rtp_header.timestamp / 640) % 512 + ((payload[0] & 0x80) != 0 ? 512 : 0);
      uint32_t& entry = (*pt80_timestamps_)[index];
      // The whole timestamp is compared, so two timestamps that share a slot are not mistaken for
      // duplicates; the newer simply overwrites. Directly after a flush nothing is dropped,
      // because the earlier copy is gone from the buffer.
      if (entry == rtp_header.timestamp && !first_packet_) return kNoError;
      entry = rtp_header.timestamp;
    }
  }

  PacketList packet_list;
  {
    // Filled in place: a spare node's payload storage takes the copy.
    Packet& packet = packet_buffer_->AppendSpareNode(&packet_list);
    packet.payload_type = rtp_header.payloadType;
    packet.sequence_number = rtp_header.sequenceNumber;
    packet.timestamp = rtp_header.timestamp;
    // Holds the size as received, without the two bytes prepended below; DecodeLoop uses it for
    // the bitrate sums.
    packet.payload_size = static_cast<int>(payload.size());
    // Prepends two bytes: the low byte of the length, then the same value if the top bit of the
    // payload is set, else 0. A 60-byte payload thus starts with 60, 60 or with 60, 0.
    if (kGen0 && rtp_header.payloadType == 80) {
      const uint8_t length = static_cast<uint8_t>(payload.size() & 0xFF);
      const uint8_t flagged = (payload[0] & 0x80) != 0 ? length : 0;
      packet.payload.SetSize(payload.size() + 2);
      packet.payload.data()[0] = length;
      packet.payload.data()[1] = flagged;
      std::memcpy(packet.payload.data() + 2, payload.data(), payload.size());
    } else {
      packet.payload.SetSize(payload.size());
      std::memcpy(packet.payload.data(), payload.data(), payload.size());
    }
    if constexpr (!kGen0) {
      std::optional<uint8_t> level;
      if (rtp_header.extension.hasAudioLevel) level = rtp_header.extension.audioLevel;
      // The CSRC count comes from the packet header, so it is capped at the array size before the
      // range is copied.
      std::vector<uint32_t> csrcs(rtp_header.arrOfCSRCs,
                                  rtp_header.arrOfCSRCs +
                                      std::min<size_t>(rtp_header.numCSRCs, RTPHeader::kMaxCsrcs));
      packet.packet_info = RtpPacketArrivalInfo(rtp_header.ssrc, std::move(csrcs),
                                                rtp_header.timestamp, level, std::nullopt, now_ms);
    }
  }

  bool update_sample_rate_and_channels = false;
  // A full reset happens on the first packet after construction or a flush. Generation 0 also
  // resets when the SSRC changes, since sequence numbers and timestamps of another source are
  // unrelated.
  const bool reset = first_packet_ || (kGen0 && (!ssrc_ || *ssrc_ != rtp_header.ssrc));
  // Has to precede ToInternal, which would otherwise translate the new stream relative to the old
  // one.
  if (reset) timestamp_scaler_->Reset();
  // For a redundancy packet the translation waits until after the split, because the scaling
  // depends on the payload type of each contained block.
  if (!decoder_database_->IsRed(rtp_header.payloadType)) {
    timestamp_scaler_->ToInternal(&packet_list);
  }
  // Provisional values; a redundancy packet replaces them once its primary block is at the front
  // of the list.
  uint32_t main_timestamp = packet_list.front().timestamp;
  uint16_t main_sequence_number = packet_list.front().sequence_number;
  uint8_t main_payload_type = packet_list.front().payload_type;

  // Drops everything that belongs to the previous stream and moves the timeline to this packet.
  // Rate and channels are looked up later, when the packet is in the buffer.
  if (reset) {
    if constexpr (kGen0) {
      rtcp_.Init(rtp_header.sequenceNumber);
      packet_buffer_->Flush();
      ssrc_ = rtp_header.ssrc;
      // A new stream has to fill the buffer again before playout starts.
      prebuffer_done_ = false;
      prebuffer_state_ = 0;
      prebuffer_start_packets_ = 0;
      prebuffer_stopwatch_.reset();
      // Old timestamps could reject frames of the new stream as duplicates or break the ordering
      // of the set.
      timestamp_set_.clear();
    } else {
      packet_buffer_->Flush(stats_.get());
    }
    dtmf_buffer_->Flush();
    // The end is moved by the difference. Unsigned arithmetic wraps, so a new timestamp that is
    // lower than the old one is reached just as well.
    sync_buffer_->IncreaseEndTimestamp(main_timestamp - timestamp_);
    timestamp_ = main_timestamp;
    update_sample_rate_and_channels = true;
  }
  if constexpr (kGen0) {
    rtcp_.Update(rtp_header.sequenceNumber, rtp_header.timestamp, receive_timestamp);
  }
  // The reset has to come before the update, or the jump to the new sequence number would look
  // like a run of lost packets.
  if (nack_enabled_) {
    if (reset) nack_->Reset();
    nack_->UpdateLastReceivedPacket(rtp_header.sequenceNumber, rtp_header.timestamp);
  }

  // CheckRedPayloads may remove blocks, so the list is tested for emptiness afterwards; the
  // front() calls below rely on at least one packet.
  if (decoder_database_->IsRed(rtp_header.payloadType)) {
    if (!red_payload_splitter_->SplitRed(&packet_list)) return kRedundancySplitError;
    red_payload_splitter_->CheckRedPayloads(&packet_list, *decoder_database_);
    if (packet_list.empty()) return kRedundancySplitError;
  }
  // One unknown payload type rejects the whole packet, including its valid blocks.
  if (decoder_database_->CheckPayloadTypes(packet_list) != DecoderDatabaseBase::kOK) {
    return kUnknownRtpPayloadType;
  }
  // Now that every block has its own payload type, timestamps are translated and the main values
  // are taken from the front packet.
  if (decoder_database_->IsRed(rtp_header.payloadType)) {
    timestamp_scaler_->ToInternal(&packet_list);
    main_timestamp = packet_list.front().timestamp;
    main_sequence_number = packet_list.front().sequence_number;
    main_payload_type = packet_list.front().payload_type;
  }

  // Telephone events go to their own buffer and leave the list, so the audio parser never sees
  // them. A malformed event ends the call with an error, although events handled before it stay
  // inserted.
  for (auto it = packet_list.begin(); it != packet_list.end();) {
    if (!decoder_database_->IsDtmf(it->payload_type)) {
      ++it;
      continue;
    }
    DtmfEvent event;
    if (DtmfBuffer::ParseEvent(it->timestamp, it->payload.data(), it->payload.size(), &event) !=
        DtmfBuffer::kOK) {
      return kDtmfParsingError;
    }
    if (dtmf_buffer_->InsertEvent(event) != DtmfBuffer::kOK) return kDtmfInsertError;
    it = packet_list.erase(it);
  }

  // The list may be empty now if the packet held only events. Comfort noise is left out because it
  // has no speech decoder to notify.
  if (!packet_list.empty() && !decoder_database_->IsComfortNoise(main_payload_type)) {
    AudioDecoder* main_decoder = decoder_database_->GetDecoder(main_payload_type);
    if (main_decoder == nullptr) {
      RTC_LOG(Warning, "find decoder fail: ", static_cast<int>(main_payload_type));
      return kUnknownRtpPayloadType;
    }
    // The decoder is shown the packet as it arrived, with the raw payload and the RTP timestamp
    // before translation.
    main_decoder->IncomingPacket(payload.data(), payload.size(), rtp_header.sequenceNumber,
                                 rtp_header.timestamp, receive_timestamp);
  }

  PacketList parsed_packet_list;
  // Whether a frame of this packet is a DTX frame.
  bool parsed_dtx = false;
  // Each round takes the front packet: comfort noise moves over unchanged, other payloads are
  // parsed into one or more frames, and a packet without frames is dropped. Every path removes the
  // front or returns, so the loop ends.
  while (!packet_list.empty()) {
    Packet& packet = packet_list.front();
    const DecoderInfo* info = decoder_database_->GetDecoderInfo(packet.payload_type);
    if (!info) {
      RTC_LOG(Warning, "SplitAudio unknown payload type");
      return kUnknownRtpPayloadType;
    }
    if (info->IsComfortNoise()) {
      parsed_packet_list.splice(parsed_packet_list.end(), packet_list, packet_list.begin());
      continue;
    }
    AudioDecoder* decoder = info->GetDecoder();
    if (!decoder) {
      RTC_LOG(Warning, "SplitAudio unknown payload type");
      return kUnknownRtpPayloadType;
    }
    rtc::Buffer copy;
    // Taken before the payload is handed to the parser, so the bytes can be put back on each
    // resulting packet of this type.
    if (kGen0 && packet.payload_type == 80) copy = rtc::Buffer(packet.payload.data(), packet.payload.size());
    AudioDecoder::ParseScratch& scratch = packet_buffer_->parse_scratch();
    scratch.results.clear();
    decoder->ParsePayloadInto(packet.payload, packet.timestamp, scratch);
    // Saved as a copy because the first result overwrites packet.priority, while later results
    // still need the original redundancy level.
    const Packet::Priority original_priority = packet.priority;
    bool first = true;
    for (auto& result : scratch.results) {
      if (result.frame && result.frame->IsDtxPacket()) parsed_dtx = true;
      // The first frame reuses the existing list node, which is moved over without copying.
      // Further frames get nodes of their own below.
      if (first) {
        packet.timestamp = result.timestamp;
        packet.priority.codec_level = result.priority;
        packet.priority.red_level = original_priority.red_level;
        packet.frame = std::move(result.frame);
        if (kGen0 && packet.payload_type == 80) packet.payload = rtc::Buffer(copy.data(), copy.size());
        parsed_packet_list.splice(parsed_packet_list.end(), packet_list, packet_list.begin());
        first = false;
        continue;
      }
      // List nodes do not move when another is appended, so this reference to the previous packet
      // stays valid while the new one is filled from it.
      const Packet& source = parsed_packet_list.back();
      Packet& extra = packet_buffer_->AppendSpareNode(&parsed_packet_list);
      extra.timestamp = result.timestamp;
      extra.sequence_number = source.sequence_number;
      extra.payload_type = source.payload_type;
      extra.payload_size = source.payload_size;
      extra.priority.codec_level = result.priority;
      extra.priority.red_level = original_priority.red_level;
      extra.packet_info = source.packet_info;
      extra.frame = std::move(result.frame);
      if (kGen0 && extra.payload_type == 80) extra.payload = rtc::Buffer(copy.data(), copy.size());
    }
    scratch.results.clear();
    // first is still true only if the parser returned nothing; the node then goes back to the
    // spare store instead of being freed.
    if (first) packet_buffer_->RecycleFront(&packet_list);  // no frames: the packet is dropped
  }

  // Codec level 0 marks primary frames. The others are redundancy such as forward error correction
  // and are counted as secondary; only primary ones enter the packet length below.
  size_t primary = 0;
  for (const Packet& p : parsed_packet_list) {
    if (p.priority.codec_level == 0) ++primary;
  }
  if (primary < parsed_packet_list.size()) {
    stats_->SecondaryPacketsReceived(parsed_packet_list.size() - primary);
  }

  // Generation 0: arrival windows and the per-timestamp arrival list.
  std::vector<Arrival>& arrivals = arrivals_;
  // A member is reused so that its capacity survives from packet to packet.
  arrivals.clear();
  if constexpr (kGen0) {
    stats_->AddPacketsReceived(parsed_packet_list.size());
    const int64_t t = clock_->TimeInMilliseconds();
    recv_window_3000_.push_back(t);
    // Drops arrivals older than three seconds. The one just added has age 0, so the deque does not
    // run empty here.
    while (!recv_window_3000_.empty() &&
           t - recv_window_3000_.front() > neteq_impl_detail::kReceiveWindowMs) {
      recv_window_3000_.pop_front();
    }
    // These two windows are bounded by count, 30 and 20 arrivals. WindowRate later also trims them
    // by age.
    recv_window_30_.push_back(t);
    if (recv_window_30_.size() > 30) recv_window_30_.pop_front();
    recv_window_20_.push_back(t);
    if (recv_window_20_.size() > 20) recv_window_20_.pop_front();
    // Guards the division below against a frame length of 0.
    const size_t frame_length = std::max<size_t>(decoder_frame_length_, 1);
    for (const Packet& p : parsed_packet_list) {
      if (!NewTimestamp(p.timestamp)) continue;
      // A frame recovered from redundancy has no sequence number of its own, so one is derived
      // from its distance to the main timestamp. With main timestamp 9600, number 1000 and 320
      // samples per frame, a frame at 8960 is 2 steps back and gets 998. The signed cast keeps
      // this right across a wrap.
      const int32_t steps =
          static_cast<int32_t>(main_timestamp - p.timestamp) / static_cast<int32_t>(frame_length);
      // The last field marks a frame as late when timestamp_ has already passed it.
      arrivals.push_back({p.timestamp, static_cast<uint16_t>(main_sequence_number - steps),
                          neteq_impl_detail::TimestampAfter(timestamp_, p.timestamp)});
    }
  }

  bool buffer_flushed = false;
  int ret;
  if constexpr (kGen0) {
    ret = packet_buffer_->InsertPacketList(&parsed_packet_list, *decoder_database_,
                                           &current_rtp_payload_type_,
                                           &current_cng_rtp_payload_type_, stats_.get());
    // A merged packet adds nothing new to the buffer, so the delay statistics below are skipped.
    if (ret == PacketBufferBase::kMerged) return kNoError;
  } else {
    const int target_ms = controller_->TargetLevelMs();
    ret = packet_buffer_->InsertPacketList(&parsed_packet_list, *decoder_database_,
                                           &current_rtp_payload_type_,
                                           &current_cng_rtp_payload_type_, stats_.get(),
                                           decoder_frame_length_,
                                           static_cast<size_t>(last_output_sample_rate_hz_),
                                           target_ms);
  }
  // The buffer overflowed and was emptied before the insertion. Playout cannot continue from the
  // old position, so this is handled like a codec change and GetDecision jumps to the new
  // timestamp.
  if (ret == PacketBufferBase::kFlushed) {
    new_codec_ = true;
    buffer_flushed = true;
    update_sample_rate_and_channels = true;
    if constexpr (kGen0) {
      prebuffer_done_ = false;
      prebuffer_state_ = 0;
    }
  } else if (ret != PacketBufferBase::kOK) {
    return kOtherError;
  }

  // Cleared only now that a packet has really been stored.
  if (first_packet_) {
    first_packet_ = false;
    new_codec_ = true;
  }
  // The rate is taken from the packet that will be played next, which need not be the one just
  // inserted.
  if (update_sample_rate_and_channels && !packet_buffer_->Empty()) {
    const Packet* next = packet_buffer_->PeekNextPacket();
    const DecoderInfo* info = decoder_database_->GetDecoderInfo(next->payload_type);
    if (info) {
      // A comfort noise packet has no speech decoder to ask, so one channel is assumed.
      size_t channels = 1;
      if (!info->IsComfortNoise()) {
        if (AudioDecoder* decoder = info->GetDecoder()) channels = decoder->Channels();
      }
      const int rate = info->SampleRateHz();
      // Rebuilding discards decoded audio, hence the comparison first.
      if (rate != fs_hz_ || channels != algorithm_buffer_->Channels()) {
        SetSampleRateAndChannels(rate, channels);
      }
    }
    // fs_hz_ may have changed just above, and the NACK tracker needs the current rate.
    if (nack_enabled_) nack_->UpdateSampleRate(fs_hz_);
  }

  const bool cng_or_dtmf = decoder_database_->IsComfortNoise(main_payload_type) ||
                           decoder_database_->IsDtmf(main_payload_type);
  if constexpr (kGen0) {
    delay_manager_->LastDecodedWasCngOrDtmf(cng_or_dtmf);
    // At -1 this packet only moves the state to 0 and clears the arrival count, as the interval
    // since the previous packet says nothing about jitter. Real measurements start with the packet
    // after it.
    if (delay_manager_->last_pack_cng_or_dtmf() == -1) {
      delay_manager_->set_last_pack_cng_or_dtmf(0);
      delay_manager_->ResetPacketIatCount();
    } else if (delay_manager_->last_pack_cng_or_dtmf() == 0) {
      if (primary > 0) {
        // Two primary frames of 960 samples at 48 kHz give 1920 samples, that is 40 ms per packet.
        const size_t packet_length = primary * decoder_frame_length_;
        if (packet_length != decision_logic_->packet_length_samples()) {
          decision_logic_->set_packet_length_samples(packet_length);
          const int ms = static_cast<int>(packet_length * 1000 / static_cast<size_t>(fs_hz_));
          delay_manager_->SetPacketAudioLength(ms);
          // Before the first decoded frame decoder_frame_length_ is only a guess, so
          // packet_length_ms_ waits for it. Lengths below 10 ms count as 10.
          if (first_decoded_ && std::max(10, ms) != packet_length_ms_) {
            packet_length_ms_ = std::max(10, ms);
            // The expected rate follows directly from the length: 20 ms per packet means 50
            // packets per second. Starting over from this value avoids a slow drift from the old
            // one.
            smoothed_packet_rate_ = 1000.0f / static_cast<float>(packet_length_ms_);
            if (stable_playout_) RTC_LOG(Info, " packet len changed to:", packet_length_ms_);
          }
        }
      }
      // While a codec change is pending, arrival times would be compared across two unrelated
      // timelines.
      if (!new_codec_) {
        for (const Arrival& a : arrivals) {
          delay_manager_->Update(a.sequence_number, a.timestamp, fs_hz_, a.late, last_audible_);
        }
      }
    }
    decision_logic_->SetBufferFlushed(buffer_flushed);
  } else {
    neteq1::PacketArrivedInfo info;
    info.packet_length_samples = primary * decoder_frame_length_;
    info.main_timestamp = main_timestamp;
    info.main_sequence_number = main_sequence_number;
    info.is_cng_or_dtmf = cng_or_dtmf;
    info.is_dtx = parsed_dtx;
    info.buffer_flush = buffer_flushed;
    // The second argument tells the controller whether its statistics may be updated. A delay is
    // returned only sometimes, and it is raised to at least 0 because the cast to an unsigned type
    // would turn a negative value into a huge one.
    if (auto delay = controller_->PacketArrived(fs_hz_, !new_codec_, info)) {
      stats_->RelativePacketArrivalDelay(static_cast<size_t>(std::max(0, *delay)));
    }
  }
  return kNoError;
}

// Notes a packet that carries no audio. The gap in sequence numbers it causes should not be read
// as loss or jitter by the components told about it here.
template <class Gen>
void NetEqImplT<Gen>::InsertEmptyPacket(const RTPHeader& rtp_header) {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    delay_manager_->RegisterEmptyPacket();
  } else {
    if (nack_enabled_) {
      nack_->UpdateLastReceivedPacket(rtp_header.sequenceNumber, rtp_header.timestamp);
    }
    controller_->RegisterEmptyPacket();
  }
  (void)rtp_header;
}


// ---------------------------------------------------------------------------
// Output

template <class Gen>
uint32_t NetEqImplT<Gen>::ExternalPlayoutTimestamp() const {
  // playout_timestamp_ is kept on the internal timeline, in samples of the output rate; callers
  // expect the RTP timeline of the sender.
  return timestamp_scaler_->ToExternal(playout_timestamp_);
}

template <class Gen>
size_t NetEqImplT<Gen>::CurrentBufferSamples() const {
  // Samples per channel: packets still encoded, estimated from the last frame length, plus decoded
  // audio not yet played, including the overlap reserve.
  return packet_buffer_->NumSamplesInBuffer(decoder_frame_length_) + sync_buffer_->FutureLength();
}

// Only modes in which a stretch was actually carried out count. The two fail modes are left out
// because no duration changed and the sample memory needs no adjustment.
template <class Gen>
bool NetEqImplT<Gen>::IsTimestretchMode(Modes mode) const {
  return mode == Modes::kModeAccelerateSuccess || mode == Modes::kModeAccelerateLowEnergy ||
         mode == Modes::kModePreemptiveExpandSuccess ||
         mode == Modes::kModePreemptiveExpandLowEnergy;
}

// Produces a silent block without touching the sync buffer or a decoder. Playout time still
// advances by one block, so timestamps stay continuous when real audio returns.
template <class Gen>
void NetEqImplT<Gen>::FillMutedFrame(AudioFrame* audio_frame) {
  audio_frame->Reset();
  playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
  audio_frame->sample_rate_hz_ = fs_hz_;
  audio_frame->samples_per_channel_ = output_size_samples_;
  // playout_timestamp_ was already advanced, so one block is subtracted to get the time of the
  // first sample.
  audio_frame->timestamp_ =
      first_packet_ ? 0
                    : ExternalPlayoutTimestamp() - static_cast<uint32_t>(output_size_samples_);
  audio_frame->num_channels_ = sync_buffer_->Channels();
}

// Classifies the last block: 0 speech, 1 concealment, 2 comfort noise, 3 concealment that has
// faded out completely, 4 no voice detected. The mode tests come first because the detector's
// verdict refers to decoded audio, not to generated audio.
template <class Gen>
int NetEqImplT<Gen>::OutputType() const {
  if (last_mode_ == Modes::kModeRfc3389Cng || last_mode_ == Modes::kModeCodecInternalCng) return 2;
  if (last_mode_ == Modes::kModeExpand) return expand_->MuteFactor(0) != 0 ? 1 : 3;
  if (!vad_->running() || vad_->active_speech()) return 0;
  return 4;
}

template <class Gen>
int NetEqImplT<Gen>::GetAudio(AudioFrame* audio_frame, bool* muted, int* sample_rate_hz,
                              std::optional<int> operation_override) {
  // Holds the lock for the whole block. On an internal error it returns before the frame's speech
  // type, the last output rate and the last voice activity are updated.
  rtc::CritScope lock(&crit_);
  bool muted_local = false;
  // The internal functions write through this pointer unconditionally, so a caller that passes
  // null gets a local stand-by variable.
  if (!muted) muted = &muted_local;
  // The operation override is meant for the newer generation and is discarded in generation 0.
  if (GetAudioInternal(audio_frame, muted, kGen0 ? std::nullopt : operation_override) != 0) {
    return kFail;
  }
  switch (OutputType()) {
    case 0:
      audio_frame->speech_type_ = AudioFrame::kNormalSpeech;
      audio_frame->vad_activity_ = AudioFrame::kVadActive;
      break;
    case 1:
      audio_frame->speech_type_ = AudioFrame::kPLC;
      // Concealed audio has no verdict of its own, so the activity of the previous block is
      // carried on.
      audio_frame->vad_activity_ = last_vad_activity_;
      break;
    case 2:
      audio_frame->speech_type_ = AudioFrame::kCNG;
      audio_frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    case 3:
      audio_frame->speech_type_ = AudioFrame::kPLCCNG;
      audio_frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    default:
      audio_frame->speech_type_ = AudioFrame::kNormalSpeech;
      audio_frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
  }
  // With detection off, the values set above are not based on a measurement and are replaced by
  // "unknown".
  if (vad_->enabled()) {
    last_vad_activity_ = audio_frame->vad_activity_;
  } else {
    audio_frame->vad_activity_ = AudioFrame::kVadUnknown;
    last_vad_activity_ = AudioFrame::kVadUnknown;
  }
  last_output_sample_rate_hz_ = audio_frame->sample_rate_hz_;
  if constexpr (kGen0) {
    // Runs last because it needs the final timestamp in the frame.
    MuteByTimestamp(audio_frame);
  } else {
    if (sample_rate_hz) *sample_rate_hz = audio_frame->sample_rate_hz_;
  }
  return kOK;
}

// Produces one 10 ms block: GetDecision picks an operation and extracts packets, Decode fills
// decoded_buffer_, a Do function turns that into algorithm_buffer_, the result is appended to the
// sync buffer and one block is read from it. crit_ must be held.
template <class Gen>
int NetEqImplT<Gen>::GetAudioInternal(AudioFrame* audio_frame, bool* muted,
                                      std::optional<int> override_op) {
  PacketList packet_list;
  DtmfEvent dtmf_event;
  Operations operation;
  bool play_dtmf = false;
  *muted = false;
  // Collected anew for each block; DecodeLoop appends to it.
  last_decoded_timestamps_.clear();
  if constexpr (!kGen0) last_decoded_packet_infos_.clear();
  // One tick per block. Every stopwatch in this class counts these ticks and not wall-clock time,
  // so this must happen exactly once per call and before any elapsed time is read.
  tick_timer_->Increment();
  stats_->IncreaseCounter(output_size_samples_, fs_hz_);
  const NetEqLifetimeStatistics lifetime = stats_->GetLifetimeStatistics();
  expand_uma_logger_.UpdateSampleCounter(lifetime.concealed_samples, fs_hz_);
  // Concealed samples that were silent are subtracted, leaving the concealment that was audible as
  // speech.
  speech_expand_uma_logger_.UpdateSampleCounter(
      lifetime.concealed_samples - lifetime.silent_concealed_samples, fs_hz_);
  if constexpr (kGen0) {
    stats_->UpdateMaxBufferedSamples(CurrentBufferSamples());
  } else {
    tracker_.CountBlock(CurrentBufferSamples());
  }

  // Shortcut for a long outage: once concealment has faded to nothing and no packet is waiting,
  // silence is delivered without running the decision logic. A single waiting packet ends the
  // shortcut.
  if (enable_muted_state_ && expand_->Muted() && packet_buffer_->Empty()) {
    if constexpr (!kGen0) {
      if (output_size_samples_ * sync_buffer_->Channels() > AudioFrame::kMaxDataSizeSamples) {
        return kSampleUnderrun;
      }
    }
    FillMutedFrame(audio_frame);
    // The false argument continues the running concealment event instead of opening a new one.
    stats_->ExpandedNoiseSamples(output_size_samples_, false);
    if constexpr (!kGen0) controller_->NotifyMutedState();
    *muted = true;
    return kNoError;
  }

  int return_value = GetDecision(&operation, &packet_list, &dtmf_event, &play_dtmf, override_op);
  // A failed decision leaves an error mode behind, so the next block does not mistake the state
  // for normal playout.
  if (return_value != 0) {
    last_mode_ = Modes::kModeError;
    return return_value;
  }

  AudioDecoder::SpeechType speech_type = AudioDecoder::kSpeech;
  int length = 0;
  // Compared with the list size after decoding to see whether a packet was consumed.
  const size_t start_num_packets = packet_list.size();
  const int decode_return_value = Decode(&packet_list, &operation, &length, &speech_type);
  // Read after Decode, which may rebuild the sync buffer with another channel count on a codec
  // change.
  const size_t channels = sync_buffer_->Channels();
  const bool is_rfc3389 =
      operation == Operations::kRfc3389Cng || operation == Operations::kRfc3389CngNoPacket;
  // Taken before the operation below overwrites last_mode_, since it describes the previous block.
  const bool last_stretched = last_mode_ == Modes::kModeAccelerateSuccess ||
                              last_mode_ == Modes::kModePreemptiveExpandSuccess;
  if constexpr (kGen0) {
    bool audible = last_audible_;
    bool stretched = false;
    StatisticsCalculator::ClassifyFrame(is_rfc3389, last_stretched, &audible, &stretched);
    stats_->FinalizeFrameOperation(operation == Operations::kExpand);
    stats_->MarkVoiceFrame(audible, stretched);
    stats_->SetCodecInfo(last_decoded_payload_type_, audible_bitrate_);
  }

  // DecodeLoop stops at a comfort noise packet, so a silence descriptor is still in the list at
  // this point.
  const bool sid_frame_available =
      operation == Operations::kRfc3389Cng && !packet_list.empty();
  if (kGen0 && channels == 2) {
    // length counts the samples of both channels, so 960 decoded stereo values are 480 frames.
    const size_t frames = static_cast<size_t>(length) / 2;
    DownmixStereoToMono(decoded_buffer_.data(), frames, mono_buffer_.data());
    vad_->Update(mono_buffer_.data(), frames, speech_type, sid_frame_available, fs_hz_);
    last_vad_length_ = static_cast<int>(frames);
  } else {
    vad_->Update(decoded_buffer_.data(), static_cast<size_t>(length), speech_type,
                 sid_frame_available, fs_hz_);
    last_vad_length_ = length;
  }
  if constexpr (!kGen0) {
    tracker_.UpdateBlock(fs_hz_, channels, is_rfc3389, operation == Operations::kExpand,
                         last_stretched);
  }
  // Noise time is counted from the block in which noise parameters arrived, either as a descriptor
  // packet or as comfort noise from a packet the codec consumed.
  if (sid_frame_available || (speech_type == AudioDecoder::kComfortNoise &&
                              start_num_packets > packet_list.size())) {
    generated_noise_stopwatch_ = tick_timer_->GetNewStopwatch();
  }

  // The Do functions append to this buffer, so leftovers of the previous block have to go first.
  algorithm_buffer_->Clear();
  switch (operation) {
    case Operations::kNormal:
      DoNormal(decoded_buffer_.data(), static_cast<size_t>(length), speech_type, play_dtmf);
      if constexpr (!kGen0) {
        if (length > 0) stats_->DecodedOutputPlayed();
      }
      break;
    case Operations::kMerge:
      DoMerge(decoded_buffer_.data(), static_cast<size_t>(length), speech_type, play_dtmf);
      break;
    case Operations::kExpand:
      return_value = DoExpand(play_dtmf);
      break;
    case Operations::kAccelerate:
    case Operations::kFastAccelerate:
      // The fast variant is used only if both the configuration and the decision ask for it;
      // otherwise kFastAccelerate runs as the ordinary one.
      return_value = DoAccelerate(
          decoded_buffer_.data(), static_cast<size_t>(length), speech_type, play_dtmf,
          enable_fast_accelerate_ && operation == Operations::kFastAccelerate);
      break;
    case Operations::kPreemptiveExpand:
      return_value = DoPreemptiveExpand(decoded_buffer_.data(), static_cast<size_t>(length),
                                        speech_type, play_dtmf);
      break;
    case Operations::kRfc3389Cng:
    case Operations::kRfc3389CngNoPacket:
      return_value = DoRfc3389Cng(&packet_list, play_dtmf);
      break;
    case Operations::kCodecInternalCng:
      DoCodecInternalCng(decoded_buffer_.data(), static_cast<size_t>(length));
      break;
    case Operations::kDtmf:
      // On success DoDtmf clears play_dtmf, so the overdub step does not generate the same tone
      // twice.
      return_value = DoDtmf(dtmf_event, &play_dtmf);
      break;
    case Operations::kUndefined:
      RTC_LOG(Error, "Invalid operation kUndefined.");
      last_mode_ = Modes::kModeError;
      return kInvalidOperation;
    default:
      if constexpr (kGen0) {
        // kConcealmentMode.
        if (DoConcealmentMode(audio_frame, muted, static_cast<size_t>(length))) {
          last_operation_ = operation;
          return kNoError;
        }
      } else {
        // kPrebufferSilence.
        FillMutedFrame(audio_frame);
        last_mode_ = Modes::kModePrebufferSilence;
        last_operation_ = operation;
        *muted = true;
        return kNoError;
      }
      break;
  }
  last_operation_ = operation;
  // Returns before anything is appended, so the sync buffer keeps its contents when an operation
  // fails.
  if (return_value < 0) return return_value;

  // Leaving the noise mode resets the generator, so the next noise period starts from fresh state.
  if (last_mode_ != Modes::kModeRfc3389Cng) comfort_noise_->Reset();
  consecutive_internal_cng_ =
      last_mode_ == Modes::kModeCodecInternalCng ? consecutive_internal_cng_ + 1 : 0;

  // For an expand this adds nothing, because DoExpand has already appended its audio and cleared
  // the buffer.
  sync_buffer_->PushBack(*algorithm_buffer_);
  if constexpr (kGen0) ClassifyBitrate(fs_hz_, channels);

  size_t per_channel = output_size_samples_;
  // The frame has a fixed capacity. Reading fewer samples keeps the write inside it; the size
  // check below then turns the shortened block into a muted frame and an error.
  if (output_size_samples_ * channels > AudioFrame::kMaxDataSizeSamples) {
    RTC_LOG(Warning, "Output array is too short. ", AudioFrame::kMaxDataSizeSamples, " < ",
            output_size_samples_, " * ", channels);
    per_channel = AudioFrame::kMaxDataSizeSamples / channels;
  }
  sync_buffer_->GetNextAudioInterleaved(per_channel, audio_frame);
  audio_frame->sample_rate_hz_ = fs_hz_;
  // The next concealment or merge needs overlap_length() samples ahead of the read position. With
  // an overlap of 40 and only 25 left, the read index moves back by 15, so those samples stay
  // available.
  if (sync_buffer_->FutureLength() < expand_->overlap_length()) {
    const size_t missing = expand_->overlap_length() - sync_buffer_->FutureLength();
    sync_buffer_->set_next_index(sync_buffer_->next_index() - missing);
  }
  if (audio_frame->samples_per_channel_ != output_size_samples_) {
    RTC_LOG(Error, "audio_frame->samples_per_channel_ (", audio_frame->samples_per_channel_,
            ") != output_size_samples_ (", output_size_samples_, ")");
    audio_frame->Mute();
    return kSampleUnderrun;
  }

  if constexpr (kGen0) {
    // 20 samples per 8 kHz step, a ramp of 2.5 ms.
    const size_t ramp = static_cast<size_t>(20 * fs_mult_);
    // The fade-out waits until the packets are used up and concealment has begun, so audio
    // received before the pause is still played in full.
    if (remote_pause_state_ == 0 && packet_buffer_->Empty() && last_mode_ == Modes::kModeExpand) {
      Fade(audio_frame, 1.0f, 0.0f, ramp);
      remote_pause_state_ = 1;
    } else if (remote_pause_state_ == 2) {
      // The first block after packets resume is faded in once, which avoids a click after the
      // silence.
      Fade(audio_frame, 0.0f, 1.0f, ramp);
      remote_pause_state_ = 3;
    } else if (remote_pause_state_ == 1) {
      *muted = true;
      audio_frame->Mute();
    }
  }

  // Runs after the fades, so a tone is not attenuated by them.
  if (play_dtmf) {
    return_value = DtmfOverdub(dtmf_event, channels, audio_frame->mutable_data());
  }

  // Background noise is learned only from audio that was not concealed, merged or successfully
  // stretched; otherwise the estimate would feed on synthetic signal.
  if (last_mode_ == Modes::kModeNormal || last_mode_ == Modes::kModeAccelerateFail ||
      last_mode_ == Modes::kModePreemptiveExpandFail || last_mode_ == Modes::kModeRfc3389Cng ||
      last_mode_ == Modes::kModeCodecInternalCng) {
    background_noise_->Update(*sync_buffer_, *vad_);
  }
  // Marks where pure tone audio ends in the buffer, so DtmfOverdub later starts behind it.
  if (operation == Operations::kDtmf) sync_buffer_->set_dtmf_index(sync_buffer_->Size());

  // Concealment adds samples without moving the end timestamp, so playout time has to be advanced
  // by hand.
  if (last_mode_ == Modes::kModeExpand) {
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
  } else {
    const uint32_t t =
        sync_buffer_->end_timestamp() - static_cast<uint32_t>(sync_buffer_->FutureLength());
    // The signed difference keeps this correct across a wrap and lets playout time move only
    // forward.
    if (static_cast<int32_t>(t - playout_timestamp_) > 0) playout_timestamp_ = t;
  }
  audio_frame->timestamp_ =
      first_packet_ ? 0
                    : ExternalPlayoutTimestamp() -
                          static_cast<uint32_t>(audio_frame->samples_per_channel_);
  // Any mode that plays real audio ends the generated period; the next one then counts from zero.
  if (!(last_mode_ == Modes::kModeExpand || last_mode_ == Modes::kModeRfc3389Cng ||
        last_mode_ == Modes::kModeCodecInternalCng)) {
    generated_noise_stopwatch_.reset();
  }
  // A decode error takes precedence, although the frame has already been filled with concealed
  // audio.
  return decode_return_value != 0 ? decode_return_value : return_value;
}

template <class Gen>
int NetEqImplT<Gen>::GetDecision(Operations* operation, PacketList* packet_list,
                                 DtmfEvent* dtmf_event, bool* play_dtmf,
                                 std::optional<int> override_op) {
  *play_dtmf = false;
  *operation = Operations::kUndefined;
  // Chooses the operation for this block and moves the packets it needs into packet_list. Several
  // paths return early with an empty list because enough audio is already decoded or none is
  // required. A nonzero return means that no usable decision was possible.
  const int64_t now_ms = clock_->TimeInMilliseconds();
  uint32_t end_timestamp = sync_buffer_->end_timestamp();
  // Five seconds in samples. It bounds how far back a packet counts as old, so that a distant
  // timestamp is not taken for a late packet.
  const uint32_t horizon = static_cast<uint32_t>(5 * fs_hz_);
  // With a codec change pending, end_timestamp still belongs to the previous stream, and comparing
  // against it could delete the new stream's packets.
  if (!new_codec_) packet_buffer_->DiscardOldPackets(end_timestamp, horizon, stats_.get());
  bool dropped = false;
  // Done before the peek below, because dropping packets would leave the pointer dangling.
  if constexpr (kGen0) dropped = DetermineDropBuffer(now_ms);
  const Packet* packet = packet_buffer_->PeekNextPacket();
  const bool next_is_dtx = packet && packet->frame && packet->frame->IsDtxPacket();

  size_t noise_fast_forward = 0;
  bool cng_rfc3389_on = false;
  if constexpr (kGen0) {
    noise_fast_forward = decision_logic_->noise_fast_forward();
    cng_rfc3389_on = decision_logic_->cng_state() == DecisionLogicBase::kCngRfc3389On;
  } else {
    noise_fast_forward = controller_->noise_fast_forward();
    cng_rfc3389_on = controller_->CngRfc3389On();
  }
  // The tick of the current block is already counted, so one is subtracted to get the noise played
  // so far. Started at tick 100 and read at tick 103 with 160-sample blocks, this is 2 * 160 = 320
  // samples plus any fast forward.
  size_t generated_noise_samples =
      generated_noise_stopwatch_
          ? (generated_noise_stopwatch_->ElapsedTicks() - 1) * output_size_samples_ +
                noise_fast_forward
          : 0;
  // During comfort noise a descriptor whose time has already passed is useless; it is discarded
  // and the next packet looked at again, as the old pointer is no longer valid.
  if (cng_rfc3389_on || last_mode_ == Modes::kModeRfc3389Cng) {
    while (packet && decoder_database_->IsComfortNoise(packet->payload_type) &&
           (end_timestamp >= packet->timestamp ||
            end_timestamp + generated_noise_samples > packet->timestamp)) {
      packet_buffer_->DiscardNextPacket(stats_.get());
      if (!new_codec_) packet_buffer_->DiscardOldPackets(end_timestamp, horizon, stats_.get());
      packet = packet_buffer_->PeekNextPacket();
    }
  }

  // Decoded samples playable without touching the overlap reserve. It can be negative, hence the
  // signed arithmetic.
  const int samples_left =
      static_cast<int>(sync_buffer_->FutureLength()) - static_cast<int>(expand_->overlap_length());
  const int output_size = static_cast<int>(output_size_samples_);
  // After a successful stretch the logic's memory of stretched samples is reduced by what has been
  // played or is still queued.
  if (IsTimestretchMode(last_mode_)) {
    if constexpr (kGen0) {
      decision_logic_->set_sample_memory(decision_logic_->sample_memory() -
                                         (samples_left + output_size));
    } else {
      controller_->AddSampleMemory(-(samples_left + output_size));
    }
  }
  if (dtmf_buffer_->GetEvent(end_timestamp + static_cast<uint32_t>(generated_noise_samples),
                             dtmf_event)) {
    *play_dtmf = true;
  }
  // Recomputed without the subtraction: from here on the value includes the block about to be
  // produced, 3 * 160 = 480 in the earlier example.
  generated_noise_samples =
      generated_noise_stopwatch_
          ? generated_noise_stopwatch_->ElapsedTicks() * output_size_samples_ + noise_fast_forward
          : 0;

  // Operations that need fresh decoded input. They are exempt from the shortcuts that play from
  // the sync buffer alone.
  auto stretching = [](Operations op) {
    return op == Operations::kMerge || op == Operations::kAccelerate ||
           op == Operations::kFastAccelerate || op == Operations::kPreemptiveExpand;
  };
  if constexpr (kGen0) {
    neteq0::DecisionLogic::ExpandInfo expand_info;
    expand_info.overlap_length = expand_->overlap_length();
    expand_info.mute_factor_q14 = expand_->MuteFactor(0);
    *operation = decision_logic_->GetDecision(
        *sync_buffer_, expand_info, decoder_frame_length_, last_output_sample_rate_hz_, packet,
        last_mode_, *play_dtmf, generated_noise_samples, &reset_decoder_, acceleration_disabled_,
        deceleration_disabled_);
    if (playout_start_ms_ < 0) playout_start_ms_ = now_ms;
    // During a remote pause the remaining audio is played at normal speed instead of being
    // stretched to wait for packets that will not come.
    if (remote_pause_state_ == 0 && *operation == Operations::kPreemptiveExpand) {
      *operation = Operations::kNormal;
    }
    DeterminePrebuffer(now_ms, *operation);
    // A discontinuous transmission frame holds no speech worth stretching or merging.
    if (next_is_dtx && stretching(*operation)) *operation = Operations::kNormal;
    stats_->MarkExpandFrame(*operation == Operations::kExpand);
    // Enough audio for this block is already decoded, for example 160 samples at 16 kHz, so no
    // packet is taken. Pending prebuffering or a drop in this round rules the shortcut out,
    // because both have to be handled further down.
    if (samples_left >= output_size && !stretching(*operation) && prebuffer_done_ && !dropped) {
      *operation = Operations::kNormal;
      return 0;
    }
    // Reached only if the operation is really going to consume input or conceal, so the logic's
    // expand count is not affected by blocks served from the buffer.
    decision_logic_->ExpandDecision(*operation);
  } else {
    (void)next_is_dtx;
    neteq1::NetEqStatus status;
    status.target_timestamp = end_timestamp;
    status.expand_mutefactor = expand_->MuteFactor(0);
    status.last_packet_samples = decoder_frame_length_;
    status.last_mode = last_mode_;
    status.play_dtmf = *play_dtmf;
    status.generated_noise_samples = generated_noise_samples;
    // The snapshot gives the controller all buffer information it needs. Its spans are measured
    // twice, with and without discontinuous transmission frames, and are in samples.
    status.packet_buffer_info.dtx_or_cng =
        packet_buffer_->ContainsDtxOrCngPacket(decoder_database_.get());
    status.packet_buffer_info.num_samples =
        packet_buffer_->NumSamplesInBuffer(decoder_frame_length_);
    status.packet_buffer_info.span_samples = packet_buffer_->GetSpanSamples(
        decoder_frame_length_, static_cast<size_t>(last_output_sample_rate_hz_), true);
    status.packet_buffer_info.span_samples_no_dtx = packet_buffer_->GetSpanSamples(
        decoder_frame_length_, static_cast<size_t>(last_output_sample_rate_hz_), false);
    status.packet_buffer_info.num_packets = packet_buffer_->NumPacketsInBuffer();
    if (packet) {
      neteq1::NetEqStatus::PacketInfo info;
      info.timestamp = packet->timestamp;
      info.is_dtx = packet->frame && packet->frame->IsDtxPacket();
      info.is_cng = decoder_database_->IsComfortNoise(packet->payload_type);
      status.next_packet = info;
    }
    // The override is an integer from outside, so it is range-checked before the cast; a value out
    // of range falls back to the controller.
    if (override_op && *override_op >= 0 &&
        *override_op <= static_cast<int>(Operations::kUndefined)) {
      *operation = static_cast<Operations>(*override_op);
    } else {
      *operation = controller_->GetDecision(status, &reset_decoder_);
    }
    tracker_.MarkExpand(*operation == Operations::kExpand);
    if (samples_left >= output_size && !stretching(*operation)) {
      *operation = Operations::kNormal;
      return 0;
    }
    controller_->ExpandDecision(*operation);
  }

  // A new stream, or a decision that asks for a restart, moves the timeline to the next packet.
  // Without a packet this is possible only if a tone supplies the timestamp.
  if (new_codec_ || *operation == Operations::kUndefined) {
    if (!packet) {
      if (*play_dtmf) {
        timestamp_ = dtmf_event->timestamp;
      } else {
        RTC_LOG(Error, "Packet missing where it shouldn't.");
        return -1;
      }
    } else {
      timestamp_ = packet->timestamp;
      // The old operation made sense for the old position. Here only noise or normal playout
      // remain possible.
      if (*operation == Operations::kRfc3389CngNoPacket &&
          decoder_database_->IsComfortNoise(packet->payload_type)) {
        *operation = Operations::kRfc3389Cng;
      } else if (*operation != Operations::kRfc3389Cng) {
        *operation = Operations::kNormal;
      }
    }
    // Shifts the end by the difference, so after this line the sync buffer, end_timestamp and
    // timestamp_ agree.
    sync_buffer_->IncreaseEndTimestamp(timestamp_ - end_timestamp);
    end_timestamp = timestamp_;
    new_codec_ = false;
    if constexpr (kGen0) {
      // Buffer level, delay history and time-stretch memory describe the old timeline and would
      // skew the first decisions of the new one.
      decision_logic_->SoftReset();
      buffer_level_filter_->Reset();
      delay_manager_->Reset();
      stats_->ResetMcu();
    } else {
      controller_->SoftReset();
    }
  }

  // Starting point is one block; the cases below raise it where an operation needs more input.
  size_t required_samples = output_size_samples_;
  // At 16 kHz these are 160, 320 and 480 samples per channel.
  const int samples_10_ms = 80 * fs_mult_;
  const int samples_20_ms = 2 * samples_10_ms;
  const int samples_30_ms = 3 * samples_10_ms;
  const size_t frame_30_ms = static_cast<size_t>(samples_30_ms);
  // Records how many samples the coming stretch works on and that a stretch was attempted; the
  // next call subtracts from this memory.
  auto set_memory = [this](int value) {
    if constexpr (kGen0) {
      decision_logic_->set_sample_memory(value);
      decision_logic_->set_prev_time_scale(true);
    } else {
      controller_->set_sample_memory(value);
      controller_->set_prev_time_scale(true);
    }
  };

  bool release = false;
  if constexpr (kGen0) {
    // Stored before prebuffering can replace it, because DetermineDropBuffer reads it in the next
    // block to see whether playout was accelerating.
    operation_before_prebuffer_ = *operation;
    if (PreBuffering(dropped, now_ms)) {
      *operation = Operations::kConcealmentMode;
      return 0;
    }
    // State 2 means that packets were just dropped or prebuffering just ended. Audio is taken out
    // now and joined with a cross-fade in DoConcealmentMode; release skips the switch so this
    // operation is not altered.
    if (prebuffer_state_ == 2) {
      *operation = Operations::kConcealmentMode;
      required_samples = static_cast<size_t>(40 * fs_mult_);
      prebuffer_state_ = 0;
      release = true;
    }
  } else {
    if (config_.prebuffer != 0 && !gen1_prebuffer_done_) {
      // Starts with the first block that gets this far, not at construction.
      if (!gen1_prebuffer_stopwatch_) gen1_prebuffer_stopwatch_ = tick_timer_->GetNewStopwatch();
      const size_t span = packet_buffer_->GetSpanSamples(
          decoder_frame_length_, static_cast<size_t>(last_output_sample_rate_hz_), true);
      const uint64_t buffered_ms = span * 1000 / static_cast<size_t>(fs_hz_);
      // Waits until more than prebuffer_max_delay is buffered, but at most twice that time. With
      // 200 the silence ends once over 200 ms are buffered or after 400 ms.
      if (gen1_prebuffer_stopwatch_->ElapsedMs() < 2ull * config_.prebuffer_max_delay &&
          buffered_ms <= config_.prebuffer_max_delay) {
        *operation = Operations::kPrebufferSilence;
        return 0;
      }
      // Once playout has started this condition is not evaluated again.
      gen1_prebuffer_done_ = true;
    }
  }

  if (!release) {
    switch (*operation) {
      // Concealment needs no packets; timestamp_ stays at the end of decoded audio, so a late
      // packet can still fit.
      case Operations::kExpand:
        timestamp_ = end_timestamp;
        return 0;
      case Operations::kRfc3389CngNoPacket:
      case Operations::kCodecInternalCng:
        return 0;
      case Operations::kDtmf:
        timestamp_ = end_timestamp;
        // A tone that follows generated noise has to skip the time the noise has filled, because
        // that noise did not advance the end timestamp.
        if (generated_noise_samples > 0 && last_mode_ != Modes::kModeDtmf) {
          sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(generated_noise_samples));
          timestamp_ += static_cast<uint32_t>(generated_noise_samples);
        }
        return 0;
      // Acceleration works on 30 ms. At 16 kHz, 480 samples left suffice without decoding; with 30
      // ms frames and at least 160 left, this block plays normally; with short frames and fewer
      // than 320 left, two blocks are decoded first and the acceleration is put off. Anything else
      // extracts and accelerates now.
      case Operations::kAccelerate:
      case Operations::kFastAccelerate:
        if (samples_left >= samples_30_ms) {
          set_memory(samples_left);
          return 0;
        } else if (samples_left >= samples_10_ms && decoder_frame_length_ >= frame_30_ms) {
          *operation = Operations::kNormal;
          return 0;
        } else if (samples_left < samples_20_ms && decoder_frame_length_ < frame_30_ms) {
          required_samples = 2 * output_size_samples_;
          *operation = Operations::kNormal;
        }
        break;
      case Operations::kPreemptiveExpand:
        // Enough material is at hand, either 30 ms decoded or 10 ms with long frames, so
        // stretching can run on the sync buffer alone.
        if (samples_left >= samples_30_ms ||
            (samples_left >= samples_10_ms && decoder_frame_length_ >= frame_30_ms)) {
          set_memory(samples_left);
          return 0;
        }
        // With short frames and little decoded audio, two blocks are requested so the stretch has
        // more to work on; unlike acceleration, the operation is kept.
        if (samples_left < samples_20_ms && decoder_frame_length_ < frame_30_ms) {
          required_samples = 2 * output_size_samples_;
        }
        break;
      case Operations::kMerge:
        // Merging correlates new audio with the concealed signal and may need more input than one
        // block.
        required_samples = std::max(output_size_samples_, merge_->RequiredFutureSamples());
        break;
      default:
        if constexpr (!kGen0) {
          if (*operation == Operations::kPrebufferSilence) return 0;
        }
        break;
    }
  }

  // Looked up again because the packet seen at the top may have been discarded since.
  packet = packet_buffer_->PeekNextPacket();
  if (packet) {
    // Closes a gap between the end of decoded audio and the next packet. With the end at 16000 and
    // a packet at 16320 the timeline skips 320 samples.
    sync_buffer_->IncreaseEndTimestamp(packet->timestamp - end_timestamp);
    bool cng_off;
    if constexpr (kGen0) {
      cng_off = decision_logic_->cng_state() == DecisionLogicBase::kCngOff;
    } else {
      cng_off = controller_->CngOff();
    }
    // The same difference counts as loss only outside comfort noise, where a gap in timestamps is
    // expected.
    if (cng_off) stats_->LostSamples(packet->timestamp - end_timestamp);
    if (*operation != Operations::kRfc3389Cng) {
      if constexpr (kGen0) {
        decision_logic_->set_cng_state(DecisionLogicBase::kCngOff);
      } else {
        controller_->SetCngOff();
      }
    }
    const int extracted = ExtractPackets(required_samples, packet_list);
    if (extracted < 0) return kPacketBufferCorruption;
    // The memory has to include the samples just extracted, since the stretch will work on both
    // parts together.
    if (*operation == Operations::kAccelerate || *operation == Operations::kFastAccelerate ||
        *operation == Operations::kPreemptiveExpand) {
      set_memory(samples_left + extracted);
    }
    // Still less than 30 ms in total, for example 100 + 320 = 420 samples at 16 kHz where 480 are
    // needed, so this block plays normally.
    if ((*operation == Operations::kAccelerate || *operation == Operations::kFastAccelerate) &&
        samples_left + extracted < samples_30_ms) {
      *operation = Operations::kNormal;
    }
  }
  // ExtractPackets left timestamp_ at the last packet it took; it is set back to the value this
  // decision worked with.
  timestamp_ = end_timestamp;
  return 0;
}

// Moves consecutive packets into packet_list until they span required_samples and returns that
// span in samples per channel, or -1 if the buffer yields nothing. At least one packet is taken,
// even if it covers more than required.
template <class Gen>
int NetEqImplT<Gen>::ExtractPackets(size_t required_samples, PacketList* packet_list) {
  bool first = true;
  uint8_t prev_payload_type = 0;
  uint32_t prev_timestamp = 0;
  uint16_t prev_sequence_number = 0;
  bool next_packet_available = false;
  const Packet* next_packet = packet_buffer_->PeekNextPacket();
  if (!next_packet) {
    RTC_LOG(Warning, "Packet buffer unexpectedly empty.");
    return -1;
  }
  const uint32_t first_timestamp = next_packet->timestamp;
  size_t extracted_samples = 0;
  // The test is at the end, so the first packet is extracted regardless of the requested amount.
  do {
    timestamp_ = next_packet->timestamp;
    if (!packet_buffer_->MoveNextPacketTo(packet_list)) {
      RTC_LOG(Warning, "Should always be able to extract a packet here");
      return -1;
    }
    Packet* const packet = &packet_list->back();
    // The stopwatch counts blocks, so this is the time the packet spent in the buffer measured in
    // playout time.
    const uint64_t waiting_ms = packet->waiting_time ? packet->waiting_time->ElapsedMs() : 0;
    stats_->StoreWaitingTime(static_cast<int>(waiting_ms));
    if constexpr (kGen0) stats_->NoteSequenceNumber(packet->sequence_number);
    if (first) {
      first = false;
      // The NACK tracker is told where decoding starts, so it can stop asking for packets that
      // would arrive too late.
      if (nack_enabled_) nack_->UpdateLastDecodedPacket(packet->sequence_number, packet->timestamp);
      prev_sequence_number = packet->sequence_number;
      prev_timestamp = packet->timestamp;
      prev_payload_type = packet->payload_type;
    }
    const bool has_cng_packet = decoder_database_->IsComfortNoise(packet->payload_type);
    size_t duration = 0;
    if (packet->frame) {
      duration = packet->frame->Duration();
      // A codec level above 0 means that the primary frame was missing and redundancy is being
      // played instead.
      if (packet->priority.codec_level > 0) {
        stats_->SecondaryDecodedSamples(static_cast<int>(duration));
      }
    } else if (!has_cng_packet) {
      RTC_LOG(Warning, "Unknown payload type ", static_cast<int>(packet->payload_type));
    }
    // Noise packets and frames that do not know their duration are taken to be as long as the last
    // decoded frame.
    if (duration == 0) duration = decoder_frame_length_;
    // Measured from the first timestamp and not summed, so starting at 1000, a packet at 1320
    // lasting 320 samples brings the total to 640.
    extracted_samples = packet->timestamp - first_timestamp + duration;
    if constexpr (kGen0) {
      stats_->JitterBufferDelay(extracted_samples, waiting_ms);
    } else {
      stats_->JitterBufferDelay(extracted_samples, waiting_ms,
                                static_cast<uint64_t>(controller_->TargetLevelMs()));
    }
    next_packet = packet_buffer_->PeekNextPacket();
    next_packet_available = false;
    // The batch ends at a change of payload type or after comfort noise, since one Decode call
    // works with a single decoder.
    if (next_packet && prev_payload_type == next_packet->payload_type && !has_cng_packet) {
      // The signed 16-bit difference makes 0 the successor of 65535. A real gap ends the batch, so
      // that concealment can cover it instead of the two sides being joined.
      const int16_t seq_diff = static_cast<int16_t>(next_packet->sequence_number - prev_sequence_number);
      const size_t ts_diff = next_packet->timestamp - prev_timestamp;
      if (kGen0 && prev_payload_type == 80) {
        next_packet_available =
            seq_diff == 1 || seq_diff == 2 || (seq_diff == 0 && ts_diff == decoder_frame_length_);
      } else if (seq_diff == 1 || (seq_diff == 0 && ts_diff == decoder_frame_length_)) {
        next_packet_available = true;
        prev_sequence_number = next_packet->sequence_number;
      }
    }
  } while (extracted_samples < required_samples && next_packet_available);
  // Older packets, such as redundant copies of what was just taken, are removed only when
  // something will be decoded; otherwise they might still be needed.
  if (extracted_samples > 0) packet_buffer_->DiscardAllOldPackets(timestamp_, stats_.get());
  return static_cast<int>(extracted_samples);
}

// Selects the decoder, switches format if needed and fills decoded_buffer_. decoded_length counts
// the samples of all channels. A failure can change *operation to concealment, so the caller must
// read it again afterwards.
template <class Gen>
int NetEqImplT<Gen>::Decode(PacketList* packet_list, Operations* operation, int* decoded_length,
                            AudioDecoder::SpeechType* speech_type) {
  *speech_type = AudioDecoder::kSpeech;
  // Used when the list is empty, for codec-generated noise and for a pending reset.
  AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
  if (!packet_list->empty()) {
    const uint8_t payload_type = packet_list->front().payload_type;
    if (!decoder_database_->IsComfortNoise(payload_type)) {
      decoder = decoder_database_->GetDecoder(payload_type);
      if (!decoder) {
        RTC_LOG(Warning, "Unknown payload type ", static_cast<int>(payload_type));
        packet_list->clear();
        return kDecoderNotFound;
      }
      bool decoder_changed = false;
      decoder_database_->SetActiveDecoder(payload_type, &decoder_changed);
      // Rate and channels may differ for the new decoder. They are compared first, because
      // rebuilding throws away buffered audio.
      if (decoder_changed) {
        const DecoderInfo* info = decoder_database_->GetDecoderInfo(payload_type);
        if (!info) {
          RTC_LOG(Warning, "Unknown payload type ", static_cast<int>(payload_type));
          packet_list->clear();
          return kDecoderNotFound;
        }
        const size_t channels = std::max<size_t>(decoder->Channels(), 1);
        if (info->SampleRateHz() != fs_hz_ || channels != algorithm_buffer_->Channels()) {
          SetSampleRateAndChannels(info->SampleRateHz(), channels);
        }
        // The sync buffer may be brand new here, so its end and the playout position are both set
        // to the current stream time.
        sync_buffer_->set_end_timestamp(timestamp_);
        playout_timestamp_ = timestamp_;
      }
    }
  }
  // The decision logic requested this through reset_decoder_. The flag is cleared so the reset
  // happens once, before the next frame is decoded.
  if (reset_decoder_) {
    if (decoder) decoder->Reset();
    if (ComfortNoiseDecoder* cng = decoder_database_->GetActiveCngDecoder()) cng->Reset();
    reset_decoder_ = false;
  }
  *decoded_length = 0;
  int return_value;
  if (*operation == Operations::kCodecInternalCng) {
    return_value = DecodeCng(decoder, decoded_length, speech_type);
  } else {
    return_value = DecodeLoop(packet_list, *operation, decoder, decoded_length, speech_type);
  }
  // A negative length is the signal for a failure without an error code. The timeline advances by
  // one frame as if it had been played, and concealment fills the hole.
  if (*decoded_length < 0) {
    *decoded_length = 0;
    sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(decoder_frame_length_));
    RTC_LOG(Warning, "Decoder error (no error code)");
    return_value = kOtherDecoderError;
    *operation = Operations::kExpand;
  }
  // Comfort noise does not advance the end timestamp, because its time is tracked by
  // generated_noise_stopwatch_. Otherwise the length is divided by the channel count, as
  // timestamps count per channel.
  if (*speech_type != AudioDecoder::kComfortNoise) {
    sync_buffer_->IncreaseEndTimestamp(
        static_cast<uint32_t>(static_cast<size_t>(*decoded_length) / sync_buffer_->Channels()));
  }
  return return_value;
}

// Calls the decoder without input until one block of noise has been collected. A missing decoder
// or an unsuccessful call sets the length to -1, which Decode turns into concealment.
template <class Gen>
int NetEqImplT<Gen>::DecodeCng(AudioDecoder* decoder, int* decoded_length,
                               AudioDecoder::SpeechType* speech_type) {
  if (!decoder) {
    *decoded_length = -1;
    return 0;
  }
  const int capacity = static_cast<int>(decoded_buffer_.size());
  while (*decoded_length < static_cast<int>(output_size_samples_)) {
    // The capacity is passed in bytes and shrinks by what has already been written.
    const int length = decoder->Decode(
        nullptr, 0, fs_hz_, static_cast<size_t>(capacity - *decoded_length) * sizeof(int16_t),
        decoded_buffer_.data() + *decoded_length, speech_type);
    if (length > 0) {
      *decoded_length += length;
    } else {
      RTC_LOG(Warning, "Failed to decode CNG");
      *decoded_length = -1;
      break;
    }
    if (*decoded_length > capacity) {
      RTC_LOG(Warning, "Decoded too much CNG.");
      return kDecodedTooMuch;
    }
  }
  return 0;
}

// Decodes the listed packets one after another into decoded_buffer_. It stops in front of a
// comfort noise packet and leaves it in the list for DoRfc3389Cng.
template <class Gen>
int NetEqImplT<Gen>::DecodeLoop(PacketList* packet_list, const Operations& /*operation*/,
                                AudioDecoder* decoder, int* decoded_length,
                                AudioDecoder::SpeechType* speech_type) {
  const size_t capacity = decoded_buffer_.size();
  while (!packet_list->empty() &&
         !decoder_database_->IsComfortNoise(packet_list->front().payload_type)) {
    Packet& packet = packet_list->front();
    std::optional<AudioDecoder::EncodedFrame::DecodeResult> result;
    const size_t start = static_cast<size_t>(*decoded_length);
    if (packet.frame) {
      std::span<int16_t> destination;
      // Stays empty if the buffer is already full, so a decoder is never given a range beyond the
      // end.
      if (start < capacity) destination = std::span<int16_t>(decoded_buffer_.data() + start, capacity - start);
      result = packet.frame->Decode(destination);
    }
    last_decoded_timestamps_.push_back(packet.timestamp);
    if constexpr (!kGen0) last_decoded_packet_infos_.push_back(packet.packet_info);
    // Copied out now, because recycling the node below invalidates packet.
    const size_t payload_bytes = static_cast<size_t>(std::max(0, packet.payload_size));
    const uint8_t payload_type = packet.payload_type;
    last_decoded_payload_type_ = payload_type;
    packet_buffer_->RecycleFront(packet_list);
    // One undecodable frame discards the rest of the batch: the following frames would otherwise
    // be placed too early on the timeline.
    if (!result) {
      RTC_LOG(Warning, "Decode error");
      *decoded_length = -1;
      packet_list->clear();
      if constexpr (!kGen0) last_decoded_packet_infos_.clear();
      break;
    }
    *speech_type = result->speech_type;
    size_t n = result->num_decoded_samples;
    const size_t channels = decoder ? std::max<size_t>(decoder->Channels(), 1) : 1;
    // A count that is not a whole number of sample frames cannot be played
    // and would leave a frame length of 0 behind.
    if (n % channels != 0) n = 0;
    if (n > 0) {
      *decoded_length += static_cast<int>(n);
      // The real frame length replaces the guess. It drives buffer estimates and the choice of
      // required samples, and is per channel: 1920 stereo values are 960.
      decoder_frame_length_ = n / channels;
      // The samples are analyzed only if they really lie inside the buffer.
      if (start + n <= capacity) {
        if constexpr (kGen0) {
          const bool audible = AudibleCheck(decoded_buffer_.data(), n);
          bitrate_samples_ += n;
          bitrate_bytes_ += payload_bytes;
          if (audible) {
            audible_samples_ += n;
            audible_bytes_ += payload_bytes;
          }
        } else {
          tracker_.UpdateDecoded(decoded_buffer_.data(), n, payload_bytes, payload_type);
        }
      }
      // Fires once until the next flush, and runs while crit_ is held.
      if (!first_decoded_) {
        first_decoded_ = true;
        if (first_decoded_callback_) first_decoded_callback_();
      }
    }
    // The length is cut to the capacity so the following steps do not read past the buffer, and
    // the error is reported.
    if (static_cast<size_t>(*decoded_length) > capacity) {
      RTC_LOG(Warning, "Decoded too much.");
      packet_list->clear();
      *decoded_length = static_cast<int>(capacity);
      return kDecodedTooMuch;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Operations

template <class Gen>
void NetEqImplT<Gen>::DoNormal(const int16_t* decoded, size_t decoded_length,
                               AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  // The previous mode is passed along because the first samples after concealment need a smooth
  // transition.
  normal_->Process(decoded, decoded_length, static_cast<int>(last_mode_), algorithm_buffer_.get());
  // With nothing decoded, the old mode stays, so a run of codec noise is continued by the test
  // below.
  if (decoded_length != 0) last_mode_ = Modes::kModeNormal;
  if (speech_type == AudioDecoder::kComfortNoise ||
      (last_mode_ == Modes::kModeCodecInternalCng && decoded_length == 0)) {
    last_mode_ = Modes::kModeCodecInternalCng;
  }
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

// Joins the end of a concealed stretch to newly decoded audio.
template <class Gen>
void NetEqImplT<Gen>::DoMerge(int16_t* decoded, size_t decoded_length,
                              AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  const size_t new_length = merge_->Process(decoded, decoded_length, algorithm_buffer_.get());
  // Concealed samples were counted when they were generated. If 320 decoded samples shrink to 300
  // through the overlap, the count is corrected by -20.
  const int correction = static_cast<int>(new_length) -
                         static_cast<int>(decoded_length / algorithm_buffer_->Channels());
  // Must be read before expand_->Reset(), which would restore the factor and book the correction
  // under the wrong kind.
  if (expand_->MuteFactor(0) == 0) {
    stats_->ExpandedNoiseSamplesCorrection(correction);
  } else {
    stats_->ExpandedVoiceSamplesCorrection(correction);
  }
  last_mode_ = speech_type == AudioDecoder::kComfortNoise ? Modes::kModeCodecInternalCng
                                                          : Modes::kModeMerge;
  expand_->Reset();
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

// Generates concealment until one block beyond the overlap reserve is available. Each pass appends
// to the sync buffer itself, so algorithm_buffer_ is empty when the function succeeds.
template <class Gen>
int NetEqImplT<Gen>::DoExpand(bool play_dtmf) {
  while (static_cast<int>(sync_buffer_->FutureLength()) -
             static_cast<int>(expand_->overlap_length()) <
         static_cast<int>(output_size_samples_)) {
    algorithm_buffer_->Clear();
    int return_value = 0;
    bool codec_concealment = false;
    if constexpr (kGen0) {
      // Only these two payload types in generation 0, and only with plc_mode set, leave the
      // concealment to the codec; all others use expand_.
      codec_concealment = config_.plc_mode != 0 && current_rtp_payload_type_ &&
                          (*current_rtp_payload_type_ == 72 || *current_rtp_payload_type_ == 73);
    }
    if (codec_concealment) {
      int length = 0;
      if (AudioDecoder* decoder = decoder_database_->GetActiveDecoder()) {
        AudioDecoder::SpeechType type = AudioDecoder::kSpeech;
        // Decoding without input asks the codec for its own concealment frame.
        length = decoder->Decode(nullptr, 0, decoder->SampleRateHz(),
                                 scratch_.size() * sizeof(int16_t), scratch_.data(), &type);
      }
      if (length > 0) {
        algorithm_buffer_->PushBackInterleaved(
            std::span<const int16_t>(scratch_.data(), static_cast<size_t>(length)));
      }
      // A codec that returns nothing is replaced by a silent block. Without it the sync buffer
      // would not grow and the loop would not end.
      if (algorithm_buffer_->Empty()) algorithm_buffer_->Zeros(output_size_samples_);
    } else {
      return_value = expand_->Process(algorithm_buffer_.get());
    }
    const size_t length = algorithm_buffer_->Size();
    // Evaluated before last_mode_ changes, so only the first pass after other playout opens a new
    // concealment event.
    const bool is_new = last_mode_ != Modes::kModeExpand;
    if (expand_->MuteFactor(0) == 0) {
      stats_->ExpandedNoiseSamples(length, is_new);
    } else {
      stats_->ExpandedVoiceSamples(length, is_new);
    }
    last_mode_ = Modes::kModeExpand;
    if (return_value < 0) return return_value;
    sync_buffer_->PushBack(*algorithm_buffer_);
    algorithm_buffer_->Clear();
  }
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  // Expansion also counts as generated time; a stopwatch already running for noise is kept so that
  // its count goes on.
  if (!generated_noise_stopwatch_) generated_noise_stopwatch_ = tick_timer_->GetNewStopwatch();
  return 0;
}

// Time stretching needs 30 ms of input. If less was decoded, the missing part is copied from the
// end of the sync buffer and placed in front. With 320 mono samples at 16 kHz, 160 are borrowed
// and the length becomes 480. Returns the borrowed count per channel; decoded has to have room for
// the full 30 ms.
template <class Gen>
size_t NetEqImplT<Gen>::BorrowFromSyncBuffer(int16_t* decoded, size_t* decoded_length) {
  const size_t required_samples = static_cast<size_t>(240 * fs_mult_);
  const size_t channels = algorithm_buffer_->Channels();
  const size_t per_channel = *decoded_length / channels;
  if (per_channel >= required_samples) return 0;
  const size_t borrowed = required_samples - per_channel;
  // Source and target overlap, so memmove is required. Counts are per channel and therefore
  // scaled.
  std::memmove(decoded + borrowed * channels, decoded, sizeof(int16_t) * *decoded_length);
  sync_buffer_->ReadInterleavedFromEnd(borrowed, decoded);
  *decoded_length = required_samples * channels;
  return borrowed;
}

// Shortens the decoded audio. Generation 0 has a cheaper way for passages without voice; otherwise
// the pitch-based accelerate_ does the work.
template <class Gen>
int NetEqImplT<Gen>::DoAccelerate(int16_t* decoded, size_t decoded_length,
                                  AudioDecoder::SpeechType speech_type, bool play_dtmf,
                                  bool fast_accelerate) {
  const size_t channels = algorithm_buffer_->Channels();
  const size_t per_channel = decoded_length / channels;
  int return_value = 0;
  bool passive_drop = false;
  if constexpr (kGen0) {
    // Taken only if the detector reports no speech and at least one whole frame is at hand.
    // Without speech there is no pitch to preserve.
    passive_drop = !acceleration_disabled_ && vad_->running() && !vad_->active_speech() &&
                   per_channel >= decoder_frame_length_ && per_channel > 0;
  }
  if (passive_drop) {
    // What has to remain so that a block plus the overlap reserve is available after this step.
    const int wanted = static_cast<int>(expand_->overlap_length() + output_size_samples_) -
                       static_cast<int>(sync_buffer_->FutureLength());
    // At least 2.5 ms is kept for the cross-fade, and never more than was decoded. At 16 kHz with
    // 320 samples and 160 wanted, 160 are kept and 160 removed.
    size_t keep = std::max<size_t>(static_cast<size_t>(20 * fs_mult_),
                                   static_cast<size_t>(std::max(0, wanted)));
    keep = std::min(keep, per_channel);
    // The first keep samples are blended into the last keep samples. The result joins smoothly to
    // the audio before and after it, and the middle disappears.
    algorithm_buffer_->PushBackInterleaved(std::span<const int16_t>(decoded, keep * channels));
    AudioMultiVector tail(channels);
    tail.PushBackInterleaved(
        std::span<const int16_t>(decoded + (per_channel - keep) * channels, keep * channels));
    algorithm_buffer_->CrossFade(tail, keep);
    if constexpr (kGen0) stats_->AcceleratedSamples(per_channel - keep, fast_accelerate);
    last_mode_ = Modes::kModeAccelerateLowEnergy;
  } else {
    // Extends the input to 30 ms; the borrowed part has to be written back below, because the
    // stretch may have altered it.
    const size_t borrowed = BorrowFromSyncBuffer(decoded, &decoded_length);
    size_t samples_removed = 0;
    TimeStretch::ReturnCodes rc;
    if constexpr (kGen0) {
      rc = accelerate_->Process(decoded, decoded_length, fast_accelerate, algorithm_buffer_.get(),
                                &samples_removed, accelerate_factor_);
      stats_->AcceleratedSamples(samples_removed, fast_accelerate);
    } else {
      rc = accelerate_->Process(decoded, decoded_length, fast_accelerate, algorithm_buffer_.get(),
                                &samples_removed);
      stats_->AcceleratedSamples(samples_removed);
    }
    switch (rc) {
      case TimeStretch::kSuccess:
        last_mode_ = Modes::kModeAccelerateSuccess;
        break;
      case TimeStretch::kSuccessLowEnergy:
        last_mode_ = Modes::kModeAccelerateLowEnergy;
        break;
      case TimeStretch::kNoStretch:
        last_mode_ = Modes::kModeAccelerateFail;
        break;
      case TimeStretch::kError:
        // An error still leaves a usable mode, but the return value stops the caller before it
        // appends anything.
        last_mode_ = Modes::kModeAccelerateFail;
        return_value = kAccelerateError;
        break;
    }
    // The output begins with the borrowed samples, which still exist in the sync buffer. They are
    // overwritten in place and removed from algorithm_buffer_, or they would be played twice.
    if (borrowed > 0) {
      const size_t length = algorithm_buffer_->Size();
      // So much was removed that the output is shorter than the borrowed part. It is written where
      // the borrowed part began, and zeros inserted at the front shift it so that it ends at the
      // end of the buffer again.
      if (length < borrowed) {
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, sync_buffer_->Size() - borrowed);
        sync_buffer_->PushFrontZeros(borrowed - length);
        algorithm_buffer_->PopFront(length);
      } else {
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, sync_buffer_->Size() - borrowed);
        algorithm_buffer_->PopFront(borrowed);
      }
    }
  }
  // Codec noise overrides the result of the stretch, so noise handling continues in the next
  // block.
  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = Modes::kModeCodecInternalCng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  expand_->Reset();
  return return_value;
}

// Lengthens the decoded audio to gain time. It borrows and writes back as DoAccelerate does, but
// has to protect samples that have already been heard.
template <class Gen>
int NetEqImplT<Gen>::DoPreemptiveExpand(int16_t* decoded, size_t decoded_length,
                                        AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  const size_t future = sync_buffer_->FutureLength();
  const size_t borrowed = BorrowFromSyncBuffer(decoded, &decoded_length);
  // Borrowed samples that were already played.
  const size_t old_borrowed = borrowed > future ? borrowed - future : 0;
  size_t samples_added = 0;
  TimeStretch::ReturnCodes rc;
  if constexpr (kGen0) {
    rc = preemptive_expand_->Process(decoded, decoded_length, old_borrowed, algorithm_buffer_.get(),
                                     &samples_added, deceleration_factor_);
  } else {
    rc = preemptive_expand_->Process(decoded, decoded_length, old_borrowed, algorithm_buffer_.get(),
                                     &samples_added);
  }
  stats_->PreemptiveExpandedSamples(samples_added);
  int return_value = 0;
  switch (rc) {
    case TimeStretch::kSuccess:
      last_mode_ = Modes::kModePreemptiveExpandSuccess;
      break;
    case TimeStretch::kSuccessLowEnergy:
      last_mode_ = Modes::kModePreemptiveExpandLowEnergy;
      break;
    case TimeStretch::kNoStretch:
      last_mode_ = Modes::kModePreemptiveExpandFail;
      break;
    case TimeStretch::kError:
      last_mode_ = Modes::kModePreemptiveExpandFail;
      return_value = kPreemptiveExpandError;
      break;
  }
  if (borrowed > 0) {
    // Returns the borrowed samples to their place at the end of the sync buffer; only the rest is
    // new and gets appended by the caller.
    sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, sync_buffer_->Size() - borrowed);
    algorithm_buffer_->PopFront(borrowed);
  }
  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = Modes::kModeCodecInternalCng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  expand_->Reset();
  return return_value;
}

template <class Gen>
int NetEqImplT<Gen>::DoRfc3389Cng(PacketList* packet_list, bool play_dtmf) {
  // With a packet the noise parameters are updated first; without one, the generator continues
  // from its current parameters.
  if (!packet_list->empty()) {
    const Packet& packet = packet_list->front();
    if (!decoder_database_->IsComfortNoise(packet.payload_type)) {
      RTC_LOG(Error, "Trying to decode non-CNG payload as CNG.");
      return kOtherError;
    }
    if (comfort_noise_->UpdateParameters(packet) == ComfortNoise::kInternalError) {
      // Fills the block with silence and returns before the mode changes, so this block is not
      // treated as noise.
      algorithm_buffer_->Zeros(output_size_samples_);
      return -comfort_noise_->internal_error_code();
    }
  }
  const int cn_return = comfort_noise_->Generate(output_size_samples_, algorithm_buffer_.get());
  // Ends any concealment in progress, so a later loss starts a new one from current audio.
  expand_->Reset();
  last_mode_ = Modes::kModeRfc3389Cng;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  if (cn_return == ComfortNoise::kInternalError) {
    RTC_LOG(Warning, "Comfort noise generator returned error code: ",
            comfort_noise_->internal_error_code());
    return kComfortNoiseErrorCode;
  }
  if (cn_return == ComfortNoise::kUnknownPayloadType) return kUnknownRtpPayloadType;
  return 0;
}

// The codec has already produced the noise; it passes through the normal path for its smoothing,
// and the mode is set so that the end timestamp and the stopwatch are treated as for generated
// sound.
template <class Gen>
void NetEqImplT<Gen>::DoCodecInternalCng(const int16_t* decoded, size_t decoded_length) {
  normal_->Process(decoded, decoded_length, static_cast<int>(last_mode_), algorithm_buffer_.get());
  last_mode_ = Modes::kModeCodecInternalCng;
  expand_->Reset();
}

// Produces a block consisting only of the tone, for times when there is no speech to mix with.
template <class Gen>
int NetEqImplT<Gen>::DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf) {
  // An initialized generator is left alone, so a tone continues across blocks without a jump in
  // phase. The other operations reset it when no tone is due.
  if (!dtmf_tone_generator_->initialized()) {
    dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  const int dtmf_return = dtmf_tone_generator_->Generate(output_size_samples_, algorithm_buffer_.get());
  if (dtmf_return < 0) {
    algorithm_buffer_->Zeros(output_size_samples_);
    return dtmf_return;
  }
  // The tone takes the place of coded audio, so the timeline has to advance by the block it fills.
  sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(output_size_samples_));
  expand_->Reset();
  last_mode_ = Modes::kModeDtmf;
  *play_dtmf = false;
  return 0;
}

// Writes the tone over the output samples that are not tone already. Speech at those positions is
// replaced, not mixed.
template <class Gen>
int NetEqImplT<Gen>::DtmfOverdub(const DtmfEvent& dtmf_event, size_t num_channels,
                                 int16_t* output) {
  size_t out_index = 0;
  size_t overdub_length = output_size_samples_;
  // Samples before dtmf_index() came from DoDtmf. With a read index of 1000, a tone end of 1060
  // and blocks of 160, the first 60 samples are skipped and 100 generated.
  if (sync_buffer_->dtmf_index() > sync_buffer_->next_index()) {
    out_index = std::min(sync_buffer_->dtmf_index() - sync_buffer_->next_index(),
                         output_size_samples_);
    overdub_length = output_size_samples_ - out_index;
  }
  if (overdub_length == 0) return 0;
  AudioMultiVector dtmf_output(num_channels);
  int result = 0;
  if (!dtmf_tone_generator_->initialized()) {
    result = dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  if (result == 0) result = dtmf_tone_generator_->Generate(overdub_length, &dtmf_output);
  if (result < 0) return result;
  // The output is interleaved, so the start offset is scaled by the channel count.
  dtmf_output.ReadInterleaved(overdub_length, &output[out_index * num_channels]);
  return 0;
}

// Bridges prebuffering and packet drops in generation 0 according to plc_mode. Mode 0 writes the
// frame itself and returns true. The others prepare algorithm_buffer_ and return false, so the
// caller appends and reads as for any operation.
template <class Gen>
bool NetEqImplT<Gen>::DoConcealmentMode(AudioFrame* audio_frame, bool* muted,
                                        size_t decoded_length) {
  if constexpr (!kGen0) {
    (void)audio_frame;
    (void)muted;
    (void)decoded_length;
    return false;
  } else {
    const size_t channels = sync_buffer_->Channels();
    const size_t future = sync_buffer_->FutureLength();
    const size_t overlap = expand_->overlap_length();
    // 40 samples per 8 kHz step, a fade of at most 5 ms.
    const size_t fade = static_cast<size_t>(40 * fs_mult_);
    if (config_.plc_mode == 0) {
      audio_frame->Reset();
      // What is decoded beyond the overlap is played first; only after that does the output become
      // silent.
      if (future > overlap) {
        *muted = false;
        // Zeros fill the block and restore the overlap reserve that must remain after it is read.
        if (future < output_size_samples_ + overlap) {
          AudioMultiVector zeros(channels, output_size_samples_ + overlap - future);
          sync_buffer_->PushBack(zeros);
        }
        sync_buffer_->GetNextAudioInterleaved(output_size_samples_, audio_frame);
      } else {
        *muted = true;
        audio_frame->Mute();
      }
      // This path bypasses the timestamp update of GetAudioInternal, so it advances playout time
      // and fills the frame fields itself.
      playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
      audio_frame->sample_rate_hz_ = fs_hz_;
      audio_frame->samples_per_channel_ = output_size_samples_;
      audio_frame->num_channels_ = channels;
      audio_frame->timestamp_ =
          first_packet_ ? 0
                        : ExternalPlayoutTimestamp() - static_cast<uint32_t>(output_size_samples_);
      last_mode_ = Modes::kModeConcealment;
      return true;
    }
    const size_t size = sync_buffer_->Size();
    // Mode 1 fades the remaining audio to silence.
    if (config_.plc_mode == 1) {
      const size_t l = std::min(future, fade);
      if (l > 0) {
        // The last l samples are copied, faded against zeros and written back to the same place
        // below, so the sync buffer itself ends in silence.
        sync_buffer_->ReadInterleavedFromEnd(l, scratch_.data());
        algorithm_buffer_->PushBackInterleaved(std::span<const int16_t>(scratch_.data(), l * channels));
        AudioMultiVector zeros(channels, l);
        algorithm_buffer_->CrossFade(zeros, l);
      }
      // Tops up to one block plus the overlap. At 16 kHz with an overlap of 10 and 50 samples
      // left, 120 zeros are added.
      if (future < output_size_samples_ + overlap) {
        AudioMultiVector zeros(channels, output_size_samples_ + overlap - future);
        algorithm_buffer_->PushBack(zeros);
      }
      if (l > 0) {
        // The first l samples are the faded version of what the sync buffer already holds; they
        // replace it and must not be appended a second time.
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, l, size - l);
        algorithm_buffer_->PopFront(l);
      }
    } else {
      const size_t g = decoded_length / channels;
      // Less than a whole frame was decoded, as during waiting when no packet is taken. Nothing is
      // changed here and the caller goes on with an empty algorithm_buffer_.
      if (g < decoder_frame_length_) return false;
      const size_t l = std::min(future, fade);
      size_t z = fade > future ? fade - future : 0;
      // Enlarges the padding until the audio ahead of the read position covers a block plus the
      // overlap. The comparison is signed because the fade lengths are subtracted.
      if (static_cast<int>(g + future) - static_cast<int>(2 * l) <
          static_cast<int>(overlap + output_size_samples_)) {
        z += 2 * l + overlap + output_size_samples_ - g - future;
      }
      if (z > 0) {
        AudioMultiVector zeros(channels, z);
        algorithm_buffer_->PushBack(zeros);
      }
      if (l > 0) {
        sync_buffer_->ReadInterleavedFromEnd(l, scratch_.data());
        algorithm_buffer_->PushBackInterleaved(std::span<const int16_t>(scratch_.data(), l * channels));
      }
      AudioMultiVector decoded(channels);
      decoded.PushBackInterleaved(std::span<const int16_t>(decoded_buffer_.data(), g * channels));
      algorithm_buffer_->CrossFade(decoded, l);
      if (l > 0) {
        sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, l, size - l);
        algorithm_buffer_->PopFront(l);
      }
    }
    last_mode_ = Modes::kModeConcealment;
    // The concealment state refers to audio before this splice and must not be continued.
    expand_->Reset();
    return false;
  }
}

// ---------------------------------------------------------------------------
// Generation 0: stable playout, remote pause, muting by timestamp, bitrate

template <class Gen>
void NetEqImplT<Gen>::ApplyStablePlayoutParameters() {
  // Switches to the stable playout settings. Whatever is overridden here has to be put back in
  // RestoreStablePlayoutParameters, since EnableStablePlayout can toggle the mode at run time.
  if constexpr (kGen0) {
    const int offset = config_.targetlevel_offset_ms;
    // The offset is capped at 20 ms: a configured 60 becomes 20, while 10 stays 10.
    const int m = std::min(offset, 20);
    prebuffer_current_ = true;
    RTC_LOG(Info, "InitStablePlayoutPara", ": ", " ntp target offset:", m,
            " max buffer delay:", config_.max_packets_stable_playout,
            " recv normal ratio:", config_.normal_recv_rate_ratio_threshold);
    if (offset > 0) delay_manager_->set_targetlevel_offset_ms(m);
    delay_manager_->SetLowerLimitProbability(95);
    // The delay manager and the packet buffer each keep their own limit, so both have to be
    // changed together.
    delay_manager_->set_max_packets_in_buffer(config_.max_packets_stable_playout);
    delay_manager_->EnablePeakDetector(false);
    packet_buffer_->SetMaxNumberOfPackets(config_.max_packets_stable_playout);
  }
}

// Puts the configured values back in place of those set by ApplyStablePlayoutParameters.
template <class Gen>
void NetEqImplT<Gen>::RestoreStablePlayoutParameters() {
  if constexpr (kGen0) {
    const int offset = config_.targetlevel_offset_ms;
    prebuffer_current_ = config_.prebuffer != 0;
    RTC_LOG(Info, "DeinitStablePlayoutPara", ": ", " ntp target offset:", offset,
            " max buffer delay:", config_.max_packets_in_buffer);
    if (offset > 0) delay_manager_->set_targetlevel_offset_ms(offset);
    delay_manager_->SetLowerLimitProbability(config_.lower_limit_probability);
    delay_manager_->set_max_packets_in_buffer(config_.max_packets_in_buffer);
    packet_buffer_->SetMaxNumberOfPackets(config_.max_packets_in_buffer);
    delay_manager_->EnablePeakDetector(config_.enable_peak_detector != 0);
  }
}

// Milliseconds of audio ready for playout, from decoded samples beyond the overlap plus waiting
// packets. At 16 kHz, 160 samples and 4 packets of 20 ms give 10 + 80 = 90.
template <class Gen>
int NetEqImplT<Gen>::BufferedMs(bool by_span) const {
  const int over = static_cast<int>(sync_buffer_->FutureLength()) -
                   static_cast<int>(expand_->overlap_length());
  int ms = std::max(0, over) * 1000 / fs_hz_;
  // The span follows timestamps and so includes gaps from lost packets, while the count below
  // covers only packets that are present. Stable playout uses the count in any case.
  if (by_span && !stable_playout_) {
    ms += static_cast<int>(packet_buffer_->GetSpanSamples(decoder_frame_length_,
                                                          static_cast<size_t>(fs_hz_), true) *
                           1000 / static_cast<size_t>(fs_hz_));
  } else {
    ms += static_cast<int>(packet_buffer_->NumPacketsInBuffer()) * packet_length_ms_;
  }
  return ms;
}

// The target level is in packets with 8 fractional bits: 640 means 2.5 packets, which at 20 ms is
// 50 ms.
template <class Gen>
int NetEqImplT<Gen>::TargetMs() const {
  if constexpr (kGen0) return (delay_manager_->TargetLevel() * packet_length_ms_) >> 8;
  return 0;
}

// Estimates packets per second from arrival times. The window is shortened as a side effect, so
// entries older than the horizon are gone for later calls too.
template <class Gen>
float NetEqImplT<Gen>::WindowRate(::zorva::base::SeqRing<int64_t>* window, int64_t now_ms,
                                  int horizon_ms) const {
  if constexpr (kGen0) {
    const int max_target = delay_manager_->max_target_delay_ms();
    // With a small target limit, the arrivals of the last 100 ms are counted and multiplied by 10,
    // and the window is left untrimmed.
    if (max_target >= 1 && max_target <= 50) {
      int count = 0;
      for (size_t i = 0; i < window->size(); ++i) {
        if (now_ms - (*window)[i] <= 100) ++count;
      }
      return static_cast<float>(count * 10);
    }
  }
  while (!window->empty() && now_ms - window->front() > horizon_ms) window->pop_front();
  // With no recent arrival a fixed value is returned, not zero.
  if (window->empty()) return 100.0f;
  // n arrivals enclose n - 1 intervals: three arrivals over 40 ms give 2 / 0.04 = 50 per second.
  // The lower bounds of 10 ms and one interval prevent a division by zero and give 100 for a
  // single arrival.
  const float span_s =
      std::max(static_cast<float>(window->back() - window->front()) / 1000.0f, 0.01f);
  return static_cast<float>(std::max<size_t>(window->size() - 1, 1)) / span_s;
}

template <class Gen>
float NetEqImplT<Gen>::InstantRate(int64_t now_ms) {
  // A 40 ms horizon reacts to a burst or a stall within a few packets.
  return WindowRate(&recv_window_30_, now_ms, 40);
}

template <class Gen>
float NetEqImplT<Gen>::MediumRate(int64_t now_ms) {
  // The longer horizon of 200 ms smooths over single late packets.
  return WindowRate(&recv_window_20_, now_ms, 200);
}

template <class Gen>
bool NetEqImplT<Gen>::DetermineDropBuffer(int64_t now_ms) {
  if constexpr (!kGen0) {
    (void)now_ms;
    return false;
  } else {
    // Once a second the mean rate over the last three seconds flows in with a weight of 2 percent.
    // From 40 with 150 arrivals (50 per second) the value moves to 40.2. This runs without stable
    // playout as well, so the estimate is ready when it is switched on.
    if (now_ms - smoothed_rate_update_ms_ > 1000) {
      const int rate = static_cast<int>(recv_window_3000_.size() * 1000 / 3000);
      const float keep = 0.98f;
      const float gain = 1.0f - keep;
      smoothed_packet_rate_ = keep * smoothed_packet_rate_ + gain * static_cast<float>(rate);
      smoothed_rate_update_ms_ = now_ms;
    }
    if (!stable_playout_) return false;
    // The two per-second counters only feed the log line below.
    if (now_ms - per_second_start_ms_ >= 1000) {
      per_second_start_ms_ = now_ms;
      per_second_accelerate_ = 0;
      per_second_normal_ = 0;
    }
    const int buffered = BufferedMs(false);
    const int target = TargetMs();
    const int d = config_.drop_distance_threshold_ms;
    // The operation of the previous block, as stored before prebuffering could replace it.
    const bool accelerating = operation_before_prebuffer_ == Operations::kAccelerate ||
                              operation_before_prebuffer_ == Operations::kFastAccelerate;
    if (accelerating) ++per_second_accelerate_;
    if (operation_before_prebuffer_ == Operations::kNormal) ++per_second_normal_;
    // Too much is buffered. With a target of 100 and a distance of 50 the limit is 200 ms, or 150
    // if playout is accelerating already and still not catching up.
    const bool over = buffered > target + 4 * d || buffered > target + 2 * d ||
                      (accelerating && buffered > target + d);
    const float instant = InstantRate(now_ms);
    int dropped = 0;
    // Packets are dropped only when arrivals have slowed below the normal share, so not in the
    // middle of a burst. The wait since the last drop shrinks as the buffer grows: with a window
    // of 10000, a target of 100 and 400 ms buffered, it is 2500 ms.
    if (over &&
        instant < config_.normal_recv_rate_ratio_threshold * smoothed_packet_rate_ &&
        (now_ms - last_drop_ms_) * buffered >
            static_cast<int64_t>(config_.drop_window_threshold_ms) * target) {
      // Stops at 50 ms above the target and leaves at least one packet, so there is something to
      // continue with.
      while (packet_buffer_->NumPacketsInBuffer() > 1 && BufferedMs(false) > target + 50) {
        // Counted in milliseconds, as packet_length_ms_ shows; GetOperationsAndStateInternal
        // reports the sum without conversion.
        stats_->AddDroppedSamples(static_cast<uint64_t>(packet_length_ms_));
        packet_buffer_->DiscardNextPacket(stats_.get());
        ++dropped;
      }
      if (dropped > 0) last_drop_ms_ = now_ms;
      RTC_LOG(Info, "DetermineDropBuffer", ": ", " accelerate:", per_second_accelerate_,
              " normal:", per_second_normal_, " drop num:", dropped, " avg rate:", instant,
              " smolth rate:", smoothed_packet_rate_, " ext:", buffered);
    }
    // State 2 makes GetDecision splice the two sides of the cut with a cross-fade.
    prebuffer_state_ = dropped > 0 ? 2 : 0;
    return dropped > 0;
  }
}

template <class Gen>
void NetEqImplT<Gen>::DeterminePrebuffer(int64_t now_ms, Operations operation) {
  if constexpr (kGen0) {
    // Number of concealed blocks in a row. It is maintained even if stable playout is off.
    expand_streak_ = operation == Operations::kExpand ? expand_streak_ + 1 : 0;
    if (!stable_playout_ || !prebuffer_done_) return;
    const int p = config_.prebuffer_distance_threshold_ms;
    const int target = TargetMs();
    int64_t buffered = BufferedMs(false);
    const int64_t elapsed = now_ms - playout_start_ms_;
    // The longer playout has run and the longer the current outage, the sooner a low buffer
    // triggers a refill. With a window of 10000, a target of 100 and 40 ms buffered, it takes more
    // than 8000 ms without an outage, but only 2000 ms after three concealed blocks.
    if (buffered * config_.prebuffer_window_threshold_ms <
        elapsed * (expand_streak_ + 1) * target / 2) {
      // A safety margin that shrinks with the outage: with p = 20 it is 100 ms with no
      // concealment, 60 for up to three blocks and 20 beyond. Only if the sum is still under the
      // target, or a long outage coincides with almost no arrivals, does waiting begin.
      buffered += expand_streak_ == 0 ? 5 * p : (expand_streak_ <= 3 ? 3 * p : p);
      if (buffered < target || (expand_streak_ > 10 && InstantRate(now_ms) < 0.1f * smoothed_packet_rate_)) {
        // Re-arms PreBuffering. The packets present now are remembered so that only the growth is
        // counted as prebuffered.
        prebuffer_done_ = false;
        prebuffer_start_packets_ = packet_buffer_->NumPacketsInBuffer();
        prebuffer_stopwatch_.reset();
        RTC_LOG(Info, "DeterminePrebuffer", ": ", " continuous:", elapsed, " expand:",
                operation == Operations::kExpand, " expand num:", expand_streak_, " ext:",
                buffered);
      }
    }
  } else {
    (void)now_ms;
    (void)operation;
  }
}

template <class Gen>
bool NetEqImplT<Gen>::PreBuffering(bool dropped, int64_t now_ms) {
  if constexpr (!kGen0) {
    (void)dropped;
    (void)now_ms;
    return false;
  } else {
    // Returns true as long as playout should wait for more packets. When the wait ends, or
    // prebuffering is off, the code after this block marks it as done.
    if (prebuffer_current_ && !prebuffer_done_) {
      if (!prebuffer_stopwatch_) {
        prebuffer_stopwatch_ = tick_timer_->GetNewStopwatch();
        prebuffer_state_ = 1;
      }
      // An empty buffer always waits, with no time limit, since there is nothing to start with.
      if (packet_buffer_->Empty()) return true;
      // A filled buffer waits for three seconds at most. A drop in this round ends the wait at
      // once, because it shows that there is too much audio already.
      if (!dropped && config_.prebuffer_max_delay != 0 && prebuffer_stopwatch_->ElapsedMs() < 3000) {
        const int buffered = BufferedMs(true);
        // Waiting goes on until both the configured delay and the target are exceeded. Stable
        // playout also waits until arrivals slow down, so that a burst is taken in completely.
        if (buffered <= static_cast<int>(config_.prebuffer_max_delay) || buffered <= TargetMs() ||
            (stable_playout_ &&
             !(InstantRate(now_ms) < config_.normal_recv_rate_ratio_threshold * smoothed_packet_rate_))) {
          return true;
        }
      }
    }
    if (!prebuffer_done_) {
      const size_t packets = packet_buffer_->NumPacketsInBuffer();
      RTC_LOG(Info, "PreBuffering", ": ", " prebuffer packet size:", packets,
              " start:", prebuffer_start_packets_, " prebuffer time:",
              prebuffer_stopwatch_ ? prebuffer_stopwatch_->ElapsedMs() : 0);
      if (packets > prebuffer_start_packets_) {
        stats_->AddPrebufferSamples((packets - prebuffer_start_packets_) *
                                    static_cast<uint64_t>(packet_length_ms_));
      }
      // Restarts the clock DeterminePrebuffer uses to measure uninterrupted playout.
      playout_start_ms_ = now_ms;
      // In stable playout the first audio is faded in through the splice path instead of starting
      // abruptly.
      prebuffer_state_ = stable_playout_ && packets > 0 ? 2 : 0;
    }
    prebuffer_done_ = true;
    return false;
  }
}

// Applies a linear gain to the start of the frame. With 40 ramp samples from 1 to 0, sample 20 is
// halved. A muted or too short frame is left as it is.
template <class Gen>
void NetEqImplT<Gen>::Fade(AudioFrame* audio_frame, float from, float to,
                           size_t ramp_samples) const {
  if (audio_frame->muted() || audio_frame->samples_per_channel_ < ramp_samples ||
      ramp_samples == 0) {
    return;
  }
  int16_t* data = audio_frame->mutable_data();
  const size_t channels = audio_frame->num_channels_;
  for (size_t i = 0; i < ramp_samples; ++i) {
    float gain = from + (to - from) * static_cast<float>(i) / static_cast<float>(ramp_samples);
    gain = std::clamp(gain, 0.0f, 1.0f);
    for (size_t c = 0; c < channels; ++c) {
      data[i * channels + c] = static_cast<int16_t>(static_cast<float>(data[i * channels + c]) * gain);
    }
  }
  // The comparison is exact because the caller passes the literal 0. After a fade-out the rest of
  // the block has to be silent too, or the audio would come back at full level.
  if (to == 0.0f) {
    std::fill(data + ramp_samples * channels,
              data + audio_frame->samples_per_channel_ * channels, int16_t{0});
  }
}

// Mutes the frame if its timestamp lies in a range set by MuteRemoteFromTimestamp and
// UnmuteRemoteFromTimestamp, and removes ranges that are over.
template <class Gen>
void NetEqImplT<Gen>::MuteByTimestamp(AudioFrame* audio_frame) {
  if (config_.max_mute_duration_ms < 1 || first_packet_) return;
  last_playout_timestamp_ = audio_frame->timestamp_;
  // Unwrapped into 64 bits by the same unwrapper as the range limits, so plain comparisons work
  // across a 32-bit wrap.
  const int64_t unwrapped = mute_unwrapper_.Unwrap(audio_frame->timestamp_);
  // Starts and ends have to pair up, with at most one start still open. In any other state the
  // ranges cannot be matched by index.
  if (!(mute_starts_.size() == mute_ends_.size() || mute_starts_.size() == mute_ends_.size() + 1) ||
      audio_frame->muted()) {
    return;
  }
  const int64_t now_ms = clock_->TimeInMilliseconds();
  size_t remove = 0;
  for (size_t j = 0; j < mute_starts_.size(); ++j) {
    // A range ends after max_mute_duration_ms of real time even if no unmute arrives, so audio
    // cannot stay muted for good.
    if (mute_start_times_[j] + config_.max_mute_duration_ms < now_ms) {
      ++remove;
    } else if (unwrapped < mute_starts_[j]) {
      continue;
    } else if (j < mute_ends_.size() && mute_ends_[j] < unwrapped) {
      ++remove;
    } else {
      audio_frame->Mute();
    }
  }
  if (remove > 0) {
    // Entries are taken from the front, which relies on ranges being queued in playout order. An
    // open range has no end entry, hence the separate checks.
    for (size_t i = 0; i < remove; ++i) {
      if (!mute_start_times_.empty()) mute_start_times_.pop_front();
      if (!mute_starts_.empty()) mute_starts_.pop_front();
      if (!mute_ends_.empty()) mute_ends_.pop_front();
    }
    RTC_LOG(Info, "MuteByTimestamp", ": ", " timestamp:", audio_frame->timestamp_,
            " wrapper:", unwrapped, " start size:", mute_starts_.size(),
            " end size:", mute_ends_.size());
  }
}

// Evaluates the byte and sample sums gathered by DecodeLoop once more than six seconds of audio
// have been decoded, then starts over.
template <class Gen>
void NetEqImplT<Gen>::ClassifyBitrate(int fs_hz, size_t channels) {
  const uint64_t threshold = 6ull * static_cast<uint64_t>(fs_hz) * channels;
  if (bitrate_samples_ <= threshold) return;
  // Sample counts cover all channels, so the rate is multiplied by the channel count as well. At
  // 16 kHz mono, 45000 bytes in 96160 samples give about 59900 bit/s, which falls into class
  // 56000.
  const uint64_t rate = bitrate_bytes_ * 8 * static_cast<uint64_t>(fs_hz) * channels / bitrate_samples_;
  bitrate_class_ = rate < 80000 ? 56000 : (rate >= 160000 ? 192000 : 128000);
  // Without audible audio in the period the previous value is kept and a division by zero avoided.
  if (audible_samples_ > 0) {
    audible_bitrate_ = static_cast<int>(audible_bytes_ * 8 * static_cast<uint64_t>(fs_hz) *
                                        channels / audible_samples_);
  }
  bitrate_samples_ = bitrate_bytes_ = audible_samples_ = audible_bytes_ = 0;
}

// Judges from the mean absolute level of a frame whether it can be heard, and stores the verdict
// for the delay manager and the statistics.
template <class Gen>
bool NetEqImplT<Gen>::AudibleCheck(const int16_t* samples, size_t count) {
  // A threshold of 0 switches the measurement off and treats every frame as audible;
  // decoded_level_ is then not updated.
  if (config_.aqm_voice_threshold == 0) {
    last_audible_ = true;
    return true;
  }
  if (count > neteq_impl_detail::kMaxFrameSize) {
    RTC_LOG(Warning, "Unexpectly decoded length: ", count);
    count = neteq_impl_detail::kMaxFrameSize;
  }
  // At most 80 samples spread over the frame are examined: 960 samples give a stride of 12. The
  // cost is therefore the same for long frames.
  const size_t stride = std::max<size_t>(count / 80, 1);
  double sum = 0.0;
  size_t taken = 0;
  for (size_t i = 0; i < count && taken < 80; i += stride, ++taken) {
    sum += std::abs(static_cast<double>(samples[i])) / 32767.0;
  }
  const double mean = taken > 0 ? sum / static_cast<double>(taken) : 0.0;
  // Level in decibels shifted by 127, so a mean of 0.1 gives 107. Complete silence gives 0, since
  // its logarithm is not defined.
  decoded_level_ = mean > 0 ? static_cast<int>(20.0 * std::log10(mean) + 127.0) : 0;
  // The threshold is in units of 0.0001 of full scale: 100 means a mean of 0.01.
  last_audible_ = mean > config_.aqm_voice_threshold * 0.0001;
  return last_audible_;
}

// ---------------------------------------------------------------------------
// Codecs and control

template <class Gen>
void NetEqImplT<Gen>::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  // Replaces the codec map. Packets waiting under a payload type that was removed or changed are
  // discarded, as they could no longer be decoded with the codec they were made for.
  rtc::CritScope lock(&crit_);
  for (int payload_type : decoder_database_->SetCodecs(codecs)) {
    packet_buffer_->DiscardPacketsWithPayloadType(static_cast<uint8_t>(payload_type), stats_.get());
  }
}

// Registers a built-in codec. Generation 0 passes the identifier on; the other first translates it
// into a format and fails if there is none for it.
template <class Gen>
int NetEqImplT<Gen>::RegisterPayloadType(NetEqDecoder codec, const std::string& codec_name,
                                         uint8_t rtp_payload_type) {
  rtc::CritScope lock(&crit_);
  RTC_LOG(Verbose, "RegisterPayloadType ", static_cast<int>(rtp_payload_type), " ",
          static_cast<int>(codec));
  if constexpr (kGen0) {
    return decoder_database_->RegisterPayload(rtp_payload_type, codec, codec_name) ==
                   DecoderDatabaseBase::kOK
               ? kOK
               : kFail;
  } else {
    (void)codec_name;
    const std::optional<SdpAudioFormat> format = RentACodecFormatFromName(codec);
    if (!format) return kFail;
    return decoder_database_->RegisterPayload(rtp_payload_type, *format) ==
                   DecoderDatabaseBase::kOK
               ? kOK
               : kFail;
  }
}

template <class Gen>
int NetEqImplT<Gen>::RegisterExternalDecoder(AudioDecoder* decoder, NetEqDecoder codec,
                                             const std::string& codec_name,
                                             uint8_t rtp_payload_type) {
  rtc::CritScope lock(&crit_);
  RTC_LOG(Verbose, "RegisterExternalDecoder ", static_cast<int>(rtp_payload_type), " ",
          static_cast<int>(codec));
  if (!decoder) {
    RTC_LOG(Error, "Cannot register external decoder with NULL pointer");
    return kFail;
  }
  // Only generation 0 supports decoders supplied from outside; the other reports failure for every
  // call.
  if constexpr (kGen0) {
    return decoder_database_->InsertExternal(rtp_payload_type, codec, codec_name, decoder) ==
                   DecoderDatabaseBase::kOK
               ? kOK
               : kFail;
  } else {
    (void)codec_name;
    return kFail;
  }
}

template <class Gen>
bool NetEqImplT<Gen>::RegisterPayloadType(int rtp_payload_type,
                                          const SdpAudioFormat& audio_format) {
  rtc::CritScope lock(&crit_);
  RTC_LOG(Verbose, "NetEqImpl::RegisterPayloadType: payload type ", rtp_payload_type,
          ", codec ", audio_format.ToString());
  return decoder_database_->RegisterPayload(rtp_payload_type, audio_format) ==
         DecoderDatabaseBase::kOK;
}

// A payload type that was not registered counts as success, so removing twice is harmless. Its
// packets are discarded in both cases.
template <class Gen>
int NetEqImplT<Gen>::RemovePayloadType(uint8_t rtp_payload_type) {
  rtc::CritScope lock(&crit_);
  const int ret = decoder_database_->Remove(rtp_payload_type);
  if (ret == DecoderDatabaseBase::kOK || ret == DecoderDatabaseBase::kDecoderNotFound) {
    packet_buffer_->DiscardPacketsWithPayloadType(rtp_payload_type, stats_.get());
    return kOK;
  }
  return kFail;
}

template <class Gen>
void NetEqImplT<Gen>::RemoveAllPayloadTypes() {
  rtc::CritScope lock(&crit_);
  decoder_database_->RemoveAll();
}

// Sets the lower bound for the target delay. A request above the limit returns false and changes
// nothing.
template <class Gen>
bool NetEqImplT<Gen>::SetMinimumDelay(int delay_ms, bool from_external, bool check) {
  rtc::CritScope lock(&crit_);
  if (delay_ms > neteq_impl_detail::kMaxDelayMs) return false;
  if constexpr (kGen0) {
    // With check set in stable playout, the new value is passed on only when the medium arrival
    // rate has been low for at least 100 ms. Otherwise the call returns true but leaves the delay
    // as it was.
    if (check && stable_playout_) {
      const int64_t now_ms = clock_->TimeInMilliseconds();
      const float medium = MediumRate(now_ms);
      const float micro = InstantRate(now_ms);
      int64_t reference = now_ms;
      if (medium < (config_.normal_recv_rate_ratio_threshold - 0.2f) * smoothed_packet_rate_) {
        // The reference stays at the last moment with a normal rate, so the difference to now is
        // the length of the slow phase.
        reference = last_normal_rate_ms_;
      } else {
        last_normal_rate_ms_ = now_ms;
      }
      if (now_ms < reference + 100) {
        RTC_LOG(Info, " SetMinimumDelay failed delay:", delay_ms, " smoothed:",
                smoothed_packet_rate_, " medium rate:", medium, " micro rate:", micro);
        return true;
      }
    }
    return delay_manager_->SetMinimumDelay(delay_ms, from_external);
  } else {
    (void)from_external;
    (void)check;
    return controller_->SetMinimumDelay(delay_ms);
  }
}

template <class Gen>
int NetEqImplT<Gen>::SetMaximumTargetDelay(int delay_ms) {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    RTC_LOG(Info, " SetMaximumTargetDelay delay:", delay_ms);
    // A negative value is passed on as 0. The return value is 1 only for a positive request.
    delay_manager_->SetMaximumTargetDelay(std::max(0, delay_ms));
    return delay_ms > 0 ? 1 : 0;
  } else {
    (void)delay_ms;
    return 0;
  }
}

// Switches the mode while running. The flag is set first, and the parameter sets that go with it
// are then applied or withdrawn.
template <class Gen>
int NetEqImplT<Gen>::EnableStablePlayout(bool enable) {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    stable_playout_ = enable;
    if (enable) {
      ApplyStablePlayoutParameters();
    } else {
      RestoreStablePlayoutParameters();
    }
    return 1;
  } else {
    (void)enable;
    return 0;
  }
}

// Opens a muted range at the given RTP timestamp. The wall-clock time is stored next to it, as
// MuteByTimestamp uses it to end a range that is never closed.
template <class Gen>
int NetEqImplT<Gen>::MuteRemoteFromTimestamp(uint32_t timestamp) {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    if (config_.max_mute_duration_ms < 1) return 0;
    mute_start_times_.push_back(clock_->TimeInMilliseconds());
    const int64_t unwrapped = mute_unwrapper_.Unwrap(timestamp);
    mute_starts_.push_back(unwrapped);
    RTC_LOG(Info, "MuteRemoteFromTimestamp", ": ", " timestamp:", timestamp,
            " wrapper:", unwrapped, " last playout:", last_playout_timestamp_,
            " start size:", mute_starts_.size());
    return 1;
  } else {
    (void)timestamp;
    return 0;
  }
}

// Closes the oldest open range. Starts and ends are matched by position, so the calls have to
// alternate.
template <class Gen>
int NetEqImplT<Gen>::UnmuteRemoteFromTimestamp(uint32_t timestamp) {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    if (config_.max_mute_duration_ms < 1) return 0;
    const int64_t unwrapped = mute_unwrapper_.Unwrap(timestamp);
    mute_ends_.push_back(unwrapped);
    RTC_LOG(Info, "UnmuteRemoteFromTimestamp", ": ", " timestamp:", timestamp,
            " wrapper:", unwrapped, " last playout:", last_playout_timestamp_,
            " end size:", mute_ends_.size());
    return 1;
  } else {
    (void)timestamp;
    return 0;
  }
}

// Changes the stretch strength at run time. The stored factor is the complement, so 30 becomes 70,
// and 0 disables the operation. It takes effect with the next stretch, because the factor is
// passed to each Process call.
template <class Gen>
bool NetEqImplT<Gen>::AdjustStretchPercent(int percent, bool acceleration) {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    const char* failure =
        acceleration ? " acceleration set failure, percent:" : " deceleration set failure, percent:";
    const char* success =
        acceleration ? " acceleration set sucess, percent:" : " deceleration set sucess, percent:";
    // Outside 0 to 100 nothing is changed.
    if (percent > 100 || percent < 0) {
      RTC_LOG(Error, failure, percent);
      return false;
    }
    (acceleration ? accelerate_factor_ : deceleration_factor_) = 100 - percent;
    (acceleration ? acceleration_disabled_ : deceleration_disabled_) = percent == 0;
    RTC_LOG(Info, success, percent);
    return true;
  } else {
    (void)percent;
    (void)acceleration;
    return false;
  }
}

template <class Gen>
bool NetEqImplT<Gen>::AdjustAudioAcceleration(int percent) {
  return AdjustStretchPercent(percent, true);
}

template <class Gen>
bool NetEqImplT<Gen>::AdjustAudioDeceleration(int percent) {
  return AdjustStretchPercent(percent, false);
}

// Sets the upper bound for the target delay. A value above kMaxDelayMs is refused before it
// reaches the delay manager or controller.
template <class Gen>
bool NetEqImplT<Gen>::SetMaximumDelay(int delay_ms) {
  rtc::CritScope lock(&crit_);
  if (delay_ms > neteq_impl_detail::kMaxDelayMs) return false;
  if constexpr (kGen0) {
    return delay_manager_->SetMaximumDelay(delay_ms);
  } else {
    return controller_->SetMaximumDelay(delay_ms);
  }
}

template <class Gen>
void NetEqImplT<Gen>::SetRemotePaused(bool paused) {
  rtc::CritScope lock(&crit_);
  // Generation 0 goes to state 0 whatever the argument; the fade-out follows in GetAudioInternal
  // once the buffer has run empty, and the next packet ends the pause. The other generation only
  // arranges for a statistics reset on the next packet.
  if constexpr (kGen0) {
    (void)paused;
    remote_pause_state_ = 0;
  } else {
    reset_stats_on_insert_ = paused;
  }
}

// Only the newer generation has a base minimum. Generation 0 accepts the call without effect, and
// its getter returns -1.
template <class Gen>
bool NetEqImplT<Gen>::SetBaseMinimumDelayMs(int delay_ms) {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    (void)delay_ms;
    return true;
  } else {
    if (delay_ms > neteq_impl_detail::kMaxDelayMs) return false;
    return controller_->SetBaseMinimumDelay(delay_ms);
  }
}

template <class Gen>
int NetEqImplT<Gen>::GetBaseMinimumDelayMs() const {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    return -1;
  } else {
    return controller_->GetBaseMinimumDelay();
  }
}

template <class Gen>
int NetEqImplT<Gen>::TargetDelayMs() const {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    // Target in packets with 8 fractional bits times the frame length: level 512 with 320 samples
    // is 640 samples, at 16 kHz 40 ms.
    const int64_t samples =
        (static_cast<int64_t>(delay_manager_->TargetLevel()) *
         static_cast<int64_t>(decoder_frame_length_)) >> 8;
    return static_cast<int>(samples / (fs_hz_ / 1000));
  } else {
    return controller_->TargetLevelMs();
  }
}

template <class Gen>
int NetEqImplT<Gen>::CurrentDelayMs() const {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    // Answers 0 as long as the sync buffer has not been created.
    if (fs_hz_ == 0 || !sync_buffer_) return 0;
    return static_cast<int>(CurrentBufferSamples() / static_cast<size_t>(fs_hz_ / 1000));
  } else {
    return 0;
  }
}

// Like the current delay, but with the packet part taken from the smoothed buffer level, so single
// packets do not make it jump.
template <class Gen>
int NetEqImplT<Gen>::FilteredCurrentDelayMs() const {
  rtc::CritScope lock(&crit_);
  if (!sync_buffer_) return 0;
  int64_t samples = 0;
  if constexpr (kGen0) {
    samples = ((static_cast<int64_t>(buffer_level_filter_->filtered_current_level()) *
                static_cast<int64_t>(decoder_frame_length_)) >> 8);
  } else {
    samples = controller_->GetFilteredBufferLevel();
  }
  samples += static_cast<int64_t>(sync_buffer_->FutureLength());
  return static_cast<int>(samples / (fs_hz_ / 1000));
}

// Fills stats and starts a new measuring interval in the calculator. The sources are called in a
// fixed order, as later ones add to or overwrite fields of earlier ones.
template <class Gen>
int NetEqImplT<Gen>::NetworkStatistics(NetEqNetworkStatistics* stats) {
  rtc::CritScope lock(&crit_);
  const size_t buffered = CurrentBufferSamples();
  if constexpr (kGen0) {
    const int ms_per_packet =
        static_cast<int>(decision_logic_->packet_length_samples() / static_cast<size_t>(fs_hz_ / 1000));
    StatisticsCalculator::PopulateDelayManagerStats(ms_per_packet, *delay_manager_, stats);
    stats->current_buffer_size_ms = static_cast<uint16_t>(buffered * 1000 / static_cast<size_t>(fs_hz_));
    stats_->GetNetworkStatistics(fs_hz_, decoder_frame_length_, stats);
    tracker_.FillArrivalStatistics(stats, fs_hz_,
                                   static_cast<int>(decision_logic_->packet_length_samples()));
    // During a remote pause, concealment is expected and is not reported as bad quality.
    if (remote_pause_state_ == 1) {
      stats->expand_rate = 0;
      stats->expanded_speech_samples = 0;
      stats->expanded_noise_samples = 0;
      stats->freeze_units = 0;
      stats->expand_frames = 0;
    }
  } else {
    *stats = CurrentNetworkStatisticsLocked();
    // Comes after the assignment above, which replaces the whole structure and would erase these
    // fields.
    stats_->GetNetworkStatistics(fs_hz_, decoder_frame_length_, stats);
    tracker_.FillStatistics(stats, fs_hz_, static_cast<int>(controller_->packet_length_samples()));
    // The pause has not ended yet, so the concealment in it is left out of the report.
    if (reset_stats_on_insert_) {
      stats->expand_rate = 0;
      stats->expanded_speech_samples = 0;
      stats->expanded_noise_samples = 0;
    }
    (void)buffered;
  }
  return 0;
}

// Builds the values that can be read without resetting anything. The caller must hold crit_.
template <class Gen>
NetEqNetworkStatistics NetEqImplT<Gen>::CurrentNetworkStatisticsLocked() const {
  NetEqNetworkStatistics stats;
  stats.current_buffer_size_ms =
      static_cast<uint16_t>(CurrentBufferSamples() * 1000 / static_cast<size_t>(fs_hz_));
  if constexpr (kGen0) {
    const int64_t samples = (static_cast<int64_t>(delay_manager_->TargetLevel()) *
                             static_cast<int64_t>(decoder_frame_length_)) >> 8;
    stats.preferred_buffer_size_ms = static_cast<uint16_t>(samples / (fs_hz_ / 1000));
    stats.jitter_peaks_found = delay_peak_detector_->peak_found() ? 1 : 0;
  } else {
    stats.preferred_buffer_size_ms = static_cast<uint16_t>(controller_->TargetLevelMs());
    stats.calculated_buffer_size_ms = static_cast<uint16_t>(controller_->UnlimitedTargetLevelMs());
    stats.jitter_peaks_found = controller_->PeakFound() ? 1 : 0;
  }
  return stats;
}

template <class Gen>
NetEqNetworkStatistics NetEqImplT<Gen>::CurrentNetworkStatistics() const {
  rtc::CritScope lock(&crit_);
  return CurrentNetworkStatisticsLocked();
}

template <class Gen>
NetEqLifetimeStatistics NetEqImplT<Gen>::GetLifetimeStatistics() const {
  rtc::CritScope lock(&crit_);
  return stats_->GetLifetimeStatistics();
}

template <class Gen>
NetEqOperationsAndState NetEqImplT<Gen>::GetOperationsAndState() const {
  rtc::CritScope lock(&crit_);
  // Generation 0 returns an empty result; its figures come from GetOperationsAndStateInternal.
  if constexpr (kGen0) {
    return NetEqOperationsAndState{};
  } else {
    NetEqOperationsAndState result = stats_->GetOperationsAndState();
    result.current_buffer_size_ms = CurrentBufferSamples() * 1000 / static_cast<size_t>(fs_hz_);
    result.current_frame_size_ms = decoder_frame_length_ * 1000 / static_cast<size_t>(fs_hz_);
    const Packet* next = packet_buffer_->PeekNextPacket();
    // True only if the next packet continues the decoded audio without a gap.
    result.next_packet_available = next && next->timestamp == sync_buffer_->end_timestamp();
    return result;
  }
}

// Reports receiver statistics and begins a new interval; the variant below reads them without
// that. Without generation 0's RTCP state the result is all defaults.
template <class Gen>
void NetEqImplT<Gen>::GetRtcpStatistics(RtcpStatistics* stats) {
  rtc::CritScope lock(&crit_);
  if (!stats) return;
  if constexpr (kGen0) {
    rtcp_.GetStatistics(false, stats);
  } else {
    *stats = RtcpStatistics{};
  }
}

template <class Gen>
void NetEqImplT<Gen>::GetRtcpStatisticsNoReset(RtcpStatistics* stats) {
  rtc::CritScope lock(&crit_);
  if (!stats) return;
  if constexpr (kGen0) {
    rtcp_.GetStatistics(true, stats);
  } else {
    *stats = RtcpStatistics{};
  }
}

template <class Gen>
void NetEqImplT<Gen>::EnableVad() {
  rtc::CritScope lock(&crit_);
  vad_->Enable();
}

template <class Gen>
void NetEqImplT<Gen>::DisableVad() {
  rtc::CritScope lock(&crit_);
  vad_->Disable();
}

// No value before the first packet or during comfort noise, since generated noise does not
// correspond to a position in the sender's stream.
template <class Gen>
std::optional<uint32_t> NetEqImplT<Gen>::GetPlayoutTimestamp() const {
  rtc::CritScope lock(&crit_);
  if (first_packet_ || last_mode_ == Modes::kModeRfc3389Cng ||
      last_mode_ == Modes::kModeCodecInternalCng) {
    return std::nullopt;
  }
  return ExternalPlayoutTimestamp();
}

template <class Gen>
int NetEqImplT<Gen>::last_output_sample_rate_hz() const {
  rtc::CritScope lock(&crit_);
  return last_output_sample_rate_hz_;
}

template <class Gen>
std::optional<NetEqCodecInfo> NetEqImplT<Gen>::GetDecoder(int payload_type) const {
  rtc::CritScope lock(&crit_);
  // RTP payload types have 7 bits. The check precedes the cast, which would otherwise map 256 to
  // 0.
  if (payload_type < 0 || payload_type > 127) return std::nullopt;
  const DecoderInfo* info = decoder_database_->GetDecoderInfo(static_cast<uint8_t>(payload_type));
  if (!info) return std::nullopt;
  NetEqCodecInfo codec;
  codec.payload_type = payload_type;
  codec.name = info->get_name().substr(0, 32);
  // A redundancy format has no audio rate of its own and is reported as 8000; the name is cut to
  // 32 characters.
  codec.sample_rate_hz = info->IsRed() ? 8000 : info->SampleRateHz();
  const AudioDecoder* decoder = info->GetDecoder();
  codec.num_channels = decoder ? decoder->Channels() : 1;
  return codec;
}

template <class Gen>
std::optional<SdpAudioFormat> NetEqImplT<Gen>::GetDecoderFormat(int payload_type) const {
  rtc::CritScope lock(&crit_);
  if (payload_type < 0 || payload_type > 127) return std::nullopt;
  const DecoderInfo* info = decoder_database_->GetDecoderInfo(static_cast<uint8_t>(payload_type));
  if (!info) return std::nullopt;
  return info->GetFormat();
}

// Empties both buffers and arranges for the next packet to be treated as the first, which triggers
// the reset in InsertPacketInternal. crit_ must be held.
template <class Gen>
void NetEqImplT<Gen>::FlushBuffersLocked() {
  RTC_LOG(Verbose, "FlushBuffers");
  if constexpr (kGen0) {
    packet_buffer_->Flush();
  } else {
    packet_buffer_->Flush(stats_.get());
  }
  sync_buffer_->Flush();
  // Restores the starting position with only the overlap reserve ahead, as after
  // SetSampleRateAndChannels.
  sync_buffer_->set_next_index(sync_buffer_->Size() - expand_->overlap_length());
  first_packet_ = true;
  // The first-decoded callback fires again for the first frame after a flush.
  first_decoded_ = false;
  if constexpr (kGen0) {
    // Stable playout has to fill the buffer again before it continues. Without it, the reset on
    // the next packet re-arms prebuffering.
    if (stable_playout_) {
      prebuffer_done_ = false;
      prebuffer_start_packets_ = 0;
      prebuffer_stopwatch_.reset();
    }
  } else {
    if (gen1_prebuffer_stopwatch_) gen1_prebuffer_stopwatch_ = tick_timer_->GetNewStopwatch();
  }
}

template <class Gen>
void NetEqImplT<Gen>::FlushBuffers() {
  rtc::CritScope lock(&crit_);
  FlushBuffersLocked();
}

template <class Gen>
void NetEqImplT<Gen>::PacketBufferStatistics(int* current_num_packets,
                                             int* max_num_packets) const {
  rtc::CritScope lock(&crit_);
  // The newer generation leaves both outputs untouched, so a caller should initialize them. Either
  // pointer may be null.
  if constexpr (kGen0) {
    int32_t current = 0;
    uint32_t max = 0;
    packet_buffer_->GetBufferInfo(&current, &max);
    if (current_num_packets) *current_num_packets = current;
    if (max_num_packets) *max_num_packets = static_cast<int>(max);
  } else {
    (void)current_num_packets;
    (void)max_num_packets;
  }
}

template <class Gen>
void NetEqImplT<Gen>::EnableNack(size_t max_nack_list_size) {
  rtc::CritScope lock(&crit_);
  // Repeated calls keep the existing tracker with its history and only change the list size.
  if (!nack_enabled_) {
    if constexpr (kGen0) {
      nack_ = NackTracker::Create(2);
    } else {
      nack_ = std::make_unique<NackTracker>();
    }
    nack_enabled_ = true;
    // A new tracker does not know the rate; later changes reach it through InsertPacketInternal.
    nack_->UpdateSampleRate(fs_hz_);
  }
  nack_->SetMaxNackListSize(max_nack_list_size);
}

template <class Gen>
void NetEqImplT<Gen>::DisableNack() {
  rtc::CritScope lock(&crit_);
  nack_.reset();
  // The flag is what the other methods test before they dereference nack_, so both change together
  // under the lock.
  nack_enabled_ = false;
}

template <class Gen>
std::vector<uint16_t> NetEqImplT<Gen>::GetNackList(int64_t round_trip_time_ms) const {
  rtc::CritScope lock(&crit_);
  if (!nack_enabled_) return {};
  // The tracker returns only a view, so the entries are copied while the lock is held.
  const std::span<const uint16_t> list = nack_->GetNackList(round_trip_time_ms);
  return std::vector<uint16_t>(list.begin(), list.end());
}

template <class Gen>
std::vector<uint32_t> NetEqImplT<Gen>::LastDecodedTimestamps() const {
  rtc::CritScope lock(&crit_);
  // Returns a copy; the member is rewritten with every block.
  return last_decoded_timestamps_;
}

template <class Gen>
int NetEqImplT<Gen>::SyncBufferSizeMs() const {
  rtc::CritScope lock(&crit_);
  return static_cast<int>(sync_buffer_->FutureLength() / static_cast<size_t>(fs_hz_ / 1000));
}

template <class Gen>
void NetEqImplT<Gen>::SetFirstDecodedCallback(std::function<void()> callback) {
  rtc::CritScope lock(&crit_);
  // The callback is invoked from DecodeLoop, on the thread that fetches audio and with crit_ held,
  // so it should be short.
  first_decoded_callback_ = std::move(callback);
}

template <class Gen>
void NetEqImplT<Gen>::SetDelayManagerOption(int value) {
  rtc::CritScope lock(&crit_);
  if constexpr (kGen0) {
    delay_manager_->SetDelayManagerOption(value);
  } else {
    // Here the value is taken as a base minimum delay, and one above the limit is silently
    // ignored.
    if (value <= neteq_impl_detail::kMaxDelayMs) controller_->SetBaseMinimumDelay(value);
  }
}

template <class Gen>
int NetEqImplT<Gen>::last_mode() const {
  rtc::CritScope lock(&crit_);
  return static_cast<int>(last_mode_);
}

// Snapshot of internal values for diagnostics, taken under one lock so that the fields fit
// together. Fields that a generation does not fill keep their defaults.
template <class Gen>
NetEqState NetEqImplT<Gen>::GetOperationsAndStateInternal() const {
  rtc::CritScope lock(&crit_);
  NetEqState state;
  state.last_mode = static_cast<int32_t>(last_mode_);
  state.packets = static_cast<int32_t>(packet_buffer_->NumPacketsInBuffer());
  state.stored_timestamp = timestamp_;
  state.sync_buffer_end_timestamp = sync_buffer_->end_timestamp();
  state.future_length = static_cast<int32_t>(sync_buffer_->FutureLength());
  state.overlap_length = static_cast<int32_t>(expand_->overlap_length());
  uint32_t next = 0;
  // With an empty buffer there is no next timestamp and the lead keeps its default.
  if (packet_buffer_->NextTimestamp(&next) == PacketBufferBase::kOK) {
    // End of the buffered span minus the playout position, so it tells how long the stock would
    // last. The signed difference handles a wrap, and a negative lead is reported as 0.
    const uint32_t end = next + static_cast<uint32_t>(packet_buffer_->GetSpanSamples(
                                    decoder_frame_length_,
                                    static_cast<size_t>(last_output_sample_rate_hz_), true));
    const int32_t lead = static_cast<int32_t>(end - playout_timestamp_);
    state.playout_lead = std::max(0, lead);
  }
  if constexpr (kGen0) {
    state.current_delay_ms =
        static_cast<int32_t>(CurrentBufferSamples() / static_cast<size_t>(fs_hz_ / 1000));
    // The fraction is cut off before multiplying: level 640 at 20 ms gives 2 * 20 = 40, while
    // TargetMs keeps the half packet and gives 50.
    state.target_delay = (delay_manager_->TargetLevel() >> 8) * packet_length_ms_;
    state.last_iat_packets = delay_manager_->last_iat_packets();
    state.decoded_level = decoded_level_;
    // At least 1, so the conversions to milliseconds cannot divide by zero.
    const int64_t rate = std::max(1, last_output_sample_rate_hz_);
    state.preemptive_ms = static_cast<int64_t>(stats_->ops_preemptive_samples()) * 1000 / rate;
    state.accelerate_ms = static_cast<int64_t>(stats_->ops_accelerate_samples()) * 1000 / rate;
    state.fast_accelerate_ms =
        static_cast<int64_t>(stats_->ops_fast_accelerate_samples()) * 1000 / rate;
    state.expand_ms = static_cast<int64_t>(stats_->ops_expand_samples()) * 1000 / rate;
    // Dropped and prebuffered amounts are already accumulated in milliseconds, so unlike the
    // values above they are not converted.
    state.dropped_ms = static_cast<int64_t>(stats_->dropped_samples());
    state.prebuffered_ms = static_cast<int64_t>(stats_->prebuffer_samples());
    state.packets_received = static_cast<int64_t>(stats_->packets_received());
    state.packet_length_ms = packet_length_ms_;
    // The filtered level has 8 fractional bits; multiplied by the frame length and shifted, it
    // becomes samples, to which decoded audio is added.
    int64_t filtered = (static_cast<int64_t>(buffer_level_filter_->filtered_current_level()) *
                        static_cast<int64_t>(decoder_frame_length_)) >> 8;
    filtered += static_cast<int64_t>(sync_buffer_->FutureLength());
    state.filtered_delay_ms = static_cast<int32_t>(filtered / (fs_hz_ / 1000));
  } else {
    state.target_delay = controller_->TargetLevelMs();
    const int64_t filtered = controller_->GetFilteredBufferLevel() +
                             static_cast<int64_t>(sync_buffer_->FutureLength());
    state.filtered_delay_ms = static_cast<int32_t>(filtered / (fs_hz_ / 1000));
  }
  return state;
}

}  // namespace webrtc::neteq_shared

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_NETEQ_IMPL_BASE_INL_H
