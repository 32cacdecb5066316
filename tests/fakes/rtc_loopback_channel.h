// Channel connections of the engine joined to one channel on loopback: the
// fake access point answers the media lookup with a relaying media edge, and
// each connection, made through the service's connection factory, runs its
// real call context, call manager, edge-server controller, lookup client and
// edge clients against them. Only the way the calls reach the access point
// and the edge is the fixture's: an access-point manager of its own over an
// I/O engine on the main queue, whose base list holds the fake, and the
// same transport facility for the edge clients.
//
// Two forms (RtcLoopbackOptions::multipath):
//   - classic (default): classic edge clients and the relaying classic edge
//     (FakeMediaRelay): stream messages, media;
//   - multipath: the lookup asks for and answers with the multipath service,
//     each call makes multipath clients, and the edge is the fake media
//     edge's multipath listener relaying between its sessions
//     (FakeMediaEdgeNyt over FakeMediaEdge). Data streams, and so data
//     channels, travel only this way. A member with `lossy` set reaches the
//     listener through a seeded lossy relay (both directions).
//
// Use (one per test process at a time; every library call on the main
// queue through onMain):
//   RtcLoopbackOptions o;
//   o.multipath = true;
//   RtcLoopbackChannel channel(o);
//   channel.start();
//   size_t alice = channel.addConnection({"1001", 1});  // broadcaster
//   size_t bob = channel.addConnection({"1002", 2});    // audience
//   ASSERT_TRUE(channel.connectAll());
//   channel.onMain([&] { channel.localUser(alice).publishDataChannelBody(ch); });
//   ASSERT_TRUE(channel.step([&] { return ...; }, 3000));  // on main
//   channel.stop();  // or the destructor
// Accounts are decimal uids. `step` runs `done` on the main queue. Between
// start() and stop() the fixture's engine environment serves every call,
// so connections another client makes through the service's connection
// factory (a messaging client's, say) reach the same access point and edge;
// for those the fixture only moves the clock (step), and their owner
// releases them before stop(). From a test program that does not link the call libraries, add
// zp_fakes_media (which brings them) to its link.
//
// Timers run on the virtual clock; network I/O in real time. step() lets the
// loopback traffic settle between virtual steps (100 ms in the classic form;
// 2 ms in the multipath form, whose transport paces and retransmits on the
// clock).
#ifndef ZP_TESTS_FAKES_RTC_LOOPBACK_CHANNEL_H
#define ZP_TESTS_FAKES_RTC_LOOPBACK_CHANNEL_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "base/leave_resender.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/fake_media_relay.h"
#include "fakes/lossy_udp_relay.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vocs_view.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/call_vos_classic_port.h"
#include "rtc/call/call_vos_multipath_port.h"
#include "rtc/call/engine_call_context.h"
#include "service/engine_environment.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/connection/rtc_service_classes.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/signaling/vos_client2_nyt.h"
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
  void onStreamMessage(const char* userId, int streamId, const char* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back(Message{userId, static_cast<uint16_t>(streamId), std::string(data, length)});
  }
  void onAudioPublishStateChanged(const char*, int oldState, int newState, int) override {
    std::lock_guard<std::mutex> lock(mu_);
    publishStates_.emplace_back(oldState, newState);
  }
  void onUserStateValue(const char* userId, int value) override {
    std::lock_guard<std::mutex> lock(mu_);
    userStateValues_.emplace_back(userId, value);
  }
  // The local user's audio publish transitions (old, new), in order.
  std::vector<std::pair<int, int>> publishStates() const {
    std::lock_guard<std::mutex> lock(mu_);
    return publishStates_;
  }
  std::vector<std::pair<std::string, int>> userStateValues() const {
    std::lock_guard<std::mutex> lock(mu_);
    return userStateValues_;
  }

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
  std::vector<std::pair<int, int>> publishStates_;
  std::vector<std::pair<std::string, int>> userStateValues_;
};

struct LoopbackMember {
  std::string account;  // a decimal uid
  int role = 1;         // 1 broadcaster, 2 audience
  // Multipath form: reaches the edge through the seeded lossy relay.
  bool lossy = false;
};

