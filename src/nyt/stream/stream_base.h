// Streams of a universal-transport session: the public `Stream` interface,
// `StreamBase` with everything the stream classes share (writer or reader,
// flow control, options exchanged with the peer, callbacks, the 10 ms timer,
// the close protocol) and `PlainStream`, which delivers frames in arrival
// order and closes only once its writer has drained.
//
// Thread: the session's. Calls from the session, a timer or a reader that
// may end in the stream's own release run inside a CallbackGuard, so that a
// Release asked for inside them is carried out when they return.
#ifndef ZP_NYT_STREAM_STREAM_BASE_H
#define ZP_NYT_STREAM_STREAM_BASE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyt/base/safe_deletable.h"
#include "nyt/config/options_map.h"
#include "nyt/stream/stream_types.h"

namespace zorva::nyt {

class FlowController;
class ReceiveWindow;
class StreamSerializer;

using MetaBytes = std::vector<uint8_t>;
// Takes the received data; the answer says whether the application took it
// (streams that can keep refused data read it again later).
using FrameCallback = std::function<bool(BufferSlice&)>;
// Takes the number of bytes Write can accept now.
using WritableCallback = std::function<void(uint64_t)>;

struct StreamWriterConfig {
  uint32_t type = 0;       // 0 simple, 1 interleave, 2/3 block coding, 4 bypass
  uint32_t parameter = 0;  // send queue kind
};

struct StreamConfig {
  bool has_option3 = false;
  uint16_t option3 = 0;
  bool has_writer = false;
  StreamWriterConfig writer_config;
  bool has_max_retransmit = false;
  uint8_t max_retransmit = kUnlimitedRetransmit;
  bool has_frame_lifetime = false;
  int64_t frame_lifetime = kInfiniteTime;
  bool has_cache_bytes = false;
  uint64_t cache_bytes = 0;
  uint16_t frame_tag = 0;
  bool has_reader = false;
  uint32_t reader_type = 0;
  bool has_flow_control = false;
  uint32_t send_window_offset = 32768;
  uint32_t receive_window = 32768;
  uint32_t receive_window_limit = 16777216;
  uint8_t auto_tune = 1;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // flags bit 0 push, bit 1 send once. Answers a write result.
  virtual uint64_t Write(BufferChain&& data, uint8_t flags, uint8_t reserved, uint32_t tag) = 0;
  virtual bool ReadStreamData(std::vector<BufferSlice>* out, uint64_t max_bytes) = 0;
  virtual void SetObserver(StreamObserver* observer) = 0;
  virtual void SetFrameCallback(FrameCallback callback, uint8_t mode) = 0;
  virtual void SetWritableCallback(WritableCallback callback, uint8_t mode) = 0;
  virtual void SetWritableThreshold(uint64_t bytes) = 0;
  virtual void SetPendingReportThreshold(uint64_t bytes) = 0;
  virtual const MetaBytes& GetMeta() const = 0;
  virtual uint16_t GetId() const = 0;
  virtual uint16_t GetType() const = 0;
  virtual void SetUserData(void* data) = 0;
  virtual void* GetUserData() const = 0;
  virtual void SetPriority(uint8_t priority, bool from_remote) = 0;
  virtual uint8_t GetPriority() const = 0;
  virtual bool SetFecParameters(const FecParameters& p, bool from_remote) = 0;
  virtual bool GetFecParameters(FecParameters* out) const = 0;
  virtual bool SetFecParametersEx(const FecParametersEx& p, bool from_remote) = 0;
  virtual bool GetFecParametersEx(FecParametersEx* out) const = 0;
  virtual uint32_t GetFecOverheadPercent() const = 0;
  virtual void SetMaxRetransmitTimes(uint8_t times, bool from_remote) = 0;
  virtual void SetFrameLifetime(int64_t lifetime, bool from_remote) = 0;
  virtual void SetFirstFrameRepeatSendTimes(uint8_t) {}
  // µs; -1 without a writer.
  virtual int64_t GetQueueDelay() = 0;
  virtual bool Flush() = 0;
  virtual void DiscardCachedFrames() = 0;
  virtual uint32_t GetWritableBytes() const = 0;
  virtual uint8_t GetDirection() const = 0;
  virtual uint8_t GetState() const = 0;
  virtual void FlushCoalesced() = 0;
  virtual void SetAllowPartialWrite(bool allow) = 0;
  virtual void SetFrameSplitting(bool split) = 0;
};

class StreamBase : public Stream, public SafeDeletable, public StreamWriterVisitor, public StreamReceiverVisitor {
 public:
  static constexpr uint8_t kOpenAcked = 0x01;
  static constexpr uint8_t kWriteBlocked = 0x02;
  static constexpr uint8_t kTimerRequested = 0x04;
  static constexpr uint8_t kFrameCallbackSet = 0x08;
  static constexpr uint8_t kWritableCallbackSet = 0x10;
  static constexpr uint8_t kClosed = 0x20;
  static constexpr int64_t kTimerPeriodMs = 10;

