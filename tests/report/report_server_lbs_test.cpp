// The report-server load balancer: the request it builds, how it reads
// answers, the local access points, and the whole path from the fake access
// point to the report service's links.
#include "report/report_server_lbs.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "report/generic_report_service.h"
#include "report/report_service.h"

namespace zorva::report {
namespace {

// Checks ReportServerLbs at two levels. The first fixture hands built answers straight to OnPacket
// and asserts on the callback's server list, the finished flag, the log and the calls its
// recording clients saw. The second puts the requester behind ReportService, lets real clients
// talk to a fake access point, and pumps until servers arrive at an observer. Both read what
// happened through shared LbsClientCalls records and a log that keeps each line for the whole
// test, so a log match may stem from an earlier case.
class LbsLog : public ReportLogSink {
 public:
  bool wants(int) const override { return true; }
  void write(int, const std::string& line) override { lines.push_back(line); }
  bool has(const std::string& text) const {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// What a request client was told; shared with the test after the client is
// released.
struct LbsClientCalls {
  // The address lists with the port the caller asked for, noted before any redirect is applied.
  std::vector<std::pair<std::vector<std::string>, uint16_t>> dnsAddresses;
  std::vector<std::string> bodies;
  int stops = 0;
  int released = 0;
  // -1 stands for "not called" here and in policy, so a test can tell an untouched setting from
  // one that was set.
  int32_t linkType = -1;
  bool tcpOnly = false;
  int policy = -1;
  std::string verifyDomain;
};

// A request client that records; with `inner`, it also forwards to a real
// client, sending address lists to `redirectPort` in place of their own.
class LbsRecordingClient final : public ap::IAccessPointClient {
 public:
  LbsRecordingClient(std::shared_ptr<LbsClientCalls> calls, ap::ApClientPtr inner = nullptr,
                     uint16_t redirectPort = 0)
      : calls_(std::move(calls)), inner_(std::move(inner)), redirectPort_(redirectPort) {}
  // The private destructor makes this the way out for outside owners. The count goes up before the
  // delete because calls_ is a member; the record itself survives through the test's own
  // shared_ptr.
  void Release() override {
    ++calls_->released;
    delete this;
  }
  // The body is stored before it is forwarded, so a test can unpack exactly what the requester
  // handed over, with or without an inner client.
  void SendRequest(uint16_t uri, uint32_t serviceId, const std::string& body,
                   const std::string& appId, const std::string& sid, int32_t id) override {
    calls_->bodies.push_back(body);
    if (inner_) inner_->SendRequest(uri, serviceId, body, appId, sid, id);
  }
  void SendRequest(const std::vector<ap::AccessPointGenericRequest>&, const std::string&,
                   const std::string&, int32_t) override {}
  void StopRequest() override {
    ++calls_->stops;
    if (inner_) inner_->StopRequest();
  }
  bool IsLongConnection() const override { return false; }
  void SetRequestTimeout(int32_t) override {}
  // Two different ports are in play: the record keeps the requested one for assertions, while the
  // inner client gets redirectPort_ so that its traffic reaches the fake.
  void SetDnsAddresses(const std::vector<std::string>& addresses, uint16_t port) override {
    calls_->dnsAddresses.emplace_back(addresses, port);
    if (inner_) inner_->SetDnsAddresses(addresses, redirectPort_);
  }
  // Recorded but not passed to inner_, as with the policy, verify domain and link type. A wrapped
  // real client therefore keeps its own values for these.
  void SetTcpOnly(bool tcpOnly) override { calls_->tcpOnly = tcpOnly; }
  void SetBypassProxy(bool) override {}
  void SetNetworkId(int32_t) override {}
  void SetRequestPolicy(uint8_t mode) override { calls_->policy = mode; }
  void SetCustomRequestPolicy(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  void SetManager(ap::AccessPointManager*) override {}
  void SetVisitor(ap::IAccessPointVisitor*) override {}
  void SetSniDomain(const std::string&) override {}
  void SetVerifyDomain(const std::string& domain) override { calls_->verifyDomain = domain; }
  void OnSetDnsResult(int) override {}
  void SetTlsOption(uint8_t) override {}
  void SetLinkType(int32_t linkType) override { calls_->linkType = linkType; }

 private:
  ~LbsRecordingClient() override = default;
  std::shared_ptr<LbsClientCalls> calls_;
  ap::ApClientPtr inner_;
  uint16_t redirectPort_;
};

struct LbsAnswerSeen {
  std::vector<ReportLbsServer> servers;
  bool local = false;
};

// An answer as the access-point client hands it on.
ap::AccessPointGenericResponse lbsResponse(const ap::UniLbsResponse& lbs, uint32_t code = 0,
                                           uint32_t serviceId = kReportLbsServiceId) {
  ap::AccessPointGenericResponse r;
  r.serviceId = serviceId;
  r.uri = ap::kUniLbsResponseUri;
  r.body = ap::packApMessage(lbs);
  // Splits one combined code into the two response fields: 1010001 becomes 101 and 1, and 999
  // becomes 0 and 999. The log lines expected by the tests show the joined number again.
  r.errorServiceType = code / 10000;
  r.errorCode = code % 10000;
  return r;
}

// Addresses are raw network-order bytes, not text, so an IPv4 address is a four-byte string.
ap::UniLbsResponse lbsWithServers(std::vector<std::pair<std::string, uint16_t>> servers,
                                  ap::ApDetailMap detail = {}) {
  ap::UniLbsResponse lbs;
  for (auto& [address, port] : servers) {
    lbs.servers.push_back(::commons::network::AddressTuple{address, port});
  }
  lbs.detail = std::move(detail);
  return lbs;
}

// The length must be given: the second byte is zero, and a plain C string would end after the
// first. 0xcb is 203 and 0x71 is 113.
const std::string kLbsV4a("\xcb\x00\x71\x01", 4);  // 203.0.113.1
const std::string kLbsV4b("\xcb\x00\x71\x02", 4);  // 203.0.113.2

// Answers read without a network: each client is a recording one.
class ReportServerLbsAnswers : public ::testing::Test {
 protected:
  std::unique_ptr<ReportServerLbs> make() {
    ReportLbsHost host;
    // Each client made gets its own record at the end of clients_, so the index is the order of
    // creation: the public client is 0, and later entries are local ones.
    host.createClient = [this](ap::IAccessPointVisitor*) {
      clients_.push_back(std::make_shared<LbsClientCalls>());
      return ap::ApClientPtr(new LbsRecordingClient(clients_.back()));
    };
    host.vendorId = [this] { return vendor_; };
    host.setVendorId = [this](uint32_t v) { vendor_ = v; };
    // Read through the fixture at call time, so a test sets crypto_ before the step that depends
    // on it.
    host.cryptoAccess = [this] { return crypto_; };
    host.initializeApList = [this](bool reinit) { inits_.push_back(reinit); };
    return std::make_unique<ReportServerLbs>(
        std::move(host),
        [this](const std::vector<ReportLbsServer>& s, bool local) { seen_.push_back({s, local}); },
        log_);
  }
  LbsLog log_;
  std::vector<std::shared_ptr<LbsClientCalls>> clients_;
  std::vector<LbsAnswerSeen> seen_;
  std::vector<bool> inits_;
  uint32_t vendor_ = 0;
  bool crypto_ = false;
};

// A finished flag of false leaves the request open for another answer, true ends it. Foreign
// service ids and uris end it without servers, an empty or unreadable answer keeps it open, and
// with an error code detail 14 matters: 1010001 with it stays open, without it ends, while 999
// ends even with it.
TEST_F(ReportServerLbsAnswers, CodesDecideBetweenServersRetryAndEnd) {
  struct Case {
    const char* name;
    ap::AccessPointGenericResponse response;
    bool finished;
    size_t servers;
    const char* line;
  };
  // The second server has port 0 and still counts, which is why the first case expects two
  // servers.
  const auto servers = lbsWithServers({{kLbsV4a, 8100}, {kLbsV4b, 0}});
  auto retry = lbsWithServers({}, {{14, "x"}});
  ap::AccessPointGenericResponse truncated = lbsResponse(servers);
  // Cutting three bytes off the end leaves a body that no longer unpacks, while service id, uri
  // and code stay valid.
  truncated.body.resize(truncated.body.size() - 3);
  ap::AccessPointGenericResponse otherUri = lbsResponse(servers);
  otherUri.uri = 3;
  const Case cases[] = {
      {"servers", lbsResponse(servers), true, 2, "with 2 servers"},
      {"other service", lbsResponse(servers, 0, 1), true, 0, nullptr},
      {"other uri", otherUri, true, 0, nullptr},
      {"no servers", lbsResponse(lbsWithServers({})), false, 0, "without servers"},
      {"code with 14", lbsResponse(retry, 1010001), false, 0, "unknown error code: 1010001"},
      {"code without 14", lbsResponse(lbsWithServers({}), 1010001), true, 0, "with error: 1010001"},
      {"low code with 14", lbsResponse(retry, 999), true, 0, "with error: 999"},
      {"truncated", truncated, false, 0, "does not parse"},
  };
  auto lbs = make();
  for (const Case& c : cases) {
    seen_.clear();
    // Starts as the opposite of the expected value, so the check passes only if OnPacket really
    // writes the flag.
    bool finished = !c.finished;
    lbs->OnPacket(nullptr, c.response, &finished);
    EXPECT_EQ(finished, c.finished) << c.name;
    // No callback and a callback with an empty list both count as 0 here; the cases do not tell
    // them apart.
    EXPECT_EQ(seen_.empty() ? 0u : seen_[0].servers.size(), c.servers) << c.name;
    // A null line means no log text is checked for that case, not that silence is required.
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.has(c.line)) << c.name;
    }
  }
  // The first port each; the public answer is not local.
  seen_.clear();
  bool finished = false;
  lbs->OnPacket(nullptr, lbsResponse(servers), &finished);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_FALSE(seen_[0].local);
  EXPECT_EQ(seen_[0].servers[0].ip, "203.0.113.1");
  EXPECT_EQ(seen_[0].servers[0].ports, std::vector<uint16_t>{8100});
  // Detail 505 marks a local access point's answer.
  seen_.clear();
  lbs->OnPacket(nullptr, lbsResponse(lbsWithServers({{kLbsV4a, 1}}, {{505, ""}})), &finished);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_TRUE(seen_[0].local);
  EXPECT_TRUE(log_.has("[rlbs/u][local-ap] responsed from"));
}

// The text must be a whole unsigned 32-bit number: 4294967295 is the largest accepted, 4294967296
// is one too many, and "12ab" is refused outright instead of being read as 12. A vendor id that is
// already set, such as 7, is kept.
TEST_F(ReportServerLbsAnswers, VendorIdFromDetail8OnlyWhileUnset) {
  struct Case {
    const char* detail;
    uint32_t before;
    uint32_t after;
  };
  const Case cases[] = {
      {"12345", 0, 12345}, {"12345", 7, 7},          {"12ab", 0, 0}, {"1099511627776", 0, 0},
      {"4294967295", 0, 4294967295u}, {"4294967296", 0, 0}, {"-5", 0, 0}, {"", 0, 0},
  };
  auto lbs = make();
  for (const Case& c : cases) {
    // Reset for each case, because the id stored by the first one would block the later ones.
    vendor_ = c.before;
    bool finished = false;
    lbs->OnPacket(nullptr, lbsResponse(lbsWithServers({{kLbsV4a, 1}}, {{8, c.detail}})), &finished);
    EXPECT_EQ(vendor_, c.after) << c.detail;
  }
  EXPECT_TRUE(log_.has("no 32-bit number: 12ab"));
}

// Twelve prefix bytes plus the four IPv4 bytes make a sixteen-byte IPv6 address: cb 00 71 01
// becomes the tail cb00:7101 after 64:ff9b::. With a prefix of another length the server keeps its
// plain IPv4 form.
TEST_F(ReportServerLbsAnswers, Nat64PrefixesOfTwelveBytesOnly) {
  auto lbs = make();
  // The explicit length is needed because the very first byte is zero.
  const std::string prefix("\x00\x64\xff\x9b\x00\x00\x00\x00\x00\x00\x00\x00", 12);
  struct Case {
    std::string prefix;
    const char* ip;
  };
  const Case cases[] = {{prefix, "64:ff9b::cb00:7101"},
                        {prefix.substr(0, 5), "203.0.113.1"},
                        {"", "203.0.113.1"}};
  for (const Case& c : cases) {
    seen_.clear();
    ap::AccessPointGenericResponse r = lbsResponse(lbsWithServers({{kLbsV4a, 80}}));
    r.nat64Prefix = c.prefix;
    bool finished = false;
    lbs->OnPacket(nullptr, r, &finished);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].servers[0].ip, c.ip) << c.prefix.size();
  }
  EXPECT_TRUE(log_.has("NAT64 prefix of 5 bytes ignored"));
}

TEST_F(ReportServerLbsAnswers, LocalAccessPointsUseTheirOwnClientAndPort) {
  struct Case {
    bool crypto;
    uint16_t port;
    int32_t linkType;
  };
  // With crypto access the local client uses port 8003, link type 3, TCP only and the verify
  // domain. Without it the port is 8004 and the link type is left unset, hence -1.
  const Case cases[] = {{true, 8003, 3}, {false, 8004, -1}};
  for (const Case& c : cases) {
    // Indexes below count from this pass's public client, so records of the previous pass must go
    // first.
    clients_.clear();
    crypto_ = c.crypto;
    auto lbs = make();
    ASSERT_EQ(clients_.size(), 1u);
    EXPECT_EQ(clients_[0]->policy, 3);
    ap::ApServerConfig config;
    config.lastFlag = 1;
    config.localOnly = 1;
    config.entryList = {"192.0.2.10", "192.0.2.11"};
    config.verifyDomain = "local.test";
    lbs->setLocalApConfig(config);
    ASSERT_EQ(clients_.size(), 2u);
    // This reference stays valid when clients_ grows later, since it points at the record owned by
    // the shared_ptr and not into the vector.
    const LbsClientCalls& local = *clients_[1];
    ASSERT_EQ(local.dnsAddresses.size(), 1u);
    EXPECT_EQ(local.dnsAddresses[0].first, config.entryList);
    EXPECT_EQ(local.dnsAddresses[0].second, c.port);
    EXPECT_EQ(local.linkType, c.linkType);
    EXPECT_EQ(local.tcpOnly, c.crypto);
    EXPECT_EQ(local.verifyDomain, c.crypto ? "local.test" : "");
    // Local only: nothing to the public access points; detail 505 to the
    // local ones.
    lbs->send();
    EXPECT_TRUE(clients_[0]->bodies.empty());
    ASSERT_EQ(local.bodies.size(), 1u);
    ap::UniLbsRequest sent;
    ASSERT_TRUE(ap::unpackApMessage(local.bodies[0], sent));
    EXPECT_EQ(sent.detail.count(505), 1u);
    // Connect first: both.
    config.localOnly = 0;
    // Applying a config again builds a new local client, index 2, and releases the one at index 1
    // exactly once.
    lbs->setLocalApConfig(config);
    lbs->send();
    EXPECT_EQ(clients_[0]->bodies.size(), 1u);
    EXPECT_EQ(clients_[2]->bodies.size(), 1u);
    EXPECT_EQ(clients_[1]->released, 1);
    // Disabled: the local client goes and the public list is rebuilt.
    config.lastFlag = 0;
    lbs->setLocalApConfig(config);
    EXPECT_EQ(clients_[2]->released, 1);
    // Disabling asks for the list with reinit false, whereas restartRequests() below asks with
    // true. back() picks the latest call, as inits_ is not cleared between passes.
    EXPECT_EQ(inits_.back(), false);
    lbs->restartRequests();
    EXPECT_EQ(inits_.back(), true);
  }
  // Enabled but without any entries: no local client may be created, and the log says why.
  ap::ApServerConfig empty;
  empty.lastFlag = 1;
  auto lbs = make();
  lbs->setLocalApConfig(empty);
  EXPECT_FALSE(lbs->hasLocalClientForTest());
  EXPECT_TRUE(log_.has("[rlbs][local-ap] connect first with empty aps"));
}

// ---- against the fake access point ------------------------------------------------

// Links that are never there: the servers reach the observer only.
class LbsNoLinks : public IReportLinkGroup {
 public:
  void setCallbacks(ConnectedCallback, AckCallback) override {}
  int send(int32_t, const ReportPacketHeader&, std::string_view) override { return 1; }
  void deactivate() override {}
  bool isActive() const override { return false; }
  bool hasLinks() const override { return false; }
  uint32_t txBytes() const override { return 0; }
  uint32_t rxBytes() const override { return 0; }
};

class LbsRefreshes : public IReportServiceObserver {
 public:
  void onReportAck(const ReportPacketHeader&) override {}
  void onReportLinkConnected() override {}
  void onReportServersRefreshed(const std::vector<ReportServerAddress>& servers,
                                int32_t source) override {
    seen.emplace_back(servers, source);
  }
  std::vector<std::pair<std::vector<ReportServerAddress>, int32_t>> seen;
};

class ReportServerLbsLoopback : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    // Built on the main thread after the base fixture is up. generic_ comes first because service_
    // keeps working on a reference to it.
    onMain([&] {
      generic_ = std::make_unique<report::GenericReportService>(std::make_unique<LbsNoLinks>(), clock_,
                                                        nullptr, log_);
      generic_->setObserver(&refreshes_);
      service_ = std::make_unique<report::ReportService>(*generic_, clock_, log_, counters_);
    });
  }
  // The reverse of construction: service_ was given *generic_, so it has to go before it.
  void releaseUsers() override {
    service_.reset();
    generic_.reset();
  }
  ReportLbsHost host() {
    ReportLbsHost host;
    host.createClient = [this](ap::IAccessPointVisitor* visitor) {
      ap::ApClientPtr client = createClient(visitor, "");
      // The counter moves only while redirectLocal_ is set, because of the short circuit. The flag
      // must therefore be set before attachService(); otherwise the public client is not counted
      // and the first local client would be taken for it and left unwrapped.
      if (!redirectLocal_ || madeClients_++ == 0) return client;
      // The local client: recorded, and sent to the fake in place of
      // the local access points' own port.
      return ap::ApClientPtr(
          new LbsRecordingClient(localCalls_, std::move(client), ap_.server().udpPort()));
    };
    host.scopeName = "global";
    host.areaName = [] { return std::string("GLOBAL"); };
    host.sdkVersion = [] { return std::string("4.1.0"); };
    host.systemText = [] { return std::string("linux"); };
    host.deviceText = [] { return std::string("pc"); };
    host.customizedTag = [] { return std::string("tag-1"); };
    // The vendor id lives in the service, so an id learned from an answer can be read back with
    // getVendorId().
    host.vendorId = [this] { return service_->getVendorId(); };
    host.setVendorId = [this](uint32_t v) { service_->setVendorId(v); };
    host.wallMs = [] { return xpal_time_ms(); };
    return host;
  }
  void attachService() {
    onMain([&] {
      ReportSourcesHost sources;
      sources.settings = [] { return ReportServiceSettings{}; };
      // The service makes its own requester through this factory and supplies the callback, so
      // servers travel from the requester through the service to the observer.
      sources.createRequester = [this](IReportServerRequester::ServersCallback callback) {
        return std::make_unique<ReportServerLbs>(host(), std::move(callback), log_);
      };
      service_->attachSources(std::move(sources));
    });
  }
  // Refreshes with an empty list are skipped, so pumping on this waits for actual servers from the
  // given source.
  bool refreshedWith(int32_t source) {
    for (const auto& [servers, s] : refreshes_.seen) {
      if (s == source && !servers.empty()) return true;
    }
    return false;
  }

  struct NoCounters : ICounterReportBuilder {
    std::string buildReport(std::span<const CounterItem>) override { return {}; }
  };
  // Declared before the two services, as are the log, counters and observer: members are destroyed
  // in reverse order, so what the services refer to outlives them.
  ReportClock clock_;
  LbsLog log_;
  NoCounters counters_;
  LbsRefreshes refreshes_;
  std::unique_ptr<report::GenericReportService> generic_;
  std::unique_ptr<report::ReportService> service_;
  bool redirectLocal_ = false;
  int madeClients_ = 0;
  std::shared_ptr<LbsClientCalls> localCalls_ = std::make_shared<LbsClientCalls>();
};

