#include "service/engine_environment.h"

#include <atomic>

namespace zorva::rtc {

namespace {
std::atomic<IEngineEnvironment*> gEnvironment{nullptr};
}  // namespace

IEngineEnvironment* getEngineEnvironment() { return gEnvironment.load(std::memory_order_acquire); }

void setEngineEnvironment(IEngineEnvironment* environment) {
  gEnvironment.store(environment, std::memory_order_release);
}

}  // namespace zorva::rtc
