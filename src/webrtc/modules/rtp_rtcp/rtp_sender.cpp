/*
 * Numbers, time-stamps, sends and remembers the RTP packets of one outgoing stream, and serves
 * retransmission and padding for it. Media enters at SendOutgoingData; a packet is allocated,
 * filled, numbered and posted to the main queue, in the order SendKeepAlivePacket shows. There it
 * gets its send time and transport-wide number, goes to the transport, then into the history or
 * back to the pool. NACKs and the pacer fetch packets from that history by sequence number.
 * send_critsect_ guards the stream state and statistics_crit_ the counters; observers are called
 * with neither held.
 */
#include "webrtc/modules/rtp_rtcp/rtp_sender.h"

#include <algorithm>
#include <utility>

#include "commons/clock.h"
#include "commons/diag/trace_event.h"
#include "webrtc/modules/pacing/packet_router.h"
#include "webrtc/modules/rtp_rtcp/rate_limiter.h"
#include "webrtc/modules/rtp_rtcp/rtp_sender_audio.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/string_utils.h"
#include "webrtc/rtc_base/time_utils.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_closure.h"

namespace webrtc {

namespace {

constexpr int kRtpSenderTraceCategory = 2;
// Names are compared over this many characters, and the name of a non-audio payload is cut to the
// same length when stored, so a longer name still matches its own record when registered again.
constexpr size_t kRtpSenderMaxNameLength = 31;
// Keeps a random first sequence number in the lower half of the 16-bit range, so the counter is at
// least 32768 packets away from wrapping when a stream starts.
constexpr uint16_t kRtpSenderMaxInitialSeq = 32767;

// Sizes the padding path reserves for the extensions a padding packet may
// carry: absolute send time, transmission offset, transport sequence number,
// playout delay in its 7-byte form, and the MID.
constexpr RtpExtensionSize kRtpSenderPaddingExtensionSizes[] = {
    {kRtpExtensionAbsoluteSendTime, 3},
    {kRtpExtensionTransmissionTimeOffset, 3},
    {kRtpExtensionTransportSequenceNumber, 2},
    {kRtpExtensionPlayoutDelay, 7},
    {kRtpExtensionMid, 16},
};

// These types must not reach a sender configured for audio: SendOutgoingData checks for that and
// treats a mismatch as fatal. A type in neither this list nor the audio one is not an error there.
bool RtpSenderIsVideoFrameType(int frame_type) {
  switch (frame_type) {
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 10:
      return true;
    default:
      return false;
  }
}

bool RtpSenderIsAudioFrameType(int frame_type) {
  return frame_type == 1 || frame_type == 2 || frame_type == 8 || frame_type == 9;
}

// The 24-bit absolute send time: seconds in 6.18 fixed point.
uint32_t RtpSenderAbsoluteSendTime(int64_t now_ms) {
  // Shifting by 18 before dividing keeps the fraction, and the 500 rounds to the nearest step.
  // 1500 ms gives 393216, which is 1.5 times 2^18. The mask makes the value wrap every 64 seconds,
  // so 64000 ms gives 0.
  return static_cast<uint32_t>(((now_ms << 18) + 500) / 1000) & 0x00FFFFFF;
}

// Compares at most the first 31 characters of each name and ignores case, so two names that differ
// only after that point count as the same.
bool RtpSenderSameName(std::string_view a, std::string_view b) {
  const size_t n_a = std::min(a.size(), kRtpSenderMaxNameLength);
  const size_t n_b = std::min(b.size(), kRtpSenderMaxNameLength);
  return rtc::equalsIgnoreCase(a.data(), n_a, b.data(), n_b);
}

}  // namespace

// The clock difference is measured once, here, and later added to the capture time of
// retransmissions handed to the pacer. Both bitrate windows use a scale of 8000 because they are
// fed bytes and millisecond times but report bits per second.
RTPSender::RTPSender(const Config& config)
    : clock_(config.clock),
      clock_delta_ms_(config.clock->TimeInMilliseconds() - rtc::TimeMillis()),
      audio_configured_(config.audio),
      paced_sender_(config.paced_sender),
      transport_sequence_number_allocator_(config.transport_sequence_number_allocator),
      transport_feedback_observer_(config.transport_feedback_observer),
      transport_(config.transport),
      bitrate_callback_(config.bitrate_observer),
      frame_count_observer_(config.frame_count_observer),
      send_side_delay_observer_(config.send_side_delay_observer),
      send_packet_observer_(config.send_packet_observer),
      overhead_observer_(config.overhead_observer),
      retransmission_rate_limiter_(config.retransmission_rate_limiter),
      populate_network2_timestamp_(config.populate_network2_timestamp),
      stream_tag_(config.stream_tag),
      packet_history_(config.clock),
      random_(static_cast<uint64_t>(config.clock->TimeInMicroseconds())),
      total_bitrate_sent_(kBitrateStatisticsWindowMs, 8000.0f),
      nack_bitrate_sent_(kBitrateStatisticsWindowMs, 8000.0f),
      task_ref_(new zorva::base::XpalRefObject()) {
  // Lets one-byte and two-byte header extensions appear in the same stream, as the
  // extmap-allow-mixed attribute describes.
  rtp_header_extension_map_.SetExtmapAllowMixed(true);
  timestamp_offset_ = random_.Rand(0xFFFFFFFFu);
  sequence_number_ = static_cast<uint16_t>(random_.Rand(1, kRtpSenderMaxInitialSeq));
  // The audio sender receives a pointer to this object, so it is created in the body, when the
  // other members have been constructed.
  if (audio_configured_) audio_ = std::make_unique<RTPSenderAudio>(clock_, this);
}

RTPSender::~RTPSender() {
  // Pending "SendToNetwork" tasks run free-only from here on; the audio
  // sender's own tasks die with it before the rest of this object.
  task_ref_.reset();
  audio_.reset();
}

// ---- media ------------------------------------------------------------------

bool RTPSender::SendOutgoingData(int frame_type, int8_t payload_type, uint32_t capture_timestamp,
                                 CaptureFrameInfo /*capture_info*/, const uint8_t* payload,
                                 size_t size, uint32_t* transport_frame_id_out,
                                 int64_t /*expected_retransmission_time_ms*/,
                                 const AudioFrameHandleInfo* frame_handle_info) {
  zorva::commons::ScopedTraceEvent trace(kRtpSenderTraceCategory,
                                         "bool webrtc::RTPSender::SendOutgoingData()");
  uint32_t rtp_timestamp;
  {
    rtc::CritScope lock(&send_critsect_);
    // Unsigned arithmetic wraps as RTP timestamps do: a capture timestamp of 0xFFFFFFF0 with an
    // offset of 0x20 gives 0x10.
    rtp_timestamp = capture_timestamp + timestamp_offset_;
    // Written before the sending check, so the caller gets a timestamp even when the frame is then
    // dropped.
    if (transport_frame_id_out) *transport_frame_id_out = rtp_timestamp;
    // A stream that is switched off reports success, so the caller cannot tell a dropped frame
    // from a sent one by the result. The payload type is not checked in that case either.
    if (!sending_media_) return true;
  }
  if (ValidatePayloadType(payload_type) != 0) {
    RTC_LOG(Error, "Don't send data with unknown payload type: ", static_cast<int>(payload_type),
            ".");
    return false;
  }

  bool result = false;
  if (RtpSenderIsVideoFrameType(frame_type)) {
    RTC_CHECK(!audio_configured_);
  } else if (RtpSenderIsAudioFrameType(frame_type)) {
    RTC_CHECK(audio_configured_);
    result = audio_->SendAudio(frame_type, payload_type, rtp_timestamp, payload, size,
                               frame_handle_info);
  } else if (audio_configured_) {
    // An audio sender also takes frame types outside both lists. Without audio, an empty frame is
    // accepted with nothing sent, and any other unlisted type ends with false.
    result = audio_->SendAudio(frame_type, payload_type, rtp_timestamp, payload, size,
                               frame_handle_info);
  } else if (frame_type == kEmptyFrame) {
    return true;
  }

  if (frame_type == kVideoFrameKey || frame_type == kVideoFrameDelta) {
    uint32_t key = 0, delta = 0;
    {
      rtc::CritScope lock(&statistics_crit_);
      (frame_type == kVideoFrameKey ? key_frames_ : delta_frames_)++;
      key = key_frames_;
      delta = delta_frames_;
    }
    // The counts were copied under statistics_crit_, which is released by now, so the observer can
    // call the statistics getters without that lock being held around it.
    if (frame_count_observer_) frame_count_observer_->FrameCountUpdated(key, delta, SSRC());
  }
  return result;
}

// Posts the packet to the main queue and returns at once. True means that the post was accepted,
// not that the transport took the packet; the later send result is dropped. Ownership passes in
// either case, so after a refused post the packet is gone and its sequence number stays a gap in
// the stream.
bool RTPSender::SendToNetwork(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                              RtpPacketSender::Priority priority) {
  // The closure holds the packet itself and fits the queued task's own
  // storage, so the post allocates nothing; a closure destroyed unrun (a
  // refused post, or a free-only run) frees the packet without touching the
  // sender, which may be gone by then.
  const int rc = xpal_mpq_run_closure(
      xpal_mpq_main(), task_ref_->refId(), "SendToNetwork",
      [this, p = std::move(packet), storage, priority](uint64_t, void* robj) mutable {
        // This test has to come before any use of a member, because a free-only run can happen
        // after the sender has been destroyed.
        if (zorva::base::isFreeOnly(robj)) return;
        SendToNetworkInternal(std::move(p), storage, priority);
      });
  return rc == 0;
}

// The main-queue half of SendToNetwork. Times are stamped here and not when the packet is built,
// so time spent waiting in the queue is included in the transmission offset.
bool RTPSender::SendToNetworkInternal(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                                      RtpPacketSender::Priority /*priority*/) {
  zorva::commons::ScopedTraceEvent trace(kRtpSenderTraceCategory,
                                         "bool webrtc::RTPSender::SendToNetworkInternal()");
  packet->stream_tag = stream_tag_;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  // A capture time of 0 means unknown, and an offset computed from it would be meaningless. The
  // factor 90 converts milliseconds to 90 kHz ticks: a packet leaving 20 ms after capture gets
  // 1800.
  if (packet->capture_time_ms > 0) {
    packet->SetTransmissionTimeOffset(
        static_cast<int32_t>((now_ms - packet->capture_time_ms) * 90));
  }
  packet->SetAbsoluteSendTime(RtpSenderAbsoluteSendTime(now_ms));

  PacketOptions options;
  // Must precede both the send, so that the header carries the number, and UpdateOnSendPacket,
  // which reads the packet_id set here and skips packets that have none.
  UpdateTransportSequenceNumber(packet.get(), &options);
  options.application_data = packet->application_data;
  options.frame_handle_info = packet->frame_handle_info;

  // The delay and send observers run before the transport is called, so they also see packets that
  // the transport then refuses.
  UpdateDelayStatistics(packet->capture_time_ms, now_ms);
  UpdateOnSendPacket(options.packet_id, packet->capture_time_ms, packet->Ssrc());

  const bool sent = SendPacketToNetwork(*packet, options);
  if (sent) {
    {
      rtc::CritScope lock(&send_critsect_);
      media_has_been_sent_ = true;
    }
    UpdateRtpStats(*packet, false);
  }
  // Comes last because both branches give the packet away. Storing does not depend on the send
  // result: a packet the transport refused is still in the history and can be resent when the
  // receiver asks for it.
  if (storage == kAllowRetransmission) {
    packet_history_.Store(std::move(packet), storage, now_ms);
  } else {
    // AllocatePacket takes its next packet from this pool.
    packet_pool_.Give(std::move(packet));
  }
  return sent;
}

// Returns a packet carrying the stream's SSRC, CSRCs and, where they apply, playout delay and MID.
// The caller still has to set payload type, marker, timestamp and payload and then call
// AssignSequenceNumber. A capacity of 0 selects the configured maximum packet size.
std::unique_ptr<RtpPacketToSend> RTPSender::AllocatePacket(size_t capacity) const {
  std::unique_ptr<RtpPacketToSend> packet = packet_pool_.Take();
  rtc::CritScope lock(&send_critsect_);
  const size_t size = capacity == 0 ? max_packet_size_ : capacity;
  if (packet) {
    packet->ResetForReuse(&rtp_header_extension_map_, size);
  } else {
    packet = std::make_unique<RtpPacketToSend>(&rtp_header_extension_map_, size);
  }
  if (ssrc_) packet->SetSsrc(*ssrc_);
  // In an RTP header the CSRC list lies in front of the extensions, so it has to be set before the
  // playout delay and MID below are written.
  packet->SetCsrcs(csrcs_);
  // The oracle decides how long the delay is repeated in outgoing packets; it learns what the
  // receiver has got from the report blocks passed to OnReceivedRtcpReportBlocks.
  if (playout_delay_oracle_.send_playout_delay()) {
    const PlayoutDelay delay = playout_delay_oracle_.playout_delay();
    packet->SetPlayoutDelay(delay.min_ms, delay.max_ms);
  }
  if (!mid_.empty()) packet->SetMid(mid_);
  return packet;
}

// Call it when marker, payload type, timestamp and capture time are final, since they are
// remembered here as the stream's latest and reused by padding and keep-alive packets. Taking the
// number and remembering the fields under one lock gives SendPadData a matching set. When media is
// off it returns false and uses up no number.
bool RTPSender::AssignSequenceNumber(RtpPacketToSend* packet) {
  rtc::CritScope lock(&send_critsect_);
  if (!sending_media_) return false;
  packet->SetSequenceNumber(sequence_number_++);
  ++packets_numbered_;
  last_packet_marker_bit_ = packet->Marker();
  last_payload_type_ = static_cast<int8_t>(packet->PayloadType());
  last_rtp_timestamp_ = packet->Timestamp();
  last_timestamp_time_ms_ = clock_->TimeInMilliseconds();
  capture_time_ms_ = packet->capture_time_ms;
  return true;
}

// Writes zeros to make room for the extensions whose values are known only at send time. The room
// must exist before the payload is set, as extensions cannot be added behind it; the send path
// then overwrites the zeros in place.
void RTPSender::ReserveTransportExtensions(RtpPacketToSend* packet) {
  const RtpHeaderExtensionMap& map = packet->extension_map();
  if (map.IsRegistered(kRtpExtensionAbsoluteSendTime)) packet->SetAbsoluteSendTime(0);
  if (map.IsRegistered(kRtpExtensionTransmissionTimeOffset)) packet->SetTransmissionTimeOffset(0);
  if (map.IsRegistered(kRtpExtensionTransportSequenceNumber)) packet->SetTransportSequenceNumber(0);
}

// ---- retransmission and padding ----------------------------------------------

void RTPSender::HandleNack(std::span<const uint16_t> sequence_numbers, int64_t avg_rtt_ms) {
  // Must be set before the loop, because each Retransmit consults the history. The 5 ms are a
  // margin on the average: an RTT of 100 ms is stored as 105.
  packet_history_.SetHistoryRtt(avg_rtt_ms + 5);
  for (const uint16_t seq : sequence_numbers) {
    // A result of 0, a packet the history does not offer, lets the loop go on. Only -1, from the
    // rate limiter or a failed send, gives up the remaining numbers, which the receiver can
    // request again.
    if (Retransmit(seq) < 0) {
      RTC_LOG(Warning, "Failed resending RTP packet ", seq, ", Discard rest of packets.");
      return;
    }
  }
}

// Returns the packet size when it was sent or queued with the pacer, 0 when the history has
// nothing to send for this number, and -1 when the rate limiter refuses or the send fails.
int32_t RTPSender::Retransmit(uint16_t sequence_number) {
  const std::optional<RtpPacketHistory::PacketState> state =
      packet_history_.GetState(sequence_number, true);
  if (!state) return 0;
  const int32_t size = static_cast<int32_t>(state->packet_size);
  // The budget is charged before the choice between pacer and direct send, so both routes count
  // against the same limit. Without a limiter, resends are not restricted here.
  if (retransmission_rate_limiter_ &&
      !retransmission_rate_limiter_->TryConsume(state->packet_size)) {
    return -1;
  }
  if (paced_sender_ && paced_sender_->IsPacing()) {
    // The pacer gets just the identity and size; the packet itself stays in the history. When its
    // turn comes, TimeToSendPacket looks it up by sequence number, with the retransmission flag
    // passed along.
    paced_sender_->InsertPacket(RtpPacketSender::kNormalPriority, state->ssrc, sequence_number,
                                state->capture_time_ms + clock_delta_ms_, state->packet_size, true);
    return size;
  }
  std::unique_ptr<RtpPacketToSend> packet = packet_history_.TakeForSend(sequence_number, true);
  // The second lookup can come back empty although the first succeeded, since nothing locks the
  // history between the two calls.
  if (!packet) return 0;
  if (!PrepareAndSendPacket(std::move(packet), true, PacedPacketInfo())) return -1;
  return size;
}

bool RTPSender::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                 int64_t /*capture_time_ms*/, bool retransmission,
                                 const PacedPacketInfo& pacing_info) {
  {
    rtc::CritScope lock(&send_critsect_);
    // True tells the pacer that this entry is finished. That covers media being off, an SSRC
    // changed since the packet was queued, and a packet no longer in the history; false is
    // returned only when sending was tried and failed.
    if (!sending_media_) return true;
    if (!ssrc_ || *ssrc_ != ssrc) return true;
  }
  std::unique_ptr<RtpPacketToSend> packet = packet_history_.TakeForSend(sequence_number, false);
  if (!packet) return true;
  return PrepareAndSendPacket(std::move(packet), retransmission, pacing_info);
}

