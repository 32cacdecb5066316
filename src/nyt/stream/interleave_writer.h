// Writer type 1: protection by repetition. A sliding window of the last k
// frames taken from the stream cache goes to the session as one batch at
// every write, and k - r of them retire after each batch, so every frame
// travels about k / (k - r) times. Until the peer acknowledged the first
// frame an embedded simple writer does the work (and the opening handshake)
// on this writer's cache.
#ifndef ZP_NYT_STREAM_INTERLEAVE_WRITER_H
#define ZP_NYT_STREAM_INTERLEAVE_WRITER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "nyt/stream/stream_cache.h"
#include "nyt/stream/stream_writers.h"

namespace zorva::nyt {

class InterleaveStreamWriter : public StreamWriter, public StreamCacheVisitor {
 public:
  static constexpr int64_t kDefaultWindowTimeout = 50000;

  explicit InterleaveStreamWriter(const StreamWriterContext& context);
  ~InterleaveStreamWriter() override;

  // StreamWriter
  bool HasFrameToWrite(uint8_t* priority) override;
  bool IsEmpty() const override { return cache_.IsEmpty(); }
  uint32_t OnCanWrite() override;
  uint32_t WriteOneFrame() override;
  uint64_t WriteFrame(StreamCacheEntry&& entry) override;
  bool Retransmit(uint32_t sequence, int64_t now) override;
  void OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) override;
  void OnFrameLost(StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t offset) override;
  void DiscardCachedFrames() override;
  void OnTimer(int64_t now) override;
  uint32_t Flush() override { return simple_ ? simple_->Flush() : 0; }
  void SetMaxRetransmitTimes(uint8_t times) override { cache_.set_max_retransmit_times(times); }
  void SetFrameLifetime(int64_t lifetime) override { cache_.set_frame_lifetime(lifetime); }
  void SetMaxCacheBytes(uint64_t bytes) override { cache_.SetMaxBytes(bytes); }
  uint32_t GetFrameOverhead() const override { return simple_ ? simple_->GetFrameOverhead() : 0; }
  uint64_t GetQueuedBytes() const override { return PendingValue(); }
  uint32_t GetAvailableBytes() const override { return cache_.AvailableBytes(); }
  uint32_t GetAvailableFrames() const override { return cache_.WindowRoom(); }
  int64_t GetFirstWriteTime() const override { return simple_ ? simple_->GetFirstWriteTime() : 0; }
  int64_t GetQueueDelay() override { return cache_.GetQueueDelay(); }
  void SetObserver(StreamObserver* observer) override;
  void SetOwner(StreamOwner* owner) override;
  bool SetFecParameters(const FecParameters& p) override;
  bool GetFecParameters(FecParameters* out) const override;
  bool SetFecParametersEx(const FecParametersEx& p) override;
  bool GetFecParametersEx(FecParametersEx* out) const override;
  void SetPendingReportThreshold(uint32_t threshold) override;
  bool PickResendFrame(StreamFrame* out, int64_t now, uint32_t max_length) override;

  // StreamCacheVisitor
  void OnPendingBytesChanged(int32_t delta) override;
  void OnFrameDiscarded(uint32_t length, bool exhausted, bool expired) override;

  bool handing_over() const { return static_cast<bool>(simple_); }
  uint64_t undone_bytes() const { return undone_bytes_; }
  size_t window_count() const { return window_.size(); }
  bool timer_running() const;

 private:
  struct Entry {
    uint32_t sequence = 0;
    bool retransmission = false;
    bool done = false;
    uint8_t priority = 8;
    StreamFrame frame;
  };

  bool Interleaving() const { return k_ > 1 || undone_bytes_ > 0; }
  bool IsBlocked(const StreamCacheEntry& entry) const;
  bool Fill(uint8_t* priority);
  uint8_t WindowPriority() const;
  void MarkDone(Entry& entry);
  void Retire(size_t n);
  void EmptyWindow();
  Entry* FindInWindow(uint32_t sequence);
  bool ApplyParameters(uint16_t k, uint16_t r, bool* changed);
  // One cache entry alone; its length, 0 when nothing went.
  uint32_t SendSingle(StreamCacheEntry* entry, bool queued);
  uint64_t PendingValue() const;
  void ReportPending();
  int64_t Now() const;

  uint16_t stream_id_;
  StreamOwner* owner_;
  FlowController* flow_controller_;
  const TransportClock* clock_;
  std::unique_ptr<RepeatingTimer> timer_;
  StreamObserver* observer_;
  StreamWriterVisitor* visitor_;
  uint16_t frame_tag_;
  StreamFrame template_;
  StreamCache cache_;
  std::deque<Entry> window_;
  uint64_t undone_bytes_ = 0;
  double ratio_ = 1.0;
  uint8_t k_ = 1;
  uint8_t r_ = 0;
  int64_t last_queued_time_ = 0;
  int64_t window_timeout_ = kDefaultWindowTimeout;
  int64_t last_reported_pending_ = 0;
  uint32_t report_threshold_ = 0;
  bool ready_ = false;
  bool flush_ = false;
  bool in_fill_ = false;
  bool can_write_ = true;
  std::unique_ptr<SimpleStreamWriter> simple_;
  bool has_limit_ = false;
  uint16_t limit_k_ = 0;
  uint16_t limit_r_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_INTERLEAVE_WRITER_H
