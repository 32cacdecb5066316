/*
 * Converts FEC settings to and from the 64-bit values of stream options, names write results, and
 * cuts buffer chains to size. Each encoder and decoder pair shares one bit layout, so a change to
 * one side has to be matched in the other. The chain functions collect shared slices in a new
 * chain and then replace or clear the source.
 */
#include "nyt/stream/stream_types.h"

#include <algorithm>

#include "nyt/base/logging.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {

// Out of line because the header only forward-declares Alarm, and a unique_ptr to it needs the
// complete type here.
std::unique_ptr<Alarm> StreamOwner::CreateAlarm() { return nullptr; }

const char* WriteResultName(uint8_t code) {
  switch (code) {
    case 0: return "WriteResult::kOk";
    case 1: return "WriteResult::kMsgTooBig";
    case 2: return "WriteResult::kPending";
    case 3: return "WriteResult::kNoBuffer";
    case 4: return "WriteResult::kBrokenPipe";
    case 5: return "WriteResult::kInvalidFormat";
    case 6: return "WriteResult::kTruncated";
    default: return "INVALID_WRITE_RESULT";
  }
}

namespace {
constexpr uint64_t kFecAdaptiveBit = uint64_t{1} << 42;
constexpr uint64_t kFecAdaptiveValidBit = uint64_t{1} << 43;
constexpr uint64_t kFecStrategyValidBit = uint64_t{1} << 44;
constexpr uint64_t kFecPktsImmediatelyBit = uint64_t{1} << 45;
}  // namespace

uint64_t EncodeFecParameters(const FecParameters& p) {
  uint64_t v = 0;
  if (p.has_fec) {
    // The redundancy is widened before the shift; as a promoted int, a value of 0x8000 or more
    // would reach the sign bit and spill into the upper fields. Counts of 10 and 3 give 0x3000A.
    v |= p.num_unique | (static_cast<uint64_t>(p.num_redundancy) << 16);
    if (p.adaptive) v |= kFecAdaptiveBit | kFecAdaptiveValidBit;
  }
  // Whole milliseconds in ten bits: 20500 µs is stored as 20 and decodes to 20000. The field holds
  // at most 1023, and a stored 0 reads back as no block time.
  if (p.has_block_time) v |= (static_cast<uint64_t>(p.block_time / 1000) & 0x3FF) << 32;
  if (p.has_strategy) {
    v |= kFecStrategyValidBit;
    if (p.pkts_immediately) v |= kFecPktsImmediatelyBit;
  }
  NYT_LOG(1) << "fec enc : " << "num unique: " << p.num_unique << " num redundancy: " << p.num_redundancy
             << " adaptive: " << p.adaptive << " adaptive vailid: " << p.adaptive;
  return v;
}

FecParameters DecodeFecParameters(uint64_t v) {
  FecParameters p;
  // Adaptive mode overrides the counts: whatever the low 32 bits hold, the result is 1 and 0.
  // Without this bit, two zero counts mean no FEC at all.
  if ((v & kFecAdaptiveValidBit) != 0) {
    p.has_fec = true;
    p.num_unique = 1;
    p.num_redundancy = 0;
    p.adaptive = (v & kFecAdaptiveBit) != 0;
  } else if ((v & 0xFFFFFFFFu) != 0) {
    p.has_fec = true;
    p.num_unique = static_cast<uint16_t>(v);
    p.num_redundancy = static_cast<uint16_t>(v >> 16);
  }
  const uint64_t block_ms = (v >> 32) & 0x3FF;
  if (block_ms != 0) {
    p.has_block_time = true;
    p.block_time = static_cast<int64_t>(block_ms) * 1000;
  }
  // The separate valid bit lets an explicit false be told from a strategy that was not given.
  if ((v & kFecStrategyValidBit) != 0) {
    p.has_strategy = true;
    p.pkts_immediately = (v & kFecPktsImmediatelyBit) != 0;
  }
  NYT_LOG(1) << "fec dec : " << "num unique: " << static_cast<uint32_t>(v)
             << " num redundancy: " << static_cast<uint32_t>(v >> 16)
             << " adaptive: " << ((v & kFecAdaptiveBit) != 0)
             << " adaptive valid: " << ((v & kFecAdaptiveValidBit) != 0)
             << " fec_strategy_valid valid: " << ((v & kFecStrategyValidBit) != 0)
             << " pkts_immediately: " << ((v & kFecPktsImmediatelyBit) != 0);
  return p;
}

// Only the low byte of each count survives, so 300 would come back as 44.
uint64_t EncodeFecParametersEx(const FecParametersEx& p) {
  NYT_LOG(1) << "fecEx enc : " << "num unique: " << p.num_unique << " num redundancy: " << p.num_redundancy;
  return (p.num_unique & 0xFFu) | ((p.num_redundancy & 0xFFu) << 8);
}

FecParametersEx DecodeFecParametersEx(uint64_t v) {
  FecParametersEx p;
  p.num_unique = static_cast<uint16_t>(v & 0xFF);
  p.num_redundancy = static_cast<uint16_t>((v >> 8) & 0xFF);
  NYT_LOG(1) << "fecEx dec : " << "num unique: " << p.num_unique << " num redundancy: " << p.num_redundancy;
  return p;
}

void SplitChain(BufferChain& chain, uint32_t tag, uint32_t piece, std::vector<FrameChunk>* out,
                BufferChain* rest) {
  // A zero piece has to leave here, as the loop below would take 0 bytes forever. An empty chain
  // with a nonzero piece still yields one empty chunk, and `rest` is not written on this path.
  if (piece == 0 || chain.total_length() < piece) {
    out->push_back(FrameChunk{std::move(chain), tag});
    chain.Clear();
    return;
  }
  BufferChain current;
  for (const BufferSlice& slice : chain) {
    uint32_t offset = 0;
    while (offset < slice.length()) {
      // Never 0, because `current` is replaced as soon as it is full. With a piece of 1000, slices
      // of 1500 and 700 give 1000, then 500 + 500, and leave 200.
      const uint32_t room = piece - current.total_length();
      const uint32_t take = std::min(room, slice.length() - offset);
      current.PushBack(slice.Sub(offset, take));
      offset += take;
      if (current.total_length() == piece) {
        out->push_back(FrameChunk{std::move(current), tag});
        current = BufferChain();
      }
    }
  }
  // When the length is an exact multiple of the piece, nothing is left and `rest` keeps its old
  // value.
  if (!current.empty()) {
    if (rest != nullptr) {
      *rest = std::move(current);
    } else {
      out->push_back(FrameChunk{std::move(current), tag});
    }
  }
  chain.Clear();
}

void TrimChainTo(BufferChain& chain, uint32_t n) {
  if (chain.total_length() <= n) return;
  BufferChain kept;
  for (const BufferSlice& slice : chain) {
    // Cannot underflow, since `kept` never grows past n; with n = 120, slices of 100 and 50 leave
    // 100 and 20.
    const uint32_t room = n - kept.total_length();
    if (room == 0) break;
    kept.PushBack(slice.length() <= room ? BufferSlice(slice) : slice.Sub(0, room));
  }
  // Assigned only after the loop, which still iterates over the old chain.
  chain = std::move(kept);
}

}  // namespace zorva::nyt
