/*
 * Checks the wire format of the access-point messages by packing samples, decoding them again and
 * comparing field by field. Two paths are covered: a framed message goes through readHeader and
 * then unmarshall, while a bare body goes straight to unmarshallBody. Damaged input is made by
 * cutting, patching or randomising those bytes, and the unpacker's ok() decides whether it was
 * refused. Further tests pin the byte layout, the nesting of an lbs message inside a request, the
 * classes of response codes and the name tables.
 */
#include "ap/ap_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/packer.h"

namespace zorva::ap {
namespace {

using ::commons::packer;
using ::commons::unpacker;
using Bytes = std::vector<uint8_t>;

// Returns a copy of the packed bytes, so the result outlives the local packer. A packing error is
// reported with EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes packed(const ApMessage& m) {
  packer pk;
  m.pack(pk);
  EXPECT_TRUE(pk.ok());
  return Bytes(pk.message(), pk.message() + pk.length());
}

// The body bytes: the packed message without its prefix, service id and uri.
Bytes bodyOf(const ApMessage& m) {
  const Bytes all = packed(m);
  // The length prefix counts itself and the header, so the total size decides whether it takes two
  // or three bytes. The 4 added below is two bytes of service id plus two of uri.
  const size_t prefix = all.size() > ::commons::kMaxShortLength ? 3 : 2;
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(prefix + 4), all.end());
}

AccessPointRequestPacket sampleRequest() {
  AccessPointRequestPacket p;
  p.sid = "session-1";
  p.opid = 0x0102030405060708ull;
  p.sendTs = 123456789;
  p.appId = "app.test";
  // The explicit length keeps the leading zero byte; built from the literal alone, the string
  // would end before it and be empty.
  p.extraBytes = std::string("\x00\x01\x02", 3);
  p.detail = {{3, "three"}, {1, "one"}};
  // The three bodies cover plain text, binary data with a zero byte, and no data at all.
  p.requests = {{12, "first"}, {7, std::string("\x00\xff", 2)}, {4, ""}};
  return p;
}

AccessPointResponsePacket sampleResponse() {
  AccessPointResponsePacket p;
  p.opid = 77;
  p.serviceId = 5;
  // The top bit and the upper half are set, so a field cut to 32 bits on the way would show up in
  // the comparison.
  p.reserved = 0xdeadbeefcafef00dull;
  p.serverTs = 1700000000123ull;
  p.code = 1010105;
  p.wanIp = std::string("\x7f\x00\x00\x01", 4);
  p.detail = {{kApDomainDetailKey, "ap1.test"}, {9, "x"}};
  p.response = {2, "inner-answer"};
  return p;
}

UniLbsRequest sampleLbsRequest() {
  UniLbsRequest r;
  r.serviceIds = {1, 17, 5};
  r.token = "token-value";
  r.channelName = "report_lbs_1700000000000";
  r.detail = {{14, "1"}, {29, "4.0.0"}, {30, "Linux/6.1"}};
  r.uid = 4242;
  return r;
}

UniLbsResponse sampleLbsResponse() {
  UniLbsResponse r;
  r.lbsValue = 99;
  r.uid = 4242;
  r.lbsText = "text";
  r.lbsFlag = 7;
  r.ticket = "ticket";
  // Addresses of 4, 16 and 5 bytes: the codec carries any of these lengths unchanged, and the odd
  // one is dropped only later, by convertEdgeServiceAddresses.
  r.servers = {{std::string("\x7f\x00\x00\x01", 4), 8000},
               {std::string(15, '\0') + "\x01", 443},
               {std::string("\x01\x02\x03\x04\x05", 5), 1}};
  r.detail = {{36, "a"}, {501, "b"}, {505, "c"}};
  return r;
}

