#include "nyt/stream/flow_controller.h"

#include <algorithm>

#include "nyt/base/logging.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/stream_types.h"

namespace zorva::nyt {

FlowController::FlowController(StreamOwner* owner, const TransportClock* clock, uint16_t stream_id,
                               bool is_connection, uint32_t send_window_offset, uint32_t receive_window,
                               uint32_t receive_window_limit, bool auto_tune)
    : owner_(owner),
      clock_(clock),
      stream_id_(stream_id),
      is_connection_(is_connection),
      auto_tune_enabled_(auto_tune),
      send_window_offset_(std::max(send_window_offset, kMinWindow)),
      receive_window_offset_(std::max(receive_window, kMinWindow)),
      receive_window_size_(std::max(receive_window, kMinWindow)),
      receive_window_size_limit_(std::max(receive_window_limit, kMinWindow)) {
  if (auto_tune_enabled_ && owner_ != nullptr) {
    const int64_t rtt = owner_->GetSmoothedRtt();
    uint32_t w = 0;
    if (rtt >= 100001) {
      // 32 KiB at 100 ms rising linearly to 6 MiB at 500 ms.
      const uint64_t wide = (static_cast<uint64_t>(rtt - 100000) / 1000) * 6258688 / 400 + 32768;
      w = static_cast<uint32_t>(std::min<uint64_t>(wide, receive_window_size_limit_));
    }
    send_window_offset_ = std::max<uint64_t>(send_window_offset_, w);
    receive_window_offset_ = std::max<uint64_t>(receive_window_offset_, w);
    receive_window_size_ = std::max(receive_window_size_, w);
  }
  NYT_LOG(0) << "Created flow controller for " << LogName() << ", initial RWND offset: " << receive_window_offset_
             << ", max RWND: " << receive_window_size_ << ", max RWND: " << receive_window_size_limit_
             << ", SWND offset: " << send_window_offset_;
}

std::string FlowController::LogName() const {
  return is_connection_ ? std::string("connection") : "stream " + std::to_string(stream_id_);
}

void FlowController::AddBytesConsumed(uint32_t bytes) {
  const uint64_t old = bytes_consumed_;
  bytes_consumed_ += bytes;
  NYT_LOG(0) << LogName() << " consumed " << bytes_consumed_ << " bytes.";
  const uint32_t available = receive_window_offset_ > bytes_consumed_
                                 ? static_cast<uint32_t>(std::min<uint64_t>(receive_window_offset_ - bytes_consumed_,
                                                                            UINT32_MAX))
                                 : 0;
  const uint32_t threshold = receive_window_size_ / 2 + 1500;
  if (prev_window_update_time_ <= 0) prev_window_update_time_ = clock_->Now();
  if (available < threshold) {
    MaybeIncreaseMaxWindowSize();
    SendWindowUpdate(available);
  } else if (old <= 8192 && bytes_consumed_ >= 8193) {
    SendWindowUpdate(available);
  } else {
    NYT_LOG(0) << "Not sending WindowUpdate for " << LogName() << ", available window: " << available
               << " >= threshold: " << threshold;
  }
}

void FlowController::MaybeIncreaseMaxWindowSize() {
  const int64_t now = clock_->Now();
  const int64_t prev = prev_window_update_time_;
  prev_window_update_time_ = now;
  if (prev <= 0) {
    NYT_LOG(0) << "first window update for " << LogName();
    return;
  }
  if (!auto_tune_enabled_ || owner_ == nullptr) return;
  const int64_t rtt = owner_->GetSmoothedRtt();
  if (rtt == 0) {
    NYT_LOG(0) << "rtt zero for " << LogName();
    return;
  }
  // Below 1 ms the millisecond ratio would divide by zero: no step.
  if (rtt < 1000) return;
  const int64_t elapsed = now - prev;
  if (elapsed >= 2 * rtt) return;
  const int64_t q1 = (elapsed - rtt) / 1000;
  const int64_t q2 = rtt / 1000;
  const float ratio = static_cast<float>(static_cast<double>(q1) / static_cast<double>(q2));
  const float factor = (1.0f - ratio) + 2.0f;
  const uint32_t old_window = receive_window_size_;
  const double grown = static_cast<double>(static_cast<float>(receive_window_size_) * factor);
  const uint32_t next = static_cast<uint32_t>(std::min<double>(grown, receive_window_size_limit_));
  receive_window_size_ = next;
  if (next > old_window) {
    NYT_LOG(0) << "New max window increase for " << LogName() << " after " << elapsed / 1000 << "ms, and RTT is "
               << rtt / 1000 << "ms. max wndw: " << next;
  } else {
    NYT_LOG(1) << "Max window at limit for " << LogName() << " after " << elapsed / 1000 << "ms, and RTT is "
               << rtt / 1000 << "ms. Limit size: " << next;
  }
}

void FlowController::SendWindowUpdate(uint32_t available) {
  receive_window_offset_ += receive_window_size_ - std::min(available, receive_window_size_);
  NYT_LOG(0) << "Sending WindowUpdate frame for " << LogName() << ", consumed bytes: " << bytes_consumed_
             << ", available window: " << available << ", and threshold: " << receive_window_size_ / 2 + 1500
             << ", and receive window size: " << receive_window_size_
             << ". New receive window offset is: " << receive_window_offset_;
  if (owner_ != nullptr) owner_->SendWindowUpdate(stream_id_, receive_window_offset_);
}

bool FlowController::UpdateHighestReceivedByteOffset(uint64_t offset) {
  if (offset <= highest_received_byte_offset_) return false;
  NYT_LOG(0) << LogName() << " highest byte offset increased from " << highest_received_byte_offset_ << " to "
             << offset;
  highest_received_byte_offset_ = offset;
  return true;
}

void FlowController::AddBytesSent(uint32_t bytes) {
  if (send_window_offset_ < bytes_sent_ + bytes) {
    NYT_LOG(0) << LogName() << " Trying to send an extra " << bytes << " bytes, when bytes_sent = " << bytes_sent_
               << ", and send_window_offset_ = " << send_window_offset_;
  }
  bytes_sent_ += bytes;
  NYT_LOG(0) << LogName() << " sent " << bytes_sent_ << " bytes.";
}

uint32_t FlowController::SendWindowSize() const {
  if (bytes_sent_ > send_window_offset_) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(send_window_offset_ - bytes_sent_, UINT32_MAX));
}

bool FlowController::UpdateSendWindowOffset(uint64_t offset) {
  if (offset <= send_window_offset_) return false;
  NYT_LOG(0) << "UpdateSendWindowOffset for " << LogName() << " with new offset " << offset
             << " current offset: " << send_window_offset_ << " bytes_sent: " << bytes_sent_;
  send_window_offset_ = offset;
  return true;
}

}  // namespace zorva::nyt
