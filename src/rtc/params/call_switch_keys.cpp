#include "rtc/params/call_switch_keys.h"

namespace zorva::rtc {

// The two switches outside the generated table; both read false while absent.
const commons::ConfigKey<bool> kZeroRttGate(kZeroRttGateName);
const commons::ConfigKey<bool> kLoginFeatureSwitch(kLoginFeatureSwitchName);
// Written by each connection when it starts; no default of its own.
const commons::ConfigKey<bool> kPelo2Switch(kPelo2SwitchName);

}  // namespace zorva::rtc
