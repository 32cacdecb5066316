#include "rtc/signaling/vos_media_control_messages.h"

#include "rtc/signaling/vos_codec.h"

namespace zorva::rtc::protocol {

ZP_VOS_RECORD_FIELDS(VosQualityStats, word1, word2, word3, word4, word5, figures, values, byte1, byte2,
                     byte3, word6)
ZP_VOS_RECORD_FIELDS(VosPeerStatsEntry, word1, values, byte1, word2, word3)
ZP_VOS_RECORD_FIELDS(VosUserStreamInfo, uid, streamType, value)
ZP_VOS_RECORD_FIELDS(VosDownlinkUserInfo, expectedBitrate, currentLevel)
ZP_VOS_RECORD_FIELDS(PublishStatusAttribute, key, value)
ZP_VOS_RECORD_FIELDS(PublishStatusEntry, uid, account, word3, word4, byte5, byte6, attributes)
ZP_VOS_RECORD_FIELDS(PublishStatusOffline, uid, account, byte3)
ZP_VOS_RECORD_FIELDS(FallbackStatusRecord, peer, src, dst, reason, isVip)

ZP_VOS_FIELDS(VosQualityReport, word1, word2, stats)
ZP_VOS_FIELDS(VosUserStatsList, word1, word2, stats)
ZP_VOS_FIELDS(VosPeerStatsList, word1, word2, byte3, entries)
ZP_VOS_FIELDS(VosKeyFrameReq, word1, fromUid, toUid, stream)
ZP_VOS_FIELDS(VosStreamConfigList, entries)
ZP_VOS_FIELDS(VosOptionSyncReq, cid, uid, options)
ZP_VOS_FIELDS(VosSyncRemoteSubscribeFallbackOptionRes, word1, word2, code, options)
ZP_VOS_FIELDS(VosDownlinkInfo, word1, word2, bandwidthEstimation, queuingMs, users, maxLevel)
ZP_VOS_FIELDS(VosRemoteNotify173, version, entries)
ZP_VOS_FIELDS(VosRemoteNotify174, version, updated, offline)
ZP_VOS_FIELDS(VosRemoteNotify177, status)

namespace {

template <class T>
std::string vosOptionFramePack(const std::vector<T>& list) {
  ::commons::packer pk;
  vos_codec::Writer io{pk};
  io(list);
  if (!pk.pack()) return {};
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

template <class T>
bool vosOptionFrameUnpack(const std::string& frame, std::vector<T>& out) {
  out.clear();
  ::commons::unpacker up(frame.data(), frame.size());
  const uint32_t length = up.popLength();
  if (!up.ok() || length != frame.size()) return false;
  std::vector<T> list;
  vos_codec::Reader io{up};
  io(list);
  if (!up.ok() || up.remaining() != 0) return false;
  // A length in the long form where the short one holds it reads too; such
  // a frame is not one a peer's packer wrote, and would not pack back to
  // itself. These frames are rare (option answers): packing again is cheap.
  if (vosOptionFramePack(list).size() != frame.size()) return false;
  out = std::move(list);
  return true;
}

}  // namespace

std::string packVosVipUids(const std::vector<uint32_t>& uids) { return vosOptionFramePack(uids); }

bool unpackVosVipUids(const std::string& frame, std::vector<uint32_t>& out) {
  return vosOptionFrameUnpack(frame, out);
}

std::string packFallbackStatusRecords(const std::vector<FallbackStatusRecord>& records) {
  return vosOptionFramePack(records);
}

bool unpackFallbackStatusRecords(const std::string& frame, std::vector<FallbackStatusRecord>& out) {
  return vosOptionFrameUnpack(frame, out);
}

}  // namespace zorva::rtc::protocol
