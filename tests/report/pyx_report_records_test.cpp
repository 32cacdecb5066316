// The messaging report records as the report servers read them: each kind
// packed into its envelope and read back by an independent decoder (protoc),
// with the fields it writes, the ones it leaves out, and its initial values.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/proto_peer.h"
#include "report/pyx/pyx_report_records.h"
#include "report/report_envelope.h"

namespace zorva::report::pyx {
namespace harness_pyx_report_records {

// The top-level field names of protoc's text form.
std::set<std::string> topLevelFields(const std::string& text) {
  // Works on the layout of protoc's text, one field or brace per line. Being a set, it tells
  // whether a field was sent but not how often.
  std::set<std::string> names;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Indented lines belong to a nested message and a lone brace closes one, so neither names a
    // field of the record itself.
    if (line.empty() || line[0] == ' ' || line[0] == '}') continue;
    // A scalar such as "elapse: 5" ends its name at the colon, and a nested message such as "index
    // {" at the space.
    const size_t end = line.find_first_of(":{ ");
    names.insert(line.substr(0, end));
  }
  return names;
}

// What one record looks like to a reader: the id on the envelope, the message as text for checks
// on values, and its field names for checks on presence.
struct Decoded {
  int32_t envelopeId = 0;
  std::string text;
  std::set<std::string> fields;
};

// The record's envelope opened, its message decoded by protoc as `type`.
std::optional<Decoded> decode(fakes::ProtoPeer& peer, const std::string& type,
                              const PyxReportRecord& record) {
  // Either step failing gives nullopt, so callers must test the result before they use it. The
  // envelope is opened with the project's own code; only the message inside goes to protoc.
  const std::optional<ReportEnvelope> envelope = unpackEnvelope(record.serialize());
  if (!envelope) return std::nullopt;
  const std::optional<std::string> text =
      peer.decode("zorva.pb.pyxsdk." + type, "pyxsdk.proto", envelope->msg);
  // Reached when protoc cannot decode the bytes as the given type, for instance because the type
  // is not a message name in the proto file.
  if (!text) return std::nullopt;
  return Decoded{envelope->id, *text, topLevelFields(*text)};
}

// Adds the two fields each filled record sends. The set is taken by value, so the case's own list
// stays as it was. The user id field is left to the caller because its name differs between
// messages.
std::set<std::string> headerAnd(std::set<std::string> fields) {
  fields.insert({"sid", "lts"});
  return fields;
}

// One row per record kind, used by both the filled and the fresh test. Rows are filled by
// position, so a row that lists initial fields must also spell out the user field, even when it is
// the default one.
struct KindCase {
  std::string type;
  int32_t eventId;
  // Makes the record with every member it has set to a value that shows.
  std::function<std::unique_ptr<PyxReportRecord>()> filled;
  // Field names (besides sid, lts and the user id field) the filled record
  // sends.
  std::set<std::string> written;
  // Field names of the message it never sends.
  std::set<std::string> leftOut;
  // The user id field's name in the message.
  std::string userField = "userId";
  // Fields a record fresh from its constructor sends (besides lts).
  std::set<std::string> initial = {};
};

// Returns the concrete type, not the base, so that a factory can go on to set the members of its
// own kind; the pointer turns into a base pointer when the factory returns.
template <class R>
std::unique_ptr<R> filledBase(int32_t id) {
  auto r = std::make_unique<R>();
  // The id must match the one in the case's row, since the test compares the row's id with the one
  // read from the envelope.
  r->eventId = id;
  r->sid = "sid-1";
  r->userId = "user-1";
  // The full number is looked for in the decoded text, so a cut to 32 bits or to whole seconds
  // would show.
  r->lts = 1700000000123;
  return r;
}

// Builds the whole table anew on each call. A new record kind needs a row here, a line in
// freshLike and a higher count in the test that walks the table; that test also demands that the
// event ids differ.
std::vector<KindCase> kindCases() {
  std::vector<KindCase> cases;
  // A fresh session sends its integers as -1, while its strings, being empty, stay off. The signal
  // strength is missing from the initial list because it depends on the network type, and -1 is
  // not a type that sends it.
  cases.push_back({"Session", 164,
                   [] {
                     auto r = filledBase<PyxSessionRecord>(164);
                     r->elapse = 5;
                     r->appId = "app";
                     r->clientType = 39;
                     r->appType = 2;
                     r->ver = "2.2.2";
                     r->buildno = 409756;
                     r->os = 6;
                     r->proxyType = 1;
                     r->localIp = "10.0.0.1";
                     r->ssid = "wifi";
                     r->bssid = "aa:bb";
                     // Network type 2 makes the record send ssid and bssid and hold back rssi.
                     // With another value here the written and left-out lists below would no
                     // longer fit.
                     r->net1 = 2;
                     r->netSubType = 4;
                     // Set although it is listed as left out: this shows that the network type
                     // suppresses it, not a missing value.
                     r->rssi = -40;
                     r->did = "device";
                     r->token = "token";
                     r->installId = "install";
                     r->version = 9;
                     r->subVersion = 3;
                     return r;
                   },
                   {"index", "elapse", "appId", "clientType", "appType", "ver", "buildno", "os",
                    "proxyType", "localIp", "ssid", "bssid", "net1", "netSubType", "did", "token",
                    "installId", "version", "subVersion"},
                   {"rssi", "wanIp", "lsid", "fsid", "deviceid", "contextid", "sessionsequence",
                    "connectionsequence"},
                   "userId",
                   {"index", "elapse", "clientType", "appType", "buildno", "os", "proxyType",
                    "net1", "netSubType", "version", "subVersion"}});
  // Has no initial list: a fresh record of this kind sends nothing but lts, so its integers,
  // unlike the session's, do not show until they are set. It has no index either.
  cases.push_back({"ApEvent", 165,
                   [] {
                     auto r = filledBase<PyxApEventRecord>(165);
                     r->elapse = 5;
                     r->apAddr = "1.2.3.4";
                     r->linkServerList = "a,b,";
                     r->localWanIp = "5.6.7.8";
                     r->errCode = 1;
                     r->serverErrCode = 2;
                     r->opId = 3;
                     r->flag = 4;
                     r->area = "area";
                     r->isp = "isp";
                     r->responseTime = 6;
                     r->apLinkType = "udp";
                     r->version = 9;
                     r->subVersion = 3;
                     return r;
                   },
                   {"elapse", "apAddr", "linkServerList", "localWanIp", "errCode",
                    "serverErrCode", "opId", "flag", "area", "isp", "responseTime", "apLinkType",
                    "version", "subVersion"},
                   {"envId", "connectionsequence", "resultcount", "validresultcount",
                    "newvalidresultcount"}});
  // Of its integers only elapse shows in a fresh record; linkenv, ec, sc and the rest appear once
  // they are set.
  cases.push_back({"Link", 166,
                   [] {
                     auto r = filledBase<PyxLinkRecord>(166);
                     r->elapse = 5;
                     r->linkenv = 1;
                     r->ec = 2;
                     r->sc = 3;
                     r->destServerIp = "d";
                     r->ackedServerIp = "a";
                     r->responseTime = 4;
                     r->version = 9;
                     r->subVersion = 3;
                     return r;
                   },
                   {"elapse", "linkenv", "ec", "sc", "destServerIp", "ackedServerIp",
                    "responseTime", "version", "subVersion"},
                   {"connectionsequence", "linktype", "linkflag"},
                   "userId",
                   {"elapse"}});
  // Leaves out linkenv, which the Link record sends, so the two lists cannot be shared.
  cases.push_back({"Logout", 167,
                   [] {
                     auto r = filledBase<PyxLogoutRecord>(167);
                     r->elapse = 5;
                     r->version = 9;
                     r->subVersion = 3;
                     return r;
                   },
                   {"elapse", "version", "subVersion"},
                   {"connectionsequence", "linktype", "linkflag", "linkenv"},
                   "userId",
                   {"elapse"}});
  // Carries an index, which is present even in a fresh record. Here elapse is not among the
  // initial fields, unlike in Link and Logout.
  cases.push_back({"KickedOff", 170,
                   [] {
                     auto r = filledBase<PyxKickedOffRecord>(170);
                     r->elapse = 5;
                     r->linkId = 1;
                     r->serverCode = 2;
                     r->server = "s";
                     return r;
                   },
                   {"index", "elapse", "linkId", "serverCode", "server"},
                   {"code"},
                   "userId",
                   {"index"}});
  // The empty left-out list means only that no further name is singled out; the comparison of the
  // whole field set still catches an unexpected one.
  cases.push_back({"ChnJoin", 172,
                   [] {
                     auto r = filledBase<PyxChnJoinRecord>(172);
                     r->elapse = 5;
                     r->cname = "c";
                     r->errCode = 1;
                     r->seq = 2;
                     r->joinFlag = 3;
                     return r;
                   },
                   {"index", "elapse", "cname", "errCode", "seq", "joinFlag"},
                   {},
                   "userId",
                   {"index"}});
  // Differs from ChnJoin by sending serverErrCode and having no joinFlag.
  cases.push_back({"ChnJoinRes", 173,
                   [] {
                     auto r = filledBase<PyxChnJoinResRecord>(173);
                     r->elapse = 5;
                     r->cname = "c";
                     r->errCode = 1;
                     r->serverErrCode = 2;
                     r->seq = 3;
                     return r;
                   },
                   {"index", "elapse", "cname", "errCode", "serverErrCode", "seq"},
                   {},
                   "userId",
                   {"index"}});
  cases.push_back({"ChnLeave", 174,
                   [] {
                     auto r = filledBase<PyxChnLeaveRecord>(174);
                     r->elapse = 5;
                     r->cname = "c";
                     r->errCode = 1;
                     return r;
                   },
                   {"index", "elapse", "cname", "errCode"},
                   {},
                   "userId",
                   {"index"}});
  // This kind has an index, while the RenewTokenRes kind near the end of the table has none.
  cases.push_back({"RenewToken", 181,
                   [] {
                     auto r = filledBase<PyxRenewTokenRecord>(181);
                     r->elapse = 5;
                     r->token = "t";
                     r->cname = "c";
                     return r;
                   },
                   {"index", "elapse", "token", "cname"},
                   {},
                   "userId",
                   {"index"}});
  // Leaves out flag, which the ApEvent record does send, although both carry apAddr and opId.
  cases.push_back({"ApRequest", 188,
                   [] {
                     auto r = filledBase<PyxApRequestRecord>(188);
                     r->elapse = 5;
                     r->apAddr = "ap";
                     r->opId = 7;
                     r->version = 9;
                     r->subVersion = 3;
                     return r;
                   },
                   {"elapse", "apAddr", "opId", "version", "subVersion"},
                   {"envId", "flag", "connectionsequence", "pyxapflag"}});
  // Here linkenv is among the fields never sent, while the login request after it writes that
  // field.
  cases.push_back({"LinkTcpEvent", 189,
                   [] {
                     auto r = filledBase<PyxLinkTcpEventRecord>(189);
                     r->elapse = 5;
                     r->destServerIp = "d";
                     r->action = "create";
                     r->code = 1;
                     r->responseTime = 2;
                     r->version = 9;
                     r->subVersion = 3;
                     return r;
                   },
                   {"elapse", "destServerIp", "action", "code", "responseTime", "version",
                    "subVersion"},
                   {"connectionsequence", "linktype", "linkflag", "linkenv"}});
  cases.push_back({"LinkLoginRequest", 190,
                   [] {
                     auto r = filledBase<PyxLinkLoginRequestRecord>(190);
                     r->elapse = 5;
                     r->linkenv = 1;
                     r->destServerIp = "d";
                     r->linkId = 2;
                     r->version = 9;
                     r->subVersion = 3;
                     return r;
                   },
                   {"elapse", "linkenv", "destServerIp", "linkId", "version", "subVersion"},
                   {"connectionsequence", "linktype", "linkflag", "registraraddress"}});
  // Besides the user id, only the states, the reason, the reconnect id, the elapsed time and the
  // versions go out; the step, error and network change fields of the message stay unset.
  cases.push_back({"ConnectionStateChange", 191,
                   [] {
                     auto r = filledBase<PyxConnectionStateChangeRecord>(191);
                     r->elapse = 5;
                     r->oldState = 1;
                     r->newState = 2;
                     r->reason = 3;
                     r->reconnId = 4;
                     r->version = 9;
                     r->subVersion = 3;
                     return r;
                   },
                   {"elapse", "oldState", "newState", "reason", "reconnId", "version",
                    "subVersion"},
                   {"lastdonestep", "failedstep", "errorcode", "servererrorcode",
                    "networkchangesequence", "networkchangeelapse", "statechangeelapse"}});
  // The user id field is spelled in lower case in this message, so the row names it. Nothing shows
  // in a fresh record but lts.
  cases.push_back({"PyxSdkMessageCount", 510,
                   [] {
                     auto r = filledBase<PyxSdkMessageCountRecord>(510);
                     r->vid = 1;
                     r->messagecategory = 2;
                     r->reportsequence = 3;
                     r->sentcount = 4;
                     r->receivedcount = 5;
                     // Each bin gets a value of its own that is not zero, so each of the bin
                     // fields has to appear in the decoded text.
                     for (int i = 0; i < PyxSdkMessageCountRecord::kBins; ++i) {
                       r->peerAckBins[i] = 100 + i;
                       r->noRecipientAckBins[i] = 200 + i;
                     }
                     r->acktimeoutcount = 6;
                     r->successcount = 7;
                     r->unknowerrorcount = 8;
                     r->timeoutcount = 9;
                     r->receiverofflinecount = 10;
                     r->servercachedcount = 11;
                     r->toooftencount = 12;
                     r->invalidmessagecount = 13;
                     return r;
                   },
                   [] {
                     // The names are put together by a lambda that is called on the spot, because
                     // the bins add two fields for each of 19 labels, 38 on top of the 13 listed
                     // here.
                     std::set<std::string> f = {"vid",
                                                "messagecategory",
                                                "reportsequence",
                                                "sentcount",
                                                "receivedcount",
                                                "acktimeoutcount",
                                                "successcount",
                                                "unknowerrorcount",
                                                "timeoutcount",
                                                "receiverofflinecount",
                                                "servercachedcount",
                                                "toooftencount",
                                                "invalidmessagecount"};
                     // The labels must stay in step with the number of bins in the record: a bin
                     // more or less changes the fields sent and fails the comparison. They give
                     // names such as peerack10mscount and norecipientackslowcount.
                     for (const char* b : {"10ms", "25ms", "50ms", "75ms", "100ms", "150ms",
                                           "200ms", "250ms", "300ms", "400ms", "500ms", "600ms",
                                           "800ms", "1000ms", "2000ms", "3000ms", "5000ms",
                                           "7000ms", "slow"}) {
                       f.insert(std::string("peerack") + b + "count");
                       f.insert(std::string("norecipientack") + b + "count");
                     }
                     return f;
                   }(),
                   {"apimajorversion", "apiminorversion", "os"},
                   "userid"});
  // Event kinds of this group use the lower-case user field and carry an index, the only field
  // besides lts that a fresh one sends.
  cases.push_back({"SyncSubscribeEvent", 9651,
                   [] {
                     auto r = filledBase<PyxSyncSubscribeEventRecord>(9651);
                     r->ip = "ip";
                     r->vid = 1;
                     r->target = "t";
                     r->sdktype = 2;
                     r->flags = 3;
                     r->code = 4;
                     r->seq = 5;
                     r->requestts = 6;
                     r->replyts = 7;
                     r->subtarget = "st";
                     r->usersid = "us";
                     r->sdkip = "si";
                     r->eventtype = "subscribe";
                     return r;
                   },
                   {"index", "ip", "vid", "target", "sdktype", "flags", "code", "seq",
                    "requestts", "replyts", "subtarget", "usersid", "sdkip", "eventtype"},
                   {},
                   "userid",
                   {"index"}});
  // Sends no sdkip, although the subscribe event before it does.
  cases.push_back({"SyncOperateEvent", 9654,
                   [] {
                     auto r = filledBase<PyxSyncOperateEventRecord>(9654);
                     r->ip = "ip";
                     r->vid = 1;
                     r->requestts = 2;
                     r->replyts = 3;
                     r->target = "t";
                     r->eventtype = "metadataSet";
                     r->revision = 4;
                     r->uuid = "u";
                     r->sdktype = 5;
                     r->flags = 6;
                     r->code = 7;
                     r->seq = 8;
                     r->lock = "l";
                     r->lockrev = 9;
                     r->subtarget = "st";
                     r->usersid = "us";
                     return r;
                   },
                   {"index", "ip", "vid", "requestts", "replyts", "target", "eventtype",
                    "revision", "uuid", "sdktype", "flags", "code", "seq", "lock", "lockrev",
                    "subtarget", "usersid"},
                   {"sdkip"},
                   "userid",
                   {"index"}});
  // Of the lock events this is the one that sends lockrev and ttl. The message's leaseid is never
  // written.
  cases.push_back({"SyncLockAcquireEvent", 9740,
                   [] {
                     auto r = filledBase<PyxSyncLockAcquireEventRecord>(9740);
                     r->vid = 1;
                     r->ip = "ip";
                     r->target = "t";
                     r->lock = "l";
                     r->lockrev = 2;
                     r->uuid = "u";
                     r->flags = 3;
                     r->code = 4;
                     r->eventtype = "e";
                     r->sdktype = 5;
                     r->requestts = 6;
                     r->replyts = 7;
                     r->ttl = 8;
                     r->usersid = "us";
                     r->sdkip = "si";
                     return r;
                   },
                   {"index", "vid", "ip", "target", "lock", "lockrev", "uuid", "flags", "code",
                    "eventtype", "sdktype", "requestts", "replyts", "ttl", "usersid", "sdkip"},
                   {"leaseid"},
                   "userid",
                   {"index"}});
  // Fills the members that the release and disable records have in common. It is generic because
  // it gets two different record types; the pointer is taken by value and handed back, so
  // ownership passes through it.
  auto releaseLike = [](auto r) {
    r->vid = 1;
    r->ip = "ip";
    r->target = "t";
    r->lock = "l";
    r->uuid = "u";
    r->flags = 3;
    r->code = 4;
    r->eventtype = "e";
    r->sdktype = 5;
    r->requestts = 6;
    r->replyts = 7;
    r->usersid = "us";
    r->sdkip = "si";
    return r;
  };
  // Shared by the release and disable rows; a field added to only one of the two records needs a
  // list of its own.
  const std::set<std::string> releaseFields = {
      "index", "vid",     "ip",        "target",  "lock",    "uuid",  "flags",
      "code",  "eventtype", "sdktype", "requestts", "replyts", "usersid", "sdkip"};
  // The capture is by value because the factory is called after this function has returned; a
  // reference to the helper would dangle by then.
  cases.push_back({"SyncLockReleaseEvent", 9741,
                   [=] { return releaseLike(filledBase<PyxSyncLockReleaseEventRecord>(9741)); },
                   releaseFields,
                   {"leaseid"},
                   "userid",
                   {"index"}});
  // Does not use the shared helper: this event has no uuid and no requestts, only replyts.
  cases.push_back({"SyncLockUpdateEvent", 9742,
                   [] {
                     auto r = filledBase<PyxSyncLockUpdateEventRecord>(9742);
                     r->vid = 1;
                     r->ip = "ip";
                     r->target = "t";
                     r->lock = "l";
                     r->flags = 2;
                     r->code = 3;
                     r->eventtype = "EXPIRE";
                     r->sdktype = 4;
                     r->replyts = 5;
                     r->usersid = "us";
                     r->sdkip = "si";
                     return r;
                   },
                   {"index", "vid", "ip", "target", "lock", "flags", "code", "eventtype",
                    "sdktype", "replyts", "usersid", "sdkip"},
                   {},
                   "userid",
                   {"index"}});
  // Same fields as the release event, so what tells the two apart on the wire is the envelope's
  // id, 9764 against 9741.
  cases.push_back({"SyncLockDisableEvent", 9764,
                   [=] { return releaseLike(filledBase<PyxSyncLockDisableEventRecord>(9764)); },
                   releaseFields,
                   {"leaseid"},
                   "userid",
                   {"index"}});
  // The type is the message's name and ends in Event, while the record class does not; protoc is
  // asked for the message name.
  cases.push_back({"ChannelPresenceSnapshotEvent", 10070,
                   [] {
                     auto r = filledBase<PyxChannelPresenceSnapshotRecord>(10070);
                     r->elapse = 5;
                     r->vid = 1;
                     r->channelName = "c";
                     r->channelType = 2;
                     r->reqId = 3;
                     return r;
                   },
                   {"elapse", "vid", "channelName", "channelType", "reqId"},
                   {}});
  cases.push_back({"LoginResult", 10071,
                   [] {
                     auto r = filledBase<PyxLoginResultRecord>(10071);
                     r->vid = 1;
                     r->elapse = 5;
                     r->code = 2;
                     return r;
                   },
                   {"vid", "elapse", "code"},
                   {}});
  // Uses the lower-case user field but has no index, so the spelling does not tell whether a
  // message carries one.
  cases.push_back({"LinkStateChange", 10201,
                   [] {
                     auto r = filledBase<PyxLinkStateChangeRecord>(10201);
                     r->elapse = 5;
                     r->vid = 1;
                     r->currentState = 2;
                     r->previousState = 3;
                     r->serviceType = 4;
                     r->operation = 6;
                     r->reason = 7;
                     r->streamChannelName = "sc";
                     return r;
                   },
                   {"elapse", "vid", "currentState", "previousState", "serviceType", "operation",
                    "reason", "streamChannelName"},
                   {},
                   "userid"});
  // Sends two separate error codes, apErrCode and regErrCode, neither of which shows in a fresh
  // record.
  cases.push_back({"RenewTokenRes", 10204,
                   [] {
                     auto r = filledBase<PyxRenewTokenResRecord>(10204);
                     r->elapse = 5;
                     r->vid = 1;
                     r->token = "t";
                     r->cname = "c";
                     r->apErrCode = 2;
                     r->regErrCode = 3;
                     return r;
                   },
                   {"elapse", "vid", "token", "cname", "apErrCode", "regErrCode"},
                   {}});
  return cases;
}

// A record of the same kind as `filled`, fresh from its constructor (event
// id set, as the reporter does, nothing else).
std::unique_ptr<PyxReportRecord> freshLike(const KindCase& c) {
  // The filled record serves only to find out the concrete type; its values are thrown away with
  // it.
  auto r = c.filled();
  // Rebuild through the dynamic type: each case's factory starts from a
  // default record, so a fresh one is the factory's base without the fills.
#define ZP_FRESH(T)                                     \
  if (dynamic_cast<T*>(r.get())) {                      \
    auto f = std::make_unique<T>();                     \
    f->eventId = T::kEventId;                           \
    return f;                                           \
  }
  // The first matching line returns. A dynamic_cast also matches a base class, so a kind derived
  // from another one listed here would have to stand before it. A kind without a line ends in
  // nullptr, which the fresh test rejects.
  ZP_FRESH(PyxSessionRecord)
  ZP_FRESH(PyxApEventRecord)
  ZP_FRESH(PyxLinkRecord)
  ZP_FRESH(PyxLogoutRecord)
  ZP_FRESH(PyxKickedOffRecord)
  ZP_FRESH(PyxChnJoinRecord)
  ZP_FRESH(PyxChnJoinResRecord)
  ZP_FRESH(PyxChnLeaveRecord)
  ZP_FRESH(PyxRenewTokenRecord)
  ZP_FRESH(PyxApRequestRecord)
  ZP_FRESH(PyxLinkTcpEventRecord)
  ZP_FRESH(PyxLinkLoginRequestRecord)
  ZP_FRESH(PyxConnectionStateChangeRecord)
  ZP_FRESH(PyxSdkMessageCountRecord)
  ZP_FRESH(PyxSyncSubscribeEventRecord)
  ZP_FRESH(PyxSyncOperateEventRecord)
  ZP_FRESH(PyxSyncLockAcquireEventRecord)
  ZP_FRESH(PyxSyncLockReleaseEventRecord)
  ZP_FRESH(PyxSyncLockUpdateEventRecord)
  ZP_FRESH(PyxSyncLockDisableEventRecord)
  ZP_FRESH(PyxChannelPresenceSnapshotRecord)
  ZP_FRESH(PyxLoginResultRecord)
  ZP_FRESH(PyxLinkStateChangeRecord)
  ZP_FRESH(PyxRenewTokenResRecord)
#undef ZP_FRESH
  return nullptr;
}

// Shares one protoc peer per test. The skip in SetUp keeps the test body from running, so it
// applies to every test of this fixture, even one that does not decode through protoc.
class PyxReportRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::ProtoPeer::available()) GTEST_SKIP() << "protoc not installed";
  }
  fakes::ProtoPeer peer_;
};

