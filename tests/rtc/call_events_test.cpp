// The call events' one-to-one reports: the common fields, the errors
// reported once per call manager, the events that carry no join elapse, the
// quality scores, diagnostics, capture modes, network information and the
// A/B test time.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "call_events_doubles.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {
namespace {

// Signals emitted through bank() are turned into events by the handlers held in events, and the
// tests read the result back from rec(). The call itself lives in h, and env supplies what the
// handlers ask of their surroundings, such as network facts. Recorded events pile up within a
// test, so loops clear rec() before they index events[0]. Resetting events detaches the handlers,
// while the recorder keeps what it already has.
class CallEventsTest : public CallEventsFixture {};

// The vendor id and cid are set on the context after the fixture is built, so the report has to
// read them when the signal arrives. The channel "room" and uid 42 match the defaults of
// CallHarness::command.
TEST_F(CallEventsTest, CommonFieldsComeFromTheCall) {
  h.context->setVendorId(31);
  h.context->setCid(555);
  // The elapse checked below equals this advance exactly, so it counts from a tick taken before
  // the clock was moved.
  xpal_vclock_advance(250);
  bank().maxVideoPayloadSet(1200);
  // An assertion that stops the test, because indexing events[0] in an empty vector would be
  // undefined behaviour.
  ASSERT_EQ(1u, rec().events.size());
  const RecordedEvent e = rec().events[0];
  EXPECT_EQ("MaxVideoPayloadSet", e.name);
  EXPECT_EQ(135, e.id);
  EXPECT_EQ(h.context->callId(), e.text("sid"));
  EXPECT_FALSE(e.text("sid").empty());
  EXPECT_EQ("room", e.text("cname"));
  EXPECT_EQ("", e.text("ip"));
  EXPECT_EQ(31, e.num("vid"));
  EXPECT_EQ(555, e.num("cid"));
  EXPECT_EQ(42, e.num("uid"));
  EXPECT_EQ(xpal_time_ms(), e.num("lts"));
  EXPECT_EQ(250, e.num("elapse"));
  EXPECT_EQ(1200, e.num("maxPayload"));
  EXPECT_TRUE(e.hasCall);
}

// The code alone decides whether an error is a repeat: the second 17 is dropped although its text
// differs, so three signals give two events and the description "again" is lost.
TEST_F(CallEventsTest, EachErrorCodeOncePerCallManager) {
  bank().errorReported(17, "first");
  bank().errorReported(17, "again");
  bank().errorReported(18, "other");
  ASSERT_EQ(2u, rec().count("Error"));
  EXPECT_EQ("first", rec().events[0].text("description"));
  EXPECT_EQ(17, rec().events[0].num("errorNo"));
  // A new call manager brings new call events, which report the code again.
  events.reset();
  // The set of codes already reported goes away with the old handlers. The recorder is not cleared
  // here, so the count goes on from 2 to 3.
  makeEvents();
  bank().errorReported(17, "new call");
  EXPECT_EQ(3u, rec().count("Error"));
  EXPECT_EQ("new call", rec().last("Error").text("description"));
}

// One signal with the event name and elapse it should produce once the clock has moved by 400 ms.
struct ElapseCase {
  const char* name;
  std::function<void(rtc::CallSignals&)> emit;
  const char* event;
  int64_t elapse;
};

TEST_F(CallEventsTest, EventsWithoutJoinElapse) {
  const std::vector<ElapseCase> cases = {
      {"firstDataPacketReceived", [](rtc::CallSignals& s) { s.firstDataPacketReceived(9, 2, 33); },
       "FirstDataPacketReceived", 33},
      {"sdkInBackground", [](rtc::CallSignals& s) { s.sdkInBackground(true); }, "SDKInBackground",
       0},
      {"deviceLevel", [](rtc::CallSignals& s) { s.deviceLevel(2, 80, "phone", "arm"); },
       "DeviceLevel", 0},
      {"captureMode", [](rtc::CallSignals& s) { s.captureMode(1, "cam", 2, 3); }, "CaptureMode",
       0},
      {"videoCodecVersion", [](rtc::CallSignals& s) { s.videoCodecVersion("v1", "q1"); },
       "VideoCodecVersion", 0},
      // The usual fill, for contrast.
      {"firstDataPacketSent", [](rtc::CallSignals& s) { s.firstDataPacketSent(2); },
       "FirstDataPacketSent", 400},
  };
  // Moved once, before the loop, so all cases run at the same time. An elapse filled from the
  // clock reads 400, which sets it apart from an untouched 0 and from the 33 handed over in the
  // signal itself.
  xpal_vclock_advance(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec().clear();
    c.emit(bank());
    ASSERT_EQ(1u, rec().events.size());
    EXPECT_EQ(c.event, rec().events[0].name);
    EXPECT_EQ(c.elapse, rec().events[0].num("elapse"));
  }
}

TEST_F(CallEventsTest, FirstDataPacketReceivedCarriesPeerAndType) {
  bank().firstDataPacketReceived(9, 2, 33);
  const RecordedEvent e = rec().last("FirstDataPacketReceived");
  EXPECT_EQ(9, e.num("peer"));
  EXPECT_EQ(2, e.num("transportType"));
  EXPECT_EQ(141, e.id);
}

// Type 1 produces the stream event and type 2 the user event; the other types tried, including a
// negative one and INT_MAX, produce nothing.
TEST_F(CallEventsTest, QoeScoresByType) {
  // Seven different values, so that a score copied into the wrong field shows up as a wrong
  // number.
  rtc::VideoQoeScores s{1, 2, 3, 4, 5, 6, 7};
  for (int type : {0, 3, -1, INT_MAX}) bank().videoQoeScore(9, type, s);
  EXPECT_TRUE(rec().events.empty());
  bank().videoQoeScore(9, 1, s);
  bank().videoQoeScore(9, 2, s);
  ASSERT_EQ(2u, rec().events.size());
  const RecordedEvent sid = rec().events[0];
  EXPECT_EQ("VideoSidStreamQoeScore", sid.name);
  EXPECT_EQ(9055, sid.id);
  // The first accepted score still gets number 1, so the four ignored ones before it used up no
  // uuid.
  EXPECT_EQ("uuid-1", sid.text("uuid"));
  EXPECT_EQ(9, sid.num("peeruid"));
  EXPECT_EQ(1, sid.num("frozenScore"));
  EXPECT_EQ(4, sid.num("syncScore"));
  EXPECT_EQ(6, sid.num("videoQoeScore"));
  EXPECT_EQ(7, sid.num("qoeScore"));
  // This field has no source among the signal's arguments and stays zero.
  EXPECT_EQ(0, sid.num("onlinetimeall"));
  const RecordedEvent uid = rec().events[1];
  EXPECT_EQ("VideoUidQoeScore", uid.name);
  EXPECT_EQ("uuid-2", uid.text("uuid"));
  EXPECT_EQ(7, uid.num("uidTotalVideoQoe"));
  EXPECT_EQ(5, uid.num("uidaudioScore"));
  // The user event leaves peer at zero although the signal named user 9, unlike the stream event,
  // which carries 9 in peeruid.
  EXPECT_EQ(0, uid.num("peer"));
  EXPECT_EQ(0, uid.num("sidTotalVideoQoe"));
}

// Type 0 has an id of its own and the other types share the second one. The negative type shows
// that the choice is a test for zero and not a range check or a table lookup.
TEST_F(CallEventsTest, DiagnosticTypeSelectsTheId) {
  for (auto [type, id] : std::vector<std::pair<int, int>>{{0, 10001}, {1, 10118}, {-4, 10118}}) {
    rec().clear();
    rtc::AudioDiagnosticRecord r;
    r.diagType = type;
    r.state = 2;
    r.description = "mic";
    r.interval = 5;
    bank().audioDiagnosticState(r);
    ASSERT_EQ(1u, rec().events.size());
    EXPECT_EQ("AudioDiagState", rec().events[0].name);
    EXPECT_EQ(id, rec().events[0].id) << type;
    EXPECT_EQ("mic", rec().events[0].text("description"));
    EXPECT_EQ(5, rec().events[0].num("interval"));
  }
}

// An empty type is no reason to drop the report, and platformid stays 0 whatever the other
// arguments are.
TEST_F(CallEventsTest, CaptureModeKeepsAnEmptyTypeAndNoPlatform) {
  bank().captureMode(1, "", 2, 3);
  bank().captureMode(4, "screen", 5, 6);
  ASSERT_EQ(2u, rec().events.size());
  EXPECT_EQ("", rec().events[0].text("type"));
  EXPECT_EQ(0, rec().events[0].num("platformid"));
  EXPECT_EQ(2, rec().events[0].num("scene"));
  EXPECT_EQ("screen", rec().events[1].text("type"));
  EXPECT_EQ(6, rec().events[1].num("policy"));
  EXPECT_EQ(0, rec().events[1].num("platformid"));
}

// Types 2 and 7 lie just outside the pair 3 and 6, so they pin both ends of the types that carry a
// signal strength.
TEST_F(CallEventsTest, RssiOnlyForRadioNetworks) {
  struct Case {
    int32_t type;
    int64_t rssi;
  };
  for (const Case c : {Case{2, 0}, Case{7, 0}, Case{3, -61}, Case{6, -61}, Case{-1, 0}}) {
    rec().clear();
    // The same -61 is offered in all cases; where 0 is expected, the handler has to hold it back
    // because of the type. The signal level 4 is passed on regardless.
    env.net = rtc::CallNetworkFacts{c.type, 13, 4, -61};
    bank().networkInformationChanged(1, 2, 3);
    const RecordedEvent e = rec().last("NetworkInformation");
    EXPECT_EQ(c.type, e.num("networkType"));
    EXPECT_EQ(13, e.num("networkSubType"));
    EXPECT_EQ(4, e.num("siglevel"));
    EXPECT_EQ(c.rssi, e.num("rssi")) << c.type;
  }
}

// The time in the signal replaces the usual wall-clock value in lts, while elapse is still filled
// from the clock and reads 10.
TEST_F(CallEventsTest, AbTestCarriesThePayloadTime) {
  xpal_vclock_advance(10);
  bank().abTestApplied("feat", "tagA", "{}", 1234567, 1);
  const RecordedEvent e = rec().last("ABTest");
  EXPECT_EQ(1234567, e.num("lts"));
  // Makes sure the payload time differs from the clock's, or the check above would prove nothing.
  EXPECT_NE(xpal_time_ms(), e.num("lts"));
  EXPECT_EQ("feat", e.text("feature"));
  EXPECT_EQ("tagA", e.text("tag"));
  EXPECT_EQ(1, e.num("isApplied"));
  EXPECT_EQ(10, e.num("elapse"));
}

// The four inputs differ from one another, so swapping the old and new state or the reason would
// be noticed.
TEST_F(CallEventsTest, ConnectionStateChangeCopiesTheRecord) {
  rtc::ConnectionStateChangeData d;
  d.previousState = 2;
  d.state = 3;
  d.reason = 1;
  d.sinceLastMs = 812;
  bank().connectionStateChanged(d);
  const RecordedEvent e = rec().last("ConnectionStateChange");
  EXPECT_EQ(131, e.id);
  EXPECT_EQ(2, e.num("oldState"));
  EXPECT_EQ(3, e.num("newState"));
  EXPECT_EQ(1, e.num("reason"));
  EXPECT_EQ(812, e.num("timeConsumed"));
}

// All signals are sent first and looked up by name afterwards, so the checks do not depend on
// where an event sits in the recorder.
TEST_F(CallEventsTest, OneToOneHandlersCopyTheirPayload) {
  rtc::PrivilegeRecord privileges;
  privileges.token = "tok";
  // Two entries, so that the lookup with index 1 below reaches {2, 60, 1800} and proves that the
  // list is copied beyond its first element.
  privileges.privileges = {{1, 30, 1700}, {2, 60, 1800}};
  bank().privilegeWillExpire(privileges);
  bank().renewTokenRequested("t1");
  bank().renewTokenRequested2("t2");
  // Larger than a signed 32-bit integer can hold: squeezed into one, 4000000000 would come out as
  // -294967296.
  bank().renewTokenResponse(4000000000u, "ticket", 3);
  bank().switchVideoStreamReport(1, 9, 2, 5, 100, 200);
  bank().capabilitiesReport(0x1ff, "caps");
  rtc::ChannelRelayState relay;
  relay.relayId = 4;
  relay.code = 2;
  relay.state = 1;
  bank().channelRelayStateChanged(relay);
  // Bit 40 is lost in any 32-bit step on the way, which would leave 0.
  bank().dataChannelPublished("meta", 3, 1ull << 40);
  bank().localAudioPublishTimeout(3000);

  const RecordedEvent p = rec().last("PPrivilegeWillExpire");
  EXPECT_EQ("tok", p.text("token"));
  EXPECT_EQ(132, p.id);
  EXPECT_EQ(2, p.num("privilegeExpireInfos.1.privilege"));
  EXPECT_EQ(1800, p.num("privilegeExpireInfos.1.expireTs"));
  // Both request signals end in the same event name, so the count is 2 and the last one holds the
  // second token.
  EXPECT_EQ(2u, rec().count("RenewToken"));
  EXPECT_EQ("t2", rec().last("RenewToken").text("token"));
  EXPECT_EQ(4000000000, rec().last("RenewTokenRes").num("res_code"));
  EXPECT_EQ(132, rec().last("SwitchVideoStream").id);
  EXPECT_EQ(9, rec().last("SwitchVideoStream").num("peer"));
  EXPECT_EQ(200, rec().last("SwitchVideoStream").num("endTs"));
  // Only the low eight bits are reported: 0x1ff is 511 and arrives as 255.
  EXPECT_EQ(0xff, rec().last("Capabilities").num("negotied"));
  const RecordedEvent r = rec().last("CmrChannelRelayState");
  EXPECT_EQ(4, r.num("channelRelayId"));
  // The relay record's texts were left unset, and they are reported as empty strings.
  EXPECT_EQ("", r.text("channel"));
  EXPECT_EQ("", r.text("reason"));
  // Not a string-account call: no user id.
  EXPECT_EQ("", rec().last("PublishDataChannel").text("userId"));
  EXPECT_EQ(1ll << 40, rec().last("PublishDataChannel").num("qosProfile"));
  EXPECT_EQ(3000, rec().last("XlaPublishAudioTimeout").num("timeout"));
}

// Extreme numbers and empty texts are neither clamped nor filtered, so four signals give four
// events.
TEST_F(CallEventsTest, BadPayloadsAreReportedAsGiven) {
  bank().errorReported(INT_MIN, "");
  bank().multipathStateChanged(-1, "");
  bank().fallbackOptionsUpdated(INT_MAX, -5, "");
  bank().remoteFallbackStatus(0xFFFFFFFFu, -1, -1, -1, -1);
  ASSERT_EQ(4u, rec().events.size());
  EXPECT_EQ(INT_MIN, rec().last("Error").num("errorNo"));
  EXPECT_EQ("", rec().last("MultiPathState").text("errorMsg"));
  EXPECT_EQ(INT_MAX, rec().last("FallbackOptionsUpdated").num("nonVipFallbackOption"));
  // The peer id stays unsigned: all bits set reads 4294967295 and not -1.
  EXPECT_EQ(0xFFFFFFFFll, rec().last("RemoteFallbackStatus").num("peer"));
}

// Covers the signals of the call and the callbacks of the environment, since both could otherwise
// reach handlers that no longer exist.
TEST_F(CallEventsTest, DestroyedEventsListenToNothing) {
  events.reset();
  bank().maxVideoPayloadSet(1);
  env.interfacesChanged(1, {"eth0"}, 0);
  env.proxyChanged(0, 1, "s", 0, "w");
  EXPECT_TRUE(rec().events.empty());
}

}  // namespace
}  // namespace zorva::testing
