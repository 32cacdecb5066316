// Edge-server messages that only the classic edge client sends or receives,
// and the downlink audio record it hands to the call manager.
//
//   uri     message                    body
//   25, 27  VosAudioPacket,            u32 cid, u32 uid, u16 seq, u16 seq2, u16 word3, u8 flags,
//           VosAudioRexferPacket       u32 ts, string payload
//   26      VosAudioRexferReq          u32 cid, u32 uid, u32 value, set<u16> seqs
//   129     VosAudioRexferReq3         u32 cid, u32 uid, u32 peerUid, set<u16> seqs, u32 value
//   130     VosAudioRexferRes3         list<{u32 reqMs, string packet}>
//   121     VosDataStreamPacket        u32 cid, u32 uid, u16 streamWord, u32 seq, u32 ts,
//                                      string payload, u32 echo
//   120     VosDataStreamRexferReq     u32 cid, u32 uid, u32 value, u16 streamWord,
//                                      list<u32> seqs, u32 echo
//   3       VosQuitReq                 u32 cid, u32 uid
//   167     VosQuitReasonReq           u32 cid, u32 uid, u32 reason, map<u32,string> details
//   20      VosPing2                   u32 cid, u32 uid, u16 seq, u64 value
//   155     VosEncryptedClientRoleReq  u32 cid, u32 uid, u64 ts, u16 seq, u16 role, string token
//   157     VosRenewTokenReq2          u32 cid, u32 uid, string token, map<u32,string> details
//   158     VosRenewTokenRes2          u32 code, u32, u32, u32, u64, string token
//   115     VosMessage115              u32 cid, u32 uid, string text
//   0xffff  VosConnectionReset         u32, u32, u16, u32 reason, map<u32,string> details
//
// The tokens of 155, 157 and 158 are scrambled with VosCipher on the wire.
#ifndef ZP_RTC_SIGNALING_VOS_CLASSIC_MESSAGES_H
#define ZP_RTC_SIGNALING_VOS_CLASSIC_MESSAGES_H

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/signaling/vos_message.h"

namespace zorva::rtc::protocol {

class VosAudioPacket : public ::commons::packet {
 public:
  static constexpr uint16_t kUri = 25;
  VosAudioPacket() : VosAudioPacket(kUri) {}
  void marshall(::commons::packer& pk) const override;
  void unmarshall(::commons::unpacker& up) override;

  uint32_t cid = 0;
  uint32_t uid = 0;  // the sender
  uint16_t seq = 0;
  uint16_t seq2 = 0;   // the sender's second counter
  uint16_t word3 = 0;  // not read on receipt
  uint8_t flags = 0;
  uint32_t ts = 0;  // audio timestamp
  std::string payload;

 protected:
  explicit VosAudioPacket(uint16_t uri) : ::commons::packet(kVosService, uri) {}
};

// A resent audio packet: the layout of uri 25 under uri 27.
class VosAudioRexferPacket : public VosAudioPacket {
 public:
  static constexpr uint16_t kUri = 27;
  VosAudioRexferPacket() : VosAudioPacket(kUri) {}
};

class VosAudioRexferReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosAudioRexferReq, 26)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t value = 0;
  std::set<uint16_t> seqs;
};

class VosAudioRexferReq3 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosAudioRexferReq3, 129)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t peerUid = 0;  // whose packets are missing
  std::set<uint16_t> seqs;
  uint32_t value = 0;
};

// One entry of a resend response: a whole packed VosAudioPacket, framing
// prefix and header included. An entry whose packet holds fewer than 2 bytes
// (not even a length prefix) fails to unpack.
struct VosAudioResendEntry {
  ZP_VOS_RECORD(VosAudioResendEntry, 6)
  // Reads the packet of the entry: true only when it is exactly one frame of
  // service 1 and uri 25 or 27, read whole, whose length prefix names the
  // entry's size in the form a packer writes for it.
  bool readPacket(VosAudioPacket& out) const;