size_t RTPSender::TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) {
  if (bytes == 0) return 0;
  // Old media is preferred, as it may repair a loss while it fills the bandwidth; plain padding
  // covers the rest. If 300 of 500 requested bytes go out as old payload, SendPadData is asked for
  // 200.
  size_t sent = TrySendRedundantPayloads(bytes, pacing_info);
  if (sent < bytes) sent += SendPadData(bytes - sent, pacing_info);
  return sent;
}

void RTPSender::SetHistoryMode(RtpPacketHistory::StorageMode mode, size_t number_to_store) {
  packet_history_.SetHistoryMode(mode, number_to_store);
}

bool RTPSender::IsHistoryEnabled() const {
  return packet_history_.Mode() != RtpPacketHistory::kDisabled;
}

void RTPSender::SetHistoryRtt(int64_t rtt_ms) { packet_history_.SetHistoryRtt(rtt_ms); }

size_t RTPSender::TrySendRedundantPayloads(size_t bytes, const PacedPacketInfo& pacing_info) {
  {
    rtc::CritScope lock(&send_critsect_);
    if (!sending_media_) return 0;
  }
  size_t left = bytes;
  while (left > 0) {
    // Works on a copy, so the original stays available for a later NACK.
    std::unique_ptr<RtpPacketToSend> packet = packet_history_.BestFitCopy(left);
    if (!packet) break;
    const size_t payload = packet->payload_size();
    // Sent with the retransmit flag off, so these bytes count as ordinary traffic and not towards
    // the NACK bitrate.
    if (!PrepareAndSendPacket(std::move(packet), false, pacing_info)) break;
    // Only payload counts towards the request. The min keeps the unsigned value from wrapping when
    // the packet is larger than what is left: 300 left and a payload of 320 gives 0.
    left -= std::min(left, payload);
  }
  return bytes - left;
}

