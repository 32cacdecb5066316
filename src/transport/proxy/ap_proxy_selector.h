// Finds a cloud proxy server for a proxy strategy: hands out fixed proxy
// addresses in turn, or asks the access points for servers of its service
// type and hands the answer's servers out one at a time.
//
// The access-point exchange itself (packing the request, the request client,
// unpacking the answer) sits behind IProxyRequestLink, implemented by the
// access-point layer, which the transport layer does not see.
//
// Threading: the facility's queue (the xpal main queue) only.
#ifndef ZP_TRANSPORT_PROXY_AP_PROXY_SELECTOR_H
#define ZP_TRANSPORT_PROXY_AP_PROXY_SELECTOR_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/address.h"
#include "base/signal.h"
#include "transport/proxy_manager/proxy_interfaces.h"

namespace transport {

struct ShimApConfig;

namespace proxy {

// One load-balancing request as the selector fills it.
struct ProxyServerRequest {
  uint32_t serviceType = 0;
  std::string text1;
  std::string text2;
  std::map<uint32_t, std::string> detail;
  uint32_t value = 0;
  // Identity text and session id of the request client's call.
  std::string identity;
  std::string sessionId;
};

// One access-point answer, its body already unpacked when `decoded`.
struct ProxyServerAnswer {
  uint32_t serviceId = 0;
  uint16_t uri = 0;
  // The body was not empty and held a whole load-balancing response.
  bool decoded = false;
  // The access point's code (the response code modulo 10000).
  uint32_t apCode = 0;
  bool preferred = true;
  std::string nat64Prefix;
  std::string wanText;
  std::string loginText;
  // Raw address bytes (4 or 16 for a usable entry) and port, in answer order.
  std::vector<std::pair<std::string, uint16_t>> entries;
  std::map<uint32_t, std::string> detail;
};

// The selector's access-point request client. Owns the client; destroying
// it unregisters the client from the platform and releases it, and no
// handler call follows.
class IProxyRequestLink {
 public:
  virtual ~IProxyRequestLink();
  // Every answer reaches `handler` (replacing the previous one), which
  // returns whether the request is done.
  virtual void SetAnswerHandler(std::function<bool(const ProxyServerAnswer&)> handler) = 0;
  // Hands the server lists to the platform for this client and sets the
  // client's TCP-only (when `tcpOnly`) and bypass-proxy options.
  virtual void Configure(const ShimApConfig& settings, bool tcpOnly) = 0;
  virtual void Send(const ProxyServerRequest& request) = 0;
  virtual void Stop() = 0;
};

struct ProxyServerCandidate {
  ip::sockaddr_t address{};
  std::string loginText;
  uint32_t vid = 0;
};

// The access-point service a configuration type asks for; 0: never ask.
uint32_t proxyServiceType(uint32_t configType, uint32_t autoFallback);

class ApProxySelector final : public zorva::base::SignalReceiver, public IProxyServerSelector {
 public:
  // `link` may be null: then only fixed addresses are handed out.
  ApProxySelector(std::shared_ptr<PlatformShim> shim, uint32_t configType,
                  std::unique_ptr<IProxyRequestLink> link, uint32_t autoFallback);
  ~ApProxySelector() override;

  uint32_t serviceType() const { return serviceType_; }
  bool requesting() const { return requesting_; }
  size_t candidateCount() const { return candidates_.size(); }

  // IProxyServerSelector
  void SetSink(IProxyServerSink* sink) override { sink_ = sink; }
  void SetHostLists(const std::vector<std::string> lists[4]) override;
  void SetPortLists(const std::vector<uint16_t> lists[3]) override;
  void SetFixedApServers(const std::vector<std::string>& servers, uint16_t port) override;
  void SetFixedProxyAddresses(const std::vector<ip::sockaddr_t>& addresses) override;
  void Request(const std::string& textA, const std::string& textB, uint32_t valueC,
               const std::string& textD, bool flag) override;
  void Stop() override;

 private:
  bool OnAnswer(const ProxyServerAnswer& answer);
  void HandOutCandidate();
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Fixed after construction.
  const std::shared_ptr<PlatformShim> shim_;
  const uint32_t serviceType_;
  const uint32_t autoFallback_;
  const std::unique_ptr<IProxyRequestLink> link_;

  IProxyServerSink* sink_ = nullptr;
  std::vector<std::string> hosts_[4];
  std::vector<uint16_t> ports_[3];
  std::vector<std::string> servers_;
  uint16_t serverPort_ = 0;
  std::vector<ip::sockaddr_t> addresses_;
  size_t cursor_ = 0;
  std::vector<ProxyServerCandidate> candidates_;
  std::string wanText_;
  bool requesting_ = false;
  std::string sessionId_;
  bool preferredOnly_ = false;
};

}  // namespace proxy
}  // namespace transport

#endif  // ZP_TRANSPORT_PROXY_AP_PROXY_SELECTOR_H
