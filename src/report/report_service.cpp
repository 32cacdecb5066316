#include "report/report_service.h"

#include <zstd.h>

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "report/report_event_pack.h"
#include "report/report_server_sources.h"
#include "report/report_statics.h"

namespace zorva::report {

ReportService::ReportService(report::GenericReportService& generic, ReportClock& clock,
                             ReportLogSink& log, ICounterReportBuilder& counters)
    : generic_(generic), clock_(clock), log_(log), counters_(counters) {}

ReportService::~ReportService() {
  // A pending delayed report still goes out once.
  if (delayed_) runDelayed();
}

int32_t ReportService::reportEvent(const rtc::IEvent* event) {
  if (event == nullptr) {
    log_.line(base::kLogError, "[RS] invalid emtpy event");
    return -1;
  }
  const int32_t id = event->eventId();
  log_.line(base::kLogDebug, "[RS] report event id:", id);
  const auto& supported = eventSupportList();
  const auto it = supported.find(id);
  if (it == supported.end()) {
    log_.line(base::kLogWarning, "[RS] Event ID not in the support list, id:", id);
    return -1;
  }
  std::string payload;
  if (!packEvent(*event, payload)) {
    log_.line(base::kLogWarning, "[RS] no report message for event", id);
    return -1;
  }
  // The header fields ride in the event's visited fields; the item takes
  // them from there only through the defaults here.
  struct IdsVisitor final : rtc::IEventFieldVisitor {
    uint32_t vid = 0;
    uint32_t cid = 0;
    void onInt(const char* name, int64_t v) override { take(name, static_cast<uint64_t>(v)); }
    void onUint(const char* name, uint64_t v) override { take(name, v); }
    void onText(const char*, const std::string&) override {}
    void onTextList(const char*, const std::vector<std::string>&) override {}
    void take(std::string_view name, uint64_t v) {
      if (name == "vid") vid = static_cast<uint32_t>(v);
      if (name == "cid") cid = static_cast<uint32_t>(v);
    }
  } ids;
  event->visitFields(ids);
  return sendReportPayload(std::move(payload), it->second.qos, kReportKindEvent,
                           ItemIds{vendorOr(ids.vid), ids.cid}, -1);
}

int32_t ReportService::reportCounters(const std::vector<CounterItem>* counters) {
  if (counters == nullptr) {
    log_.line(base::kLogError, "[RS] invalid emtpy counters");
    return -1;
  }
  if (counters->empty()) {
    log_.line(base::kLogWarning, "[RS] counter list empty, no report needed");
    return -1;
  }
  const ItemIds ids{vendorOr(counters->front().vendorId), counters->front().channelId};
  int32_t result = 0;
  const std::span<const CounterItem> all(*counters);
  for (size_t at = 0; at < all.size(); at += kMaxCountersPerReport) {
    const size_t n = std::min(kMaxCountersPerReport, all.size() - at);
    const int32_t rc = sendReportPayload(counters_.buildReport(all.subspan(at, n)), 10,
                                         kReportKindCounters, ids, -1);
    if (result == 0) result = rc;
  }
  return result;
}

int32_t ReportService::reportEventWithPayload(const IPayloadEvent* event) {
  if (event == nullptr) {
    log_.line(base::kLogError, "[RS] invalid emtpy event");
    return -1;
  }
  const int32_t id = event->eventId();
  const auto& supported = payloadEventSupportList();
  const auto it = supported.find(id);
  if (it == supported.end()) {
    log_.line(base::kLogWarning, "[RS] Event ID not in the support list, id:", id);
    return -1;
  }
  const std::string packed = event->pack();
  std::string compressed(ZSTD_compressBound(packed.size()), '\0');
  const size_t n =
      ZSTD_compress(compressed.data(), compressed.size(), packed.data(), packed.size(), kZstdLevel);
  if (ZSTD_isError(n) != 0) {
    // An error code is no size: nothing is sent.
    log_.line(base::kLogError, "[RS] compress failed for event", id, ZSTD_getErrorName(n));
    return -1;
  }
  compressed.resize(n);
  log_.line(base::kLogDebug, "[TRACER2] compress", packed.size(), "->", n);
  return sendReportPayload(std::move(compressed), it->second.qos, kReportKindCompressedEvent,
                           ItemIds{vendorOr(event->vendorId()), 0}, -1);
}

int32_t ReportService::sendReportPayload(std::string payload, int32_t qos, int32_t kind,
                                         std::optional<ItemIds> ids, int64_t reportId) {
  if (payload.empty() || payload.size() > kMaxPayload) {
    log_.line(base::kLogError, "[RS] report length:", payload.size(), "exceeds limit:", kMaxPayload,
              ", need check!");
    return -2;
  }
  const ItemIds given = ids.value_or(ItemIds{});
  return generic_.sendReport(
      ReportItem::make(std::move(payload), clock_.wallSeconds(), qos, kind, given.vendorId,
                       given.channelId, reportId == -1 ? 0 : static_cast<uint32_t>(reportId)));
}

void ReportService::scheduleDelayedReport(std::function<void(ReportService&)> callback,
                                          uint32_t delayMs) {
  if (delayed_) runDelayed();
  delayed_ = std::move(callback);
  if (!delayed_) return;
  if (!delayedTimer_) delayedTimer_ = clock_.createTimer();
  delayedTimer_->start([this] { runDelayed(); }, delayMs);
}

void ReportService::flushDelayedReport() {
  if (delayed_) runDelayed();
  generic_.resetStats();
}

void ReportService::runDelayed() {
  if (delayedTimer_) delayedTimer_->stop();
  // Taken out first: the callback may schedule the next one.
  auto callback = std::move(delayed_);
  delayed_ = nullptr;
  if (callback) callback(*this);
}

int ReportService::enableHttpReport(const commons::JsonValue& value) {
  std::optional<HttpReportConfig> config = httpReportConfigFrom(value, facility_, clock_, log_);
  if (!config) return 0;
  return generic_.enableHttpReport(*config);
}

bool ReportService::setReportType(int32_t type) {
  uint32_t packetType = 0;
  switch (type) {
    case 0:
    case 1:
      packetType = 4;
      break;
    case 2:
      packetType = 6;
      break;
    case 4:
    case 6:
      packetType = static_cast<uint32_t>(type);
      break;
    default:
      log_.line(base::kLogError, "[RS] invalid report type, not be set", type);
      return false;
  }
  generic_.config().reportType = packetType;
  return true;
}

}  // namespace zorva::report
