// The nodes that carry audio the application encoded or packetised itself:
//
// - AudioNetworkFilter stamps each encoded frame with an RTP and a capture
//   time stamp (and paces AAC with the extra one-byte packets the engine's
//   10 ms clock needs) and hands it to the audio transport of the
//   connection the track is attached to.
// - AudioEncodedFrameDecoder decodes encoded frames with the engine's
//   decoder factory and hands the PCM to its observers.
// - MediaPacketSenderNode passes ready media packets to a network sink.
// - MediaPacketSourceNode passes ready media packets to the node a packet
//   track is attached to.
//
// Threading: frames and packets arrive on the main queue (the senders'
// deliveries); the transports, targets and downstream nodes are swapped on
// the main queue as well, and each node guards its own with a lock so that
// a direct caller on another thread stays safe.
#ifndef ZP_AUDIO_NODES_AUDIO_ENCODED_FRAME_NODES_H
#define ZP_AUDIO_NODES_AUDIO_ENCODED_FRAME_NODES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "audio/nodes/audio_frame_transformer.h"
#include "audio/tracks/audio_encoded_frame_sender_impl.h"
#include "base/safe_observer_set.h"
#include "zorva/media_node_factory.h"

namespace webrtc {
class AudioDecoder;
class AudioDecoderFactory;
}  // namespace webrtc

namespace zorva::audio {

class AudioNodeBase;

// Where timed encoded frames go: the audio transport's encoded-data entry.
class IEncodedFrameTransport {
 public:
  virtual ~IEncodedFrameTransport() = default;
  // 0 when taken.
  virtual int sendEncodedData(const uint8_t* data, size_t length, int payload_type, bool speech,
                              int64_t capture_time_ms, uint32_t rtp_timestamp,
                              size_t sample_rate_hz, size_t channels) = 0;
};

class AudioNetworkFilter : public IEncodedAudioFrameReceiver {
 public:
  // Registers with `owner` (when it is one of this system's senders) for
  // its frames; the filter keeps a reference to it.
  explicit AudioNetworkFilter(zorva_refptr<rtc::IAudioEncodedFrameSender> owner);
  ~AudioNetworkFilter() override;
  AudioNetworkFilter(const AudioNetworkFilter&) = delete;
  AudioNetworkFilter& operator=(const AudioNetworkFilter&) = delete;

  // Empty drops the frames.
  void setTransport(std::shared_ptr<IEncodedFrameTransport> transport);
  bool registeredForTest() const { return source_ != nullptr; }

  // False for a rate of 0 or less, an unknown AAC format, no transport or a
  // transport that refused.
  bool onEncodedFrame(const uint8_t* data, size_t length, const rtc::EncodedAudioFrameInfo& info);
  bool onEncodedAudioFrame(const uint8_t* data, size_t size,
                           const rtc::EncodedAudioFrameInfo& info) override {
    return onEncodedFrame(data, size, info);
  }

  uint32_t rtpTimestampForTest() const { return rtp_timestamp_; }
  int64_t captureTimestampForTest() const { return capture_timestamp_; }

 private:
  bool stamp(const rtc::EncodedAudioFrameInfo& info);

  zorva_refptr<rtc::IAudioEncodedFrameSender> owner_;
  IEncodedAudioFrameSource* source_ = nullptr;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::shared_ptr<IEncodedFrameTransport> transport_;
  uint32_t rtp_timestamp_ = 0;
  int64_t capture_timestamp_ = 0;
  uint32_t capture_timestamp_type_ = 2;
  uint32_t last_frame_length_ = 0;
  std::optional<rtc::EncodedAudioFrameInfo> previous_;
  std::unique_ptr<AacEFSS> aac_pacer_;
};

// The engine's decoder factory, or empty (no engine, or one without
// decoders: frames are then not decoded).
using DecoderFactorySource = std::function<std::shared_ptr<webrtc::AudioDecoderFactory>()>;
// The source the frame tracks' decoders use; installed by the engine's
// owner. Any thread.
void setEncodedFrameDecoderFactorySource(DecoderFactorySource source);
DecoderFactorySource encodedFrameDecoderFactorySource();

class AudioEncodedFrameDecoder : public IEncodedAudioFrameReceiver {
 public:
  static constexpr size_t kDecodeBufferBytes = 8192;

  AudioEncodedFrameDecoder(zorva_refptr<rtc::IAudioEncodedFrameSender> owner,
                           DecoderFactorySource factory);
  ~AudioEncodedFrameDecoder() override;
  AudioEncodedFrameDecoder(const AudioEncodedFrameDecoder&) = delete;
  AudioEncodedFrameDecoder& operator=(const AudioEncodedFrameDecoder&) = delete;

