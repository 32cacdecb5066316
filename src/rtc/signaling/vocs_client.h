// The edge-server lookup client of one call (log tag "[vocs]"): it asks the
// access points for the edge servers of the call's channel (join mode) or
// for any edge servers (find mode), turns every answer into a
// signal::VocsEventData on the vocsEvent signal it was handed, keeps the
// public addresses under which access points and edge servers see the
// client, prepares the local addresses of a multipath join, sends the same
// lookup to a local access point when the call has one, and refreshes
// tickets.
//
// Ownership: the edge-server controller owns one per call. The call view
// and the signals are borrowed and outlive the client; the access-point
// clients are owned.
//
// Threading: main queue only, like the call's signals and the access-point
// clients' callbacks; nothing here locks.
#ifndef ZP_RTC_SIGNALING_VOCS_CLIENT_H
#define ZP_RTC_SIGNALING_VOCS_CLIENT_H

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_records.h"
#include "base/signal.h"
#include "rtc/call/call_signals.h"
#include "rtc/call/join_command.h"
#include "rtc/signaling/vocs_event_data.h"
#include "rtc/signaling/vos_controller.h"

namespace commons::network {
struct AddressTuple;
}

namespace zorva::rtc {

// What the lookup client reads and writes of its call. The call context
// implements it (through an adapter); tests implement it with a plain
// record.
class VocsCallView {
 public:
  virtual ~VocsCallView() = default;

  virtual const char* getLogTag() const = 0;
  virtual uint32_t getLocalUid() const = 0;
  virtual std::string getLocalUserAccount() const = 0;
  virtual std::string channelName() const = 0;
  // The call's token, the application id when the application set none. A
  // secret.
  virtual std::string token() const = 0;
  virtual std::string callId() const = 0;
  virtual int getConnectionId() const = 0;
  // The per-connection parameter store (an xpal object-store handle).
  virtual int64_t parameterStore() const = 0;
  // 3: the login strategy was aborted; no further lookup.
  virtual int32_t linkStatus() const = 0;
  virtual void setLinkStatus(int32_t status) = 0;
  // Whether an edge server is joined.
  virtual bool joined() const = 0;
  virtual int32_t clientRole() const = 0;     // 1 broadcaster, 2 audience
  virtual int32_t audioScenario() const = 0;  // 7: chorus
  // The audio bitrate the call reports, kbps.
  virtual uint32_t reportBitrate() const = 0;
  virtual uint32_t vendorId() const = 0;
  virtual void setVendorId(uint32_t vid) = 0;
  virtual void setEdgeLookupDone(int32_t value) = 0;
  // The text that the edge logins carry (answer detail 4).
  virtual void setEdgeLoginText(const std::string& text) = 0;
  // The access point's server time (ms) and the local tick of its arrival.
  virtual void setServerTime(uint64_t serverTsMs, uint64_t arrivalTickMs) = 0;
  // Milliseconds since the join started.
  virtual int elapsedSinceJoin() const = 0;
  // The call's local access-point configuration (`domains` the configured
  // addresses, `secondSet` the resolved ones, `entryList` the list used).
  virtual ap::ApServerConfig& apServerConfig() = 0;
  // The stored event of a valid pre-allocation for this join; null when
  // there is none.
  virtual const signal::VocsEventData* preAllocatedEvent() const = 0;
  // The bank: heavyReconnection, renewTokenResponse, multipathStateChanged
  // and localApUpdate are used.
  virtual CallSignals& callSignals() = 0;
};

// What the lookup client takes from the process. Defaults come from the
// service environment (defaultVocsEnvironment); tests replace them. Empty
// callables read as empty, false or 0 and do nothing.
struct VocsEnvironment {
  // A request client on the environment's access-point manager (the
  // environment's ip-stack selector and application id, this call id).
  std::function<ap::ApClientPtr(ap::IAccessPointVisitor* visitor, const std::string& callId)>
      createClient;
  // Rebuilds the environment's access-point list (nothing without force
  // when it has one).
  std::function<void(bool force)> initializeApList;
  std::function<std::string()> appId;
  std::function<std::string()> areaName;
  std::function<std::string()> systemText;
  std::function<std::string()> deviceText;
  std::function<std::string()> versionText;
  std::function<std::string()> customizedTag;
  // The configuration service's client information.
  std::function<std::unordered_map<std::string, std::string>()> clientInfoDetail;
  // The crypto-access switch of local access points.
  std::function<bool()> localApCrypto;
  std::function<bool()> proxyEnabled;
  // The vendor id for the transport facility and the id cache.
  std::function<void(uint32_t vid)> setVid;
  std::function<void(const std::string& name)> updateAdvancedAreaName;
  // Hands a remote-configuration answer to the configuration service.
  std::function<void(transport::INetworkTransport* transport,
                     const ap::AccessPointGenericResponse& response, bool* done, int connectionId)>
      onTdsResponse;
  // Applies a JSON document to the connection's parameters at a priority.
  std::function<void(const std::string& document, int priority)> applyParameters;
  // The local interface addresses as text, loopback interfaces left out.
  std::function<std::vector<std::string>()> localAddresses;
  // The per-connection client-kind switch: on selects the client over the
  // universal transport.
  std::function<bool()> clientKindSwitch;
  // Borrowed; each may be null. The transport facility's network-event and
  // proxy-changed signals.
  base::Signal<int>* transportChanged = nullptr;
  base::Signal<uint32_t, uint32_t, std::string, uint32_t, std::string>* proxyChanged = nullptr;
};
VocsEnvironment defaultVocsEnvironment();

class VocsClient : public base::SignalReceiver,
                   public ap::IAccessPointVisitor,
                   public VosAddressLookup {
 public:
  // The five signals of the call's bank the client follows or emits on; any
  // may be null (then it neither connects nor emits).
  struct Context {
    CallSignal<const protocol::CmdJoinChannel&>* joinChannel = nullptr;
    CallSignal<HeavyReconnectionReason>* refreshVosList = nullptr;
    VocsEventSignal* vocsEvent = nullptr;
    CallSignal<>* findVos = nullptr;
    CallSignal<uint8_t, uint32_t, uint32_t>* networkInformationChanged = nullptr;
  };
  // The call manager's activity time-out test; may be empty.
  using IsActivityTimedout = std::function<bool()>;

  enum WAN_IP_TYPE : int { kWanSeenByAccessPoint = 0, kWanSeenByEdgeServer = 1 };

  VocsClient(VocsCallView& call, Context context, IsActivityTimedout activityTest,
             VocsEnvironment env = defaultVocsEnvironment());
  ~VocsClient() override;
  VocsClient(const VocsClient&) = delete;
  VocsClient& operator=(const VocsClient&) = delete;

  // ---- signal slots ----
  void onJoinChannel(const protocol::CmdJoinChannel& command);
  void onRefreshVosList(HeavyReconnectionReason reason);
  void onFindVos();
  void onNetworkChanged(uint8_t ipLayerChanged, uint32_t oldType, uint32_t newType);
  void OnTransportChanged();
  void onLocalApUpdate(bool force);
  void clearWanIps();

  // ---- ap::IAccessPointVisitor ----
  void OnPacket(transport::INetworkTransport* transport,
                const ap::AccessPointGenericResponse& response, bool* done) override;
  void OnRequestTimeout() override;
  void OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int waitingMs) override;
  void OnCertVerifyFailed(const ip::sockaddr_t& server, int code) override;

