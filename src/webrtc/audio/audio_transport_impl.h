// The audio callback the device buffer calls: recorded blocks go to the
// uplink proxy and on to the send streams, playout requests pull mixed
// audio through the downlink proxy. A thin facade that owns both proxies.
#ifndef ZP_WEBRTC_AUDIO_AUDIO_TRANSPORT_IMPL_H
#define ZP_WEBRTC_AUDIO_AUDIO_TRANSPORT_IMPL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "webrtc/audio/audio_transport.h"
#include "webrtc/audio/downlink_audio_processing_proxy.h"
#include "webrtc/audio/uplink_audio_processing_proxy.h"

namespace webrtc {

class AudioMixerImpl;
class AudioSendStream;
class ExtraAudioProcessing;

class AudioTransportImpl final : public AudioTransport {
 public:
  explicit AudioTransportImpl(std::weak_ptr<AudioMixerImpl> mixer);
  ~AudioTransportImpl() override;
  AudioTransportImpl(const AudioTransportImpl&) = delete;
  AudioTransportImpl& operator=(const AudioTransportImpl&) = delete;

  // ---- AudioTransport
  int32_t RecordedDataIsAvailable(const void* samples, size_t samples_per_channel, size_t bytes_per_sample,
                                  size_t channels, uint32_t sample_rate_hz, uint32_t total_delay_ms,
                                  int32_t clock_drift, uint32_t mic_level, bool key_pressed, int64_t capture_time,
                                  const AudioFrameInfo* info) override;
  // The microphone level of the last recorded block (0 until one came).
  uint32_t SuggestedMicLevel() override;
  int32_t NeedMorePlayData(size_t samples_per_channel, size_t bytes_per_sample, size_t channels,
                           uint32_t sample_rate_hz, void* samples, size_t& samples_out, int64_t* elapsed_time_ms,
                           int64_t* ntp_time_ms) override;
  void OnPlayoutStarted() override {}

  void PullRenderData(int bits_per_sample, int sample_rate_hz, size_t channels, size_t frames, void* audio_data,
                      int64_t* elapsed_time_ms, int64_t* ntp_time_ms);
  // Each send stream gets its own copy. Always 0.
  int SendEncodedData(const uint8_t* data, size_t length, int payload_type, bool speech, int64_t capture_time_ms,
                      uint32_t rtp_timestamp, size_t samples_per_packet, size_t channels);
  size_t sendChannels() const { return uplink_.sendChannels(); }
  int sendSampleRate() const { return uplink_.sendSampleRate(); }

  void SetRecordedDataExtraProcessing(ExtraAudioProcessing* processing, xpal_ref_t ref);
  void SetPlaybackDataExtraProcessing(ExtraAudioProcessing* processing, xpal_ref_t ref);
  void SetUplinkAudioProcessingEnable(bool enable);
  // Stores `volume` clamped to 0..400. Always 0.
  int AdjustRecordingVolume(int volume);
  int GetRecordingVolume(int* volume) const;
  // Stores `volume` clamped to 0..400 and hands it as given to the
  // playback extra processing. Always 0.
  int AdjustPlaybackVolume(int volume);
  int GetPlaybackVolume(int* volume) const;
  void SetVolumeIndicationSmoothing(int weight) { uplink_.SetLevelSmoothingWeight(weight); }
  const AudioLevel& GetLevelMeter(bool uplink) const { return uplink ? uplink_.level() : downlink_.level(); }
  int GetSmoothedLevel(bool uplink) const { return uplink ? uplink_.smoothedLevel() : downlink_.smoothedLevel(); }
  void ResetOutputLevel() { downlink_.ResetOutputLevel(); }
  void SetFirstFrameCallback(std::function<void()> callback) { uplink_.SetFirstFrameCallback(std::move(callback)); }
  void UpdateSendingStreams(std::vector<AudioSendStream*> streams, int sample_rate_hz, size_t channels) {
    uplink_.UpdateSendingStreams(std::move(streams), sample_rate_hz, channels);
  }
  void StartUplinkProcessing() { uplink_.Start(); }
  void StopUplinkProcessing() { uplink_.Stop(); }
  int GetUplinkExecutionTime() const { return static_cast<int>(uplink_.lastAverageExecutionUs()); }
  int GetDownlinkExecutionTime() const { return static_cast<int>(downlink_.lastAverageExecutionUs()); }
  std::pair<int, int> GetMicrophoneLevels() const;

  UplinkAudioProcessingProxy& uplink() { return uplink_; }
  DownlinkAudioProcessingProxy& downlink() { return downlink_; }

 private:
  UplinkAudioProcessingProxy uplink_;
  DownlinkAudioProcessingProxy downlink_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_AUDIO_TRANSPORT_IMPL_H
