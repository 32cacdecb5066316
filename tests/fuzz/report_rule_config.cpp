// The rate rules read from "rtc.report_config" text. Contract: any text
// gives a map without crashing; every rule in it is active and within the
// limits, keyed by an id of at least -1; a rule applied to an event rule is
// accepted, and the event rule then judges events without fault (a rule of
// count 0 lets none through).
#include <cstddef>
#include <cstdint>
#include <string>

#include "commons/report_event.h"
#include "fuzz/fuzz_support.h"
#include "report/report_rule.h"

namespace harness_report_rule_config {

class TimedEvent final : public zorva::rtc::IEvent {
 public:
  explicit TimedEvent(uint64_t lts) : lts_(lts) {}
  int32_t eventId() const override { return 5; }
  const char* eventName() const override { return "Quit"; }
  void visitFields(zorva::rtc::IEventFieldVisitor&) const override {}
  uint64_t eventTimeMs() const override { return lts_; }

 private:
  uint64_t lts_;
};

}  // namespace harness_report_rule_config

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_report_rule_config;  // NOLINT: the harness's own helpers
  using zorva::report::ReportRule;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const bool events : {true, false}) {
    const zorva::report::ReportRuleMap rules = zorva::report::ReportRuleBuilder::build(text, events);
    for (const auto& [id, rule] : rules) {
      zorva::fuzz::check(id >= -1, "rule id below -1");
      zorva::fuzz::check(rule.active && rule.isValid(), "rule out of limits");
      zorva::fuzz::check(rule.report_count <= ReportRule::kMaxCount &&
                             rule.report_interval <= ReportRule::kMaxInterval,
                         "rule limits exceeded");
      zorva::report::EventReportRule applied;
      applied.setRule(rule);
      zorva::fuzz::check(applied.rule() == rule, "a valid rule was not taken");
      uint64_t lts = 1700000000000;
      for (size_t i = 0; i < 8; ++i) {
        lts += (i < size ? data[i] : 0) * 97u;
        const TimedEvent e(lts);
        applied.report(&e);
      }
      zorva::fuzz::check(rule.report_count != 0 || applied.timestampsForTest().empty(),
                         "a never-rule let an event through");
    }
  }
  return 0;
}
