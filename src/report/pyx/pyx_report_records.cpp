// Each kind fills the generated record of its message directly: string
// members point into the report record for the time of the pack (the packer
// only reads them), the nested index lives on the stack beside the message.
#include "report/pyx/pyx_report_records.h"

#include <protobuf-c/protobuf-c.h>

#include <string_view>

#include "commons/proto/pyxsdk.pb-c.h"
#include "report/report_envelope.h"

namespace zorva::report::pyx {
namespace {

char* text(const std::string& value) { return const_cast<char*>(value.c_str()); }

// The envelope around the packed message. The inner bytes go through a
// per-thread scratch buffer, so a steady stream of reports allocates only
// the returned body.
std::string packInEnvelope(const ProtobufCMessage& message, int32_t eventId) {
  thread_local std::string inner;
  inner.resize(protobuf_c_message_get_packed_size(&message));
  if (!inner.empty()) {
    protobuf_c_message_pack(&message, reinterpret_cast<uint8_t*>(inner.data()));
  }
  std::string out;
  packEnvelope(eventId, inner, out);
  return out;
}

template <class M>
void writeRecordHeader(M& m, const PyxReportRecord& r) {
  m.lts = r.lts;
  m.sid = text(r.sid);
  // An empty user id is not sent, as every empty string.
  m.userid = text(r.userId);
}

// The nested index: index1 is the user id, also when empty, so that the
// message always carries an index.
struct CommonIndex {
  explicit CommonIndex(const PyxReportRecord& r) { value.index1 = text(r.userId); }
  Zorva__Pb__Pyxsdk__CommonIndex value = ZORVA__PB__PYXSDK__COMMON_INDEX__INIT;
};

}  // namespace

std::string PyxSessionRecord::serialize() const {
  Zorva__Pb__Pyxsdk__Session m = ZORVA__PB__PYXSDK__SESSION__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.appid = text(appId);
  m.clienttype = clientType;
  m.apptype = appType;
  m.ver = text(ver);
  m.buildno = buildno;
  m.os = os;
  m.elapse = elapse;
  m.proxytype = proxyType;
  m.localip = text(localIp);
  if (net1 == 2) {
    m.ssid = text(ssid);
    m.bssid = text(bssid);
  }
  m.net1 = net1;
  m.netsubtype = netSubType;
  if (net1 >= 3 && net1 <= 6) m.rssi = rssi;
  m.did = text(did);
  m.token = text(token);
  m.installid = text(installId);
  m.version = version;
  m.subversion = subVersion;
  return packInEnvelope(m.base, eventId);
}

std::string PyxApEventRecord::serialize() const {
  Zorva__Pb__Pyxsdk__ApEvent m = ZORVA__PB__PYXSDK__AP_EVENT__INIT;
  writeRecordHeader(m, *this);
  m.apaddr = text(apAddr);
  m.linkserverlist = text(linkServerList);
  m.localwanip = text(localWanIp);
  m.elapse = elapse;
  m.errcode = errCode;
  m.servererrcode = serverErrCode;
  m.opid = opId;
  m.flag = flag;
  m.area = text(area);
  m.isp = text(isp);
  m.responsetime = responseTime;
  m.aplinktype = text(apLinkType);
  m.version = version;
  m.subversion = subVersion;
  return packInEnvelope(m.base, eventId);
}

std::string PyxLinkRecord::serialize() const {
  Zorva__Pb__Pyxsdk__Link m = ZORVA__PB__PYXSDK__LINK__INIT;
  writeRecordHeader(m, *this);
  m.linkenv = linkenv;
  m.ec = ec;
  m.sc = sc;
  m.elapse = elapse;
  m.destserverip = text(destServerIp);
  m.ackedserverip = text(ackedServerIp);
  m.responsetime = responseTime;
  m.version = version;
  m.subversion = subVersion;
  return packInEnvelope(m.base, eventId);
}

std::string PyxLogoutRecord::serialize() const {
  Zorva__Pb__Pyxsdk__Logout m = ZORVA__PB__PYXSDK__LOGOUT__INIT;
  writeRecordHeader(m, *this);
  m.elapse = elapse;
  m.version = version;
  m.subversion = subVersion;
  return packInEnvelope(m.base, eventId);
}

std::string PyxKickedOffRecord::serialize() const {
  Zorva__Pb__Pyxsdk__KickedOff m = ZORVA__PB__PYXSDK__KICKED_OFF__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.elapse = elapse;
  m.linkid = linkId;
  m.servercode = serverCode;
  m.server = text(server);
  return packInEnvelope(m.base, eventId);
}

std::string PyxChnJoinRecord::serialize() const {
  Zorva__Pb__Pyxsdk__ChnJoin m = ZORVA__PB__PYXSDK__CHN_JOIN__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.elapse = elapse;
  m.cname = text(cname);
  m.errcode = errCode;
  m.seq = seq;
  m.joinflag = joinFlag;
  return packInEnvelope(m.base, eventId);
}

std::string PyxChnJoinResRecord::serialize() const {
  Zorva__Pb__Pyxsdk__ChnJoinRes m = ZORVA__PB__PYXSDK__CHN_JOIN_RES__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.elapse = elapse;
  m.cname = text(cname);
  m.errcode = errCode;
  m.servererrcode = serverErrCode;
  m.seq = seq;
  return packInEnvelope(m.base, eventId);
}

std::string PyxChnLeaveRecord::serialize() const {
  Zorva__Pb__Pyxsdk__ChnLeave m = ZORVA__PB__PYXSDK__CHN_LEAVE__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.elapse = elapse;
  m.cname = text(cname);
  m.errcode = errCode;
  return packInEnvelope(m.base, eventId);
}

std::string PyxRenewTokenRecord::serialize() const {
  Zorva__Pb__Pyxsdk__RenewToken m = ZORVA__PB__PYXSDK__RENEW_TOKEN__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.elapse = elapse;
  m.token = text(token);
  m.cname = text(cname);
  return packInEnvelope(m.base, eventId);
}

std::string PyxApRequestRecord::serialize() const {
  Zorva__Pb__Pyxsdk__ApRequest m = ZORVA__PB__PYXSDK__AP_REQUEST__INIT;
  writeRecordHeader(m, *this);
  m.apaddr = text(apAddr);
  m.elapse = elapse;
  m.opid = opId;
  m.version = version;
  m.subversion = subVersion;
  return packInEnvelope(m.base, eventId);
}

std::string PyxLinkTcpEventRecord::serialize() const {
  Zorva__Pb__Pyxsdk__LinkTcpEvent m = ZORVA__PB__PYXSDK__LINK_TCP_EVENT__INIT;
  writeRecordHeader(m, *this);
  m.destserverip = text(destServerIp);
  m.action = text(action);
  m.elapse = elapse;
  m.code = code;
  m.responsetime = responseTime;
  m.version = version;
  m.subversion = subVersion;
  return packInEnvelope(m.base, eventId);
}

std::string PyxLinkLoginRequestRecord::serialize() const {
  Zorva__Pb__Pyxsdk__LinkLoginRequest m = ZORVA__PB__PYXSDK__LINK_LOGIN_REQUEST__INIT;
  writeRecordHeader(m, *this);
  m.elapse = elapse;
  m.linkenv = linkenv;
  m.destserverip = text(destServerIp);
  m.linkid = linkId;
  m.version = version;
  m.subversion = subVersion;
  return packInEnvelope(m.base, eventId);
}

std::string PyxConnectionStateChangeRecord::serialize() const {
  Zorva__Pb__Pyxsdk__ConnectionStateChange m = ZORVA__PB__PYXSDK__CONNECTION_STATE_CHANGE__INIT;
  writeRecordHeader(m, *this);
  m.elapse = elapse;
  m.oldstate = oldState;
  m.newstate = newState;
  m.reason = reason;
  m.reconnid = reconnId;
  m.version = version;
  m.subversion = subVersion;
  return packInEnvelope(m.base, eventId);
}

std::string PyxSdkMessageCountRecord::serialize() const {
  using M = Zorva__Pb__Pyxsdk__PyxSdkMessageCount;
  // The message's bins, in the order of the record's arrays.
  static constexpr int64_t M::*kPeer[kBins] = {
      &M::peerack10mscount,   &M::peerack25mscount,   &M::peerack50mscount,
      &M::peerack75mscount,   &M::peerack100mscount,  &M::peerack150mscount,
      &M::peerack200mscount,  &M::peerack250mscount,  &M::peerack300mscount,
      &M::peerack400mscount,  &M::peerack500mscount,  &M::peerack600mscount,
      &M::peerack800mscount,  &M::peerack1000mscount, &M::peerack2000mscount,
      &M::peerack3000mscount, &M::peerack5000mscount, &M::peerack7000mscount,
      &M::peerackslowcount};
  static constexpr int64_t M::*kNoRecipient[kBins] = {
      &M::norecipientack10mscount,   &M::norecipientack25mscount,
      &M::norecipientack50mscount,   &M::norecipientack75mscount,
      &M::norecipientack100mscount,  &M::norecipientack150mscount,
      &M::norecipientack200mscount,  &M::norecipientack250mscount,
      &M::norecipientack300mscount,  &M::norecipientack400mscount,
      &M::norecipientack500mscount,  &M::norecipientack600mscount,
      &M::norecipientack800mscount,  &M::norecipientack1000mscount,
      &M::norecipientack2000mscount, &M::norecipientack3000mscount,
      &M::norecipientack5000mscount, &M::norecipientack7000mscount,
      &M::norecipientackslowcount};
  M m = ZORVA__PB__PYXSDK__PYX_SDK_MESSAGE_COUNT__INIT;
  writeRecordHeader(m, *this);
  m.vid = vid;
  m.messagecategory = messagecategory;
  m.reportsequence = reportsequence;
  m.sentcount = sentcount;
  m.receivedcount = receivedcount;
  for (int i = 0; i < kBins; ++i) {
    m.*kPeer[i] = peerAckBins[i];
    m.*kNoRecipient[i] = noRecipientAckBins[i];
  }
  m.acktimeoutcount = acktimeoutcount;
  m.successcount = successcount;
  m.unknowerrorcount = unknowerrorcount;
  m.timeoutcount = timeoutcount;
  m.receiverofflinecount = receiverofflinecount;
  m.servercachedcount = servercachedcount;
  m.toooftencount = toooftencount;
  m.invalidmessagecount = invalidmessagecount;
  return packInEnvelope(m.base, eventId);
}

std::string PyxSyncSubscribeEventRecord::serialize() const {
  Zorva__Pb__Pyxsdk__SyncSubscribeEvent m = ZORVA__PB__PYXSDK__SYNC_SUBSCRIBE_EVENT__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.ip = text(ip);
  m.vid = vid;
  m.target = text(target);
  m.sdktype = sdktype;
  m.flags = flags;
  m.code = code;
  m.seq = seq;
  m.requestts = requestts;
  m.replyts = replyts;
  m.subtarget = text(subtarget);
  m.usersid = text(usersid);
  m.sdkip = text(sdkip);
  m.eventtype = text(eventtype);
  return packInEnvelope(m.base, eventId);
}

std::string PyxSyncOperateEventRecord::serialize() const {
  Zorva__Pb__Pyxsdk__SyncOperateEvent m = ZORVA__PB__PYXSDK__SYNC_OPERATE_EVENT__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.ip = text(ip);
  m.vid = vid;
  m.requestts = requestts;
  m.replyts = replyts;
  m.target = text(target);
  m.eventtype = text(eventtype);
  m.revision = revision;
  m.uuid = text(uuid);
  m.sdktype = sdktype;
  m.flags = flags;
  m.code = code;
  m.seq = seq;
  m.lock = text(lock);
  m.lockrev = lockrev;
  m.subtarget = text(subtarget);
  m.usersid = text(usersid);
  return packInEnvelope(m.base, eventId);
}

std::string PyxSyncLockAcquireEventRecord::serialize() const {
  Zorva__Pb__Pyxsdk__SyncLockAcquireEvent m = ZORVA__PB__PYXSDK__SYNC_LOCK_ACQUIRE_EVENT__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.vid = vid;
  m.ip = text(ip);
  m.target = text(target);
  m.lock = text(lock);
  m.lockrev = lockrev;
  m.uuid = text(uuid);
  m.flags = flags;
  m.code = code;
  m.eventtype = text(eventtype);
  m.sdktype = sdktype;
  m.requestts = requestts;
  m.replyts = replyts;
  m.ttl = ttl;
  m.usersid = text(usersid);
  m.sdkip = text(sdkip);
  return packInEnvelope(m.base, eventId);
}

namespace {

// A release and a disable write the same fields.
template <class M, class R>
void fillReleaseLike(M& m, const R& r) {
  m.vid = r.vid;
  m.ip = text(r.ip);
  m.target = text(r.target);
  m.lock = text(r.lock);
  m.uuid = text(r.uuid);
  m.flags = r.flags;
  m.code = r.code;
  m.eventtype = text(r.eventtype);
  m.sdktype = r.sdktype;
  m.requestts = r.requestts;
  m.replyts = r.replyts;
  m.usersid = text(r.usersid);
  m.sdkip = text(r.sdkip);
}

}  // namespace

std::string PyxSyncLockReleaseEventRecord::serialize() const {
  Zorva__Pb__Pyxsdk__SyncLockReleaseEvent m = ZORVA__PB__PYXSDK__SYNC_LOCK_RELEASE_EVENT__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  fillReleaseLike(m, *this);
  return packInEnvelope(m.base, eventId);
}

std::string PyxSyncLockDisableEventRecord::serialize() const {
  Zorva__Pb__Pyxsdk__SyncLockDisableEvent m = ZORVA__PB__PYXSDK__SYNC_LOCK_DISABLE_EVENT__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  fillReleaseLike(m, *this);
  return packInEnvelope(m.base, eventId);
}

std::string PyxSyncLockUpdateEventRecord::serialize() const {
  Zorva__Pb__Pyxsdk__SyncLockUpdateEvent m = ZORVA__PB__PYXSDK__SYNC_LOCK_UPDATE_EVENT__INIT;
  writeRecordHeader(m, *this);
  CommonIndex index(*this);
  m.index = &index.value;
  m.vid = vid;
  m.ip = text(ip);
  m.target = text(target);
  m.lock = text(lock);
  m.flags = flags;
  m.code = code;
  m.eventtype = text(eventtype);
  m.sdktype = sdktype;
  m.replyts = replyts;
  m.usersid = text(usersid);
  m.sdkip = text(sdkip);
  return packInEnvelope(m.base, eventId);
}

std::string PyxChannelPresenceSnapshotRecord::serialize() const {
  Zorva__Pb__Pyxsdk__ChannelPresenceSnapshotEvent m =
      ZORVA__PB__PYXSDK__CHANNEL_PRESENCE_SNAPSHOT_EVENT__INIT;
  writeRecordHeader(m, *this);
  m.elapse = elapse;
  m.vid = vid;
  m.channelname = text(channelName);
  m.channeltype = channelType;
  m.reqid = reqId;
  return packInEnvelope(m.base, eventId);
}

std::string PyxLoginResultRecord::serialize() const {
  Zorva__Pb__Pyxsdk__LoginResult m = ZORVA__PB__PYXSDK__LOGIN_RESULT__INIT;
  writeRecordHeader(m, *this);
  m.vid = vid;
  m.elapse = elapse;
  m.code = code;
  return packInEnvelope(m.base, eventId);
}

std::string PyxLinkStateChangeRecord::serialize() const {
  Zorva__Pb__Pyxsdk__LinkStateChange m = ZORVA__PB__PYXSDK__LINK_STATE_CHANGE__INIT;
  writeRecordHeader(m, *this);
  m.elapse = elapse;
  m.vid = vid;
  m.currentstate = currentState;
  m.previousstate = previousState;
  m.servicetype = serviceType;
  m.operation = operation;
  m.reason = reason;
  m.streamchannelname = text(streamChannelName);
  return packInEnvelope(m.base, eventId);
}

std::string PyxRenewTokenResRecord::serialize() const {
  Zorva__Pb__Pyxsdk__RenewTokenRes m = ZORVA__PB__PYXSDK__RENEW_TOKEN_RES__INIT;
  writeRecordHeader(m, *this);
  m.elapse = elapse;
  m.vid = vid;
  m.token = text(token);
  m.cname = text(cname);
  m.aperrcode = apErrCode;
  m.regerrcode = regErrCode;
  return packInEnvelope(m.base, eventId);
}

}  // namespace zorva::report::pyx
