// Control-link messages of the edge-server protocol that keep the session:
// login answers, keep-alive, time sync, client role, instant mode, token and
// ticket renewal, users stream info, stream-status sync, capabilities and the
// "use pyx" switch. C: client to server, S: server to client. Fields named
// wordN are carried but not read by the clients.
//
//   uri  message                   dir  body
//   72   VosLoginRes               S    u32 result, u32, u32, u64 serverTs, map<u32,string> detail
//   75   VosEncryptedLoginRes      S    u32 result, u32, u32, u64 serverTs, bytes scrambled detail frame
//   146  VosPing1                  C    u32 cid, u32 uid, u16 seq, u32 sync, map<u8,u32> optionsA,
//                                       map<u8,u32> optionsB, u64 ts, u32 reserved
//   147  VosPong1                  S    u32 cid, u32 uid, u16 seq, u32 sync, map<u8,u32> optionsA,
//                                       map<u8,u32> optionsB, u64 time1, u64 time2,
//                                       map<u32,u16> userValues
//   159  VosTimeSyncReq            C    u32 cid, u32 uid, u64 originSendTs
//   160  VosTimeSyncRes            S    u64 originSendTs, u64 serverReceiveTs, u32
//   123  VosClientRoleReq          C    u32 cid, u32 uid, u64 ts, u16 seq, u16 role, string token
//   161  VosSecureClientRoleReq    C    u32 cid, u32 uid, u64 ts, u16 seq, u16 role, string secureToken
//   124  VosClientRoleRes          S    u32, u32, u16 seq, u16 role, u32 code
//   180  VosInstantModeReq         C    u32 cid, u32 uid, u32 seq, u16 mode, u32 period
//   181  VosInstantModeRes         S    u32, u32, u32 seq, u32 code
//   137  VosRenewTokenReq          C    u32 cid, u32 uid, string token, map<u32,string> details
//   138  VosRenewTokenRes          S    u32 code, u32, u32, u32, u64, string token
//   162  VosRefreshTicketReq       C    u32 cid, u32 uid, string ticket, bytes cipheredToken
//   163  VosRefreshTicketRes       S    u32, u32, string ticket, u32 code
//   133  VosUsersStreamInfoReq     C    u32 cid, u32 uid
//   128  VosSync                   C    u32 cid, u32 uid, u32 sync, string payload
//   150  VosCapabilitySet          C/S  u64 seq, u32 cid, u32 uid, string capabilities
//   151  VosCapabilityAck          C/S  u64 seq, u32 cid, u32 uid, u32 code
//   178  VosUsePyxReq              C    u32 flags
//   179  VosUsePyxRes              S    u32 code
//
// Tokens and tickets in these messages are secrets: never logged.
#ifndef ZP_RTC_SIGNALING_VOS_SESSION_MESSAGES_H
#define ZP_RTC_SIGNALING_VOS_SESSION_MESSAGES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtc/signaling/vos_message.h"

namespace zorva::rtc::protocol {

class VosLoginRes : public ::commons::packet {
  ZP_VOS_MESSAGE(VosLoginRes, 72)
  uint32_t result = 0;  // 0: accepted
  uint32_t word2 = 0;
  uint32_t word3 = 0;
  uint64_t serverTs = 0;  // the server's clock, ms
  std::map<uint32_t, std::string> detail;
};

class VosEncryptedLoginRes : public ::commons::packet {
  ZP_VOS_MESSAGE(VosEncryptedLoginRes, 75)
  // The plain form of this answer: the same numbers and the unscrambled
  // detail map. False, with `out` left as it was, when the scrambled field is
  // not exactly one frame (its length prefix must count every byte) holding
  // one detail map and nothing else.
  bool toLoginRes(VosLoginRes& out) const;

  uint32_t result = 0;
  uint32_t word2 = 0;
  uint32_t word3 = 0;
  uint64_t serverTs = 0;
  // The detail map packed as a frame of its own (length prefix included) and
  // scrambled with VosCipher.
  std::string scrambledDetail;
};

class VosPing1 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosPing1, 146)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;   // pings of the link, wraps
  uint32_t sync = 0;  // current stream-status sync version
  std::map<uint8_t, uint32_t> optionsA;  // key 28: sent audio packets
  std::map<uint8_t, uint32_t> optionsB;  // key 29: sent video packets
  uint64_t ts = 0;  // the client's send time
  uint32_t reserved = 0;
};

