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

void RtcEventReportDispatcher::report(const ap::DnsParseReport& event) {
  std::vector<std::shared_ptr<IRtcEventReporter>> reporters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    reporters = reporters_;
  }
  for (const auto& r : reporters) r->reportDnsParse(event);
}

}  // namespace zorva::rtc
