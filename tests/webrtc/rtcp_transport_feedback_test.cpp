// Transport-wide feedback: parsing every chunk kind, and writing a parsed
// packet again byte for byte apart from what was changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "fakes/twcc_feedback_builder.h"
#include "webrtc/rtcp_test_support.h"

namespace {

using webrtc::rtcp::TransportFeedback;
using ReceivedPacket = webrtc::rtcp::TransportFeedback::ReceivedPacket;

// A feedback packet: fixed part, then `body` (chunks and deltas), aligned to
// 32 bits with zero bytes, or with the padding flag when `padding_bit`.
std::vector<uint8_t> TwccTestPacket(uint16_t count, const std::vector<uint8_t>& body, bool padding_bit = true,
                                    uint32_t base_time = 0x123456, uint16_t base = 0xFFF0) {
  // 0x8F is version 2 with the padding bit clear and format 15; 205 is the transport-layer
  // feedback type. The two zeros hold the place of the length, which is known only once the body
  // and alignment are in.
  std::vector<uint8_t> p = {0x8F, 205, 0, 0};
  rtcp_test::AppendBe32(&p, 0x01020304);
  rtcp_test::AppendBe32(&p, 0x0A0B0C0D);
  // The default base 0xFFF0 lies 16 below the 16-bit wrap, so a packet with more than 16 statuses
  // crosses from 65535 to 0.
  p.push_back(static_cast<uint8_t>(base >> 8));
  p.push_back(static_cast<uint8_t>(base));
  p.push_back(static_cast<uint8_t>(count >> 8));
  p.push_back(static_cast<uint8_t>(count));
  // The base time takes three bytes, so the top byte of `base_time` is dropped.
  p.push_back(static_cast<uint8_t>(base_time >> 16));
  p.push_back(static_cast<uint8_t>(base_time >> 8));
  p.push_back(static_cast<uint8_t>(base_time));
  p.push_back(9);  // feedback sequence number
  p.insert(p.end(), body.begin(), body.end());
  // The outer modulo turns a pad of 4 into 0. The mixed body has 14 bytes: 20 + 14 = 34, so pad is
  // 2 and the packet is 36 bytes.
  const size_t pad = (4 - p.size() % 4) % 4;
  // With the flag, the last pad byte holds the pad count and those before it are zero, as RTP
  // padding requires. Without it the zeros count as payload, and a parser sees them as bytes left
  // after the deltas.
  for (size_t i = 0; i < pad; ++i) p.push_back(padding_bit && i + 1 == pad ? static_cast<uint8_t>(pad) : 0);
  if (pad && padding_bit) p[0] |= 0x20;
  // RTCP counts its length in 32-bit words less one, so 36 bytes are written as 8. This must
  // follow the alignment, or the division would cut off the tail.
  const size_t words = p.size() / 4 - 1;
  p[2] = static_cast<uint8_t>(words >> 8);
  p[3] = static_cast<uint8_t>(words);
  return p;
}

// A run of 3 small-delta statuses; a two-bit vector [2, 0, 1, 0, 0, 0, 0];
// a one-bit vector of 14 with statuses 1 and 13 set: 24 statuses, 7 received.
const std::vector<uint8_t> kTwccMixedBody = {
    0x20, 0x03,  // run: status 1 x 3
    0xE1, 0x00,  // two-bit: 2, 0, 1, 0, 0, 0, 0
    0x90, 0x01,  // one-bit: 0,1,0,0,0,0,0,0,0,0,0,0,0,1
    10,   20,   30,  0xFF, 0xFE, 40, 50, 60,
};

TEST(TransportFeedback, ParsesEveryChunkKindAndItsDeltas) {
  TransportFeedback fb;
  // The 24 statuses are 3 + 7 + 14, and the seven received ones use 8 delta bytes because the
  // status-2 delta 0xFFFE takes two. The one-bit vector starts at status 10, so its last entry is
  // 0xFFF0 + 23, which wraps to 0x0007.
  ASSERT_TRUE(rtcp_test::ParseSingle(TwccTestPacket(24, kTwccMixedBody), &fb));
  EXPECT_EQ(fb.sender_ssrc(), 0x01020304u);
  EXPECT_EQ(fb.media_ssrc(), 0x0A0B0C0Du);
  EXPECT_EQ(fb.GetBaseSequence(), 0xFFF0);
  EXPECT_EQ(fb.GetPacketStatusCount(), 24);
  EXPECT_EQ(fb.GetBaseTime(), 0x123456);
  EXPECT_EQ(fb.GetFeedbackSequenceNumber(), 9);
  // Sequence numbers wrap from 65535 to 0 inside the packet.
  const std::vector<ReceivedPacket> expected = {
      {0xFFF0, 10, false}, {0xFFF1, 20, false}, {0xFFF2, 30, false}, {0xFFF3, -2, true},
      {0xFFF5, 40, false}, {0xFFFB, 50, false}, {0x0007, 60, false},
  };
  EXPECT_EQ(fb.GetPackets(), expected);
  // A tick is 250 us and deltas are signed, so 0xFFFE is -2 ticks, or -500 us.
  EXPECT_EQ(fb.GetPackets()[3].delta_us(), -500);
  // The base time counts units of 64 ms. The deltas add up to 208 ticks, putting the last arrival
  // 52000 us after it.
  EXPECT_EQ(fb.GetLastTimestampUs(), 0x123456LL * 64000 + (10 + 20 + 30 - 2 + 40 + 50 + 60) * 250);
  // The final chunk is held decoded in last_chunk() and not in this list, so three chunks on the
  // wire show up as two here and 14 statuses there.
  EXPECT_EQ(fb.encoded_chunks(), (std::vector<uint16_t>{0x2003, 0xE100}));
  EXPECT_EQ(fb.last_chunk().size(), 14u);
  EXPECT_FALSE(fb.last_chunk().all_same());
}

TEST(TransportFeedback, PartCases) {
  {  // one status out of a run of 8191
    TransportFeedback fb;
    // 0x3FFF is a run of status 1 with length 8191. The status count of 1 limits it, so a single
    // delta is read and the last chunk holds one status.
    ASSERT_TRUE(rtcp_test::ParseSingle(TwccTestPacket(1, {0x3F, 0xFF, 7}), &fb));
    ASSERT_EQ(fb.GetPackets().size(), 1u);
    EXPECT_EQ(fb.GetPackets()[0].delta_ticks(), 7);
    EXPECT_EQ(fb.last_chunk().size(), 1u);
    EXPECT_TRUE(fb.encoded_chunks().empty());
  }
  {  // run 0x2005 with five one-byte deltas, consecutive numbers
    TransportFeedback fb;
    // The body and fixed part make 27 bytes, so one flagged pad byte follows the deltas and must
    // not be taken for a sixth.
    ASSERT_TRUE(rtcp_test::ParseSingle(TwccTestPacket(5, {0x20, 0x05, 1, 2, 3, 4, 5}, true, 0, 100), &fb));
    ASSERT_EQ(fb.GetPackets().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(fb.GetPackets()[i].sequence_number(), 100 + i);
      EXPECT_EQ(fb.GetPackets()[i].delta_ticks(), static_cast<int16_t>(i + 1));
    }
  }
  {  // base time 0x800000 is the most negative
    TransportFeedback fb;
    // Chunk 0x0001 is a run of one lost packet, so no delta follows. The 24-bit base time is
    // sign-extended: 0x800000 becomes -8388608, and times 64000 us that is -536870912000.
    ASSERT_TRUE(rtcp_test::ParseSingle(TwccTestPacket(1, {0x00, 0x01}, true, 0x800000), &fb));
    EXPECT_EQ(fb.GetBaseTime(), -8388608);
    EXPECT_EQ(fb.GetBaseTimeUs(), -536870912000LL);
  }
}

TEST(TransportFeedback, StatusThreeIsRefusedNamingItsSequenceNumber) {
  rtcp_test::RtcpLogCapture log;
  TransportFeedback fb;
  // Two-bit vector 1, 0, 3: the third status is 3, at base + 2.
  EXPECT_FALSE(rtcp_test::ParseSingle(TwccTestPacket(3, {0xD3, 0x00, 5, 0, 0, 0}, true, 0, 500), &fb));
  EXPECT_TRUE(log.Contains("Invalid delta_size for seq_no 502")) << log.lines.back();
  // A refused parse leaves the object empty, with no trace of the first status, which was valid.
  EXPECT_TRUE(fb.GetPackets().empty());
  EXPECT_EQ(fb.GetPacketStatusCount(), 0);
  // The null buffer and position are usable here because a packet without statuses is refused
  // before anything is written.
  EXPECT_FALSE(fb.Create(nullptr, nullptr, 0, {}));
}

TEST(TransportFeedback, RefusesWhatDoesNotFitOrSaysNothing) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* warning;
  };
  // The length field of 4 gives 20 bytes in all, 16 after the header. That holds the fixed fields
  // but lacks the two bytes of a first chunk, hence the minimum of 18.
  const std::vector<uint8_t> too_small = {0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 1, 0, 0, 0, 0};
  // The builder's padding flag is left on so that alignment bytes are not payload. In "large delta
  // cut" the body ends after 0x7F, and an unflagged zero would complete the two-byte delta and
  // make the packet parse. In "chunks missing" the one run covers 5 of 30 statuses. 0x6001 is a
  // run of one status 3, named by the base 0xFFF0 = 65520.
  const std::vector<Case> cases = {
      {"16 payload bytes", too_small, "Buffer too small (16 bytes) to fit a FeedbackPacket. Minimum size = 18"},
      {"no statuses", TwccTestPacket(0, {0x00, 0x00}), "Empty feedback messages not allowed."},
      {"chunks missing", TwccTestPacket(30, {0x00, 0x05}), "Buffer overflow while parsing packet."},
      {"deltas missing", TwccTestPacket(3, {0x20, 0x03, 1, 2}), "Buffer overflow while parsing packet."},
      {"large delta cut", TwccTestPacket(1, {0x40, 0x01, 0x7F}), "Buffer overflow while parsing packet."},
      {"status 3 run", TwccTestPacket(1, {0x60, 0x01, 0, 0, 0}), "Invalid delta_size for seq_no 65520"},
  };
  for (const Case& c : cases) {
    // The capture and the packet are new for each case, so a warning or a received entry cannot
    // carry over from the case before.
    rtcp_test::RtcpLogCapture log;
    TransportFeedback fb;
    EXPECT_FALSE(rtcp_test::ParseSingle(c.bytes, &fb)) << c.name;
    EXPECT_TRUE(log.Contains(c.warning)) << c.name;
    EXPECT_TRUE(fb.GetPackets().empty()) << c.name;
  }
}