  // 1 when PCM was delivered, else 0.
  int onEncodedFrame(const uint8_t* data, size_t length, const rtc::EncodedAudioFrameInfo& info);
  bool onEncodedAudioFrame(const uint8_t* data, size_t size,
                           const rtc::EncodedAudioFrameInfo& info) override {
    return onEncodedFrame(data, size, info) == 1;
  }
  // The count afterwards.
  int addObserver(rtc::IAudioPcmFrameReceiver* observer);
  // The count left; null clears all.
  int removeObserver(rtc::IAudioPcmFrameReceiver* observer);

 private:
  int decodeAndDeliver(webrtc::AudioDecoder& decoder, const uint8_t* data, size_t length,
                       const rtc::EncodedAudioFrameInfo& info);

  zorva_refptr<rtc::IAudioEncodedFrameSender> owner_;
  IEncodedAudioFrameSource* source_ = nullptr;
  DecoderFactorySource factory_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<int, std::unique_ptr<webrtc::AudioDecoder>> decoders_;
  std::unique_ptr<int16_t[]> decode_buffer_;
  std::unique_ptr<AacEFSS> aac_pacer_;
  rtc::SafeObserverSet<rtc::IAudioPcmFrameReceiver> observers_;
};

// What a network sink is told of each ready media packet.
struct MediaDataInfo {
  uint32_t timestamp = 0;
  uint8_t audioLevelIndication = 127;
  uint8_t payloadType = 127;
  uint32_t senderId = 0;
};

// The network sink's entry for ready media packets.
class IMediaDataSink {
 public:
  virtual ~IMediaDataSink() = default;
  virtual int sendMediaData(const uint8_t* data, size_t length, const MediaDataInfo& info) = 0;
};

class MediaPacketSenderNode : public rtc::IMediaPacketReceiver {
 public:
  explicit MediaPacketSenderNode(zorva_refptr<rtc::IMediaPacketSender> owner);
  ~MediaPacketSenderNode() override;
  MediaPacketSenderNode(const MediaPacketSenderNode&) = delete;
  MediaPacketSenderNode& operator=(const MediaPacketSenderNode&) = delete;

  void setTarget(std::shared_ptr<IMediaDataSink> target);
  // The result is not reported (always 0).
  int HandlePacket(const uint8_t* data, size_t length, const rtc::PacketOptions& options);
  int onMediaPacket(const uint8_t* packet, size_t length,
                    const rtc::PacketOptions& options) override {
    return HandlePacket(packet, length, options);
  }
  uint32_t id() const { return id_; }

 private:
  zorva_refptr<rtc::IMediaPacketSender> owner_;
  const uint32_t id_;
  std::mutex mutex_;
  std::shared_ptr<IMediaDataSink> target_;  // guarded by mutex_
};

// What a media packet sender counted; the packet track reports it.
struct MediaPacketSendStats {
  uint32_t windowMs = 1000;
  uint32_t bytes = 0;
  uint32_t packets = 0;
  // xpal_time_ms at the sender's creation.
  int64_t createdMs = 0;
};

// The statistics face of this system's media packet senders.
class IMediaPacketSendStatsSource {
 public:
  virtual ~IMediaPacketSendStatsSource() = default;
  // False when the sender keeps none.
  virtual bool packetSendStats(MediaPacketSendStats& out) = 0;
};

// The packet track's node: forwards each packet to its downstream node's
// packet entry.
class MediaPacketSourceNode : public rtc::IMediaPacketReceiver {
 public:
  explicit MediaPacketSourceNode(zorva_refptr<rtc::IMediaPacketSender> owner);
  ~MediaPacketSourceNode() override;
  MediaPacketSourceNode(const MediaPacketSourceNode&) = delete;
  MediaPacketSourceNode& operator=(const MediaPacketSourceNode&) = delete;

  // Empty detaches.
  void setDownstream(std::shared_ptr<AudioNodeBase> node);
  // The network sink the packets leave through as media data; empty: none.
  // It takes precedence over the downstream node.
  void setSink(std::shared_ptr<IMediaDataSink> sink);
  // With a sink, the sink's result for the packet as media data (payload
  // type 127, the options' timestamp and level, this node's id); else the
  // downstream node's; -1 with neither.
  int onMediaPacket(const uint8_t* packet, size_t length,
                    const rtc::PacketOptions& options) override;

 private:
  zorva_refptr<rtc::IMediaPacketSender> owner_;
  const uint32_t id_;
  std::mutex mutex_;
  std::shared_ptr<IMediaDataSink> sink_;  // guarded by mutex_
  std::shared_ptr<AudioNodeBase> downstream_;  // guarded by mutex_
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_NODES_AUDIO_ENCODED_FRAME_NODES_H
