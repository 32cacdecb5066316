// The plain writers of outgoing streams and the plain readers of incoming
// ones, with the opening handshake the writers share.
//
// Simple writer (type 0): every frame goes into a stream cache, is sent when
// the session lets it, retransmitted after a loss within the cache's limits
// and released when acknowledged; flow control applies to new frames.
// Bypass writer (type 4): frames are kept only while queued and retried on
// loss up to a count; no cache, no flow control.
#ifndef ZP_NYT_STREAM_STREAM_WRITERS_H
#define ZP_NYT_STREAM_STREAM_WRITERS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "nyt/base/ring_deque.h"
#include "nyt/stream/one_block_arena.h"
#include "nyt/stream/stream_cache.h"
#include "nyt/stream/stream_types.h"

namespace zorva::nyt {

class FlowController;
class StreamBase;
class StreamSerializer;

// What a writer takes from its stream at construction. Every pointer is
// borrowed from the stream, which outlives the writer.
struct StreamWriterContext {
  uint16_t stream_id = 0;
  uint8_t priority = 8;
  uint32_t sequence_mask = 0xFFFF;
  SharedBytes meta;     // null when the stream has none
  SharedBytes options;  // the stream's local options, compact form
  StreamOwner* owner = nullptr;
  FlowController* flow_controller = nullptr;
  const TransportClock* clock = nullptr;
  StreamObserver* observer = nullptr;
  StreamWriterVisitor* visitor = nullptr;
  uint16_t frame_tag = 0;
  uint32_t parameter = 0;  // send queue kind of the stream cache
};

// Shared by the cache-keeping writers: the peer's window update applied to
// the flow controller (true when the window grew), and the oldest frame
// worth resending as padding.
bool ApplyStreamWindowUpdate(FlowController* flow_controller, uint64_t offset);
bool PickCachedResendFrame(StreamCache& cache, StreamFrame* out, int64_t now, uint32_t max_length);
// A retransmitted copy goes without the handshake blocks: the handshake
// travels by its own rules.
void StripStreamHandshake(StreamFrame& frame);

// The stream's meta and options, carried on its first frames until the
// peer acknowledged one of them.
class StreamHandshake {
 public:
  static constexpr uint32_t kMaxInFlight = 5;
  static constexpr uint32_t kFramesBetweenHandshakes = 19;

  StreamHandshake(StreamOwner* owner, uint16_t stream_id, SharedBytes meta, SharedBytes options);

  // Whether the next write carries the handshake. `pending_payload`: the
  // payload length of the frame waiting to go, or null when none waits.
  bool IsDue(const uint32_t* pending_payload, int64_t now);
  // Fills `out` with the handshake and, when it fits, the pending frame's
  // data (`fits` says whether it did).
  void Build(StreamFrame& out, const BufferChain* payload, std::optional<uint32_t> sequence, bool push,
             bool retransmission, bool* fits);
  void OnSent(int64_t now);
  // True when the lost frame was one of ours.
  bool OnLost(const StreamFrame& frame);
  bool Carries(const StreamFrame& frame) const {
    return frame.meta == frame_.meta && frame.options == frame_.options;
  }

  uint32_t overhead() const { return overhead_; }
  uint32_t in_flight() const { return in_flight_; }
  void set_owner(StreamOwner* owner) { owner_ = owner; }

 private:
  bool Fits(uint32_t payload) const;

  StreamOwner* owner_;
  StreamFrame frame_;
  uint32_t overhead_;
  uint32_t in_flight_ = 0;
  uint32_t frames_since_last_ = 0;
  int64_t last_time_ = 0;
};

// Behaviour shared by the writers: the session, the stream, the flags and
// the template frame.
class StreamWriterBase : public StreamWriter, public StreamCacheVisitor {
 public:
  explicit StreamWriterBase(const StreamWriterContext& context);

  // StreamWriter
  uint32_t OnCanWrite() override {
    can_write_ = true;
    return WriteOneFrame();
  }
  uint32_t Flush() override {
    hold_ = false;
    return WriteOneFrame();
  }
  uint32_t GetFrameOverhead() const override { return handshake_ ? handshake_->overhead() : 0; }
  int64_t GetFirstWriteTime() const override { return first_write_time_; }
  void SetObserver(StreamObserver* observer) override { observer_ = observer; }
  void SetOwner(StreamOwner* owner) override {
    owner_ = owner;
    if (handshake_) handshake_->set_owner(owner);
  }

  // StreamCacheVisitor
  void OnPendingBytesChanged(int32_t delta) override {
    if (visitor_ != nullptr) visitor_->AddPendingBytes(delta);
  }
  void OnFrameDiscarded(uint32_t length, bool exhausted, bool expired) override {
    if (visitor_ != nullptr) visitor_->OnCachedFrameDiscarded(length, exhausted, expired);
  }

  bool handshake_running() const { return static_cast<bool>(handshake_); }
  bool can_write() const { return can_write_; }

 protected:
  int64_t Now() const;
  void ResetTemplate();
  // Handshake rule for acknowledged frames: the first one that carried
  // meta or options completes it. True when it completed now.
  bool CompleteHandshakeIfAcked(const std::vector<StreamFrame>& frames);
  void WriteUntilDone() {
    while (WriteOneFrame() != 0) {
    }
  }

  uint16_t stream_id_;
  uint8_t priority_;
  StreamOwner* owner_;
  FlowController* flow_controller_;
  const TransportClock* clock_;
  StreamObserver* observer_;
  StreamWriterVisitor* visitor_;
  uint16_t frame_tag_;
  bool can_write_ = true;
  bool hold_ = true;
  int64_t first_write_time_ = 0;
  std::unique_ptr<StreamHandshake> handshake_;
  StreamFrame template_;
};

class SimpleStreamWriter : public StreamWriterBase {
 public:
  static constexpr int64_t kDefaultExpiryInterval = 500000;

