// The request client against a fake access point on the shared packet
// server, over real loopback UDP, TCP and TLS through the transport facility.
// Network I/O runs in real time; the client's timers on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ap/access_point_client.h"
#include "ap/access_point_manager.h"
#include "ap/access_point_transport_manager.h"
#include "ap/ap_transport_creator.h"
#include "ap/transport_facility_view.h"
#include "ap_client_fakes.h"
#include "ap_loopback_support.h"
#include "ap_test_support.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "fakes/packet_server.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "transport/engine_platform.h"
#include "transport/platform_shim.h"
#include "transport/stream_transport.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using testing::FakeIpstack;
using testing::LibraryLogCapture;
using testing::RecordingVisitor;
using zorva::testing::PacketServer;
using zorva::testing::testPki;
using zorva::testing::waitFor;

constexpr uint32_t kLoopbackService = 5;
// 127.0.0.1 as the access point reports it.
const std::string kLoopbackWan("\x7f\x00\x00\x01", 4);

using LoopbackShim = testing::LoopbackApShim;

// The scripted answer to every inner request of one inner uri.
struct FakeApAnswer {
  uint32_t serviceId = kLoopbackService;
  uint32_t code = 0;
  std::string wanIp = kLoopbackWan;
  ApDetailMap detail;
  uint16_t innerUri = kUniLbsResponseUri;
  std::string innerBody = "servers";
  std::chrono::milliseconds delay{0};
  bool silent = false;
};

// An access point on the packet server: it reads the request packet (service
// 0, uri 88) and answers each inner request with the script of its uri.
class FakeAccessPoint {
 public:
  explicit FakeAccessPoint(PacketServer::Options options = {}) : server_(std::move(options)) {
    server_.setHandler(kApService, kApRequestUri, [this](const PacketServer::Packet& p) {
      std::vector<PacketServer::Reply> replies;
      ::commons::unpacker up(p.frame.data(), p.frame.size());
      uint16_t service = 0;
      uint16_t uri = 0;
      AccessPointRequestPacket request;
      if (!up.readHeader(service, uri)) return replies;
      request.unmarshall(up);
      if (!up.ok()) return replies;
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      for (const ApInnerMessage& inner : request.requests) {
        const auto it = script_.find(inner.uri);
        if (it == script_.end() || it->second.silent) continue;
        const FakeApAnswer& a = it->second;
        AccessPointResponsePacket response;
        response.opid = request.opid;
        response.serviceId = a.serviceId;
        response.code = a.code;
        response.wanIp = a.wanIp;
        response.detail = a.detail;
        response.response = ApInnerMessage{a.innerUri, a.innerBody};
        replies.push_back(PacketServer::Reply{testing::packedBytes(response), a.delay});
      }
      return replies;
    });
  }

  void script(uint16_t innerUri, FakeApAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_[innerUri] = std::move(answer);
  }
  std::vector<AccessPointRequestPacket> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  PacketServer& server() { return server_; }

 private:
  mutable std::mutex mutex_;
  std::map<uint16_t, FakeApAnswer> script_;
  std::vector<AccessPointRequestPacket> requests_;
  PacketServer server_;
};

class AccessPointLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    zorva::testing::trustTestRoot();
    onMain([&] {
      engine_ = std::make_unique<commons::IoEngine>();
      shim_ = std::make_shared<LoopbackShim>(*engine_);
      facility_ = std::make_unique<transport::TransportFacility>(shim_);
      view_ = std::make_unique<TransportFacilityApView>(facility_.get());
      // Access points are checked against this name unless told another.
      creator_ = std::make_unique<ApTransportCreatorImpl>(makeQueueTimerFactory(), view_.get(),
                                                          "server.test");
      manager_ = std::make_unique<AccessPointManager>(creator_.get(), ApManagerConfig{});
    });
  }
  void TearDown() override {
    onMain([&] {
      client_.reset();
      manager_.reset();
      creator_.reset();
      view_.reset();
      facility_.reset();
    });
    xpal_vclock_run_until_idle();
    onMain([&] {
      shim_.reset();
      engine_.reset();
    });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }
  bool waitOnMain(const std::function<bool()>& pred) {
    return waitFor([&] {
      bool result = false;
      onMain([&] { result = pred(); });
      return result;
    });
  }

  // A client of link type `linkType` whose one attempt opens one transport
  // of the family `tcp` names, towards the servers of `kind` at `port`.
  void start(int linkType, bool tcp, int kind, uint16_t port,
             const std::string& host = "127.0.0.1") {
    onMain([&] {
      manager_->SetLinkType(linkType);
      manager_->AddBase({host}, {port}, kind);
      ipstack_.stack = ip::isIpv6Address(host) ? kIpStackV6 : kIpStackV4;
      client_ = manager_->CreateClient(&visitor_, &ipstack_, "app.test", "sid-7", 0);
      client_->SetCustomRequestPolicy(100, tcp ? 0 : 1, tcp ? 1 : 0, tcp ? 0 : 1, tcp ? 1 : 0);
      UniLbsRequest lbs;
      lbs.serviceIds = {kLoopbackService};
      lbs.token = "app.test";
      lbs.channelName = "report_lbs_1";
      const std::vector<uint8_t> body = testing::packedBytes(lbs);
      client_->SendRequest(kUniLbsRequestUri, kLoopbackService,
                           std::string(body.begin(), body.end()), "", "", -1);
    });
  }

  size_t answers() {
    size_t n = 0;
    onMain([&] { n = visitor_.packets.size(); });
    return n;
  }

  LibraryLogCapture logs_;
  std::unique_ptr<commons::IoEngine> engine_;
  std::shared_ptr<LoopbackShim> shim_;
  std::unique_ptr<transport::TransportFacility> facility_;
  std::unique_ptr<TransportFacilityApView> view_;
  std::unique_ptr<ApTransportCreatorImpl> creator_;
  std::unique_ptr<AccessPointManager> manager_;
  FakeIpstack ipstack_;
  RecordingVisitor visitor_;
  ApClientPtr client_;
};

TEST_F(AccessPointLoopbackTest, RequestAndAnswerOverEachTransport) {
  struct Case {
    const char* name;
    int linkType;
    bool tcp;
    int kind;
    bool tls;
    bool ipv6;
  };
  for (const Case& c : {Case{"udp", 0, false, kApServerDefault, false, false},
                        Case{"tcp", 0, true, kApServerDefault, false, false},
                        Case{"tls", 2, true, kApServerTls, true, false},
                        Case{"udp over ipv6", 0, false, kApServerDefault, false, true},
                        Case{"tls over ipv6", 2, true, kApServerTls, true, true}}) {
    SCOPED_TRACE(c.name);
    PacketServer::Options options;
    if (c.tls) options.tcp_layer = zorva::testing::tlsServerLayer(testPki().leaf);
    if (c.ipv6) options.family = AF_INET6;
    FakeAccessPoint ap(std::move(options));
    FakeApAnswer answer;
    answer.detail = {{kApDomainDetailKey, ap.server().host()}};
    ap.script(kUniLbsRequestUri, answer);
    start(c.linkType, c.tcp, c.kind, c.tcp ? ap.server().tcpPort() : ap.server().udpPort(),
          ap.server().host());
    ASSERT_TRUE(waitOnMain([&] { return visitor_.packets.size() == 1; }));

    const auto requests = ap.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("app.test", requests[0].appId);
    EXPECT_EQ("sid-7", requests[0].sid);
    ASSERT_EQ(1u, requests[0].requests.size());
    EXPECT_EQ(kUniLbsRequestUri, requests[0].requests[0].uri);
    onMain([&] {
      const AccessPointGenericResponse& r = visitor_.packets[0];
      EXPECT_EQ(kLoopbackService, r.serviceId);
      EXPECT_EQ("127.0.0.1", r.wanIp);
      EXPECT_EQ("servers", r.body);
      EXPECT_EQ(ap.server().host(), r.apDomain);
      EXPECT_TRUE(r.isKnownApDomain);
      EXPECT_TRUE(static_cast<AccessPointClient*>(client_.get())->finishedForTest());
      client_.reset();
      manager_->ClearServerLists();
      visitor_ = RecordingVisitor{};
    });
  }
}

