// The edge-server coordinator of one call: it keeps the active edge clients
// (made through two factories, classic or multipath, by the configured
// client kind), the primary and secondary server selectors, and fans the
// call manager's sends out to every client in list order.
//
// A client released while one of its own callbacks may be on the stack
// leaves the active list at once and is destroyed on the next main-queue
// turn (or with the controller when there is no main queue).
//
// Threading: main queue only; no locking.
#ifndef ZP_RTC_SIGNALING_VOS_CONTROLLER_H
#define ZP_RTC_SIGNALING_VOS_CONTROLLER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/call/call_signals.h"
#include "rtc/signaling/vos_client_interface.h"
#include "rtc/signaling/vos_selector.h"

namespace zorva::rtc {

// What the route table says about the way to an edge server.
struct VosRouteInfo {
  bool vpn = false;        // the route leaves through a VPN-type interface
  ip::sockaddr_t local{};  // the default-route local address
};

class VosController {
 public:
  // Makes a client with the given channel index; null when it cannot.
  using ClientFactory = std::function<std::unique_ptr<VosClientInterface>(int channelIndex)>;

  // What the call hands the controller. Empty callables do nothing (an empty
  // switch reads as off).
  struct Hooks {
    ClientFactory makeClassicClient;
    ClientFactory makeMultipathClient;
    // The configured client-kind switch: on selects the multipath client.
    std::function<bool()> clientKindSwitch;
    // The lookup client's heavy reconnection (a new address lookup).
    std::function<void(HeavyReconnectionReason)> lookupHeavyReconnect;
    // The call manager's `onVosClientEvent` (channel index, code).
    std::function<void(int, int)> onVosClientEvent;
  };

  explicit VosController(Hooks hooks);
  ~VosController();
  VosController(const VosController&) = delete;
  VosController& operator=(const VosController&) = delete;

  // Tops the active list up to the target count (creating clients until one
  // fails), or shuts down the newest surplus client, unjoined ones first.
  void reinitializeVoses();
  // The new client's channel index (the smallest one free), or -1 when the
  // configured kind does not match the client-kind flag (heavy reconnection
  // 12 asked) or the factory made nothing.
  int createVosClient();
  // Removes the client from the active list and destroys it (deferred).
  void shutDownClient(VosClientInterface* client);
  // Clears `cid`, destroys every client (deferred) and tells the call
  // manager (-1, 20) when there was any.
  void dropActiveClients();
  // Clears the primary selector, drops the clients, leaves local-AP mode and
  // asks the lookup client for a new list with `reason`.
  void heavyReconnect(HeavyReconnectionReason reason);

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

  // Fan-out: every active client in list order; results ignored.
  void sendStreamMessage(DataStreamPacket& packet);
  void sendDataStreamState(VosDataStreamState& state);
  void sendMediaPacket(const std::string& packet);
  void sendBroadcastPacket(const ::commons::packet& packet);
  void sendUnicastPacket(const ::commons::packet& packet);
  void sendRelayPacket(const ::commons::packet& packet);
  void sendControlRelayPacket(const ::commons::packet& packet);
  void sendPeerMessage(const std::string& message);
  void changeClientRole();
  void sendUsePyxReq(uint32_t flags);

  // First-client operations: 0 (frame parameters) or 2 (data streams)
  // without a client.
  int setAudioFrameParams(uint8_t count, uint8_t reducedCount);
  int getAudioFrameParams(uint8_t& count, uint8_t& reducedCount);
  int publishDataStream(const VosStreamParams& params);
  int unpublishDataStream(const VosStreamParams& params);
  int sendDataStream(const VosStreamParams& params);

  // Queries.
  bool anyJoined() const;
  // The smallest non-zero RTT of the media-carrying clients; 0 when none.
  uint16_t minRtt() const;
  int countJoinedMediaEnabled() const;
  // The first native handle that is not -1, else -1.
  int firstNativeHandle() const;
  std::vector<std::shared_ptr<base::ILeaveMessageSender>> collectClientTransports() const;
  bool isJoinChannelFallback() const { return joinChannelFallback_; }
  bool isLocalApMode() const { return localApMode_; }

  // Copied from every successful lookup answer.
  void setClientKindFlag(bool flag) { clientKindFlag_ = flag; }
  VosSelector& primarySelector() { return primary_; }
  VosSelector& secondarySelector() { return secondary_; }
  size_t activeCount() const { return clients_.size(); }
  VosClientInterface* clientAt(size_t i) const { return clients_[i].get(); }
  size_t retiredCountForTest() const { return retired_.size(); }

 private:
  using ClientList = std::vector<std::unique_ptr<VosClientInterface>>;
  void retire(std::unique_ptr<VosClientInterface> client);
  template <typename F>
  void forEachClient(F&& f);

  Hooks hooks_;
  VosSelector primary_;
  VosSelector secondary_;
  ClientList clients_;
  ClientList retired_;  // released, destroyed on the next main-queue turn
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int targetClientCount_ = 1;
  bool localApMode_ = false;
  uint32_t cid_ = 0;
  bool clientKindFlag_ = true;
  bool joinChannelFallback_ = false;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CONTROLLER_H
