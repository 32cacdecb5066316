// The report records of the messaging client: one record per event of the
// client (sessions, links, channels, presence, storage, locks, tokens) and
// the message-count record of its message counter. Each kind serialises
// itself into its message of package zorva.pb.pyxsdk inside the report
// envelope (zorva.pb.message.Message, id = the record's event id).
//
// A record is a plain value built on the stack by whoever reports it, filled
// member by member and dropped after the report. Members are named after the
// message fields they feed. A member the event does not fill keeps its
// initial value: -1 for every integer of `PyxSessionRecord` and for `elapse`
// of `PyxLogoutRecord` and `PyxLinkRecord`, 0 for every other integer, empty
// for every string. The wire format drops integers of 0 and empty strings,
// so such members never show on the wire.
//
// Every kind writes the header (`sid`, `userId`, `lts`). The kinds marked
// "index" below also write the nested CommonIndex whose index1 is the
// record's user id: it is always present, empty when the user id is.
//
// Thread: any; a record is used by one caller at a time.
#ifndef ZP_REPORT_PYX_PYX_REPORT_RECORDS_H
#define ZP_REPORT_PYX_PYX_REPORT_RECORDS_H

#include <cstdint>
#include <string>

namespace zorva::report::pyx {

class PyxReportRecord {
 public:
  virtual ~PyxReportRecord() = default;

  // The bytes of the packed envelope around the record's message; the
  // record is not changed. Strings are sent up to their first NUL byte.
  virtual std::string serialize() const = 0;

  // The level handed to the report service; no messaging record changes it.
  int32_t reportLevel = 0;
  // The envelope's id; the reporter stamps the kind's kEventId on it.
  int32_t eventId = -1;
  std::string sid;
  std::string userId;
  // Wall-clock ms of the event.
  int64_t lts = -1;

 protected:
  PyxReportRecord() = default;
  PyxReportRecord(const PyxReportRecord&) = default;
  PyxReportRecord& operator=(const PyxReportRecord&) = default;
};

// Session (164), index. `ssid` and `bssid` are sent only when `net1` is 2,
// `rssi` only when it is 3 to 6.
struct PyxSessionRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 164;
  std::string serialize() const override;
  int64_t elapse = -1;
  std::string appId;
  int32_t clientType = -1;
  int32_t appType = -1;
  std::string ver;
  int32_t buildno = -1;
  int32_t os = -1;
  int32_t proxyType = -1;
  std::string localIp;
  std::string ssid;
  std::string bssid;
  int32_t net1 = -1;
  int32_t netSubType = -1;
  int32_t rssi = -1;
  std::string did;
  // The token in effect; report servers read it, logs never show it.
  std::string token;
  std::string installId;
  int32_t version = -1;
  int32_t subVersion = -1;
};

// ApEvent (165).
struct PyxApEventRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 165;
  std::string serialize() const override;
  int64_t elapse = 0;
  std::string apAddr;
  std::string linkServerList;
  std::string localWanIp;
  int32_t errCode = 0;
  int32_t serverErrCode = 0;
  int64_t opId = 0;
  int32_t flag = 0;
  std::string area;
  std::string isp;
  int32_t responseTime = 0;
  std::string apLinkType;
  int32_t version = 0;
  int32_t subVersion = 0;
};

// Link (166).
struct PyxLinkRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 166;
  std::string serialize() const override;
  int64_t elapse = -1;
  int32_t linkenv = 0;
  int32_t ec = 0;
  int32_t sc = 0;
  std::string destServerIp;
  std::string ackedServerIp;
  int32_t responseTime = 0;
  int32_t version = 0;
  int32_t subVersion = 0;
};

// Logout (167).
struct PyxLogoutRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 167;
  std::string serialize() const override;
  int64_t elapse = -1;
  int32_t version = 0;
  int32_t subVersion = 0;
};

// KickedOff (170), index.
struct PyxKickedOffRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 170;
  std::string serialize() const override;
  int64_t elapse = 0;
  int32_t linkId = 0;
  int32_t serverCode = 0;
  std::string server;
};

// ChnJoin (172), index.
struct PyxChnJoinRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 172;
  std::string serialize() const override;
  int64_t elapse = 0;
  std::string cname;
  int32_t errCode = 0;
  int64_t seq = 0;
  int64_t joinFlag = 0;
};

// ChnJoinRes (173), index.
struct PyxChnJoinResRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 173;
  std::string serialize() const override;
  int64_t elapse = 0;
  std::string cname;
  int32_t errCode = 0;
  int32_t serverErrCode = 0;
  int64_t seq = 0;
};

// ChnLeave (174), index.
struct PyxChnLeaveRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 174;
  std::string serialize() const override;
  int64_t elapse = 0;
  std::string cname;
  int32_t errCode = 0;
};

// RenewToken (181), index.
struct PyxRenewTokenRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 181;
  std::string serialize() const override;
  int64_t elapse = 0;
  std::string token;
  std::string cname;
};

// ApRequest (188).
struct PyxApRequestRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 188;
  std::string serialize() const override;
  int64_t elapse = 0;
  std::string apAddr;
  int64_t opId = 0;
  int32_t version = 0;
  int32_t subVersion = 0;
};

// LinkTcpEvent (189).
struct PyxLinkTcpEventRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 189;
  std::string serialize() const override;
  int64_t elapse = 0;
  std::string destServerIp;
  std::string action;
  int32_t code = 0;
  int32_t responseTime = 0;
  int32_t version = 0;
  int32_t subVersion = 0;
};

// LinkLoginRequest (190).
struct PyxLinkLoginRequestRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 190;
  std::string serialize() const override;
  int64_t elapse = 0;
  int32_t linkenv = 0;
  std::string destServerIp;
  int32_t linkId = 0;
  int32_t version = 0;
  int32_t subVersion = 0;
};