// The overloads let the templates below compare any of the four message types. Each field is
// compared with EXPECT, so one run reports all differences; a field added to a message goes
// unchecked until it is added here too.
void expectSame(const AccessPointRequestPacket& a, const AccessPointRequestPacket& b) {
  EXPECT_EQ(a.sid, b.sid);
  EXPECT_EQ(a.opid, b.opid);
  EXPECT_EQ(a.sendTs, b.sendTs);
  EXPECT_EQ(a.appId, b.appId);
  EXPECT_EQ(a.extraBytes, b.extraBytes);
  EXPECT_EQ(a.detail, b.detail);
  EXPECT_EQ(a.requests, b.requests);
}

void expectSame(const AccessPointResponsePacket& a, const AccessPointResponsePacket& b) {
  EXPECT_EQ(a.opid, b.opid);
  EXPECT_EQ(a.serviceId, b.serviceId);
  EXPECT_EQ(a.reserved, b.reserved);
  EXPECT_EQ(a.serverTs, b.serverTs);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.wanIp, b.wanIp);
  EXPECT_EQ(a.detail, b.detail);
  EXPECT_EQ(a.response, b.response);
}

void expectSame(const UniLbsRequest& a, const UniLbsRequest& b) {
  EXPECT_EQ(a.serviceIds, b.serviceIds);
  EXPECT_EQ(a.token, b.token);
  EXPECT_EQ(a.channelName, b.channelName);
  EXPECT_EQ(a.detail, b.detail);
  EXPECT_EQ(a.uid, b.uid);
}

void expectSame(const UniLbsResponse& a, const UniLbsResponse& b) {
  EXPECT_EQ(a.lbsValue, b.lbsValue);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.lbsText, b.lbsText);
  EXPECT_EQ(a.lbsFlag, b.lbsFlag);
  EXPECT_EQ(a.ticket, b.ticket);
  EXPECT_EQ(a.servers, b.servers);
  EXPECT_EQ(a.detail, b.detail);
}

// Round trip through the receiver's path (header, then unmarshall), and every
// strict prefix of the body rejected by the body decoder.
template <class T>
void checkCodec(const T& original) {
  // Names the message by its uri in failure output, since one test runs this template for several
  // types.
  SCOPED_TRACE(::testing::Message() << "uri " << original.uri());
  const Bytes bytes = packed(original);
  {
    unpacker up(bytes.data(), bytes.size());
    // Starts at a value other than the expected service 0, so a readHeader that leaves the output
    // unwritten is noticed.
    uint16_t service = 0xffff;
    uint16_t uri = 0;
    ASSERT_TRUE(up.readHeader(service, uri));
    EXPECT_EQ(kApService, service);
    EXPECT_EQ(original.uri(), uri);
    T decoded;
    // Uses the same unpacker on purpose: unmarshall continues at the position where readHeader
    // stopped.
    decoded.unmarshall(up);
    ASSERT_TRUE(up.ok());
    // Nothing may be left over; a decoder that forgets a trailing field would otherwise still
    // report ok.
    EXPECT_EQ(0u, up.remaining());
    expectSame(original, decoded);
  }
  const Bytes body = bodyOf(original);
  {
    unpacker up(body.data(), body.size());
    T decoded;
    decoded.unmarshallBody(up);
    ASSERT_TRUE(up.ok());
    expectSame(original, decoded);
  }
  // Stops one byte short of the full body, which is valid. Refusing all shorter lengths, zero
  // included, means no trailing field is optional. Since ok() is read only after the whole decode,
  // an early failed read has to stay recorded.
  for (size_t n = 0; n < body.size(); ++n) {
    unpacker up(body.data(), n);
    T decoded;
    decoded.unmarshallBody(up);
    EXPECT_FALSE(up.ok()) << "prefix of " << n << " of " << body.size() << " bytes accepted";
  }
  // Even a cut that leaves the six header bytes whole must fail here, because the length prefix
  // then promises more bytes than are present.
  for (size_t n = 0; n < bytes.size(); ++n) {
    unpacker up(bytes.data(), n);
    uint16_t service = 0;
    uint16_t uri = 0;
    EXPECT_FALSE(up.readHeader(service, uri)) << "framed prefix of " << n << " bytes";
  }
}

