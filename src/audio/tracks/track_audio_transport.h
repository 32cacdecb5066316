// What the tracks that bypass the uplink mixer need of the audio state they
// are attached to: its audio transport's encoded-data entry, its recorded-
// data entry and the switch of its uplink processing. An audio state that
// offers them also implements ITrackAudioTransportSource.
//
// Threading: the tracks take the transport on the main queue; frames reach
// it on the senders' delivery threads.
#ifndef ZP_AUDIO_TRACKS_TRACK_AUDIO_TRANSPORT_H
#define ZP_AUDIO_TRACKS_TRACK_AUDIO_TRANSPORT_H

#include <memory>

#include "audio/nodes/audio_encoded_frame_nodes.h"

namespace webrtc {
class AudioFrame;
class AudioTransportImpl;
}  // namespace webrtc

namespace zorva::audio {

class ITrackAudioTransport : public IEncodedFrameTransport {
 public:
  // The transport's recorded-data entry; its result.
  virtual int recordedData(const webrtc::AudioFrame& frame) = 0;
  virtual void setUplinkAudioProcessingEnable(bool enable) = 0;
};

class ITrackAudioTransportSource {
 public:
  virtual ~ITrackAudioTransportSource() = default;
  // May be empty.
  virtual std::shared_ptr<ITrackAudioTransport> trackAudioTransport() = 0;
};

// The engine's audio transport behind the tracks' face. `transport` is not
// owned and outlives the adapter.
class AudioTransportTrackAdapter final : public ITrackAudioTransport {
 public:
  explicit AudioTransportTrackAdapter(webrtc::AudioTransportImpl* transport)
      : transport_(transport) {}
  int sendEncodedData(const uint8_t* data, size_t length, int payload_type, bool speech,
                      int64_t capture_time_ms, uint32_t rtp_timestamp, size_t sample_rate_hz,
                      size_t channels) override;
  int recordedData(const webrtc::AudioFrame& frame) override;
  void setUplinkAudioProcessingEnable(bool enable) override;

 private:
  webrtc::AudioTransportImpl* const transport_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_TRACK_AUDIO_TRANSPORT_H
