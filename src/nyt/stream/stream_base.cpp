/*
 * Builds a stream's writer, reader and flow controller from its configuration and routes calls
 * between application, owner and peer. Write checks the state and passes data to the virtual
 * DoWrite, which stamps it and gives it to the writer; arriving frames are stripped, filtered for
 * duplicates and handed to the frame callback. Setters with from_remote apply a value here, while
 * the local form sends it to the peer as an option. Closing marks the state, lets OnClose decide
 * when to finish, and ends in BaseClose, which detaches the stream before telling the owner. The
 * plain stream at the end adds a close that waits for its writer to drain.
 */
#include "nyt/stream/stream_base.h"

#include <type_traits>
#include <typeinfo>

#include "nyt/base/logging.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/protocol/frame_header.h"
#include "nyt/stream/block_coding_writer.h"
#include "nyt/stream/block_fec.h"
#include "nyt/stream/interleave_writer.h"
#include "nyt/stream/flow_controller.h"
#include "nyt/stream/receive_window.h"
#include "nyt/stream/stream_serializer.h"
#include "nyt/stream/stream_writers.h"

namespace zorva::nyt {

StreamBase::StreamBase(uint16_t id, StreamOwner* owner, std::unique_ptr<StreamSerializer> serializer, uint16_t type,
                       const MetaBytes& meta, const TransportClock* clock, const StreamConfig& config)
    : clock_(clock), owner_(owner), serializer_(std::move(serializer)), id_(id), type_(type), meta_(meta) {
  // Without a serializer the mask is 0 and the stream has no sequence space.
  sequence_mask_ = serializer_ ? serializer_->sequence_mask() : 0;
  local_options_.Set(kOptionStreamType, type);
  if (config.has_option3) local_options_.Set(kOptionThree, config.option3);
  if (config.has_flow_control) {
    // Built before the writer, whose context borrows the raw pointer.
    flow_controller_ = std::make_unique<FlowController>(owner_, clock_, id_, false, config.send_window_offset,
                                                        config.receive_window, config.receive_window_limit,
                                                        config.auto_tune != 0);
  }
  if (config.has_writer) {
    StreamWriterContext context;
    context.stream_id = id_;
    context.priority = priority_;
    context.sequence_mask = sequence_mask_;
    if (!meta_.empty()) context.meta = std::make_shared<const std::vector<uint8_t>>(meta_);
    auto options = std::make_shared<std::vector<uint8_t>>();
    // A snapshot of the options set so far: an option added to local_options_ after this point
    // would not be in the writer's copy.
    local_options_.Write(*options);
    context.options = std::move(options);
    context.owner = owner_;
    context.flow_controller = flow_controller_.get();
    context.clock = clock_;
    context.observer = observer_;
    context.visitor = this;
    context.frame_tag = config.frame_tag;
    context.parameter = config.writer_config.parameter;
    // An unknown type leaves writer_ null; Write then answers with a broken pipe and GetState
    // reports 1, as for an incoming stream.
    switch (config.writer_config.type) {
      case 0: writer_ = std::make_unique<SimpleStreamWriter>(context); break;
      case 1: writer_ = std::make_unique<InterleaveStreamWriter>(context); break;
      case 2: writer_ = std::make_unique<BlockCodingStreamWriter>(context, MakeReedSolomonBlockCoder()); break;
      case 3: writer_ = std::make_unique<BlockCodingStreamWriter>(context, MakeXorBlockCoder()); break;
      case 4: writer_ = std::make_unique<BypassStreamWriter>(context); break;
      default: break;
    }
    if (writer_) {
      // Limits are passed on only if the configuration sets them; otherwise the writer keeps its
      // own defaults.
      if (config.has_max_retransmit) writer_->SetMaxRetransmitTimes(config.max_retransmit);
      if (config.has_frame_lifetime) writer_->SetFrameLifetime(config.frame_lifetime);
      if (config.has_cache_bytes) writer_->SetMaxCacheBytes(config.cache_bytes);
    }
  }
  if (config.has_reader) {
    switch (config.reader_type) {
      case 0:
      // Types 0 and 1 differ on the sending side only and share one reader. As with the writer, an
      // unknown type leaves reader_ null.
      case 1: reader_ = std::make_unique<SimpleStreamReader>(this, serializer_.get()); break;
      case 2:
        reader_ = std::make_unique<BlockDecodingStreamReader>(this, serializer_.get(), MakeReedSolomonBlockCoder());
        break;
      case 3: reader_ = std::make_unique<BlockDecodingStreamReader>(this, serializer_.get(), MakeXorBlockCoder()); break;
      case 4: reader_ = std::make_unique<BypassStreamReader>(this); break;
      default: break;
    }
  }
}

StreamBase::~StreamBase() {
  // A deferred close is dropped, not run, so destroying the stream does not report it to the
  // owner.
  deferred_close_ = nullptr;
  receive_window_.reset();
  timer_.reset();
  writable_callback_ = nullptr;
  // Gives up the stream's own reference; a callback still running holds another one, which keeps
  // the box alive until it returns.
  DropFrameCallbackBox(frame_callback_);
  frame_callback_ = nullptr;
  // The writer and reader go before the flow controller and serializer they
  // borrow.
  reader_.reset();
  writer_.reset();
  flow_controller_.reset();
  serializer_.reset();
}

int64_t StreamBase::Now() const { return clock_->Now(); }

uint64_t StreamBase::WriteSlice(Stream& stream, const BufferSlice& data, uint8_t flags, uint8_t reserved,
                                uint32_t tag) {
  BufferChain chain(data);
  return stream.Write(std::move(chain), flags, reserved, tag);
}

uint64_t StreamBase::Write(BufferChain&& data, uint8_t flags, uint8_t reserved, uint32_t tag) {
  // A closed stream and an incoming one answer alike. Empty data is refused as a format error
  // before it can set the first write time.
  if (closed() || !writer_) return MakeWriteResult(WriteResult::kBrokenPipe);
  if (data.empty()) return MakeWriteResult(WriteResult::kInvalidFormat);
  // Set once, by the first Write or Flush, even if DoWrite then refuses the data. OnOpenAcked
  // measures from it how long the first write waited.
  if (first_write_time_ <= 0) first_write_time_ = Now();
  const uint64_t result = DoWrite(std::move(data), flags, reserved, tag);
  // The write may have used up the free space, so the blocked flag is brought up to date for mode
  // 1 of the writable callback.
  RefreshWriteBlocked();
  return result;
}

namespace {

// Bytes of a stream frame's own header (frame header word, stream id, flags)
// when it carries neither options nor meta.
constexpr uint32_t kBareStreamFrameHeader = 6;

// Only the block-coding writer cuts a long frame into pieces; every other
// writer sends each written frame as one stream frame of a packet. Asked on
// every write: the class is final, so comparing the exact type answers what
// a dynamic_cast would, without its walk of the hierarchy.
bool WriterCutsFrames(const StreamWriter* writer) {
  static_assert(std::is_final_v<BlockCodingStreamWriter>);
  // The null test must come first: typeid on a dereferenced null pointer throws.
  return writer != nullptr && typeid(*writer) == typeid(BlockCodingStreamWriter);
}

}  // namespace

// One write becomes one frame here, with no cutting or holding back as in ReliableStream. The
// length sum is taken in 64 bits so that a huge payload cannot wrap and pass the limit.
uint64_t StreamBase::DoWrite(BufferChain&& data, uint8_t flags, uint8_t, uint32_t tag) {
  // A frame that no stream frame can hold would be taken, counted as sent
  // and then left out of every packet: never delivered, never reported
  // lost. It is refused before it takes a sequence number.
  if (serializer_ && writer_ && !WriterCutsFrames(writer_.get()) &&
      uint64_t{data.total_length()} + serializer_->NextHeaderBytes() + kBareStreamFrameHeader > kMaxFrameLength) {
    NYT_LOG_LIMITED(2) << "Stream " << id_ << ": frame of " << data.total_length()
                       << " bytes exceeds the stream frame length limit, refused";
    return MakeWriteResult(WriteResult::kMsgTooBig);
  }
  StreamCacheEntry entry;
  entry.length = data.total_length();
  // Just these two flag bits reach the writer; other bits of the caller's flags are masked out.
  entry.flags = flags & (StreamCacheEntry::kPush | StreamCacheEntry::kSendOnce);
  entry.priority = priority_;
  entry.tag = tag;
  // Stamp works on the chain in place, so it has to run before the chain moves into the entry. A
  // stream without a serializer cannot write.
  if (!serializer_ || !serializer_->Stamp(data, entry)) return MakeWriteResult(WriteResult::kInvalidFormat);
  entry.payload = std::move(data);
  return writer_->WriteFrame(std::move(entry));
}

bool StreamBase::ReadStreamData(std::vector<BufferSlice>* out, uint64_t max_bytes) {
  // Pulling data is for incoming streams; one with a writer always answers false.
  if (writer_) return false;
  return DoRead(out, max_bytes);
}

void StreamBase::SetObserver(StreamObserver* observer) {
  // Writer and reader keep pointers of their own, so all three must change together. Passing null
  // detaches the observer, as Detach does.
  observer_ = observer;
  if (writer_) writer_->SetObserver(observer);
  if (reader_) reader_->SetObserver(observer);
}

void StreamBase::SetFrameCallback(FrameCallback callback, uint8_t mode) {
  if (callback) {
    state_ |= kFrameCallbackSet;
    // A new box each time (rare): a call running on the old one keeps it.
    auto* box = new FrameCallbackBox(std::move(callback));
    DropFrameCallbackBox(frame_callback_);
    frame_callback_ = box;
    frame_callback_mode_ = mode;
  } else {
    // Clearing drops the state bit but keeps the box, so a callback may clear itself while it
    // runs. Callers of InvokeFrameCallback therefore test the bit first.
    state_ &= static_cast<uint8_t>(~kFrameCallbackSet);
  }
}

void StreamBase::SetWritableCallback(WritableCallback callback, uint8_t mode) {
  if (callback) {
    state_ |= kWritableCallbackSet;
  } else {
    state_ &= static_cast<uint8_t>(~kWritableCallbackSet);
  }
  // With the callback cleared, this stops the timer unless something else requested it.
  ReevaluateTimer();
  if (!callback) return;
  writable_callback_ = std::move(callback);
  writable_callback_mode_ = mode;
  // Run again because the mode is known only now: mode 0 polls on the timer, mode 1 does not need
  // it. The refresh after it sets the blocked flag for mode 1 from the space free right now.
  ReevaluateTimer();
  RefreshWriteBlocked();
}

void StreamBase::SetPendingReportThreshold(uint64_t bytes) {
  // Clamped rather than cut: 5000000000 becomes UINT32_MAX, where a bare cast would give
  // 705032704.
  if (writer_) writer_->SetPendingReportThreshold(static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)));
}

