/*
 * Turns stream frames into numbered shards of FEC blocks, rebuilds missing shards at the receiver
 * and follows the fate of each shard at the sender. When sending, the encoder gathers frames into
 * a block or splits one frame into its own, lets the coder make the repair shards and puts a shard
 * header before each. The tracker reads that header back from sent, acked and lost frames, and a
 * shard must be reported as sent before its ack or loss counts. When receiving, the reader passes
 * flagged frames to the decoder and hands its results to the stream. Decoder and tracker each keep
 * a ring of blocks starting at base_block_.
 */
#include "nyt/stream/block_fec.h"

#include <algorithm>
#include <cstring>

#include "nyt/base/safe_deletable.h"
#include "nyt/fec/reed_solomon.h"
#include "nyt/stream/stream_base.h"
#include "nyt/stream/stream_serializer.h"

namespace zorva::nyt {

namespace {

// The shard padded to `padded` bytes with its length in the last two.
void FecExpandInto(const BufferChain& shard, uint8_t* out, uint32_t padded) {
  // The caller must leave room: padded has to be at least the shard's length plus 2, or the
  // unsigned fill length below wraps around. A 5-byte shard padded to 12 becomes 5 data bytes, 5
  // zeros, then 05 00.
  uint32_t at = 0;
  for (const BufferSlice& slice : shard) {
    std::memcpy(out + at, slice.data(), slice.length());
    at += slice.length();
  }
  std::memset(out + at, 0, padded - 2 - at);
  const uint32_t length = shard.total_length();
  out[padded - 2] = static_cast<uint8_t>(length);
  out[padded - 1] = static_cast<uint8_t>(length >> 8);
}

// Gives 0 for no data. Both coders add 2 to the result, for the length field at the end of each
// padded shard.
uint32_t FecLongest(const std::vector<FrameChunk>& data) {
  uint32_t longest = 0;
  for (const FrameChunk& c : data) longest = std::max(longest, c.chain.total_length());
  return longest;
}

// The data a rebuilt padded shard holds; none when its recorded length does
// not fit.
std::optional<BufferChain> FecCutRebuilt(const uint8_t* padded, uint32_t padded_length) {
  // The length was coded along with the data, so a rebuilt shard gets its own size back although
  // all shards of a block were padded alike. Zero is refused because an empty chain stands for a
  // missing shard in the decoders.
  const uint32_t length = padded[padded_length - 2] | padded[padded_length - 1] << 8;
  if (length == 0 || length > padded_length - 2) return std::nullopt;
  return BufferChain(BufferSlice(BufferBlock::CreateFrom(padded, length)));
}

}  // namespace

void FecShardHeader::WriteTo(uint8_t* out) const {
  // Each field goes low byte first, and Read takes them in the same order: block id 0x0102 is
  // written as 02 01.
  const uint8_t bytes[kSize] = {static_cast<uint8_t>(block_id), static_cast<uint8_t>(block_id >> 8),
                                static_cast<uint8_t>(index),    static_cast<uint8_t>(index >> 8),
                                static_cast<uint8_t>(k),        static_cast<uint8_t>(k >> 8),
                                static_cast<uint8_t>(m),        static_cast<uint8_t>(m >> 8)};
  std::memcpy(out, bytes, kSize);
}

BufferSlice FecShardHeader::Write() const {
  BufferBlock* block = BufferBlock::Create(kSize);
  WriteTo(block->bytes());
  return BufferSlice(block);
}

std::optional<FecShardHeader> FecShardHeader::Read(const BufferChain& payload) {
  // The whole header must lie in the first slice; one spread over two slices is refused, not
  // gathered. The field values are not checked here, so callers that depend on them ask IsValid as
  // well.
  if (payload.empty() || payload.slice(0).length() < kSize) return std::nullopt;
  const uint8_t* p = payload.slice(0).data();
  FecShardHeader h;
  h.block_id = static_cast<uint16_t>(p[0] | p[1] << 8);
  h.index = static_cast<uint16_t>(p[2] | p[3] << 8);
  h.k = static_cast<uint16_t>(p[4] | p[5] << 8);
  h.m = static_cast<uint16_t>(p[6] | p[7] << 8);
  return h;
}

std::unique_ptr<BlockCoder> MakeReedSolomonBlockCoder() { return std::make_unique<ReedSolomonBlockCoder>(); }
std::unique_ptr<BlockCoder> MakeXorBlockCoder() { return std::make_unique<XorBlockCoder>(); }

// ---- coders ----

std::vector<BufferChain> ReedSolomonBlockCoder::Encode(const std::vector<FrameChunk>& data, uint16_t m) {
  std::vector<BufferChain> parity;
  const size_t k = data.size();
  // An empty result means no repair shards, either because none were asked for or because data and
  // repair shards together exceed what the code can handle.
  if (k == 0 || m == 0 || k + m > ReedSolomon::kMaxShards) return parity;
  const uint32_t padded = FecLongest(data) + 2;
  // The padded data in a scratch buffer kept per thread; the parity is
  // coded straight into the blocks it is sent from.
  thread_local std::vector<uint8_t> scratch;
  thread_local std::vector<uint8_t*> shards;
  // The scratch keeps bytes of earlier blocks, which does no harm because FecExpandInto writes
  // every byte of each padded shard.
  scratch.resize(k * padded);
  shards.resize(k + m);
  for (size_t i = 0; i < k; ++i) {
    shards[i] = scratch.data() + i * padded;
    FecExpandInto(data[i].chain, shards[i], padded);
  }
  parity.reserve(m);
  for (size_t i = 0; i < m; ++i) {
    BufferBlock* block = BufferBlock::Create(padded);
    // The coder writes through these pointers after the chains are built, so parity has to keep
    // the blocks until EncodeShards returns.
    shards[k + i] = block->bytes();
    parity.emplace_back(BufferSlice(block));
  }
  if (ReedSolomon::EncodeShards(shards.data(), padded, static_cast<int>(k), m) != 0) parity.clear();
  return parity;
}

// An empty chain marks a missing shard. The answer holds just the rebuilt data shards with their
// index: it is an empty list when no data is missing, and nullopt when the block cannot be
// decoded.
std::optional<std::vector<std::pair<uint16_t, BufferChain>>> ReedSolomonBlockCoder::Decode(
    const std::vector<BufferChain>& data, const std::vector<BufferChain>& parity, uint32_t padded) {
  const size_t k = data.size(), m = parity.size();
  std::vector<std::pair<uint16_t, BufferChain>> rebuilt;
  // A padded shard needs at least 3 bytes: one of data and two of length.
  if (k == 0 || k + m > ReedSolomon::kMaxShards || padded < 3) return std::nullopt;
  std::vector<uint8_t> buffer((k + m) * padded);
  std::vector<uint8_t*> shards(k + m);
  std::vector<uint8_t> missing(k + m, 0);
  size_t missing_data = 0, present_parity = 0;
  for (size_t i = 0; i < k + m; ++i) {
    shards[i] = buffer.data() + i * padded;
    const BufferChain& shard = i < k ? data[i] : parity[i - k];
    if (shard.empty()) {
      missing[i] = 1;
      missing_data += i < k;
      continue;
    }
    if (i < k) {
      if (shard.total_length() + 2 > padded) return std::nullopt;
      FecExpandInto(shard, shards[i], padded);
    } else {
      // Repair shards are exactly the padded length, while data shards come bare and are padded
      // again here, just as the encoder did it.
      if (shard.total_length() != padded) return std::nullopt;
      std::vector<uint8_t> flat = shard.Flatten();
      std::memcpy(shards[i], flat.data(), padded);
      ++present_parity;
    }
  }
  if (missing_data == 0) return rebuilt;
  // Each missing data shard needs one repair shard. With 4 data and 2 repair shards, two lost data
  // shards can be rebuilt, but not if a repair shard is lost too.
  if (missing_data > present_parity) return std::nullopt;
  if (ReedSolomon::DecodeShards(shards.data(), padded, static_cast<int>(k), static_cast<int>(m), missing.data()) !=
      0) {
    return std::nullopt;
  }
  for (size_t i = 0; i < k; ++i) {
    if (missing[i] == 0) continue;
    // A shard whose recorded length does not fit is left out without failing the call, so the list
    // may be shorter than the number of missing shards.
    if (std::optional<BufferChain> shard = FecCutRebuilt(shards[i], padded)) {
      rebuilt.emplace_back(static_cast<uint16_t>(i), std::move(*shard));
    }
  }
  return rebuilt;
}

// Makes a single repair shard however large m is: the XOR of all padded data shards, lengths
// included.
std::vector<BufferChain> XorBlockCoder::Encode(const std::vector<FrameChunk>& data, uint16_t m) {
  std::vector<BufferChain> parity;
  if (data.empty() || m == 0) return parity;
  const uint32_t padded = FecLongest(data) + 2;
  std::vector<uint8_t> sum(padded, 0), one(padded);
  for (const FrameChunk& c : data) {
    FecExpandInto(c.chain, one.data(), padded);
    for (uint32_t i = 0; i < padded; ++i) sum[i] ^= one[i];
  }
  parity.emplace_back(BufferSlice(BufferBlock::CreateFrom(sum.data(), padded)));
  return parity;
}

std::optional<std::vector<std::pair<uint16_t, BufferChain>>> XorBlockCoder::Decode(
    const std::vector<BufferChain>& data, const std::vector<BufferChain>& parity, uint32_t padded) {
  std::vector<std::pair<uint16_t, BufferChain>> rebuilt;
  size_t missing = 0, index = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i].empty()) {
      ++missing;
      index = i;
    }
  }
  if (missing == 0) return rebuilt;
  // One XOR sum can restore one shard, so two gaps are beyond it. Only the first repair slot is
  // looked at.
  if (missing > 1 || parity.empty() || parity[0].total_length() != padded || padded < 3) return std::nullopt;
  // Taking every shard that arrived out of the sum leaves the missing one, padded and with its
  // length at the end.
  std::vector<uint8_t> sum = parity[0].Flatten(), one(padded);
  for (const BufferChain& shard : data) {
    if (shard.empty()) continue;
    if (shard.total_length() + 2 > padded) return std::nullopt;
    FecExpandInto(shard, one.data(), padded);
    for (uint32_t i = 0; i < padded; ++i) sum[i] ^= one[i];
  }
  if (std::optional<BufferChain> shard = FecCutRebuilt(sum.data(), padded)) {
    rebuilt.emplace_back(static_cast<uint16_t>(index), std::move(*shard));
  }
  return rebuilt;
}