TEST(ApProtocolTest, MessagesRoundTripAndRejectEveryPrefix) {
  checkCodec(sampleRequest());
  checkCodec(sampleResponse());
  checkCodec(sampleLbsRequest());
  checkCodec(sampleLbsResponse());
  // Default messages still have a body: empty texts and lists are written as zero lengths, so the
  // prefix loop has something to cut.
  checkCodec(AccessPointRequestPacket());
  checkCodec(AccessPointResponsePacket());
  checkCodec(UniLbsRequest());
  checkCodec(UniLbsResponse());
}

TEST(ApProtocolTest, EmptyMessagesCarryServiceZeroAndTheirUri) {
  EXPECT_EQ(88, AccessPointRequestPacket().uri());
  EXPECT_EQ(89, AccessPointResponsePacket().uri());
  EXPECT_EQ(12, UniLbsRequest().uri());
  EXPECT_EQ(2, UniLbsResponse().uri());
  AccessPointRequestPacket req;
  EXPECT_EQ(0, req.service());
  EXPECT_EQ(0u, req.opid);
  EXPECT_TRUE(req.requests.empty());
}

// Compares against literal bytes because a round trip alone cannot notice a change made to both
// the packer and the unpacker. Integers are little-endian, and texts and lists start with a
// two-byte length or count.
TEST(ApProtocolTest, RequestPacketLayoutIsFixed) {
  AccessPointRequestPacket p;
  p.sid = "s";
  p.opid = 1;
  p.sendTs = 2;
  p.appId = "a";
  // Each element is a two-byte uri, a two-byte length and the body, so the empty third one still
  // takes four bytes.
  p.requests = {{12, "x"}, {13, "yy"}, {14, ""}};
  // clang-format off
  const Bytes expected = {
      0x01, 0x00, 's',                                   // sid
      0x01, 0, 0, 0, 0, 0, 0, 0,                         // opid
      0x02, 0, 0, 0, 0, 0, 0, 0,                         // sendTs
      0x01, 0x00, 'a',                                   // appId
      0x00, 0x00,                                        // extraBytes
      0x00, 0x00,                                        // detail
      0x03, 0x00,                                        // three requests, no service ids
      12, 0, 0x01, 0x00, 'x',
      13, 0, 0x02, 0x00, 'y', 'y',
      14, 0, 0x00, 0x00};
  // clang-format on
  EXPECT_EQ(expected, bodyOf(p));
  const Bytes all = packed(p);
  ASSERT_GE(all.size(), 6u);
  // The body has 43 bytes and the prefix, service id and uri add 6, so the prefix reads 49. It
  // includes its own two bytes.
  EXPECT_EQ(all.size(), static_cast<size_t>(all[0] | (all[1] << 8)));
  EXPECT_EQ(0, all[2] | (all[3] << 8));   // service 0
  EXPECT_EQ(88, all[4] | (all[5] << 8));  // uri 88
}

TEST(ApProtocolTest, LongTextsAndListsUseTheThreeByteLengthForm) {
  AccessPointRequestPacket p;
  // 0x8000 is the smallest count that no longer fits in 15 bits, and the sid length 0x8001 is just
  // above it, so both need the third byte.
  p.requests.assign(0x8000, ApInnerMessage{1, ""});
  p.sid = std::string(0x8001, 's');
  const Bytes body = bodyOf(p);
  // sid: 0x8001 -> low 15 bits | 0x8000, then 0x8001 >> 15.
  ASSERT_GE(body.size(), 3u);
  // Read back, the set bit 15 of the first two bytes announces a third one: 0x0001 + (1 << 15) =
  // 0x8001.
  EXPECT_EQ(0x01, body[0]);
  EXPECT_EQ(0x80, body[1]);
  EXPECT_EQ(0x01, body[2]);
  // The request count follows sid (3 + 0x8001), opid, sendTs, appId, extra,
  // detail: 0x8000 -> 0x00 0x80 0x01.
  const size_t at = 3 + 0x8001 + 8 + 8 + 2 + 2 + 2;
  // Guards the three indexed reads below; with the offset at 32794, a layout change would
  // otherwise read past the vector.
  ASSERT_GT(body.size(), at + 3);
  EXPECT_EQ(0x00, body[at]);
  EXPECT_EQ(0x80, body[at + 1]);
  EXPECT_EQ(0x01, body[at + 2]);
  unpacker up(body.data(), body.size());
  AccessPointRequestPacket decoded;
  decoded.unmarshallBody(up);
  ASSERT_TRUE(up.ok());
  expectSame(p, decoded);
}

