// Answers of the access points: validation, decoding, the address lists and
// the event each answer yields.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstring>

#include "ap/ap_edge_packets.h"
#include "ap/ap_protocol.h"
#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "commons/json_value.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/signaling/vocs_client.h"
#include "rtc/signaling/vocs_requests.h"
#include "rtc/signaling/vos_events.h"
#include "transport/network_transport.h"

namespace zorva::rtc {

namespace {

constexpr int kVocsAnswersTraceCategory = 0x100000;
constexpr uint32_t kVocsRefreshId = 0xFFFFFFFF;
constexpr uint16_t kVocsRefreshPort = 5888;

const std::string* vocsDetail(const ap::ApDetailMap& detail, uint32_t key) {
  const auto it = detail.find(key);
  return it == detail.end() ? nullptr : &it->second;
}

// A decimal of digits only, at most `max`; false for anything else (a sign,
// blanks, other characters, an empty text or a value out of range).
bool vocsParseDecimal(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return false;
  }
  out = value;
  return true;
}

std::string vocsServerListText(const protocol::vos_address_list& list) {
  std::string text;
  for (const protocol::vos_address& e : list) {
    text += ip::addressToLogString(e.ip);
    text += ", ";
  }
  return text;
}

}  // namespace

void VocsClient::GenVosAddressList(protocol::vos_address_list* out,
                                   const std::vector<ap::EdgeServiceAddress>& addresses,
                                   const std::string& ticket) {
  if (out == nullptr) return;
  for (const ap::EdgeServiceAddress& a : addresses) {
    ip::sockaddr_t sa{};
    if (a.ip.size() == 4) {
      sa.v4.sin_family = AF_INET;
      std::memcpy(&sa.v4.sin_addr, a.ip.data(), 4);
    } else if (a.ip.size() == 16) {
      sa.v6.sin6_family = AF_INET6;
      std::memcpy(&sa.v6.sin6_addr, a.ip.data(), 16);
    } else {
      continue;
    }
    protocol::vos_address element;
    element.kind = 0;
    element.ip = ip::socketAddressToString(sa);
    // An all-zero address has no text: nothing to connect to.
    if (element.ip.empty() || !ip::isIpAddress(element.ip)) continue;
    element.port = a.port;
    element.ticket = ticket;
    element.obfuscationPort = 0;
    out->push_back(std::move(element));
  }
}

void VocsClient::parseAddressStrings(protocol::vos_address_list& out,
                                     const std::vector<std::string>& strings,
                                     const std::string& channelName, uint32_t vid,
                                     const std::optional<std::string>& ticket,
                                     uint16_t obfuscationPort) {
  for (const std::string& text : strings) {
    std::string host;
    uint16_t port = 0;
    if (!ip::splitHostPort(text, host, port)) {
      base::log(base::kLogError, "[vocs] convert ip port:%s fail",
                ip::addressToLogString(text).c_str());
      return;
    }
    if (!ip::isIpv4Address(host) && !ip::isIpv6Address(host)) continue;
    protocol::vos_address element;
    element.kind = 0;
    element.ip = host;
    element.port = port;
    element.ticket = ticket ? *ticket : makeVosSelfTicket(vid, channelName);
    element.obfuscationPort = obfuscationPort;
    out.push_back(std::move(element));
  }
}

bool VocsClient::loadVosFromConfig(protocol::vos_address_list& list, const std::string& ticket) {
  const commons::StringList configured = kRtcVosList.read(store_);
  if (configured.empty()) return false;
  std::optional<std::string> withTicket;
  if (kRtcVosListWithTicket.read(store_)) withTicket = ticket;
  protocol::vos_address_list converted;
  parseAddressStrings(converted, configured, call_.channelName(), call_.vendorId(), withTicket,
                      kRtcVosObfPort.read(store_));
  if (!converted.empty()) list = std::move(converted);
  return !list.empty();
}

bool VocsClient::loadCellularVosFromConfig(protocol::vos_address_list& list) {
  const commons::StringList configured = kRtcVosCellularList.read(store_);
  if (configured.empty()) return false;
  protocol::vos_address_list converted;
  parseAddressStrings(converted, configured, call_.channelName(), call_.vendorId(), std::nullopt,
                      kRtcVosObfPort.read(store_));
  if (!converted.empty()) list = std::move(converted);
  return !list.empty();
}