// The caller holds send_critsect_. The fixed header is 12 bytes, so two CSRCs make 20 before the
// extensions. Padding packets are built without CSRCs, MID or playout delay, which makes the
// result an upper limit for them.
size_t RTPSender::RtpHeaderLengthLocked() const {
  return RtpPacket::kFixedHeaderSize + 4 * csrcs_.size() +
         static_cast<size_t>(
             rtp_header_extension_map_.TotalSizeOf(kRtpSenderPaddingExtensionSizes));
}

// Sends whole packets until the request is met, so the result can exceed it: with 200 bytes per
// packet, a request for 500 sends three and returns 600. It stops early when the stream state
// forbids padding or a send fails.
size_t RTPSender::SendPadData(size_t bytes, const PacedPacketInfo& pacing_info) {
  size_t padding_per_packet;
  {
    rtc::CritScope lock(&send_critsect_);
    const size_t header = RtpHeaderLengthLocked();
    // The comparison avoids an unsigned underflow when the configured packet size is smaller than
    // the header.
    padding_per_packet =
        std::min(max_packet_size_ > header ? max_packet_size_ - header : 0, kMaxPaddingLength);
    if (audio_configured_) {
      // Audio padding is cut down to the request instead of filling a packet, but does not go
      // below the minimum length: a request at or under that minimum is raised to it.
      padding_per_packet = std::min(padding_per_packet, bytes);
      if (bytes <= kMinAudioPaddingLength) padding_per_packet = kMinAudioPaddingLength;
    }
  }
  size_t bytes_sent = 0;
  while (bytes_sent < bytes) {
    const int64_t now_ms = clock_->TimeInMilliseconds();
    uint32_t ssrc;
    uint16_t seq;
    int8_t payload_type;
    uint32_t timestamp;
    int64_t capture_time_ms;
    {
      rtc::CritScope lock(&send_critsect_);
      // Checked again for each packet, because media can be switched off between two of them. A
      // type of -1 means that no packet has been numbered yet, so there is no payload type or
      // timestamp to reuse.
      if (!sending_media_ || last_payload_type_ == -1) break;
      // Padding draws on the same sequence numbers as media. On a video stream it therefore waits
      // for the marker that ends a frame; otherwise its numbers would fall between the packets of
      // one frame.
      if (!audio_configured_ && !last_packet_marker_bit_) break;
      if (!ssrc_) {
        RTC_LOG(Error, "SSRC unset.");
        return 0;
      }
      ssrc = *ssrc_;
      seq = sequence_number_++;
      payload_type = last_payload_type_;
      timestamp = last_rtp_timestamp_;
      capture_time_ms = capture_time_ms_;
    }
    auto packet = std::make_unique<RtpPacketToSend>(&rtp_header_extension_map_, max_packet_size_);
    packet->SetPayloadType(static_cast<uint8_t>(payload_type));
    packet->SetMarker(false);
    packet->SetSequenceNumber(seq);
    packet->SetTimestamp(timestamp);
    packet->SetSsrc(ssrc);
    if (capture_time_ms > 0) {
      packet->SetTransmissionTimeOffset(static_cast<int32_t>((now_ms - capture_time_ms) * 90));
    }
    packet->SetAbsoluteSendTime(RtpSenderAbsoluteSendTime(now_ms));
    // The transport-wide number's slot goes in before the padding, since no
    // extension can be added after it: a padding packet without its number
    // would be counted by the congestion control yet never acknowledged.
    // The number itself is taken once the padding is set, so that the
    // packet is counted with its size.
    if (packet->extension_map().IsRegistered(kRtpExtensionTransportSequenceNumber))
      packet->SetTransportSequenceNumber(0);
    if (!packet->SetPadding(padding_per_packet)) break;
    PacketOptions options;
    UpdateTransportSequenceNumber(packet.get(), &options, pacing_info);
    if (!SendPacketToNetwork(*packet, options)) break;
    UpdateRtpStats(*packet, false);
    // Counts padding bytes alone; headers are not credited to the request.
    bytes_sent += padding_per_packet;
  }
  return bytes_sent;
}

