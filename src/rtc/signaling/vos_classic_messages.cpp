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

namespace {
// cid, uid, seq, seq2, word3, flags and ts of an audio packet.
constexpr size_t kAudioFixedFieldBytes = 4 + 4 + 2 + 2 + 2 + 1 + 4;
}  // namespace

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
  // The frame's own length prefix must name the entry's whole size, in the
  // form a packer writes for that size: a prefix that claims less (or the
  // long form for a short frame) would read the rest of the entry as fields
  // the frame does not hold.
  if (packet.size() < 2) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  const uint32_t low = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8);
  if ((low & 0x8000u) == 0) {
    if (low != packet.size()) return false;
  } else {
    // A packer writes the long form only for frames the short one cannot
    // hold, and then the frame has a byte more than its body plus two.
    if (packet.size() <= ::commons::kMaxShortLength + 1 ||
        ((low & 0x7fffu) | (uint32_t{bytes[2]} << 15)) != packet.size()) {
      return false;
    }
  }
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
  // And the payload's length in its own short form where it fits: the
  // frame is exactly what packing its fields gives.
  const size_t body = 4 + kAudioFixedFieldBytes + ::commons::wire::lengthFormSize(
                                                      static_cast<uint32_t>(p.payload.size())) +
                      p.payload.size();
  if (body + (body + 2 <= ::commons::kMaxShortLength ? 2 : 3) != packet.size()) return false;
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