  // `owner` and `clock` outlive the stream.
  StreamBase(uint16_t id, StreamOwner* owner, std::unique_ptr<StreamSerializer> serializer, uint16_t type,
             const MetaBytes& meta, const TransportClock* clock, const StreamConfig& config);
  ~StreamBase() override;

  // One slice written as one frame.
  static uint64_t WriteSlice(Stream& stream, const BufferSlice& data, uint8_t flags, uint8_t reserved, uint32_t tag);

  // Stream
  uint64_t Write(BufferChain&& data, uint8_t flags, uint8_t reserved, uint32_t tag) override;
  bool ReadStreamData(std::vector<BufferSlice>* out, uint64_t max_bytes) override;
  void SetObserver(StreamObserver* observer) override;
  void SetFrameCallback(FrameCallback callback, uint8_t mode) override;
  void SetWritableCallback(WritableCallback callback, uint8_t mode) override;
  void SetWritableThreshold(uint64_t bytes) override { writable_threshold_ = bytes; }
  void SetPendingReportThreshold(uint64_t bytes) override;
  const MetaBytes& GetMeta() const override { return meta_; }
  uint16_t GetId() const override { return id_; }
  uint16_t GetType() const override { return type_; }
  void SetUserData(void* data) override { user_data_ = data; }
  void* GetUserData() const override { return user_data_; }
  void SetPriority(uint8_t priority, bool from_remote) override;
  uint8_t GetPriority() const override { return priority_; }
  bool SetFecParameters(const FecParameters& p, bool from_remote) override;
  bool GetFecParameters(FecParameters* out) const override;
  bool SetFecParametersEx(const FecParametersEx& p, bool from_remote) override;
  bool GetFecParametersEx(FecParametersEx* out) const override;
  uint32_t GetFecOverheadPercent() const override;
  void SetMaxRetransmitTimes(uint8_t times, bool from_remote) override;
  void SetFrameLifetime(int64_t lifetime, bool from_remote) override;
  int64_t GetQueueDelay() override;
  bool Flush() override;
  void DiscardCachedFrames() override { DoDiscardCachedFrames(); }
  uint32_t GetWritableBytes() const override;
  uint8_t GetDirection() const override { return writer_ ? 2 : 1; }
  uint8_t GetState() const override;
  void FlushCoalesced() override { DoFlushCoalesced(); }
  void SetAllowPartialWrite(bool allow) override { DoSetAllowPartialWrite(allow); }
  void SetFrameSplitting(bool split) override;

  // Internal operations the stream classes override.
  virtual void OnTimer(int64_t now) { (void)now; }
  void OnFrameReceived(uint32_t sequence, StreamFrame& frame) override;
  virtual void OnFramesAckedHook(std::vector<StreamFrame>& frames, int64_t now) { (void)frames, (void)now; }
  virtual bool ShouldRetransmitHook(uint32_t sequence, const StreamFrame& frame) {
    (void)sequence, (void)frame;
    return true;
  }
  virtual void OnClose(int32_t error, uint16_t code, const std::string& detail, uint32_t flags);
  virtual void OnPeerBlocked(uint64_t offset) { (void)offset; }
  virtual void OnPeerFinished(uint64_t offset) { (void)offset; }
  virtual uint64_t DoWrite(BufferChain&& data, uint8_t flags, uint8_t reserved, uint32_t tag);
  virtual bool DoRead(std::vector<BufferSlice>* out, uint64_t max_bytes) {
    (void)out, (void)max_bytes;
    return false;
  }
  virtual void OnRemoteMaxRetransmitTimes(uint8_t times) { (void)times; }
  virtual void OnRemoteFrameLifetime(int64_t lifetime) { (void)lifetime; }
  virtual void OnRemoteFecParameters(FecParameters& p) { (void)p; }
  virtual void DoDiscardCachedFrames();
  virtual void DoFlushCoalesced() {}
  virtual void DoSetAllowPartialWrite(bool allow) { (void)allow; }

  // StreamWriterVisitor
  void OnFrameSent(uint32_t, const StreamFrame&, int64_t) override {}
  void OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) override;
  bool ShouldRetransmit(uint32_t sequence, const StreamFrame& frame) override {
    return ShouldRetransmitHook(sequence, frame);
  }
  void AddPendingBytes(int64_t delta) override;
  void OnCachedFrameDiscarded(uint64_t bytes, bool exhausted, bool expired) override;

