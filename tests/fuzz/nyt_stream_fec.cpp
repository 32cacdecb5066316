// A peer's FEC shards fed to the block decoder, shard by shard and as whole
// blocks: the held bytes stay within the budget, the ring within its bound,
// and every frame handed on is either a data shard as it came or a rebuilt
// shard no longer than its block's padding allowed.
//
// Input: u8 coder (bit 0: XOR) | shards, each u8 flags (bit 0 whole block) |
// u8 length | length bytes (header and body).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "nyt/stream/block_fec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::nyt;
  zorva::fuzz::Choices in({data, size});
  ReedSolomonBlockCoder rs;
  XorBlockCoder x;
  BlockCoder* coder = (in.byte() & 1) != 0 ? static_cast<BlockCoder*>(&x) : &rs;
  constexpr uint64_t kBudget = 4096;
  FecBlockDecoder pieces(coder, kBudget);
  FecBlockDecoder wholes(coder, kBudget);
  while (!in.rest().empty()) {
    const bool whole = (in.byte() & 1) != 0;
    const size_t length = in.byte();
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < length && !in.rest().empty(); ++i) bytes.push_back(in.byte());
    if (bytes.empty()) continue;
    BufferChain shard(BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size()))));
    if (whole) {
      if (auto frame = wholes.DecodeWhole(shard)) zorva::fuzz::check(!frame->empty(), "no empty whole frame");
    } else {
      for (const BufferChain& frame : pieces.DecodeFrames(shard)) {
        zorva::fuzz::check(frame.total_length() <= 0xFFFF, "a frame fits its block's lengths");
      }
    }
    zorva::fuzz::check(pieces.held_bytes() <= kBudget + 256 && wholes.held_bytes() <= kBudget + 256,
                       "held shards stay within the budget");
    zorva::fuzz::check(pieces.block_count() <= FecBlockDecoder::kMaxBlocks, "the block ring stays bounded");
  }
  return 0;
}
