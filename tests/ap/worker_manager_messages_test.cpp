/*
 * Checks the wire form of the worker-manager messages at two levels: the binary packets and the
 * JSON texts carried in them. Packets are packed, compared byte by byte or decoded again, then
 * damaged by truncation, false lengths and seeded random bytes to show that the readers refuse
 * them cleanly. The JSON builders are compared with complete expected strings, so key order and
 * number format are part of what is fixed. The JSON readers are held to the opposite rule: they
 * accept anything and fall back to defaults, so their callers must judge the fields and not the
 * return value.
 */
#include "ap/worker_manager_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ap/ap_protocol.h"
#include "base/packer.h"
#include "commons/json_value.h"

namespace zorva::ap {
namespace {

using ::commons::packer;
using ::commons::unpacker;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;

// Gives the exact bytes that would be sent, header included. The result is empty when packing
// refuses the message, so checkCodec() tests for that first.
Bytes framed(const ::commons::packet& p) {
  const std::string s = packToString(p);
  return Bytes(s.begin(), s.end());
}

// Decodes `size` bytes the way a receiver does; false when the header or the
// fields could not be read in full.
template <class T>
bool decode(const uint8_t* data, size_t size, T& out) {
  // Service and uri are read but not compared with the type of `out`, so bytes of one message can
  // be tried against another type; the random test depends on this. After a false result `out` may
  // be partly filled.
  unpacker up(data, size);
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri)) return false;
  out.unmarshall(up);
  return up.ok();
}
template <class T>
bool decode(const Bytes& bytes, T& out) {
  return decode(bytes.data(), bytes.size(), out);
}

// Round trip, then every strict prefix refused both by the framing and by
// the message's own reader.
template <class T>
void checkCodec(const T& original, uint16_t service, uint16_t uri,
                bool (*same)(const T&, const T&)) {
  // T needs a default constructor, and equality is passed in as a function so that the check can
  // be shared by the three packet types.
  const Bytes bytes = framed(original);
  ASSERT_FALSE(bytes.empty());
  {
    unpacker up(bytes.data(), bytes.size());
    // Starts at a value that no test expects, because 0 is a real service number here: a header
    // reader that left the variable untouched would otherwise pass. The expected uris are
    // non-zero, so 0 serves for `u`.
    uint16_t s = 0xffff;
    uint16_t u = 0;
    ASSERT_TRUE(up.readHeader(s, u));
    EXPECT_EQ(service, s);
    EXPECT_EQ(uri, u);
    T decoded;
    decoded.unmarshall(up);
    ASSERT_TRUE(up.ok());
    // Nothing may be left over, or the reader would be skipping a field that the packer writes.
    EXPECT_EQ(0u, up.remaining());
    EXPECT_TRUE(same(original, decoded));
    EXPECT_EQ(service, decoded.service());
  }
  // The prefixes are read in place, longest first, with every byte past the
  // prefix poisoned for the address sanitizer: a read beyond the prefix is
  // still caught, and no prefix is copied (copies made the 40000-byte case
  // quadratic, most of a minute under the sanitizer).
  Bytes buffer = bytes;
  // Lifts the poison on every way out of the function. It is declared after `buffer` and so runs
  // before it is freed; memory handed back while still poisoned could make the sanitizer report
  // unrelated code.
  struct Unpoison {
    Bytes& b;
    ~Unpoison() { ASAN_UNPOISON_MEMORY_REGION(b.data(), b.size()); }
  } unpoison{buffer};
  // The test happens before the decrement, so n runs from size - 1 down to 0 and the unsigned
  // value is not used after wrapping. With 14 bytes the first turn poisons byte 13 and reads bytes
  // 0 to 12. Each turn poisons one byte more, so those beyond it are already covered.
  for (size_t n = buffer.size(); n-- > 0;) {
    ASAN_POISON_MEMORY_REGION(buffer.data() + n, 1);
    T decoded;
    EXPECT_FALSE(decode(buffer.data(), n, decoded))
        << "prefix of " << n << " of " << bytes.size() << " bytes accepted";
    // The reader alone, past a header the prefix cut short of its body.
    unpacker up(buffer.data(), n);
    up.popLength();
    decoded.unmarshall(up);
    EXPECT_FALSE(up.ok()) << "fields of a prefix of " << n << " bytes accepted";
  }
}