struct RtcLoopbackOptions {
  std::string channel = "loopback-room";
  bool multipath = false;
  // With `multipath`: the calls keep their own client-kind switch (the
  // connection parameter that selects the multipath edge client) in place
  // of the fixture's, so a connection reaches the multipath edge only when
  // its parameters turn the switch on.
  bool switchFromParameters = false;
  // The lossy relay of the members that ask for it (its target port is
  // the fixture's); made with the first such member.
  LossyUdpRelay::Options lossy;
  // Multipath form: the listener drops the audio frames this says to (the
  // publisher's uid; asked on the listener's thread).
  std::function<bool(uint32_t publisher)> dropAudioFrame;
  // Multipath form: the listener relays none of the signalling packets this
  // says to (the sender's uid and the uri; asked on the listener's thread).
  std::function<bool(uint32_t sender, uint16_t uri)> dropSignalling;
  // Multipath form: the listener tells each publisher its allocation for
  // each receiver (FakeMediaEdgeNyt::Options::feedback).
  bool feedback = false;
  // These accounts reach the edge (either form) through the seeded lossy
  // relay from the start, also when another client makes their
  // connections: a test silences the relay to cut one user's link off
  // without a word from him, as when his process stops.
  std::vector<std::string> relayedAccounts;
  // The vendor id the lookup hands the calls (detail 8); 0 hands none.
  uint32_t vendorId = 0;
  // The virtual clock starts where the real one stands, so that a service
  // started before the channel keeps its timers due at their times.
  bool clockFromNow = false;
};

class RtcLoopbackChannel {
 public:
  static constexpr uint32_t kChannelCid = 77;
  static constexpr const char* kAppId = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kRefreshedTicket = "ticket-renewed";

  explicit RtcLoopbackChannel(std::string channel = "loopback-room") : channel_(std::move(channel)) {}
  explicit RtcLoopbackChannel(const RtcLoopbackOptions& options)
      : channel_(options.channel), options_(options) {}
  ~RtcLoopbackChannel() { stop(); }
  RtcLoopbackChannel(const RtcLoopbackChannel&) = delete;
  RtcLoopbackChannel& operator=(const RtcLoopbackChannel&) = delete;

  // Starts the virtual clock, the access-point side and the service, and
  // scripts the lookup to send every connection to the relaying edge.
  void start() {
    if (options_.clockFromNow) {
      xpal_vclock_enable(xpal_tick_now(), xpal_time_ms());
    } else {
      xpal_vclock_enable(1000, 1700000000000);
    }
    xpal_main_get();
    started_ = true;
    uint16_t edgePort = edge_.port();
    if (options_.multipath) {
      mpEdge_ = std::make_unique<FakeMediaEdge>();
      FakeMediaEdgeNyt::Options o;
      o.relay = true;
      o.dropAudioFrame = options_.dropAudioFrame;
      o.dropSignalling = options_.dropSignalling;
      o.feedback = options_.feedback;
      listener_ = std::make_unique<FakeMediaEdgeNyt>(*mpEdge_, o);
      edgePort = listener_->port();
    }
    lookup_.serviceId = options_.multipath ? 17 : 1;
    lookup_.cid = kChannelCid;
    lookup_.servers = {{kLoopbackAddress, edgePort}};
    if (options_.vendorId != 0) lookup_.details[8] = std::to_string(options_.vendorId);
    ap_.scriptLookupPerUid(lookup_);
    for (const std::string& account : options_.relayedAccounts) routeThroughRelay(account, edgePort);
    // A renewed token is exchanged for a new edge ticket first.
    ap_.scriptTicketRefresh(lookup_.serviceId, kRefreshedTicket);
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
    // The connection class, and local data channels the engine makes.
    rtc::installRtcServiceClasses();
  }