TEST_F(PyxReportRecords, EveryKindWritesItsFieldsAndLeavesTheOthersOut) {
  const std::vector<KindCase> cases = kindCases();
  // Fails when a row is added or lost, as a reminder to look at the count here and at the ids
  // below.
  ASSERT_EQ(cases.size(), 24u);
  std::set<int32_t> ids;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.type);
    ids.insert(c.eventId);
    const std::unique_ptr<PyxReportRecord> record = c.filled();
    const std::optional<Decoded> d = decode(peer_, c.type, *record);
    // Ends the whole test at the first kind that cannot be decoded, so the kinds after it are not
    // checked in that run.
    ASSERT_TRUE(d) << peer_.lastError();
    EXPECT_EQ(d->envelopeId, c.eventId);
    std::set<std::string> expected = headerAnd(c.written);
    expected.insert(c.userField);
    // Compares the whole set, so a field that is missing and a field too many both fail.
    EXPECT_EQ(d->fields, expected) << d->text;
    // Names the unwanted field directly, and also catches a row that lists the same name as both
    // written and left out.
    for (const std::string& name : c.leftOut) EXPECT_EQ(d->fields.count(name), 0u) << name;
    EXPECT_NE(d->text.find("sid: \"sid-1\""), std::string::npos) << d->text;
    EXPECT_NE(d->text.find("lts: 1700000000123"), std::string::npos) << d->text;
    if (c.written.count("index")) {
      // The index is a nested message whose index1 repeats the user id. The check depends on
      // protoc's layout with two spaces of indentation.
      EXPECT_NE(d->text.find("index {\n  index1: \"user-1\"\n}"), std::string::npos) << d->text;
    }
  }
  // A set drops duplicates, so 24 entries mean that no two kinds share an event id.
  EXPECT_EQ(ids.size(), 24u);
}

