// A real call whose edge controller makes its own classic clients, for the
// tests that join a relaying edge on loopback: the call manager maker with
// the lookup scripted, the classic clients' view of the test machine, and
// the lookup answer that sends the call to the relay.
#ifndef ZP_TESTS_RTC_CLASSIC_RELAY_CALL_H
#define ZP_TESTS_RTC_CLASSIC_RELAY_CALL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/call/call_vos_classic_port.h"
#include "transport/transport_facility.h"

namespace zorva::rtc::testing_classic {

// UDP paths from `facility`; the texts a login carries are left empty
// unless a test names them.
struct ClassicMachine {
  std::string systemInfo;
  std::string localAddress;
  std::string processSessionId;
};

inline VosClassicEnvironment classicEnvironment(transport::TransportFacility* facility,
                                                const ClassicMachine& machine = {}) {
  VosClassicEnvironment env;
  env.createUdpTransport = [facility](transport::INetworkTransportObserver* o) {
    return facility->CreateUdpTransport(o, false, nullptr, 0);
  };
  if (!machine.systemInfo.empty()) {
    env.systemInfo = [text = machine.systemInfo] { return text; };
  }
  if (!machine.localAddress.empty()) {
    env.localAddress = [text = machine.localAddress] { return text; };
  }
  if (!machine.processSessionId.empty()) {
    env.processSessionId = [text = machine.processSessionId] { return text; };
  }
  return env;
}

// The maker of the call's manager: its controller makes classic clients
// (never the multipath one) and asks `log`'s scripted lookup; `made` names
// the manager while the call has one.
inline std::function<std::unique_ptr<ICallManager>(CallContext&)> scriptedClassicCallManager(
    vos_script::LookupLog& log, CallManager*& made,
    std::function<VosClassicEnvironment()> environment) {
  return [&log, &made, environment = std::move(environment)](CallContext& context) {
    CallManagerServices ms;
    ms.createController = [&log, &context, environment](CallManager& m,
                                                        CallVosController::TouchFunction,
                                                        CallVosController::TimedOutFunction f) {
      VosController::Hooks hooks;
      hooks.clientKindSwitch = [] { return false; };
      hooks.lookup = std::make_unique<vos_script::ScriptedLookup>(log, context.callSignals());
      return makeCallVosController(context, m, std::move(f), std::move(hooks), environment());
    };
    auto m = std::make_unique<CallManager>(context, std::move(ms));
    made = m.get();
    return m;
  };
}

// On the main queue, after the join: the lookup answers with one classic
// edge at 127.0.0.1:`port`.
inline void answerLookupWithEdge(CallContext& context, uint32_t uid, uint32_t cid, uint16_t port) {
  signal::VocsEventData answer;
  answer.cid = cid;
  answer.uid = uid;
  answer.cycleAnswers = 1;
  answer.clientKindFlag = false;
  answer.vosList = {vos_script::vosServer("127.0.0.1", port)};
  context.callSignals().vocsEvent(answer);
}

inline CallVosBridge* classicBridge(CallManager* manager) {
  return manager != nullptr ? dynamic_cast<CallVosBridge*>(manager->controller()) : nullptr;
}

}  // namespace zorva::rtc::testing_classic

#endif  // ZP_TESTS_RTC_CLASSIC_RELAY_CALL_H
