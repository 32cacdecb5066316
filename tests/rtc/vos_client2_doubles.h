// Doubles of what the multipath edge client runs on: the universal transport
// behind its seam (factory, builder, session, streams, paths), the media and
// data-stream halves, and its call. Each records what the client did; the
// fixture drives the client on the main queue under the virtual clock.
#ifndef ZP_TESTS_RTC_VOS_CLIENT2_DOUBLES_H
#define ZP_TESTS_RTC_VOS_CLIENT2_DOUBLES_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_test_support.h"
#include "base/xpal_wrappers.h"
#include "call_param_store.h"
#include "fakes/vos_control_doubles.h"
#include "rtc/params/call_params.h"
#include "rtc/signaling/vos_client2.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::testing_client2 {

inline ip::sockaddr_t v4(const char* ip, uint16_t port) { return ip::parseAddress(ip, port); }

class NytStreamDouble : public VosNytStream {
 public:
  NytStreamDouble(uint16_t id, uint8_t type, std::string meta)
      : id_(id), type_(type), meta_(std::move(meta)) {}
  uint16_t id() const override { return id_; }
  void setMeter(StreamTrafficMeter*) override {}
  int writeSlice(const uint8_t* data, size_t length, int, int, int) override {
    slices.emplace_back(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  void setReader(DataCallback onData) override { reader = std::move(onData); }
  uint8_t type() const override { return type_; }
  std::string meta() const override { return meta_; }
  void setRetryTimes(uint8_t value, bool local) override { retry = {value, local}; }

  void deliver(const ::commons::packet& message) {
    const std::string bytes = zorva::testing::frameOf(message);
    if (reader) reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::vector<uint16_t> uris() const {
    std::vector<uint16_t> out;
    for (const auto& s : slices) {
      ::commons::unpacker up(s.data(), s.size());
      uint16_t service = 0, uri = 0;
      out.push_back(up.readHeader(service, uri) ? uri : 0);
    }
    return out;
  }

  std::vector<std::string> slices;
  std::pair<int, bool> retry{-1, false};
  DataCallback reader;

 private:
  uint16_t id_;
  uint8_t type_;
  std::string meta_;
};

class NytPathDouble : public VosNytPath {
 public:
  NytPathDouble(ip::sockaddr_t local, ip::sockaddr_t remote, int kind)
      : local_(local), remote_(remote), kind_(kind) {}
  ip::sockaddr_t localAddress() const override { return local_; }
  int localKind() const override { return kind_; }
  ip::sockaddr_t remoteAddress() const override { return remote_; }
  void setPreference(double p) override { preferences.push_back(p); }
  std::vector<double> preferences;

 private:
  ip::sockaddr_t local_;
  ip::sockaddr_t remote_;
  int kind_;
};

// What a session double saw; outlives the session (the client deletes it).
struct NytSessionLog {
  std::vector<std::pair<uint16_t, int64_t>> closes;
  std::vector<uint16_t> closedStreams;
  std::vector<std::pair<ip::sockaddr_t, ip::sockaddr_t>> pathRequests;
  std::vector<nyt::NytConfig> updates;
  int releases = 0;
};

class NytSessionDouble : public VosNytSession {
 public:
  explicit NytSessionDouble(std::shared_ptr<NytSessionLog> log) : log_(std::move(log)) {}
  VosNytStream* openNytStream(uint8_t type, const std::string& meta) override {
    streams.push_back(std::make_unique<NytStreamDouble>(static_cast<uint16_t>(1 + 2 * streams.size()),
                                                        type, meta));
    return streams.back().get();
  }
  void release() override { ++log_->releases; }
  VosPathLoss pathLoss() override { return {}; }
  uint64_t smoothedRttUs() override { return 42000; }
  void close(uint16_t code, const std::string&, int64_t delay) override {
    log_->closes.emplace_back(code, delay);
  }
  void closeOutgoingStream(uint16_t id, uint16_t, const std::string&, uint32_t) override {
    log_->closedStreams.push_back(id);
  }
  std::shared_ptr<VosNytPath> createPath(const ip::sockaddr_t& local, const ip::sockaddr_t& remote) override {
    log_->pathRequests.emplace_back(local, remote);
    if (refusePaths) return nullptr;
    return std::make_shared<NytPathDouble>(local, remote, 3);
  }
  void updateConfig(const nyt::NytConfig& c) override { log_->updates.push_back(c); }
  VosPathFigures pathFigures() override { return {}; }
  uint32_t maxPacketSize() override { return 1400; }
  ip::sockaddr_t peerAddress() override { return v4("127.0.0.1", 4000); }

  NytStreamDouble* stream(size_t i) { return i < streams.size() ? streams[i].get() : nullptr; }
  std::vector<std::unique_ptr<NytStreamDouble>> streams;
  bool refusePaths = false;

 private:
  std::shared_ptr<NytSessionLog> log_;
};

struct NytBuilderLog {
  std::vector<std::pair<ip::sockaddr_t, nyt::ConnectOptions>> connects;
};

class NytBuilderDouble : public VosNytBuilder {
 public:
  explicit NytBuilderDouble(std::shared_ptr<NytBuilderLog> log) : log_(std::move(log)) {}
  void connect(const ip::sockaddr_t& remote, const nyt::ConnectOptions& options) override {
    log_->connects.emplace_back(remote, options);
  }

 private:
  std::shared_ptr<NytBuilderLog> log_;
};

class NytFactoryDouble : public VosNytFactory {
 public:
  std::unique_ptr<VosNytBuilder> makeBuilder(const VosNytRequest& request, VosNytEvents& e,
                                             int& nativeHandle) override {
    requests.push_back(request);
    events = &e;
    if (refuse) return nullptr;
    nativeHandle = 17;
    return std::make_unique<NytBuilderDouble>(builds);
  }
  std::vector<VosNytRequest> requests;
  VosNytEvents* events = nullptr;
  bool refuse = false;
  std::shared_ptr<NytBuilderLog> builds = std::make_shared<NytBuilderLog>();
};

class LoginViewDouble : public VosLoginCallView {
 public:
  const char* logTag() const override { return "[call2]"; }
  int32_t linkStatus() const override { return 1; }
  uint32_t cid() const override { return 77; }
  uint32_t localUid() const override { return 1000; }
  int32_t clientRole() const override { return 1; }
  int32_t channelProfile() const override { return 1; }
  int32_t audioScenario() const override { return 0; }
  int32_t networkType() const override { return 2; }
  bool userAccountMode() const override { return false; }
  bool suaSwitch() const override { return false; }
  uint32_t instantAudioPeriod() const override { return 0; }
  std::string callId() const override { return "call-2"; }
  std::string channelName() const override { return "room"; }
  std::string info() const override { return ""; }
  std::string token() const override { return "tok-secret"; }
  std::string edgeLookupText() const override { return ""; }
  std::string localUserAccount() const override { return "alice"; }
  std::string accountRegistrationText() const override { return ""; }
  std::optional<std::string> capabilityText() const override { return std::nullopt; }
  int64_t parameterStore() const override { return store; }
  uint32_t subscribeFlags() const override { return 1; }
  void requestSelfAudioSubscription(uint32_t) override {}
  std::string systemInfo() const override { return "Linux"; }
  std::string localAddress() const override { return "127.0.0.1"; }
  std::string appConfigText() const override { return ""; }
  std::string processSessionId() const override { return "0123456789ABCDEF0123456789ABCDEF"; }
  int proxyType() const override { return 0; }
  int64_t store = 0;
};

// The call: every event the client raised on the bank is recorded.
class Client2CallDouble : public VosClient2CallPort {
 public:
  Client2CallDouble() {
    writeAudioParameterDefaults(params.handle());
    writeVideoParameterDefaults(params.handle());
    writeNetworkParameterDefaults(params.handle());
    writeGeneralParameterDefaults(params.handle());
    view.store = params.handle();
    auto& bank = control.bank;
    bank.vosEvent.connect(nullptr, [this](const VosEventData& e) {
      events.push_back(e.code);
      errors.push_back(e.errorCode);
      withServer.push_back(e.server != nullptr);
      messages.push_back(e.message);
      if (onEvent) onEvent(e);
    });
    bank.tokenExpired.connect(nullptr, [this](bool x) { tokenExpired.push_back(x); });
    bank.multipathStateChanged.connect(nullptr, [this](int code, const std::string& text) {
      multipathStates.emplace_back(code, text);
    });
  }
  VosLoginCallView& loginView() override { return view; }
  VosControlCallPort& controlPort() override { return control; }
  CallSignals& signals() override { return control.bank; }
  int64_t parameterStore() const override { return params.handle(); }
  std::string logTag() const override { return "[call2]"; }
  int32_t linkStatus() const override { return link; }
  void setLinkStatus(int32_t s) override { link = s; }
  int32_t clientRole() const override { return role; }
  bool inCall() const override { return inCallState; }
  bool cryptoAvailable() const override { return crypto; }
  bool isVosZeroRttEnabled() const override { return zeroRtt; }
  int proxyType() const override { return proxy; }
  void updateWanIp(const std::string& ip) override { wanIps.push_back(ip); }
  bool isRefreshNeeded() override { return refreshNeeded; }
  void heavyReconnectForMultiIp() override { ++heavyReconnects; }
  void remoteUserSeen(uint32_t uid, const std::string& account) override {
    seenUsers.emplace_back(uid, account);
  }
  void setProbedMtu(uint32_t mtu) override { mtus.push_back(mtu); }

  void set(const std::string& key, const std::string& json) {
    xpal_value_set_string(params.handle(), key.c_str(), 0, json.c_str());
  }

  zorva::testing::CallParamStore params;
  LoginViewDouble view;
  zorva::testing::ControlCallDouble control;
  int32_t link = 1;
  int32_t role = 1;
  bool inCallState = true;
  bool crypto = false;
  bool zeroRtt = false;
  int proxy = 0;
  bool refreshNeeded = false;
  int heavyReconnects = 0;
  std::function<void(const VosEventData&)> onEvent;
  std::vector<int32_t> events;
  std::vector<uint32_t> errors;
  std::vector<bool> withServer;
  std::vector<std::string> messages;
  std::vector<bool> tokenExpired;
  std::vector<std::pair<int, std::string>> multipathStates;
  std::vector<std::string> wanIps;
  std::vector<std::pair<uint32_t, std::string>> seenUsers;
  std::vector<uint32_t> mtus;
};

class DataStreamsDouble : public VosClient2DataStreams {
 public:
  int publish(const VosStreamParams&, int32_t orderedTime, uint16_t retries) override {
    published.emplace_back(orderedTime, retries);
    return 0;
  }
  std::vector<std::pair<int32_t, uint16_t>> published;
};

// One client on the main queue under the virtual clock.
class Client2Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    onMain([&] { call_ = std::make_unique<Client2CallDouble>(); });
  }
  void TearDown() override {
    onMain([&] {
      client_.reset();
      call_.reset();
    });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }
  void advance(uint64_t ms) { xpal_vclock_advance(ms); }

  void makeClient() {
    onMain([&] {
      auto data = std::make_unique<DataStreamsDouble>();
      data_ = data.get();
      VosClient2::Parts parts;
      parts.factory = &factory_;
      parts.dataStreams = std::move(data);
      client_ = std::make_unique<VosClient2>(*call_, 2, nullptr, std::move(parts));
    });
  }
  // Joins over `paths` (one loopback path by default); returns the code.
  int join(std::vector<AddressTuple> paths = {}) {
    if (paths.empty()) paths.push_back(path("0.0.0.0", "127.0.0.1", 2));
    if (!client_) makeClient();
    int rc = 0;
    onMain([&] { rc = client_->join(paths, 0, "ticket-1", 2); });
    return rc;
  }
  static AddressTuple path(const char* local, const char* remote, uint32_t kind) {
    AddressTuple t;
    t.local = v4(local, 0);
    t.remote = v4(remote, 4000);
    t.kind = kind;
    return t;
  }
  // The transport comes up and the library hands a session.
  NytSessionDouble* accept() {
    NytSessionDouble* raw = nullptr;
    onMain([&] {
      client_->onTransportReady(true);
      auto s = std::make_unique<NytSessionDouble>(sessionLog_);
      raw = s.get();
      client_->OnSessionAccepted(std::move(s));
    });
    return raw;
  }
  // An incoming control stream from the server.
  NytStreamDouble* serverStream() {
    server_ = std::make_unique<NytStreamDouble>(2, 5, "");
    onMain([&] { client_->onIncomingStream(*server_); });
    return server_.get();
  }
  void deliver(const ::commons::packet& m) {
    onMain([&] { server_->deliver(m); });
  }
  // Session, control stream and an accepted login.
  NytSessionDouble* joinAndLogin() {
    EXPECT_EQ(0, join());
    NytSessionDouble* s = accept();
    serverStream();
    protocol::VosLoginRes res;
    res.detail[1] = "203.0.113.7";
    deliver(res);
    return s;
  }
  // Frames of `uri` the client wrote on its own control streams.
  size_t sentCount(NytSessionDouble* s, uint16_t uri) {
    size_t n = 0;
    onMain([&] {
      for (auto& st : s->streams) {
        for (uint16_t u : st->uris()) n += u == uri ? 1 : 0;
      }
    });
    return n;
  }

  ap::testing::LibraryLogCapture logs_;
  NytFactoryDouble factory_;
  std::shared_ptr<NytSessionLog> sessionLog_ = std::make_shared<NytSessionLog>();
  std::unique_ptr<Client2CallDouble> call_;
  std::unique_ptr<VosClient2> client_;
  std::unique_ptr<NytStreamDouble> server_;
  DataStreamsDouble* data_ = nullptr;
};

}  // namespace zorva::rtc::testing_client2

#endif  // ZP_TESTS_RTC_VOS_CLIENT2_DOUBLES_H
