// WorkerManagerChannel: the media relay's link to a cloud worker. Asks the
// access points (service 8) for worker managers, keeps the answered workers
// in a server list with a black list, connects to one over TCP (optionally
// TLS) or UDP, carries JSON commands both ways and reports every outcome as
// one of sixteen status codes. Log tag "[wm]".
//
// Main queue only: owner calls, transport and access-point callbacks, the
// change signals and the timers all run there. Status and workers-ready
// callbacks always run from a later main-queue turn.
#ifndef ZP_AP_WORKER_MANAGER_CHANNEL_H
#define ZP_AP_WORKER_MANAGER_CHANNEL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_timer.h"
#include "base/address.h"
#include "base/signal.h"
#include "transport/network_transport.h"

namespace commons {
class UriHandlerTable;
class packet;
}  // namespace commons

namespace zorva::ap {

class DomainChecker;
struct ApResponse;

// The text of a status code; "" for codes above 15 and the silent ones.
const char* workerManagerErrorText(int code);

// A worker JSON text with its tickets and tokens masked, for logs.
std::string maskedWorkerJson(const std::string& text);

// The host name TLS worker certificates are checked against. Built on first
// use; a deployment (or a test profile) may replace it.
std::string defaultWorkerDomain();
// An empty text restores the built-in one.
void setDefaultWorkerDomain(const std::string& domain);

// Cipher list used when "rtc.worker_channel_all_cipher" widens the default:
// everything the TLS layer offers except the unauthenticated and the
// unencrypted suites.
inline constexpr char kWorkerWideCipherList[] = "ALL:!aNULL:!eNULL";

namespace worker_channel {

// One worker of an allocate answer. Kind 0 TCP, 1 UDP.
struct WorkerServer {
  ip::sockaddr_t address{};
  int32_t kind = 0;
  bool preferred = false;
  uint64_t lastUsedMs = 0;  // tick ms; 0 until chosen
  std::string ticket;       // a secret: never logged
};

}  // namespace worker_channel

// The workers of the current answer: all of them, those not tried yet, those
// handed out, and addresses never to be chosen. `now` is tick ms.
class WorkerServerList {
 public:
  // Adds unless a server of the same kind and address is there; a preferred
  // server makes the list preferred-only.
  void addServer(const ip::sockaddr_t& address, int32_t kind, bool preferred,
                 const std::string& ticket);
  // The first untried candidate of `kind` that qualifies; its last-used time
  // becomes `nowMs` and it moves to the in-use list. `isReady` (may be empty)
  // answers the domain check; `waiting` (may be null) is set when a candidate
  // was skipped only for that.
  const worker_channel::WorkerServer* choose(int32_t kind, uint64_t nowMs,
                                             const std::function<bool(const std::string&)>& isReady,
                                             bool* waiting);
  // Takes a handed-out server out of use.
  void reportFailure(const ip::sockaddr_t& address, int32_t kind);
  // Drops every server; the black list stays.
  void clear();
  // Address text without port.
  void addToBlackList(const std::string& ipText) { blackList_.insert(ipText); }
  void clearBlackList() { blackList_.clear(); }
  bool hasKind(int32_t kind) const;
  worker_channel::WorkerServer* find(const ip::sockaddr_t& address, int32_t kind);
  worker_channel::WorkerServer* inUse(const std::string& ipText);

  size_t size() const { return all_.size(); }
  size_t candidateCount() const { return candidates_.size(); }
  size_t inUseCount() const { return inUse_.size(); }
  bool preferredOnly() const { return preferredOnly_; }

 private:
  std::vector<worker_channel::WorkerServer> all_;
  std::vector<worker_channel::WorkerServer> candidates_;
  std::vector<worker_channel::WorkerServer> inUse_;
  std::set<std::string> blackList_;
  bool preferredOnly_ = false;
};

// Spaces worker-manager requests after refusals. `now` is tick ms.
class WorkerRequestThrottle {
 public:
  explicit WorkerRequestThrottle(ApTimerFactory timers) : timers_(std::move(timers)) {}
  // Runs `task` now when allowed, else keeps it (replacing a kept one) for
  // the end of the back-off.
  void submit(std::function<void()> task, uint64_t nowMs);
  // The status code of an accepted answer.
  void onStatus(int status, uint64_t nowMs);

  uint64_t nextAllowedMs() const { return nextAllowedMs_; }
  uint64_t backoffMs() const { return backoffMs_; }
  bool hasPending() const { return static_cast<bool>(pending_); }

