// The send-side network node of the audio engine: the transport of the
// audio send streams. Every RTP packet the voice engine sends leaves here as
// one SAudioFrame for the connection, with the 3-byte audio header in front
// of raw payloads; of the RTCP it sends, only sender reports and
// application-defined packets go on, as control broadcasts.
//
// Audio header, the first three bytes of every audio payload on the
// connection:
//
//   | byte | content                                              |
//   |------|------------------------------------------------------|
//   | 0    | header value << 1 (bit 0 is 0)                       |
//   | 1    | 0x27                                                 |
//   | 2    | 0x10                                                 |
//
// Threading: the Transport face may be called on any thread; it copies what
// it is given and runs the work on the xpal main queue under the sink's own
// task reference, so work still queued when the sink is destroyed runs
// free-only and touches nothing. sendMediaData runs on its caller's thread.
// All paths draw sequence numbers from one atomic counter. The packet
// observer is guarded by a mutex held across its call.
#ifndef ZP_AUDIO_NODES_AUDIO_NETWORK_SINK_H
#define ZP_AUDIO_NODES_AUDIO_NETWORK_SINK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "audio/nodes/audio_node_base.h"
#include "audio/nodes/rtp_packet.h"
#include "base/xpal_wrappers.h"
#include "webrtc/modules/rtp_rtcp/rtp_rtcp_defines.h"

namespace zorva::rtc {
struct SAudioFrame;
}  // namespace zorva::rtc

namespace zorva::audio {

// What the sink needs of the connection it feeds. The connection lives in
// a library above this one and implements it.
class IAudioNetworkConnection {
 public:
  virtual ~IAudioNetworkConnection() = default;
  virtual bool isConnected() = 0;
  // Any thread; the frame is copied. The connection's own code (0 taken).
  virtual int sendAudioFrame(const rtc::SAudioFrame& frame, int unused) = 0;
  // Any thread; the bytes are moved in. The connection's own code.
  virtual int sendControlBroadcastPacket(std::string&& payload) = 0;
  // The congestion-control value frames carry while audio CC is on.
  virtual int getCcType() = 0;
};

// Side information of one media-data payload from the packet sender node.
struct AudioMediaDataInfo {
  uint32_t timestamp = 0;
  uint8_t headerValue = 0;
  uint8_t payloadType = 127;
  uint32_t ssrc = 0;
};

class AudioNetworkSink final : public MediaNodeBase,
                               public webrtc::Transport,
                               public IMediaDataSink {
 public:
  static constexpr const char* kTag = "[ANSink]";
  static constexpr size_t kAudioHeaderSize = 3;
  // Flag values of outgoing frames.
  static constexpr uint8_t kFrameFlagExtra = 0x01;
  static constexpr uint8_t kFrameFlagRetransmission = 0x02;
  static constexpr uint8_t kFrameFlagNetworkNode = 0x04;

  // `connection` is borrowed and may be null (every send then fails); its
  // owner keeps it alive for the sink's life.
  explicit AudioNetworkSink(IAudioNetworkConnection* connection);
  // Drops the work still queued, then the observer.
  ~AudioNetworkSink() override;

  using MediaNodeBase::HandlePacket;
  // Sends a parsed packet with the next sequence number and the audio
  // header in front of its payload: 0 sent or dropped while disconnected,
  // -1 without a connection.
  int HandlePacket(const classic::RtpPacket& packet);

  // ---- webrtc::Transport: each copies and posts; true always.
  bool SendRtp(const uint8_t* packet, size_t length, const webrtc::PacketOptions& options) override;
  bool SendRtp(const webrtc::RtpPacketToSend& packet, const webrtc::PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

  // The direct path of application media data, on the caller's thread: 0
  // sent, -1 (logged) without a connection or while it is not connected.
  int sendMediaData(const uint8_t* payload, size_t length, const AudioMediaDataInfo& info);
  // ---- IMediaDataSink: the media packet sender node's entry, the path
  // above with the packet's audio level as the header value and the node's
  // id as the SSRC.
  int sendMediaData(const uint8_t* payload, size_t length, const MediaDataInfo& info) override;

  // Installs `observer` (may be null) and hands the previous one back.
  std::unique_ptr<AudioPacketHook> setPacketObserver(std::unique_ptr<AudioPacketHook> observer);
  void clearPacketObserver();
  void setAudioCc(bool enabled) { audio_cc_.store(enabled); }

  // The RTCP a compound packet passes on: its sender reports and
  // application-defined packets, in order. Empty when none, or when the
  // first header does not parse (`first_failed` then true).
  static std::string selectControlPackets(const uint8_t* data, size_t length, bool* first_failed);

  // The main-queue bodies of the two SendRtp forms, for callers already
  // there (benchmarks). The packet is parsed from the given bytes. Main
  // queue (or one thread) only.
  void sendRawRtpNow(const uint8_t* data, size_t length);
  void sendRtpPacketNow(const webrtc::RtpPacketToSend& packet);

 private:
  struct Send {
    bool retransmission = false;
    bool headerPresent = false;
    uint16_t sequence = 0;
    const webrtc::AudioFrameHandleInfo* info = nullptr;
    int32_t trailing = 0;
  };
  int sendPacket(const classic::RtpPacket& packet, const Send& send);
  int sendPayload(const uint8_t* payload, size_t length, uint8_t payload_type, uint32_t timestamp,
                  uint32_t ssrc, uint8_t header_value, const Send& send);
  uint16_t nextSequence();
  void sendRtcpNow(const uint8_t* data, size_t length);

  IAudioNetworkConnection* const connection_;  // borrowed; fixed
  std::atomic<uint32_t> sequence_{0};
  std::mutex observer_mutex_;
  std::unique_ptr<AudioPacketHook> observer_;  // guarded by observer_mutex_
  // Refreshed from each RtpPacketToSend on the main queue; read there and
  // by sendMediaData, hence atomic.
  std::atomic<uint16_t> frame_params_{0};
  std::atomic<uint8_t> resend_repair_{1};
  std::atomic<uint8_t> header_value_{0};
  std::atomic<uint8_t> extra_flag_{0};
  std::atomic<bool> audio_cc_{false};
  std::atomic<bool> published_logged_{false};
  // The parse target of the main-queue paths, kept so that its storage is
  // reused from packet to packet. Main queue only.
  classic::RtpPacket scratch_;
  base::XpalRefPtr<base::XpalRefObject> task_owner_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_NETWORK_SINK_H
