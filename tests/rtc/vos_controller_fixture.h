// The edge-server controller on the virtual clock, run on the main queue,
// with a recording call around it, scripted clients made by its factories
// and a scripted lookup client on the call's bank.
#ifndef ZP_TESTS_RTC_VOS_CONTROLLER_FIXTURE_H
#define ZP_TESTS_RTC_VOS_CONTROLLER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/vos_call_port.h"
#include "fakes/vos_scripted_client.h"
#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_signals.h"
#include "rtc/signaling/vos_controller.h"
#include "rtc/signaling/vos_events.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::vos_controller_test {

using vos_script::ScriptedVosClient;

struct ControllerOptions {
  bool kindSwitch = false;
  bool kindFlag = false;
  bool factoryFails = false;
  ap::DomainChecker* domainChecker = nullptr;
};

class VosControllerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    onMain([&] { controller.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void make(const ControllerOptions& o = {}) {
    rtc::VosController::Hooks h;
    auto factory = [this, o](const char* kind) {
      return [this, o, kind](int index) -> std::unique_ptr<VosClientInterface> {
        made.push_back(std::string(kind) + std::to_string(index));
        if (o.factoryFails) return nullptr;
        auto c = std::make_unique<ScriptedVosClient>(index, &journal, &bank);
        c->onDestroyed = [this](int i) { destroyed.push_back(i); };
        if (prepare) prepare(*c);
        return c;
      };
    };
    h.makeClassicClient = factory("classic");
    h.makeMultipathClient = factory("multipath");
    h.clientKindSwitch = [o] { return o.kindSwitch; };
    h.lookup = std::make_unique<vos_script::ScriptedLookup>(lookup, bank);
    lookupDouble = static_cast<vos_script::ScriptedLookup*>(h.lookup.get());
    h.signals = &bank;
    h.transportChanged = &transportChanged;
    h.domainChecker = o.domainChecker;
    h.domainCheckEnabled = o.domainChecker != nullptr;
    controller = std::make_unique<rtc::VosController>(port, std::move(h));
    controller->setClientKindFlag(o.kindFlag);
  }
  // The controller lives on the main queue: a client it retires is freed
  // by a task posted there, which must not race the test's own thread.
  template <typename Fn>
  void onMain(Fn fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  ScriptedVosClient& client(size_t i) {
    return *static_cast<ScriptedVosClient*>(controller->clientAt(i));
  }
  // A classic-client answer of the lookup with `servers` (replace mode).
  static signal::VocsEventData answerOf(const protocol::vos_address_list& servers, uint32_t uid = 7) {
    signal::VocsEventData e;
    e.cid = 55;
    e.uid = uid;
    e.vosList = servers;
    e.cycleAnswers = 1;
    e.clientKindFlag = false;
    return e;
  }
  // The heavy-reconnection requests of the lookup double, in order.
  const std::vector<std::string>& requests() const { return lookup.requests; }

  CallSignals bank;
  base::Signal<int> transportChanged;
  vos_script::RecordingVosCallPort port;
  vos_script::LookupLog lookup;
  vos_script::ScriptedLookup* lookupDouble = nullptr;
  std::function<void(ScriptedVosClient&)> prepare;  // runs on every new client
  std::unique_ptr<rtc::VosController> controller;
  std::vector<std::string> made;
  std::vector<std::string> journal;
  std::vector<int> destroyed;
};

}  // namespace zorva::rtc::vos_controller_test

#endif  // ZP_TESTS_RTC_VOS_CONTROLLER_FIXTURE_H
