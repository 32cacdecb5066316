// Control-link messages of the edge-server protocol that carry media control,
// statistics and server notifications. C: client to server, S: server to
// client; fields named wordN / byteN are carried but not read by the clients.
//
//   uri  message                                  dir  body
//   21   VosQualityReport                         S    u32, u32, VosQualityStats
//   125  VosUserStatsList                         S    u32, u32, VosQualityStats
//   102  VosPeerStatsList                         S    u32, u32, u8, list<VosPeerStatsEntry>
//   100  VosKeyFrameReq                           S    u32, u32 fromUid, u32 toUid, u32 stream
//   134  VosStreamConfigList                      S    list<VosUserStreamInfo> (no cid or uid)
//   76   VosOptionSyncReq                         C    u32 cid, u32 uid, map<u32,string> options
//   77   VosSyncRemoteSubscribeFallbackOptionRes  S    u32, u32, u16 code, map<u32,string> options
//   164  VosDownlinkInfo                          S    u32, u32, u32 bandwidthEstimation,
//                                                      u32 queuingMs,
//                                                      map<u32,VosDownlinkUserInfo> users, u8 maxLevel
//   173  VosRemoteNotify173                       S    u32 version, list<PublishStatusEntry>
//   174  VosRemoteNotify174                       S    u32 version, list<PublishStatusEntry> updated,
//                                                      list<PublishStatusOffline> offline
//   177  VosRemoteNotify177                       S    u32 status
//
// Nested records, in wire order:
//   VosQualityStats        u32, u16, u16, u64, u16, 5 x u16, list<u16>, u8, u8, u8, u16
//   VosPeerStatsEntry      u16, 5 x u16, u8, u16, u16                 (17 bytes)
//   VosUserStreamInfo      u32 uid, u32 streamType, u64               (16 bytes)
//   VosDownlinkUserInfo    u32 expectedBitrate (kbps), i8 currentLevel
//   PublishStatusEntry     u32 uid, string account, u32, u32, u8, u8, list<PublishStatusAttribute>
//   PublishStatusAttribute u8 key, string value
//   PublishStatusOffline   u32 uid, string account, u8
//   FallbackStatusRecord   u32 peer, i32 src, i32 dst, u32 reason, u32 isVip   (20 bytes)
//
// Option keys of the option sync (values are texts): 0 the fall-back level of
// other peers ("%u"), 1 the VIP uid list as a frame of its own (length prefix,
// then list<u32>), 2 the VIP fall-back level ("%u"); answers may add 3, a frame
// holding list<FallbackStatusRecord>.
#ifndef ZP_RTC_SIGNALING_VOS_MEDIA_CONTROL_MESSAGES_H
#define ZP_RTC_SIGNALING_VOS_MEDIA_CONTROL_MESSAGES_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rtc/signaling/vos_message.h"

namespace zorva::rtc::protocol {

struct VosQualityStats {
  ZP_VOS_RECORD(VosQualityStats, 35)
  // The one figure the classic client reads itself: the third of the five.
  uint16_t figure() const { return figures[2]; }

