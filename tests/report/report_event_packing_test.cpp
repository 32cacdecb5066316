// Every engine event class packed into its report body: the fields each one
// writes and leaves out, read back by an independent protocol-buffer peer,
// and the special values and nested messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ap/ap_report_events.h"
#include "commons/proto/vosdk.pb-c.h"
#include "fakes/proto_peer.h"
#include "fakes/recording_event_reporter.h"
#include "report/events/report_event_packing.h"
#include "report/report_envelope.h"
#include "report/report_event_pack.h"
#include "rtc/events/report_events.h"
#include "service/service_report_event.h"

namespace zorva::report {
namespace {

// Each header member gets a non-zero value, because a proto3 scalar at zero is left off the wire
// and could not be told from one the packer skipped. The values also differ from each other, so a
// value in the wrong field shows: 9001 can only have come from `peer`.
void fillBase(ReportEvent& e, int32_t id) {
  e.id = id;
  e.sid = "sess-1";
  e.cname = "chan-1";
  e.ip = "10.0.0.9";
  e.vid = 77;
  e.cid = 4242;
  e.uid = 123;
  e.lts = 1765000000123;
  e.elapse = 87;
  e.peer = 9001;
  e.space_id = 5;
}

// Builds an event under its class's own id and returns it through the base type, so that classes
// with different members fit in one table. E needs a default constructor, `kId` and
// `setEveryFieldForTest`.
template <class E>
std::unique_ptr<ReportEvent> filled() {
  auto e = std::make_unique<E>();
  fillBase(*e, E::kId);
  e->setEveryFieldForTest(11);
  return e;
}

// One class: how to make it with every member set, and the Part's columns:
// the header members written beyond the common ones, and the fields left
// at their defaults.
struct PackCase {
  // One name serves three lookups: it must equal the event's `eventName()`, find the pack row, and
  // name the message in the proto package.
  const char* message;
  std::function<std::unique_ptr<ReportEvent>()> make;
  // The test consults this set for `vid`, `peer`, `success` and `peeruid`, which count as left out
  // unless listed here. Other visited fields that the message declares count as written unless
  // `notWritten` names them. Case does not matter, as both sets are lowered before use.
  std::set<std::string> also;
  std::set<std::string> notWritten;
};

// A new event class needs an entry here, a pack row, and a higher count in the test that walks
// this table. The order of the entries has no effect.
std::vector<PackCase> packCases() {
  using S = std::set<std::string>;
  // Two ways to send the other side's id: some messages carry it in a field called `peer`, others
  // in one called `peeruid`.
  const S peer = {"peer"};
  const S peeruid = {"peeruid"};
  const S relay = {"vid", "uid"};
  return {
      {"UserAnalytics", filled<UserAnalytics>, {}, {}},
      {"Session", filled<Session>, {}, {"net2", "localIp", "ssid", "bssid", "cheVer", "appCategory", "configElapsed", "udid"}},
      {"Quit", filled<Quit>, {}, {}},
      {"Vocs", filled<Vocs>, {"success"}, {"ssid", "bssid"}},
      {"Vos", filled<Vos>, {"success"}, {"vosList"}},
      {"FirstAudioPacketSent", filled<FirstAudioPacketSent>, {}, {}},
      {"FirstAudioPacketReceived", filled<FirstAudioPacketReceived>, peer, {}},
      {"AudioSendingStopped", filled<AudioSendingStopped>, {}, {}},
      {"AudioDisabled", filled<AudioDisabled>, {}, {}},
      {"AudioEnabled", filled<AudioEnabled>, {}, {}},
      {"PeerOnlineStatus", filled<PeerOnlineStatus>, peer, {}},
      {"PeerOfflineStatus", filled<PeerOfflineStatus>, peer, {}},
      {"AudioMutePeerStatus", filled<AudioMutePeerStatus>, peer, {}},
      {"VideoMutePeerStatus", filled<VideoMutePeerStatus>, peer, {}},
      {"AudioMuteAllStatus", filled<AudioMuteAllStatus>, {}, {}},
      {"VideoMuteAllStatus", filled<VideoMuteAllStatus>, {}, {}},
      {"RenewToken", filled<RenewToken>, {}, {}},
      {"RenewTokenRes", filled<RenewTokenRes>, {}, {}},
      {"Rating", filled<Rating>, {}, {}},
      {"VideoBandwidthAggressiveLevel", filled<VideoBandwidthAggressiveLevel>, {}, {}},
      {"AppSetMinPlayoutDelay", filled<AppSetMinPlayoutDelay>, {}, {}},
      {"AppSetVideoStartBitRate", filled<AppSetVideoStartBitRate>, {}, {}},
      {"SendVideoPaced", filled<SendVideoPaced>, {}, {}},
      {"ABTest", filled<ABTest>, {}, {}},
      {"NetworkInformation", filled<NetworkInformation>, {}, {"localIp", "ssid", "bssid"}},
      {"DnsParserInfo", filled<ap::DnsParserInfo>, {"success", "peer"}, {}},
      {"ConnectionStateChange", filled<ConnectionStateChange>, {}, {}},
      {"SwitchVideoStream", filled<SwitchVideoStream>, peer, {}},
      {"PPrivilegeWillExpire", filled<PPrivilegeWillExpire>, {}, {}},
      {"DeviceStateChange", filled<DeviceStateChange>, {}, {}},
      {"MaxVideoPayloadSet", filled<MaxVideoPayloadSet>, {}, {}},
      {"FirstDataPacketSent", filled<FirstDataPacketSent>, {}, {}},
      {"FirstDataPacketReceived", filled<FirstDataPacketReceived>, peer, {}},
      {"Error", filled<Error>, {}, {}},
      {"DefaultPeerStatus", filled<DefaultPeerStatus>, {}, {}},
      {"APEvent", filled<APEvent>, {"success"}, {"ssid", "bssid", "localWanIp", "ispName", "minorIsp", "apClientVersion", "apServerType"}},
      {"ReportStats", filled<ReportStats>, {}, {}},
      {"RemoteFallbackStatus", filled<RemoteFallbackStatus>, peer, {}},
      {"APWorkerEvent", filled<APWorkerEvent>, {"success"}, {}},
      {"FirstJoinVosSuccess", filled<FirstJoinVosSuccess>, {}, {"isStoreParamsSuccess", "storeParamsElapsed"}},
      {"SubscribeAudioStateChanged", filled<SubscribeAudioStateChanged>, peeruid, {}},
      {"PublishAudioStateChanged", filled<PublishAudioStateChanged>, peeruid, {}},
      {"CrashEvent", filled<CrashEvent>, {}, {"lstChannelMode", "lstChannelProfile", "lstClientType", "installid"}},
      {"XLAPeerFirstAudioFrame", filled<XLAPeerFirstAudioFrame>, peeruid, {}},
      {"XLAPeerFirstVideoFrame", filled<XLAPeerFirstVideoFrame>, peeruid, {}},
      {"XlaPublishAudioTimeout", filled<XlaPublishAudioTimeout>, {}, {}},
      {"XlaPublishVideoTimeout", filled<XlaPublishVideoTimeout>, {}, {}},
      {"XlaFirstAudioFrameTimeout", filled<XlaFirstAudioFrameTimeout>, peeruid, {}},
      {"XlaFirstVideoFrameTimeout", filled<XlaFirstVideoFrameTimeout>, peeruid, {}},
      {"XlaJoinChannelTimeout", filled<XlaJoinChannelTimeout>, {}, {}},
      {"TransportProxyChanged", filled<TransportProxyChanged>, {}, {}},
      {"SDKInBackground", filled<SDKInBackground>, {}, {}},
      {"Service", filled<Service>, {}, {}},
      {"ConfigProfile", filled<ConfigProfile>, {}, {}},
      {"VideoSidStreamQoeScore", filled<VideoSidStreamQoeScore>, peeruid, {}},
      {"VideoUidQoeScore", filled<VideoUidQoeScore>, {}, {}},
      {"DeviceLevel", filled<DeviceLevel>, {}, {"elapse"}},
      {"CmrStartChannelRelayRequest", filled<CmrStartChannelRelayRequest>, relay, {}},
      {"CmrStartChannelRelayResponse", filled<CmrStartChannelRelayResponse>, relay, {}},
      {"CmrUpdateChannelRelayRequest", filled<CmrUpdateChannelRelayRequest>, relay, {}},
      {"CmrUpdateChannelRelayResponse", filled<CmrUpdateChannelRelayResponse>, relay, {}},
      {"CmrStopChannelRelayRequest", filled<CmrStopChannelRelayRequest>, relay, {}},
      {"CmrStopChannelRelayResponse", filled<CmrStopChannelRelayResponse>, relay, {}},
      {"CmrChannelMediaRelayEvent", filled<CmrChannelMediaRelayEvent>, relay, {}},
      {"CmrChannelRelayState", filled<CmrChannelRelayState>, relay, {}},
      {"NetworkInterfacesChange", filled<NetworkInterfacesChange>, {}, {}},
      {"Capabilities", filled<Capabilities>, {}, {"elapse"}},
      {"CaptureMode", filled<CaptureMode>, {}, {"elapse"}},
      {"MultiPath1Metric6s", filled<MultiPath1Metric6s>, {}, {}},
      {"MultiPathState", filled<MultiPathState>, {}, {}},
      {"IpstackResult", filled<IpstackResult>, {}, {}},
      {"AudioUplinkDetailCost", filled<AudioUplinkDetailCost>, {}, {}},
      {"PublishDataChannel", filled<PublishDataChannel>, {}, {}},
      {"UnpublishDataChannel", filled<UnpublishDataChannel>, {}, {}},
      {"AudioDiagState", filled<AudioDiagState>, {}, {}},
      {"HeavyReconnection", filled<HeavyReconnection>, {"vid"}, {}},
      {"MarketplaceExtensionInfo", filled<MarketplaceExtensionInfo>, {}, {}},
      {"VideoCodecVersion", filled<VideoCodecVersion>, {}, {}},
      {"PreloadChannel", filled<ap::PreAllocateReportEvent>, {}, {}},
      {"FallbackOptionsUpdated", filled<FallbackOptionsUpdated>, {}, {}},
  };
}

std::string lower(std::string s) {
  // The cast to unsigned char is required, since std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The top-level field names of protoc's text form, lower case.
std::multiset<std::string> topLevelFields(const std::string& text) {
  // A multiset keeps repeats, as the text form prints one entry per element of a repeated field.
  // Callers can therefore ask for exactly one occurrence as well as for presence.
  std::multiset<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Members of a nested message are indented and its closing brace stands at the start of a
    // line, so skipping both leaves only the outer fields.
    if (line.empty() || line[0] == ' ' || line[0] == '}') continue;
    // The name ends at the first colon, space or brace: "cid: 4242" gives "cid" and "dim {" gives
    // "dim".
    const size_t end = line.find_first_of(": {");
    out.insert(lower(line.substr(0, end)));
  }
  return out;
}

// The message's declared field names, lower case.
std::set<std::string> declaredFields(const std::string& message) {
  std::set<std::string> out;
  const ProtobufCMessageDescriptor* d = engineReportMessage(message);
  // An unknown message yields an empty set, which makes the caller's per-field loop skip every
  // name. The caller has already required a successful pack under that name, so the set is not
  // empty for that reason there.
  if (d == nullptr) return out;
  for (unsigned i = 0; i < d->n_fields; ++i) out.insert(lower(d->fields[i].name));
  return out;
}

std::set<std::string> lowerSet(const std::set<std::string>& in) {
  std::set<std::string> out;
  for (const auto& s : in) out.insert(lower(s));
  return out;
}

TEST(ReportEventPacking, EveryClassWritesItsFieldsAndLeavesOutTheRest) {
  // The decoding needs the protoc program, so without it the test is skipped rather than failed.
  // The tests further down unpack with protobuf-c and run either way.
  if (!fakes::ProtoPeer::available()) GTEST_SKIP() << "protoc not installed";
  fakes::ProtoPeer peer;
  const std::vector<PackCase> cases = packCases();
  ASSERT_EQ(80u, cases.size());
  // The set drops repeated names, so reaching 80 at the end proves that no class is listed twice
  // in the table.
  std::set<std::string> seen;
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.message);
    seen.insert(c.message);
    const std::unique_ptr<ReportEvent> event = c.make();
    ASSERT_STREQ(c.message, event->eventName());
    ASSERT_NE(nullptr, findEventPackRow(c.message)) << "a row per class";

