// What the configuration service uses of the access-point client and the
// service environment, as small interfaces: the environment implements them
// over its access-point manager, and tests over in-process fakes.
//
// Everything here is called on the main queue.
#ifndef ZP_COMMONS_CONFIG_CONFIG_SERVICE_HOST_H
#define ZP_COMMONS_CONFIG_CONFIG_SERVICE_HOST_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"

namespace zorva::base {
class EventBus;
}

namespace zorva::commons {

class IKeyValueStore;

// An answer of the access points, as the request client hands it over.
struct ConfigApResponse {
  // The client's public address as the access point saw it; may be empty.
  std::string wan_ip;
  uint32_t service_id = 0;
  uint16_t uri = 0;
  // The service's answer packet, length prefix included.
  std::vector<uint8_t> body;
  // 0 on success; server part = code / 10000, code = code % 10000.
  uint32_t code = 0;
};

// The link an answer came over.
struct ConfigApLink {
  // The access-point manager's link type; 1 and 4 are TCP links.
  int link_type = 0;
  std::string server_address;
};

inline bool isTcpLinkType(int link_type) { return link_type == 1 || link_type == 4; }

// The access points' server and port lists.
struct ConfigApServerRecord {
  std::vector<std::string> domains1;
  std::vector<std::string> domains2;
  std::vector<std::string> domains3;
  std::vector<std::string> ips1;
  std::vector<std::string> ips2;
  std::vector<uint16_t> nyt_ports;
  std::vector<uint16_t> tls_ports;
  std::vector<uint16_t> default_ports;
  std::vector<uint16_t> udpobf_ports;
  std::vector<uint16_t> nytobf_ports;
};

// The callbacks of a request client.
class IConfigApVisitor {
 public:
  // One answer, also one with a non-zero code. `done` starts true.
  virtual void OnPacket(const ConfigApLink& link, const ConfigApResponse& response, bool& done) = 0;
  virtual void OnRequestTimeout() = 0;
  virtual void OnWaitingTimeout(const std::vector<std::string>& addresses) = 0;

 protected:
  virtual ~IConfigApVisitor() = default;
};

// One access-point request client.
class IConfigApClient {
 public:
  virtual ~IConfigApClient() = default;
  // Queues a request: `body` is a packed message with its length prefix.
  virtual void SendRequest(uint16_t uri, uint32_t service_id, const std::vector<uint8_t>& body,
                           const std::string& vendor, const std::string& session_id) = 0;
  virtual void StopRequest() = 0;
  virtual void SetRequestTimeout(int timeout_ms) = 0;
  virtual void SetServerList(const std::vector<std::string>& addresses, uint16_t port) = 0;
  // An index into the client's request strategies.
  virtual void SetRequestStrategy(uint8_t strategy) = 0;
  virtual void SetCustomStrategy(const std::array<int, 5>& values) = 0;
  virtual void SetRequestOption(int option) = 0;
};

// Where a request client takes its access points from.
class IConfigApServerList {
 public:
  virtual ~IConfigApServerList() = default;
  virtual void setServerRecord(const ConfigApServerRecord& record) = 0;
  virtual void initializeApList(bool flag) = 0;
};

// The access-point manager made for the configuration service.
class IConfigApManager {
 public:
  virtual ~IConfigApManager() = default;
  virtual void setLinkType(int link_type) = 0;
  virtual int linkType() const = 0;
  virtual void setSniDomain(const std::string& domain) = 0;
  // Obfuscates the manager's traffic with the obfuscator's default settings.
  virtual void enableDefaultObfuscation() = 0;
  virtual void setPerManagerFlag(bool flag) = 0;
  // The visitor outlives the client.
  virtual std::unique_ptr<IConfigApClient> createClient(IConfigApVisitor* visitor,
                                                        const std::string& vendor,
                                                        const std::string& session_id) = 0;
  virtual std::unique_ptr<IConfigApServerList> createServerList(
      const ConfigApServerRecord& record) = 0;
};

// An exchange with the access points, for the call events' reporter.
struct ConfigApEvent {
  int service_type = 0;
  uint32_t server_code = 0;
  uint32_t code = 0;
  std::string config;
  std::string server_address;
  int link_type = 0;
};

// The service environment as the configuration service sees it.
class IConfigServiceHost {
 public:
  virtual ~IConfigServiceHost() = default;
  // May be empty; "global" stands in for it in cache section names.
  virtual std::string cacheSectionName() const = 0;
  // May be null.
  virtual std::shared_ptr<IKeyValueStore> keyValueStore() const = 0;
  virtual std::string realWanIp() const = 0;
  virtual std::string sniDomain() const = 0;
  virtual bool perManagerFlag() const = 0;
  virtual std::string predefinedDomain(int type) const = 0;
  virtual std::vector<std::string> predefinedIpList(int type) const = 0;
  // A freshly built default server record.
  virtual ConfigApServerRecord defaultServerRecord() const = 0;
  // The configured access points ("rtc.ap_list", "rtc.ap_port").
  virtual void readConfiguredApList(std::vector<std::string>& addresses, uint16_t& port) const = 0;
  virtual std::unique_ptr<IConfigApManager> createApManager() = 0;
  // The network monitor's change signal (old, new); may be null.
  virtual base::Signal<int, int>* networkChangeSignal() = 0;
  // The process's event bus; may be null.
  virtual base::EventBus* eventBus() = 0;
  // Hands an exchange to the call events' access-point reporter.
  virtual void reportApEvent(const ConfigApEvent& event) = 0;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CONFIG_CONFIG_SERVICE_HOST_H
