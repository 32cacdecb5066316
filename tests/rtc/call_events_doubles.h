// The call events' outside world for tests: a settable environment whose
// reports go through a real event dispatcher to a recording reporter, a
// report service whose pending task runs on the virtual clock, and a call
// context (with a recording call manager) joined as account "42".
#ifndef ZP_TESTS_RTC_CALL_EVENTS_DOUBLES_H
#define ZP_TESTS_RTC_CALL_EVENTS_DOUBLES_H

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "call_harness.h"
#include "fakes/recording_event_reporter.h"
#include "rtc/events/call_events.h"
#include "rtc/events/call_events_environment.h"
#include "rtc/events/report_events.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "tracer/tracer_records.h"
#include "xpal/xpal.h"

namespace zorva::testing {

// Keeps the pending statistics task with its due time on the virtual clock.
class ReportServiceDouble : public rtc::IRtcReportService {
 public:
  int32_t dnsMs = -1;
  std::map<int, rtc::ReportDeliveryStats> stats;
  uint32_t lastDelayMs = 0;
  int tasksSet = 0;

  int32_t dnsParsedTimeMs() const override { return dnsMs; }
  void setPendingStatsTask(std::function<void(rtc::IRtcReportService&)> task,
                           uint32_t delayMs) override {
    task_ = std::move(task);
    due_ = xpal_tick_now() + delayMs;
    lastDelayMs = delayMs;
    ++tasksSet;
  }
  std::optional<rtc::ReportDeliveryStats> getStats(int category) const override {
    auto it = stats.find(category);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  // Runs the task when its time has come; true when it ran.
  bool runDue() {
    if (!task_ || xpal_tick_now() < due_) return false;
    auto task = std::move(task_);
    task_ = nullptr;
    task(*this);
    return true;
  }
  bool pending() const { return static_cast<bool>(task_); }

 private:
  std::function<void(rtc::IRtcReportService&)> task_;
  uint64_t due_ = 0;
};

class EventsEnvironmentDouble : public rtc::CallEventsEnvironment {
 public:
  EventsEnvironmentDouble() {
    recorder = std::make_shared<RecordingEventReporter>();
    recorder->inspect = [](const rtc::IEvent& e, RecordedEvent& r) {
      const auto* base = dynamic_cast<const report::ReportEvent*>(&e);
      r.hasCall = base != nullptr && base->call != nullptr;
    };
    dispatcher.addReporter(recorder);
  }

  void report(const rtc::IEvent& event) override { dispatcher.report(&event); }
  std::string appId() override { return appIdText; }
  std::string deviceId() override { return "device-1"; }
  std::string serviceId() override { return serviceIdText; }
  int32_t areaCode() override { return 3; }
  int32_t appType() override { return 14; }
  std::string advancedAreaName() override { return areaName; }
  bool domainCheckEnabled() override { return true; }
  uint32_t apLinkType() override { return linkType; }
  std::string customizedTag() override { return tag; }
  int32_t cachedVid() override { return vid; }
  std::string installId() override { return "install-1"; }
  bool claimMarketplaceReport() override {
    const bool first = !*marketplaceReported;
    *marketplaceReported = true;
    return first;
  }
  rtc::CallNetworkFacts network() override { return net; }
  std::set<std::string> interfaceNames() override { return interfaces; }
  int32_t vpnStatus() override { return 2; }
  int32_t proxyType() override { return proxy; }
  std::string proxyAddress() override { return "198.51.100.7:1080"; }
  bool simulator() override { return false; }
  std::string cpuName() override { return "cpu-x"; }
  std::string sdkVersion() override { return "4.1.0"; }
  int32_t sdkBuild() override { return 77; }
  std::string newUuid() override { return "uuid-" + std::to_string(++uuids); }
  rtc::ExtensionInventory extensions() override { return inventory; }
  rtc::IRtcReportService* reportService() override { return service; }
  void updateReporterContext(const tracer::MetadataContext& context) override {
    contexts.push_back(context);
  }
  void reapplyMetadataPolicy() override { ++policyReapplied; }
  InterfacesSignal* interfacesSignal() override { return &interfacesChanged; }
  ProxySignal* proxySignal() override { return &proxyChanged; }

  rtc::RtcEventReportDispatcher dispatcher;
  std::shared_ptr<RecordingEventReporter> recorder;
  std::string appIdText = "appid0123456789";
  std::string serviceIdText = "svc-1";
  std::string areaName = "area-x";
  std::string tag;
  uint32_t linkType = 0;
  int32_t vid = 0;
  int32_t proxy = 0;
  rtc::CallNetworkFacts net;
  std::set<std::string> interfaces;
  rtc::ExtensionInventory inventory;
  // Shared by environments that stand for one process.
  std::shared_ptr<bool> marketplaceReported = std::make_shared<bool>(false);
  rtc::IRtcReportService* service = nullptr;
  std::vector<tracer::MetadataContext> contexts;
  int policyReapplied = 0;
  int uuids = 0;
  InterfacesSignal interfacesChanged;
  ProxySignal proxyChanged;
};

// A joined call context (account "42", channel "room") with call events on
// the double environment.
class CallEventsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto command = CallHarness::command("42");
    ASSERT_EQ(0, h.context->joinChannel(command));
    makeEvents();
  }
  void TearDown() override { events.reset(); }

  void makeEvents() {
    rtc::CallEventsHooks hooks;
    hooks.environment = &env;
    hooks.joinFellBack = [this] { return fellBack; };
    hooks.joinedMediaClients = [] { return 2; };
    events = std::make_unique<rtc::CallEvents>(*h.context, std::move(hooks));
  }
  rtc::CallSignals& bank() { return h.context->callSignals(); }
  RecordingEventReporter& rec() { return *env.recorder; }

  CallHarness h;
  EventsEnvironmentDouble env;
  ReportServiceDouble reports;
  bool fellBack = false;
  std::unique_ptr<rtc::CallEvents> events;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_CALL_EVENTS_DOUBLES_H
