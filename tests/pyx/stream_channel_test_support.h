// Doubles for the stream-channel tests: an engine connection that records
// what the channel asked of it and lets the test fire its events, and a
// stream-channel host over a real notifier and link state machine whose
// switches, parameters and presence answers the test sets. The fixture runs
// a real channel manager (with the message-channel host double) that makes
// the channels.
#ifndef ZP_TESTS_PYX_STREAM_CHANNEL_TEST_SUPPORT_H
#define ZP_TESTS_PYX_STREAM_CHANNEL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/string_impl.h"
#include "commons/json_value.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/channel/channel_manager.h"
#include "pyx/channel/stream_channel.h"
#include "pyx/channel/stream_channel_host.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/qps_limiter.h"
#include "service/service_seams.h"
#include "service/stream_connection.h"
#include "pyx/channel_test_support.h"

namespace zorva::pyx::stream_test {

using Strings = std::vector<std::string>;

// 32 characters: a token of exactly this text belongs to the app.
inline constexpr char kStreamAppId[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kOtherAppToken[] = "fedcba9876543210fedcba9876543210";
inline constexpr char kStreamUser[] = "alice";

// What every double connection of one test did, kept by the host so that it
// outlives the connections.
struct ConnectionLog {
  Strings calls;
  Strings parameters;
  bool destroyed = false;
};

class FakeStreamConnection final : public service::IStreamConnection {
 public:
  explicit FakeStreamConnection(std::shared_ptr<ConnectionLog> log) : log_(std::move(log)) {}
  ~FakeStreamConnection() override { log_->destroyed = true; }

  // ---- service::IStreamConnection ----
  int registerObserver(rtc::IRtcConnectionObserver* o) override {
    observer = o;
    return 0;
  }
  int unregisterObserver(rtc::IRtcConnectionObserver* o) override {
    if (observer == o) observer = nullptr;
    log_->calls.push_back("unregister");
    return 0;
  }
  int connect(const std::string& token, const std::string& channel,
              const std::string& userId) override {
    log_->calls.push_back("connect " + token + " " + channel + " " + userId);
    return connectResult;
  }
  int disconnect() override {
    log_->calls.push_back("disconnect");
    return 0;
  }
  int renewToken(const std::string& token) override {
    log_->calls.push_back("renew " + token);
    return renewResult;
  }
  int setParameters(const std::string& json) override {
    log_->parameters.push_back(json);
    return 0;
  }
  void setVos(const std::string& host, int port) override {
    log_->calls.push_back("vos " + host + ":" + std::to_string(port));
  }
  // Forwarded to `topics` when set; else publishes are refused.
  int publishDataChannel(rtc::ILocalDataChannel* c) override {
    return topics != nullptr ? topics->publishDataChannel(c) : -1;
  }
  int unpublishDataChannel(rtc::ILocalDataChannel* c) override {
    return topics != nullptr ? topics->unpublishDataChannel(c) : -1;
  }
  int subscribeDataChannel(const std::string& user, int32_t id) override {
    return topics != nullptr ? topics->subscribeDataChannel(user, id) : 0;
  }
  int unsubscribeDataChannel(const std::string& user, int32_t id) override {
    return topics != nullptr ? topics->unsubscribeDataChannel(user, id) : 0;
  }
  int registerDataChannelObserver(rtc::IDataChannelObserver* o) override {
    return topics != nullptr ? topics->registerDataChannelObserver(o) : 0;
  }
  int unregisterDataChannelObserver(rtc::IDataChannelObserver* o) override {
    return topics != nullptr ? topics->unregisterDataChannelObserver(o) : 0;
  }

  // ---- events (call on the main queue) ----
  static rtc::ConnectionInfo info() {
    rtc::ConnectionInfo i;
    i.channelId.reset(new base::StringImpl("room"));
    i.localUserId.reset(new base::StringImpl(kStreamUser));
    return i;
  }
  void connected() { observer->onConnected(info(), 1); }
  void connecting() { observer->onConnecting(info(), 0); }
  void disconnected(int reason = 0) { observer->onDisconnected(info(), reason); }
  void reconnecting() { observer->onReconnecting(info(), 2); }
  void reconnected() { observer->onReconnected(info(), 0); }
  void failed(int reason) { observer->onConnectionFailure(info(), reason); }

  rtc::IRtcConnectionObserver* observer = nullptr;
  // The local user's data channels (a client of a fake topic bus), or none.
  IPyxTopicLocalUser* topics = nullptr;
  int connectResult = 0;
  int renewResult = 0;

 private:
  std::shared_ptr<ConnectionLog> log_;
};

class StreamHostDouble final : public channel_test::PresenceRecordingHost<IPyxStreamChannelHost> {
 public:
  StreamHostDouble() {
    params = {{"pyx.connection_timeout_period", 15000}, {"pyx.http_proxy.type", 0}};
  }
  // ---- IPyxTopicHost ----
  PyxEventNotifier& notifier() override { return *notifierPtr; }
  PyxMessageEncryptor* encryptor() override { return nullptr; }
  int64_t serverTimeMs() override { return 1700000000000; }
  const std::string& userId() override { return user; }

  // ---- IPyxStreamChannelHost ----
  const std::string& appId() override { return app; }
  int32_t privateServiceType() override { return serviceType; }
  PyxLinkStateMachine& linkStateMachine() override { return *machine; }
  bool isSyncDecoupled() override { return decoupled; }
  bool isPresenceReady() override { return presenceReady; }
  bool isStorageEnabled() override { return storage; }
  bool isChannelStorageEnabled() override { return channelStorage; }
  bool isLockEnabled() override { return lock; }
  bool isMultipath() override { return multipath; }
  std::pair<std::string, int32_t> readParamTextNumber(const char* key) override {
    auto it = textNumbers.find(key);
    return it != textNumbers.end() ? it->second : std::pair<std::string, int32_t>{"", 0};
  }
  std::pair<std::string, std::string> readParamTextPair(const char* key) override {
    auto it = textPairs.find(key);
    return it != textPairs.end() ? it->second : std::pair<std::string, std::string>{};
  }
  std::string readRemoteConfig(const char* key) override {
    auto it = remote.find(key);
    return it != remote.end() ? it->second : std::string();
  }
  // Takes an object whose "pyx.vos_address" is [text, number].
  int setParameters(const std::string& json) override {
    contextParameters.push_back(json);
    commons::JsonValue value(json);
    commons::JsonValue vos = value.getArray("pyx.vos_address");
    if (!vos.isValid() || vos.arraySize() != 2 || !vos.isStringAt(0)) return -10014;
    textNumbers["pyx.vos_address"] = {vos.getStringAt(0, ""), vos.getIntAt(1, 0)};
    return 0;
  }
  void absentPresence(const std::string& channel, bool clearData) override {
    calls.push_back("absent " + channel + (clearData ? " clear" : " keep"));
  }
  std::unique_ptr<service::IStreamConnection> createStreamConnection(
      const service::ConnectionConfiguration& config) override {
    configs.push_back(config);
    if (!makeConnections) return nullptr;
    logs.push_back(std::make_shared<ConnectionLog>());
    auto made = std::make_unique<FakeStreamConnection>(logs.back());
    made->topics = topics;
    connections.push_back(made.get());
    return made;
  }
  zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) override {
    return topics != nullptr ? topics->createLocalDataChannel(config)
                             : zorva_refptr<rtc::ILocalDataChannel>();
  }

  PyxEventNotifier* notifierPtr = nullptr;
  PyxLinkStateMachine* machine = nullptr;
  std::string user = kStreamUser;
  std::string app = kStreamAppId;
  int32_t serviceType = 0;
  bool decoupled = true;
  bool presenceReady = true;
  bool storage = true;
  bool channelStorage = true;
  bool lock = true;
  bool multipath = false;
  bool makeConnections = true;
  // Connections made from now on carry their data channels here.
  IPyxTopicLocalUser* topics = nullptr;
  std::map<std::string, std::pair<std::string, int32_t>> textNumbers;
  std::map<std::string, std::pair<std::string, std::string>> textPairs;
  std::map<std::string, std::string> remote;
  Strings contextParameters;
  std::vector<service::ConnectionConfiguration> configs;
  // Index i: the i-th connection made (the pointer dangles once the log
  // says destroyed).
  std::vector<FakeStreamConnection*> connections;
  std::vector<std::shared_ptr<ConnectionLog>> logs;
};

// The link state machine's context: the notifier only.
class StreamLinkStateHost final : public IPyxLinkStateHost {
 public:
  PyxEventNotifier* eventNotifier() override { return notifier; }
  uint64_t getServerTime() override { return 1700000000000; }
  std::vector<std::string> messageChannelNames() override { return {}; }
  void emitLinkStateChange(const PyxLinkStateChange&) override {}
  PyxEventNotifier* notifier = nullptr;
};

class StreamChannelTestBase : public channel_test::ChannelTestBase {
 protected:
  void SetUp() override {
    channel_test::ChannelTestBase::SetUp();
    PyxQpsLimiter::destroyInstance();
    queue_ = std::make_unique<testing::ScopedEventQueue>();
    notifier_ = std::make_unique<PyxEventNotifier>(&recorder);
    linkHost_.notifier = notifier_.get();
    stream.notifierPtr = notifier_.get();
    onMain([this] {
      machine_ = std::make_unique<PyxLinkStateMachine>(linkHost_);
      stream.machine = machine_.get();
      // The messaging link is up.
      machine_->changeLinkState(2, 0, 2);
      manager = std::make_unique<PyxChannelManager>(host, &stream);
    });
    xpal_vclock_run_until_idle();
    recorder.clear();
  }
  void TearDown() override {
    channel_test::ChannelTestBase::TearDown();
    notifier_.reset();
    queue_.reset();
    PyxQpsLimiter::destroyInstance();
  }
  void dropUnderTest() override {
    manager.reset();
    machine_.reset();
  }