  // ---- what the controller calls ----
  void initializeVocsList(bool force);
  void heavyReconnect(HeavyReconnectionReason reason) override;
  void heavyReconnectForMultiIp() override;
  // Sends the ticket refresh for `servers`, through the local access point
  // when `viaLocalAp` (nothing when there is none). Not joined: a new join
  // lookup (reason 0) instead.
  void refreshTicket(const std::string& ticket,
                     const std::vector<::commons::network::AddressTuple>& servers,
                     bool viaLocalAp);
  // The controller's form: IPv4 servers in network byte order.
  void refreshTicket(const std::string& ticket, const std::vector<VosTicketServer>& servers,
                     bool viaLocalAp) override;
  // The controller's form of the conversion below, with the call's vendor
  // id for the self-made tickets.
  protocol::vos_address_list parseAddressStrings(const std::vector<std::string>& texts,
                                                 const std::string& channelName,
                                                 const std::string& secondId,
                                                 uint16_t obfuscation) override;
  void updateWanIp(const std::string& address, int type) override;
  bool isRefreshNeeded() override { return std::as_const(*this).isRefreshNeeded(); }
  bool isRefreshNeeded() const;

  // ---- requests ----
  // 0; -20 aborted login strategy or a local-only configuration without
  // addresses; -102 empty channel name; -101 empty key (join) or
  // application id (find). Nothing is sent on a negative result.
  int OpenChannels(bool creating);
  int DoRequest(bool creating);
  bool loadVocsFromConfig();
  // Fills a fresh lookup request; null does nothing.
  void composeUniLbsRequest(ap::UniLbsRequest* request, bool creating);
  void updateBitrate(ap::UniLbsRequest& request);
  // The remote-configuration request of a join; null does nothing.
  void GenerateTdsRequest(ap::AccessPointGenericRequest* out);
  // 2 when rtc.audience_latency_level is 1, else 1 for a chorus scenario,
  // else 0.
  int latencyClass() const;