// Guards the values a record sends when the caller sets nothing: a changed default would turn an
// unset field into one that looks measured.
TEST_F(PyxReportRecords, FreshRecordsCarryTheirInitialValues) {
  for (const KindCase& c : kindCases()) {
    SCOPED_TRACE(c.type);
    const std::unique_ptr<PyxReportRecord> fresh = freshLike(c);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->reportLevel, 0);
    // The -1 means not yet stamped, and it is sent, which is why lts is expected below in each
    // fresh record.
    EXPECT_EQ(fresh->lts, -1);
    EXPECT_TRUE(fresh->sid.empty());
    EXPECT_TRUE(fresh->userId.empty());
    const std::optional<Decoded> d = decode(peer_, c.type, *fresh);
    ASSERT_TRUE(d) << peer_.lastError();
    // Neither sid nor the user id field is added, since both strings are empty and stay off the
    // wire.
    std::set<std::string> expected = c.initial;
    expected.insert("lts");
    EXPECT_EQ(d->fields, expected) << d->text;
    // Every integer that shows holds -1; the index is empty.
    std::istringstream in(d->text);
    std::string line;
    while (std::getline(in, line)) {
      // The index of a fresh record has no content, so it takes just an opening line and a closing
      // brace; both are skipped because they hold no value.
      if (line.rfind("index", 0) == 0 || line == "}") continue;
      EXPECT_NE(line.find(": -1"), std::string::npos) << line;
    }
  }
}

