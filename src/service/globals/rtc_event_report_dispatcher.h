// The engine's event reporting: every event a component reports goes to each
// registered reporter. The reporters (report delivery) are built elsewhere.
//
// Threading: any thread; the reporter list is guarded by a mutex, and a
// reporter is called outside it, so a reporter may add or remove reporters.
#ifndef ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H
#define ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zorva::ap {
struct DnsParseReport;
}  // namespace zorva::ap

namespace zorva::rtc {

// The service's initialisation event (event id 502): who started the engine,
// where and when.
struct ServiceInitEvent {
  static constexpr int kEventId = 502;
  int64_t timeMs = 0;  // wall clock, ms since 1970
  std::string sessionId;
  std::string osDescription;
  std::string appId;
  std::string launchId;
  std::string installId;
  std::string sdkVersion;
  int32_t sdkBuild = 0;
  // The crash-dump handler's state: attached, uploading, saving.
  bool dumpEnabled = false;
  bool dumpUploadEnabled = false;
  bool dumpSaveEnabled = false;
};

// One destination of reported events. The events are the caller's.
class IRtcEventReporter {
 public:
  virtual ~IRtcEventReporter() = default;
  // A DNS parse event (event id 129).
  virtual void reportDnsParse(const ap::DnsParseReport& event) = 0;
  // A reporter that does not deliver this event ignores it.
  virtual void reportServiceInit(const ServiceInitEvent&) {}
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
  void report(const ServiceInitEvent& event);

 private:
  // The reporters at this moment, taken under the mutex.
  std::vector<std::shared_ptr<IRtcEventReporter>> snapshot() const;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<IRtcEventReporter>> reporters_;  // guarded by mu_
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H
