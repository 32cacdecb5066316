// The reporters behind the engine's dispatchers: the event reporter applies
// the rate rule of each event's report context and id before handing the
// event to the report service; the metadata reporter hands every tracer
// record on.
//
// Thread: the main queue (reports, space removal, configuration reloads);
// no locks.
#ifndef ZP_REPORT_RTC_EVENT_REPORTER_ORVID_H
#define ZP_REPORT_RTC_EVENT_REPORTER_ORVID_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "report/report_rule.h"
#include "service/globals/rtc_event_report_dispatcher.h"

namespace zorva::report {

class IReportSink;

class RtcEventReporterOrvid final : public rtc::IEventReporter {
 public:
  // The configuration key of the rules, watched for changes.
  static constexpr char kConfigKey[] = "rtc.report_config";
  // Changes closer together than this give one reload.
  static constexpr uint32_t kReloadSettleMs = 10;

  // `sink` is borrowed and must outlive the reporter (may be null). Reads
  // the configuration once and starts watching it; on the main queue.
  explicit RtcEventReporterOrvid(IReportSink* sink);
  ~RtcEventReporterOrvid() override;
  RtcEventReporterOrvid(const RtcEventReporterOrvid&) = delete;
  RtcEventReporterOrvid& operator=(const RtcEventReporterOrvid&) = delete;

  // ---- rtc::IEventReporter
  void Report(const rtc::IEvent* event) override;
  void RemoveSpace(uint64_t spaceId) override;

  // Re-reads "rtc.report_config": a non-empty text replaces the kept one and
  // rebuilds the rules of every known space, clearing their windows.
  void reloadConfig();

  size_t spaceCountForTest() const { return rules_.size(); }
  const EventReportRule* ruleForTest(uint64_t spaceId, int32_t id) const;
  const std::string& configTextForTest() const { return configText_; }

 private:
  using IdRules = std::unordered_map<int32_t, EventReportRule>;

  void applyRules(uint64_t spaceId);
  void applyDefaultRule(uint64_t spaceId);

  IReportSink* sink_;                              // fixed after construction
  std::unordered_map<uint64_t, IdRules> rules_;    // space id -> event id -> rule
  std::string configText_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
  commons::ConfigObserver::Handles watches_;
  commons::ConfigObserver::TimerSlot settleTimer_;
};

class RtcEventReporterMetadata final : public rtc::IMetadataReporter {
 public:
  // `sink` is borrowed and must outlive the reporter (may be null).
  explicit RtcEventReporterMetadata(IReportSink* sink) : sink_(sink) {}

  // ---- rtc::IMetadataReporter
  void Report(const rtc::IMetadata* record) override;

 private:
  IReportSink* sink_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_RTC_EVENT_REPORTER_ORVID_H
