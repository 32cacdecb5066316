// Block forward error correction of stream frames: a block of k data shards
// gains m parity shards, every shard carrying an 8-byte header; the receiver
// rebuilds lost data shards once any k shards of a block are in.
//
// Shard header, at the front of the frame payload (before the stream's
// sequence header), little-endian:
//   u16 block id | u16 index (0..k-1 data, k..k+m-1 parity) | u16 k | u16 m
// Parity input: every data shard padded to L = longest + 2 bytes, its own
// length as u16 LE in the last two bytes; parity shards are L bytes.
#ifndef ZP_NYT_STREAM_BLOCK_FEC_H
#define ZP_NYT_STREAM_BLOCK_FEC_H

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nyt/base/ring_deque.h"
#include "nyt/stream/stream_types.h"

namespace zorva::nyt {

class StreamBase;
class StreamSerializer;

struct FecShardHeader {
  static constexpr uint32_t kSize = 8;
  uint16_t block_id = 0;
  uint16_t index = 0;
  uint16_t k = 0;
  uint16_t m = 0;

  bool IsValid() const { return k >= 1 && k <= 255 && m < 256 && m <= 16 * k && index < k + m; }
  // The header as its own 8-byte slice.
  BufferSlice Write() const;
  void WriteTo(uint8_t* out) const;
  // From the first slice of the payload; none when it holds fewer than 8
  // bytes.
  static std::optional<FecShardHeader> Read(const BufferChain& payload);
};

class BlockCoder {
 public:
  static constexpr uint8_t kReedSolomon = 1;
  static constexpr uint8_t kXor = 2;

  virtual ~BlockCoder() = default;
  virtual uint8_t GetType() const = 0;
  // Up to m parity shards of the block (the XOR coder makes at most one).
  virtual std::vector<BufferChain> Encode(const std::vector<FrameChunk>& data, uint16_t m) = 0;
  // The missing data shards (empty slots) rebuilt from the present ones,
  // each cut to its own length, by index; none when the block cannot be
  // rebuilt. A rebuilt shard whose recorded length does not fit its padded
  // size is left out.
  virtual std::optional<std::vector<std::pair<uint16_t, BufferChain>>> Decode(
      const std::vector<BufferChain>& data, const std::vector<BufferChain>& parity, uint32_t parity_length) = 0;
};

std::unique_ptr<BlockCoder> MakeReedSolomonBlockCoder();
std::unique_ptr<BlockCoder> MakeXorBlockCoder();

class ReedSolomonBlockCoder final : public BlockCoder {
 public:
  uint8_t GetType() const override { return kReedSolomon; }
  std::vector<BufferChain> Encode(const std::vector<FrameChunk>& data, uint16_t m) override;
  std::optional<std::vector<std::pair<uint16_t, BufferChain>>> Decode(const std::vector<BufferChain>& data,
                                                                      const std::vector<BufferChain>& parity,
                                                                      uint32_t parity_length) override;
};

class XorBlockCoder final : public BlockCoder {
 public:
  uint8_t GetType() const override { return kXor; }
  std::vector<BufferChain> Encode(const std::vector<FrameChunk>& data, uint16_t m) override;
  std::optional<std::vector<std::pair<uint16_t, BufferChain>>> Decode(const std::vector<BufferChain>& data,
                                                                      const std::vector<BufferChain>& parity,
                                                                      uint32_t parity_length) override;
};

// What the encoder hands the writer to send, in order.
struct FecEncoderOutput {
  std::vector<BufferChain> shards;
  bool fec = false;
  uint16_t block_id = 0;
};

class FecBlockEncoder {
 public:
  static constexpr int64_t kMaxBlockTime = 100000;

  explicit FecBlockEncoder(BlockCoder* coder) : coder_(coder) {}

  // Whether SetParameters takes (k, m): 1 <= k <= 255, m < 256, m <= 16k.
  static bool ValidParameters(uint16_t k, uint16_t m) { return k >= 1 && k <= 255 && m < 256 && m <= 16 * k; }
  // Applies from the next block (at once when the current one is empty).
  bool SetParameters(uint16_t k, uint16_t m);
  // The frame as the next data shard; answers the time by which the block
  // must be closed with EmitParity (0 when it is closed already).
  int64_t AddFrame(BufferChain chain, uint32_t tag, int64_t now, FecEncoderOutput* out);
  void EmitParity(FecEncoderOutput* out);
  // One frame as a whole block of pieces of `piece_size` bytes. With
  // `first_piece` (shorter than `piece_size`), and when the block gets no
  // repair shards, the first piece holds only that many bytes, so that it
  // fills what a packet has left; the peer joins pieces of any length.
  void SplitFrame(BufferChain chain, uint32_t tag, uint32_t piece_size, FecEncoderOutput* out,
                  uint32_t first_piece = 0);
  void ResetBlock();
  uint16_t ParityCount(uint32_t extra_data) const;

  uint16_t k() const { return k_; }
  uint16_t m() const { return m_; }
  uint16_t block_id() const { return block_id_; }
  size_t pending_data() const { return data_shards_.size(); }
  uint16_t configured_k() const { return configured_k_; }
  uint16_t configured_m() const { return configured_m_; }
  int64_t max_block_time() const { return max_block_time_; }
  void set_max_block_time(int64_t us) { max_block_time_ = us; }

