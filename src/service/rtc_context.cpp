/*
 * Ties one connection to its parameter store, call context and event forwarder, and filters
 * parameter documents on their way to that store. Construction looks up the store and builds the
 * forwarder; initialize then creates the call context and has the forwarder connect to its
 * signals. Remote text enters through setParametersByTds, is parsed there and continues through
 * onSetParameters. Without a store the handle is 0, and calls carry on with that value.
 */
#include "service/rtc_context.h"

#include <string>

#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "service/engine_call_context.h"
#include "service/engine_environment.h"
#include "tracer/api_logger.h"
#include "tracer/api_param_hiding.h"

namespace zorva::rtc {

namespace {

// Priority of every parameter document the context applies.
constexpr int kParameterFlags = 50;

// The descriptor of the traced remote-configuration call.
constexpr int32_t kEngineApiClass = 1;
constexpr int32_t kSetParametersByTdsApi = 269;
constexpr const char* kSetParametersByTdsSignature =
    "int zorva::rtc::RtcContext::setParametersByTds(const char *, int, bool)";

}  // namespace

RtcContext::RtcContext(const EventHandlerConfiguration& configuration, uint32_t connectionId)
    : connectionId_(connectionId) {
  if (IEngineEnvironment* env = getEngineEnvironment()) vfsId_ = env->getVfsId(connectionId);
  if (!vfsId_ || vfsId_->id <= 0) {
    base::log(base::kLogError, "[RtcContext] failed to get vfs id. connectionId:%d",
              static_cast<int>(connectionId));
  }
  // Built last because it receives a reference to this object: the store lookup is done by then,
  // while the call context stays null until initialize.
  eventHandler_ = std::make_unique<EngineEventHandler>(*this, configuration);
}

RtcContext::~RtcContext() {
  // The explicit resets fix the order: the store goes first, whereas implicit member destruction
  // would drop it after the forwarder and the call context.
  vfsId_.reset();
  eventHandler_.reset();
  callContext_.reset();
}

int64_t RtcContext::vfsId() const { return vfsId_ ? vfsId_->id : 0; }

void RtcContext::initialize() {
  IEngineEnvironment* env = getEngineEnvironment();
  const std::string directory = env ? env->workingDirectory() : std::string();
  // Dropped before a new one is requested, so the old and new call contexts never overlap here;
  // without an environment none remains.
  callContext_.reset();
  if (env) callContext_ = env->createCallContext(*this);
  if (callContext_) callContext_->loadConfigFile(directory);
  eventHandler_->connectCallSignals();
  const int reportType = commons::readParamInt("rtc.report_type", vfsId());
  if (env) env->setReportType(reportType);
}

void RtcContext::release() { callContext_.reset(); }

int RtcContext::onSetParameters(const commons::JsonValue& document, int flags) {
  base::log(base::kLogInfo, "[RtcContext] %s %s", "onSetParameters",
            tracer::maskSecretParams(document.toString()).c_str());
  const RemoteParameterRefusal refused = remoteParameterRefusal();
  // Filtering applies from priority 50 upwards and needs an installed refusal predicate: flags 49
  // passes the document on whole, 50 has each name checked. A non-object is passed on too, so that
  // setParameters supplies the error code.
  if (flags < kParameterFlags || refused == nullptr || !document.isObject()) {
    return commons::ConfigUtil::setParameters(vfsId(), document, flags, true);
  }
  // Remote data may not switch a security measure off or move files: such
  // members are dropped, the rest applied.
  commons::JsonValue allowed;
  allowed.setObject();
  for (commons::JsonValue member = document.children(); member.isValid();
       member = member.next()) {
    const char* name = member.rawString();
    if (name != nullptr && refused(name)) {
      base::log(base::kLogWarning, "[RtcContext] remote parameter %s refused", name);
      continue;
    }
    allowed.setValue(name != nullptr ? name : "", member);
  }
  return commons::ConfigUtil::setParameters(vfsId(), allowed, flags, true);
}

int RtcContext::setParametersByTds(const char* text, int /*unused*/, bool traced) {
  const char* parameters = text != nullptr ? text : "";
  if (traced) {
    const std::string callId = callContext_ ? callContext_->callId() : std::string();
    // Opened and closed at once: the call is logged and counted, not timed.
    tracer::ApiLogger logger(kSetParametersByTdsSignature, 0, 0, callId.c_str(), this,
                             kEngineApiClass, kSetParametersByTdsApi, parameters);
  }
  commons::JsonValue document;
  document.parse(parameters);
  return onSetParameters(document, kParameterFlags);
}

}  // namespace zorva::rtc
