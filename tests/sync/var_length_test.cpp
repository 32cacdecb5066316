// The length prefix and the frame codec of the sync wire.
#include <gtest/gtest.h>

#include <limits>

#include "crdt_client/proxy_client/core_proxy_client.h"
#include "crdt_client/proxy_client/var_length.h"
#include "fakes/fake_sync_service.h"
#include "sync_test_support.h"

namespace zorva::crdt_client::test {
namespace {

// The first two wire bytes carry the low 15 bits, low byte first, and the top bit of the second
// byte says that 7-bit groups follow, lowest first, each with its own continuation bit. For 40000
// (0x9C40) the low 15 bits are 0x1C40, which gives 0x40 and 0x1C with the flag set, 0x9C; the
// rest, 40000 >> 15, is 1, so the last byte is 0x01.
struct VarLengthCase {
  const char* name;
  uint64_t length;
  std::vector<uint8_t> wire;
};
// Test names stay short and stable: a case prints as its name.
void PrintTo(const VarLengthCase& c, std::ostream* os) { *os << c.name; }

class VarLengthTableTest : public ::testing::TestWithParam<VarLengthCase> {};

TEST_P(VarLengthTableTest, WritesAndReadsTheWireBytes) {
  const VarLengthCase& c = GetParam();
  std::string out;
  writeVarLength(out, c.length);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), c.wire);

  std::vector<uint8_t> in = c.wire;
  in.push_back(0xAA);  // a following byte stays unread
  std::span<const uint8_t> cursor(in);
  uint64_t length = 0;
  ASSERT_TRUE(readVarLength(cursor, length));
  EXPECT_EQ(length, c.length);
  ASSERT_EQ(cursor.size(), 1u);
  EXPECT_EQ(cursor[0], 0xAA);
}

// Starts with the empty input and cuts after each byte, so it also covers a prefix that ends right
// after a set continuation bit.
TEST_P(VarLengthTableTest, RefusesEveryStrictPrefix) {
  const VarLengthCase& c = GetParam();
  for (size_t n = 0; n < c.wire.size(); ++n) {
    std::span<const uint8_t> cursor(c.wire.data(), n);
    // 77 is not a length in the table, so a refused read that wrote to its output would show.
    uint64_t length = 77;
    EXPECT_FALSE(readVarLength(cursor, length)) << "prefix of " << n << " bytes";
    EXPECT_EQ(length, 77u);
    EXPECT_EQ(cursor.size(), n) << "a refused read consumes nothing";
  }
}

// 32767 is the largest length in two bytes and 32768 the first that needs a third. The maximum
// fills all nine bytes: 15 bits plus seven groups of 7 make 64.
INSTANTIATE_TEST_SUITE_P(
    Table, VarLengthTableTest,
    ::testing::Values(VarLengthCase{"L5", 5, {0x05, 0x00}}, VarLengthCase{"L32767", 32767, {0xFF, 0x7F}},
                      VarLengthCase{"L32768", 32768, {0x00, 0x80, 0x01}},
                      VarLengthCase{"L40000", 40000, {0x40, 0x9C, 0x01}},
                      VarLengthCase{"L70000", 70000, {0x70, 0x91, 0x02}},
                      VarLengthCase{"L4194304", 4194304, {0x00, 0x80, 0x80, 0x01}},
                      VarLengthCase{"Max64",
                                    std::numeric_limits<uint64_t>::max(),
                                    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}}),
    [](const ::testing::TestParamInfo<VarLengthCase>& info) { return std::string(info.param.name); });

TEST(VarLengthTest, AcceptsSevenContinuationBytesAndRefusesAnEighth) {
  // Seven groups: the largest run a 64-bit length needs.
  std::vector<uint8_t> seven = {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  std::span<const uint8_t> cursor(seven);
  uint64_t length = 0;
  ASSERT_TRUE(readVarLength(cursor, length));
  // The 1 sits in the seventh group, above 15 + 6 * 7 = 57 bits.
  EXPECT_EQ(length, uint64_t{1} << 57);

  std::vector<uint8_t> eight = {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  std::span<const uint8_t> longer(eight);
  EXPECT_FALSE(readVarLength(longer, length));
  EXPECT_EQ(longer.size(), eight.size());
}

TEST(VarLengthTest, ReadBodyViewsExactlyTheAnnouncedBytes) {
  std::string wire;
  const std::string body(40000, 'b');
  // 40000 bytes need a three-byte prefix, so the body does not start right after the first two
  // bytes.
  appendBody(wire, bytesView(body));
  wire += "tail";
  std::span<const uint8_t> cursor = bytesView(wire);
  std::span<const uint8_t> got;
  ASSERT_TRUE(readBody(cursor, got));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), body);
  // Only the four bytes of "tail" are left: the cursor has moved past both the prefix and the
  // body.
  EXPECT_EQ(cursor.size(), 4u);

  // A prefix announcing one byte more than follows.
  std::string short_wire;
  writeVarLength(short_wire, 6);
  short_wire += "12345";
  std::span<const uint8_t> short_cursor = bytesView(short_wire);
  EXPECT_FALSE(readBody(short_cursor, got));
  // The prefix itself reads well here, so the cursor must be put back in front of it: all 7 bytes,
  // 2 of prefix and 5 of body, are still there.
  EXPECT_EQ(short_cursor.size(), short_wire.size());
}

// ---- frames ------------------------------------------------------------------------

class FrameCodecTest : public VirtualClockTest {
 protected:
  // As a member the session is built before SetUp turns the virtual clock on. Each test gets a
  // fixture of its own, so no connection state carries over.
  CoreProxyClient session{15, ""};
};

