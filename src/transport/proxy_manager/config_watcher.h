// Automatic fallback to the cloud TCP proxy: while enabled, the watcher waits
// a patient time for the first datagram on any of the facility's UDP sockets;
// without one it asks the proxy manager for the fallback proxy, again every
// patient time; the first datagram drops that request. While the fallback
// proxy is active (and going back is allowed) an access-point connector keeps
// a UDP path probed. Network changes restart the watch.
//
// Threading: the facility's queue (xpal main queue); no locks.
#ifndef ZP_TRANSPORT_PROXY_MANAGER_CONFIG_WATCHER_H
#define ZP_TRANSPORT_PROXY_MANAGER_CONFIG_WATCHER_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/signal.h"
#include "transport/platform_shim.h"
#include "transport/proxy_manager/uct_connector.h"
#include "transport/transport_facility.h"
#include "transport/udp_socket_allocator.h"

namespace transport {

class IAutoFallbackSink;

// The options text's values, with their bounds applied.
struct AutoFallbackOptions {
  static constexpr uint32_t kDefaultPatientMs = 2000;
  static constexpr uint32_t kMaxPatientMs = 18000000;
  uint32_t patientMs = kDefaultPatientMs;
  bool neverBackwards = false;
};
// An empty or malformed text gives the defaults.
AutoFallbackOptions parseAutoFallbackOptions(const std::string& text);

class TransportConfigWatcher final : public zorva::base::SignalReceiver,
                                     public IUdpReceiveObserver {
 public:
  // `facility` outlives the watcher.
  explicit TransportConfigWatcher(TransportFacility* facility);
  ~TransportConfigWatcher() override;

  // False when mode and options did not change (nothing happens then);
  // otherwise stores them and restarts the watch.
  bool Apply(const AutoFallbackConfig& config);
  // Not owned; null: proxy requests are skipped.
  void SetSink(IAutoFallbackSink* sink) { sink_ = sink; }

  // IUdpReceiveObserver
  void OnDatagramReceived() override;

  uint32_t PatientMsForTest() const { return patientMs_; }
  bool NeverBackwardsForTest() const { return neverBackwards_; }
  bool IsWatchingForTest() const { return timer_ != nullptr; }
  UctConnector* ConnectorForTest() const { return connector_.get(); }
  // Probe port and timings of the connectors made from now on.
  void SetConnectorOptionsForTest(const UctConnectorOptions& options) {
    connectorOptions_ = options;
  }

 private:
  void Stop();
  void Start();
  void RequestFallback();
  void SendConfig(const ProxyConfig& config);
  void OnProxyChanged(uint32_t newType);

  // Fixed after construction.
  TransportFacility* const facility_;
  uint32_t mode_ = 0;
  uint32_t patientMs_ = AutoFallbackOptions::kDefaultPatientMs;
  bool neverBackwards_ = false;
  bool done_ = false;
  bool fallbackActive_ = false;
  IAutoFallbackSink* sink_ = nullptr;
  UctConnectorOptions connectorOptions_;
  std::unique_ptr<UctConnector> connector_;
  PlatformTimerPtr timer_;
  ProxySelectorLists selectors_[3];
};

}  // namespace transport

#endif  // ZP_TRANSPORT_PROXY_MANAGER_CONFIG_WATCHER_H
