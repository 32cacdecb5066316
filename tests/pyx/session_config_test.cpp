#include "pyx/link/session_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/address.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "pyx/core/config_keys.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_config.h"

namespace zorva::pyx {
namespace {

constexpr int kRemotePriority = commons::kDefaultRemotePriority;

// A context-like parameter directory with every registered default, an empty
// global layer, and the main queue on the virtual clock.
class PyxSessionConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    xpal_kobj_rm(0, "/uw/pyx");
    PyxSessionConfig::resetDefaultPortsForTest();
    path_ = std::string("/uw/pyx/config/PyxContext-session-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    handle_ = xpal_kobj_open(0, path_.c_str(), XPAL_KOBJ_CREATE);
    ASSERT_GT(handle_, 0);
    config::registerMessagingDefaults(handle_, "");
    config::registerChannelDefaults(handle_);
    config::registerMessageDefaults(handle_);
    config_.protocolType = kPyxProtocolTcp;
    config_.heartbeatInterval = 30;
  }
  void TearDown() override {
    xpal_vclock_run_until_idle();
    xpal_kobj_close(handle_);
    xpal_kobj_rm(0, "/uw/pyx");
    xpal_vclock_run_until_idle();
    PyxSessionConfig::resetDefaultPortsForTest();
    xpal_main_put();
    xpal_vclock_disable();
  }

  std::unique_ptr<PyxSessionConfig> make() {
    return std::make_unique<PyxSessionConfig>(handle_, config_);
  }
  static void remote(const char* json) {
    ASSERT_EQ(0, commons::setGlobalParameters(json, kRemotePriority));
  }

