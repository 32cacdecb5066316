// The audio RS-FEC encoder and decoder: wire layout, group handling, the
// refusal of headers that do not describe a group, parity bit for bit
// against libfec's Reed-Solomon encoder, and recovery from every k of k + m.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_decoder.h"
#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_encoder.h"
#include "webrtc/rtcp_test_support.h"

// libfec's header declares its C functions without C linkage.
extern "C" {
#include <fec.h>
}

namespace {

using webrtc::AudioRsfecDecoder;
using webrtc::AudioRsfecEncoder;
using webrtc::AudioRsfecGroupHeader;
using webrtc::AudioRsfecRecord;

// Runs frames through AudioRsfecEncoder, hands chosen, reordered, repeated or damaged payloads to
// AudioRsfecDecoder, and checks the records that come out. The encoder appends to one vector: a
// source packet per frame, then the m parities right behind the k-th. A payload opens with 5 bytes
// of group header; in a source, 8 bytes of frame number, length and timestamp follow, and parity
// covers those along with the audio. Frame bytes depend only on the arguments given here, so a
// test can rebuild an expected frame by repeating the call.
AudioRsfecRecord RsfecFrame(size_t length, uint16_t seq, uint32_t ts, uint8_t level = 0,
                            uint8_t fill = 0) {
  AudioRsfecRecord record;
  record.payload.resize(length);
  for (size_t i = 0; i < length; ++i)
    record.payload[i] = static_cast<uint8_t>(fill + seq * 7 + i * 13);
  record.frame_seq = seq;
  record.rtp_timestamp = ts;
  record.audio_level = level;
  return record;
}

// Encodes `frames` frames of the given lengths (cycled) with k, m set first;
// frame i has sequence number base_seq + i and timestamp 1000 + 160 i.
std::vector<AudioRsfecRecord> RsfecEncodeAll(AudioRsfecEncoder& encoder,
                                             const std::vector<size_t>& lengths, int frames,
                                             uint16_t base_seq = 100) {
  std::vector<AudioRsfecRecord> out;
  for (int i = 0; i < frames; ++i) {
    encoder.Encode(RsfecFrame(lengths[i % lengths.size()], static_cast<uint16_t>(base_seq + i),
                              1000u + 160u * static_cast<uint32_t>(i)),
                   out);
  }
  return out;
}

// Reads the 5 leading bytes, group number high byte first. The size is not checked, so the payload
// must hold at least 5 bytes.
AudioRsfecGroupHeader RsfecHeaderOf(const std::vector<uint8_t>& payload) {
  AudioRsfecGroupHeader header;
  header.group_seq = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
  header.k = payload[2];
  header.m = payload[3];
  header.index = payload[4];
  return header;
}

// Builds a payload by hand, so the header may describe an impossible group; k, m and index are
// each cut to one byte. For a source, `rest` must start with the 8 bytes of frame number, length
// and timestamp; for a parity it is the raw parity run.
std::vector<uint8_t> RsfecPayload(uint16_t group, int k, int m, int index,
                                  std::vector<uint8_t> rest) {
  std::vector<uint8_t> payload = {static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group),
                                  static_cast<uint8_t>(k), static_cast<uint8_t>(m),
                                  static_cast<uint8_t>(index)};
  payload.insert(payload.end(), rest.begin(), rest.end());
  return payload;
}

// The audio level is left out because the source layout has no field for it, so a decoded record
// cannot be held to the level that was sent.
void ExpectRsfecFrame(const AudioRsfecRecord& got, const AudioRsfecRecord& want) {
  EXPECT_EQ(got.frame_seq, want.frame_seq);
  EXPECT_EQ(got.rtp_timestamp, want.rtp_timestamp);
  EXPECT_EQ(got.payload, want.payload);
}

