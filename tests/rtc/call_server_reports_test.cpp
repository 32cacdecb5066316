// The access-point and edge-server reports: access-point requests (signal
// and entry point), the edge lookup's answers, the join attempts on edge
// servers and the multipath link's per-path metrics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/address.h"
#include "call_events_doubles.h"
#include "fakes/service_log_capture.h"
#include "fakes/vos_scripted_client.h"

namespace zorva::testing {
namespace {

ip::sockaddr_t serverAddress(const char* text, uint16_t port) {
  return ip::makeIpv4SocketAddress(text, port);
}

class CallServerReportsTest : public CallEventsFixture {
 protected:
  static rtc::ApEventRecord record() {
    rtc::ApEventRecord r;
    r.cid = 5;
    r.uid = 6;
    r.responseMs = 120;
    r.serverCode = 3;
    r.serviceName = "svc";
    r.detail = "d";
    r.connectType = 2;
    r.longConnection = 1;
    r.requestTs = 99;
    return r;
  }
};

TEST_F(CallServerReportsTest, WorkerManagerRequestsGiveOnlyWorkerEvents) {
  rtc::ApEventRecord r = record();
  r.flag = rtc::kApWorkerFlag;
  r.server = serverAddress("192.0.2.1", 8443);
  events->onAccessPointEvent(r);
  ASSERT_EQ(std::vector<std::string>({"APWorkerEvent"}), rec().names());
  const RecordedEvent e = rec().events[0];
  EXPECT_EQ(160, e.id);
  EXPECT_EQ("192.0.2.1", e.text("serverIp"));
  EXPECT_EQ("svc", e.text("serviceName"));
  EXPECT_EQ("d", e.text("response_detail"));
  EXPECT_EQ(0, e.num("cid"));
  EXPECT_EQ(42, e.num("uid"));  // the call's own uid
}

TEST_F(CallServerReportsTest, SuccessAndErrorResults) {
  struct Case {
    int32_t error;
    int32_t first;
    int64_t success;
    int64_t firstSuccess;
    int64_t ec;
  };
  for (const Case c : {Case{0, 1, 1, 1, 0}, Case{0, 0, 1, 0, 0}, Case{5, 1, 0, 0, 5}}) {
    rec().clear();
    rtc::ApEventRecord r = record();
    r.errorCode = c.error;
    r.first = c.first;
    events->onAccessPointEvent(r);
    const RecordedEvent e = rec().last("APEvent");
    EXPECT_EQ(c.success, e.num("success")) << c.error << c.first;
    EXPECT_EQ(c.firstSuccess, e.num("firstSuccess"));
    EXPECT_EQ(c.ec, e.num("ec"));
    EXPECT_EQ(3, e.num("sc"));
    EXPECT_EQ(120, e.num("responseTime"));
    EXPECT_EQ(99, e.num("apRequestTs"));
  }
}

TEST_F(CallServerReportsTest, ServerListsFromTheServerOrTheCandidates) {
  rtc::ApEventRecord bare = record();
  events->onAccessPointEvent(bare);
  EXPECT_EQ("", rec().last("APEvent").text("serverIp"));
  EXPECT_EQ("", rec().last("APEvent").text("serverIpList"));

  rtc::ApEventRecord withServer = record();
  withServer.server = serverAddress("192.0.2.1", 1);
  withServer.serverList = {"a.test", "b.test"};
  withServer.candidates = std::vector<ip::sockaddr_t>{serverAddress("192.0.2.9", 1)};
  events->onAccessPointEvent(withServer);
  EXPECT_EQ("192.0.2.1", rec().last("APEvent").text("serverIp"));
  EXPECT_EQ("a.test|b.test", rec().last("APEvent").text("serverIpList"));

  rtc::ApEventRecord tried = record();
  tried.serverList = {"ignored"};
  tried.candidates =
      std::vector<ip::sockaddr_t>{serverAddress("192.0.2.8", 1), serverAddress("192.0.2.9", 1)};
  events->onAccessPointEvent(tried);
  EXPECT_EQ("", rec().last("APEvent").text("serverIp"));
  EXPECT_EQ("192.0.2.8|192.0.2.9", rec().last("APEvent").text("serverIpList"));
}

TEST_F(CallServerReportsTest, EntryPointWithAndWithoutACall) {
  rtc::ApEventRecord r = record();
  EXPECT_EQ(-2, events->reportApEvent("", r, h.context.get()));
  EXPECT_TRUE(rec().events.empty());

  ASSERT_EQ(0, events->reportApEvent("sid-x", r, nullptr));
  RecordedEvent e = rec().last("APEvent");
  EXPECT_EQ(144, e.id);
  EXPECT_EQ("sid-x", e.text("sid"));
  EXPECT_EQ(0, e.num("lts"));
  EXPECT_EQ("", e.text("cname"));
  EXPECT_EQ(5, e.num("cid"));
  EXPECT_EQ(2, e.num("connectType"));
  EXPECT_FALSE(e.hasCall);

  // The record's cid wins on this path only.
  h.context->setCid(77);
  ASSERT_EQ(0, events->reportApEvent("sid-y", r, h.context.get()));
  e = rec().last("APEvent");
  EXPECT_EQ(5, e.num("cid"));
  EXPECT_EQ(6, e.num("uid"));
  EXPECT_EQ("room", e.text("cname"));
  EXPECT_TRUE(e.hasCall);
  events->onAccessPointEvent(r);
  EXPECT_EQ(77, rec().last("APEvent").num("cid"));
  EXPECT_EQ(42, rec().last("APEvent").num("uid"));
}

TEST_F(CallServerReportsTest, RegistrationOutcomesOfTheCallContext) {
  bank().accessPointEvent(rtc::AccessPointResult{"sid", 9, 31});
  const RecordedEvent e = rec().last("APEvent");
  EXPECT_EQ(9, e.num("ec"));
  EXPECT_EQ(31, e.num("responseTime"));
}

TEST_F(CallServerReportsTest, LookupAnswers) {
  const ip::sockaddr_t ap = serverAddress("198.51.100.4", 8443);
  rtc::signal::VocsEventData d;
  d.cid = 1234;
  d.uid = 99;
  d.serverAddress = &ap;
  d.totalAnswers = 1;
  d.cycleAnswers = 1;
  d.responseTime = 88;
  d.serverCode = 4;
  d.localWanIp = "203.0.113.2";
  d.minorIsp = true;
  d.connectType = 2;
  d.advancedAreaName = "eu";
  h.context->setVendorId(555);
  bank().vocsEvent(d);
  RecordedEvent e = rec().last("Vocs");
  EXPECT_EQ(5, e.id);
  EXPECT_EQ(1234, e.num("cid"));
  EXPECT_EQ(42, e.num("uid"));
  EXPECT_EQ(1, e.num("success"));
  EXPECT_EQ(1, e.num("firstSuccess"));
  EXPECT_EQ("198.51.100.4", e.text("serverIp"));
  EXPECT_EQ(1, e.num("minorIsp"));
  EXPECT_EQ("", e.text("ispName"));
  EXPECT_EQ(88, events->vocsMs());
  ASSERT_EQ(1u, env.contexts.size());
  EXPECT_EQ(555, env.contexts[0].vid);
  EXPECT_EQ("", env.contexts[0].sid);

  // Later answers of a cycle are dropped; a failed answer is no success.
  d.cycleAnswers = 2;
  bank().vocsEvent(d);
  EXPECT_EQ(1u, rec().count("Vocs"));
  d.cycleAnswers = 0;
  d.totalAnswers = 2;
  d.code = 104;
  d.serverAddress = nullptr;
  std::vector<ip::sockaddr_t> tried = {serverAddress("198.51.100.5", 1)};
  d.serverList = &tried;
  bank().vocsEvent(d);
  e = rec().last("Vocs");
  EXPECT_EQ(104, e.num("ec"));
  EXPECT_EQ(0, e.num("success"));
  EXPECT_EQ("198.51.100.5", e.text("serverIpList"));
}

TEST_F(CallServerReportsTest, JoinAttempts) {
  const ip::sockaddr_t acked = serverAddress("192.0.2.20", 4000);
  rtc::VosEventData d;
  d.code = 0;
  d.firstJoin = true;
  d.elapsedMs = 410;
  d.server = &acked;
  d.message = "203.0.113.7";
  d.networkKind = 2;
  d.obfuscation = 3;
  bank().vosEvent(d);
  ASSERT_EQ(std::vector<std::string>({"FirstJoinVosSuccess", "Vos"}), rec().names());
  EXPECT_EQ(194, rec().events[0].id);
  EXPECT_EQ(410, rec().events[0].num("responseTime"));
  EXPECT_EQ("192.0.2.20", rec().events[0].text("ackedLoginServerIp"));
  EXPECT_EQ("203.0.113.7", rec().events[0].text("wanIp"));
  const RecordedEvent vos = rec().events[1];
  EXPECT_EQ(6, vos.id);
  EXPECT_EQ(1, vos.num("success"));
  EXPECT_EQ(1, vos.num("firstSuccess"));
  EXPECT_EQ(2, vos.num("channelCount"));
  EXPECT_EQ(2, vos.num("throughVpn"));
  EXPECT_EQ(3, vos.num("isNytCrypto"));

  rec().clear();
  d.code = 106;
  d.firstJoin = false;
  d.message.clear();
  d.errorCode = 12;
  rtc::vos_script::ScriptedVosClient client(1);
  client.server = serverAddress("192.0.2.30", 4001);
  client.hasServer = true;
  d.client = &client;
  bank().vosEvent(d);
  ASSERT_EQ(std::vector<std::string>({"Vos"}), rec().names());
  EXPECT_EQ(106, rec().events[0].num("ec"));
  EXPECT_EQ(0, rec().events[0].num("success"));
  EXPECT_EQ(12, rec().events[0].num("sc"));
  EXPECT_EQ("192.0.2.30", rec().events[0].text("serverip"));
  EXPECT_EQ(4001, rec().events[0].num("serverPort"));
  EXPECT_EQ("", rec().events[0].text("wanIp"));
}

TEST_F(CallServerReportsTest, PathMetrics) {
  struct Case {
    size_t paths;
    std::vector<int32_t> ids;
    int logs;
  };
  const std::vector<Case> cases = {
      {3, {9658, 9663, 9664}, 0},
      {6, {9658, 9663, 9664, 9665, 9666}, 1},
      {0, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths);
    ServiceLogCapture log;
    rec().clear();
    std::vector<rtc::PathMetrics> paths(c.paths);
    for (size_t i = 0; i < paths.size(); ++i) {
      paths[i].publicAddress = "pub" + std::to_string(i);
      paths[i].uplinkMtu = 1200;
      paths[i].downlinkLoss = static_cast<int32_t>(i);
    }
    bank().multipathMetrics(paths);
    std::vector<int32_t> ids;
    for (const auto& e : rec().events) ids.push_back(e.id);
    EXPECT_EQ(c.ids, ids);
    EXPECT_EQ(c.logs, log.count("[rp] unexpect type"));
    if (c.paths == 3) {
      EXPECT_EQ("pub2", rec().events[2].text("pubip"));
      EXPECT_EQ(2, rec().events[2].num("downlinkLoss"));
      EXPECT_EQ(1200, rec().events[2].num("uplinkMTU"));
      EXPECT_EQ("install-1", rec().events[2].text("installid"));
      EXPECT_EQ("4.1.0", rec().events[2].text("ver"));
      EXPECT_EQ(0, rec().events[2].num("smoothedRTT"));
    }
  }
}

}  // namespace
}  // namespace zorva::testing
