/*
 * Turns outgoing RTP and application media data into audio frames for the connection, and filters
 * outgoing RTCP on the way. The two SendRtp forms and SendRtcp post a copy to the main queue,
 * where the bytes are parsed. Both RTP forms and sendMediaData then meet in sendPayload, which
 * shows the payload to the observer, fills one frame and passes it to the connection. Some frame
 * fields come from atomics that sendRtpPacketNow refreshes, so media data and raw packets carry
 * the values of the last such packet. RTCP shares none of this.
 */
#include "audio/nodes/audio_network_sink.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "rtc/media_transport/media_records.h"
#include "webrtc/modules/rtp_rtcp/rtcp_packet/common_header.h"
#include "webrtc/modules/rtp_rtcp/rtp_packet.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {

constexpr uint8_t kHeaderByte1 = 0x27;
constexpr uint8_t kHeaderByte2 = 0x10;
constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpApplicationDefined = 204;
constexpr uint32_t kRetransmissionKind = 2;

}  // namespace

AudioNetworkSink::AudioNetworkSink(IAudioNetworkConnection* connection)
    : connection_(connection), task_owner_(new base::XpalRefObject(1)) {}

AudioNetworkSink::~AudioNetworkSink() {
  stop();
  // Queued work runs free-only from here on.
  task_owner_.reset();
  clearPacketObserver();
}

std::unique_ptr<AudioPacketHook> AudioNetworkSink::setPacketObserver(
    std::unique_ptr<AudioPacketHook> observer) {
  // After the swap the parameter holds the previous observer, which the return moves out to the
  // caller. A null argument therefore just uninstalls.
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observer_.swap(observer);
  return observer;
}

void AudioNetworkSink::clearPacketObserver() {
  // Declared outside the locked block so that the observer is destroyed after the mutex is
  // released; a destructor that came back to this sink would otherwise deadlock.
  std::unique_ptr<AudioPacketHook> old;
  {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    old.swap(observer_);
  }
}

// The 32-bit counter is cut to 16 bits, so the first number is 0 and 65535 is followed by 0.
// Packets sent through sendRtpPacketNow keep their own RTP sequence number and draw none here.
uint16_t AudioNetworkSink::nextSequence() {
  // One fetch-and-add: the main queue and the media-data caller never share
  // a number.
  return static_cast<uint16_t>(sequence_.fetch_add(1, std::memory_order_relaxed));
}

bool AudioNetworkSink::SendRtp(const uint8_t* packet, size_t length,
                               const webrtc::PacketOptions& /*options*/) {
  if (packet == nullptr || !task_owner_) return true;
  std::vector<uint8_t> copy(packet, packet + length);
  base::runOnQueue(xpal_mpq_main(), task_owner_->refId(), "SendRtp",
                   [this, copy = std::move(copy)](uint64_t, void* robj) {
                     // In a free-only run the sink may already be gone, so no member may be
                     // touched before this check. The captured copy is freed with the closure.
                     if (base::isFreeOnly(robj)) return;
                     sendRawRtpNow(copy.data(), copy.size());
                   });
  return true;
}

bool AudioNetworkSink::SendRtp(const webrtc::RtpPacketToSend& packet,
                               const webrtc::PacketOptions& /*options*/) {
  if (!task_owner_) return true;
  // The whole packet object is copied, not just its bytes, because sendRtpPacketNow also reads
  // side fields such as the tag, the protection kind and the frame information.
  auto copy = std::make_shared<webrtc::RtpPacketToSend>(packet);
  base::runOnQueue(xpal_mpq_main(), task_owner_->refId(), "SendRtp",
                   [this, copy = std::move(copy)](uint64_t, void* robj) {
                     if (base::isFreeOnly(robj)) return;
                     sendRtpPacketNow(*copy);
                   });
  return true;
}

