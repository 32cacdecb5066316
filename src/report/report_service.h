// The one entry through which the engine and the messaging client send
// reports: engine events, counter lists, compressed payload events and ready
// payloads are checked, wrapped into report items and handed to the generic
// report service for delivery.
//
// Thread: the main queue only (every call, the delayed report's timer); no
// locks.
#ifndef ZP_REPORT_REPORT_SERVICE_H
#define ZP_REPORT_REPORT_SERVICE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/report_service.h"
#include "report/generic_report_service.h"
#include "report/report_clock.h"
#include "report/report_log_sink.h"
#include "service/globals/rtc_event_report_dispatcher.h"

namespace zorva::commons {
class JsonValue;
}

namespace zorva::report {

// One counter sample as the counter collector queues it.
struct CounterItem {
  std::string keyText;
  uint32_t channelId = 0;
  uint32_t vendorId = 0;
  int32_t counterId = 0;
  int64_t lts = 0;
  int32_t value = 0;
  int32_t tagErrorCode = 0;
  uint32_t streamId = 0;
  std::string tag;  // empty for an untagged counter
};

// Packs a run of counters into the bytes of one counter report.
class ICounterReportBuilder {
 public:
  virtual ~ICounterReportBuilder() = default;
  virtual std::string buildReport(std::span<const CounterItem> counters) = 0;
};

// An event that carries a payload of its own, sent compressed.
class IPayloadEvent {
 public:
  virtual ~IPayloadEvent() = default;
  virtual int32_t eventId() const = 0;
  virtual uint32_t vendorId() const = 0;
  virtual std::string pack() const = 0;
};

class ReportService : public commons::ReportService {
 public:
  // Longest payload a report item may carry.
  static constexpr size_t kMaxPayload = 1348;
  // Most counters in one counter report; longer lists go in several.
  static constexpr size_t kMaxCountersPerReport = 55;
  static constexpr int kZstdLevel = 5;

  // `generic`, `clock`, `log` and `counters` must outlive the service.
  ReportService(report::GenericReportService& generic, ReportClock& clock, ReportLogSink& log,
                ICounterReportBuilder& counters);
  ~ReportService() override;

  // The HTTP client's facility for enableHttpReport; borrowed, may be null.
  void setTransportFacility(::transport::TransportFacility* facility) { facility_ = facility; }
  // Turns HTTP reporting on from a JSON configuration (see
  // httpReportConfigFrom): 0 for an invalid one, else the generic service's
  // result (0 applied, -1 without a facility).
  int enableHttpReport(const commons::JsonValue& value);
  ReportService(const ReportService&) = delete;
  ReportService& operator=(const ReportService&) = delete;

  // Each returns sendReportPayload's result, or -1 when refused here (no
  // event or counters, an id not supported for that form, a payload that
  // does not compress), with a log line.
  int32_t reportEvent(const rtc::IEvent* event);
  // Lists longer than kMaxCountersPerReport go in several reports, all
  // under the first counter's vendor and channel; the result is the first
  // non-zero one of those reports, else 0.
  int32_t reportCounters(const std::vector<CounterItem>* counters);
  int32_t reportEventWithPayload(const IPayloadEvent* event);

  struct ItemIds {
    uint32_t vendorId = 0;
    uint32_t channelId = 0;
  };
  // -2 for an empty payload or one over kMaxPayload; else the generic
  // service's result (0 sent or activating, 1 no connected link). A report
  // id of -1 sets none.
  int32_t sendReportPayload(std::string payload, int32_t qos, int32_t kind,
                            std::optional<ItemIds> ids, int64_t reportId);

  // Keeps one delayed report: a pending one runs first, then `callback`
  // runs with the service after `delayMs`.
  void scheduleDelayedReport(std::function<void(ReportService&)> callback, uint32_t delayMs);
  // Runs a pending delayed report now, then resets the delivery counts.
  void flushDelayedReport();

  bool hasReportLinks() const { return generic_.hasLinks(); }
  bool getDeliveryStats(int32_t kind, ReportLinkStats::Counts& out) const {
    return generic_.getDeliveryStats(kind, out);
  }
  // The packet type of uncompressed reports: 0 and 1 give 4, 2 gives 6, 4
  // and 6 are kept; any other is refused with a log line (false).
  bool setReportType(int32_t type);
  void setVendorId(uint32_t id) { vendorId_ = id; }
  uint32_t getVendorId() const { return vendorId_; }

  // ---- commons::ReportService
  uint32_t getTxBytes() const override { return generic_.txBytes(); }

 private:
  uint32_t vendorOr(uint32_t vendorId) const { return vendorId != 0 ? vendorId : vendorId_; }
  void runDelayed();

  report::GenericReportService& generic_;
  ReportClock& clock_;
  ReportLogSink& log_;
  ICounterReportBuilder& counters_;
  ::transport::TransportFacility* facility_ = nullptr;
  uint32_t vendorId_ = 0;
  std::function<void(ReportService&)> delayed_;
  std::unique_ptr<ReportTimer> delayedTimer_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_SERVICE_H
