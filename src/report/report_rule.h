// Rate rules for reports, read from "rtc.report_config", and the per-event
// rule that applies one to the events of one report context and event id.
//
// Thread: the main queue (rules are built and applied there); no locks.
#ifndef ZP_REPORT_REPORT_RULE_H
#define ZP_REPORT_REPORT_RULE_H

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace zorva::rtc {
class IEvent;
}  // namespace zorva::rtc

namespace zorva::report {

class IReportSink;

// One rate rule: at most `report_count` reports within `report_interval`
// seconds. Used for events and counters.
struct ReportRule {
  static constexpr uint32_t kMaxCount = 10000;
  static constexpr uint32_t kMaxInterval = 10000;
  // The slack at a window's edge, ms.
  static constexpr uint32_t kEdgeAllowanceMs = 100;

  bool active = false;         // an inactive rule limits nothing
  uint32_t report_count = 1;   // 0: never
  uint32_t report_interval = 6;  // seconds; 0: no limit
  bool defaults_in_force = false;  // the counter rules' own mark

  // Inactive, or both limits within their maxima.
  bool isValid() const;
  // Whether a window holding `count` timestamps, the oldest `elapsedMs`
  // before now, takes no more (32-bit arithmetic throughout).
  bool isWindowFull(uint32_t count, uint32_t elapsedMs) const;
  // 1 when inactive or without interval, else (interval + 1) / 2.
  uint32_t halfInterval() const;

  bool operator==(const ReportRule&) const = default;
};

// Rule id -> rule; -1 holds the global rule.
using ReportRuleMap = std::unordered_map<int32_t, ReportRule>;

class ReportRuleBuilder {
 public:
  static constexpr int32_t kGlobalId = -1;

  // The rules of the configuration text, for events (`forEvents`) or
  // counters. Anything unreadable is logged ("[RRB]") and left out: text
  // that is not a JSON object gives an empty map.
  static ReportRuleMap build(const std::string& configText, bool forEvents);
};

// The rule of one event id in one report context, with the times of the
// events it recently let through.
class EventReportRule {
 public:
  EventReportRule();

  // An invalid rule is logged and changes nothing; a valid one replaces the
  // rule and clears the window.
  void setRule(const ReportRule& rule);
  const ReportRule& rule() const { return rule_; }

  // Forwards the event to the sink when the rule lets it through (and a
  // sink is set), recording its time. A null event is ignored.
  void report(const rtc::IEvent* event);

  // Borrowed; may be null (nothing is forwarded then).
  void setSink(IReportSink* sink) { sink_ = sink; }
  IReportSink* sink() const { return sink_; }

  const std::deque<uint64_t>& timestampsForTest() const { return timestamps_; }

 private:
  bool isAllowed(int32_t id, uint64_t lts);

  IReportSink* sink_ = nullptr;
  ReportRule rule_;
  std::deque<uint64_t> timestamps_;  // oldest first
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_RULE_H
