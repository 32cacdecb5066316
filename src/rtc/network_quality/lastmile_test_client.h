// The network side of the last-mile probe: finds a probe server through the
// access points (service type 9), keeps one UDP transport to it and speaks
// the probe protocol (lastmile_messages.h): detection requests resent with a
// back-off until answered, pings, and uplink data paced at the controller's
// ramp-up rate.
//
// Threading: main queue only; transport and access-point callbacks arrive
// there. The observer may destroy the client from inside any callback.
#ifndef ZP_RTC_NETWORK_QUALITY_LASTMILE_TEST_CLIENT_H
#define ZP_RTC_NETWORK_QUALITY_LASTMILE_TEST_CLIENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_records.h"
#include "base/address.h"
#include "base/packet.h"
#include "base/signal.h"
#include "rtc/network_quality/lastmile_messages.h"
#include "transport/network_transport.h"

namespace zorva::base {
class XpalTimer;
}
namespace zorva::ap {
class DomainChecker;
}

namespace zorva::rtc {

// Client statuses; the detection mode reported with a response is status - 2.
enum LastmileClientStatus : uint32_t {
  kLastmileNotReady = 0,
  kLastmileReady = 1,
  kLastmilePingPong = 2,
  kLastmileUplink = 3,
  kLastmileDownlink = 4,
  kLastmileDuallink = 5,
};
// The status's log name; "Unknown" outside 0..5. Never null.
const char* lastmileStatusName(uint32_t status);

// What the client tells its controller. Main queue.
class ILastmileTestObserver {
 public:
  virtual ~ILastmileTestObserver() = default;
  // The transport to the probe server is connected.
  virtual void onDetectionReady() = 0;
  // `result`: 0 answered, 1 refused, 2 and 3 refused for bandwidth, 4 an
  // unknown code. `detail` may be null; valid during the call only.
  virtual void onDetectionResponse(uint32_t mode, uint32_t result,
                                   const LastmileValueMap* detail) = 0;
  virtual void onDetectionData(uint32_t seq, uint16_t length) = 0;
  // vosRxBw in kbps.
  virtual void onDetectionStat(uint32_t seq, uint32_t sdkTxPackets, uint32_t vosRxPackets,
                               uint32_t vosRxBw) = 0;
  virtual void onDetectionPong(uint32_t seq, uint64_t sendTs, uint64_t serverTs,
                               uint16_t length) = 0;
};

// What the controller drives; LastmileTestClient is the one real form.
class ILastmileProbeClient {
 public:
  virtual ~ILastmileProbeClient() = default;
  // Borrowed; must outlive its use or be cleared first.
  virtual void setObserver(ILastmileTestObserver* observer) = 0;
  // Drops the transport and asks the access points again.
  virtual void start() = 0;
  // Kills the timers; a status 1..5 becomes 1 (true), otherwise false.
  virtual bool stop() = 0;
  // 0; -2 interval < 2 or payload > 1400; -3 not ready.
  virtual int startPingPong(uint32_t intervalMs, uint32_t payloadBytes) = 0;
  // 0; -2 param < 2 or interval < 2; -3 not ready.
  virtual int startUplinkBwe(uint32_t param, uint32_t intervalMs, uint32_t bytesPerInterval) = 0;
  // 0; -3 not ready.
  virtual int startDownlinkBwe(uint32_t kbps, uint32_t durationMs) = 0;
  virtual uint32_t status() const = 0;
  // Pings sent since the last startPingPong.
  virtual uint32_t pingCount() const = 0;
};

// What the client reaches outside itself; a null member means absent.
struct LastmileClientEnvironment {
  // A request client of the access-point manager with `visitor`, its retry
  // schedule set. Null: no access point can be asked.
  std::function<ap::ApClientPtr(ap::IAccessPointVisitor* visitor)> createApClient;
  // A UDP transport with `observer`; null on failure.
  std::function<transport::TransportPtr(transport::INetworkTransportObserver* observer)>
      createUdpTransport;
  // Loads the default access-point list; used when `apList` is empty.
  std::function<void()> initializeDefaultApList;
  // "rtc.ap_list" and "rtc.ap_port" of the call.
  std::vector<std::string> apList;
  uint16_t apPort = 0;
  std::string areaName;
  // Sent as the request's second text; a fresh UUID per client.
  std::string clientId;
  // Non-null: the domain check is on.
  ap::DomainChecker* domainChecker = nullptr;
  // Whether the current network is IPv4 (also without a monitor).
  std::function<bool()> prefersIpv4;
  std::function<void(const ap::ApResponse& record)> reportApEvent;
  // (ipLayerChanged, old type, new type); (change code). Read only by the
  // constructor, to connect: from then on each signal and the client
  // disconnect each other when either dies.
  base::Signal<bool, int, int>* networkChanged = nullptr;
  base::Signal<int>* facilityChanged = nullptr;
};

class LastmileTestClient final : public ILastmileProbeClient,
                                 public transport::INetworkTransportObserver,
                                 public ap::IAccessPointVisitor,
                                 public base::SignalReceiver {
 public:
  static constexpr uint32_t kApServiceType = 9;
  static constexpr uint16_t kApRequestUri = 12;
  static constexpr uint32_t kRequestTickMs = 100;
  static constexpr uint32_t kDomainCheckWaitMs = 2000;

  // Builds the access-point request client and asks for the AP list; no
  // request goes out before start().
  explicit LastmileTestClient(LastmileClientEnvironment environment);
  ~LastmileTestClient() override;
  LastmileTestClient(const LastmileTestClient&) = delete;
  LastmileTestClient& operator=(const LastmileTestClient&) = delete;

  // ---- ILastmileProbeClient ----
  void setObserver(ILastmileTestObserver* observer) override { observer_ = observer; }
  void start() override;
  bool stop() override;
  int startPingPong(uint32_t intervalMs, uint32_t payloadBytes) override;
  int startUplinkBwe(uint32_t param, uint32_t intervalMs, uint32_t bytesPerInterval) override;
  int startDownlinkBwe(uint32_t kbps, uint32_t durationMs) override;
  uint32_t status() const override { return status_; }
  uint32_t pingCount() const override { return pingCount_; }

  // ---- INetworkTransportObserver ----
  void OnConnect(transport::INetworkTransport* transport, bool ok) override;
  void OnError(transport::INetworkTransport* transport, int code) override;
  void OnPacket(transport::INetworkTransport* transport, ::commons::unpacker& up,
                uint16_t service, uint16_t uri) override;

  // ---- IAccessPointVisitor ----
  void OnPacket(transport::INetworkTransport* transport,
                const ap::AccessPointGenericResponse& response, bool* done) override;
  void OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int waitingMs) override;