// ---- encoder ----

bool FecBlockEncoder::SetParameters(uint16_t k, uint16_t m) {
  if (!ValidParameters(k, m)) return false;
  configured_k_ = k;
  configured_m_ = m;
  // An open block keeps the counts already written into its headers; the new ones then take effect
  // when ResetBlock runs at its end.
  if (next_index_ == 0) ResetBlock();
  return true;
}

void FecBlockEncoder::ResetBlock() {
  block_start_time_ = 0;
  data_shards_.clear();
  // The id moves on only if a shard has used it, so repeated resets leave no gaps in the block
  // ids, which wrap after 65535.
  if (next_index_ != 0) {
    next_index_ = 0;
    ++block_id_;
  }
  // The running totals belong to one ratio of repair to data shards. They carry over from block to
  // block and start again when that ratio changes.
  if (configured_k_ != counted_k_ || configured_m_ != counted_m_) data_count_ = parity_count_ = 0;
  k_ = counted_k_ = configured_k_;
  m_ = counted_m_ = configured_m_;
}

// Repair shards are due on the running totals, so fractions are not lost in small blocks. With k =
// 10 and m = 3, blocks of 4 data shards get 12/10 = 1, then 24/10 - 1 = 1, 1, 1 and 60/10 - 4 = 2:
// 6 repair shards for 20 data shards. Callers pass as extra_data the shards not yet in
// data_count_.
uint16_t FecBlockEncoder::ParityCount(uint32_t extra_data) const {
  const uint64_t t = (data_count_ + extra_data) * counted_m_;
  const uint64_t due = t / std::max<uint16_t>(counted_k_, 1);
  const uint64_t n = due > parity_count_ ? due - parity_count_ : 0;
  // XOR can make just one repair shard; what is still due stays in the totals for later blocks.
  if (coder_->GetType() == BlockCoder::kXor && n > 1) return 1;
  return static_cast<uint16_t>(std::min<uint64_t>(n, 255));
}