TEST(AudioRsFec, TwoSourcesOneParityLayoutAndRecoveryOfEither) {
  AudioRsfecEncoder encoder;
  encoder.SetParams(2, 1);
  ASSERT_TRUE(encoder.enabled());
  std::vector<AudioRsfecRecord> out;
  EXPECT_EQ(encoder.Encode(RsfecFrame(10, 7, 0x01020304, 30), out), 1u);
  // The result matches the size of `out`, not the number of packets added: this call adds a source
  // and a parity, and returns 3.
  EXPECT_EQ(encoder.Encode(RsfecFrame(20, 8, 0x01020394, 41), out), 3u);
  ASSERT_EQ(out.size(), 3u);
  // 5 + 8 + 10 = 23 and 5 + 8 + 20 = 33. The parity is as long as the longest source of its group,
  // hence 33 as well.
  EXPECT_EQ(out[0].payload.size(), 23u);
  EXPECT_EQ(out[1].payload.size(), 33u);
  EXPECT_EQ(out[2].payload.size(), 33u);
  EXPECT_FALSE(out[0].fec);
  EXPECT_FALSE(out[1].fec);
  EXPECT_TRUE(out[2].fec);
  EXPECT_EQ(out[2].audio_level, 35);  // (30 + 41) / 2
  // Group 0, k 2, m 1, index 0; frame 7, length 18, timestamp.
  const std::vector<uint8_t> head = {0, 0, 2, 1, 0, 0, 7, 0, 18, 1, 2, 3, 4};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out[0].payload.begin()));
  EXPECT_EQ(RsfecHeaderOf(out[2].payload).index, 2);
  EXPECT_EQ(encoder.group_seq(), 1);

  const std::vector<AudioRsfecRecord> frames = {RsfecFrame(10, 7, 0x01020304),
                                                RsfecFrame(20, 8, 0x01020394)};
  // The surviving source comes out as soon as it arrives. The parity is then the second packet of
  // a k = 2 group and brings back the lost frame, so the survivor is always got[0].
  for (int lost = 0; lost < 2; ++lost) {
    SCOPED_TRACE(lost);
    AudioRsfecDecoder decoder;
    std::vector<AudioRsfecRecord> got;
    decoder.Decode(out[1 - lost].payload, got);
    decoder.Decode(out[2].payload, got);
    ASSERT_EQ(got.size(), 2u);
    ExpectRsfecFrame(got[0], frames[1 - lost]);
    ExpectRsfecFrame(got[1], frames[lost]);
  }
}

TEST(AudioRsFec, ParametersChangedMidGroupWaitForTheNextGroup) {
  AudioRsfecEncoder encoder;
  encoder.SetParams(2, 1);
  std::vector<AudioRsfecRecord> out;
  encoder.Encode(RsfecFrame(5, 1, 0), out);
  // One packet of the group is already out with k = 2, m = 1 in its header, so the new pair is
  // held back and k() goes on reporting the old one.
  encoder.SetParams(3, 2);
  EXPECT_EQ(encoder.k(), 2);
  encoder.Encode(RsfecFrame(5, 2, 160), out);
  ASSERT_EQ(out.size(), 3u);  // the old group completed with its one parity
  for (const AudioRsfecRecord& r : out) {
    EXPECT_EQ(r.payload[2], 2);
    EXPECT_EQ(r.payload[3], 1);
  }
  EXPECT_EQ(encoder.k(), 3);
  EXPECT_EQ(encoder.m(), 2);
  out.clear();
  for (int i = 0; i < 3; ++i) encoder.Encode(RsfecFrame(5, static_cast<uint16_t>(3 + i), 0), out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(RsfecHeaderOf(out[4].payload).group_seq, 1);
  EXPECT_EQ(RsfecHeaderOf(out[4].payload).k, 3);
  EXPECT_EQ(RsfecHeaderOf(out[4].payload).index, 4);
}

TEST(AudioRsFec, RefusedParametersKeepTheOldOnes) {
  // k = 0, and groups larger than the 48 packet buffers.
  const struct {
    int k;
    int m;
  } cases[] = {{0, 1}, {0, 0}, {40, 9}, {49, 0}, {255, 255}, {-1, 2}, {2, -1}};
  // 40 + 9 = 49 is one packet too many. {-1, 2} and {2, -1} both sum to 1, so a check of the sum
  // alone would accept them.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << "," << c.m);
    rtcp_test::RtcpLogCapture log;
    AudioRsfecEncoder encoder;
    encoder.SetParams(2, 1);
    encoder.SetParams(c.k, c.m);
    EXPECT_TRUE(log.Contains("Unexpected Rsfec parameters!!!"));
    EXPECT_EQ(encoder.k(), 2);
    EXPECT_EQ(encoder.m(), 1);
    // The encoder must still work with the old pair, not just report it: two sources and one
    // parity.
    std::vector<AudioRsfecRecord> out = RsfecEncodeAll(encoder, {10}, 2);
    EXPECT_EQ(out.size(), 3u);
  }
  AudioRsfecEncoder fresh;
  fresh.SetParams(0, 1);
  EXPECT_FALSE(fresh.enabled());
  fresh.SetParams(40, 8);  // 48 packets: the largest group
  EXPECT_EQ(fresh.k(), 40);
}