bool AudioNetworkSink::SendRtcp(const uint8_t* packet, size_t length) {
  if (packet == nullptr || !task_owner_) return true;
  std::vector<uint8_t> copy(packet, packet + length);
  base::runOnQueue(xpal_mpq_main(), task_owner_->refId(), "SendRtcp",
                   [this, copy = std::move(copy)](uint64_t, void* robj) {
                     if (base::isFreeOnly(robj)) return;
                     sendRtcpNow(copy.data(), copy.size());
                   });
  return true;
}

void AudioNetworkSink::sendRawRtpNow(const uint8_t* data, size_t length) {
  scratch_.parse(data, length);
  // Unparsable bytes are dropped before a sequence number is drawn, so they leave no gap in the
  // numbering.
  if (!scratch_.valid()) return;
  HandlePacket(scratch_);
}

int AudioNetworkSink::HandlePacket(const classic::RtpPacket& packet) {
  Send send;
  send.sequence = nextSequence();
  return sendPacket(packet, send);
}

void AudioNetworkSink::sendRtpPacketNow(const webrtc::RtpPacketToSend& packet) {
  classic::RtpPacket& parsed = scratch_;
  parsed.parse(packet.data(), packet.size());
  if (!parsed.valid()) return;
  // These stores outlive this packet: sendPayload loads them for each frame, including frames of
  // raw packets and media data. They come after the validity check, so a bad packet changes
  // nothing.
  frame_params_.store(packet.audio_fec_level_word);
  resend_repair_.store(packet.fec_packet_mark);
  header_value_.store(packet.audio_level_dbov);
  extra_flag_.store(packet.transformed);
  Send send;
  send.retransmission = packet.protection_kind == kRetransmissionKind;
  // The payload goes out as it is: sendPayload puts the three header bytes only before payloads
  // not marked this way.
  send.headerPresent = true;
  send.sequence = packet.SequenceNumber();
  // Borrowed from the packet; this is enough because sendPacket uses it before returning.
  send.info = &packet.frame_handle_info;
  send.trailing = packet.audio_packet_tag;
  sendPacket(parsed, send);
}

int AudioNetworkSink::sendPacket(const classic::RtpPacket& packet, const Send& send) {
  if (connection_ == nullptr) return -1;
  if (!connection_->isConnected()) return 0;
  return sendPayload(packet.payload(), packet.payloadSize(), packet.payloadType, packet.timestamp,
                     packet.ssrc, header_value_.load(), send);
}

int AudioNetworkSink::sendPayload(const uint8_t* payload, size_t length, uint8_t payload_type,
                                  uint32_t timestamp, uint32_t ssrc, uint8_t header_value,
                                  const Send& send) {
  {
    // The observer sees the payload before any header bytes are added. It must not install or
    // clear an observer from onPacket, since this mutex is already held. The block ends before the
    // connection is called.
    std::lock_guard<std::mutex> lock(observer_mutex_);
    if (observer_) observer_->onPacket(payload, length, payload_type, send.sequence, timestamp);
  }
  rtc::SAudioFrame frame;
  frame.flags = kFrameFlagNetworkNode;
  if (send.retransmission) frame.flags |= kFrameFlagRetransmission;
  if (extra_flag_.load() != 0) frame.flags |= kFrameFlagExtra;
  frame.sequence = send.sequence;
  // Only the low 16 bits of the SSRC survive: 0x12345678 becomes 0x5678.
  frame.frameTag = static_cast<uint16_t>(ssrc);
  frame.codec = payload_type;
  frame.timestamp = timestamp;
  frame.hasAudio = length != 0 ? 1 : 0;
  frame.paramWord = frame_params_.load();
  frame.paramByte = resend_repair_.load();
  // The shift leaves bit 0 clear: a value of 30 becomes 60, and 127 becomes 254. From 128 on the
  // top bit is lost.
  frame.typeByte = static_cast<uint8_t>(header_value << 1);
  // The voice engine's per-frame side information goes on unread: the edge
  // client takes the uplink trace from it. The packet's tag rides in
  // `extra`.
  if (send.info != nullptr) {
    static_assert(sizeof(frame.stats.words) == sizeof(send.info->words));
    std::memcpy(frame.stats.words, send.info->words, sizeof(frame.stats.words));
    frame.statsValue = send.info->last;
  }
  frame.extra = static_cast<uint32_t>(send.trailing);
  if (audio_cc_.load()) {
    // Narrowed to 8 bits, then sign-extended: 3 stays 3, while -1 becomes 0xFFFF.
    frame.bitrateProfile =
        static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(connection_->getCcType())));
  }
  frame.payload.reserve((send.headerPresent ? 0 : kAudioHeaderSize) + length);
  if (!send.headerPresent) {
    frame.payload.push_back(static_cast<char>(header_value << 1));
    frame.payload.push_back(static_cast<char>(kHeaderByte1));
    frame.payload.push_back(static_cast<char>(kHeaderByte2));
  }
  if (length != 0) frame.payload.append(reinterpret_cast<const char*>(payload), length);
  frame.hasData = true;
  if (!published_logged_.exchange(true)) {
    base::log(base::kLogInfo, "%s: local audio stream published for uid %u", kTag, frame.uid);
  }
  connection_->sendAudioFrame(frame, 0);
  return 0;
}

