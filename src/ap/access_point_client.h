// The plain (short-connection) access-point request client: carries one
// request of one user from its first send to its end. Each attempt opens
// several transports at once to servers picked from the shared server lists
// and sends the request packet over each; every valid answer goes to the
// user's visitor until it accepts one. Attempts repeat on a growing interval
// until then, or until the request times out, the attempt policy stops, or
// the user stops it.
//
// Main queue only: public operations, the two timers and the transport
// callbacks all run there. The client survives being released from inside
// any of its callbacks (see Release).
#ifndef ZP_AP_ACCESS_POINT_CLIENT_H
#define ZP_AP_ACCESS_POINT_CLIENT_H

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_protocol.h"
#include "ap/ap_rules.h"
#include "ap/ap_timer.h"
#include "ap/ap_transport_creator.h"
#include "transport/network_transport.h"

namespace zorva::ap {

class IIpstackSelector;

// The wait before the next attempt, by the time since the request started:
// below 10 s 2 s, below 20 s 4 s, below 40 s 8 s, below 80 s 16 s, then 30 s.
uint64_t apRequestIntervalMs(uint64_t elapsedMs);

// The server kind that answers over a transport of `transportLinkType`, for a
// stack of `managerLinkType` with or without obfuscation: TCP link types give
// 2 for stacks of link type 2, 3 or 5, else 0; the universal transport gives
// 4 obfuscated, else 1; others 3 obfuscated, else 0.
int apServerKindOfTransport(int transportLinkType, int managerLinkType, bool obfuscated);

class AccessPointClient : public IAccessPointClient, public transport::INetworkTransportObserver {
 public:
  // Waiting time after which an unanswered transport counts as failed.
  static constexpr uint64_t kWaitingTimeoutMs = 2000;
  static constexpr uint32_t kProcessPeriodMs = 200;
  static constexpr uint32_t kCleanupPeriodMs = 5000;
  // Sends older than this are forgotten; their answers are refused.
  static constexpr uint64_t kOpidLifetimeMs = 60000;
  // Transports are dropped this long after they were opened.
  static constexpr uint64_t kWaitingEntryLifetimeMs = 60000;

  // Made by AccessPointManager::CreateClient. `manager`, `visitor`,
  // `creator` and `ipstack` are borrowed (any may be null); the lists are
  // shared with the manager.
  AccessPointClient(AccessPointManager* manager, ApServerListsPtr serverLists,
                    IAccessPointVisitor* visitor, ApTransportCreator* creator,
                    IIpstackSelector* ipstack, std::string appId, std::string sid,
                    uint16_t limiterKey);

  // ---- IAccessPointClient ----
  void Release() override;
  void SendRequest(uint16_t uri, uint32_t serviceId, const std::string& body,
                   const std::string& appId, const std::string& sid, int32_t connectionId) override;
  void SendRequest(const std::vector<AccessPointGenericRequest>& requests, const std::string& appId,
                   const std::string& sid, int32_t connectionId) override;
  void StopRequest() override;
  bool IsLongConnection() const override { return false; }
  void SetRequestTimeout(int32_t timeoutMs) override { requestTimeoutMs_ = timeoutMs; }
  void SetDnsAddresses(const std::vector<std::string>& addresses, uint16_t port) override;
  void SetTcpOnly(bool tcpOnly) override { tcpOnly_ = tcpOnly; }
  void SetBypassProxy(bool bypass) override { bypassProxy_ = bypass; }
  void SetNetworkId(int32_t networkId) override;
  void SetRequestPolicy(uint8_t mode) override { policyMode_ = mode; }
  void SetCustomRequestPolicy(int32_t threshold, int32_t firstBefore, int32_t secondBefore,
                              int32_t firstAfter, int32_t secondAfter) override;
  void SetManager(AccessPointManager* manager) override { manager_ = manager; }
  void SetVisitor(IAccessPointVisitor* visitor) override { visitor_ = visitor; }
  void SetSniDomain(const std::string& domain) override;
  void SetVerifyDomain(const std::string& domain) override { verifyDomain_ = domain; }
  void OnSetDnsResult(int serverKind) override;
  void SetTlsOption(uint8_t option) override { tlsOption_ = option; }
  void SetLinkType(int32_t linkType) override { linkTypeOverride_ = linkType; }

  // ---- transport::INetworkTransportObserver ----
  void OnConnect(transport::INetworkTransport* transport, bool connected) override;
  void OnError(transport::INetworkTransport* transport, int code) override;
  void OnPacket(transport::INetworkTransport* transport, ::commons::unpacker& up, uint16_t service,
                uint16_t uri) override;

