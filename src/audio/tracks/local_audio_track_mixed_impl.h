// The local track that publishes the mix of the other published local
// tracks on a second connection: a PCM track on the node output of a mixer
// of tracks, which the audio stream manager fills as it publishes and
// unpublishes tracks. It refuses the engine's default audio state, and
// sends with a fixed 30 ms delay.
//
// Threading: as LocalAudioTrackPcmImpl; the mix operations run on the main
// queue.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_MIXED_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_MIXED_IMPL_H

#include <memory>
#include <set>

#include "audio/tracks/local_audio_track_pcm_impl.h"
#include "service/service_media.h"

namespace zorva::audio {

class LocalAudioTrackMixedImpl : public LocalAudioTrackPcmImpl {
 public:
  static constexpr uint8_t kMaxBufferedDefault = 6;
  static constexpr uint8_t kSendDelayMs = 30;

  explicit LocalAudioTrackMixedImpl(zorva_refptr<rtc::IRemoteAudioMixerSource> mixer);
  ~LocalAudioTrackMixedImpl() override;

  int setEnabled(bool enable, xpal_ref_t ares) override;
  int setEnabledLLApiInternal(bool enable) override;
  void attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
              uint32_t source_id) override;
  void detach(rtc::DetachReason reason) override;

  // On the main queue, after another local track was published or
  // unpublished. -1 without a mixer source, else 0.
  int addAudioTrackToMix(const zorva_refptr<rtc::ILocalAudioTrack>& track, bool isRemote);
  int removeAudioTrackFromMix(const zorva_refptr<rtc::ILocalAudioTrack>& track, bool isRemote);
  // A remote user's track, as the stream manager makes and releases them.
  // -1 without a mixer source, else 0.
  int addRemoteTrackToMix(const zorva_refptr<rtc::IAudioTrack>& track);
  int removeRemoteTrackFromMix(const zorva_refptr<rtc::IAudioTrack>& track);

  bool attachedForTest() const { return attached_; }

 private:
  const uint8_t max_buffered_default_ = kMaxBufferedDefault;
  const uint8_t send_delay_ms_ = kSendDelayMs;
  bool attached_ = false;
  base::XpalRefPtr<base::XpalRefObject> mixed_ref_;
  std::shared_ptr<ITrackAudioState> default_audio_state_;
  std::shared_ptr<ITrackAudioState> sink_audio_state_;
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer_source_;
  // What this track put into the mix, so that disabling can empty it.
  std::set<rtc::ILocalAudioTrack*> mixed_tracks_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_MIXED_IMPL_H
