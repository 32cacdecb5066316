// The stream-status messages the client sends to the media edge server on
// the control link (service 1). Integers little-endian; strings and lists
// in the packer's length form (see vos_codec.h).
//
//   uri  message               body
//   170  UserStreamStatusFull  u32 defaultStatus, u32 version, list<UserStreamStatusEntry>
//   171  UserStreamStatusInc   u32 defaultStatus, u32 version,
//                              list<UserStreamStatusEntry> modified, list<VosUserRef> deleted
//   172  PublishStatusFullReq  u32 lastVersion
//
// Nested records:
//   VosUserRef             u32 uid, string account
//   UserStreamStatusEntry  u32 uid, string account, u32 status
#ifndef ZP_RTC_NETWORK_QUALITY_STREAM_STATUS_MESSAGES_H
#define ZP_RTC_NETWORK_QUALITY_STREAM_STATUS_MESSAGES_H

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/signaling/vos_message.h"

namespace zorva::rtc::protocol {

// A user as the edge-server messages name it; the account is empty where
// the uid says enough.
struct VosUserRef {
  ZP_VOS_RECORD(VosUserRef, 6)
  uint32_t uid = 0;
  std::string account;
};

struct UserStreamStatusEntry {
  ZP_VOS_RECORD(UserStreamStatusEntry, 10)
  uint32_t uid = 0;
  std::string account;
  uint32_t status = 0;
};

class UserStreamStatusFull : public ::commons::packet {
  ZP_VOS_MESSAGE(UserStreamStatusFull, 170)
  uint32_t defaultStatus = 0;
  uint32_t version = 0;
  std::vector<UserStreamStatusEntry> entries;
};

class UserStreamStatusInc : public ::commons::packet {
  ZP_VOS_MESSAGE(UserStreamStatusInc, 171)
  uint32_t defaultStatus = 0;
  uint32_t version = 0;
  std::vector<UserStreamStatusEntry> modified;
  std::vector<VosUserRef> deleted;
};

class PublishStatusFullReq : public ::commons::packet {
  ZP_VOS_MESSAGE(PublishStatusFullReq, 172)
  uint32_t lastVersion = 0;
};

}  // namespace zorva::rtc::protocol

#endif  // ZP_RTC_NETWORK_QUALITY_STREAM_STATUS_MESSAGES_H
