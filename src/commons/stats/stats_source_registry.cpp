#include "commons/stats/stats_source_registry.h"

#include <mutex>

namespace zorva::stats {
namespace {

struct RegistrySlot {
  std::mutex mu;
  IStatsSourceRegistry* registry = nullptr;  // guarded by mu
};

RegistrySlot& registrySlot() {
  static RegistrySlot* slot = new RegistrySlot();  // never destroyed: sources may outlive statics
  return *slot;
}

}  // namespace

void installStatsSourceRegistry(IStatsSourceRegistry* registry) {
  RegistrySlot& slot = registrySlot();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.registry = registry;
}

void uninstallStatsSourceRegistry(IStatsSourceRegistry* registry) {
  RegistrySlot& slot = registrySlot();
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.registry == registry) slot.registry = nullptr;
}

void withStatsSourceRegistry(const std::function<void(IStatsSourceRegistry&)>& op) {
  RegistrySlot& slot = registrySlot();
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.registry != nullptr) op(*slot.registry);
}

}  // namespace zorva::stats