TEST(TransportFeedback, EveryStrictPrefixIsRefused) {
  rtcp_test::ExpectEveryPrefixRefused(TwccTestPacket(24, kTwccMixedBody, false),
                                      [](const webrtc::rtcp::RtcpCommonHeader& header) {
                                        // A new object for each prefix keeps an earlier parse from
                                        // influencing the result.
                                        TransportFeedback fb;
                                        return fb.Parse(header);
                                      });
}

TEST(TransportFeedback, RewriteWithANewSenderSsrcKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    uint16_t count;
    std::vector<uint8_t> body;
  };
  // The bodies cover different endings. Three large deltas fill the packet to exactly 28 bytes
  // with no alignment. 0xE400 starts with statuses 2 and 1, so 0x000A must stay two bytes though
  // 10 would fit in one. In the long runs, 0x1FFF is 8191 losses, given twice, then 5 losses and
  // 20 received packets, in all 16407 statuses.
  const std::vector<Case> cases = {
      {"mixed chunks", 24, kTwccMixedBody},
      {"run of large deltas ending the packet", 3, {0x40, 0x03, 0x00, 0x0A, 0xFF, 0x00, 0x01, 0x00}},
      // A status-2 delta of 10 keeps its two bytes.
      {"two-bit vector with a small value in a large delta", 2, {0xE4, 0x00, 0x00, 0x0A, 20}},
      {"long runs", 8191 * 2 + 25, {0x1F, 0xFF, 0x1F, 0xFF, 0x00, 0x05, 0x20, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
  };
  for (const Case& c : cases) {
    // Alignment is written without the padding flag, since a rewrite produces plain zero bytes and
    // a flagged input could not come back byte for byte.
    const std::vector<uint8_t> input = TwccTestPacket(c.count, c.body, false);
    TransportFeedback fb;
    ASSERT_TRUE(rtcp_test::ParseSingle(input, &fb)) << c.name;
    // The block length includes the zero alignment, as the input size does.
    EXPECT_EQ(fb.BlockLength(), input.size()) << c.name;
    fb.SetSenderSsrc(0xCAFEF00D);
    const std::vector<uint8_t> output = rtcp_test::BuildBytes(fb);
    std::vector<uint8_t> expected = input;
    // Bytes 4 to 7 hold the sender ssrc in network order, right after the four header bytes.
    expected[4] = 0xCA;
    expected[5] = 0xFE;
    expected[6] = 0xF0;
    expected[7] = 0x0D;
    EXPECT_EQ(output, expected) << c.name;
    // Through the chunked form as well.
    std::vector<uint8_t> chunked;
    // assign() replaces what an earlier call stored, so the comparison holds only if the last call
    // delivers the whole packet.
    auto collect = [&](const uint8_t* data, size_t length) { chunked.assign(data, data + length); };
    // A packet above the 1500-byte limit could not be delivered whole, so such a case would skip
    // this part. The longest one here is 48 bytes.
    if (expected.size() <= 1500) {
      ASSERT_TRUE(fb.Build(1500, collect)) << c.name;
      EXPECT_EQ(chunked, expected) << c.name;
    }
  }
}

TEST(TransportFeedback, ThePaddingFlagBecomesZeroAlignment) {
  // The body makes 23 bytes, so there is one pad byte of value 1 and the first byte is 0xAF. The
  // rewrite clears bit 0x20, giving 0x8F, and turns the pad byte into 0; the length field stays as
  // it was.
  const std::vector<uint8_t> input = TwccTestPacket(1, {0x20, 0x01, 0x04}, true);
  TransportFeedback fb;
  ASSERT_TRUE(rtcp_test::ParseSingle(input, &fb));
  std::vector<uint8_t> expected = input;
  expected[0] &= 0xDF;
  expected.back() = 0;
  EXPECT_EQ(rtcp_test::BuildBytes(fb), expected);
}

TEST(TransportFeedback, AnEmptyPacketIsTwentyBytesAndWritesNothing) {
  TransportFeedback fb;
  // 20 bytes are the fixed part alone: the 4-byte header, two ssrcs and 8 bytes of base sequence,
  // count, base time and feedback number.
  EXPECT_EQ(fb.BlockLength(), 20u);
  // Both forms of Build refuse the packet: the callback must not run, and the buffer form returns
  // no bytes.
  EXPECT_FALSE(fb.Build(1500, [](const uint8_t*, size_t) { FAIL(); }));
  EXPECT_EQ(fb.Build().size(), 0u);
}

TEST(TransportFeedback, SeededRandomBytesRewriteToTheSamePackets) {
  // The fixed seed gives the generator the same sequence in each run, so a failure's index `i` can
  // be looked up again.
  std::mt19937 rng(2024);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::vector<uint8_t> body(rng() % 40);
    for (uint8_t& b : body) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> p = TwccTestPacket(static_cast<uint16_t>(rng() % 40), body, rng() % 2 == 0);
    // About a quarter of the packets get one flipped bit anywhere, header included, which also
    // reaches versions, types and lengths that the builder does not produce.
    if (rng() % 4 == 0) p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    TransportFeedback fb;
    // Refused input is expected and skipped; what is accepted has to survive the rewrite.
    if (!rtcp_test::ParseSingle(p, &fb)) continue;
    ++accepted;
    // The first rewrite is not compared with `p`, because the input may carry the padding flag or
    // a run longer than the status count. The decoded content must match instead, and a second
    // rewrite must reproduce the first byte for byte.
    const std::vector<uint8_t> once = rtcp_test::BuildBytes(fb);
    TransportFeedback again;
    ASSERT_TRUE(rtcp_test::ParseSingle(once, &again)) << i;
    ASSERT_EQ(again.GetPackets(), fb.GetPackets()) << i;
    ASSERT_EQ(again.GetBaseSequence(), fb.GetBaseSequence()) << i;
    ASSERT_EQ(again.GetPacketStatusCount(), fb.GetPacketStatusCount()) << i;
    ASSERT_EQ(again.GetBaseTime(), fb.GetBaseTime()) << i;
    ASSERT_EQ(rtcp_test::BuildBytes(again), once) << i;
  }
  // Guards against a parser that refuses nearly everything, which would leave the loop with little
  // or nothing to check.
  EXPECT_GT(accepted, 50);
}

