#include "rtc/signaling/vos_classic_messages.h"

#include "rtc/signaling/vos_codec.h"
#include "xpal/xpal.h"

namespace zorva::rtc::protocol {

ZP_VOS_FIELDS(VosAudioPacket, cid, uid, seq, seq2, word3, flags, ts, payload)
ZP_VOS_FIELDS(VosAudioRexferReq, cid, uid, value, seqs)
ZP_VOS_FIELDS(VosAudioRexferReq3, cid, uid, peerUid, seqs, value)
ZP_VOS_FIELDS(VosAudioRexferRes3, entries)
ZP_VOS_FIELDS(VosDataStreamPacket, cid, uid, streamWord, seq, ts, payload, echo)
ZP_VOS_FIELDS(VosDataStreamPacketView, cid, uid, streamWord, seq, ts, payload, echo)
ZP_VOS_FIELDS(VosDataStreamRexferReq, cid, uid, value, streamWord, seqs, echo)
ZP_VOS_FIELDS(VosQuitReq, cid, uid)
ZP_VOS_FIELDS(VosQuitReasonReq, cid, uid, reason, details)
ZP_VOS_FIELDS(VosPing2, cid, uid, seq, value)
ZP_VOS_FIELDS(VosEncryptedClientRoleReq, cid, uid, ts, seq, role, token)
ZP_VOS_FIELDS(VosRenewTokenReq2, cid, uid, token, details)
ZP_VOS_FIELDS(VosRenewTokenRes2, code, word2, word3, word4, value, token)
ZP_VOS_FIELDS(VosMessage115, cid, uid, text)
ZP_VOS_FIELDS(VosConnectionReset, word1, word2, word3, reason, details)

void VosAudioResendEntry::marshall(::commons::packer& pk) const {
  pk.pushUint32(reqMs);
  pk.pushString(packet);
}

void VosAudioResendEntry::unmarshall(::commons::unpacker& up) {
  reqMs = up.popUint32();
  packet = up.popString();
  if (up.ok() && packet.size() < 2) up.fail();
}

bool VosAudioResendEntry::readPacket(VosAudioPacket& out) const {
  ::commons::unpacker up(packet.data(), packet.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  if (!up.readHeader(service, uri) || service != kVosService ||
      (uri != VosAudioPacket::kUri && uri != VosAudioRexferPacket::kUri)) {
    return false;
  }
  VosAudioPacket p;
  p.unmarshall(up);
  if (!up.ok() || up.remaining() != 0) return false;
  out = std::move(p);
  return true;
}

}  // namespace zorva::rtc::protocol

namespace zorva::rtc {

audio_packet_t audio_packet_t::fromPacket(protocol::VosAudioPacket&& p, uint64_t lastReceiveTick,
                                          uint32_t channelIndex, uint8_t kind, uint32_t reqMs) {
  audio_packet_t r;
  r.uid = p.uid;
  r.seq = p.seq;
  r.length = static_cast<uint16_t>(p.payload.size());
  r.sentTime = p.seq2;
  r.receiveTs = lastReceiveTick != 0 ? lastReceiveTick : xpal_tick_now();
  r.channelIndex = channelIndex;
  r.source = kind;
  r.payload = std::move(p.payload);
  r.ts = p.ts;
  r.type = 1;
  r.flags = p.flags;
  r.reqMs = reqMs;
  return r;
}

}  // namespace zorva::rtc