// The common last step for packets from the history: paced packets, direct resends and old payload
// sent as padding. The original sequence number is kept, while send times and the transport-wide
// number are renewed for each transmission.
bool RTPSender::PrepareAndSendPacket(std::unique_ptr<RtpPacketToSend> packet, bool is_retransmit,
                                     const PacedPacketInfo& pacing_info) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  packet->SetTransmissionTimeOffset(static_cast<int32_t>((now_ms - packet->capture_time_ms) * 90));
  packet->SetAbsoluteSendTime(RtpSenderAbsoluteSendTime(now_ms));
  packet->send_tick = zorva::commons::currentTickMs();
  if (packet->HasExtension(kRtpExtensionVideoTiming)) {
    // The same elapsed time since capture goes into one of two slots of the video timing
    // extension, chosen by the configuration. Packets without that extension are left alone.
    if (populate_network2_timestamp_) {
      packet->SetVideoTimingNetwork2Delta(now_ms - packet->capture_time_ms);
    } else {
      packet->SetVideoTimingPacerExitDelta(now_ms - packet->capture_time_ms);
    }
  }
  PacketOptions options;
  options.is_retransmit = is_retransmit;
  UpdateTransportSequenceNumber(packet.get(), &options, pacing_info);
  options.application_data = packet->application_data;
  options.frame_handle_info = packet->frame_handle_info;
  // A resend is left out here, as the wait for the receiver's NACK would otherwise appear as send
  // delay.
  if (!is_retransmit) {
    UpdateDelayStatistics(packet->capture_time_ms, now_ms);
    UpdateOnSendPacket(options.packet_id, packet->capture_time_ms, packet->Ssrc());
  }
  if (!SendPacketToNetwork(*packet, options)) return false;
  {
    rtc::CritScope lock(&send_critsect_);
    media_has_been_sent_ = true;
  }
  UpdateRtpStats(*packet, is_retransmit);
  return true;
}