void StreamBase::SetPriority(uint8_t priority, bool from_remote) {
  // Valid priorities are 0 to 8, whichever side the value comes from; others are logged and
  // ignored.
  if (priority > 8) {
    NYT_LOG(2) << "Invalid priority value: " << static_cast<int>(priority) << " from remote Options.";
    return;
  }
  if (from_remote) {
    // Applies to frames written from now on, as each entry copies priority_. The local form leaves
    // priority_ unchanged and only asks the peer.
    priority_ = priority;
    if (owner_ != nullptr) owner_->UpdatePriority(id_, priority_);
  } else {
    SendOption(kOptionPriority, priority);
  }
}

bool StreamBase::SetFecParameters(const FecParameters& p, bool from_remote) {
  if (from_remote) {
    if (!writer_) return false;
    // The hook works on a copy and may adjust the values before the writer gets them.
    FecParameters copy = p;
    OnRemoteFecParameters(copy);
    return writer_->SetFecParameters(copy);
  }
  const uint64_t value = EncodeFecParameters(p);
  // An encoding of 0 means there is nothing to send. True below says that the option was handed
  // over, not that the peer applied it.
  if (value == 0) return false;
  SendOption(kOptionFec, value);
  return true;
}

bool StreamBase::GetFecParameters(FecParameters* out) const { return writer_ && writer_->GetFecParameters(out); }

