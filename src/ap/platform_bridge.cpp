#include "ap/platform_bridge.h"

#include "base/log/log.h"
#include "commons/audio_session_config.h"

namespace zorva::ap {

PlatformBridge::~PlatformBridge() = default;

void PlatformBridge::initialize(const PlatformBridgeData& data) {
  uninitialize();
  initializeStep(1, data);
  initializeStep(2, data);
  initializeStep(3, data);
  const int32_t value = sessionValue(kSessionValueKey);
  commons::updateGlobalAudioSessionConfig([&](commons::AudioSessionConfiguration& session) {
    session.flags[0] = data.audioProcessor;
    session.flags[1] = data.audioDevice;
    session.flags[2] = data.video;
    session.flags[3] = data.remoteConfig;
    session.flags[4] = data.domainLimit;
    session.reals[0] = static_cast<double>(value);
    session.ints[1] = kLastSessionField;
  });
  running_ = true;
}

void PlatformBridge::uninitialize() {
  if (!running_) return;
  running_ = false;
  uninitializeStep(1);
  uninitializeStep(2);
  uninitializeStep(3);
}

int ZorvaGenericBridge::getRecordDeviceVendorInfo(PlatformDeviceVendorInfo&) {
  base::log(base::kLogError, "[USB] no ZorvaGenericBridge::getRecordDeviceVendorInfo");
  return kNotSupported;
}

int ZorvaGenericBridge::getPlayoutDeviceVendorInfo(PlatformDeviceVendorInfo&) {
  base::log(base::kLogError, "[USB] no ZorvaGenericBridge::getPlayoutDeviceVendorInfo");
  return kNotSupported;
}

}  // namespace zorva::ap
