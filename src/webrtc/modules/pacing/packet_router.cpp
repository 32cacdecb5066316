/*
 * Connects one pacer and one bandwidth estimator to many RTP modules. Packets go to the module
 * that owns the SSRC, padding and transport feedback are offered to modules in turn, and REMB goes
 * through a single active module chosen from the registered candidates. modules_crit_ guards the
 * lists and stays held during calls into modules; a generation counter, raised by each change of
 * registration, tells a walk that its position may be lost. The REMB timing has its own lock, and
 * sequence numbers need none.
 */
#include "webrtc/modules/pacing/packet_router.h"

#include <algorithm>
#include <limits>

#include "webrtc/modules/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

// A cap at the int64 maximum lowers no bitrate in OnReceiveBitrateChanged.
PacketRouter::PacketRouter()
    : last_remb_time_ms_(rtc::TimeMillis()),
      max_bitrate_bps_(std::numeric_limits<int64_t>::max()) {}

PacketRouter::~PacketRouter() = default;

void PacketRouter::AddSendRtpModule(PacedRtpModuleInterface* module, bool remb_candidate) {
  rtc::CritScope cs(&modules_crit_);
  // Modules that can pad with redundant payloads go to the front, so the padding walk reaches them
  // before the others.
  if (module->RtxSendStatus() & PacedRtpModuleInterface::kRtxRedundantPayloads) {
    rtp_send_modules_.push_front(module);
  } else {
    rtp_send_modules_.push_back(module);
  }
  ++modules_generation_;
  if (remb_candidate) AddRembModuleCandidate(module, true);
}

void PacketRouter::RemoveSendRtpModule(PacedRtpModuleInterface* module) {
  rtc::CritScope cs(&modules_crit_);
  auto it = std::find(rtp_send_modules_.begin(), rtp_send_modules_.end(), module);
  if (it == rtp_send_modules_.end()) {
    RTC_LOG(Warning, "Removing an RTP send module that is not registered");
    return;
  }
  // Done before the erase, so an active REMB module is told to stop while it is still registered.
  MaybeRemoveRembModuleCandidate(module, true);
  rtp_send_modules_.erase(it);
  ++modules_generation_;
  // Removed modules are not owned here, and a pointer left behind would be used by the next
  // TimeToSendPadding.
  if (last_send_module_ == module) last_send_module_ = nullptr;
}

void PacketRouter::AddReceiveRtpModule(RtcpFeedbackSenderInterface* rtcp_sender,
                                       bool remb_candidate) {
  rtc::CritScope cs(&modules_crit_);
  rtcp_feedback_senders_.push_back(rtcp_sender);
  ++modules_generation_;
  if (remb_candidate) AddRembModuleCandidate(rtcp_sender, false);
}

void PacketRouter::RemoveReceiveRtpModule(RtcpFeedbackSenderInterface* rtcp_sender) {
  rtc::CritScope cs(&modules_crit_);
  auto it = std::find(rtcp_feedback_senders_.begin(), rtcp_feedback_senders_.end(), rtcp_sender);
  if (it == rtcp_feedback_senders_.end()) {
    RTC_LOG(Warning, "Removing an RTCP feedback sender that is not registered");
    return;
  }
  MaybeRemoveRembModuleCandidate(rtcp_sender, false);
  rtcp_feedback_senders_.erase(it);
  ++modules_generation_;
}

// ---- PacketSender ---------------------------------------------------------------

bool PacketRouter::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                    int64_t capture_timestamp, bool retransmission,
                                    const PacedPacketInfo& pacing_info) {
  rtc::CritScope cs(&modules_crit_);
  for (PacedRtpModuleInterface* module : rtp_send_modules_) {
    if (!module->SendingMedia()) continue;
    const std::optional<uint32_t> flexfec_ssrc = module->FlexfecSsrc();
    // A module answers for its FlexFEC SSRC as well as for its media SSRC.
    if (module->SSRC() == ssrc || (flexfec_ssrc && *flexfec_ssrc == ssrc)) {
      // Remembered as the first choice for padding. It is set before the call, so a module that
      // unregisters itself while sending also clears it.
      if (module->HasBweExtensions()) last_send_module_ = module;
      // The walk ends with this call, so the module may change the list.
      return module->TimeToSendPacket(ssrc, sequence_number, capture_timestamp, retransmission,
                                      pacing_info);
    }
  }
  // An SSRC without a sending module counts as sent. The pacer then drops the packet; false would
  // put it back and end the step, and it could block the queue again and again.
  return true;
}

// Asks the module that last sent media, then walks the list until the amount is reached. If 1000
// bytes are wanted and the first sends 600, the walk starts by asking for 400. The result may
// exceed the request.
size_t PacketRouter::TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) {
  rtc::CritScope cs(&modules_crit_);
  const uint64_t generation = modules_generation_;
  size_t total = 0;
  if (last_send_module_) {
    total = last_send_module_->TimeToSendPadding(bytes, pacing_info);
    if (total >= bytes) return total;
  }
  if (modules_generation_ != generation) return total;
  for (PacedRtpModuleInterface* module : rtp_send_modules_) {
    if (!module->SendingMedia() || !module->HasBweExtensions()) continue;
    // The subtraction cannot wrap, because the checks after each call end the work as soon as
    // total reaches bytes.
    total += module->TimeToSendPadding(bytes - total, pacing_info);
    // A module that changed the list from inside its call may have taken
    // the walk's position with it.
    if (total >= bytes || modules_generation_ != generation) break;
  }
  return total;
}