    std::string body;
    ASSERT_TRUE(packEvent(*event, body));
    const auto envelope = unpackEnvelope(body);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(event->id, envelope->id);
    std::string again;
    // Packing the same event again must give identical bytes, which would fail if the first call
    // altered the event or left something behind in a reused message.
    ASSERT_TRUE(packEvent(*event, again));
    EXPECT_EQ(body, again) << "packing changes nothing";

    const std::optional<std::string> text =
        peer.decode(std::string("zorva.pb.vosdk.") + c.message, "vosdk.proto", envelope->msg);
    ASSERT_TRUE(text.has_value()) << peer.lastError();
    // A field appears in the decoded text only if it was on the wire with a value other than its
    // default, which is why the events are filled with non-zero values first.
    const std::multiset<std::string> sent = topLevelFields(*text);
    const std::set<std::string> declared = declaredFields(c.message);
    const std::set<std::string> also = lowerSet(c.also);
    const std::set<std::string> notWritten = lowerSet(c.notWritten);

    ::zorva::testing::RecordingEventReporter recorder;
    // The recorder lists the fields the event itself visits, so the loop below follows the class's
    // members without a second list of them to maintain.
    recorder.Report(event.get());
    ASSERT_EQ(1u, recorder.events.size());
    for (const auto& [name, value] : recorder.events[0].fields) {
      const std::string field = lower(name);
      // The id travels on the envelope, not in the message, and a dotted name belongs to a nested
      // part; neither is a top-level field to look for.
      if (field == "id" || field.find('.') != std::string::npos) continue;
      if (declared.count(field) == 0) continue;
      // Example: for Session, `ssid` is in `notWritten` and must be absent, while `cid` is in
      // neither set and must be present. For `peer` the rule turns round: FirstAudioPacketReceived
      // lists it in `also` and must send it, and RemoteFallbackStatus does too, but Quit must not
      // if it declares the field.
      bool expected = notWritten.count(field) == 0;
      if (field == "vid" || field == "peer" || field == "success" || field == "peeruid") {
        expected = also.count(field) != 0;
      }
      EXPECT_EQ(expected, sent.count(field) != 0) << field;
    }
    // The loop above sees only visited names that the message declares. This pass covers every
    // listed name, including those the loop skipped.
    for (const std::string& field : notWritten) EXPECT_EQ(0u, sent.count(field)) << field;
    // An event may send its header `peer` under the name `peeruid` without visiting a field of
    // that name, so the loop above could miss it. The count must be exactly one.
    if (also.count("peeruid") != 0) {
      EXPECT_EQ(1u, sent.count("peeruid"));
    }
    // Checked in both directions: `vid` must be sent where listed and declared, and must be
    // missing everywhere else.
    EXPECT_EQ(also.count("vid") != 0 && declared.count("vid") != 0, sent.count("vid") != 0);
  }
  EXPECT_EQ(80u, seen.size());
  // Each of the 80 distinct names found its row above, so an equal table size means that no row is
  // left without a class in this test.
  EXPECT_EQ(80u, eventPackRows().size());
}