TEST(AudioRsFec, NoParityAfterMZeroButStillProtectedAndCounted) {
  AudioRsfecEncoder encoder;
  encoder.SetParams(2, 1);
  // No frame has been encoded yet, so this pair replaces (2, 1) at once instead of waiting for a
  // group to end.
  encoder.SetParams(3, 0);
  EXPECT_TRUE(encoder.enabled());
  std::vector<AudioRsfecRecord> out = RsfecEncodeAll(encoder, {4}, 6);
  ASSERT_EQ(out.size(), 6u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].payload.size(), 17u);
    EXPECT_FALSE(out[i].fec);
    EXPECT_EQ(RsfecHeaderOf(out[i].payload).group_seq, i / 3);
    EXPECT_EQ(RsfecHeaderOf(out[i].payload).index, i % 3);
  }
  // A group ends at its k-th source even without parity: 6 frames at k = 3 make two groups.
  EXPECT_EQ(encoder.group_seq(), 2);
}

TEST(AudioRsFec, DecodesOnceWhenTheKthPacketArrivesAfterParity) {
  AudioRsfecEncoder encoder;
  encoder.SetParams(3, 2);
  const std::vector<AudioRsfecRecord> sent = RsfecEncodeAll(encoder, {30, 7, 12}, 3);
  ASSERT_EQ(sent.size(), 5u);

  {  // All k sources: never a decode, parity stored quietly.
    AudioRsfecDecoder decoder;
    // AddPacket is called directly because Decode does not show its result; the 5 header bytes are
    // cut off here by hand.
    for (int i : {0, 1, 2, 3, 4}) {
      const auto& p = sent[i].payload;
      EXPECT_FALSE(decoder.AddPacket(RsfecHeaderOf(p), std::span<const uint8_t>(p).subspan(5)))
          << i;
    }
  }
  AudioRsfecDecoder decoder;
  std::vector<AudioRsfecRecord> got;
  // A parity alone yields no record; it is kept until k packets of the group are there.
  decoder.Decode(sent[4].payload, got);
  EXPECT_TRUE(got.empty());
  decoder.Decode(sent[0].payload, got);
  EXPECT_EQ(got.size(), 1u);
  decoder.Decode(sent[2].payload, got);  // the k-th: decode, restoring 1
  ASSERT_EQ(got.size(), 3u);
  // A source is handed out before the decode it sets off, so 102 comes ahead of the restored 101.
  EXPECT_EQ(got[1].frame_seq, 102);
  ExpectRsfecFrame(got[2], RsfecFrame(7, 101, 1160));
  // Late and repeated packets of a decoded group are dropped.
  decoder.Decode(sent[1].payload, got);
  decoder.Decode(sent[3].payload, got);
  decoder.Decode(sent[0].payload, got);
  EXPECT_EQ(got.size(), 3u);
  // Frame 101 was rebuilt and its late packet dropped, so index 1 has no stored packet. Index 4
  // came in before the decode and is still held, without its 5 header bytes.
  EXPECT_FALSE(decoder.GetPacket(0, 1).has_value());
  ASSERT_TRUE(decoder.GetPacket(0, 4).has_value());
  EXPECT_EQ(decoder.GetPacket(0, 4)->size(), sent[4].payload.size() - 5);
}

TEST(AudioRsFec, DuplicateSourceIsDroppedBeforeTheGroupDecodes) {
  AudioRsfecEncoder encoder;
  encoder.SetParams(2, 1);
  const std::vector<AudioRsfecRecord> sent = RsfecEncodeAll(encoder, {9}, 2);
  AudioRsfecDecoder decoder;
  std::vector<AudioRsfecRecord> got;
  decoder.Decode(sent[0].payload, got);
  // If this repeat counted, the k = 2 group would look full with only one distinct packet in it,
  // too little to restore the other frame.
  decoder.Decode(sent[0].payload, got);
  EXPECT_EQ(got.size(), 1u);
  // The repeat did not count towards k.
  const auto& p = sent[0].payload;
  EXPECT_FALSE(decoder.AddPacket(RsfecHeaderOf(p), std::span<const uint8_t>(p).subspan(5)));
}

