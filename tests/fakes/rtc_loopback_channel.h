// Channel connections of the engine joined to one channel on loopback: the
// fake access point answers the media lookup with a relaying media edge, and
// each connection, made through the service's connection factory, runs its
// real call context, call manager, edge-server controller, lookup client and
// classic edge client against them. Only the way the calls reach the
// access point is the fixture's: an access-point manager of its own over an
// I/O engine on the main queue, whose base list holds the fake.
//
// Timers run on the virtual clock; network I/O in real time. step() lets the
// loopback traffic settle between virtual steps. Every call into the library
// runs on the main queue (onMain). One per test process at a time.
#ifndef ZP_TESTS_FAKES_RTC_LOOPBACK_CHANNEL_H
#define ZP_TESTS_FAKES_RTC_LOOPBACK_CHANNEL_H

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "fakes/fake_media_relay.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vocs_view.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/call_vos_classic_port.h"
#include "rtc/call/engine_call_context.h"
#include "service/engine_environment.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/local_user_impl.h"
#include "service/main_queue_calls.h"
#include "service/ref_counted_object.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::testing {

// What one connection's observers heard, in order.
class LoopbackConnectionLog : public rtc::IRtcConnectionObserver, public rtc::ILocalUserObserver {
 public:
  struct Message {
    std::string userId;
    uint16_t streamId = 0;
    std::string payload;
  };
  void onConnecting(const rtc::ConnectionInfo& info, int reason) override {
    note("connecting", info, reason);
  }
  void onConnected(const rtc::ConnectionInfo& info, int reason) override {
    note("connected", info, reason);
  }
  void onDisconnected(const rtc::ConnectionInfo& info, int reason) override {
    note("disconnected", info, reason);
  }
  void onReconnecting(const rtc::ConnectionInfo& info, int reason) override {
    note("reconnecting", info, reason);
  }
  void onConnectionFailure(const rtc::ConnectionInfo& info, int reason) override {
    note("failed", info, reason);
  }
  void onStreamMessage(const std::string& userId, uint16_t streamId, const char* data,
                       size_t length, uint64_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back(Message{userId, streamId, std::string(data, length)});
  }
  void onAudioVolumeIndication(const std::vector<rtc::AudioVolumeRecord>&, uint32_t,
                               int) override {}

  // "connecting", "connected", ... each once per event.
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  bool heard(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& e : events_) {
      if (e == event) return true;
    }
    return false;
  }
  // The connection information of the first event of that name.
  struct InfoCopy {
    int id = -1;
    std::string channelId;
    int state = 0;
    std::string localUserId;
    int localUid = 0;
    int reason = 0;
  };
  InfoCopy info(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i] == event) return infos_[i];
    }
    return {};
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  static std::string text(const util::AString& s) {
    return s.get() != nullptr ? std::string(s.get()->c_str()) : std::string();
  }
  void note(const char* event, const rtc::ConnectionInfo& info, int reason) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.emplace_back(event);
    infos_.push_back(InfoCopy{info.id, text(info.channelId), info.state, text(info.localUserId),
                              info.localUid, reason});
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<InfoCopy> infos_;
  std::vector<Message> messages_;
};

struct LoopbackMember {
  std::string account;  // a decimal uid
  int role = 1;         // 1 broadcaster, 2 audience
};

class RtcLoopbackChannel {
 public:
  static constexpr uint32_t kChannelCid = 77;
  static constexpr const char* kAppId = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kRefreshedTicket = "ticket-renewed";

  explicit RtcLoopbackChannel(std::string channel = "loopback-room") : channel_(std::move(channel)) {}
  ~RtcLoopbackChannel() { stop(); }
  RtcLoopbackChannel(const RtcLoopbackChannel&) = delete;
  RtcLoopbackChannel& operator=(const RtcLoopbackChannel&) = delete;

