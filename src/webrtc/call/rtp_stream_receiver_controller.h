// The call's entry for received RTP packets: hands each to the sink its
// demuxer resolves. Receivers made here register a sink for one SSRC for
// their lifetime. Thread-safe: every operation takes the controller's lock,
// and sinks are called with it held, so a sink must not call back in.
#ifndef ZP_WEBRTC_CALL_RTP_STREAM_RECEIVER_CONTROLLER_H
#define ZP_WEBRTC_CALL_RTP_STREAM_RECEIVER_CONTROLLER_H

#include <cstdint>
#include <memory>

#include "webrtc/call/rtp_demuxer.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

// Owned by the stream it feeds; unregisters its sink when destroyed.
class RtpStreamReceiverInterface {
 public:
  virtual ~RtpStreamReceiverInterface() = default;
};

class RtpStreamReceiverController {
 public:
  RtpStreamReceiverController() = default;
  RtpStreamReceiverController(const RtpStreamReceiverController&) = delete;
  RtpStreamReceiverController& operator=(const RtpStreamReceiverController&) = delete;

  // A receiver that binds `sink` to `ssrc` until it is destroyed; when the
  // SSRC is taken it logs and exists without a binding. The controller and
  // the sink must outlive it.
  std::unique_ptr<RtpStreamReceiverInterface> CreateReceiver(uint32_t ssrc, RtpPacketSinkInterface* sink);

  // Whether a sink took the packet.
  bool OnRtpPacket(const RtpPacketReceived& packet);

  bool AddSink(uint32_t ssrc, RtpPacketSinkInterface* sink);
  bool RemoveSink(const RtpPacketSinkInterface* sink);

 private:
  class Receiver;

  rtc::CriticalSection lock_;
  // Guarded by lock_.
  RtpDemuxer demuxer_;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_CALL_RTP_STREAM_RECEIVER_CONTROLLER_H
