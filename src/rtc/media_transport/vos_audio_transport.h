// The audio side of the multipath edge client's media transport: uplink
// audio leaves on one outgoing stream, either as uri 144 packets on a
// type-6 stream or as endpoint packets (one per frame) on a type-9 stream;
// a change of codec (or bitrate profile) opens a new stream and retires the
// old one 3000 ms later. Incoming type-6 and type-9 streams become
// `SAudioPacket`s for the call manager; incoming video streams (types 3, 4,
// 10, 11) are read only far enough to keep each user's stream kinds.
//
// The media transport owns one and hands it the session (through
// `AudioStreamSession`) and its owner's state (through `AudioTransportOwner`);
// it forwards every accepted stream, frame and close by stream id.
//
// Threading: main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_VOS_AUDIO_TRANSPORT_H
#define ZP_RTC_MEDIA_TRANSPORT_VOS_AUDIO_TRANSPORT_H

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nyt/media/media_stream_meta.h"
#include "rtc/call/call_timer.h"
#include "rtc/media_transport/audio_stream_endpoint.h"
#include "rtc/media_transport/media_records.h"

namespace commons {
class packer;
}

namespace zorva::rtc {

namespace protocol {
class VosAudio3Packet;
}

inline constexpr uint16_t kAudio3StreamType = 6;
inline constexpr uint16_t kAudioEndpointStreamType = 9;

// Packs audio3 (uri 144) packets into storage it keeps from one packet to
// the next, so that a sender that reuses one allocates nothing per packet.
class Audio3Packer {
 public:
  Audio3Packer();
  ~Audio3Packer();
  Audio3Packer(const Audio3Packer&) = delete;
  Audio3Packer& operator=(const Audio3Packer&) = delete;

  // The audio3 form of `packet`: the frames' payloads are lent to the
  // message while it is packed, so `packet` comes back unchanged. The bytes
  // stay valid until the next call; empty when the packer fails.
  std::span<const uint8_t> pack(SAudioPacket& packet, uint32_t cid, uint32_t uid, uint16_t sendTick);

 private:
  std::unique_ptr<protocol::VosAudio3Packet> message_;
  std::unique_ptr<::commons::packer> packer_;
};

// The same, into `out`. False when the packer fails.
bool packAudio3Packet(SAudioPacket& packet, uint32_t cid, uint32_t uid, uint16_t sendTick,
                      std::vector<uint8_t>& out);
// An audio3 packet as the call manager takes it (source 2, `packedSize` =
// 51 + each payload + 13). False, with `packet` unspecified, for bytes that
// are not a whole uri 144 packet or that hold an entry under 7 bytes.
bool unpackAudio3Packet(std::span<const uint8_t> bytes, uint64_t receiveTick, SAudioPacket& packet);

// The universal-transport session as the audio side uses it. Streams are
// named by id; an id the session no longer has is ignored.
class AudioStreamSession {
 public:
  virtual ~AudioStreamSession() = default;
  // The new stream's id; 0 when the session yields none.
  virtual uint64_t createOutgoingStream(uint16_t type, const std::vector<uint8_t>& meta) = 0;
  // Writes one frame (the bytes are copied); option 3 lets the stream drop
  // it under pressure, 0 does not. 0 when written.
  virtual int writeStream(uint64_t id, std::span<const uint8_t> bytes, int option) = 0;
  // Close with error 0, an empty reason and flags 257.
  virtual void closeOutgoingStream(uint64_t id) = 0;
  virtual void closeIncomingStream(uint64_t id) = 0;
  virtual void setRetransmissionLimit(uint64_t id, int limit) = 0;
  // The stream's option `index`, set locally. Returns the stream's result.
  virtual int setLocalOption(uint64_t id, uint8_t index, std::span<const uint8_t> value) = 0;
  // False when the option is absent.
  virtual bool getLocalOption(uint64_t id, uint8_t index, std::vector<uint8_t>& value) = 0;
};

// The parameters read at each send or accept.
struct AudioTransportSettings {
  bool endpointForm = false;            // the endpoint-form switch
  bool bitrateProfileInMeta = false;    // "rtc.audio.bitrate_profile"
  int uplinkMaxRetryTimes = -1;         // "che.audio.uplink_max_retry_times"
  int downlinkMaxRetryTimes = -1;       // "che.audio.downlink_max_retry_times"
  bool blockFecAdapt = false;           // "rtc.enable_audio_blockfec_nyt_adapt"
};

// What a video frame's header says, from the owner's parser.
struct VideoHeaderFacts {
  uint32_t uid = 0;
  uint16_t flags = 0;  // bit 1: the payload is encrypted
  uint8_t value4 = 0;  // the 4-bit value the parser reports
};

// What the audio side needs of the edge client and its call.
class AudioTransportOwner {
 public:
  virtual ~AudioTransportOwner() = default;
  virtual bool joined() = 0;
  virtual uint32_t cid() = 0;
  // Note a receive, and ask to complete the join when not joined.
  virtual void noteMediaReceive() = 0;
  virtual bool noNewStreams() = 0;
  virtual uint32_t localUid() = 0;
  virtual std::string localUserAccount() = 0;
  // "che.audio.enabled", "che.audio.paused" and the call's uplink switch.
  virtual bool audioUplinkOpen() = 0;
  virtual AudioTransportSettings audioSettings() = 0;
  // The local stream description (uid, account) for a new audio stream.
  virtual nyt::MediaStreamMeta buildLocalStreamMeta() = 0;
  // The resend statistics' audio observer on a new outgoing stream.
  virtual void attachAudioObserver(uint64_t streamId) = 0;
  // The per-user audio observer on an incoming audio stream.
  virtual void attachPeerAudioObserver(uint64_t streamId, uint32_t uid) = 0;
  virtual int onRecvAudioPacket(SAudioPacket& packet) = 0;
  virtual void emitUserAccount(uint32_t uid, const std::string& account) = 0;
  // The video header parser; false when the header does not parse.
  virtual bool parseVideoHeader(std::span<const uint8_t> frame, VideoHeaderFacts& out) = 0;
  virtual bool encryptionEnabled() = 0;
  virtual void emitVideoPacket(uint32_t uid, uint8_t value4) = 0;
};

class VosAudioTransport {
 public:
  static constexpr uint32_t kRetireMs = 3000;
  // Stream kinds of `peerStreamKinds`.
  static constexpr uint8_t kKindAudio = 1;
  static constexpr uint8_t kKindVideo = 2;
  static constexpr uint8_t kKindVideoFlagged = 3;
  // Refusals of the send paths.
  static constexpr int kNotJoined = -3;
  static constexpr int kRefusedByState = -5;
  static constexpr int kNoStream = 4;

