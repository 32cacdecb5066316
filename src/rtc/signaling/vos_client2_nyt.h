// The multipath client's seam over the library: a packet transport of the
// transport facility with one UDP path per join entry, a session builder of
// the universal transport over it, and adapters that hand its sessions,
// streams and paths to the client.
//
// Threading: the facility's task queue (the main queue) only. A session
// adapter given up inside one of its own callbacks stops calling out at
// once; its owner deletes it later (VosClient2 does so on the next turn).
#ifndef ZP_RTC_SIGNALING_VOS_CLIENT2_NYT_H
#define ZP_RTC_SIGNALING_VOS_CLIENT2_NYT_H

#include <memory>

#include "rtc/signaling/vos_client2.h"

namespace transport {
class TransportFacility;
class PlatformShim;
}  // namespace transport

namespace zorva::rtc {

// `facility` and `shim` outlive the factory and every builder it made.
std::unique_ptr<VosNytFactory> makeVosNytFactory(::transport::TransportFacility* facility,
                                                 std::shared_ptr<::transport::PlatformShim> shim);

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CLIENT2_NYT_H
