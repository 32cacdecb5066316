#include "rtc/data_channel/message_compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace zorva::rtc::data_channel {

namespace {

// Messages up to this length share the smallest class.
constexpr size_t kSmallestClassBytes = 256;
// zlib keeps this much lookahead inside its window (MIN_LOOKAHEAD), so a
// window reaches back over a message only when it is this much longer.
constexpr size_t kZlibLookahead = 262;

// Bits needed for values up to `n` (n >= 1): the smallest b with 2^b >= n.
int mcBitsFor(size_t n) {
  int bits = 0;
  while ((size_t{1} << bits) < n) ++bits;
  return bits;
}

}  // namespace

struct MessageDeflater::Stream {
  z_stream z{};
};

MessageDeflater::MessageDeflater() = default;

MessageDeflater::~MessageDeflater() {
  for (std::unique_ptr<Stream>& s : streams_) {
    if (s) deflateEnd(&s->z);
  }
}

size_t MessageDeflater::classOf(size_t length) {
  if (length <= kSmallestClassBytes) return 0;
  const int bits = mcBitsFor(length);  // 9 for 257..512
  return std::min(kClasses - 1, static_cast<size_t>(bits - 8));
}

int MessageDeflater::memLevelOf(size_t sizeClass) {
  // The symbol buffer holds 2^(level + 6) symbols, at least the longest
  // message of the class; the last class takes zlib's default.
  return sizeClass + 1 >= kClasses ? 8 : static_cast<int>(sizeClass) + 2;
}

int MessageDeflater::windowBitsOf(size_t sizeClass) {
  if (sizeClass + 1 >= kClasses) return 15;
  const size_t longest = kSmallestClassBytes << sizeClass;
  return std::min(15, std::max(9, mcBitsFor(longest + kZlibLookahead)));
}

size_t MessageDeflater::streamsForTest() const {
  size_t n = 0;
  for (const std::unique_ptr<Stream>& s : streams_) n += s ? 1 : 0;
  return n;
}

int MessageDeflater::compress(const uint8_t* data, size_t length, nyt::BufferSlice& out) {
  if (data == nullptr || length == 0 || length > UINT_MAX) return -1;
  const size_t sizeClass = classOf(length);
  std::unique_ptr<Stream>& slot = streams_[sizeClass];
  if (!slot) {
    auto fresh = std::make_unique<Stream>();
    if (deflateInit2(&fresh->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBitsOf(sizeClass), memLevelOf(sizeClass),
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return -1;
    }
    slot = std::move(fresh);
  } else if (deflateReset(&slot->z) != Z_OK) {
    return -1;
  }
  z_stream& z = slot->z;
  const uLong bound = deflateBound(&z, static_cast<uLong>(length));
  if (bound > UINT32_MAX) return -1;
  // The room is reused once the last message's slice has been let go.
  nyt::BufferBlock* block = room_.block();
  if (block == nullptr || block->ref_count() != 1 || block->capacity() < bound) {
    room_ = nyt::BufferSlice(nyt::BufferBlock::Create(static_cast<uint32_t>(std::max<uLong>(bound, 1024))));
    block = room_.block();
  }
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = block->bytes();
  z.avail_out = static_cast<uInt>(block->capacity());
  // The room is at least the bound, so one call finishes the stream.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return -1;
  out = nyt::BufferSlice(block, 0, static_cast<uint32_t>(z.total_out));
  return 0;
}

}  // namespace zorva::rtc::data_channel