  std::string path_;
  int64_t handle_ = 0;
  PyxConfig config_;
};

TEST_F(PyxSessionConfigTest, ConstructionClampsTheConfigRecord) {
  struct Case {
    int32_t heartbeat;
    uint32_t expected;
  };
  for (const Case c : {Case{0, 5}, Case{4, 5}, Case{5, 5}, Case{30, 30}, Case{1800, 1800},
                       Case{4000, 1800}, Case{-1, 1800}}) {
    config_.heartbeatInterval = c.heartbeat;
    EXPECT_EQ(c.expected, make()->getHeartbeatInterval()) << c.heartbeat;
  }
  struct Protocol {
    int32_t given;
    uint32_t stored;
  };
  for (const Protocol p : {Protocol{0, 0}, Protocol{1, 1}, Protocol{2, 0}, Protocol{-1, 0}}) {
    config_.protocolType = p.given;
    EXPECT_EQ(p.stored, make()->protocolType()) << p.given;
  }
  config_.multipath = true;
  auto sc = make();
  EXPECT_TRUE(sc->multipath());
  EXPECT_EQ(3u, sc->linkEnvs());
  EXPECT_TRUE(sc->isLinkEnv0Enabled());
  EXPECT_TRUE(sc->isLinkEnv1Enabled());
}

TEST_F(PyxSessionConfigTest, HeartbeatTakesLocalThenRemoteUnclamped) {
  auto sc = make();
  EXPECT_EQ(30u, sc->getHeartbeatInterval());
  ASSERT_TRUE(config::kHeartbeatInterval.write(handle_, 2));
  EXPECT_EQ(2u, sc->getHeartbeatInterval());
  remote(R"({"pyx.heartbeat_interval": 4000})");
  EXPECT_EQ(4000u, sc->getHeartbeatInterval());
  // A local 0 means "not set": the stored value stays.
  ASSERT_TRUE(config::kHeartbeatInterval.write(handle_, 0));
  remote(R"({"pyx.heartbeat_interval": "not a number"})");
  EXPECT_EQ(4000u, sc->getHeartbeatInterval());
  // A negative remote value counts as absent, not as a huge interval.
  remote(R"({"pyx.heartbeat_interval": -5})");
  EXPECT_EQ(4000u, sc->getHeartbeatInterval());
}

TEST_F(PyxSessionConfigTest, LocalLinkEnvsAreWatched) {
  auto sc = make();
  struct Step {
    int value;
    bool env0;
    bool env1;
  };
  // 0 and 4 are ignored; 1..3 select the environments.
  for (const Step s : {Step{0, true, true}, Step{2, false, true}, Step{4, false, true},
                       Step{1, true, false}, Step{3, true, true}}) {
    ASSERT_TRUE(commons::setParamInt(config::kLinkEnvs.key(), handle_, s.value));
    xpal_vclock_run_until_idle();
    EXPECT_EQ(s.env0, sc->isLinkEnv0Enabled()) << s.value;
    EXPECT_EQ(s.env1, sc->isLinkEnv1Enabled()) << s.value;
  }
}

TEST_F(PyxSessionConfigTest, RemoteLinkEnvsWinAndStay) {
  auto sc = make();
  remote(R"({"pyx.link_envs": 2})");
  EXPECT_FALSE(sc->isLinkEnv0Enabled());
  EXPECT_TRUE(sc->isLinkEnv1Enabled());
  EXPECT_EQ(2u, sc->linkEnvs());
  // Out of range: the environments stay as they were.
  remote(R"({"pyx.link_envs": 7})");
  EXPECT_FALSE(sc->isLinkEnv0Enabled());
  EXPECT_EQ(2u, sc->linkEnvs());
}

TEST_F(PyxSessionConfigTest, WatchEndsWithTheObject) {
  auto gone = make();
  auto survivor = make();
  gone.reset();
  ASSERT_TRUE(commons::setParamInt(config::kLinkEnvs.key(), handle_, 1));
  // Under ASan: no notification reaches the destroyed object; the live one
  // still follows the setting.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, survivor->linkEnvs());
}

TEST_F(PyxSessionConfigTest, LinkKindsAndDefaultPorts) {
  struct Case {
    const char* name;
    int32_t protocol;
    bool localEncryption;
    PyxLinkKind env0;
    uint16_t port0;
    PyxLinkKind env1;
    uint16_t port1;
  };
  const Case cases[] = {
      {"tcp with encryption", 1, true, kPyxLinkTls, 9136, kPyxLinkTls, 443},
      {"tcp without encryption", 1, false, kPyxLinkTcp, 9130, kPyxLinkTcp, 9131},
      {"universal", 0, true, kPyxLinkUniversal, 9120, kPyxLinkTls, 443},
      {"universal, plain tcp", 0, false, kPyxLinkUniversal, 9120, kPyxLinkTcp, 9131},
  };
  for (const Case& c : cases) {
    config_.protocolType = c.protocol;
    ASSERT_TRUE(config::kLinkEncryption.write(handle_, c.localEncryption));
    auto sc = make();
    EXPECT_EQ(c.env0, sc->getProtocolType()) << c.name;
    EXPECT_EQ(c.port0, sc->getDefaultTlsPort(0, sc->getProtocolType())) << c.name;
    EXPECT_EQ(c.env1, sc->getTcpLinkKind()) << c.name;
    EXPECT_EQ(c.port1, sc->getDefaultTlsPort(1, sc->getTcpLinkKind())) << c.name;
  }
  auto sc = make();
  EXPECT_EQ(9121, sc->getDefaultTlsPort(1, kPyxLinkUniversal));
  EXPECT_EQ(0, sc->getDefaultTlsPort(2, kPyxLinkTcp));
  EXPECT_EQ(0, sc->getDefaultTlsPort(0, 3));
}

TEST_F(PyxSessionConfigTest, RemoteValuesOverrideLinkSettings) {
  config_.protocolType = 0;
  ASSERT_TRUE(config::kLinkEncryption.write(handle_, false));
  auto sc = make();
  EXPECT_FALSE(sc->isLinkEncryption());
  remote(R"({"pyx.link_encryption": true, "pyx.protocol_type": 1})");
  EXPECT_TRUE(sc->isLinkEncryption());
  EXPECT_EQ(kPyxLinkTls, sc->getProtocolType());
  EXPECT_EQ(1u, sc->protocolType());
  remote(R"({"pyx.link_encryption": false})");
  EXPECT_EQ(kPyxLinkTcp, sc->getTcpLinkKind());
}

TEST_F(PyxSessionConfigTest, RemoteTlsPortReplacesTheEntryForTheProcess) {
  auto sc = make();
  EXPECT_EQ(443, sc->getDefaultTlsPort(1, kPyxLinkTls));
  remote(R"({"pyx.default_tls_port": 8443})");
  EXPECT_EQ(8443, sc->getDefaultTlsPort(1, kPyxLinkTls));
  EXPECT_EQ(9136, sc->getDefaultTlsPort(0, kPyxLinkTls)) << "only environment 1 follows it";
  // Gone from the layer: the replacement stays, for every client.
  xpal_kobj_rm(0, commons::kGlobalConfigPath);
  auto other = make();
  EXPECT_EQ(8443, other->getDefaultTlsPort(1, kPyxLinkTls));
  // A value that is no port is not taken.
  remote(R"({"pyx.default_tls_port": 70000})");
  EXPECT_EQ(8443, other->getDefaultTlsPort(1, kPyxLinkTls));
  remote(R"({"pyx.default_tls_port": 0})");
  EXPECT_EQ(8443, other->getDefaultTlsPort(1, kPyxLinkTls));
}

TEST_F(PyxSessionConfigTest, DesignatedAddresses) {
  auto sc = make();
  ip::sockaddr_t out{};
  out.v4.sin_family = AF_UNSPEC;
  EXPECT_FALSE(sc->getLinkAddress(0, out));

  struct Case {
    const char* name;
    uint8_t env;
    const char* key;
    commons::HostPort value;
    bool used;
  };
  const Case cases[] = {
      {"port 0", 0, "pyx.link_address0", {"127.0.0.1", 0}, false},
      {"empty host", 0, "pyx.link_address0", {"", 9130}, false},
      {"not an address", 0, "pyx.link_address0", {"edge.invalid", 9130}, false},
      {"port too large", 0, "pyx.link_address0", {"127.0.0.1", 70000}, false},
      {"ipv4", 0, "pyx.link_address0", {"127.0.0.1", 9130}, true},
      {"ipv6 on env 1", 1, "pyx.link_address1", {"::1", 443}, true},
      {"any other index reads env 1", 5, "pyx.link_address1", {"127.0.0.2", 7}, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(commons::setParamStringIntPair(c.key, handle_, c.value));
    ip::sockaddr_t addr{};
    addr.v4.sin_family = AF_UNSPEC;
    EXPECT_EQ(c.used, sc->getLinkAddress(c.env, addr)) << c.name;
    if (c.used) {
      EXPECT_EQ(ip::parseAddress(c.value.host, static_cast<uint16_t>(c.value.port)).v6.sin6_port,
                addr.v6.sin6_port)
          << c.name;
      EXPECT_EQ(c.value.host, ip::socketAddressToString(addr)) << c.name;
    } else {
      EXPECT_EQ(AF_UNSPEC, addr.v4.sin_family) << c.name << ": left untouched";
    }
    ASSERT_TRUE(commons::setParamStringIntPair(c.key, handle_, {"", 0}));
  }
}

TEST_F(PyxSessionConfigTest, SyncDecouplingAndTdsFetch) {
  auto sc = make();
  EXPECT_TRUE(sc->isSyncDecoupled());
  EXPECT_TRUE(sc->isFetchTdsWhenLogin());
  ASSERT_TRUE(config::kDecoupleSync.write(handle_, false));
  ASSERT_TRUE(config::kFetchTdsWhenLogin.write(handle_, false));
  EXPECT_FALSE(sc->isSyncDecoupled());
  EXPECT_FALSE(sc->isFetchTdsWhenLogin());
  remote(R"({"pyx.decouple_sync": true, "pyx.fetch_tds_when_login": true})");
  EXPECT_TRUE(sc->isSyncDecoupled());
  EXPECT_TRUE(sc->isFetchTdsWhenLogin());
  // Remote values of another type are absent.
  remote(R"({"pyx.decouple_sync": 0, "pyx.fetch_tds_when_login": "false"})");
  EXPECT_FALSE(sc->isSyncDecoupled());
  EXPECT_FALSE(sc->isFetchTdsWhenLogin());
}

}  // namespace
}  // namespace zorva::pyx
