/*
 * Lets the audio layer's remote tracks drive the voice engine through interfaces that do not name
 * its types. The two make functions wrap a playback node or a packet source; the playback wrapper
 * then makes one stream adapter per engine stream. A track sets its callbacks and sinks on that
 * adapter, starts it and polls its statistics, and decoded frames flow back through a forwarder
 * attached to the channel. A stream has to end in destroyReceiveStream of the playback, which
 * detaches what the engine could still call before it frees anything.
 */
#include "rtc/audio_stream_adapters.h"

#include <memory>
#include <string>
#include <utility>

#include "audio/audio_network_source.h"
#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_network_playback.h"
#include "base/xpal_wrappers.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/audio/extra_audio_processing.h"

namespace zorva::rtc {
namespace audio_stream_adapters_detail {

// Hands each frame the channel decoded to the track's observers, on the
// playout thread, before the track's filters and volume act on it. The
// channel calls it under its own sink lock, so once it is detached no call
// is in progress.
class DecodedFrameForwarder final : public webrtc::voe::ChannelAudioSink {
 public:
  // The dispatcher is borrowed and has to outlive the time this forwarder is attached.
  explicit DecodedFrameForwarder(audio::AudioFrameObserverDispatcher* dispatcher) : dispatcher_(dispatcher) {}
  void OnData(const int16_t* samples, size_t samples_per_channel, int sample_rate_hz, size_t channels,
              uint32_t rtp_timestamp, int64_t presentation_time_ms) override {
    audio::DecodedAudioFrame frame;
    // The samples are not copied here, so an observer that needs them after onFrame returns must
    // take its own copy.
    frame.buffer = samples;
    frame.samples_per_channel = samples_per_channel;
    frame.sample_rate_hz = sample_rate_hz;
    frame.channels = channels;
    // Timestamps from 2^31 up turn negative, 4294967295 becoming -1; casting back to uint32_t
    // restores them.
    frame.timestamp = static_cast<int>(rtp_timestamp);
    frame.time_value = static_cast<uint64_t>(presentation_time_ms);
    dispatcher_->onFrame(frame);
  }

 private:
  audio::AudioFrameObserverDispatcher* const dispatcher_;
};

// The jitter buffer's record of the last report interval as the remote
// track's conversion reads it: freezes, opinion score, the received
// sequence window and the buffer's own figures.
void fillJitterBufferStats(const webrtc::AudioReceiveStream::Stats& s, audio::RemoteReceiveStats& out) {
  // A reference into s, which getStats keeps as a local for the whole call.
  const webrtc::NetEqNetworkStatistics& n = s.network;
  out.neteq_stat_a = n.jitter_peaks_found;
  out.neteq_stat_b = n.calculated_buffer_size_ms;
  out.neteq_stat_c = n.mean_waiting_time_ms;
  out.neteq_stat_d = n.max_waiting_time_ms;
  out.neteq_stat_e = n.median_waiting_time_ms;
  out.neteq_count_a = n.expanded_speech_samples;
  out.neteq_count_b = n.expanded_noise_samples;
  out.neteq_stat_f = n.clockdrift_ppm;
  out.seq_first = n.first_sequence_number;
  out.seq_last = n.last_sequence_number;
  out.neteq_stat_g = n.late_packet_percent;
  // The same estimate also goes into delay_estimate_ms in getStats, so the two fields agree within
  // one reading.
  out.neteq_stat_h = static_cast<int32_t>(s.delay_estimate_ms);
  // The four freeze figures keep 16 bits, so a count or time above 32767 comes out negative.
  out.frozen_cnt_80_ms = static_cast<int16_t>(n.freeze_80ms_count);
  out.frozen_time_80_ms = static_cast<int16_t>(n.freeze_80ms_time_ms);
  out.frozen_cnt_200_ms = static_cast<int16_t>(n.freeze_200ms_count);
  out.frozen_time_200_ms = static_cast<int16_t>(n.freeze_200ms_time_ms);
  out.mos_value = n.mos_x100;
  out.mos_aux_a = n.voice_expand_frames_half;
  out.mos_aux_b = n.expand_frames_half;
  out.quality_aux_a = n.burst_target_ms;
  out.quality_aux_b = n.expand_runs;
  out.e2e_delay_ms = s.end_to_end_delay_ms;
  out.frozen = s.buffer_state_flag;
}

// The voice engine's receive stream as a remote track drives it. What the
// engine's stream has no control for (sync-render tuning) is accepted and
// has no effect.
class EngineReceiveStream final : public audio::IRemoteReceiveStream {
 public:
  // engine_ is null when the stream is not the engine's own implementation. Start, stop and
  // statistics still work through stream_, while the setters that need engine_ do nothing.
  explicit EngineReceiveStream(webrtc::AudioReceiveStream* stream)
      : stream_(stream), engine_(dynamic_cast<webrtc::internal::AudioReceiveStream*>(stream)) {}

