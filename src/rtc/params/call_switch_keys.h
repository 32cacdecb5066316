// The boolean call parameters whose names are ours rather than part of the
// published key table. Call code that follows either switch includes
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

// On: whether the edge login may use zero round trips is decided by the
// other zero round-trip settings. Off (default; read as false while absent):
// it may.
inline constexpr char kZeroRttGateName[] = "rtc.net.vos_zero_rtt_checks";
// On: the multipath edge login announces the extra login feature bit in
// place of the fallback one. Default false (read as false while absent).
inline constexpr char kLoginFeatureSwitchName[] = "rtc.net.vos_login_feature";

// On (default): the connection's congestion-control type is the pelo2 one.
// Read from the global configuration and mirrored into each connection's
// parameters.
inline constexpr char kPelo2SwitchName[] = "rtc.net.enable_pelo2";

// On: remote users' audio is taken as it comes, never asked for again by
// the peers' downlink resend units. Off (default; read as false while
// absent): each peer's unit filters its audio and asks for the gaps.
inline constexpr char kDownlinkRexferOffName[] = "rtc.audio.dlink_rexfer_off";

extern const commons::ConfigKey<bool> kMultipathSwitch;
extern const commons::ConfigKey<bool> kPelo2Switch;
extern const commons::ConfigKey<bool> kZeroRttGate;
extern const commons::ConfigKey<bool> kLoginFeatureSwitch;
extern const commons::ConfigKey<bool> kServerNotifiedSwitch;

}  // namespace zorva::rtc

#endif  // ZP_RTC_PARAMS_CALL_SWITCH_KEYS_H
