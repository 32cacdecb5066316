// The vocabulary shared by streams, their writers, readers and caches, and
// the two interfaces across which they meet the session: `StreamOwner` (what
// streams ask of the session) and the writer/reader interfaces the stream
// base owns.
//
// Thread: everything here runs on the thread that drives the session; no
// locks.
#ifndef ZP_NYT_STREAM_STREAM_TYPES_H
#define ZP_NYT_STREAM_STREAM_TYPES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyt/base/buffer.h"
#include "nyt/protocol/stream_frame.h"

namespace zorva::nyt {

class Alarm;
class OptionsMap;
class RepeatingTimer;
class TransportClock;
struct PathStats;

inline constexpr int64_t kInfiniteTime = INT64_MAX;
inline constexpr uint8_t kUnlimitedRetransmit = 255;

// Result codes of a stream write. A write answers a u64: the code in the low
// byte and the bytes accepted in the upper 32 bits.
enum class WriteResult : uint8_t {
  kOk = 0,
  kMsgTooBig = 1,
  kPending = 2,
  kNoBuffer = 3,
  kBrokenPipe = 4,
  kInvalidFormat = 5,
  kTruncated = 6,
};
const char* WriteResultName(uint8_t code);
inline uint64_t MakeWriteResult(WriteResult code, uint32_t accepted = 0) {
  return static_cast<uint64_t>(code) | (static_cast<uint64_t>(accepted) << 32);
}
inline WriteResult WriteResultCode(uint64_t result) { return static_cast<WriteResult>(result & 0xFF); }
inline uint32_t WriteResultBytes(uint64_t result) { return static_cast<uint32_t>(result >> 32); }

// Wrap-around comparison of 16-bit sequence numbers; at exactly half the
// range apart the larger value counts as newer.
inline bool isNewerSequence16(uint16_t a, uint16_t b) {
  const uint16_t d = static_cast<uint16_t>(a - b);
  if (d == 0x8000) return a > b;
  return static_cast<int16_t>(d) > 0;
}

// Stream option 4 and its record.
struct FecParameters {
  bool has_fec = false;
  uint16_t num_unique = 0;
  uint16_t num_redundancy = 0;
  bool adaptive = false;
  bool has_block_time = false;
  int64_t block_time = 0;  // µs
  bool has_strategy = false;
  bool pkts_immediately = false;
};
// Stream option 7.
struct FecParametersEx {
  uint16_t num_unique = 0;
  uint16_t num_redundancy = 0;
};

// Option 4, bit layout:
//   0-15 num_unique | 16-31 num_redundancy | 32-41 block time ms |
//   42 adaptive | 43 adaptive valid | 44 strategy valid | 45 pkts_immediately
uint64_t EncodeFecParameters(const FecParameters& p);
FecParameters DecodeFecParameters(uint64_t value);
// Option 7: low byte num_unique, next byte num_redundancy.
uint64_t EncodeFecParametersEx(const FecParametersEx& p);
FecParametersEx DecodeFecParametersEx(uint64_t value);

// Keys of the options a stream exchanges with its peer.
enum StreamOptionKey : uint64_t {
  kOptionMaxRetransmit = 1,
  kOptionStreamType = 2,
  kOptionThree = 3,
  kOptionFec = 4,
  kOptionFrameLifetime = 5,
  kOptionPriority = 6,
  kOptionFecEx = 7,
};

// One frame a writer holds until the peer acknowledged it. The length is an
// in-memory count, 32 bits so that writes of 64 KiB and more are budgeted in
// full.
struct StreamCacheEntry {
  static constexpr uint8_t kPush = 0x01;
  static constexpr uint8_t kSendOnce = 0x02;
  static constexpr uint8_t kValid = 0x04;
  static constexpr uint8_t kSent = 0x08;
  static constexpr uint8_t kAcked = 0x10;
  static constexpr uint8_t kQueued = 0x20;
  static constexpr uint8_t kPicked = 0x40;

  uint32_t sequence = 0;
  uint32_t length = 0;
  uint8_t resend_count = 0;
  uint8_t send_count = 0;
  uint8_t loss_count = 0;
  uint8_t flags = 0;
  uint8_t priority = 8;
  uint8_t repeat = 0;
  int64_t insert_time = 0;
  BufferChain payload;
  uint32_t tag = 0;
};

// Host hooks of a stream; every call is optional to act on.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual void OnFrameWritten(uint32_t length, bool first_send, bool retransmission) {
    (void)length, (void)first_send, (void)retransmission;
  }
  virtual void OnFrameLost(uint32_t length) { (void)length; }
  virtual void OnFrameAcked(uint32_t tag, int64_t now) { (void)tag, (void)now; }
  virtual void OnFrameArrived(uint32_t length, bool accepted) { (void)length, (void)accepted; }
};

