// The access-point side of the messaging session: asks the access points for
// the messaging service's edge servers and for ticket refreshes, reads their
// answers and hands servers and tickets to the link controller, configures
// the session's access-point clients (the main one and one for a locally
// configured access point), and restarts the login after a network change.
//
// The session owns one exchange and is its host: everything the exchange
// needs of the session, its context, its signals and its link controller
// goes through IPyxSessionApHost. The exchange is the session's access-point
// visitor.
//
// Thread: main queue only.
#ifndef ZP_PYX_LINK_SESSION_AP_EXCHANGE_H
#define ZP_PYX_LINK_SESSION_AP_EXCHANGE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "pyx/link/server_list.h"
#include "zorva/pyx_event_handler.h"

namespace zorva::base {
class XpalTimer;
}
namespace zorva::ap {
struct LocalApConfig;
}

namespace zorva::pyx {

// Access-point service type of the messaging service.
inline constexpr uint32_t kPyxApServiceType = 7;
// Record codes besides 0 (servers given) and the negated client errors.
inline constexpr int32_t kPyxApKeepAsking = 103;
inline constexpr int32_t kPyxApWaitingTimeout = 104;

// What one access-point answer (or waiting timeout) came to; carried by the
// session's access-point response signal and read by the link controller.
struct PyxApResponseRecord {
  std::string apAddress;      // the answering access point, empty for a timeout
  uint32_t apTransport = 0;   // 1 datagram, 2 stream
  uint32_t responseCode = 0;  // the access point's code
  uint64_t serverTs = 0;
  bool restricted = false;  // the answer's restriction flag
  // 0 servers given, kPyxApKeepAsking, kPyxApWaitingTimeout, or a positive
  // number: the negated client error that ended the login.
  int32_t code = 0;
  uint32_t count = 0;    // answers with servers since the last request
  bool detail5 = false;  // details key 5 present
  std::string wanIp;     // the client's WAN address (canonical)
  bool multipleWanIps = false;
  std::string detail2;
  bool areaCn = false;
  uint32_t vid = 0;
  std::string area;  // area text for the server list
  std::vector<PyxEdgeServerRecord> servers;
  // The tick (ms) at which the request this answers started, as the
  // request's own record carries it, and the ms from then to this answer
  // (or timeout); both 0 before any request.
  uint64_t requestTick = 0;
  int32_t responseTimeMs = 0;
};

// What the exchange uses of its session. Every call runs on the main queue.
class IPyxSessionApHost {
 public:
  virtual ~IPyxSessionApHost();

  // Identity and settings.
  virtual std::string apUserId() = 0;
  virtual std::string apConfiguredAppId() = 0;
  virtual std::string apEffectiveAppId() = 0;
  virtual std::string apAreaName() = 0;
  virtual std::string apSessionId() = 0;
  // The context's parameter directory.
  virtual int64_t apParameterHandle() = 0;
  // PyxContext::setParameters: 0 or an error.
  virtual int applyContextParameters(const std::string& json) = 0;
  virtual bool isLinkEncryption() = 0;
  virtual bool isLocalApConfigInUse() = 0;
  virtual uint32_t contextVid() = 0;
  // Stores the vid in the context, the identity cache and the transport
  // facility.
  virtual void storeVid(uint32_t vid) = 0;
  // Stores the ticket in the context and hands it to the presence component.
  virtual void storeTicket(const std::string& ticket) = 0;
  // Starts the access-point server list (ApBase::initializeApList).
  virtual void initializeApList(bool force) = 0;
  // A client like the main one, with an empty session id; null on failure.
  virtual ap::ApClientPtr createLocalApClient() = 0;
  // The settings a local access-point client takes under link encryption;
  // `verifyDomain` is the name the local access point's certificate is
  // checked against (empty: the client's default).
  virtual void applyLocalApEncryption(ap::IAccessPointClient& client,
                                      const std::string& verifyDomain) = 0;