bool sameRequest(const WorkerManagerApRequest& a, const WorkerManagerApRequest& b) {
  return a.serviceName == b.serviceName && a.request == b.request;
}
// Compares whole strings, including anything after a zero byte, which the response test below
// relies on.
bool sameResponse(const WorkerManagerApResponse& a, const WorkerManagerApResponse& b) {
  return a.text == b.text && a.answer == b.answer;
}
bool sameCommand(const WorkerCommandPacket& a, const WorkerCommandPacket& b) {
  return a.json == b.json;
}

TEST(WorkerManagerPacketTest, PacketsRoundTripAndRejectEveryPrefix) {
  WorkerManagerApRequest request;
  request.serviceName = kWorkerManagerServiceName;
  request.request = R"({"command":"allocateEdge","sid":"s"})";
  checkCodec(request, 0, 14, &sameRequest);
  // Empty strings give the shortest form, a six-byte header and two two-byte lengths, ten bytes in
  // all.
  checkCodec(WorkerManagerApRequest(), 0, 14, &sameRequest);

  WorkerManagerApResponse response;
  response.text = "ok";
  // The explicit length is needed because the text contains a zero byte: 12 characters of JSON,
  // the zero and 4 more make 17. Without it the string would end at the zero, and the test would
  // not show that packets carry such bytes unchanged.
  response.answer = std::string("{\"code\":200}\0tail", 17);
  checkCodec(response, 0, 4, &sameResponse);

  WorkerCommandPacket command;
  command.json = R"({"command":"pong"})";
  checkCodec(command, 1000, 1000, &sameCommand);
  // Long enough for the three-byte length form.
  command.json = std::string(40000, 'x');
  checkCodec(command, 1000, 1000, &sameCommand);
}

// Uses literal numbers and not the named constants, so changing a constant fails here instead of
// silently changing what goes over the wire.
TEST(WorkerManagerPacketTest, UrisAndLayout) {
  EXPECT_EQ(14, WorkerManagerApRequest().uri());
  EXPECT_EQ(4, WorkerManagerApResponse().uri());
  EXPECT_EQ(1000, WorkerCommandPacket().uri());
  EXPECT_EQ(1000, WorkerCommandPacket().service());

  // Numbers are little-endian and the first length counts itself: 6 header bytes plus two strings
  // of 2 + 2 bytes make 14. The uri happens to be 14 as well.
  WorkerManagerApRequest r;
  r.serviceName = "ab";
  r.request = "{}";
  // clang-format off
  const Bytes expected = {
      0x0e, 0x00,        // length 14
      0x00, 0x00,        // service 0
      0x0e, 0x00,        // uri 14
      0x02, 0x00, 'a', 'b',
      0x02, 0x00, '{', '}'};
  // clang-format on
  EXPECT_EQ(expected, framed(r));
}

TEST(WorkerManagerPacketTest, OversizedLengthsAreRefused) {
  WorkerCommandPacket command;
  command.json = "{}";
  // Ten bytes: six of header, two of string length and the two characters. Index 6 is the low byte
  // of the string length, so the change below makes it claim 16 bytes where 2 remain.
  Bytes bytes = framed(command);
  // The string claims more bytes than the message holds.
  bytes[6] = 0x10;
  WorkerCommandPacket decoded;
  EXPECT_FALSE(decode(bytes, decoded));
  // A refused string leaves the field empty and not filled with the bytes that were there.
  EXPECT_THAT(decoded.json, IsEmpty());

  // A message that claims to be longer than the bytes received.
  Bytes longer = framed(command);
  // The length now says 64 while 10 bytes are present, so the header is refused before a field is
  // read.
  longer[0] = 0x40;
  EXPECT_FALSE(decode(longer, decoded));

  // Beyond the framing's largest message: refused when packing.
  command.json = std::string(::commons::kMaxLength, 'x');
  // Packing reports refusal through an empty result, so a sender has to check for that before
  // using the bytes.
  EXPECT_TRUE(packToString(command).empty());
}

