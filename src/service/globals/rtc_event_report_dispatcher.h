// The engine's two report dispatchers: every event a component reports goes
// to each registered event reporter, every tracer metadata record to each
// metadata reporter. The reporters (report delivery) are built elsewhere and
// registered by the service environment.
//
// Threading: any thread; each reporter set is guarded by a mutex, and the
// reporters are called outside it, so a reporter may add or remove reporters
// while it reports.
#ifndef ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H
#define ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "commons/report_event.h"

namespace zorva::rtc {

// One destination of reported events. The events are the caller's (see
// IEvent): a reporter copies what it keeps.
class IEventReporter {
 public:
  virtual ~IEventReporter() = default;
  // A null event is the reporter's to refuse.
  virtual void Report(const IEvent* event) = 0;
  // The connection with report context `spaceId` is gone: drop what is kept
  // for it.
  virtual void RemoveSpace(uint64_t spaceId) { (void)spaceId; }
};

// One destination of tracer metadata records, the caller's as events are.
class IMetadataReporter {
 public:
  virtual ~IMetadataReporter() = default;
  virtual void Report(const IMetadata* record) = 0;
};

// A set of reporters ordered by address, without duplicates. Reporters are
// held shared, so removing one while another thread reports keeps it alive
// until that report returns.
template <class Reporter>
class ReporterSet {
 public:
  using List = std::vector<std::shared_ptr<Reporter>>;

  // Adding one twice keeps one entry; null adds nothing.
  void add(std::shared_ptr<Reporter> reporter);
  // Removing an absent one does nothing.
  void remove(const Reporter* reporter);
  size_t size() const;
  // The reporters at this moment, in set order. The list is never changed
  // in place (adding or removing makes a new one), so a report walks it
  // without copying it or holding the mutex.
  std::shared_ptr<const List> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const List> reporters_ = std::make_shared<const List>();  // guarded by mu_
};

class RtcEventReportDispatcher {
 public:
  void addReporter(std::shared_ptr<IEventReporter> reporter) { set_.add(std::move(reporter)); }
  void removeReporter(const IEventReporter* reporter) { set_.remove(reporter); }
  size_t reporterCount() const { return set_.size(); }

  // Hands the event to every reporter, in set order, synchronously; the
  // event stays the caller's.
  void report(const IEvent* event);
  // Tells every reporter, in set order, that the connection of report
  // context `spaceId` is gone.
  void removeSpace(uint64_t spaceId);

 private:
  ReporterSet<IEventReporter> set_;
};

class RtcMetadataReportDispatcher {
 public:
  void addReporter(std::shared_ptr<IMetadataReporter> reporter) { set_.add(std::move(reporter)); }
  void removeReporter(const IMetadataReporter* reporter) { set_.remove(reporter); }
  size_t reporterCount() const { return set_.size(); }

  // Hands the record to every reporter, in set order, synchronously.
  void report(const IMetadata* record);

 private:
  ReporterSet<IMetadataReporter> set_;
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H
