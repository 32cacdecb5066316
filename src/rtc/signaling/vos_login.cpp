#include "rtc/signaling/vos_login.h"

#include <cinttypes>
#include <cstdio>

#include "base/address.h"
#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_codec.h"
#include "zorva/zorva_service.h"

namespace zorva::rtc {

namespace protocol {

ZP_VOS_FIELDS(VosLoginReq, cid, uid, version, ts, detail, ticket)
ZP_VOS_FIELDS(VosEncryptedLoginReq, cid, uid, version, ts, scrambledDetail, ticket)

}  // namespace protocol

const char* networkTypeName(int type) {
  switch (type) {
    case 0:
      return "DISCONNECTED";
    case 1:
      return "LAN";
    case 2:
      return "WIFI";
    case 3:
      return "2G";
    case 4:
      return "3G";
    case 5:
      return "4G";
    case 6:
      return "5G";
    default:
      return "NETWORK_UNKOWN";
  }
}

namespace {

// Classic: 0xA493; multipath: 0x200000 | 0x92496.
constexpr uint32_t kVosLoginClassicCapabilities = 0xA493;
constexpr uint32_t kVosLoginMultipathCapabilities = 0x200000 | 0x92496;
constexpr size_t kVosLoginSystemInfoChars = 64;

// The parameters the login reads, taken once per build.
struct VosLoginParams {
  explicit VosLoginParams(int64_t store)
      : filterStreams(kCheAudioFilterStreams.read(store)),
        allowSubscribeSelf(kRtcAllowSubscribeSelf.read(store)),
        audienceLatencyLevel(kRtcAudienceLatencyLevel.read(store)),
        clientType(kRtcClientType.read(store)),
        dualStreamMode(kRtcDualStreamMode.read(store)),
        audioCache(kRtcEnableAudioCache.read(store)),
        secureTokenValidation(kRtcEnableSecureTokenValidation.read(store)),
        userinfoHidden(kRtcEnableUserinfoHidden.read(store)),
        videoFecMode(kRtcNytRxVideoFecMode.read(store)),
        pstatusUseNoti(kRtcPstatusUseNoti.read(store)),
        bitrateLimit(kRtcVideoBitrateLimit.read(store)),
        capabilitySwitch(commons::readParamBool(kVosLoginCapabilitySwitchKey, store)) {}