// The message inside a packed event, unpacked with protobuf-c; the envelope
// id in `id`.
template <class T>
struct Unpacked {
  // Stays null until `unpackEvent` succeeds, and the destructor then frees it, also when an ASSERT
  // leaves the test early. The holder owns the message, so pass it by reference: a copy would free
  // the same message twice.
  T* message = nullptr;
  int32_t id = 0;
  ~Unpacked() {
    if (message != nullptr) protobuf_c_message_free_unpacked(&message->base, nullptr);
  }
};

// Returns void and hands its result back through `out` because the ASSERT macros can only be used
// in void functions. `type` must describe T, since the cast from the generic message is unchecked.
template <class T>
void unpackEvent(const rtc::IEvent& event, const ProtobufCMessageDescriptor& type, Unpacked<T>& out) {
  std::string body;
  ASSERT_TRUE(packEvent(event, body));
  const auto envelope = unpackEnvelope(body);
  ASSERT_TRUE(envelope.has_value());
  out.id = envelope->id;
  out.message = reinterpret_cast<T*>(protobuf_c_message_unpack(
      &type, nullptr, envelope->msg.size(), reinterpret_cast<const uint8_t*>(envelope->msg.data())));
  ASSERT_NE(nullptr, out.message);
}

TEST(ReportEventPacking, VocsListsItsAddressesInOrder) {
  // The second, empty list follows the full one on the same thread, so the two addresses packed
  // before must not reappear.
  for (const std::vector<std::string>& list :
       {std::vector<std::string>{"10.0.0.1", "10.0.0.2"}, std::vector<std::string>{}}) {
    Vocs e;
    fillBase(e, Vocs::kId);
    e.serverIpList = list;
    Unpacked<Zorva__Pb__Vosdk__Vocs> m;
    unpackEvent(e, zorva__pb__vosdk__vocs__descriptor, m);
    ASSERT_EQ(list.size(), m.message->n_serveriplist);
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], m.message->serveriplist[i]);
    // The literal pins the id receivers know this event by; comparing with `Vocs::kId` would let a
    // changed constant pass.
    EXPECT_EQ(5, m.id);
  }
}

