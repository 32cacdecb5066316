// The relay's worker link over the access-point worker-manager channel.
#ifndef ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_WORKER_LINK_H
#define ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_WORKER_LINK_H

#include <functional>

#include "ap/worker_manager_channel.h"
#include "rtc/media_relay/media_relay_manager.h"

namespace zorva::rtc {

// Links whose channels take the environment `makeEnvironment` returns (the
// service environment's by default) and, when `configure` is set, hand each
// new channel to it before first use.
RelayWorkerLinkFactory workerChannelLinkFactory(
    std::function<ap::WorkerChannelEnvironment()> makeEnvironment,
    std::function<void(ap::WorkerManagerChannel&)> configure = {});

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_WORKER_LINK_H