void FecBlockEncoder::Emit(const BufferChain& shard, uint16_t k, uint16_t m, FecEncoderOutput* out) {
  constexpr uint32_t kHeaderStore = 64 * FecShardHeader::kSize;
  // Headers are cut from a shared store of 64, which saves an allocation per shard. Each one gets
  // bytes of its own, so headers handed out earlier are not overwritten.
  if (header_store_.empty() || header_used_ + FecShardHeader::kSize > header_store_.length()) {
    header_store_ = BufferSlice(BufferBlock::Create(kHeaderStore));
    header_used_ = 0;
  }
  // The index is simply the order of the calls, so all data shards of a block must be emitted
  // before its first repair shard.
  FecShardHeader header{block_id_, next_index_, k, m};
  header.WriteTo(header_store_.mutable_data() + header_used_);
  BufferChain with_header = shard;
  with_header.PushFront(header_store_.Sub(header_used_, FecShardHeader::kSize));
  header_used_ += FecShardHeader::kSize;
  out->shards.push_back(std::move(with_header));
  ++next_index_;
}

// Adds one frame as one data shard, sent at once. Returns the time by which the block should be
// closed, or 0 when no block is left open.
int64_t FecBlockEncoder::AddFrame(BufferChain chain, uint32_t tag, int64_t now, FecEncoderOutput* out) {
  // Without repair shards the frame goes out bare, with no shard header, and uses no block id.
  if (m_ == 0) {
    out->shards.push_back(std::move(chain));
    out->fec = false;
    ResetBlock();
    return 0;
  }
  out->fec = true;
  out->block_id = block_id_;
  Emit(chain, k_, m_, out);
  ++data_count_;
  data_shards_.push_back(FrameChunk{std::move(chain), tag});
  if (block_start_time_ <= 0) block_start_time_ = now;
  // The deadline is only tested when a frame arrives, so the caller needs the returned time to
  // close a block that gets no more frames.
  if (data_shards_.size() < k_ && now <= block_start_time_ + max_block_time_) {
    return block_start_time_ + max_block_time_;
  }
  EmitParity(out);
  return 0;
}

