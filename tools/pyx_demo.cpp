// pyx-demo: the messaging client end to end, against the standalone fake
// service on loopback.
//
//   pyx-demo [--fake-service PATH] [--timeout SECONDS] [--log-dir DIR] [--stream-channels]
//            [--report-out FILE]
//
// starts fake-service (by default the one beside this program), then two
// client processes at a time (the library holds one client per process), and
// drives them through a script: log in, subscribe to a channel with
// presence, presence events, own states and who-now, channel messages
// received live and user messages, history, metadata, a lock handed from one
// client to the other, a leave seen by the other, log out; then the messages
// again with message encryption on (obscured on the wire).
// Every result and event is printed as it arrives, prefixed with the
// client's name. Exit status 0 when every step got the answer it expects.
// The clients' log and cache files go to DIR (default a new directory under
// /tmp, removed after a run where every step succeeded). SECONDS is a whole
// number from 1 to 86400 (default 120).
//
// With --stream-channels a third phase follows: alice and bob join the
// stream channel "demo-stream" with presence, alice publishes three
// messages on the topic "news" that bob subscribed to for her and leaves
// it, and both leave and release the channel. The clients then name the
// fake service's private access point (at its fixed port, so only inside
// the demo's own network namespace) in their private configuration, which
// the library applies to the engine's connections, trust the certificate it
// proves itself with, and point "pyx.vos_address" at its media edge. Their
// logins, the uids of their string accounts and the engine's media lookups
// all go through it; the clients ask for multipath, so the stream channels'
// connections use the multipath media client that carries data channels.
// The private access point listens at its fixed port, so the phase runs
// only in the demo's own network namespace; without one it is skipped and
// the demo exits with status 77 once everything else succeeded.
//
// After bob's topic subscription the phase waits for the fake service's
// report that the media edge took it: the edge relays a data channel to a
// subscriber only once the subscription has reached it, and nothing tells
// the clients when it has.
//
// Where the process may, it first moves into a network namespace of its own
// with only a loopback interface, so that nothing it or the library sends can
// leave the machine.
//
// With --report-out FILE the fake service's report server appends every
// report packet it receives to FILE (emptied first), and the clients send
// their reports there: they set "rtc.report.specific_servers" (the server's
// UDP port) and "rtc.report.link_type" 0 through the engine service's
// parameters once their client exists, which the report service takes at
// once. FILE then holds what left the client processes, for decoding.
//
// The same program is the client process:
//
//   pyx-demo --client NAME --ap PORT --edge PORT --log-dir DIR [--encrypt] [--udp]
//            [--report PORT]
//
// reads one command a line on standard input, answers each with "#done" or
// "#fail REASON" after its result arrived, and prints results and events in
// between. "start COMMAND" answers at once and the next "await" waits for
// that result; "expect CODE COMMAND" wants CODE as the result in place of 0.
// With --encrypt the key and salt come from the environment (PYX_DEMO_KEY,
// PYX_DEMO_SALT as 64 hex digits), drawn afresh for each run by the
// orchestrating process. With --udp the client links to the edge over the
// library's own UDP transport (protocol type 0, the default) at PORT, and
// over TCP otherwise; the orchestrator runs bob that way.
//
// Only the public headers of the library are used here.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "demo_processes.h"
#include "zorva/pyx_client.h"
#include "zorva/pyx_error_codes.h"
#include "zorva/pyx_event_handler.h"
#include "zorva/pyx_history.h"
#include "zorva/pyx_lock.h"
#include "zorva/pyx_presence.h"
#include "zorva/pyx_storage.h"
#include "zorva/pyx_stream_channel.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_service.h"

namespace {

using namespace zorva::pyx;
using Clock = std::chrono::steady_clock;

// Any 32 characters: the fake service accepts every app id.
constexpr char kDemoAppId[] = "0123456789abcdef0123456789abcdef";
constexpr char kChannel[] = "demo-room";
// Carried by every message the demo sends, so the edge can tell whether it
// crossed the wire readable.
constexpr char kWireMark[] = "here, in the demo";
constexpr char kLockName[] = "baton";
constexpr char kStreamChannel[] = "demo-stream";
constexpr char kTopic[] = "news";
// The port at which a client asks its private access point (plain).
constexpr int kPrivateApPort = 8004;
// The exit status of a run that succeeded but had to leave a phase out.
constexpr int kDemoSkippedStatus = 77;
// A day: longer is a typing mistake, not a slow machine.
constexpr long kDemoMaxTimeoutSeconds = 86400;

// ------------------------------------------------------------------------
// The client process
// ------------------------------------------------------------------------

// Prints results and events as they come, and lets the command loop wait for
// the result of a request id.
class DemoHandler final : public IPyxEventHandler {
 public:
  explicit DemoHandler(std::string name) : name_(std::move(name)) {}

