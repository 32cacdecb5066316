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

// Reads the fields of an event one by one, each under its report-message
// field name, in declaration order. Integers arrive widened, keeping their
// sign.
class IEventFieldVisitor {
 public:
  virtual ~IEventFieldVisitor() = default;
  virtual void onInt(const char* name, int64_t value) = 0;
  virtual void onUint(const char* name, uint64_t value) = 0;
  virtual void onText(const char* name, const std::string& value) = 0;
  virtual void onTextList(const char* name, const std::vector<std::string>& value) = 0;
};

// A reportable event. The caller owns it and destroys it once report()
// returns: it may point at objects (a call) that do not outlive the report,
// so no reporter keeps it, or a pointer into it; a reporter that needs the
// values later copies them.
class IEvent {
 public:
  virtual ~IEvent() = default;
  // Selects the report message; the report service delivers only ids it
  // supports.
  virtual int32_t eventId() const = 0;
  // The report message name of the event's type.
  virtual const char* eventName() const = 0;
  virtual void visitFields(IEventFieldVisitor& visitor) const = 0;
};

// One destination of reported events. The events are the caller's.
class IRtcEventReporter {
 public:
  virtual ~IRtcEventReporter() = default;
  // A DNS parse event (event id 129).
  virtual void reportDnsParse(const ap::DnsParseReport& event) = 0;
  // A reporter that does not deliver this event ignores it.
  virtual void reportServiceInit(const ServiceInitEvent&) {}
  // Any other event; see IEvent for what may be kept. A reporter that does
  // not deliver events ignores it.
  virtual void report(const IEvent&) {}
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
  // Synchronously; the event stays the caller's (see IEvent).
  void report(const IEvent& event);

 private:
  using ReporterList = std::vector<std::shared_ptr<IRtcEventReporter>>;

  // The reporters at this moment, taken under the mutex. The list is never
  // changed in place (adding or removing makes a new one), so a report
  // walks it without copying it or holding the mutex.
  std::shared_ptr<const ReporterList> snapshot() const;

  mutable std::mutex mu_;
  std::shared_ptr<const ReporterList> reporters_ =
      std::make_shared<const ReporterList>();  // guarded by mu_
};

}  // namespace zorva::rtc

#endif  // ZP_SERVICE_GLOBALS_RTC_EVENT_REPORT_DISPATCHER_H