  // Largest payload of one uplink data packet towards the current server.
  uint32_t dataPayloadBound() const;
  // One tick of the uplink data (also the send timer's callback).
  void sendUplinkDetectionData();

  uint32_t versionForTest() const { return version_; }
  uint32_t packetSeqForTest() const { return packetSeq_; }
  bool requestTimerRunningForTest() const { return requestTimer_ != nullptr; }
  bool sendTimerRunningForTest() const { return sendTimer_ != nullptr; }
  bool waitingForApForTest() const { return waitingForAp_; }
  const std::vector<ap::ApServerRecord>& addressesForTest() const { return addresses_; }
  // Datagrams handed to the transport, and probe messages received.
  uint64_t sentForTest() const { return sent_; }
  uint64_t receivedForTest() const { return received_; }
  // Sizes of the data payloads sent so far (cleared by the caller).
  std::vector<uint32_t>& sentDataSizesForTest() { return sentDataSizes_; }

 private:
  void onNetworkEvent();
  void sendApRequest();
  // Takes `record` as the server; false when no transport could be made.
  bool useAddress(const ap::ApServerRecord& record);
  void onDnsReady(const std::string& address);
  void onDomainCheckTimeout();
  void stopDomainCheck();
  bool isReady();
  bool send(const ::commons::packet& message);
  void sendPing();
  int startDetect(uint32_t downlinkKbps, uint32_t durationMs, uint32_t uplinkParam);
  void onRequestTick(uint64_t now);
  void notifyResponse(uint32_t result, const LastmileValueMap* detail);
  bool currentVersion(uint32_t version, const char* what);
  // Version and status checks of data and stats (`status` or dual link);
  // the first one admitted answers the request. False: dropped, or the
  // client was released from inside the answer.
  bool admitMeasurement(uint32_t version, const char* what, uint32_t status);
  void onResponse(const LastmileDetectionRes& message);
  void onData(const LastmileDetectionData& message);
  void onStat(const LastmileDetectionStat& message);
  void onPong(const LastmileDetectionPong& message);
  void startSendTimer(uint32_t intervalMs, std::function<void()> tick);

  // Fixed after construction.
  LastmileClientEnvironment env_;
  ILastmileTestObserver* observer_ = nullptr;
  ::commons::UriHandlerTable uris_;
  ap::ApClientPtr apClient_;

  // Main queue.
  transport::TransportPtr transport_;
  std::unique_ptr<base::XpalTimer> sendTimer_;
  std::unique_ptr<base::XpalTimer> requestTimer_;
  std::unique_ptr<base::XpalTimer> domainCheckTimer_;
  uint32_t status_ = kLastmileNotReady;
  ip::sockaddr_t server_{};
  std::string ticket_;
  uint32_t packetSeq_ = 0;
  uint32_t version_ = 0;
  uint32_t uplinkIntervalMs_ = 0;
  uint32_t uplinkBytesPerInterval_ = 0;
  uint64_t uplinkLastSendTs_ = 0;
  uint32_t pingCount_ = 0;
  uint32_t pingPayload_ = 0;
  bool waitingForAp_ = false;
  uint64_t apRequestTs_ = 0;
  std::vector<ap::ApServerRecord> addresses_;
  bool domainVisitorRegistered_ = false;
  // The request being resent, its first and next send times.
  LastmileDetectionReq pendingRequest_;
  uint64_t requestFirstTs_ = 0;
  uint64_t requestNextTs_ = 0;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  std::vector<uint32_t> sentDataSizes_;
  // Cleared on destruction; callbacks test it after calling out.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_LASTMILE_TEST_CLIENT_H
