#include "transport/proxy/ap_proxy_selector.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "transport/platform_shim.h"

namespace transport::proxy {
namespace {

constexpr uint16_t kAnswerUri = 2;
// Detail keys of the request and of the answer.
constexpr uint32_t kAreaDetailKey = 11;
constexpr uint32_t kFlagDetailKey = 14;
constexpr uint32_t kExtraDetailKey = 506;
constexpr uint32_t kVidDetailKey = 8;
// Access-point codes from here on are errors when the answer says so.
constexpr uint32_t kFirstErrorCode = 1000;

// Address bytes (4 or 16, network order) as text; empty for any other length.
std::string entryText(const std::string& bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (bytes.size() == 4) return inet_ntop(AF_INET, bytes.data(), text, sizeof(text)) ? text : "";
  if (bytes.size() == 16) return inet_ntop(AF_INET6, bytes.data(), text, sizeof(text)) ? text : "";
  return {};
}

// A decimal u32; 0 for text that is not one.
uint32_t decimal(const std::string& text) {
  if (text.empty() || text.size() > 10) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

}  // namespace

IProxyRequestLink::~IProxyRequestLink() = default;

uint32_t proxyServiceType(uint32_t configType, uint32_t autoFallback) {
  switch (configType) {
    case 1:
    case 2:
      return 14;
    case 10:
    case 11:
      return 15;
    case 13:
    case 14:
    case 16:
    case 17:
    case 19:
      return autoFallback != 0 ? 24 : 16;
    default:
      return 0;
  }
}

ApProxySelector::ApProxySelector(std::shared_ptr<PlatformShim> shim, uint32_t configType,
                                 std::unique_ptr<IProxyRequestLink> link, uint32_t autoFallback)
    : shim_(std::move(shim)),
      serviceType_(proxyServiceType(configType, autoFallback)),
      autoFallback_(autoFallback),
      link_(std::move(link)) {
  if (link_) {
    link_->SetAnswerHandler([this](const ProxyServerAnswer& answer) { return OnAnswer(answer); });
  }
}

ApProxySelector::~ApProxySelector() {
  // The link unregisters and releases its client; no answer follows.
  if (link_) link_->SetAnswerHandler(nullptr);
}

void ApProxySelector::SetHostLists(const std::vector<std::string> lists[4]) {
  for (int i = 0; i < 4; ++i) {
    if (!lists[i].empty()) hosts_[i] = lists[i];
  }
}

void ApProxySelector::SetPortLists(const std::vector<uint16_t> lists[3]) {
  for (int i = 0; i < 3; ++i) {
    if (!lists[i].empty()) ports_[i] = lists[i];
  }
}

void ApProxySelector::SetFixedApServers(const std::vector<std::string>& servers, uint16_t port) {
  servers_ = servers;
  serverPort_ = port;
}

void ApProxySelector::SetFixedProxyAddresses(const std::vector<ip::sockaddr_t>& addresses) {
  addresses_ = addresses;
  if (!addresses_.empty()) cursor_ = 0;
}

void ApProxySelector::Request(const std::string& textA, const std::string& textB, uint32_t valueC,
                              const std::string& textD, bool flag) {
  if (cursor_ < addresses_.size()) {
    const ip::sockaddr_t address = addresses_[cursor_];
    cursor_ = (cursor_ + 1) % addresses_.size();
    if (sink_ != nullptr) sink_->OnProxyServer(address, wanText_, "", 0);
    return;
  }
  if (!candidates_.empty()) {
    HandOutCandidate();
    return;
  }
  if (!link_) return;

  ShimApConfig settings;
  if (autoFallback_ == 0) {
    settings.ips = hosts_[0];
    settings.tlsIps = hosts_[1];
    settings.tlsDomains = hosts_[2];
    settings.ipv6Domains = hosts_[3];
    settings.defaultPorts = ports_[0];
    settings.nytPorts = ports_[1];
    settings.tlsPorts = ports_[2];
    settings.dnsAddresses = servers_;
    settings.dnsPort = serverPort_;
  } else {
    settings.tlsPorts = ports_[2];
  }
  link_->Configure(settings, serviceType_ == 15 || serviceType_ == 16 || serviceType_ == 24);
  if (serviceType_ == 0) return;

  requesting_ = true;
  sessionId_ = textD;
  ProxyServerRequest request;
  request.serviceType = serviceType_;
  request.identity = shim_->GetAppId();
  request.text1 = textB.empty() ? request.identity : textB;
  request.text2 = textA.empty() ? "NULL" : textA;
  request.detail[kAreaDetailKey] = shim_->GetAreaName();
  request.detail[kFlagDetailKey] = "1";
  if (flag) request.detail[kExtraDetailKey] = "";
  request.value = valueC;
  request.sessionId = sessionId_;
  Log(1, "[ApProxySelector] Send AP Request, service_id = %u", serviceType_);
  link_->Send(request);
}

void ApProxySelector::Stop() {
  requesting_ = false;
  if (link_) link_->Stop();
  candidates_.clear();
}

bool ApProxySelector::OnAnswer(const ProxyServerAnswer& answer) {
  if (!answer.decoded || answer.serviceId != serviceType_ || answer.uri != kAnswerUri) {
    return true;
  }
  struct Parsed {
    std::string text;
    uint16_t port;
  };
  std::vector<Parsed> parsed;
  for (const auto& [bytes, port] : answer.entries) {
    std::string text = entryText(bytes);
    if (text.empty()) continue;
    Log(1, "[ApProxySelector] parse address %s:%u", ip::addressToLogString(text).c_str(),
        static_cast<unsigned>(port));
    parsed.push_back({std::move(text), port});
  }

  bool done = !parsed.empty();
  if (answer.detail.count(kFlagDetailKey) != 0 && answer.apCode >= kFirstErrorCode) {
    Log(3, "[ApProxySelector] responsed with unknown error code: %d, will retry",
        static_cast<int>(answer.apCode));
    done = false;
  }
  auto vidIt = answer.detail.find(kVidDetailKey);
  const uint32_t vid = vidIt == answer.detail.end() ? 0 : decimal(vidIt->second);

  if (answer.apCode != 0 || parsed.empty() || !requesting_) return done;
  if (answer.preferred) {
    if (!preferredOnly_) candidates_.clear();
    preferredOnly_ = true;
  } else if (preferredOnly_) {
    return done;
  }
  for (const Parsed& entry : parsed) {
    ip::sockaddr_t address = ip::parseAddress(entry.text, entry.port);
    ip::mapToNat64Address(answer.nat64Prefix, address);
    candidates_.push_back({address, answer.loginText, vid});
  }
  wanText_ = answer.wanText;
  HandOutCandidate();
  return done;
}

void ApProxySelector::HandOutCandidate() {
  ProxyServerCandidate candidate = std::move(candidates_.front());
  candidates_.erase(candidates_.begin());
  requesting_ = false;
  if (sink_ != nullptr) {
    sink_->OnProxyServer(candidate.address, wanText_, candidate.loginText, candidate.vid);
  }
}

void ApProxySelector::Log(int level, const char* format, ...) {
  auto logger = shim_ ? shim_->GetLogger() : nullptr;
  if (!logger) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  logger->Log(level, "%s", line);
}

}  // namespace transport::proxy
