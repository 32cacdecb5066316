/*
 * Merges remote configuration, the client's own parameters and the values given at construction
 * into the answers the getters return. Remote values are looked up again when a getter runs, so a
 * change takes effect at the next call. Several getters also write what they found into the
 * object, so they are not plain reads: linkEnvs() and protocolType() show a remote value only
 * after the matching getter has run. The client's own link environments arrive through a watch set
 * up in the constructor, and one default port lives in an atomic shared by every instance.
 */
#include "pyx/link/session_config.h"

#include <atomic>
#include <optional>
#include <string>

#include "base/address.h"
#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "pyx/core/config_keys.h"
#include "zorva/pyx_config.h"

namespace zorva::pyx {

namespace {

constexpr char kSessionConfigTag[] = "[pyx-session-cfg]";

// The one entry of the default-port table that can change at run time:
// environment 1, TLS.
constexpr uint16_t kBuiltInEnv1TlsPort = 443;
// Outlives any one session config: a port stored through one client is what the others get too.
std::atomic<uint16_t> g_env1TlsPort{kBuiltInEnv1TlsPort};

// Looks up one table entry: (0, TLS) gives 9136, (1, TCP) gives 9131.
uint16_t defaultPort(uint8_t envIndex, uint8_t linkKind) {
  // Rows: environment; columns: link kind.
  static constexpr uint16_t kPorts[2][3] = {{9120, 9130, 9136}, {9121, 9131, 0}};
  // Keeps both indexes inside the 2 by 3 table; kPyxLinkTls is its last column.
  if (envIndex > 1 || linkKind > kPyxLinkTls) return 0;
  // Must come before the table lookup, whose entry for this pair is only a 0 placeholder.
  if (envIndex == 1 && linkKind == kPyxLinkTls) return g_env1TlsPort.load();
  return kPorts[envIndex][linkKind];
}

// The value is a bit set: 1 is environment 0, 2 is environment 1, 3 is both. Refusing 0 means at
// least one environment stays enabled.
bool isValidLinkEnvs(int64_t value) { return value >= 1 && value <= 3; }

}  // namespace

PyxSessionConfig::PyxSessionConfig(int64_t paramHandle, const PyxConfig& config)
    : paramHandle_(paramHandle),
      multipath_(config.multipath),
      keyWatcher_(std::make_unique<commons::ConfigKeyWatcher>(paramHandle)) {
  protocolType_ = (config.protocolType == 0 || config.protocolType == 1)
                      ? static_cast<uint32_t>(config.protocolType)
                      : 0;
  // Taken as unsigned, so a negative interval counts as too large.
  const auto heartbeat = static_cast<uint32_t>(config.heartbeatInterval);
  // For example 2 becomes 5, 60 stays 60, and -1, read as 4294967295, becomes 1800.
  heartbeatInterval_ = heartbeat < kMinHeartbeatSeconds   ? kMinHeartbeatSeconds
                       : heartbeat > kMaxHeartbeatSeconds ? kMaxHeartbeatSeconds
                                                          : heartbeat;
  // The callback holds a bare this, which is why the destructor has to end the watch.
  commons::watchParamInt(
      config::kLinkEnvs.key(), paramHandle_, keyWatcher_.get(),
      [this](int64_t value) { onLinkEnvsChanged(value); }, false, 0);
  base::log(base::kLogInfo,
            "%s: session config with protocol type %d, heartbeat interval %d, multipath %d, use "
            "string uid %d",
            kSessionConfigTag, static_cast<int>(protocolType_),
            static_cast<int>(heartbeatInterval_), multipath_ ? 1 : 0,
            config.useStringUserId ? 1 : 0);
}

// Runs in the destructor body, while the members the callback writes to still exist.
PyxSessionConfig::~PyxSessionConfig() { keyWatcher_->unwatchAll(); }

void PyxSessionConfig::onLinkEnvsChanged(int64_t value) {
  base::log(base::kLogInfo, "%s: link env changed to %d", kSessionConfigTag,
            static_cast<int>(value));
  // A value outside 1..3 is logged but leaves the previous set in force.
  if (isValidLinkEnvs(value)) linkEnvs_ = static_cast<uint64_t>(value);
}

// With 5 stored, 30 as the client's parameter and 60 remote, the result is 60. If the remote value
// then goes away, the next call gives 30 again; had the parameter been 0, the stored 60 would
// stay.
uint32_t PyxSessionConfig::getHeartbeatInterval() {
  const uint16_t local = config::kHeartbeatInterval.read(paramHandle_);
  if (local != 0) heartbeatInterval_ = local;
  if (const std::optional<int32_t> remote =
          commons::getConfigInt32(config::kHeartbeatInterval.key())) {
    // A negative remote value counts as absent.
    if (*remote >= 0) heartbeatInterval_ = static_cast<uint32_t>(*remote);
  }
  return heartbeatInterval_;
}

// Without a valid remote value this uses linkEnvs_, which the watch keeps up to date. With a
// remote 2 stored, 2 & 1 is 0, so environment 0 is off and environment 1 is on.
bool PyxSessionConfig::isLinkEnv0Enabled() {
  const std::optional<int32_t> remote = commons::getConfigInt32(config::kLinkEnvs.key());
  if (remote && isValidLinkEnvs(*remote)) linkEnvs_ = static_cast<uint64_t>(*remote);
  return (linkEnvs_ & kLinkEnv0) != 0;
}

// Repeats the remote lookup, so the answer does not depend on isLinkEnv0Enabled having been called
// first.
bool PyxSessionConfig::isLinkEnv1Enabled() {
  const std::optional<int32_t> remote = commons::getConfigInt32(config::kLinkEnvs.key());
  if (remote && isValidLinkEnvs(*remote)) linkEnvs_ = static_cast<uint64_t>(*remote);
  return (linkEnvs_ & kLinkEnv1) != 0;
}

PyxLinkKind PyxSessionConfig::getProtocolType() {
  if (const std::optional<int32_t> remote = commons::getConfigInt32(config::kProtocolType.key())) {
    protocolType_ = static_cast<uint32_t>(*remote);
    base::log(base::kLogInfo, "%s: protocol type changed to %d", kSessionConfigTag,
              static_cast<int>(*remote));
  }
  // Any non-zero type selects TCP or TLS, not just 1.
  if (protocolType_ == 0) return kPyxLinkUniversal;
  return getTcpLinkKind();
}

PyxLinkKind PyxSessionConfig::getTcpLinkKind() {
  return isLinkEncryption() ? kPyxLinkTls : kPyxLinkTcp;
}

// Nothing is stored here, so both link kind getters follow a changed setting at their next call.
bool PyxSessionConfig::isLinkEncryption() const {
  if (const std::optional<bool> remote = commons::getConfigBool(config::kLinkEncryption.key())) {
    return *remote;
  }
  return config::kLinkEncryption.read(paramHandle_);
}

bool PyxSessionConfig::getLinkAddress(uint8_t envIndex, ip::sockaddr_t& out) const {
  const std::string& key =
      envIndex != 0 ? config::kLinkAddress1.key() : config::kLinkAddress0.key();
  const std::string host = commons::readParamLeadingString(key, paramHandle_);
  const uint32_t port = commons::readParamTrailingNumber(key, paramHandle_);
  // The port is checked while still 32 bits wide; narrowed first, 65537 would pass as port 1.
  if (host.empty() || port == 0 || port > 0xffff) return false;
  const ip::sockaddr_t address = ip::parseAddress(host, static_cast<uint16_t>(port));
  // A host that is no address text would give an all-zero record: a login
  // to nowhere. Such a setting is not used.
  if (address.sa.sa_family != AF_INET && address.sa.sa_family != AF_INET6) return false;
  out = address;
  return true;
}

// The remote port is stored before the lookup, so this same call already returns it for (1, TLS).
// Asking for any other pair stores it as well but returns that pair's fixed entry. A remote value
// out of range leaves the last accepted port in place.
uint16_t PyxSessionConfig::getDefaultTlsPort(uint8_t envIndex, uint8_t linkKind) {
  if (const std::optional<int32_t> remote =
          commons::getConfigInt32(config::kDefaultTlsPort.key())) {
    if (*remote >= 1 && *remote <= 0xffff) {
      g_env1TlsPort.store(static_cast<uint16_t>(*remote));
      base::log(base::kLogInfo, "%s: default tls port changed to %d by tds value",
                kSessionConfigTag, *remote);
    }
  }
  return defaultPort(envIndex, linkKind);
}

// Both branches overwrite the stored flag, so a remote value that disappears does not linger: the
// next call goes back to the client's parameter.
bool PyxSessionConfig::isSyncDecoupled() {
  if (const std::optional<bool> remote = commons::getConfigBool(config::kDecoupleSync.key())) {
    syncDecoupled_ = *remote;
    base::log(base::kLogInfo, "%s: sync decoupled changed to %d by tds value", kSessionConfigTag,
              syncDecoupled_ ? 1 : 0);
  } else {
    syncDecoupled_ = config::kDecoupleSync.read(paramHandle_);
  }
  base::log(base::kLogInfo, "%s: perform operation with sync decoupled %d", kSessionConfigTag,
            syncDecoupled_ ? 1 : 0);
  return syncDecoupled_;
}

// Chooses its source the same way as isSyncDecoupled, with the flag rewritten on each call.
bool PyxSessionConfig::isFetchTdsWhenLogin() {
  if (const std::optional<bool> remote = commons::getConfigBool(config::kFetchTdsWhenLogin.key())) {
    fetchTdsWhenLogin_ = *remote;
    base::log(base::kLogInfo, "%s: fetch tds when login changed to %d by tds value",
              kSessionConfigTag, fetchTdsWhenLogin_ ? 1 : 0);
  } else {
    fetchTdsWhenLogin_ = config::kFetchTdsWhenLogin.read(paramHandle_);
    base::log(base::kLogInfo, "%s: fetch tds when login is set to %d", kSessionConfigTag,
              fetchTdsWhenLogin_ ? 1 : 0);
  }
  return fetchTdsWhenLogin_;
}

void PyxSessionConfig::resetDefaultPortsForTest() { g_env1TlsPort.store(kBuiltInEnv1TlsPort); }

}  // namespace zorva::pyx
