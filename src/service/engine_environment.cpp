/*
 * Holds two process-wide atomic pointers, neither owned here; the release store pairs with the
 * acquire load, so a thread that reads a pointer also sees what the installer wrote before
 * publishing it.
 */
#include "service/engine_environment.h"

#include <atomic>

namespace zorva::rtc {

namespace {
std::atomic<IEngineEnvironment*> gEnvironment{nullptr};
std::atomic<RemoteParameterRefusal> gRemoteRefusal{nullptr};
}  // namespace

IEngineEnvironment* getEngineEnvironment() { return gEnvironment.load(std::memory_order_acquire); }

void setEngineEnvironment(IEngineEnvironment* environment) {
  gEnvironment.store(environment, std::memory_order_release);
}

void setRemoteParameterRefusal(RemoteParameterRefusal check) {
  gRemoteRefusal.store(check, std::memory_order_release);
}

RemoteParameterRefusal remoteParameterRefusal() {
  return gRemoteRefusal.load(std::memory_order_acquire);
}

}  // namespace zorva::rtc
