#include "pyx/link/link_packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ap/ap_edge_packets.h"
#include "packet_test_support.h"

namespace zorva::pyx {
namespace {

using ::zorva::pyx::testing::ByteBuilder;
using ::zorva::pyx::testing::Bytes;
using ::zorva::pyx::testing::checkCodec;
using ::zorva::pyx::testing::packed;
using ::zorva::pyx::testing::roundTrip;

TEST(PyxLinkPacketsTest, EveryPacketRoundTripsAndRejectsPrefixes) {
  PyxPingPacket ping;
  ping.first = kPingFirstValue;
  ping.clientTime = 1700000000123ull;
  ping.third = kPingThirdValue;
  checkCodec(ping, 1);

  PyxPongPacket pong;
  pong.first = 1;
  pong.second = 2;
  pong.serverTime = 1700000000999ull;
  checkCodec(pong, 2);

  PyxLoginRequestPacket login;
  login.seq = 42;
  login.flags = loginRequestFlags(false);
  login.instanceId = 0x1'0000'0001ull;
  login.userId = "user-1";
  login.ticket = "ticket-abc";
  checkCodec(login, 3);

  PyxLoginResponsePacket loginResp;
  loginResp.seq = 42;
  loginResp.text = "ok";
  loginResp.code = 10021;
  checkCodec(loginResp, 4);

  PyxTicketWillExpirePacket expire;
  expire.expireTimestamp = 1700000600000ull;
  expire.ticket = "ticket-abc";
  checkCodec(expire, 5);

  PyxRenewTicketRequestPacket renew;
  renew.instanceId = 0xffff'ffff'ffff'ffffull;
  renew.seq = 7;
  renew.userId = "u";
  renew.ticket = "t2";
  checkCodec(renew, 6);

  PyxRenewTicketResponsePacket renewResp;
  renewResp.seq = 7;
  renewResp.code = 3;
  checkCodec(renewResp, 7);

  PyxLoginRequestV2Packet loginV2;
  loginV2.seq = 43;
  loginV2.flags = loginRequestFlags(true);
  loginV2.instanceId = 0x2'0000'0000ull;
  loginV2.userId = "user-2";
  loginV2.ticket = "ticket-xyz";
  loginV2.properties = {{kLoginPropReserved, ""},
                        {kLoginPropHeartbeatSeconds, "30"},
                        {kLoginPropKeepAliveSeconds, "10"}};
  checkCodec(loginV2, 8);

  PyxLoginResponseV2Packet loginV2Resp;
  loginV2Resp.seq = 43;
  loginV2Resp.text = "welcome";
  loginV2Resp.code = 0;
  loginV2Resp.serverTimestamp = 1700000000000ull;
  loginV2Resp.properties = {{kLoginRespPropConsoleConfig, R"({"a":1})"}};
  checkCodec(loginV2Resp, 9);

  PyxKickedOutPacket kicked;
  kicked.code = kKickedOutLinkFailure;
  checkCodec(kicked, 10);

  PyxLogoutPacket logout;
  logout.flag = 1;
  checkCodec(logout, 11);

  PyxSyncInitPacket syncInit;
  syncInit.seq = 99;
  checkCodec(syncInit, 12);

  PyxSyncInitAckPacket syncAck;
  syncAck.seq = 99;
  syncAck.code = 5;
  checkCodec(syncAck, 13);

  PyxSyncFinPacket syncFin;
  syncFin.code = 6;
  checkCodec(syncFin, 14);
}

TEST(PyxLinkPacketsTest, ClassesCarryService410AndTheirUris) {
  struct Row {
    const ::commons::packet& packet;
    uint16_t uri;
  };
  const PyxPingPacket a;
  const PyxPongPacket b;
  const PyxLoginRequestPacket c;
  const PyxLoginResponsePacket d;
  const PyxTicketWillExpirePacket e;
  const PyxRenewTicketRequestPacket f;
  const PyxRenewTicketResponsePacket g;
  const PyxLoginRequestV2Packet h;
  const PyxLoginResponseV2Packet i;
  const PyxKickedOutPacket j;
  const PyxLogoutPacket k;
  const PyxSyncInitPacket l;
  const PyxSyncInitAckPacket m;
  const PyxSyncFinPacket n;
  const PyxSyncInitPacket o(true);
  const Row rows[] = {{a, 4},  {b, 5},  {c, 11}, {d, 12},  {e, 15},  {f, 16},  {g, 17}, {h, 18},
                      {i, 19}, {j, 22}, {k, 24}, {l, 751}, {m, 752}, {n, 753}, {o, 754}};
  for (const Row& row : rows) {
    EXPECT_EQ(410, row.packet.service());
    EXPECT_EQ(row.uri, row.packet.uri());
    // The header on the wire says the same.
    const Bytes bytes = packed(row.packet);
    ASSERT_GE(bytes.size(), 6u);
    EXPECT_EQ(410, bytes[2] | (bytes[3] << 8));
    EXPECT_EQ(row.uri, bytes[4] | (bytes[5] << 8));
  }
}

TEST(PyxLinkPacketsTest, LoginRequestV2HasTheExactLayout) {
  PyxLoginRequestV2Packet p;
  p.seq = 2;
  p.flags = loginRequestFlags(false);
  p.instanceId = 0x1'2345'6789ull;
  p.userId = "u1";
  p.ticket = "tk";
  p.properties = {{3, "10"}, {1, ""}, {2, "30"}};
  ByteBuilder body;
  body.u64(2)
      .u64(0x0030090600000001ull)
      .u64(0x1'2345'6789ull)
      .str("u1")
      .str("tk")
      .length(3)
      .u32(1)
      .str("")
      .u32(2)
      .str("30")
      .u32(3)
      .str("10");
  EXPECT_EQ(ByteBuilder::framed(410, 18, body), packed(p));
  EXPECT_EQ(0x0030090600000000ull, loginRequestFlags(true));
}

TEST(PyxLinkPacketsTest, PingAndPongShareOneLayout) {
  PyxPingPacket ping;
  ping.first = kPingFirstValue;
  ping.clientTime = 1700000000123ull;
  ping.third = kPingThirdValue;
  ByteBuilder body;
  body.u64(0).u64(1700000000123ull).u64(3);
  EXPECT_EQ(ByteBuilder::framed(410, 4, body), packed(ping));

  // A pong body read from the same three words: the third is the server time.
  PyxPongPacket pong;
  pong.first = 0;
  pong.second = 1700000000123ull;
  pong.serverTime = 3;
  EXPECT_EQ(ByteBuilder::framed(410, 5, body), packed(pong));
}

TEST(PyxLinkPacketsTest, SyncInitFormsCarryTheSameSingleField) {
  PyxSyncInitPacket ordinary;
  PyxSyncInitPacket decoupled(true);
  ordinary.seq = decoupled.seq = 0x0102030405060708ull;
  ByteBuilder body;
  body.u64(0x0102030405060708ull);
  EXPECT_EQ(ByteBuilder::framed(410, 751, body), packed(ordinary));
  EXPECT_EQ(ByteBuilder::framed(410, 754, body), packed(decoupled));
  EXPECT_EQ(754, roundTrip(decoupled).uri());
}

TEST(PyxLinkPacketsTest, LoginResponseV2WithoutConsoleConfigGivesEmptyText) {
  PyxLoginResponseV2Packet p;
  p.code = kLoginCodeNoConfig;
  p.properties = {{7, "other"}};
  const PyxLoginResponseV2Packet decoded = roundTrip(p);
  EXPECT_EQ(kLoginCodeNoConfig, decoded.code);
  EXPECT_FALSE(decoded.properties.contains(kLoginRespPropConsoleConfig));
}

TEST(PyxLinkPacketsTest, OversizedLengthsAndCountsFailWithoutReadingOn) {
  // A properties count of 0x7fffff with only one entry behind it.
  ByteBuilder body;
  body.u64(1).str("x").u32(0).u64(5).length(0x7fffff).u32(1).str("v");
  const Bytes framed = body.bytes();
  ::commons::unpacker up(framed.data(), framed.size());
  PyxLoginResponseV2Packet resp;
  resp.unmarshallBody(up);
  EXPECT_FALSE(up.ok());
  EXPECT_TRUE(resp.properties.empty());

  // A user id claiming 30000 bytes with 3 behind it.
  ByteBuilder login;
  login.u64(1).u64(2).u64(3).length(30000).raw("abc", 3);
  ::commons::unpacker up2(login.bytes().data(), login.bytes().size());
  PyxLoginRequestPacket req;
  req.unmarshallBody(up2);
  EXPECT_FALSE(up2.ok());
  EXPECT_TRUE(req.userId.empty());
  EXPECT_TRUE(req.ticket.empty());
}

// ---- access-point refresh-ticket packets ----

TEST(PyxApEdgePacketsTest, RequestAndResponseRoundTripAndRejectPrefixes) {
  ap::ApEdgeRequestPacket req;
  req.serviceIds = {ap::kApEdgeMessagingServiceId, 9};
  req.ts = 0xfedcba98u;
  req.token = "token-1";
  req.user = "user-1";
  req.addresses = {{std::string("\x7f\x00\x00\x01", 4), 9130}};
  req.details = {{ap::kApEdgeDetailAppId, "app"}, {ap::kApEdgeDetailProduct, ap::kApEdgeProductName}};
  checkCodec(req, 21);

  ap::ApEdgeResponsePacket resp;
  resp.code = 0;
  resp.ticket = "fresh-ticket";
  resp.details = {{1, "a"}, {2, "b"}};
  checkCodec(resp, 22);
}

TEST(PyxApEdgePacketsTest, SessionRequestHasTheExactLayoutWithEmptyContainers) {
  ap::ApEdgeRequestPacket req;
  req.serviceIds = {ap::kApEdgeMessagingServiceId};
  req.ts = 123456;
  req.token = "tok";
  req.user = "u";
  ByteBuilder body;
  body.length(1).u32(7).u32(123456).str("tok").str("u").length(0).length(0);
  EXPECT_EQ(ByteBuilder::framed(0, 20, body), packed(req));
  EXPECT_EQ(0, req.service());
  EXPECT_EQ(20, req.uri());

  // Details are written in ascending key order whatever the insertion order.
  req.details = {{ap::kApEdgeDetailProduct, "PYX2"}, {ap::kApEdgeDetailAppId, "app"}};
  ByteBuilder withDetails;
  withDetails.length(1).u32(7).u32(123456).str("tok").str("u").length(0).length(2);
  withDetails.u32(25).str("app").u32(26).str("PYX2");
  EXPECT_EQ(ByteBuilder::framed(0, 20, withDetails), packed(req));
}

TEST(PyxApEdgePacketsTest, ResponseCutShortKeepsTheFieldsReadSoFar) {
  ByteBuilder body;
  body.u32(0).str("new-ticket").length(2).u32(1).str("x");  // second detail missing
  ::commons::unpacker up(body.bytes().data(), body.bytes().size());
  ap::ApEdgeResponsePacket resp;
  resp.unmarshallBody(up);
  EXPECT_FALSE(up.ok());
  EXPECT_EQ(0u, resp.code);
  EXPECT_EQ("new-ticket", resp.ticket);
  EXPECT_TRUE(resp.details.empty());
  EXPECT_EQ(11, resp.uri());
}

TEST(PyxApEdgePacketsTest, OversizedAddressCountFails) {
  ByteBuilder body;
  body.length(0).u32(1).str("t").str("u").length(0x7fffff).str("ip").u16(1).length(0);
  ::commons::unpacker up(body.bytes().data(), body.bytes().size());
  ap::ApEdgeRequestPacket req;
  req.unmarshallBody(up);
  EXPECT_FALSE(up.ok());
  EXPECT_TRUE(req.addresses.empty());
}

}  // namespace
}  // namespace zorva::pyx