void FecBlockEncoder::EmitParity(FecEncoderOutput* out) {
  // A block may close before it is full. Its data shards have already gone out with the configured
  // k, so the repair shards carry the real one: with k = 10 and 4 frames gathered they say k = 4
  // and start at index 4.
  k_ = static_cast<uint16_t>(data_shards_.size());
  // AddFrame has already counted the block's data shards, hence no extra ones here.
  m_ = k_ == 0 ? 0 : ParityCount(0);
  if (m_ == 0) {
    ResetBlock();
    return;
  }
  out->fec = true;
  out->block_id = block_id_;
  for (const BufferChain& parity : coder_->Encode(data_shards_, m_)) {
    Emit(parity, k_, m_, out);
    ++parity_count_;
  }
  ResetBlock();
}

// Puts one frame into a block of its own. Indexes go on from next_index_, so an open block must be
// closed first, or the pieces would not start at 0.
void FecBlockEncoder::SplitFrame(BufferChain chain, uint32_t tag, uint32_t piece_size, FecEncoderOutput* out,
                                 uint32_t first_piece) {
  // A block holds at most 255 data shards: larger frames take larger pieces.
  const uint32_t total = chain.total_length();
  // For 300000 bytes and pieces of 1000 the limit of 255 shards raises the piece size to 1177.
  piece_size = std::max<uint32_t>({piece_size, 1, (total + 254) / 255});
  std::vector<FrameChunk> pieces;
  // Repair shards need pieces of one length; so does a block at its limit.
  const bool short_first = first_piece > 0 && first_piece < piece_size && first_piece < total &&
                           (total - first_piece + piece_size - 1) / piece_size <= 254 &&
                           ParityCount(1 + (total - first_piece + piece_size - 1) / piece_size) == 0;
  if (short_first) {
    // No bytes are copied: the slice at the cut is shared by both sides.
    BufferChain head;
    BufferChain remainder;
    for (const BufferSlice& slice : chain) {
      // Slices arrive in order, so once head is full everything after it belongs to the remainder.
      const uint32_t room = first_piece - head.total_length();
      if (room == 0) {
        remainder.PushBack(slice);
      } else if (slice.length() <= room) {
        head.PushBack(slice);
      } else {
        head.PushBack(slice.Sub(0, room));
        remainder.PushBack(slice.Sub(room, slice.length() - room));
      }
    }
    chain.Clear();
    pieces.push_back(FrameChunk{std::move(head), tag});
    SplitChain(remainder, tag, piece_size, &pieces, nullptr);
  } else {
    SplitChain(chain, tag, piece_size, &pieces, nullptr);
  }
  k_ = static_cast<uint16_t>(pieces.size());
  // The count is known before the first shard goes out, so here, unlike in AddFrame, every header
  // carries the final k and m. The pieces enter data_count_ below and are therefore passed as
  // extra.
  m_ = ParityCount(k_);
  out->fec = true;
  out->block_id = block_id_;
  std::vector<BufferChain> parity = m_ != 0 ? coder_->Encode(pieces, m_) : std::vector<BufferChain>();
  for (const FrameChunk& piece : pieces) {
    Emit(piece.chain, k_, m_, out);
    ++data_count_;
  }
  for (const BufferChain& p : parity) {
    Emit(p, k_, m_, out);
    ++parity_count_;
  }
  // ResetBlock moves to the next id only when the index is not 0.
  if (next_index_ == 0) ++next_index_;  // an empty frame still uses its block id
  ResetBlock();
}

// ---- decoder ----

void FecBlockDecoder::Release(Block& block) {
  for (const BufferChain& c : block.data_slots) held_bytes_ -= std::min<uint64_t>(held_bytes_, c.total_length());
  for (const BufferChain& c : block.parity_slots) held_bytes_ -= std::min<uint64_t>(held_bytes_, c.total_length());
  block.data_slots.clear();
  block.parity_slots.clear();
  block.done = true;
}

