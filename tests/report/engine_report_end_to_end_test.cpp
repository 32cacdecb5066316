// Engine events from a service an application starts to a loopback report
// server: the service's start event, DNS lookups under the configured rate
// rule, all through the process globals' dispatcher, the event reporter and
// the environment's report service.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/name_resolver.h"
#include "commons/proto/vosdk.pb-c.h"
#include "fakes/fake_report_server.h"
#include "fakes/packet_server.h"
#include "fakes/reporting_service_fixture.h"
#include "report/report_envelope.h"
#include "report/report_environment.h"
#include "report/report_service.h"
#include "rtc/connection/connection_process_services.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/zorva_service.h"

namespace zorva::report {
namespace {

using zorva::testing::FakeReportServer;

constexpr uint64_t kStartTick = 1000000;
constexpr int64_t kStartWallMs = 1700000000000;

// One report the server received, opened.
struct ServerEvent {
  int32_t id = 0;
  std::string message;
};

class EngineReportEndToEnd : public zorva::testing::ReportingServiceFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(enterEngine(kStartTick, kStartWallMs)); }
  void TearDown() override {
    stopServices();
    leaveEngine();
  }

  // Starts the engine service with its report service pointed at the fake
  // server; `reportConfig` is the "rtc.report_config" value (JSON), if any.
  service::ZorvaService* startService(const std::string& reportConfig = {}) {
    return startReportingService(reportConfig.empty() ? std::string() : ", \"rtc.report_config\":" + reportConfig);
  }

  // The events the server received, in arrival order.
  std::vector<ServerEvent> received() const {
    std::vector<ServerEvent> out;
    for (const FakeReportServer::Received& r : server_.packets()) {
      const auto envelope = unpackEnvelope(r.payload);
      if (envelope) out.push_back({envelope->id, envelope->msg});
    }
    return out;
  }
  size_t count(int32_t id) const {
    size_t n = 0;
    for (const ServerEvent& e : received()) n += e.id == id ? 1 : 0;
    return n;
  }
  // Lets the engine's timers run and the network deliver until `n` events
  // of `id` reached the server (bounded in real time).
  bool waitForEvents(int32_t id, size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return zorva::testing::waitFor(
        [&] {
          xpal_vclock_advance(1);
          return count(id) >= n;
        },
        limit);
  }
  // A lookup through the process resolver, which the environment observes.
  void lookUp(const std::string& host) {
    bool done = false;
    onMain([&] {
      rtc::RtcGlobals::instance().nameResolver()->resolve(
          [&done](int, const std::vector<std::string>&) { done = true; }, xpal_mpq_main(), host,
          nullptr, AF_INET, 1, 0, 0);
    });
    ASSERT_TRUE(zorva::testing::waitFor([&] {
      xpal_vclock_advance(1);
      bool seen = false;
      onMain([&] { seen = done; });
      return seen;
    }));
  }
};

TEST_F(EngineReportEndToEnd, TheServiceStartEventArrivesWithItsFields) {
  ASSERT_NE(nullptr, startService());
  ASSERT_TRUE(waitForEvents(502, 1));
  ServerEvent start;
  for (const ServerEvent& e : received()) {
    if (e.id == 502) start = e;
  }
  auto* m = zorva__pb__vosdk__service__unpack(
      nullptr, start.message.size(), reinterpret_cast<const uint8_t*>(start.message.data()));
  ASSERT_NE(nullptr, m);
  std::string sessionId;
  onMain([&] { sessionId = ap::getServiceEnvironment()->sessionId(); });
  EXPECT_EQ(sessionId, m->sid);
  EXPECT_STREQ("0123456789abcdef0123456789abcdef", m->appid);
  EXPECT_EQ(6, m->os);
  EXPECT_NE(std::string(), m->sdkver);
  EXPECT_GE(m->lts, kStartWallMs);
  zorva__pb__vosdk__service__free_unpacked(m, nullptr);
  EXPECT_EQ(1u, count(502)) << "one start, one event";
}

