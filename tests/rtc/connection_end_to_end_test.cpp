// Channel connections made through the service join a relaying media edge
// through the fake access point on loopback, with their real calls: the
// observers hear the connection states, a token renewal reaches the edge, a
// disconnect leaves, and a stream message of one connection reaches the
// other's application.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "ap/ap_edge_packets.h"
#include "ap/ap_records.h"
#include "commons/config/parameter_accessor.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_context.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_session_messages.h"
#include "service/stream_connection.h"

namespace zorva::testing {
namespace {

// A token of the fixed-length form: version, 40 signature characters, the
// App ID, then three number fields.
std::string endToEndFixedLengthToken(const std::string& appId) {
  return "004" + std::string(40, 's') + appId + "1700000000" + "0000abcd" + "1700003600";
}

class RtcConnectionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { channel_.start(); }
  void TearDown() override {
    channel_.stop();
    // The library's own account of a failed run.
    if (HasFailure()) {
      for (const std::string& line : logs_.lines()) std::cerr << line << "\n";
    }
  }

  ServiceLogCapture logs_;

  RtcLoopbackChannel channel_;
};

TEST_F(RtcConnectionEndToEnd, JoinsTheEdgeRenewsItsTokenAndLeaves) {
  const size_t c = channel_.addConnection({"1101", 1});
  ASSERT_TRUE(channel_.connectAll());
  EXPECT_EQ(channel_.connectResult(c), 0);
  LoopbackConnectionLog& log = channel_.log(c);
  ASSERT_GE(log.events().size(), 2u);
  EXPECT_EQ(log.events()[0], "connecting");
  EXPECT_EQ(log.events()[1], "connected");
  const LoopbackConnectionLog::InfoCopy info = log.info("connected");
  EXPECT_EQ(info.id, static_cast<int>(channel_.connection(c).getConnId()));
  EXPECT_EQ(info.channelId, channel_.channel());
  EXPECT_EQ(info.localUserId, "1101");
  EXPECT_EQ(info.state, 3);
  // The lookup went to the access point; the login to the edge carries the
  // connection's uid and the channel the lookup gave.
  EXPECT_FALSE(channel_.accessPoint().inner(ap::kUniLbsRequestUri).empty());
  const std::vector<rtc::protocol::VosLoginReq> logins = channel_.edge().logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].uid, 1101u);
  EXPECT_EQ(logins[0].cid, RtcLoopbackChannel::kChannelCid);

  // A new token of the same application is exchanged at the access point
  // for a new edge ticket, which goes to the edge with the token.
  const std::string renewed = endToEndFixedLengthToken(RtcLoopbackChannel::kAppId);
  const size_t refreshesBefore =
      channel_.accessPoint().inner(ap::kUriApEdgeRequest).size();
  EXPECT_EQ(channel_.edge().count(rtc::protocol::VosRefreshTicketReq::kUri), 0u);
  int renewResult = -999;
  RtcLoopbackChannel::onMain(
      [&] { renewResult = channel_.connection(c).renewTokenInternal(renewed.c_str()); });
  EXPECT_EQ(renewResult, 0);
  ASSERT_TRUE(channel_.step(
      [&] { return channel_.edge().count(rtc::protocol::VosRefreshTicketReq::kUri) > 0; }, 2000));
  EXPECT_EQ(channel_.accessPoint().inner(ap::kUriApEdgeRequest).size(), refreshesBefore + 1);
  RtcLoopbackChannel::onMain([&] {
    auto* call = dynamic_cast<rtc::CallContext*>(channel_.connection(c).getCallContext());
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->tokenText(), renewed);
  });

  EXPECT_EQ(channel_.connection(c).disconnect(0), 0);
  ASSERT_TRUE(channel_.step([&] { return log.heard("disconnected"); }, 2000));
  EXPECT_FALSE(channel_.connection(c).isConnected());
  EXPECT_EQ(log.info("disconnected").channelId, channel_.channel());
  // Once left, a renewal has no call to reach.
  RtcLoopbackChannel::onMain(
      [&] { renewResult = channel_.connection(c).renewTokenInternal(renewed.c_str()); });
  EXPECT_EQ(renewResult, -113);
}

