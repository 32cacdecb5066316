// Logins that cannot succeed are still answered: the session over a real
// access-point stack logs in to servers on loopback that never let it in (an
// edge whose certificate is refused, an edge that is not there, an access
// point at a port where nothing answers). The login backoff runs its course
// on the virtual clock; when it reaches its longest step the service is
// SUSPENDED and the login is answered with the login timeout, once, while
// the retries go on.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "ap/ap_protocol.h"
#include "commons/crypto/root_certs.h"
#include "fakes/fake_edge.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/service_log_capture.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/pyx_session.h"
#include "session_test_support.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace login_always_answered {
namespace {

using testing::NullBinding;
using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;

// From the login to the check that finds the login backoff at its last
// step: the first check after 5000 ms, then backoffs of 2, 4, 8, 16, 32 and
// 32 s, each followed by a 5000 ms check.
constexpr uint64_t kSuspendedAfterMs = 5000 + (2000 + 5000) + (4000 + 5000) + (8000 + 5000) +
                                       (16000 + 5000) + (32000 + 5000) + (32000 + 5000);

// A loopback TCP port with nothing listening: taken from the system, then
// closed.
uint16_t closedTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

struct Case {
  const char* name;
  // The edge presents a certificate the client does not trust.
  bool refusedCertificate = false;
  // The edge address names a port where nothing listens.
  bool unreachableEdge = false;
  // The access point is asked at a port where nothing answers.
  bool wrongApPort = false;
};

class LoginAlwaysAnswered : public ap::testing::ApLoopbackFixture,
                            public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    queue_ = std::make_unique<ScopedEventQueue>();
    const Case& c = GetParam();
    zorva::testing::FakeEdge::Options edgeOptions;
    // The link's second TLS name is "pyxreg." and the registrar domain. A
    // suite run before this one in the process may have trusted the test
    // root, which would make the certificate good.
    if (c.refusedCertificate) {
      edgeOptions.tlsHost = "pyxreg.edge.test";
      commons::clearTrustedRootsForTest();
    }
    edge_ = std::make_unique<zorva::testing::FakeEdge>(edgeOptions);
    const uint16_t edgePort = c.unreachableEdge ? closedTcpPort() : edge_->port();
    std::string params = R"({"pyx.decouple_sync":false,"pyx.link_envs":1,)";
    params += c.refusedCertificate ? R"("pyx.reg_domain":"edge.test",)"
                                   : R"("pyx.link_encryption":false,)";
    params += R"("pyx.link_address0":["127.0.0.1",)" + std::to_string(edgePort) + "]";
    if (c.wrongApPort) {
      params += R"(,"pyx.reg_ap_address":["127.0.0.1",)" + std::to_string(closedTcpPort()) + "]";
    }
    params += "}";
    onMain([&] {
      PyxConfig config;
      config.appId = "0123456789abcdef0123456789abcdef";
      config.userId = "u1";
      config.protocolType = kPyxProtocolTcp;
      config.eventHandler = &recorder_;
      context_ = std::make_unique<PyxContext>(binding_, config);
      ASSERT_EQ(0, context_->setParameters(params));
    });
    // Asked at the wrong port, the access point gets no request; it is
    // given no answer either, so that nothing else could end the login.
    if (!c.wrongApPort) scriptEdgeAnswer();
  }
  void TearDown() override {
    onMain([&] {
      session_.reset();
      context_.reset();
    });
    xpal_vclock_run_until_idle();
    edge_.reset();
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    ApLoopbackFixture::TearDown();
  }

  // Every edge request is answered with one server and a ticket (the
  // designated edge address replaces the server's).
  void scriptEdgeAnswer() {
    ap::UniLbsResponse lbs;
    lbs.ticket = "ap-ticket";
    lbs.servers = {{std::string("\x7f\x00\x00\x01", 4), 9000}};
    lbs.detail = {{9, "GLOBAL"}};
    ap::testing::LoopbackApAnswer answer;
    answer.serviceId = kPyxApServiceType;
    answer.innerUri = ap::kUniLbsResponseUri;
    answer.innerBody = ap::testing::packedText(lbs);
    ap_.script(ap::kUniLbsRequestUri, answer);
  }

  void startLogin(uint64_t id) {
    onMain([&] {
      loginTick_ = xpal_tick_now();
      context_->linkStateMachine().changeLinkState(1, 0, 1);
      PyxSessionServices services;
      services.useGiven = true;
      services.facility = facility_.get();
      services.apManager = manager_.get();
      services.apClient = createClient(nullptr, "");
      session_ = std::make_unique<PyxSession>(*context_, id, std::move(services));
      session_->login();
    });
  }

  // Moves the virtual clock to `tick` in 250 ms steps, letting the loopback
  // I/O of each step run in real time.
  void advanceTo(uint64_t tick) {
    for (;;) {
      uint64_t now = 0;
      onMain([&] { now = xpal_tick_now(); });
      if (now >= tick) return;
      zorva::testing::waitFor([] { return false; }, std::chrono::milliseconds(2));
      xpal_vclock_advance(std::min<uint64_t>(250, tick - now));
    }
  }

  std::vector<PyxRecordedEvent> loginResults() {
    xpal_vclock_run_until_idle();
    return recorder_.eventsOf("onLoginResult");
  }
  uint8_t serviceState() {
    uint8_t s = 0;
    onMain([&] { s = context_->linkStateMachine().getServiceState(); });
    return s;
  }

  NullBinding binding_;
  PyxEventRecorder recorder_;
  std::unique_ptr<ScopedEventQueue> queue_;
  std::unique_ptr<zorva::testing::FakeEdge> edge_;
  std::unique_ptr<PyxContext> context_;
  std::unique_ptr<PyxSession> session_;
  uint64_t loginTick_ = 0;
};