// Files a shard in its block and returns that block, or null when the shard is dropped: header
// unreadable, block already finished, duplicate, or a length that contradicts the others.
FecBlockDecoder::Block* FecBlockDecoder::AddShard(const BufferChain& payload, BufferChain* shard,
                                                  FecShardHeader* header) {
  const std::optional<FecShardHeader> h = FecShardHeader::Read(payload);
  if (!h || !h->IsValid() || isNewerSequence16(base_block_, h->block_id)) {
    ++dropped_shards_;
    return nullptr;
  }
  *header = *h;
  *shard = payload;
  shard->Consume(FecShardHeader::kSize);
  const uint32_t length = shard->total_length();
  // The distance is taken modulo 65536: with base 65534, block 1 is at position 3.
  size_t pos = static_cast<uint16_t>(h->block_id - base_block_);
  // A block far ahead pushes the oldest out rather than growing the ring.
  while (pos >= kMaxBlocks) {
    if (!blocks_.empty()) {
      Release(blocks_.front());
      blocks_.pop_front();
    }
    ++base_block_;
    --pos;
  }
  if (pos >= blocks_.size()) {
    blocks_.Reserve(pos + 1);
    while (blocks_.size() <= pos) blocks_.push_back(Block());
  }
  Block& b = blocks_[pos];
  // The lengths are kept in 16 bits, so the padded length must fit there as well.
  if (b.done || length + 2 > 0xFFFF) {
    ++dropped_shards_;
    return nullptr;
  }
  if (h->index < h->k) {
    // Repair shards are as long as the longest data shard plus 2, so a longer data shard cannot
    // belong to this block.
    if (length == 0 || (b.parity_length != 0 && b.parity_length < length + 2)) return ++dropped_shards_, nullptr;
    if (b.data_slots.empty()) b.data_slots.resize(h->k);
    if (h->index >= b.data_slots.size() || !b.data_slots[h->index].empty()) return ++dropped_shards_, nullptr;
    b.data_slots[h->index] = *shard;
    b.longest_data = std::max<uint16_t>(b.longest_data, static_cast<uint16_t>(length));
    ++b.data_received;
  } else {
    if (length <= 2 || (b.parity_length != 0 && b.parity_length != length) ||
        (b.longest_data != 0 && length - 2 < b.longest_data)) {
      return ++dropped_shards_, nullptr;
    }
    // Repair shards of a block closed early name fewer data shards. With slots for 10 and a repair
    // shard saying 4, the slots shrink to 4, and any 4 shards of the block are then enough.
    if (b.data_slots.empty() || b.data_slots.size() > h->k) {
      // A block closed early: only the data slots it still names count.
      for (size_t i = h->k; i < b.data_slots.size(); ++i) {
        held_bytes_ -= std::min<uint64_t>(held_bytes_, b.data_slots[i].total_length());
      }
      b.data_slots.resize(h->k);
      // The removed slots may have held shards, so count and longest length are taken again from
      // those that stay.
      b.data_received = 0;
      b.longest_data = 0;
      for (const BufferChain& c : b.data_slots) {
        if (c.empty()) continue;
        ++b.data_received;
        b.longest_data = std::max<uint16_t>(b.longest_data, static_cast<uint16_t>(c.total_length()));
      }
      if (b.longest_data != 0 && length - 2 < b.longest_data) return ++dropped_shards_, nullptr;
    }
    if (b.parity_slots.empty() || b.parity_slots.size() > h->m) b.parity_slots.resize(h->m);
    // Repair indexes follow the data indexes: with k = 4, index 5 is repair slot 1.
    const size_t slot = h->index - h->k;
    if (slot >= b.parity_slots.size() || !b.parity_slots[slot].empty()) return ++dropped_shards_, nullptr;
    b.parity_slots[slot] = *shard;
    b.parity_length = static_cast<uint16_t>(length);
    ++b.parity_received;
  }
  held_bytes_ += length;
  // Over the budget the oldest incomplete blocks go first.
  while (held_bytes_ > byte_budget_ && blocks_.size() > 1 && &blocks_.front() != &b) {
    Release(blocks_.front());
    blocks_.pop_front();
    ++base_block_;
  }
  return &b;
}

// Returns only what had to be rebuilt, because DecodeFrames has handed on the shards that arrived.
// A failed decode gives an empty list.
std::vector<BufferChain> FecBlockDecoder::Finish(Block& block) {
  std::vector<BufferChain> rebuilt;
  bool missing = false;
  for (const BufferChain& c : block.data_slots) missing |= c.empty();
  if (missing && block.parity_received > 0) {
    auto result = coder_->Decode(block.data_slots, block.parity_slots, block.parity_length);
    if (result) {
      for (auto& [index, chain] : *result) rebuilt.push_back(std::move(chain));
    }
  }
  return rebuilt;
}

