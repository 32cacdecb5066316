/*
 * Lists, for each nested record and message, the fields handed to the codec macros, in the order
 * the header gives for the body.
 */
#include "rtc/network_quality/stream_status_messages.h"

#include "rtc/signaling/vos_codec.h"

namespace zorva::rtc::protocol {

ZP_VOS_RECORD_FIELDS(VosUserRef, uid, account)
ZP_VOS_RECORD_FIELDS(UserStreamStatusEntry, uid, account, status)

ZP_VOS_FIELDS(UserStreamStatusFull, defaultStatus, version, entries)
ZP_VOS_FIELDS(UserStreamStatusInc, defaultStatus, version, modified, deleted)
ZP_VOS_FIELDS(PublishStatusFullReq, lastVersion)

}  // namespace zorva::rtc::protocol