  PyxStreamChannel* create(const std::string& name) {
    IStreamChannel* made = nullptr;
    onMain([&] { made = manager->createStreamChannel(name); });
    return static_cast<PyxStreamChannel*>(made);
  }
  // From the test thread, as an application would; then what the call
  // queued has run.
  static uint64_t join(IStreamChannel* channel, const char* token = kStreamAppId,
                       JoinChannelOptions options = {}) {
    options.token = token;
    uint64_t id = 0;
    channel->join(&options, &id);
    xpal_vclock_run_until_idle();
    return id;
  }
  static uint64_t leave(IStreamChannel* channel) {
    uint64_t id = 0;
    channel->leave(&id);
    xpal_vclock_run_until_idle();
    return id;
  }
  // Joins and completes the connect; the channel ends connected.
  uint64_t joinConnected(PyxStreamChannel* channel, JoinChannelOptions options = {}) {
    const size_t index = connectionIndex(channel);
    const uint64_t id = join(channel, kStreamAppId, options);
    onMain([&] { stream.connections[index]->connected(); });
    xpal_vclock_run_until_idle();
    return id;
  }
  size_t connectionIndex(PyxStreamChannel* channel) {
    for (size_t i = 0; i < stream.connections.size(); ++i) {
      if (!stream.logs[i]->destroyed && stream.connections[i]->observer == channel) return i;
    }
    ADD_FAILURE() << "no connection observed by the channel";
    return 0;
  }
  FakeStreamConnection& connectionOf(PyxStreamChannel* channel) {
    return *stream.connections[connectionIndex(channel)];
  }
  ConnectionLog& logOf(PyxStreamChannel* channel) { return *stream.logs[connectionIndex(channel)]; }
  uint8_t linkState(const std::string& name) {
    uint8_t state = 0;
    onMain([&] { state = machine_->getState(name); });
    return state;
  }
  void setLinkState(const std::string& name, uint8_t state) {
    onMain([&] { machine_->changeLinkState(name, state, 0, 0); });
  }
  // Every delivered event of `op`, after the queues ran dry.
  std::vector<testing::PyxRecordedEvent> events(const std::string& op) {
    xpal_vclock_run_until_idle();
    return recorder.eventsOf(op);
  }
  // "id code" of every delivered result of `op`.
  Strings results(const std::string& op) {
    Strings out;
    for (const auto& e : events(op)) {
      out.push_back(std::to_string(e.requestId) + " " + std::to_string(e.code));
    }
    return out;
  }
  static std::string answer(uint64_t id, int32_t code) {
    return std::to_string(id) + " " + std::to_string(code);
  }
  // "state reason" of every connection state event.
  Strings connectionStates() {
    Strings out;
    for (const auto& e : events("onConnectionStateChanged")) {
      out.push_back(std::to_string(e.numbers[0]) + " " + std::to_string(e.numbers[1]));
    }
    return out;
  }
  // "state operation reason" of every link state event of a stream channel
  // (service type 2).
  Strings channelLinkEvents() {
    Strings out;
    for (const auto& e : events("onLinkStateEvent")) {
      if (e.numbers[2] != 2) continue;
      out.push_back(std::to_string(e.numbers[0]) + " " + std::to_string(e.numbers[3]) + " " +
                    std::to_string(e.numbers[4]));
    }
    return out;
  }

  testing::PyxEventRecorder recorder;
  StreamHostDouble stream;
  std::unique_ptr<PyxChannelManager> manager;

 private:
  std::unique_ptr<testing::ScopedEventQueue> queue_;
  std::unique_ptr<PyxEventNotifier> notifier_;
  StreamLinkStateHost linkHost_;
  std::unique_ptr<PyxLinkStateMachine> machine_;
};

}  // namespace zorva::pyx::stream_test

#endif  // ZP_TESTS_PYX_STREAM_CHANNEL_TEST_SUPPORT_H