  // ---- test hooks ----
  int triesForTest() const { return tries_; }
  bool finishedForTest() const { return finished_; }
  bool hasProcessTimerForTest() const { return processTimer_ != nullptr; }
  bool hasCleanupTimerForTest() const { return cleanupTimer_ != nullptr; }
  size_t waitingCountForTest() const { return waiting_.size(); }
  size_t opidCountForTest() const { return opidTable_.size(); }
  uint64_t nextProcessTsForTest() const { return nextProcessTs_; }
  size_t pendingRequestCountForTest() const;
  const std::string& sniDomainForTest() const { return sniDomain_; }
  const std::string& verifyDomainForTest() const { return verifyDomain_; }

 private:
  struct WaitingEntry {
    uint64_t openTs = 0;
    transport::TransportPtr transport;
    bool waiting = true;
  };
  // Raises the callback depth while alive; the outermost one deletes a
  // client released meanwhile. Nothing may touch the client after it ends.
  class CallbackScope;

  // Deleted through Release only.
  ~AccessPointClient() override;

  void OnProcessTimer();
  void OnCleanupTimer();
  void DoProcess(uint64_t now);
  void CheckWaiting(uint64_t now);
  // Returns whether a transport was opened and used. `lists` may be null
  // (direct addresses); `wantedKind` is only read when `restricted`.
  bool SendAttempt(int first, int second, uint64_t now, const ApServerKindLists* lists,
                   bool restricted, int wantedKind);
  // Tracks the transport and connects it (and sends, with early data);
  // releases it again when nothing was sent. Returns whether it was used.
  bool Keep(transport::TransportPtr transport, int kind, const ApServerKindLists* lists,
            uint64_t now, bool earlyData);
  bool ConnectAndSend(transport::INetworkTransport* transport, int kind,
                      const ApServerKindLists* lists, uint64_t now, bool earlyData);
  // Takes a new opid, stamps the packet and packs it into packer_; false when
  // the packet does not fit the framing.
  bool StampAndPack(uint64_t now, uint64_t* opid);
  // Reads one answer and hands it to the visitor; returns whether the
  // request is done. `opid` and `serviceId` get the answer's when it parsed.
  bool HandleResponse(transport::INetworkTransport* transport, ::commons::unpacker& up,
                      uint64_t now, uint64_t* opid, uint32_t* serviceId);
  void ReportFailure(const ip::sockaddr_t& address, int kind, uint64_t now);
  ApAttemptCounts AttemptCounts() const;
  int LinkType() const;
  bool Obfuscated() const;
  bool ProxyBlocksSelector() const;
  int ComputeFamilyFlags();
  ApTransportOptions TransportOptions() const;
  int TransportServerKind(transport::INetworkTransport* transport) const;
  WaitingEntry* FindWaiting(transport::INetworkTransport* transport);
  void ClearWaiting();
  std::string Prefix() const;

  // Links.
  AccessPointManager* manager_;
  ApServerListsPtr serverLists_;
  IAccessPointVisitor* visitor_;
  ApTransportCreator* creator_;
  IIpstackSelector* ipstack_;

  // The request.
  std::unique_ptr<AccessPointRequestPacket> packet_;
  ::commons::packer packer_;
  std::map<uint64_t, uint64_t> opidTable_;  // opid -> send time; opids grow with time
  std::unique_ptr<ApTimer> processTimer_;
  std::unique_ptr<ApTimer> cleanupTimer_;
  std::map<transport::INetworkTransport*, WaitingEntry> waiting_;
  std::string defaultAppId_;
  std::string defaultSid_;
  int32_t requestTimeoutMs_ = -1;
  uint64_t nextProcessTs_ = 0;
  uint64_t startTs_ = 0;
  bool finished_ = false;
  std::vector<uint32_t> serviceIds_;
  int32_t tries_ = 0;

  // Settings.
  std::vector<std::string> dnsAddresses_;
  uint16_t dnsPort_ = 0;
  size_t dnsCursor_ = 0;
  bool tcpOnly_ = false;
  bool bypassProxy_ = false;
  int32_t networkId_ = -1;
  uint8_t policyMode_ = 0;
  int32_t connectionId_ = -1;
  int familyFlags_ = 0;
  std::string sniDomain_;
  std::string verifyDomain_;
  uint8_t tlsOption_ = 0;
  int32_t linkTypeOverride_ = -1;
  int32_t customThreshold_ = 1;
  int32_t customFirstBefore_ = 3;
  int32_t customSecondBefore_ = 1;
  int32_t customFirstAfter_ = 1;
  int32_t customSecondAfter_ = 0;
  const uint16_t limiterKey_;

  // Deferred deletion.
  int callbackDepth_ = 0;
  bool deletePending_ = false;
};

}  // namespace zorva::ap

#endif  // ZP_AP_ACCESS_POINT_CLIENT_H
