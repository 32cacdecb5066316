// The tracer's metadata reports from a started service to a loopback report
// server: traced calls and their insight through the process globals' API
// reporter, feature usage through the feature reporter, both through the
// metadata dispatcher and the environment's report service, compressed.
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ap/service_configuration.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/fake_report_server.h"
#include "fakes/packet_server.h"
#include "fakes/proto_peer.h"
#include "fakes/reporting_service_fixture.h"
#include "report/report_envelope.h"
#include "report/report_environment.h"
#include "report/tracer_reporters.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/rtc_context.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "tracer/api_logger.h"
#include "tracer/feature_usage_collector.h"
#include "tracer/metadata_report_policy.h"
#include "tracer_test_host.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/zorva_service.h"

namespace zorva::tracer {
namespace {

using zorva::testing::FakeReportServer;

constexpr uint64_t kE2eStartTick = 2000000;
constexpr int64_t kE2eStartWallMs = 1700000000000;
constexpr int32_t kE2eVid = 4321;
constexpr const char* kTdsSignature =
    "int zorva::rtc::RtcContext::setParametersByTds(const char *, int, bool)";

// A stand-in audio engine with noise suppression on.
class NoiseSuppressingEngine : public IFeatureUsageSource {
 public:
  ExtensionStateInfo sampleFeatureUsage(int32_t kind) override {
    ExtensionStateInfo s;
    if (kind != 2) return s;
    s.ts = kE2eStartWallMs;
    s.featureId = 2;
    s.name = "ains";
    s.enabled = true;
    s.param = "\"ns_mode\":2, \"ns_route\":empty";
    return s;
  }
};

struct ServerRecord {
  uint8_t type = 0;
  uint32_t vendorId = 0;
  int32_t id = 0;
  std::string message;
};

class MetadataReportEndToEnd : public zorva::testing::ReportingServiceFixture {
 protected:
  void SetUp() override {
    testing::clearAllMetadataConfig();
    MetadataReportPolicy::instance().resetForTest();
    ApiLogger::resetForTest();
    ASSERT_NO_FATAL_FAILURE(enterEngine(kE2eStartTick, kE2eStartWallMs));
    report::installTracerReporters();
    // The globals install themselves when they are made; a suite run before
    // in this process may have replaced them.
    rtc::RtcGlobals& globals = rtc::RtcGlobals::instance();
    ApiLogger::setReporterSource(&globals);
    setTracerHost(&globals);
  }
  void TearDown() override {
    onMain([&] {
      if (FeatureUsageCollector* c = rtc::RtcGlobals::instance().featureUsageCollector()) {
        c->removeAudioEngineSource(&engine_);
      }
    });
    stopServices();
    rtc::RtcGlobals::setDefaultTracerReporterFactories(nullptr, nullptr);
    leaveEngine();
    ApiLogger::resetForTest();
    testing::clearAllMetadataConfig();
    MetadataReportPolicy::instance().resetForTest();
  }

  void startService() { ASSERT_NE(nullptr, startReportingService()); }

  // The call layer's session report: the context to both reporters, then
  // the policy.
  static void sessionReport(const MetadataContext& context) {
    onMain([&] {
      rtc::RtcGlobals& g = rtc::RtcGlobals::instance();
      ASSERT_NE(nullptr, g.apiReporter());
      ASSERT_NE(nullptr, g.featureReporter());
      g.apiReporter()->updateContext(context);
      g.featureReporter()->updateContext(context);
      MetadataReportPolicy::instance().reload();
    });
  }

  static void setParametersByTds(const std::string& text) {
    onMain([&] {
      rtc::RtcContext context(rtc::EventHandlerConfiguration{}, 0);
      context.setParametersByTds(text.c_str(), 0, true);
    });
  }

  // The metadata records the server received, decompressed and opened.
  std::vector<ServerRecord> received() const {
    std::vector<ServerRecord> out;
    for (const FakeReportServer::Received& r : server_.packets()) {
      const unsigned long long size = ZSTD_getFrameContentSize(r.payload.data(), r.payload.size());
      if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (1u << 20)) {
        continue;
      }
      std::string plain(size, '\0');
      const size_t n =
          ZSTD_decompress(plain.data(), plain.size(), r.payload.data(), r.payload.size());
      if (ZSTD_isError(n) != 0) continue;
      plain.resize(n);
      const auto envelope = report::unpackEnvelope(plain);
      if (!envelope) continue;
      out.push_back({r.header.type, r.header.vendorId, envelope->id, envelope->msg});
    }
    return out;
  }
  std::vector<ServerRecord> of(int32_t id) const {
    std::vector<ServerRecord> out;
    for (ServerRecord& r : received()) {
      if (r.id == id) out.push_back(std::move(r));
    }
    return out;
  }
  // Lets the network deliver until `n` records of `id` arrived (bounded in
  // real time).
  bool waitForRecords(int32_t id, size_t n) {
    return zorva::testing::waitFor(
        [&] {
          xpal_vclock_advance(1);
          return of(id).size() >= n;
        },
        std::chrono::seconds(10));
  }