TEST(ReportEventPacking, AnEmptyQuitCarriesOnlyItsId) {
  Quit e;
  e.id = Quit::kId;
  // Set to zero explicitly, as a proto3 scalar at zero takes no bytes and the message has to come
  // out empty.
  e.dnsParsedTime = 0;
  std::string body;
  ASSERT_TRUE(packEvent(e, body));
  const auto envelope = unpackEnvelope(body);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(4, envelope->id);
  EXPECT_TRUE(envelope->msg.empty());
}

TEST(ReportEventPacking, CrashEventFixesVersionPlatformAndArchitecture) {
  struct Row {
    int32_t cpuarch;
    int32_t sent;
  };
  // An architecture of -1 is replaced by 6, while a real value such as 3 goes out as it is.
  for (const Row& row : {Row{-1, 6}, Row{3, 3}}) {
    CrashEvent e;
    fillBase(e, CrashEvent::kId);
    e.crash.cpuarch = row.cpuarch;
    e.crash.lstLts = 17;
    e.context.sessionId = "old-session";
    e.context.channelMode = 4;  // not written
    Unpacked<Zorva__Pb__Vosdk__CrashEvent> m;
    unpackEvent(e, zorva__pb__vosdk__crash_event__descriptor, m);
    EXPECT_EQ(row.sent, m.message->cpuarch) << row.cpuarch;
    // The test sets neither the crash version nor the platform, so the 1 and the 6 come from the
    // packing side and not from the event's input here.
    EXPECT_EQ(1, m.message->crashver);
    EXPECT_EQ(6, m.message->os);
    EXPECT_EQ(17, m.message->lstlts);
    EXPECT_STREQ("old-session", m.message->lstsessionid);
    // `channelMode` was set to 4 above, so reading 0 shows that it was left out and not merely
    // unset.
    EXPECT_EQ(0, m.message->lstchannelmode);
  }
}

