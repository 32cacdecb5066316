// Media messages of the edge-server protocol that the clients exchange with
// the edge server beside the control messages. (Uri 97, the broadcast
// packet, is base/leave_resender.h's VosBroadcastPacket.)
//
//   uri       message                      body
//   29        VosCommand                   u32 cid, u32 uid, string command
//   31        VosUnicastPacket             u32 cid, u32 uid, string payload (a packed inner packet)
//   34        VosRelayPacket               u32 cid, u32 uid, string payload (a packed packet)
//   106       VosServerNotification        u32 code, map<u32,string> details
//   116       VosPublishPacket             u32 cid, u32 uid, string payload
//   119, 135  VosStreamMessageOrdered,     u32 cid, u32 uid, u16 streamWord, u32 seq, u32 ts,
//             VosStreamMessage             string payload
//   122       VosDataStreamState           u32 cid, u32 uid, u16 streamWord, u32 seq, u32 ts,
//                                          u32 stateValue
//   136, 156  VosTokenWillExpire,          u32 code, string token (scrambled in 156),
//             VosTokenWillExpire2          list<{u16, u32, u64}>
//   143       VosPeerMessage               u32 cid, u32 uid, u32 peerUid, u16 type, bytes payload
//   144       VosAudio3Packet              u32 cid, u32 uid, u16 codec, u16 secondNumber,
//                                          u16 sendTick, u8 flags,
//                                          list<{u16 seq, u16 ts, u16 size, u8 kind, u32 extra,
//                                                string payload}>
#ifndef ZP_RTC_SIGNALING_VOS_MEDIA_MESSAGES_H
#define ZP_RTC_SIGNALING_VOS_MEDIA_MESSAGES_H

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "rtc/signaling/vos_message.h"

namespace zorva::rtc::protocol {

class VosCommand : public ::commons::packet {
  ZP_VOS_MESSAGE(VosCommand, 29)
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string command;
};

class VosUnicastPacket : public ::commons::packet {
  ZP_VOS_MESSAGE(VosUnicastPacket, 31)
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string payload;
};

class VosRelayPacket : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRelayPacket, 34)
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string payload;
};

class VosServerNotification : public ::commons::packet {
  ZP_VOS_MESSAGE(VosServerNotification, 106)
  uint32_t code = 0;
  std::map<uint32_t, std::string> details;
};

class VosPublishPacket : public ::commons::packet {
  ZP_VOS_MESSAGE(VosPublishPacket, 116)
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string payload;
};

// A data-stream message; uri 119 travels on the reliable stream, 135 on the
// default one.
class VosStreamMessage : public ::commons::packet {
 public:
  static constexpr uint16_t kUri = 135;
  VosStreamMessage() : VosStreamMessage(kUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t streamWord = 0;
  uint32_t seq = 0;
  uint32_t ts = 0;
  std::string payload;

 protected:
  explicit VosStreamMessage(uint16_t uri) : ::commons::packet(kVosService, uri) {}
};

class VosStreamMessageOrdered : public VosStreamMessage {
 public:
  static constexpr uint16_t kUri = 119;
  VosStreamMessageOrdered() : VosStreamMessage(kUri) {}
};

// Uri 135 or 119 as the receive path reads it (the uri is the frame's): the
// payload is a view of the frame, valid while the dispatch that decoded it
// runs.
class VosStreamMessageView : public ::commons::packet {
  ZP_VOS_MESSAGE(VosStreamMessageView, 135)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t streamWord = 0;
  uint32_t seq = 0;
  uint32_t ts = 0;
  std::span<const uint8_t> payload;
};

class VosDataStreamState : public ::commons::packet {
  ZP_VOS_MESSAGE(VosDataStreamState, 122)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t streamWord = 0;
  uint32_t seq = 0;
  uint32_t ts = 0;
  uint32_t stateValue = 0;  // the last sequence sent on the stream
};

// Carried unchanged; the u16 and the u64 take part in the duplicate test.
struct VosTokenEntry {
  ZP_VOS_RECORD(VosTokenEntry, 14)
  uint16_t word1 = 0;
  uint32_t word2 = 0;
  uint64_t word3 = 0;
};

class VosTokenWillExpire : public ::commons::packet {
 public:
  static constexpr uint16_t kUri = 136;
  VosTokenWillExpire() : VosTokenWillExpire(kUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  uint32_t code = 0;
  std::string token;  // a secret: never logged
  std::vector<VosTokenEntry> entries;

 protected:
  explicit VosTokenWillExpire(uint16_t uri) : ::commons::packet(kVosService, uri) {}
};

// The same layout with the token scrambled by VosCipher.
class VosTokenWillExpire2 : public VosTokenWillExpire {
 public:
  static constexpr uint16_t kUri = 156;
  VosTokenWillExpire2() : VosTokenWillExpire(kUri) {}
};

class VosPeerMessage : public ::commons::packet {
  ZP_VOS_MESSAGE(VosPeerMessage, 143)
  uint32_t cid = 0;
  uint32_t uid = 0;  // sending: the local uid; received: the sender
  uint32_t peerUid = 0;
  uint16_t type = 0;
  std::string payload;
};

struct VosAudio3Frame {
  ZP_VOS_RECORD(VosAudio3Frame, 13)
  uint16_t seq = 0;
  uint16_t ts = 0;
  uint16_t size = 0;  // payload length + 7
  uint8_t kind = 0;
  uint32_t extra = 0;
  std::string payload;
};

class VosAudio3Packet : public ::commons::packet {
  ZP_VOS_MESSAGE(VosAudio3Packet, 144)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t codec = 0;
  uint16_t secondNumber = 0;  // sent as 0, carried unchanged
  uint16_t sendTick = 0;      // low 16 bits of the sender's ms tick
  uint8_t flags = 0;          // the frames' flags or'ed
  std::vector<VosAudio3Frame> frames;
};

}  // namespace zorva::rtc::protocol

#endif  // ZP_RTC_SIGNALING_VOS_MEDIA_MESSAGES_H
