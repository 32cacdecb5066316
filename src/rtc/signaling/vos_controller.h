// The edge-server coordinator of one call. It turns the lookup client's
// address lists into joins: the primary and secondary server selectors pick
// the servers, the active edge clients (made through two factories, classic
// or multipath, by the configured client kind) join them, and every client
// event is answered with a rejoin, the next server, a new lookup (a heavy
// reconnection) or a failed connection. It refreshes tickets, switches the
// join-channel fallback on and off, follows network and transport changes,
// and fans the call manager's sends out to every client in list order.
//
// A client released while one of its own callbacks may be on the stack
// leaves the active list at once and is destroyed on the next main-queue
// turn (or with the controller when there is no main queue).
//
// Threading: main queue only (its entry points, the signals it follows and
// its timers all run there); no locking.
#ifndef ZP_RTC_SIGNALING_VOS_CONTROLLER_H
#define ZP_RTC_SIGNALING_VOS_CONTROLLER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "rtc/call/call_signals.h"
#include "rtc/call/call_timer.h"
#include "rtc/signaling/vos_client_interface.h"
#include "rtc/signaling/vos_selector.h"

namespace zorva::ap {
class DomainChecker;
}

namespace zorva::rtc {

struct RelayPacketRecord;

// What the route table says about the way to an edge server.
struct VosRouteInfo {
  bool vpn = false;        // the route leaves through a VPN-type interface
  ip::sockaddr_t local{};  // the default-route local address
};

// One joined server in a ticket refresh: IPv4 address and port, both in
// network byte order.
struct VosTicketServer {
  uint32_t ip = 0;
  uint16_t port = 0;
};

// The lookup client as the controller drives it: the access-point side that
// turns a heavy reconnection into a new address list (answered on the bank's
// `vocsEvent`) and sends ticket refreshes. The lookup client implements it.
class VosAddressLookup {
 public:
  virtual ~VosAddressLookup() = default;
  // Re-initialises the address list and asks again with `reason`.
  virtual void heavyReconnect(HeavyReconnectionReason reason) = 0;
  // The same with reason 9: a server asked for a rejoin on several addresses.
  virtual void heavyReconnectForMultiIp() = 0;
  // Sends the new ticket for the joined servers; the answer comes as the
  // bank's `renewTokenResponse`.
  virtual void refreshTicket(const std::string& ticket, const std::vector<VosTicketServer>& servers,
                             bool localAp) = 0;
  // "address:port" texts (IPv6 in brackets) as address-list elements; texts
  // that do not parse are logged and left out.
  virtual protocol::vos_address_list parseAddressStrings(const std::vector<std::string>& texts,
                                                         const std::string& channelName,
                                                         const std::string& secondId,
                                                         uint16_t obfuscation) = 0;
  virtual void updateWanIp(const std::string& ip, int type) = 0;
  virtual bool isRefreshNeeded() = 0;
};

// What the controller needs of its call (the call context and the call
// manager) and of the machine around it.
class VosCallPort {
 public:
  virtual ~VosCallPort() = default;
  virtual const char* logTag() = 0;
  // The call's parameter store handle.
  virtual int64_t parameterStore() = 0;
  // Call context.
  virtual bool uidPending() = 0;
  virtual uint32_t localUid() = 0;
  virtual uint32_t callCid() = 0;
  virtual void setCallCid(uint32_t cid) = 0;
  // Registers the local user with `uid` and an empty account.
  virtual void registerLocalUser(uint32_t uid) = 0;
  virtual int32_t linkStatus() = 0;
  virtual void setLinkStatus(int32_t status) = 0;
  // Stores the call's token (a secret: never logged).
  virtual void setToken(const std::string& token) = 0;
  virtual bool isVosZeroRttEnabled() = 0;
  virtual std::string channelName() = 0;
  virtual std::string secondCallId() = 0;
  // Tells the configuration service the channel's request is settled.
  virtual void dropPendingChannel(uint32_t cid, uint32_t uid) = 0;
  // Call manager.
  // True once the call was silent too long (the call manager then failed it).
  virtual bool isActivityTimedOut() = 0;
  virtual void failConnection(int reason) = 0;
  virtual void onVosClientEvent(int channelIndex, int code) = 0;
  virtual void onJoinChannelSuccess(int channelIndex) = 0;
  virtual void setVosPort(uint16_t port) = 0;
  // Machine.
  virtual VosRouteInfo queryDefaultRoute(const ip::sockaddr_t& server) = 0;
  virtual void setAutoFallbackConfig(int mode, const std::string& options) = 0;
  // A periodic main-queue timer; null when none can run.
  virtual std::unique_ptr<CallTimer> createTimer(std::function<void()> callback,
                                                 uint32_t intervalMs) = 0;
};

class VosController : public base::SignalReceiver {
 public:
  static constexpr uint32_t kJoinCheckIntervalMs = 500;
  static constexpr uint32_t kDomainCheckTimeoutMs = 2000;
  // A quiet network change restarts the joins when a client heard nothing
  // for longer than this.
  static constexpr uint64_t kStaleReceiveMs = 100;

