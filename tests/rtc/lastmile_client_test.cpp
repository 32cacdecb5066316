// The probe client against the fake access point and the fake probe server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packer.h"
#include "lastmile_loopback.h"

namespace zorva::lastmile_client_tests {
namespace {

using rtc::LastmileDetectionData;
using rtc::LastmileDetectionRes;

// Feeds messages straight into the client's handlers, so a test decides the exact moment and
// content of each one instead of depending on the fake server. The fixture shares its name with
// the client under test, so the client has to be written with its rtc:: qualifier here.
class LastmileTestClient : public rtc::lastmile_testing::LastmileLoopback {
 protected:
  // Hands one probe message to the client as its transport would.
  void deliver(const ::commons::packet& message) {
    ::commons::packer pk;
    // Goes through real bytes, so the client's own parsing runs too.
    message.pack(pk);
    ::commons::unpacker up(pk.message(), pk.length());
    uint16_t service = 0;
    uint16_t uri = 0;
    // Reading the header moves the unpacker to the message body, which is where OnPacket is handed
    // it.
    ASSERT_TRUE(up.readHeader(service, uri));
    // The typed null selects the transport overload; a bare nullptr would leave the overload to
    // chance.
    client_->OnPacket(static_cast<transport::INetworkTransport*>(nullptr), up, service, uri);
  }
  // Hands one access-point answer to the client's visitor; returns `handled`.
  bool answer(const ap::AccessPointGenericResponse& response) {
    // Starts as true, so a false result can only come from the client clearing it.
    bool done = true;
    static_cast<ap::IAccessPointVisitor&>(*client_).OnPacket(nullptr, response, &done);
    return done;
  }
  static ap::AccessPointGenericResponse probeAnswer(const ap::UniLbsResponse& lbs) {
    ap::AccessPointGenericResponse r;
    r.serviceId = rtc::LastmileTestClient::kApServiceType;
    r.uri = ap::kUniLbsResponseUri;
    r.body = ap::testing::packedText(lbs);
    return r;
  }
};

// Argument errors give -2 and a missing transport gives -3. Arguments are checked first, so a bad
// call made without a transport still gives -2.
TEST_F(LastmileTestClient, StartsCheckTheirArgumentsThenReadiness) {
  onMain([&] {
    client_ = std::make_unique<rtc::LastmileTestClient>(clientEnvironment());
    client_->setObserver(&log_);
    // Each of these four calls breaks a single bound. An interval of 1 is refused where 2 passes,
    // and a payload of 1401 is refused where 1400 passes.
    EXPECT_EQ(-2, client_->startPingPong(1, 100));
    EXPECT_EQ(-2, client_->startPingPong(20, 1401));
    EXPECT_EQ(-2, client_->startUplinkBwe(1, 20, 1000));
    EXPECT_EQ(-2, client_->startUplinkBwe(50, 1, 1000));
    // Valid arguments, but no transport yet.
    EXPECT_EQ(-3, client_->startPingPong(2, 1400));
    EXPECT_EQ(-3, client_->startUplinkBwe(50, 20, 1000));
    EXPECT_EQ(-3, client_->startDownlinkBwe(500, 2000));
    EXPECT_FALSE(client_->stop());
    EXPECT_EQ(0u, client_->status());
  });
  // The client is released on the main queue, the same queue it was created and used on.
  onMain([&] { client_.reset(); });
  connectClient();
  const auto requests = ap_.inner(ap::kUniLbsRequestUri);
  ASSERT_FALSE(requests.empty());
  ap::UniLbsRequest sent;
  {
    ::commons::unpacker up(requests.back().body.data(), requests.back().body.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    // The request body carries a header of its own, which has to be read before the fields.
    ASSERT_TRUE(up.readHeader(service, uri));
    sent.unmarshall(up);
    ASSERT_TRUE(up.ok());
  }
  EXPECT_EQ(std::vector<uint32_t>{9}, sent.serviceIds);
  EXPECT_EQ("", sent.token);
  EXPECT_EQ("client-id", sent.channelName);
  EXPECT_EQ((ap::ApDetailMap{{11, "GLOBAL"}, {14, "1"}}), sent.detail);
  onMain([&] {
    EXPECT_EQ(1u, client_->status());
    EXPECT_EQ(0, client_->startPingPong(2, 1400));
    EXPECT_EQ(2u, client_->status());
    // The first ping leaves inside the start call, before the clock has moved.
    EXPECT_EQ(1u, client_->pingCount());
    EXPECT_TRUE(client_->stop());
    EXPECT_EQ(1u, client_->status());
  });
}

// In status 1 no request is open, so a response has nothing to answer. It must reach neither the
// observer nor the status, and leaves just a log line.
TEST_F(LastmileTestClient, ResponseWhileReadyIsDroppedWithTheStatusName) {
  connectClient();
  serviceLogs_.clear();
  onMain([&] {
    LastmileDetectionRes res;
    res.code = 1;
    deliver(res);
    EXPECT_TRUE(log_.calls.empty());
    EXPECT_EQ(1u, client_->status());
  });
  EXPECT_EQ(1, serviceLogs_.count("[lastmile] ignore response with status: Ready"));
}

TEST_F(LastmileTestClient, OlderVersionDataIsDroppedAndTheSequenceUntouched) {
  zorva::testing::FakeProbeScript silent;
  // With no code set the fake server stays silent, so the request remains open until the test
  // delivers something itself.
  silent.downlinkCode.reset();
  probe_.setScript(silent);
  connectClient();
  serviceLogs_.clear();
  onMain([&] {
    // Each start raises the version, even while the previous request is still open, so four starts
    // make version 4 the current one.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, client_->startDownlinkBwe(500, 1000));
    ASSERT_EQ(4u, client_->versionForTest());
    LastmileDetectionData old;
    old.seq = 7;
    old.version = 3;
    deliver(old);
    EXPECT_TRUE(log_.calls.empty());
    // The dropped packet carried sequence 7; taking it over would disturb the count for the
    // current request.
    EXPECT_EQ(0u, client_->packetSeqForTest());
    EXPECT_TRUE(client_->requestTimerRunningForTest());

    LastmileDetectionData current = old;
    current.version = 4;
    current.payload.assign(100, '\0');
    deliver(current);
    // The first data answers the request.
    EXPECT_EQ((std::vector<std::string>{"response 2 0", "data 7 100"}), log_.calls);
    EXPECT_FALSE(client_->requestTimerRunningForTest());
  });
  EXPECT_EQ(1, serviceLogs_.count("[lastmile] ignore data old version 3, current is 4"));
}

// Each code is turned into a result for the observer and a next status. Code 0 moves on to status
// 3, while the others here return to status 1, with 5 and 1000 both reported as 4. Only code 4
// shows the 9 that the detail holds under key 0.
TEST_F(LastmileTestClient, ResponseCodesEndTheRequest) {
  struct Case {
    uint32_t code;
    std::vector<std::string> calls;
    uint32_t status;
  };
  const Case cases[] = {
      {0, {"response 1 0"}, 3},      {1, {"response 1 1"}, 1},
      {2, {"response 1 2"}, 1},      {4, {"response 1 3 9"}, 1},
      {5, {"response 1 4"}, 1},      {1000, {"response 1 4"}, 1},
  };
  zorva::testing::FakeProbeScript silent;
  silent.uplinkCode.reset();
  probe_.setScript(silent);
  connectClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    onMain([&] {
      log_.calls.clear();
      ASSERT_EQ(0, client_->startUplinkBwe(50, 20, 1000));
      LastmileDetectionRes res;
      // The version has to be read after the start, because the start raises it.
      res.version = client_->versionForTest();
      res.code = c.code;
      res.detail = {{0, 9}, {3, 4}};
      deliver(res);
      EXPECT_EQ(c.calls, log_.calls);
      EXPECT_EQ(c.status, client_->status());
      EXPECT_FALSE(client_->requestTimerRunningForTest());
      // Code 0 starts the uplink data at once.
      EXPECT_EQ(c.code == 0, client_->sendTimerRunningForTest());
    });
  }
}

// The request goes out every 100 ms for the first 2 seconds, then every 2 seconds up to 10, every
// 10 seconds up to 30, and once more at 60: 28 sends in all. Every resend repeats the same version
// and parameters.
TEST_F(LastmileTestClient, RequestResendBacksOff) {
  zorva::testing::FakeProbeScript silent;
  silent.downlinkCode.reset();
  probe_.setScript(silent);
  connectClient();
  uint64_t start = 0;
  onMain([&] {
    start = now();
    ASSERT_EQ(0, client_->startDownlinkBwe(500, 2000));
  });
  xpal_vclock_advance(61000);
  std::vector<uint64_t> expected;
  for (uint64_t t = 0; t < 2000; t += 100) expected.push_back(t);
  for (uint64_t t : {2000, 4000, 6000, 8000, 10000, 20000, 30000, 60000}) expected.push_back(t);
  // Waits for the server to have recorded the sends, since moving the virtual clock does not by
  // itself show that they have arrived.
  ASSERT_TRUE(zorva::testing::waitFor([&] { return probe_.requests().size() >= expected.size(); }));
  std::vector<uint64_t> times;
  for (const auto& r : probe_.requests()) {
    times.push_back(r.ts - start);
    EXPECT_EQ(1u, r.version);
    EXPECT_EQ(500u, r.downlinkKbps);
    EXPECT_EQ(2000u, r.downlinkDurationMs);
    EXPECT_EQ(0u, r.uplinkParam);
    EXPECT_EQ(kTicket, r.ticket);
  }
  EXPECT_EQ(expected, times);
}

// The first tick sends the full byte count. Later ticks send elapsed time times a whole number of
// bytes per millisecond, so the remainder is lost: 1456 / 20 gives 72, and 72 * 20 = 1440.
// Whatever a tick owes is cut into packets of at most 1456 bytes.
TEST_F(LastmileTestClient, UplinkBudgetStaysWithinOneDatagramPerPacket) {
  struct Case {
    const char* name;
    uint32_t interval;
    uint32_t bytes;
    std::vector<uint32_t> firstTick;
    std::vector<uint32_t> nextTick;  // one interval later
  };
  // Full packets and then the rest: 110592 gives 75 packets of 1456 and one of 1392. The budget
  // must not be an exact multiple of 1456, or a zero would be appended.
  const auto split = [](uint32_t budget) {
    std::vector<uint32_t> v(budget / 1456, 1456);
    v.push_back(budget % 1456);
    return v;
  };
  const Case cases[] = {
      {"one packet", 20, 1000, {1000}, {1000}},
      {"at the bound", 20, 1456, {1456}, {1440}},
      {"one over", 20, 1457, {1456, 1}, {1440}},
      {"40 ms tick", 40, 2000, {1456, 544}, {1456, 544}},
      // 110592 / 10 = 11059 bytes a millisecond.
      {"top phase", 10, 110592, split(110592), split(110590)},
  };
  zorva::testing::FakeProbeScript silent;
  silent.uplinkCode.reset();
  probe_.setScript(silent);
  connectClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onMain([&] {
      ASSERT_EQ(0, client_->startUplinkBwe(50, c.interval, c.bytes));
      // Clears what the previous case sent, since the response delivered next triggers the first
      // tick at once.
      client_->sentDataSizesForTest().clear();
      LastmileDetectionRes res;
      res.version = client_->versionForTest();
      deliver(res);
      EXPECT_EQ(c.firstTick, client_->sentDataSizesForTest());
      client_->sentDataSizesForTest().clear();
    });
    xpal_vclock_advance(c.interval);
    onMain([&] {
      EXPECT_EQ(c.nextTick, client_->sentDataSizesForTest());
      EXPECT_EQ(1456u, client_->dataPayloadBound());
    });
  }
}

// Each answer is unusable in its own way, and none may move the client out of status 0. Malformed
// or foreign answers are swallowed without a report; the readable ones are reported once. The
// handled flag is cleared only for the empty address list and for the unknown code with key 14.
TEST_F(LastmileTestClient, AccessPointAnswersAreCheckedBeforeUse) {
  ap::UniLbsResponse good;
  good.ticket = kTicket;
  good.servers = {{zorva::testing::kFakeApLoopbackWanIp, 4000}};
  ap::UniLbsResponse badAddress = good;
  badAddress.servers = {{std::string("\x7f\x00\x00\x01\x05", 5), 4000}};
  ap::UniLbsResponse none = good;
  none.servers.clear();
  ap::UniLbsResponse many = good;
  many.servers.assign(3000, {std::string("abc"), 1});
  ap::UniLbsResponse retry = none;
  retry.detail[14] = "1";

  struct Case {
    const char* name;
    ap::AccessPointGenericResponse response;
    bool handled;
    size_t reports;
  };
  std::vector<Case> cases;
  cases.push_back({"empty body", {}, true, 0});
  cases.back().response.serviceId = 9;
  cases.back().response.uri = 2;
  cases.push_back({"other service", probeAnswer(good), true, 0});
  cases.back().response.serviceId = 1;
  cases.push_back({"count beyond body", probeAnswer(good), true, 0});
  // Cutting three bytes leaves a list that announces more than the body holds.
  cases.back().response.body.resize(cases.back().response.body.size() - 3);
  cases.push_back({"address of 5 bytes", probeAnswer(badAddress), true, 1});
  cases.push_back({"no address", probeAnswer(none), false, 1});
  cases.push_back({"huge address list", probeAnswer(many), true, 1});
  cases.push_back({"error code", probeAnswer(good), true, 1});
  cases.back().response.errorCode = 5;
  cases.push_back({"unknown code with key 14", probeAnswer(retry), false, 1});
  cases.back().response.errorCode = 1001;

  onMain([&] { client_ = std::make_unique<rtc::LastmileTestClient>(clientEnvironment()); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    onMain([&] {
      apEvents_.clear();
      EXPECT_EQ(c.handled, answer(c.response));
      EXPECT_EQ(c.reports, apEvents_.size());
      EXPECT_EQ(0u, client_->status());
    });
  }
  // The ipv6 line checked next starts with the same words, so it is one of these four. It stems
  // from the single five-byte address.
  EXPECT_EQ(4, serviceLogs_.count("[lastmile] ap return with"));
  EXPECT_EQ(1, serviceLogs_.count("[lastmile] ap return with 1 ipv6 addresses but network is ipv4"));
}

// A second answer must not replace the address and ticket of the connection in use; it only
// produces a report.
TEST_F(LastmileTestClient, AnswerWhileATransportExistsIsReportedNotUsed) {
  connectClient();
  onMain([&] {
    apEvents_.clear();
    ap::UniLbsResponse other;
    other.ticket = "other";
    other.servers = {{zorva::testing::kFakeApLoopbackWanIp, 1}};
    EXPECT_TRUE(answer(probeAnswer(other)));
    EXPECT_EQ(1u, apEvents_.size());
    EXPECT_EQ(1u, client_->status());
    ASSERT_EQ(1u, client_->addressesForTest().size());
    EXPECT_EQ(probe_.port(), client_->addressesForTest()[0].port);
    EXPECT_EQ(kTicket, client_->addressesForTest()[0].ticket);
  });
}

TEST_F(LastmileTestClient, PingsAreAnsweredWithPongsAndCounted) {
  zorva::testing::FakeProbeScript script;
  script.pongDelayMs = 40;
  probe_.setScript(script);
  connectClient();
  onMain([&] { ASSERT_EQ(0, client_->startPingPong(20, 100)); });
  step(100);
  onMain([&] {
    // Pings at 0, 20, ... 100; pongs 40 ms after each.
    EXPECT_EQ(6u, client_->pingCount());
    // The first pong also answers the request, so the response is logged ahead of it. Pings 4 and
    // 5 would be answered at 120 and 140 ms, after this check.
    EXPECT_EQ((std::vector<std::string>{"response 0 0", "pong 0", "pong 1", "pong 2", "pong 3"}),
              log_.calls);
  });
}

// The observer destroys the client while the client is still calling it, so the client must not
// touch its own members once that call returns.
TEST_F(LastmileTestClient, ReleasedInsideItsOwnCallback) {
  zorva::testing::FakeProbeScript silent;
  silent.uplinkCode.reset();
  probe_.setScript(silent);
  connectClient();
  struct Releaser : rtc::lastmile_testing::LastmileObserverLog {
    std::unique_ptr<rtc::LastmileTestClient>* owner = nullptr;
    void onDetectionResponse(uint32_t, uint32_t, const rtc::LastmileValueMap*) override {
      owner->reset();
    }
  } releaser;
  // Points at the fixture's own pointer, so the reset inside the callback really destroys the
  // client and leaves client_ null.
  releaser.owner = &client_;
  onMain([&] {
    client_->setObserver(&releaser);
    ASSERT_EQ(0, client_->startUplinkBwe(50, 20, 1000));
    LastmileDetectionRes res;
    res.version = client_->versionForTest();
    res.code = 2;
    deliver(res);
    EXPECT_EQ(nullptr, client_);
  });
}

}  // namespace
}  // namespace zorva::lastmile_client_tests
