// A host for link environments and link controllers that records what they
// report, over a real parameter directory and session configuration, with
// the virtual clock and the main queue running.
#ifndef ZP_TESTS_PYX_LINK_TEST_SUPPORT_H
#define ZP_TESTS_PYX_LINK_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "pyx/core/config_keys.h"
#include "pyx/link/link_controller.h"
#include "pyx/link/link_environment.h"
#include "pyx/link/link_packets.h"
#include "pyx/link/session_config.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_config.h"

namespace zorva::pyx::testing {

// What the host was told, plus a few answers a test can set beforehand: connectionState and
// serviceConnected are only read by the host, while aborted is both, set by abortLoginStrategy()
// and returned by isLoginStrategyAborted().
struct LinkHostRecord {
  std::vector<PyxLinkEvent> events;
  std::vector<PyxLinkEvent> timeouts;
  // One shared list keeps the order across callbacks; arguments follow after colons, so
  // onLinksDisconnected(5, 8) becomes "disconnected:5:8".
  std::vector<std::string> calls;  // "reconnecting", "disconnected:op:reason", ...
  std::vector<uint64_t> serverTimes;
  std::vector<std::string> expiring;
  std::vector<std::pair<int32_t, uint64_t>> renewResults;
  std::vector<uint16_t> dispatched;
  int syncAborts = 0;
  int syncStarts = 0;
  int refetches = 0;
  bool aborted = false;
  bool serviceConnected = false;
  int32_t connectionState = 2;
  struct Console {
    uint32_t occupancy, interval;
    bool storage, channelSub, userSub, lock, history;
  };
  std::vector<Console> consoles;
  bool loginWithConfig = false;
};

// Both hosts at once; reports go to `controller` when set.
class FakeLinkHost : public IPyxLinkEnvHost,
                     public IPyxLinkControllerHost,
                     public IPyxLinkTransportContext {
 public:
  // Keeps a reference to the configuration, which must therefore outlive the host.
  FakeLinkHost(int64_t handle, PyxSessionConfig& config) : handle_(handle), config_(config) {}
  LinkHostRecord r;
  // Not owned. While null, reports are recorded and go no further.
  PyxLinkController* controller = nullptr;

  // IPyxLinkTransportContext: no facility, so no link is ever made.
  ::transport::TransportFacility* linkTransportFacility() override { return facility; }
  uint32_t linkHeartbeatInterval() override { return config_.getHeartbeatInterval(); }
  int64_t linkParameterHandle() override { return handle_; }
  ::transport::TransportFacility* facility = nullptr;

  // IPyxLinkEnvHost
  IPyxLinkTransportContext& transportContext() override { return *this; }
  PyxSessionConfig& sessionConfig() override { return config_; }
  int64_t parameterHandle() override { return handle_; }
  // Needs more than 32 bits, so a value cut to 32 bits would show as 1.
  uint64_t instanceId() override { return 0x100000001ull; }
  std::string userId() override { return "u1"; }
  void setLoginWithConfig(bool v) override { r.loginWithConfig = v; }
  void applyConsoleConfig(uint32_t o, uint32_t i, bool s, bool c, bool u, bool l, bool h) override {
    r.consoles.push_back({o, i, s, c, u, l, h});
  }
  uint64_t elapsedMs() override { return 0; }
  int32_t connectionState() override { return r.connectionState; }
  bool isLoginStrategyAborted() override { return r.aborted; }
  void updateServerTime(uint64_t ts) override { r.serverTimes.push_back(ts); }
  void onTicketWillExpire(const std::string& t) override { r.expiring.push_back(t); }
  void onRenewTicketResult(int32_t code, uint64_t seq) override {
    r.renewResults.push_back({code, seq});
  }
  void notifySyncAbort() override { ++r.syncAborts; }
  bool dispatchPacket(::commons::unpacker&, uint16_t, uint16_t uri, uint8_t,
                      const std::string&) override {
    // Every uri is recorded, but 999 is the one reported as handled, which lets a test reach both
    // outcomes.
    r.dispatched.push_back(uri);
    return uri == 999;
  }
  void onRawData(const uint8_t*, size_t, uint8_t, const ip::sockaddr_t&) override {}
  void onLinkEvent(const PyxLinkEvent& e) override {
    // Recorded before the controller sees it, because the controller may call back into this host;
    // the record then reads cause first, reaction second.
    r.events.push_back(e);
    if (controller) controller->onLinkEvent(e);
  }
  // Login timeouts stop here: unlike link events they are not passed to the controller, so a test
  // has to hand them on itself if it wants a reaction.
  void onLoginTimeoutEvent(const PyxLinkEvent& e) override { r.timeouts.push_back(e); }
  void onLinkDown(uint8_t env, const ip::sockaddr_t& a) override {
    r.calls.push_back("down:" + std::to_string(env));
    // A dropped link and a keep-alive timeout reach the controller through the same
    // onLinkFailure(); the last argument tells them apart.
    if (controller) controller->onLinkFailure(env, a, kLinkFailureDown);
  }
  void onKeepAliveTimeout(uint8_t env, const ip::sockaddr_t& a) override {
    r.calls.push_back("keepalive:" + std::to_string(env));
    if (controller) controller->onLinkFailure(env, a, kLinkFailureKeepAlive);
  }
  void onKickedOut(uint8_t env, uint32_t code, const ip::sockaddr_t& a) override {
    r.calls.push_back("kicked:" + std::to_string(code));
    if (controller) controller->onKickedOut(env, code, a);
  }
  void onSyncAbort(uint8_t env, const ip::sockaddr_t& a) override {
    r.calls.push_back("syncabort:" + std::to_string(env));
    if (controller) controller->onSyncAbort(env, a);
  }

  // IPyxLinkControllerHost
  void onLoginRegistrarSuccess() override { r.calls.push_back("registrar-ok"); }
  void onLoginRegistrarFailed(int32_t code) override {
    r.calls.push_back("registrar-failed:" + std::to_string(code));
  }
  void onLinksReconnecting() override { r.calls.push_back("reconnecting"); }
  void onLinksDisconnected(uint8_t op, uint8_t reason) override {
    r.calls.push_back("disconnected:" + std::to_string(op) + ":" + std::to_string(reason));
  }
  void onLinksSuspended() override { r.calls.push_back("suspended"); }
  void onLinkAbort(uint32_t code) override { r.calls.push_back("abort:" + std::to_string(code)); }
  void startSync() override { ++r.syncStarts; }
  void refetchEdgeAddresses() override { ++r.refetches; }
  void abortLoginStrategy() override { r.aborted = true; }
  bool isServiceConnected() override { return r.serviceConnected; }

 private:
  int64_t handle_;
  PyxSessionConfig& config_;
};

// A received packet as the link transport hands it up: the unpacker starts
// at the service id.
inline bool deliver(IPyxLinkObserver& env, const ::commons::packet& p, const ip::sockaddr_t& from) {
  ::commons::packer pk;
  p.pack(pk);
  const uint8_t* msg = pk.message();
  // The top bit of the second length byte marks the three-byte form. Two bytes leave 15 bits for
  // the length, so a packet of up to 32767 bytes has a 2-byte prefix and a longer one 3.
  const size_t prefix = (msg[1] & 0x80) ? 3 : 2;
  ::commons::unpacker up(msg + prefix, pk.length() - prefix);
  return env.onPacket(up, p.service(), p.uri(), from);
}

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    // Removes what an earlier run may have left under this path, so parameters written by one test
    // do not show up in the next.
    xpal_kobj_rm(0, "/uw/pyx/config/PyxContext-linktest");
    handle_ =
        xpal_kobj_open(0, "/uw/pyx/config/PyxContext-linktest", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    ASSERT_GT(handle_, 0);
    // The defaults go in before makeHost(), since the session configuration is built over this
    // directory.
    config::registerMessagingDefaults(handle_, "");
    config::registerChannelDefaults(handle_);
  }
  void TearDown() override {
    // The controller refers to the host and the configuration, and the host to the configuration,
    // so they go in that order, on the queue they were built on. The drain below lets leftover
    // tasks finish before the handle is closed.
    onMain([&] {
      controller_.reset();
      host_.reset();
      config_.reset();
    });
    xpal_vclock_run_until_idle();
    xpal_kobj_close(handle_);
    xpal_kobj_rm(0, "/uw/pyx/config/PyxContext-linktest");
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // Builds the configuration and host; `params` is JSON for the directory.
  void makeHost(int protocolType = 1, const std::string& params = "") {
    // May be called again within a test: the old objects go first, users before what they use. The
    // controller is not rebuilt, so makeController() has to follow if one is needed.
    onMain([&] {
      controller_.reset();
      host_.reset();
      config_.reset();
      PyxConfig c;
      c.protocolType = protocolType;
      config_ = std::make_unique<PyxSessionConfig>(handle_, c);
      host_ = std::make_unique<FakeLinkHost>(handle_, *config_);
    });
    // The configuration follows the directory through its watch.
    if (!params.empty()) {
      commons::JsonValue doc;
      ASSERT_TRUE(doc.parseText(params));
      // The configuration already exists at this point and learns the values through its watch, so
      // without the run until idle a test could still see the defaults.
      ASSERT_EQ(0, commons::ConfigUtil::setParameters(handle_, doc, 50, true));
      xpal_vclock_run_until_idle();
    }
  }
  void makeController() {
    onMain([&] {
      // Needs makeHost() first. The host serves as both controller host and transport context, and
      // it learns of the controller after construction, so reports made by the constructor itself
      // are just recorded.
      controller_ = std::make_unique<PyxLinkController>(*host_, *host_, *config_, handle_);
      host_->controller = controller_.get();
    });
  }
  void advance(uint64_t ms) { xpal_vclock_advance(ms); }
  std::vector<std::string> calls() {
    // Copied on the main queue, so callbacks running there cannot change the list during the copy.
    std::vector<std::string> out;
    onMain([&] { out = host_->r.calls; });
    return out;
  }
  bool loginOk(PyxLinkEnv& env) {
    // Answers the login with code 0 from the environment's own server address; the result is what
    // onPacket() returned.
    PyxLoginResponsePacket ok;
    ok.code = 0;
    return deliver(env, ok, env.serverAddress());
  }

  int64_t handle_ = 0;
  std::unique_ptr<PyxSessionConfig> config_;
  std::unique_ptr<FakeLinkHost> host_;
  std::unique_ptr<PyxLinkController> controller_;
};

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_PYX_LINK_TEST_SUPPORT_H