  // Makes a client with the given channel index; null when it cannot.
  using ClientFactory = std::function<std::unique_ptr<VosClientInterface>(int channelIndex)>;

  // What the call hands the controller. Empty callables and null pointers
  // mean the part is absent (an empty switch reads as off).
  struct Hooks {
    ClientFactory makeClassicClient;
    ClientFactory makeMultipathClient;
    // The configured client-kind switch: on selects the multipath client.
    std::function<bool()> clientKindSwitch;
    // Owned; without one a heavy reconnection only clears the clients.
    std::unique_ptr<VosAddressLookup> lookup;
    // Borrowed, must outlive the controller.
    CallSignals* signals = nullptr;
    base::Signal<int>* transportChanged = nullptr;
    ap::DomainChecker* domainChecker = nullptr;
    bool domainCheckEnabled = false;
  };

  // `port` is borrowed and must outlive the controller.
  VosController(VosCallPort& port, Hooks hooks);
  ~VosController() override;
  VosController(const VosController&) = delete;
  VosController& operator=(const VosController&) = delete;

  // ---- joins
  // An answer of the lookup client (the bank's `vocsEvent`).
  void onVocsEvent(const signal::VocsEventData& event);
  // Joins with the pending cid and uid; logs and does nothing for a zero uid
  // or one that conflicts with the call's.
  void startJoin();
  // The uid of a string account arrived: joins when a cid is pending.
  void localUidResolved(uint32_t uid);
  // Tops the active list up to the target count (creating clients until one
  // fails), or shuts down the newest surplus client, unjoined ones first.
  void reinitializeVoses();
  // The new client's channel index (the smallest one free), or -1 when the
  // configured kind does not match the client-kind flag (heavy reconnection
  // 12 asked) or the factory made nothing.
  int createVosClient();
  // 0 joining (or waiting for DNS); -19 joined or its server still in use;
  // -11 no server to select (with `retry`, a new lookup is asked first).
  int joinVos(VosClientInterface* client, bool retry);
  // The join check: unjoined clients past their threshold get onJoinTimeout;
  // the check stops once every client joined.
  void checkJoinTimeouts();
  // An event of a client (the bank's `vosEvent`).
  void onVosEvent(const VosEventData& event);
  // Removes the client from the active list and destroys it (deferred).
  void shutDownClient(VosClientInterface* client);
  // Clears `cid`, destroys every client (deferred) and tells the call
  // manager (-1, 20) when there was any.
  void dropActiveClients();
  // Clears the primary selector, drops the clients, leaves local-AP mode and
  // asks the lookup client for a new list with `reason`.
  void heavyReconnect(HeavyReconnectionReason reason);
  void heavyReconnectForMultiIp();

  // The paths of one join. At most one local address in total: one main
  // path from an unspecified address. Through a VPN: the same (`vpn` set).
  // Else the default-route path first, a kind-2 path per other first-list
  // address, then a kind-5 path to `secondServer` per second-list address.
  // Local texts that do not parse are left out.
  static std::vector<AddressTuple> buildJoinPaths(const ip::sockaddr_t& server,
                                                  const ip::sockaddr_t& secondServer,
                                                  const std::vector<std::string>& firstLocal,
                                                  const std::vector<std::string>& secondLocal,
                                                  const VosRouteInfo& route, bool& vpn);

  // ---- tickets, fallback and changes around the call
  // A new token from the application.
  void onRefreshTicket(const std::string& ticket);
  void onRefreshTicketResponse(int code, const std::string& ticket);
  void setJoinChannelFallback(bool on);
  void onNetworkChanged(bool ipLayerChanged, uint32_t oldType, uint32_t newType);
  void onTransportChanged(int code);
  void onLocalApUpdate(bool force);
  void updateWanIp(const std::string& ip, int type);
  bool isRefreshNeeded();