// Returns false, leaving packet_id as it was, when there is no allocator or the extension is not
// registered. Both are tested before a number is taken, so no number is spent on a packet that
// could not carry it.
bool RTPSender::UpdateTransportSequenceNumber(RtpPacketToSend* packet, PacketOptions* options,
                                              const PacedPacketInfo& pacing_info) {
  if (!transport_sequence_number_allocator_ ||
      !packet->extension_map().IsRegistered(kRtpExtensionTransportSequenceNumber)) {
    return false;
  }
  const uint16_t seq = transport_sequence_number_allocator_->AllocateSequenceNumber();
  options->packet_id = seq;
  packet->SetTransportSequenceNumber(seq);
  // Registered before the packet leaves, so feedback cannot arrive for a number the observer does
  // not know yet. The size is payload plus padding, without headers.
  if (transport_feedback_observer_) {
    transport_feedback_observer_->AddPacket(
        packet->Ssrc(), seq, packet->payload_size() + packet->padding_size(), pacing_info);
  }
  return true;
}

bool RTPSender::SendPacketToNetwork(const RtpPacketToSend& packet, const PacketOptions& options) {
  zorva::commons::ScopedTraceEvent trace(kRtpSenderTraceCategory,
                                         "bool webrtc::RTPSender::SendPacketToNetwork()");
  bool sent = false;
  if (transport_) {
    if (overhead_observer_) {
      bool changed = false;
      {
        rtc::CritScope lock(&send_critsect_);
        // The observer hears about the overhead only when the header size differs from the
        // previous packet's. The comparison is done under the lock, the call after it.
        if (rtp_overhead_bytes_per_packet_ != packet.headers_size()) {
          rtp_overhead_bytes_per_packet_ = packet.headers_size();
          changed = true;
        }
      }
      if (changed) overhead_observer_->OnOverheadChanged(packet.headers_size());
    }
    // An empty packet is reported as not sent, whatever the transport answered.
    sent = transport_->SendRtp(packet, options) && packet.size() > 0;
  }
  if (!sent) RTC_LOG(Warning, "Transport failed to send packet.");
  return sent;
}