TEST_F(PyxReportRecords, SessionSendsWifiOrSignalByNetworkType) {
  struct Case {
    int32_t net1;
    bool wifi;
    bool rssi;
  };
  // Type 2 sends the wifi names, types 3, 4 and 6 send the signal strength, and types 1 and 7 send
  // neither. No type sends both.
  for (const Case c : {Case{2, true, false}, Case{4, false, true}, Case{3, false, true},
                       Case{6, false, true}, Case{1, false, false}, Case{7, false, false}}) {
    SCOPED_TRACE(c.net1);
    PyxSessionRecord r;
    r.eventId = PyxSessionRecord::kEventId;
    r.net1 = c.net1;
    // All three values are set in each case, so the network type alone decides what appears.
    r.ssid = "wifi";
    r.bssid = "aa:bb";
    r.rssi = -40;
    const std::optional<Decoded> d = decode(peer_, "Session", r);
    ASSERT_TRUE(d) << peer_.lastError();
    EXPECT_EQ(d->fields.count("ssid"), c.wifi ? 1u : 0u);
    EXPECT_EQ(d->fields.count("bssid"), c.wifi ? 1u : 0u);
    EXPECT_EQ(d->fields.count("rssi"), c.rssi ? 1u : 0u);
  }
}

TEST_F(PyxReportRecords, EmptyStringsStayOffTheWireButTheIndexStays) {
  PyxApEventRecord ap;
  // The record is used as built apart from its id, so its address string is still empty for the
  // first decode.
  ap.eventId = PyxApEventRecord::kEventId;
  std::optional<Decoded> d = decode(peer_, "ApEvent", ap);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fields.count("localWanIp"), 0u);
  // The same record is packed a second time with the string set, which shows that its absence
  // before came from being empty.
  ap.localWanIp = "203.0.113.9";
  d = decode(peer_, "ApEvent", ap);
  ASSERT_TRUE(d);
  EXPECT_NE(d->text.find("localWanIp: \"203.0.113.9\""), std::string::npos) << d->text;

  PyxChnJoinRecord join;
  join.eventId = PyxChnJoinRecord::kEventId;
  join.cname = "c";
  d = decode(peer_, "ChnJoin", join);
  ASSERT_TRUE(d);
  // An empty user id drops the plain field, but the index built from it is still sent as an empty
  // message, so a reader can count on the index being there.
  EXPECT_EQ(d->fields.count("userId"), 0u);
  EXPECT_NE(d->text.find("index {\n}"), std::string::npos) << d->text;
}