TEST(AudioRsFec, MalformedPayloadsAreLoggedAndYieldNothing) {
  // The first case is 5 + 7 = 12 bytes. In the "wrong length" lines the numbers are the 8 bytes
  // ahead of the audio, the length field, and the bytes present after the group header. The length
  // field counts those 8 bytes too, so 9 means one byte of audio and 8 an empty frame.
  const struct {
    const char* name;
    std::vector<uint8_t> payload;
    const char* line;
  } cases[] = {
      {"12 bytes", RsfecPayload(0, 1, 0, 0, {0, 1, 0, 9, 0, 0, 0}),
       "[che] audio RSFEC packet with length: 12, less than expected: 13"},
      {"empty frame", RsfecPayload(0, 1, 0, 0, {0, 1, 0, 8, 0, 0, 0, 0}),
       "[che] audio RSFEC wrong length: 8, 8, 8"},
      {"length 0", RsfecPayload(0, 1, 0, 0, {0, 1, 0, 0, 0, 0, 0, 0, 5}),
       "[che] audio RSFEC wrong length: 8, 0, 9"},
      {"length past the end", RsfecPayload(0, 1, 0, 0, {0, 1, 0, 10, 0, 0, 0, 0, 5}),
       "[che] audio RSFEC wrong length: 8, 10, 9"},
      {"k 0", RsfecPayload(0, 0, 1, 0, {0, 1, 0, 9, 0, 0, 0, 0, 5}), "bad group header"},
      {"n above 48", RsfecPayload(0, 40, 9, 0, {0, 1, 0, 9, 0, 0, 0, 0, 5}), "bad group header"},
      {"index 255", RsfecPayload(0, 2, 1, 255, {0, 1, 0, 9, 0, 0, 0, 0, 5}), "bad group header"},
      {"index n", RsfecPayload(0, 2, 1, 3, {0, 1, 0, 9, 0, 0, 0, 0, 5}), "bad group header"},
  };
  // The last four cases carry a well-formed body, 9 bytes with a length field of 9, so only the
  // group header can be the reason for refusal. With k 2 and m 1 the valid indexes are 0 to 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtcp_test::RtcpLogCapture log;
    AudioRsfecDecoder decoder;
    std::vector<AudioRsfecRecord> got;
    decoder.Decode(c.payload, got);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(log.Contains(c.line)) << (log.lines.empty() ? "" : log.lines.back());
  }
}

TEST(AudioRsFec, PacketDisagreeingWithItsGroupIsDropped) {
  AudioRsfecEncoder encoder;
  encoder.SetParams(2, 2);
  const std::vector<AudioRsfecRecord> sent = RsfecEncodeAll(encoder, {20}, 2);
  ASSERT_EQ(sent.size(), 4u);
  AudioRsfecDecoder decoder;
  std::vector<AudioRsfecRecord> got;
  // The first packet to arrive fixes the group at k = 2, m = 2; later headers are held against it.
  decoder.Decode(sent[2].payload, got);
  // A forged parity claiming m = 40: its index 41 would otherwise land on a
  // row the group does not have.
  std::vector<uint8_t> forged = sent[3].payload;
  // Taken alone this header is valid: 2 + 40 = 42 packets is within 48, and index 41 is below 42.
  // Only the comparison with the stored group can refuse it.
  forged[3] = 40;
  forged[4] = 41;
  rtcp_test::RtcpLogCapture log;
  decoder.Decode(forged, got);
  EXPECT_TRUE(log.Contains("group parameters changed"));
  EXPECT_FALSE(decoder.GetPacket(0, 41).has_value());
  // The forged packet has neither counted nor spoiled the group: parity 2 and source 1 make k = 2,
  // and frame 100 is restored.
  decoder.Decode(sent[1].payload, got);
  ASSERT_EQ(got.size(), 2u);
  ExpectRsfecFrame(got[1], RsfecFrame(20, 100, 1000));
}