TEST_F(AccessPointLoopbackTest, RetryLaterThenTerminatedFromTheAccessPoint) {
  FakeAccessPoint ap;
  FakeApAnswer retry;
  retry.code = 1010105;
  ap.script(kUniLbsRequestUri, retry);
  start(0, false, kApServerDefault, ap.server().udpPort());
  ASSERT_TRUE(waitFor([&] { return logs_.count("1010105, retry later") == 1; }));
  EXPECT_EQ(0u, answers());

  FakeApAnswer terminated;
  terminated.code = 1010101;
  ap.script(kUniLbsRequestUri, terminated);
  xpal_vclock_advance(2000);  // the next attempt
  ASSERT_TRUE(waitOnMain([&] { return visitor_.packets.size() == 1; }));
  onMain([&] {
    EXPECT_EQ(101u, visitor_.packets[0].errorServiceType);
    EXPECT_EQ(101u, visitor_.packets[0].errorCode);
  });
  EXPECT_EQ(2u, ap.requests().size());
}

TEST_F(AccessPointLoopbackTest, SilentAccessPointIsReportedAfterTwoSeconds) {
  FakeAccessPoint ap;
  FakeApAnswer silent;
  silent.silent = true;
  ap.script(kUniLbsRequestUri, silent);
  start(0, true, kApServerDefault, ap.server().tcpPort());
  ASSERT_TRUE(waitFor([&] { return ap.requests().size() == 1; }));
  xpal_vclock_advance(2199);
  onMain([&] { EXPECT_TRUE(visitor_.waiting.empty()); });
  xpal_vclock_advance(1);
  onMain([&] {
    ASSERT_EQ(1u, visitor_.waiting.size());
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1:" + std::to_string(ap.server().tcpPort())},
              visitor_.waiting[0]);
  });
}

TEST_F(AccessPointLoopbackTest, AccessPointWithTheWrongNameIsRefused) {
  PacketServer::Options options;
  options.tcp_layer = zorva::testing::tlsServerLayer(testPki().wrongHostLeaf);
  FakeAccessPoint ap(std::move(options));
  ap.script(kUniLbsRequestUri, FakeApAnswer{});
  start(2, true, kApServerTls, ap.server().tcpPort());
  ASSERT_TRUE(waitOnMain([&] { return visitor_.certFailures.size() == 1; }));
  onMain([&] {
    EXPECT_EQ(static_cast<int>(transport::kHostnameMismatch), visitor_.certFailures[0].second);
    EXPECT_TRUE(visitor_.packets.empty());
  });
  EXPECT_TRUE(ap.requests().empty());
}

TEST_F(AccessPointLoopbackTest, LongConnectionRequestsReachTheAccessPoint) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    FakeAccessPoint ap;
    ap.script(kUniLbsRequestUri, FakeApAnswer{});
    onMain([&] { manager_->SetLongConnection(true); });
    start(0, tcp, kApServerDefault, tcp ? ap.server().tcpPort() : ap.server().udpPort(),
          ap.server().host());
    ASSERT_TRUE(waitOnMain([&] { return visitor_.packets.size() == 1; }));
    EXPECT_EQ(1u, ap.requests().size());
    onMain([&] {
      EXPECT_TRUE(client_->IsLongConnection());
      EXPECT_TRUE(visitor_.packets[0].isLongConnection);
      EXPECT_EQ("servers", visitor_.packets[0].body);
      // Only universal-transport links are kept; these go after the answer.
      EXPECT_EQ(0u, manager_->transportManager()->transportCountForTest());
      client_.reset();
      manager_->ClearServerLists();
      visitor_ = RecordingVisitor{};
    });
  }
}

}  // namespace
}  // namespace zorva::ap
