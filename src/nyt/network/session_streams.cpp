// The stream side of the session: creating incoming streams from the
// peer's frames, routing frames, acknowledgements, losses and closes,
// closing and destroying streams, writing and padding.
#include <algorithm>

#include "base/hex.h"
#include "nyt/base/logging.h"
#include "nyt/base/texts.h"
#include "nyt/network/mtu_prober.h"
#include "nyt/network/session.h"

namespace zorva::nyt {

namespace {

std::string SessionOptionsHex(const SharedBytes& bytes) {
  return bytes ? ::zorva::base::toHexString(*bytes) : std::string();
}

std::optional<uint16_t> SessionPairOf(const StreamBase& stream) {
  auto value = StreamBase::GetOption(stream.local_options(), kOptionThree);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

}  // namespace

StreamRef Session::FindWriterRef(uint16_t id) {
  if (StreamRef* ref = outgoing_.Find(id)) return *ref;
  if (StreamRef* ref = closing_outgoing_.Find(id)) return *ref;
  return nullptr;
}

// ---- acknowledgements and losses ----

void Session::OnStreamFramesAcked(uint16_t stream_id, std::span<const StreamFrame> frames, int64_t now) {
  if (frames.empty()) return;
  CallbackGuard guard(*this);
  StreamRef stream = FindWriterRef(stream_id);
  if (!stream) return;
  CallbackGuard stream_guard(*stream);
  // Taken out while in use: a nested acknowledgement starts a list of its own.
  std::vector<StreamFrame> acked = std::move(acked_scratch_);
  acked.assign(frames.begin(), frames.end());
  if ((stream->state_bits() & StreamBase::kOpenAcked) == 0) stream->OnOpenAcked(acked, now);
  if (stream->writer() != nullptr) stream->writer()->OnFramesAcked(acked, now);
  stream->CheckWritable();
  acked.clear();
  acked_scratch_ = std::move(acked);
}

void Session::OnStreamFramesLost(uint16_t stream_id, std::span<const StreamFrame> frames) {
  if (frames.empty()) return;
  CallbackGuard guard(*this);
  StreamRef stream = FindWriterRef(stream_id);
  if (!stream) return;
  for (const StreamFrame& f : frames) {
    StreamFrame copy = f;
    stream->OnFrameLost(copy);
  }
  stream->CheckWritable();
}

// ---- received frames ----

void Session::OnStreamFrameReceived(const StreamFrame& frame) {
  CallbackGuard guard(*this);
  const uint16_t id = frame.stream_id;
  if (closing_incoming_.Contains(id)) {
    if (connection_ != nullptr) connection_->SendCloseFrame(id, kReset, "stream is closing.");
    return;
  }
  if (recently_destroyed_->Contains(id, Now())) {
    NYT_LOG(1) << Prefix() << "Recent destroyed stream id: " << id
               << ", is handshake: " << (frame.OptionLength() > 0 ? "true" : "false");
    return;
  }
  if (StreamRef* ref = incoming_.Find(id)) {
    StreamRef stream = *ref;
    Deliver(stream.get(), frame);
    return;
  }
  OpenIncoming(frame);
}

void Session::Deliver(StreamBase* stream, const StreamFrame& frame) {
  if (stream->reader() == nullptr) return;
  CallbackGuard stream_guard(*stream);
  StreamFrame copy = frame;
  stream->reader()->OnStreamFrame(copy);
}

void Session::OpenIncoming(const StreamFrame& frame) {
  if (factory_ == nullptr) return;
  const uint16_t id = frame.stream_id;
  if (!IsPeerParity(id)) {
    NYT_LOG(2) << Prefix() << "invalid incoming stream id: " << id;
    return;
  }
  OptionsMap options;
  bool parsed = frame.options && !frame.options->empty() && options.Read(frame.options->data(), frame.options->size());
  std::optional<uint64_t> type;
  if (!parsed || options.empty()) {
    NYT_LOG(0) << Prefix() << "invalid incoming stream option: " << SessionOptionsHex(frame.options);
  } else {
    type = StreamBase::GetOption(options, kOptionStreamType);
    if (!type) {
      NYT_LOG(2) << Prefix() << "invalid incoming stream option, fail to find type id:"
                 << SessionOptionsHex(frame.options);
    }
  }
  if (!type) {
    if ((flags_ & kClosing) != 0) return;
    NYT_LOG(0) << Prefix() << "Cache uninitialized stream frame: " << id << ", size: " << frame.payload.total_length();
    if (!uninitialized_->Store(Now(), frame)) {
      NYT_LOG_LIMITED(1) << Prefix() << "uninitialized frame cache full, dropped frame of stream " << id;
    }
    return;
  }
  const uint16_t type_id = static_cast<uint16_t>(*type);
  const MetaBytes meta = frame.meta ? *frame.meta : MetaBytes();
  const std::optional<uint64_t> option3 = StreamBase::GetOption(options, kOptionThree);
  if (!option3) {
    std::unique_ptr<StreamBase> made =
        factory_->CreateStream(id, this, type_id, meta, clock_, StreamFactory::kIncoming, std::nullopt, 0);
    if (!made) {
      NYT_LOG(2) << Prefix() << "Fail to create incoming stream id: " << id << ", type " << type_id
                 << " from factory";
      return;
    }
    StreamRef stream = MakeStreamRef(std::move(made));
    stream->SetObserver(observer_);
    incoming_.Insert(id, stream);
    if (visitor_ != nullptr) visitor_->OnIncomingStream(stream.get());
  } else {
    const uint16_t b = static_cast<uint16_t>(*option3);
    auto* pair_entry = bidirectional_.find(b);
    if (pair_entry != nullptr && pair_entry->second->split()) {
      FatalError(kIllegalOperation,
                 "bidirectional stream id " + std::to_string(b) + " incoming part is illegal reinitialized");
      return;
    }
    if (pair_entry != nullptr) {
      StreamRef half = pair_entry->second->AcceptIncomingHalf(id);
      if (!half) {
        NYT_LOG_LIMITED(1) << Prefix() << "Bidirectional stream's incoming side is closed: " << b
                           << ", from incoming stream: " << id;
        if (connection_ != nullptr) {
          connection_->SendCloseFrame(id, kReset, "Bidirectional stream's incoming side is closed.");
        }
        return;
      }
      incoming_.Insert(id, half);
    } else if (b != id) {
      NYT_LOG_LIMITED(1) << Prefix() << "drop destroyed bidirectional stream: " << b << ", from incoming stream: " << id;
      if (connection_ != nullptr) connection_->SendCloseFrame(id, kReset, "Bidirectional stream not found.");
      return;
    } else {
      BidirectionalStream* pair = CreatePair(type_id, meta, std::nullopt, MakeBidi(b));
      if (pair == nullptr) return;
      if (visitor_ != nullptr) visitor_->OnIncomingBidirectionalStream(pair);
    }
  }
  DeliverCached(id, frame);
}

void Session::DeliverCached(uint16_t id, const StreamFrame& frame) {
  StreamRef* ref = incoming_.Find(id);
  if (ref == nullptr) return;
  StreamRef stream = *ref;
  for (const StreamFrame& cached : uninitialized_->Take(id)) Deliver(stream.get(), cached);
  Deliver(stream.get(), frame);
}

// ---- control frames ----

void Session::OnControlFrameReceived(const ControlFrame& frame) {
  CallbackGuard guard(*this);
  const uint16_t id = frame.stream_id();
  switch (frame.kind()) {
    case ControlFrame::kWindowUpdate: {
      StreamRef stream = FindWriterRef(id);
      if (!stream) {
        NYT_LOG(0) << Prefix() << "Fail to find stream for WindowUpdate frame: " << id;
        return;
      }
      NYT_LOG(0) << Prefix() << "on window update from remote: " << id << ", recv offset: " << frame.Offset();
      stream->HandleWindowUpdate(frame.Offset());
      return;
    }
    case ControlFrame::kBlocked:
    case ControlFrame::kFinish: {
      const bool finish = frame.kind() == ControlFrame::kFinish;
      if (closing_incoming_.Contains(id)) {
        if (connection_ != nullptr) connection_->SendCloseFrame(id, kReset, "stream is closing.");
        return;
      }
      StreamRef* ref = incoming_.Find(id);
      if (ref == nullptr) {
        if (finish) {
          NYT_LOG(0) << Prefix() << "Fail to find stream for Finish frame: " << id
                     << ", finish offset: " << frame.Offset();
        } else {
          NYT_LOG(0) << Prefix() << "Fail to find stream for Blocked frame: " << id;
        }
        return;
      }
      StreamRef stream = *ref;
      if (finish) {
        NYT_LOG(0) << Prefix() << "on stream finish from remote: " << id << ", finish offset: " << frame.Offset();
        stream->HandleFinished(frame.Offset());
      } else {
        NYT_LOG(0) << Prefix() << "on stream block from remote: " << id << ", block offset: " << frame.Offset();
        stream->HandleBlocked(frame.Offset());
      }
      return;
    }
    case ControlFrame::kOptions: {
      StreamRef stream = FindWriterRef(id);
      if (!stream) {
        NYT_LOG(0) << Prefix() << "Fail to find stream for Options frame: " << id;
        return;
      }
      stream->ApplyRemoteOptions(frame.GetOptions());
      NYT_LOG(0) << Prefix() << "received Options frame";
      return;
    }
    default:
      return;
  }
}

// ---- closing and destroying streams ----

void Session::CloseLocally(bool outgoing, uint16_t id, uint16_t error, const std::string& detail, uint32_t flags) {
  ListTraversalMap<StreamRef>& open = outgoing ? outgoing_ : incoming_;
  ListTraversalMap<StreamRef>& closing = outgoing ? closing_outgoing_ : closing_incoming_;
  std::optional<StreamRef> stream = open.Take(id);
  if (!stream || !*stream) return;
  closing.Insert(id, *stream);
  (*stream)->Close(1, error, detail, flags);
}

void Session::CloseByPeer(bool outgoing, uint16_t id, uint16_t error, const std::string& detail) {
  ListTraversalMap<StreamRef>& open = outgoing ? outgoing_ : incoming_;
  ListTraversalMap<StreamRef>& closing = outgoing ? closing_outgoing_ : closing_incoming_;
  std::optional<StreamRef> stream = open.Take(id);
  if (!stream || !*stream) return;
  closing.Insert(id, *stream);
  (*stream)->Close(0, error, detail, kCloseGracefully);
}

void Session::CloseOutgoingHalf(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags) {
  CloseLocally(true, id, error, detail, flags);
}

void Session::CloseIncomingHalf(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags) {
  CloseLocally(false, id, error, detail, flags);
}

void Session::OnStreamClosed(uint16_t stream_id, int source, uint16_t error, const std::string& detail) {
  CallbackGuard guard(*this);
  if (source == static_cast<int>(kSourceSelf)) {
    DestroyStream(stream_id, source, error, detail);
    return;
  }
  uninitialized_->Remove(stream_id);
  if (outgoing_.Contains(stream_id)) {
    CloseByPeer(true, stream_id, error, detail);
  } else {
    CloseByPeer(false, stream_id, error, detail);
  }
}

void Session::OnStreamClosed(uint16_t id, bool send_close, uint16_t error, const std::string& detail) {
  CallbackGuard guard(*this);
  if (closing_outgoing_.Contains(id)) scheduler_->UnregisterStream(id);
  if (send_close) {
    if (connection_ != nullptr) connection_->SendCloseFrame(id, error, detail);
    return;
  }
  DestroyStream(id, static_cast<int>(kSourcePeer), error, detail);
}

void Session::DestroyStream(uint16_t id, int source, uint16_t error, const std::string& detail) {
  if (std::optional<StreamRef> taken = closing_outgoing_.Take(id)) {
    StreamRef stream = std::move(*taken);
    scheduler_->UnregisterStream(id);
    const std::optional<uint16_t> pair = SessionPairOf(*stream);
    NYT_LOG(1) << Prefix() << SourceToString(source) << " destroy outgoing stream: " << id
               << (pair ? ", bidirectional stream: " + std::to_string(*pair) : std::string())
               << " with error: " << nytErrorCodeToString(error) << ", detail: " << detail;
    if (source == static_cast<int>(kSourcePeer)) ReportClose(stream, true, error, detail);
    stream_ids_.Retire(id, Now());
    NYT_LOG(0) << Prefix() << "outgoing stream id: " << id << " retired.";
  } else if (std::optional<StreamRef> taken_in = closing_incoming_.Take(id)) {
    StreamRef stream = std::move(*taken_in);
    const std::optional<uint16_t> pair = SessionPairOf(*stream);
    NYT_LOG(0) << Prefix() << SourceToString(source) << " destroy incoming stream: " << id
               << (pair ? ", bidirectional stream: " + std::to_string(*pair) : std::string())
               << " with error: " << nytErrorCodeToString(error) << ", detail: " << detail;
    if (source == static_cast<int>(kSourcePeer)) ReportClose(stream, false, error, detail);
    uninitialized_->Remove(id);
    recently_destroyed_->Add(id, Now());
  }
  if (close_alarm_->IsSet() && outgoing_.empty() && closing_outgoing_.empty()) {
    close_alarm_->Cancel();
    close_alarm_->Set(Now());
  }
}

void Session::ReportClose(const StreamRef& stream, bool outgoing, uint16_t error, const std::string& detail) {
  if (const std::optional<uint16_t> pair_id = SessionPairOf(*stream)) {
    auto* pair = bidirectional_.find(*pair_id);
    if (pair != nullptr) {
      pair->second->Close(outgoing ? kBidiOutgoingSide : kBidiIncomingSide, error, detail, false, kCloseGracefully);
    }
    return;
  }
  if (visitor_ == nullptr) return;
  if (outgoing) {
    visitor_->OnOutgoingStreamClosed(stream.get(), error, detail);
  } else {
    visitor_->OnIncomingStreamClosed(stream.get(), error, detail);
  }
}

void Session::OnBidirectionalStreamClosed(uint16_t pair_id, uint16_t error, const std::string& detail, bool by_user,
                                          uint8_t sides) {
  auto* found = bidirectional_.find(pair_id);
  if (found == nullptr) return;
  BidirectionalStream* pair = found->second;
  const bool finished = pair->HasOpenHalf() == 0;
  if (finished) bidirectional_.erase(pair_id);
  if (visitor_ != nullptr && !by_user) {
    StreamCloseInfo info;
    info.error = error;
    info.detail = detail;
    info.flag = sides;
    visitor_->OnBidirectionalStreamClosed(pair, info);
  }
  if (finished) {
    OnStreamRetired(pair->outgoing().get());
    pair->Delete();
  }
}

void Session::OnStreamRetired(StreamBase* stream) {
  // An outgoing half's id goes back to the id manager when the half is
  // destroyed; a half the session no longer tracks was dropped with the
  // session's streams and keeps its id.
  (void)stream;
}

// ---- writing ----

int Session::SendStreamFrame(const StreamFrame& frame) {
  if ((flags_ & kWriteBlocked) != 0 || connection_ == nullptr) return 2;
  if (!connection_->SendStreamFrame(frame)) {
    flags_ |= kWriteBlocked;
    return 2;
  }
  return 0;
}

int Session::SendStreamFrames(std::vector<StreamFrame>& frames) {
  if ((flags_ & kWriteBlocked) != 0 || connection_ == nullptr) return 2;
  if (!connection_->SendStreamFrames(frames)) {
    flags_ |= kWriteBlocked;
    return 2;
  }
  return 0;
}

void Session::SendBlocked(uint16_t id, uint64_t offset) {
  if (connection_ != nullptr) connection_->SendControlFrame(ControlFrame(ControlFrame::kBlocked, 0, id, offset));
}

void Session::SendWindowUpdate(uint16_t id, uint64_t offset) {
  if (connection_ != nullptr) {
    connection_->SendControlFrame(ControlFrame(ControlFrame::kWindowUpdate, 0, id, offset));
  }
}

void Session::SendFinish(uint16_t id, uint64_t offset) {
  if (connection_ != nullptr) connection_->SendControlFrame(ControlFrame(ControlFrame::kFinish, 0, id, offset));
}

void Session::SendOptions(uint16_t id, const OptionsMap& options) {
  if (connection_ != nullptr) connection_->SendControlFrame(ControlFrame::Options(id, options));
}

std::unique_ptr<RepeatingTimer> Session::CreateTimer() { return platform_->CreateTimer(); }

std::unique_ptr<Alarm> Session::CreateAlarm() { return platform_->CreateAlarm(nullptr); }

void Session::AddPendingStreamBytes(int64_t delta) {
  if (delta == 0) return;
  pending_stream_bytes_ = std::max<int64_t>(0, pending_stream_bytes_ + delta);
  if (connection_ != nullptr && visitor_ != nullptr) visitor_->OnPendingStreamBytesChanged(pending_stream_bytes_);
}

void Session::OnCachedFrameDiscarded(uint16_t id, uint64_t bytes, bool expired) {
  NYT_LOG(1) << Prefix() << "stream: " << id << " discard cached frame, bytes: " << bytes
             << ", reason: " << (expired ? "expired" : "retransmit times enough");
}

void Session::OnOutgoingHandshakeFinished(uint16_t id, int64_t network_delay, int64_t write_delay) {
  NYT_LOG(0) << Prefix() << "outgoing stream " << id << " handshake finish, "
             << "network delay: " << network_delay / 1000 << "ms, write delay: " << write_delay / 1000 << "ms";
}

void Session::UpdatePriority(uint16_t id, uint8_t priority) {
  if (outgoing_.Contains(id) || incoming_.Contains(id) || closing_outgoing_.Contains(id)) {
    scheduler_->UpdateStreamPriority(id, priority);
  }
}

void Session::MarkReady(uint16_t id, uint64_t bytes, bool add_to_front) {
  scheduler_->MarkStreamReady(id, bytes, add_to_front);
}

void Session::OnCanWrite(uint32_t* pending) {
  CallbackGuard guard(*this);
  flags_ &= static_cast<uint8_t>(~kWriteBlocked);
  while ((flags_ & kWriteBlocked) == 0 && scheduler_->HasReadyStreams()) {
    const uint16_t id = static_cast<uint16_t>(scheduler_->PopNextReadyStream() & 0xFFFF);
    StreamRef stream = FindWriterRef(id);
    if (!stream || stream->writer() == nullptr) continue;
    CallbackGuard stream_guard(*stream);
    stream->writer()->OnCanWrite();
  }
  if ((flags_ & kWriteBlocked) == 0 && visitor_ != nullptr) visitor_->OnCanWrite();
  if (pending != nullptr) *pending = static_cast<uint32_t>(pending_stream_bytes_);
}

void Session::GetStreamFrameForPadding(StreamFrame* frame, uint32_t size) {
  CallbackGuard guard(*this);
  for (uint16_t id : scheduler_->GetStreamsInPriorityOrder()) {
    StreamRef stream = FindWriterRef(id);
    if (!stream || stream->writer() == nullptr) continue;
    if (!stream->writer()->PickResendFrame(frame, Now(), size)) continue;
    frame->stream_id = id;
    frame->sending_attribute |= StreamFrame::kAttributePadding;
    NYT_LOG(0) << Prefix() << "Find stream frame for padding, stream id: " << id
               << ", payload size: " << frame->payload.total_length() << ", max payload size: " << size;
    return;
  }
  if (size >= 2048) return;
  const uint8_t* bytes = GetRandomBytes(size);
  if (bytes == nullptr) return;
  frame->payload.Clear();
  frame->payload.PushBack(BufferSlice(BufferBlock::CreateFrom(bytes, size)));
  NYT_LOG(0) << Prefix() << "Not find stream frame for padding," << " using empty payload to fill";
}

}  // namespace zorva::nyt
