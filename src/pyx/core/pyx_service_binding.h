// What the messaging client takes from the engine's service object and its
// service environment, behind one interface: the service's use count and
// messaging initialisation, the log filter, the installation id, the
// predefined proxy host lists, and the hand-off of proxy and private
// access-point settings. The default binding talks to the process's
// ZorvaService; tests install their own through setPyxClientSeamsForTest.
//
// Thread: main queue for every member, unless stated.
#ifndef ZP_PYX_CORE_PYX_SERVICE_BINDING_H
#define ZP_PYX_CORE_PYX_SERVICE_BINDING_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zorva/data_channel.h"
#include "zorva/zorva_refptr.h"

namespace zorva::ap {
struct LocalApConfig;
}
namespace zorva::service {
class IStreamConnection;
struct ConnectionConfiguration;
}  // namespace zorva::service
namespace transport {
struct ProxyConfig;
}

namespace zorva::pyx {

struct PyxConfig;
class IPyxSession;
class IPyxChannelManager;
class IPyxMessageSender;
class PyxContext;

class IResultUploader;

// What the event reporter reads of the network monitor for a session report.
struct PyxReportNetworkInfo {
  int32_t networkType = 0;
  int32_t subtype = 0;
  int32_t rssi = 0;
  std::string ssid;
  std::string bssid;
  // The local address to report (IPv6 when preferred, else IPv4); may be
  // empty.
  std::string localAddress;
};

class IPyxServiceBinding {
 public:
  virtual ~IPyxServiceBinding() = default;
  // Takes one use of the service object; false when none can be had.
  virtual bool acquire() = 0;
  // 0 or the service's negative result (-3 among them). Caller's thread.
  virtual int initializeForPyx(const PyxConfig& config) = 0;
  virtual void setPyxClientActive(bool active) = 0;
  // Gives back the use taken by acquire.
  virtual void release() = 0;
  virtual void setLogFilter(uint32_t filter) = 0;
  // "" when unknown.
  virtual std::string installId() = 0;
  // The environment's predefined lists of `kind` for every area; empty
  // without an environment.
  virtual std::string predefinedDomain(int kind) = 0;
  virtual std::vector<std::string> predefinedIpList(int kind) = 0;
  virtual void applyProxyConfig(const ::transport::ProxyConfig& config) = 0;
  virtual void applyLocalApConfig(const ap::LocalApConfig& config) = 0;
  // The uploader of log archives over the service's transport (main queue);
  // null where there is none, which leaves log upload requests only logged.
  virtual std::shared_ptr<IResultUploader> makeLogResultUploader() { return nullptr; }
  // A new engine connection for a stream channel; null when the service
  // makes none (not started, or no connection class in this process).
  virtual std::unique_ptr<service::IStreamConnection> createStreamConnection(
      const service::ConnectionConfiguration& config);
  // A new unpublished data channel of the service; null when it makes none.
  virtual zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config);

  // ---- reports; the defaults stand for an engine without a report service
  // Whether a report service takes report bodies now.
  virtual bool hasReportService() { return false; }
  // Hands one report body (a packed envelope) to the report service: kind
  // 1 event, 2 counters; routed under {vendorId, cid}. The service's result
  // (0 sent, -2 an empty body or one over 1348 bytes), -1 without a service.
  virtual int32_t sendReportPayload(std::string body, int32_t level, int32_t kind,
                                    uint32_t vendorId, uint32_t cid);
  // The installation's vendor id, else the report service's default one; 0
  // when neither is known.
  virtual uint32_t reportVendorId() { return 0; }
  // The network monitor's description; false (nothing filled) without one.
  virtual bool reportNetworkInfo(PyxReportNetworkInfo& /*out*/) { return false; }
  // The engine's device description text; "" without an environment.
  virtual std::string reportDeviceText() { return {}; }
};

// The binding to the process's ZorvaService and service environment.
std::unique_ptr<IPyxServiceBinding> makeDefaultPyxServiceBinding();

// Replacements of the parts the client builds; an empty function keeps the
// default.
struct PyxClientSeams {
  std::function<std::unique_ptr<IPyxServiceBinding>()> makeServiceBinding;
  // The session of one login (request id of that login).
  std::function<std::unique_ptr<IPyxSession>(PyxContext&, uint64_t requestId)> makeSession;
  std::function<std::unique_ptr<IPyxChannelManager>(PyxContext&)> makeChannelManager;
  std::function<std::unique_ptr<IPyxMessageSender>(PyxContext&)> makeMessageSender;
};

// Installs `seams` (not owned; null restores the defaults) for clients and
// contexts created afterwards. Call while no client exists.
void setPyxClientSeamsForTest(const PyxClientSeams* seams);
const PyxClientSeams& pyxClientSeams();

}  // namespace zorva::pyx

#endif  // ZP_PYX_CORE_PYX_SERVICE_BINDING_H
