// The interfaces between an access-point user, its request client and the
// access-point manager: the user's visitor, the client interface that both
// client forms implement, and the server lists shared by a manager and its
// clients.
//
// Main queue only: every call in both directions runs there.
#ifndef ZP_AP_AP_CLIENT_INTERFACES_H
#define ZP_AP_AP_CLIENT_INTERFACES_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_protocol.h"
#include "base/address.h"

namespace transport {
class INetworkTransport;
}

namespace zorva::ap {

class AccessPointManager;
class AccessPointServerAddress;

// Address families of the server lists.
inline constexpr int kApFamilyIpv4 = 1;
inline constexpr int kApFamilyIpv6 = 2;

// Server lists of one family, by ApServerKind.
using ApServerKindLists = std::map<int, std::shared_ptr<AccessPointServerAddress>>;
// Family -> kind -> list. Shared by a manager and its clients; lists outlive
// the manager while a client still holds the map.
using ApServerLists = std::map<int, ApServerKindLists>;
using ApServerListsPtr = std::shared_ptr<ApServerLists>;

// What a request client tells its user. Implemented by each user; the user
// keeps the visitor alive while its client can call it (or clears it with
// SetVisitor first). A callback may release the client.
class IAccessPointVisitor {
 public:
  virtual ~IAccessPointVisitor() = default;

  // A valid answer that is not "retry later". `*done` starts true; the
  // visitor clears it to keep the request going. `transport` and `response`
  // are valid during the call only.
  virtual void OnPacket(transport::INetworkTransport* transport,
                        const AccessPointGenericResponse& response, bool* done) = 0;
  // Attempts could not be sent, three times in a row or more. Default:
  // OnRequestTimeout.
  virtual void OnRequestFailed() { OnRequestTimeout(); }
  // The request timeout ran out; the request is over. Default: nothing.
  virtual void OnRequestTimeout() {}
  // These servers have not answered for `waitingMs` (always 2000). Default:
  // nothing.
  virtual void OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int waitingMs) {
    (void)servers;
    (void)waitingMs;
  }
  // A connect failed with certificate verification result `code` (1..11).
  // Default: nothing.
  virtual void OnCertVerifyFailed(const ip::sockaddr_t& server, int code) {
    (void)server;
    (void)code;
  }
};

// One access-point request of one user. Made by AccessPointManager::
// CreateClient and ended with Release (ApClientPtr does that).
class IAccessPointClient {
 public:
  // Deletes the client, or, when one of its callbacks is on the stack, when
  // the outermost one returns. No visitor call follows.
  virtual void Release() = 0;
  // One inner request; see the list form.
  virtual void SendRequest(uint16_t uri, uint32_t serviceId, const std::string& body,
                           const std::string& appId, const std::string& sid,
                           int32_t connectionId) = 0;
  // Starts (or restarts) the request with these inner requests, in order.
  // An empty app id or sid text takes the client's default; a non-empty sid
  // becomes the default. A connection id other than -1 labels the log
  // lines. An empty list does nothing.
  virtual void SendRequest(const std::vector<AccessPointGenericRequest>& requests,
                           const std::string& appId, const std::string& sid,
                           int32_t connectionId) = 0;
  // Ends the request now; the visitor is not told.
  virtual void StopRequest() = 0;
  virtual bool IsLongConnection() const = 0;
  // ms; -1: no timeout.
  virtual void SetRequestTimeout(int32_t timeoutMs) = 0;
  // While not empty, attempts go to these addresses, in order, with `port`
  // (0: the default port of each transport's kind) instead of the lists.
  virtual void SetDnsAddresses(const std::vector<std::string>& addresses, uint16_t port) = 0;
  virtual void SetTcpOnly(bool tcpOnly) = 0;
  virtual void SetBypassProxy(bool bypass) = 0;
  // A different id re-enables every disabled server of the lists.
  virtual void SetNetworkId(int32_t networkId) = 0;
  // Attempt policy 0..4 (see apAttemptCounts); other values end requests.
  virtual void SetRequestPolicy(uint8_t mode) = 0;
  // Policy 5: (firstBefore, secondBefore) while fewer than `threshold`
  // attempts were sent, then (firstAfter, secondAfter).
  virtual void SetCustomRequestPolicy(int32_t threshold, int32_t firstBefore, int32_t secondBefore,
                                      int32_t firstAfter, int32_t secondAfter) = 0;
  // The manager (borrowed) or none; a client without a manager sends nothing.
  virtual void SetManager(AccessPointManager* manager) = 0;
  virtual void SetVisitor(IAccessPointVisitor* visitor) = 0;
  // Sets the SNI and the verify domain.
  virtual void SetSniDomain(const std::string& domain) = 0;
  virtual void SetVerifyDomain(const std::string& domain) = 0;
  // Fresh resolved servers of this kind reached the lists.
  virtual void OnSetDnsResult(int serverKind) = 0;
  virtual void SetTlsOption(uint8_t option) = 0;
  // -1: the manager's link type.
  virtual void SetLinkType(int32_t linkType) = 0;

 protected:
  virtual ~IAccessPointClient() = default;
};

struct ApClientReleaser {
  void operator()(IAccessPointClient* client) const {
    if (client != nullptr) client->Release();
  }
};
using ApClientPtr = std::unique_ptr<IAccessPointClient, ApClientReleaser>;

}  // namespace zorva::ap

#endif  // ZP_AP_AP_CLIENT_INTERFACES_H
