#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "call_param_store.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_parameter.h"
#include "rtc/call/engine_call_context.h"
#include "rtc/params/call_params.h"
#include "service/engine_environment.h"
#include "service/rtc_context.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

// The engine environment of one connection: its store, and the call
// management's call context factory.
class EngineCallEnvironment : public IEngineEnvironment {
 public:
  explicit EngineCallEnvironment(uint32_t connectionId) : connectionId_(connectionId) {
    writeGeneralParameterDefaults(store_.handle());
    writeAudioParameterDefaults(store_.handle());
    writeVideoParameterDefaults(store_.handle());
    writeNetworkParameterDefaults(store_.handle());
    id_ = std::make_shared<ParameterVfsId>();
    id_->id = store_.handle();
    ParameterVfsIdManager::instance().add(connConfigPath(connectionId), id_);
    setEngineEnvironment(this);
  }
  ~EngineCallEnvironment() override {
    setEngineEnvironment(nullptr);
    ParameterVfsIdManager::instance().remove(connConfigPath(connectionId_));
  }
  std::shared_ptr<ParameterVfsId> getVfsId(uint32_t connectionId) override {
    return connectionId == connectionId_ ? id_ : nullptr;
  }
  std::string workingDirectory() override { return {}; }
  std::shared_ptr<base::NetworkMonitor> networkMonitor() override { return nullptr; }
  void setReportType(int) override {}
  int publicProxyType() override { return 0; }
  std::unique_ptr<IEngineCallContext> createCallContext(RtcContext& context) override {
    return createEngineCallContext(context);
  }
  std::string errorDescription(int) override { return {}; }
  commons::IDiagSvr* diagService() override { return nullptr; }

  const testing::CallParamStore& store() const { return store_; }

 private:
  uint32_t connectionId_;
  testing::CallParamStore store_;
  std::shared_ptr<ParameterVfsId> id_;
};

TEST(CallContext, EngineContextCreatesAndDestroysItsCallContext) {
  xpal_vclock_enable(5000, 1700000000000);
  {
    EngineCallEnvironment env(11);
    auto engine = std::make_unique<RtcContext>(EventHandlerConfiguration{}, 11);
    engine->initialize();
    auto* call = dynamic_cast<CallContext*>(engine->getCallContext());
    ASSERT_NE(nullptr, call);
    EXPECT_STREQ("[CONN-11]", call->getLogTag());
    EXPECT_EQ(engine.get(), call->getRtcContext());
    EXPECT_EQ(env.store().handle(), call->getCallParameters().storeHandle());

    protocol::CmdJoinChannel refused;
    refused.channelName = "room";
    EXPECT_EQ(-101, call->joinChannel(refused));

    protocol::CmdJoinChannel cmd;
    cmd.token = "t";
    cmd.channelName = "room";
    cmd.userAccount = "9";
    ASSERT_EQ(0, call->joinChannel(cmd));
    EXPECT_EQ(CallState::IN_CALL, call->callState());
    EXPECT_EQ(9u, call->getLocalUid());
    EXPECT_EQ("room", engine->getCallContext()->channelName());
    // The engine context goes during the call: the call is left first.
    engine.reset();
  }
  xpal_vclock_disable();
}

}  // namespace
}  // namespace zorva::rtc