  // Prints one line under the output lock.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(outMu_);
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  // Waits until at least `count` messages of `publisher` arrived on a
  // channel.
  bool waitChannelMessages(const std::string& publisher, size_t count,
                           std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return channelMessages_[publisher] >= count; });
  }
  // Waits until `id` was answered; its code, or nothing on timeout.
  bool waitResult(uint64_t id, int32_t& code, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return results_.count(id) != 0; })) return false;
    code = results_[id];
    return true;
  }
  // Waits until at least `count` messages of `publisher` arrived.
  bool waitMessages(const std::string& publisher, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return messages_[publisher] >= count; });
  }
  // Waits until a presence event of `type` (PyxPresenceEventType) about
  // `user` arrived.
  bool waitPresence(const std::string& user, int32_t type, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return presence_.count({user, type}) != 0; });
  }
  // Waits until `user` is seen in `channel`: a join event about them, or a
  // snapshot (of a user that joined first) listing them.
  bool waitPresentOn(const std::string& channel, const std::string& user,
                     std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return channelPresence_.count({channel, user, kPyxPresenceRemoteJoin}) != 0 ||
             channelPresence_.count({channel, user, kPyxPresenceSnapshot}) != 0;
    });
  }
  // Waits until at least `count` topic messages of `publisher` arrived.
  bool waitTopicMessages(const std::string& publisher, size_t count,
                         std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return topicMessages_[publisher] >= count; });
  }
  // Waits until a topic event of `type` (PyxTopicEventType) named `user`
  // as a publisher of `topic`.
  bool waitTopicEvent(const std::string& user, const std::string& topic, int32_t type,
                      std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return topicEvents_.count({user, topic, type}) != 0; });
  }
  // Waits until the link reached `state` (a PyxLinkState value).
  bool waitLinkState(int32_t state, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return linkState_ == state; });
  }

  // ---- IPyxEventHandler: events ----
  void onLinkStateEvent(const PyxLinkStateEvent* e) override {
    say("  link state %s -> %s (%s)", linkStateName(e->previousState),
        linkStateName(e->currentState), e->reason);
    std::lock_guard<std::mutex> lock(mu_);
    linkState_ = e->currentState;
    cv_.notify_all();
  }
  void onMessageEvent(const PyxMessageEvent* e) override {
    const bool topic = e->channelType == kPyxChannelStream;
    const std::string where =
        e->channelType == kPyxChannelUser ? std::string("user message")
        : topic ? std::string("topic message on ") + e->channelName + "/" + e->channelTopic
                : std::string("message on ") + e->channelName;
    say("  %s from %s: %s \"%.*s\"", where.c_str(), e->publisher,
        e->messageType == kPyxMessageString ? "text" : "binary",
        static_cast<int>(e->messageLength), e->message);
    std::lock_guard<std::mutex> lock(mu_);
    if (topic) {
      ++topicMessages_[e->publisher];
    } else {
      ++messages_[e->publisher];
    }
    if (e->channelType == kPyxChannelMessage) ++channelMessages_[e->publisher];
    cv_.notify_all();
  }
  void onTopicEvent(const PyxTopicEvent* e) override {
    static const char* const kinds[] = {"?", "snapshot", "joined", "removed"};
    const int type = static_cast<int>(e->type);
    const char* kind = type >= 1 && type <= 3 ? kinds[type] : kinds[0];
    std::string topics;
    for (size_t i = 0; i < e->topicInfoCount; ++i) {
      const PyxTopicInfo& info = e->topicInfos[i];
      topics += std::string(" ") + info.topic + "(";
      for (size_t j = 0; j < info.publisherCount; ++j) {
        if (j != 0) topics += ' ';
        topics += info.publishers[j].publisherUserId;
      }
      topics += ")";
    }
    say("  topic event on %s: %s%s", e->channelName, kind, topics.c_str());
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < e->topicInfoCount; ++i) {
      const PyxTopicInfo& info = e->topicInfos[i];
      for (size_t j = 0; j < info.publisherCount; ++j) {
        topicEvents_.insert({info.publishers[j].publisherUserId, info.topic, e->type});
      }
    }
    cv_.notify_all();
  }
  void onPresenceEvent(const PyxPresenceEvent* e) override {
    switch (e->type) {
      case kPyxPresenceSnapshot:
        say("  presence snapshot of %s: %s", e->channelName,
            users(e->snapshot.userStateList, e->snapshot.userStateCount).c_str());
        break;
      case kPyxPresenceRemoteJoin:
        say("  presence: %s joined %s", e->publisher, e->channelName);
        break;
      case kPyxPresenceRemoteLeave:
        say("  presence: %s left %s", e->publisher, e->channelName);
        break;
      case kPyxPresenceRemoteTimeout:
        say("  presence: %s timed out in %s", e->publisher, e->channelName);
        break;
      case kPyxPresenceStateChanged:
        say("  presence: %s states in %s:%s", e->publisher, e->channelName,
            states(e->stateItems, e->stateItemCount).c_str());
        break;
      default:
        say("  presence event %d on %s", static_cast<int>(e->type), e->channelName);
        break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    presence_.insert({e->publisher != nullptr ? e->publisher : "", e->type});
    const std::string channel = e->channelName != nullptr ? e->channelName : "";
    channelPresence_.insert({channel, e->publisher != nullptr ? e->publisher : "", e->type});
    // A snapshot names the users already there: each counts as present.
    if (e->type == kPyxPresenceSnapshot) {
      for (size_t i = 0; i < e->snapshot.userStateCount; ++i) {
        channelPresence_.insert({channel, e->snapshot.userStateList[i].userId, e->type});
      }
    }
    cv_.notify_all();
  }
  void onLockEvent(const PyxLockEvent* e) override {
    std::string locks;
    for (size_t i = 0; i < e->count; ++i) {
      const PyxLockDetail& d = e->lockDetailList[i];
      locks += std::string(" ") + d.lockName + "(owner \"" + d.owner + "\")";
    }
    say("  lock event %d on %s:%s", static_cast<int>(e->eventType), e->channelName, locks.c_str());
  }
  void onStorageEvent(const PyxStorageEvent* e) override {
    say("  metadata event %d on %s:%s", static_cast<int>(e->eventType), e->target,
        items(e->data).c_str());
  }

  // ---- IPyxEventHandler: results ----
  void onLoginResult(uint64_t id, int32_t code) override { result(id, code, "login", ""); }
  void onLogoutResult(uint64_t id, int32_t code) override { result(id, code, "logout", ""); }
  void onSubscribeResult(uint64_t id, const char* channel, int32_t code) override {
    result(id, code, "subscribe", channel);
  }
  void onUnsubscribeResult(uint64_t id, const char* channel, int32_t code) override {
    result(id, code, "unsubscribe", channel);
  }
  void onPublishResult(uint64_t id, int32_t code) override { result(id, code, "publish", ""); }
  void onPresenceSetStateResult(uint64_t id, int32_t code) override {
    result(id, code, "set state", "");
  }
  void onPresenceGetStateResult(uint64_t id, const PyxUserState* state, int32_t code) override {
    result(id, code, "get state", state != nullptr ? users(state, 1).c_str() : "");
  }
  void onWhoNowResult(uint64_t id, const PyxUserState* list, size_t count, const char*,
                      int32_t code) override {
    result(id, code, "who now",
           list != nullptr ? users(list, count).c_str() : (std::to_string(count) + " user(s)").c_str());
  }
  void onGetHistoryMessagesResult(uint64_t id, const PyxHistoryMessage* list, size_t count,
                                  int64_t newStart, int32_t code) override {
    for (size_t i = 0; i < count; ++i) {
      say("  history: %s at %llu: \"%.*s\"", list[i].publisher,
          static_cast<unsigned long long>(list[i].timestamp),
          static_cast<int>(list[i].messageLength), list[i].message);
    }
    result(id, code, "history",
           (std::to_string(count) + " message(s), next page " + std::to_string(newStart)).c_str());
  }
  void onSetChannelMetadataResult(uint64_t id, const char* channel, int32_t,
                                  int32_t code) override {
    result(id, code, "set channel metadata", channel);
  }
  void onGetChannelMetadataResult(uint64_t id, const char* channel, int32_t,
                                  const PyxMetadata* data, int32_t code) override {
    result(id, code, "get channel metadata",
           (std::string(channel) + (data ? items(*data) : std::string())).c_str());
  }
  void onSetUserMetadataResult(uint64_t id, const char* user, int32_t code) override {
    result(id, code, "set user metadata", user);
  }
  void onGetUserMetadataResult(uint64_t id, const char* user, const PyxMetadata* data,
                               int32_t code) override {
    result(id, code, "get user metadata",
           (std::string(user) + (data ? items(*data) : std::string())).c_str());
  }
  void onSetLockResult(uint64_t id, const char*, int32_t, const char* lock,
                       int32_t code) override {
    result(id, code, "set lock", lock);
  }
  void onAcquireLockResult(uint64_t id, const char*, int32_t, const char* lock, int32_t code,
                           const char*) override {
    result(id, code, "acquire lock", lock);
  }
  void onReleaseLockResult(uint64_t id, const char*, int32_t, const char* lock,
                           int32_t code) override {
    result(id, code, "release lock", lock);
  }
  void onRemoveLockResult(uint64_t id, const char*, int32_t, const char* lock,
                          int32_t code) override {
    result(id, code, "remove lock", lock);
  }
  void onJoinResult(uint64_t id, const char* channel, const char* user, int32_t code) override {
    result(id, code, "join", (std::string(channel) + " as " + user).c_str());
  }
  void onLeaveResult(uint64_t id, const char* channel, const char* user, int32_t code) override {
    result(id, code, "leave", (std::string(channel) + " as " + user).c_str());
  }
  void onJoinTopicResult(uint64_t id, const char* channel, const char*, const char* topic,
                         const char*, int32_t code) override {
    result(id, code, "join topic", (std::string(channel) + "/" + topic).c_str());
  }
  void onLeaveTopicResult(uint64_t id, const char* channel, const char*, const char* topic,
                          const char*, int32_t code) override {
    result(id, code, "leave topic", (std::string(channel) + "/" + topic).c_str());
  }
  void onSubscribeTopicResult(uint64_t id, const char* channel, const char*, const char* topic,
                              int32_t code, PyxUserList succeeded, PyxUserList failed) override {
    std::string text = std::string(channel) + "/" + topic + ", for";
    for (size_t i = 0; i < succeeded.userCount; ++i) text += std::string(" ") + succeeded.users[i];
    if (failed.userCount != 0) {
      text += ", failed for";
      for (size_t i = 0; i < failed.userCount; ++i) text += std::string(" ") + failed.users[i];
    }
    result(id, code, "subscribe topic", text.c_str());
  }
  void onPublishTopicMessageResult(uint64_t id, const char* channel, const char* topic,
                                   int32_t code) override {
    result(id, code, "publish topic message", (std::string(channel) + "/" + topic).c_str());
  }
  void onGetLocksResult(uint64_t id, const char* channel, int32_t, const PyxLockDetail* list,
                        size_t count, int32_t code) override {
    std::string locks = channel;
    for (size_t i = 0; i < count; ++i) {
      locks += std::string(" ") + list[i].lockName + "(owner \"" + list[i].owner + "\")";
    }
    result(id, code, "get locks", locks.c_str());
  }

 private:
  static const char* linkStateName(int32_t state) {
    static const char* const names[] = {"idle",         "connecting", "connected",
                                        "disconnected", "suspended",  "failed"};
    return state >= 0 && state < 6 ? names[state] : "?";
  }
  static std::string states(const PyxStateItem* items, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      out += std::string(" ") + items[i].key + "=" + items[i].value;
    }
    return out;
  }
  // "user{ key=value }" per user, separated by spaces.
  static std::string users(const PyxUserState* list, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      if (i != 0) out += " ";
      out += std::string(list[i].userId) + "{" + states(list[i].states, list[i].statesCount) +
             (list[i].statesCount != 0 ? " }" : "}");
    }
    return out;
  }
  static std::string items(const PyxMetadata& data) {
    std::string out;
    for (size_t i = 0; i < data.itemCount; ++i) {
      out += std::string(" ") + data.items[i].key + "=" + data.items[i].value;
    }
    return out;
  }
  void result(uint64_t id, int32_t code, const char* what, const char* detail) {
    say("  %s #%llu: %d %s%s%s", what, static_cast<unsigned long long>(id), code,
        code == 0 ? "ok" : getErrorReason(code), *detail ? " - " : "", detail);
    std::lock_guard<std::mutex> lock(mu_);
    results_[id] = code;
    cv_.notify_all();
  }

  const std::string name_;
  std::mutex outMu_;
  // Guards everything below.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, int32_t> results_;
  // Messages received per publisher, and those of them received on a
  // message channel.
  std::map<std::string, size_t> messages_;
  std::map<std::string, size_t> channelMessages_;
  // (user, event type) of every presence event about a user.
  std::set<std::pair<std::string, int32_t>> presence_;
  // (channel, user, event type) of the same events.
  std::set<std::tuple<std::string, std::string, int32_t>> channelPresence_;
  // Topic messages received per publisher.
  std::map<std::string, size_t> topicMessages_;
  // (publisher, topic, PyxTopicEventType) of every topic event.
  std::set<std::tuple<std::string, std::string, int32_t>> topicEvents_;
  int32_t linkState_ = 0;
};

