#include "report/report_rule.h"

#include <cjson/cJSON.h>

#include <string_view>

#include "base/log/log.h"
#include "commons/json_value.h"
#include "commons/report_event.h"
#include "report/report_service.h"

namespace zorva::report {

namespace {

constexpr char kBuilderTag[] = "[RRB]";
constexpr char kRuleTag[] = "[RERule]";

constexpr std::string_view kEventPrefix = "data.report.event";
constexpr std::string_view kCounterPrefix = "data.report.counter";
constexpr char kEventGlobal[] = "data.report.event.all";
constexpr char kCounterGlobal[] = "data.report.counter.all";

// An integer member; false when missing or not a number.
bool intMember(const commons::JsonValue& object, const char* name, int& out) {
  return object.tryGetInt(name, out);
}

// One rule object; nothing when absent or out of range.
bool parseRule(const commons::JsonValue& object, ReportRule& out) {
  if (!object.isValid() || !object.isObject()) return false;
  int id = 0;
  int count = 0;
  int interval = 0;
  if (!intMember(object, "id", id) || !intMember(object, "report_count", count) ||
      !intMember(object, "report_interval", interval)) {
    return false;
  }
  // Taken as unsigned, so negative counts and intervals fail too.
  if (id < -1 || static_cast<uint32_t>(count) > ReportRule::kMaxCount ||
      static_cast<uint32_t>(interval) > ReportRule::kMaxInterval) {
    return false;
  }
  out = ReportRule{true, static_cast<uint32_t>(count), static_cast<uint32_t>(interval), false};
  return true;
}

}  // namespace

bool ReportRule::isValid() const {
  return !active || (report_count <= kMaxCount && report_interval <= kMaxInterval);
}

bool ReportRule::isWindowFull(uint32_t count, uint32_t elapsedMs) const {
  if (elapsedMs + kEdgeAllowanceMs > report_interval * 1000u) return false;
  return count >= report_count;
}

uint32_t ReportRule::halfInterval() const {
  if (!active || report_interval == 0) return 1;
  return (report_interval + 1) / 2;
}

ReportRuleMap ReportRuleBuilder::build(const std::string& configText, bool forEvents) {
  ReportRuleMap rules;
  if (configText.empty()) return rules;
  commons::JsonValue root;
  if (!root.parseText(configText) || !root.isObject()) {
    base::log(base::kLogWarning, "%s: invalid config json string (%s)", kBuilderTag,
              configText.c_str());
    return rules;
  }
  const char* globalKey = forEvents ? kEventGlobal : kCounterGlobal;
  const std::string_view prefix = forEvents ? kEventPrefix : kCounterPrefix;

  const commons::JsonValue global = root.getObject(globalKey);
  ReportRule rule;
  if (!global.isValid()) {
    base::log(base::kLogDebug, "%s: no global rule found", kBuilderTag);
  } else if (!parseRule(global, rule)) {
    base::log(base::kLogWarning, "%s: global not valid:%s", kBuilderTag, globalKey);
  } else {
    base::log(base::kLogDebug, "%s: apply global rule {avtive:%d, count:%d, interval:%d}",
              kBuilderTag, rule.active ? 1 : 0, static_cast<int>(rule.report_count),
              static_cast<int>(rule.report_interval));
    rules[kGlobalId] = rule;
  }

  for (const cJSON* member = root.node()->child; member != nullptr; member = member->next) {
    const char* key = member->string != nullptr ? member->string : "";
    if (std::string_view(key).substr(0, prefix.size()) != prefix) continue;
    const commons::JsonValue object = commons::JsonValue::wrap(const_cast<cJSON*>(member), false);
    int id = 0;
    if (!object.isObject() || !object.tryGetInt("id", id)) {
      base::log(base::kLogInfo, "%s: rule id not found for %s", kBuilderTag, key);
      continue;
    }
    if (id == ReportRuleBuilder::kGlobalId) continue;
    if (!parseRule(object, rule)) {
      base::log(base::kLogWarning, "%s: invalid rule found for %s", kBuilderTag, key);
      continue;
    }
    base::log(base::kLogDebug, "%s: apply config rule {id:%d, report_interval:%d, report_count:%d}",
              kBuilderTag, id, static_cast<int>(rule.report_interval),
              static_cast<int>(rule.report_count));
    rules.emplace(id, rule);  // the first member for an id wins
  }
  return rules;
}

EventReportRule::EventReportRule() : rule_{true, 1, 0, false} {}

void EventReportRule::setRule(const ReportRule& rule) {
  if (!rule.isValid()) {
    base::log(base::kLogError, "%s: invalid event rule found", kRuleTag);
    return;
  }
  rule_ = rule;
  timestamps_.clear();
}

bool EventReportRule::isAllowed(int32_t id, uint64_t lts) {
  if (rule_.active) {
    if (rule_.report_count == 0) return false;
    if (rule_.report_interval == 0) return true;
  }
  if (timestamps_.empty()) return true;
  const uint64_t newest = timestamps_.back();
  if (lts < newest) {
    // A time that far back is the wall clock stepping backwards, not a late
    // event: judged against the old window, the rule would refuse
    // everything until the clock caught up again, possibly for hours.
    if (newest - lts > static_cast<uint64_t>(rule_.report_interval) * 1000u) {
      timestamps_.clear();
      return true;
    }
    base::log(base::kLogWarning, "%s: un-ordered timestamp found for event id:%d", kRuleTag, id);
    return false;
  }
  const uint32_t elapsed = static_cast<uint32_t>(lts - timestamps_.front());
  return !rule_.isWindowFull(static_cast<uint32_t>(timestamps_.size()), elapsed);
}

void EventReportRule::report(const rtc::IEvent* event) {
  if (event == nullptr) return;
  const int32_t id = event->eventId();
  const uint64_t lts = event->eventTimeMs();
  if (rule_.active && !isAllowed(id, lts)) {
    base::log(base::kLogInfo, "%s: Event not allowed report to orvid, id:%d", kRuleTag, id);
    return;
  }
  if (sink_ != nullptr) sink_->reportEvent(event);
  if (!rule_.active) return;
  if (!timestamps_.empty() && rule_.report_count == 1) {
    timestamps_.back() = lts;
    return;
  }
  const uint64_t intervalMs = static_cast<uint64_t>(rule_.report_interval) * 1000u;
  while (!timestamps_.empty() && lts - timestamps_.front() > intervalMs) timestamps_.pop_front();
  timestamps_.push_back(lts);
}

}  // namespace zorva::report