TEST(ApProtocolTest, OversizedCountsFailWithoutData) {
  // A request packet whose list claims 0x7fff elements but holds one.
  AccessPointRequestPacket one;
  one.requests = {{5, "abc"}};
  Bytes body = bodyOf(one);
  // The requests are the last field, so the count is found from the end: one element takes 7 bytes
  // (uri, length, \"abc\") and the count is the 2 bytes before it. In this 33-byte body that is
  // offset 24.
  const size_t countAt = body.size() - (2 + 2 + 3) - 2;
  ASSERT_EQ(0x01, body[countAt]);
  // Little-endian 0x7fff leaves bit 15 clear, so the count stays in the two-byte form and the
  // following bytes need not move.
  body[countAt] = 0xff;
  body[countAt + 1] = 0x7f;
  unpacker up(body.data(), body.size());
  AccessPointRequestPacket decoded;
  decoded.unmarshallBody(up);
  EXPECT_FALSE(up.ok());
  // The one complete element is not kept either: after a refused list the caller sees it empty,
  // not half filled.
  EXPECT_TRUE(decoded.requests.empty());

  // An lbs answer whose server list claims the largest count.
  UniLbsResponse r;
  r.servers = {{std::string(4, '\x01'), 80}};
  Bytes lbs = bodyOf(r);
  // lbsValue, uid, lbsText, lbsFlag, ticket, then the count.
  const size_t serversAt = 4 + 4 + 2 + 1 + 2;
  ASSERT_EQ(0x01, lbs[serversAt]);
  lbs[serversAt] = 0xff;
  lbs[serversAt + 1] = 0xff;
  // With bit 15 now set a third count byte is expected, so one is inserted rather than overwriting
  // the first server: 0x7fff + (0xff << 15) = 0x7fffff, or 8388607 servers.
  lbs.insert(lbs.begin() + serversAt + 2, 0xff);  // 3-byte form: 0x7fffff
  unpacker up2(lbs.data(), lbs.size());
  UniLbsResponse decodedLbs;
  decodedLbs.unmarshallBody(up2);
  EXPECT_FALSE(up2.ok());
  EXPECT_TRUE(decodedLbs.servers.empty());
  EXPECT_TRUE(decodedLbs.detail.empty());

  // A response whose wanIp length runs past the end.
  AccessPointResponsePacket resp;
  resp.wanIp = "abcd";
  Bytes rb = bodyOf(resp);
  // The five fixed-width fields ahead of wanIp take 32 bytes, so its length sits at offset 32.
  const size_t wanAt = 8 + 4 + 8 + 8 + 4;
  // Claims 32767 bytes where only the four of \"abcd\" and a few more follow.
  rb[wanAt] = 0xff;
  rb[wanAt + 1] = 0x7f;
  unpacker up3(rb.data(), rb.size());
  AccessPointResponsePacket decodedResp;
  decodedResp.unmarshallBody(up3);
  EXPECT_FALSE(up3.ok());
  EXPECT_TRUE(decodedResp.wanIp.empty());
  // The uri keeps its default, so the failed text does not let later fields pick up stray values.
  EXPECT_EQ(0, decodedResp.response.uri);
}

