#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/proxy_manager/proxy_interfaces.h"
#include "transport/proxy_manager/uct_connector.h"
#include "transport/transport_facility.h"
#include "transport_test_support.h"

namespace transport::testing {
namespace {

struct BridgeLog {
  int requests = 0;
  int released = 0;
  std::function<void(const FallbackApAnswer&)> onAnswer;
};

class FakeFallbackLink : public IFallbackApLink {
 public:
  explicit FakeFallbackLink(BridgeLog& log) : log_(log) {}
  ~FakeFallbackLink() override { ++log_.released; }
  void SendServerRequest(uint32_t, const std::string&, const std::string&, const std::string&,
                         const std::string&) override {
    ++log_.requests;
  }
  bool HasDomainChecker() const override { return false; }
  bool IsDomainReady(const std::string&) override { return true; }
  void QueryDomain(const std::string&) override {}
  void WaitDomainReady(std::function<void(const std::string&)>) override {}

 private:
  BridgeLog& log_;
};

class FakeBridge : public IAccessPointBridge {
 public:
  void ReleaseClient(zorva::ap::IAccessPointClient*) override { ++log.released; }
  std::unique_ptr<IFallbackApLink> OpenFallbackLink(
      zorva::ap::IAccessPointClient*, std::function<void(const FallbackApAnswer&)> f) override {
    log.onAnswer = std::move(f);
    return std::make_unique<FakeFallbackLink>(log);
  }
  BridgeLog log;
};

class AutoFallbackConnectorTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    onMain([&] {
      facility_ = std::make_unique<TransportFacility>(shim_);
      facility_->SetAccessPointBridge(bridge_);
    });
  }
  void cleanup() override {
    connector_.reset();
    facility_.reset();
  }
  // The client is opaque to the transport layer; the fake bridge never
  // touches it.
  zorva::ap::IAccessPointClient* client() {
    return reinterpret_cast<zorva::ap::IAccessPointClient*>(&clientToken_);
  }

  int clientToken_ = 0;
  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::unique_ptr<TransportFacility> facility_;
  std::unique_ptr<UctConnector> connector_;
};

TEST_F(AutoFallbackConnectorTest, RequestsServersAndUsesEachAddressOnceOnProbePort) {
  onMain([&] {
    UctConnectorOptions options;
    options.probePort = 5999;
    connector_ = std::make_unique<UctConnector>(facility_.get(), client(), options);
    EXPECT_EQ(bridge_->log.requests, 1);
    FallbackApAnswer answer;
    answer.entries = {{"127.0.0.1", 4000}, {"127.0.0.1", 4001}, {"", 9}};
    bridge_->log.onAnswer(answer);
    ASSERT_EQ(connector_->ServersForTest().size(), 1u);
    EXPECT_EQ(ip::addressToString(connector_->ServersForTest()[0]), "127.0.0.1:5999");
    EXPECT_TRUE(shim_->logger().contains("[uct/u] ap"));
  });
}

TEST_F(AutoFallbackConnectorTest, FailedOrEmptyAnswersOnlyLog) {
  onMain([&] {
    connector_ = std::make_unique<UctConnector>(facility_.get(), client());
    FallbackApAnswer failed;
    failed.apCode = 9;
    failed.entries = {{"127.0.0.1", 1}};
    bridge_->log.onAnswer(failed);
    bridge_->log.onAnswer(FallbackApAnswer());
    EXPECT_TRUE(connector_->ServersForTest().empty());
    EXPECT_EQ(shim_->logger().levelOf("[uct] ap failed with code 9"), 2);
    EXPECT_EQ(shim_->logger().levelOf("[uct] ap return with no address"), 2);
    connector_.reset();
    EXPECT_EQ(bridge_->log.released, 1);
  });
}

TEST_F(AutoFallbackConnectorTest, PreferredAnswerReplacesAndLocksOutUnmarked) {
  onMain([&] {
    connector_ = std::make_unique<UctConnector>(facility_.get(), client());
    FallbackApAnswer plain;
    plain.preferred = false;
    plain.entries = {{"127.0.0.2", 1}};
    bridge_->log.onAnswer(plain);
    FallbackApAnswer preferred;
    preferred.entries = {{"127.0.0.3", 1}};
    bridge_->log.onAnswer(preferred);
    bridge_->log.onAnswer(plain);
    ASSERT_EQ(connector_->ServersForTest().size(), 1u);
    EXPECT_EQ(ip::addressToString(connector_->ServersForTest()[0]), "127.0.0.3:5888");
  });
}

TEST_F(AutoFallbackConnectorTest, WithoutBridgeTheClientIsDiscarded) {
  onMain([&] {
    facility_->SetAccessPointBridge(nullptr);
    connector_ = std::make_unique<UctConnector>(facility_.get(), client());
    EXPECT_TRUE(shim_->logger().contains("without a bridge"));
  });
}

}  // namespace
}  // namespace transport::testing
