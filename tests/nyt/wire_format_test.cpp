/*
 * Pins the wire format of packets and frames from both sides: exact bytes for what is written, and
 * parsing of those bytes, of cut or altered copies and of seeded random packets. Helpers build
 * slices, stream frames and packet bytes; a typical test builds a frame or packet, writes it,
 * parses the result and compares fields or rewritten bytes. Multi-byte fields are little-endian,
 * apart from the variable-length offset of control frames. Each frame starts with a 16-bit word
 * holding its length shifted left by five and its type in the low five bits, which is why tests
 * that resize a frame by hand also rewrite its first two bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/protocol/ack_frame.h"
#include "nyt/network/path_stats.h"
#include "nyt/protocol/congestion_feedback_frame.h"
#include "nyt/protocol/control_frames.h"
#include "nyt/protocol/crypto_handshake_message.h"
#include "nyt/protocol/data_packet.h"
#include "nyt/protocol/handshake_packet.h"
#include "nyt/protocol/stream_frame.h"
#include "nyt_log_capture.h"
#include "wire_test_support.h"

namespace zorva::nyt {
namespace {

using Bytes = std::vector<uint8_t>;

PacketNumber wirePn(uint32_t v) { return PacketNumber::FromWire(v); }

// Callers pass temporaries, as wireStream and the prefix loops do, so the block has to own its
// bytes once CreateFrom returns.
BufferSlice wireSlice(const Bytes& bytes) {
  return BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

Bytes wireFlatten(const BufferChain& chain) { return chain.Flatten(); }

// Works for any frame with a Write that takes a DataWriter. The 4096-byte scratch is cut to what
// was written, so the result's size is the frame's real length. A failed write is reported but
// does not stop the test, and the bytes written so far come back.
template <typename Frame>
Bytes wireWrite(const Frame& frame) {
  Bytes out(4096);
  DataWriter w(out.data(), out.size());
  EXPECT_TRUE(frame.Write(w));
  out.resize(w.length());
  return out;
}

// No flags, options or meta are set, so the frame takes 6 header bytes plus the payload: "pad"
// makes 9.
StreamFrame wireStream(uint16_t id, const std::string& payload) {
  StreamFrame f;
  f.stream_id = id;
  f.payload = BufferChain(wireSlice(Bytes(payload.begin(), payload.end())));
  return f;
}

// The zero asks for no headroom in front of the packet, so the first byte returned is the first
// header byte.
Bytes wirePacketBytes(DataPacket& packet) {
  BufferChain chain;
  EXPECT_TRUE(packet.Write(&chain, 0));
  return wireFlatten(chain);
}

// ---- golden bytes ------------------------------------------------------------------

TEST(NytWireFormat, PingAndCloseFrameBytes) {
  DataPacket packet(7, 1200);
  ASSERT_TRUE(packet.AddPingFrame());
  ASSERT_TRUE(packet.AddPingFrame());  // a second ping adds nothing
  // Eight header bytes and one two-byte ping. In the bytes below, 07 00 00 is the packet number,
  // the low half of the eighth byte is the frame count, and 0x0042 is length 2 shifted left by
  // five, plus type 2.
  EXPECT_EQ(packet.size(), 10u);
  const Bytes bytes = wirePacketBytes(packet);
  EXPECT_EQ(bytes, (Bytes{0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00}));

  CloseFrame close{0, 2, "x"};
  // 0x00E3 is 7 << 5 plus type 3; the two 16-bit fields and the one-byte text follow.
  EXPECT_EQ(wireWrite(close), (Bytes{0xE3, 0x00, 0x00, 0x00, 0x02, 0x00, 0x78}));
}

TEST(NytWireFormat, CompactAckIsFourteenBytes) {
  PacketNumberQueue set;
  ASSERT_TRUE(set.AddRange(wirePn(1), wirePn(5)));
  ASSERT_TRUE(set.AddRange(wirePn(10), wirePn(20)));
  ReceivedPacketTimes times;
  ASSERT_TRUE(times.Record(wirePn(19), 1000000));
  AckFrame ack;
  // The largest packet, 19, came in at 1000000 and the frame is built at 1003000, so the delay is
  // 3 ms. It is stored above the timestamp bit, which gives 3 << 1 = 0x06.
  ack.Build(times, 1003000, 1000000, set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), 1);
  ASSERT_TRUE(ack.is_compact());
  EXPECT_EQ(ack.SerializedLength(), 14u);
  // 0x01C0 is 14 << 5 with type 0, and 0x13 is the largest packet, 19. At the end, 0x0A counts the
  // ten packets 10..19, 0x01 says one more block follows, and 05 04 is a gap of five (5..9) and
  // then four packets (1..4).
  EXPECT_EQ(wireWrite(ack),
            (Bytes{0xC0, 0x01, 0x06, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x01, 0x05, 0x04}));
}

// Returns the (gap, length) pairs of a built ack, newest range first. The first gap is set to zero
// so that the tests don't depend on a value that never reaches the wire.
std::vector<std::pair<uint8_t, uint8_t>> wireBlocks(const PacketNumberQueue& set, int order) {
  AckFrame ack;
  ack.Build(ReceivedPacketTimes(), 0, 0, set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), order);
  auto blocks = ack.blocks();
  if (!blocks.empty()) blocks[0].first = 0;  // the first gap is not written
  return blocks;
}

TEST(NytWireFormat, LongRangesAndGapsSplitIntoByteBlocks) {
  PacketNumberQueue long_range;
  ASSERT_TRUE(long_range.AddRange(wirePn(1000), wirePn(1300)));
  using Blocks = std::vector<std::pair<uint8_t, uint8_t>>;
  // Gap and length are one byte each, so 300 packets need two blocks with a zero gap between them.
  // Order 1 fills from the top: 255 packets, then 45. Order 0 fills from the bottom, which leaves
  // the block of 45 on top, 1255..1299.
  EXPECT_EQ(wireBlocks(long_range, 1), (Blocks{{0, 255}, {0, 45}}));
  EXPECT_EQ(wireBlocks(long_range, 0), (Blocks{{0, 45}, {0, 255}}));

  PacketNumberQueue gapped;
  ASSERT_TRUE(gapped.AddRange(wirePn(100), wirePn(110)));
  ASSERT_TRUE(gapped.AddRange(wirePn(710), wirePn(712)));
  // The 600 missing packets 110..709 exceed one byte: two blocks of gap 255 and length 0 carry
  // 510, and the last gap is 90. Neither range needs splitting, so both orders agree.
  EXPECT_EQ(wireBlocks(gapped, 1), (Blocks{{0, 2}, {255, 0}, {255, 0}, {90, 10}}));
  EXPECT_EQ(wireBlocks(gapped, 0), (Blocks{{0, 2}, {255, 0}, {255, 0}, {90, 10}}));
}

TEST(NytWireFormat, FeedbackControlAndPathEventBytes) {
  CongestionFeedbackFrame empty;
  const Bytes feedback = wireWrite(empty);
  ASSERT_EQ(feedback.size(), 20u);
  // 0x0284 is 20 << 5 plus type 4.
  EXPECT_EQ(feedback[0] | feedback[1] << 8, 0x0284);

  Bytes entry_frame = feedback;
  entry_frame[0] = 0x04;
  entry_frame[1] = 0x03;  // length 24
  entry_frame[12] = 2;    // two entries
  for (uint8_t b : {0xFF, 0xFF, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00}) entry_frame.push_back(b);
  // The frame is now 28 bytes long: the 20 fixed bytes and two entries of four. 28 << 5 is 0x0380,
  // and with type 4 the two bytes are 0x84 and 0x03.
  entry_frame[0] = static_cast<uint8_t>((28 << 5) | 4);
  entry_frame[1] = static_cast<uint8_t>((28 << 5) >> 8);
  DataReader reader(entry_frame.data(), entry_frame.size());
  CongestionFeedbackFrame parsed;
  ASSERT_TRUE(parsed.Parse(reader));
  ASSERT_NE(parsed.entries.find(0xFFFF), nullptr);
  // An entry is a 16-bit stream id and a 16-bit rate in thousands, so the wire value 3 reads back
  // as 3000.
  EXPECT_EQ(parsed.entries.find(0xFFFF)->second, 3000);
  EXPECT_EQ(parsed.entries.find(7)->second, 0);
  PathStats peer;
  parsed.ApplyTo(peer);
  // The frame carries no loss or jitter figure, so the peer's optionals stay empty instead of
  // becoming zero. The entry of stream 0xFFFF supplies the padding rate.
  EXPECT_FALSE(peer.peer_loss_rate.has_value());
  EXPECT_FALSE(peer.peer_jitter.has_value());
  EXPECT_EQ(*peer.peer_padding_rate, 3000);

  // 0x0125 is 9 << 5 plus type 5. The offset has a variable length: 100 does not fit the six value
  // bits of a single byte, so 0x40 marks a two-byte form and 0x64 holds the value.
  EXPECT_EQ(wireWrite(ControlFrame(ControlFrame::kWindowUpdate, 0, 3, 100)),
            (Bytes{0x25, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x40, 0x64}));

  const PathEventFrame validate = PathEventFrame::Validate(uint8_t{1}, wirePn(5), std::nullopt, std::nullopt);
  EXPECT_EQ(wireWrite(validate).size(), 11u);
  // The absent optional fields are left out of the text altogether.
  EXPECT_EQ(validate.ToString(), "Validate, path_id=1, syn=5");

  HandshakePacket syn(0x123456, 0x0203, 0x7788);
  syn.SetSyn();
  BufferSlice out;
  ASSERT_TRUE(syn.Write(&out));
  EXPECT_EQ(Bytes(out.data(), out.data() + out.length()),
            (Bytes{0x00, 0x56, 0x34, 0x12, 0x03, 0x02, 0x01, 0x00, 0x88, 0x77, 0x00, 0x00}));
}

TEST(NytWireFormat, CryptoMessageBytesAndTagTexts) {
  CryptoHandshakeMessage message;
  message.SetTag(MakeTag('S', 'C', 'I', 'D'), std::string("\x01\x02", 2));
  message.SetTag(MakeTag('A', 'E', 'A', 'D'), std::string("AESG"));
  BufferSlice out;
  ASSERT_TRUE(message.Serialize(&out));
  // There is no entry count; each entry is a four-byte tag, a two-byte length and the value: 4 + 2
  // + 4 for AEAD and 4 + 2 + 2 for SCID. Entries go out in tag order, so AEAD comes first although
  // it was set second.
  EXPECT_EQ(out.length(), 18u);
  EXPECT_EQ(std::string(out.data(), out.data() + 4), "AEAD");
  EXPECT_EQ(message.ToString(), "AEAD:AESG, SCID:0102");
  BufferSlice again;
  ASSERT_TRUE(message.Serialize(&again));
  // Nothing changed since the first call, so the same block is handed out again.
  EXPECT_EQ(again.block(), out.block());

  // The tag's lowest byte comes first, and the 0xFF in last place prints as a space. A tag with no
  // printable form falls back to the hex of its bytes in the same order.
  EXPECT_EQ(CryptoHandshakeMessage::TagToString(0xFF545243), "CRT ");
  EXPECT_EQ(CryptoHandshakeMessage::TagToString(0x01020304), "04030201");
  EXPECT_EQ(CryptoHandshakeMessage::TagToString(0), "0");
  // A long binary value shows its first six bytes in hex, then its full length in parentheses.
  EXPECT_EQ(TagValueToString(std::string(10, '\xab')), "abababababab...(10)");

  CryptoHandshakeMessage parsed;
  EXPECT_FALSE(parsed.Parse(out.data(), 5));
  // The same tag twice is accepted and the later value replaces the earlier one.
  const Bytes twice = {'K', 'E', 'Y', 'S', 1, 0, 'a', 'K', 'E', 'Y', 'S', 3, 0, 'a', 'b', 'c'};
  CryptoHandshakeMessage repeated;
  ASSERT_TRUE(repeated.Parse(twice.data(), twice.size()));
  std::string_view value;
  ASSERT_TRUE(repeated.GetTag(MakeTag('K', 'E', 'Y', 'S'), &value));
  EXPECT_EQ(value, "abc");
  uint32_t u32;
  // The stored value has three bytes, so it can't be read as a 32-bit number.
  EXPECT_FALSE(repeated.GetTagUInt32(MakeTag('K', 'E', 'Y', 'S'), &u32));
  for (size_t n = 1; n < 18; ++n) {
    CryptoHandshakeMessage cut;
    EXPECT_EQ(cut.Parse(out.data(), n), n == 10) << n;  // only a whole first entry parses
  }
}

// ---- data packets --------------------------------------------------------------------

TEST(NytWireFormat, FrameCountRulesOfTheParser) {
  DataPacket packet(1, 1200);
  packet.SetConnectionPacketNumber(wirePn(9));
  ASSERT_TRUE(packet.AddCloseFrame({0, 1, "a"}));
  ASSERT_TRUE(packet.AddCloseFrame({0, 2, "b"}));
  ASSERT_TRUE(packet.AddCloseFrame({0, 3, "c"}));
  Bytes bytes = wirePacketBytes(packet);
  // The low half of byte 7 is the frame count; the high half is kept as it was. The parser reads
  // as many frames as the count says and accepts the bytes of the third frame left behind them.
  bytes[7] = (bytes[7] & 0xF0) | 2;  // count 2, three frames present
  DataPacket parsed;
  ASSERT_TRUE(parsed.Parse(wireSlice(bytes)));
  EXPECT_EQ(parsed.close_frames().size(), 2u);
  bytes[7] &= 0xF0;  // count 0
  DataPacket none;
  EXPECT_FALSE(none.Parse(wireSlice(bytes)));

  // Bit 0x02 of the first byte announces a connection id, and four bytes are too few for the
  // header that has to come with it.
  const Bytes cid_short = {0x03, 0, 0, 0};
  DataPacket with_cid;
  EXPECT_FALSE(with_cid.Parse(wireSlice(cid_short)));
}

TEST(NytWireFormat, OversizedStreamFrameOnlyEntersAnEmptyPacket) {
  testing::NytLogCapture log;
  DataPacket packet(1, 1200);
  ASSERT_TRUE(packet.AddStreamFrame(wireStream(3, std::string(1500, 'p'))));
  EXPECT_TRUE(log.Contains(1, "[NYT]Add StreamFrame size 1506, larger than max packet size: 1200"));
  // The ping makes the packet non-empty, so the same oversized frame that was accepted alone above
  // is refused here.
  DataPacket pinged(2, 1200);
  ASSERT_TRUE(pinged.AddPingFrame());
  EXPECT_FALSE(pinged.AddStreamFrame(wireStream(3, std::string(1500, 'p'))));
  // The length field has 11 bits: no frame beyond 2047 bytes, even alone.
  DataPacket huge(3, 1200);
  EXPECT_FALSE(huge.AddStreamFrame(wireStream(3, std::string(2042, 'p'))));
  // The refused frame, 6 + 2042 = 2048 bytes, must leave no trace in the packet.
  EXPECT_TRUE(huge.IsEmpty());
}

TEST(NytWireFormat, PacketTakesAtMostFifteenFrames) {
  DataPacket packet(1, 1200);
  ASSERT_TRUE(packet.AddPingFrame());
  // The ping counts as a frame, so 14 close frames reach 15, the largest value of the four-bit
  // count. After that a frame is refused however small it is.
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(packet.AddCloseFrame({0, 0, ""}));
  EXPECT_FALSE(packet.AddCloseFrame({0, 0, ""}));
  EXPECT_FALSE(packet.AddStreamFrame(wireStream(1, "x")));
  EXPECT_EQ(packet.FrameCount(), 15u);
  DataPacket parsed;
  ASSERT_TRUE(parsed.Parse(wireSlice(wirePacketBytes(packet))));
  EXPECT_EQ(parsed.close_frames().size(), 14u);
}

TEST(NytWireFormat, ParsedPayloadsShareTheDatagramBlock) {
  DataPacket packet(5, 1200);
  StreamFrame with_meta = wireStream(4, "hello");
  with_meta.flags = StreamFrame::kHasOptions | StreamFrame::kHasMeta | StreamFrame::kPush;
  with_meta.options = std::make_shared<const std::vector<uint8_t>>(Bytes{1, 2});
  with_meta.meta = std::make_shared<const std::vector<uint8_t>>(Bytes{9});
  ASSERT_TRUE(packet.AddStreamFrame(with_meta));
  // Stream frames with this id count as padding, header included: 6 + 3 = 9 bytes.
  ASSERT_TRUE(packet.AddStreamFrame(wireStream(StreamFrame::kPaddingStreamId, "pad")));
  EXPECT_EQ(packet.padding_bytes(), 9u);
  BufferChain chain;
  // Asks for 16 bytes of headroom, so the first slice begins at offset 16 of its block.
  ASSERT_TRUE(packet.Write(&chain, 16));
  // The payload slices went out as they were.
  EXPECT_EQ(chain.count(), 4u);
  EXPECT_EQ(chain.slice(0).begin(), 16u);
  const BufferSlice datagram = chain.Coalesce();
  DataPacket parsed;
  ASSERT_TRUE(parsed.Parse(datagram));
  ASSERT_EQ(parsed.stream_frames().size(), 2u);
  const StreamFrame& f = parsed.stream_frames()[0];
  // The parsed payload points into the datagram's own block, so it keeps using that memory instead
  // of a second buffer.
  EXPECT_EQ(f.payload.slice(0).block(), datagram.block());
  EXPECT_EQ(wireFlatten(f.payload), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(*f.options, (Bytes{1, 2}));
  EXPECT_EQ(*f.meta, (Bytes{9}));
  // The first frame is 16 bytes: 6 of header, 3 for the options with their length byte, 2 for the
  // meta with its own, and 5 of payload. With the 9-byte padding frame and the 8-byte packet
  // header that makes 33.
  EXPECT_EQ(parsed.ToString(),
            "pkt no: 5, STREAM: stream id: 4, push: 1, opt: 2, meta: 1, payload: 5, size: 16,"
            "stream id: 65535, push: 0, opt: 0, meta: 0, payload: 3, size: 9, ACK: 0, CLOSE: 0, "
            "CC: 0, CTL: 0, PATH: 0, PING: 0, PAD: 9, size: 33");
}

TEST(NytWireFormat, SealedPacketOpensToTheSameFrames) {
  // The packets get the address of this pair, so it is declared before them and outlives them.
  CrypterPair cipher{std::make_unique<testing::XorEncrypter>(0x5A),
                     std::make_unique<testing::XorDecrypter>(0x5A)};
  DataPacket packet(77, 1200, &cipher);
  packet.SetConnectionId(0x1122334455667788ull);
  packet.SetConnectionPacketNumber(wirePn(12));
  ASSERT_TRUE(packet.AddStreamFrame(wireStream(2, "secret")));
  ASSERT_TRUE(packet.AddControlFrame(ControlFrame(ControlFrame::kFinish, 0, 2, 99)));
  BufferChain chain;
  ASSERT_TRUE(packet.Write(&chain, 8));
  // Unlike the plain packet above, a sealed one comes out as a single slice.
  EXPECT_EQ(chain.count(), 1u);
  const Bytes sealed = wireFlatten(chain);
  // size() leaves out the four tag bytes that the encrypter appends, so a sender has to allow for
  // them on top of it.
  EXPECT_EQ(sealed.size(), packet.size() + 4u);
  EXPECT_EQ(std::string(sealed.end() - 4, sealed.end()), "TAG!");
  // The packet number given here is a placeholder; what counts is the cipher, which Parse needs to
  // open the payload.
  DataPacket opened(0, 1200, &cipher);
  ASSERT_TRUE(opened.Parse(wireSlice(sealed)));
  EXPECT_EQ(opened.connection_id(), 0x1122334455667788ull);
  EXPECT_EQ(opened.connection_packet_number(), wirePn(12));
  ASSERT_EQ(opened.stream_frames().size(), 1u);
  EXPECT_EQ(wireFlatten(opened.stream_frames()[0].payload), (Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
  EXPECT_EQ(opened.control_frames()[0].Offset(), 99u);
  Bytes tampered = sealed;
  tampered.back() ^= 1;
  DataPacket refused(0, 1200, &cipher);
  EXPECT_FALSE(refused.Parse(wireSlice(tampered)));
}

// A packet with every frame kind, as a sender assembles it.
DataPacket wireRandomPacket(std::mt19937& rng) {
  // At most ten frames go in: ping, ack, close, feedback, control, path event and up to four
  // streams. That stays below the limit of 15 frames and far below 1400 bytes, which is why the
  // results of the Add calls are not checked.
  DataPacket packet(rng() & 0xFFFFFF, 1400);
  packet.SetConnectionPacketNumber(wirePn(rng()));
  packet.SetPathNibble(static_cast<uint8_t>(rng()));
  if (rng() % 2) packet.SetConnectionId((uint64_t{rng()} << 32) | rng());
  if (rng() % 2) packet.AddPingFrame();
  PacketNumberQueue set;
  const uint32_t base = rng() & 0xFFFFFF;
  for (int i = 0; i < 20; ++i) set.Add(wirePn(base + rng() % 600));
  AckFrame ack;
  ack.Build(ReceivedPacketTimes(), 0, 0, set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), 1);
  // The buffer is exactly as long as SerializedLength says, so the write below fails if the frame
  // needs more than it claims.
  Bytes ack_bytes(ack.SerializedLength());
  DataWriter aw(ack_bytes.data(), ack_bytes.size());
  EXPECT_TRUE(ack.Write(aw));
  packet.AddAckBytes(ack_bytes.data(), ack_bytes.size());
  packet.AddCloseFrame({static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), "bye"});
  CongestionFeedbackFrame feedback;
  feedback.loss_percent = static_cast<uint8_t>(rng() % 101);
  // Rates travel in thousands, and a multiple of 1000 comes back unchanged.
  feedback.entries[static_cast<uint16_t>(rng())] = 5000;
  packet.AddCongestionFeedbackFrame(feedback);
  packet.AddControlFrame(ControlFrame(static_cast<uint8_t>(rng() % 3), 0, 1, rng()));
  packet.AddPathEventFrame(PathEventFrame::Abandon(static_cast<uint8_t>(rng()), 2, "gone"));
  const int streams = 1 + rng() % 4;
  for (int i = 0; i < streams; ++i) {
    packet.AddStreamFrame(wireStream(static_cast<uint16_t>(rng()), std::string(rng() % 100, 'q')));
  }
  return packet;
}

TEST(NytWireFormat, SeededRandomPacketsRoundTrip) {
  // The fixed seed makes each run produce the same packets, so a reported round number is enough
  // to find a failing one again.
  std::mt19937 rng(2024);
  for (int round = 0; round < 200; ++round) {
    DataPacket packet = wireRandomPacket(rng);
    const Bytes bytes = wirePacketBytes(packet);
    // The running size kept while frames were added must match the bytes really written.
    ASSERT_EQ(bytes.size(), packet.size());
    DataPacket parsed;
    ASSERT_TRUE(parsed.Parse(wireSlice(bytes))) << round;
    EXPECT_EQ(parsed.FrameCount(), packet.FrameCount());
    EXPECT_EQ(parsed.size(), packet.size());
    // Parsed frames written again give the same datagram.
    EXPECT_EQ(wirePacketBytes(parsed), bytes) << round;
    size_t end = 0;
    // Walks the frames by their length fields and reports where the last one ends, which has to be
    // the end of the datagram.
    ASSERT_TRUE(DataPacket::CheckFrameLengths(bytes.data(), bytes.size(), &end));
    EXPECT_EQ(end, bytes.size());
    // No strict prefix parses.
    for (size_t n = 0; n < bytes.size(); n += 1 + n / 16) {
      // The step 1 + n / 16 tries each length below 16, where the header lies, then every second
      // one up to 32, and grows sparser from there.
      DataPacket cut;
      EXPECT_FALSE(cut.Parse(wireSlice(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n))))) << n;
    }
  }
}

TEST(NytWireFormat, GoldenFramesRefuseEveryStrictPrefix) {
  PacketNumberQueue set;
  ASSERT_TRUE(set.AddRange(wirePn(1), wirePn(5)));
  ASSERT_TRUE(set.AddRange(wirePn(10), wirePn(20)));
  AckFrame ack;
  ack.Build(ReceivedPacketTimes(), 0, 0, set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), 1);
  const std::vector<Bytes> ack_frames = {wireWrite(ack)};
  for (const Bytes& frame : ack_frames) {
    for (size_t n = 0; n < frame.size(); ++n) {
      // The reader covers the first n bytes, so the length in the frame's head, once readable,
      // promises more than there is.
      DataReader r(frame.data(), n);
      AckFrame cut;
      EXPECT_FALSE(cut.Parse(r)) << n;
    }
  }
  const Bytes control = wireWrite(ControlFrame(ControlFrame::kWindowUpdate, 0, 3, 100));
  const Bytes event = wireWrite(PathEventFrame::Validate(uint8_t{1}, wirePn(5), wirePn(6), std::string("d")));
  const Bytes close = wireWrite(CloseFrame{0, 2, "x"});
  for (size_t n = 0; n < control.size(); ++n) {
    DataReader r(control.data(), n);
    ControlFrame cut;
    EXPECT_FALSE(cut.Parse(r)) << n;
  }
  for (size_t n = 0; n < event.size(); ++n) {
    DataReader r(event.data(), n);
    PathEventFrame cut;
    EXPECT_FALSE(cut.Parse(r)) << n;
  }
  for (size_t n = 0; n < close.size(); ++n) {
    DataReader r(close.data(), n);
    CloseFrame cut;
    EXPECT_FALSE(cut.Parse(r)) << n;
  }
  Bytes bad_kind = control;
  // Byte 2 is the kind of a control frame, and 4 is not an accepted kind.
  bad_kind[2] = 4;
  DataReader r(bad_kind.data(), bad_kind.size());
  ControlFrame refused;
  EXPECT_FALSE(refused.Parse(r));
  // Adds one byte and raises the length to match, so the head is consistent and the refusal comes
  // from the byte left over inside the frame. longer >> 3 is the high byte of longer << 5.
  Bytes long_event = event;
  long_event.push_back(0);
  const uint32_t longer = static_cast<uint32_t>(long_event.size());
  long_event[0] = static_cast<uint8_t>((longer << 5) | 6);
  long_event[1] = static_cast<uint8_t>(longer >> 3);
  DataReader er(long_event.data(), long_event.size());
  PathEventFrame extra;
  EXPECT_FALSE(extra.Parse(er));
}

TEST(NytWireFormat, StreamFrameLengthRule) {
  StreamFrame empty;
  EXPECT_EQ(empty.GetLength(), 6u);
  StreamFrame full = wireStream(1, std::string(1000, 'x'));
  full.flags = StreamFrame::kHasOptions | StreamFrame::kHasMeta | StreamFrame::kMeta16;
  full.meta = std::make_shared<const std::vector<uint8_t>>(Bytes(300, 1));
  full.options = std::make_shared<const std::vector<uint8_t>>(Bytes(10, 2));
  // Header 6, meta 300 with a length of two bytes because of kMeta16, options 10 with a length of
  // one byte, payload 1000: 1319 in all.
  EXPECT_EQ(full.GetLength(), 6u + 301 + 1 + 11 + 1000);
  // A 300-byte meta block needs the two-byte length.
  full.flags &= static_cast<uint16_t>(~StreamFrame::kMeta16);
  // The buffer is larger than the whole frame, so the failure below can't come from a lack of
  // room.
  Bytes out(2000);
  DataWriter w(out.data(), out.size());
  EXPECT_FALSE(full.WriteHeader(w));
}

TEST(NytWireFormat, PendingFramesDispatchByType) {
  DataPacket packet(1, 1200);
  ASSERT_TRUE(packet.AddFrame(PendingPing{}));
  ASSERT_TRUE(packet.AddFrame(CloseFrame{0, 1, "z"}));
  ASSERT_TRUE(packet.AddFrame(ControlFrame(ControlFrame::kBlocked, 0, 4, 7)));
  ASSERT_TRUE(packet.AddFrame(wireStream(4, "abc")));
  // A refused frame is not counted: four frames stay in the packet.
  EXPECT_FALSE(packet.AddFrame(PendingAckBytes{}));  // empty ack bytes
  EXPECT_EQ(packet.FrameCount(), 4u);
  EXPECT_TRUE(packet.has_ping());
  EXPECT_EQ(packet.stream_frames().size(), 1u);
}

TEST(NytWireFormat, FeedbackFrameFromTheSendersFigures) {
  // The figures are chosen to show the rounding: a loss of 0.257 becomes 25 percent and 2500999
  // bit/s becomes 2500 kbit/s, both cut off and not rounded up. Jitter is not set and goes out as
  // -1.
  FeedbackSource source;
  source.loss_rate = 0.257f;
  source.bandwidth_estimate = Bandwidth::FromBitsPerSecond(2500999);
  source.sent_rate = Bandwidth::FromKBitsPerSecond(800);
  source.pending_stream_bytes = 5000;
  source.pacing_rate = Bandwidth::FromKBitsPerSecond(1000);
  source.stream_rates[CongestionFeedbackFrame::kPaddingStream] = 64000;
  source.stream_rates[3] = 700000;
  PacketTimeQueue stamps(-1);
  stamps.Emplace(wirePn(40), 1000000);
  stamps.Emplace(wirePn(42), 1010000);
  const CongestionFeedbackFrame frame = CongestionFeedbackFrame::Create(source, 1234, stamps);
  EXPECT_EQ(frame.loss_percent, 25);
  EXPECT_EQ(frame.bandwidth_kbps, 2500);
  EXPECT_EQ(frame.jitter_ms, -1);
  // 5000 bytes are 40000 bits, which take 40 ms at the pacing rate.
  EXPECT_EQ(frame.queue_time_ms, 40u);  // 5000 bytes at 1 Mbit/s
  const Bytes bytes = wireWrite(frame);
  EXPECT_EQ(bytes.size(), frame.Length());
  DataReader r(bytes.data(), bytes.size());
  CongestionFeedbackFrame parsed;
  ASSERT_TRUE(parsed.Parse(r));
  EXPECT_EQ(parsed.entries.find(3)->second, 700000);
  // Receive times survive the trip at full value, 10 ms apart as they were recorded.
  ASSERT_NE(parsed.timestamps().Get(wirePn(40)), nullptr);
  EXPECT_EQ(*parsed.timestamps().Get(wirePn(40)), 1000000);
  EXPECT_EQ(*parsed.timestamps().Get(wirePn(42)), 1010000);
  PathStats peer;
  parsed.ApplyTo(peer);
  // The peer sees the whole percent sent, 25, and not the 0.257 it was cut from.
  EXPECT_FLOAT_EQ(*peer.peer_loss_rate, 0.25f);
  EXPECT_EQ(*peer.peer_padding_rate, 64000);
  EXPECT_EQ(*peer.peer_queue_ms, 40u);
  // Every strict prefix is refused, and a count beyond the frame's own
  // bytes cannot reach into what follows it.
  for (size_t n = 0; n < bytes.size(); ++n) {
    DataReader cut(bytes.data(), n);
    CongestionFeedbackFrame refused;
    EXPECT_FALSE(refused.Parse(cut)) << n;
  }
  const Bytes plain = wireWrite(CongestionFeedbackFrame::Create(source, 1234, PacketTimeQueue(-1)));
  // Without timestamps the frame is 20 fixed bytes and two four-byte rate entries.
  ASSERT_EQ(plain.size(), 28u);
  Bytes overrun = plain;
  overrun[12] = 3;  // three entries claimed, two inside the frame
  // With these four bytes the reader does hold enough for a third entry, so the parser has to keep
  // to the frame's own length of 28 to refuse it.
  overrun.insert(overrun.end(), {0x42, 0x00, 0x42, 0x00});  // the next frame's bytes
  DataReader over(overrun.data(), overrun.size());
  CongestionFeedbackFrame clipped;
  EXPECT_FALSE(clipped.Parse(over));
}

// ---- ack builder -----------------------------------------------------------------------

TEST(NytWireFormat, AckBuilderOrderOneKeepsTheNewest) {
  PacketNumberQueue set;
  for (uint32_t i = 0; i < 300; ++i) set.Add(wirePn(1000 + 2 * i));  // 300 single packets
  AckFrame ack;
  ack.Build(ReceivedPacketTimes(), 0, 0, set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), 1);
  // The count of further blocks is one byte, so a frame holds the first block and 255 more. Of the
  // 300 single packets the 44 oldest are left out, and the range kept runs from 1088 to 1598.
  EXPECT_EQ(ack.blocks().size(), 256u);
  EXPECT_EQ(ack.packets().Max(), wirePn(1598));
  EXPECT_EQ(ack.packets().NumIntervals(), 256u);
  const Bytes bytes = wireWrite(ack);
  EXPECT_EQ(bytes.size(), ack.SerializedLength());
  DataReader r(bytes.data(), bytes.size());
  AckFrame parsed;
  ASSERT_TRUE(parsed.Parse(r));
  EXPECT_EQ(parsed.packets().NumIntervals(), 256u);
  EXPECT_EQ(parsed.packets().Min(), ack.packets().Min());
  EXPECT_EQ(parsed.packets().Max(), wirePn(1598));
}

TEST(NytWireFormat, AckBuilderOrderZeroLoopCoversEverything) {
  PacketNumberQueue set;
  // The numbers start 512 below 2^24, where packet numbers start over: the first 256 lie before
  // the wrap and the other 344 after it.
  for (uint32_t i = 0; i < 600; ++i) set.Add(wirePn(0xFFFE00 + 2 * i));  // across the wrap
  PacketNumberQueue covered;
  PacketNumber lower;
  int frames = 0;
  while (true) {
    AckFrame ack;
    // Order 0 takes the oldest packets from the lower bound upwards; the unset bound of the first
    // round starts at the beginning of the set. Each later round starts just above the last
    // frame's highest packet, until a frame comes out empty.
    ack.Build(ReceivedPacketTimes(), 0, 0, set, PacketTimeQueue(-1), lower, PacketNumber(), 0);
    if (ack.Empty()) break;
    ++frames;
    const Bytes bytes = wireWrite(ack);
    ASSERT_EQ(bytes.size(), ack.SerializedLength());
    DataReader r(bytes.data(), bytes.size());
    AckFrame parsed;
    ASSERT_TRUE(parsed.Parse(r));
    // Each frame decodes to exactly the set it claims.
    ASSERT_EQ(parsed.packets().NumIntervals(), ack.packets().NumIntervals());
    for (size_t i = 0; i < ack.packets().NumIntervals(); ++i) {
      EXPECT_EQ(parsed.packets().Interval(i), ack.packets().Interval(i));
      const PacketNumberInterval& iv = ack.packets().Interval(i);
      // Compares with != because the numbers wrap; the end of an interval is exclusive.
      for (PacketNumber n = iv.start; n != iv.end; n = n.Next()) covered.Add(n);
    }
    lower = ack.packets().Max().Next();
    // Ends the test if a frame ever fails to move the lower bound, which would otherwise loop
    // forever.
    ASSERT_LT(frames, 10);
  }
  // 600 single packets at 256 per frame: 256, 256 and 88.
  EXPECT_EQ(frames, 3);
  ASSERT_EQ(covered.NumIntervals(), set.NumIntervals());
  for (size_t i = 0; i < set.NumIntervals(); ++i) EXPECT_EQ(covered.Interval(i), set.Interval(i));
}

TEST(NytWireFormat, AckDelaysAndTimestampDeltas) {
  testing::NytLogCapture log;
  PacketNumberQueue set;
  ASSERT_TRUE(set.AddRange(wirePn(10), wirePn(13)));
  ReceivedPacketTimes times;
  PacketTimeQueue stamps(-1);
  const int64_t received[] = {1000000, 1150000, 1200000};  // 10 is 200 ms before the largest
  for (uint32_t n = 10; n < 13; ++n) {
    ASSERT_TRUE(times.Record(wirePn(n), received[n - 10]));
    ASSERT_TRUE(stamps.Emplace(wirePn(n), received[n - 10]));
  }
  // The delay is cut to whole milliseconds: 126999 gives 126. From 127 ms on it no longer fits and
  // reads back as -1, meaning no delay is known.
  for (int64_t after : {126999, 127000, 500000}) {
    AckFrame ack;
    ack.Build(times, 1200000 + after, 0, set, stamps, PacketNumber(), PacketNumber(), 1);
    const Bytes bytes = wireWrite(ack);
    DataReader r(bytes.data(), bytes.size());
    AckFrame parsed;
    ASSERT_TRUE(parsed.Parse(r));
    EXPECT_EQ(parsed.ack_delay().ToMicroseconds(), after < 127000 ? int64_t{126000} : int64_t{-1}) << after;
    ASSERT_NE(parsed.timestamps().Get(wirePn(11)), nullptr);
    EXPECT_EQ(*parsed.timestamps().Get(wirePn(11)), 1150000);
    // Packet 10 still has an entry although its time could not be sent, so a missing time (-1)
    // differs from a packet that was not acknowledged (null).
    ASSERT_NE(parsed.timestamps().Get(wirePn(10)), nullptr);
    EXPECT_EQ(*parsed.timestamps().Get(wirePn(10)), -1);  // 200 ms: no time
    EXPECT_EQ(*parsed.timestamps().Get(wirePn(12)), 1200000);
  }
  EXPECT_FALSE(log.lines().empty());

  // Block form: a packet too far above the oldest timestamp for a one-byte
  // distance is left out of the frame.
  PacketNumberQueue wide = set;
  wide.Add(wirePn(400));
  AckFrame ack;
  ack.Build(times, 1300000, 0, wide, stamps, PacketNumber(), PacketNumber(), 1);
  EXPECT_FALSE(ack.is_compact());
  // 400 lies 390 above packet 10, more than a byte can hold, so the frame's largest packet is 12
  // again. The delay below is measured from 12 as well: 1300000 - 1200000.
  EXPECT_EQ(ack.packets().Max(), wirePn(12));
  const Bytes bytes = wireWrite(ack);
  EXPECT_EQ(bytes.size(), ack.SerializedLength());
  DataReader r(bytes.data(), bytes.size());
  AckFrame parsed;
  ASSERT_TRUE(parsed.Parse(r));
  // Packets 12 and 11 go out with a time; packet 10 is 200 ms older than the largest and gets
  // none.
  EXPECT_EQ(parsed.timestamp_count(), 2u);
  EXPECT_EQ(*parsed.timestamps().Get(wirePn(11)), 1150000);
  EXPECT_EQ(parsed.ack_delay().ToMicroseconds(), 100000);
}

// Acknowledgement ranges repeat until the peer hears they arrived and reach
// far below the packets a timestamp pair can name (255 under the largest):
// a parsed frame keeps time entries only for those, and writes back the
// same bytes.
TEST(NytWireFormat, ParsedAckKeepsTimeEntriesOnlyWhereAPairCanReach) {
  PacketNumberQueue set;
  ASSERT_TRUE(set.AddRange(wirePn(1), wirePn(1001)));
  ReceivedPacketTimes times;
  PacketTimeQueue stamps(-1);
  for (uint32_t n = 990; n <= 1000; ++n) {
    // One packet each millisecond, so packet 990 is 10 ms older than the largest and all eleven
    // times fit into the frame.
    ASSERT_TRUE(times.Record(wirePn(n), 2000000 + 1000 * int64_t{n}));
    ASSERT_TRUE(stamps.Emplace(wirePn(n), 2000000 + 1000 * int64_t{n}));
  }
  AckFrame ack;
  ack.Build(times, 3100000, 0, set, stamps, PacketNumber(), PacketNumber(), 1);
  ASSERT_EQ(ack.packets().Min(), wirePn(1));
  const Bytes bytes = wireWrite(ack);
  DataReader r(bytes.data(), bytes.size());
  AckFrame parsed;
  ASSERT_TRUE(parsed.Parse(r));
  EXPECT_EQ(parsed.packets().Min(), wirePn(1));
  EXPECT_EQ(parsed.packets().Max(), wirePn(1000));
  // 745 to 1000 are 256 numbers; the acknowledged packets below them have no entry, which is why
  // 700 gives null.
  EXPECT_LE(parsed.timestamps().EntryCount(), 256u);
  EXPECT_EQ(parsed.timestamps().Get(wirePn(700)), nullptr);
  ASSERT_NE(parsed.timestamps().Get(wirePn(745)), nullptr);  // the lowest a pair can name
  EXPECT_EQ(*parsed.timestamps().Get(wirePn(745)), -1);
  for (uint32_t n = 990; n <= 1000; ++n) {
    ASSERT_NE(parsed.timestamps().Get(wirePn(n)), nullptr) << n;
    EXPECT_EQ(*parsed.timestamps().Get(wirePn(n)), 2000000 + 1000 * int64_t{n}) << n;
  }
  EXPECT_EQ(wireWrite(parsed), bytes);
}

// A peer's frame may name in its timestamp pairs a packet that none of its
// ranges acknowledges: the pair is not kept, and the frame written back
// announces only the pairs it carries, so it parses again.
TEST(NytWireFormat, AckPairNamingAnUnacknowledgedPacketWritesBackParseable) {
  testing::NytLogCapture log;
  const Bytes frame = {0xe0, 0x01, 0x13, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00};
  DataReader r(frame.data(), frame.size());
  AckFrame parsed;
  ASSERT_TRUE(parsed.Parse(r));
  // The length is still the 15 bytes received, while the write below makes 12: the count byte and
  // the two-byte pair drop out. For such a frame it is an upper bound, not the exact size.
  EXPECT_EQ(parsed.SerializedLength(), frame.size());
  const Bytes again = wireWrite(parsed);
  ASSERT_EQ(again.size(), 12u);
  // The lowest bit of the third byte announces timestamps. If it stayed set with no pair behind
  // it, the parser would look for a count that is not there.
  EXPECT_EQ(again[2] & 1, 0) << "no pair goes out, so no timestamp bit";
  DataReader r2(again.data(), again.size());
  AckFrame reparsed;
  ASSERT_TRUE(reparsed.Parse(r2));
  EXPECT_EQ(reparsed.timestamp_count(), 0u);
  ASSERT_EQ(reparsed.packets().NumIntervals(), parsed.packets().NumIntervals());
  EXPECT_TRUE(reparsed.packets().Interval(0) == parsed.packets().Interval(0));

  // The same frame inside a datagram.
  const Bytes datagram = {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xe0, 0x01, 0x57, 0x06,
                          0x13, 0x26, 0x00, 0x01, 0xc0, 0x03, 0x01, 0x00, 0x01, 0x07, 0x00};
  // The datagram is the 8-byte packet header with a frame count of 1, followed by a 15-byte ack
  // frame.
  DataPacket packet;
  ASSERT_TRUE(packet.Parse(wireSlice(datagram)));
  const Bytes written = wirePacketBytes(packet);
  DataPacket second;
  EXPECT_TRUE(second.Parse(wireSlice(written))) << "written as " << written.size() << " bytes";
  EXPECT_EQ(second.ack_frames().size(), packet.ack_frames().size());
}

// ---- handshake packet -------------------------------------------------------------------

TEST(NytWireFormat, HandshakePacketCachesItsBufferUntilAChange) {
  HandshakePacket packet(4660, 0, 17);
  packet.SetSyn();
  packet.SetAck();
  EXPECT_EQ(packet.ToString(), "4660|syn|ack:17, early data: 0, tags: ");
  // An empty value is accepted but does not set the flag, so nothing is announced for it in the
  // header.
  ASSERT_TRUE(packet.SetTransportParams(""));
  EXPECT_EQ(packet.flags() & HandshakePacket::kTransportParams, 0);
  BufferSlice first;
  BufferSlice second;
  ASSERT_TRUE(packet.Write(&first));
  ASSERT_TRUE(packet.Write(&second));
  EXPECT_EQ(first.block(), second.block());
  // A change to the flags drops the cached buffer, so the next write builds a new block. The slice
  // handed out earlier keeps the old one.
  packet.SetRst();
  BufferSlice third;
  ASSERT_TRUE(packet.Write(&third));
  EXPECT_NE(third.block(), first.block());

  HandshakePacket full(9, 3, 4);
  full.SetConnectionId(77);
  ASSERT_TRUE(full.SetTransportParams("tp"));
  ASSERT_TRUE(full.SetEarlyData("early"));
  ASSERT_TRUE(full.SetTag(MakeTag('P', 'E', 'I', 'D'), std::string("\x01\x02\x03\x04", 4)));
  ASSERT_TRUE(full.SetTag(MakeTag('A', 'E', 'A', 'D'), "AESG"));
  BufferSlice bytes;
  ASSERT_TRUE(full.Write(&bytes));
  EXPECT_EQ(bytes.length(), full.SerializedLength());
  HandshakePacket parsed;
  ASSERT_TRUE(parsed.Parse(bytes));
  EXPECT_TRUE(parsed.SameAs(full));
  // Tags print in tag order, so AEAD comes before PEID although it was set later. The third
  // constructor argument, 4, is not shown because the ack flag is not set, and early data shows
  // its length.
  EXPECT_EQ(parsed.ToString(), "9, early data: 5, tags: AEAD:AESG, PEID:01020304, CID: 77");
  for (size_t n = 0; n < bytes.length(); ++n) {
    HandshakePacket cut;
    EXPECT_FALSE(cut.Parse(bytes.Sub(0, static_cast<uint32_t>(n)))) << n;
  }
  // A handshake packet must be used up to its last byte, unlike a data packet, which accepts bytes
  // behind its counted frames.
  Bytes trailing(bytes.data(), bytes.data() + bytes.length());
  trailing.push_back(0);
  HandshakePacket extra;
  EXPECT_FALSE(extra.Parse(wireSlice(trailing)));

  // Count 2, the same tag twice: the last value stays.
  const Bytes repeated = {0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 2,
                          'T', 'A', 'G', 'X', 1, 0, 'a', 'T', 'A', 'G', 'X', 1, 0, 'b'};
  // Byte 6 with 0x20 announces tags, and the count comes right after the 12-byte header. Each
  // entry takes seven bytes: four of tag, two of length, one of value.
  HandshakePacket twice;
  ASSERT_TRUE(twice.Parse(wireSlice(repeated)));
  std::string_view value;
  ASSERT_TRUE(twice.GetTag(MakeTag('T', 'A', 'G', 'X'), &value));
  EXPECT_EQ(value, "b");
  // 13 bytes of header and count plus the first entry make 20, so the second of the two promised
  // entries is missing.
  Bytes one_entry(repeated.begin(), repeated.begin() + 20);
  HandshakePacket missing;
  EXPECT_FALSE(missing.Parse(wireSlice(one_entry)));
}

}  // namespace
}  // namespace zorva::nyt
