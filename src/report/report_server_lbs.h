// Asks the access points for report servers: a load-balancing request for
// the report service (service id 5) through a request client of the
// access-point manager, and the same request to the local access points
// when a local configuration is active. The servers an answer carries go to
// the report service, marked public or local.
//
// Main queue only: every call, the request clients' visitor callbacks.
#ifndef ZP_REPORT_REPORT_SERVER_LBS_H
#define ZP_REPORT_REPORT_SERVER_LBS_H

#include <cstdint>
#include <functional>
#include <string>

#include "ap/ap_client_interfaces.h"
#include "ap/ap_protocol.h"
#include "ap/ap_records.h"
#include "report/report_log_sink.h"
#include "report/report_service.h"

namespace zorva::report {

// What the load balancer takes from the service environment. Every member
// may be empty; a missing client factory sends nothing.
struct ReportLbsHost {
  // A request client of the access-point manager with `visitor`.
  std::function<ap::ApClientPtr(ap::IAccessPointVisitor* visitor)> createClient;
  // The public list: "rtc.ap_list" when configured (addresses, port), else
  // the access-point base's lists are rebuilt (`reinitialise`).
  std::function<bool(std::vector<std::string>& addresses, uint16_t& port)> configuredApList;
  std::function<void(bool reinitialise)> initializeApList;
  std::string scopeName;
  std::function<std::string()> areaName;
  std::function<std::string()> sdkVersion;
  std::function<std::string()> systemText;  // detail 30
  std::function<std::string()> deviceText;  // detail 31
  std::function<std::string()> customizedTag;
  // Both crypto-access flags of the environment are set.
  std::function<bool()> cryptoAccess;
  // The report service's default vendor id.
  std::function<uint32_t()> vendorId;
  std::function<void(uint32_t)> setVendorId;
  // Wall-clock ms for the request id.
  std::function<uint64_t()> wallMs;
};

// The service id of report servers at the access points.
inline constexpr uint32_t kReportLbsServiceId = 5;
inline constexpr uint16_t kReportLbsCryptoPort = 8003;
inline constexpr uint16_t kReportLbsPlainPort = 8004;

class ReportServerLbs final : public IReportServerRequester, public ap::IAccessPointVisitor {
 public:
  // `log` must outlive the load balancer.
  ReportServerLbs(ReportLbsHost host, ServersCallback callback, ReportLogSink& log);
  ~ReportServerLbs() override;
  ReportServerLbs(const ReportServerLbs&) = delete;
  ReportServerLbs& operator=(const ReportServerLbs&) = delete;

  // ---- IReportServerRequester
  void stop() override;
  void send() override;
  void restartRequests() override;
  void setLocalApConfig(const ap::ApServerConfig& config) override;

  // ---- ap::IAccessPointVisitor
  void OnPacket(transport::INetworkTransport* transport,
                const ap::AccessPointGenericResponse& response, bool* done) override;

  // The request as send builds it (without detail 505).
  ap::UniLbsRequest buildRequest() const;
  bool hasLocalClientForTest() const { return localClient_ != nullptr; }

 private:
  void initServerList(bool reinitialise);

  ReportLbsHost host_;
  ServersCallback callback_;
  ReportLogSink& log_;
  ap::ApClientPtr client_;
  ap::ApClientPtr localClient_;
  bool localOnly_ = false;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_SERVER_LBS_H
