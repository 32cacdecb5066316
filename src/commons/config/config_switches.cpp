/*
 * Ties the logging switches of the process to configuration keys. Wiring installs the reader
 * through which the log service looks up keys, applies IP masking once and then registers watches
 * for later changes. Unwiring takes the shared state out under the mutex and undoes this, watches
 * first and reader last.
 */
#include "commons/config/config_switches.h"

#include <memory>
#include <mutex>
#include <string>

#include "base/address.h"
#include "base/log/log_setup.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"

namespace zorva::commons {

namespace {

struct Wiring {
  // The reference every watch runs under; killing it silences queued ones.
  base::XpalRefPtr<base::XpalRefObject> owner{new base::XpalRefObject(1)};
  ConfigObserver::Handles ip_masking;
  ConfigObserver::Handles log_keys;
};

std::mutex g_mu;
// Guarded by g_mu.
std::unique_ptr<Wiring> g_wiring;

void applyIpMasking() {
  // A key holding something else than a bool leaves the switch as it is.
  if (auto enabled = getConfigBool(ip::kIpMaskingConfigKey)) ip::setIpMaskingEnabled(*enabled);
}

base::LogConfigReader makeLogConfigReader() {
  base::LogConfigReader reader;
  reader.read_bool = [](std::string_view key) { return getConfigBool(std::string(key)); };
  // Read as a 32-bit value and then widened: 4294967295 is absent here, where getConfigInt would
  // give -1.
  reader.read_int = [](std::string_view key) -> std::optional<int64_t> {
    if (auto value = getConfigInt32(std::string(key))) return *value;
    return std::nullopt;
  };
  reader.read_string = [](std::string_view key) -> std::optional<std::string> {
    JsonValue value;
    if (!readConfigJsonValue(std::string(key), kConfigString, value)) return std::nullopt;
    return value.toString();
  };
  return reader;
}

}  // namespace

void wireConfigSwitches() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_wiring) return;
  // Set before the log-key watches exist, so a change they report finds the reader in place.
  base::setLogConfigReader(makeLogConfigReader());
  applyIpMasking();
  auto wiring = std::make_unique<Wiring>();
  const xpal_ref_t ref = wiring->owner->refId();
  ConfigObserver::add(wiring->ip_masking, {ip::kIpMaskingConfigKey}, ref, &applyIpMasking, nullptr,
                      0);
  ConfigObserver::add(
      wiring->log_keys, {base::kLogKeyEncryptRemote, base::kLogKeySalt, base::kLogKeyMode}, ref,
      [] { base::applyLogKeyChanges(); }, nullptr, 0);
  g_wiring = std::move(wiring);
}

void unwireConfigSwitches() {
  std::unique_ptr<Wiring> wiring;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Moving the pointer out leaves g_wiring null, so a repeated call stops at the check below.
    // The owner reference ends with the local on return, after the watches and the reader are
    // gone.
    wiring = std::move(g_wiring);
  }
  if (!wiring) return;
  ConfigObserver::removeAll(wiring->ip_masking, nullptr);
  ConfigObserver::removeAll(wiring->log_keys, nullptr);
  base::setLogConfigReader(base::LogConfigReader{});
}

}  // namespace zorva::commons