  // ---- fan-out: every active client in list order; results ignored
  // Marks the packet sent (its state byte 2) once every client had it.
  void sendAudioPacket(SAudioPacket& packet);
  void sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count, const uint16_t* sequenceNumbers);
  void sendStreamMessage(DataStreamPacket& packet);
  void sendDataStreamState(VosDataStreamState& state);
  void sendMediaPacket(const std::string& packet);
  void sendBroadcastPacket(const ::commons::packet& packet);
  void sendUnicastPacket(const ::commons::packet& packet);
  void sendRelayPacket(const ::commons::packet& packet);
  void sendControlRelayPacket(const ::commons::packet& packet);
  void sendPeerMessage(const VosPeerMessageRequest& message);
  // The call manager's peer packets as records, with their send flags, to
  // the classic and the multipath clients; other clients are passed over.
  void sendBroadcastRecord(RelayPacketRecord& record);
  void sendUnicastPayload(const std::string& payload);
  void changeClientRole();
  void sendUsePyxReq(uint32_t flags);

  // First-client operations: 0 (frame parameters) or 2 (data streams)
  // without a client.
  int setAudioFrameParams(uint8_t count, uint8_t reducedCount);
  int getAudioFrameParams(uint8_t& count, uint8_t& reducedCount);
  int publishDataStream(const VosStreamParams& params);
  int unpublishDataStream(const VosStreamParams& params);
  int sendDataStream(const VosStreamParams& params);

  // ---- queries
  bool anyJoined() const;
  // The smallest non-zero RTT of the media-carrying clients; 0 when none.
  uint16_t minRtt() const;
  int countJoinedMediaEnabled() const;
  // The first native handle that is not -1, else -1.
  int firstNativeHandle() const;
  std::vector<std::shared_ptr<base::ILeaveMessageSender>> collectClientTransports() const;
  bool isJoinChannelFallback() const { return joinChannelFallback_; }
  bool isLocalApMode() const { return localApMode_; }

  // The configured client-kind switch (off without one).
  bool clientKindSwitch() const { return hooks_.clientKindSwitch && hooks_.clientKindSwitch(); }
  // Copied from every successful lookup answer.
  void setClientKindFlag(bool flag) { clientKindFlag_ = flag; }
  VosSelector& primarySelector() { return primary_; }
  VosSelector& secondarySelector() { return secondary_; }
  size_t activeCount() const { return clients_.size(); }
  VosClientInterface* clientAt(size_t i) const { return clients_[i].get(); }
  uint32_t pendingCid() const { return cid_; }
  size_t retiredCountForTest() const { return retired_.size(); }
  bool hasJoinCheckTimerForTest() const { return joinCheckTimer_ != nullptr; }
  bool hasFallbackTaskForTest() const { return fallbackTask_ != nullptr; }
  bool hasDomainCheckTimerForTest() const { return domainCheckTimer_ != nullptr; }

 private:
  using ClientList = std::vector<std::unique_ptr<VosClientInterface>>;
  void connectSignals();
  // The join-info and peer-statistics signals, relayed over every client.
  std::vector<VosClientInterface*> clientViews() const;
  void relayJoinInfoToEdge(const JoinInfo& info);
  void relayPeerStatsToEdge(bool video, uint32_t peer, const protocol::VosQualityStats& stats);
  void retire(std::unique_ptr<VosClientInterface> client);
  template <typename F>
  void forEachClient(F&& f);
  VosClientInterface* findClient(int channelIndex) const;
  void requestHeavyReconnection(HeavyReconnectionReason reason);
  void startJoinCheckTimer();
  void waitForDomainCheck(VosClientInterface* client, bool retry);
  void onDomainReady(bool retry);
  void onDomainCheckTimeout();
  void armJoinChannelFallback();
  void onJoinVosSuccess(VosClientInterface* client);
  void updateActiveVosList();
  void reportServerFailed(VosClientInterface* client, int kind);
  void rejoin(VosClientInterface* client, uint32_t code);
  void handleJoinResult(VosClientInterface* client, int result);
  void refreshTicketNow(const std::string& ticket);
  void restartJoins();

  VosCallPort& port_;
  Hooks hooks_;
  VosSelector primary_;
  VosSelector secondary_;
  ClientList clients_;
  ClientList retired_;  // released, destroyed on the next main-queue turn
  std::unique_ptr<CallTimer> joinCheckTimer_;
  std::vector<std::string> firstLocal_;
  std::vector<std::string> secondLocal_;
  std::unique_ptr<CallTimer> fallbackTask_;
  std::unique_ptr<CallTimer> domainCheckTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int targetClientCount_ = 1;
  bool localApMode_ = false;
  uint32_t cid_ = 0;
  uint32_t uid_ = 0;
  bool clientKindFlag_ = true;
  bool joinChannelFallback_ = false;
  int savedFallbackMode_ = 1;
  std::string savedFallbackOption_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CONTROLLER_H
