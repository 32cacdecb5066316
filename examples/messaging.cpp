// Messaging: log in, subscribe to a channel with presence, wait for a peer,
// publish to it, receive its message, log out.
//
//   messaging-example USER PEER udp|tcp 'PARAMETERS'
//
// PARAMETERS is the JSON that fake-service prints for "messaging over udp"
// or "messaging over tcp". Run two at once, "alice bob" and "bob alice".
// Exits 0 when every step succeeded.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "example_settings.h"
#include "zorva/pyx_client.h"

using namespace zorva::pyx;

namespace {

// The library calls the handler on its own event queue: keep what the main
// thread waits for under a mutex.
class Events : public IPyxEventHandler {
 public:
  explicit Events(std::string peer) : peer_(std::move(peer)) {}

  void onLoginResult(uint64_t, int32_t code) override { done(login_, code); }
  void onSubscribeResult(uint64_t, const char*, int32_t code) override { done(subscribe_, code); }
  void onPublishResult(uint64_t, int32_t code) override { done(publish_, code); }
  void onLogoutResult(uint64_t, int32_t code) override { done(logout_, code); }
  void onPresenceEvent(const PyxPresenceEvent* event) override {
    bool present = event->type == kPyxPresenceRemoteJoin && peer_ == event->publisher;
    for (size_t i = 0; event->type == kPyxPresenceSnapshot && i < event->snapshot.userStateCount; ++i)
      present = present || peer_ == event->snapshot.userStateList[i].userId;
    const PyxUserList& joined = event->interval.joinUserList;
    for (size_t i = 0; event->type == kPyxPresenceInterval && i < joined.userCount; ++i)
      present = present || peer_ == joined.users[i];
    if (present) done(peerHere_, 0);
  }
  void onMessageEvent(const PyxMessageEvent* event) override {
    std::printf("%s says: %.*s\n", event->publisher, static_cast<int>(event->messageLength), event->message);
    if (peer_ == event->publisher) done(message_, 0);
  }

  // The step's result code, or -1 when it did not come within 30 s.
  int wait(const char* step, int Events::*result) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return this->*result != kPending; });
    const int code = this->*result == kPending ? -1 : this->*result;
    std::printf("%s: %d %s\n", step, code, code == 0 ? "" : getErrorReason(code));
    return code;
  }

  static constexpr int kPending = 1;
  int login_ = kPending, subscribe_ = kPending, peerHere_ = kPending, publish_ = kPending,
      message_ = kPending, logout_ = kPending;

 private:
  void done(int& result, int code) {
    std::lock_guard<std::mutex> lock(mu_);
    result = code;
    cv_.notify_all();
  }
  const std::string peer_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[3], "udp") != 0 && std::strcmp(argv[3], "tcp") != 0)) {
    std::fprintf(stderr, "usage: messaging-example USER PEER udp|tcp PARAMETERS\n");
    return 2;
  }
  std::printf("%s\n", getVersion());
  Events events(argv[2]);
  PyxConfig config;
  config.appId = zorva_example::kAppId;
  config.userId = argv[1];
  config.useStringUserId = true;
  config.protocolType = std::strcmp(argv[3], "tcp") == 0 ? kPyxProtocolTcp : kPyxProtocolUdp;
  config.eventHandler = &events;
  int code = 0;
  IPyxClient* client = createZorvaPyxClient(&config, &code);
  if (client == nullptr) {
    std::printf("createZorvaPyxClient: %d %s\n", code, getErrorReason(code));
    return 1;
  }
  uint64_t request = 0;
  bool ok = client->setParameters(argv[4]) == 0;
  if (ok) client->login(nullptr, &request);
  ok = ok && events.wait("login", &Events::login_) == 0;
  PyxSubscribeOptions subscribe;  // messages and presence
  if (ok) client->subscribe("example", &subscribe, &request);
  ok = ok && events.wait("subscribe", &Events::subscribe_) == 0;
  ok = ok && events.wait("peer present", &Events::peerHere_) == 0;
  const std::string text = std::string("hello from ") + argv[1];
  PyxPublishOptions publish;
  publish.messageType = kPyxMessageString;
  if (ok) client->publish("example", text.data(), text.size(), &publish, &request);
  ok = ok && events.wait("publish", &Events::publish_) == 0;
  ok = ok && events.wait("peer's message", &Events::message_) == 0;
  client->logout(&request);
  ok = events.wait("logout", &Events::logout_) == 0 && ok;
  client->release();
  std::printf("%s\n", ok ? "every step succeeded" : "a step failed");
  return ok ? 0 : 1;
}