 private:
  ApTimerFactory timers_;
  uint64_t nextAllowedMs_ = 0;
  uint64_t backoffMs_ = 0;
  std::function<void()> pending_;
  std::unique_ptr<ApTimer> timer_;
};

// Five optional functions, in this order.
class WorkerManagerChannel;
struct WorkerChannelCallbacks {
  std::function<void(WorkerManagerChannel*)> onConnected;
  std::function<void(WorkerManagerChannel*, const std::string& command, const std::string& json)>
      onCommand;
  std::function<void(WorkerManagerChannel*, const uint8_t* data, size_t length)> onRawData;
  std::function<void(WorkerManagerChannel*, int code)> onStatus;
  std::function<void(WorkerManagerChannel*, int code)> onWorkersReady;
};

struct WorkerChannelConfig {
  WorkerChannelConfig();
  std::vector<std::string> apDomains;
  std::vector<uint16_t> apPorts = {8000, 1080, 25000};
  std::vector<std::string> apIps;
  uint16_t apIpPort = 0;
  int32_t kind = 0;
};

// What the channel takes from its call: the id text, its parameter store and
// its access-point event sink (may be empty).
struct WorkerCallContext {
  std::string callId;
  int64_t paramHandle = 0;
  std::function<void(const ApResponse&)> reportApEvent;
};

// What the channel takes from the service environment. Defaults come from
// getServiceEnvironment(); tests replace them.
struct WorkerChannelEnvironment {
  std::function<ApClientPtr(IAccessPointVisitor* visitor, const std::string& sid)> createClient;
  // Rebuilds the environment's base server list.
  std::function<void(bool force)> initializeApList;
  // Hands the base list new domains and default ports (each left as it is
  // when empty) and rebuilds it.
  std::function<void(const std::vector<std::string>& domains, const std::vector<uint16_t>& ports)>
      applyPortConfig;
  std::function<transport::TransportPtr(transport::INetworkTransportObserver*,
                                        transport::TlsOptions&&)>
      createTcpTransport;
  std::function<transport::TransportPtr(transport::INetworkTransportObserver*)> createUdpTransport;
  // Whether worker links use TLS unless the owner forces it on.
  std::function<bool()> tlsPreference;
  // Borrowed; null switches domain checking off.
  DomainChecker* domainChecker = nullptr;
  base::Signal<>* networkChanged = nullptr;
  base::Signal<int>* facilityChanged = nullptr;
  // Tick ms; default xpal_tick_now.
  std::function<uint64_t()> now;
  // Periodic timers on the main queue.
  ApTimerFactory timers;
};
WorkerChannelEnvironment defaultWorkerChannelEnvironment();

class WorkerManagerChannel : public base::SignalReceiver,
                             public transport::INetworkTransportObserver,
                             public IAccessPointVisitor {
 public:
  static constexpr uint32_t kResponseTimerMs = 2000;
  static constexpr uint32_t kDomainCheckTimerMs = 2000;

  WorkerManagerChannel(WorkerCallContext context, WorkerChannelCallbacks callbacks,
                       int32_t silenceLimitMs, bool tls,
                       WorkerChannelEnvironment env = defaultWorkerChannelEnvironment());
  ~WorkerManagerChannel() override;
  WorkerManagerChannel(const WorkerManagerChannel&) = delete;
  WorkerManagerChannel& operator=(const WorkerManagerChannel&) = delete;

  void reset();
  void setConfig(const WorkerChannelConfig& config);
  // -3 unless configured (state 1), else 0.
  int requestWorkers(const std::string& serviceName, const std::string& requestJson);
  // -3 without a connected link, else the link's send result.
  int sendCommand(const std::string& json);
  // The remote address of a connected link, else an empty address.
  ip::sockaddr_t getCurrentServerAddress() const;
  void clearBlackList() { servers_.clearBlackList(); }
  WorkerServerList& serverList() { return servers_; }

  // Test builds only: a worker address ("ip:port") chosen in place of the
  // answered ones, and switching off the TLS host check. These are never
  // read from call parameters or remote configuration.
  void setTestOverridesForTest(const std::string& workerAddress, bool disableDomainVerification);

  int state() const { return state_; }
  bool tls() const { return tls_; }
  bool requesting() const { return requesting_; }
  const WorkerRequestThrottle& throttle() const { return throttle_; }
  transport::INetworkTransport* linkForTest() const { return link_.get(); }

  // ---- transport::INetworkTransportObserver ----
  void OnConnect(transport::INetworkTransport* transport, bool connected) override;
  void OnError(transport::INetworkTransport* transport, int code) override;
  int OnData(transport::INetworkTransport* transport, const uint8_t* data, size_t length) override;

  // ---- IAccessPointVisitor ----
  void OnPacket(transport::INetworkTransport* transport, const AccessPointGenericResponse& response,
                bool* done) override;
  void OnWaitingTimeout(const std::vector<ip::sockaddr_t>& servers, int waitingMs) override;
  // Unhides the transport observer's OnPacket (frames are handled in OnData).
  using transport::INetworkTransportObserver::OnPacket;

 private:
  void initializeApList();
  void sendApRequest();
  void chooseAndConnect();
  void reportStatus(int code);
  void defer(std::function<void()> call);
  void onNetworkChanged();
  void onFacilityChanged();
  void onDomainCheckTimer();
  void onResponseTimer();
  void onCommandPacket(::commons::packet& message);
  void readTls();
  uint64_t now() const;

  // Fixed after construction.
  const WorkerCallContext context_;
  const WorkerChannelCallbacks callbacks_;
  const WorkerChannelEnvironment env_;
  const int32_t silenceLimitMs_;
  const bool forceTls_;

  bool tls_ = false;
  ApClientPtr client_;
  WorkerChannelConfig config_;
  int32_t kind_ = 0;
  WorkerServerList servers_;
  transport::TransportPtr link_;
  std::string currentWorker_;
  std::string requestBody_;  // packed request packet; empty until one was sent
  bool requesting_ = false;
  uint64_t requestTimeMs_ = 0;
  int32_t state_ = 0;
  WorkerRequestThrottle throttle_;
  bool domainCheckRegistered_ = false;
  std::unique_ptr<ApTimer> responseTimer_;
  std::unique_ptr<ApTimer> domainCheckTimer_;
  std::unique_ptr<ApTimer> deferredTimer_;
  std::function<void()> deferred_;
  std::unique_ptr<::commons::UriHandlerTable> uriTable_;
  std::string testWorkerAddress_;
  bool testSkipDomainVerification_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zorva::ap

#endif  // ZP_AP_WORKER_MANAGER_CHANNEL_H
