// While the transports run in automatic-fallback mode, keeps a UDP path to
// the servers of service 1 open: asks the access points for them, then
// connects to one after another and sends three small probes to each, one a
// second; any packet that comes back is only logged. Reports nothing.
//
// Threading: the facility's queue (xpal main queue); its timers are the
// platform shim's.
#ifndef ZP_TRANSPORT_PROXY_MANAGER_UCT_CONNECTOR_H
#define ZP_TRANSPORT_PROXY_MANAGER_UCT_CONNECTOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "base/signal.h"
#include "transport/network_transport.h"
#include "transport/platform_shim.h"
#include "transport/proxy_manager/proxy_interfaces.h"

namespace transport {

// Probe (service 1, uri 113):
//   | field    | encoding                                   |
//   |----------|--------------------------------------------|
//   | sequence | u16, low 16 bits of the running counter     |
//   | clock    | u16, low 16 bits of the steady clock in ms  |
//   | padding  | string of 120 'a'                           |
struct UctProbe : commons::packet {
  static constexpr uint16_t kService = 1;
  static constexpr uint16_t kUri = 113;
  static constexpr size_t kPaddingLength = 120;
  UctProbe() : packet(kService, kUri) {}
  void marshall(commons::packer& pk) const override;
  void unmarshall(commons::unpacker& up) override;

  uint16_t sequence = 0;
  uint16_t clock = 0;
  std::string padding;
};

struct UctConnectorOptions {
  // The servers' probe port, whatever port the answer names.
  uint16_t probePort = 5888;
  uint32_t probeIntervalMs = 1000;
  uint32_t probesPerServer = 3;
  uint32_t domainCheckWaitMs = 2000;
};

class UctConnector final : public zorva::base::SignalReceiver, public INetworkTransportObserver {
 public:
  using Options = UctConnectorOptions;

  // Takes ownership of `client` (may be null: then no request is sent);
  // `facility` outlives the connector.
  UctConnector(TransportFacility* facility, zorva::ap::IAccessPointClient* client,
               Options options = {});
  ~UctConnector() override;

  // INetworkTransportObserver
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport*, int) override {}
  void OnPacket(INetworkTransport* transport, commons::unpacker& up, uint16_t service,
                uint16_t uri) override;

  // The answer of the access points (also what the bridge calls).
  void OnApAnswer(const FallbackApAnswer& answer);

  const std::vector<ip::sockaddr_t>& ServersForTest() const { return servers_; }
  uint32_t ProbeSequenceForTest() const { return sequence_; }

 private:
  void SendApRequest();
  void ProbeStep();
  void StartProbeTimer();
  void OnDomainReady(const std::string& address);
  void OnDomainCheckTimeout();

  TransportFacility* const facility_;
  const Options options_;
  std::shared_ptr<PlatformShim> shim_;
  zorva::ap::IAccessPointClient* client_ = nullptr;
  std::unique_ptr<IFallbackApLink> link_;
  TransportPtr transport_;
  std::vector<ip::sockaddr_t> servers_;
  size_t cursor_ = 0;
  PlatformTimerPtr probeTimer_;
  PlatformTimerPtr domainTimer_;
  uint32_t sequence_ = 0;
  uint32_t probesSent_ = 0;
  std::string textA_;
  std::string textB_;
  std::string sessionId_;
  bool domainCheck_ = false;
  bool preferredOnly_ = false;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_PROXY_MANAGER_UCT_CONNECTOR_H
