// The lookup client's side tasks: the local access point, the public (WAN)
// addresses and the multipath local addresses.
#include <arpa/inet.h>

#include <algorithm>

#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "commons/json_value.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/signaling/vocs_client.h"

namespace zorva::rtc {

namespace {

constexpr int kVocsLocalTraceCategory = 0x100000;
constexpr uint32_t kVocsWanLimit = 3;
constexpr uint16_t kVocsLocalApCryptoPort = 8003;
constexpr uint16_t kVocsLocalApPlainPort = 8004;
constexpr int kVocsFamilyIpv4 = 2;
constexpr int kVocsFamilyIpv6 = 10;

}  // namespace

void VocsClient::setupLocalAp() {
  commons::ScopedTraceEvent trace(kVocsLocalTraceCategory, "void VocsClient::setupLocalAp()");
  const ap::ApServerConfig& config = call_.apServerConfig();
  if (config.entryList.empty()) {
    if (localClient_) {
      base::log(base::kLogInfo, "[vocs]%s[local-ap] empty addrs, will stop local ap mode",
                call_.getLogTag());
      localClient_.reset();
    }
    return;
  }
  if (call_.linkStatus() == 3) {
    base::log(base::kLogInfo, "%s[vocs][local-ap] login strategy aborted, ap request stop",
              call_.getLogTag());
    return;
  }
  if (!localClient_ && env_.createClient) localClient_ = env_.createClient(this, call_.callId());
  if (!localClient_) return;
  uint16_t port = kVocsLocalApPlainPort;
  if (localApCrypto_) {
    // Link type 3 (TLS over TCP) on a single link kind, verified against the
    // configured domain.
    localClient_->SetLinkType(3);
    localClient_->SetTcpOnly(true);
    localClient_->SetSniDomain(config.verifyDomain);
    localClient_->SetVerifyDomain(config.verifyDomain);
    port = kVocsLocalApCryptoPort;
  }
  localClient_->SetDnsAddresses(config.entryList, port);
  localClient_->SetRequestTimeout(kRtcConnectionTimeoutPeriod.read(store_));
  const std::string text = std::string(call_.getLogTag()) + "[vocs]" + "[local-ap] " +
                           "ap local, use crypto: " + (localApCrypto_ ? "true" : "false") +
                           ", port: " + std::to_string(port) +
                           ", server size: " + std::to_string(config.entryList.size()) +
                           ", tls_domain: " + config.verifyDomain;
  base::log(base::kLogInfo, "%s", text.c_str());
}

void VocsClient::updateWanIp(const std::string& address, int type) {
  commons::ScopedTraceEvent trace(kVocsLocalTraceCategory,
                                  "void VocsClient::updateWanIp(const std::string&, WAN_IP_TYPE)");
  base::log(base::kLogInfo, "%s[vocs] update wan ip:%s, ipType:%d", call_.getLogTag(),
            ip::addressToLogString(address).c_str(), type);
  if (address.empty()) return;
  pushWanIpInList(type == kWanSeenByAccessPoint ? vocsWanIps_ : vosWanIps_, address,
                  kVocsWanLimit);
  rebuildWanSet();
}

void VocsClient::rebuildWanSet() {
  wanIps_.clear();
  wanIps_.insert(vocsWanIps_.begin(), vocsWanIps_.end());
  wanIps_.insert(vosWanIps_.begin(), vosWanIps_.end());
}

void VocsClient::pushWanIpInList(std::list<std::string>& list, const std::string& address,
                                 uint32_t limit) {
  const auto it = std::find(list.begin(), list.end(), address);
  if (it != list.end()) list.erase(it);
  if (list.size() >= limit && !list.empty()) list.pop_front();
  list.push_back(address);
}

std::string VocsClient::generateWanIps() const {
  commons::JsonValue doc;
  doc.setObject();
  commons::JsonValue vocs;
  vocs.setArray();
  for (const std::string& a : vocsWanIps_) {
    base::log(base::kLogInfo, "%s[vocs] login with multi vocs ip %s", call_.getLogTag(),
              ip::addressToLogString(a).c_str());
    vocs.appendString(a.c_str());
  }
  commons::JsonValue vos;
  vos.setArray();
  for (const std::string& a : vosWanIps_) {
    base::log(base::kLogInfo, "%s[vocs] login with multi vos ip %s", call_.getLogTag(),
              ip::addressToLogString(a).c_str());
    vos.appendString(a.c_str());
  }
  doc.setValue("vocs_ip", vocs);
  doc.setValue("vos_ip", vos);
  return doc.toString(false);
}

bool VocsClient::isRefreshNeeded() const {
  if (!kRtcVosList.read(store_).empty()) return false;
  if (multiAddressHandled_) return false;
  if (wanIps_.size() < 2) return false;
  return !(env_.proxyEnabled && env_.proxyEnabled());
}

void VocsClient::clearWanIps() {
  vocsWanIps_.clear();
  vosWanIps_.clear();
  wanIps_.clear();
}

void VocsClient::setupMultipath(bool ipv4) {
  commons::ScopedTraceEvent trace(kVocsLocalTraceCategory, "void VocsClient::setupMultipath(bool)");
  multipathOn_ = kRtcEnableMultipath.read(store_);
  if (!multipathOn_) {
    static const char kOff[] = "[vocs] [mulp] skip multipath due to enableMultipath not set";
    base::log(base::kLogInfo, "%s%s", call_.getLogTag(), kOff);
    call_.callSignals().multipathStateChanged.emit(1, kOff);
  } else {
    localAddresses_ = filterLocalAddresses(ipv4 ? kVocsFamilyIpv4 : kVocsFamilyIpv6);
    base::log(base::kLogInfo, "%s[vocs] [mulp] m_local_wifi_addr size %u", call_.getLogTag(),
              static_cast<unsigned>(localAddresses_.size()));
    if (!ipv4) {
      for (std::vector<std::string>* list : {&localAddresses_, &secondLocalAddresses_}) {
        std::sort(list->begin(), list->end());
        std::vector<std::string> even;
        for (size_t i = 0; i < list->size(); i += 2) even.push_back((*list)[i]);
        *list = std::move(even);
      }
    }
    if (localAddresses_.size() + secondLocalAddresses_.size() > 1) {
      base::log(base::kLogInfo, "%s[vocs] [mulp] ask ap to assgin multipath supported vos",
                call_.getLogTag());
    } else {
      multipathOn_ = false;
      static const char kFallBack[] =
          "[vocs] [mulp] fall back to single path due to network address less than 2";
      base::log(base::kLogInfo, "%s%s", call_.getLogTag(), kFallBack);
      call_.callSignals().multipathStateChanged.emit(2, kFallBack);
    }
  }
  if (!multipathOn_) {
    secondLocalAddresses_.clear();
    localAddresses_.assign(1, std::string());
  }
}

std::vector<std::string> VocsClient::filterLocalAddresses(int family) const {
  std::vector<std::string> all = env_.localAddresses ? env_.localAddresses()
                                                     : std::vector<std::string>();
  if (family == kVocsFamilyIpv4) return keepUsableIpv4(all);
  if (family == kVocsFamilyIpv6) return keepGlobalIpv6(all);
  return all;
}

std::vector<std::string> VocsClient::keepUsableIpv4(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const std::string& a : addresses) {
    if (ip::isIpv4Address(a) && a.rfind("169.254.", 0) != 0) out.push_back(a);
  }
  return out;
}

std::vector<std::string> VocsClient::keepGlobalIpv6(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const std::string& a : addresses) {
    if (!ip::isIpv6Address(a)) continue;
    in6_addr bytes{};
    const std::string canonical = ip::canonicalIpString(a);
    if (inet_pton(AF_INET6, canonical.c_str(), &bytes) != 1) continue;
    if (bytes.s6_addr[0] == 0xFE && bytes.s6_addr[1] >= 0x80) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace zorva::rtc