TEST_F(ReportServerLbsLoopback, PublicAnswerBecomesSource3Links) {
  zorva::testing::FakeLookupAnswer answer;
  answer.serviceId = kReportLbsServiceId;
  answer.servers = {{std::string("\x7f\x00\x00\x01", 4), 9101}};
  answer.details = {{8, "4242"}};
  // The answer has to be in place before attachService(), which sets the lookup going.
  ap_.scriptLookup(answer);
  attachService();
  ASSERT_TRUE(pump([&] { return refreshedWith(kReportSourceAp); }));
  onMain([&] {
    EXPECT_EQ(refreshes_.seen.back().first[0].ip, "127.0.0.1");
    EXPECT_EQ(refreshes_.seen.back().first[0].port, 9101);
    EXPECT_EQ(service_->getVendorId(), 4242u);
    // Once servers have arrived, the service no longer counts a request as outstanding.
    EXPECT_FALSE(service_->serversRequestedForTest());
  });
  const auto inner = ap_.inner(ap::kUniLbsRequestUri);
  ASSERT_FALSE(inner.empty());
  ap::UniLbsRequest request;
  ASSERT_TRUE(ap::unpackApMessage(inner[0].body, request));
  EXPECT_EQ(request.serviceIds, std::vector<uint32_t>{5});
  EXPECT_EQ(request.token, "global");
  // Thirteen digits is the width of present-day Unix time in milliseconds, which wallMs supplies.
  EXPECT_TRUE(std::regex_match(request.channelName, std::regex("report_lbs_[0-9]{13}")))
      << request.channelName;
  const ap::ApDetailMap expected = {
      {11, "GLOBAL"}, {14, "1"}, {29, "4.1.0"}, {30, "linux"}, {31, "pc"}, {32, "tag-1"}};
  // The whole map is compared, so an extra key fails too; detail 505 in particular must not appear
  // in a public request.
  EXPECT_EQ(request.detail, expected);
  EXPECT_TRUE(log_.has("[rlbs] Send AP Request, service_id = 5"));
}