std::vector<BufferChain> FecBlockDecoder::DecodeFrames(const BufferChain& payload) {
  std::vector<BufferChain> result;
  BufferChain shard;
  FecShardHeader header;
  Block* b = AddShard(payload, &shard, &header);
  if (b == nullptr) return result;
  // A data shard is a frame of its own and goes on without waiting for its block. Rebuilt frames
  // follow later, possibly after newer ones, and find their place by the sequence in their
  // payload.
  if (header.index < header.k) result.push_back(shard);
  // As many shards as there are data slots are enough, whichever they are. Three data shards and
  // one repair shard complete a block of 4.
  if (!b->data_slots.empty() && b->data_received + b->parity_received >= b->data_slots.size()) {
    for (BufferChain& c : Finish(*b)) result.push_back(std::move(c));
    Release(*b);
  }
  Advance();
  return result;
}

// Returns the frame joined from all pieces of its block, once and only when enough shards are
// there; until then, and when decoding fails, nullopt.
std::optional<BufferChain> FecBlockDecoder::DecodeWhole(const BufferChain& payload) {
  BufferChain shard;
  FecShardHeader header;
  Block* b = AddShard(payload, &shard, &header);
  if (b == nullptr || b->data_slots.empty() || b->data_received + b->parity_received < b->data_slots.size()) {
    return std::nullopt;
  }
  // A copy, because Release empties the slots of the block.
  std::vector<BufferChain> slots = b->data_slots;
  bool complete = true;
  bool missing = false;
  for (const BufferChain& c : slots) missing |= c.empty();
  if (missing) {
    auto result = b->parity_received > 0 ? coder_->Decode(b->data_slots, b->parity_slots, b->parity_length)
                                          : std::nullopt;
    if (result) {
      for (auto& [index, chain] : *result) slots[index] = std::move(chain);
    }
    // Checked slot by slot, since the coder may leave out a shard it could not cut to a valid
    // length.
    for (const BufferChain& c : slots) complete &= !c.empty();
  }
  Release(*b);
  Advance();
  if (!complete) return std::nullopt;
  uint32_t slices = 0;
  for (const BufferChain& c : slots) slices += c.count();
  BufferChain joined;
  for (const BufferChain& c : slots) {
    for (const BufferSlice& s : c) joined.PushBack(s);
  }
  // A chain takes a limited number of slices; a frame in more pieces is copied into a single one.
  if (slices > BufferChain::kMaxSlices - 1) {
    std::vector<uint8_t> flat;
    for (const BufferChain& c : slots) {
      std::vector<uint8_t> part = c.Flatten();
      flat.insert(flat.end(), part.begin(), part.end());
    }
    joined = BufferChain(BufferSlice(BufferBlock::CreateFrom(flat.data(), static_cast<uint32_t>(flat.size()))));
  }
  return joined;
}

// Only the front can leave the ring, so a finished block behind an unfinished one stays, marked
// done, until its turn.
void FecBlockDecoder::Advance() {
  while (!blocks_.empty() && (blocks_.size() > kMaxBlocks || blocks_.front().done)) {
    Release(blocks_.front());
    blocks_.pop_front();
    ++base_block_;
  }
}

// ---- reader ----

BlockDecodingStreamReader::BlockDecodingStreamReader(StreamBase* stream, const StreamSerializer* serializer,
                                                     std::unique_ptr<BlockCoder> coder)
    : stream_(stream), serializer_(serializer), coder_(std::move(coder)), decoder_(coder_.get()) {}

// A decoded chain has no stream frame, so one is made with the stream's id, and the sequence is
// read from the payload. Without a readable sequence the data is dropped.
void BlockDecodingStreamReader::HandOn(BufferChain chain) {
  const std::optional<uint32_t> sequence = serializer_->PeekSequence(chain);
  if (!sequence) return;
  StreamFrame frame;
  frame.stream_id = stream_->GetId();
  frame.payload = std::move(chain);
  stream_->OnFrameReceived(*sequence, frame);
}

void BlockDecodingStreamReader::OnStreamFrame(StreamFrame& frame) {
  if (frame.payload.empty()) return;
  // Placed before the first callback into the stream, so that it spans the loop below, which may
  // call it several times.
  CallbackGuard guard(*stream_);
  if ((frame.flags & StreamFrame::kFecShard) == 0) {
    // A plain frame goes on as it came, with no frame of its own made.
    if (const std::optional<uint32_t> sequence = serializer_->PeekSequence(frame.payload)) {
      stream_->OnFrameReceived(*sequence, frame);
    }
    return;
  }
  if ((frame.flags & StreamFrame::kFecBlock) != 0) {
    if (std::optional<BufferChain> whole = decoder_.DecodeWhole(frame.payload)) HandOn(std::move(*whole));
    return;
  }
  for (BufferChain& chain : decoder_.DecodeFrames(frame.payload)) HandOn(std::move(chain));
}

}  // namespace zorva::nyt