// The session side of a stream, its writer and reader. Send results: 0 taken,
// anything else (2) refused for now; a refused writer waits for its next
// OnCanWrite.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  virtual int SendStreamFrame(const StreamFrame& frame) = 0;
  virtual int SendStreamFrames(std::vector<StreamFrame>& frames) = 0;
  virtual void SendBlocked(uint16_t id, uint64_t offset) = 0;
  virtual void SendWindowUpdate(uint16_t id, uint64_t offset) = 0;
  virtual void SendFinish(uint16_t id, uint64_t offset) = 0;
  virtual void SendOptions(uint16_t id, const OptionsMap& options) = 0;
  // Owned by the caller; nothing runs until it is started.
  virtual std::unique_ptr<RepeatingTimer> CreateTimer() = 0;
  // A one-shot alarm on the session's thread, owned by the caller, which
  // installs its callback before setting it; a deadline of now fires once
  // the current turn of that thread has ended. Null when the owner has none:
  // a writer then sends every frame as it comes.
  virtual std::unique_ptr<Alarm> CreateAlarm();
  // `send_close`: the application closed the stream (send a close frame with
  // `error` and `detail`); otherwise the session finishes a reset.
  virtual void OnStreamClosed(uint16_t id, bool send_close, uint16_t error, const std::string& detail) = 0;
  virtual void OnUnrecoverableError(uint16_t error, const std::string& detail) = 0;
  virtual void AddPendingStreamBytes(int64_t delta) = 0;
  virtual void OnCachedFrameDiscarded(uint16_t id, uint64_t bytes, bool expired) = 0;
  // Both delays in µs.
  virtual void OnOutgoingHandshakeFinished(uint16_t id, int64_t network_delay, int64_t write_delay) = 0;
  virtual void UpdatePriority(uint16_t id, uint8_t priority) = 0;
  // The stream has more to write: the session calls its writer's OnCanWrite
  // when it may send. `bytes` is the length just written, 0 after a refusal.
  virtual void MarkReady(uint16_t id, uint64_t bytes, bool add_to_front) = 0;
  virtual uint32_t GetMaxStreamPayload() = 0;
  // µs; 0 when there is no sample yet.
  virtual int64_t GetSmoothedRtt() = 0;
  // May be null; read at once, never kept.
  virtual const PathStats* GetPathStats() = 0;
  virtual std::string GetName() = 0;
};

// What a writer calls on its stream.
class StreamWriterVisitor {
 public:
  virtual ~StreamWriterVisitor() = default;
  virtual void OnFrameSent(uint32_t sequence, const StreamFrame& frame, int64_t now) = 0;
  virtual void OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) = 0;
  virtual bool ShouldRetransmit(uint32_t sequence, const StreamFrame& frame) = 0;
  virtual void AddPendingBytes(int64_t delta) = 0;
  virtual void OnCachedFrameDiscarded(uint64_t bytes, bool exhausted, bool expired) = 0;
};

// What a reader calls on its stream.
class StreamReceiverVisitor {
 public:
  virtual ~StreamReceiverVisitor() = default;
  virtual void OnFrameReceived(uint32_t sequence, StreamFrame& frame) = 0;
};

// The writer interface; a stream owns one when it is outgoing.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool HasFrameToWrite(uint8_t* priority) = 0;
  virtual bool IsEmpty() const = 0;
  virtual uint32_t OnCanWrite() = 0;
  virtual uint32_t WriteOneFrame() = 0;
  // Takes the entry's payload; answers a write result (code and length).
  virtual uint64_t WriteFrame(StreamCacheEntry&& entry) = 0;
  virtual bool Retransmit(uint32_t sequence, int64_t now) = 0;
  virtual void OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) = 0;
  virtual void OnFrameLost(StreamFrame& frame) = 0;
  virtual void OnWindowUpdate(uint64_t offset) = 0;
  virtual void DiscardCachedFrames() = 0;
  virtual void OnTimer(int64_t now) = 0;
  virtual uint32_t Flush() = 0;
  virtual void SetMaxRetransmitTimes(uint8_t times) = 0;
  virtual void SetFrameLifetime(int64_t lifetime) = 0;
  virtual void SetMaxCacheBytes(uint64_t bytes) = 0;
  virtual uint32_t GetFrameOverhead() const = 0;
  virtual uint64_t GetQueuedBytes() const = 0;
  virtual uint32_t GetAvailableBytes() const = 0;
  // Frames the writer can still take, whatever their size.
  virtual uint32_t GetAvailableFrames() const { return UINT32_MAX; }
  virtual int64_t GetFirstWriteTime() const = 0;
  // µs the front frame of the send queue has waited; -1 when not known.
  virtual int64_t GetQueueDelay() = 0;
  virtual void SetObserver(StreamObserver* observer) = 0;
  virtual void SetOwner(StreamOwner* owner) = 0;
  virtual bool SetFecParameters(const FecParameters&) { return false; }
  virtual bool GetFecParameters(FecParameters*) const { return false; }
  virtual bool SetFecParametersEx(const FecParametersEx&) { return false; }
  virtual bool GetFecParametersEx(FecParametersEx*) const { return false; }
  virtual uint32_t GetFecOverheadPercent() const { return 0; }
  virtual void SetPendingReportThreshold(uint32_t threshold) = 0;
  virtual bool PickResendFrame(StreamFrame* out, int64_t now, uint32_t max_length) = 0;
  virtual void SetFrameSplitting(bool) {}
};

// The reader interface; a stream owns one when it is incoming.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  virtual void OnStreamFrame(StreamFrame& frame) = 0;
  virtual void SetObserver(StreamObserver* observer) = 0;
};

// Stream-layer chain operations. Neither copies payload bytes.
struct FrameChunk {
  BufferChain chain;
  uint32_t tag = 0;
};
// Cuts `chain` into pieces of exactly `piece` bytes (slices are shared, cut
// at piece boundaries). A shorter last piece goes to `rest` when given, else
// it becomes a chunk too; a chain shorter than one piece becomes one chunk.
// The source is left empty.
void SplitChain(BufferChain& chain, uint32_t tag, uint32_t piece, std::vector<FrameChunk>* out,
                BufferChain* rest);
// Drops bytes from the end until `n` remain.
void TrimChainTo(BufferChain& chain, uint32_t n);

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_STREAM_TYPES_H