TEST_F(ReportServerLbsLoopback, LocalAnswerBecomesSource4Links) {
  zorva::testing::FakeLookupAnswer answer;
  answer.serviceId = kReportLbsServiceId;
  answer.servers = {{std::string("\x7f\x00\x00\x02", 4), 9202}};
  ap_.scriptLookup(answer);
  redirectLocal_ = true;
  attachService();
  // The public round is finished first, so that the change of script and the request count below
  // belong to the local round alone.
  ASSERT_TRUE(pump([&] { return refreshedWith(kReportSourceAp); }));
  // From now on the fake answers as a local access point; local only, so
  // only the local client asks.
  answer.details = {{505, ""}};
  ap_.scriptLookup(answer);
  const size_t publicAsked = ap_.inner(ap::kUniLbsRequestUri).size();
  onMain([&] {
    ap::ApServerConfig config;
    config.lastFlag = 1;
    config.localOnly = 1;
    config.domains = {"127.0.0.1"};
    config.entryList = {"127.0.0.1"};
    service_->setLocalApConfig(config);
  });
  ASSERT_TRUE(pump([&] { return refreshedWith(kReportSourceLocalAp); }));
  ASSERT_EQ(localCalls_->dnsAddresses.size(), 1u);
  // The requester asked for the plain port because no crypto access is configured in this host;
  // the wrapper then sent the traffic to the fake's port.
  EXPECT_EQ(localCalls_->dnsAddresses[0].second, kReportLbsPlainPort);
  ASSERT_EQ(localCalls_->bodies.size(), 1u);
  // Shows that the forwarded request really reached the fake, beyond being recorded by the
  // wrapper. A lower bound is used, so further arrivals do not fail the test.
  EXPECT_GE(ap_.inner(ap::kUniLbsRequestUri).size(), publicAsked + 1);
  ap::UniLbsRequest request;
  ASSERT_TRUE(ap::unpackApMessage(localCalls_->bodies.back(), request));
  EXPECT_EQ(request.detail.count(505), 1u);
  EXPECT_TRUE(log_.has("[rlbs/u][local-ap] responsed from"));
}

}  // namespace
}  // namespace zorva::report
