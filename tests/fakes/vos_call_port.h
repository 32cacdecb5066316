// The call around an edge-server controller, as a recording double: a fresh
// parameter store, call-context values a test sets, the call manager's
// answers recorded in order, and timers on the main queue (virtual clock).
#ifndef ZP_TESTS_FAKES_VOS_CALL_PORT_H
#define ZP_TESTS_FAKES_VOS_CALL_PORT_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc/call/call_timer.h"
#include "rtc/params/call_params.h"
#include "rtc/signaling/vos_controller.h"
#include "xpal/xpal.h"

namespace zorva::rtc::vos_script {

// The port seeds a parameter store with four groups of defaults and hands its handle to the
// controller through parameterStore(). The rest of the call is public fields: a test sets them
// before driving the controller and reads them afterwards. Some setters write the field that a
// getter returns, so a call id or link status set by the controller shows up in its own next
// query. The lists only grow, so a test that reuses a port must clear them itself.
class RecordingVosCallPort : public VosCallPort {
 public:
  RecordingVosCallPort() {
    // The counter is shared by all instances in the process, so two ports alive at once have
    // separate paths: the first gets "/test/rtc/vos/store0", the next "/test/rtc/vos/store1".
    static std::atomic<int> next{0};
    path_ = "/test/rtc/vos/store" + std::to_string(next++);
    store_ = xpal_kobj_open(0, path_.c_str(), XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    writeAudioParameterDefaults(store_);
    writeVideoParameterDefaults(store_);
    writeNetworkParameterDefaults(store_);
    writeGeneralParameterDefaults(store_);
  }
  ~RecordingVosCallPort() override {
    // The handle is closed before its path is removed. The path is removed even when there is no
    // handle to close.
    if (store_ > 0) xpal_kobj_close(store_);
    xpal_kobj_rm(0, path_.c_str());
  }
  // A copy would share the handle and the path, and the first destructor to run would take the
  // store away from the other object.
  RecordingVosCallPort(const RecordingVosCallPort&) = delete;
  RecordingVosCallPort& operator=(const RecordingVosCallPort&) = delete;

  // Writes raw JSON text (priority 0, below the controller's own writes).
  void set(const std::string& key, const std::string& json) {
    xpal_value_set_string(store_, key.c_str(), 0, json.c_str());
  }
  // The stored text, "" when absent.
  std::string text(const std::string& key) const {
    char* out = nullptr;
    // The getter allocates the text, so it is copied and then released with xpal_free. A stored
    // empty text and an absent key both come back as "".
    if (xpal_value_get(store_, key.c_str(), XPAL_VALUE_STRING, &out) < 0 || out == nullptr) {
      return "";
    }
    std::string t(out);
    xpal_free(out);
    return t;
  }

  // Call-context values.
  bool pending = false;
  uint32_t uid = 0;
  uint32_t cid = 0;
  int32_t link = 2;
  bool zeroRtt = true;
  std::string token;
  std::vector<uint32_t> registered;
  std::vector<std::pair<uint32_t, uint32_t>> dropped;
  // Call manager.
  bool timedOut = false;
  std::vector<int> failures;
  std::vector<std::string> clientEvents;  // "<index>:<code>"
  std::vector<int> joinSuccesses;
  uint16_t vosPort = 0;
  // Machine.
  VosRouteInfo route;
  std::vector<std::pair<int, std::string>> fallbackConfigs;

  const char* logTag() override { return "[test]"; }
  int64_t parameterStore() override { return store_; }
  bool uidPending() override { return pending; }
  uint32_t localUid() override { return uid; }
  uint32_t callCid() override { return cid; }
  void setCallCid(uint32_t c) override { cid = c; }
  void registerLocalUser(uint32_t u) override {
    // Repeated registrations are all kept, while localUid() reports only the latest one.
    registered.push_back(u);
    uid = u;
  }
  int32_t linkStatus() override { return link; }
  void setLinkStatus(int32_t s) override { link = s; }
  void setToken(const std::string& t) override { token = t; }
  bool isVosZeroRttEnabled() override { return zeroRtt; }
  std::string channelName() override { return "room"; }
  std::string secondCallId() override { return "call-2"; }
  void dropPendingChannel(uint32_t c, uint32_t u) override { dropped.emplace_back(c, u); }
  bool isActivityTimedOut() override { return timedOut; }
  void failConnection(int reason) override { failures.push_back(reason); }
  void onVosClientEvent(int index, int code) override {
    // Index 1 with code 3 is recorded as "1:3".
    clientEvents.push_back(std::to_string(index) + ":" + std::to_string(code));
  }
  void onJoinChannelSuccess(int index) override { joinSuccesses.push_back(index); }
  void setVosPort(uint16_t port) override { vosPort = port; }
  // The address is ignored: every lookup gets the one route the test has set.
  VosRouteInfo queryDefaultRoute(const ip::sockaddr_t&) override { return route; }
  void setAutoFallbackConfig(int mode, const std::string& options) override {
    fallbackConfigs.emplace_back(mode, options);
  }
  std::unique_ptr<CallTimer> createTimer(std::function<void()> callback,
                                         uint32_t intervalMs) override {
    return makeMainQueueTimer(std::move(callback), intervalMs);
  }

 private:
  std::string path_;
  // The initial -1 fails the > 0 test in the destructor, as a failed open would.
  int64_t store_ = -1;
};

}  // namespace zorva::rtc::vos_script

#endif  // ZP_TESTS_FAKES_VOS_CALL_PORT_H