TEST(AudioRsFec, OverlongParityFailsTheDecode) {
  rtcp_test::RtcpLogCapture log;
  AudioRsfecDecoder decoder;
  std::vector<AudioRsfecRecord> got;
  // With k = 1 a single parity is already enough to start the decode. Its 1401 bytes are one more
  // than the longest run the recovery test sends, 1392 + 8 = 1400.
  decoder.Decode(RsfecPayload(3, 1, 1, 1, std::vector<uint8_t>(1401, 0x55)), got);
  EXPECT_TRUE(log.Contains(
      "DecodeInternal: real_postion or sizeBytes is not expected, real_postion 254, length 1401"));
  EXPECT_TRUE(got.empty());
  // A source longer than the parity run fails too: only the source itself
  // comes out.
  std::vector<uint8_t> source(30, 9);
  // Bytes 2 and 3 are the length field. Setting it to 30, the full size, makes this a valid source
  // that comes out on arrival.
  source[2] = 0;
  source[3] = 30;
  decoder.Decode(RsfecPayload(4, 2, 1, 0, source), got);
  // This is the second packet of a k = 2 group, so a decode is tried, but 10 parity bytes cannot
  // cover a 30-byte source. The count stays at 1 and index 1 is never filled.
  decoder.Decode(RsfecPayload(4, 2, 1, 2, std::vector<uint8_t>(10, 1)), got);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_FALSE(decoder.GetPacket(4, 1).has_value());
}

TEST(AudioRsFec, The251stGroupEvictsTheOldest) {
  AudioRsfecDecoder decoder;
  std::vector<AudioRsfecRecord> got;
  for (int g = 0; g < 251; ++g) {
    // One source of a k = 2 group: the group stays incomplete, yet its frame is handed out at
    // once, which is why 251 records come out while only 250 groups are kept.
    decoder.Decode(RsfecPayload(static_cast<uint16_t>(g), 2, 1, 0, {0, 1, 0, 9, 0, 0, 0, 0, 5}),
                   got);
  }
  EXPECT_EQ(got.size(), 251u);
  EXPECT_EQ(decoder.group_count(), 250u);
  EXPECT_FALSE(decoder.GetPacket(0, 0).has_value());
  EXPECT_TRUE(decoder.GetPacket(1, 0).has_value());
  EXPECT_TRUE(decoder.GetPacket(250, 0).has_value());
}

// libfec's RS(255, 255 - m) with roots a^1..a^m, shortened to k data
// symbols: its first symbol is the highest power, so sources go in reversed
// and parities come out reversed.
TEST(AudioRsFec, ParityMatchesLibfecBitForBit) {
  std::mt19937 rng(1006);
  for (int trial = 0; trial < 40; ++trial) {
    const int n = std::uniform_int_distribution<int>(2, 48)(rng);
    // Stopping at n - 1 leaves at least one source, and n never passes the 48-packet limit, so
    // SetParams accepts each pair.
    const int m = std::uniform_int_distribution<int>(1, n - 1)(rng);
    const int k = n - m;
    SCOPED_TRACE(testing::Message() << "k " << k << " m " << m);
    AudioRsfecEncoder encoder;
    encoder.SetParams(k, m);
    std::vector<AudioRsfecRecord> out;
    for (int i = 0; i < k; ++i) {
      // Unequal lengths make the shorter sources end before the parity does, which brings the zero
      // fill below into play.
      AudioRsfecRecord r = RsfecFrame(std::uniform_int_distribution<size_t>(1, 64)(rng),
                                      static_cast<uint16_t>(i), rng());
      for (uint8_t& b : r.payload) b = static_cast<uint8_t>(rng());
      encoder.Encode(r, out);
    }
    ASSERT_EQ(out.size(), static_cast<size_t>(n));
    const size_t s = out[k].payload.size();
    // The last argument is the number of leading symbols left out. For k = 3, m = 2 it is 250, so
    // libfec reads 255 - 2 - 250 = 3 data symbols.
    void* rs = init_rs_char(8, 0x11d, 1, 1, m, 255 - k - m);
    ASSERT_NE(rs, nullptr);
    std::vector<uint8_t> data(k);
    std::vector<uint8_t> parity(m);
    // Each byte column is a codeword of its own. Columns start at 5 because the group header is
    // not covered by parity.
    for (size_t j = 5; j < s; ++j) {
      for (int i = 0; i < k; ++i) {
        const auto& src = out[i].payload;
        // A source counts as zeros past its end. For k = 3, source 0 goes to data[2] and source 2
        // to data[0].
        data[k - 1 - i] = j < src.size() ? src[j] : 0;
      }
      encode_rs_char(rs, data.data(), parity.data());
      for (int t = 0; t < m; ++t)
        ASSERT_EQ(out[k + t].payload[j], parity[m - 1 - t]) << "column " << j;
    }
    free_rs_char(rs);
  }
}