TEST(ReportEventPacking, RelayEventsSendTheUidAsText) {
  // The three values cover an ordinary uid, zero, and the top bit. The text is that of the signed
  // 64-bit value: 123 gives "123", 0 gives "0" rather than an empty text, and 1 << 63 gives
  // "-9223372036854775808".
  for (const uint64_t uid : {uint64_t{123}, uint64_t{0}, uint64_t{1} << 63}) {
    CmrStartChannelRelayRequest e;
    fillBase(e, CmrStartChannelRelayRequest::kId);
    e.uid = uid;
    Unpacked<Zorva__Pb__Vosdk__CmrStartChannelRelayRequest> m;
    unpackEvent(e, zorva__pb__vosdk__cmr_start_channel_relay_request__descriptor, m);
    EXPECT_EQ(std::to_string(static_cast<int64_t>(uid)), m.message->uid);
    EXPECT_EQ(77, m.message->vid);
  }
}

TEST(ReportEventPacking, IdsTheCreatorChoosesGoOnTheEnvelope) {
  struct Row {
    std::function<std::unique_ptr<ReportEvent>()> make;
    int32_t id;
  };
  // The id is taken from the event object and not looked up by class: AudioDiagState goes out
  // under either of two ids, and two different classes share 132. The name alone selects the
  // message.
  const std::vector<Row> rows = {
      {[] { return std::make_unique<AudioDiagState>(); }, 10001},
      {[] { return std::make_unique<AudioDiagState>(); }, 10118},
      {[] { return std::make_unique<SwitchVideoStream>(); }, 132},
      {[] { return std::make_unique<PPrivilegeWillExpire>(); }, 132},
  };
  for (const Row& row : rows) {
    std::unique_ptr<ReportEvent> e = row.make();
    fillBase(*e, row.id);
    std::string body;
    ASSERT_TRUE(packEvent(*e, body));
    const auto envelope = unpackEnvelope(body);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(row.id, envelope->id) << e->eventName();
  }
}

