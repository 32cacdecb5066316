#include "service/globals/rtc_event_report_dispatcher.h"

#include <algorithm>
#include <utility>

#include "ap/dns_info.h"

namespace zorva::rtc {

void RtcEventReportDispatcher::addReporter(std::shared_ptr<IRtcEventReporter> reporter) {
  if (!reporter) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(reporters_->begin(), reporters_->end(), reporter) != reporters_->end()) return;
  auto next = std::make_shared<ReporterList>(*reporters_);
  next->push_back(std::move(reporter));
  reporters_ = std::move(next);
}

void RtcEventReportDispatcher::removeReporter(const IRtcEventReporter* reporter) {
  std::lock_guard<std::mutex> lock(mu_);
  auto next = std::make_shared<ReporterList>(*reporters_);
  std::erase_if(*next, [reporter](const auto& r) { return r.get() == reporter; });
  reporters_ = std::move(next);
}

size_t RtcEventReportDispatcher::reporterCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reporters_->size();
}

std::shared_ptr<const RtcEventReportDispatcher::ReporterList> RtcEventReportDispatcher::snapshot()
    const {
  std::lock_guard<std::mutex> lock(mu_);
  return reporters_;
}

void RtcEventReportDispatcher::report(const ap::DnsParseReport& event) {
  const auto reporters = snapshot();
  for (const auto& r : *reporters) r->reportDnsParse(event);
}

void RtcEventReportDispatcher::report(const ServiceInitEvent& event) {
  const auto reporters = snapshot();
  for (const auto& r : *reporters) r->reportServiceInit(event);
}

void RtcEventReportDispatcher::report(const IEvent& event) {
  const auto reporters = snapshot();
  for (const auto& r : *reporters) r->report(event);
}

}  // namespace zorva::rtc