// ---- TransportSequenceNumberAllocator ------------------------------------------

uint16_t PacketRouter::AllocateSequenceNumber() {
  uint32_t current = transport_seq_.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    // Wraps within 16 bits, so 65535 is followed by 0. The new value is returned, not the one
    // read.
    next = (current + 1) & 0xFFFF;
  } while (!transport_seq_.compare_exchange_weak(current, next, std::memory_order_relaxed));
  // A failed exchange reloads current, so each caller gets its own step of the counter. Relaxed
  // order is enough because the number publishes no other data.
  return static_cast<uint16_t>(next);
}

// ---- RemoteBitrateObserver -----------------------------------------------------

void PacketRouter::OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs,
                                           uint32_t bitrate_bps) {
  const int64_t now_ms = rtc::TimeMillis();
  int64_t value;
  {
    rtc::CritScope cs(&remb_crit_);
    if (last_send_bitrate_bps_ > 0) {
      // Applies the change since the previous report to the last value sent. With 1000000 sent,
      // 1200000 reported before and 1150000 now, the result is 950000, which is below 97 percent
      // (970000) and counts as a clear drop.
      const int64_t new_remb_bitrate_bps = last_send_bitrate_bps_ - bitrate_bps_ + bitrate_bps;
      if (new_remb_bitrate_bps < 97 * last_send_bitrate_bps_ / 100) {
        // A clear drop goes out at once.
        last_remb_time_ms_ = now_ms - kRembSendIntervalMs;
      }
    }
    // Stored even if no REMB follows, so the next call measures its change from the latest report.
    // After a clear drop the elapsed time equals the interval, and the test below lets it pass.
    bitrate_bps_ = bitrate_bps;
    if (now_ms - last_remb_time_ms_ < kRembSendIntervalMs) return;
    last_remb_time_ms_ = now_ms;
    last_send_bitrate_bps_ = bitrate_bps;
    value = std::min<int64_t>(bitrate_bps, max_bitrate_bps_);
  }
  // remb_crit_ is already released here, so the two locks are not nested.
  SendRemb(value, ssrcs);
}

bool PacketRouter::SendRemb(int64_t bitrate_bps, const std::vector<uint32_t>& ssrcs) {
  rtc::CritScope cs(&modules_crit_);
  if (!active_remb_module_) return false;
  active_remb_module_->SetRemb(bitrate_bps, ssrcs);
  return true;
}

// ---- TransportFeedbackSenderInterface ------------------------------------------

bool PacketRouter::SendTransportFeedback(rtcp::TransportFeedback* packet) {
  // Offers the packet to send modules first, then to the feedback senders, until one accepts. The
  // sender SSRC is rewritten before each attempt, since it must name the module that sends.
  rtc::CritScope cs(&modules_crit_);
  const uint64_t generation = modules_generation_;
  // A module that changes the registrations from inside its call ends the
  // walk: its position may be gone.
  for (PacedRtpModuleInterface* module : rtp_send_modules_) {
    packet->SetSenderSsrc(module->SSRC());
    if (module->SendFeedbackPacket(*packet)) return true;
    if (modules_generation_ != generation) return false;
  }
  for (RtcpFeedbackSenderInterface* sender : rtcp_feedback_senders_) {
    packet->SetSenderSsrc(sender->SSRC());
    if (sender->SendFeedbackPacket(*packet)) return true;
    if (modules_generation_ != generation) return false;
  }
  return false;
}

// ---- REMB module choice --------------------------------------------------------

void PacketRouter::AddRembModuleCandidate(RtcpFeedbackSenderInterface* candidate, bool sender) {
  std::vector<RtcpFeedbackSenderInterface*>& candidates =
      sender ? sender_remb_candidates_ : receiver_remb_candidates_;
  // Runs under modules_crit_, taken by the callers, as do the other helpers of the module choice.
  candidates.push_back(candidate);
  DetermineActiveRembModule();
}

void PacketRouter::MaybeRemoveRembModuleCandidate(RtcpFeedbackSenderInterface* candidate,
                                                  bool sender) {
  std::vector<RtcpFeedbackSenderInterface*>& candidates =
      sender ? sender_remb_candidates_ : receiver_remb_candidates_;
  auto it = std::find(candidates.begin(), candidates.end(), candidate);
  if (it == candidates.end()) return;
  // Compared before the erase, which invalidates the iterator.
  if (*it == active_remb_module_) UnsetActiveRembModule();
  candidates.erase(it);
  DetermineActiveRembModule();
}

void PacketRouter::UnsetActiveRembModule() {
  RTC_CHECK(active_remb_module_);
  active_remb_module_->UnsetRemb();
  active_remb_module_ = nullptr;
}

// The earliest registered send candidate wins, and receive candidates count only when there is
// none. Adding a send candidate therefore takes REMB away from an active receiver.
void PacketRouter::DetermineActiveRembModule() {
  RtcpFeedbackSenderInterface* new_active = nullptr;
  if (!sender_remb_candidates_.empty()) {
    new_active = sender_remb_candidates_.front();
  } else if (!receiver_remb_candidates_.empty()) {
    new_active = receiver_remb_candidates_.front();
  }
  // The old module is told to stop first, so that two modules do not both go on reporting REMB.
  // The new one gets its value with the next SendRemb.
  if (new_active != active_remb_module_ && active_remb_module_) UnsetActiveRembModule();
  active_remb_module_ = new_active;
}

}  // namespace webrtc