void VocsClient::applyObfuscationDetail(protocol::vos_address_list& list,
                                        const std::string& detail, bool clientKindFlag) {
  commons::JsonValue doc;
  if (!doc.parseText(detail) || !doc.isObject()) return;
  const char* member = clientKindFlag ? "101" : "100";
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string name = std::to_string(i);
    const commons::JsonValue server = doc.getObject(name.c_str());
    if (!server.isValid() || !server.isObject()) continue;
    std::string text;
    if (!server.tryGetString(member, text) || text.empty()) continue;
    uint64_t port = 0;
    if (!vocsParseDecimal(text, 0xFFFF, port)) continue;
    list[i].obfuscationPort = static_cast<uint16_t>(port);
  }
}

void VocsClient::OnPacket(::transport::INetworkTransport* transport,
                          const ap::AccessPointGenericResponse& response, bool* done) {
  commons::ScopedTraceEvent trace(
      kVocsAnswersTraceCategory,
      "void VocsClient::OnPacket(INetworkTransport*, const AccessPointGenericResponse&, bool*)");
  const uint32_t sid = response.serviceId;
  const uint16_t uri = response.uri;
  const bool knownService = sid == 1 || sid == 6 || sid == 17;
  const bool knownUri = uri == 2 || uri == 7 || uri == 11;
  if (response.body.empty() || !knownService || !knownUri) {
    base::log(base::kLogError, "%s[vocs] invalid packet, payload size: %zu, service id: %d, uri: %d",
              call_.getLogTag(), response.body.size(), static_cast<int>(sid),
              static_cast<int>(uri));
    return;
  }
  if (sid == 6) {
    if (requestInFlight_ && !remoteConfigAnswered_ && env_.onTdsResponse) {
      env_.onTdsResponse(transport, response, done, call_.getConnectionId());
    }
    remoteConfigAnswered_ = true;
    if (done != nullptr) *done = false;
    return;
  }
  if (done != nullptr) *done = true;
  const uint32_t apCode = response.errorServiceType * 10000 + response.errorCode;
  if (uri == ap::kUriApEdgeResponse) {
    ap::ApEdgeResponsePacket packet;
    ap::unpackApMessage(response.body, packet);
    call_.callSignals().renewTokenResponse.emit(apCode, packet.ticket, static_cast<int>(sid));
    return;
  }
  const ip::sockaddr_t* server = transport != nullptr ? transport->GetRemoteAddress() : nullptr;
  if (signals_.vocsEvent == nullptr) return;
  ap::UniLbsResponse lbs;
  // A body cut short yields no field at all: no server, a retry.
  if (!ap::unpackApMessage(response.body, lbs)) lbs = ap::UniLbsResponse();
  const bool tcpLink = transport != nullptr && transport::isTcpLinkType(transport->GetLinkType());
  const char linkChar = tcpLink ? 't' : 'u';
  const std::string serverText = server != nullptr ? ip::addressToLogString(*server) : "";

  signal::VocsEventData event;
  event.apDetailText = response.apDomain;
  event.apClientVersion = 1;
  event.apServerType = response.isKnownApDomain ? 1 : 2;
  event.longConnection = response.isLongConnection ? 1 : 0;
  if (sid == 1) event.clientKindFlag = false;

  const bool refresh = vocsDetail(lbs.detail, 501) != nullptr;
  const bool localAnswer = vocsDetail(lbs.detail, 505) != nullptr;
  if (refresh) {
    event.cid = kVocsRefreshId;
    event.uid = kVocsRefreshId;
    event.serverAddress = server;
    event.serverCode = static_cast<int32_t>(response.errorCode);
    GenVosAddressList(&event.vosList, lbs.servers, lbs.ticket);
  } else {
    GenVosAddressList(&event.vosList, lbs.servers, lbs.ticket);
    if (const std::string* d36 = vocsDetail(lbs.detail, 36)) {
      base::log(base::kLogInfo, "%s[vocs] in %s mode responsed with vos detail: %s",
                call_.getLogTag(), event.clientKindFlag ? "udp" : "nyt", d36->c_str());
      applyObfuscationDetail(event.vosList, *d36, event.clientKindFlag);
    }
    event.cid = lbs.lbsValue;
    event.uid = lbs.uid;
    event.serverAddress = server;
    event.serverCode = static_cast<int32_t>(response.errorCode);
    event.responseTime = static_cast<uint32_t>(response.elapsedMs);
    event.connectType = tcpLink ? 2 : 1;
  }
  if (requestInFlight_ && !firstAnswerSeen_) {
    firstAnswerSeen_ = true;
    event.receiveChannelTds = remoteConfigAnswered_ ? 1 : 2;
  }
  if (vocsDetail(lbs.detail, 507) != nullptr) {
    const commons::ServerPath path = kRtcAutoUploadServerPath.read(store_);
    if ((!path.host.empty() || !path.path.empty()) && env_.applyParameters) {
      commons::JsonValue doc;
      doc.setObject();
      doc.setBool(kRtcEnableAutoLogUpload.key().c_str(), true);
      env_.applyParameters(doc.toString(false), 50);
    }
  }

  const uint64_t serverTs = response.serverTs;
  bool lookupError = false;
  if (vocsDetail(lbs.detail, 14) != nullptr && response.errorCode >= 1000) {
    base::log(base::kLogError,
              "%s[vocs/%c] responsed from %s with unknown error code: %d, will retry, elapsed: %d, "
              "server ts: %" PRIu64,
              call_.getLogTag(), linkChar, serverText.c_str(), static_cast<int>(response.errorCode),
              call_.elapsedSinceJoin(), serverTs);
    event.code = vocs_code::kNoServer;
    if (done != nullptr) *done = false;
  } else if (apCode != 0) {
    base::log(base::kLogError,
              "%s[vocs/%c] responsed from %s with error: %d, uid: %u, service_type: %d, elapsed: "
              "%d, server ts: %" PRIu64 ". connection aborted",
              call_.getLogTag(), linkChar, serverText.c_str(), static_cast<int>(response.errorCode),
              lbs.uid, static_cast<int>(response.errorServiceType), call_.elapsedSinceJoin(),
              serverTs);
    event.code = vocsEventCodeForApCode(response.errorCode);
    lookupError = !refresh;
  } else if (event.vosList.empty()) {
    base::log(base::kLogError,
              "%s[vocs/%c] responsed from %s without vos, uid: %u, elapsed: %d, server ts: %" PRIu64,
              call_.getLogTag(), linkChar, serverText.c_str(), lbs.uid, call_.elapsedSinceJoin(),
              serverTs);
    event.code = vocs_code::kNoServer;
    if (done != nullptr) *done = false;
  } else if (!refresh) {
    const bool ipv4 = server == nullptr || server->sa.sa_family == AF_INET;
    fillLookupAnswer(event, lbs, response, server, ipv4, linkChar, localAnswer);
    event.code = vocs_code::kOk;
  } else {
    base::log(base::kLogInfo, "%s[vocs/%c] **responsed from %s, %zu vos refreshed",
              call_.getLogTag(), linkChar, serverText.c_str(), lbs.servers.size());
    ++totalAnswers_;
    event.totalAnswers = totalAnswers_;
    event.responseTime = static_cast<uint32_t>(response.elapsedMs);
    event.code = vocs_code::kOk;
    requestInFlight_ = false;
    loadVosFromConfig(event.vosList, lbs.ticket);
    for (protocol::vos_address& e : event.vosList) e.port = kVocsRefreshPort;
  }

  loadCellularVosFromConfig(event.cellularVosList);
  if (!response.nat64Prefix.empty()) {
    for (protocol::vos_address& e : event.vosList) {
      ip::mapToNat64AddressString(response.nat64Prefix, e.ip);
    }
    for (protocol::vos_address& e : event.cellularVosList) {
      ip::mapToNat64AddressString(response.nat64Prefix, e.ip);
    }
  }
  event.localAddresses = localAddresses_;
  event.secondLocalAddresses = secondLocalAddresses_;
  event.mark = response.isPreferredHost;
  event.nat64Prefix = response.nat64Prefix;
  event.ticket = lbs.ticket;
  // The call outlives this client, which a slot may release.
  VocsCallView& call = call_;
  if (localAnswer || localAnswers_ == 0) emitEvent(event);
  if (lookupError) call.setLinkStatus(3);
}