TEST_F(RtcConnectionEndToEnd, StreamMessageOfOneConnectionReachesTheOther) {
  const size_t sender = channel_.addConnection({"2201", 1});
  const size_t receiver = channel_.addConnection({"2202", 2});  // audience
  ASSERT_TRUE(channel_.connectAll());
  ASSERT_EQ(channel_.edge().loggedIn(), 2u);

  int streamId = 0;
  int created = -999;
  RtcLoopbackChannel::onMain([&] {
    created = channel_.connection(sender).createDataStreamInternal(&streamId, true, true, false);
  });
  ASSERT_EQ(created, 0);
  const std::vector<std::string> sent = {"first message", std::string(1024, 'x'), "third"};
  for (const std::string& m : sent) {
    ASSERT_EQ(0, channel_.connection(sender).sendStreamMessage(streamId, m.data(), m.size(), 0));
  }
  ASSERT_TRUE(channel_.step(
      [&] { return channel_.log(receiver).messages().size() >= sent.size(); }, 2000));
  const std::vector<LoopbackConnectionLog::Message> got = channel_.log(receiver).messages();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].userId, "2201");
    EXPECT_EQ(got[i].payload, sent[i]);
  }
  // The sender does not hear its own messages.
  EXPECT_TRUE(channel_.log(sender).messages().empty());

  // The audience member's own stream is refused by its call's role.
  int audienceStream = 0;
  int audienceResult = -999;
  RtcLoopbackChannel::onMain([&] {
    rtc::RtcConnectionImpl& audience = channel_.connection(receiver);
    ASSERT_EQ(0, audience.createDataStreamInternal(&audienceStream, false, false, false));
    audienceResult = audience.sendStreamMessageInternal(audienceStream, "from the audience", 17);
  });
  EXPECT_EQ(audienceResult, -9);
}

// The multipath edge client is the connection's own choice: a connection
// whose parameters turn the engine's switch on, as a stream channel's do,
// has its default lookup client ask for the multipath service and joins the
// multipath edge with its multipath client.
TEST(RtcConnectionMultipathSwitch, ParametersSelectTheMultipathEdgeClient) {
  ServiceLogCapture logs;
  RtcLoopbackOptions options;
  options.multipath = true;
  options.switchFromParameters = true;
  RtcLoopbackChannel channel(options);
  channel.start();
  const size_t c = channel.addConnection({"1201", 1});
  int applied = -999;
  RtcLoopbackChannel::onMain([&] {
    commons::ParameterAccessor* parameters = channel.connection(c).getZorvaParameter();
    ASSERT_NE(parameters, nullptr);
    const std::string json =
        std::string("{\"rtc.enableMultipath\":true,\"") + service::kMultipathClientParameter + "\":true}";
    applied = parameters->setParameters(json.c_str());
  });
  EXPECT_EQ(applied, 0);
  ASSERT_TRUE(channel.connectAll(30000));
  const std::vector<ap::ApInnerMessage> lookups = channel.accessPoint().inner(ap::kUniLbsRequestUri);
  ASSERT_FALSE(lookups.empty());
  ap::UniLbsRequest lookup;
  ASSERT_TRUE(ap::unpackApMessage(lookups[0].body, lookup));
  EXPECT_EQ(lookup.serviceIds, std::vector<uint32_t>{17});
  EXPECT_EQ(channel.listener().sessionCount(), 1u);
  EXPECT_TRUE(channel.edge().logins().empty());
  channel.stop();
  if (::testing::Test::HasFailure()) {
    for (const std::string& line : logs.lines()) std::cerr << line << "\n";
  }
}

}  // namespace
}  // namespace zorva::testing
