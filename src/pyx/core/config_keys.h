// The "pyx." parameters of a messaging context: their key objects and the
// registration of their defaults into the context's configuration directory.
//
// Stored forms (JSON text of a string value, see commons/config/param_config.h):
//
//   | form        | key type   | JSON                                      |
//   |-------------|------------|-------------------------------------------|
//   | int         | int        | number, the unsigned 32-bit pattern       |
//   | uint32      | uint32_t   | number, the signed 32-bit pattern         |
//   | uint16      | uint16_t   | number                                    |
//   | bool        | bool       | true / false                              |
//   | text        | string     | string                                    |
//   | address     | HostPort   | ["host", port]                            |
//   | server path | ServerPath | ["host", "path", port]                    |
//   | port list   | PortList   | [port, ...]                               |
//   | text pair   | TextPair   | ["first", "second"]                       |
//
// So the int default -1 is stored as 4294967295 and the uint32 default
// 0xFFFFFFFF as -1; a reader that needs the sign of a negative int value
// keeps the low 32 bits of readParamInt64.
//
// Keys marked "global first" below are read from the global configuration
// layer first and from the context directory only when the global layer has
// no value; "global fallback" the other way round. The reading component
// applies the rule.
#ifndef ZP_PYX_CORE_CONFIG_KEYS_H
#define ZP_PYX_CORE_CONFIG_KEYS_H

#include <cstdint>
#include <string>

#include "commons/config/param_config.h"

