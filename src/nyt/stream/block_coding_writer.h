// Writer types 2 (Reed-Solomon) and 3 (XOR): frames become data shards of
// FEC blocks and every block gains repair shards, so that the peer's
// block-decoding reader rebuilds lost shards without waiting for a
// retransmission. A frame larger than one shard is cut into a block of its
// own ("whole block"); without repair shards a frame is cut only when one
// packet of the path cannot hold it, the rest go as plain frames. The
// redundancy is fixed by the stream's FEC parameters or, in adaptive mode,
// follows the figures of the current path.
//
// Every frame stays in the stream cache until acknowledged; the block
// tracker follows each shard and decides what is sent again. Shards the
// session refused, and retransmissions, wait in two queues of whole frames
// that go before the cache.
//
// Frames written back to back share packets. When the owner offers alarms,
// the first frame of a turn goes at once and the plain or cut frames
// written after it wait for the end of the turn; plain frames queued
// together leave as many to a send as one packet holds, and the short last
// piece of a cut frame shares its send with the next cut frame's first
// piece, cut short to fill it (blocks without repair shards only).
//
// Thread: the session's; the 10 ms timer runs there too.
#ifndef ZP_NYT_STREAM_BLOCK_CODING_WRITER_H
#define ZP_NYT_STREAM_BLOCK_CODING_WRITER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nyt/base/ring_deque.h"
#include "nyt/stream/block_fec.h"
#include "nyt/stream/fec_redundancy.h"
#include "nyt/stream/stream_cache.h"
#include "nyt/stream/stream_writers.h"

namespace zorva::nyt {

class BlockCodingStreamWriter final : public StreamWriterBase, public FecBlockTrackerHost, public FecCountsTarget {
 public:
  static constexpr uint32_t kShardOverhead = FecShardHeader::kSize + 2;
  static constexpr int64_t kDefaultExpiryInterval = 500000;
  static constexpr int64_t kAdaptiveWarmUp = 10000000;
  static constexpr int64_t kRedundancyTickPeriod = 20000;
  static constexpr int64_t kTimerPeriodMs = 10;

  // `coder` decides the writer type (Reed-Solomon 2, XOR 3).
  BlockCodingStreamWriter(const StreamWriterContext& context, std::unique_ptr<BlockCoder> coder);
  ~BlockCodingStreamWriter() override;

  // StreamWriter
  bool HasFrameToWrite(uint8_t* priority) override;
  bool IsEmpty() const override { return cache_.IsEmpty() && shards_.empty() && retransmissions_.empty(); }
  uint32_t WriteOneFrame() override;
  uint64_t WriteFrame(StreamCacheEntry&& entry) override;
  bool Retransmit(uint32_t, int64_t) override { return false; }
  void OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) override;
  void OnFrameLost(StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t offset) override;
  void DiscardCachedFrames() override;
  void OnTimer(int64_t now) override;
  void SetMaxRetransmitTimes(uint8_t times) override { cache_.set_max_retransmit_times(times); }
  void SetFrameLifetime(int64_t lifetime) override;
  void SetMaxCacheBytes(uint64_t bytes) override { cache_.SetMaxBytes(bytes); }
  uint32_t GetFrameOverhead() const override;
  uint64_t GetQueuedBytes() const override { return cache_.queued_bytes(); }
  uint32_t GetAvailableBytes() const override { return cache_.AvailableBytes(); }
  uint32_t GetAvailableFrames() const override { return cache_.WindowRoom(); }
  int64_t GetQueueDelay() override { return cache_.GetQueueDelay(); }
  void SetOwner(StreamOwner* owner) override;
  bool SetFecParameters(const FecParameters& p) override;
  bool GetFecParameters(FecParameters* out) const override;
  bool SetFecParametersEx(const FecParametersEx& p) override;
  bool GetFecParametersEx(FecParametersEx* out) const override;
  uint32_t GetFecOverheadPercent() const override;
  void SetPendingReportThreshold(uint32_t) override {}
  bool PickResendFrame(StreamFrame* out, int64_t now, uint32_t max_length) override;
  void SetFrameSplitting(bool split) override { splitting_ = split; }

  // FecBlockTrackerHost
  void OnFrameAcked(uint32_t sequence, int64_t now) override;
  bool OnFrameLost(StreamFrame& frame, int64_t now, bool budget) override;
  void OnBlockFinished(uint16_t block_id) override;

  // FecCountsTarget: the adaptive controller's choice, within the limit.
  void SetSourceAndRepair(uint16_t source, uint16_t repair) override;

  // Largest data bytes of one shard; UINT32_MAX without frame splitting.
  uint32_t MaxShardPayload() const;
  StreamCache& cache() { return cache_; }
  const FecBlockEncoder& encoder() const { return encoder_; }
  const FecBlockTracker& tracker() const { return tracker_; }
  const FecRedundancyController* redundancy_controller() const { return redundancy_.get(); }
  size_t queued_shards() const { return shards_.size(); }
  size_t queued_retransmissions() const { return retransmissions_.size(); }
  int64_t expiry_interval() const { return expiry_interval_; }
  bool timer_running() const;

 private:
  enum class SendOutcome { kSent, kHandshakeOnly, kRefused };