void VocsClient::fillLookupAnswer(signal::VocsEventData& event, const ap::UniLbsResponse& lbs,
                                  const ap::AccessPointGenericResponse& response,
                                  const ip::sockaddr_t* server, bool ipv4Link, char linkChar,
                                  bool localAnswer) {
  if (env_.proxyEnabled && env_.proxyEnabled()) {
    static const char kSkip[] = "[vocs] [mulp] skip multipath due to conflict with proxy";
    base::log(base::kLogInfo, "%s%s", call_.getLogTag(), kSkip);
    call_.callSignals().multipathStateChanged.emit(10, kSkip);
  } else {
    setupMultipath(ipv4Link);
  }
  if (vocsDetail(lbs.detail, 5) != nullptr) multiAddressHandled_ = true;
  const std::string* isp = vocsDetail(lbs.detail, 2);
  std::string wanText;
  if (localAnswer) {
    if (isp != nullptr && !isp->empty()) event.ispName = *isp;
  } else {
    const std::string* wan = vocsDetail(lbs.detail, 1);
    // Only an address goes into the lists and back to the access points.
    if (wan != nullptr && !wan->empty() && ip::isIpAddress(ip::canonicalIpString(*wan))) {
      event.localWanIp = ip::canonicalIpString(*wan);
      wanText = event.localWanIp;
      updateWanIp(event.localWanIp, kWanSeenByAccessPoint);
      if (isRefreshNeeded()) {
        event.minorIsp = true;
        const uint32_t localUid = call_.getLocalUid();
        if (localUid != 0 && localUid != lbs.uid) {
          onRefreshVosList(heavy_reason::kMultipleAddresses);
        }
      }
    } else if (wan != nullptr && !wan->empty()) {
      base::log(base::kLogError, "%s[vocs] wan ip detail is not an address, ignored",
                call_.getLogTag());
    }
    if (isp != nullptr && !isp->empty()) event.ispName = *isp;
  }
  base::log(base::kLogInfo,
            "%s[vocs/%c] **responsed from %s, %zu vos: %s elapsed %d, server ts %" PRIu64
            ", wan ip %s",
            call_.getLogTag(), linkChar,
            server != nullptr ? ip::addressToLogString(*server).c_str() : "", event.vosList.size(),
            vocsServerListText(event.vosList).c_str(), call_.elapsedSinceJoin(), response.serverTs,
            ip::addressToLogString(wanText).c_str());
  ++totalAnswers_;
  ++cycleAnswers_;
  event.totalAnswers = totalAnswers_;
  event.cycleAnswers = cycleAnswers_;
  if (const std::string* d3 = vocsDetail(lbs.detail, 3); d3 != nullptr && *d3 == "CN") {
    call_.setEdgeLookupDone(1);
  }
  if (const std::string* d4 = vocsDetail(lbs.detail, 4); d4 != nullptr && !d4->empty()) {
    call_.setEdgeLoginText(*d4);
  }
  requestInFlight_ = false;
  call_.setServerTime(response.serverTs, commons::tickNowMs());
  if (const std::string* d8 = vocsDetail(lbs.detail, 8);
      d8 != nullptr && !d8->empty() && call_.vendorId() == 0) {
    uint64_t vid = 0;
    if (vocsParseDecimal(*d8, 0xFFFFFFFFu, vid)) {
      call_.setVendorId(static_cast<uint32_t>(vid));
      if (env_.setVid) env_.setVid(static_cast<uint32_t>(vid));
    } else {
      base::log(base::kLogError, "%s[vocs] vendor id detail is not a u32, ignored",
                call_.getLogTag());
    }
  }
  event.vid = call_.vendorId();
  if (localAnswer) {
    base::log(base::kLogInfo, "%s[vocs][local-ap] receive response from local ap, cnt: %d, vos: %s",
              call_.getLogTag(), static_cast<int>(localAnswers_),
              vocsServerListText(event.vosList).c_str());
    ++localAnswers_;
    event.localAp = localAnswers_;
  }
  if (const std::string* d23 = vocsDetail(lbs.detail, 23)) {
    base::log(base::kLogInfo, "%s[vocs] get advanced area name from console: %s",
              call_.getLogTag(), d23->c_str());
    if (env_.updateAdvancedAreaName) env_.updateAdvancedAreaName(*d23);
    event.advancedAreaName = *d23;
  }
  loadVosFromConfig(event.vosList, lbs.ticket);
}

}  // namespace zorva::rtc