  // Starts the virtual clock, the access-point side and the service, and
  // scripts the lookup to send every connection to the relaying edge.
  void start() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    started_ = true;
    FakeLookupAnswer answer;
    answer.serviceId = 1;
    answer.cid = kChannelCid;
    answer.servers = {{std::string("\x7f\x00\x00\x01", 4), edge_.port()}};
    ap_.scriptLookupPerUid(answer);
    // A renewed token is exchanged for a new edge ticket first.
    ap_.scriptTicketRefresh(answer.serviceId, kRefreshedTicket);
    onMain([&] {
      engine_ = std::make_unique<commons::IoEngine>();
      shim_ = std::make_shared<ap::testing::LoopbackApShim>(*engine_);
      facility_ = std::make_unique<transport::TransportFacility>(shim_);
      view_ = std::make_unique<ap::TransportFacilityApView>(facility_.get());
      creator_ = std::make_unique<ap::ApTransportCreatorImpl>(ap::makeQueueTimerFactory(),
                                                              view_.get(), "server.test");
      manager_ = std::make_unique<ap::AccessPointManager>(creator_.get(), ap::ApManagerConfig{});
      manager_->SetLinkType(0);
      manager_->AddBase({ap_.server().host()}, {ap_.server().udpPort()}, ap::kApServerDefault);
      ipstack_.stack = ap::kIpStackV4;
    });
    service_ = service::ZorvaService::acquire();
    environment_ = std::make_unique<Environment>(*this);
    rtc::setEngineEnvironment(environment_.get());
    rtc::installRtcConnectionClass();
  }

  // Makes a connection through the service's connection factory, registers
  // it with the service and listens to it. Its index.
  size_t addConnection(const LoopbackMember& member) {
    auto entry = std::make_unique<Entry>();
    entry->member = member;
    onMain([&] {
      service::ConnectionConfiguration config;
      config.clientRoleType = member.role;
      config.autoSubscribeAudio = true;
      ap::ZorvaServiceConfigEx serviceConfig;
      const uint32_t id = nextId_++;
      entry->connection = zorva_refptr<service::IServiceConnection>(
          service::serviceGlobals().createConnection(id, config, serviceConfig));
      entry->impl = dynamic_cast<rtc::RtcConnectionImpl*>(entry->connection.get());
      if (entry->impl == nullptr) return;
      service_->registerConnection(id, entry->connection.get());
      entry->impl->registerObserverInternal(&entry->log, nullptr);
      if (auto user = entry->impl->localUserForTest()) user->registerObserver(&entry->log);
    });
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
  }

  // Connects every connection not yet connecting; true once all are
  // connected within `limitMs` of virtual time.
  bool connectAll(int limitMs = 5000) {
    for (auto& e : entries_) {
      if (e->impl == nullptr) return false;
      if (e->connectRequested) continue;
      e->connectRequested = true;
      onMain([&] { e->connectResult = e->impl->connectInternal(kAppId, channel_.c_str(),
                                                               e->member.account.c_str()); });
      if (e->connectResult != 0) return false;
    }
    return step(
        [&] {
          for (auto& e : entries_) {
            if (!e->impl->isConnected()) return false;
          }
          return true;
        },
        limitMs);
  }

  // Advances the virtual clock in 100 ms steps until `done` holds on the
  // main queue or `limitMs` passed; real loopback traffic settles between
  // the steps.
  bool step(const std::function<bool()>& done, int limitMs) {
    for (int t = 0; t <= limitMs; t += 100) {
      if (waitFor(
              [&] {
                bool ok = false;
                onMain([&] { ok = done(); });
                return ok;
              },
              std::chrono::milliseconds(100))) {
        return true;
      }
      xpal_vclock_advance(100);
    }
    return false;
  }

  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "loopback-channel", [&](uint64_t, void*) { fn(); });
  }

  rtc::RtcConnectionImpl& connection(size_t i) { return *entries_.at(i)->impl; }
  LoopbackConnectionLog& log(size_t i) { return entries_.at(i)->log; }
  int connectResult(size_t i) const { return entries_.at(i)->connectResult; }
  FakeMediaRelay& edge() { return edge_; }
  FakeAccessPoint& accessPoint() { return ap_; }
  const std::string& channel() const { return channel_; }

  // Releases the connections (each torn down on the main queue), then the
  // access-point side and the service.
  void stop() {
    if (!started_) return;
    started_ = false;
    onMain([&] {
      for (auto& e : entries_) {
        if (e->impl == nullptr) continue;
        if (auto user = e->impl->localUserForTest()) user->unregisterObserver(&e->log);
        e->impl->unregisterObserverInternal(&e->log);
        e->impl->disconnectInternal();
      }
    });
    xpal_vclock_run_until_idle();
    onMain([&] {
      for (auto& e : entries_) e->connection = nullptr;
    });
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
    entries_.clear();
    service::setConnectionFactory(nullptr);
    rtc::setEngineEnvironment(nullptr);
    onMain([&] {
      views_.clear();
      manager_.reset();
      creator_.reset();
      view_.reset();
      facility_.reset();
    });
    xpal_vclock_run_until_idle();
    onMain([&] {
      shim_.reset();
      engine_.reset();
    });
    xpal_vclock_run_until_idle();
    environment_.reset();
    service::ZorvaService::releaseService();
    xpal_main_put();
    xpal_vclock_disable();
  }

 private:
  struct Entry {
    LoopbackMember member;
    zorva_refptr<service::IServiceConnection> connection;
    rtc::RtcConnectionImpl* impl = nullptr;
    LoopbackConnectionLog log;
    bool connectRequested = false;
    int connectResult = -999;
  };

  // The production engine environment, except that each call's edge-server
  // controller looks up through the fixture's access-point manager and
  // makes its classic clients over the fixture's transport facility.
  class Environment : public rtc::IEngineEnvironment {
   public:
    explicit Environment(RtcLoopbackChannel& owner) : owner_(owner) {}
    std::shared_ptr<rtc::ParameterVfsId> getVfsId(uint32_t id) override {
      return rtc::connection::parameterVfsIdManager().getVfsId(static_cast<int>(id));
    }
    std::string workingDirectory() override { return {}; }
    std::shared_ptr<base::NetworkMonitor> networkMonitor() override { return nullptr; }
    void setReportType(int) override {}
    int publicProxyType() override { return 0; }
    std::string errorDescription(int) override { return {}; }
    commons::IDiagSvr* diagService() override { return nullptr; }
    std::unique_ptr<rtc::IEngineCallContext> createCallContext(rtc::RtcContext& context) override {
      RtcLoopbackChannel* owner = &owner_;
      return rtc::createEngineCallContext(context, [owner](rtc::CallContextServices& s) {
        s.appId = [] { return std::string(kAppId); };
        s.createCallManager = [owner](rtc::CallContext& call) {
          rtc::CallManagerServices ms;
          ms.createController = [owner, &call](rtc::CallManager& manager,
                                               rtc::CallVosController::TouchFunction,
                                               rtc::CallVosController::TimedOutFunction timedOut) {
            return owner->makeController(call, manager, std::move(timedOut));
          };
          return std::make_unique<rtc::CallManager>(call, std::move(ms));
        };
      });
    }

   private:
    RtcLoopbackChannel& owner_;
  };

  std::shared_ptr<rtc::CallVosController> makeController(
      rtc::CallContext& call, rtc::CallManager& manager,
      rtc::CallVosController::TimedOutFunction timedOut) {
    // The lookup's view of the call outlives the controller that holds the
    // lookup: the fixture keeps it until it stops.
    views_.push_back(std::make_unique<rtc::CallVocsView>(call));
    rtc::VocsEnvironment env;
    env.createClient = [this](ap::IAccessPointVisitor* visitor, const std::string& sid) {
      return manager_ ? manager_->CreateClient(visitor, &ipstack_, kAppId, sid) : ap::ApClientPtr();
    };
    env.appId = [] { return std::string(kAppId); };
    env.clientKindSwitch = [] { return false; };
    rtc::VosController::Hooks hooks;
    hooks.clientKindSwitch = [] { return false; };
    hooks.lookup = rtc::makeCallVocsClient(call, *views_.back(), timedOut, std::move(env));
    rtc::VosClassicEnvironment classic;
    classic.createUdpTransport = [this](transport::INetworkTransportObserver* o) {
      return facility_->CreateUdpTransport(o, false, nullptr, 0);
    };
    classic.systemInfo = [] { return std::string("Linux loopback"); };
    classic.localAddress = [] { return std::string("127.0.0.1"); };
    classic.processSessionId = [] { return std::string(32, 'L'); };
    return rtc::makeCallVosController(call, manager, std::move(timedOut), std::move(hooks),
                                      std::move(classic));
  }

  std::string channel_;
  bool started_ = false;
  FakeAccessPoint ap_;
  FakeMediaRelay edge_;
  std::unique_ptr<commons::IoEngine> engine_;
  std::shared_ptr<ap::testing::LoopbackApShim> shim_;
  std::unique_ptr<transport::TransportFacility> facility_;
  std::unique_ptr<ap::TransportFacilityApView> view_;
  std::unique_ptr<ap::ApTransportCreatorImpl> creator_;
  std::unique_ptr<ap::AccessPointManager> manager_;
  ap::testing::FakeIpstack ipstack_;
  std::vector<std::unique_ptr<rtc::CallVocsView>> views_;
  service::ZorvaService* service_ = nullptr;
  std::unique_ptr<Environment> environment_;
  std::vector<std::unique_ptr<Entry>> entries_;
  uint32_t nextId_ = 6100;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_RTC_LOOPBACK_CHANNEL_H
