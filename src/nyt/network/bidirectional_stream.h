// One bidirectional stream as the session's user sees it: an outgoing half
// this side writes and an incoming half the peer writes, paired under one
// id. Sending goes to the outgoing half, reading to the incoming half, and
// option setters to the half their direction argument names. Until the
// incoming half has its own id (it starts with the outgoing half's), values
// meant for it are held back and applied when the peer's first frame for it
// arrives.
//
// Thread: the session's.
#ifndef ZP_NYT_NETWORK_BIDIRECTIONAL_STREAM_H
#define ZP_NYT_NETWORK_BIDIRECTIONAL_STREAM_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nyt/base/safe_deletable.h"
#include "nyt/network/stream_factory.h"

namespace zorva::nyt {

// Side bits of a bidirectional close.
inline constexpr uint8_t kBidiIncomingSide = 0x1;
inline constexpr uint8_t kBidiOutgoingSide = 0x2;

// Implemented by the session.
class BidirectionalStreamOwner {
 public:
  virtual ~BidirectionalStreamOwner() = default;
  virtual void CloseOutgoingHalf(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags) = 0;
  virtual void CloseIncomingHalf(uint16_t id, uint16_t error, const std::string& detail, uint32_t flags) = 0;
  // `sides`: the directions closed by this call.
  virtual void OnBidirectionalStreamClosed(uint16_t pair_id, uint16_t error, const std::string& detail, bool by_user,
                                           uint8_t sides) = 0;
  virtual void OnStreamRetired(StreamBase* stream) = 0;
};

// In the public stream interface, the boolean of SetPriority,
// SetFecParameters, SetFecParametersEx, SetMaxRetransmitTimes and
// SetFrameLifetime names the direction: true the outgoing half, false the
// incoming half (whose setting is sent to the peer's writer).
class BidirectionalStream : public Stream, public SafeDeletable {
 public:
  // Takes both halves and starts the outgoing one writing.
  BidirectionalStream(BidirectionalStreamOwner* owner, uint16_t id, StreamRef outgoing, StreamRef incoming);
  ~BidirectionalStream() override;

  // ---- Stream ----
  uint64_t Write(BufferChain&& data, uint8_t flags, uint8_t reserved, uint32_t tag) override;
  bool ReadStreamData(std::vector<BufferSlice>* out, uint64_t max_bytes) override;
  void SetObserver(StreamObserver* observer) override;
  void SetFrameCallback(FrameCallback callback, uint8_t mode) override;
  void SetWritableCallback(WritableCallback callback, uint8_t mode) override;
  void SetWritableThreshold(uint64_t bytes) override;
  void SetPendingReportThreshold(uint64_t bytes) override;
  const MetaBytes& GetMeta() const override { return outgoing_->GetMeta(); }
  uint16_t GetId() const override { return id_; }
  uint16_t GetType() const override { return outgoing_->GetType(); }
  void SetUserData(void* data) override;
  void* GetUserData() const override { return outgoing_->GetUserData(); }
  void SetPriority(uint8_t priority, bool outgoing) override;
  uint8_t GetPriority() const override { return outgoing_->GetPriority(); }
  bool SetFecParameters(const FecParameters& p, bool outgoing) override;
  bool GetFecParameters(FecParameters* out) const override { return outgoing_->GetFecParameters(out); }
  bool SetFecParametersEx(const FecParametersEx& p, bool outgoing) override;
  bool GetFecParametersEx(FecParametersEx* out) const override { return outgoing_->GetFecParametersEx(out); }
  uint32_t GetFecOverheadPercent() const override { return outgoing_->GetFecOverheadPercent(); }
  void SetMaxRetransmitTimes(uint8_t times, bool outgoing) override;
  void SetFrameLifetime(int64_t lifetime, bool outgoing) override;
  void SetFirstFrameRepeatSendTimes(uint8_t) override {}
  int64_t GetQueueDelay() override;
  bool Flush() override;
  void DiscardCachedFrames() override { outgoing_->DiscardCachedFrames(); }
  uint32_t GetWritableBytes() const override { return outgoing_->GetWritableBytes(); }
  uint8_t GetDirection() const override { return 3; }
  // Bit 1 while the outgoing direction is open, bit 0 the incoming one.
  uint8_t GetState() const override;
  void FlushCoalesced() override;
  void SetAllowPartialWrite(bool allow) override;
  void SetFrameSplitting(bool split) override;

  // ---- session side ----
  // Closes the open directions among `side`; the owner hears which.
  void Close(uint8_t side, uint16_t error, const std::string& detail, bool by_user, uint32_t flags);
  // The incoming half under the peer's id, with the held-back options
  // applied; null when that direction is closed or already has its id.
  StreamRef AcceptIncomingHalf(uint16_t id);
  uint8_t HasOpenHalf() const { return GetState(); }
  bool split() const { return incoming_->GetId() != outgoing_->GetId(); }
  const StreamRef& outgoing() const { return outgoing_; }
  const StreamRef& incoming() const { return incoming_; }
  void set_owner(BidirectionalStreamOwner* owner) { owner_ = owner; }

 private:
  struct PendingOptions {
    std::optional<FecParameters> fec;
    std::optional<FecParametersEx> fec_ex;
    std::optional<uint8_t> max_retransmit;
    std::optional<int64_t> frame_lifetime;
    std::optional<uint8_t> priority;
  };
  PendingOptions& pending();

  BidirectionalStreamOwner* owner_;
  const uint16_t id_;
  StreamRef outgoing_;
  StreamRef incoming_;
  std::unique_ptr<PendingOptions> pending_;
  bool outgoing_closed_ = false;
  bool incoming_closed_ = false;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_BIDIRECTIONAL_STREAM_H