  struct PeerStreams {
    std::map<uint64_t, uint8_t> kinds;  // stream id -> kind
    uint64_t updateTick = 0;
  };

  // Both must outlive the transport.
  VosAudioTransport(AudioStreamSession& session, AudioTransportOwner& owner);
  ~VosAudioTransport();
  VosAudioTransport(const VosAudioTransport&) = delete;
  VosAudioTransport& operator=(const VosAudioTransport&) = delete;

  // -3 before the join, -5 when the audio state refuses, else the chosen
  // form's result.
  int sendAudioPacket(SAudioPacket& packet);
  // 4 without a stream to write to, else the endpoint's result.
  int sendAudioOverEndpoint(SAudioPacket& packet);
  // 4 before the join or without a stream to write to, else the stream's
  // write result.
  int sendAudio3Packet(SAudioPacket& packet);
  // The audio stream's result of storing {a, b, 0} as its first option;
  // 0 without an audio stream.
  int setAudioFrameParams(uint8_t a, uint8_t b);
  // 1 with the two values when the audio stream has its first option.
  int getAudioFrameParams(uint8_t& a, uint8_t& b);

  // An incoming stream accepted by the session, with its description.
  void onIncomingStream(uint64_t id, uint16_t type, const std::vector<uint8_t>& meta);
  // One frame of an incoming stream.
  void onStreamFrame(uint64_t id, std::span<const uint8_t> frame);
  // The session closed a stream (either direction).
  void onStreamClosed(uint64_t id);
  // Forgets both audio streams and the endpoint without closing anything.
  void reset();

  const std::map<uint32_t, PeerStreams>& peerStreamKinds() const { return peerStreamKinds_; }
  uint64_t audioStreamForTest() const { return audioStream_; }
  uint64_t retiringStreamForTest() const { return retiringStream_; }
  size_t receivingEndpointsForTest() const { return receivers_.size(); }

 private:
  struct Incoming {
    uint16_t type = 0;
    std::shared_ptr<AudioStreamEndpoint> endpoint;  // type 9 only
  };

  // Makes the current audio stream the retiring one (closing an older
  // retiring stream at once) and opens a new one of `type`; false when the
  // session yields none.
  bool replaceAudioStream(uint16_t type, const std::vector<uint8_t>& meta);
  void closeRetiring();
  void onAudio3Frame(uint64_t id, std::span<const uint8_t> frame);
  void onVideoFrame(uint64_t id, uint16_t type, std::span<const uint8_t> frame);
  void deliverEndpointPacket(SAudioPacket& packet, uint64_t id);
  void noteStreamKind(uint32_t uid, uint64_t id, uint8_t kind);
  int writeAudio(std::span<const uint8_t> bytes, bool important);

  AudioStreamSession& session_;
  AudioTransportOwner& owner_;
  uint64_t audioStream_ = 0;
  uint64_t retiringStream_ = 0;
  std::unique_ptr<CallTimer> retireTimer_;
  uint16_t audioCodec_ = 0;
  uint32_t audioBitrateProfile_ = 0;
  // The frame tag (the low 16 bits of the send stream's SSRC) of the
  // sender whose packets the open stream carries. Each send stream numbers
  // its packets from a random start, and the edge's media stream drops a
  // frame whose number lies behind the ones it has seen: a new sender
  // gets a stream of its own, or its packets would be lost for seconds.
  uint16_t audioSender_ = 0;
  bool audio3Opened_ = false;
  Audio3Packer audio3Packer_;
  std::unique_ptr<AudioStreamEndpoint> audioEndpoint_;
  std::map<uint64_t, Incoming> receivers_;
  std::map<uint32_t, PeerStreams> peerStreamKinds_;
  // The incoming endpoint stream being read, and one it found broken.
  uint64_t receiving_ = 0;
  uint64_t brokenStream_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_VOS_AUDIO_TRANSPORT_H
