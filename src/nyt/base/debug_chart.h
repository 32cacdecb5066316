// One-line debug charts of numeric series for offline plotting, and the
// process-wide switch their producers test first.
#ifndef ZP_NYT_BASE_DEBUG_CHART_H
#define ZP_NYT_BASE_DEBUG_CHART_H

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "nyt/base/vector_buffer.h"

namespace zorva::nyt {

// 0 at start; nothing in the library turns it on.
extern std::atomic<uint8_t> IsDebugChartEnabled;

using DebugChartValues = VectorBuffer<std::pair<std::string, int32_t>, 4>;

struct DebugChartSeries {
  std::string key;
  std::string description;
  DebugChartValues values;
};

struct DebugChart {
  static constexpr uint32_t kLine = 0;
  static constexpr uint32_t kScatter = 1;
  static constexpr uint32_t kRaw = 0;
  static constexpr uint32_t kJson = 1;

  std::string description;
  int64_t tick = 0;  // µs
  std::string key;
  uint32_t chart_type = kLine;
  uint32_t format = kRaw;
  std::vector<DebugChartSeries> series;

  void AddSeries(const std::string& series_key, const std::string& series_description,
                 const DebugChartValues& values);
  // "TICKMS[..] KEY[..] SHOWCHARTS[..] DESC[..] FORMAT[..] DETAILS: " + series.
  std::string ToString() const;
  std::string SeriesText() const;
};

// The chart's text, a newline and a flush.
std::ostream& operator<<(std::ostream& out, const DebugChart& chart);

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_DEBUG_CHART_H