  explicit SimpleStreamWriter(const StreamWriterContext& context);
  // Writes into a cache that `lender` keeps (the interleave writer's).
  SimpleStreamWriter(const StreamWriterContext& context, StreamCache* lent_cache);

  bool HasFrameToWrite(uint8_t* priority) override;
  bool IsEmpty() const override { return cache_->IsEmpty(); }
  uint32_t WriteOneFrame() override;
  uint64_t WriteFrame(StreamCacheEntry&& entry) override;
  bool Retransmit(uint32_t sequence, int64_t now) override;
  void OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) override;
  void OnFrameLost(StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t offset) override;
  void DiscardCachedFrames() override { cache_->Reset(); }
  void OnTimer(int64_t now) override;
  void SetMaxRetransmitTimes(uint8_t times) override { cache_->set_max_retransmit_times(times); }
  void SetFrameLifetime(int64_t lifetime) override;
  void SetMaxCacheBytes(uint64_t bytes) override { cache_->SetMaxBytes(bytes); }
  uint64_t GetQueuedBytes() const override { return cache_->queued_bytes(); }
  uint32_t GetAvailableBytes() const override { return cache_->AvailableBytes(); }
  uint32_t GetAvailableFrames() const override { return cache_->WindowRoom(); }
  int64_t GetQueueDelay() override { return cache_->GetQueueDelay(); }
  void SetPendingReportThreshold(uint32_t threshold) override { cache_->set_report_threshold(threshold); }
  bool PickResendFrame(StreamFrame* out, int64_t now, uint32_t max_length) override;

  StreamCache& cache() { return *cache_; }
  int64_t expiry_interval() const { return expiry_interval_; }
  bool cache_in_arena() const { return owned_cache_.in_arena(); }

 private:
  bool IsBlocked(const StreamCacheEntry& entry) const;
  // Session took the template: the bookkeeping of a sent frame.
  void OnTemplateSent(StreamCacheEntry* entry, int64_t now, uint32_t length);
  void FillTemplate(const StreamCacheEntry& entry);

  OneBlockArena<kArenaSizeFor<StreamCache>> arena_;
  ArenaOwned<StreamCache> owned_cache_;
  StreamCache* cache_;
  bool ever_held_ = false;
  int64_t last_expiry_check_ = 0;
  int64_t expiry_interval_ = kDefaultExpiryInterval;
  // The list of acknowledged frames, kept between acknowledgements so that
  // each one does not allocate it anew.
  std::vector<StreamFrame> acked_scratch_;
};

class BypassStreamWriter : public StreamWriterBase {
 public:
  static constexpr uint8_t kDefaultMaxRetransmit = 8;
  static constexpr uint32_t kAvailableBytes = 10485760;

  explicit BypassStreamWriter(const StreamWriterContext& context);

  bool HasFrameToWrite(uint8_t* priority) override;
  bool IsEmpty() const override { return fresh_.empty() && retransmissions_.empty() && in_flight_ == 0; }
  uint32_t WriteOneFrame() override;
  uint64_t WriteFrame(StreamCacheEntry&& entry) override;
  bool Retransmit(uint32_t, int64_t) override { return true; }
  void OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) override;
  void OnFrameLost(StreamFrame& frame) override;
  void OnWindowUpdate(uint64_t) override {}
  void DiscardCachedFrames() override;
  void OnTimer(int64_t) override {}
  void SetMaxRetransmitTimes(uint8_t times) override { max_retransmit_ = times; }
  void SetFrameLifetime(int64_t) override {}
  void SetMaxCacheBytes(uint64_t) override {}
  uint64_t GetQueuedBytes() const override { return queued_bytes_; }
  uint32_t GetAvailableBytes() const override { return kAvailableBytes; }
  int64_t GetQueueDelay() override { return -1; }
  void SetPendingReportThreshold(uint32_t) override {}
  bool PickResendFrame(StreamFrame*, int64_t, uint32_t) override { return false; }

  uint16_t in_flight() const { return in_flight_; }

 private:
  void Queue(RingDeque<StreamFrame>& queue, StreamFrame&& frame);

  uint16_t in_flight_ = 0;
  uint8_t max_retransmit_ = kDefaultMaxRetransmit;
  RingDeque<StreamFrame> fresh_;
  RingDeque<StreamFrame> retransmissions_;
  bool used_ = false;
  uint64_t queued_bytes_ = 0;
};

// Reader types 0 and 1: sequence read, stream delivers in arrival order.
class SimpleStreamReader : public StreamReader {
 public:
  SimpleStreamReader(StreamBase* stream, const StreamSerializer* serializer);
  void OnStreamFrame(StreamFrame& frame) override;
  void SetObserver(StreamObserver* observer) override { observer_ = observer; }

 private:
  StreamBase* stream_;
  const StreamSerializer* serializer_;
  StreamObserver* observer_ = nullptr;
};

// Reader type 4: the first payload slice straight to the application.
class BypassStreamReader : public StreamReader {
 public:
  explicit BypassStreamReader(StreamBase* stream) : stream_(stream) {}
  void OnStreamFrame(StreamFrame& frame) override;
  void SetObserver(StreamObserver* observer) override { observer_ = observer; }

 private:
  StreamBase* stream_;
  StreamObserver* observer_ = nullptr;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_STREAM_WRITERS_H