TEST(ReportEventPacking, PrivilegesAreNestedInEntryOrder) {
  PPrivilegeWillExpire e;
  fillBase(e, PPrivilegeWillExpire::kId);
  // Each entry holds the privilege, the remaining time and the expiry time, in that order; the
  // checks below rely on it.
  e.privilegeExpireInfos = {{1, 30, 1000}, {2, 60, 2000}};
  Unpacked<Zorva__Pb__Vosdk__PPrivilegeWillExpire> m;
  unpackEvent(e, zorva__pb__vosdk__pprivilege_will_expire__descriptor, m);
  ASSERT_EQ(2u, m.message->n_privilegeexpireinfos);
  EXPECT_EQ(1, m.message->privilegeexpireinfos[0]->privilege);
  EXPECT_EQ(30, m.message->privilegeexpireinfos[0]->remainingtime);
  EXPECT_EQ(1000, m.message->privilegeexpireinfos[0]->expirets);
  EXPECT_EQ(2, m.message->privilegeexpireinfos[1]->privilege);
  EXPECT_EQ(2000, m.message->privilegeexpireinfos[1]->expirets);

  // The same event is packed again on the same thread, where the message is reused. The list must
  // shrink to nothing instead of keeping the two entries sent before. A second holder is used
  // because the first still owns its own message.
  e.privilegeExpireInfos.clear();
  Unpacked<Zorva__Pb__Vosdk__PPrivilegeWillExpire> none;
  unpackEvent(e, zorva__pb__vosdk__pprivilege_will_expire__descriptor, none);
  EXPECT_EQ(0u, none.message->n_privilegeexpireinfos);
}

TEST(ReportEventPacking, UplinkCostNestsItsItemsAndDimension) {
  AudioUplinkDetailCost e;
  fillBase(e, AudioUplinkDetailCost::kId);
  e.setEveryFieldForTest(1);
  Unpacked<Zorva__Pb__Vosdk__AudioUplinkDetailCost> m;
  unpackEvent(e, zorva__pb__vosdk__audio_uplink_detail_cost__descriptor, m);
  // The two arrays run in parallel: index i must name the same stage in both, so a stage added to
  // one needs its partner at the same place in the other, and the loop bound of 8 has to follow.
  const Zorva__Pb__Vosdk__Item* items[] = {
      m.message->dataready2formatframe, m.message->formatframe2encoderqueue,
      m.message->encoderqueue2preencoder, m.message->preencoder2encoder,
      m.message->encoder2sendqueue, m.message->sendqueue2readysend,
      m.message->readysend2vossend, m.message->dataready2vossend};
  const int32_t values[] = {e.dataReady2formatFrame, e.formatFrame2encoderQueue,
                            e.encoderQueue2preEncoder, e.preEncoder2encoder,
                            e.encoder2sendQueue, e.sendQueue2readySend,
                            e.readySend2vosSend, e.dataReady2vosSend};
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_NE(nullptr, items[i]) << i;
    EXPECT_EQ(values[i], items[i]->value) << i;
    // Only the value is carried over from the event; the time offset of each item stays at zero.
    EXPECT_EQ(0, items[i]->tsdelta) << i;
  }
  ASSERT_NE(nullptr, m.message->dimdelay);
  // The nested dimension repeats header members of the event, so they must match what `fillBase`
  // set, even though `setEveryFieldForTest` ran after it.
  EXPECT_STREQ("sess-1", m.message->dimdelay->sid);
  EXPECT_EQ(77, m.message->dimdelay->vid);
}

TEST(ReportEventPacking, MultiPathMetricsNestTheirDimension) {
  MultiPath1Metric6s e;
  fillBase(e, MultiPath1Metric6s::kId);
  e.installid = "inst";
  e.localip = "192.168.1.2";
  e.pubip = "203.0.113.4";
  e.ver = "4.1";
  e.net = 2;
  e.minRTT = 33;
  Unpacked<Zorva__Pb__Vosdk__MultiPath1Metric6s> m;
  unpackEvent(e, zorva__pb__vosdk__multi_path1_metric6s__descriptor, m);
  ASSERT_NE(nullptr, m.message->dim);
  // The dimension draws on two sources: install id, addresses, version and net come from the
  // event's own members, while `sid` and `vid` come from the header.
  EXPECT_STREQ("inst", m.message->dim->installid);
  EXPECT_STREQ("192.168.1.2", m.message->dim->localip);
  EXPECT_STREQ("203.0.113.4", m.message->dim->pubip);
  EXPECT_STREQ("4.1", m.message->dim->ver);
  EXPECT_STREQ("sess-1", m.message->dim->sid);
  EXPECT_EQ(77, m.message->dim->vid);
  EXPECT_EQ(2, m.message->dim->net);
  ASSERT_NE(nullptr, m.message->minrtt);
  EXPECT_EQ(33, m.message->minrtt->value);
  EXPECT_EQ(0, m.message->minrtt->tsdelta);
  // Every item is linked, a member left at 0 as an empty item.
  ASSERT_NE(nullptr, m.message->uplinkloss);
  // An absent nested message unpacks as a null pointer. This item is present with value 0, so a
  // reader can tell "sent as zero" from "not sent".
  EXPECT_EQ(0, m.message->uplinkloss->value);
}

