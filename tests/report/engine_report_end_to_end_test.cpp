// Engine events from a service an application starts to a loopback report
// server: the service's start event, DNS lookups under the configured rate
// rule, a pre-allocation's end, all through the process globals' dispatcher,
// the event reporter and the environment's report service; report servers
// and link types given before and after the start.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "ap/preallocation_manager.h"
#include "fakes/fake_access_point.h"
#include "fakes/fake_report_server.h"
#include "fakes/test_pki.h"
#include "fakes/packet_server.h"
#include "fakes/rtc_loopback_channel.h"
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
#include "commons/config/parameter_accessor.h"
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
  std::vector<ServerEvent> received() const { return receivedBy(server_); }
  static std::vector<ServerEvent> receivedBy(const FakeReportServer& server) {
    std::vector<ServerEvent> out;
    for (const FakeReportServer::Received& r : server.packets()) {
      const auto envelope = unpackEnvelope(r.payload);
      if (envelope) out.push_back({envelope->id, envelope->msg});
    }
    return out;
  }
  size_t count(int32_t id) const { return countAt(server_, id); }
  static size_t countAt(const FakeReportServer& server, int32_t id) {
    size_t n = 0;
    for (const ServerEvent& e : receivedBy(server)) n += e.id == id ? 1 : 0;
    return n;
  }
  // Lets the engine's timers run and the network deliver until `n` events
  // of `id` reached `server` (bounded in real time).
  bool waitForEventsAt(const FakeReportServer& server, int32_t id, size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return zorva::testing::waitFor(
        [&] {
          xpal_vclock_advance(1);
          return countAt(server, id) >= n;
        },
        limit);
  }
  bool waitForEvents(int32_t id, size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitForEventsAt(server_, id, n, limit);
  }
  // The last event of `id` `server` received, decoded by `unpack`.
  template <typename Message>
  static Message* lastOf(const FakeReportServer& server, int32_t id,
                         Message* (*unpack)(ProtobufCAllocator*, size_t, const uint8_t*)) {
    ServerEvent last;
    for (const ServerEvent& e : receivedBy(server)) {
      if (e.id == id) last = e;
    }
    return unpack(nullptr, last.message.size(), reinterpret_cast<const uint8_t*>(last.message.data()));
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

// The "sid" text of an engine event of `id` (Session 3, Quit 4, Vocs 5,
// Vos 6); empty for another id or bytes that do not decode.
std::string engineEventSid(int32_t id, const std::string& msg) {
  const ProtobufCMessageDescriptor* d = nullptr;
  switch (id) {
    case 3: d = &zorva__pb__vosdk__session__descriptor; break;
    case 4: d = &zorva__pb__vosdk__quit__descriptor; break;
    case 5: d = &zorva__pb__vosdk__vocs__descriptor; break;
    case 6: d = &zorva__pb__vosdk__vos__descriptor; break;
    default: return {};
  }
  ProtobufCMessage* m =
      protobuf_c_message_unpack(d, nullptr, msg.size(), reinterpret_cast<const uint8_t*>(msg.data()));
  if (m == nullptr) return {};
  std::string sid;
  if (const ProtobufCFieldDescriptor* f = protobuf_c_message_descriptor_get_field_by_name(d, "sid")) {
    const char* text =
        *reinterpret_cast<char* const*>(reinterpret_cast<const uint8_t*>(m) + f->offset);
    if (text != nullptr) sid = text;
  }
  protobuf_c_message_free_unpacked(m, nullptr);
  return sid;
}

// A call of the engine's own connection, joined on loopback and left, has
// its milestones reported in their order, each under the call's id.
TEST_F(EngineReportEndToEnd, ACallJoinedAndLeftReportsItsMilestonesInOrder) {
  ASSERT_NE(nullptr, startService());
  zorva::testing::RtcLoopbackOptions options;
  options.clockFromNow = true;
  options.channel = "report-room";
  zorva::testing::RtcLoopbackChannel channel(options);
  channel.start();
  const size_t caller = channel.addConnection({"1801", 1});
  ASSERT_TRUE(channel.connectAll(10000));
  std::string callId;
  zorva::testing::RtcLoopbackChannel::onMain([&] {
    if (auto* call = dynamic_cast<rtc::CallContext*>(channel.connection(caller).getCallContext())) {
      callId = call->callIdText();
    }
  });
  ASSERT_FALSE(callId.empty());
  ASSERT_TRUE(channel.leave(caller));
  ASSERT_TRUE(channel.step([&] { return count(4) >= 1; }, 5000)) << "the call's Quit";

  // In the order they were sent (the report sequence numbers).
  std::vector<FakeReportServer::Received> packets = server_.packets();
  std::stable_sort(packets.begin(), packets.end(),
                   [](const auto& a, const auto& b) { return a.header.seq < b.header.seq; });
  std::vector<int32_t> milestones;
  for (const FakeReportServer::Received& r : packets) {
    const auto envelope = unpackEnvelope(r.payload);
    if (!envelope || envelope->id < 3 || envelope->id > 6) continue;
    milestones.push_back(envelope->id);
    EXPECT_EQ(callId, engineEventSid(envelope->id, envelope->msg)) << envelope->id;
  }
  EXPECT_EQ((std::vector<int32_t>{3, 5, 6, 4}), milestones) << "Session, Vocs, Vos, Quit";
  channel.stop();
}

// A pre-allocation the access point refuses ends in one PreloadChannel
// report, with the channel, the code and the server that answered. The
// fake access point answers plain UDP: without crypto access the access
// point link is plain UDP too.
TEST_F(EngineReportEndToEnd, APreAllocationsEndArrivesAsPreloadChannel) {
  zorva::testing::FakeAccessPoint accessPoint;
  // The media lookup of the multipath voice service, which the engine asks.
  zorva::testing::FakeLookupAnswer refused;
  refused.serviceId = 17;
  refused.code = 2;
  accessPoint.scriptLookup(refused);
  apPort_ = accessPoint.server().udpPort();
  ASSERT_NE(nullptr, startReportingService(R"(, "rtc.enable_crypto_access":false)"));
  int started = -1;
  onMain([&] {
    ap::PreAllocateApManager* manager = ap::getServiceEnvironment()->preAllocateApManager();
    ASSERT_NE(nullptr, manager);
    started = manager->preAllocate("0123456789abcdef0123456789abcdef", "preload-room", "42", false);
  });
  ASSERT_EQ(0, started);
  ASSERT_TRUE(waitForEvents(10097, 1));
  auto* m = lastOf(server_, 10097, &zorva__pb__vosdk__preload_channel__unpack);
  ASSERT_NE(nullptr, m);
  EXPECT_STREQ("preload-room", m->cname);
  EXPECT_EQ(-1, m->errorcode) << "the media lookup was refused";
  EXPECT_NE(std::string(), m->sid);
  EXPECT_EQ("127.0.0.1:" + std::to_string(accessPoint.server().udpPort()), std::string(m->vocsip));
  EXPECT_GE(m->lts, kStartWallMs);
  zorva__pb__vosdk__preload_channel__free_unpacked(m, nullptr);
  EXPECT_EQ(1u, count(10097));
}

// Servers and link type set through the service's parameters once it runs
// (the only time a messaging application can set them) take effect at once:
// the new link is made with the new link type, and the old server gets
// nothing more.
TEST_F(EngineReportEndToEnd, ServersSetAfterTheStartTakeEffectWithTheirLinkType) {
  service::ZorvaService* svc = startService();
  ASSERT_NE(nullptr, svc);
  ASSERT_TRUE(waitForEvents(502, 1));
  FakeReportServer later;
  commons::ParameterAccessor* parameters = svc->getZorvaParameter();
  ASSERT_NE(nullptr, parameters);
  const std::string text = R"({"rtc.report.link_type":2,"rtc.report.specific_servers":["127.0.0.1:)" +
                           std::to_string(later.tcpPort()) + "\"]}";
  EXPECT_EQ(0, parameters->setParameters(text.c_str()));
  parameters->releaseRef();
  // The restart waits for the burst of changes to settle.
  xpal_vclock_advance(20);
  lookUp("localhost");
  ASSERT_TRUE(waitForEventsAt(later, 129, 1));
  for (const FakeReportServer::Received& r : later.packets()) {
    EXPECT_EQ(FakeReportServer::Via::kTcp, r.via) << "a TCP link, made after the link type changed";
  }
  EXPECT_EQ(0u, count(129)) << "the earlier server's link went";
  EXPECT_EQ(0u, later.malformed());
}

// Without "rtc.report.link_type" a report link is the encrypted universal
// transport: it reaches a server's universal-transport port that proves the
// reports' verification name (a plain UDP port cannot take it).
TEST_F(EngineReportEndToEnd, TheDefaultLinkTypeIsTheEncryptedUniversalTransport) {
  zorva::testing::trustTestRoot();
  FakeReportServer::Options options;
  options.nyt = true;
  options.nytProofHost = "report.zorva.invalid";
  FakeReportServer secure(options);
  reportSettings_ =
      R"("rtc.report.specific_servers":["127.0.0.1:)" + std::to_string(secure.nytPort()) + "\"]";
  ASSERT_NE(nullptr, startService());
  ASSERT_TRUE(waitForEventsAt(secure, 502, 1, std::chrono::seconds(20)));
  for (const FakeReportServer::Received& r : secure.packets()) {
    EXPECT_EQ(FakeReportServer::Via::kNyt, r.via);
  }
  EXPECT_EQ(0u, secure.malformed());
}

}  // namespace
}  // namespace zorva::report
