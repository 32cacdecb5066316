// The session over a real access-point stack: its edge requests and token
// renewals travel to a loopback fake access point, whose scripted answers
// drive the link login to a loopback edge server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "ap/ap_protocol.h"
#include "base/packer.h"
#include "fakes/packet_server.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/link_state_machine.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "ap/ap_edge_packets.h"
#include "pyx/link/link_packets.h"
#include "pyx/link/pyx_session.h"
#include "session_test_support.h"

namespace zorva::pyx {
namespace {

using testing::NullBinding;
using testing::PyxEventRecorder;
using testing::ScopedEventQueue;
using Server = zorva::testing::PacketServer;

class PyxSessionThroughApTest : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    queue_ = std::make_unique<ScopedEventQueue>();
    Server::Options options;
    options.udp = false;
    edge_ = std::make_unique<Server>(options);
    edge_->setHandler(410, kUriLoginRequestV2,
                      [](const auto&) { return testing::replyWith(PyxLoginResponseV2Packet()); });
    onMain([&] {
      PyxConfig c;
      c.appId = "0123456789abcdef0123456789abcdef";
      c.userId = "u1";
      c.protocolType = kPyxProtocolTcp;
      c.eventHandler = &recorder_;
      context_ = std::make_unique<PyxContext>(binding_, c);
      const std::string params =
          R"({"pyx.decouple_sync":false,"pyx.link_envs":1,"pyx.link_encryption":false,)"
          R"("pyx.link_address0":["127.0.0.1",)" +
          std::to_string(edge_->tcpPort()) + "]}";
      ASSERT_EQ(0, context_->setParameters(params));
    });
    xpal_vclock_run_until_idle();
  }
  void TearDown() override {
    onMain([&] {
      session_.reset();
      context_.reset();
    });
    xpal_vclock_run_until_idle();
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    ApLoopbackFixture::TearDown();
  }

  // The access point's answer to every edge request: `code`, and one edge
  // server (the designated one replaces its address) with `ticket`.
  void scriptEdgeAnswer(uint32_t code, const std::string& ticket) {
    ap::UniLbsResponse lbs;
    lbs.ticket = ticket;
    lbs.servers = {{std::string("\x7f\x00\x00\x01", 4), 9000}};
    lbs.detail = {{9, "GLOBAL"}};
    ap::testing::LoopbackApAnswer answer;
    answer.serviceId = kPyxApServiceType;
    answer.code = code;
    answer.innerUri = ap::kUniLbsResponseUri;
    answer.innerBody = ap::testing::packedText(lbs);
    ap_.script(ap::kUniLbsRequestUri, answer);
  }
  void startLogin(uint64_t id) {
    onMain([&] {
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
  // The login results once one arrived; every queue is drained first, so
  // a second answer the first one set off is in the list too.
  std::vector<testing::PyxRecordedEvent> loginResults() {
    recorder_.waitFor([](const std::vector<testing::PyxRecordedEvent>& events) {
      for (const auto& e : events) {
        if (e.op == "onLoginResult") return true;
      }
      return false;
    });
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
  std::unique_ptr<Server> edge_;
  std::unique_ptr<PyxContext> context_;
  std::unique_ptr<PyxSession> session_;
};

TEST_F(PyxSessionThroughApTest, LogsInWithTheAccessPointsTicketRenewsItAndLogsOut) {
  scriptEdgeAnswer(0, "ap-ticket");
  ap::ApEdgeResponsePacket refreshed;
  refreshed.ticket = "fresh-ticket";
  ap::testing::LoopbackApAnswer renewal;
  renewal.serviceId = kPyxApServiceType;
  renewal.innerUri = ap::kUriApEdgeResponse;
  renewal.innerBody = ap::testing::packedText(refreshed);
  ap_.script(ap::kUriApEdgeRequest, renewal);

  // The request's id and the answer's delay, as the event reporter reads
  // them from the session's signals.
  std::vector<int32_t> requestTicks;
  std::vector<PyxApResponseRecord> answers;
  base::SignalReceiver listener;
  onMain([&] {
    context_->signals().edgeRequest.connect(
        &listener, [&](const PyxEdgeRequestRecord& r) { requestTicks.push_back(r.tick); });
    context_->signals().apResponse.connect(
        &listener, [&](const PyxApResponseRecord& r) { answers.push_back(r); });
  });
  startLogin(100);
  ASSERT_TRUE(waitOnMain([&] { return session_->isLinkReady(); }));
  EXPECT_EQ(2, serviceState());
  onMain([&] {
    ASSERT_EQ(1u, requestTicks.size());
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(requestTicks[0], static_cast<int32_t>(answers[0].requestTick));
    EXPECT_GE(answers[0].responseTimeMs, 0);
    EXPECT_LE(static_cast<uint64_t>(answers[0].responseTimeMs),
              xpal_tick_now() - answers[0].requestTick);
    listener.disconnectAllSignals();
  });
  const auto results = loginResults();
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
  EXPECT_EQ(1u, ap_.inner(ap::kUniLbsRequestUri).size());
  onMain([&] { EXPECT_EQ("ap-ticket", context_->getTicket()); });

  // The access point's fresh ticket goes to the context and over the link.
  onMain([&] { session_->renewToken("0123456789abcdef0123456789abcdef"); });
  ASSERT_TRUE(zorva::testing::waitFor(
      [&] { return edge_->packetCount(410, kUriRenewTicketRequest) == 1; }));
  EXPECT_EQ(1u, ap_.inner(ap::kUriApEdgeRequest).size());
  onMain([&] { EXPECT_EQ("fresh-ticket", context_->getTicket()); });

  onMain([&] { session_->logout(); });
  EXPECT_TRUE(zorva::testing::waitFor([&] { return edge_->packetCount(410, kUriLogout) == 1; }));
  EXPECT_EQ(0, serviceState());
}

TEST_F(PyxSessionThroughApTest, AccessPointErrorsEndTheLoginWithTheirClientError) {
  struct Case {
    uint32_t apCode;
    int32_t error;
    int64_t connectionReason;
  };
  for (const Case c :
       {Case{5, -10003, 10}, Case{10, -10009, 9}, Case{23, -10016, 10}, Case{1000, -10012, 10}}) {
    SCOPED_TRACE(c.apCode);
    recorder_.clear();
    scriptEdgeAnswer(c.apCode, "ap-ticket");
    startLogin(200 + c.apCode);
    ASSERT_TRUE(recorder_.waitFor([](const std::vector<testing::PyxRecordedEvent>& events) {
      for (const auto& e : events) {
        if (e.op == "onLoginResult") return true;
      }
      return false;
    }));
    const auto results = loginResults();
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(c.error, results[0].code);
    EXPECT_EQ(5, serviceState());
    const auto states = recorder_.eventsOf("onConnectionStateChanged");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ((std::vector<int64_t>{5, c.connectionReason}), states.back().numbers);
    EXPECT_EQ(0, edge_->connectionsAccepted());
    onMain([&] { session_.reset(); });
  }
}

}  // namespace
}  // namespace zorva::pyx
