#include "ap/ap_rules.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "ap/ap_records.h"

namespace zorva::ap {

uint16_t defaultApPort(int kind, bool longConnection) {
  switch (kind) {
    case kApServerNyt:
      return longConnection ? 6443 : 8443;
    case kApServerTls:
      return 8443;
    case kApServerObfuscatedUdp:
      return 9001;
    case kApServerObfuscatedNyt:
      return 8073;
    default:
      return 8000;
  }
}

ApAttemptCounts apAttemptCounts(int mode, int tries) {
  constexpr ApAttemptCounts kFull{3, 1};
  constexpr ApAttemptCounts kSingle{1, 1};
  constexpr ApAttemptCounts kStop{0, 0};
  switch (mode) {
    case 0:
      return tries == 0 ? kFull : kSingle;
    case 1:
      return tries <= 10 ? kFull : kStop;
    case 2:
      return tries <= 10 ? kFull : kSingle;
    case 3:
      return kSingle;
    case 4:
      return tries < 3 ? kFull : kStop;
    default:
      return kStop;
  }
}

bool splitApResponseCode(uint32_t code, uint32_t* cls, uint32_t* detail) {
  if (cls == nullptr || detail == nullptr) return false;
  *cls = code / 10000;
  *detail = code % 10000;
  return true;
}

// ---- ApRequestRateLimiter ---------------------------------------------------------------

void ApRequestRateLimiter::setLimit(uint16_t key, uint64_t windowMs, uint32_t maxRequests) {
  limits_[key] = Limit{windowMs, maxRequests};
}

bool ApRequestRateLimiter::allow(uint64_t now, uint16_t key) {
  const auto limit = limits_.find(key);
  if (limit == limits_.end()) return false;
  std::deque<uint64_t>& sends = history_[key];
  while (!sends.empty() && sends.front() + limit->second.windowMs < now) sends.pop_front();
  return sends.size() < limit->second.maxRequests;
}

void ApRequestRateLimiter::record(uint64_t now, uint16_t key) { history_[key].push_back(now); }

size_t ApRequestRateLimiter::historySizeForTest(uint16_t key) const {
  const auto it = history_.find(key);
  return it == history_.end() ? 0 : it->second.size();
}

// ---- addresses ----------------------------------------------------------------------------

std::string addressBytesToText(std::string_view bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) {
    in_addr a{};
    std::memcpy(&a, bytes.data(), 4);
    if (inet_ntop(AF_INET, &a, text, sizeof(text)) == nullptr) return "";
    return text;
  }
  if (bytes.size() == 16) {
    in6_addr a{};
    std::memcpy(&a, bytes.data(), 16);
    if (inet_ntop(AF_INET6, &a, text, sizeof(text)) == nullptr) return "";
    return text;
  }
  return "";
}

std::string nat64PrefixOfResponse(const ip::sockaddr_t& server, const std::string& wanIp) {
  if (server.sa.sa_family != AF_INET6 || ip::isIpv6Address(wanIp)) return "";
  return std::string(reinterpret_cast<const char*>(server.v6.sin6_addr.s6_addr), 12);
}

void convertEdgeServiceAddresses(std::vector<ApServerRecord>* out,
                                 const std::vector<EdgeServiceAddress>& servers,
                                 const std::string& text) {
  if (out == nullptr) return;
  for (const EdgeServiceAddress& s : servers) {
    if (s.ip.size() != 4 && s.ip.size() != 16) continue;
    out->push_back(ApServerRecord{addressBytesToText(s.ip), s.port, text});
  }
}

// ---- access-point events ----------------------------------------------------------------

int32_t apEventCodeOfDetail(uint32_t detail) {
  static constexpr std::array<int32_t, 14> kCodes = {0,   105, 105, 105, 105, 101, 105,
                                                     102, 105, 110, 109, 101, 110, 109};
  return detail < kCodes.size() ? kCodes[detail] : 105;
}

bool isStreamLinkType(int linkType) { return linkType == 1 || linkType == 4; }

void fillApResponseEvent(ApResponse* event, const UniLbsResponse& lbs,
                         const AccessPointGenericResponse& response,
                         const ApTransportInfo* transport) {
  if (event == nullptr || transport == nullptr) return;
  event->lbsValue = lbs.lbsValue;
  event->uid = lbs.uid;
  event->server = transport->remote;
  event->errorCode = response.errorServiceType * 10000 + response.errorCode;
  event->serviceId = response.serviceId;
  event->apDomain = response.apDomain;
  event->elapsedMs = static_cast<uint32_t>(response.elapsedMs);
  event->successMark = 1;
  event->domainKind = response.isKnownApDomain ? 1 : 2;
  event->longConnection = response.isLongConnection ? 1 : 0;
  event->eventCode = apEventCodeOfDetail(response.errorCode);
  event->linkClass = isStreamLinkType(transport->linkType) ? 2 : 1;
}

void setApWaitingTimeoutEvent(ApResponse* event, const std::vector<ip::sockaddr_t>& addresses) {
  if (event == nullptr || addresses.empty()) return;
  event->eventCode = 104;
  event->attemptCount = 1;
  event->waitingServers = addresses;
}

}  // namespace zorva::ap