void RTPSender::UpdateRtpStats(const RtpPacketToSend& packet, bool is_retransmit) {
  const int64_t now_ms = clock_->TimeInMilliseconds();
  StreamDataCountersCallback* callback;
  StreamDataCounters counters;
  {
    rtc::CritScope lock(&statistics_crit_);
    total_bitrate_sent_.Update(packet.size(), now_ms);
    // -1 marks that nothing has been counted yet; the time is set by the first packet and then
    // kept.
    if (rtp_stats_.first_packet_time_ms == -1) rtp_stats_.first_packet_time_ms = now_ms;
    auto add = [&packet](RtpPacketCounter& c) {
      c.header_bytes += packet.headers_size();
      c.payload_bytes += packet.payload_size();
      c.padding_bytes += packet.padding_size();
      ++c.packets;
    };
    // A resend is counted in both groups, so transmitted is the total: ten first sends and two
    // resends give 12 transmitted and 2 retransmitted. In the same way, the total bitrate includes
    // the NACK bitrate.
    if (is_retransmit) {
      add(rtp_stats_.retransmitted);
      nack_bitrate_sent_.Update(packet.size(), now_ms);
    }
    add(rtp_stats_.transmitted);
    callback = rtp_stats_callback_;
    counters = rtp_stats_;
  }
  if (callback) callback->DataCountersUpdated(counters, packet.Ssrc());
}

void RTPSender::UpdateDelayStatistics(int64_t capture_time_ms, int64_t now_ms) {
  if (capture_time_ms <= 0 || !send_side_delay_observer_) return;
  const std::optional<uint32_t> ssrc = SsrcIfSet();
  if (!ssrc) return;
  int avg = 0, max = 0;
  {
    rtc::CritScope lock(&statistics_crit_);
    // Keyed by send time, so of several packets sent in the same millisecond the last one's delay
    // counts.
    send_delays_[now_ms] = now_ms - capture_time_ms;
    // Drops entries older than the window. The entry added just above always survives, so the
    // count used as divisor below is at least 1.
    send_delays_.erase(send_delays_.begin(),
                       send_delays_.lower_bound(now_ms - kSendSideDelayWindowMs));
    int64_t sum = 0, top = 0;
    for (const auto& [at, delay] : send_delays_) {
      sum += delay;
      top = std::max(top, delay);
    }
    const int64_t count = static_cast<int64_t>(send_delays_.size());
    // Adding half the count rounds to nearest: delays of 10 and 11 ms give (21 + 1) / 2 = 11.
    avg = static_cast<int>((sum + count / 2) / count);
    max = static_cast<int>(top);
  }
  send_side_delay_observer_->SendSideDelayUpdated(avg, max, *ssrc);
}

void RTPSender::UpdateOnSendPacket(int packet_id, int64_t capture_time_ms, uint32_t ssrc) {
  // An id of -1 means that the packet got no transport-wide number, and a capture time below 1
  // that it is unknown; neither is reported.
  if (!send_packet_observer_ || capture_time_ms < 1 || packet_id == -1) return;
  send_packet_observer_->OnSendPacket(static_cast<uint16_t>(packet_id), capture_time_ms, ssrc);
}

// ---- configuration ----------------------------------------------------------------