bool StreamBase::SetFecParametersEx(const FecParametersEx& p, bool from_remote) {
  if (from_remote) return writer_ && writer_->SetFecParametersEx(p);
  SendOption(kOptionFecEx, EncodeFecParametersEx(p));
  return true;
}

bool StreamBase::GetFecParametersEx(FecParametersEx* out) const {
  return writer_ && writer_->GetFecParametersEx(out);
}

uint32_t StreamBase::GetFecOverheadPercent() const { return writer_ ? writer_->GetFecOverheadPercent() : 0; }

void StreamBase::SetMaxRetransmitTimes(uint8_t times, bool from_remote) {
  if (from_remote) {
    OnRemoteMaxRetransmitTimes(times);
  } else {
    SendOption(kOptionMaxRetransmit, times);
  }
}

void StreamBase::SetFrameLifetime(int64_t lifetime, bool from_remote) {
  // A lifetime of 0 is ignored, because 0 in the option stands for unlimited, which callers
  // request with kInfiniteTime. The option carries milliseconds: 1500000 µs is sent as 1500.
  if (lifetime == 0) return;
  if (from_remote) {
    OnRemoteFrameLifetime(lifetime);
  } else {
    SendOption(kOptionFrameLifetime, lifetime == kInfiniteTime ? 0 : static_cast<uint64_t>(lifetime / 1000));
  }
}