// Decodes, and when the bytes were accepted checks that the decoded message
// survives a second round trip unchanged.
template <class T>
void fuzzOne(const Bytes& bytes) {
  unpacker up(bytes.data(), bytes.size());
  T decoded;
  decoded.unmarshallBody(up);
  // Refusing the input is a good outcome too; for such bytes the test only asks that decoding ends
  // normally.
  if (!up.ok()) return;
  // Compares messages rather than bytes: leftover input is not checked here, so accepted bytes may
  // be longer than what the decoded message packs to.
  const Bytes again = bodyOf(decoded);
  unpacker up2(again.data(), again.size());
  T twice;
  twice.unmarshallBody(up2);
  ASSERT_TRUE(up2.ok());
  expectSame(decoded, twice);
}

TEST(ApProtocolTest, SeededRandomBytesNeverCrash) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated. Adding or
  // removing a draw changes the inputs that come after it.
  std::mt19937 rng(20240611);
  const std::vector<Bytes> seeds = {bodyOf(sampleRequest()), bodyOf(sampleResponse()),
                                    bodyOf(sampleLbsRequest()), bodyOf(sampleLbsResponse())};
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes;
    // Even rounds use 0 to 95 random bytes, the empty input included. Random bytes are mostly
    // refused early, which is why odd rounds start from valid bodies.
    if (round % 2 == 0) {
      bytes.resize(rng() % 96);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    } else {
      bytes = seeds[rng() % seeds.size()];
      const int flips = 1 + static_cast<int>(rng() % 4);
      // One to four bytes are overwritten, possibly the same one twice. The empty check also keeps
      // the modulo below from dividing by zero.
      for (int i = 0; i < flips && !bytes.empty(); ++i) {
        bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      }
    }
    // All four decoders get the same input, so a lightly damaged body of one type is also foreign
    // data for the other three.
    fuzzOne<AccessPointRequestPacket>(bytes);
    fuzzOne<AccessPointResponsePacket>(bytes);
    fuzzOne<UniLbsRequest>(bytes);
    fuzzOne<UniLbsResponse>(bytes);
  }
}