  webrtc::AudioReceiveStream* stream() const { return stream_; }

  // Only stored here; getStats fires it, on whichever thread polls. No lock guards the field, so
  // the two must not run at the same time.
  void setFirstFrameDecodedCallback(std::function<void()> callback) override {
    first_frame_ = std::move(callback);
  }
  void setMetadataCallback(std::function<void(int, std::string)> callback) override {
    if (engine_ == nullptr) return;
    // An empty function must become a null callback: wrapped in the lambda below, it would throw
    // when called.
    if (!callback) {
      engine_->SetMetadataCallback(nullptr);
      return;
    }
    // Swaps the arguments: the engine passes the text first, the track expects the tag first.
    engine_->SetMetadataCallback([callback = std::move(callback)](const std::string& metadata, uint32_t tag) {
      callback(static_cast<int>(tag), metadata);
    });
  }
  void setDecodedFrameSink(audio::AudioFrameObserverDispatcher* sink) override {
    if (engine_ == nullptr) return;
    // Detached before the old forwarder goes: the channel may be inside it.
    engine_->AttachAudioSink(nullptr);
    forwarder_.reset();
    if (sink == nullptr) return;
    forwarder_ = std::make_unique<DecodedFrameForwarder>(sink);
    // The channel gets a bare pointer while forwarder_ keeps ownership, so the forwarder must live
    // until the next detach.
    engine_->AttachAudioSink(forwarder_.get());
  }
  // The track's processor is reference-bound: the stream reaches it only
  // through its reference, so one the track lets go of is never touched.
  void setFrameProcessor(webrtc::ExtraAudioProcessing* processor) override {
    if (engine_ == nullptr) return;
    auto* bound = dynamic_cast<base::XpalRefObject*>(processor);
    // A processor that is not an XpalRefObject is passed on as null with reference 0, just like a
    // null argument, so it replaces the current one instead of being ignored.
    engine_->SetFrameProcessor(bound != nullptr ? processor : nullptr, bound != nullptr ? bound->refId() : 0);
  }
  void start() override { stream_->Start(); }
  void stop() override { stream_->Stop(); }
  bool getStats(audio::RemoteReceiveStats& out) override {
    const webrtc::AudioReceiveStream::Stats s = stream_->GetStats();
    out.bytes_rcvd = s.bytes_rcvd;
    out.packets_rcvd = s.packets_rcvd;
    out.jitter_buffer_ms = s.jitter_buffer_ms;
    out.jitter_buffer_preferred_ms = s.jitter_buffer_preferred_ms;
    out.delay_estimate_ms = s.delay_estimate_ms;
    out.audio_level = s.audio_level;
    out.expand_rate = s.expand_rate;
    out.accelerate_rate = s.accelerate_rate;
    out.preemptive_expand_rate = s.preemptive_rate;
    out.decoder_sample_rate = s.codec_sample_rate_hz;
    out.decoder_channels = s.codec_channels;
    fillJitterBufferStats(s, out);
    // Received packets stand for the first frame, so the callback comes with the first poll that
    // sees one, not at the moment of decoding.
    if (s.packets_rcvd > 0 && first_frame_) {
      // Moved out and cleared before the call, so it fires once per registration and may itself
      // set a new callback without losing it. A moved-from function is not guaranteed empty, hence
      // the explicit null.
      auto first = std::move(first_frame_);
      first_frame_ = nullptr;
      first();
    }
    return true;
  }
  void configureSyncRender(int, int, bool, int, bool) override {}
  int flagQuery() override { return 0; }
  void setLevelSmoothing(int factor) override {
    if (engine_ != nullptr) engine_->SetOutputLevelWeight(factor);
  }
  int speechOutputLevel() override { return engine_ != nullptr ? engine_->SmoothedOutputLevel() : 0; }
  void setSyncDelay(int) override {}
  void setOption(int option) override {
    if (engine_ != nullptr) engine_->SetJitterOption(option);
  }
  void enableStablePlayout(bool enable) override {
    if (engine_ != nullptr) engine_->SetStablePlayout(enable ? 1 : 0);
  }
  void setMinimumPlayoutDelay(int delay_ms) override {
    if (engine_ != nullptr) engine_->SetFirstMinimumDelay(delay_ms);
  }
  int setMaximumPlayoutDelay(int delay_ms) override {
    // 10000 itself is accepted. The check comes before the engine test, so a larger delay returns
    // -1 even without an engine, and any other returns 0.
    if (delay_ms > 10000) return -1;
    if (engine_ != nullptr) engine_->SetMaximumDelay(delay_ms);
    return 0;
  }
  int muteFromTimestamp(uint32_t timestamp) override {
    if (engine_ != nullptr) engine_->MuteRemoteFromTimestamp(timestamp);
    // 0 says nothing about the effect: it is also returned when there is no engine to mute.
    return 0;
  }
  int unmuteFromTimestamp(uint32_t timestamp) override {
    if (engine_ != nullptr) engine_->UnmuteRemoteFromTimestamp(timestamp);
    return 0;
  }
  void setAcceleration(int percent) override {
    if (engine_ != nullptr) engine_->AdjustAudioAcceleration(percent);
  }
  void setDeceleration(int percent) override {
    if (engine_ != nullptr) engine_->AdjustAudioDeceleration(percent);
  }