int64_t StreamBase::GetQueueDelay() { return writer_ ? writer_->GetQueueDelay() : -1; }

bool StreamBase::Flush() {
  if (!writer_) return false;
  if (first_write_time_ <= 0) first_write_time_ = Now();
  writer_->Flush();
  return true;
}

uint32_t StreamBase::GetWritableBytes() const { return writer_ ? writer_->GetAvailableBytes() : 0; }

uint8_t StreamBase::GetState() const {
  if (closed()) return 0;
  return writer_ ? 2 : 1;
}

void StreamBase::SetFrameSplitting(bool split) {
  if (writer_) writer_->SetFrameSplitting(split);
}

void StreamBase::OnFrameReceived(uint32_t sequence, StreamFrame& frame) {
  const uint32_t length = frame.GetLength();
  std::optional<BufferSlice> data;
  bool accepted = false;
  // A closed stream skips stripping, so the frame falls through to the observer as not accepted.
  if (!closed() && serializer_) data = serializer_->Strip(frame.payload);
  if (data && !data->empty()) {
    if (serializer_->carries_sequence()) {
      // Created on the first frame that needs it; streams whose serializer carries no sequence
      // never allocate one.
      if (!receive_window_) receive_window_ = std::make_unique<ReceiveWindow>(sequence_mask_);
      accepted = receive_window_->Accept(Now(), sequence);
    } else {
      accepted = true;  // nothing to tell a duplicate by
    }
    // Accepted means new, not taken: without a callback the data is dropped, and the callback's
    // answer is ignored, so a refused frame is not offered again as it is in ReliableStream.
    if (accepted && (state_ & kFrameCallbackSet) != 0) InvokeFrameCallback(*data);
  }
  if (observer_ != nullptr) observer_->OnFrameArrived(length, accepted);
}

void StreamBase::OnFramesAcked(std::vector<StreamFrame>& frames, int64_t now) {
  if (observer_ != nullptr) {
    for (const StreamFrame& f : frames) {
      // Tested again for each frame, since the observer may detach itself during the call.
      if (observer_ != nullptr) observer_->OnFrameAcked(f.payload_tag, now);
    }
  }
  OnFramesAckedHook(frames, now);
}

void StreamBase::AddPendingBytes(int64_t delta) {
  if (owner_ != nullptr) owner_->AddPendingStreamBytes(delta);
}

void StreamBase::OnCachedFrameDiscarded(uint64_t bytes, bool exhausted, bool expired) {
  (void)exhausted;
  if (owner_ != nullptr) owner_->OnCachedFrameDiscarded(id_, bytes, expired);
}

std::optional<uint64_t> StreamBase::GetOption(const OptionsMap& options, uint64_t key) {
  // Keeps a missing option apart from one that is present with the value 0.
  const auto [found, value] = options.Find(key);
  if (!found) return std::nullopt;
  return value;
}