  // ---- answers ----
  // One element per 4- or 16-byte address with an address text (others,
  // among them the all-zero ones, skipped); null does nothing.
  static void GenVosAddressList(protocol::vos_address_list* out,
                                const std::vector<ap::EdgeServiceAddress>& addresses,
                                const std::string& ticket);
  // rtc.vos_list replaces `list` when it converts to something; whether
  // `list` is not empty afterwards (false, untouched, without the key).
  bool loadVosFromConfig(protocol::vos_address_list& list, const std::string& ticket);
  bool loadCellularVosFromConfig(protocol::vos_address_list& list);
  // "host", "host:port" or "[v6]:port" texts into elements; a text that is
  // not an IP address is skipped, one that does not split ends the
  // conversion (earlier elements stay). No ticket: the self-made one.
  static void parseAddressStrings(protocol::vos_address_list& out,
                                  const std::vector<std::string>& strings,
                                  const std::string& channelName, uint32_t vid,
                                  const std::optional<std::string>& ticket,
                                  uint16_t obfuscationPort);
  // Detail 36: per element index, the obfuscation port under member "101"
  // (client-kind flag set) or "100". Digits only, within u16, else ignored.
  static void applyObfuscationDetail(protocol::vos_address_list& list, const std::string& detail,
                                     bool clientKindFlag);

  // ---- local access point, public addresses, multipath ----
  void setupLocalAp();
  static void pushWanIpInList(std::list<std::string>& list, const std::string& address,
                              uint32_t limit);
  std::string generateWanIps() const;
  void setupMultipath(bool ipv4);
  // The local addresses of `family` (2 IPv4, 10 IPv6; others unfiltered).
  std::vector<std::string> filterLocalAddresses(int family) const;
  static std::vector<std::string> keepUsableIpv4(const std::vector<std::string>& addresses);
  static std::vector<std::string> keepGlobalIpv6(const std::vector<std::string>& addresses);

  // ---- state, for the controller and tests ----
  bool joining() const { return joining_; }
  bool requestInFlight() const { return requestInFlight_; }
  bool multipathOn() const { return multipathOn_; }
  uint32_t totalAnswers() const { return totalAnswers_; }
  uint32_t cycleAnswers() const { return cycleAnswers_; }
  uint32_t localAnswers() const { return localAnswers_; }
  const std::list<std::string>& vocsWanIps() const { return vocsWanIps_; }
  const std::list<std::string>& vosWanIps() const { return vosWanIps_; }
  const std::set<std::string>& wanIps() const { return wanIps_; }
  const std::vector<std::string>& localAddresses() const { return localAddresses_; }
  bool hasLocalApClientForTest() const { return localClient_ != nullptr; }
  bool localApCryptoForTest() const { return localApCrypto_; }

 private:
  bool clientKindOn() const;
  uint32_t serviceIdFor(bool creating) const;
  // False when a slot released this client: touch no member then.
  bool emitEvent(const signal::VocsEventData& event);
  void fillLookupAnswer(signal::VocsEventData& event, const ap::UniLbsResponse& lbs,
                        const ap::AccessPointGenericResponse& response,
                        const ip::sockaddr_t* server, bool ipv4Link, char linkChar,
                        bool localAnswer);
  void rebuildWanSet();

  // Fixed after construction.
  VocsCallView& call_;
  const int64_t store_;
  Context signals_;
  IsActivityTimedout activityTest_;
  VocsEnvironment env_;

  std::list<std::string> vocsWanIps_;
  std::list<std::string> vosWanIps_;
  std::set<std::string> wanIps_;
  ap::ApClientPtr client_;
  uint32_t totalAnswers_ = 0;
  uint32_t cycleAnswers_ = 0;
  uint64_t lookupStartTick_ = 0;
  bool requestInFlight_ = false;
  bool joining_ = true;
  bool multiAddressHandled_ = false;
  bool localApCrypto_ = false;
  bool multipathOn_ = false;
  std::vector<std::string> localAddresses_;
  std::vector<std::string> secondLocalAddresses_;
  ap::ApClientPtr localClient_;
  uint32_t localAnswers_ = 0;
  bool remoteConfigAnswered_ = false;
  bool firstAnswerSeen_ = false;
  // Cleared by the destructor; an event slot may release the client.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOCS_CLIENT_H
