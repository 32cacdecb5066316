// The counter level overrides read from "rtc.report.counter_level" text,
// and the counter report packing over samples made from the same bytes.
// Contracts: any text parses without fault; an id read from a level list
// resolves to a named level; an id nobody configured keeps the level it
// was given unless a default is set; every sample list packs into a report
// that opens again with the same items.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "commons/json_value.h"
#include "commons/proto/counter.pb-c.h"
#include "fuzz/fuzz_support.h"
#include "report/counters/counter_collector.h"
#include "report/counters/counter_definitions.h"
#include "report/report_envelope.h"

namespace harness_report_counter_levels {

bool isNamedLevel(int32_t level) {
  return level == 0 || level == 5 || level == 10 || level == 20 || level == 30 || level == 100;
}

int32_t readI32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return static_cast<int32_t>(v);
}

void checkPacking(const uint8_t* data, size_t size) {
  std::vector<zorva::report::CounterSample> samples;
  for (size_t at = 0; at + 12 <= size && samples.size() < 60; at += 12) {
    zorva::report::CounterSample s;
    s.counterId = readI32(data + at);
    s.value = readI32(data + at + 4);
    s.lts = static_cast<int64_t>(readI32(data + at + 8)) * 1000;
    s.peer = static_cast<uint32_t>(readI32(data + at + 4));
    s.keyText = "fuzz";
    s.tagErrorCode = 6;
    samples.push_back(s);
    zorva::fuzz::check(zorva::report::convertCounterId(s.counterId) >= std::min(s.counterId, 200),
                       "converted id below its range");
    const zorva::report::CounterDefinition d = zorva::report::lookupCounterDefinition(s.counterId);
    zorva::fuzz::check(d.id == s.counterId || d.id == zorva::report::kFallbackCounterId,
                       "lookup gave another counter's row");
  }
  const std::string body = zorva::report::CounterCollector::buildReport(samples);
  const auto envelope = zorva::report::unpackEnvelope(body);
  zorva::fuzz::check(envelope.has_value() && envelope->id == zorva::report::kCounterReportId,
                     "counter report envelope does not open");
  Zorva__Pb__Counter__Counter* c = zorva__pb__counter__counter__unpack(
      nullptr, envelope->msg.size(), reinterpret_cast<const uint8_t*>(envelope->msg.data()));
  zorva::fuzz::check(c != nullptr, "counter report does not open");
  zorva::fuzz::check(c->n_items == samples.size(), "item count differs");
  for (size_t i = 0; i < c->n_items; ++i) {
    zorva::fuzz::check(c->items[i]->id == samples[i].counterId &&
                           c->items[i]->value == samples[i].value &&
                           c->items[i]->lts == samples[i].lts,
                       "item differs");
  }
  zorva__pb__counter__counter__free_unpacked(c, nullptr);
}

}  // namespace harness_report_counter_levels

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_report_counter_levels;  // NOLINT: the harness's own helpers
  using zorva::report::ReportLevelConfig;
  const std::string text(reinterpret_cast<const char*>(data), size);
  zorva::commons::JsonValue value(text);
  ReportLevelConfig& config = ReportLevelConfig::instance();
  config.reset();
  config.parse(value);
  // Every id in a level list (first element of each member) has a named
  // level now.
  if (value.isObject()) {
    for (auto m = value.children(); m.isValid(); m = m.next()) {
      if (!m.isArray()) continue;
      const auto first = m.children();
      if (!first.isValid()) continue;
      int32_t level = -12345;
      config.getLevel(first.isNumber() ? first.asInt(0) : 0, level);
      zorva::fuzz::check(level == -12345 || isNamedLevel(level), "an unnamed level");
    }
  }
  int32_t level = -777;
  config.getLevel(static_cast<int32_t>(size) ^ 0x5a5a5a5a, level);
  zorva::fuzz::check(level == -777 || config.hasDefaultForTest() || isNamedLevel(level),
                     "an unconfigured id changed level");
  config.reset();
  checkPacking(data, size);
  return 0;
}
