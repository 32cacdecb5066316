// The two boolean call parameters whose names are ours rather than part of
// the published key table. Call code that follows either switch includes
// this header and reads the keys below, never the texts.
#ifndef ZP_RTC_PARAMS_CALL_SWITCH_KEYS_H
#define ZP_RTC_PARAMS_CALL_SWITCH_KEYS_H

#include "commons/config/param_config.h"

namespace zorva::rtc {

// On: the media-server controller uses the multipath edge client, the call
// statistics count for it, and remote accounts come from the server's
// notifications. Default false.
inline constexpr char kMultipathSwitchName[] = "rtc.net.multipath_edge_client";
// On: remote accounts are taken from the media server's notifications.
// Default true.
inline constexpr char kServerNotifiedSwitchName[] = "rtc.net.server_notified_accounts";

extern const commons::ConfigKey<bool> kMultipathSwitch;
extern const commons::ConfigKey<bool> kServerNotifiedSwitch;

}  // namespace zorva::rtc

#endif  // ZP_RTC_PARAMS_CALL_SWITCH_KEYS_H
