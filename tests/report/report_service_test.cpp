// The report service's entry points: checks, item building, counter
// splitting, compression and the delayed report, on the virtual clock.
#include "report/report_service.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/json_value.h"
#include "commons/kv_store.h"
#include "fakes/scratch_dir.h"
#include "report/report_envelope.h"
#include "report/report_server_sources.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report {
namespace {

// The report service runs here against doubles: a generic service that records items, server lists
// and link calls, and a resolver and load balancer whose answers the test gives by hand. The
// fixture builds the services on the main queue under a virtual clock, and attach hands over the
// server sources, which configures and starts the service. A test then drives it through onMain,
// moves time with advanceTo or plays an answer, and reads what the doubles recorded. Times in the
// tests are offsets in milliseconds from the start tick.
constexpr uint64_t kRsvcStartTick = 700000;
// A whole number of seconds, so the item time and the sentTs of a report url, both in seconds,
// compare exactly with this value divided by 1000.
constexpr int64_t kRsvcStartWallMs = 1700000000000;

// Links that are never there: the generic service below records instead.
class RsvcNoLinks : public IReportLinkGroup {
 public:
  void setCallbacks(ConnectedCallback, AckCallback) override {}
  int send(int32_t, const ReportPacketHeader&, std::string_view) override { return 1; }
  void deactivate() override {}
  bool isActive() const override { return false; }
  bool hasLinks() const override { return false; }
  // A value that is easy to recognise: getTxBytes of the report service must return it, which
  // shows that the count comes from the links.
  uint32_t txBytes() const override { return 321; }
  uint32_t rxBytes() const override { return 0; }
  void resetStats() override { ++resets; }
  int resets = 0;
};

// The generic service with its delivery recorded: the items it is given.
class RsvcGeneric : public report::GenericReportService {
 public:
  // The base class is built for real, so config() is the true configuration and tests can read
  // what the service wrote there. Just the overridden calls are recorded.
  RsvcGeneric(ReportClock& clock, ReportLogSink& log)
      : report::GenericReportService(std::make_unique<RsvcNoLinks>(), clock, nullptr, log) {}
  int sendReport(ReportItem item) override {
    items.push_back(std::move(item));
    return 0;
  }
  void resetStats() override { ++resets; }
  int enableHttpReport(const HttpReportConfig& config) override {
    http.push_back(config);
    return 0;
  }
  struct Refresh {
    std::vector<ReportServerAddress> servers;
    int32_t source = 0;
    uint8_t useLinkTypePort = 0;
    uint32_t linkType = 0;  // in force when the servers came
  };
  void refreshServers(const std::vector<ReportServerAddress>& servers, int32_t source) override {
    // The configuration is copied at the moment of the call. The service switches useLinkTypePort
    // off around some refreshes and back on afterwards, so a look at config() after the call would
    // miss it.
    refreshes.push_back({servers, source, config().useLinkTypePort, config().linkType});
  }
  void clearLinks() override { ++clears; }
  void reconnectLinks() override { ++reconnects; }
  void setRequestServersCallback(IReportLinkGroup::RequestServersCallback callback) override {
    // Kept so that a test can play the links asking for servers, with a tick of its choice.
    requestServers = std::move(callback);
  }
  std::vector<HttpReportConfig> http;
  std::vector<ReportItem> items;
  std::vector<Refresh> refreshes;
  IReportLinkGroup::RequestServersCallback requestServers;
  int resets = 0;
  int clears = 0;
  int reconnects = 0;
};

class RsvcLog : public ReportLogSink {
 public:
  // Takes lines of every level, so a test can look for a text without knowing its level.
  bool wants(int) const override { return true; }
  void write(int, const std::string& line) override { lines.push_back(line); }
  // Looks for a part of a line among all lines since the log was made, so a hit does not tell
  // which call wrote it.
  bool has(const std::string& text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// Records the runs it is asked to pack.
class RsvcCounterBuilder : public ICounterReportBuilder {
 public:
  std::string buildReport(std::span<const CounterItem> counters) override {
    // The span is just a view of the caller's list, so the counters are copied to be readable
    // after the call.
    runs.emplace_back(counters.begin(), counters.end());
    return "counters:" + std::to_string(counters.size());
  }
  std::vector<std::vector<CounterItem>> runs;
};

class RsvcEvent final : public rtc::IEvent {
 public:
  // The channel id is 64 bits wide here, so that a test can pass one that does not fit the item's
  // 32-bit field.
  RsvcEvent(int32_t id, uint32_t vid, int64_t cid) : id_(id), vid_(vid), cid_(cid) {}
  int32_t eventId() const override { return id_; }
  const char* eventName() const override { return "AudioDiagState"; }
  void visitFields(rtc::IEventFieldVisitor& v) const override {
    v.onUint("vid", vid_);
    v.onInt("cid", cid_);
    v.onText("description", "diag");
  }

 private:
  int32_t id_;
  uint32_t vid_;
  int64_t cid_;
};

class RsvcPayloadEvent final : public IPayloadEvent {
 public:
  RsvcPayloadEvent(int32_t id, std::string bytes) : id_(id), bytes_(std::move(bytes)) {}
  int32_t eventId() const override { return id_; }
  uint32_t vendorId() const override { return 0; }
  std::string pack() const override { return bytes_; }

 private:
  int32_t id_;
  std::string bytes_;
};

// Resolutions the service asked for; the test answers them.
class RsvcResolver final : public ap::IDomainResolver {
 public:
  struct Query {
    std::string domain;
    // The tick at which the query was made; the retry test compares it with the expected times.
    uint64_t atMs = 0;
    bool useCache = false;
    ap::DomainResolveCallback callback;
    // Shared with the handle: the service owns the handle and the test keeps the query, so the
    // flag has to outlive whichever goes first.
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
  };
  class Handle final : public ap::DnsRequestHandle {
   public:
    explicit Handle(std::shared_ptr<bool> flag) : flag_(std::move(flag)) {}
    // Cancelling sets the flag and leaves the callback in the query, so a test can still deliver
    // an answer that comes too late.
    void cancel() override { *flag_ = true; }

   private:
    std::shared_ptr<bool> flag_;
  };
  std::unique_ptr<ap::DnsRequestHandle> resolveDomain(int, const std::string& domain,
                                                      ap::DomainResolveCallback callback,
                                                      bool useCache) override {
    // The query is stored first because the handle takes its flag from queries.back().
    queries.push_back({domain, xpal_tick_now(), useCache, std::move(callback)});
    return std::make_unique<Handle>(queries.back().cancelled);
  }
  // Answers the latest query unless it was cancelled.
  void answer(int code, const std::vector<std::string>& hosts) {
    if (!queries.empty() && !*queries.back().cancelled) queries.back().callback(code, hosts);
  }
  std::vector<Query> queries;
};

// What the service asked of its load balancer.
struct RsvcLbsCalls {
  int stops = 0;
  int sends = 0;
  int restarts = 0;
  std::vector<ap::ApServerConfig> localConfigs;
  IReportServerRequester::ServersCallback callback;
  int made = 0;
};

class RsvcRequester final : public IReportServerRequester {
 public:
  RsvcRequester(RsvcLbsCalls& calls, ServersCallback callback) : calls_(calls) {
    calls_.callback = std::move(callback);
    ++calls_.made;
  }
  // An empty callback tells a test that the requester is gone, and keeps lbsAnswer from calling
  // into a destroyed one.
  ~RsvcRequester() override { calls_.callback = nullptr; }
  void stop() override { ++calls_.stops; }
  void send() override { ++calls_.sends; }
  void restartRequests() override { ++calls_.restarts; }
  void setLocalApConfig(const ap::ApServerConfig& config) override {
    calls_.localConfigs.push_back(config);
  }

 private:
  RsvcLbsCalls& calls_;
};

class ReportService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A later start stands for a later run of the process without running
    // every timer in between.
    xpal_vclock_enable(kRsvcStartTick + startOffsetMs_, kRsvcStartWallMs + startOffsetMs_);
    // Takes the main queue that onMain runs on; TearDown gives it back with xpal_main_put.
    ASSERT_GT(xpal_main_get(), 0);
    onMain([this] {
      generic_ = std::make_unique<RsvcGeneric>(clock_, log_);
      service_ = std::make_unique<report::ReportService>(*generic_, clock_, log_, counters_);
    });
  }
  // Undoes SetUp in reverse. The service goes before the generic service it refers to, both on the
  // main queue, and work still waiting there runs out before the queue and the clock go. A test
  // may have reset service_ already, and some tests call this and SetUp in their middle to start a
  // new run.
  void TearDown() override {
    onMain([this] {
      service_.reset();
      generic_.reset();
    });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  static void onMain(const std::function<void()>& fn) {
    // The lambda captures by reference and callers read their results on the next line, so this
    // relies on callOnQueue returning after fn has run. A failed ASSERT inside fn leaves just that
    // lambda, not the test.
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // Takes a target, not a step: advanceTo(4999) followed by advanceTo(5000) moves the second time
  // by 1 ms. The arithmetic is unsigned, so a target that has already passed would wrap to a huge
  // step.
  static void advanceTo(uint64_t ms) { xpal_vclock_advance(kRsvcStartTick + ms - xpal_tick_now()); }

  struct AttachOptions {
    ReportServiceSettings settings;
    uint32_t networkType = 1;
    std::string domain = "report.test";
    // Null means no server cache. It is shared, so that a later run in the same test can read what
    // an earlier one saved.
    std::shared_ptr<commons::IKeyValueStore> store;
    bool withLbs = true;
  };
  // Gives the service its server sources: the resolver and load balancer
  // doubles, and a server cache over `store` when one is given.
  void attach(const AttachOptions& options) {
    ReportSourcesHost host;
    settings_ = options.settings;
    // Reads the fixture's settings_ at each call, so a test can change them after attach and the
    // next read by the service sees the change.
    host.settings = [this] {
      ++settingsReads_;
      return settings_;
    };
    host.resolver = &resolver_;
    // The domain is captured by value: options is often a temporary, as in attach({}), while the
    // host keeps this function.
    host.reportDomain = [domain = options.domain] { return domain; };
    if (options.store) {
      host.serverCache = std::make_unique<commons::KvCache>("global/report", options.store);
    }
    if (options.withLbs) {
      host.createRequester = [this](IReportServerRequester::ServersCallback callback) {
        return std::make_unique<RsvcRequester>(lbs_, std::move(callback));
      };
    }
    host.networkType = options.networkType;
    onMain([&] { service_->attachSources(std::move(host)); });
  }
  // The load balancer answers.
  void lbsAnswer(const std::vector<ReportLbsServer>& servers, bool fromLocal) {
    onMain([&] {
      // Leaves the lambda before an empty function is called, as when the requester has been
      // destroyed.
      ASSERT_TRUE(lbs_.callback);
      lbs_.callback(servers, fromLocal);
    });
  }

  // Added to the tick and the wall clock alike, and read by SetUp alone, so it has to be set
  // before that call.
  uint64_t startOffsetMs_ = 0;
  RsvcResolver resolver_;
  RsvcLbsCalls lbs_;
  // What the service reads at configure and at every start.
  ReportServiceSettings settings_;
  int settingsReads_ = 0;

  ReportClock clock_;
  RsvcLog log_;
  RsvcCounterBuilder counters_;
  // Declared after the doubles and before service_, so on destruction the service goes first, then
  // this, then the doubles they refer to.
  std::unique_ptr<RsvcGeneric> generic_;
  std::unique_ptr<report::ReportService> service_;
};

TEST_F(ReportService, PayloadsAreBoundedAndBecomeItems) {
  struct Case {
    size_t size;
    int32_t result;
  };
  // Both edges of the range: 1 and 1348 bytes are taken, 0 and 1349 give -2.
  const Case cases[] = {{0, -2}, {1, 0}, {1348, 0}, {1349, -2}, {70000, -2}};
  for (const Case& c : cases) {
    int32_t rc = 99;
    onMain([&] {
      rc = service_->sendReportPayload(std::string(c.size, 'p'), 20, kReportKindEvent,
                                       report::ReportService::ItemIds{7, 8}, 1234);
    });
    EXPECT_EQ(rc, c.result) << c.size;
  }
  EXPECT_TRUE(log_.has("exceeds limit: 1348"));
  // Two of the five sizes pass, so items[1] is the one with 1348 bytes.
  ASSERT_EQ(generic_->items.size(), 2u);
  const ReportItem& item = generic_->items[1];
  EXPECT_EQ(item.payload.size(), 1348u);
  EXPECT_EQ(item.qos, 20);
  EXPECT_EQ(item.vendorId, 7u);
  EXPECT_EQ(item.channelId, 8u);
  EXPECT_EQ(item.reportId, 1234u);
  EXPECT_EQ(item.time, static_cast<uint64_t>(kRsvcStartWallMs / 1000));
  // Comparing the whole item with one from make covers the fields that have no check of their own
  // above.
  EXPECT_EQ(item, ReportItem::make(item.payload, item.time, 20, kReportKindEvent, 7, 8, 1234));
  // Without ids the vendor id is 0, and a report id of -1 becomes 0 instead of wrapping to a large
  // unsigned number.
  onMain([&] { service_->sendReportPayload("x", 0, kReportKindEvent, std::nullopt, -1); });
  EXPECT_EQ(generic_->items.back().reportId, 0u);
  EXPECT_EQ(generic_->items.back().vendorId, 0u);
  EXPECT_EQ(service_->getTxBytes(), 321u);
}

TEST_F(ReportService, EventsAreCheckedAgainstTheSupportList) {
  struct Case {
    int32_t id;
    uint32_t vid;
    int32_t result;
    int32_t qos;
    uint32_t vendor;
  };
  const Case cases[] = {
      {144, 5, 0, 0, 5},                         // qos 0
      {10118, 0, 0, 10, 900},                    // vendor 0: the default
      {175, 6, 0, 20, 6},     {1, 5, -1, 0, 0},  // not supported
      {10029, 5, -1, 0, 0},                      // only through the payload form
  };
  // The default vendor id, used when an event carries vid 0, as the second row does; the other
  // accepted rows keep their own.
  onMain([&] { service_->setVendorId(900); });
  for (const Case& c : cases) {
    const size_t before = generic_->items.size();
    // The channel id is 3 * 2^32 + 77 = 12884901965, and the item must carry 77.
    RsvcEvent event(c.id, c.vid, (int64_t{3} << 32) | 77);
    int32_t rc = 99;
    onMain([&] { rc = service_->reportEvent(&event); });
    EXPECT_EQ(rc, c.result) << c.id;
    if (c.result != 0) {
      // A refused event must leave no item behind, not just return -1.
      EXPECT_EQ(generic_->items.size(), before) << c.id;
      continue;
    }
    ASSERT_EQ(generic_->items.size(), before + 1) << c.id;
    const ReportItem& item = generic_->items.back();
    EXPECT_EQ(item.qos, c.qos) << c.id;
    EXPECT_EQ(item.vendorId, c.vendor) << c.id;
    EXPECT_EQ(item.channelId, 77u) << c.id;  // the low 32 bits
    EXPECT_EQ(item.kind, kReportKindEvent);
    // The payload is an envelope around the event, and its id has to agree with the event's.
    const auto env = unpackEnvelope(item.payload);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->id, c.id);
  }
  int32_t rc = 99;
  onMain([&] { rc = service_->reportEvent(nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(log_.has("invalid emtpy event"));
  EXPECT_TRUE(log_.has("Event ID not in the support list, id: 1"));
}

TEST_F(ReportService, CounterListsGoInReportsOfAtMost55) {
  struct Case {
    size_t count;
    std::vector<size_t> runs;
  };
  // 55 must not leave an empty second report, and 111 splits as 55 + 55 + 1.
  const Case cases[] = {{1, {1}}, {55, {55}}, {56, {55, 1}}, {111, {55, 55, 1}}};
  onMain([&] { service_->setVendorId(900); });
  for (const Case& c : cases) {
    // The doubles gather across calls, so they are emptied to let each row count its own reports.
    counters_.runs.clear();
    generic_->items.clear();
    std::vector<CounterItem> list(c.count);
    for (size_t i = 0; i < c.count; ++i) {
      // The id is the index, which shows where a run begins: for 111 counters the third run starts
      // at 2 * 55 = 110.
      list[i].counterId = static_cast<int32_t>(i);
      list[i].channelId = 40 + static_cast<uint32_t>(i);
    }
    int32_t rc = 99;
    onMain([&] { rc = service_->reportCounters(&list); });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(counters_.runs.size(), c.runs.size()) << c.count;
    ASSERT_EQ(generic_->items.size(), c.runs.size());
    for (size_t r = 0; r < c.runs.size(); ++r) {
      EXPECT_EQ(counters_.runs[r].size(), c.runs[r]);
      EXPECT_EQ(counters_.runs[r].front().counterId, static_cast<int32_t>(r * 55));
      EXPECT_EQ(generic_->items[r].qos, 10);
      EXPECT_EQ(generic_->items[r].kind, kReportKindCounters);
      EXPECT_EQ(generic_->items[r].vendorId, 900u);
      // Even for the later reports: with 56 counters the second run starts at a counter with
      // channel 95, yet its item still says 40.
      EXPECT_EQ(generic_->items[r].channelId, 40u);  // the first counter's
    }
  }
  std::vector<CounterItem> empty;
  int32_t rcNull = 99, rcEmpty = 99;
  onMain([&] {
    // A null list and an empty one are refused alike.
    rcNull = service_->reportCounters(nullptr);
    rcEmpty = service_->reportCounters(&empty);
  });
  EXPECT_EQ(rcNull, -1);
  EXPECT_EQ(rcEmpty, -1);
  EXPECT_TRUE(log_.has("counter list empty"));
}

TEST_F(ReportService, PayloadEventsAreSentCompressed) {
  std::string packed;
  // 300 lines of 21 bytes make 6300, well above the 1348 bytes a payload may have, and the event
  // is still accepted. With just seven different lines the text compresses strongly.
  for (int i = 0; i < 300; ++i) packed += "payload event line " + std::to_string(i % 7) + ";";
  RsvcPayloadEvent event(10034, packed);
  int32_t rc = 99;
  onMain([&] { rc = service_->reportEventWithPayload(&event); });
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(generic_->items.size(), 1u);
  const ReportItem& item = generic_->items[0];
  EXPECT_EQ(item.kind, kReportKindCompressedEvent);
  EXPECT_EQ(item.qos, 0);
  EXPECT_EQ(item.channelId, 0u);
  EXPECT_LT(item.payload.size(), packed.size());
  std::string restored(packed.size(), '\0');
  const size_t n =
      ZSTD_decompress(restored.data(), restored.size(), item.payload.data(), item.payload.size());
  // zstd returns errors in the same size_t as the length, so n is checked before it is used as a
  // size.
  ASSERT_FALSE(ZSTD_isError(n));
  restored.resize(n);
  EXPECT_EQ(restored, packed);
  // The level used: the same bytes as zstd gives at 5.
  std::string level5(ZSTD_compressBound(packed.size()), '\0');
  // The buffer has the worst-case size, so the call cannot run out of room. Comparing bytes works
  // because test and service use the same zstd library.
  level5.resize(ZSTD_compress(level5.data(), level5.size(), packed.data(), packed.size(), 5));
  EXPECT_EQ(item.payload, level5);

  // reportEvent takes id 10118, but the payload form does not: each entry point has its own set of
  // ids.
  RsvcPayloadEvent engineOnly(10118, "x");
  onMain([&] { rc = service_->reportEventWithPayload(&engineOnly); });
  EXPECT_EQ(rc, -1);
  onMain([&] { rc = service_->reportEventWithPayload(nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(generic_->items.size(), 1u);
}

TEST_F(ReportService, OneDelayedReportAtATime) {
  std::vector<std::string> ran;
  onMain([&] {
    service_->scheduleDelayedReport([&](report::ReportService&) { ran.push_back("first"); }, 5000);
    // Scheduling while a report is pending runs the pending one at once instead of dropping it,
    // and the new one takes its place with a delay of its own.
    service_->scheduleDelayedReport([&](report::ReportService&) { ran.push_back("second"); }, 5000);
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"first"}));  // run by the second call
  // One millisecond early, so a timer that fires too soon is caught.
  advanceTo(4999);
  EXPECT_EQ(ran.size(), 1u);
  advanceTo(5000);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  advanceTo(20000);
  EXPECT_EQ(ran.size(), 2u);  // one shot

  onMain([&] {
    service_->scheduleDelayedReport([&](report::ReportService&) { ran.push_back("flushed"); },
                                    5000);
    // Runs the pending report now. It also resets the statistics, which the first two reports did
    // not: the count below is 1 after three reports.
    service_->flushDelayedReport();
  });
  EXPECT_EQ(ran.back(), "flushed");
  EXPECT_EQ(generic_->resets, 1);
  // Past 25000, when the flushed report would have been due, so a timer left running would show as
  // a fourth entry.
  advanceTo(30000);
  EXPECT_EQ(ran.size(), 3u);

  // A report pending at destruction still runs once.
  onMain([&] {
    service_->scheduleDelayedReport([&](report::ReportService&) { ran.push_back("last"); }, 5000);
    service_.reset();
  });
  EXPECT_EQ(ran.back(), "last");
}

TEST_F(ReportService, ReportTypesMapToPacketTypes) {
  struct Case {
    int32_t type;
    bool ok;
    uint32_t packetType;
  };
  // The rows share one service, so a refused type shows what the row before it left: 3 follows 4,
  // whose packet type 4 stays in force.
  const Case cases[] = {{0, true, 4}, {2, true, 6},  {1, true, 4},  {6, true, 6},
                        {4, true, 4}, {3, false, 4}, {-1, false, 4}};
  for (const Case& c : cases) {
    bool ok = false;
    onMain([&] { ok = service_->setReportType(c.type); });
    EXPECT_EQ(ok, c.ok) << c.type;
    EXPECT_EQ(generic_->config().reportType, c.packetType) << c.type;
  }
  EXPECT_TRUE(log_.has("invalid report type"));
}

// Writes each server as host, slash and port. The slash keeps the port apart from the colons of an
// IPv6 address.
std::vector<std::string> rsvcTexts(const std::vector<ReportServerAddress>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.ip + "/" + std::to_string(s.port));
  return out;
}

TEST_F(ReportService, SpecificServersKeepTheirPorts) {
  struct Case {
    const char* json;
    std::vector<std::string> servers;
  };
  // Brackets around an IPv6 host are removed. In a mixed list each unusable entry is skipped by
  // itself and the good one stays. The fourth row has none: a port above 65535, no port, an IPv6
  // address without brackets, an empty text and an empty host. Anything but a list gives no
  // servers.
  const Case cases[] = {
      {R"(["10.0.0.1:9000"])", {"10.0.0.1/9000"}},
      {R"(["[2001:db8::1]:8443", "a.test:1"])", {"2001:db8::1/8443", "a.test/1"}},
      {R"([9000, {"host": "10.0.0.1"}, null, true, ["x:1"], "10.0.0.2:9001"])", {"10.0.0.2/9001"}},
      {R"(["host:99999", "10.0.0.3", "2001:db8::1:80", "", ":80"])", {}},
      {R"({"servers": ["10.0.0.1:9000"]})", {}},
      {R"("10.0.0.1:9000")", {}},
      {R"(17)", {}},
  };
  for (const Case& c : cases) {
    RsvcLog log;
    EXPECT_EQ(rsvcTexts(parseSpecificServers(commons::JsonValue(c.json), log)), c.servers)
        << c.json;
  }
  RsvcLog log;
  parseSpecificServers(commons::JsonValue(R"(["host:99999"])"), log);
  // The refused entry is named in the log, so a mistake in the setting can be found.
  EXPECT_TRUE(log.has("host:99999"));
}

TEST_F(ReportService, LinkTypeFollowsTheNetworkAndTheKey) {
  struct Case {
    uint32_t network;
    std::optional<int32_t> configured;
    uint32_t linkType;
  };
  // On network type 1 a configured 0 or 3 is kept, while 4, -1 and no value fall back to 1. On
  // network type 3 the result is 0, even with 2 configured.
  const Case cases[] = {{1, std::nullopt, 1}, {1, 0, 0}, {1, 3, 3},           {1, 4, 1},
                        {1, -1, 1},           {3, 2, 0}, {3, std::nullopt, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(reportLinkType(c.network, c.configured), c.linkType)
        << c.network << " " << c.configured.value_or(-99);
  }
}

// Saved as "host:port", loaded with those ports: the cached list is usable.
TEST_F(ReportService, CachedServersComeBackWithTheirPorts) {
  const std::vector<ReportServerAddress> saved = {
      {"203.0.113.5", 8000}, {"203.0.113.6", 9100}, {"2001:db8::7", 443}};
  const std::string text = serversCacheText(saved);
  // The IPv6 host is saved in brackets, without which its last group could not be told from the
  // port.
  EXPECT_EQ(text, R"(["203.0.113.5:8000","203.0.113.6:9100","[2001:db8::7]:443"])");
  RsvcLog log;
  EXPECT_EQ(rsvcTexts(parseCachedServers(text, 8000, log)),
            (std::vector<std::string>{"203.0.113.5/8000", "203.0.113.6/9100", "2001:db8::7/443"}));
  EXPECT_EQ(serversCacheText({}), "[]");

  struct Case {
    const char* text;
    std::vector<std::string> servers;
  };
  // Unlike the parser for specific servers, this one accepts a host without a port and gives it
  // the default. The last row shows that one bad entry does not spoil the list.
  const Case bad[] = {
      {R"(["203.0.113.5"])", {"203.0.113.5/8000"}},  // a host alone: the default port
      {R"({"servers": []})", {}},
      {R"("203.0.113.5:8000")", {}},
      {"not json", {}},
      {"", {}},
      {R"([1, "203.0.113.9:70000", "203.0.113.8:81"])", {"203.0.113.8/81"}},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(rsvcTexts(parseCachedServers(c.text, 8000, log)), c.servers) << c.text;
  }
  EXPECT_TRUE(log.has("not a list"));
}

TEST_F(ReportService, HttpReportingNeedsAnObjectWithAUrl) {
  struct Case {
    const char* json;
    bool applied;
    int64_t resendMs;
    int64_t qosCheckMs;
  };
  // resend_interval is in seconds and qos_check_interval in milliseconds, so 5 becomes 5000 and
  // 700 stays 700. A missing, non-numeric or negative value gives the defaults, 2000 and 20000 ms.
  const Case cases[] = {
      {"null", false, 0, 0},
      {"true", false, 0, 0},
      {"12", false, 0, 0},
      {R"("https://r.test/?")", false, 0, 0},
      {R"(["https://r.test/?"])", false, 0, 0},
      {"{}", false, 0, 0},
      {R"({"report_url": 5})", false, 0, 0},
      {R"({"report_url": {"u": "x"}})", false, 0, 0},
      {R"({"report_url": "https://r.test/r?"})", true, 2000, 20000},
      {R"({"report_url": "https://r.test/r?", "resend_interval": 5, "qos_check_interval": 700})",
       true, 5000, 700},
      {R"({"report_url": "https://r.test/r?", "resend_interval": "5", "qos_check_interval": -1})",
       true, 2000, 20000},
  };
  for (const Case& c : cases) {
    const size_t before = generic_->http.size();
    int rc = 99;
    onMain([&] { rc = service_->enableHttpReport(commons::JsonValue(c.json)); });
    // The result is 0 for refused configurations too, so the number of recorded ones is what tells
    // them apart.
    EXPECT_EQ(rc, 0) << c.json;
    ASSERT_EQ(generic_->http.size(), before + (c.applied ? 1 : 0)) << c.json;
    if (!c.applied) continue;
    const HttpReportConfig& config = generic_->http.back();
    EXPECT_EQ(config.resendIntervalMs, c.resendMs) << c.json;
    EXPECT_EQ(config.qosCheckIntervalMs, c.qosCheckMs) << c.json;
    ASSERT_TRUE(config.urlGenerator);
    // The generator appends the time in seconds and the report id to the configured url, here
    // sentTs=1700000000&id=42.
    EXPECT_EQ(config.urlGenerator(42),
              "https://r.test/r?sentTs=" + std::to_string(kRsvcStartWallMs / 1000) + "&id=42");
  }
  EXPECT_TRUE(log_.has("EnableHttpReport fail for invalid config"));
  EXPECT_TRUE(log_.has("EnableHttpReport fail for invalid report_url"));
  EXPECT_TRUE(log_.has("resend_interval: 5s, qos_check_interval: 700ms"));
}


// ---- server sources -----------------------------------------------------------

TEST_F(ReportService, StartConfiguresAndFeedsEverySource) {
  AttachOptions options;
  options.settings.cacheSize = 250;
  options.settings.tlsPort = 8443;
  // One of the three entries is usable: 12 is no text and 99999 is no port.
  options.settings.specificServers = commons::JsonValue(R"(["10.0.0.1:9000", 12, "x:99999"])");
  options.settings.linkType = 4;
  options.settings.enableHttp = commons::JsonValue(R"({"report_url": "https://r.test/?"})");
  attach(options);
  const GenericReportConfig& config = generic_->config();
  EXPECT_EQ(config.reportType, 4u);
  EXPECT_EQ(config.maxItemLength, 1348u);
  EXPECT_EQ(config.tlsPort, 8443);
  EXPECT_EQ(config.linkType, 1u);  // 4 is no link type
  EXPECT_EQ(config.useLinkTypePort, 1);
  EXPECT_TRUE(log_.has("cache size set to 250"));
  EXPECT_EQ(generic_->http.size(), 1u);
  EXPECT_EQ(generic_->clears, 1);
  // The specific server keeps 9000 at source 5: the link-type port is off
  // for that call only.
  ASSERT_EQ(generic_->refreshes.size(), 1u);
  EXPECT_EQ(rsvcTexts(generic_->refreshes[0].servers), std::vector<std::string>{"10.0.0.1/9000"});
  EXPECT_EQ(generic_->refreshes[0].source, kReportSourceSpecific);
  EXPECT_EQ(generic_->refreshes[0].useLinkTypePort, 0);
  // Having a specific server does not silence the other sources: DNS and the load balancer are
  // still asked.
  ASSERT_EQ(resolver_.queries.size(), 1u);
  EXPECT_EQ(resolver_.queries[0].domain, "report.test");
  EXPECT_TRUE(resolver_.queries[0].useCache);
  EXPECT_EQ(lbs_.made, 1);
  EXPECT_EQ(lbs_.sends, 1);
  EXPECT_TRUE(service_->serversRequestedForTest());
  // -1 means that no DNS answer has been taken yet.
  EXPECT_EQ(service_->dnsParsedTimeMs(), -1);

  // A priority from the key; a 2G network gives udp links.
  EXPECT_EQ(settingsReads_, 2);  // configure and start
  // Changed behind the service's back; it takes effect because the restart on the network change
  // reads the settings once more.
  settings_.specificServersPriority = 3;
  settings_.linkType = 3;
  onMain([&] { service_->onNetworkChanged(kReportNetworkType2G); });
  EXPECT_EQ(settingsReads_, 3);
  // The network wins over the configured 3.
  EXPECT_EQ(generic_->config().linkType, 0u);
  EXPECT_EQ(generic_->config().networkType, kReportNetworkType2G);
  ASSERT_EQ(generic_->refreshes.size(), 2u);
  EXPECT_EQ(generic_->refreshes[1].source, 3);
  // A network change is a full restart: links are cleared, specific servers fed again and the
  // existing requester restarted and asked, not replaced.
  EXPECT_EQ(generic_->clears, 2);
  EXPECT_EQ(lbs_.restarts, 1);
  EXPECT_EQ(lbs_.made, 1);
  EXPECT_EQ(lbs_.sends, 2);
}

TEST_F(ReportService, DnsIsRetriedThreeTimesThenStops) {
  attach({});
  // A failed answer changes nothing; the retries follow 15 s apart.
  onMain([&] { resolver_.answer(-3, {}); });
  EXPECT_TRUE(service_->dnsRetryRunningForTest());
  // Offsets from the start. With the first query this makes four in all.
  const uint64_t retries[] = {15000, 30000, 45000};
  for (uint64_t at : retries) {
    // Stops 1 ms short and counts, so the query has to come exactly at its time and alone.
    advanceTo(at - 1);
    const size_t before = resolver_.queries.size();
    advanceTo(at);
    ASSERT_EQ(resolver_.queries.size(), before + 1) << at;
    EXPECT_EQ(resolver_.queries.back().atMs, kRsvcStartTick + at);
    // Each new query replaces the pending one.
    EXPECT_TRUE(*resolver_.queries[before - 1].cancelled) << at;
  }
  EXPECT_EQ(service_->dnsRetryCountForTest(), 3);
  EXPECT_TRUE(log_.has("dns parse retry time: 3"));
  advanceTo(59999);
  EXPECT_TRUE(service_->dnsRetryRunningForTest());
  advanceTo(60000);
  // The timer's fourth expiry sends nothing: it ends the series and cancels the query still
  // pending.
  EXPECT_FALSE(service_->dnsRetryRunningForTest());
  EXPECT_EQ(resolver_.queries.size(), 4u);
  EXPECT_TRUE(*resolver_.queries.back().cancelled);
  advanceTo(120000);
  EXPECT_EQ(resolver_.queries.size(), 4u);
  EXPECT_EQ(service_->dnsParsedTimeMs(), -1);
  EXPECT_TRUE(generic_->refreshes.empty());
}

TEST_F(ReportService, ACodeZeroAnswerEndsTheSeriesAndSetsTheDnsTime) {
  struct Case {
    std::vector<std::string> hosts;
    std::vector<std::string> servers;
  };
  std::vector<std::string> many;
  // 1000 entries from 250 different addresses. All 1000 are expected to arrive, so the list is
  // neither shortened nor cleared of duplicates.
  for (int i = 0; i < 1000; ++i) many.push_back("198.51.100." + std::to_string(i % 250));
  // DNS answers carry no port, so each address gets 8000. Texts that are no address are dropped,
  // and an empty answer with code 0 still counts as a success.
  const Case cases[] = {
      {{"198.51.100.1", "2001:db8::5"}, {"198.51.100.1/8000", "2001:db8::5/8000"}},
      {{}, {}},                                                // refreshed, empty
      {{"not an address", "198.51.100.2"}, {"198.51.100.2/8000"}},
      {many, {}},                                              // size checked below
  };
  for (const Case& c : cases) {
    // A new service for each row. The resolver belongs to the fixture and keeps its queries, so
    // they are cleared by hand; the log also lives on, which lets the check after the loop find a
    // line from the third row.
    TearDown();
    SetUp();
    resolver_.queries.clear();
    attach({});
    advanceTo(1234);
    onMain([&] { resolver_.answer(0, c.hosts); });
    ASSERT_EQ(generic_->refreshes.size(), 1u);
    EXPECT_EQ(generic_->refreshes[0].source, kReportSourceDns);
    if (c.hosts.size() == 1000) {
      EXPECT_EQ(generic_->refreshes[0].servers.size(), 1000u);
    } else {
      EXPECT_EQ(rsvcTexts(generic_->refreshes[0].servers), c.servers);
    }
    // Counted from the start of the service, not from the clock's own zero: the answer came 1234
    // ms in.
    EXPECT_EQ(service_->dnsParsedTimeMs(), 1234);
    EXPECT_FALSE(service_->dnsRetryRunningForTest());
    // A late second answer of the same query is ignored.
    onMain([&] { resolver_.queries.back().callback(0, {"198.51.100.9"}); });
    EXPECT_EQ(generic_->refreshes.size(), 1u);
    // Well past the three retry times, with no further query.
    advanceTo(100000);
    EXPECT_EQ(resolver_.queries.size(), 1u);
  }
  EXPECT_TRUE(log_.has("not an address"));
}

TEST_F(ReportService, NoDomainMeansNoQueryAndAnEndedSeries) {
  AttachOptions options;
  options.domain = "";
  attach(options);
  EXPECT_TRUE(resolver_.queries.empty());
  EXPECT_TRUE(log_.has("no domain found"));
  // Nothing was asked, and by the first retry time the series has ended instead of trying again.
  advanceTo(15000);
  EXPECT_FALSE(service_->dnsRetryRunningForTest());
}

TEST_F(ReportService, ServerRequestsAreThrottled) {
  attach({});
  ASSERT_TRUE(generic_->requestServers);
  EXPECT_EQ(lbs_.sends, 1);
  // While a request is outstanding, further callbacks are ignored.
  advanceTo(70000);
  // More than 60 s have passed since the first request, so it is the unanswered request, not the
  // throttle, that holds this one back.
  onMain([&] { generic_->requestServers(xpal_tick_now()); });
  EXPECT_EQ(lbs_.sends, 1);
  advanceTo(80000);
  lbsAnswer({}, false);  // an empty answer clears the flag only
  EXPECT_FALSE(service_->serversRequestedForTest());
  EXPECT_TRUE(generic_->refreshes.empty());
  // The throttle goes by the tick handed in, not by the clock, which already stands at 80000. The
  // last request was at offset 0, so 59999 is refused and 60000 passes.
  onMain([&] { generic_->requestServers(kRsvcStartTick + 59999); });
  EXPECT_EQ(lbs_.sends, 1);
  EXPECT_TRUE(log_.has("Request edge too frequently"));
  onMain([&] { generic_->requestServers(kRsvcStartTick + 60000); });
  EXPECT_EQ(lbs_.sends, 2);
  // A stop goes with each send, so an older request does not stay open beside the new one.
  EXPECT_EQ(lbs_.stops, 2);
  EXPECT_TRUE(service_->serversRequestedForTest());

  // Servers: the first port each (0 without), source 3 from the public
  // access points, 4 from a local one.
  lbsAnswer({{"203.0.113.1", {8100, 8200}}, {"203.0.113.2", {}}}, false);
  // The answer before this one has already cleared the outstanding flag; a further answer is still
  // taken.
  lbsAnswer({{"192.0.2.7", {9300}}}, true);
  ASSERT_EQ(generic_->refreshes.size(), 2u);
  EXPECT_EQ(rsvcTexts(generic_->refreshes[0].servers),
            (std::vector<std::string>{"203.0.113.1/8100", "203.0.113.2/0"}));
  EXPECT_EQ(generic_->refreshes[0].source, kReportSourceAp);
  EXPECT_EQ(rsvcTexts(generic_->refreshes[1].servers), std::vector<std::string>{"192.0.2.7/9300"});
  EXPECT_EQ(generic_->refreshes[1].source, kReportSourceLocalAp);

  // A transport change reconnects and asks again at once.
  onMain([&] { service_->onTransportChanged(); });
  EXPECT_EQ(generic_->reconnects, 1);
  // The clock is at 80000, less than 60 s after the last request, so this request is not held by
  // the throttle.
  EXPECT_EQ(lbs_.sends, 3);
}

TEST_F(ReportService, LocalApConfigurationsSteerDnsAndTheLoadBalancer) {
  attach({});
  ASSERT_EQ(resolver_.queries.size(), 1u);
  // A default configuration equals what the service holds at first, so setting it must do nothing.
  ap::ApServerConfig same;
  onMain([&] { service_->setLocalApConfig(same); });
  EXPECT_TRUE(log_.has("same config, ignore"));
  EXPECT_TRUE(lbs_.localConfigs.empty());
  EXPECT_EQ(lbs_.sends, 1);

  ap::ApServerConfig localOnly;
  localOnly.localOnly = 1;
  localOnly.lastFlag = 1;
  localOnly.domains = {"192.0.2.10"};
  onMain([&] { service_->setLocalApConfig(localOnly); });
  // Going local only drops the links, ends the DNS series with its pending query, and hands the
  // configuration to the load balancer before asking it again.
  EXPECT_EQ(generic_->clears, 2);
  EXPECT_FALSE(service_->dnsRetryRunningForTest());
  EXPECT_TRUE(*resolver_.queries[0].cancelled);
  ASSERT_EQ(lbs_.localConfigs.size(), 1u);
  EXPECT_EQ(lbs_.localConfigs[0], localOnly);
  EXPECT_EQ(lbs_.sends, 2);
  // No DNS while local only, not even after a network change; the load
  // balancer is given the local configuration again.
  onMain([&] { service_->onNetworkChanged(1); });
  EXPECT_EQ(resolver_.queries.size(), 1u);
  EXPECT_TRUE(log_.has("force local, ignore parse dns"));
  ASSERT_EQ(lbs_.localConfigs.size(), 2u);
  // With a local configuration the requester is given that configuration again and not restarted,
  // unlike in the plain network change.
  EXPECT_EQ(lbs_.restarts, 0);
  EXPECT_EQ(lbs_.localConfigs[1].entryList, std::vector<std::string>{"192.0.2.10"});

  // Leaving local-only starts a DNS series again; links stay.
  ap::ApServerConfig connectFirst = localOnly;
  connectFirst.localOnly = 0;
  // Earlier steps cleared links as well, so the check compares with the count at this point.
  const int clears = generic_->clears;
  onMain([&] { service_->setLocalApConfig(connectFirst); });
  EXPECT_EQ(generic_->clears, clears);
  EXPECT_EQ(resolver_.queries.size(), 2u);
  EXPECT_TRUE(service_->dnsRetryRunningForTest());
  EXPECT_EQ(lbs_.localConfigs.back(), connectFirst);
}

TEST_F(ReportService, ServersSavedForADayComeBackWithTheirPorts) {
  zorva::testing::ScratchDir dir;
  // Owned by the test, not by the service, so its content survives the restarts below.
  auto store = std::make_shared<commons::KeyValueStore>();
  ASSERT_TRUE(store->open(dir.file("zorva_pyx_cache.db")));
  AttachOptions options;
  options.store = store;
  options.settings.enableServersCache = true;
  attach(options);
  EXPECT_EQ(lbs_.sends, 1);  // nothing cached yet
  lbsAnswer({{"203.0.113.1", {8100}}, {"2001:db8::3", {443}}}, false);
  lbsAnswer({{"192.0.2.7", {9300}}}, true);  // local answers are not saved

  struct Case {
    uint64_t atMs;
    bool cached;
  };
  // The list was saved at offset 0 and holds for a day: it is still used at 86399999 ms and gone
  // at 86400000.
  const Case cases[] = {{86400000 - 1, true}, {86400000, false}};
  for (const Case& c : cases) {
    TearDown();
    // Has to be set between the two calls, because SetUp starts the clock from it.
    startOffsetMs_ = c.atMs;
    SetUp();
    // Reset after TearDown, when the old requester with its reference is gone, so the counts
    // belong to the new run alone.
    lbs_ = RsvcLbsCalls{};
    attach(options);
    if (c.cached) {
      ASSERT_EQ(generic_->refreshes.size(), 1u) << c.atMs;
      EXPECT_EQ(generic_->refreshes[0].source, kReportSourceAp);
      EXPECT_EQ(rsvcTexts(generic_->refreshes[0].servers),
                (std::vector<std::string>{"203.0.113.1/8100", "2001:db8::3/443"}));
      // A usable cached list takes the place of the first request to the load balancer.
      EXPECT_EQ(lbs_.sends, 0);
      // Only while constructing: a network change asks the access points.
      onMain([&] { service_->onNetworkChanged(1); });
      // This request gets no answer, so the stored list is still the one from the first run when
      // the next row starts.
      EXPECT_EQ(lbs_.sends, 1);
    } else {
      EXPECT_TRUE(generic_->refreshes.empty()) << c.atMs;
      EXPECT_EQ(lbs_.sends, 1);
    }
  }
}

TEST_F(ReportService, AServerCacheEntryThatIsNoListIsIgnored) {
  zorva::testing::ScratchDir dir;
  auto store = std::make_shared<commons::KeyValueStore>();
  ASSERT_TRUE(store->open(dir.file("zorva_pyx_cache.db")));
  // Written through a cache of the same name as the one attach makes, so the service finds it as
  // its own entry. It is valid JSON but an object, not a list.
  commons::KvCache("global/report", store).set("servers", R"({"a": "203.0.113.1:1"})", 0);
  AttachOptions options;
  options.store = store;
  options.settings.enableServersCache = true;
  attach(options);
  EXPECT_TRUE(generic_->refreshes.empty());
  // The unusable entry counts as no cache at all, and the load balancer is asked as usual.
  EXPECT_EQ(lbs_.sends, 1);
  EXPECT_TRUE(log_.has("cached servers are not a list"));
}

// Servers and link type changed once the service runs start it again, the
// link type in force before the servers come; unchanged settings, and any
// while a debug server is set, change nothing.
TEST_F(ReportService, ChangedServerSettingsStartAgainWithTheirLinkType) {
  AttachOptions options;
  options.settings.linkType = 2;
  attach(options);
  EXPECT_EQ(generic_->clears, 1);
  onMain([&] { service_->onServerSettingsChanged(); });
  EXPECT_EQ(generic_->clears, 1) << "nothing changed";

  settings_.specificServers = commons::JsonValue(R"(["127.0.0.1:9000"])");
  settings_.linkType = 0;
  onMain([&] { service_->onServerSettingsChanged(); });
  // Two settings changed together cause one restart, not two.
  EXPECT_EQ(generic_->clears, 2);
  ASSERT_FALSE(generic_->refreshes.empty());
  EXPECT_EQ(rsvcTexts(generic_->refreshes.back().servers),
            std::vector<std::string>{"127.0.0.1/9000"});
  EXPECT_EQ(generic_->refreshes.back().source, kReportSourceSpecific);
  EXPECT_EQ(generic_->refreshes.back().linkType, 0u) << "the new link type, not the last one";
  // The settings just applied are now the ones compared with, so a second notice does nothing.
  onMain([&] { service_->onServerSettingsChanged(); });
  EXPECT_EQ(generic_->clears, 2);

  // A new priority alone is enough for a restart, and it becomes the source number of the servers.
  settings_.specificServersPriority = 7;
  onMain([&] { service_->onServerSettingsChanged(); });
  EXPECT_EQ(generic_->clears, 3);
  EXPECT_EQ(generic_->refreshes.back().source, 7);

  onMain([&] { EXPECT_TRUE(service_->setDebugServer("127.0.0.1", 9999)); });
  const int clears = generic_->clears;
  // Differs from the 0 in force, so without the debug server this would start the service again.
  settings_.linkType = 3;
  onMain([&] { service_->onServerSettingsChanged(); });
  EXPECT_EQ(generic_->clears, clears) << "the debug server stays the one destination";
}

TEST_F(ReportService, ADebugServerBecomesTheOnlyDestination) {
  attach({});
  onMain([&] {
    EXPECT_FALSE(service_->setDebugServer("", 9000));
    EXPECT_FALSE(service_->setDebugServer("127.0.0.1", 0));
  });
  // The two refused calls left the links alone; this one clear comes from attach.
  EXPECT_EQ(generic_->clears, 1);
  onMain([&] { EXPECT_TRUE(service_->setDebugServer("127.0.0.1", 9999)); });
  EXPECT_EQ(generic_->clears, 2);
  ASSERT_EQ(generic_->refreshes.size(), 1u);
  EXPECT_EQ(generic_->refreshes[0].source, kReportSourceDebug);
  EXPECT_EQ(rsvcTexts(generic_->refreshes[0].servers), std::vector<std::string>{"127.0.0.1/9999"});
  // The port given must be used as it is, so the link-type port is off during the refresh and on
  // again afterwards.
  EXPECT_EQ(generic_->refreshes[0].useLinkTypePort, 0);
  EXPECT_EQ(generic_->config().useLinkTypePort, 1);
  EXPECT_FALSE(service_->dnsRetryRunningForTest());
  EXPECT_TRUE(*resolver_.queries[0].cancelled);
  EXPECT_FALSE(lbs_.callback);  // the load balancer is gone
  // Network changes, local configurations and server requests change
  // nothing any more.
  ap::ApServerConfig localOnly;
  localOnly.localOnly = 1;
  localOnly.lastFlag = 1;
  onMain([&] {
    service_->onNetworkChanged(kReportNetworkType2G);
    service_->setLocalApConfig(localOnly);
    service_->onTransportChanged();
    // The service may have taken its callback back. If not, the tick is far enough on to pass the
    // throttle, so the debug server alone has to stop the request.
    if (generic_->requestServers) generic_->requestServers(kRsvcStartTick + 500000);
  });
  EXPECT_EQ(generic_->clears, 2);
  // The links do reconnect on a transport change, but no server request follows.
  EXPECT_EQ(generic_->reconnects, 1);
  EXPECT_EQ(resolver_.queries.size(), 1u);
  EXPECT_EQ(lbs_.made, 1);
  EXPECT_EQ(lbs_.sends, 1);
  // Past each retry time of the DNS series, which must not come back to life.
  advanceTo(60000);
  EXPECT_EQ(resolver_.queries.size(), 1u);
}

}  // namespace
}  // namespace zorva::report