  // Session side.
  void ApplyRemoteOptions(const OptionsMap& received);
  void HandleWindowUpdate(uint64_t offset);
  void HandleBlocked(uint64_t offset);
  void HandleFinished(uint64_t offset);
  // error 1: the application closed the stream; 0: the peer reset it.
  void Close(int32_t error, uint16_t code, const std::string& detail, uint32_t flags);
  void SetOwner(StreamOwner* owner);
  // The id the peer gave the incoming half of a bidirectional pair.
  void SetId(uint16_t id);
  void OnOpenAcked(std::vector<StreamFrame>& frames, int64_t now);
  // A lost frame: its length to the observer, the frame back to the writer.
  void OnFrameLost(StreamFrame& frame);
  void CheckWritable();
  void Detach();
  void Release();
  bool InvokeFrameCallback(BufferSlice& data);
  static std::optional<uint64_t> GetOption(const OptionsMap& options, uint64_t key);

  StreamWriter* writer() const { return writer_.get(); }
  StreamReader* reader() const { return reader_.get(); }
  FlowController* flow_controller() const { return flow_controller_.get(); }
  uint8_t state_bits() const { return state_; }
  bool closed() const { return (state_ & kClosed) != 0; }
  bool has_timer() const { return static_cast<bool>(timer_); }
  const OptionsMap& local_options() const { return local_options_; }

 protected:
  void SendOption(uint64_t key, uint64_t value);
  void RefreshWriteBlocked();
  void ReevaluateTimer();
  void OnTimerTick();
  void BaseClose(int32_t error, uint16_t code, const std::string& detail);
  int64_t Now() const;

  const TransportClock* clock_;
  StreamObserver* observer_ = nullptr;
  StreamOwner* owner_;
  std::unique_ptr<StreamWriter> writer_;
  std::unique_ptr<StreamReader> reader_;
  std::unique_ptr<StreamSerializer> serializer_;
  std::unique_ptr<FlowController> flow_controller_;
  uint16_t id_;
  uint16_t type_;
  uint8_t state_ = 0;
  uint8_t priority_ = 8;
  uint8_t frame_callback_mode_ = 0;
  uint8_t writable_callback_mode_ = 0;
  // The stream holds one count of the box and each running call another, so
  // a callback that replaces itself or releases the stream keeps running on
  // its own box, while a nested delivery reaches the current one.
  struct FrameCallbackBox {
    explicit FrameCallbackBox(FrameCallback f) : callback(std::move(f)) {}
    FrameCallback callback;
    uint32_t refs = 1;
  };
  static void DropFrameCallbackBox(FrameCallbackBox* box) {
    if (box != nullptr && --box->refs == 0) delete box;
  }
  FrameCallbackBox* frame_callback_ = nullptr;
  WritableCallback writable_callback_;
  std::unique_ptr<RepeatingTimer> timer_;
  void* user_data_ = nullptr;
  std::unique_ptr<ReceiveWindow> receive_window_;
  int64_t first_write_time_ = 0;
  uint64_t writable_threshold_ = 0;
  OptionsMap local_options_;
  MetaBytes meta_;
  uint32_t sequence_mask_ = 0;
  std::function<void()> deferred_close_;
};

// Stream types 0, 5, 7 and 8.
class PlainStream : public StreamBase {
 public:
  // Direction 2 builds an outgoing stream. `a`: low byte option-3 present,
  // bits 16-31 the option-3 value, bits 32-63 the writer (outgoing) or reader
  // type; `e`: low byte the retransmission limit, bits 16-31 the frame tag.
  PlainStream(uint16_t id, StreamOwner* owner, uint16_t type, const MetaBytes& meta, const TransportClock* clock,
              uint8_t direction, uint64_t a, uint64_t e);
  // Framed by `serializer` (not null) in place of the stream type's own
  // header: the media streams' factory picks it from the stream's meta.
  PlainStream(uint16_t id, StreamOwner* owner, std::unique_ptr<StreamSerializer>&& serializer, uint16_t type,
              const MetaBytes& meta, const TransportClock* clock, uint8_t direction, uint64_t a, uint64_t e);

  void OnRemoteMaxRetransmitTimes(uint8_t times) override;
  void OnRemoteFrameLifetime(int64_t lifetime) override;
  void OnClose(int32_t error, uint16_t code, const std::string& detail, uint32_t flags) override;
  void OnFramesAckedHook(std::vector<StreamFrame>& frames, int64_t now) override;
  bool ShouldRetransmitHook(uint32_t sequence, const StreamFrame& frame) override;

  bool close_pending() const { return static_cast<bool>(pending_close_); }

 private:
  static StreamConfig ConfigFor(uint8_t direction, uint64_t a, uint64_t e);
  void DrainCheck();

  std::function<void()> pending_close_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_STREAM_BASE_H