// Follows a request through both layers. The inner message is packed with its own header, and
// those bytes become the body of one entry in the outer packet; the receiver therefore unpacks
// twice.
TEST(WorkerManagerPacketTest, RequestTravelsAsAnAccessPointInnerRequest) {
  WorkerManagerApRequest request;
  request.serviceName = kWorkerManagerServiceName;
  request.request = buildWorkerAllocateRequest({});
  // The uri is stated here as well as in the packed body, since the outer packet lists it next to
  // each body. Both come from the same request, so they agree.
  const AccessPointGenericRequest generic{kWorkerManagerApServiceId, request.uri(),
                                          packToString(request)};
  AccessPointRequestPacket outer;
  outer.requests.push_back({generic.uri, generic.body});
  const std::string wire = packToString(outer);

  unpacker up(wire.data(), wire.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  AccessPointRequestPacket seen;
  seen.unmarshall(up);
  ASSERT_TRUE(up.ok());
  ASSERT_EQ(1u, seen.requests.size());
  EXPECT_EQ(14, seen.requests[0].uri);
  const std::string& inner = seen.requests[0].body;
  WorkerManagerApRequest back;
  ASSERT_TRUE(decode(Bytes(inner.begin(), inner.end()), back));
  // Spelled out in place of the constant, to fix the name as it appears on the wire.
  EXPECT_EQ("tele_channel", back.serviceName);
  EXPECT_EQ(request.request, back.request);
}

TEST(WorkerManagerPacketTest, SeededRandomBytesNeverCrash) {
  // The fixed seed gives the same byte sequences on each run, so a failing round can be repeated.
  std::mt19937 rng(20260214);
  WorkerManagerApResponse seed;
  seed.text = "t";
  seed.answer = R"({"code":200,"servers":[{"address":"127.0.0.1","tcp":4000}]})";
  const Bytes base = framed(seed);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes;
    // Even rounds use pure noise of 0 to 63 bytes, the empty message included. Odd rounds damage a
    // valid message, which gets past the header more often and so reaches the field readers and
    // the JSON parser.
    if (round % 2 == 0) {
      bytes.resize(rng() % 64);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    } else {
      bytes = base;
      // The limit is drawn anew on each pass. At least one byte and at most four are overwritten,
      // and the draw is part of the random sequence, so moving it out of the condition would
      // change the later rounds.
      for (int i = 0; i < 1 + static_cast<int>(rng() % 4); ++i) {
        bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      }
    }
    WorkerManagerApRequest a;
    WorkerManagerApResponse b;
    WorkerCommandPacket c;
    if (decode(bytes, b)) {
      // Whatever decoded is read without harm as well.
      WorkerAllocateResponse parsed;
      EXPECT_EQ(0, readWorkerAllocateResponse(b.answer, parsed));
    }
    // The result is ignored on purpose: the bytes may or may not decode, and what counts is that
    // reading them does no harm.
    decode(bytes, a);
    decode(bytes, c);
    const std::string text(bytes.begin(), bytes.end());
    WorkerAllocateResponse r1;
    ServerStatusMessage r2;
    // The JSON readers return 0 even for noise, so this result says nothing about whether the text
    // was valid.
    EXPECT_EQ(0, readWorkerAllocateResponse(text, r1));
    EXPECT_EQ(0, readServerStatusMessage(text, r2));
  }
}

// ---- JSON built ---------------------------------------------------------------------

MediaRelayHeader sampleHeader() {
  // The numbers are picked for their width: `ts` does not fit in 32 bits, and `requestId` is the
  // largest 32-bit value, which would print as -1 if it were treated as signed.
  MediaRelayHeader h;
  h.appId = "app";
  h.cname = "room";
  h.uid = "42";
  h.sdkVersion = "4.0.0";
  h.sid = "S1";
  h.seq = 7;
  h.ts = 1700000000123ull;
  h.requestId = 4294967295u;
  h.allocate = true;
  return h;
}

// Compares the complete text, so a moved, renamed or missing key fails. The 13-digit time must
// also appear as a plain integer, without an exponent.
TEST(WorkerManagerJsonTest, AllocateRequestKeysInOrder) {
  WorkerAllocateRequest r;
  r.command = "convergeAllocateEdge";
  r.sid = "S1";
  r.appId = "app";
  r.uid = "42";
  r.appToken = "tok";
  r.cname = "room";
  r.ts = 1700000000123ull;
  r.seq = 3;
  r.requestId = 9;
  EXPECT_EQ(R"({"command":"convergeAllocateEdge","sid":"S1","appId":"app","uid":"42",)"
            R"("appToken":"tok","cname":"room","ts":1700000000123,"seq":3,"requestId":9})",
            buildWorkerAllocateRequest(r));
}

