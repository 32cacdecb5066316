// The long-connection access-point request client: the same request,
// attempt policy, intervals and timeout as the plain client, but it owns no
// transports. Every attempt is handed as a LongConnectionRequest to the
// manager's shared AccessPointTransportManager, which keeps the links, sends,
// matches answers and hands them back here.
//
// Main queue only. The client survives being released from inside any of
// its callbacks.
#ifndef ZP_AP_ACCESS_POINT_CLIENT_LONG_CONNECTION_H
#define ZP_AP_ACCESS_POINT_CLIENT_LONG_CONNECTION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap/access_point_transport_manager.h"
#include "ap/ap_client_interfaces.h"
#include "ap/ap_rules.h"
#include "ap/ap_timer.h"

namespace zorva::ap {

class IIpstackSelector;

class AccessPointClientLongConnection : public IAccessPointClient, public ILongConnectionRequester {
 public:
  static constexpr uint32_t kProcessPeriodMs = 200;
  // Unsent attempts in a row after which every further one is a failure.
  static constexpr int kUnsentBeforeFailure = 2;

  // Made by AccessPointManager::CreateClient; `manager`, `visitor`,
  // `creator` and `ipstack` are borrowed; the transport manager is shared.
  AccessPointClientLongConnection(AccessPointManager* manager, ApServerListsPtr serverLists,
                                  std::shared_ptr<AccessPointTransportManager> transports,
                                  IAccessPointVisitor* visitor, ApTransportCreator* creator,
                                  IIpstackSelector* ipstack, std::string appId, std::string sid);

  // ---- IAccessPointClient ----
  void Release() override;
  void SendRequest(uint16_t uri, uint32_t serviceId, const std::string& body,
                   const std::string& appId, const std::string& sid, int32_t connectionId) override;
  void SendRequest(const std::vector<AccessPointGenericRequest>& requests, const std::string& appId,
                   const std::string& sid, int32_t connectionId) override;
  void StopRequest() override;
  bool IsLongConnection() const override { return true; }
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
  // Stored only: the kept links are shared and carry no per-request name.
  void SetSniDomain(const std::string& domain) override { sniDomain_ = domain; }
  void SetVerifyDomain(const std::string& domain) override { verifyDomain_ = domain; }
  void OnSetDnsResult(int serverKind) override;
  void SetTlsOption(uint8_t option) override { tlsOption_ = option; }
  void SetLinkType(int32_t) override {}

  // ---- ILongConnectionRequester ----
  void OnLongConnectionResponse(transport::INetworkTransport* transport,
                                const AccessPointGenericResponse& response, bool* handled) override;
  void OnLongConnectionWaitingTimeout(const std::vector<ip::sockaddr_t>& servers,
                                      int waitingMs) override;

  // ---- test hooks ----
  int triesForTest() const { return tries_; }
  int unsentForTest() const { return unsentAttempts_; }
  bool finishedForTest() const { return finished_; }
  bool hasProcessTimerForTest() const { return processTimer_ != nullptr; }
  uint64_t nextProcessTsForTest() const { return nextProcessTs_; }

 private:
  class CallbackScope;

  ~AccessPointClientLongConnection() override;

  void OnProcessTimer();
  void DoProcess(uint64_t now);
  ApAttemptCounts AttemptCounts() const;
  int ComputeFamilyFlags();
  LongConnectionRequest MakeRequest(int first, int second, uint64_t now) const;
  std::string Prefix() const;

  // Links.
  AccessPointManager* manager_;
  ApServerListsPtr serverLists_;
  std::shared_ptr<AccessPointTransportManager> transports_;
  IAccessPointVisitor* visitor_;
  ApTransportCreator* creator_;
  IIpstackSelector* ipstack_;

  // The request.
  std::shared_ptr<AccessPointRequestPacket> packet_;
  std::unique_ptr<ApTimer> processTimer_;
  std::string defaultAppId_;
  std::string defaultSid_;
  int32_t requestTimeoutMs_ = -1;
  uint64_t nextProcessTs_ = 0;
  uint64_t startTs_ = 0;
  bool finished_ = false;
  std::vector<uint32_t> serviceIds_;
  int32_t tries_ = 0;
  int32_t unsentAttempts_ = 0;

  // Settings.
  std::vector<std::string> dnsAddresses_;
  uint16_t dnsPort_ = 0;
  bool tcpOnly_ = false;
  bool bypassProxy_ = false;
  int32_t networkId_ = -1;
  uint8_t policyMode_ = 0;
  int32_t connectionId_ = -1;
  int familyFlags_ = 0;
  std::string sniDomain_;
  std::string verifyDomain_;
  uint8_t tlsOption_ = 0;
  int32_t customThreshold_ = 1;
  int32_t customFirstBefore_ = 3;
  int32_t customSecondBefore_ = 1;
  int32_t customFirstAfter_ = 1;
  int32_t customSecondAfter_ = 0;

  // Deferred deletion.
  int callbackDepth_ = 0;
  bool deletePending_ = false;
};

}  // namespace zorva::ap

#endif  // ZP_AP_ACCESS_POINT_CLIENT_LONG_CONNECTION_H