namespace zorva::nyt {

// ---- tracker ----

FecBlockTracker::State* FecBlockTracker::Find(uint16_t block_id, bool create) {
  // Null means the block is finished, or unknown and not to be created. The pointer must not be
  // kept over a host callback, which may change the ring; callers look the block up again.
  if (isNewerSequence16(base_block_, block_id)) return nullptr;
  const size_t pos = static_cast<uint16_t>(block_id - base_block_);
  if (pos >= states_.size()) {
    if (!create || pos >= FecBlockDecoder::kMaxBlocks) return nullptr;
    states_.Reserve(pos + 1);
    while (states_.size() <= pos) states_.push_back(State());
  }
  State& s = states_[pos];
  return (s.flags & kDone) != 0 ? nullptr : &s;
}

// Unlike Find, this also answers for a block marked done, as long as it is still in the ring.
std::optional<uint8_t> FecBlockTracker::ShardState(uint16_t block_id, uint16_t index) {
  if (isNewerSequence16(base_block_, block_id)) return std::nullopt;
  const size_t pos = static_cast<uint16_t>(block_id - base_block_);
  if (pos >= states_.size() || index >= states_[pos].shard_state.size()) return std::nullopt;
  return states_[pos].shard_state[index];
}

// The two low bits of flags are kDone and kWhole, the rest is a counter. At 0 it answers false and
// refills to k - 1: with k = 4 the answers run false, true, true, true, false, so one loss in k is
// answered with false.
bool FecBlockTracker::Budget(State& s) {
  const uint16_t count = s.flags >> 2;
  if (count > 0) {
    s.flags = static_cast<uint16_t>((s.flags & 0x3) | ((count - 1) << 2));
    return true;
  }
  s.flags = static_cast<uint16_t>((s.flags & 0x3) | ((s.k > 0 ? s.k - 1 : 0) << 2));
  return false;
}

void FecBlockTracker::OnShardSent(const StreamFrame& frame, bool retransmission) {
  if ((frame.flags & StreamFrame::kFecShard) == 0) return;
  const std::optional<FecShardHeader> h = FecShardHeader::Read(frame.payload);
  if (!h || !h->IsValid()) return;
  // A retransmission opens no new record: if its block is gone, there is nothing left to follow.
  State* s = Find(h->block_id, !retransmission);
  if (s == nullptr) return;
  if (!retransmission) {
    if (h->index == 0) {
      // Shard i of a block of separate frames is taken to have sequence first_sequence + i, so
      // those frames must be written with consecutive sequences.
      s->first_sequence = frame.sequence.value_or(0);
      if ((frame.flags & StreamFrame::kFecBlock) != 0) s->flags |= kWhole;
    }
    // The smaller k comes from the repair shards of a block closed early. shard_state does not
    // shrink with it; Advance looks at the first k + m entries only.
    if (s->k == 0 || h->k < s->k) {
      s->k = h->k;
      s->m = h->m;
    }
    const size_t size = std::max<size_t>(s->k + s->m, h->index + 1u);
    if (s->shard_state.size() < size) s->shard_state.resize(size, kNotSent);
  }
  if (h->index >= s->shard_state.size()) return;
  uint8_t& state = s->shard_state[h->index];
  if (state == kNotSent) {
    state = kSent;
  } else if (state == kLost) {
    state = kSent;
    --s->lost;
  }
}

void FecBlockTracker::OnShardAcked(const StreamFrame& frame, int64_t now) {
  if ((frame.flags & StreamFrame::kFecShard) == 0) {
    if (frame.sequence) host_->OnFrameAcked(*frame.sequence, now);
    return;
  }
  const std::optional<FecShardHeader> h = FecShardHeader::Read(frame.payload);
  if (!h) return;
  State* s = Find(h->block_id, false);
  if (s == nullptr || h->index >= s->shard_state.size()) return;
  uint8_t& state = s->shard_state[h->index];
  if (state == kAcked || state == kNotSent) return;
  if (state == kLost) --s->lost;
  // An ack may still come for a shard that was given up, and it then counts like any other.
  if (state == kGivenUp) --s->given_up;
  state = kAcked;
  ++s->acked;
  const uint16_t block_id = h->block_id;
  const bool whole = (s->flags & kWhole) != 0;
  if (frame.sequence && !whole) host_->OnFrameAcked(*frame.sequence, now);
  s = Find(block_id, false);
  // With k shards acked, repair shards included, the peer can rebuild the rest. For k = 4 with
  // shards 0, 1, 3 and 4 acked, the frame of shard 2 is reported as acked too.
  if (s != nullptr && s->k != 0 && s->acked >= s->k) {
    // Set before the callbacks, so that calls coming back from the host no longer find the block.
    s->flags |= kDone;
    if (whole) {
      host_->OnFrameAcked(s->first_sequence, now);
    } else {
      // Collected first, because s may no longer be valid after the first callback.
      std::vector<uint32_t> sequences;
      for (uint16_t i = 0; i < s->k && i < s->shard_state.size(); ++i) {
        if (s->shard_state[i] == kAcked) continue;
        s->shard_state[i] = kAcked;
        sequences.push_back(s->first_sequence + i);
      }
      for (uint32_t sequence : sequences) host_->OnFrameAcked(sequence, now);
    }
  }
  Advance();
}

void FecBlockTracker::OnShardLost(StreamFrame& frame, int64_t now) {
  if ((frame.flags & StreamFrame::kFecShard) == 0) {
    host_->OnFrameLost(frame, now, false);
    return;
  }
  const std::optional<FecShardHeader> h = FecShardHeader::Read(frame.payload);
  if (!h) return;
  State* s = Find(h->block_id, false);
  // Only a shard in flight can be lost; a second loss report, or one after the ack, changes
  // nothing.
  if (s == nullptr || h->index >= s->shard_state.size() || s->shard_state[h->index] != kSent) return;
  s->shard_state[h->index] = kLost;
  ++s->lost;
  const uint16_t block_id = h->block_id, index = h->index;
  if (index < s->k) {
    if ((s->flags & kWhole) != 0) {
      const bool budget = Budget(*s);
      // The host answers whether the frame will be sent again. If not, the whole block is
      // finished, as its pieces are of no use without each other.
      if (!host_->OnFrameLost(frame, now, budget)) {
        if (State* again = Find(block_id, false)) again->flags |= kDone;
      }
    } else if (!host_->OnFrameLost(frame, now, false)) {
      State* again = Find(block_id, false);
      // The callback may already have sent the shard again, which makes it kSent; it is given up
      // only if still lost.
      if (again != nullptr && again->shard_state[index] == kLost) {
        again->shard_state[index] = kGivenUp;
        --again->lost;
        ++again->given_up;
      }
    }
  } else {
    // Repair shards are given up at once, without asking the host.
    s->shard_state[index] = kGivenUp;
    --s->lost;
    ++s->given_up;
  }
  Advance();
}

// Ends tracking of the frame's block and returns the sequences still waiting for an ack, for a
// whole block the one sequence of its frame. Shards given up or not yet sent are left out.
std::vector<uint32_t> FecBlockTracker::TakeUnacked(const StreamFrame& frame) {
  std::vector<uint32_t> sequences;
  if ((frame.flags & StreamFrame::kFecShard) == 0) {
    if (frame.sequence) sequences.push_back(*frame.sequence);
    return sequences;
  }
  const std::optional<FecShardHeader> h = FecShardHeader::Read(frame.payload);
  State* s = h ? Find(h->block_id, false) : nullptr;
  if (s == nullptr) return sequences;
  s->flags |= kDone;
  if ((s->flags & kWhole) != 0) {
    sequences.push_back(s->first_sequence);
  } else {
    for (uint16_t i = 0; i < s->k && i < s->shard_state.size(); ++i) {
      if (s->shard_state[i] == kSent || s->shard_state[i] == kLost) sequences.push_back(s->first_sequence + i);
    }
  }
  Advance();
  return sequences;
}

void FecBlockTracker::Advance() {
  while (!states_.empty()) {
    const State& s = states_.front();
    bool finished = (s.flags & kDone) != 0;
    // A record made just to fill a gap in the ids has k = 0 and holds the ring until its shards
    // are sent. A shard not yet sent also keeps its block from finishing.
    if (!finished && s.k != 0 && s.shard_state.size() >= static_cast<size_t>(s.k + s.m)) {
      finished = true;
      for (size_t i = 0; i < static_cast<size_t>(s.k + s.m); ++i) {
        finished &= s.shard_state[i] == kAcked || s.shard_state[i] == kGivenUp;
      }
    }
    if (!finished) break;
    states_.pop_front();
    // The ring and base_block_ are both updated before the host is told, so a call back into the
    // tracker finds them in step.
    const uint16_t finished_block = base_block_++;
    host_->OnBlockFinished(finished_block);
  }
}

}  // namespace zorva::nyt