TEST_F(EngineReportEndToEnd, DnsLookupsPassTheirRateRule) {
  // One DNS event per 6 s for every report context.
  ASSERT_NE(nullptr, startService(
                         R"({"data.report.event.dns":{"id":129,"report_count":1,"report_interval":6}})"));
  lookUp("localhost");
  ASSERT_TRUE(waitForEvents(129, 1));
  ServerEvent dns;
  for (const ServerEvent& e : received()) {
    if (e.id == 129) dns = e;
  }
  auto* m = zorva__pb__vosdk__dns_parser_info__unpack(
      nullptr, dns.message.size(), reinterpret_cast<const uint8_t*>(dns.message.data()));
  ASSERT_NE(nullptr, m);
  EXPECT_STREQ("localhost", m->domain);
  zorva__pb__vosdk__dns_parser_info__free_unpacked(m, nullptr);

  // Within 6 s: refused by the rule (judged when the lookup ends).
  xpal_vclock_advance(3000);
  lookUp("localhost");
  // After 6 s: reported.
  xpal_vclock_advance(3500);
  lookUp("localhost");
  ASSERT_TRUE(waitForEvents(129, 2));
  EXPECT_FALSE(waitForEvents(129, 3, std::chrono::milliseconds(300)));
  EXPECT_EQ(2u, count(129)) << "the lookup within 6 s was not reported";
}

// What a connection asks of the report service (its start, its
// configuration's debug server and socket switch, ready payloads) reaches
// the environment's service through the process's default services.
TEST_F(EngineReportEndToEnd, AConnectionsReportCallsReachTheService) {
  ASSERT_NE(nullptr, startService());
  FakeReportServer debug;
  rtc::IConnectionProcessServices& calls = rtc::connectionProcessServices();
  const std::string raw = "raw-report-payload";
  int sent = -100;
  bool flushed = false;
  bool shared = false;
  onMain([&] {
    ReportService* service = environmentReportService(ap::getServiceEnvironment());
    ASSERT_NE(nullptr, service);
    // An empty host is the connection's to refuse; a port the service
    // refuses leaves the last accepted server.
    const rtc::ReportDebugServer before = rtc::reportDebugServer();
    calls.setReportDebugServer("", 9000);
    calls.setReportDebugServer("127.0.0.1", 70000);
    EXPECT_EQ(rtc::reportDebugServer().host, before.host);
    EXPECT_EQ(rtc::reportDebugServer().port, before.port);
    calls.setReportDebugServer("127.0.0.1", debug.udpPort());
    EXPECT_EQ(rtc::reportDebugServer().port, debug.udpPort());

    calls.setReportSocketSwitch(true);
    shared = service->sharedSocketForTest();
    calls.setReportSocketSwitch(false);
    shared = shared && !service->sharedSocketForTest();

    rtc::RtcGlobals::instance().reportService()->setPendingStatsTask(
        [&flushed](rtc::IRtcReportService&) { flushed = true; }, 5000);
    calls.onJoinStart();

    int64_t id = 77;
    EXPECT_EQ(-2, calls.sendReportMessage(raw.data(), 0, 10, 1, &id, -1));
    const std::string oversized(ReportService::kMaxPayload + 1, 'x');
    EXPECT_EQ(-2, calls.sendReportMessage(oversized.data(), oversized.size(), 10, 1, &id, -1));
    sent = calls.sendReportMessage(raw.data(), raw.size(), 10, 1, &id, -1);
    EXPECT_EQ(id, 77);
  });
  EXPECT_TRUE(shared);
  EXPECT_TRUE(flushed) << "a connection start runs the pending delayed report";
  // 0 sent, 1 kept until the debug server's link connects.
  EXPECT_TRUE(sent == 0 || sent == 1) << sent;
  ASSERT_TRUE(zorva::testing::waitFor([&] {
    xpal_vclock_advance(1);
    for (const FakeReportServer::Received& r : debug.packets()) {
      if (r.payload == raw) return true;
    }
    return false;
  }));
  for (const FakeReportServer::Received& r : server_.packets()) EXPECT_NE(r.payload, raw);
}

}  // namespace
}  // namespace zorva::report
