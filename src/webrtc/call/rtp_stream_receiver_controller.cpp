#include "webrtc/call/rtp_stream_receiver_controller.h"

#include "commons/diag/trace_event.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {

class RtpStreamReceiverController::Receiver final : public RtpStreamReceiverInterface {
 public:
  Receiver(RtpStreamReceiverController* controller, uint32_t ssrc, RtpPacketSinkInterface* sink)
      : controller_(controller), sink_(sink) {
    if (!controller_->AddSink(ssrc, sink_)) {
      RTC_LOG(Error, "RtpStreamReceiverController::Receiver::Receiver: Sink could not be added for SSRC=",
              ssrc, ".");
    }
  }
  ~Receiver() override { controller_->RemoveSink(sink_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

 private:
  RtpStreamReceiverController* const controller_;
  RtpPacketSinkInterface* const sink_;
};

std::unique_ptr<RtpStreamReceiverInterface> RtpStreamReceiverController::CreateReceiver(
    uint32_t ssrc, RtpPacketSinkInterface* sink) {
  return std::make_unique<Receiver>(this, ssrc, sink);
}

bool RtpStreamReceiverController::OnRtpPacket(const RtpPacketReceived& packet) {
  zorva::commons::ScopedTraceEvent trace(
      zorva::commons::kTraceWebrtc,
      "bool webrtc::RtpStreamReceiverController::OnRtpPacket(const RtpPacketReceived &)");
  rtc::CritScope lock(&lock_);
  return demuxer_.OnRtpPacket(packet);
}

bool RtpStreamReceiverController::AddSink(uint32_t ssrc, RtpPacketSinkInterface* sink) {
  rtc::CritScope lock(&lock_);
  return demuxer_.AddSink(ssrc, sink);
}

bool RtpStreamReceiverController::RemoveSink(const RtpPacketSinkInterface* sink) {
  rtc::CritScope lock(&lock_);
  return demuxer_.RemoveSink(sink);
}

}  // namespace webrtc
