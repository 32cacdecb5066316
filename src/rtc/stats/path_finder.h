// The path finder of the I/O engine behind the sampler's PathFinder seam.
//
// Threading: the engine's queue (the main queue for the service's engine).
#ifndef ZP_RTC_STATS_PATH_FINDER_H
#define ZP_RTC_STATS_PATH_FINDER_H

#include <memory>

#include "rtc/stats/stats_environment.h"

namespace zorva::commons {
class IoEngine;
}

namespace zorva::rtc {

// Never null: a path finder without usable sockets sends nothing. `engine`
// must outlive the result.
std::unique_ptr<PathFinder> makePathFinder(commons::IoEngine& engine, PathFinder::PingFn onPing,
                                           PathFinder::RouteFn onRoute);

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_PATH_FINDER_H
