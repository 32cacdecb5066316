#include "rtc/signaling/vos_media_messages.h"

#include "rtc/signaling/vos_codec.h"

namespace zorva::rtc::protocol {

ZP_VOS_FIELDS(VosCommand, cid, uid, command)
ZP_VOS_FIELDS(VosUnicastPacket, cid, uid, payload)
ZP_VOS_FIELDS(VosRelayPacket, cid, uid, payload)
ZP_VOS_FIELDS(VosServerNotification, code, details)
ZP_VOS_FIELDS(VosPublishPacket, cid, uid, payload)
ZP_VOS_FIELDS(VosStreamMessage, cid, uid, streamWord, seq, ts, payload)
ZP_VOS_FIELDS(VosStreamMessageView, cid, uid, streamWord, seq, ts, payload)
ZP_VOS_FIELDS(VosDataStreamState, cid, uid, streamWord, seq, ts, stateValue)
ZP_VOS_RECORD_FIELDS(VosTokenEntry, word1, word2, word3)
ZP_VOS_FIELDS(VosTokenWillExpire, code, token, entries)
ZP_VOS_FIELDS(VosPeerMessage, cid, uid, peerUid, type, payload)
ZP_VOS_RECORD_FIELDS(VosAudio3Frame, seq, ts, size, kind, extra, payload)
ZP_VOS_FIELDS(VosAudio3Packet, cid, uid, codec, secondNumber, sendTick, flags, frames)

}  // namespace zorva::rtc::protocol
