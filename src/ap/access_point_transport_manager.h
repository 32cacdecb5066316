// The kept transports of the long-connection access-point clients of one
// AccessPointManager: one table shared by all of them. A connected universal
// transport (Nyt) link is reused for later requests; answers are matched to
// requests by operation id; successes, failures and response times go to
// the server-address lists; requests time out after 2000 ms and idle
// transports close after 10000 ms. Log tag "[ap-trans] ".
//
// Main queue only; transports, the scan timer and the requesters all run
// there.
#ifndef ZP_AP_ACCESS_POINT_TRANSPORT_MANAGER_H
#define ZP_AP_ACCESS_POINT_TRANSPORT_MANAGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_protocol.h"
#include "ap/ap_timer.h"
#include "ap/ap_transport_creator.h"
#include "transport/network_transport.h"

namespace zorva::ap {

class IIpstackSelector;

// Transport kinds of the manager.
inline constexpr uint32_t kApTransportNyt = 0;
inline constexpr uint32_t kApTransportUdp = 1;
inline constexpr uint32_t kApTransportTcpTls = 2;
inline constexpr uint32_t kApTransportTcp = 3;

// "Nyt", "Udp", "TcpTls", "Tcp"; empty for any other value.
const char* apTransportKindName(uint32_t kind);
// Nyt -> 1, TCP with TLS -> 2, UDP and TCP -> 0.
int apServerKindOfTransportKind(uint32_t kind);

// A long-connection client as the manager calls it back. Both calls may
// release the requester's client (deferred by it).
class ILongConnectionRequester {
 public:
  virtual ~ILongConnectionRequester() = default;
  // `*handled` starts true; the requester clears it to keep waiting.
  virtual void OnLongConnectionResponse(transport::INetworkTransport* transport,
                                        const AccessPointGenericResponse& response,
                                        bool* handled) = 0;
  virtual void OnLongConnectionWaitingTimeout(const std::vector<ip::sockaddr_t>& servers,
                                              int waitingMs) = 0;
};

// One attempt of a long-connection client.
struct LongConnectionRequest {
  int datagramCount = 0;
  int streamCount = 0;
  uint64_t sendTs = 0;
  uint8_t bypassProxy = 0;
  int networkId = -1;
  int attempt = 0;
  uint8_t tlsOption = 0;
  std::string sniDomain;
  std::string verifyDomain;
  // One family's lists; may be null.
  const ApServerKindLists* servers = nullptr;
  std::shared_ptr<AccessPointRequestPacket> packet;
  std::vector<std::string> explicitAddresses;
  size_t explicitCursor = 0;
  // 0: the default port of each server kind.
  uint16_t explicitPort = 0;
  // The only server kind this request may use; 5 any.
  int serverKindFilter = 5;
};

class AccessPointTransportManager : public transport::INetworkTransportObserver {
 public:
  static constexpr uint32_t kScanPeriodMs = 200;
  static constexpr uint64_t kRequestTimeoutMs = 2000;
  static constexpr uint64_t kIdleTimeoutMs = 10000;
  static constexpr int kAnyServerKind = 5;

  // Transport states.
  static constexpr int kConnecting = 0;
  static constexpr int kBusy = 1;
  static constexpr int kIdle = 2;

  // `creator` and `manager` are borrowed and outlive this; the lists are
  // shared with the manager.
  AccessPointTransportManager(ApTransportCreator* creator, AccessPointManager* manager,
                              ApServerListsPtr serverLists);
  ~AccessPointTransportManager() override;
  AccessPointTransportManager(const AccessPointTransportManager&) = delete;
  AccessPointTransportManager& operator=(const AccessPointTransportManager&) = delete;

  // True when at least one send went out. `request`'s cursor is reset.
  bool sendRequest(ILongConnectionRequester* requester, LongConnectionRequest& request);
  // Drops the requester's requests from every transport and the table.
  void cancelRequester(ILongConnectionRequester* requester);
  // Drops the requester's table entries only.
  void forgetRequester(ILongConnectionRequester* requester);
  void reportConnected(const ip::sockaddr_t& server, const std::string& wanIp, uint8_t bypassProxy);
  bool isPreferredHost(const std::string& wanIp, uint8_t bypassProxy);
  // The access-point manager is going: drops every transport and request;
  // later sends fail.
  void detachManager();
  // Borrowed; set by the long-connection clients.
  void setIpstackSelector(IIpstackSelector* selector) { selector_ = selector; }

  // ---- transport::INetworkTransportObserver ----
  void OnConnect(transport::INetworkTransport* transport, bool ok) override;
  void OnError(transport::INetworkTransport* transport, int code) override;
  void OnPacket(transport::INetworkTransport* transport, ::commons::unpacker& up, uint16_t service,
                uint16_t uri) override;

  // ---- test hooks ----
  size_t transportCountForTest() const { return transports_.size(); }
  size_t requestCountForTest() const { return requests_.size(); }
  bool hasScanTimerForTest() const { return scanTimer_ != nullptr; }
  int stateForTest(transport::INetworkTransport* transport) const;
  void setRttForTest(transport::INetworkTransport* transport, uint16_t rtt);

 private:
  struct PendingRequest {
    std::shared_ptr<AccessPointRequestPacket> packet;
    uint64_t sendTs = 0;
  };
  struct Entry {
    uint32_t kind = 0;
    uint8_t bypassProxy = 0;
    int networkId = -1;
    int state = kConnecting;
    uint64_t lastActive = 0;
    uint16_t rtt = 0;
    uint8_t timedOut = 0;
    // Per opid: each attempt of a request keeps its own send time (the
    // request's packet is shared by all its attempts).
    std::map<uint64_t, PendingRequest> pending;
    transport::TransportPtr transport;
  };

  bool sendOnKind(uint32_t kind, ILongConnectionRequester* requester,
                  LongConnectionRequest& request);
  bool sendOnTransport(ILongConnectionRequester* requester, transport::INetworkTransport* transport,
                       LongConnectionRequest& request, int serverKind);
  transport::TransportPtr create(uint32_t kind, const LongConnectionRequest& request);
  void report(int serverKind, const ip::sockaddr_t& address, bool success, uint16_t rtt,
              uint64_t now);
  void removeEntry(transport::INetworkTransport* transport);
  void onScan();
  std::string typeText(transport::INetworkTransport* transport) const;

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ApTransportCreator* const creator_;
  AccessPointManager* manager_;
  const ApServerListsPtr serverLists_;
  std::map<transport::INetworkTransport*, Entry> transports_;
  std::map<uint64_t, ILongConnectionRequester*> requests_;
  std::unique_ptr<ApTimer> scanTimer_;
  IIpstackSelector* selector_ = nullptr;
  ::commons::packer packer_;
};

}  // namespace zorva::ap

#endif  // ZP_AP_ACCESS_POINT_TRANSPORT_MANAGER_H
