// Connects the pacer and the congestion-control feedback of one transport
// to the RTP/RTCP modules of the streams that use it: sends a released
// packet through the sending module that owns its SSRC, asks the modules for
// padding, hands out transport-wide sequence numbers, sends REMB through one
// chosen module and transport feedback through the first module that takes
// it.
//
// Threading: any thread. The modules lock is held across every call into a
// module, so registration waits for a send in progress; a module may
// register or remove modules from inside such a call (the lock is
// recursive), and the router then stops walking its list. The REMB state has
// its own lock, released before a REMB is sent. The sequence counter is
// lock-free.
#ifndef ZP_WEBRTC_MODULES_PACING_PACKET_ROUTER_H
#define ZP_WEBRTC_MODULES_PACING_PACKET_ROUTER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "webrtc/api/transport/network_types.h"
#include "webrtc/modules/pacing/packet_sender.h"
#include "webrtc/rtc_base/critical_section.h"

namespace webrtc {

namespace rtcp {
class TransportFeedback;
}  // namespace rtcp

// The RTCP feedback view of an RTP/RTCP module: what a receive-only module
// offers the router.
class RtcpFeedbackSenderInterface {
 public:
  virtual ~RtcpFeedbackSenderInterface() = default;
  virtual uint32_t SSRC() const = 0;
  // True when the packet was sent.
  virtual bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) = 0;
  virtual void SetRemb(int64_t bitrate_bps, std::vector<uint32_t> ssrcs) = 0;
  virtual void UnsetRemb() = 0;
};

// What the router uses of a sending RTP/RTCP module.
class PacedRtpModuleInterface : public RtcpFeedbackSenderInterface {
 public:
  // Bit of RtxSendStatus: redundant payloads go over RTX.
  static constexpr int kRtxRedundantPayloads = 0x4;

  virtual bool SendingMedia() const = 0;
  virtual std::optional<uint32_t> FlexfecSsrc() const = 0;
  virtual int RtxSendStatus() const = 0;
  // A transport-sequence-number, absolute-send-time or transmission-offset
  // header extension is registered.
  virtual bool HasBweExtensions() const = 0;
  virtual bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_time_ms,
                                bool retransmission, const PacedPacketInfo& pacing_info) = 0;
  virtual size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) = 0;
};

class TransportSequenceNumberAllocator {
 public:
  virtual ~TransportSequenceNumberAllocator() = default;
  virtual uint16_t AllocateSequenceNumber() = 0;
};

class RemoteBitrateObserver {
 public:
  virtual ~RemoteBitrateObserver() = default;
  virtual void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate_bps) = 0;
};

class TransportFeedbackSenderInterface {
 public:
  virtual ~TransportFeedbackSenderInterface() = default;
  virtual bool SendTransportFeedback(rtcp::TransportFeedback* packet) = 0;
};

class PacketRouter final : public PacketSender,
                           public TransportSequenceNumberAllocator,
                           public RemoteBitrateObserver,
                           public TransportFeedbackSenderInterface {
 public:
  static constexpr int64_t kRembSendIntervalMs = 200;

  PacketRouter();
  ~PacketRouter() override;
  PacketRouter(const PacketRouter&) = delete;
  PacketRouter& operator=(const PacketRouter&) = delete;

  // Modules are not owned; each stays alive until removed. Removing a module
  // that is not registered does nothing.
  void AddSendRtpModule(PacedRtpModuleInterface* module, bool remb_candidate);
  void RemoveSendRtpModule(PacedRtpModuleInterface* module);
  void AddReceiveRtpModule(RtcpFeedbackSenderInterface* rtcp_sender, bool remb_candidate);
  void RemoveReceiveRtpModule(RtcpFeedbackSenderInterface* rtcp_sender);

  // ---- PacketSender
  // True also when no sending module owns `ssrc`: the pacer drops the
  // packet as handled.
  bool TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number, int64_t capture_timestamp,
                        bool retransmission, const PacedPacketInfo& pacing_info) override;
  size_t TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) override;

  // ---- TransportSequenceNumberAllocator
  // 1, 2, ... 65535, 0, 1, ...
  uint16_t AllocateSequenceNumber() override;

  // ---- RemoteBitrateObserver
  // Sent at most every kRembSendIntervalMs, at once when the estimate drops
  // below 97 % of the last value sent.
  void OnReceiveBitrateChanged(const std::vector<uint32_t>& ssrcs, uint32_t bitrate_bps) override;

  // ---- TransportFeedbackSenderInterface
  // Stamps each module's SSRC as sender in turn until one sends it.
  bool SendTransportFeedback(rtcp::TransportFeedback* packet) override;

  // Through the active REMB module; false when there is none.
  bool SendRemb(int64_t bitrate_bps, const std::vector<uint32_t>& ssrcs);

 private:
  void AddRembModuleCandidate(RtcpFeedbackSenderInterface* candidate, bool sender);
  void MaybeRemoveRembModuleCandidate(RtcpFeedbackSenderInterface* candidate, bool sender);
  void UnsetActiveRembModule();
  void DetermineActiveRembModule();

  rtc::CriticalSection modules_crit_;
  // Guarded by modules_crit_.
  std::list<PacedRtpModuleInterface*> rtp_send_modules_;
  PacedRtpModuleInterface* last_send_module_ = nullptr;
  std::vector<RtcpFeedbackSenderInterface*> rtcp_feedback_senders_;
  std::vector<RtcpFeedbackSenderInterface*> sender_remb_candidates_;
  std::vector<RtcpFeedbackSenderInterface*> receiver_remb_candidates_;
  RtcpFeedbackSenderInterface* active_remb_module_ = nullptr;
  // Counts registration changes, so that a walk over the modules notices a
  // change made from inside a module's call.
  uint64_t modules_generation_ = 0;

  rtc::CriticalSection remb_crit_;
  // Guarded by remb_crit_.
  int64_t last_remb_time_ms_;
  int64_t last_send_bitrate_bps_ = 0;
  int64_t bitrate_bps_ = 0;
  int64_t max_bitrate_bps_;

  std::atomic<uint32_t> transport_seq_{0};
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_MODULES_PACING_PACKET_ROUTER_H
