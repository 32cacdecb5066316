// The hub of one access-point stack: the server lists of every address
// family and server kind (shared with the request clients), the operation ids
// of every send, the registry of the clients it made, and the stack-wide
// settings the clients read when they send (link type, obfuscation, SNI
// domain, rate limiter).
//
// Main queue only, no locks: clients, their timers and transports run there.
#ifndef ZP_AP_ACCESS_POINT_MANAGER_H
#define ZP_AP_ACCESS_POINT_MANAGER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_rules.h"
#include "transport/obfuscator_settings.h"

namespace zorva::ap {

class AccessPointTransportManager;
class ApTransportCreator;
class IIpstackSelector;

// Obfuscation of access-point datagrams: the settings handed to obfuscated
// transports and the server port they were last set for.
struct ApObfuscatorConfig {
  transport::ObfuscatorSettings settings;
  uint16_t port = 0;
};

// What a manager is built with.
struct ApManagerConfig {
  // Base servers of `baseKind`, with that kind's default ports.
  std::vector<std::string> baseAddresses;
  int baseKind = kApServerNyt;
  std::string sniDomain;
};

// The ports a kind's servers listen on when addresses come without ports:
// 0 -> 1080, 8000, 25000; 1 -> 8443 (6443 with long connection); 2 -> 8443;
// 3 -> 1001, 9001, 40801; 4 -> 7712, 8073; any other kind as 0.
std::vector<uint16_t> defaultApPorts(int kind, bool longConnection);

// The entries of one family (kApFamilyIpv4 takes the IPv4 texts, kApFamilyIpv6
// the IPv6 ones; others are skipped): with n ports, pass i gives the k-th text
// the port (i + k) mod n, so every text gets every port and each pass shifts
// the ports by one across the texts.
std::vector<std::pair<std::string, uint16_t>> apEntriesForFamily(
    const std::vector<std::string>& texts, const std::vector<uint16_t>& ports, int family);

class AccessPointManager {
 public:
  // `creator` is borrowed and outlives the manager and its clients.
  AccessPointManager(ApTransportCreator* creator, ApManagerConfig config);
  // Detaches every client still registered (SetManager(none)).
  virtual ~AccessPointManager();
  AccessPointManager(const AccessPointManager&) = delete;
  AccessPointManager& operator=(const AccessPointManager&) = delete;

  // ---- what the clients use ----
  // The next operation id: consecutive from a random start below 2^32.
  virtual uint64_t NextOpId();
  // The client leaves the registry (its destructor calls this).
  virtual void RemoveClient(IAccessPointClient* client);
  virtual int GetLinkType() const { return linkType_; }
  // None while the facility routes through a proxy, else the stored
  // settings (possibly none).
  virtual ApObfuscatorConfig* GetObfuscator();
  // Whether the text was given as a base address.
  virtual bool IsKnownApDomain(const std::string& text) const;
  virtual ApRequestRateLimiter* GetRateLimiter() { return &rateLimiter_; }

  // ---- what the owner and the list feeders use ----
  // A new request client, registered here, sharing the lists and the
  // creator: the long-connection form (over transportManager()) while long
  // connections are on, else the plain one. `visitor` and `ipstack` are borrowed. With an SNI
  // domain set the client gets it.
  ApClientPtr CreateClient(IAccessPointVisitor* visitor, IIpstackSelector* ipstack,
                           const std::string& appId, const std::string& sid,
                           uint16_t limiterKey = 0);

  void SetSniDomain(const std::string& domain) { config_.sniDomain = domain; }
  const std::string& GetSniDomain() const { return config_.sniDomain; }
  // Replaces the stored settings; nullopt removes them.
  void SetObfuscator(std::optional<ApObfuscatorConfig> settings);
  // Stores the flag and hands it to every list when it changes.
  void SetUseBase(bool useBase);
  void ClearServerLists();
  // Base servers with the kind's default ports, or with `ports`. Every text
  // becomes a known access-point domain; a family whose list of this kind
  // exists already keeps it unchanged.
  void AddBase(const std::vector<std::string>& texts, int kind);
  void AddBase(const std::vector<std::string>& texts, const std::vector<uint16_t>& ports, int kind);
  // Resolved servers with the kind's default ports, or with `ports`,
  // shuffled. When a list changed, every client is told (OnSetDnsResult).
  void AddResolved(const std::vector<std::string>& texts, int kind);
  void AddResolved(const std::vector<std::string>& texts, const std::vector<uint16_t>& ports,
                   int kind);

  // Settings the owner writes after construction.
  void SetLinkType(int linkType) { linkType_ = linkType; }
  void SetLongConnection(bool on) { longConnection_ = on; }
  bool IsLongConnection() const { return longConnection_; }
  // Whether the list feeders may resolve domains for this stack.
  void SetDomainResolution(bool on) { domainResolution_ = on; }
  bool IsDomainResolutionEnabled() const { return domainResolution_; }

  ApTransportCreator* creator() const { return creator_; }
  const ApServerListsPtr& serverLists() const { return serverLists_; }
  size_t clientCount() const { return clients_.size(); }
  // The kept transports of this stack's long-connection clients.
  const std::shared_ptr<AccessPointTransportManager>& transportManager() const {
    return transportManager_;
  }

 private:
  // Fixed after construction.
  ApTransportCreator* const creator_;

  ApManagerConfig config_;
  ApServerListsPtr serverLists_ = std::make_shared<ApServerLists>();
  std::set<IAccessPointClient*> clients_;
  std::set<std::string> knownApDomains_;
  uint64_t nextOpid_ = 0;
  int linkType_ = 3;
  std::optional<ApObfuscatorConfig> obfuscator_;
  bool sortByRtt_ = false;
  bool useBase_ = true;
  bool longConnection_ = false;
  bool domainResolution_ = true;
  ApRequestRateLimiter rateLimiter_;
  // Made in the constructor; declared last so that it goes first.
  std::shared_ptr<AccessPointTransportManager> transportManager_;
};

// A manager over `creator` with `config`'s addresses and kind when it has
// addresses, else the built-in default addresses of kind 1; the SNI domain of
// `config` either way.
std::unique_ptr<AccessPointManager> CreateAccessPointManager(
    ApTransportCreator* creator, const ApManagerConfig* config = nullptr);

}  // namespace zorva::ap

#endif  // ZP_AP_ACCESS_POINT_MANAGER_H