  uint32_t reqMs = 0;
  std::string packet;
};

class VosAudioRexferRes3 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosAudioRexferRes3, 130)
  std::vector<VosAudioResendEntry> entries;
};

class VosDataStreamPacket : public ::commons::packet {
  ZP_VOS_MESSAGE(VosDataStreamPacket, 121)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t streamWord = 0;
  uint32_t seq = 0;
  uint32_t ts = 0;  // low 32 bits of the packet timestamp
  std::string payload;
  uint32_t echo = 0;  // from the resend request that caused it, else 0
};

// Uri 121 as the receive path reads it: the payload is a view of the frame,
// valid while the dispatch that decoded it runs, so reading allocates nothing.
class VosDataStreamPacketView : public ::commons::packet {
  ZP_VOS_MESSAGE(VosDataStreamPacketView, 121)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t streamWord = 0;
  uint32_t seq = 0;
  uint32_t ts = 0;
  std::span<const uint8_t> payload;
  uint32_t echo = 0;
};

class VosDataStreamRexferReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosDataStreamRexferReq, 120)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t value = 0;
  uint16_t streamWord = 0;
  std::vector<uint32_t> seqs;  // in request order
  uint32_t echo = 0;
};

class VosQuitReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosQuitReq, 3)
  uint32_t cid = 0;
  uint32_t uid = 0;
};

class VosQuitReasonReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosQuitReasonReq, 167)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t reason = 0;
  std::map<uint32_t, std::string> details;
};

class VosPing2 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosPing2, 20)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint64_t value = 0;  // the echoed pong value
};

class VosEncryptedClientRoleReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosEncryptedClientRoleReq, 155)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint64_t ts = 0;  // wall-clock ms
  uint16_t seq = 0;
  uint16_t role = 0;
  std::string token;  // scrambled
};

class VosRenewTokenReq2 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRenewTokenReq2, 157)
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string token;  // scrambled
  std::map<uint32_t, std::string> details;
};

class VosRenewTokenRes2 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRenewTokenRes2, 158)
  uint32_t code = 0;  // 0 success
  uint32_t word2 = 0;
  uint32_t word3 = 0;
  uint32_t word4 = 0;
  uint64_t value = 0;
  std::string token;  // scrambled
};

class VosMessage115 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosMessage115, 115)
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string text;
};

// Detail keys: 0 the old address, 1 the new one.
class VosConnectionReset : public ::commons::packet {
  ZP_VOS_MESSAGE(VosConnectionReset, 0xffff)
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  uint16_t word3 = 0;
  uint32_t reason = 0;  // 1, 2 and 3 are acted upon
  std::map<uint32_t, std::string> details;
};

}  // namespace zorva::rtc::protocol

namespace zorva::rtc {

// A received older-format audio packet as the call manager takes it.
struct audio_packet_t : MediaPacket {
  // MediaPacket::source of a direct packet and of a resend response's entry.
  static constexpr uint8_t kDirect = 2;
  static constexpr uint8_t kResendResponse = 3;

  // From a uri 25, 27 or 130 delivery: moves the payload out of `p`. The
  // receive tick is `lastReceiveTick`, or now when that is 0; `reqMs` is the
  // resend entry's request time (0 for a direct packet).
  static audio_packet_t fromPacket(protocol::VosAudioPacket&& p, uint64_t lastReceiveTick,
                                   uint32_t channelIndex, uint8_t kind, uint32_t reqMs);

  uint32_t ts = 0;
  uint8_t type = 0;  // 1 for uri 25, 27 and 130 deliveries
  uint8_t flags = 0;
  uint32_t reserved1 = 0;
  uint32_t reqMs = 0;
  uint8_t downlinkFlags = 0;  // bit 0 set by the call manager
  uint64_t reserved3 = 0;
  std::string extra;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_CLASSIC_MESSAGES_H