  bool IsBlocked(const StreamCacheEntry& entry) const;
  uint32_t WriteFromCache();
  uint32_t WriteFromQueues();
  // Largest payload of a plain frame: all the path's stream payload (no
  // shard header to make room for), within one stream frame's limit;
  // UINT32_MAX without frame splitting.
  uint32_t MaxPlainPayload() const;
  // True when a frame of `length` bytes goes as a plain frame: no repair
  // shards, and one packet of the path holds it.
  bool FitsPlain(uint32_t length) const;
  // `entry` (the front of the send queue, going plain) and the plain frames
  // queued behind it, as many as one packet of the path holds, in one send;
  // frames the session refused wait in the shard queue. Bytes sent.
  uint32_t WritePlainGroup(StreamCacheEntry* entry);
  void FillPlainFrame(const StreamCacheEntry& entry, StreamFrame* frame) const;
  // The entry as a plain frame; one not sent waits in the shard queue.
  SendOutcome SendPlain(const StreamCacheEntry& entry, uint32_t* length);
  // Sends the frames together, with the bookkeeping of each; false (and the
  // stream waits for its turn) when the session refused them.
  bool SendGroup(std::vector<StreamFrame>& group, uint32_t* length);
  // True when a frame of `length` bytes is cut into pieces of a block
  // without repair shards, none open.
  bool CutsWithoutRepair(uint32_t length) const;
  // True when the queued `entry` may follow a cut frame in its chain.
  bool JoinsCutChain(StreamCacheEntry& entry);
  // `entry` (the front of the send queue, cut without repair) and the cut
  // frames queued behind it as whole blocks, the last piece of each in one
  // send with the first piece of the next; frames not sent wait in the
  // shard queue. Bytes sent.
  uint32_t WriteCutChain(StreamCacheEntry* entry);
  // Arms the alarm at the end of the current turn, after which frames are
  // sent as they come again; without an alarm from the owner nothing is
  // gathered.
  void StartGathering();
  // The frames gathered in this turn, several to a packet.
  void SendGathered();
  // The entry as a data shard of the open block, or split into a block of
  // its own (`pieces` > 1).
  uint32_t BuildBlock(StreamCacheEntry* entry, uint32_t pieces);
  // The shards the encoder handed out as frames; source shards carry the
  // entry's sequence, push flag and tag.
  void AppendShardFrames(const StreamCacheEntry* entry, bool whole);
  // Sends the collected frames in order; the rest wait in the shard queue.
  uint32_t SendCollected();
  // After `frames` (swapped out of collected_) went up to `sent`: the rest
  // wait in the shard queue, the storage goes back, and a stream that sent
  // `total` bytes asks for its next turn. Answers `total`.
  uint32_t FinishCollected(std::vector<StreamFrame>& frames, size_t sent, uint32_t total);
  // Closes the open block; its repair frames go to the shard queue.
  void CloseBlockIntoQueue();
  // The frame (or the handshake built from it) to the session, with the
  // bookkeeping of a sent frame.
  SendOutcome Send(StreamFrame& frame, bool retransmission, uint32_t* length);
  // The bookkeeping of a frame with data that the session took; `wire` is
  // what went (the frame or the handshake built from it), `length` bytes.
  void NoteDataSent(const StreamFrame& frame, const StreamFrame& wire, uint32_t length, bool retransmission,
                    int64_t now);
  void QueueShard(const StreamFrame& frame);
  // Takes a given-up block's frames out of both queues.
  void DropQueuedBlock(uint16_t block_id);
  void RequestWriteIfMore(uint32_t bytes);
  void RequeueForSending(const std::vector<uint32_t>& sequences);
  uint32_t Pieces(uint32_t length, uint32_t max_piece) const;
  bool SkipForLifetime(const StreamCacheEntry& entry, uint32_t pieces, int64_t now);
  void RunRedundancyTick(int64_t now);

  std::unique_ptr<BlockCoder> coder_;
  FecBlockEncoder encoder_;
  FecBlockTracker tracker_;
  RingDeque<StreamFrame> shards_;
  RingDeque<StreamFrame> retransmissions_;
  std::optional<uint16_t> queued_block_;
  StreamCache cache_;
  std::unique_ptr<RepeatingTimer> timer_;
  int64_t expiry_interval_ = kDefaultExpiryInterval;
  int64_t last_expiry_check_ = 0;
  int64_t first_tick_time_ = 0;
  int64_t last_redundancy_tick_ = 0;
  int64_t block_deadline_ = 0;
  // Stream sequence of the open block's data shard 0: the tracker counts a
  // block's data shards as consecutive sequences.
  uint32_t block_first_sequence_ = 0;
  uint32_t sequence_mask_;
  bool ever_held_ = false;
  bool splitting_ = true;
  std::vector<StreamFrame> collected_;
  std::vector<StreamFrame> group_;
  std::vector<uint32_t> cut_sends_;
  // Set from a frame sent at once until the end of that turn: plain frames
  // written meanwhile wait in the send queue.
  bool gathering_ = false;
  std::unique_ptr<Alarm> gather_alarm_;
  std::vector<StreamFrame> acked_;
  StreamFrame plain_;
  FecEncoderOutput encoded_;
  std::unique_ptr<FecRedundancyController> redundancy_;
  std::unique_ptr<SendRateEstimator> rate_;
  bool has_limit_ = false;
  uint16_t limit_k_ = 0;
  uint16_t limit_m_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_BLOCK_CODING_WRITER_H