TEST_F(FrameCodecTest, LongAndShortFramesRoundTrip) {
  // The sizes cover an empty body and both sides of the step from a two-byte to a three-byte
  // length prefix.
  for (size_t size : {size_t{0}, size_t{3}, size_t{32767}, size_t{32768}, size_t{70000}}) {
    const std::string body(size, 'x');
    const std::string long_frame =
        CoreProxyClient::encodeFrame(true, 403, 0x0102030405060708ull, 0xA1B2C3D4, bytesView(body));
    // The parser's flag is the reverse of the encoder's: false here for the long form, true below
    // for the short one.
    auto parsed = testing::parseSyncFrame(bytesView(long_frame), false);
    ASSERT_TRUE(parsed) << size;
    EXPECT_EQ(parsed->uri, 403);
    EXPECT_EQ(parsed->seq, 0x0102030405060708ull);
    EXPECT_EQ(parsed->code, 0xA1B2C3D4u);
    EXPECT_EQ(parsed->body, body);
    EXPECT_EQ(static_cast<uint8_t>(long_frame[0]), 0xEB);
    EXPECT_EQ(static_cast<uint8_t>(long_frame[1]), 0x18);

    // The code is wider than 16 bits on purpose: 0x12345 loses its top digit and comes back as
    // 0x2345.
    const std::string short_frame =
        CoreProxyClient::encodeFrame(false, 201, 9, 0x12345, bytesView(body));
    auto parsed_short = testing::parseSyncFrame(bytesView(short_frame), true);
    ASSERT_TRUE(parsed_short) << size;
    EXPECT_EQ(short_frame[4], 0) << "term byte";
    EXPECT_EQ(parsed_short->uri, 201);
    EXPECT_EQ(parsed_short->seq, 9u);
    EXPECT_EQ(parsed_short->code, 0x2345u) << "the short form carries 16 bits of code";
    EXPECT_EQ(parsed_short->body, body);
  }
}

TEST_F(FrameCodecTest, EveryStrictPrefixOfAFrameIsNotAFrameAndChangesNothing) {
  SessionLogCapture log;
  for (size_t size : {size_t{0}, size_t{5}, size_t{32768}}) {
    const std::string body(size, 'y');
    const std::string frame = CoreProxyClient::encodeFrame(true, 403, 1, 0, bytesView(body));
    for (size_t n = 0; n < frame.size(); ++n) {
      // The cut falls in the header, in the length prefix and in the body in turn. The same
      // session takes them all, so a prefix that left something behind could spoil a later one.
      SessionResult r = session.receive(reinterpret_cast<const uint8_t*>(frame.data()), n);
      ASSERT_EQ(r.code, kSessionNotAFrame) << "size " << size << " prefix " << n;
      EXPECT_TRUE(r.bytes.empty());
    }
  }
  EXPECT_EQ(log.count("recv uri:"), 0u) << "a refused frame is not dispatched";
}

TEST_F(FrameCodecTest, RefusedFramesDoNotCountAsLifeOfTheConnection) {
  testing::FakeSyncService service;
  SessionResult first = session.tick();
  // The handshake is done by hand: the first tick's bytes go to the service, and the first frame
  // in its outbox connects the session.
  service.onClientBytes(std::string_view(first.bytes));
  ASSERT_EQ(session.receive(bytesView(service.outbox().front())).code, kSessionOk);
  ASSERT_TRUE(session.connected());

  // Garbage that is not a frame keeps arriving; the connection still dies
  // on time.
  session.setHeartbeatInterval(0);
  const std::string frame = CoreProxyClient::encodeFrame(true, 51, 1, 0, bytesView("abc"));
  advanceMs(9000);
  // Dropping the last byte leaves a body one byte shorter than announced. It arrives 9000 ms after
  // the last good frame; if it counted, the deadline would move on by those 9000 ms.
  ASSERT_EQ(session.receive(bytesView(std::string_view(frame).substr(0, frame.size() - 1))).code,
            kSessionNotAFrame);
  advanceMs(1000);
  // Exactly 10000 ms after the last good frame the connection still holds; it is lost at 10001.
  EXPECT_EQ(session.tick().code, kSessionIdle);
  advanceMs(1);
  EXPECT_EQ(session.tick().code, kSessionLost);
}

TEST_F(FrameCodecTest, BytesAfterTheBodyAreIgnoredAndTheMagicIsNotChecked) {
  SessionLogCapture log;
  // The body ends where its length prefix says, so the extra text is not part of it, and the log
  // line must still show the uri and the seqid from the header.
  std::string frame = CoreProxyClient::encodeFrame(true, 51, 4, 0, bytesView("abc"));
  frame[0] = 0x00;
  frame[1] = 0x00;
  frame += "trailing bytes";
  SessionResult r = session.receive(bytesView(frame));
  EXPECT_EQ(r.code, kSessionOk);
  EXPECT_EQ(log.count("recv uri:51, seqid:4, err:0"), 1u);
}

TEST_F(FrameCodecTest, LengthPrefixPastSevenContinuationBytesIsNotAFrame) {
  std::string frame = CoreProxyClient::encodeFrame(true, 51, 4, 0, {});
  // Keeps the header and drops the encoded length prefix, so that a hand-made one can take its
  // place.
  frame.resize(16);
  // The explicit size of 10 is needed because the literal begins with a zero byte, where a plain C
  // string would end. The groups all hold zero, so the value would be a fitting length for an
  // empty body; only the run of continuation bytes can be the ground for refusing it.
  frame += std::string("\x00\x80\x80\x80\x80\x80\x80\x80\x80\x00", 10);
  EXPECT_EQ(session.receive(bytesView(frame)).code, kSessionNotAFrame);
}

}  // namespace
}  // namespace zorva::crdt_client::test
