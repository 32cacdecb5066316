#include "service/globals/rtc_event_report_dispatcher.h"

#include <algorithm>
#include <utility>

#include "ap/dns_info.h"

namespace zorva::rtc {

void RtcEventReportDispatcher::addReporter(std::shared_ptr<IRtcEventReporter> reporter) {
  if (!reporter) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(reporters_.begin(), reporters_.end(), reporter) != reporters_.end()) return;
  reporters_.push_back(std::move(reporter));
}

void RtcEventReportDispatcher::removeReporter(const IRtcEventReporter* reporter) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(reporters_, [reporter](const auto& r) { return r.get() == reporter; });
}

size_t RtcEventReportDispatcher::reporterCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reporters_.size();
}

std::vector<std::shared_ptr<IRtcEventReporter>> RtcEventReportDispatcher::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reporters_;
}

void RtcEventReportDispatcher::report(const ap::DnsParseReport& event) {
  for (const auto& r : snapshot()) r->reportDnsParse(event);
}

void RtcEventReportDispatcher::report(const ServiceInitEvent& event) {
  for (const auto& r : snapshot()) r->reportServiceInit(event);
}

void RtcEventReportDispatcher::report(const IEvent& event) {
  for (const auto& r : snapshot()) r->report(event);
}

}  // namespace zorva::rtc
