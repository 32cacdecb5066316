/*
 * Creates serializers by kind number and checks the exact bytes they write and the fields they
 * read back. Serialize turns an application frame into its wire form, Deserialize goes the other
 * way, and the Read calls pick the sequence, total length or frame information out of wire bytes.
 * Kind 0 keeps running state between calls, so the order of its Serialize calls decides the
 * expected headers. The other kinds are fed hand-built frames whose header fields sit at fixed
 * byte positions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nyt/media/media_frame_serializer.h"

namespace zorva::nyt {
namespace {

using Bytes = std::vector<uint8_t>;

// The result has exactly one slice, which lets tests pass slice(0) to the calls that read a single
// slice.
BufferChain serializerChain(const Bytes& bytes) {
  return BufferChain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()))));
}

TEST(NytWireFormat, SequenceSerializerNumbersAndWraps) {
  auto s = CreateMediaFrameSerializer(0, 1, false, 0, 0, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->SequenceLimit(), 65535u);
  EXPECT_EQ(s->MaxHeaderSize(), 10u);
  // Runs past 65535 so that the 16-bit sequence wraps: call 65536 must yield 0 and the last one,
  // 65539, yields 3.
  for (uint32_t expected = 0; expected < 65540; ++expected) {
    BufferChain out;
    uint32_t sequence = 99;
    ASSERT_TRUE(s->SerializeWithSequence(serializerChain({7}), &out, &sequence));
    ASSERT_EQ(sequence, expected & 0xFFFF);
    // Reading back is checked on both sides of the wrap, where the header goes from 65535 to 0.
    if (expected == 65535 || expected == 65536) {
      uint32_t read;
      ASSERT_TRUE(s->ReadSequence(out, &read));
      EXPECT_EQ(read, expected & 0xFFFF);
    }
  }
}

TEST(NytWireFormat, SequenceSerializerWithTotalHeader) {
  auto s = CreateMediaFrameSerializer(0, 2, true, 0, 0, 0);
  BufferChain first;
  ASSERT_TRUE(s->Serialize(serializerChain(Bytes(100, 'a')), &first));
  BufferChain second;
  ASSERT_TRUE(s->Serialize(serializerChain({'z'}), &second));
  const Bytes bytes = second.Flatten();
  // Four little-endian bytes hold sequence 1, then a two-byte total: 0x4064 less the 0x4000 length
  // mark leaves 0x64, or 100. That counts the payload sent before this frame, not its own single
  // byte.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{0x01, 0x00, 0x00, 0x00, 0x40, 0x64}));
  uint64_t total = 0;
  const BufferSlice flat = second.Coalesce();
  ASSERT_TRUE(s->ReadTotalLength(flat, &total));
  EXPECT_EQ(total, 100u);
  BufferChain back;
  ASSERT_TRUE(s->Deserialize(second, &back));
  EXPECT_EQ(back.Flatten(), (Bytes{'z'}));
  // A header alone, or a cut counter, does not deserialize.
  EXPECT_FALSE(s->Deserialize(serializerChain({1, 0, 0, 0, 0x40, 0x64}), &back));
  EXPECT_FALSE(s->Deserialize(serializerChain({1, 0, 0}), &back));
}

TEST(NytWireFormat, SequenceSerializerWritesIntoFreeHeadroom) {
  auto s = CreateMediaFrameSerializer(0, 1, false, 0, 0, 0);
  BufferBlock* block = BufferBlock::CreateFrom("..payload", 9);
  BufferChain frame;
  // The slice covers offsets 2 up to 9, so the two dots in front are free room of just the size of
  // the two-byte header.
  ASSERT_TRUE(frame.PushBack(BufferSlice(block, 2, 9)));
  BufferChain out;
  ASSERT_TRUE(s->Serialize(std::move(frame), &out));
  ASSERT_EQ(out.count(), 1u);
  EXPECT_EQ(out.slice(0).block(), block);  // no new block, no payload copy
  EXPECT_EQ(out.Flatten(), (Bytes{0, 0, 'p', 'a', 'y', 'l', 'o', 'a', 'd'}));

  // A shared block keeps its bytes: the header goes into a new block.
  BufferChain shared = serializerChain({'x'});
  BufferChain keep = shared;
  BufferChain out2;
  ASSERT_TRUE(s->Serialize(shared, &out2));
  EXPECT_EQ(out2.count(), 2u);
  EXPECT_EQ(out2.slice(1).block(), keep.slice(0).block());
  // The sequence is 1 because the frame serialized above already took 0.
  EXPECT_EQ(out2.Flatten(), (Bytes{1, 0, 'x'}));
}

TEST(NytWireFormat, FixedHeaderSerializers) {
  auto kind1 = CreateMediaFrameSerializer(1, 0, false, 0x11223344, 0x55667788, 0);
  BufferChain out;
  // Kind 1 drops a 14-byte application header and refuses 24 bytes; 25 is accepted and leaves 25 -
  // 14 = 11.
  EXPECT_FALSE(kind1->Serialize(serializerChain(Bytes(24, 1)), &out));
  ASSERT_TRUE(kind1->Serialize(serializerChain(Bytes(25, 1)), &out));
  EXPECT_EQ(out.total_length(), 11u);
  BufferChain media;
  ASSERT_TRUE(kind1->Deserialize(out, &media));
  const Bytes header = media.Flatten();
  // Deserialize rebuilds the dropped header in little-endian order: the full length 25 (11 + 14)
  // appears twice, and the two ids given to the factory fill the last eight bytes.
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 14),
            (Bytes{25, 0, 1, 0, 25, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));

  auto kind2 = CreateMediaFrameSerializer(2, 0, false, 1, 2, 3);
  // The sequence 5 sits in bytes 1 and 2, low byte first. Expanding adds 22 bytes (14 to 36), and
  // serializing must remove precisely those.
  const Bytes frame = {0x02, 0x05, 0x00, 0x09, 0x00, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  BufferChain expanded;
  ASSERT_TRUE(kind2->Deserialize(serializerChain(frame), &expanded));
  EXPECT_EQ(expanded.total_length(), 36u);
  uint32_t sequence = 0;
  ASSERT_TRUE(kind2->ReadSequence(serializerChain(frame), &sequence));
  EXPECT_EQ(sequence, 5u);
  BufferChain back;
  ASSERT_TRUE(kind2->Serialize(expanded, &back));
  EXPECT_EQ(back.Flatten(), frame);
  MediaFrameInfo info;
  ASSERT_TRUE(kind2->ReadChainFrameInfo(serializerChain(frame), &info));
  // With nothing after byte 13 there is no repair information, and the frame counts as a group of
  // one packet.
  EXPECT_EQ(info.kind, 0u);
  EXPECT_EQ(info.packet_count, 1u);
  Bytes fec = frame;
  for (uint8_t b : {0x01, 0x02, 3, 1, 2}) fec.push_back(b);  // bytes 14-18
  ASSERT_TRUE(kind2->ReadChainFrameInfo(serializerChain(fec), &info));
  // Unlike the sequence, this id is read high byte first. The next bytes are 3 source and 1 repair
  // packets, giving a count of 4, and then index 2.
  EXPECT_EQ(info.frame_id, 0x0102u);
  EXPECT_EQ(info.packet_count, 4u);
  EXPECT_EQ(info.source_packet_count, 3u);
  EXPECT_EQ(info.packet_index, 2u);
  EXPECT_EQ(info.kind, 2u);

  auto kind4 = CreateMediaFrameSerializer(4, 0, false, 1, 2, 0);
  Bytes k4(20, 0);
  k4[4] = 0x78;                 // frame id
  k4[8] = 10;                   // V
  k4[10] = 4;                   // index
  k4[16] = 2 << 3;              // mode 2
  k4[17] = 3;                   // D = 3
  ASSERT_TRUE(kind4->ReadFrameInfo(serializerChain(k4).slice(0), &info));
  EXPECT_EQ(info.frame_id, 0x78u);
  EXPECT_EQ(info.packet_count, 10u);
  // The count on the wire includes the repair packets, so the source packets are 10 - 3 = 7.
  EXPECT_EQ(info.source_packet_count, 7u);
  EXPECT_EQ(info.packet_index, 4u);
  EXPECT_EQ(info.kind, 2u);
  // One byte short of the 14-byte application header plus the 20-byte packet header.
  EXPECT_FALSE(kind4->Serialize(serializerChain(Bytes(33, 0)), &out));
  EXPECT_EQ(CreateMediaFrameSerializer(6, 0, false, 0, 0, 0), nullptr);
}

TEST(NytWireFormat, SelfHeaderSerializers) {
  auto kind3 = CreateMediaFrameSerializer(3, 1, false, 0, 0, 0);
  const Bytes frame = {0x0A, 0x00, 0x05, 0x00, 0, 0, 0x02, 0x34, 0x12, 3};
  uint32_t sequence = 0;
  ASSERT_TRUE(kind3->ReadSequence(serializerChain(frame), &sequence));
  EXPECT_EQ(sequence, 5u);
  EXPECT_EQ(kind3->SequenceLimit(), 65535u);
  MediaFrameInfo info;
  EXPECT_FALSE(kind3->ReadFrameInfo(serializerChain(frame).slice(0), &info));  // payload under 6 bytes
  Bytes longer = frame;
  longer.insert(longer.end(), {1, 2});
  // The first byte holds the length of the whole frame, so it has to grow from 10 to 12 along with
  // the two added bytes.
  longer[0] = static_cast<uint8_t>(longer.size());
  ASSERT_TRUE(kind3->ReadFrameInfo(serializerChain(longer).slice(0), &info));
  EXPECT_EQ(info.frame_id, 0x1234u);
  EXPECT_EQ(info.packet_count, 4u);
  EXPECT_EQ(info.source_packet_count, 3u);
  EXPECT_EQ(info.packet_index, 2u);
  longer[0] = 3;  // the length field must match
  EXPECT_FALSE(kind3->ReadFrameInfo(serializerChain(longer).slice(0), &info));
  auto kind5 = CreateMediaFrameSerializer(5, 2, false, 0, 0, 0);
  EXPECT_FALSE(kind5->ReadFrameInfo(serializerChain(frame).slice(0), &info));
  BufferChain copy;
  // Kind 5 passes the frame on unchanged, adding and dropping nothing.
  ASSERT_TRUE(kind5->Serialize(serializerChain(frame), &copy));
  EXPECT_EQ(copy.Flatten(), frame);

  auto pass = CreatePassThroughSerializer();
  ASSERT_TRUE(pass->SerializeWithSequence(serializerChain(frame), &copy, &sequence));
  // The variable still held 5 from the kind 3 read, so 0 shows that the pass-through serializer
  // writes the output itself.
  EXPECT_EQ(sequence, 0u);
  EXPECT_EQ(pass->SequenceLimit(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace zorva::nyt
