// The lookup client over a real access-point manager against the fake access
// point on loopback: network I/O in real time, timers on the virtual clock,
// every call into the library on the main queue.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "ap/ap_rules.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "transport/stream_transport.h"
#include "vocs_test_support.h"

namespace zorva::rtc {
namespace {

using zorva::testing::FakeLookupAnswer;

// Events are recorded on the main queue in seen_, so a test reads that vector inside onMain or
// through seen() and waits for it to become non-empty before touching seen_[0].
class VocsLoopbackTest : public ap::testing::ApLoopbackFixture {
 protected:
  // The environment given to the client captures this fixture and reaches manager_ through it, so
  // the client goes here instead of waiting for member destruction.
  void releaseUsers() override { client_.reset(); }

  // A lookup client whose access-point clients come from the manager; with
  // `clientKind` the lookups go on service 17.
  void makeClient(bool clientKind = false) {
    kRtcConnectionTimeoutPeriod.write(store_.handle(), 60000);
    onMain([&] {
      VocsEnvironment env;
      env.createClient = [this](ap::IAccessPointVisitor* visitor, const std::string& sid) {
        return manager_->CreateClient(visitor, &ipstack_, "app.test", sid);
      };
      env.appId = [] { return std::string("app.test"); };
      env.clientKindSwitch = [clientKind] { return clientKind; };
      VocsClient::Context context;
      context.joinChannel = &call_.bank.joinChannel;
      context.refreshVosList = &call_.bank.refreshVosList;
      context.vocsEvent = &events_;
      events_.connect(nullptr, [this](const signal::VocsEventData& e) {
        // The stored copy outlives the callback, so its raw pointers are cleared at once; tests
        // may rely only on the fields held by value.
        seen_.push_back(e);
        seen_.back().serverAddress = nullptr;
        seen_.back().serverList = nullptr;
      });
      client_ = std::make_unique<VocsClient>(call_, context, nullptr, std::move(env));
    });
  }
  void join() {
    onMain([&] { call_.bank.joinChannel.emit(protocol::CmdJoinChannel{}); });
  }
  size_t seen() {
    // The lambda writes to a local by reference, which works only because onMain returns after the
    // lambda has run.
    size_t n = 0;
    onMain([&] { n = seen_.size(); });
    return n;
  }
  // Advances the virtual clock in steps until an event arrived.
  bool advanceUntilEvent(int steps, uint64_t stepMs) {
    // Checking before each step means an event that has already arrived costs no virtual time; the
    // check after the loop covers the last step.
    for (int i = 0; i < steps; ++i) {
      if (seen() > 0) return true;
      xpal_vclock_advance(stepMs);
    }
    return seen() > 0;
  }

  // Replaces the access points by a TLS one whose certificate names another
  // host than the one the client verifies.
  void useWrongHostTlsAccessPoint() {
    // With the test root trusted, the host name is left as the reason for the certificate to be
    // refused, not an unknown issuer.
    zorva::testing::trustTestRoot();
    zorva::testing::PacketServer::Options options;
    options.tcp_layer = zorva::testing::tlsServerLayer(zorva::testing::testPki().wrongHostLeaf);
    tlsAp_ = std::make_unique<zorva::testing::FakeAccessPoint>(std::move(options));
    tlsAp_->scriptLookup(FakeLookupAnswer{});
    onMain([&] {
      // Dropping the fixture's own lists first leaves the TLS access point as the one address
      // added for lookups.
      manager_->ClearServerLists();
      manager_->SetLinkType(2);
      manager_->AddBase({"127.0.0.1"}, {tlsAp_->server().tcpPort()}, ap::kApServerTls);
    });
  }