// ConnectionStateChange (191).
struct PyxConnectionStateChangeRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 191;
  std::string serialize() const override;
  int64_t elapse = 0;
  int32_t oldState = 0;
  int32_t newState = 0;
  int32_t reason = 0;
  int32_t reconnId = 0;
  int32_t version = 0;
  int32_t subVersion = 0;
};

// PyxSdkMessageCount (510), made by the message counter. The 38 ack bins
// are the peer bins then the no-recipient bins, each from "10ms" to "slow".
struct PyxSdkMessageCountRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 510;
  static constexpr int kBins = 19;
  std::string serialize() const override;
  int64_t vid = 0;
  int32_t messagecategory = 0;
  int64_t reportsequence = 0;
  int64_t sentcount = 0;
  int64_t receivedcount = 0;
  int64_t peerAckBins[kBins] = {};
  int64_t noRecipientAckBins[kBins] = {};
  int64_t acktimeoutcount = 0;
  int32_t successcount = 0;
  int32_t unknowerrorcount = 0;
  int32_t timeoutcount = 0;
  int32_t receiverofflinecount = 0;
  int32_t servercachedcount = 0;
  int32_t toooftencount = 0;
  int32_t invalidmessagecount = 0;
};

// SyncSubscribeEvent (9651), index.
struct PyxSyncSubscribeEventRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 9651;
  std::string serialize() const override;
  std::string ip;
  int64_t vid = 0;
  std::string target;
  int32_t sdktype = 0;
  int64_t flags = 0;
  int32_t code = 0;
  int64_t seq = 0;
  int64_t requestts = 0;
  int64_t replyts = 0;
  std::string subtarget;
  std::string usersid;
  std::string sdkip;
  std::string eventtype;
};

// SyncOperateEvent (9654), index; `sdkip` is never sent.
struct PyxSyncOperateEventRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 9654;
  std::string serialize() const override;
  std::string ip;
  int64_t vid = 0;
  int64_t requestts = 0;
  int64_t replyts = 0;
  std::string target;
  std::string eventtype;
  int64_t revision = 0;
  std::string uuid;
  int32_t sdktype = 0;
  int64_t flags = 0;
  int32_t code = 0;
  int64_t seq = 0;
  std::string lock;
  int64_t lockrev = 0;
  std::string subtarget;
  std::string usersid;
};

// SyncLockAcquireEvent (9740), index.
struct PyxSyncLockAcquireEventRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 9740;
  std::string serialize() const override;
  int64_t vid = 0;
  std::string ip;
  std::string target;
  std::string lock;
  int64_t lockrev = 0;
  std::string uuid;
  int64_t flags = 0;
  int32_t code = 0;
  std::string eventtype;
  int32_t sdktype = 0;
  int64_t requestts = 0;
  int64_t replyts = 0;
  int64_t ttl = 0;
  std::string usersid;
  std::string sdkip;
};

// SyncLockReleaseEvent (9741), index.
struct PyxSyncLockReleaseEventRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 9741;
  std::string serialize() const override;
  int64_t vid = 0;
  std::string ip;
  std::string target;
  std::string lock;
  std::string uuid;
  int64_t flags = 0;
  int32_t code = 0;
  std::string eventtype;
  int32_t sdktype = 0;
  int64_t requestts = 0;
  int64_t replyts = 0;
  std::string usersid;
  std::string sdkip;
};

// SyncLockUpdateEvent (9742), index.
struct PyxSyncLockUpdateEventRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 9742;
  std::string serialize() const override;
  int64_t vid = 0;
  std::string ip;
  std::string target;
  std::string lock;
  int64_t flags = 0;
  int32_t code = 0;
  std::string eventtype;
  int32_t sdktype = 0;
  int64_t replyts = 0;
  std::string usersid;
  std::string sdkip;
};

// SyncLockDisableEvent (9764), index; the same fields as a release.
struct PyxSyncLockDisableEventRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 9764;
  std::string serialize() const override;
  int64_t vid = 0;
  std::string ip;
  std::string target;
  std::string lock;
  std::string uuid;
  int64_t flags = 0;
  int32_t code = 0;
  std::string eventtype;
  int32_t sdktype = 0;
  int64_t requestts = 0;
  int64_t replyts = 0;
  std::string usersid;
  std::string sdkip;
};

// ChannelPresenceSnapshotEvent (10070).
struct PyxChannelPresenceSnapshotRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 10070;
  std::string serialize() const override;
  int64_t elapse = 0;
  int64_t vid = 0;
  std::string channelName;
  int32_t channelType = 0;
  int64_t reqId = 0;
};

// LoginResult (10071).
struct PyxLoginResultRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 10071;
  std::string serialize() const override;
  int64_t vid = 0;
  int64_t elapse = 0;
  int32_t code = 0;
};

// LinkStateChange (10201).
struct PyxLinkStateChangeRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 10201;
  std::string serialize() const override;
  int64_t elapse = 0;
  int64_t vid = 0;
  int32_t currentState = 0;
  int32_t previousState = 0;
  int32_t serviceType = 0;
  int32_t operation = 0;
  int32_t reason = 0;
  std::string streamChannelName;
};

// RenewTokenRes (10204).
struct PyxRenewTokenResRecord final : PyxReportRecord {
  static constexpr int32_t kEventId = 10204;
  std::string serialize() const override;
  int64_t elapse = 0;
  int64_t vid = 0;
  std::string token;
  std::string cname;
  int32_t apErrCode = 0;
  int32_t regErrCode = 0;
};

}  // namespace zorva::report::pyx

#endif  // ZP_REPORT_PYX_PYX_REPORT_RECORDS_H