int32_t RTPSender::RegisterPayload(std::string_view name, int8_t payload_type, uint32_t frequency,
                                   size_t channels, uint32_t rate) {
  rtc::CritScope lock(&send_critsect_);
  auto it = payload_type_map_.find(payload_type);
  if (it != payload_type_map_.end()) {
    RtpPayloadRecord& record = it->second;
    // A payload type in use cannot be given to another codec name; it has to be removed first.
    if (!RtpSenderSameName(record.name, name)) return -1;
    // Registering an audio type again succeeds if the frequency is equal and the rates are equal
    // or either is 0. The record then takes the new rate, even a 0. Channels are not compared.
    if (audio_configured_ && record.audio && record.frequency == static_cast<int>(frequency) &&
        (record.rate == rate || record.rate == 0 || rate == 0)) {
      record.rate = rate;
      return 0;
    }
    if (!audio_configured_ && !record.audio) return 0;
    return -1;
  }
  if (audio_configured_) {
    RtpPayloadRecord record;
    // Runs with send_critsect_ held, so any lock taken inside is nested in it. The record is
    // stored only on success, and a failed registration leaves the map unchanged.
    const int32_t result =
        audio_->AddAudioPayload(name, payload_type, frequency, channels, rate, &record);
    if (result == 0) payload_type_map_[payload_type] = std::move(record);
    return result;
  }
  RtpPayloadRecord record;
  record.name = std::string(name.substr(0, kRtpSenderMaxNameLength));
  record.audio = false;
  payload_type_map_[payload_type] = std::move(record);
  return 0;
}

int32_t RTPSender::RemovePayload(int8_t payload_type) {
  rtc::CritScope lock(&send_critsect_);
  return payload_type_map_.erase(payload_type) > 0 ? 0 : -1;
}

int32_t RTPSender::ValidatePayloadType(int8_t payload_type) {
  rtc::CritScope lock(&send_critsect_);
  // Has to come before the shortcut below: last_payload_type_ is -1 until a packet is numbered,
  // and a payload type of -1 would match it.
  if (payload_type < 0) {
    RTC_LOG(Error, "Invalid payload_type ", static_cast<int>(payload_type), ".");
    return -1;
  }
  // Consecutive frames mostly share a payload type, so the map search is skipped for the one used
  // last.
  if (last_payload_type_ == payload_type) return 0;
  if (payload_type_map_.find(payload_type) == payload_type_map_.end()) {
    RTC_LOG(Warning, "Payload type ", static_cast<int>(payload_type), " not registered.");
    return -1;
  }
  return 0;
}

int32_t RTPSender::RegisterExtension(HeaderExtensionType type, uint8_t id) {
  rtc::CritScope lock(&send_critsect_);
  return rtp_header_extension_map_.RegisterType(id, type) ? 0 : -1;
}

bool RTPSender::IsExtensionRegistered(HeaderExtensionType type) const {
  rtc::CritScope lock(&send_critsect_);
  return rtp_header_extension_map_.IsRegistered(type);
}

int32_t RTPSender::DeregisterExtension(HeaderExtensionType type) {
  rtc::CritScope lock(&send_critsect_);
  return rtp_header_extension_map_.Deregister(type);
}

void RTPSender::SetMaxRtpPacketSize(size_t size) {
  rtc::CritScope lock(&send_critsect_);
  max_packet_size_ = size;
}

size_t RTPSender::MaxRtpPacketSize() const {
  rtc::CritScope lock(&send_critsect_);
  return max_packet_size_;
}

void RTPSender::SetSendingMediaStatus(bool sending) {
  rtc::CritScope lock(&send_critsect_);
  // Stops new numbers, padding and paced packets. Packets already posted to the main queue are
  // still sent, since SendToNetworkInternal does not look at this flag.
  sending_media_ = sending;
}

bool RTPSender::SendingMedia() const {
  rtc::CritScope lock(&send_critsect_);
  return sending_media_;
}

void RTPSender::SetTimestampOffset(uint32_t timestamp) {
  rtc::CritScope lock(&send_critsect_);
  timestamp_offset_ = timestamp;
}

uint32_t RTPSender::TimestampOffset() const {
  rtc::CritScope lock(&send_critsect_);
  return timestamp_offset_;
}

void RTPSender::SetSSRC(uint32_t ssrc) {
  rtc::CritScope lock(&send_critsect_);
  // Setting the same SSRC again must not restart the sequence, which receivers would see as a
  // jump.
  if (ssrc_ && *ssrc_ == ssrc) return;
  ssrc_ = ssrc;
  // A new SSRC starts at a new random number, unless one was imposed through SetSequenceNumber or
  // SetRtpState; an imposed number survives the change.
  if (!sequence_number_forced_) {
    sequence_number_ = static_cast<uint16_t>(random_.Rand(1, kRtpSenderMaxInitialSeq));
  }
}

// 0 stands for unset here; SsrcIfSet tells the two apart.
uint32_t RTPSender::SSRC() const { return SsrcIfSet().value_or(0); }

std::optional<uint32_t> RTPSender::SsrcIfSet() const {
  rtc::CritScope lock(&send_critsect_);
  return ssrc_;
}

void RTPSender::SetMid(std::string_view mid) {
  rtc::CritScope lock(&send_critsect_);
  mid_ = std::string(mid);
}

void RTPSender::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtc::CritScope lock(&send_critsect_);
  // The RTP header counts CSRCs in four bits, so at most 15 fit; of 20 given, the first 15 are
  // kept.
  csrcs_.assign(csrcs.begin(), csrcs.begin() + std::min(csrcs.size(), RtpPacket::kMaxCsrcs));
}

void RTPSender::SetSequenceNumber(uint16_t seq) {
  rtc::CritScope lock(&send_critsect_);
  sequence_number_forced_ = true;
  sequence_number_ = seq;
}

