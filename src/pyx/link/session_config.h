// The link-related settings of one messaging client: how many link
// environments it opens and of which kind, their designated servers and
// default ports, the keep-alive interval, link encryption and sync
// decoupling.
//
// Getters combine up to three sources; where one consults several, the first
// present wins: a remote-configuration value in the global configuration
// layer ("tds value"), the client's own parameter of the same key in its
// context directory, then what PyxConfig gave. Several getters store what
// they read, so a value stays in force until another source changes it.
//
// Default ports (process-wide; entry (1, TLS) follows "pyx.default_tls_port"
// once a getter has read it, for the rest of the process):
//
//   | environment | universal | TCP  | TLS  |
//   |-------------|-----------|------|------|
//   | 0           | 9120      | 9130 | 9136 |
//   | 1           | 9121      | 9131 | 443  |
//
// Thread: construction, destruction, every getter and the "pyx.link_envs"
// watch run on the main queue; only the default-port table is shared with
// other clients (an atomic).
#ifndef ZP_PYX_LINK_SESSION_CONFIG_H
#define ZP_PYX_LINK_SESSION_CONFIG_H

#include <cstdint>
#include <memory>

namespace ip {
union sockaddr_t;
}

namespace zorva::commons {
class ConfigKeyWatcher;
}

namespace zorva::pyx {

struct PyxConfig;

// The kind of link an environment opens. The universal transport runs over
// UDP; TLS runs over TCP.
enum PyxLinkKind : uint8_t {
  kPyxLinkUniversal = 0,
  kPyxLinkTcp = 1,
  kPyxLinkTls = 2,
};

class PyxSessionConfig {
 public:
  static constexpr uint32_t kMinHeartbeatSeconds = 5;
  static constexpr uint32_t kMaxHeartbeatSeconds = 1800;
  // Bits of linkEnvs(): environment 0 and environment 1.
  static constexpr uint64_t kLinkEnv0 = 1;
  static constexpr uint64_t kLinkEnv1 = 2;

  // `paramHandle` is the owning context's parameter directory (holding the
  // registered "pyx." defaults); it must stay open for this object's life.
  // Takes from `config` its protocol type (0 or 1, anything else as 0), its
  // multipath switch and its heartbeat interval clamped to 5..1800 s, and
  // starts watching the directory's "pyx.link_envs".
  PyxSessionConfig(int64_t paramHandle, const PyxConfig& config);
  // Ends the watch; no watch callback runs afterwards.
  ~PyxSessionConfig();
  PyxSessionConfig(const PyxSessionConfig&) = delete;
  PyxSessionConfig& operator=(const PyxSessionConfig&) = delete;

  // Seconds. The client's non-zero "pyx.heartbeat_interval" replaces the
  // stored value, then a remote one replaces it again; neither is clamped.
  uint32_t getHeartbeatInterval();
  // Remote "pyx.link_envs" (1..3), else the stored set; stores what it used.
  bool isLinkEnv0Enabled();
  bool isLinkEnv1Enabled();
  // Link kind of environment 0: universal for protocol type 0 (remote
  // "pyx.protocol_type" first, stored), else TCP or TLS by isLinkEncryption.
  PyxLinkKind getProtocolType();
  // Link kind of environment 1: TCP or TLS by isLinkEncryption.
  PyxLinkKind getTcpLinkKind();
  // Remote "pyx.link_encryption", else the client's own (default true).
  bool isLinkEncryption() const;
  // The designated server of environment `envIndex` ("pyx.link_address0" for
  // 0, "pyx.link_address1" for any other): true and `out` set when it names
  // an IP address and a port 1..65535; false otherwise, `out` untouched.
  bool getLinkAddress(uint8_t envIndex, ip::sockaddr_t& out) const;
  // The default port of (envIndex, kind); 0 for a pair not in the table.
  // First takes a remote "pyx.default_tls_port" of 1..65535 as the port of
  // (1, TLS).
  uint16_t getDefaultTlsPort(uint8_t envIndex, uint8_t linkKind);
  // Remote "pyx.decouple_sync", else the client's own (default true); stored.
  bool isSyncDecoupled();
  // Remote "pyx.fetch_tds_when_login", else the client's own (default true);
  // stored.
  bool isFetchTdsWhenLogin();

  // The stored set of enabled environments (kLinkEnv* bits); the link
  // controller counts its bits.
  uint64_t linkEnvs() const { return linkEnvs_; }
  uint32_t protocolType() const { return protocolType_; }
  bool multipath() const { return multipath_; }

  // Puts the process-wide default ports back to the built-in table.
  static void resetDefaultPortsForTest();

 private:
  void onLinkEnvsChanged(int64_t value);

  // Fixed after construction.
  const int64_t paramHandle_;
  const bool multipath_;
  std::unique_ptr<commons::ConfigKeyWatcher> keyWatcher_;

  // Main queue only.
  uint32_t protocolType_ = 0;
  uint64_t linkEnvs_ = kLinkEnv0 | kLinkEnv1;
  uint32_t heartbeatInterval_ = kMinHeartbeatSeconds;
  bool syncDecoupled_ = true;
  bool fetchTdsWhenLogin_ = true;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_SESSION_CONFIG_H
