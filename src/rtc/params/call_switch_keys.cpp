#include "rtc/params/call_switch_keys.h"

namespace zorva::rtc {

// The two switches outside the generated table; both read false while absent.
const commons::ConfigKey<bool> kZeroRttGate(kZeroRttGateName);
const commons::ConfigKey<bool> kLoginFeatureSwitch(kLoginFeatureSwitchName);

}  // namespace zorva::rtc