TEST_P(LoginAlwaysAnswered, ByTheLoginTimeoutOnceTheBackoffReachesItsLimit) {
  const Case& c = GetParam();
  zorva::testing::ServiceLogCapture logs;
  std::vector<int32_t> signalled;
  base::SignalReceiver listener;
  onMain([&] {
    context_->signals().loginResult.connect(&listener,
                                            [&](int32_t code) { signalled.push_back(code); });
  });
  startLogin(300);

  // One tick before the limit: the login still waits, the service retries.
  advanceTo(loginTick_ + kSuspendedAfterMs - 1);
  EXPECT_TRUE(loginResults().empty());
  EXPECT_NE(4, serviceState());
  if (c.refusedCertificate) {
    // The refusal is named, with the certificate's verification result.
    EXPECT_GT(logs.count("refused: CertUntrusted"), 0);
  }
  EXPECT_TRUE(edge_->connectionsOf("u1").empty());

  // At the limit: SUSPENDED, and the login answered with the timeout.
  advanceTo(loginTick_ + kSuspendedAfterMs);
  std::vector<PyxRecordedEvent> results = loginResults();
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(300u, results[0].requestId);
  EXPECT_EQ(kPyxErrLoginTimeout, results[0].code);
  EXPECT_EQ(4, serviceState());
  const auto links = recorder_.eventsOf("onLinkStateEvent");
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(4, links.back().numbers[0]);  // SUSPENDED
  EXPECT_EQ(9, links.back().numbers[4]);  // "Reconnect timeout"
  onMain([&] {
    EXPECT_EQ(std::vector<int32_t>{kPyxErrLoginTimeout}, signalled);
    listener.disconnectAllSignals();
  });

  // The retries go on every 35 s without answering the login again; the
  // session's end does not answer it a second time either.
  advanceTo(loginTick_ + kSuspendedAfterMs + 2 * 35000);
  EXPECT_EQ(1u, loginResults().size());
  onMain([&] { session_.reset(); });
  EXPECT_EQ(1u, loginResults().size());
}

INSTANTIATE_TEST_SUITE_P(Servers, LoginAlwaysAnswered,
                         ::testing::Values(Case{"RefusedCertificate", true, false, false},
                                           Case{"UnreachableEdge", false, true, false},
                                           Case{"WrongAccessPointPort", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace login_always_answered
}  // namespace zorva::pyx