TEST(WorkerManagerJsonTest, MediaRelayRequestPrintsDestinationsInOrder) {
  MediaRelayRequest r;
  r.header = sampleHeader();
  MediaRelayClientRequest& c = r.clientRequest;
  c.command = "StartMediaRelay";
  c.type = "multi_channel";
  c.channelName = "src";
  c.uid = "42";
  c.token = "t0";
  c.robotUid = "9";
  c.serviceType = "relay";
  c.version = "v1";
  // A negative id shows that this field is printed as signed, unlike the request id in the header.
  c.channelRelayId = -5;
  c.hasVideo = true;
  c.width = 640;
  c.height = 360;
  c.destChannelInfos = {{"dst1", "11", "t1"}, {"dst2", "12", "t2"}};
  EXPECT_EQ(
      R"({"appId":"app","cname":"room","uid":"42","sdkVersion":"4.0.0","sid":"S1","seq":7,)"
      R"("ts":1700000000123,"requestId":4294967295,"allocate":true,"clientRequest":{)"
      R"("command":"StartMediaRelay","type":"multi_channel","channelName":"src","uid":"42",)"
      R"("token":"t0","robotUid":"9","serviceType":"relay","version":"v1","channelRelayId":-5,)"
      R"("hasVideo":true,"width":640,"height":360,"destChannelInfos":[)"
      R"({"channelName":"dst1","robotUid":"11","token":"t1"},)"
      R"({"channelName":"dst2","robotUid":"12","token":"t2"}]}})",
      buildMediaRelayRequest(r));
  // An empty list is still written as an empty array; the key is not dropped.
  r.clientRequest.destChannelInfos.clear();
  EXPECT_NE(std::string::npos, buildMediaRelayRequest(r).find(R"("destChannelInfos":[]})"));
}

TEST(WorkerManagerJsonTest, ControlRequestAndPing) {
  MediaRelayControlRequest r;
  r.header = sampleHeader();
  // A false flag must be printed too, so that the receiver can tell it from a missing key.
  r.header.allocate = false;
  r.clientRequest = {"PauseMediaRelay", "relay", "v1", 3};
  EXPECT_EQ(
      R"({"appId":"app","cname":"room","uid":"42","sdkVersion":"4.0.0","sid":"S1","seq":7,)"
      R"("ts":1700000000123,"requestId":4294967295,"allocate":false,"clientRequest":{)"
      R"("command":"PauseMediaRelay","serviceType":"relay","version":"v1","channelRelayId":3}})",
      buildMediaRelayControlRequest(r));

  // Filled by position: app id, channel name, uid, command, sid, time and request id. Reordering
  // the members of the struct would swap values here without a compile error, and the expected
  // text would catch it.
  WorkerPing p{"app", "room", "42", "ping", "S1", 12, 5};
  EXPECT_EQ(R"({"appId":"app","cname":"room","uid":"42","command":"ping","sid":"S1","ts":12,)"
            R"("requestId":5})",
            buildWorkerPing(p));
}

// Line breaks and tabs inside a value are escaped, so the message remains a single line. Parsing
// it back gives the original characters, which shows that they were escaped and not removed.
TEST(WorkerManagerJsonTest, ValuesWithNewlinesAndTabsStayOneLine) {
  WorkerPing p;
  p.cname = "a\nb\tc";
  const std::string text = buildWorkerPing(p);
  EXPECT_EQ(std::string::npos, text.find('\n'));
  EXPECT_EQ(std::string::npos, text.find('\t'));
  commons::JsonValue back(text);
  EXPECT_STREQ("a\nb\tc", back.getString("cname", ""));
}

// ---- JSON read ----------------------------------------------------------------------