void StreamBase::ApplyRemoteOptions(const OptionsMap& received) {
  CallbackGuard guard(*this);
  // Options are applied in the order written here, whatever their order in the received map, so
  // the extended FEC parameters follow the basic ones.
  if (auto v = GetOption(received, kOptionMaxRetransmit)) OnRemoteMaxRetransmitTimes(static_cast<uint8_t>(*v));
  if (auto v = GetOption(received, kOptionFrameLifetime)) {
    // Milliseconds; 0, and any value whose µs would not fit, is unlimited.
    const bool unlimited = *v == 0 || *v > static_cast<uint64_t>(kInfiniteTime / 1000);
    // For example, 1500 becomes 1500000 µs. The bound tested above keeps this multiplication from
    // overflowing.
    OnRemoteFrameLifetime(unlimited ? kInfiniteTime : static_cast<int64_t>(*v) * 1000);
  }
  if (auto v = GetOption(received, kOptionFec)) {
    NYT_LOG(1) << "StreamId: " << id_ << " SetFecParameters from remote";
    SetFecParameters(DecodeFecParameters(*v), true);
  }
  if (auto v = GetOption(received, kOptionPriority)) {
    // Judged on the whole value: a large one must not pass as its low byte.
    SetPriority(*v > 8 ? static_cast<uint8_t>(std::min<uint64_t>(*v, 255)) : static_cast<uint8_t>(*v), true);
  }
  if (auto v = GetOption(received, kOptionFecEx)) {
    NYT_LOG(1) << "StreamId: " << id_ << " SetFecParametersEx from remote";
    const FecParametersEx p = DecodeFecParametersEx(*v);
    if (writer_) writer_->SetFecParametersEx(p);
  }
}

void StreamBase::HandleWindowUpdate(uint64_t offset) {
  CallbackGuard guard(*this);
  if (writer_) writer_->OnWindowUpdate(offset);
}

void StreamBase::HandleBlocked(uint64_t offset) {
  CallbackGuard guard(*this);
  OnPeerBlocked(offset);
}

void StreamBase::HandleFinished(uint64_t offset) {
  CallbackGuard guard(*this);
  OnPeerFinished(offset);
}

void StreamBase::SendOption(uint64_t key, uint64_t value) {
  // After Detach there is no owner to send through, and the option is silently dropped.
  if (owner_ == nullptr) return;
  OptionsMap options;
  options.Set(key, value);
  owner_->SendOptions(id_, options);
}

void StreamBase::RefreshWriteBlocked() {
  if ((state_ & kWritableCallbackSet) == 0 || writable_callback_mode_ != 1) return;
  // Blocked includes equality: with a threshold of 1000, 1000 writable bytes count as blocked and
  // 1001 do not. CheckWritable uses the same boundary.
  if (writable_threshold_ >= GetWritableBytes()) {
    state_ |= kWriteBlocked;
  } else {
    state_ &= static_cast<uint8_t>(~kWriteBlocked);
  }
}

void StreamBase::CheckWritable() {
  if ((state_ & kWritableCallbackSet) == 0) return;
  const uint32_t n = GetWritableBytes();
  if (n == 0 || writable_threshold_ >= n) return;
  if (writable_callback_mode_ == 1) {
    // Mode 1 reports the change from blocked to writable once; mode 0 reports on each check while
    // there is space.
    if ((state_ & kWriteBlocked) == 0) return;
  } else if (writable_callback_mode_ != 0) {
    return;
  }
  // Cleared before the call, so that a write made by the callback can set it again.
  state_ &= static_cast<uint8_t>(~kWriteBlocked);
  // Called through a copy, because the callback may replace writable_callback_ while it runs.
  WritableCallback callback = writable_callback_;
  callback(n);
}

void StreamBase::ReevaluateTimer() {
  const bool needed = (state_ & kTimerRequested) != 0 ||
                      ((state_ & kWritableCallbackSet) != 0 && writable_callback_mode_ == 0);
  if (!needed) {
    timer_.reset();
    return;
  }
  // A running timer is kept, so repeated calls do not restart its period. Without an owner there
  // is nobody to create one.
  if (timer_ || owner_ == nullptr) return;
  timer_ = owner_->CreateTimer();
  if (timer_) timer_->Start(kTimerPeriodMs, [this] { OnTimerTick(); });
}