// The packer reuses one message per type and thread: an event after one
// that set every field, nested parts and lists included, packs exactly as
// it does on a thread that never packed its type.
TEST(ReportEventPacking, AnEventPacksTheSameAfterAFullerOneOfItsType) {
  // Both events are taken by value, so each call fills its own copies. The full one must be packed
  // before the sparse one on this thread, as that is what would leave old fields behind.
  const auto check = [](auto full, auto sparse) {
    full.setEveryFieldForTest(3);
    fillBase(full, full.kId);
    fillBase(sparse, sparse.kId);
    std::string fresh;
    // A new thread starts with a packer of its own, so this result cannot contain leftovers. The
    // join comes first, so that `fresh` is complete before it is compared.
    std::thread([&] { ASSERT_TRUE(packEvent(sparse, fresh)); }).join();
    std::string before;
    std::string after;
    ASSERT_TRUE(packEvent(full, before));
    ASSERT_TRUE(packEvent(sparse, after));
    // Guards the test itself: if both events packed to the same bytes, the equality below would
    // prove nothing about leftovers.
    EXPECT_NE(before, after) << full.eventName();
    EXPECT_EQ(after, fresh) << full.eventName();
  };
  // The four types differ in what could be left behind: a list of texts, a list of nested
  // messages, and nested items together with a dimension.
  check(Vocs(), Vocs());
  check(PPrivilegeWillExpire(), PPrivilegeWillExpire());
  check(AudioUplinkDetailCost(), AudioUplinkDetailCost());
  check(MultiPath1Metric6s(), MultiPath1Metric6s());
}

// A Vocs whose visit names its fields from one reused buffer, in an order
// the test picks: the same name address carries a different name each time.
class ReorderedVocs final : public rtc::IEvent {
 public:
  explicit ReorderedVocs(std::vector<std::pair<std::string, int64_t>> fields)
      : fields_(std::move(fields)) {}
  int32_t eventId() const override { return Vocs::kId; }
  const char* eventName() const override { return "Vocs"; }
  void visitFields(rtc::IEventFieldVisitor& visitor) const override {
    for (const auto& [name, value] : fields_) {
      // Overwrites the name at the same address for every field, so code that recognises a field
      // by its name pointer alone would take each one for the previous. Names longer than 31
      // characters would be cut; those used here fit.
      std::snprintf(name_, sizeof name_, "%s", name.c_str());
      visitor.onInt(name_, value);
    }
  }

 private:
  std::vector<std::pair<std::string, int64_t>> fields_;
  // Mutable because `visitFields` is const. Two threads must not visit the same event at once, as
  // they would share this buffer; the tests join the helper thread before packing again.
  mutable char name_[32] = {};
};

