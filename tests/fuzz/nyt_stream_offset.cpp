// A reliable stream frame's header as a peer sends it (u16 sequence, then a
// VarInt62 byte offset), over a payload cut into slices anywhere. The input
// is (u8 stream type, u8 number of cuts, cuts x u8 slice length, payload);
// a type byte with its top bit set reads the payload through the media
// factory's sequence-with-total serializer instead, which must read the
// same header the same way.
// Whatever arrives: the offset read from the slices is the one read from the
// same bytes laid flat, only the reliable kinds report one, stripping takes
// exactly the header's bytes off, and headers this side writes read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "nyt/base/data_reader.h"
#include "nyt/media/media_frame_serializer.h"
#include "nyt/stream/stream_serializer.h"
#include "nyt/stream/stream_types.h"

namespace {

using zorva::nyt::BufferBlock;
using zorva::nyt::BufferChain;
using zorva::nyt::BufferSlice;
using zorva::nyt::StreamSerializer;

// The offset read from flat bytes; none when the header is incomplete.
std::optional<uint64_t> FlatOffset(const std::vector<uint8_t>& bytes, size_t* header) {
  zorva::nyt::DataReader r(bytes.data(), bytes.size());
  uint16_t sequence = 0;
  uint64_t offset = 0;
  if (!r.ReadUInt16(&sequence) || !r.ReadVarInt62(&offset)) return std::nullopt;
  *header = r.position();
  return offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  zorva::fuzz::Choices choices({data, size});
  const uint8_t type_byte = choices.byte();
  const uint16_t type = type_byte % 12;
  const bool media = (type_byte & 0x80) != 0;
  const size_t cuts = choices.byte() % 8;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < cuts; ++i) lengths.push_back(choices.byte() % 6);
  const auto rest = choices.rest();
  const std::vector<uint8_t> flat(rest.begin(), rest.end());

  BufferChain payload;
  size_t at = 0;
  for (size_t length : lengths) {
    if (at >= flat.size()) break;
    const size_t n = std::min(length + 1, flat.size() - at);
    payload.PushBack(BufferSlice(BufferBlock::CreateFrom(flat.data() + at, static_cast<uint32_t>(n))));
    at += n;
  }
  if (at < flat.size()) {
    payload.PushBack(BufferSlice(BufferBlock::CreateFrom(flat.data() + at, static_cast<uint32_t>(flat.size() - at))));
  }

  const auto serializer =
      media ? std::make_unique<StreamSerializer>(zorva::nyt::CreateMediaFrameSerializer(0, 1, true, 0, 0, 0))
            : StreamSerializer::ForStreamType(type);
  const bool reliable = media || serializer->kind() == StreamSerializer::Kind::kReliable;
  const std::optional<uint64_t> offset = serializer->ReadOffset(payload);
  size_t header = 0;
  const std::optional<uint64_t> expected = FlatOffset(flat, &header);
  check(offset == (reliable ? expected : std::nullopt), "offset differs from the flat bytes");
  const std::optional<BufferSlice> stripped = serializer->Strip(payload);
  if (reliable) {
    // The media serializer refuses a frame with no data after its header.
    check(stripped.has_value() == (expected.has_value() && (!media || flat.size() > header)),
          "strip disagrees with the offset");
    if (stripped) {
      check(stripped->length() == flat.size() - header, "strip took other than the header");
      check(stripped->length() == 0 ||
                std::equal(flat.begin() + static_cast<std::ptrdiff_t>(header), flat.end(), stripped->data()),
            "stripped bytes differ");
    }
  }
  if (media) {
    const std::optional<uint32_t> sequence = serializer->PeekSequence(payload);
    check(sequence.has_value() == (flat.size() >= 2), "sequence unread");
    check(!sequence || *sequence == static_cast<uint32_t>(flat[0] | flat[1] << 8), "sequence differs");
  }

  // This side's headers: the offset of each frame is the sum of the data
  // before it, for every length the input asks for.
  StreamSerializer plain_writer(StreamSerializer::Kind::kReliable);
  StreamSerializer media_writer(zorva::nyt::CreateMediaFrameSerializer(0, 1, true, 0, 0, 0));
  StreamSerializer& writer = media ? media_writer : plain_writer;
  uint64_t sum = 0;
  for (size_t i = 0; i < flat.size() && i < 16; ++i) {
    zorva::nyt::StreamCacheEntry entry;
    // The media serializer totals the bytes it is given, so its frames
    // hold what they count; the reliable kind trusts the entry.
    const std::vector<uint8_t> bytes(media ? flat[i] + 1u : 1u, 0x5A);
    entry.length = media ? static_cast<uint32_t>(bytes.size())
                         : static_cast<uint32_t>(flat[i]) << (i % 4 == 3 ? 22 : 0);
    BufferChain chain(BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    check(writer.Stamp(chain, entry), "stamp refused");
    check(writer.ReadOffset(chain) == sum, "stamped offset does not read back");
    sum += entry.length;
  }
  return 0;
}