  zorva::testing::CallParamStore store_;
  // Built from the handle of store_, so it must stay declared after it.
  vocs_test::VocsCallRecord call_{store_.handle()};
  std::unique_ptr<zorva::testing::FakeAccessPoint> tlsAp_;
  VocsEventSignal events_;
  std::vector<signal::VocsEventData> seen_;
  // Declared last so that it is destroyed first: its context holds pointers into call_ and
  // events_.
  std::unique_ptr<VocsClient> client_;
};

TEST_F(VocsLoopbackTest, JoinLookupIsAnsweredByTheFakeAccessPoint) {
  FakeLookupAnswer answer;
  answer.uid = 1234;
  // The explicit length 4 is needed because the address bytes contain zeros; without it the string
  // would end after \x7f. The second entry, 7f 00 00 02, is expected back as 127.0.0.2.
  answer.servers = {{std::string("\x7f\x00\x00\x01", 4), 4001},
                    {std::string("\x7f\x00\x00\x02", 4), 4002}};
  // Detail 1 comes back as localWanIp, and the text of detail 8 as the number 42 in vid.
  answer.details = {{1, "198.51.100.7"}, {8, "42"}};
  ap_.scriptLookup(answer);
  makeClient(true);
  join();
  ASSERT_TRUE(waitOnMain([&] { return !seen_.empty(); }));
  onMain([&] {
    const signal::VocsEventData& e = seen_[0];
    EXPECT_EQ(vocs_code::kOk, e.code);
    // The test sets neither this cid nor the ticket below, so both come from the fake's own answer
    // values.
    EXPECT_EQ(77u, e.cid);
    EXPECT_EQ(42u, e.vid);
    EXPECT_EQ("ticket-1", e.ticket);
    ASSERT_EQ(2u, e.vosList.size());
    EXPECT_EQ("127.0.0.2", e.vosList[1].ip);
    EXPECT_EQ(4002, e.vosList[1].port);
    EXPECT_EQ("198.51.100.7", e.localWanIp);
    EXPECT_TRUE(e.clientKindFlag);  // answered on service 17
  });
  const std::vector<ap::ApInnerMessage> asked = ap_.inner(ap::kUniLbsRequestUri);
  // Stops the test before asked[0] would index an empty vector.
  ASSERT_FALSE(asked.empty());
  ap::UniLbsRequest request;
  ASSERT_TRUE(ap::unpackApMessage(asked[0].body, request));
  EXPECT_EQ("room", request.channelName);
  EXPECT_EQ(1234u, request.uid);
  EXPECT_EQ(std::vector<uint32_t>{17}, request.serviceIds);
}

TEST_F(VocsLoopbackTest, RemoteConfigurationAndTicketRefreshAreAnswered) {
  // Enables the extra request that is counted under URI 16 below; written before the client exists
  // so that the join already sees it.
  kRtcEnableTdsRequestOnJoin.write(store_.handle(), true);
  ap_.scriptLookup(FakeLookupAnswer{1, 0, 77, 1234, "ticket-1",
                                    {{std::string("\x7f\x00\x00\x01", 4), 4001}}, {}});
  ap_.scriptRemoteConfig();
  ap_.scriptTicketRefresh(1, "fresh-ticket");
  makeClient();
  std::vector<std::string> renewed;
  onMain([&] {
    // The refresh result arrives on this signal and not as a lookup event, so it needs its own
    // recorder, connected before the refresh starts.
    call_.bank.renewTokenResponse.connect(
        nullptr, [&](uint32_t, const std::string& t, int) { renewed.push_back(t); });
  });
  join();
  ASSERT_TRUE(waitOnMain([&] { return !seen_.empty(); }));
  EXPECT_EQ(1u, ap_.inner(16).size());
  onMain([&] {
    EXPECT_FALSE(seen_[0].clientKindFlag);  // answered on service 1
    // No controller runs here to mark the call as joined, so the test does it before asking for
    // the refresh.
    call_.isJoined = true;
    client_->refreshTicket("new-token", std::vector<::commons::network::AddressTuple>{}, false);
  });
  ASSERT_TRUE(waitOnMain([&] { return renewed.size() == 1; }));
  // The reported value is the access point's scripted ticket, not the "new-token" passed in.
  onMain([&] { EXPECT_EQ("fresh-ticket", renewed[0]); });
}

TEST_F(VocsLoopbackTest, SilentAccessPointGivesTheWaitingTimeout) {
  zorva::testing::FakeApAnswer silent;
  // With no reply coming, only a timer can end the lookup.
  silent.silent = true;
  ap_.script(ap::kUniLbsRequestUri, silent);
  makeClient();
  join();
  // Allows up to 20 x 500 = 10000 ms of virtual time, without waiting that long in real time.
  ASSERT_TRUE(advanceUntilEvent(20, 500));
  onMain([&] { EXPECT_EQ(vocs_code::kWaitingTimeout, seen_[0].code); });
}

TEST_F(VocsLoopbackTest, AccessPointWithTheWrongNameGivesACertificateCode) {
  kRtcDisableRetryWhenCertFail.write(store_.handle(), true);
  // Must precede join(), or the lookup would go to the fixture's ordinary access point.
  useWrongHostTlsAccessPoint();
  makeClient();
  join();
  ASSERT_TRUE(waitOnMain([&] { return !seen_.empty(); }));
  onMain([&] {
    // The code is the base plus the transport's verification result, so the cause can be read back
    // by subtraction; the bounds below pin the range to 66000 to 66010.
    EXPECT_EQ(vocs_code::kCertFailedBase + static_cast<int32_t>(transport::kHostnameMismatch),
              seen_[0].code);
    EXPECT_GE(seen_[0].code, 66000);
    EXPECT_LE(seen_[0].code, 66010);
  });
  // The handshake fails before any lookup is sent, so the server has recorded nothing despite its
  // scripted answer.
  EXPECT_TRUE(tlsAp_->requests().empty());
}

}  // namespace
}  // namespace zorva::rtc