  int filterStreams;
  bool allowSubscribeSelf;
  int audienceLatencyLevel;
  int clientType;
  bool dualStreamMode;
  bool audioCache;
  bool secureTokenValidation;
  bool userinfoHidden;
  int videoFecMode;
  bool pstatusUseNoti;
  int bitrateLimit;
  bool capabilitySwitch;
};

std::string vosLoginNumber(int64_t v) { return std::to_string(v); }

// "+A" / "-A", then "+V" with "L" and "H" for the video bits, or "-V".
std::string vosLoginFlagsText(uint32_t flags) {
  std::string text = (flags & 1u) ? "+A" : "-A";
  if (flags & 6u) {
    text += "+V";
    if (flags & 2u) text += "L";
    if (flags & 4u) text += "H";
  } else {
    text += "-V";
  }
  return text;
}

std::string vosLoginProxyFlags(int proxyType) {
  switch (proxyType) {
    case 1:
      return "0x1";
    case 4:
      return "0x2";
    case 10005:
      return "0x4";
    default:
      return "0";
  }
}

// Key 12: nothing for a role other than broadcaster or audience, except that
// a channel of profile 0 always sends "0".
std::optional<std::string> vosLoginRoleCode(int32_t role, bool dualStream, int32_t profile) {
  std::optional<std::string> code;
  if (role == 1 || role == 2) code = vosLoginNumber(role + (dualStream ? 2 : 0));
  if (profile == 0) code = "0";
  return code;
}

int32_t vosLoginFallbackOption() {
  const std::optional<int32_t> v = commons::getConfigInt32("rtc.remote_subscribe_fallback_option");
  if (v && *v >= 0 && *v <= 2) {
    base::log(base::kLogInfo, "TDS value found for remote_subscribe_fallback_option : %d", *v);
    return *v;
  }
  base::log(base::kLogInfo,
            "No Valid TDS value found for remote_subscribe_fallback_option, set default option to LOW");
  return 1;
}

}  // namespace

int buildVosLoginRequest(VosLoginClient client, VosLoginCallView& call,
                         const VosStreamStatusSource& streams, const VosLoginLink& link,
                         std::string& out, uint32_t* detailSizeOut) {
  const bool multipath = client == VosLoginClient::kMultipath;
  const char* tag = call.logTag();
  const int32_t strategy = call.linkStatus();
  base::log(base::kLogInfo, "%s[ch%d] login strategy=%d", tag, link.channelIndex, strategy);
  if (strategy != 1 && strategy != 2) return -20;

  const VosLoginParams params(call.parameterStore());
  const uint32_t cid = call.cid();
  const uint32_t uid = call.localUid();
  const uint64_t ts = commons::currentTimeMs();
  const uint32_t streamVersion = streams.streamStatusVersion();
  const uint32_t subscribeFlags = call.subscribeFlags();
  std::map<uint32_t, std::string> detail;

  // Keys in the order the size rule below depends on.
  if (multipath) detail[33] = vosLoginNumber(vosLoginFallbackOption());
  detail[1] = getZorvaSdkVersion(nullptr);
  if (const int32_t type = call.networkType(); type != -1) detail[2] = networkTypeName(type);
  if (std::string sys = call.systemInfo(); !sys.empty()) {
    if (sys.size() > kVosLoginSystemInfoChars) sys.resize(kVosLoginSystemInfoChars);
    detail[3] = std::move(sys);
  }
  if (std::string text = call.appConfigText(); !text.empty()) detail[39] = std::move(text);
  if (std::string id = call.processSessionId(); !id.empty()) detail[41] = std::move(id);
  if (std::string address = call.localAddress(); !address.empty()) detail[4] = std::move(address);
  detail[5] = call.callId();
  if (params.bitrateLimit > 0) {
    detail[10] = "{\"bitrateLimit\":" + vosLoginNumber(params.bitrateLimit) + "}";
  }
  detail[13] = "6";
  detail[11] = vosLoginNumber(subscribeFlags);
  if (auto role = vosLoginRoleCode(call.clientRole(), params.dualStreamMode, call.channelProfile())) {
    detail[12] = std::move(*role);
  }
  detail[14] = call.channelName();
  if (std::string info = call.info(); !info.empty()) detail[15] = std::move(info);
  if (!params.secureTokenValidation) {
    if (std::string text = call.edgeLookupText(); !text.empty()) detail[16] = std::move(text);
  }
  detail[18] = vosLoginNumber(streamVersion);
  uint32_t capabilities = multipath ? kVosLoginMultipathCapabilities : kVosLoginClassicCapabilities;
  if (params.userinfoHidden) capabilities |= 0x40;
  if (multipath) {
    if (params.pstatusUseNoti) capabilities |= 0x20000;
    if (call.suaSwitch()) capabilities |= 0x8000;
    capabilities |= params.capabilitySwitch ? 0x4000 : 0x200;
  }
  detail[29] = vosLoginNumber(capabilities);

  // Key 34, with the subscription it announces.
  const auto addSubscribeSelf = [&] {
    if (!params.allowSubscribeSelf) return;
    call.requestSelfAudioSubscription(uid);
    detail[34] = "1";
  };
  const auto addStreamSummary = [&] {
    if (std::optional<std::string> summary = streams.streamTypeSummary()) detail[19] = std::move(*summary);
  };
  if (multipath) {
    if (params.filterStreams >= 0) detail[40] = vosLoginNumber(params.filterStreams);
    detail[50] = vosLoginNumber(params.videoFecMode & 7);
    detail[32] = "1";
  } else {
    addSubscribeSelf();
    addStreamSummary();
  }
  if (call.userAccountMode()) {
    if (std::string account = call.localUserAccount(); !account.empty()) {
      detail[20] = std::move(account);
      if (std::string text = call.accountRegistrationText(); !text.empty()) detail[49] = std::move(text);
    }
  }
  if (std::string token = call.token(); !token.empty()) detail[21] = std::move(token);
  detail[24] = vosLoginNumber(params.clientType < 0 ? 0 : params.clientType);
  detail[31] = vosLoginProxyFlags(call.proxyType());
  int chorus = 0;
  if (params.audienceLatencyLevel == 1) {
    chorus = 2;
  } else if (call.audioScenario() == 7) {
    chorus = 1;
    base::log(base::kLogInfo, multipath ? "%s[ch%d] vos2 login request: it is chorus"
                                        : "%s[ch%d] vos login request: it is chorus",
              tag, link.channelIndex);
  }
  detail[38] = vosLoginNumber(chorus);

  // The size the server budgets with: the count and, per entry, the key, the
  // value's length prefix and the value.
  uint32_t detailSize = 2;
  for (const auto& [key, value] : detail) detailSize += 6 + static_cast<uint32_t>(value.size());
  if (std::optional<std::string> caps = call.capabilityText()) {
    const uint64_t total = uint64_t{detailSize} + caps->size() + link.ticket.size();
    if (!caps->empty() && total <= kVosLoginCapabilityBudget) {
      detailSize += static_cast<uint32_t>(caps->size());
      detail[30] = std::move(*caps);
    }
  }

  if (multipath) {
    addSubscribeSelf();
    addStreamSummary();
    detail[43] = "1";
    if (params.clientType == 66) detail[46] = "3";
  }
  if (params.audioCache) {
    detail[47] = "1";
    detail[48] = vosLoginNumber(call.instantAudioPeriod());
  }

  const std::string destination = ::ip::addressToLogString(link.destination);
  const int secureToken = params.secureTokenValidation ? 1 : 0;
  const char* obfuscated = link.obfuscated ? "true" : "false";
  if (multipath) {
    const std::string filter =
        params.filterStreams >= 0 ? "filter: " + vosLoginNumber(params.filterStreams) + " " : "";
    base::log(base::kLogInfo,
              "%s[ch%d] Login VOS2 (proto:%d, cid:%u, uid:%u, role:%d, ts:%" PRIu64
              ", ticket size:%zu, detail size:%u %sds:%d stream:%s encryption: %s) %d: %s, "
              "secure token: %d, vfec: %d, obf: %s",
              tag, link.channelIndex, static_cast<int>(protocol::kVosLoginVersion), cid, uid,
              call.clientRole(), ts, link.ticket.size(), detailSize, filter.c_str(),
              static_cast<int>(streamVersion), vosLoginFlagsText(subscribeFlags).c_str(),
              params.userinfoHidden ? "true" : "false", link.joinRetriesLeft, destination.c_str(),
              secureToken, params.videoFecMode, obfuscated);
  } else {
    base::log(base::kLogInfo,
              "%s[ch%d] Login VOS (proto:%d, cid:%u, uid:%u, role:%d, ts:%" PRIu64
              ", ticket size:%zu, detail size:%u ds:%d stream:%s encryption: %d) %d: %s, "
              "vos audio scenario type:%d, allowSubscribeSelf:%d, secure token: %d, obf: %s",
              tag, link.channelIndex, static_cast<int>(protocol::kVosLoginVersion), cid, uid,
              call.clientRole(), ts, link.ticket.size(), detailSize, static_cast<int>(streamVersion),
              vosLoginFlagsText(subscribeFlags).c_str(), params.userinfoHidden ? 1 : 0,
              link.joinRetriesLeft, destination.c_str(), chorus,
              params.allowSubscribeSelf ? 1 : 0, secureToken, obfuscated);
  }

  ::commons::packer pk;
  if (params.userinfoHidden) {
    protocol::VosEncryptedLoginReq req;
    req.cid = cid;
    req.uid = uid;
    req.version = protocol::kVosLoginVersion;
    req.ts = ts;
    req.ticket = link.ticket;
    ::commons::packer mapPk;
    mapPk.pushMapU32(detail);
    // A map too large for one frame cannot be sent: refuse rather than send
    // an empty field.
    if (!mapPk.pack() ||
        VosCipher::encrypt(mapPk.message(), static_cast<int>(mapPk.length()), req.scrambledDetail) != 0) {
      return -2;
    }
    req.pack(pk);
  } else {
    protocol::VosLoginReq req;
    req.cid = cid;
    req.uid = uid;
    req.version = protocol::kVosLoginVersion;
    req.ts = ts;
    req.detail = std::move(detail);
    req.ticket = link.ticket;
    req.pack(pk);
  }
  if (!pk.ok() || pk.length() == 0) return -2;
  out.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
  if (detailSizeOut != nullptr) *detailSizeOut = detailSize;
  return 0;
}

}  // namespace zorva::rtc
