#include "audio/audio_network_source.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "base/log/log.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "webrtc/call/call.h"
#include "webrtc/rtc_base/copy_on_write_buffer.h"

namespace zorva::audio {

namespace {

constexpr const char* kSourceTag = "[ANSrc]";
constexpr size_t kRtpHeaderSize = 12;
// Every audio payload on the connection starts with a 3-byte audio header.
constexpr size_t kAudioHeaderSize = 3;
// Packets flagged by bit 0 or bit 1 come from the packet adapter and carry
// no audio header of their own.
constexpr uint8_t kAdapterFlags = 0x03;

void putBigEndian(uint8_t* out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

AudioNetworkSource::AudioNetworkSource(std::weak_ptr<webrtc::Call> call) : call_(std::move(call)) {}

int AudioNetworkSource::OnFrame(const webrtc::AudioFrame& /*frame*/) { return -4; }

AudioNetworkSource::~AudioNetworkSource() {
  stop();
  {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook_.reset();
  }
  call_.reset();
}

std::unique_ptr<AudioPacketHook> AudioNetworkSource::setPacketObserver(
    std::unique_ptr<AudioPacketHook> observer) {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  hook_.swap(observer);
  return observer;
}

void AudioNetworkSource::clearPacketObserver() {
  std::unique_ptr<AudioPacketHook> old;
  {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    old.swap(hook_);
  }
  // Destroyed outside the lock: no delivery can reach it any more.
}

int AudioNetworkSource::deliverPacket(const rtc::audio_packet_t& packet, uint32_t ssrc) {
  const std::shared_ptr<webrtc::Call> call = call_.lock();
  if (!call) return -1;

  const std::string& payload = packet.payload;
  const bool adapted = (packet.flags & kAdapterFlags) != 0;
  if (!adapted && payload.size() < kAudioHeaderSize) {
    base::log(base::kLogWarning,
              "%s: Wrong audio packet format: length less than zorva audio header", kSourceTag);
    return 0;
  }
  const uint8_t payload_type = packet.type;
  const uint16_t sequence_number = static_cast<uint16_t>(packet.seq);

  if (!payload.empty()) {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    if (hook_) {
      hook_->onPacket(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                      payload_type, sequence_number, packet.ts);
    }
  }

  // Media data payloads are prefixed with their header value and the
  // timestamp (least significant byte first) so that the receive side can
  // hand them on without the RTP header.
  const bool media_data = payload_type == kMediaDataPayloadType && !payload.empty();
  const size_t prefix = media_data ? 5 : 0;
  ::rtc::CopyOnWriteBuffer rtp(kRtpHeaderSize + prefix + payload.size());
  uint8_t* out = rtp.MutableData();
  out[0] = 0x80;  // version 2, no padding, no extension, no CSRC
  out[1] = payload_type & 0x7F;
  putBigEndian(out + 2, sequence_number, 2);
  putBigEndian(out + 4, packet.ts, 4);
  putBigEndian(out + 8, ssrc, 4);
  if (media_data) {
    const uint8_t header_value = adapted
                                     ? kMediaDataPayloadType
                                     : static_cast<uint8_t>(static_cast<int8_t>(payload[0]) >> 1);
    out[kRtpHeaderSize] = header_value;
    for (int i = 0; i < 4; ++i)
      out[kRtpHeaderSize + 1 + i] = static_cast<uint8_t>(packet.ts >> (8 * i));
  }
  if (!payload.empty()) {
    std::memcpy(out + kRtpHeaderSize + prefix, payload.data(), payload.size());
  }

  const int32_t before = delivered_.fetch_add(1, std::memory_order_relaxed);
  if (before % 300 == 0) {
    base::log(base::kLogDebug, "%s: Deliver packet data size %zu, ssrc %u", kSourceTag, rtp.size(),
              ssrc);
  }

  // One per thread, refilled in place: the group's name outgrows a string's
  // inline buffer, and a fresh record per packet allocated it every time.
  // The receiver reads the record only during the call below.
  thread_local webrtc::PacketSpecificInfo info;
  info.sync_flag = true;
  info.capture_time_ms = static_cast<uint16_t>(packet.sentTime);
  char digits[std::numeric_limits<decltype(packet.uid)>::digits10 + 2];
  char* digits_end = std::to_chars(digits, digits + sizeof(digits), packet.uid).ptr;
  info.sync_group.assign("zorva_avsync_");
  info.sync_group.append(digits, static_cast<size_t>(digits_end - digits));
  info.audio.time = packet.reserved3;
  info.audio.text.assign(packet.extra);
  info.audio.flag_a = (packet.flags & 0x02) != 0;
  info.audio.flag_b = (packet.flags & 0x01) != 0;

  webrtc::PacketReceiver* receiver = call->Receiver();
  const int result = receiver != nullptr ? receiver->DeliverPacket(webrtc::MediaType::kAudio,
                                                                   std::move(rtp), -1, info)
                                         : -1;
  if (result != 0) {
    base::log(base::kLogWarning, "%s: Can not process audio packet(ssrc:%u) for %d", kSourceTag,
              ssrc, result);
    return -1;
  }
  return 0;
}

}  // namespace zorva::audio
