#include "nyt/network/bidirectional_stream.h"

namespace zorva::nyt {

BidirectionalStream::BidirectionalStream(BidirectionalStreamOwner* owner, uint16_t id, StreamRef outgoing,
                                         StreamRef incoming)
    : owner_(owner), id_(id), outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {
  outgoing_->Flush();
}

BidirectionalStream::~BidirectionalStream() {
  pending_.reset();
  incoming_.reset();
  outgoing_.reset();
}

uint64_t BidirectionalStream::Write(BufferChain&& data, uint8_t flags, uint8_t reserved, uint32_t tag) {
  if (outgoing_closed_) return MakeWriteResult(WriteResult::kBrokenPipe);
  return outgoing_->Write(std::move(data), flags, reserved, tag);
}

bool BidirectionalStream::ReadStreamData(std::vector<BufferSlice>* out, uint64_t max_bytes) {
  return incoming_->ReadStreamData(out, max_bytes);
}

void BidirectionalStream::SetObserver(StreamObserver* observer) {
  if (!outgoing_closed_) outgoing_->SetObserver(observer);
  if (!incoming_closed_) incoming_->SetObserver(observer);
}

void BidirectionalStream::SetFrameCallback(FrameCallback callback, uint8_t mode) {
  if (!incoming_closed_) incoming_->SetFrameCallback(std::move(callback), mode);
}

void BidirectionalStream::SetWritableCallback(WritableCallback callback, uint8_t mode) {
  if (!outgoing_closed_) outgoing_->SetWritableCallback(std::move(callback), mode);
}

void BidirectionalStream::SetWritableThreshold(uint64_t bytes) {
  if (!outgoing_closed_) outgoing_->SetWritableThreshold(bytes);
}

void BidirectionalStream::SetPendingReportThreshold(uint64_t bytes) {
  if (!outgoing_closed_) outgoing_->SetPendingReportThreshold(bytes);
}

void BidirectionalStream::SetUserData(void* data) {
  if (!outgoing_closed_) outgoing_->SetUserData(data);
}

BidirectionalStream::PendingOptions& BidirectionalStream::pending() {
  if (!pending_) pending_ = std::make_unique<PendingOptions>();
  return *pending_;
}

void BidirectionalStream::SetPriority(uint8_t priority, bool outgoing) {
  if (outgoing) {
    if (!outgoing_closed_) outgoing_->SetPriority(priority, false);
    return;
  }
  if (incoming_closed_) return;
  if (!split()) {
    pending().priority = priority;
  } else {
    incoming_->SetPriority(priority, false);
  }
}

bool BidirectionalStream::SetFecParameters(const FecParameters& p, bool outgoing) {
  if (outgoing) return !outgoing_closed_ && outgoing_->SetFecParameters(p, false);
  if (incoming_closed_) return false;
  if (split()) return incoming_->SetFecParameters(p, false);
  pending().fec = p;
  return true;
}

bool BidirectionalStream::SetFecParametersEx(const FecParametersEx& p, bool outgoing) {
  if (outgoing) return !outgoing_closed_ && outgoing_->SetFecParametersEx(p, false);
  if (incoming_closed_) return false;
  if (split()) return incoming_->SetFecParametersEx(p, false);
  pending().fec_ex = p;
  return true;
}

void BidirectionalStream::SetMaxRetransmitTimes(uint8_t times, bool outgoing) {
  if (outgoing) {
    if (!outgoing_closed_) outgoing_->SetMaxRetransmitTimes(times, false);
    return;
  }
  if (incoming_closed_) return;
  if (split()) {
    incoming_->SetMaxRetransmitTimes(times, false);
  } else {
    pending().max_retransmit = times;
  }
}

void BidirectionalStream::SetFrameLifetime(int64_t lifetime, bool outgoing) {
  if (outgoing) {
    if (!outgoing_closed_) outgoing_->SetFrameLifetime(lifetime, false);
    return;
  }
  if (incoming_closed_) return;
  if (split()) {
    incoming_->SetFrameLifetime(lifetime, false);
  } else {
    pending().frame_lifetime = lifetime;
  }
}

int64_t BidirectionalStream::GetQueueDelay() { return outgoing_closed_ ? -1 : outgoing_->GetQueueDelay(); }

bool BidirectionalStream::Flush() { return !outgoing_closed_ && outgoing_->Flush(); }

uint8_t BidirectionalStream::GetState() const {
  return static_cast<uint8_t>((outgoing_closed_ ? 0 : kBidiOutgoingSide) | (incoming_closed_ ? 0 : kBidiIncomingSide));
}

void BidirectionalStream::FlushCoalesced() {
  if (!outgoing_closed_) outgoing_->FlushCoalesced();
}

void BidirectionalStream::SetAllowPartialWrite(bool allow) {
  if (!outgoing_closed_) outgoing_->SetAllowPartialWrite(allow);
}

void BidirectionalStream::SetFrameSplitting(bool split) {
  if (!outgoing_closed_) outgoing_->SetFrameSplitting(split);
}

void BidirectionalStream::Close(uint8_t side, uint16_t error, const std::string& detail, bool by_user,
                                uint32_t flags) {
  CallbackGuard guard(*this);
  side &= GetState();
  if (side == 0) return;
  if ((side & kBidiOutgoingSide) != 0) outgoing_closed_ = true;
  if ((side & kBidiIncomingSide) != 0) incoming_closed_ = true;
  if (owner_ == nullptr) return;
  // The halves' ids are read before the owner may drop this pair.
  const uint16_t outgoing_id = outgoing_->GetId();
  const uint16_t incoming_id = incoming_->GetId();
  BidirectionalStreamOwner* owner = owner_;
  owner->OnBidirectionalStreamClosed(id_, error, detail, by_user, side);
  if ((side & kBidiOutgoingSide) != 0) owner->CloseOutgoingHalf(outgoing_id, error, detail, flags);
  if ((side & kBidiIncomingSide) != 0) owner->CloseIncomingHalf(incoming_id, error, detail, flags);
}

StreamRef BidirectionalStream::AcceptIncomingHalf(uint16_t id) {
  if (incoming_closed_ || split()) return nullptr;
  incoming_->SetId(id);
  if (pending_) {
    std::unique_ptr<PendingOptions> options = std::move(pending_);
    if (options->fec) incoming_->SetFecParameters(*options->fec, false);
    if (options->fec_ex) incoming_->SetFecParametersEx(*options->fec_ex, false);
    if (options->max_retransmit) incoming_->SetMaxRetransmitTimes(*options->max_retransmit, false);
    if (options->frame_lifetime) incoming_->SetFrameLifetime(*options->frame_lifetime, false);
    if (options->priority) incoming_->SetPriority(*options->priority, false);
  }
  return incoming_;
}

}  // namespace zorva::nyt
