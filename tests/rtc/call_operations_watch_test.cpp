/*
 * Drives a real CallContext through its parameter store instead of through its methods. The
 * fixture creates the store for one connection id, gives its handle to the context, and registers
 * with the service a connection that wraps this context. A test then writes a key as text, lets
 * the virtual clock run until idle, and looks for the effect in the context, the network double or
 * the debug signal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "call_operations_doubles.h"
#include "connection_doubles.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

struct WatchNoTimer : CallTimer {};

// The connection's own parameter directory and watch, with a real call
// context behind the connection: a write to a watched key runs the call's
// operation.
class CallOperationsWatch : public ::testing::Test {
 protected:
  static constexpr int kConnectionId = 4200;

  // The order follows the dependencies: the store has to exist before the context, because its
  // handle goes into the services, and the doubles have to be installed before those services are
  // moved into the context. Registration comes last, when the connection has a finished context
  // behind it.
  void SetUp() override {
    xpal_vclock_enable(5000, 1700000000000);
    service_ = service::ZorvaService::acquire();
    ASSERT_NE(service_, nullptr);
    setConnectionProcessServices(&process_);
    vfs_ = connection::parameterVfsIdManager().createVfsId(kConnectionId);
    ASSERT_TRUE(vfs_);
    CallContextServices s;
    s.connectionId = kConnectionId;
    s.parameterStore = vfs_->id;
    s.createTimer = [](std::function<void()>, uint32_t) { return std::make_unique<WatchNoTimer>(); };
    doubles_.install(s);
    context_ = std::make_unique<CallContext>(std::move(s));
    connection_ = std::make_unique<testing::CallOnlyServiceConnection>(kConnectionId, context_.get());
    ASSERT_EQ(0, service_->registerConnection(kConnectionId, connection_.get()));
  }
  // The connection holds a bare pointer to the context, so it is unregistered while the context is
  // still alive. Work left on the virtual clock is run before the service is released.
  void TearDown() override {
    service_->unregisterConnection(kConnectionId);
    context_.reset();
    vfs_.reset();
    connection::parameterVfsIdManager().removeVfsId(kConnectionId);
    setConnectionProcessServices(nullptr);
    xpal_vclock_run_until_idle();
    service::ZorvaService::releaseService();
    xpal_vclock_disable();
  }
  // A failed ASSERT leaves only this helper, not the calling test.
  void write(const std::string& key, const std::string& text) {
    ASSERT_GE(xpal_value_set_string(vfs_->id, key.c_str(), 50, text.c_str()), 0) << key;
    xpal_vclock_run_until_idle();
  }

  testing::ConnectionCallLog log_;
  testing::RecordingProcessServices process_{log_};
  testing::CallOperationDoubles doubles_;
  service::ZorvaService* service_ = nullptr;
  std::shared_ptr<connection::VfsId> vfs_;
  std::unique_ptr<CallContext> context_;
  std::unique_ptr<testing::CallOnlyServiceConnection> connection_;
};

TEST_F(CallOperationsWatch, WatchedKeysRunTheCallOperations) {
  std::vector<DebugCommand> commands;
  base::SignalReceiver r;
  context_->callSignals().debugCommand.connect(&r,
                                               [&](const DebugCommand& c) { commands.push_back(c); });
  write("rtc.client_role", "1");
  EXPECT_EQ(1, context_->clientRole());
  write("rtc.channel_profile", "1");
  EXPECT_EQ(1, context_->channelProfile());
  write("rtc.udp_port_range", "[5000,6000]");
  EXPECT_EQ(1u, doubles_.network.policies.size());
  // Both writes arrive on the one debug signal in write order: entry 0 carries the JSON document's
  // own command, and entry 1 is made from the plain boolean, true becoming the action "start".
  write("rtc.debug.command", R"({"command":"dump.x","uuid":"u","parameters":{"k":"w"}})");
  write("che.audio.apm_dump", "true");
  ASSERT_EQ(2u, commands.size());
  EXPECT_EQ("dump.x", commands[0].command);
  EXPECT_EQ("w", commands[0].parameters.at("k"));
  EXPECT_EQ("start", commands[1].parameters.at("action"));
  write("rtc.local_ap_list", R"(["127.0.0.3"])");
  EXPECT_EQ((std::vector<std::string>{"127.0.0.3"}), context_->apServerConfig().entryList);
}

}  // namespace
}  // namespace zorva::rtc