  uint32_t word1 = 0;
  uint16_t word2 = 0;
  uint16_t word3 = 0;
  uint64_t word4 = 0;
  uint16_t word5 = 0;
  std::array<uint16_t, 5> figures{};
  std::vector<uint16_t> values;
  uint8_t byte1 = 0;
  uint8_t byte2 = 0;
  uint8_t byte3 = 0;
  uint16_t word6 = 0;
};

struct VosPeerStatsEntry {
  ZP_VOS_RECORD(VosPeerStatsEntry, 17)
  uint16_t word1 = 0;
  std::array<uint16_t, 5> values{};
  uint8_t byte1 = 0;
  uint16_t word2 = 0;
  uint16_t word3 = 0;
};

struct VosUserStreamInfo {
  ZP_VOS_RECORD(VosUserStreamInfo, 16)
  uint32_t uid = 0;
  uint32_t streamType = 0;
  uint64_t value = 0;
};

struct VosDownlinkUserInfo {
  ZP_VOS_RECORD(VosDownlinkUserInfo, 5)
  uint32_t expectedBitrate = 0;  // kbps
  int8_t currentLevel = 0;
};

struct PublishStatusAttribute {
  ZP_VOS_RECORD(PublishStatusAttribute, 3)
  uint8_t key = 0;
  std::string value;
};

struct PublishStatusEntry {
  ZP_VOS_RECORD(PublishStatusEntry, 18)
  uint32_t uid = 0;
  std::string account;
  uint32_t word3 = 0;
  uint32_t word4 = 0;
  uint8_t byte5 = 0;
  uint8_t byte6 = 0;
  std::vector<PublishStatusAttribute> attributes;
};

struct PublishStatusOffline {
  ZP_VOS_RECORD(PublishStatusOffline, 7)
  uint32_t uid = 0;
  std::string account;
  uint8_t byte3 = 0;
};

struct FallbackStatusRecord {
  ZP_VOS_RECORD(FallbackStatusRecord, 20)
  uint32_t peer = 0;
  int32_t src = 0;
  int32_t dst = 0;
  uint32_t reason = 0;
  uint32_t isVip = 0;
};

class VosQualityReport : public ::commons::packet {
  ZP_VOS_MESSAGE(VosQualityReport, 21)
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  VosQualityStats stats;
};

class VosUserStatsList : public ::commons::packet {
  ZP_VOS_MESSAGE(VosUserStatsList, 125)
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  VosQualityStats stats;
};

class VosPeerStatsList : public ::commons::packet {
  ZP_VOS_MESSAGE(VosPeerStatsList, 102)
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  uint8_t byte3 = 0;
  std::vector<VosPeerStatsEntry> entries;
};

class VosKeyFrameReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosKeyFrameReq, 100)
  uint32_t word1 = 0;
  uint32_t fromUid = 0;
  uint32_t toUid = 0;
  uint32_t stream = 0;
};

class VosStreamConfigList : public ::commons::packet {
  ZP_VOS_MESSAGE(VosStreamConfigList, 134)
  std::vector<VosUserStreamInfo> entries;
};

// Option keys of VosOptionSyncReq and its answer.
inline constexpr uint32_t kVosOptionFallbackLevel = 0;
inline constexpr uint32_t kVosOptionVipUids = 1;
inline constexpr uint32_t kVosOptionVipFallbackLevel = 2;
inline constexpr uint32_t kVosOptionFallbackStatus = 3;

class VosOptionSyncReq : public ::commons::packet {
  ZP_VOS_MESSAGE(VosOptionSyncReq, 76)
  uint32_t cid = 0;
  uint32_t uid = 0;
  std::map<uint32_t, std::string> options;
};

class VosSyncRemoteSubscribeFallbackOptionRes : public ::commons::packet {
  ZP_VOS_MESSAGE(VosSyncRemoteSubscribeFallbackOptionRes, 77)
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  uint16_t code = 0;  // 0 success; else the options are to be ignored
  std::map<uint32_t, std::string> options;
};

// The frame of option 1: the uid list packed on its own, length prefix
// included. Empty when the list does not fit the length form.
std::string packVosVipUids(const std::vector<uint32_t>& uids);
// Reads an option-1 value. False (and `out` emptied) unless it is exactly one
// frame whose prefix counts every byte and which holds one uid list and
// nothing else.
bool unpackVosVipUids(const std::string& frame, std::vector<uint32_t>& out);
// The same two for option 3.
std::string packFallbackStatusRecords(const std::vector<FallbackStatusRecord>& records);
bool unpackFallbackStatusRecords(const std::string& frame, std::vector<FallbackStatusRecord>& out);

class VosDownlinkInfo : public ::commons::packet {
  ZP_VOS_MESSAGE(VosDownlinkInfo, 164)
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  uint32_t bandwidthEstimation = 0;  // kbps
  uint32_t queuingMs = 0;
  std::map<uint32_t, VosDownlinkUserInfo> users;  // by peer uid
  uint8_t maxLevel = 0;
};

class VosRemoteNotify173 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRemoteNotify173, 173)
  uint32_t version = 0;
  std::vector<PublishStatusEntry> entries;  // the channel's full publish status
};

class VosRemoteNotify174 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRemoteNotify174, 174)
  uint32_t version = 0;
  std::vector<PublishStatusEntry> updated;
  std::vector<PublishStatusOffline> offline;
};

class VosRemoteNotify177 : public ::commons::packet {
  ZP_VOS_MESSAGE(VosRemoteNotify177, 177)
  uint32_t status = 0;
};

}  // namespace zorva::rtc::protocol

#endif  // ZP_RTC_SIGNALING_VOS_MEDIA_CONTROL_MESSAGES_H