void StreamBase::OnTimerTick() {
  CallbackGuard guard(*this);
  // The subclass's timer work comes first, so the writable check sees any space it freed.
  OnTimer(Now());
  CheckWritable();
}

void StreamBase::Close(int32_t error, uint16_t code, const std::string& detail, uint32_t flags) {
  CallbackGuard guard(*this);
  // Set before anything else, so writes made from callbacks during the close are refused.
  state_ |= kClosed;
  if ((flags & 0x1) != 0) {
    SetFrameCallback(nullptr, 0);
    SetWritableCallback(nullptr, 0);
    SetObserver(nullptr);
  }
  // Any of bits 16 to 23 stops here: the stream is marked closed but OnClose does not run and the
  // owner is not told. Flags 0x10001 also clear the callbacks first.
  if ((flags & 0xFF0000) != 0) return;
  // An outgoing stream that carries option three and whose opening is not yet acknowledged keeps
  // the close until OnOpenAcked. Other closes go to OnClose at once.
  if (error == 1 && writer_ && (state_ & kOpenAcked) == 0 && GetOption(local_options_, kOptionThree)) {
    deferred_close_ = [this, error, code, detail, flags] { OnClose(error, code, detail, flags); };
    return;
  }
  OnClose(error, code, detail, flags);
}

void StreamBase::OnClose(int32_t error, uint16_t code, const std::string& detail, uint32_t flags) {
  (void)flags;
  BaseClose(error, code, detail);
}

void StreamBase::BaseClose(int32_t error, uint16_t code, const std::string& detail) {
  DoDiscardCachedFrames();
  // Detach clears owner_, so the pointer is saved first. The owner is told last because it may
  // release the stream in that call; nothing here touches the stream afterwards.
  StreamOwner* owner = owner_;
  Detach();
  if (owner != nullptr) owner->OnStreamClosed(id_, error != 0, code, detail);
}

void StreamBase::DoDiscardCachedFrames() {
  if (writer_) writer_->DiscardCachedFrames();
}

void StreamBase::SetOwner(StreamOwner* owner) {
  owner_ = owner;
  // Writer and flow controller hold their own copies of the owner; a stale one would outlive
  // Detach.
  if (writer_) writer_->SetOwner(owner);
  if (flow_controller_) flow_controller_->set_owner(owner);
}

void StreamBase::SetId(uint16_t id) {
  id_ = id;
  if (flow_controller_) flow_controller_->set_stream_id(id);
}

void StreamBase::OnOpenAcked(std::vector<StreamFrame>& frames, int64_t now) {
  CallbackGuard guard(*this);
  for (const StreamFrame& f : frames) {
    if (f.options == nullptr || f.options->empty()) continue;
    state_ |= kOpenAcked;
    // With the first write at 1000, the writer's first send at 1400 and now at 51400, the owner
    // gets 50000 for the round trip and 400 for the wait before it. A missing time skips the
    // report.
    const int64_t writer_first = writer_ ? writer_->GetFirstWriteTime() : 0;
    if (first_write_time_ > 0 && writer_first > 0 && owner_ != nullptr) {
      owner_->OnOutgoingHandshakeFinished(id_, now - writer_first, writer_first - first_write_time_);
    }
    // One frame with options is enough, so the handshake is reported at most once per call.
    break;
  }
  // Runs even if none of the frames carried options. The task is moved out and the member cleared
  // first, so it cannot run twice or be destroyed while running.
  if (deferred_close_) {
    std::function<void()> task = std::move(deferred_close_);
    deferred_close_ = nullptr;
    task();
  }
}

void StreamBase::OnFrameLost(StreamFrame& frame) {
  CallbackGuard guard(*this);
  if (observer_ != nullptr) observer_->OnFrameLost(frame.GetLength());
  if (writer_) writer_->OnFrameLost(frame);
}

void StreamBase::Detach() {
  // The owner goes first, so that clearing the writable callback cannot create a new timer. Each
  // step tests its own state, which makes a second Detach harmless.
  if (owner_ != nullptr) SetOwner(nullptr);
  if ((state_ & kFrameCallbackSet) != 0) SetFrameCallback(nullptr, 0);
  if ((state_ & kWritableCallbackSet) != 0) SetWritableCallback(nullptr, 0);
  if (observer_ != nullptr) SetObserver(nullptr);
}

