// The call-manager maker of a loopback call whose controller asks a
// scripted lookup for the edge and makes its multipath clients over the
// test's transport facility, for fixtures that run one real call against
// the fake media edge's multipath listener.
#ifndef ZP_TESTS_RTC_SCRIPTED_MULTIPATH_CALL_H
#define ZP_TESTS_RTC_SCRIPTED_MULTIPATH_CALL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "fakes/vos_scripted_lookup.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_vos_bridge.h"
#include "rtc/signaling/vocs_event_data.h"
#include "rtc/signaling/vos_client2_nyt.h"

namespace zorva::rtc {

// `log`, `facility` and `shim` outlive the call; `*made` learns the manager.
inline std::function<std::unique_ptr<CallManager>(CallContext&)> scriptedMultipathCallManager(
    vos_script::LookupLog& log, ::transport::TransportFacility* facility,
    std::shared_ptr<::transport::PlatformShim> shim, CallManager** made) {
  return [&log, facility, shim = std::move(shim), made](CallContext& context) {
    CallManagerServices ms;
    ms.createController = [&log, facility, shim, &context](CallManager& m, CallVosController::TouchFunction,
                                                          CallVosController::TimedOutFunction f) {
      VosController::Hooks hooks;
      hooks.lookup = std::make_unique<vos_script::ScriptedLookup>(log, context.callSignals());
      VosMultipathEnvironment env;
      env.makeFactory = [facility, shim] { return makeVosNytFactory(facility, shim); };
      return makeCallVosController(context, m, std::move(f), std::move(hooks), VosClassicEnvironment{},
                                   std::move(env));
    };
    auto m = std::make_unique<CallManager>(context, std::move(ms));
    *made = m.get();
    return m;
  };
}

// The lookup's answer sending the call (`cid`, `uid`) to a multipath edge
// listening on loopback `port`.
inline signal::VocsEventData multipathEdgeAnswer(uint32_t cid, uint32_t uid, uint16_t port) {
  signal::VocsEventData answer;
  answer.cid = cid;
  answer.uid = uid;
  answer.cycleAnswers = 1;
  answer.clientKindFlag = true;
  answer.vosList = {vos_script::vosServer("127.0.0.1", port)};
  return answer;
}

}  // namespace zorva::rtc

#endif  // ZP_TESTS_RTC_SCRIPTED_MULTIPATH_CALL_H
