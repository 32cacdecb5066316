// Plain records that travel between the access-point users and the services
// around them: the device description of remote-configuration requests, the
// local (on-premises) access-point configuration, and the access-point event
// record that a visitor fills from one answer. All are values: copyable, no
// thread affinity of their own.
#ifndef ZP_AP_AP_RECORDS_H
#define ZP_AP_AP_RECORDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/address.h"
#include "commons/json_value.h"

namespace zorva::ap {

// The device and application as remote-configuration requests describe them.
struct ApRequestDetail {
  std::string device;   // hardware name of the host
  std::string system;   // "Linux/" and the kernel release
  std::string version;  // SDK version text
  std::string appId;    // not sent under a key of its own
  std::string detail;   // kernel version text
  std::string installId;
  std::string sessionId;
  bool argumentsSupported = true;

  // Sets "device", "system", "version", "detail", "install_id", "session_id"
  // and "arguments_supported" ("true" or "false", as text) on the JSON object
  // `out` (made an object first when it is not one).
  void writeJson(commons::JsonValue& out) const;

  bool operator==(const ApRequestDetail&) const = default;
};

// Domains, verification name and mode of a local access point.
struct ApServerConfig {
  ApServerConfig();

  // Set when the local access-point mode is 1 (local only).
  uint8_t localOnly = 0;
  // The local access point's domain names (maximum load factor 1.0).
  std::unordered_set<std::string> domains;
  // Carried for writers outside the access-point code (maximum load factor
  // 1.0).
  std::unordered_set<std::string> secondSet;
  std::vector<std::string> entryList;
  // The name that the local access point's certificate is verified against.
  std::string verifyDomain;
  uint8_t lastFlag = 0;

  // Remakes `entryList` for a call's configuration, where `domains` holds
  // the configured addresses and `secondSet` the resolved ones: the resolved
  // addresses first (duplicates collapse, hash-set order), then every
  // configured address that is not among them.
  static void rebuildAddressList(ApServerConfig& config);

  bool operator==(const ApServerConfig&) const = default;
};

// A local access-point configuration as the application gives it.
struct LocalApConfig {
  std::vector<std::string> ipList;
  ApServerConfig serverConfig;
  // Advanced settings given with the configuration (for example the
  // log-upload server); empty when none. Copies are deep.
  commons::JsonValue advancedConfig;
};

// A server of an answer: its address text, port and ticket.
struct ApServerRecord {
  std::string address;
  uint32_t port = 0;
  std::string ticket;

  bool operator==(const ApServerRecord&) const = default;
};

// The access-point event record: what one access-point answer (or waiting
// timeout) looked like, filled by a visitor and handed to its event
// observers. Members are in the record's order; those named extra* are
// carried with their defaults for users whose own code gives them a meaning.
struct ApResponse {
  uint32_t serviceId = 0;
  uint32_t lbsValue = 0;  // the answer's lbsValue
  uint32_t uid = 0;       // the answer's uid
  uint64_t requestTs = 0;
  uint64_t serverTs = 0;
  std::vector<ApServerRecord> servers;  // the answer's servers
  uint32_t attemptCount = 0;
  uint32_t elapsedMs = 0;
  // 104 waiting timeout, 103 an answer without servers, a negated error for
  // an error answer, else the event code of the response detail.
  int32_t eventCode = 0;
  // The full response code: class * 10000 + detail.
  uint32_t errorCode = 0;
  std::string extraText1;
  std::string extraText2;
  uint8_t extraFlag1 = 0;
  uint64_t extraValue1 = 0;
  uint16_t extraShort = 0;
  std::string extraText3;
  std::string extraText4;
  std::string extraText5;
  uint8_t longConnection = 0;
  std::string extraText6;
  int32_t extraSigned = -1;
  uint64_t extraValue2 = 0;
  uint32_t extraValue3 = 0;
  std::string extraText7;
  std::string apDomain;
  // 1 for a filled answer.
  uint32_t successMark = 0;
  // 1 when the answering domain is a known access point, else 2.
  uint32_t domainKind = 0;
  uint8_t extraFlag2 = 1;
  // 1 datagram, 2 stream.
  uint32_t linkClass = 0;
  uint64_t extraValue4 = 0;
  std::string extraText8;
  // The server that answered; absent for a waiting timeout.
  std::optional<ip::sockaddr_t> server;
  // The servers still unanswered at a waiting timeout.
  std::vector<ip::sockaddr_t> waitingServers;
};

}  // namespace zorva::ap

#endif  // ZP_AP_AP_RECORDS_H