TEST(ReportEventPacking, AVisitInAnotherOrderPacksAsAFreshOne) {
  // The second visit swaps the first two names and drops the third. If the positions learned from
  // the first were reused, 4 would land in `cid` and 5 in `uid`. The third adds a new name, and
  // the fourth repeats the second to show that the visit in between changed nothing.
  const std::vector<std::vector<std::pair<std::string, int64_t>>> visits = {
      {{"cid", 1}, {"uid", 2}, {"sc", 3}},
      {{"uid", 4}, {"cid", 5}},
      {{"sc", 6}, {"ec", 7}, {"uid", 8}, {"cid", 9}},
      {{"uid", 4}, {"cid", 5}},
  };
  for (size_t i = 0; i < visits.size(); ++i) {
    SCOPED_TRACE(i);
    const ReorderedVocs event(visits[i]);
    std::string fresh;
    std::thread([&] { ASSERT_TRUE(packEvent(event, fresh)); }).join();
    std::string body;
    ASSERT_TRUE(packEvent(event, body));
    EXPECT_EQ(fresh, body);
    const auto envelope = unpackEnvelope(body);
    ASSERT_TRUE(envelope.has_value());
    Zorva__Pb__Vosdk__Vocs* m = zorva__pb__vosdk__vocs__unpack(
        nullptr, envelope->msg.size(), reinterpret_cast<const uint8_t*>(envelope->msg.data()));
    ASSERT_NE(nullptr, m);
    // Values are compared by name, not by position. `ec` has no branch here and is covered by the
    // comparison with the fresh body.
    for (const auto& [name, value] : visits[i]) {
      if (name == "cid") {
        EXPECT_EQ(value, m->cid);
      } else if (name == "uid") {
        EXPECT_EQ(value, m->uid);
      } else if (name == "sc") {
        EXPECT_EQ(value, m->sc);
      }
    }
    zorva__pb__vosdk__vocs__free_unpacked(m, nullptr);
  }
}

// Events of one type naming their fields with literals and from a reused
// buffer share the type's plan: neither may take the other's positions.
TEST(ReportEventPacking, LiteralAndBufferNamedVisitsOfOneTypePackAsFreshOnes) {
  Vocs full;
  fillBase(full, Vocs::kId);
  full.setEveryFieldForTest(40);
  // The middle field gives a number to a list of texts, a kind that does not fit. It still takes
  // up a place in the visit, so `cid` must be found correctly after it.
  const ReorderedVocs reordered({{"uid", 4}, {"serverIpList", 5}, {"cid", 6}});
  std::string fullFresh;
  std::string reorderedFresh;
  // Packers are per thread: a new thread packs with a new plan.
  std::thread([&] { ASSERT_TRUE(packEvent(full, fullFresh)); }).join();
  std::thread([&] { ASSERT_TRUE(packEvent(reordered, reorderedFresh)); }).join();
  // Repeating the pair makes each event follow the other: from the second round on, the literal
  // names come straight after the buffer names, so a mix-up in either direction would show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string body;
    ASSERT_TRUE(packEvent(full, body));
    EXPECT_EQ(fullFresh, body);
    ASSERT_TRUE(packEvent(reordered, body));
    EXPECT_EQ(reorderedFresh, body);
  }
}

TEST(ReportEventPacking, FirstVideoFrameSendsThePeerAsPeeruidAndNoAddress) {
  XLAPeerFirstVideoFrame e;
  fillBase(e, XLAPeerFirstVideoFrame::kId);
  Unpacked<Zorva__Pb__Vosdk__XLAPeerFirstVideoFrame> m;
  unpackEvent(e, zorva__pb__vosdk__xlapeer_first_video_frame__descriptor, m);
  // The test sets only the header `peer`, to 9001, so this value proves that it is sent under the
  // other name, while `uid` keeps its own 123.
  EXPECT_EQ(9001, m.message->peeruid);
  EXPECT_EQ(123, m.message->uid);
}

TEST(ReportEventPacking, QoeScoresLeftAtZeroAreNotSent) {
  VideoSidStreamQoeScore sid;
  fillBase(sid, VideoSidStreamQoeScore::kId);
  sid.qoeScore = 70;
  // Differs from the 9001 that `fillBase` puts in `peer`, so the check can tell which of the two
  // members was sent.
  sid.peeruid = 55;
  Unpacked<Zorva__Pb__Vosdk__VideoSidStreamQoeScore> a;
  unpackEvent(sid, zorva__pb__vosdk__video_sid_stream_qoe_score__descriptor, a);
  EXPECT_EQ(70, a.message->qoescore);
  EXPECT_EQ(55, a.message->peeruid) << "its own member, not the peer";
  // A score the test never sets reads back as 0, the value protobuf-c gives to a field missing
  // from the body.
  EXPECT_EQ(0, a.message->frozenscore);

  VideoUidQoeScore uid;
  fillBase(uid, VideoUidQoeScore::kId);
  uid.uidsyncScore = 40;
  Unpacked<Zorva__Pb__Vosdk__VideoUidQoeScore> b;
  unpackEvent(uid, zorva__pb__vosdk__video_uid_qoe_score__descriptor, b);
  EXPECT_EQ(40, b.message->uidsyncscore);
}

}  // namespace
}  // namespace zorva::report