TEST(ApProtocolTest, LbsExchangeTravelsInsideGenericRecords) {
  const UniLbsRequest lbs = sampleLbsRequest();
  packer pk;
  // pack writes the length prefix and header too, so the inner body is a complete framed message
  // that needs its own readHeader later.
  lbs.pack(pk);
  AccessPointGenericRequest generic{
      5, kUniLbsRequestUri, std::string(reinterpret_cast<const char*>(pk.message()), pk.length())};
  AccessPointRequestPacket request;
  // Only uri and body are copied; the service id 5 stays in the generic record, as the request
  // list has no place for it on the wire.
  request.requests.push_back({generic.uri, generic.body});
  const Bytes wire = packed(request);

  // The access point unpacks the request, then the inner lbs request.
  unpacker up(wire.data(), wire.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  AccessPointRequestPacket seen;
  seen.unmarshall(up);
  ASSERT_TRUE(up.ok());
  ASSERT_EQ(1u, seen.requests.size());
  EXPECT_EQ(12, seen.requests[0].uri);
  // A reference into seen, which therefore has to stay alive and unchanged while the inner message
  // is read.
  const std::string& inner = seen.requests[0].body;
  unpacker innerUp(inner.data(), inner.size());
  ASSERT_TRUE(innerUp.readHeader(service, uri));
  // uri still held 88 from the outer header, so 12 shows that the inner header was really read.
  EXPECT_EQ(12, uri);
  UniLbsRequest seenLbs;
  seenLbs.unmarshall(innerUp);
  ASSERT_TRUE(innerUp.ok());
  expectSame(lbs, seenLbs);

  // The answer body unpacks into the lbs answer.
  const UniLbsResponse answer = sampleLbsResponse();
  packer apk;
  answer.pack(apk);
  AccessPointGenericResponse response;
  response.uri = kUniLbsResponseUri;
  // The length is passed explicitly because the packed answer contains zero bytes.
  response.body.assign(reinterpret_cast<const char*>(apk.message()), apk.length());
  unpacker bodyUp(response.body.data(), response.body.size());
  ASSERT_TRUE(bodyUp.readHeader(service, uri));
  EXPECT_EQ(2, uri);
  UniLbsResponse decoded;
  decoded.unmarshall(bodyUp);
  ASSERT_TRUE(bodyUp.ok());
  expectSame(answer, decoded);
}

TEST(ApProtocolTest, ResponseCodesAreClassified) {
  struct Case {
    uint32_t code;
    ApResponseClass expected;
  };
  // A code splits into class and detail by 10000: 1010105 is class 101, detail 105. Class 101
  // means retry later, except for a block of details starting at 100 and ending before 105; the
  // cases sit on both edges of that block and of the class. Code 0 is success, and other classes
  // terminate.
  const Case cases[] = {
      {0, ApResponseClass::kSuccess},          {1010000, ApResponseClass::kRetryLater},
      {1010099, ApResponseClass::kRetryLater}, {1010100, ApResponseClass::kTerminated},
      {1010101, ApResponseClass::kTerminated}, {1010104, ApResponseClass::kTerminated},
      {1010105, ApResponseClass::kRetryLater}, {1019999, ApResponseClass::kRetryLater},
      {1020000, ApResponseClass::kTerminated}, {1009999, ApResponseClass::kTerminated},
      {5, ApResponseClass::kTerminated},       {UINT32_MAX, ApResponseClass::kTerminated},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, classifyApResponseCode(c.code)) << c.code;
  }
  EXPECT_STREQ("retry later", apResponseClassName(ApResponseClass::kRetryLater));
  EXPECT_STREQ("terminated", apResponseClassName(ApResponseClass::kTerminated));
  // Takes the already split class and detail, not the combined code.
  EXPECT_TRUE(isApRetryLater(101, 99));
  EXPECT_FALSE(isApRetryLater(101, 102));
  EXPECT_FALSE(isApRetryLater(102, 5));
}

TEST(ApProtocolTest, ServiceAndLinkTypeNames) {
  // The index is the service id, so the order matters and gaps such as 20, 22 and 23 need their
  // own \"unknown\" entry. The last entry, 26, is one past the highest named id.
  const std::vector<std::string> services = {"unknown",
                                             "voice",
                                             "p2p",
                                             "webrtc",
                                             "cds",
                                             "report",
                                             "tds",
                                             "sig",
                                             "uap",
                                             "voet",
                                             "sua",
                                             "webrtc2",
                                             "img",
                                             "resty",
                                             "udp-proxy",
                                             "tcp-proxy",
                                             "tls-proxy",
                                             "nyt-voice",
                                             "web-proxy",
                                             "ddd",
                                             "unknown",
                                             "ddd-staging",
                                             "unknown",
                                             "unknown",
                                             "tls-autofallback",
                                             "udp-autofallback",
                                             "unknown"};
  for (uint32_t id = 0; id < services.size(); ++id) {
    EXPECT_EQ(services[id], apServiceTypeName(id)) << id;
  }
  EXPECT_STREQ("unknown", apServiceTypeName(UINT32_MAX));

  // Indexed by link type as well. The parameter is signed, so the -1 below has to be caught in
  // addition to values past the end.
  const std::vector<std::string> links = {"udp",          "tcp",    "udp-proxy",     "udp-tcpproxy",
                                          "tcp-tcpproxy", "nyt",    "tcp-httpproxy", "tcp-socks5",
                                          "udp-socks5",   "unknown"};
  for (int t = 0; t < static_cast<int>(links.size()); ++t) {
    EXPECT_EQ(links[static_cast<size_t>(t)], linkTypeName(t)) << t;
  }
  EXPECT_STREQ("unknown", linkTypeName(-1));
}

}  // namespace
}  // namespace zorva::ap
