#include "webrtc/media/engine/adm_helpers.h"

#include "webrtc/rtc_base/logging.h"

namespace webrtc {

bool initAudioDeviceModule(AudioDeviceModule* adm) {
  if (adm == nullptr) {
    RTC_LOG(Error, "Failed to initialize the ADM.");
    return false;
  }
  // Nothing else works on a module that did not initialise.
  if (adm->Init() != 0) {
    RTC_LOG(Error, "Failed to initialize the ADM.");
    return false;
  }
  const AudioDeviceModule::DeviceSelector default_device{true, 0};

  if (adm->SetPlayoutDevice(default_device) != 0) {
    RTC_LOG(Error, "Unable to set playout device");
    return false;
  }
  if (adm->InitSpeaker() != 0) {
    RTC_LOG(Error, "Unable to access speaker.");
  }
  bool stereo_playout = false;
  if (adm->StereoPlayoutIsAvailable(&stereo_playout) != 0) {
    RTC_LOG(Error, "Failed to query stereo playout.");
    stereo_playout = false;
  }
  if (adm->SetStereoPlayout(stereo_playout) != 0) {
    RTC_LOG(Error, "Failed to set stereo playout mode.");
  }

  if (adm->SetRecordingDevice(default_device) != 0) {
    RTC_LOG(Error, "Unable to set recording device.");
    return false;
  }
  if (adm->InitMicrophone() != 0) {
    RTC_LOG(Error, "Unable to access microphone.");
  }
  bool stereo_recording = false;
  if (adm->StereoRecordingIsAvailable(&stereo_recording) != 0) {
    RTC_LOG(Error, "Failed to query stereo recording.");
    stereo_recording = false;
  }
  if (adm->SetStereoRecording(stereo_recording) != 0) {
    RTC_LOG(Error, "Failed to set stereo recording mode.");
  }
  return true;
}

}  // namespace webrtc