// Every choice of k of the k + m packets restores every source, with its
// frame number, timestamp and exact length: all choices for small groups,
// seeded samples of choices for large ones.
TEST(AudioRsFec, AnyKOfNRestoresEverySource) {
  std::mt19937 rng(20104);
  int decodes = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const int n = trial < 30 ? std::uniform_int_distribution<int>(2, 7)(rng)
                             : std::uniform_int_distribution<int>(8, 48)(rng);
    const int m = std::uniform_int_distribution<int>(1, n - 1)(rng);
    const int k = n - m;
    SCOPED_TRACE(testing::Message() << "k " << k << " m " << m);
    AudioRsfecEncoder encoder;
    encoder.SetParams(k, m);
    std::vector<AudioRsfecRecord> frames;
    std::vector<AudioRsfecRecord> sent;
    for (int i = 0; i < k; ++i) {
      // Every fifth trial opens with a 1392-byte frame, which with its 8 leading bytes gives a
      // 1400-byte run; the other sources are then much shorter.
      const size_t length =
          trial % 5 == 0 && i == 0 ? 1392 : std::uniform_int_distribution<size_t>(1, 300)(rng);
      // Frame numbers start at 65530 and wrap to 0 at the seventh frame, so larger groups also
      // cross the 16-bit limit.
      AudioRsfecRecord r = RsfecFrame(length, static_cast<uint16_t>(65530 + i), rng());
      for (uint8_t& b : r.payload) b = static_cast<uint8_t>(rng());
      frames.push_back(r);
      encoder.Encode(r, sent);
    }
    ASSERT_EQ(sent.size(), static_cast<size_t>(n));
    std::vector<std::vector<int>> choices;
    if (n <= 7) {
      // Bit i set means packet i arrives. Only masks with exactly k bits are kept: for n = 4, k =
      // 2 that is 6 of 16.
      for (unsigned mask = 0; mask < (1u << n); ++mask) {
        if (std::popcount(mask) != k) continue;
        std::vector<int> chosen;
        for (int i = 0; i < n; ++i) {
          if ((mask >> i) & 1u) chosen.push_back(i);
        }
        choices.push_back(chosen);
      }
    } else {
      std::vector<int> all(n);
      std::iota(all.begin(), all.end(), 0);
      for (int c = 0; c < 4; ++c) {
        std::shuffle(all.begin(), all.end(), rng);
        // The first k entries of a shuffled list are a random choice without repeats.
        choices.emplace_back(all.begin(), all.begin() + k);
      }
    }
    for (std::vector<int> chosen : choices) {
      // Arrival order is shuffled as well, so parities may come before sources and either kind may
      // be the packet that completes the group.
      std::shuffle(chosen.begin(), chosen.end(), rng);
      AudioRsfecDecoder decoder;
      std::vector<AudioRsfecRecord> got;
      for (int i : chosen) decoder.Decode(sent[i].payload, got);
      // Exactly k records: received sources come out on arrival and the missing ones from the
      // decode, none of them twice.
      ASSERT_EQ(got.size(), static_cast<size_t>(k));
      // Records come out in arrival order, restored ones later. Sorting by 16-bit distance from
      // 65530 keeps the order across the wrap: 65535 gives 5 and 0 gives 6.
      std::sort(got.begin(), got.end(), [](const AudioRsfecRecord& a, const AudioRsfecRecord& b) {
        return static_cast<uint16_t>(a.frame_seq - 65530) <
               static_cast<uint16_t>(b.frame_seq - 65530);
      });
      for (int i = 0; i < k; ++i) ExpectRsfecFrame(got[i], frames[i]);
      ++decodes;
    }
  }
  // Guards against loops that check nothing: the 30 large trials alone give 30 * 4 = 120 decodes.
  EXPECT_GT(decodes, 100);
}

}  // namespace
