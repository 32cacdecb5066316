#include "service/globals/rtc_event_report_dispatcher.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace zorva::rtc {

namespace {

// Set order: by address, as an ordered set of pointers keeps it.
template <class Reporter>
bool reporterBefore(const std::shared_ptr<Reporter>& a, const Reporter* b) {
  return std::less<const Reporter*>()(a.get(), b);
}

}  // namespace

template <class Reporter>
void ReporterSet<Reporter>::add(std::shared_ptr<Reporter> reporter) {
  if (!reporter) return;
  std::lock_guard<std::mutex> lock(mu_);
  const auto at = std::lower_bound(reporters_->begin(), reporters_->end(), reporter.get(),
                                   reporterBefore<Reporter>);
  if (at != reporters_->end() && at->get() == reporter.get()) return;
  auto next = std::make_shared<List>();
  next->reserve(reporters_->size() + 1);
  next->insert(next->end(), reporters_->begin(), at);
  next->push_back(std::move(reporter));
  next->insert(next->end(), at, reporters_->end());
  reporters_ = std::move(next);
}

template <class Reporter>
void ReporterSet<Reporter>::remove(const Reporter* reporter) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto at =
      std::find_if(reporters_->begin(), reporters_->end(),
                   [reporter](const std::shared_ptr<Reporter>& r) { return r.get() == reporter; });
  if (at == reporters_->end()) return;
  auto next = std::make_shared<List>(*reporters_);
  next->erase(next->begin() + (at - reporters_->begin()));
  reporters_ = std::move(next);
}

template <class Reporter>
size_t ReporterSet<Reporter>::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reporters_->size();
}

template <class Reporter>
std::shared_ptr<const typename ReporterSet<Reporter>::List> ReporterSet<Reporter>::snapshot()
    const {
  std::lock_guard<std::mutex> lock(mu_);
  return reporters_;
}

template class ReporterSet<IEventReporter>;
template class ReporterSet<IMetadataReporter>;

void RtcEventReportDispatcher::report(const IEvent* event) {
  const auto reporters = set_.snapshot();
  for (const auto& r : *reporters) r->Report(event);
}

void RtcEventReportDispatcher::removeSpace(uint64_t spaceId) {
  const auto reporters = set_.snapshot();
  for (const auto& r : *reporters) r->RemoveSpace(spaceId);
}

void RtcMetadataReportDispatcher::report(const IMetadata* record) {
  const auto reporters = set_.snapshot();
  for (const auto& r : *reporters) r->Report(record);
}

}  // namespace zorva::rtc