  // Signals.
  virtual void emitEdgeRequest(int32_t tick) = 0;
  virtual void emitApResponse(const PyxApResponseRecord& record) = 0;
  virtual void emitRenewToken(const std::string& appId) = 0;
  virtual void emitRenewTicket(const std::string& appId, int32_t code) = 0;

  // Session and link controller.
  virtual PyxLinkState serviceLinkState() = 0;
  virtual void onApServers(const PyxApResponseRecord& record) = 0;
  virtual void renewLinkTicket(const std::string& ticket) = 0;
  virtual void stopLoginTimers() = 0;
  virtual void onLoginRegistrarFailed(int32_t error) = 0;
  virtual void shutdownLinks() = 0;
  virtual void onLinksDisconnected(uint8_t operation, uint8_t reason) = 0;
  virtual void changeLinkState(PyxLinkState state, uint8_t operation, uint8_t reason) = 0;
  virtual void startLoginCheck() = 0;
};

// The client error for an access point's error code.
int32_t apCodeToError(uint32_t code);

// The servers of an edge answer: 4 address bytes IPv4, 16 IPv6, any other
// length skipped; each with `ticket`.
std::vector<PyxEdgeServerRecord> toServerEntries(
    const std::vector<ap::EdgeServiceAddress>& addresses, const std::string& ticket);

class PyxSessionApExchange final : public ap::IAccessPointVisitor {
 public:
  static constexpr uint32_t kNetworkChangeDelayMs = 2000;
  static constexpr uint16_t kLocalApPortPlain = 8004;

  // `host` and `apClient` are not owned and outlive the exchange; the
  // exchange becomes the client's visitor. `apClient` may be null (nothing
  // is sent through it then).
  PyxSessionApExchange(IPyxSessionApHost& host, ap::IAccessPointClient* apClient);
  ~PyxSessionApExchange() override;
  PyxSessionApExchange(const PyxSessionApExchange&) = delete;
  PyxSessionApExchange& operator=(const PyxSessionApExchange&) = delete;

  void initializeApList(bool force);
  // A remote "pyx.reg_ap_address" into the context, then the local one to
  // the main client.
  void applyRegApAddress();
  void refetchEdgeAddresses();
  // Always 0; the answer arrives through OnPacket.
  int renewToken(const std::string& token);
  void onNetworkChanged(bool ipLayerChanged, int oldType, int newType);
  void onNetworkChangeTimer();
  void onLocalApConfig(const ap::LocalApConfig& config);
  // Drops an armed network-change timer (logout).
  void cancelNetworkChangeTimer();

  // ap::IAccessPointVisitor
  void OnPacket(::transport::INetworkTransport* transport,
                const ap::AccessPointGenericResponse& response, bool* done) override;
  void OnRequestTimeout() override {}
  void OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int waitingMs) override;
  // Only logged: the access point is refused and the client goes on asking.
  void OnCertVerifyFailed(const ip::sockaddr_t& server, int code) override;

  ap::IAccessPointClient* localApClientForTest() const { return localApClient_.get(); }
  bool networkChangeTimerArmedForTest() const { return networkChangeTimer_ != nullptr; }
  const std::vector<std::string>& wanIpsForTest() const { return wanIps_; }

 private:
  // The request's start tick and the time since it, into an answer's record.
  void stampRequest(PyxApResponseRecord& record, uint64_t now) const;
  ap::IAccessPointClient* requestClient();
  void onEdgeResponse(::transport::INetworkTransport* transport,
                      const ap::AccessPointGenericResponse& response, bool* done);
  void onRefreshTicketResponse(const ap::AccessPointGenericResponse& response);

  // Fixed after construction.
  IPyxSessionApHost& host_;
  ap::IAccessPointClient* const apClient_;

  // Main queue only.
  ap::ApClientPtr localApClient_;
  uint64_t edgeRequestStartMs_ = 0;
  uint32_t apResponseCount_ = 0;
  std::vector<std::string> wanIps_;
  std::unique_ptr<base::XpalTimer> networkChangeTimer_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_LINK_SESSION_AP_EXCHANGE_H