bool hexToBytes(const char* hex, std::vector<uint8_t>& out, size_t bytes) {
  if (!hex || std::strlen(hex) != bytes * 2) return false;
  out.assign(bytes, 0);
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

struct ClientOptions {
  std::string name;
  int apPort = 0;
  int edgePort = 0;
  bool encrypt = false;
  bool udp = false;  // protocol type 0 to the edge's UDP port
  std::string logDir;
  // Stream channels: the media edge's port ("pyx.vos_address"); 0 for none.
  // The access point is then the client's private one, 127.0.0.1 at its
  // fixed port, which `apPort` must be.
  int mediaPort = 0;
  // A certificate authority (PEM file) the client trusts besides the
  // system's: the private access point's.
  std::string caFile;
  // The report server's UDP port; 0: reports go where the library finds
  // its servers.
  int reportPort = 0;
};

// One client process: commands on standard input, one per line.
class DemoClient {
 public:
  explicit DemoClient(const ClientOptions& options) : options_(options), handler_(options.name) {}

  int run() {
    if (!create()) return 1;
    std::string line;
    bool ok = true;
    while (ok && std::getline(std::cin, line)) {
      if (line.empty()) continue;
      if (line == "quit") break;
      std::string why;
      if (execute(line, why)) {
        handler_.say("#done");
      } else {
        handler_.say("#fail %s", why.c_str());
      }
    }
    client_->release();
    return 0;
  }

 private:
  bool create() {
    PyxConfig config;
    config.appId = kDemoAppId;
    config.userId = options_.name.c_str();
    config.useStringUserId = true;
    config.protocolType = options_.udp ? kPyxProtocolUdp : kPyxProtocolTcp;
    config.eventHandler = &handler_;
    const std::string logFile = options_.logDir + "/" + options_.name + ".log";
    config.logConfig.filePath = logFile.c_str();
    config.logConfig.level = 1;
    std::vector<uint8_t> key, salt;
    std::string keyText;
    if (options_.encrypt) {
      // The key is the 32 bytes drawn for this run, as hex text.
      const char* keyHex = std::getenv("PYX_DEMO_KEY");
      const char* saltHex = std::getenv("PYX_DEMO_SALT");
      if (!hexToBytes(keyHex, key, 32) || !hexToBytes(saltHex, salt, 32)) {
        handler_.say("#fail PYX_DEMO_KEY and PYX_DEMO_SALT must hold 64 hex digits each");
        return false;
      }
      keyText = keyHex;
      config.encryptionConfig.encryptionMode = kPyxEncryptionAes256Gcm;
      config.encryptionConfig.encryptionKey = keyText.c_str();
      std::memcpy(config.encryptionConfig.encryptionSalt, salt.data(), salt.size());
    }
    // Stream channels: the private access point on loopback for messaging
    // and stream channels alike, and the multipath transport that carries
    // data channels.
    const char* privateHosts[] = {"127.0.0.1"};
    if (options_.mediaPort != 0) {
      config.multipath = true;
      config.privateConfig.serviceType = kPyxPrivateServiceMessaging | kPyxPrivateServiceStreamChannel;
      config.privateConfig.accessPointHosts = privateHosts;
      config.privateConfig.accessPointHostsCount = 1;
    }
    int code = 0;
    client_ = createZorvaPyxClient(&config, &code);
    if (!client_) {
      handler_.say("#fail createZorvaPyxClient: %d %s", code, getErrorReason(code));
      return false;
    }
    // The fake access point and the fake edge on loopback, over plain TCP:
    // the access point answers at its port, and each link environment logs
    // in to the designated edge address in place of the default port.
    const std::string ap = "[\"127.0.0.1\"," + std::to_string(options_.apPort) + "]";
    const std::string edge = "[\"127.0.0.1\"," + std::to_string(options_.edgePort) + "]";
    const std::string parameters = "{\"pyx.reg_ap_address\":" + ap +
                                   ",\"pyx.link_address0\":" + edge +
                                   ",\"pyx.link_address1\":" + edge +
                                   ",\"pyx.link_encryption\":false" +
                                   (options_.mediaPort != 0
                                        ? ",\"pyx.vos_address\":[\"127.0.0.1\"," +
                                              std::to_string(options_.mediaPort) + "]"
                                        : std::string()) +
                                   (!options_.caFile.empty()
                                        ? ",\"rtc.trusted_root_certificates\":\"" + options_.caFile + "\""
                                        : std::string()) +
                                   "}";
    code = client_->setParameters(parameters.c_str());
    if (code != 0) {
      handler_.say("#fail setParameters: %d %s", code, getErrorReason(code));
      return false;
    }
    if (options_.reportPort != 0 && !pointReportsAtTheFakeService()) return false;
    handler_.say("  client %s created%s", options_.name.c_str(),
                 options_.encrypt ? " with AES-256-GCM message encryption (obscured on the wire)" : "");
    return true;
  }

  // The report server and plain UDP report links, through the parameters of
  // the engine service the client runs on (the client's own parameters take
  // only its "pyx." keys).
  bool pointReportsAtTheFakeService() {
    zorva::IZorvaService* service = createZorvaService();
    if (service == nullptr) {
      handler_.say("#fail createZorvaService gave no service");
      return false;
    }
    zorva::IParameterAccessor* parameters = service->getZorvaParameter();
    const std::string text = "{\"rtc.report.link_type\":0,\"rtc.report.specific_servers\":[\"127.0.0.1:" +
                             std::to_string(options_.reportPort) + "\"]}";
    const int code = parameters != nullptr ? parameters->setParameters(text.c_str()) : -1;
    if (parameters != nullptr) parameters->releaseRef();
    // The client keeps its own use of the service.
    service->release();
    if (code != 0) {
      handler_.say("#fail report server parameters: %d", code);
      return false;
    }
    return true;
  }

  // Runs one command; false with the reason when it failed.
  bool execute(const std::string& line, std::string& why) {
    handler_.say("> %s", line.c_str());
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    // "start COMMAND...": issued without waiting for its result, which the
    // next "await" waits for. "expect CODE COMMAND...": the command's result
    // must be CODE, not 0.
    deferred_ = false;
    if (verb == "start") {
      deferred_ = true;
      in >> verb;
    }
    if (verb == "await") {
      deferred_ = false;
      return await(started_, why);
    }
    expected_ = 0;
    if (verb == "expect") {
      in >> expected_ >> verb;
    }
    std::vector<std::string> args;
    for (std::string a; in >> std::quoted(a);) args.push_back(a);
    auto arg = [&](size_t i) -> const char* { return i < args.size() ? args[i].c_str() : ""; };
    uint64_t id = 0;
    if (verb == "login") {
      client_->login(nullptr, &id);
      return await(id, why, kLoginLimit);
    }
    if (verb == "logout") {
      client_->logout(&id);
      return await(id, why);
    }
    if (verb == "subscribe") {
      PyxSubscribeOptions options;
      options.withMetadata = true;
      options.withLock = true;
      options.withPresence = true;
      client_->subscribe(arg(0), &options, &id);
      return await(id, why);
    }
    if (verb == "unsubscribe") {
      client_->unsubscribe(arg(0), &id);
      return await(id, why);
    }
    IPyxPresence* presence = client_->getPresence();
    if (verb == "set-state") {
      const StateItem item{arg(1), arg(2)};
      presence->setState(arg(0), kPyxChannelMessage, &item, 1, id);
      return await(id, why);
    }
    if (verb == "get-state") {
      presence->getState(arg(0), kPyxChannelMessage, arg(1), id);
      return await(id, why);
    }
    if (verb == "who-now") {
      const PresenceOptions options{true, true, nullptr};
      presence->whoNow(arg(0), kPyxChannelMessage, &options, id);
      return await(id, why);
    }
    if (verb == "expect-presence") {
      // USER join|leave|state
      const std::string what = arg(1);
      const int32_t type = what == "join"    ? kPyxPresenceRemoteJoin
                           : what == "leave" ? kPyxPresenceRemoteLeave
                                             : kPyxPresenceStateChanged;
      if (handler_.waitPresence(arg(0), type, kResultLimit)) return true;
      why = "the presence event did not arrive in time";
      return false;
    }
    if (verb == "publish-channel" || verb == "publish-user") {
      PyxPublishOptions options;
      options.channelType = verb == "publish-user" ? kPyxChannelUser : kPyxChannelMessage;
      options.messageType = kPyxMessageString;
      options.storeInHistory = options.channelType == kPyxChannelMessage;
      const std::string& text = args.size() > 1 ? args[1] : std::string();
      client_->publish(arg(0), text.data(), text.size(), &options, &id);
      return await(id, why);
    }
    if (verb == "expect-messages") {
      if (handler_.waitMessages(arg(0), std::strtoul(arg(1), nullptr, 10), kResultLimit)) {
        return true;
      }
      why = "the messages did not arrive in time";
      return false;
    }
    if (verb == "expect-channel-messages") {
      if (handler_.waitChannelMessages(arg(0), std::strtoul(arg(1), nullptr, 10), kResultLimit)) {
        return true;
      }
      why = "the channel messages did not arrive in time";
      return false;
    }
    if (verb == "history") {
      PyxGetMessagesOptions options;
      options.messageCount = 10;
      client_->getHistory()->getMessages(arg(0), kPyxChannelMessage, options, id);
      return await(id, why);
    }
    if (verb == "set-channel-metadata" || verb == "set-user-metadata") {
      PyxMetadataItem item{arg(1), arg(2), "", -1, 0};
      PyxMetadata data{-1, &item, 1};
      PyxMetadataOptions options;
      options.addUserId = true;
      if (verb == "set-user-metadata") {
        client_->getStorage()->setUserMetadata(arg(0), data, options, id);
      } else {
        client_->getStorage()->setChannelMetadata(arg(0), kPyxChannelMessage, data, options, "",
                                                  id);
      }
      return await(id, why);
    }
    if (verb == "get-channel-metadata") {
      client_->getStorage()->getChannelMetadata(arg(0), kPyxChannelMessage, id);
      return await(id, why);
    }
    if (verb == "get-user-metadata") {
      client_->getStorage()->getUserMetadata(arg(0), id);
      return await(id, why);
    }
    IPyxLock* lock = client_->getLock();
    if (verb == "set-lock") {
      lock->setLock(arg(0), kPyxChannelMessage, arg(1), 30, id);
      return await(id, why);
    }
    if (verb == "acquire-lock") {
      lock->acquireLock(arg(0), kPyxChannelMessage, arg(1), false, id);
      return await(id, why);
    }
    if (verb == "acquire-lock-waiting") {
      // Waits while another user holds the lock: answered once it is ours.
      lock->acquireLock(arg(0), kPyxChannelMessage, arg(1), true, id);
      return await(id, why);
    }
    if (verb == "release-lock") {
      lock->releaseLock(arg(0), kPyxChannelMessage, arg(1), id);
      return await(id, why);
    }
    if (verb == "remove-lock") {
      lock->removeLock(arg(0), kPyxChannelMessage, arg(1), id);
      return await(id, why);
    }
    if (verb == "get-locks") {
      lock->getLocks(arg(0), kPyxChannelMessage, id);
      return await(id, why);
    }
    if (verb == "stream-create") {
      int code = 0;
      stream_ = client_->createStreamChannel(arg(0), &code);
      if (stream_ != nullptr) {
        handler_.say("  stream channel %s created", arg(0));
        return true;
      }
      why = std::to_string(code) + " " + getErrorReason(code);
      return false;
    }
    if (stream_ == nullptr && verb.rfind("stream-", 0) == 0) {
      why = "no stream channel";
      return false;
    }
    if (stream_ == nullptr && verb.rfind("topic-", 0) == 0) {
      why = "no stream channel";
      return false;
    }
    if (verb == "stream-join") {
      JoinChannelOptions options;
      options.withPresence = true;
      stream_->join(&options, &id);
      return await(id, why, kLoginLimit);
    }
    if (verb == "stream-expect-presence") {
      // USER: the user's join of the stream channel, as an event or in the
      // snapshot of who was there first.
      if (handler_.waitPresentOn(stream_->getChannelName(), arg(0), kResultLimit)) {
        return true;
      }
      why = "the presence event did not arrive in time";
      return false;
    }
    if (verb == "topic-join") {
      JoinTopicOptions options;
      stream_->joinTopic(arg(0), &options, &id);
      return await(id, why);
    }
    if (verb == "topic-expect-publisher") {
      // USER TOPIC: a topic event naming USER as a publisher of TOPIC.
      if (handler_.waitTopicEvent(arg(0), arg(1), kPyxTopicRemoteJoin, kResultLimit) ||
          handler_.waitTopicEvent(arg(0), arg(1), kPyxTopicSnapshot, std::chrono::milliseconds(0))) {
        return true;
      }
      why = "the topic event did not arrive in time";
      return false;
    }
    if (verb == "topic-subscribe") {
      // TOPIC USER
      const char* users[] = {arg(1)};
      TopicOptions options;
      options.users = users;
      options.userCount = 1;
      stream_->subscribeTopic(arg(0), &options, &id);
      return await(id, why);
    }
    if (verb == "topic-publish") {
      TopicMessageOptions options;
      options.messageType = kPyxMessageString;
      const std::string& text = args.size() > 1 ? args[1] : std::string();
      stream_->publishTopicMessage(arg(0), text.data(), text.size(), &options, &id);
      return await(id, why);
    }
    if (verb == "topic-expect-messages") {
      if (handler_.waitTopicMessages(arg(0), std::strtoul(arg(1), nullptr, 10), kResultLimit)) {
        return true;
      }
      why = "the topic messages did not arrive in time";
      return false;
    }
    if (verb == "topic-leave") {
      stream_->leaveTopic(arg(0), &id);
      return await(id, why);
    }
    if (verb == "topic-expect-removed") {
      // USER TOPIC
      if (handler_.waitTopicEvent(arg(0), arg(1), kPyxTopicRemoteLeave, kResultLimit)) return true;
      why = "the topic-removed event did not arrive in time";
      return false;
    }
    if (verb == "stream-leave") {
      stream_->leave(&id);
      return await(id, why);
    }
    if (verb == "stream-release") {
      const int code = stream_->release();
      stream_ = nullptr;
      if (code == 0) {
        handler_.say("  stream channel released");
        return true;
      }
      why = std::to_string(code) + " " + getErrorReason(code);
      return false;
    }
    why = "unknown command";
    return false;
  }

  bool await(uint64_t id, std::string& why,
             std::chrono::milliseconds limit = std::chrono::milliseconds(kResultLimit)) {
    if (deferred_) {
      started_ = id;
      startedExpected_ = expected_;
      startedLimit_ = limit;
      return true;
    }
    if (id == started_) {
      expected_ = startedExpected_;
      limit = startedLimit_;
    }
    int32_t code = 0;
    if (!handler_.waitResult(id, code, limit)) {
      why = "no result in time";
      return false;
    }
    if (code != expected_) {
      why = std::to_string(code) + " " + getErrorReason(code);
      return false;
    }
    return true;
  }

  static constexpr std::chrono::milliseconds kResultLimit{15000};
  static constexpr std::chrono::milliseconds kLoginLimit{30000};

  const ClientOptions options_;
  DemoHandler handler_;
  IPyxClient* client_ = nullptr;
  IStreamChannel* stream_ = nullptr;
  // The result the current command must get.
  int32_t expected_ = 0;
  bool deferred_ = false;
  // The last command issued with "start", what it must get and how long
  // "await" waits for it.
  uint64_t started_ = 0;
  int32_t startedExpected_ = 0;
  std::chrono::milliseconds startedLimit_{kResultLimit};
};

// ------------------------------------------------------------------------
// The orchestrating process
// ------------------------------------------------------------------------

using demo::Child;
using demo::finish;
using demo::send;
using demo::spawn;

class Orchestrator {
 public:
  Orchestrator(std::string self, std::string fakeService, std::chrono::seconds timeout,
               std::string logDir, bool isolated, bool streamChannels, std::string reportOut)
      : self_(std::move(self)),
        fakeService_(std::move(fakeService)),
        deadline_(Clock::now() + timeout),
        logDir_(std::move(logDir)),
        isolated_(isolated),
        streamChannels_(streamChannels),
        reportOut_(std::move(reportOut)) {}

  int run() {
    service_.name = "fake-service";
    // The edge relays the demo's channel to the clients that joined it.
    // Every message of both phases carries this text: the edge says whether
    // it saw it in the clear.
    // A private access point is asked at its fixed port: free only in the
    // demo's own network namespace.
    std::vector<std::string> serviceArgv = {fakeService_, "--watch", kWireMark};
    if (streamChannels_ && isolated_) {
      serviceArgv.insert(serviceArgv.end(), {"--ap-port", std::to_string(kPrivateApPort),
                                             "--ca-out", caFile()});
    }
    if (!reportOut_.empty()) {
      // The server appends: a file of an earlier run is emptied first.
      FILE* file = std::fopen(reportOut_.c_str(), "wb");
      if (file == nullptr || std::fclose(file) != 0) {
        std::fprintf(stderr, "pyx-demo: cannot write %s\n", reportOut_.c_str());
        return 1;
      }
      serviceArgv.insert(serviceArgv.end(), {"--report-out", reportOut_});
    }
    if (!spawn(service_, serviceArgv)) {
      std::fprintf(stderr, "pyx-demo: cannot start %s\n", fakeService_.c_str());
      return 1;
    }
    int apPort = 0, edgePort = 0;
    std::string line;
    // The report server's line comes last.
    while ((apPort == 0 || edgePort == 0 || udpEdgePort_ == 0 || mediaPort_ == 0 ||
            reportPort_ == 0) &&
           readLine(service_, line)) {
      std::printf("fake-service | %s\n", line.c_str());
      std::sscanf(line.c_str(), "access point on 127.0.0.1 port %d", &apPort);
      std::sscanf(line.c_str(), "edge on 127.0.0.1 port %d", &edgePort);
      std::sscanf(line.c_str(), "edge on 127.0.0.1 udp port %d", &udpEdgePort_);
      std::sscanf(line.c_str(), "media edge on 127.0.0.1 udp port %d", &mediaPort_);
      std::sscanf(line.c_str(), "report server on 127.0.0.1 udp port %d", &reportPort_);
    }
    if (apPort == 0 || edgePort == 0 || udpEdgePort_ == 0 || mediaPort_ == 0 || reportPort_ == 0) {
      std::fprintf(stderr, "pyx-demo: the fake service did not report its ports\n");
      finish(service_, std::chrono::seconds(2), SIGTERM);
      return 1;
    }
    bool ok = plainPhase(apPort, edgePort) && encryptedPhase(apPort, edgePort);
    const bool skipStream = ok && streamChannels_ && !isolated_;
    if (skipStream) {
      std::printf("==== stream channels skipped: the private access point needs the demo's own "
                  "network namespace ====\n");
    } else if (ok && streamChannels_) {
      ok = streamPhase(apPort, edgePort);
    }
    for (Child* c : {&alice_, &bob_}) finish(*c, std::chrono::seconds(10));
    finish(service_, std::chrono::seconds(5), SIGTERM);
    std::printf("%s\n", !ok        ? "demo failed (client logs are in the log directory)"
                       : skipStream ? "demo finished: every step it ran succeeded"
                                    : "demo finished: every step succeeded");
    std::fflush(stdout);
    return !ok ? 1 : skipStream ? kDemoSkippedStatus : 0;
  }

 private:
  bool startClients(int apPort, int edgePort, bool encrypt, bool stream = false) {
    std::vector<std::string> env;
    if (encrypt) {
      env.push_back("PYX_DEMO_KEY=" + randomHex(32));
      env.push_back("PYX_DEMO_SALT=" + randomHex(32));
    }
    for (auto [child, name] : {std::pair{&alice_, "alice"}, std::pair{&bob_, "bob"}}) {
      child->name = name;
      child->buffer.clear();
      child->eof = false;
      // Bob links over the UDP transport, alice over TCP: both reach one edge.
      const bool udp = child == &bob_;
      std::vector<std::string> argv = {self_,    "--client", name, "--ap", std::to_string(apPort),
                                       "--edge", std::to_string(udp ? udpEdgePort_ : edgePort),
                                       "--log-dir", logDir_};
      if (encrypt) argv.push_back("--encrypt");
      if (udp) argv.push_back("--udp");
      if (stream) {
        argv.insert(argv.end(), {"--media", std::to_string(mediaPort_), "--ca", caFile()});
      }
      if (!reportOut_.empty()) argv.insert(argv.end(), {"--report", std::to_string(reportPort_)});
      if (!spawn(*child, argv, env)) {
        std::fprintf(stderr, "pyx-demo: cannot start client %s\n", name);
        return false;
      }
    }
    return true;
  }

  // Runs `script` on the two clients, one step after the other: entries are
  // "alice ..." or "bob ...". Both subscribe to the channel, so each
  // receives the other's channel messages live; the history read shows the
  // same messages kept by the service.
  // "service await-data-streams" waits for the service's report that the
  // media edge relays data streams to a subscriber.
  bool runScript(const std::vector<std::string>& script) {
    bool ok = true;
    dataStreamReports_ = 0;
    for (const std::string& entry : script) {
      const size_t space = entry.find(' ');
      if (entry.compare(0, space, "service") == 0) {
        if (!awaitDataStreams()) {
          ok = false;
          break;
        }
        continue;
      }
      Child& target = entry.compare(0, space, "alice") == 0 ? alice_ : bob_;
      if (!step(target, entry.substr(space + 1))) {
        ok = false;
        break;
      }
    }
    for (Child* c : {&alice_, &bob_}) {
      send(*c, "quit");
      drainUntilEnd(*c);
      finish(*c, std::chrono::seconds(10));
    }
    return ok;
  }

  // The edge's report of one publish (see fake-service --watch), and the
  // media edge's of a subscriber taking data streams.
  void countServiceLine(const std::string& line) {
    if (line.rfind("media edge: ", 0) == 0 && line.find("takes data streams") != std::string::npos) {
      ++dataStreamReports_;
      return;
    }
    if (line.rfind("edge got a publish", 0) != 0) return;
    if (line.find("no watched text") != std::string::npos) {
      ++wireSealed_;
    } else {
      ++wireClear_;
    }
  }

  // What the edge saw of this phase's publishes; with encryption on, no
  // publish may hold the text in the clear, and some must have arrived.
  bool wireCheck(bool encrypted) {
    const int clear = wireClear_, sealed = wireSealed_;
    wireClear_ = wireSealed_ = 0;
    std::printf("wire check: %d publishes reached the edge, %d with \"%s\" in the clear\n",
                clear + sealed, clear, kWireMark);
    if (!encrypted) return true;
    if (clear + sealed == 0 || clear != 0) {
      std::printf("wire check FAILED: %s\n",
                  clear != 0 ? "an obscured message crossed the wire as plain text"
                             : "the edge reported no publish");
      return false;
    }
    return true;
  }

  bool plainPhase(int apPort, int edgePort) {
    std::printf("==== two clients, messages in the clear ====\n");
    if (!startClients(apPort, edgePort, false)) return false;
    const std::string room = kChannel;
    const std::string lock = room + " " + kLockName;
    const bool ok = runScript({
        // The two logins run side by side.
        "alice start login",
        "bob login",
        "alice await",
        // Bob is in first, so he sees alice arrive and set her state.
        "bob subscribe " + room,
        "alice subscribe " + room,
        "bob expect-presence alice join",
        "alice set-state " + room + " mood \"demo day\"",
        "bob expect-presence alice state",
        "bob get-state " + room + " alice",
        "alice who-now " + room,
        "alice publish-channel " + room + " \"hello room, alice " + kWireMark + "\"",
        "bob expect-channel-messages alice 1",
        "bob publish-channel " + room + " \"hello room, bob " + kWireMark + "\"",
        "alice expect-channel-messages bob 1",
        "bob publish-user alice \"hi alice, bob " + std::string(kWireMark) + "\"",
        "alice expect-messages bob 2",
        "alice publish-user bob \"hi bob, got it, " + std::string(kWireMark) + "\"",
        "bob expect-messages alice 2",
        "bob history " + room,
        "alice set-channel-metadata " + room + " topic \"demo day\"",
        "bob get-channel-metadata " + room,
        "bob set-user-metadata bob mood cheerful",
        "alice get-user-metadata bob",
        "alice set-lock " + lock,
        "alice acquire-lock " + lock,
        // Bob waits for the lock alice holds and gets it when she lets go.
        "bob start acquire-lock-waiting " + lock,
        "alice release-lock " + lock,
        "bob await",
        "bob get-locks " + room,
        "bob release-lock " + lock,
        "alice remove-lock " + lock,
        // Bob leaves the channel; alice sees him go.
        "bob unsubscribe " + room,
        "alice expect-presence bob leave",
        "alice logout",
        "bob logout",
    });
    return wireCheck(false) && ok;
  }

  bool encryptedPhase(int apPort, int edgePort) {
    // One IV serves every message of a key (the format peers speak), so the
    // phase shows the text obscured on the wire and claims no more.
    std::printf("==== two clients, messages obscured on the wire by AES-256-GCM message encryption ====\n");
    if (!startClients(apPort, edgePort, true)) return false;
    const std::string room = kChannel;
    const bool ok = runScript({
        "alice start login",
        "bob login",
        "alice await",
        "alice subscribe " + room,
        "bob subscribe " + room,
        "alice publish-channel " + room + " \"obscured hello, alice " + kWireMark + "\"",
        "bob expect-channel-messages alice 1",
        "bob publish-user alice \"obscured hi, bob " + std::string(kWireMark) + "\"",
        "alice expect-messages bob 1",
        "alice publish-user bob \"obscured reply, alice " + std::string(kWireMark) + "\"",
        "bob expect-messages alice 2",
        "bob history " + room,
        "alice logout",
        "bob logout",
    });
    return wireCheck(true) && ok;
  }

  // The certificate authority of the private access point's certificate.
  std::string caFile() const { return logDir_ + "/fake-service-ca.pem"; }

  // Stream channels: both join one with presence and see each other arrive;
  // alice publishes on a topic that bob subscribed to for her, then leaves
  // it. The media goes through the fake media edge, found by the private
  // access point's lookup.
  bool streamPhase(int apPort, int edgePort) {
    std::printf("==== two clients, a stream channel and a topic ====\n");
    if (!startClients(apPort, edgePort, false, true)) return false;
    const std::string stream = kStreamChannel;
    const std::string topic = kTopic;
    return runScript({
        "alice start login",
        "bob login",
        "alice await",
        "alice stream-create " + stream,
        "bob stream-create " + stream,
        "alice start stream-join",
        "bob stream-join",
        "alice await",
        "alice stream-expect-presence bob",
        "bob stream-expect-presence alice",
        "alice topic-join " + topic,
        // The media edge learns of the topic's data channel from its first
        // frame, which reaches no one yet; then bob hears of the topic.
        "alice topic-publish " + topic + " \"anyone there?\"",
        "bob topic-expect-publisher alice " + topic,
        "bob topic-subscribe " + topic + " alice",
        // The subscription reached the edge (see above).
        "service await-data-streams",
        "alice topic-publish " + topic + " \"news one\"",
        "alice topic-publish " + topic + " \"news two\"",
        "alice topic-publish " + topic + " \"news three\"",
        "bob topic-expect-messages alice 3",
        "alice topic-leave " + topic,
        "bob topic-expect-removed alice " + topic,
        "alice stream-leave",
        "bob stream-leave",
        "alice stream-release",
        "bob stream-release",
        "alice logout",
        "bob logout",
    });
  }

  // Prints every line of every child until the service reported that the
  // media edge relays data streams to a subscriber (at once when it did
  // earlier in the script); false past the deadline.
  bool awaitDataStreams() {
    while (dataStreamReports_ == 0) {
      Child* from = nullptr;
      std::string line;
      if (!readAny(from, line)) {
        std::fprintf(stderr, "pyx-demo: the media edge reported no data-stream subscription\n");
        return false;
      }
      if (from == &service_) countServiceLine(line);
      std::printf("%-12s | %s\n", from->name.c_str(), line.c_str());
      std::fflush(stdout);
    }
    return true;
  }

  // Sends one command and prints every line of every child until `child`
  // answers it.
  bool step(Child& child, const std::string& command) {
    send(child, command);
    for (;;) {
      Child* from = nullptr;
      std::string line;
      if (!readAny(from, line)) {
        std::fprintf(stderr, "pyx-demo: %s: no answer to \"%s\"\n", child.name.c_str(),
                     command.c_str());
        return false;
      }
      if (from == &service_) countServiceLine(line);
      if (from == &child && line == "#done") return true;
      if (from == &child && line.rfind("#fail", 0) == 0) {
        std::printf("%-12s | FAILED: %s\n", child.name.c_str(), line.c_str() + 5);
        return false;
      }
      std::printf("%-12s | %s\n", from->name.c_str(), line.c_str());
      std::fflush(stdout);
    }
  }

  void drainUntilEnd(Child& child) {
    std::string line;
    while (readLine(child, line)) {
      std::printf("%-12s | %s\n", child.name.c_str(), line.c_str());
    }
  }

  // One line of `child`, waiting until the overall deadline; false at its
  // end of output or past the deadline.
  bool readLine(Child& child, std::string& line) { return demo::readLine(child, line, deadline_); }

  // The next line of any live child (service output included).
  bool readAny(Child*& from, std::string& line) {
    std::vector<Child*> all = {&alice_, &bob_, &service_};
    for (;;) {
      for (Child* c : all) {
        if (takeLine(*c, line)) {
          from = c;
          return true;
        }
      }
      std::vector<Child*> live;
      for (Child* c : all) {
        if (c->out >= 0 && !c->eof) live.push_back(c);
      }
      if (live.empty() || !fill(live)) return false;
    }
  }

  static bool takeLine(Child& child, std::string& line) { return demo::takeLine(child, line); }

  // Reads what is there from the children's outputs; false past the deadline.
  bool fill(const std::vector<Child*>& children) { return demo::fill(children, deadline_); }

  static std::string randomHex(size_t bytes) {
    std::vector<uint8_t> raw(bytes);
    FILE* f = std::fopen("/dev/urandom", "rb");
    if (!f || std::fread(raw.data(), 1, raw.size(), f) != raw.size()) {
      std::fprintf(stderr, "pyx-demo: cannot read /dev/urandom\n");
      std::exit(1);
    }
    std::fclose(f);
    std::string out;
    char two[3];
    for (uint8_t b : raw) {
      std::snprintf(two, sizeof two, "%02x", b);
      out += two;
    }
    return out;
  }

  const std::string self_;
  const std::string fakeService_;
  const Clock::time_point deadline_;
  const std::string logDir_;
  Child service_, alice_, bob_;
  int udpEdgePort_ = 0;  // the edge over the UDP transport
  int mediaPort_ = 0;    // the media edge's multipath listener
  const bool isolated_;
  const bool streamChannels_;
  // Where the report server keeps what it received; empty: reports are not
  // pointed at it.
  const std::string reportOut_;
  int reportPort_ = 0;  // the report server's UDP port
  // Publishes the edge reported in this phase, with and without the wire
  // mark in the clear.
  int wireClear_ = 0;
  int wireSealed_ = 0;
  // The media edge's reports of data-stream subscriptions in this script.
  int dataStreamReports_ = 0;
};

int usage() {
  std::fprintf(stderr,
               "usage: pyx-demo [--fake-service PATH] [--timeout SECONDS] [--log-dir DIR]\n"
               "                [--stream-channels] [--report-out FILE]\n"
               "       pyx-demo --client NAME --ap PORT --edge PORT [--encrypt] [--udp] [--media PORT]\n"
               "                [--ca FILE] [--report PORT] [--log-dir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  demo::program = "pyx-demo";
  signal(SIGPIPE, SIG_IGN);
  ClientOptions client;
  bool isClient = false;
  std::string self = argv[0];
  if (char* real = realpath("/proc/self/exe", nullptr)) {
    self = real;
    std::free(real);
  }
  std::string fakeService = demo::directoryOf(self) + "/fake-service";
  long timeout = 120;
  std::string logDir;
  bool streamChannels = false;
  std::string reportOut;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--client" && hasValue) {
      isClient = true;
      client.name = argv[++i];
    } else if (a == "--ap" && hasValue) {
      client.apPort = std::atoi(argv[++i]);
    } else if (a == "--edge" && hasValue) {
      client.edgePort = std::atoi(argv[++i]);
    } else if (a == "--encrypt") {
      client.encrypt = true;
    } else if (a == "--udp") {
      client.udp = true;
    } else if (a == "--media" && hasValue) {
      client.mediaPort = std::atoi(argv[++i]);
    } else if (a == "--ca" && hasValue) {
      client.caFile = argv[++i];
    } else if (a == "--report" && hasValue) {
      client.reportPort = std::atoi(argv[++i]);
    } else if (a == "--report-out" && hasValue && argv[i + 1][0] != '\0') {
      reportOut = argv[++i];
    } else if (a == "--fake-service" && hasValue) {
      char* real = realpath(argv[++i], nullptr);
      fakeService = real ? real : argv[i];
      std::free(real);
    } else if (a == "--timeout" && hasValue) {
      timeout = demo::positiveArgument(argv[++i], kDemoMaxTimeoutSeconds);
      if (timeout == 0) {
        std::fprintf(stderr, "pyx-demo: --timeout takes whole seconds from 1 to %ld\n",
                     kDemoMaxTimeoutSeconds);
        return usage();
      }
    } else if (a == "--stream-channels") {
      streamChannels = true;
    } else if (a == "--log-dir" && hasValue) {
      logDir = argv[++i];
    } else {
      return usage();
    }
  }
  if (isClient) {
    if (client.name.empty() || client.apPort <= 0 || client.edgePort <= 0 || logDir.empty()) {
      return usage();
    }
    client.logDir = logDir;
    // The library keeps its cache files in the working directory: they go
    // beside the logs.
    if (chdir(logDir.c_str()) != 0) {
      std::fprintf(stderr, "pyx-demo: cannot enter %s: %s\n", logDir.c_str(), std::strerror(errno));
      return 1;
    }
    return DemoClient(client).run();
  }
  const bool madeLogDir = logDir.empty();
  if (!demo::makeLogDir(logDir)) return 1;
  const bool isolated = demo::isolateNetwork();
  if (isolated) {
    std::printf("running in a network namespace of its own (loopback only)\n");
  } else {
    std::printf("no network namespace available: running on the host's loopback\n");
  }
  std::fflush(stdout);
  // A relative name stays the caller's whatever folder the fake service
  // runs in.
  if (!reportOut.empty() && reportOut[0] != '/') {
    std::error_code error;
    reportOut = std::filesystem::absolute(reportOut, error).string();
  }
  const int status = Orchestrator(self, fakeService, std::chrono::seconds(timeout), logDir, isolated,
                                 streamChannels, reportOut)
                        .run();
  // A directory the demo made for itself is not left behind after a clean
  // run; after a failure its logs are what explains it.
  std::error_code removeError;
  if (status == 0 && madeLogDir && std::filesystem::remove_all(logDir, removeError) > 0 &&
      !removeError) {
    return status;
  }
  std::printf("client logs: %s\n", logDir.c_str());
  std::fflush(stdout);
  return status;
}
