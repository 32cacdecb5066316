// One end of an audio stream of the endpoint form: the sender turns each
// one-frame `SAudioPacket` into a packet on the current outgoing stream and
// asks for a new stream whenever the audio parameters in the stream's
// description change; a receiver turns each packet of one incoming stream
// back into a one-frame `SAudioPacket`.
//
// Packet layout (little-endian):
//
//   | offset | size | field                                              |
//   |--------|------|----------------------------------------------------|
//   | 0      | 6+   | stream packet header of kind 1: length word, u16   |
//   |        |      | sequence, u16 timestamp, options when bit 15 is set |
//   | h      | 1    | flags: bit 0 F0, bit 1 F1 (prefix present)          |
//   | h+1    | 2    | prefix01, payload bytes 0-1 as a big-endian number  |
//   |        |      | (only when F1)                                      |
//   | h+3    | 3    | prefix2, prefix3, prefix4 (only when F1)           |
//   | next   | 4    | value32, the frame's `extra`                        |
//   | next   | 1    | typeByte T, the payload byte senders leave out      |
//   | next   | rest | body, up to the header's length                     |
//
// Options: key 2 the frame's extra value (8 bytes), key 3 the sender's
// user account.
//
// Where T sits in the payload: with F1 clear and F0 clear it is byte 0; with
// F1 set, F0 clear and prefix4 < prefix2 it is byte 13; otherwise it is not
// part of the payload. Where it is, the sender takes T from that byte, not
// from the frame's T field, so the payload comes back as it was sent. A
// frame whose body would be empty while its payload is not (one byte with
// both flags clear, exactly the prefix with F1 set) cannot travel unchanged.
//
// Threading: main queue only, like the media transport that owns it.
#ifndef ZP_RTC_MEDIA_TRANSPORT_AUDIO_STREAM_ENDPOINT_H
#define ZP_RTC_MEDIA_TRANSPORT_AUDIO_STREAM_ENDPOINT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nyt/media/media_stream_meta.h"
#include "rtc/media_transport/data_io.h"
#include "rtc/media_transport/stream_packet_info.h"
#include "rtc/signaling/vos_audio_packet.h"

namespace zorva::rtc {

inline constexpr uint8_t kAudioStreamF0 = 0x01;
inline constexpr uint8_t kAudioStreamF1 = 0x02;
inline constexpr uint8_t kAudioOptionExtraValue = 2;
inline constexpr uint8_t kAudioOptionAccount = 3;

// The record written and parsed.
struct AudioStreamPacket {
  StreamPacketHeader header;  // timestamp, sequence, length, options
  uint8_t flags = 0;
  uint8_t typeByte = 0;
  std::string payload;  // the body on the wire, the rebuilt payload after a parse
  uint32_t value32 = 0;
  // Sender: the frame's `hasData`; receiver: 1 when body bytes came.
  uint8_t hasPayload = 0;
  uint16_t prefix01 = 0;
  uint8_t prefix2 = 0;
  uint8_t prefix3 = 0;
  uint8_t prefix4 = 0;
};

class AudioStreamEndpoint {
 public:
  // Result codes of `sendAudioPacket`.
  static constexpr int kNotSender = 4;
  static constexpr int kRefused = 5;

  // A new base description (uid and account) for the next outgoing stream.
  using CreateMeta = std::function<nyt::MediaStreamMeta()>;
  // The serialised description of a new outgoing stream to open.
  using ApplyMeta = std::function<void(const std::vector<uint8_t>& meta)>;
  // Writes the packet to the current outgoing stream; the result is passed
  // back to the caller of `sendAudioPacket`.
  using SendPacket = std::function<int(std::vector<uint8_t>& packet, uint8_t hasData)>;
  using DeliverPacket = std::function<void(SAudioPacket& packet, uint16_t streamId)>;
  using ReportBadPacket = std::function<void(uint16_t streamId)>;

  // `profileInMeta`: the description also carries the bitrate profile.
  explicit AudioStreamEndpoint(bool profileInMeta) : profileInMeta_(profileInMeta) {}

  // Becomes a sender; the next packet composes a new description.
  void setSender(CreateMeta createMeta, ApplyMeta applyMeta, SendPacket sendPacket);
  // Becomes the receiver of a stream described by `meta`.
  void setReceiver(const nyt::MediaStreamMeta& meta, DeliverPacket deliverPacket,
                   ReportBadPacket reportBadPacket);
  bool isSender() const { return createMeta_ && applyMeta_ && sendPacket_; }
  bool isReceiver() const { return deliverPacket_ && meta_ != nullptr; }

  // 4 when not a sender; 5 for a packet of other than one frame, a frame
  // that cannot travel unchanged, or a description or packet that cannot be
  // written; otherwise the send callback's result.
  int sendAudioPacket(SAudioPacket& packet);
  // One packet of the incoming stream `streamId`; bad packets go to the
  // report callback and are not delivered.
  void onStreamData(std::span<const uint8_t> packet, uint16_t streamId);

  // True when the packet's parameters differ from the current description
  // (or there is none).
  bool needsNewMeta(const SAudioPacket& packet) const;
  // Replaces the description with one for the packet's parameters.
  void composeMeta(const SAudioPacket& packet);
  // Fills `out` with the packet (header length included). False when a
  // field does not fit the record's length or there is no description.
  bool writePacket(const AudioStreamPacket& record, std::vector<uint8_t>& out) const;
  // Reads what follows the flags byte (already in `record.flags`) and
  // rebuilds the payload. False when a field or the body is cut short.
  bool parsePacket(DataReader& reader, size_t readSoFar, AudioStreamPacket& record) const;

  const nyt::MediaStreamMeta* meta() const { return meta_.get(); }
  bool profileInMeta() const { return profileInMeta_; }

 private:
  // The body of a frame's payload as the flags place it; false for a
  // payload the receiver could not rebuild as it was.
  static bool splitPayload(const std::string& payload, AudioStreamPacket& record);

  bool profileInMeta_;
  std::unique_ptr<StreamPacketInfo> headerInfo_;
  std::unique_ptr<nyt::MediaStreamMeta> meta_;
  CreateMeta createMeta_;
  ApplyMeta applyMeta_;
  SendPacket sendPacket_;
  DeliverPacket deliverPacket_;
  ReportBadPacket reportBadPacket_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_AUDIO_STREAM_ENDPOINT_H
