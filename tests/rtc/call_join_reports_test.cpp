// The join, session and configuration reports: the session event and its
// feature list, the extension inventory once per process, the customized
// tag, the reporters' context, the configuration snapshots, network
// interfaces, proxy changes and the leave with its delayed delivery
// statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "call_events_doubles.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "rtc/params/call_switch_keys.h"
#include "fakes/service_log_capture.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {
namespace {

// A join signal makes the handlers report the session together with the proxy, tag and extension
// inventory that env describes, and the tests compare the recorded events and their order.
// Parameters are written into the call's own store and read by the handlers when they report.
// Quitting has a second stage: delivery statistics wait in a report service until the virtual
// clock reaches their due time. Parameters and recorded events persist within a test, so loops
// reset both for each case.
class CallJoinReportsTest : public CallEventsFixture {
 public:
  int64_t store() const { return h.context->parameterStore(); }
  void setBool(const char* key, bool v) { commons::writeParamAs(key, store(), v); }
  void setInt(const char* key, int v) { commons::writeParamAs(key, store(), v); }
  // No feature switched on.
  void plainFeatures() {
    setBool(rtc::kZeroRttGateName, true);
    setBool("rtc.enable_vos_zero_rtt", false);
    // This switch works the other way round: true is the plain state, and false is what adds "sub"
    // to the list.
    setBool("rtc.vos_nyt_use_old_sync", true);
    setInt("rtc.vos_forged_protocol_type", 0);
    setBool("rtc.enable_vos_migration", false);
    setBool("rtc.pstatus_use_noti", false);
    setInt("rtc.nyt_rx_video_fec_mode", 0);
    setBool("rtc.enable_constant_backoff_strategy", false);
    setBool("rtc.enable_vos_obf", false);
  }
  // Emits the signal directly and does not go through the context's joinChannel, so a test can
  // repeat it freely.
  void join() { bank().joinChannel(CallHarness::command("42")); }
};

// The session draws on several sources at once: the call, the environment's network facts and the
// clock.
TEST_F(CallJoinReportsTest, SessionCarriesTheCallAndTheEnvironment) {
  env.vid = 808;
  env.net = rtc::CallNetworkFacts{4, 2, 3, -70};
  // The first argument comes back as lsid and the second, empty here, as fsid.
  h.context->setPreviousSessions("old-last", "");
  xpal_vclock_advance(35);
  join();
  const RecordedEvent e = rec().last("Session");
  EXPECT_EQ(3, e.id);
  EXPECT_EQ(35, e.num("elapse"));
  // The handlers keep the 35 ms of this join as launch time as well as reporting it as elapse.
  EXPECT_EQ(35, events->launchMs());
  EXPECT_EQ("appid0123456789", e.text("vk"));
  EXPECT_EQ(808, e.num("vid"));  // the call has none yet
  EXPECT_EQ("4.1.0", e.text("ver"));
  EXPECT_EQ(77, e.num("sdkBuildNumber"));
  EXPECT_EQ(-70, e.num("rssi"));
  EXPECT_EQ(2, e.num("netSubType"));
  EXPECT_EQ(6, e.num("os1"));
  EXPECT_EQ("old-last", e.text("lsid"));
  EXPECT_EQ("", e.text("fsid"));
  EXPECT_EQ("install-1", e.text("installId"));
  EXPECT_EQ(7, e.num("joinChannelConnId"));
  EXPECT_EQ(1, e.num("domainLimit"));
  EXPECT_EQ("svc-1", e.text("serviceId"));
  EXPECT_EQ("area-x", e.text("advancedAreaName"));
  // The reporters' context follows.
  ASSERT_EQ(1u, env.contexts.size());
  // The reporters must be given the same call id as the session event, or their reports could not
  // be matched to it.
  EXPECT_EQ(e.text("sid"), env.contexts[0].sid);
  EXPECT_EQ("svc-1", env.contexts[0].service_id);
  EXPECT_EQ("4.1.0", env.contexts[0].ver);
  EXPECT_EQ(808, env.contexts[0].vid);
  EXPECT_EQ(1, env.policyReapplied);
}

// The list opens with the transport name for the link type, followed by the features that are on,
// separated by commas.
TEST_F(CallJoinReportsTest, FeatureLists) {
  struct Case {
    const char* name;
    uint32_t linkType;
    // Applied on top of plainFeatures, so a case names just the switches in which it differs.
    std::function<void(CallJoinReportsTest&)> set;
    const char* features;
  };
  const std::vector<Case> cases = {
      {"none", 0, [](CallJoinReportsTest&) {}, "udp+tcp"},
      {"subMig", 0,
       [](CallJoinReportsTest& t) {
         t.setBool("rtc.vos_nyt_use_old_sync", false);
         t.setBool("rtc.enable_vos_migration", true);
       },
       "udp+tcp,sub,mig"},
      {"forged4", 3, [](CallJoinReportsTest& t) { t.setInt("rtc.vos_forged_protocol_type", 4); },
       "nyt+tcptls"},
      {"forged2", 3, [](CallJoinReportsTest& t) { t.setInt("rtc.vos_forged_protocol_type", 2); },
       "nyt+tcptls,rtp"},
      {"tail", 9,
       [](CallJoinReportsTest& t) {
         // The order of these writes does not matter: pstatus is switched on last and still comes
         // first in the list.
         t.setInt("rtc.nyt_rx_video_fec_mode", 2);
         t.setBool("rtc.enable_constant_backoff_strategy", true);
         t.setBool("rtc.enable_vos_obf", true);
         t.setBool("rtc.pstatus_use_noti", true);
       },
       "unknown,pstatus,vrxrsfec,constantbackoff,vosobf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because the switches of the previous case are still in the
    // store.
    plainFeatures();
    env.linkType = c.linkType;
    c.set(*this);
    rec().clear();
    join();
    EXPECT_EQ(c.features, rec().last("Session").text("useFeatures"));
  }
}

TEST_F(CallJoinReportsTest, FeatureNamesAndTransportTypes) {
  std::string f;
  // An unknown number adds neither a name nor a comma, as the still empty string shows.
  rtc::appendFeature(f, 10);
  EXPECT_EQ("", f);
  // Names are appended in the order of the calls, not by number: 5 and then 0 gives "rtp,sub".
  rtc::appendFeature(f, 5);
  rtc::appendFeature(f, 0);
  rtc::appendFeature(f, 0xFFFFFFFFu);
  EXPECT_EQ("rtp,sub", f);
  const std::vector<std::string> names = {"udp+tcp",        "nyt+tcp",
                                          "udp+tcptls",     "nyt+tcptls",
                                          "nyt-zerortt+tcp", "nyt-zerortt+tcptls",
                                          "unknown"};
  // The last index, 6, is the first number without a transport of its own, so the loop also checks
  // the upper end of the table.
  for (uint32_t t = 0; t < names.size(); ++t) EXPECT_EQ(names[t], rtc::transportTypeName(t));
  EXPECT_EQ("unknown", rtc::transportTypeName(0xFFFFFFFFu));
}

// The same test joins without and with a tag, to show that an empty tag suppresses the event
// altogether.
TEST_F(CallJoinReportsTest, CustomizedTagOnlyWhenSet) {
  join();
  EXPECT_EQ(0u, rec().count("UserAnalytics"));
  env.tag = "tag-9";
  rec().clear();
  join();
  ASSERT_EQ(1u, rec().count("UserAnalytics"));
  const RecordedEvent e = rec().last("UserAnalytics");
  EXPECT_EQ("tag-9", e.text("category"));
  EXPECT_EQ("customized_tag", e.text("event"));
  EXPECT_EQ("", e.text("label"));
  EXPECT_EQ(-1, e.num("value"));
  // The tag's event has to come after the session's.
  EXPECT_EQ(std::vector<std::string>({"Session", "UserAnalytics"}), rec().names());
}

// The proxy is reported as a change from type 0, ahead of the session that names it in proxyType.
TEST_F(CallJoinReportsTest, ProxyReportedBeforeTheSession) {
  env.proxy = 3;
  join();
  ASSERT_EQ(2u, rec().events.size());
  EXPECT_EQ("TransportProxyChanged", rec().events[0].name);
  EXPECT_EQ(0, rec().events[0].num("oldType"));
  EXPECT_EQ(3, rec().events[0].num("newType"));
  EXPECT_EQ("198.51.100.7:1080", rec().events[0].text("realWanIp"));
  EXPECT_EQ(3, rec().events[1].num("proxyType"));
}

// Reason 1 needs both type 5 and a join that fell back. With either missing, the 7 given in the
// signal goes through unchanged.
TEST_F(CallJoinReportsTest, ProxyChangesAndTheJoinFallback) {
  struct Case {
    uint32_t newType;
    bool fellBack;
    int64_t reason;
  };
  for (const Case c : {Case{5, true, 1}, Case{5, false, 7}, Case{4, true, 7}}) {
    rec().clear();
    // Set before the change is signalled, because the handler looks at it while building the
    // event.
    fellBack = c.fellBack;
    env.proxyChanged(0, c.newType, "proxy.test", 7, "203.0.113.9");
    const RecordedEvent e = rec().last("TransportProxyChanged");
    EXPECT_EQ(424, e.id);
    EXPECT_EQ(c.reason, e.num("changeTypeReason")) << c.newType << c.fellBack;
    EXPECT_EQ("proxy.test", e.text("server"));
  }
  rec().clear();
  // The signal has no argument for a public address, so the event's field is empty.
  bank().localProxyChanged(0, 8, "10.0.0.1:443");
  EXPECT_EQ(8, rec().last("TransportProxyChanged").num("newType"));
  EXPECT_EQ("", rec().last("TransportProxyChanged").text("realWanIp"));
}

TEST_F(CallJoinReportsTest, NetworkInterfaces) {
  env.interfacesChanged(1, {"wlan0", "eth0"}, 4);
  // The names come out sorted and joined by semicolons, whatever order they were given in.
  EXPECT_EQ("eth0;wlan0", rec().last("NetworkInterfacesChange").text("ifconfig"));
  EXPECT_EQ(4, rec().last("NetworkInterfacesChange").num("vpnStatus"));
  // The join's report reads the monitor: nothing without interfaces.
  rec().clear();
  events->reportNetworkInterfaces();
  EXPECT_TRUE(rec().events.empty());
  std::set<std::string> many;
  // A large set shows that the text is not cut off: 1000 names need 999 separators, with none left
  // over at the end.
  for (int i = 0; i < 1000; ++i) many.insert("if" + std::to_string(i));
  env.interfaces = many;
  events->reportNetworkInterfaces();
  const RecordedEvent e = rec().last("NetworkInterfacesChange");
  EXPECT_EQ(3, e.num("adjust"));
  EXPECT_EQ(2, e.num("vpnStatus"));
  const std::string ifconfig = e.text("ifconfig");
  EXPECT_EQ(999, std::count(ifconfig.begin(), ifconfig.end(), ';'));
}

class MarketplaceTest : public CallJoinReportsTest {};

// Built-in and other providers are reported in two separate events. The flag behind
// marketplaceReported then keeps a later connection from sending them again.
TEST_F(MarketplaceTest, InventoryIsReportedOncePerProcess) {
  // The third provider has no entry in extensions and is reported with a single empty name. Its
  // quotation marks check the escaping in the JSON text.
  env.inventory.providers = {"acme", "zorva.builtin", "empty \"q\""};
  env.inventory.extensions = {{"acme", {"b", "a"}}, {"zorva.builtin", {"ns"}}};
  join();
  ASSERT_EQ(2u, rec().count("MarketplaceExtensionInfo"));
  const auto& all = rec().events;
  // Index 0 is the session, which comes before both inventory events.
  const RecordedEvent others = all[1];
  const RecordedEvent builtin = all[2];
  EXPECT_EQ(10054, others.id);
  EXPECT_EQ(R"({"acme":["a","b"],"empty \"q\"":[""]})", others.text("extensionInfo"));
  commons::JsonValue parsed(others.text("extensionInfo"));
  EXPECT_EQ(2, parsed.arraySize());
  EXPECT_EQ(R"({"zorva.builtin":["ns"]})", builtin.text("extensionInfo"));
  EXPECT_EQ(xpal_time_ms(), others.num("lts"));
  // The built-in event is dated one second earlier, which gives the two events different times.
  EXPECT_EQ(xpal_time_ms() - 1000, builtin.num("lts"));
  EXPECT_EQ("install-1", builtin.text("installid"));

  // A second connection of the same process.
  ServiceLogCapture log;
  // Id 8 keeps this call's parameter path apart from that of h, which is still alive.
  CallHarness second(CallHarnessOptions{8, true});
  auto cmd = CallHarness::command("43");
  ASSERT_EQ(0, second.context->joinChannel(cmd));
  EventsEnvironmentDouble env2;
  // Copying the pointer makes both environments share one flag, as two connections in one process
  // do.
  env2.marketplaceReported = env.marketplaceReported;
  env2.inventory = env.inventory;
  rtc::CallEventsHooks hooks;
  hooks.environment = &env2;
  rtc::CallEvents other(*second.context, hooks);
  second.context->callSignals().joinChannel(cmd);
  EXPECT_EQ(0u, env2.recorder->count("MarketplaceExtensionInfo"));
  // Only the inventory is held back; the second call still reports its session.
  EXPECT_EQ(1u, env2.recorder->count("Session"));
  EXPECT_EQ(1, log.count("ignore this marketplace extension info report, service id: svc-1, sid: " +
                         second.context->callId() + ", channel: room"));
}

// With one kind of provider missing, its event is left out instead of being sent empty.
TEST_F(MarketplaceTest, OnlyBuiltinsOrOnlyOthers) {
  struct Case {
    const char* name;
    rtc::ExtensionInventory inventory;
    int64_t ltsBack;
  };
  const std::vector<Case> cases = {
      {"builtin", {{"zorva.builtin"}, {{"zorva.builtin", {"x"}}}}, 1000},
      {"others", {{"acme"}, {{"acme", {""}}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec().clear();
    *env.marketplaceReported = false;
    env.inventory = c.inventory;
    // Called directly and not through a join, so no session event is mixed in and the count is
    // exactly 1.
    events->onJoinChannelMarketplace(CallHarness::command());
    ASSERT_EQ(1u, rec().events.size());
    EXPECT_EQ(xpal_time_ms() - c.ltsBack, rec().events[0].num("lts"));
  }
  rec().clear();
  *env.marketplaceReported = false;
  env.inventory = {};
  events->onJoinChannelMarketplace(CallHarness::command());
  EXPECT_TRUE(rec().events.empty());
  // The flag is set even when there was nothing to report, so an inventory that fills up later in
  // the process is not sent.
  EXPECT_TRUE(*env.marketplaceReported);
}

// The snapshot carries groups of parameters as JSON texts inside one event, so the network group
// is parsed before its members are checked.
TEST_F(CallJoinReportsTest, ConfigProfileSnapshots) {
  bank().configProfileReport(0);
  const RecordedEvent e = rec().last("ConfigProfile");
  EXPECT_EQ(726, e.id);
  EXPECT_EQ(0, e.num("elapse"));
  EXPECT_EQ(h.context->clientRole(), e.num("ClientRole"));
  EXPECT_EQ(0, e.num("VideoMutePeers"));
  commons::JsonValue network(e.text("paramNetwork"));
  // The members that are always there.
  EXPECT_TRUE(network.has("rtc.enable_fec_rexfer"));
  EXPECT_TRUE(network.has("rtc.video.prefer_frame_rate"));
  EXPECT_TRUE(network.has("rtc.fec_method"));
  EXPECT_TRUE(network.has("rtc.video.set_remote_default_video_stream_type"));
  // Unlike the members above, this one is not part of the default snapshot.
  EXPECT_FALSE(network.has("rtc.video.end2end_bwe"));
  // A group with nothing in it is an empty object, whereas paramHarq below is an empty string.
  EXPECT_EQ("{}", e.text("paramPlayoutDelay"));
  EXPECT_EQ("{}", e.text("paramAudio"));
  EXPECT_EQ("", e.text("paramHarq"));
}

// The first group of statistics fills the fields starting with "all" and the second those starting
// with "event", so 10 and 4 are the two totals. The "counter" fields stay zero.
TEST_F(CallJoinReportsTest, DeliveryStatisticsFollowTheQuitFiveSecondsLater) {
  env.service = &reports;
  reports.dnsMs = 27;
  reports.stats[0] = {10, 9, 8, 7};
  reports.stats[1] = {4, 3, 2, 1};
  bank().callQuit();
  ASSERT_EQ(1u, rec().events.size());
  EXPECT_EQ("Quit", rec().events[0].name);
  EXPECT_EQ(27, rec().events[0].num("dnsParsedTime"));
  EXPECT_EQ(5000u, reports.lastDelayMs);
  // The call may be gone by then.
  const std::string sid = h.context->callId();
  // The delayed report must carry its own copy of what it needs, because the handlers are gone
  // when it runs.
  events.reset();
  h.context->leaveChannel();
  xpal_vclock_advance(4999);
  // One millisecond short of the 5000 it must not run yet; the single step that follows makes it
  // due.
  EXPECT_FALSE(reports.runDue());
  xpal_vclock_advance(1);
  ASSERT_TRUE(reports.runDue());
  const RecordedEvent s = rec().last("ReportStats");
  EXPECT_EQ(145, s.id);
  // The event is sent without a call attached, yet still has the call's id in sid.
  EXPECT_FALSE(s.hasCall);
  EXPECT_EQ(sid, s.text("sid"));
  EXPECT_EQ(10, s.num("allTotalTxPackets"));
  EXPECT_EQ(7, s.num("allValidAckedPackets"));
  EXPECT_EQ(0, s.num("counterTotalTxPackets"));
  EXPECT_EQ(4, s.num("eventTotalTxPackets"));
  EXPECT_EQ(1, s.num("eventValidAckedPackets"));
}

TEST_F(CallJoinReportsTest, QuitWithoutAReportService) {
  bank().callQuit();
  EXPECT_EQ(std::vector<std::string>({"Quit"}), rec().names());
  // Without a service there is no DNS time to ask for, and -1 marks it as absent. No statistics
  // follow either.
  EXPECT_EQ(-1, rec().events[0].num("dnsParsedTime"));
}

}  // namespace
}  // namespace zorva::testing