  NoiseSuppressingEngine engine_;
};

TEST_F(MetadataReportEndToEnd, TracedCallsAndTheirInsightLeaveAtTheTick) {
  ASSERT_NO_FATAL_FAILURE(startService());
  // The logger's first task resets the reporter: the session report comes
  // after it, as in a call.
  setParametersByTds(R"({"rtc.e2e.first":1})");
  sessionReport({"e2e-session", "e2e-service", "9.9.9", kE2eVid});
  setParametersByTds(R"({"rtc.e2e.second":2})");
  ApiLogger::setLastSid("e2e-call");
  onMain([] {
    // A slow traced call: 80 ms of wall time pass inside its scope.
    ApiLogger slow(kTdsSignature, 0, 0, "e2e-session", nullptr, 1, 269, "{\"rtc.e2e.slow\":3}");
    xpal_vclock_jump_wall(80);
  });
  ASSERT_TRUE(of(10029).empty()) << "nothing leaves before the tick";

  xpal_vclock_advance(30000);
  // Three packages: the calls without a sid, the insight, the session's calls.
  ASSERT_TRUE(waitForRecords(10029, 3));
  const std::vector<ServerRecord> records = of(10029);
  std::vector<testing::InvocationGroup> calls;
  std::vector<testing::InvocationGroup> insight;
  for (const ServerRecord& r : records) {
    EXPECT_EQ(8, r.type) << "a compressed event";
    EXPECT_EQ(static_cast<uint32_t>(kE2eVid), r.vendorId);
    auto g = testing::openInvocationGroup(r.message);
    ASSERT_TRUE(g);
    EXPECT_EQ("e2e-service", g->serviceId);
    EXPECT_EQ("9.9.9", g->ver);
    EXPECT_EQ(kE2eVid, g->vid);
    (g->items.at(0).classId == 0 ? insight : calls).push_back(*g);
  }
  ASSERT_EQ(1u, insight.size());
  EXPECT_EQ("e2e-call", insight[0].sid) << "insight goes under the last call's sid";
  ASSERT_EQ(1u, insight[0].items.size());
  EXPECT_EQ(1, insight[0].items[0].apiId);
  EXPECT_NE(std::string::npos, insight[0].items[0].param.find(
                                   "\"funcName\":\"RtcContext::setParametersByTds\", \"cost\":80"))
      << insight[0].items[0].param;

  std::vector<std::string> params;
  for (const auto& g : calls) {
    for (const auto& item : g.items) {
      EXPECT_EQ(1, item.classId);
      EXPECT_EQ(269, item.apiId);
      params.push_back(item.param);
    }
  }
  // Groups leave in sid order: first the calls made outside a call (no sid).
  EXPECT_EQ((std::vector<std::string>{R"({"parameters":{"rtc.e2e.first":1}})",
                                      R"({"parameters":{"rtc.e2e.second":2}})",
                                      R"({"parameters":{"rtc.e2e.slow":3}})"}),
            params);

  if (fakes::ProtoPeer::available()) {
    fakes::ProtoPeer peer;
    for (const ServerRecord& r : records) {
      const auto text = peer.decode("zorva.pb.vosdk.RtcInvocationGroup", "vosdk.proto", r.message);
      ASSERT_TRUE(text) << peer.lastError();
      EXPECT_NE(std::string::npos, text->find("RIitems {")) << *text;
      EXPECT_NE(std::string::npos, text->find("serviceId: \"e2e-service\"")) << *text;
    }
  }
}

TEST_F(MetadataReportEndToEnd, NoiseSuppressionUsageLeavesAsFeatureStats) {
  ASSERT_NO_FATAL_FAILURE(startService());
  onMain([&] {
    FeatureUsageCollector* collector = rtc::RtcGlobals::instance().featureUsageCollector();
    ASSERT_NE(nullptr, collector);
    collector->addAudioEngineSource(&engine_);
  });
  sessionReport({"e2e-session", "e2e-service", "9.9.9", kE2eVid});
  xpal_vclock_advance(30000);
  ASSERT_TRUE(waitForRecords(10036, 1));
  const std::vector<ServerRecord> records = of(10036);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(8, records[0].type);
  auto* m = zorva__pb__vosdk__rtc_feature_stats_group__unpack(
      nullptr, records[0].message.size(),
      reinterpret_cast<const uint8_t*>(records[0].message.data()));
  ASSERT_NE(nullptr, m);
  EXPECT_STREQ("e2e-session", m->sid);
  EXPECT_STREQ("e2e-service", m->serviceid);
  EXPECT_EQ(kE2eVid, m->vid);
  ASSERT_EQ(1u, m->n_rfsitems);
  EXPECT_EQ(2, m->rfsitems[0]->featureid);
  EXPECT_GT(m->rfsitems[0]->dur, 0);
  EXPECT_STREQ("{\"ns_mode\":2}", m->rfsitems[0]->param);
  zorva__pb__vosdk__rtc_feature_stats_group__free_unpacked(m, nullptr);
}

TEST_F(MetadataReportEndToEnd, ReportingSwitchedOffSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(startService());
  testing::setMetadataConfig(R"({"rtc.metadata.enable_report":false})");
  setParametersByTds(R"({"rtc.e2e.first":1})");
  onMain(
      [&] { rtc::RtcGlobals::instance().featureUsageCollector()->addAudioEngineSource(&engine_); });
  sessionReport({"e2e-session", "e2e-service", "9.9.9", kE2eVid});
  setParametersByTds(R"({"rtc.e2e.second":2})");
  xpal_vclock_advance(30000);
  EXPECT_FALSE(zorva::testing::waitFor(
      [&] {
        xpal_vclock_advance(1);
        return !of(10029).empty() || !of(10036).empty();
      },
      std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace zorva::tracer
