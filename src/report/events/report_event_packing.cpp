#include "report/events/report_event_packing.h"

#include <protobuf-c/protobuf-c.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/proto/vosdk.pb-c.h"
#include "commons/protobuf_message.h"
#include "commons/report_envelope_pack.h"
#include "commons/report_event.h"
#include "report/report_envelope.h"
#include "report/report_event_pack.h"

namespace zorva::report {

namespace {

constexpr uint32_t kPeerRow = kPackPeer;
constexpr uint32_t kPeeruidRow = kPackPeeruidFromPeer;
constexpr uint32_t kRelayRow = kPackVid | kPackUidText;

// The classes and their exceptions. Rows without flags or fields follow the
// common fill with nothing more.
constexpr EventPackRow kRows[] = {
    {"UserAnalytics", 10000, 0, nullptr},
    {"Session", 3, 0, "net2,localIp,ssid,bssid,cheVer,appCategory,configElapsed,udid"},
    {"Quit", 4, 0, nullptr},
    {"Vocs", 5, kPackSuccess, "ssid,bssid"},
    {"Vos", 6, kPackSuccess, "vosList"},
    {"FirstAudioPacketSent", 7, 0, nullptr},
    {"FirstAudioPacketReceived", 8, kPeerRow, nullptr},
    {"AudioSendingStopped", 9, 0, nullptr},
    {"AudioDisabled", 10, 0, nullptr},
    {"AudioEnabled", 11, 0, nullptr},
    {"PeerOnlineStatus", 17, kPeerRow, nullptr},
    {"PeerOfflineStatus", 18, kPeerRow, nullptr},
    {"AudioMutePeerStatus", 19, kPeerRow, nullptr},
    {"VideoMutePeerStatus", 20, kPeerRow, nullptr},
    {"AudioMuteAllStatus", 21, 0, nullptr},
    {"VideoMuteAllStatus", 22, 0, nullptr},
    {"RenewToken", 23, 0, nullptr},
    {"RenewTokenRes", 24, 0, nullptr},
    {"Rating", 118, 0, nullptr},
    {"VideoBandwidthAggressiveLevel", 121, 0, nullptr},
    {"AppSetMinPlayoutDelay", 122, 0, nullptr},
    {"AppSetVideoStartBitRate", 123, 0, nullptr},
    {"SendVideoPaced", 124, 0, nullptr},
    {"ABTest", 125, 0, nullptr},
    {"NetworkInformation", 128, 0, "localIp,ssid,bssid"},
    {"DnsParserInfo", 129, kPackSuccess | kPackPeer, nullptr},
    {"ConnectionStateChange", 131, 0, nullptr},
    {"SwitchVideoStream", 132, kPeerRow, nullptr},
    {"PPrivilegeWillExpire", 132, kPackPrivileges, nullptr},
    {"DeviceStateChange", 133, 0, nullptr},
    {"MaxVideoPayloadSet", 135, 0, nullptr},
    {"FirstDataPacketSent", 140, 0, nullptr},
    {"FirstDataPacketReceived", 141, kPeerRow, nullptr},
    {"Error", 142, 0, nullptr},
    {"DefaultPeerStatus", 143, 0, nullptr},
    {"APEvent", 144, kPackSuccess,
     "ssid,bssid,localWanIp,ispName,minorIsp,apClientVersion,apServerType"},
    {"ReportStats", 145, 0, nullptr},
    {"RemoteFallbackStatus", 153, kPeerRow, nullptr},
    {"APWorkerEvent", 160, kPackSuccess, nullptr},
    {"FirstJoinVosSuccess", 194, 0, "isStoreParamsSuccess,storeParamsElapsed"},
    {"SubscribeAudioStateChanged", 341, kPeeruidRow, nullptr},
    {"PublishAudioStateChanged", 343, kPeeruidRow, nullptr},
    {"CrashEvent", 345, kPackCrash, "lstChannelMode,lstChannelProfile,lstClientType,installid"},
    {"XLAPeerFirstAudioFrame", 382, kPeeruidRow, nullptr},
    {"XLAPeerFirstVideoFrame", 383, kPeeruidRow, nullptr},
    {"XlaPublishAudioTimeout", 384, 0, nullptr},
    {"XlaPublishVideoTimeout", 401, 0, nullptr},
    {"XlaFirstAudioFrameTimeout", 404, kPeeruidRow, nullptr},
    {"XlaFirstVideoFrameTimeout", 405, kPeeruidRow, nullptr},
    {"XlaJoinChannelTimeout", 406, 0, nullptr},
    {"TransportProxyChanged", 424, 0, nullptr},
    {"SDKInBackground", 496, 0, nullptr},
    {"Service", 502, 0, nullptr},
    {"ConfigProfile", 726, 0, nullptr},
    {"VideoSidStreamQoeScore", 9055, kPackOwnPeeruid, nullptr},
    {"VideoUidQoeScore", 9056, 0, nullptr},
    {"DeviceLevel", 9108, 0, "elapse"},
    {"CmrStartChannelRelayRequest", 9185, kRelayRow, nullptr},
    {"CmrStartChannelRelayResponse", 9186, kRelayRow, nullptr},
    {"CmrUpdateChannelRelayRequest", 9187, kRelayRow, nullptr},
    {"CmrUpdateChannelRelayResponse", 9188, kRelayRow, nullptr},
    {"CmrStopChannelRelayRequest", 9189, kRelayRow, nullptr},
    {"CmrStopChannelRelayResponse", 9190, kRelayRow, nullptr},
    {"CmrChannelMediaRelayEvent", 9191, kRelayRow, nullptr},
    {"CmrChannelRelayState", 9192, kRelayRow, nullptr},
    {"NetworkInterfacesChange", 9404, 0, nullptr},
    {"Capabilities", 9436, 0, "elapse"},
    {"CaptureMode", 9477, 0, "elapse"},
    {"MultiPath1Metric6s", 9658, kPackItems | kPackDimension, nullptr},
    {"MultiPathState", 9720, 0, nullptr},
    {"IpstackResult", 9937, 0, nullptr},
    {"AudioUplinkDetailCost", 9938, kPackItems | kPackDimId, nullptr},
    {"PublishDataChannel", 9969, 0, nullptr},
    {"UnpublishDataChannel", 9973, 0, nullptr},
    {"AudioDiagState", 10001, 0, nullptr},
    {"HeavyReconnection", 10017, kPackVid, nullptr},
    {"MarketplaceExtensionInfo", 10054, 0, nullptr},
    {"VideoCodecVersion", 10087, 0, nullptr},
    {"PreloadChannel", 10097, 0, nullptr},
    {"FallbackOptionsUpdated", 10168, 0, nullptr},
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// The crash context's members as the crash message names them.
constexpr std::pair<const char*, const char*> kCrashContextFields[] = {
    {"sessionId", "lstSessionId"}, {"channelName", "lstChannelName"},
    {"networkType", "lstNetwork"}, {"clientRole", "lstClientRole"},
    {"serviceId", "lstServiceId"}, {"sdkVersion", "lstSdkVer"},
    {"deviceId", "deviceid"},      {"appId", "appid"},
    {"moduleName", "moduleName"},  {"buildNo", "lstBuildNo"},
    {"appType", "appType"},        {"moduleBuildNo", "moduleBuildNo"},
};

constexpr int32_t kCrashRecordVersion = 1;
constexpr int32_t kCrashPlatformCode = 6;
// `cpuarch` when the record holds none.
constexpr int32_t kCrashDefaultCpuArch = 6;

// The most nested `Item`s one message holds.
constexpr size_t kMaxItems = 16;

// The nested parts of one fill, on the stack: linked into the outer message
// only for its packing, which happens while they live. The outer message's
// arena never frees them.
struct NestedParts {
  std::array<Zorva__Pb__Vosdk__Item, kMaxItems> items;
  std::array<const ProtobufCFieldDescriptor*, kMaxItems> itemFields{};
  size_t itemCount = 0;
  Zorva__Pb__Vosdk__Dimension dim = ZORVA__PB__VOSDK__DIMENSION__INIT;
  Zorva__Pb__Vosdk__DimId dimId = ZORVA__PB__VOSDK__DIM_ID__INIT;
  // Texts the nested messages point into, owned here.
  std::array<std::string, 5> texts;
};

// Flags whose fields need more than a write of the visited value into the
// message field of the same (or a fixed) name.
constexpr uint32_t kPackSpecialFlags =
    kPackUidText | kPackCrash | kPackPrivileges | kPackItems | kPackDimension | kPackDimId;

// What a plain row does with one visited field: nothing, or a write of the
// value into one message field.
struct FieldAction {
  const ProtobufCFieldDescriptor* field = nullptr;  // null: left out
};

// The actions of one message type's plain row, by visit position: an event
// class visits the same names in the same order every time, so after the
// first event each field costs one address compare instead of a search. A
// position whose name or call differs is resolved again and replaced.
struct FieldPlan {
  enum class Call : uint8_t { kNumber, kText, kTextList };
  struct Step {
    std::string name;
    // Where an event naming its fields with literals last gave the name:
    // the same address is then the same name and spares the text compare.
    const char* seenAt = nullptr;
    Call call = Call::kNumber;
    FieldAction action;
  };
  std::vector<Step> steps;
};

// A row whose every field is a write into one message field (or none).
bool isPlainRow(const EventPackRow& row) {
  constexpr uint32_t kBothPeers = kPackPeer | kPackPeeruidFromPeer;
  return (row.flags & kPackSpecialFlags) == 0 && (row.flags & kBothPeers) != kBothPeers;
}

// Writes each visited field into the message as the row says.
class RowPackVisitor final : public rtc::IEventFieldVisitor {
 public:
  RowPackVisitor(const EventPackRow& row, commons::ProtobufMessage& message, NestedParts& nested,
                 FieldPlan* plan, bool literalNames)
      : row_(row),
        message_(message),
        nested_(nested),
        plan_(isPlainRow(row) ? plan : nullptr),
        literalNames_(literalNames) {}

  void onInt(const char* name, int64_t value) override { number(name, value); }
  void onUint(const char* name, uint64_t value) override {
    number(name, static_cast<int64_t>(value));
  }
  void number(const char* name, int64_t value) {
    if (plan_ != nullptr) {
      const FieldAction& a = planned(FieldPlan::Call::kNumber, name);
      if (a.field != nullptr) message_.setInt(a.field, value);
      return;
    }
    number(std::string_view(name), value);
  }
  void onText(const char* name, const std::string& value) override {
    if (plan_ != nullptr) {
      const FieldAction& a = planned(FieldPlan::Call::kText, name);
      if (a.field != nullptr) message_.setField(a.field, value);
      return;
    }
    std::string_view field = name;
    if (has(kPackCrash) && !crashName(field, renamed_)) return;
    if (has(kPackDimension) && dimensionText(field, value)) return;
    if (has(kPackDimId) && field == "sid") {
      nested_.texts[0] = value;
      nested_.dimId.sid = const_cast<char*>(nested_.texts[0].c_str());
      return;
    }
    if (eventPackSkips(row_, field)) return;
    message_.setField(field, value);
  }
  void onTextList(const char* name, const std::vector<std::string>& value) override {
    if (plan_ != nullptr) {
      const FieldAction& a = planned(FieldPlan::Call::kTextList, name);
      if (a.field != nullptr) {
        if (std::vector<std::string>* list = message_.repeatedField(a.field)) *list = value;
      }
      return;
    }
    if (eventPackSkips(row_, name)) return;
    if (std::vector<std::string>* list = message_.repeatedField(name)) *list = value;
  }

  // After the visit: the privileges collected, in entry order.
  void finishPrivileges() {
    for (const auto& p : privileges_) {
      commons::ProtobufMessage* entry = message_.addMessage("privilegeExpireInfos");
      if (entry == nullptr) return;
      auto& r = entry->record<Zorva__Pb__Vosdk__PrivilegeExpireInfo>();
      r.privilege = p.privilege;
      r.remainingtime = p.remainingTime;
      r.expirets = p.expireTs;
    }
  }

 private:
  struct Privilege {
    int32_t privilege = 0;
    int32_t remainingTime = 0;
    int64_t expireTs = 0;
  };

  bool has(uint32_t flag) const { return (row_.flags & flag) != 0; }

  // The action at the next visit position, from the plan when it holds
  // this call of this name there.
  const FieldAction& planned(FieldPlan::Call call, const char* name) {
    const size_t at = position_++;
    std::vector<FieldPlan::Step>& steps = plan_->steps;
    if (at < steps.size() && steps[at].call == call) {
      FieldPlan::Step& step = steps[at];
      if (literalNames_ && step.seenAt == name) return step.action;
      // One pass over the name: no length first.
      if (std::strcmp(step.name.c_str(), name) == 0) {
        step.seenAt = literalNames_ ? name : nullptr;
        return step.action;
      }
    }
    if (at >= steps.size()) steps.resize(at + 1);
    FieldPlan::Step& step = steps[at];
    step.name = name;
    step.seenAt = literalNames_ ? name : nullptr;
    step.call = call;
    switch (call) {
      case FieldPlan::Call::kNumber:
        step.action = plainNumber(name);
        break;
      case FieldPlan::Call::kText:
        step.action = plainText(name);
        break;
      case FieldPlan::Call::kTextList:
        step.action = plainTextList(name);
        break;
    }
    return step.action;
  }

  // A plain row's number field: the common members' rules, the row's
  // fields left out, else the message field of that name.
  FieldAction plainNumber(std::string_view field) const {
    if (field == "id") return {};  // the envelope's
    if (field == "vid") return has(kPackVid) ? numberField(field) : FieldAction{};
    if (field == "peer") {
      if (has(kPackPeer)) return numberField(field);
      if (has(kPackPeeruidFromPeer)) return numberField("peeruid");
      return {};
    }
    if (field == "peeruid") return has(kPackOwnPeeruid) ? numberField(field) : FieldAction{};
    if (field == "success") return has(kPackSuccess) ? numberField(field) : FieldAction{};
    if (eventPackSkips(row_, field)) return {};
    return numberField(field);
  }
  FieldAction plainText(std::string_view field) const {
    if (eventPackSkips(row_, field)) return {};
    return {message_.textField(field)};
  }
  FieldAction plainTextList(std::string_view field) const {
    if (eventPackSkips(row_, field)) return {};
    return {message_.repeatedTextField(field)};
  }
  FieldAction numberField(std::string_view field) const { return {message_.numberField(field)}; }

  // The resolution of every field afresh, for rows with special fields.
  void number(std::string_view field, int64_t value) {
    if (field == "id") return;  // the envelope's
    if (field == "vid") {
      if (has(kPackDimension)) nested_.dim.vid = static_cast<int32_t>(value);
      if (has(kPackDimId)) nested_.dimId.vid = static_cast<int32_t>(value);
      if (has(kPackVid)) message_.setInt(field, value);
      return;
    }
    if (field == "peer") {
      if (has(kPackPeer)) message_.setInt(field, value);
      if (has(kPackPeeruidFromPeer)) message_.setInt("peeruid", value);
      return;
    }
    if (field == "peeruid") {
      if (has(kPackOwnPeeruid)) message_.setInt(field, value);
      return;
    }
    if (field == "success") {
      if (has(kPackSuccess)) message_.setInt(field, value);
      return;
    }
    if (field == "uid" && has(kPackUidText)) {
      message_.setField(field, std::to_string(value));
      return;
    }
    if (has(kPackPrivileges) && privilegeField(field, value)) return;
    if (has(kPackCrash)) {
      crashNumber(field, value);
      return;
    }
    if (has(kPackItems) && item(field, value)) return;
    if (has(kPackDimension) && field == "net") {
      nested_.dim.net = static_cast<int32_t>(value);
      return;
    }
    if (eventPackSkips(row_, field)) return;
    message_.setInt(field, value);
  }

  // "privilegeExpireInfos.<i>.<member>", entries visited in order.
  bool privilegeField(std::string_view field, int64_t value) {
    constexpr std::string_view kPrefix = "privilegeExpireInfos.";
    if (field.substr(0, kPrefix.size()) != kPrefix) return false;
    const std::string_view rest = field.substr(kPrefix.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return true;
    const std::string_view member = rest.substr(dot + 1);
    if (member == "privilege") privileges_.emplace_back();
    if (privileges_.empty()) return true;
    Privilege& p = privileges_.back();
    if (member == "privilege") p.privilege = static_cast<int32_t>(value);
    if (member == "remainingTime") p.remainingTime = static_cast<int32_t>(value);
    if (member == "expireTs") p.expireTs = value;
    return true;
  }

  // A singular `Item` field of the message takes the value.
  bool item(std::string_view field, int64_t value) {
    const ProtobufCMessageDescriptor& d = message_.descriptor();
    for (unsigned i = 0; i < d.n_fields; ++i) {
      const ProtobufCFieldDescriptor& f = d.fields[i];
      if (f.type != PROTOBUF_C_TYPE_MESSAGE || f.label == PROTOBUF_C_LABEL_REPEATED ||
          f.descriptor != &zorva__pb__vosdk__item__descriptor ||
          !equalsIgnoringCase(f.name, field)) {
        continue;
      }
      if (nested_.itemCount == kMaxItems) return true;
      Zorva__Pb__Vosdk__Item& it = nested_.items[nested_.itemCount];
      it = ZORVA__PB__VOSDK__ITEM__INIT;
      it.value = static_cast<int32_t>(value);
      nested_.itemFields[nested_.itemCount++] = &f;
      return true;
    }
    return false;
  }

  bool dimensionText(std::string_view field, const std::string& value) {
    static constexpr const char* kNames[] = {"installId", "localIp", "pubIp", "ver", "sid"};
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (!equalsIgnoringCase(kNames[i], field)) continue;
      nested_.texts[i] = value;
      char* text = const_cast<char*>(nested_.texts[i].c_str());
      switch (i) {
        case 0: nested_.dim.installid = text; break;
        case 1: nested_.dim.localip = text; break;
        case 2: nested_.dim.pubip = text; break;
        case 3: nested_.dim.ver = text; break;
        default: nested_.dim.sid = text; break;
      }
      return true;
    }
    return false;
  }

  // The crash record's members lose their "crash." prefix, the context's
  // take their message names; false when the field is not written.
  bool crashName(std::string_view& field, std::string& renamed) const {
    constexpr std::string_view kCrash = "crash.";
    constexpr std::string_view kContext = "context.";
    if (field.substr(0, kCrash.size()) == kCrash) {
      field.remove_prefix(kCrash.size());
      return true;
    }
    if (field.substr(0, kContext.size()) == kContext) {
      const std::string_view member = field.substr(kContext.size());
      for (const auto& [from, to] : kCrashContextFields) {
        if (member == from) {
          renamed = to;
          field = renamed;
          return true;
        }
      }
      return false;
    }
    return true;
  }
  // Everything of a crash event's numbers is decided here.
  void crashNumber(std::string_view field, int64_t value) {
    if (!crashName(field, renamed_)) return;
    if (field == "cpuarch") {
      cpuArch_ = static_cast<int32_t>(value);
      return;
    }
    if (field == "crashVer" || field == "os" || eventPackSkips(row_, field)) return;
    message_.setInt(field, value);
  }

 public:
  // The fixed values, after the visit.
  void finishCrash() {
    auto& r = message_.record<Zorva__Pb__Vosdk__CrashEvent>();
    r.crashver = kCrashRecordVersion;
    r.os = kCrashPlatformCode;
    r.cpuarch = cpuArch_ < 0 ? kCrashDefaultCpuArch : cpuArch_;
  }

 private:
  const EventPackRow& row_;
  commons::ProtobufMessage& message_;
  NestedParts& nested_;
  // Null for rows with special fields, which resolve every field afresh.
  FieldPlan* const plan_;
  const bool literalNames_;
  size_t position_ = 0;
  std::vector<Privilege> privileges_;
  std::string renamed_;
  int32_t cpuArch_ = -1;
};

// Points the message's nested fields at the parts for the packing.
void linkNested(commons::ProtobufMessage& message, const EventPackRow& row, NestedParts& nested) {
  char* base = &message.record<char>();
  for (size_t i = 0; i < nested.itemCount; ++i) {
    *reinterpret_cast<ProtobufCMessage**>(base + nested.itemFields[i]->offset) =
        &nested.items[i].base;
  }
  const ProtobufCMessageDescriptor& d = message.descriptor();
  const auto link = [&](const char* name, ProtobufCMessage* part) {
    if (const ProtobufCFieldDescriptor* f = protobuf_c_message_descriptor_get_field_by_name(&d, name)) {
      *reinterpret_cast<ProtobufCMessage**>(base + f->offset) = part;
    }
  };
  if ((row.flags & kPackDimension) != 0) link("dim", &nested.dim.base);
  if ((row.flags & kPackDimId) != 0) link("dimDelay", &nested.dimId.base);
}

// Unlinks them again, so that nothing in the message outlives the parts.
void unlinkNested(commons::ProtobufMessage& message, const EventPackRow& row,
                  const NestedParts& nested) {
  char* base = &message.record<char>();
  for (size_t i = 0; i < nested.itemCount; ++i) {
    *reinterpret_cast<ProtobufCMessage**>(base + nested.itemFields[i]->offset) = nullptr;
  }
  const ProtobufCMessageDescriptor& d = message.descriptor();
  for (const char* name : {"dim", "dimDelay"}) {
    if ((row.flags & (kPackDimension | kPackDimId)) == 0) break;
    if (const ProtobufCFieldDescriptor* f = protobuf_c_message_descriptor_get_field_by_name(&d, name)) {
      *reinterpret_cast<ProtobufCMessage**>(base + f->offset) = nullptr;
    }
  }
}

// Per message type and thread: one wrapper, cleared between events (it
// keeps its buffers across clears), the type's row and its field plan; a
// process reports the same few types again and again.
struct EventPacker {
  const ProtobufCMessageDescriptor* type = nullptr;
  const EventPackRow* row = nullptr;
  std::unique_ptr<commons::ProtobufMessage> message;
  FieldPlan plan;
};

}  // namespace

std::span<const EventPackRow> eventPackRows() { return kRows; }

const EventPackRow* findEventPackRow(std::string_view name) {
  static const std::unordered_map<std::string_view, const EventPackRow*> byName = [] {
    std::unordered_map<std::string_view, const EventPackRow*> m;
    for (const EventPackRow& row : kRows) m.emplace(row.name, &row);
    return m;
  }();
  const auto it = byName.find(name);
  return it != byName.end() ? it->second : nullptr;
}

bool eventPackSkips(const EventPackRow& row, std::string_view field) {
  if (row.notWritten == nullptr) return false;
  std::string_view rest = row.notWritten;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (equalsIgnoringCase(rest.substr(0, comma), field)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

// Events outside the table take the common fill.
constexpr EventPackRow kCommonEventRow = {"", 0, 0, nullptr};

// The packer of the message called `name`, or null. Found by the name's
// address first (event classes name themselves with one literal), checked
// against the message's own name, so a reused address never misleads.
EventPacker* eventPacker(const char* name) {
  thread_local std::unordered_map<const ProtobufCMessageDescriptor*, std::unique_ptr<EventPacker>>
      packers;
  thread_local std::unordered_map<const char*, EventPacker*> byAddress;
  if (const auto it = byAddress.find(name); it != byAddress.end()) {
    if (std::strcmp(it->second->type->short_name, name) == 0) return it->second;
  }
  const ProtobufCMessageDescriptor* type = engineReportMessage(name);
  if (type == nullptr) return nullptr;
  std::unique_ptr<EventPacker>& slot = packers[type];
  if (!slot) {
    slot = std::make_unique<EventPacker>();
    slot->type = type;
    const EventPackRow* found = findEventPackRow(type->short_name);
    slot->row = found != nullptr ? found : &kCommonEventRow;
    slot->message = std::make_unique<commons::ProtobufMessage>(*type);
  }
  // Bounded by the distinct addresses event classes name themselves with.
  if (byAddress.size() < 1024) byAddress[name] = slot.get();
  return slot.get();
}

}  // namespace

bool packEvent(const rtc::IEvent& event, std::string& out) {
  const char* name = event.eventName();
  EventPacker* packer = eventPacker(name != nullptr ? name : "");
  if (packer == nullptr) {
    out.clear();
    return false;
  }
  const EventPackRow& row = *packer->row;
  commons::ProtobufMessage& message = *packer->message;
  message.clear();
  NestedParts nested;
  RowPackVisitor visitor(row, message, nested, &packer->plan, event.namesFieldsWithLiterals());
  event.visitFields(visitor);
  if ((row.flags & kPackPrivileges) != 0) visitor.finishPrivileges();
  if ((row.flags & kPackCrash) != 0) visitor.finishCrash();
  linkNested(message, row, nested);
  commons::packEnvelope(event.eventId(), message.committed(), out);
  unlinkNested(message, row, nested);
  return true;
}

}  // namespace zorva::report