uint16_t RTPSender::SequenceNumber() const {
  rtc::CritScope lock(&send_critsect_);
  return sequence_number_;
}

void RTPSender::SetRtpState(const RtpState& state) {
  rtc::CritScope lock(&send_critsect_);
  sequence_number_ = state.sequence_number;
  // Keeps a later SetSSRC from replacing the restored number, so the stream can continue where it
  // left off. The payload type is not part of the state, so a fresh sender sends no padding until
  // it has numbered a packet.
  sequence_number_forced_ = true;
  timestamp_offset_ = state.start_timestamp;
  last_rtp_timestamp_ = state.timestamp;
  capture_time_ms_ = state.capture_time_ms;
  last_timestamp_time_ms_ = state.last_timestamp_time_ms;
  media_has_been_sent_ = state.media_has_been_sent;
}

RtpState RTPSender::GetRtpState() const {
  rtc::CritScope lock(&send_critsect_);
  RtpState state;
  state.sequence_number = sequence_number_;
  state.start_timestamp = timestamp_offset_;
  state.timestamp = last_rtp_timestamp_;
  state.capture_time_ms = capture_time_ms_;
  state.last_timestamp_time_ms = last_timestamp_time_ms_;
  state.media_has_been_sent = media_has_been_sent_;
  return state;
}

int64_t RTPSender::LastTimestampTimeMs() const {
  rtc::CritScope lock(&send_critsect_);
  return last_timestamp_time_ms_;
}

// Sends a packet without payload that repeats the latest timestamp and capture time, so the media
// timeline does not move. It does use a sequence number, and its payload type becomes the one
// remembered for padding.
bool RTPSender::SendKeepAlivePacket(int8_t payload_type) {
  std::unique_ptr<RtpPacketToSend> packet = AllocatePacket();
  {
    rtc::CritScope lock(&send_critsect_);
    packet->SetPayloadType(static_cast<uint8_t>(payload_type));
    packet->SetMarker(false);
    packet->SetTimestamp(last_rtp_timestamp_);
    packet->capture_time_ms = capture_time_ms_;
  }
  // Fails when media is off; the packet is then simply freed. The fields are set before this call
  // because it copies them back into the stream state.
  if (!AssignSequenceNumber(packet.get())) return false;
  return SendToNetwork(std::move(packet), kDontRetransmit, RtpPacketSender::kLowPriority);
}

void RTPSender::OnReceivedRtcpReportBlocks(std::span<const RTCPReportBlock> report_blocks) {
  playout_delay_oracle_.OnReceivedRtcpReportBlocks(report_blocks);
}

void RTPSender::RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback) {
  rtc::CritScope lock(&statistics_crit_);
  rtp_stats_callback_ = callback;
}

StreamDataCountersCallback* RTPSender::GetRtpStatisticsCallback() const {
  rtc::CritScope lock(&statistics_crit_);
  return rtp_stats_callback_;
}

int32_t RTPSender::SetAudioLevel(uint8_t level_dbov) {
  // audio_ exists only if the sender was configured for audio. Without it, this and the forwarding
  // setters below change nothing and answer -1 or false.
  return audio_ ? audio_->SetAudioLevel(level_dbov) : -1;
}

bool RTPSender::SetAudioFecLevel(uint16_t level_word) {
  return audio_ ? audio_->SetAudioFecLevel(level_word) : false;
}

bool RTPSender::EnableRsFec(bool enable) {
  if (!audio_) return false;
  audio_->EnableRsFec(enable);
  return true;
}

bool RTPSender::SetPayloadTransformer(RtpPayloadTransformer* transformer) {
  if (!audio_) return false;
  audio_->SetPayloadTransformer(transformer);
  return true;
}

bool RTPSender::SetFecPacketMark(uint8_t mark) {
  return audio_ ? audio_->SetFecPacketMark(mark) : false;
}

bool RTPSender::SetPacketTag(int32_t tag) {
  if (!audio_) return false;
  audio_->SetPacketTag(tag);
  return true;
}

// ---- statistics ----------------------------------------------------------------

void RTPSender::ProcessBitrate() {
  if (!bitrate_callback_) return;
  const std::optional<uint32_t> ssrc = SsrcIfSet();
  if (!ssrc) return;
  const int64_t now_ms = clock_->TimeInMilliseconds();
  uint32_t total = 0, nack = 0;
  {
    rtc::CritScope lock(&statistics_crit_);
    // The rate has no value while the window holds too little data, and is then reported as 0.
    total = total_bitrate_sent_.Rate(now_ms).value_or(0);
    nack = nack_bitrate_sent_.Rate(now_ms).value_or(0);
  }
  bitrate_callback_->Notify(total, nack, *ssrc);
}

uint32_t RTPSender::BitrateSent() {
  rtc::CritScope lock(&statistics_crit_);
  return total_bitrate_sent_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

uint32_t RTPSender::NackOverheadRate() {
  rtc::CritScope lock(&statistics_crit_);
  return nack_bitrate_sent_.Rate(clock_->TimeInMilliseconds()).value_or(0);
}

void RTPSender::GetDataCounters(StreamDataCounters* counters) const {
  // Copies the whole struct under the lock, so the counters belong to the same moment.
  rtc::CritScope lock(&statistics_crit_);
  *counters = rtp_stats_;
}

}  // namespace webrtc