void StreamBase::Release() {
  // Detaching first cuts the links to owner, callbacks and observer before Delete runs.
  Detach();
  Delete();
}

bool StreamBase::InvokeFrameCallback(BufferSlice& data) {
  FrameCallbackBox* box = frame_callback_;
  if (box == nullptr) return false;
  // The call's own count: the callback may replace itself or release the
  // stream, and its box must outlive both until it returns.
  ++box->refs;
  struct CallRef {
    FrameCallbackBox* box;
    ~CallRef() { DropFrameCallbackBox(box); }
  } call_ref{box};
  // The count is dropped when call_ref leaves scope, through the box alone, so this works even if
  // the callback destroyed the stream.
  return box->callback(data);
}

// ---- PlainStream ----

StreamConfig PlainStream::ConfigFor(uint8_t direction, uint64_t a, uint64_t e) {
  // For example, e = 0x00050003 gives 3 retransmits and frame tag 5. No flow control, lifetime or
  // cache size is configured, unlike in ReliableStream.
  StreamConfig config;
  if ((a & 0xFF) != 0) {
    config.has_option3 = true;
    config.option3 = static_cast<uint16_t>(a >> 16);
  }
  if (direction == 2) {
    config.has_writer = true;
    config.writer_config.type = static_cast<uint32_t>(a >> 32);
    config.writer_config.parameter = 0;
    config.has_max_retransmit = true;
    config.max_retransmit = static_cast<uint8_t>(e);
    config.frame_tag = static_cast<uint16_t>(e >> 16);
  } else {
    config.has_reader = true;
    config.reader_type = static_cast<uint32_t>(a >> 32);
  }
  return config;
}

PlainStream::PlainStream(uint16_t id, StreamOwner* owner, uint16_t type, const MetaBytes& meta,
                         const TransportClock* clock, uint8_t direction, uint64_t a, uint64_t e)
    : PlainStream(id, owner, StreamSerializer::ForStreamType(type), type, meta, clock, direction, a, e) {}

PlainStream::PlainStream(uint16_t id, StreamOwner* owner, std::unique_ptr<StreamSerializer>&& serializer,
                         uint16_t type, const MetaBytes& meta, const TransportClock* clock, uint8_t direction,
                         uint64_t a, uint64_t e)
    : StreamBase(id, owner, std::move(serializer), type, meta, clock, ConfigFor(direction, a, e)) {}

void PlainStream::OnRemoteMaxRetransmitTimes(uint8_t times) {
  // Reached through the base class when the peer sends the option; an incoming stream has no
  // writer to limit.
  if (writer_) writer_->SetMaxRetransmitTimes(times);
}

void PlainStream::OnRemoteFrameLifetime(int64_t lifetime) {
  if (writer_) writer_->SetFrameLifetime(lifetime);
}

void PlainStream::OnClose(int32_t error, uint16_t code, const std::string& detail, uint32_t flags) {
  // Once a close has been stored, later ones are ignored, including immediate ones; the first
  // error and code are what the owner hears.
  if (pending_close_) return;
  // Error 0 or flag 0x100 closes without waiting, and BaseClose then discards the frames the
  // writer still caches.
  if ((flags & 0x100) != 0 || error == 0) {
    BaseClose(error, code, detail);
    return;
  }
  pending_close_ = [this, error, code, detail] { BaseClose(error, code, detail); };
  DrainCheck();
}

void PlainStream::DrainCheck() {
  if (!pending_close_) return;
  // Without a writer there is nothing to drain, so the close runs at once from OnClose.
  if (writer_ && !writer_->IsEmpty()) return;
  // Kept: later checks find it stored and do nothing more, since the base
  // close detached the session.
  std::function<void()> task = pending_close_;
  task();
}

void PlainStream::OnFramesAckedHook(std::vector<StreamFrame>&, int64_t) { DrainCheck(); }

bool PlainStream::ShouldRetransmitHook(uint32_t, const StreamFrame&) {
  // A retransmit question is one more moment at which the writer may have emptied, so a waiting
  // close is checked here as well as on acknowledgements. The answer itself is always yes.
  DrainCheck();
  return true;
}

}  // namespace zorva::nyt