 private:
  // Not owned: the playback node creates and destroys it, and this adapter must not be used after
  // that.
  webrtc::AudioReceiveStream* const stream_;
  // The same object as stream_ under its implementation type, or null.
  webrtc::internal::AudioReceiveStream* const engine_;
  std::function<void()> first_frame_;
  std::unique_ptr<DecodedFrameForwarder> forwarder_;
};

class EnginePlayback final : public audio::IRemoteTrackPlayback {
 public:
  explicit EnginePlayback(std::shared_ptr<audio::AudioNetworkPlayback> node) : node_(std::move(node)) {}

  // The caller holds the returned adapter until it passes it to destroyReceiveStream. Deleting it
  // directly would free the forwarder while the channel may still point to it.
  audio::IRemoteReceiveStream* createReceiveStream(const audio::RemoteReceiveStreamParams& p) override {
    audio::AudioNetworkPlayback::ReceiveParams params;
    params.localSsrc = p.local_ssrc;
    params.remoteSsrc = p.remote_ssrc;
    params.syncGroup = p.sync_group;
    params.rtcpTransport = p.transport;
    params.dumpDirectory = p.dump_directory;
    params.audioCc = p.audio_cc;
    params.neteqVersion = static_cast<int32_t>(p.neteq_version);
    params.neteqPrebuffer = p.neteq_prebuffer;
    params.neteqPrebufferMaxDelay = p.neteq_prebuffer_max_delay;
    // Carries the address as a number, not a copy, so what it points to must stay alive for as
    // long as the node uses it.
    params.streamConfigExtra = static_cast<int64_t>(reinterpret_cast<intptr_t>(p.stream_config_extra));
    params.uid = p.uid;
    // Off is -1 here, not 0.
    params.neteqPredump = p.neteq_predump ? 1 : -1;
    webrtc::AudioReceiveStream* stream = node_->createReceiveStream(params);
    // The node's failure is passed on as null, so the track has to check the result.
    if (stream == nullptr) return nullptr;
    return new EngineReceiveStream(stream);
  }
  void destroyReceiveStream(audio::IRemoteReceiveStream* stream) override {
    // The cast is unchecked, so only adapters made by createReceiveStream may come in. Null stays
    // null and is caught by the next line.
    auto* engine = static_cast<EngineReceiveStream*>(stream);
    if (engine == nullptr) return;
    // The engine's stream must not call into the forwarder deleted below.
    engine->setFrameProcessor(nullptr);
    engine->setDecodedFrameSink(nullptr);
    // The stream is stopped before the node destroys it, and the adapter goes last because
    // stream() is still read from it.
    engine->stream()->Stop();
    node_->destroyReceiveStream(engine->stream());
    delete engine;
  }
  // The call mixes a started stream by itself.
  void retainPlayoutSource() override {}
  void releasePlayoutSource() override {}

 private:
  // Keeps the node alive as long as this wrapper. The stream adapters hold no such reference, so
  // they must be destroyed before the wrapper goes.
  std::shared_ptr<audio::AudioNetworkPlayback> node_;
};

// Passes packets to the source unchanged and returns the source's result as it is; the shared
// pointer keeps the source alive meanwhile.
class EnginePacketDestination final : public audio::IRemotePacketDestination {
 public:
  explicit EnginePacketDestination(std::shared_ptr<audio::AudioNetworkSource> source)
      : source_(std::move(source)) {}
  int deliverPacket(const audio_packet_t& packet, uint32_t ssrc) override {
    return source_->deliverPacket(packet, ssrc);
  }

 private:
  std::shared_ptr<audio::AudioNetworkSource> source_;
};

}  // namespace audio_stream_adapters_detail

std::shared_ptr<audio::IRemoteTrackPlayback> makeRemoteTrackPlayback(
    std::shared_ptr<audio::AudioNetworkPlayback> node) {
  // A null node gives a null playback, so the wrapper can use node_ without checking it.
  if (!node) return nullptr;
  return std::make_shared<audio_stream_adapters_detail::EnginePlayback>(std::move(node));
}

std::shared_ptr<audio::IRemotePacketDestination> makeRemotePacketDestination(
    std::shared_ptr<audio::AudioNetworkSource> source) {
  // Same rule as for the playback: no source gives no destination, and deliverPacket relies on
  // that.
  if (!source) return nullptr;
  return std::make_shared<audio_stream_adapters_detail::EnginePacketDestination>(std::move(source));
}

}  // namespace zorva::rtc
