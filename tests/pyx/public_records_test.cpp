// The public records are part of the binary interface: applications built
// against one release pass them to another. Each header must also compile on
// its own, so this unit includes them before anything else.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "zorva/pyx_config.h"
#include "zorva/pyx_error_codes.h"
#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {
namespace {

static_assert(std::is_standard_layout_v<PyxConfig>);
static_assert(offsetof(PyxConfig, appId) == 0);
static_assert(offsetof(PyxConfig, userId) == 8);
static_assert(offsetof(PyxConfig, areaCode) == 16);
static_assert(offsetof(PyxConfig, protocolType) == 20);
static_assert(offsetof(PyxConfig, presenceTimeout) == 24);
static_assert(offsetof(PyxConfig, heartbeatInterval) == 28);
static_assert(offsetof(PyxConfig, context) == 32);
static_assert(offsetof(PyxConfig, useStringUserId) == 40);
static_assert(offsetof(PyxConfig, multipath) == 41);
static_assert(offsetof(PyxConfig, eventHandler) == 48);
static_assert(offsetof(PyxConfig, logConfig) == 56);
static_assert(offsetof(PyxConfig, proxyConfig) == 72);
static_assert(offsetof(PyxConfig, encryptionConfig) == 112);
static_assert(offsetof(PyxConfig, privateConfig) == 160);
static_assert(offsetof(PyxLogConfig, fileSizeInKB) == 8);
static_assert(offsetof(PyxLogConfig, level) == 12);
static_assert(offsetof(PyxProxyConfig, server) == 8);
static_assert(offsetof(PyxProxyConfig, port) == 16);
static_assert(offsetof(PyxProxyConfig, account) == 24);
static_assert(offsetof(PyxProxyConfig, password) == 32);
static_assert(offsetof(PyxEncryptionConfig, encryptionKey) == 8);
static_assert(offsetof(PyxEncryptionConfig, encryptionSalt) == 16);
static_assert(offsetof(PyxPrivateConfig, accessPointHosts) == 8);
static_assert(offsetof(PyxPrivateConfig, accessPointHostsCount) == 16);

static_assert(std::is_standard_layout_v<PyxLinkStateEvent>);
static_assert(offsetof(PyxLinkStateEvent, reason) == 24);
static_assert(offsetof(PyxLinkStateEvent, isResumed) == 64);
static_assert(offsetof(PyxLinkStateEvent, timestamp) == 72);
static_assert(sizeof(PyxMessageEvent) == 64);
static_assert(offsetof(PyxPresenceEvent, interval) == 40);
static_assert(offsetof(PyxPresenceEvent, snapshot) == 104);
static_assert(offsetof(PyxStorageEvent, data) == 24);
static_assert(sizeof(PyxChannelType) == 4 && sizeof(PyxErrorCode) == 4);

TEST(PyxPublicRecordsTest, AValueInitialisedConfigIsAllZero) {
  // Applications may start from PyxConfig{} and set what they need: every
  // byte of the fields starts at zero, null or false.
  PyxConfig config{};
  EXPECT_EQ(nullptr, config.appId);
  EXPECT_EQ(nullptr, config.eventHandler);
  EXPECT_EQ(kPyxProtocolUdp, config.protocolType);
  EXPECT_EQ(kPyxEncryptionNone, config.encryptionConfig.encryptionMode);
  const uint8_t zeros[32] = {};
  EXPECT_EQ(0, std::memcmp(zeros, config.encryptionConfig.encryptionSalt, sizeof zeros));
  EXPECT_EQ(0u, config.privateConfig.accessPointHostsCount);
}

// An application overrides only what it needs; every other operation is a
// harmless no-op when the library calls it.
class OnlyPublish : public IPyxEventHandler {
 public:
  void onPublishResult(uint64_t requestId, int32_t errorCode) override {
    lastId = requestId;
    lastCode = errorCode;
  }
  uint64_t lastId = 0;
  int32_t lastCode = 1;
};

TEST(PyxPublicRecordsTest, HandlerDefaultsDoNothing) {
  OnlyPublish app;
  IPyxEventHandler& handler = app;
  handler.onLoginResult(2, kPyxErrLoginTimeout);
  handler.onGetLocksResult(3, "c", kPyxChannelMessage, nullptr, 0, kPyxOk);
  handler.onWhoNowResult(4, nullptr, 17, nullptr, kPyxOk);
  EXPECT_EQ(0u, app.lastId);
  handler.onPublishResult(5, kPyxErrPublishTimeout);
  EXPECT_EQ(5u, app.lastId);
  EXPECT_EQ(-11026, app.lastCode);
}

}  // namespace
}  // namespace zorva::pyx
