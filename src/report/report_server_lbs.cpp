#include "report/report_server_lbs.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "ap/ap_rules.h"
#include "base/address.h"
#include "base/log/log.h"
#include "base/packer.h"
#include "transport/network_transport.h"

namespace zorva::report {

namespace {

constexpr uint8_t kLbsRequestPolicy = 3;
constexpr int32_t kLbsLocalLinkType = 3;
constexpr size_t kLbsNat64PrefixBytes = 12;

// Detail 8 as a vendor id: decimal digits only, within 32 bits.
bool lbsVendorOf(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

ReportServerLbs::ReportServerLbs(ReportLbsHost host, ServersCallback callback, ReportLogSink& log)
    : host_(std::move(host)), callback_(std::move(callback)), log_(log) {
  if (host_.createClient) client_ = host_.createClient(this);
  initServerList(false);
  if (client_) client_->SetRequestPolicy(kLbsRequestPolicy);
}

ReportServerLbs::~ReportServerLbs() {
  callback_ = nullptr;
  localClient_.reset();
  client_.reset();
}

void ReportServerLbs::initServerList(bool reinitialise) {
  std::vector<std::string> addresses;
  uint16_t port = 0;
  if (host_.configuredApList && host_.configuredApList(addresses, port) && !addresses.empty()) {
    if (client_) client_->SetDnsAddresses(addresses, port);
    return;
  }
  if (host_.initializeApList) host_.initializeApList(reinitialise);
}

void ReportServerLbs::stop() {
  if (client_) client_->StopRequest();
  if (localClient_) localClient_->StopRequest();
}

void ReportServerLbs::restartRequests() {
  initServerList(true);
  stop();
}

void ReportServerLbs::setLocalApConfig(const ap::ApServerConfig& config) {
  stop();
  if (config.lastFlag == 0) {
    localClient_.reset();
    initServerList(false);
    localOnly_ = false;
    return;
  }
  localOnly_ = config.localOnly != 0;
  if (config.entryList.empty()) {
    localClient_.reset();
    log_.line(base::kLogInfo, "[rlbs][local-ap]", localOnly_ ? "local only" : "connect first",
              "with empty aps");
    return;
  }
  localClient_.reset();
  if (host_.createClient) localClient_ = host_.createClient(this);
  if (!localClient_) return;
  uint16_t port = kReportLbsPlainPort;
  if (host_.cryptoAccess && host_.cryptoAccess()) {
    log_.line(base::kLogInfo, "[rlbs]: check crypto enabled true");
    localClient_->SetRequestPolicy(kLbsRequestPolicy);
    localClient_->SetLinkType(kLbsLocalLinkType);
    localClient_->SetTcpOnly(true);
    localClient_->SetSniDomain(config.verifyDomain);
    localClient_->SetVerifyDomain(config.verifyDomain);
    log_.line(base::kLogInfo, "[rlbs]: force use tcp transport");
    port = kReportLbsCryptoPort;
  } else {
    log_.line(base::kLogInfo, "[rlbs]: check crypto enabled false");
  }
  localClient_->SetDnsAddresses(config.entryList, port);
}

ap::UniLbsRequest ReportServerLbs::buildRequest() const {
  ap::UniLbsRequest request;
  request.serviceIds = {kReportLbsServiceId};
  request.token = host_.scopeName;
  const uint64_t wallMs = host_.wallMs ? host_.wallMs() : 0;
  request.channelName = "report_lbs_" + std::to_string(wallMs);
  request.detail[11] = host_.areaName ? host_.areaName() : std::string();
  request.detail[14] = std::string("1");
  request.detail[29] = host_.sdkVersion ? host_.sdkVersion() : std::string();
  request.detail[30] = host_.systemText ? host_.systemText() : std::string();
  request.detail[31] = host_.deviceText ? host_.deviceText() : std::string();
  const std::string tag = host_.customizedTag ? host_.customizedTag() : std::string();
  if (!tag.empty()) request.detail[32] = tag;
  return request;
}

void ReportServerLbs::send() {
  ap::UniLbsRequest request = buildRequest();
  if (!localOnly_ && client_) {
    client_->SendRequest(ap::kUniLbsRequestUri, kReportLbsServiceId, ap::packApMessage(request),
                         std::string(), std::string(), -1);
    log_.line(base::kLogInfo, "[rlbs] Send AP Request, service_id =", kReportLbsServiceId);
  }
  if (localClient_) {
    request.detail[505] = std::string();
    localClient_->SendRequest(ap::kUniLbsRequestUri, kReportLbsServiceId,
                              ap::packApMessage(request), std::string(), std::string(), -1);
    log_.line(base::kLogInfo, "[rlbs][local-ap] Send Local AP Request, service_id =",
              kReportLbsServiceId);
  }
}

void ReportServerLbs::OnPacket(transport::INetworkTransport* transport,
                               const ap::AccessPointGenericResponse& response, bool* done) {
  bool scratch = true;
  bool& finished = done != nullptr ? *done : scratch;
  finished = true;
  if (response.body.empty() || response.serviceId != kReportLbsServiceId ||
      response.uri != ap::kUniLbsResponseUri) {
    return;
  }
  ap::UniLbsResponse lbs;
  if (!ap::unpackApMessage(response.body, lbs)) {
    // A cut answer is dropped whole; the client asks again.
    log_.line(base::kLogWarning, "[rlbs] answer does not parse, ignored");
    finished = false;
    return;
  }
  if (const auto it = lbs.detail.find(8); it != lbs.detail.end() && !it->second.empty()) {
    if (host_.vendorId && host_.setVendorId && host_.vendorId() == 0) {
      uint32_t vendor = 0;
      if (lbsVendorOf(it->second, vendor)) {
        host_.setVendorId(vendor);
      } else {
        log_.line(base::kLogWarning, "[rlbs] vendor id detail is no 32-bit number:", it->second);
      }
    }
  }
  const char mark = transport != nullptr && ap::isStreamLinkType(transport->GetLinkType()) ? 't' : 'u';
  std::string from;
  if (transport != nullptr && transport->GetRemoteAddress() != nullptr) {
    from = ip::addressToLogString(*transport->GetRemoteAddress());
  }
  const std::string prefix = std::string("[rlbs/") + mark + "]";
  const uint32_t code = response.errorServiceType * 10000 + response.errorCode;
  if (lbs.detail.count(14) != 0 && code >= 1000) {
    log_.line(base::kLogError, prefix, "responsed from", from,
              "with unknown error code:", code, ", will retry");
    finished = false;
    return;
  }
  if (code != 0) {
    log_.line(base::kLogError, prefix, "responsed from", from, "with error:", code);
    return;
  }
  if (lbs.servers.empty()) {
    log_.line(base::kLogError, prefix, "responsed from", from, "without servers");
    finished = false;
    return;
  }
  const bool local = lbs.detail.count(505) != 0;
  std::vector<ap::ApServerRecord> records;
  ap::convertEdgeServiceAddresses(&records, lbs.servers, std::string());
  const bool nat64 = response.nat64Prefix.size() == kLbsNat64PrefixBytes;
  if (!response.nat64Prefix.empty() && !nat64) {
    log_.line(base::kLogWarning, prefix, "NAT64 prefix of", response.nat64Prefix.size(),
              "bytes ignored");
  }
  std::vector<ReportLbsServer> servers;
  std::string list;
  for (const ap::ApServerRecord& record : records) {
    if (record.port > UINT16_MAX) continue;
    std::string ip = record.address;
    if (nat64) ip::mapToNat64AddressString(response.nat64Prefix, ip);
    const auto port = static_cast<uint16_t>(record.port);
    list += ip::addressToLogString(ip::parseAddress(ip, port)) + ", ";
    servers.push_back({std::move(ip), {port}});
  }
  log_.line(base::kLogInfo, prefix + (local ? "[local-ap]" : ""), "responsed from", from, "with",
            servers.size(), "servers:", list);
  if (callback_ && !servers.empty()) callback_(servers, local);
}

}  // namespace zorva::report
