#include "rtc/signaling/vos_session_messages.h"

#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_codec.h"

namespace zorva::rtc::protocol {

ZP_VOS_FIELDS(VosLoginRes, result, word2, word3, serverTs, detail)
ZP_VOS_FIELDS(VosEncryptedLoginRes, result, word2, word3, serverTs, scrambledDetail)
ZP_VOS_FIELDS(VosPing1, cid, uid, seq, sync, optionsA, optionsB, ts, reserved)
ZP_VOS_FIELDS(VosPong1, cid, uid, seq, sync, optionsA, optionsB, time1, time2, userValues)
ZP_VOS_FIELDS(VosTimeSyncReq, cid, uid, originSendTs)
ZP_VOS_FIELDS(VosTimeSyncRes, originSendTs, serverReceiveTs, word3)
ZP_VOS_FIELDS(VosClientRoleReq, cid, uid, ts, seq, role, token)
ZP_VOS_FIELDS(VosSecureClientRoleReq, cid, uid, ts, seq, role, secureToken)
ZP_VOS_FIELDS(VosClientRoleRes, word1, word2, seq, role, code)
ZP_VOS_FIELDS(VosInstantModeReq, cid, uid, seq, mode, period)
ZP_VOS_FIELDS(VosInstantModeRes, word1, word2, seq, code)
ZP_VOS_FIELDS(VosRenewTokenReq, cid, uid, token, details)
ZP_VOS_FIELDS(VosRenewTokenRes, code, word2, word3, word4, value, token)
ZP_VOS_FIELDS(VosRefreshTicketReq, cid, uid, ticket, cipheredToken)
ZP_VOS_FIELDS(VosRefreshTicketRes, word1, word2, ticket, code)
ZP_VOS_FIELDS(VosUsersStreamInfoReq, cid, uid)
ZP_VOS_FIELDS(VosSync, cid, uid, sync, payload)
ZP_VOS_FIELDS(VosCapabilitySet, seq, cid, uid, capabilities)
ZP_VOS_FIELDS(VosCapabilityAck, seq, cid, uid, code)
ZP_VOS_FIELDS(VosUsePyxReq, flags)
ZP_VOS_FIELDS(VosUsePyxRes, code)

bool VosEncryptedLoginRes::toLoginRes(VosLoginRes& out) const {
  std::vector<uint8_t> frame;
  if (VosCipher::decrypt(scrambledDetail, frame) != 0) return false;
  ::commons::unpacker up(frame.data(), frame.size());
  // The prefix must count exactly the bytes there are: a frame that claims
  // more (or less) is refused before the map is read.
  const uint32_t length = up.popLength();
  if (!up.ok() || length != frame.size()) return false;
  std::map<uint32_t, std::string> detailMap = up.popMapU32();
  if (!up.ok() || up.remaining() != 0) return false;
  out.result = result;
  out.word2 = word2;
  out.word3 = word3;
  out.serverTs = serverTs;
  out.detail = std::move(detailMap);
  return true;
}

}  // namespace zorva::rtc::protocol