  // Makes a connection through the service's connection factory, registers
  // it with the service and listens to it. Its index.
  size_t addConnection(const LoopbackMember& member) {
    if (member.lossy && options_.multipath) routeThroughRelay(member.account, listener_->port());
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
      if (auto user = entry->impl->localUserForTest()) user->registerLocalUserObserver(&entry->log);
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

  // Disconnects connection `i`; true once it has left within `limitMs`.
  bool leave(size_t i, int limitMs = 5000) {
    Entry& e = *entries_.at(i);
    const size_t before = countOf(e.log, "disconnected");
    onMain([&] { e.impl->disconnectInternal(); });
    return step([&] { return countOf(e.log, "disconnected") > before && !e.impl->isConnected(); }, limitMs);
  }
  // Releases connection `i` alone, as stop() releases each: the others stay
  // in the channel. Its entry is skipped from then on.
  void release(size_t i) {
    Entry& e = *entries_.at(i);
    if (e.impl == nullptr) return;
    onMain([&] {
      if (auto user = e.impl->localUserForTest()) user->unregisterLocalUserObserver(&e.log);
      e.impl->unregisterObserverInternal(&e.log);
      e.impl->disconnectInternal();
    });
    // The leave repeats run over the connection's link, which goes below.
    xpal_vclock_advance(base::LeaveResender::kIntervalMs * base::LeaveResender::kMaxSends);
    onMain([&] {
      e.connection = nullptr;
      e.impl = nullptr;
    });
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
  }
  // Connects connection `i` again after it left; true once connected
  // within `limitMs`.
  bool rejoin(size_t i, int limitMs = 5000) {
    Entry& e = *entries_.at(i);
    onMain([&] {
      e.connectResult = e.impl->connectInternal(kAppId, channel_.c_str(), e.member.account.c_str());
    });
    if (e.connectResult != 0) return false;
    return step([&] { return e.impl->isConnected(); }, limitMs);
  }

  // Advances the virtual clock in steps (100 ms classic, 2 ms multipath)
  // until `done` holds on the main queue or `limitMs` passed; real loopback
  // traffic settles between the steps.
  bool step(const std::function<bool()>& done, int limitMs) {
    const int stepMs = options_.multipath ? 2 : 100;
    const auto settle = std::chrono::milliseconds(options_.multipath ? 1 : 100);
    return waitForTicking(
        [&] {
          bool ok = false;
          onMain([&] { ok = done(); });
          return ok;
        },
        settle, static_cast<uint32_t>(stepMs), limitMs / stepMs + 1);
  }
  // Moves the virtual clock `ms` on in steps, traffic settling between them.
  void run(int ms) {
    step([] { return false; }, ms);
  }

  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "loopback-channel", [&](uint64_t, void*) { fn(); });
  }

  rtc::RtcConnectionImpl& connection(size_t i) { return *entries_.at(i)->impl; }
  // The connection's local user (data channels, observers); main queue.
  rtc::LocalUserImpl& localUser(size_t i) { return *entries_.at(i)->impl->localUserForTest(); }
  // The service as the application sees it; null before start.
  IZorvaService* api() const { return service_; }
  const LoopbackMember& member(size_t i) const { return entries_.at(i)->member; }
  LoopbackConnectionLog& log(size_t i) { return entries_.at(i)->log; }
  int connectResult(size_t i) const { return entries_.at(i)->connectResult; }
  // The classic form's edge.
  FakeMediaRelay& edge() { return edge_; }
  // The multipath form's edge: its protocol core and its listener.
  FakeMediaEdge& multipathEdge() { return *mpEdge_; }
  FakeMediaEdgeNyt& listener() { return *listener_; }
  // The lossy members' relay; null until one was added (or when no
  // account is relayed from the start).
  LossyUdpRelay* lossyRelay() { return relay_.get(); }
  // Multipath form: the connections of `account` (a decimal uid) made from
  // now on, by the service as well, reach the listener through the lossy
  // relay.
  void routeThroughLossyRelay(const std::string& account) { routeThroughRelay(account, listener_->port()); }
  // The port the media lookup names: the listener's (multipath) or the
  // classic edge's.
  uint16_t edgePort() { return options_.multipath ? listener_->port() : edge_.port(); }
  // From now on the media lookup sends `account` (a decimal uid) to
  // 127.0.0.1:`port` instead, a relay in front of the edge, say.
  void routeAccountTo(const std::string& account, uint16_t port) {
    lookup_.serversForUid[static_cast<uint32_t>(std::stoul(account))] = {{kLoopbackAddress, port}};
    ap_.scriptLookupPerUid(lookup_);
  }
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
        if (auto user = e->impl->localUserForTest()) user->unregisterLocalUserObserver(&e->log);
        e->impl->unregisterObserverInternal(&e->log);
        e->impl->disconnectInternal();
      }
    });
    // The service repeats each leave message through the connection's own
    // link for a while; those links live on this channel's facility, which
    // goes below, so the repeats must be over first.
    xpal_vclock_advance(base::LeaveResender::kIntervalMs * base::LeaveResender::kMaxSends);
    onMain([&] {
      for (auto& e : entries_) e->connection = nullptr;
    });
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
    entries_.clear();
    // Whatever the calls sent, the edge read as edge frames.
    const size_t undecodable = edge_.undecodable() + (mpEdge_ ? mpEdge_->undecodable() : 0);
    if (undecodable != 0) ADD_FAILURE() << "the edge could not read " << undecodable << " datagrams";
    relay_.reset();
    listener_.reset();
    mpEdge_.reset();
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

  static size_t countOf(const LoopbackConnectionLog& log, const std::string& event) {
    size_t n = 0;
    for (const std::string& e : log.events()) n += e == event ? 1 : 0;
    return n;
  }

  // A member's lookup answer names the lossy relay in front of the edge.
  void routeThroughRelay(const std::string& account, uint16_t edgePort) {
    if (!relay_) {
      LossyUdpRelay::Options o = options_.lossy;
      o.targetPort = edgePort;
      relay_ = std::make_unique<LossyUdpRelay>(o);
    }
    lookup_.serversForUid[static_cast<uint32_t>(std::stoul(account))] = {{kLoopbackAddress, relay_->port()}};
    ap_.scriptLookupPerUid(lookup_);
  }

  std::shared_ptr<rtc::CallVosController> makeController(
      rtc::CallContext& call, rtc::CallManager& manager,
      rtc::CallVosController::TimedOutFunction timedOut) {
    const bool multipath = options_.multipath;
    rtc::VocsEnvironment env;
    env.createClient = [this](ap::IAccessPointVisitor* visitor, const std::string& sid) {
      return manager_ ? manager_->CreateClient(visitor, &ipstack_, kAppId, sid) : ap::ApClientPtr();
    };
    env.appId = [] { return std::string(kAppId); };
    rtc::VosController::Hooks hooks;
    if (!options_.switchFromParameters) {
      env.clientKindSwitch = [multipath] { return multipath; };
      hooks.clientKindSwitch = [multipath] { return multipath; };
    }
    // Without a switch of the fixture's, the bridge makes the lookup client
    // too, so that it follows the call's switch as the controller does.
    rtc::VocsEnvironment lookupEnv;
    if (options_.switchFromParameters) {
      lookupEnv = std::move(env);
    } else {
      // The lookup's view of the call outlives the controller that holds
      // the lookup: the fixture keeps it until it stops.
      views_.push_back(std::make_unique<rtc::CallVocsView>(call));
      hooks.lookup = rtc::makeCallVocsClient(call, *views_.back(), timedOut, std::move(env));
    }
    rtc::VosClassicEnvironment classic;
    classic.createUdpTransport = [this](transport::INetworkTransportObserver* o) {
      return facility_->CreateUdpTransport(o, false, nullptr, 0);
    };
    // The machine's own description when the service runs, as in a shipped
    // call; a fixed text without a service environment.
    if (auto production = rtc::defaultVosClassicEnvironment().systemInfo) {
      classic.systemInfo = std::move(production);
    } else {
      classic.systemInfo = [] { return std::string("Linux loopback"); };
    }
    classic.localAddress = [] { return std::string("127.0.0.1"); };
    classic.processSessionId = [] { return std::string(32, 'L'); };
    rtc::VosMultipathEnvironment multipathEnv;
    multipathEnv.makeFactory = [this] { return rtc::makeVosNytFactory(facility_.get(), shim_); };
    return rtc::makeCallVosController(call, manager, std::move(timedOut), std::move(hooks),
                                      std::move(classic), std::move(multipathEnv),
                                      std::move(lookupEnv));
  }

  static inline const std::string kLoopbackAddress{"\x7f\x00\x00\x01", 4};

  std::string channel_;
  RtcLoopbackOptions options_;
  bool started_ = false;
  FakeLookupAnswer lookup_;
  FakeAccessPoint ap_;
  FakeMediaRelay edge_;
  // The multipath form's edge; the relay goes first, then the listener,
  // then the protocol core it answers with.
  std::unique_ptr<FakeMediaEdge> mpEdge_;
  std::unique_ptr<FakeMediaEdgeNyt> listener_;
  std::unique_ptr<LossyUdpRelay> relay_;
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
