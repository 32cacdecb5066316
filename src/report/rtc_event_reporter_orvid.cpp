#include "report/rtc_event_reporter_orvid.h"

#include <cinttypes>

#include "base/log/log.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "commons/report_event.h"
#include "report/report_service.h"
#include "report/report_statics.h"

namespace zorva::report {

namespace {

constexpr char kReporterTag[] = "[RERA]";
constexpr char kMetadataTag[] = "[RERM]";
constexpr int kTraceCategory = 0x100000;

}  // namespace

RtcEventReporterOrvid::RtcEventReporterOrvid(IReportSink* sink)
    : sink_(sink), ref_(new base::XpalRefObject()) {
  rules_.max_load_factor(1.0f);
  reloadConfig();
  commons::ConfigObserver::add(
      watches_, {kConfigKey}, ref_->refId(), [this] { reloadConfig(); }, &settleTimer_,
      kReloadSettleMs);
}

RtcEventReporterOrvid::~RtcEventReporterOrvid() {
  base::log(base::kLogInfo, "%s: ~RtcEventReporterOrvid", kReporterTag);
  commons::ConfigObserver::removeAll(watches_, &settleTimer_);
  ref_.reset();
}

void RtcEventReporterOrvid::Report(const rtc::IEvent* event) {
  commons::ScopedTraceEvent trace(
      kTraceCategory, "virtual void zorva::rtc::RtcEventReporterOrvid::Report(zorva::rtc::IEvent *)");
  if (event == nullptr) {
    base::log(base::kLogInfo, "%s: event to report is null", kReporterTag);
    return;
  }
  const uint64_t spaceId = event->spaceId();
  auto space = rules_.find(spaceId);
  if (space == rules_.end()) {
    base::log(base::kLogInfo, "%s: initialize event rule for space id:%" PRIu64, kReporterTag,
              spaceId);
    space = rules_.emplace(spaceId, IdRules{}).first;
    space->second.max_load_factor(1.0f);
    applyRules(spaceId);
    for (auto& [id, rule] : space->second) rule.setSink(sink_);
  }
  // An id first seen here gets a rule without a sink: nothing is forwarded
  // for an id the report service does not take either.
  space->second[event->eventId()].report(event);
}

void RtcEventReporterOrvid::RemoveSpace(uint64_t spaceId) { rules_.erase(spaceId); }

void RtcEventReporterOrvid::reloadConfig() {
  std::string text = commons::readConfigValueAny(kConfigKey);
  // The watch creates the key as an empty JSON string.
  if (text.empty() || text == "\"\"") return;
  configText_ = std::move(text);
  for (auto& [spaceId, rules] : rules_) applyRules(spaceId);
}

void RtcEventReporterOrvid::applyRules(uint64_t spaceId) {
  base::log(base::kLogDebug, "%s: apply rule to space ID:%" PRIu64, kReporterTag, spaceId);
  const auto space = rules_.find(spaceId);
  if (space == rules_.end()) {
    base::log(base::kLogWarning, "%s: rule list for space ID:%" PRIu64 " not found", kReporterTag,
              spaceId);
    return;
  }
  applyDefaultRule(spaceId);
  const ReportRuleMap map = ReportRuleBuilder::build(configText_, true);
  if (map.empty()) return;
  IdRules& rules = space->second;
  if (const auto global = map.find(ReportRuleBuilder::kGlobalId); global != map.end()) {
    for (const auto& [id, support] : eventSupportList()) rules[id].setRule(global->second);
  }
  for (const auto& [id, rule] : map) {
    if (id != ReportRuleBuilder::kGlobalId) rules[id].setRule(rule);
  }
}

void RtcEventReporterOrvid::applyDefaultRule(uint64_t spaceId) {
  base::log(base::kLogDebug, "%s: apply default rule (always allow to report)", kReporterTag);
  const auto space = rules_.find(spaceId);
  if (space == rules_.end()) {
    base::log(base::kLogWarning, "%s: apply default rule failed due to space id not exist:%" PRIu64,
              kReporterTag, spaceId);
    return;
  }
  const ReportRule always{false, 1, 0, false};
  for (const auto& [id, support] : eventSupportList()) space->second[id].setRule(always);
}

const EventReportRule* RtcEventReporterOrvid::ruleForTest(uint64_t spaceId, int32_t id) const {
  const auto space = rules_.find(spaceId);
  if (space == rules_.end()) return nullptr;
  const auto rule = space->second.find(id);
  return rule == space->second.end() ? nullptr : &rule->second;
}

void RtcEventReporterMetadata::Report(const rtc::IMetadata* record) {
  commons::ScopedTraceEvent trace(
      kTraceCategory,
      "virtual void zorva::rtc::RtcEventReporterMetadata::Report(zorva::rtc::IMetadata *)");
  if (record == nullptr) {
    base::log(base::kLogInfo, "%s: data to report is null", kMetadataTag);
    return;
  }
  if (sink_ != nullptr) sink_->reportEventWithPayload(record);
}

}  // namespace zorva::report
