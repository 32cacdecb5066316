// The local track that publishes audio captured outside the default audio
// state: from a recording device source the application made through the
// device manager, or from an application's PCM data sender when it asked
// for a custom track with echo cancellation. Either input passes a capture
// node before it joins the PCM track pipeline, which does the publishing,
// sinks, volumes and statistics.
//
// Threading: as LocalAudioTrackPcmImpl. The sender delivers frames on the
// application's thread and the device source on its own; the nodes guard
// themselves.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_RECORDING_DEVICE_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_RECORDING_DEVICE_IMPL_H

#include <memory>

#include "audio/tracks/local_audio_track_pcm_impl.h"

namespace zorva::audio {

class LoopDevProcess;

class LocalAudioTrackRecordingDeviceImpl : public LocalAudioTrackPcmImpl {
 public:
  static constexpr char kTag[] = "[LATRDI]";

  // The device form: captures what `source` delivers (a null source feeds
  // nothing). `flag` is the service's and only kept.
  LocalAudioTrackRecordingDeviceImpl(zorva_refptr<rtc::IRecordingDeviceSource> source, bool flag);
  // The sender form: every frame the application sends through `sender` is
  // captured; the track stays the sender's receiver for its whole life.
  LocalAudioTrackRecordingDeviceImpl(zorva_refptr<rtc::IAudioPcmDataSender> sender, bool flag);
  // Blocks until the teardown has run on the main queue.
  ~LocalAudioTrackRecordingDeviceImpl() override;

  int setEnabled(bool enable, xpal_ref_t ares) override;
  // Not supported here: -4, also to a positive `ares`.
  int enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) override;
  // A published track ignores further attaches (warning).
  void attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
              uint32_t source_id) override;
  // An unpublished track ignores detaches (warning).
  void detach(rtc::DetachReason reason) override;
  int setEnabledLLApiInternal(bool enable) override;

  bool flag() const { return flag_; }
  LoopDevProcess* captureNodeForTest() const { return capture_.get(); }

 private:
  struct Input {
    std::shared_ptr<AudioNodeBase> input;
    std::shared_ptr<LoopDevProcess> capture;
  };
  static Input deviceInput(zorva_refptr<rtc::IRecordingDeviceSource> source);
  static Input senderInput();
  LocalAudioTrackRecordingDeviceImpl(Input input, zorva_refptr<rtc::IAudioPcmDataSender> sender, bool flag);

  // Fixed after construction.
  zorva_refptr<rtc::IAudioPcmDataSender> sender_;  // sender form only
  std::shared_ptr<AudioNodeBase> input_;
  std::shared_ptr<LoopDevProcess> capture_;
  const bool flag_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_RECORDING_DEVICE_IMPL_H