class VosPong1 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosPong1, 147)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint16_t seq = 0;
  uint32_t sync = 0;
  std::map<uint8_t, uint32_t> optionsA;  // keys 28, 30, 32
  std::map<uint8_t, uint32_t> optionsB;  // keys 29, 31, 33
  uint64_t time1 = 0;
  uint64_t time2 = 0;  // echoed by the classic client's ping2
  std::map<uint32_t, uint16_t> userValues;  // peer uid -> value
};

class VosTimeSyncReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosTimeSyncReq, 159)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint64_t originSendTs = 0;  // raw monotonic ms
};

// No cid or uid: the body starts with the echoed origin time.
class VosTimeSyncRes : public ::commons::packet {
  ZP_VOS_MESSAGE(VosTimeSyncRes, 160)
  uint64_t originSendTs = 0;
  uint64_t serverReceiveTs = 0;
  uint32_t word3 = 0;
};

class VosClientRoleReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosClientRoleReq, 123)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint64_t ts = 0;  // wall-clock ms
  uint16_t seq = 0;
  uint16_t role = 0;  // 1 broadcaster, 2 audience
  std::string token;
};

class VosSecureClientRoleReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosSecureClientRoleReq, 161)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint64_t ts = 0;
  uint16_t seq = 0;
  uint16_t role = 0;
  std::string secureToken;
};

class VosClientRoleRes : public ::commons::packet {
  ZP_VOS_MESSAGE(VosClientRoleRes, 124)
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  uint16_t seq = 0;
  uint16_t role = 0;
  uint32_t code = 0;  // 0 accepted, 9 ask again, else refused
};

class VosInstantModeReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosInstantModeReq, 180)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t seq = 0;
  uint16_t mode = 0;
  uint32_t period = 0;
};

class VosInstantModeRes : public ::commons::packet {
  ZP_VOS_MESSAGE(VosInstantModeRes, 181)
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  uint32_t seq = 0;
  uint32_t code = 0;
};

class VosRenewTokenReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRenewTokenReq, 137)
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string token;
  std::map<uint32_t, std::string> details;
};

class VosRenewTokenRes : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRenewTokenRes, 138)
  uint32_t code = 0;
  uint32_t word2 = 0;
  uint32_t word3 = 0;
  uint32_t word4 = 0;
  uint64_t value = 0;
  std::string token;
};

class VosRefreshTicketReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRefreshTicketReq, 162)
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string ticket;
  std::vector<uint8_t> cipheredToken;  // the call's token through VosCipher
};

class VosRefreshTicketRes : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRefreshTicketRes, 163)
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  std::string ticket;
  uint32_t code = 0;  // 0 refreshed
};

class VosUsersStreamInfoReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosUsersStreamInfoReq, 133)
  uint32_t cid = 0;
  uint32_t uid = 0;
};

class VosSync : public ::commons::packet {
  ZP_VOS_MESSAGE(VosSync, 128)
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t sync = 0;  // version of the snapshot in payload
  std::string payload;
};

// The 64-bit seq comes before cid and uid.
class VosCapabilitySet : public ::commons::packet {
  ZP_VOS_MESSAGE(VosCapabilitySet, 150)
  uint64_t seq = 0;
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::string capabilities;
};

class VosCapabilityAck : public ::commons::packet {
  ZP_VOS_MESSAGE(VosCapabilityAck, 151)
  uint64_t seq = 0;
  uint32_t cid = 0;
  uint32_t uid = 0;
  uint32_t code = 0;
};

class VosUsePyxReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosUsePyxReq, 178)
  uint32_t flags = 0;
};

class VosUsePyxRes : public ::commons::packet {
  ZP_VOS_MESSAGE(VosUsePyxRes, 179)
  uint32_t code = 0;
};

}  // namespace zorva::rtc::protocol

#endif  // ZP_RTC_SIGNALING_VOS_SESSION_MESSAGES_H
