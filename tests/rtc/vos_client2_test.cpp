/*
 * Runs a joining client against test doubles and checks what it puts on the wire and what it
 * reports to the call. The usual order is join(), accept() for the session, then handshake,
 * binding or path events handed to client_ inside onMain; serverStream() and deliver() bring in
 * the server's answers. Results are read back from factory_ for connects, sessionLog_ for path
 * requests and closed streams, the session's own streams, and call_ for events and errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nyt/media/media_stream_meta.h"
#include "rtc/signaling/rexfer_stats.h"
#include "rtc/signaling/vos_events.h"
#include "rtc/signaling/vos_session_messages.h"
#include "vos_client2_doubles.h"

namespace zorva::rtc::testing_client2 {
namespace {

using VosClient2Test = Client2Fixture;

TEST_F(VosClient2Test, OneAddressIsNotMultipathAndMakesNoPaths) {
  ASSERT_EQ(0, join());
  onMain([&] { EXPECT_FALSE(client_->multipath()); });
  NytSessionDouble* s = accept();
  ASSERT_NE(nullptr, s);
  onMain([&] {
    // Handshake and binding are the two events that make path requests in the two-address test, so
    // both are raised here before the log is expected to be empty.
    client_->OnHandshakeComplete();
    client_->onAddressBound("127.0.0.1");
    EXPECT_TRUE(client_->boundAddresses().count("127.0.0.1"));
  });
  EXPECT_TRUE(sessionLog_->pathRequests.empty());
  // Early data: the login went with the connect, none on a stream.
  ASSERT_EQ(1u, factory_.builds->connects.size());
  EXPECT_FALSE(factory_.builds->connects[0].second.handshake_data.empty());
  EXPECT_FALSE(factory_.builds->connects[0].second.request_multipath);
  // Streams carry only the call's stream status, never a login.
  for (const auto& stream : s->streams) {
    for (uint16_t uri : stream->uris()) {
      // Both login forms are ruled out, plain and encrypted, so sending either one a second time
      // on a stream would fail.
      EXPECT_NE(uri, protocol::VosLoginReq::kUri);
      EXPECT_NE(uri, protocol::VosEncryptedLoginReq::kUri);
    }
  }
}

TEST_F(VosClient2Test, TwoAddressesCreateAPathEachAtHandshakeAndOnBinding) {
  ASSERT_EQ(0, join({path("127.0.0.1", "127.0.0.1", 2), path("127.0.0.2", "127.0.0.1", 5)}));
  onMain([&] { EXPECT_TRUE(client_->multipath()); });
  accept();
  onMain([&] { client_->OnHandshakeComplete(); });
  // One request for each of the two tuples; neither path is singled out as already covered by the
  // connection.
  ASSERT_EQ(2u, sessionLog_->pathRequests.size());
  onMain([&] {
    // Kind 5 (above 2) records its local address.
    EXPECT_EQ(1u, client_->pathAddresses().count("127.0.0.2"));
    client_->onAddressBound("127.0.0.2");
    client_->onAddressBound("127.0.0.2");  // a second binding only records
  });
  EXPECT_EQ(3u, sessionLog_->pathRequests.size());
  // Both paths validate: multipath success, state 0.
  onMain([&] {
    client_->OnPathValidated(std::make_shared<NytPathDouble>(v4("127.0.0.1", 1), v4("127.0.0.1", 4000), 0));
    client_->OnPathValidated(std::make_shared<NytPathDouble>(v4("127.0.0.2", 1), v4("127.0.0.1", 4000), 0));
  });
  // Only the last report is examined, so a report after the first validated path would not fail
  // the test; the final one has to count both paths.
  ASSERT_FALSE(call_->multipathStates.empty());
  EXPECT_EQ(0, call_->multipathStates.back().first);
  EXPECT_NE(std::string::npos, call_->multipathStates.back().second.find("path size 2"));
}

TEST_F(VosClient2Test, RefusedPathIsReportedAndTheSessionStays) {
  ASSERT_EQ(0, join({path("127.0.0.1", "127.0.0.1", 2), path("127.0.0.2", "127.0.0.1", 5)}));
  NytSessionDouble* s = accept();
  // Must be set before the handshake, because that is when the paths are requested.
  s->refusePaths = true;
  onMain([&] { client_->OnHandshakeComplete(); });
  // Reports with state 7 are counted instead of comparing the whole list, so other states may
  // appear between them. Two tuples refused give two.
  int sevens = 0;
  for (const auto& st : call_->multipathStates) sevens += st.first == 7 ? 1 : 0;
  EXPECT_EQ(2, sevens);
  onMain([&] { EXPECT_TRUE(client_->hasSession()); });
}

TEST_F(VosClient2Test, WithoutEarlyDataTheLoginGoesThreeTimesOnTheLoginStream) {
  // Set before join(), because the connect made there already decides whether handshake_data
  // carries the login.
  call_->set("rtc.enable_early_data_for_vos", "false");
  ASSERT_EQ(0, join());
  NytSessionDouble* s = accept();
  ASSERT_EQ(1u, factory_.builds->connects.size());
  EXPECT_TRUE(factory_.builds->connects[0].second.handshake_data.empty());
  // Besides the login stream only the call's stream status has one.
  ASSERT_LE(s->streams.size(), 2u);
  // The login stream is found by its first message, as the status stream may have been opened
  // before or after it.
  NytStreamDouble* login = nullptr;
  for (const auto& stream : s->streams) {
    const std::vector<uint16_t> uris = stream->uris();
    if (!uris.empty() && uris[0] == protocol::VosEncryptedLoginReq::kUri) login = stream.get();
  }
  ASSERT_NE(login, nullptr);
  EXPECT_EQ((std::pair<int, bool>{255, true}), login->retry);
  // 74 is the encrypted login uri matched above: the same request is written three times on one
  // stream, not on three streams.
  EXPECT_EQ((std::vector<uint16_t>{74, 74, 74}), login->uris());
  // The stream carries the local description: cid, uid and account.
  nyt::MediaStreamMeta meta;
  // Kept in a local so that the pointer and the size given to Parse refer to the same living
  // bytes.
  const std::string m = login->meta();
  ASSERT_TRUE(meta.Parse(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
  EXPECT_EQ(77u, meta.channel_id());
  EXPECT_EQ(1000u, meta.user_id());
  // The answer closes the login stream.
  serverStream();
  deliver(protocol::VosLoginRes());
  // Only the login stream is closed; a status stream must stay open. The id is read after the
  // close, so the double has to outlive it.
  EXPECT_EQ((std::vector<uint16_t>{login->id()}), sessionLog_->closedStreams);
  onMain([&] { EXPECT_FALSE(client_->hasLoginStream()); });
}

TEST_F(VosClient2Test, LoginAnswerJoinsWithPingAndUsersStreamInfo) {
  // Set to the call's own role before joining; the mismatch test further down shows the request
  // that a difference causes.
  call_->set("rtc.client_role", "1");
  NytSessionDouble* s = joinAndLogin();
  EXPECT_EQ((std::vector<int32_t>{0}), call_->events);
  EXPECT_EQ("203.0.113.7", call_->messages.back());
  EXPECT_EQ((std::vector<std::string>{"203.0.113.7"}), call_->wanIps);
  EXPECT_EQ((std::vector<bool>{false}), call_->tokenExpired);
  onMain([&] {
    EXPECT_TRUE(client_->isJoined());
    EXPECT_TRUE(client_->hasLinkTimer());
    EXPECT_EQ(1u, client_->joinCount());
  });
  EXPECT_EQ(1u, sentCount(s, protocol::VosPing1::kUri));
  EXPECT_EQ(1u, sentCount(s, protocol::VosUsersStreamInfoReq::kUri));
  // No role request: the parameter matches the call's role.
  EXPECT_EQ(0u, sentCount(s, protocol::VosClientRoleReq::kUri) +
                    sentCount(s, protocol::VosSecureClientRoleReq::kUri));
}

// A refused login gives the application event 121, passes the raw code 7 on as the error and
// leaves the client not joined.
TEST_F(VosClient2Test, LoginCodeSevenIsEventOneTwentyOne) {
  ASSERT_EQ(0, join());
  accept();
  serverStream();
  protocol::VosLoginRes res;
  res.result = 7;
  deliver(res);
  EXPECT_EQ((std::vector<int32_t>{121}), call_->events);
  EXPECT_EQ((std::vector<uint32_t>{7}), call_->errors);
  onMain([&] { EXPECT_FALSE(client_->isJoined()); });
}

TEST_F(VosClient2Test, TrafficBeforeTheAnswerJoinsAndTheLaterAnswerIsAlreadyJoined) {
  ASSERT_EQ(0, join());
  accept();
  serverStream();
  // Any answer that is not the login response will do as proof that the server accepted the login;
  // a time sync is used here.
  deliver(protocol::VosTimeSyncRes());
  ASSERT_EQ((std::vector<int32_t>{0}), call_->events);
  // The early join has no login response to take an address from, so its message is empty.
  EXPECT_EQ("", call_->messages.back());
  deliver(protocol::VosLoginRes());
  // Still one event: the late login response must not announce the join again.
  EXPECT_EQ(1u, call_->events.size());
}

TEST_F(VosClient2Test, RoleMismatchAtJoinSendsOneRoleRequest) {
  call_->set("rtc.client_role", "1");
  call_->role = 2;
  // Secure validation is off, so the request expected below is the plain form.
  call_->set("rtc.enable_secure_token_validation", "false");
  call_->control.ints["rtc.client_role"] = 1;
  makeClient();
  NytSessionDouble* s = joinAndLogin();
  EXPECT_EQ(1u, sentCount(s, protocol::VosClientRoleReq::kUri));
}

TEST_F(VosClient2Test, PublishingAsAudienceReturnsThree) {
  makeClient();
  call_->role = 2;
  const VosStreamParams* none = nullptr;
  int rc = 0;
  onMain([&] { rc = client_->publishDataStream(*reinterpret_cast<const VosStreamParams*>(&none)); });
  EXPECT_EQ(3, rc);
  EXPECT_TRUE(data_->published.empty());
  // The same client now succeeds, so the role is looked up at each publish and not kept from
  // construction.
  call_->role = 1;
  onMain([&] { rc = client_->publishDataStream(*reinterpret_cast<const VosStreamParams*>(&none)); });
  EXPECT_EQ(0, rc);
  ASSERT_EQ(1u, data_->published.size());
  EXPECT_EQ(1000, data_->published[0].first);
  EXPECT_EQ(10, data_->published[0].second);
}

// The steps share one client and build on each other: each code depends on the state left by the
// join before it.
TEST_F(VosClient2Test, JoinCodes) {
  makeClient();
  int rc = 0;
  // No address at all: nothing is made.
  onMain([&] { rc = client_->join(std::vector<AddressTuple>{}, 0, "t", 2); });
  EXPECT_EQ(-13, rc);
  EXPECT_TRUE(factory_.requests.empty());
  // An empty ticket in a call without configured servers.
  onMain([&] { rc = client_->join({path("0.0.0.0", "127.0.0.1", 2)}, 0, "", 2); });
  EXPECT_EQ(-2, rc);
  // Configured servers need no ticket.
  call_->set("rtc.vos_list", "[\"127.0.0.1:4000\"]");
  onMain([&] { rc = client_->join({path("0.0.0.0", "127.0.0.1", 2)}, 0, "", 1); });
  EXPECT_EQ(0, rc);
  // The accepted join above is still waiting for its answer, so a plain join() is turned away with
  // -11.
  onMain([&] { rc = client_->join(); });
  EXPECT_EQ(-11, rc);
  // The factory makes nothing.
  factory_.refuse = true;
  // The form with addresses is not stopped by the join in progress. It reaches the factory, whose
  // refusal gives the same -13 as an empty address list.
  onMain([&] { rc = client_->join({path("0.0.0.0", "127.0.0.1", 2)}, 0, "t", 2); });
  EXPECT_EQ(-13, rc);
  // Joined: -5.
  factory_.refuse = false;
  // The refusal has to be lifted first, as this login needs a connection from the factory.
  joinAndLogin();
  onMain([&] { rc = client_->join(); });
  EXPECT_EQ(-5, rc);
}

TEST_F(VosClient2Test, IncomingStreamsNameTheirUserAndUnknownTypesAreLogged) {
  ASSERT_EQ(0, join());
  accept();
  // 77 is the channel and 555 the user; the user and the name are what the call should be told.
  nyt::MediaStreamMeta meta(1, 77, 555, "bob");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(meta.Write(bytes));
  NytStreamDouble named(4, 9, std::string(bytes.begin(), bytes.end()));
  NytStreamDouble garbage(6, 9, "not a description");
  onMain([&] {
    client_->onIncomingStream(named);
    client_->onIncomingStream(garbage);
  });
  // The unreadable description adds no entry, so only the first stream names a user.
  EXPECT_EQ((std::vector<std::pair<uint32_t, std::string>>{{555, "bob"}}), call_->seenUsers);
}

TEST_F(VosClient2Test, ReleasedInsideItsOwnEventAfterTheSessionCloses) {
  joinAndLogin();
  // Destroys the client while its onSessionClosed is still on the stack. The client must therefore
  // touch none of its members once event 131 has been raised.
  call_->onEvent = [&](const VosEventData& e) {
    if (e.code == 131) client_.reset();
  };
  onMain([&] { client_->onSessionClosed(2, "gone"); });
  EXPECT_EQ(131, call_->events.back());
  onMain([&] { EXPECT_EQ(nullptr, client_); });
  // The session must be given back even though its owner went away in the middle of the close.
  EXPECT_GE(sessionLog_->releases, 1);
}

}  // namespace
}  // namespace zorva::rtc::testing_client2
