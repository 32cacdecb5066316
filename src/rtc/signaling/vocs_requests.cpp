#include "rtc/signaling/vocs_requests.h"

#include <cinttypes>
#include <cstdio>

#include "ap/ap_protocol.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "commons/base64.h"
#include "commons/clock.h"
#include "commons/config/config_service.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/signaling/vocs_client.h"

namespace zorva::rtc {

namespace {

constexpr int kVocsRequestsTraceCategory = 0x100000;
constexpr uint32_t kVocsTdsService = 6;

std::string vocsRequestsDecimal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u", value);
  return text;
}

}  // namespace

void VosAddressRecord::marshall(::commons::packer& pk) const {
  packet::marshall(pk);
  pk.pushUint32(vid);
  pk.pushUint32(reserved1);
  pk.pushUint32(reserved2);
  pk.pushUint32(reserved3);
  pk.pushString(channelName);
}

void VosAddressRecord::unmarshall(::commons::unpacker& up) {
  packet::unmarshall(up);
  vid = up.popUint32();
  reserved1 = up.popUint32();
  reserved2 = up.popUint32();
  reserved3 = up.popUint32();
  channelName = up.popString();
}

std::string makeVosSelfTicket(uint32_t vid, const std::string& channelName) {
  VosAddressRecord record;
  record.vid = vid;
  record.channelName = channelName;
  const std::string packed = ap::packApMessage(record);
  // The record without its length prefix (two bytes up to 0x7fff, else
  // three).
  const size_t recordPrefix = packed.size() <= 0x7fff ? 2 : 3;
  const std::string inner = packed.size() > recordPrefix ? packed.substr(recordPrefix) : "";
  ::commons::packer pk;
  pk.pushString(inner);
  pk.pushString("");
  if (!pk.pack()) return {};
  const size_t prefix = pk.length() <= 0x7fff ? 2 : 3;
  const uint8_t* bytes = pk.message() + prefix;
  return commons::base64Encode(bytes, pk.length() - prefix);
}

int VocsClient::latencyClass() const {
  if (kRtcAudienceLatencyLevel.read(store_) == 1) return 2;
  return call_.audioScenario() == 7 ? 1 : 0;
}

void VocsClient::updateBitrate(ap::UniLbsRequest& request) {
  commons::ScopedTraceEvent trace(kVocsRequestsTraceCategory,
                                  "void VocsClient::updateBitrate(UniLbsRequest&)");
  const int32_t role = call_.clientRole();
  request.detail[9] = std::to_string(role);
  request.detail[7] = vocsRequestsDecimal(role == 2 ? 0 : call_.reportBitrate());
}

void VocsClient::composeUniLbsRequest(ap::UniLbsRequest* request, bool creating) {
  commons::ScopedTraceEvent trace(kVocsRequestsTraceCategory,
                                  "void VocsClient::composeUniLbsRequest(UniLbsRequest*, bool)");
  if (request == nullptr) return;
  request->serviceIds.push_back(1);
  const std::string appId = env_.appId ? env_.appId() : std::string();
  if (creating) {
    request->token = call_.token();
    request->channelName = call_.channelName();
    request->uid = call_.getLocalUid();
    if (wanIps_.size() >= 2) request->detail[5] = generateWanIps();
    const std::string account = call_.getLocalUserAccount();
    if (!account.empty()) request->detail[6] = account;
    if (clientKindOn()) request->serviceIds = {17};
    updateBitrate(*request);
    if (kRtcEnableSecureTokenValidation.read(store_)) request->detail[12] = "1";
  } else {
    request->token = appId;
    request->detail[501] = std::string();
  }
  const std::string area = env_.areaName ? env_.areaName() : std::string();
  request->detail[11] = area;
  request->detail[14] = "1";
  request->detail[22] = env_.areaName ? env_.areaName() : std::string();
  request->detail[35] = "1";
  const int latency = latencyClass();
  request->detail[16] = std::to_string(latency);
  request->detail[17] = std::to_string(call_.clientRole());
  if (latency == 1) {
    base::log(base::kLogInfo, "%s[vocs] unilbs request: it is chorus, client role: %d",
              call_.getLogTag(), static_cast<int>(call_.clientRole()));
  }
  if (kRtcClientType.read(store_) == 66) {
    request->detail[25] = appId;
    request->detail[26] = "PYX2";
  }
  request->detail[29] = env_.versionText ? env_.versionText() : std::string();
  request->detail[30] = env_.systemText ? env_.systemText() : std::string();
  request->detail[31] = env_.deviceText ? env_.deviceText() : std::string();
  const std::string tag = env_.customizedTag ? env_.customizedTag() : std::string();
  if (!tag.empty()) request->detail[32] = tag;
  base::log(base::kLogInfo, "%s[vocs] %s, ts %" PRIu64 "....", call_.getLogTag(),
            creating ? "creating channel" : "request vos list", commons::currentTimeMs());
}

void VocsClient::GenerateTdsRequest(ap::AccessPointGenericRequest* out) {
  commons::ScopedTraceEvent trace(kVocsRequestsTraceCategory,
                                  "void VocsClient::GenerateTdsRequest(AccessPointGenericRequest*)");
  if (out == nullptr) return;
  commons::RemoteConfigRequest request;
  if (env_.clientInfoDetail) request.details = env_.clientInfoDetail();
  request.details["session_id"] = call_.callId();
  request.details["channel_name"] = call_.channelName();
  request.details["uid"] = vocsRequestsDecimal(call_.getLocalUid());
  const std::string account = call_.getLocalUserAccount();
  if (!account.empty()) request.details["user_account"] = account;
  request.service_types = {kVocsTdsService};
  request.trailer = 1;
  out->serviceId = kVocsTdsService;
  out->uri = request.uri();
  out->body = ap::packApMessage(request);
}

}  // namespace zorva::rtc
