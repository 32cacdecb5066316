// The call context a connection's engine context creates: wired to the
// connection's parameter store and event forwarder, the service
// environment's pre-allocation manager and the service object's user-account
// client. The engine environment's createCallContext hands this out.
//
// Threading: main queue.
#ifndef ZP_RTC_CALL_ENGINE_CALL_CONTEXT_H
#define ZP_RTC_CALL_ENGINE_CALL_CONTEXT_H

#include <functional>
#include <memory>

#include "service/engine_call_context.h"

namespace zorva::rtc {

class RtcContext;
struct CallContextServices;

std::unique_ptr<IEngineCallContext> createEngineCallContext(RtcContext& context);
// The same call context with some of its services replaced before it is
// made (an embedding that reaches its access points and media edges its own
// way); `customize` runs once, on the main queue.
std::unique_ptr<IEngineCallContext> createEngineCallContext(
    RtcContext& context, const std::function<void(CallContextServices&)>& customize);

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_ENGINE_CALL_CONTEXT_H