TEST(WorkerManagerJsonTest, AllocateResponseReadsEveryKey) {
  WorkerAllocateResponse r;
  EXPECT_EQ(0, readWorkerAllocateResponse(
                   R"({"sid":"S1","ts":1700000000123,"seq":2,"cname":"room","requestId":8,)"
                   R"("code":200,"reason":"ok","vid":77,"serverTs":5,"workerToken":"wt",)"
                   R"("appTicket":"tk","servers":[{"address":"127.0.0.1","tcp":4000,"tcps":4443},)"
                   R"({"address":"::1","tcp":4001},7,{"tcp":"x"}]})",
                   r));
  EXPECT_EQ("S1", r.sid);
  // The field keeps the low 32 bits of the time: 1700000000123 less 395 times 4294967296 is
  // 3487918203. Code that compares it with a full millisecond time has to reduce that in the same
  // way.
  EXPECT_EQ(static_cast<uint32_t>(1700000000123ull), r.ts);
  EXPECT_EQ(2u, r.seq);
  EXPECT_EQ("room", r.cname);
  EXPECT_EQ(8u, r.requestId);
  EXPECT_EQ(200u, r.code);
  EXPECT_EQ("ok", r.reason);
  EXPECT_EQ(77u, r.vid);
  EXPECT_EQ(5u, r.serverTs);
  EXPECT_EQ("wt", r.workerToken);
  EXPECT_EQ("tk", r.appTicket);
  // The two malformed members still take a place, so the positions match the array in the text.
  // Callers have to skip entries with an empty address or a zero port themselves.
  ASSERT_EQ(4u, r.servers.size());
  EXPECT_EQ("127.0.0.1", r.servers[0].address);
  EXPECT_EQ(4000u, r.servers[0].tcp);
  EXPECT_EQ(4443u, r.servers[0].tcps);
  EXPECT_EQ("::1", r.servers[1].address);
  EXPECT_EQ(0u, r.servers[1].tcps);
  // A member that is no object, and mistyped fields, give empty entries.
  EXPECT_EQ("", r.servers[2].address);
  EXPECT_EQ(0u, r.servers[2].tcp);
  EXPECT_EQ(0u, r.servers[3].tcp);
}

// The object is filled beforehand to show that reading replaces old content. A number given as a
// string is not converted, so "200" reads as 0, and text that is not JSON at all clears the
// earlier `sid`.
TEST(WorkerManagerJsonTest, ReadersFallBackToDefaults) {
  WorkerAllocateResponse r;
  r.code = 9;
  r.servers.resize(2);
  readWorkerAllocateResponse(R"({"code":"200","reason":5})", r);
  EXPECT_EQ(0u, r.code);
  EXPECT_EQ("", r.reason);
  EXPECT_THAT(r.servers, IsEmpty());
  r.sid = "stale";
  readWorkerAllocateResponse("not json", r);
  EXPECT_EQ("", r.sid);
  // An object in place of the array gives no entries; it is not taken as a list with one member.
  readWorkerAllocateResponse(R"({"servers":{"address":"127.0.0.1"}})", r);
  EXPECT_THAT(r.servers, IsEmpty());
}

// The outer message and its nested object both have a "command" key, and the checks make sure that
// the two are not mixed up.
TEST(WorkerManagerJsonTest, CommandMessagesReadTheirNestedObjects) {
  ServerResponseMessage resp;
  readServerResponseMessage(R"({"command":"serverResponse","seq":1,"cname":"room","code":0,)"
                            R"("reason":"","requestId":3,)"
                            R"("serverResponse":{"command":"StartMediaRelay","result":1}})",
                            resp);
  EXPECT_EQ("serverResponse", resp.command);
  EXPECT_EQ(3u, resp.requestId);
  EXPECT_EQ("StartMediaRelay", resp.serverResponse.command);
  EXPECT_EQ(1u, resp.serverResponse.result);
  // Read into the same object as before: the nested value is now a string, so the
  // "StartMediaRelay" left from the first read has to be cleared.
  readServerResponseMessage(R"({"command":"serverResponse","serverResponse":"x"})", resp);
  EXPECT_EQ("", resp.serverResponse.command);

  ServerStatusMessage status;
  readServerStatusMessage(R"({"command":"serverStatus","seq":4,"code":2,)"
                          R"("serverStatus":{"command":"x","state":3,"channelName":"dst"}})",
                          status);
  EXPECT_EQ(4u, status.seq);
  EXPECT_EQ(2u, status.code);
  EXPECT_EQ("x", status.serverStatus.command);
  EXPECT_EQ(3u, status.serverStatus.state);
  EXPECT_EQ("dst", status.serverStatus.channelName);

  RenewTicketResponse renew;
  readRenewTicketResponse(R"({"command":"renewTicket","code":0,"appTicket":"new"})", renew);
  EXPECT_EQ("renewTicket", renew.command);
  EXPECT_EQ("new", renew.appTicket);

  WorkerPong pong;
  readWorkerPong(R"({"command":"pong","sid":"S1","cname":"room","requestId":6,"uid":"42"})", pong);
  EXPECT_EQ("pong", pong.command);
  EXPECT_EQ("S1", pong.sid);
  EXPECT_EQ(6u, pong.requestId);
  EXPECT_EQ("42", pong.uid);
}

}  // namespace
}  // namespace zorva::ap
