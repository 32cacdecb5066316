/*
 * Renders a chart and its series as text; streaming a chart goes through ToString, which appends
 * SeriesText after the header fields.
 */
#include "nyt/base/debug_chart.h"

namespace zorva::nyt {

std::atomic<uint8_t> IsDebugChartEnabled{0};

void DebugChart::AddSeries(const std::string& series_key, const std::string& series_description,
                           const DebugChartValues& values) {
  series.push_back(DebugChartSeries{series_key, series_description, values});
}

std::string DebugChart::SeriesText() const {
  std::string out;
  bool first = true;
  for (const DebugChartSeries& s : series) {
    // A series without values leaves no trace; first, not the index, decides the comma, so a
    // skipped leading series adds none.
    if (s.values.empty()) continue;
    if (!first) out += ", ";
    first = false;
    out += s.key;
    // Key rtt with a=1 and b=2 gives "rtt(a/b): 1/2"; a lone unlabelled 5 gives "rtt: 5".
    std::string labels;
    std::string numbers;
    for (uint32_t i = 0; i < s.values.size(); ++i) {
      if (i > 0) {
        labels += '/';
        numbers += '/';
      }
      labels += s.values[i].first;
      numbers += std::to_string(s.values[i].second);
    }
    // Labels that are all empty still join to "/" separators, which count
    // as text.
    out += labels.empty() ? ": " : "(" + labels + "): ";
    out += numbers;
    if (!s.description.empty()) out += " " + s.description;
  }
  return out;
}

std::string DebugChart::ToString() const {
  // An unknown chart_type or format prints as empty brackets.
  const char* type = chart_type == kLine ? "line" : chart_type == kScatter ? "scatter" : "";
  const char* form = format == kRaw ? "raw" : format == kJson ? "json" : "";
  // tick is divided as an integer, so 1999 µs prints as 1.
  return "TICKMS[" + std::to_string(tick / 1000) + "] KEY[" + key + "] SHOWCHARTS[" + type +
         "] DESC[" + description + "] FORMAT[" + form + "] DETAILS: " + SeriesText();
}

std::ostream& operator<<(std::ostream& out, const DebugChart& chart) {
  out << chart.ToString() << '\n';
  out.flush();
  return out;
}

}  // namespace zorva::nyt