namespace zorva::pyx::config {

using commons::ConfigKey;
using commons::HostPort;
using commons::PortList;
using commons::ServerPath;
using commons::TextPair;

// ---- links, addresses and proxies (registerMessagingDefaults) ----
extern const ConfigKey<HostPort> kLinkAddress0;  // ["", 0]
extern const ConfigKey<HostPort> kLinkAddress1;  // ["", 0]
extern const ConfigKey<HostPort> kVosAddress;    // ["", 0], global fallback
extern const ConfigKey<HostPort> kRegApAddress;  // ["", 0], global first
extern const ConfigKey<std::string> kRegDomain;  // ""
// Appended to an edge server's dashed IP text to name it for TLS on port 443.
extern const ConfigKey<std::string> kEdgeDomainSuffix;        // ".edge.pyx.invalid"
extern const ConfigKey<int> kLinkEnvs;                        // 3, global first
extern const ConfigKey<int> kLoginCheckInterval;              // 5000 ms
extern const ConfigKey<int> kLinkMaxRetries;                  // 2
extern const ConfigKey<int> kLinkKeepAliveTimeout;            // 10000 ms, global first
extern const ConfigKey<int> kSyncRequestTimeout;              // 5, global first
extern const ConfigKey<int> kIpAreaCode;                      // -1
extern const ConfigKey<bool> kLinkEncryption;                 // true, global first
extern const ConfigKey<bool> kRegNytDisableHeartbeat;         // true, global first
extern const ConfigKey<ServerPath> kOfflineUploadServerPath;  // [host, "/api/v3/upload", 443]
extern const ConfigKey<int> kConnectionTimeoutPeriod;         // 15000
extern const ConfigKey<PortList> kProxyApPorts;               // [1080, 8000, 25000]
extern const ConfigKey<PortList> kProxyApNytPorts;            // [8443]
extern const ConfigKey<PortList> kProxyApTlsPorts;            // [8443]
extern const ConfigKey<PortList> kProxyTls443Ports;           // [443]
extern const ConfigKey<HostPort> kHttpProxyServer;            // ["", 0]
extern const ConfigKey<TextPair> kHttpProxyAuth;              // ["", ""]
extern const ConfigKey<int> kHttpProxyType;                   // 0

// ---- channels, storage, locks, presence, reports (registerChannelDefaults) ----
extern const ConfigKey<int> kChannelCountLimit;                 // 50, global first
extern const ConfigKey<int> kStreamChannelCountLimit;           // 10, global first
extern const ConfigKey<int> kChannelApiTimeout;                 // 5000 ms
extern const ConfigKey<int> kChannelApiMaxRetries;              // 2
extern const ConfigKey<int> kPeerApiTimeout;                    // 5000 ms
extern const ConfigKey<int> kPeerApiMaxRetries;                 // 2
extern const ConfigKey<int> kChannelDeduperSizer;               // 10000
extern const ConfigKey<int> kChannelNoticeCacheSizer;           // 10000
extern const ConfigKey<int> kChannelMemberCountUpdateInterval;  // 1000
extern const ConfigKey<bool> kReportAllEnabled;                 // false
extern const ConfigKey<std::string> kUploadLogRequest;          // "", watched in both layers
extern const ConfigKey<int> kMetadataApiTimeout;                // 5000 ms
extern const ConfigKey<int> kMetadataApiMaxRetries;             // 2
extern const ConfigKey<int> kMetadataLengthLimit;               // 16384, global first
extern const ConfigKey<int> kLockApiTimeout;                    // 5000 ms
extern const ConfigKey<int> kLockApiMaxRetries;                 // 2
extern const ConfigKey<bool> kReportDebugEnabled;               // false
extern const ConfigKey<uint32_t> kLogFilter;              // 0xFFFFFFFF: leave the filter alone
extern const ConfigKey<bool> kLoginWithConfig;            // true, global first
extern const ConfigKey<uint16_t> kPresenceMaxStateCount;  // 32, global first
extern const ConfigKey<int> kPresenceStateLengthLimit;    // 16384, global first
extern const ConfigKey<uint16_t> kPresenceIntervalMinOccupancy;  // 8
extern const ConfigKey<uint16_t> kPresenceIntervalMaxOccupancy;  // 128
extern const ConfigKey<bool> kTestMockCrash;                     // false
extern const ConfigKey<uint32_t> kAppType;                       // 0
extern const ConfigKey<uint16_t> kHeartbeatInterval;    // 0: keep PyxConfig's, global first
extern const ConfigKey<uint16_t> kLockTtlMinimumValue;  // 0: keep the built-in minimum
extern const ConfigKey<int> kSyncCompactInterval;       // 0, global first
extern const ConfigKey<bool> kDecoupleSync;             // true, global first
extern const ConfigKey<bool> kFetchTdsWhenLogin;        // true, global first

// ---- messages (registerMessageDefaults) ----
extern const ConfigKey<int> kPeerMsgQpsLimit;                // 60
extern const ConfigKey<int> kPeerMsgStatSeconds;             // 3
extern const ConfigKey<int> kPeerMsgRxCacheLimit;            // 10000
extern const ConfigKey<int> kPeerMsgTxDeduperSize;           // 1024
extern const ConfigKey<int> kMsgRefexInterval;               // 1000 ms
extern const ConfigKey<int> kMsgTxTimeout;                   // 13000 ms
extern const ConfigKey<int> kMsgRefexTimeLimitLow;           // 6000 ms
extern const ConfigKey<int> kMsgRefexTimeLimitHigh;          // 7000 ms
extern const ConfigKey<int> kMsgRefexTimeReconnectionLimit;  // 5000 ms
extern const ConfigKey<int> kMsgMinZipLength;                // 128
extern const ConfigKey<int> kMsgLengthLimit;                 // 32768
extern const ConfigKey<int> kHistoryMsgCountLimit;           // 100, global first

// ---- read from the global layer only, never registered ----
extern const ConfigKey<int> kProtocolType;
extern const ConfigKey<int> kDefaultTlsPort;

// Default of kEdgeDomainSuffix: a deployment sets its edge servers' domain.
inline constexpr char kDefaultEdgeDomainSuffix[] = ".edge.pyx.invalid";

// Path and port of the default log-upload server.
inline constexpr char kOfflineUploadPath[] = "/api/v3/upload";
inline constexpr uint32_t kOfflineUploadPort = 443;

// Write the defaults of each group into the configuration directory
// `handle`, in the order above, at priority 0. Failed writes are not
// reported: a key that did not take reads as zero, false or "".
// `logUploadHost` is the service environment's predefined log-upload domain
// ("" when it has none).
void registerMessagingDefaults(int64_t handle, const std::string& logUploadHost);
void registerChannelDefaults(int64_t handle);
void registerMessageDefaults(int64_t handle);

}  // namespace zorva::pyx::config

#endif  // ZP_PYX_CORE_CONFIG_KEYS_H