// Arrivals 20 ms apart from 1 s on, with the losses and late jumps that
// give every chunk kind: a long received run (run length), isolated losses
// among small deltas (one-bit vector), large and negative deltas among them
// (two-bit vector) and a long loss run.
std::vector<std::optional<int64_t>> TwccTestArrivals() {
  std::vector<std::optional<int64_t>> arrivals;
  // `t` moves only on a received packet, so the delta after a loss is measured from the last
  // arrival. Steps of 20 ms and 10 ms are 80 and 40 ticks, which fit the 0 to 255 range of a small
  // delta.
  int64_t t = 1'000'000;
  for (int i = 0; i < 20; ++i) arrivals.push_back(t += 20'000);   // run of small deltas
  for (int i = 0; i < 14; ++i) {                                   // one-bit vector
    if (i % 5 == 2) {
      arrivals.push_back(std::nullopt);
    } else {
      arrivals.push_back(t += 10'000);
    }
  }
  arrivals.push_back(t += 100'000);  // 400 ticks: large
  arrivals.push_back(t -= 5'000);    // negative: large
  arrivals.push_back(std::nullopt);
  arrivals.push_back(t += 1'000);
  for (int i = 0; i < 30; ++i) arrivals.push_back(std::nullopt);  // run of losses
  // One tick after 30 losses: a single received status that ends the packet and forms a chunk of
  // its own.
  arrivals.push_back(t += 250);
  return arrivals;
}

TEST(TransportFeedback, TheBuilderWritesEveryChunkKindThatParsesBackToTheArrivals) {
  const std::vector<std::optional<int64_t>> arrivals = TwccTestArrivals();
  const fakes::TwccFeedbackBuilder builder;
  const std::vector<uint8_t> raw = builder.BuildRaw(0xFFF8, arrivals);
  ASSERT_FALSE(raw.empty());
  // The last chunk is a run, already canonical: the engine's rewrite is the
  // same packet.
  EXPECT_EQ(builder.Build(0xFFF8, arrivals), raw);
  TransportFeedback fb;
  ASSERT_TRUE(rtcp_test::ParseSingle(raw, &fb));
  std::vector<uint16_t> chunk_kinds;
  // The top two bits tell the kinds apart: 0 is a run of status 0 or 1, 1 a run of status 2, 2 a
  // one-bit vector and 3 a two-bit vector.
  for (uint16_t chunk : fb.encoded_chunks()) chunk_kinds.push_back(chunk >> 14);
  // The 69 statuses split into 22 + 7 + 7 + 14 + 18 and a last run of 1. The first run takes in
  // the two arrivals that precede the first isolated loss, and the second two-bit vector ends with
  // the two large deltas.
  EXPECT_EQ(chunk_kinds, (std::vector<uint16_t>{0, 3, 3, 2, 0})) << "run, two-bit x2, one-bit, run; a run last";
  int64_t time_us = fb.GetBaseTimeUs();
  size_t next = 0;
  bool saw_negative = false;
  // `next` walks the arrivals, skipping losses, while the packets supply the received ones. The
  // sequence number is recomputed from `next`, so a misplaced loss shows up as a wrong number; the
  // cast follows the wrap after 0xFFFF.
  for (const ReceivedPacket& packet : fb.GetPackets()) {
    while (!arrivals[next]) ++next;
    EXPECT_EQ(packet.sequence_number(), static_cast<uint16_t>(0xFFF8 + next));
    time_us += packet.delta_us();
    // The tolerance is half a tick, applied to the accumulated time and not to each delta, so
    // rounding errors that add up would be caught.
    EXPECT_NEAR(static_cast<double>(time_us), static_cast<double>(*arrivals[next]), 125.0) << next;
    saw_negative |= packet.delta_ticks() < 0;
    ++next;
  }
  EXPECT_TRUE(saw_negative);
  // The last arrival is a received one, so reaching the end shows that no trailing packet is
  // missing.
  EXPECT_EQ(next, arrivals.size());
}

TEST(TransportFeedback, AStatusTwoDeltaOfTenKeepsItsTwoBytes) {
  fakes::TwccFeedbackOptions options;
  // Makes the builder use status 2 even for deltas that would fit in one byte.
  options.all_large_deltas = true;
  const fakes::TwccFeedbackBuilder builder(options);
  // The base time can be exactly 64000 us, one unit, which makes both deltas 2500 / 250 = 10
  // ticks.
  const std::vector<std::optional<int64_t>> arrivals = {64'000 + 2'500, 64'000 + 5'000};
  const std::vector<uint8_t> raw = builder.BuildRaw(7, arrivals);
  ASSERT_EQ(raw.size(), 28u);  // 20 fixed, one chunk, two 2-byte deltas, 2 zero bytes
  TransportFeedback fb;
  ASSERT_TRUE(rtcp_test::ParseSingle(raw, &fb));
  ASSERT_EQ(fb.GetPackets().size(), 2u);
  EXPECT_EQ(fb.GetPackets()[0].delta_ticks(), 10);
  // The size has to be remembered from the status. Choosing it again from the value 10 would give
  // one byte, and the rewritten packet would change its chunk and its length.
  EXPECT_TRUE(fb.GetPackets()[0].large_delta());
  fb.SetSenderSsrc(1);
  std::vector<uint8_t> expected = raw;
  expected[4] = expected[5] = expected[6] = 0;
  expected[7] = 1;
  EXPECT_EQ(rtcp_test::BuildBytes(fb), expected);
}

}  // namespace
