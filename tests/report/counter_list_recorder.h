// A report sink for counter tests: keeps every counter list handed to it,
// in order, and finds counters in them.
#ifndef ZP_TESTS_REPORT_COUNTER_LIST_RECORDER_H
#define ZP_TESTS_REPORT_COUNTER_LIST_RECORDER_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "report/report_service.h"

namespace zorva::report::counter_testing {

class CounterListRecorder final : public IReportSink {
 public:
  int32_t reportEvent(const rtc::IEvent*) override { return 0; }
  int32_t reportCounters(const std::vector<CounterItem>* counters) override {
    lists.push_back(*counters);
    return 0;
  }
  int32_t reportEventWithPayload(const IPayloadEvent*) override { return 0; }

  // Every counter received, in order.
  std::vector<CounterItem> all() const {
    std::vector<CounterItem> out;
    for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
    return out;
  }
  std::vector<int32_t> values(int32_t id) const {
    std::vector<int32_t> out;
    for (const CounterItem& c : all()) {
      if (c.counterId == id) out.push_back(c.value);
    }
    return out;
  }
  size_t count(int32_t id) const { return values(id).size(); }
  bool has(int32_t id) const { return count(id) != 0; }
  // The first counter of `id`, or null.
  const CounterItem* find(int32_t id) const {
    for (const auto& l : lists) {
      for (const CounterItem& c : l) {
        if (c.counterId == id) return &c;
      }
    }
    return nullptr;
  }
  // The first list holding `id`, or null.
  const std::vector<CounterItem>* listWith(int32_t id) const {
    for (const auto& l : lists) {
      if (std::any_of(l.begin(), l.end(), [id](const CounterItem& c) { return c.counterId == id; })) {
        return &l;
      }
    }
    return nullptr;
  }

  std::vector<std::vector<CounterItem>> lists;
};

}  // namespace zorva::report::counter_testing

#endif  // ZP_TESTS_REPORT_COUNTER_LIST_RECORDER_H