TEST_F(PyxReportRecords, OddStringsPackWithoutHarm) {
  // Long, non-UTF-8 and NUL-holding strings: packed as bytes up to the
  // first NUL; the envelope still opens.
  PyxChnJoinRecord r;
  r.eventId = PyxChnJoinRecord::kEventId;
  // Far longer than the 127 bytes whose length fits in one byte of the protobuf encoding, so the
  // length takes two bytes.
  r.cname = std::string(4096, 'x');
  r.userId = std::string("\xff\xfe\x80", 3);
  // The explicit length of 5 keeps the NUL and what follows it in the string; built from the
  // literal alone it would end at "ab" and test nothing.
  r.sid = std::string("ab\0cd", 5);
  const std::string body = r.serialize();
  // The packed bytes are examined directly from here on, without protoc.
  const std::optional<ReportEnvelope> envelope = unpackEnvelope(body);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->id, PyxChnJoinRecord::kEventId);
  EXPECT_GT(body.size(), 4096u);
  EXPECT_NE(envelope->msg.find(std::string(4096, 'x')), std::string::npos);
  // Only the sid holds these letters, so finding none shows that packing stopped at the NUL.
  EXPECT_EQ(envelope->msg.find("cd"), std::string::npos);
}

}  // namespace harness_pyx_report_records
}  // namespace zorva::report::pyx
