// The engine's event reporting: every event a component reports goes to each
// registered reporter. The reporters (report delivery) are built elsewhere.
//
// Threading: any thread; the reporter list is guarded by a mutex, and a
// reporter is called outside it, so a reporter may add or remove reporters.
#ifndef ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H
#define ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H

#include <memory>
#include <mutex>
#include <vector>

namespace zorva::ap {
struct DnsParseReport;
}  // namespace zorva::ap

namespace zorva::rtc {

// One destination of reported events.
class IRtcEventReporter {
 public:
  virtual ~IRtcEventReporter() = default;
  // A DNS parse event (event id 129). The event is the caller's.
  virtual void reportDnsParse(const ap::DnsParseReport& event) = 0;
};

class RtcEventReportDispatcher {
 public:
  // A reporter is held shared, so removing one while another thread
  // reports keeps it alive until that report returns. Adding one twice
  // adds nothing.
  void addReporter(std::shared_ptr<IRtcEventReporter> reporter);
  void removeReporter(const IRtcEventReporter* reporter);
  size_t reporterCount() const;

  // Hands the event to every reporter, in the order they were added.
  void report(const ap::DnsParseReport& event);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<IRtcEventReporter>> reporters_;  // guarded by mu_
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H