 private:
  void Emit(const BufferChain& shard, uint16_t k, uint16_t m, FecEncoderOutput* out);

  BlockCoder* coder_;
  uint16_t block_id_ = 0;
  uint16_t next_index_ = 0;
  uint16_t k_ = 1;
  uint16_t m_ = 0;
  std::vector<FrameChunk> data_shards_;
  int64_t block_start_time_ = 0;
  int64_t max_block_time_ = kMaxBlockTime;
  uint16_t counted_k_ = 1;
  uint16_t counted_m_ = 0;
  uint16_t configured_k_ = 1;
  uint16_t configured_m_ = 0;
  uint64_t data_count_ = 0;
  uint64_t parity_count_ = 0;
  // Shard headers are cut from one shared block, many headers at a time.
  BufferSlice header_store_;
  uint32_t header_used_ = 0;
};

class FecBlockDecoder {
 public:
  static constexpr size_t kMaxBlocks = 20480;
  static constexpr uint64_t kDefaultByteBudget = 16777216;

  explicit FecBlockDecoder(BlockCoder* coder, uint64_t byte_budget = kDefaultByteBudget)
      : coder_(coder), byte_budget_(byte_budget) {}

  // Frame chains (stream sequence header first) that this shard releases.
  std::vector<BufferChain> DecodeFrames(const BufferChain& payload);
  // The whole frame once its block can be joined.
  std::optional<BufferChain> DecodeWhole(const BufferChain& payload);

  uint16_t base_block() const { return base_block_; }
  size_t block_count() const { return blocks_.size(); }
  uint64_t held_bytes() const { return held_bytes_; }
  uint64_t dropped_shards() const { return dropped_shards_; }

 private:
  struct Block {
    uint16_t parity_received = 0;
    uint16_t data_received = 0;
    uint16_t longest_data = 0;
    uint16_t parity_length = 0;
    bool done = false;
    std::vector<BufferChain> data_slots;
    std::vector<BufferChain> parity_slots;
  };
  Block* AddShard(const BufferChain& payload, BufferChain* shard, FecShardHeader* header);
  // Rebuilt data shards in index order, and the block closed.
  std::vector<BufferChain> Finish(Block& block);
  void Release(Block& block);
  void Advance();

  BlockCoder* coder_;
  uint64_t byte_budget_;
  uint16_t base_block_ = 0;
  RingDeque<Block> blocks_;
  uint64_t held_bytes_ = 0;
  uint64_t dropped_shards_ = 0;
};

// The sending side's view of each block: which shards were sent,
// acknowledged, lost or given up, and what to retransmit.
class FecBlockTrackerHost {
 public:
  virtual ~FecBlockTrackerHost() = default;
  virtual void OnFrameAcked(uint32_t sequence, int64_t now) = 0;
  // `budget`: a lost piece of a whole block may be sent again as it is.
  virtual bool OnFrameLost(StreamFrame& frame, int64_t now, bool budget) = 0;
  virtual void OnBlockFinished(uint16_t block_id) = 0;
};

class FecBlockTracker {
 public:
  static constexpr uint8_t kNotSent = 0, kSent = 1, kAcked = 2, kLost = 3, kGivenUp = 4;

  explicit FecBlockTracker(FecBlockTrackerHost* host) : host_(host) {}

  void OnShardSent(const StreamFrame& frame, bool retransmission);
  void OnShardAcked(const StreamFrame& frame, int64_t now);
  void OnShardLost(StreamFrame& frame, int64_t now);
  // Gives the frame's block up: the stream sequences to send again.
  std::vector<uint32_t> TakeUnacked(const StreamFrame& frame);
  void Advance();

  uint16_t base_block() const { return base_block_; }
  size_t block_count() const { return states_.size(); }
  // The state of a shard, or none for an unknown block.
  std::optional<uint8_t> ShardState(uint16_t block_id, uint16_t index);

 private:
  struct State {
    uint16_t k = 0;
    uint16_t m = 0;
    uint32_t first_sequence = 0;
    uint16_t flags = 0;  // bit 0 done, bit 1 whole block, bits 2-15 resend budget
    uint16_t acked = 0;
    uint16_t lost = 0;
    uint16_t given_up = 0;
    std::vector<uint8_t> shard_state;
  };
  static constexpr uint16_t kDone = 0x1;
  static constexpr uint16_t kWhole = 0x2;

  State* Find(uint16_t block_id, bool create);
  static bool Budget(State& s);

  FecBlockTrackerHost* host_;
  RingDeque<State> states_;
  uint16_t base_block_ = 0;
};

// Reader types 2 and 3: shards through the decoder, frames to the stream.
class BlockDecodingStreamReader : public StreamReader {
 public:
  BlockDecodingStreamReader(StreamBase* stream, const StreamSerializer* serializer,
                            std::unique_ptr<BlockCoder> coder);
  void OnStreamFrame(StreamFrame& frame) override;
  void SetObserver(StreamObserver* observer) override { observer_ = observer; }

  FecBlockDecoder& decoder() { return decoder_; }

 private:
  void HandOn(BufferChain chain);

  StreamBase* stream_;
  const StreamSerializer* serializer_;
  std::unique_ptr<BlockCoder> coder_;
  FecBlockDecoder decoder_;
  StreamObserver* observer_ = nullptr;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_BLOCK_FEC_H
