// Byte-count flow control of one stream: the receive window this side
// advertises (auto-tuned from the spacing of window updates against the RTT)
// and the send window the peer advertises.
#ifndef ZP_NYT_STREAM_FLOW_CONTROLLER_H
#define ZP_NYT_STREAM_FLOW_CONTROLLER_H

#include <cstdint>
#include <string>

namespace zorva::nyt {

class StreamOwner;
class TransportClock;

class FlowController {
 public:
  static constexpr uint32_t kMinWindow = 32768;

  // `owner` and `clock` are borrowed and outlive the controller.
  FlowController(StreamOwner* owner, const TransportClock* clock, uint16_t stream_id, bool is_connection,
                 uint32_t send_window_offset, uint32_t receive_window, uint32_t receive_window_limit,
                 bool auto_tune);

  void AddBytesConsumed(uint32_t bytes);
  bool UpdateHighestReceivedByteOffset(uint64_t offset);
  void AddBytesSent(uint32_t bytes);
  uint32_t SendWindowSize() const;
  // Never shrinks the window: true only when the offset grew.
  bool UpdateSendWindowOffset(uint64_t offset);
  bool IsBlocked(uint32_t bytes) const { return SendWindowSize() < bytes; }

  void set_owner(StreamOwner* owner) { owner_ = owner; }
  void set_stream_id(uint16_t id) { stream_id_ = id; }
  uint64_t bytes_sent() const { return bytes_sent_; }
  uint64_t send_window_offset() const { return send_window_offset_; }
  uint64_t bytes_consumed() const { return bytes_consumed_; }
  uint64_t highest_received_byte_offset() const { return highest_received_byte_offset_; }
  uint64_t receive_window_offset() const { return receive_window_offset_; }
  uint32_t receive_window_size() const { return receive_window_size_; }
  uint32_t receive_window_size_limit() const { return receive_window_size_limit_; }

 private:
  std::string LogName() const;
  void MaybeIncreaseMaxWindowSize();
  void SendWindowUpdate(uint32_t available);

  StreamOwner* owner_;
  const TransportClock* clock_;
  uint16_t stream_id_;
  bool is_connection_;
  bool auto_tune_enabled_;
  uint64_t bytes_sent_ = 0;
  uint64_t send_window_offset_;
  uint64_t bytes_consumed_ = 0;
  uint64_t highest_received_byte_offset_ = 0;
  uint64_t receive_window_offset_;
  uint32_t receive_window_size_;
  uint32_t receive_window_size_limit_;
  int64_t prev_window_update_time_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_STREAM_FLOW_CONTROLLER_H