int AudioNetworkSink::sendMediaData(const uint8_t* payload, size_t length,
                                    const AudioMediaDataInfo& info) {
  if (connection_ == nullptr || !connection_->isConnected()) {
    base::log(base::kLogWarning, "%s: Connection is not ready to send packet", kTag);
    return -1;
  }
  // A null payload is still sent, as a frame with hasAudio 0 and only the three header bytes, and
  // it uses up a sequence number.
  if (payload == nullptr) length = 0;
  Send send;
  send.sequence = nextSequence();
  return sendPayload(payload, length, info.payloadType, info.timestamp, info.ssrc, info.headerValue,
                     send);
}

int AudioNetworkSink::sendMediaData(const uint8_t* payload, size_t length,
                                    const MediaDataInfo& info) {
  AudioMediaDataInfo media;
  media.timestamp = info.timestamp;
  media.headerValue = info.audioLevelIndication;
  media.payloadType = info.payloadType;
  media.ssrc = info.senderId;
  return sendMediaData(payload, length, media);
}

std::string AudioNetworkSink::selectControlPackets(const uint8_t* data, size_t length,
                                                   bool* first_failed) {
  if (first_failed != nullptr) *first_failed = false;
  std::string out;
  const uint8_t* at = data;
  const uint8_t* const end = data + length;
  bool first = true;
  while (at != nullptr && at < end) {
    webrtc::rtcp::RtcpCommonHeader header;
    // Parsing is bounded by the bytes left. A broken later header ends the walk but keeps what was
    // already selected; only a broken first one sets the flag.
    if (!header.Parse(at, static_cast<size_t>(end - at))) {
      if (first && first_failed != nullptr) *first_failed = true;
      break;
    }
    first = false;
    // A compound of a 28-byte sender report, a 32-byte receiver report and a 16-byte
    // application-defined packet yields 44 bytes: the first and the last, joined.
    if (header.type() == kRtcpSenderReport || header.type() == kRtcpApplicationDefined) {
      out.append(reinterpret_cast<const char*>(at), header.packet_size());
    }
    at += header.packet_size();
  }
  return out;
}

void AudioNetworkSink::sendRtcpNow(const uint8_t* data, size_t length) {
  bool first_failed = false;
  std::string selected = selectControlPackets(data, length, &first_failed);
  if (first_failed) base::log(base::kLogError, "Incoming invalid RTCP packet");
  if (selected.empty() || connection_ == nullptr) return;
  connection_->sendControlBroadcastPacket(std::move(selected));
}

}  // namespace zorva::audio
