#include "nyt/stream/fec_redundancy.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "nyt/base/logging.h"
#include "nyt/network/path_stats.h"

namespace zorva::nyt {

namespace {

using RedundancyRows = std::map<uint16_t, std::map<uint16_t, uint16_t>>;

const RedundancyRows& RedundancyRowsOnce() {
  static const RedundancyRows rows = [] {
    const uint16_t spreads[5] = {0, 30, 60, 120, 65535};
    const struct {
      uint16_t loss;
      uint16_t v[5];
    } table[] = {{0, {0, 0, 0, 0, 0}},          {3, {10, 12, 16, 20, 20}},      {5, {12, 16, 20, 25, 25}},
                 {10, {16, 25, 33, 33, 33}},    {15, {20, 25, 33, 33, 33}},     {20, {25, 33, 50, 50, 50}},
                 {25, {33, 50, 50, 100, 100}},  {30, {50, 50, 100, 100, 100}},  {100, {50, 50, 100, 100, 100}}};
    RedundancyRows built;
    for (const auto& row : table) {
      for (int i = 0; i < 5; ++i) built[row.loss][spreads[i]] = row.v[i];
    }
    return built;
  }();
  return rows;
}

// k -> r -> (loss threshold, value) in ascending thresholds.
using DelayRows = std::map<uint32_t, std::map<uint32_t, std::map<float, uint16_t>>>;

const DelayRows& DelayRowsOnce() {
  static const DelayRows rows = {
      {2,
       {{0, {{0.15f, 1}, {0.25f, 2}, {0.35f, 3}, {0.45f, 4}, {1.0f, 5}}},
        {1, {{0.1f, 0}, {0.35f, 1}, {1.0f, 2}}},
        {2, {{0.2f, 0}, {0.45f, 1}, {1.0f, 2}}},
        {3, {{0.3f, 0}, {1.0f, 1}}},
        {4, {{0.4f, 0}, {1.0f, 1}}},
        {5, {{0.45f, 0}, {1.0f, 1}}},
        {6, {{1.0f, 0}}}}},
      {3,
       {{0, {{0.1f, 1}, {0.25f, 2}, {0.35f, 3}, {0.4f, 4}, {1.0f, 5}}},
        {1, {{0.05f, 0}, {0.3f, 1}, {0.45f, 2}, {1.0f, 3}}},
        {2, {{0.15f, 2}, {0.4f, 1}, {1.0f, 2}}},
        {3, {{0.25f, 0}, {1.0f, 1}}},
        {4, {{0.3f, 0}, {1.0f, 1}}},
        {5, {{0.4f, 0}, {1.0f, 1}}},
        {7, {{0.45f, 0}, {1.0f, 1}}},
        {9, {{1.0f, 0}}}}},
      {4,
       {{0, {{0.1f, 1}, {0.2f, 2}, {0.3f, 3}, {0.4f, 4}, {0.45f, 5}, {1.0f, 6}}},
        {1, {{0.05f, 0}, {0.25f, 1}, {0.4f, 2}, {1.0f, 3}}},
        {2, {{0.15f, 0}, {0.35f, 1}, {1.0f, 2}}},
        {3, {{0.2f, 0}, {0.45f, 1}, {1.0f, 2}}},
        {4, {{0.25f, 0}, {1.0f, 1}}},
        {5, {{0.3f, 0}, {1.0f, 1}}},
        {6, {{0.35f, 0}, {1.0f, 1}}},
        {7, {{0.4f, 0}, {1.0f, 1}}},
        {8, {{0.45f, 0}, {1.0f, 1}}},
        {12, {{1.0f, 0}}}}},
      {5,
       {{0, {{0.1f, 1}, {0.2f, 2}, {0.3f, 3}, {0.35f, 4}, {0.45f, 5}, {1.0f, 6}}},
        {1, {{0.05f, 0}, {0.25f, 1}, {0.35f, 2}, {1.0f, 3}}},
        {2, {{0.1f, 0}, {0.35f, 1}, {1.0f, 2}}},
        {3, {{0.15f, 0}, {0.4f, 1}, {1.0f, 2}}},
        {4, {{0.25f, 0}, {1.0f, 1}}},
        {6, {{0.3f, 0}, {1.0f, 1}}},
        {7, {{0.35f, 0}, {1.0f, 1}}},
        {8, {{0.4f, 0}, {1.0f, 1}}},
        {10, {{0.45f, 0}, {1.0f, 1}}},
        {15, {{1.0f, 0}}}}},
  };
  return rows;
}

// In single precision, so that a loss of 0.04 reads as 4 percent.
int16_t RedundancyLossPercent(const PathStats& stats) {
  return static_cast<int16_t>(static_cast<int32_t>(stats.loss_rate * 100.0f));
}

}  // namespace

std::optional<uint16_t> RedundancyTable::Lookup(int32_t loss_percent, uint32_t spread_ms) {
  if (loss_percent < 0) loss_percent = 0;
  if (loss_percent > 65535 || spread_ms > 65535) return std::nullopt;
  const RedundancyRows& rows = RedundancyRowsOnce();
  auto row = rows.lower_bound(static_cast<uint16_t>(loss_percent));
  if (row == rows.end()) return std::nullopt;
  auto column = row->second.lower_bound(static_cast<uint16_t>(spread_ms));
  if (column == row->second.end()) return std::nullopt;
  return column->second;
}

int64_t DeliveryDelayTable::Lookup(uint32_t k, uint32_t r, int64_t rtt, float loss) {
  const float reduced = loss > 0.04f ? loss - 0.04f : 0.0f;
  if (reduced == 0.0f) return 0;
  const DelayRows& rows = DelayRowsOnce();
  auto k_row = rows.lower_bound(k);
  if (k_row == rows.end()) return 0;
  auto r_row = k_row->second.lower_bound(r);
  if (r_row == k_row->second.end()) return 0;
  auto threshold = r_row->second.lower_bound(reduced);
  if (threshold == r_row->second.end()) return 0;
  return rtt * threshold->second;
}

uint16_t FecRedundancyController::CalcRedundancy(const PathStats& stats) {
  const int64_t delay = std::max<int64_t>(0, stats.queue_delay_a_us + stats.queue_delay_b_us);
  const int64_t r = stats.delay_reference_us / 1000;
  const int64_t h = delay / 1000;
  int64_t m = 0;
  if (delay <= -1000 || delay >= 1000) {
    const int64_t l = r > h ? ((r - h) * 4) / 5 : 0;
    m = h != 0 ? std::min(h, l) * 100 / h : 0;
  }
  const std::optional<uint16_t> value =
      RedundancyTable::Lookup(RedundancyLossPercent(stats), stats.delay_spread_ms.value_or(0));
  if (!value) return 0;
  const uint16_t result = static_cast<uint16_t>(std::min<int64_t>(*value, m));
  NYT_LOG(0) << "calc redundancy: " << m << ", result: " << result;
  return result;
}

bool FecRedundancyController::RecalculationNeeded(const PathStats& stats, int64_t delay, int16_t loss) const {
  if (!calculated_) return true;
  if (std::llabs(stats.delay_reference_us / 1000 - last_reference_us_ / 1000) > 50) return true;
  if (stats.delay_spread_ms &&
      std::llabs(static_cast<int64_t>(*stats.delay_spread_ms) - static_cast<int64_t>(last_spread_.value_or(0))) > 30) {
    return true;
  }
  if (std::abs(loss - last_loss_percent_) >= 6) return true;
  return std::llabs(delay / 1000 - last_delay_ / 1000) >= 51;
}

uint16_t FecRedundancyController::Tick(const PathStats& stats, int64_t now) {
  if (stats.cc_type != 2) {
    NYT_LOG(0) << "fec unexpected cc type:" << stats.cc_type;
    if (redundancy_ != 0) {
      if (target_ != nullptr) target_->SetSourceAndRepair(1, 0);
      redundancy_ = 0;
    }
    return redundancy_;
  }
  const int64_t delay = std::max<int64_t>(0, stats.queue_delay_a_us + stats.queue_delay_b_us);
  if (now - last_calc_time_ >= kCalcInterval || !calculated_) {
    last_calc_time_ = now;
    NYT_LOG(0) << "fec redundancy: " << redundancy_;
    const int16_t loss = RedundancyLossPercent(stats);
    if (RecalculationNeeded(stats, delay, loss)) {
      redundancy_ = CalcRedundancy(stats);
      calculated_ = true;
      last_reference_us_ = stats.delay_reference_us;
      last_delay_ = delay;
      last_spread_ = stats.delay_spread_ms;
      last_loss_percent_ = loss;
    }
  }
  if (stats.fec_mode == 1 || stats.fec_hold_a || stats.fec_hold_b || stats.fec_off_figure > 40000 ||
      delay / 1000 >= (stats.delay_reference_us / 1000) * 4 / 5) {
    redundancy_ = 0;
  }
  if (redundancy_ != last_applied_) {
    if (target_ != nullptr) target_->SetSourceAndRepair(20, RepairFor(redundancy_));
    last_applied_ = redundancy_;
  }
  return redundancy_;
}

void SendRateEstimator::OnBytesSent(uint64_t bytes, int64_t now) {
  total_ += bytes;
  if (samples_.empty()) {
    samples_.push_back({now, total_});
    return;
  }
  if (now - samples_.back().time < 100000) return;
  samples_.push_back({now, total_});
  if (samples_.size() <= 6) return;
  while (samples_.size() > 3 && samples_.front().time + 1000000 < now) samples_.pop_front();
  const Sample& oldest = samples_.front();
  const Sample& newest = samples_.back();
  const int64_t span = newest.time - oldest.time;
  if (span <= 0) {
    rate_ = 0;
    return;
  }
  const int64_t rate = static_cast<int64_t>((newest.bytes - oldest.bytes) * 8000000 / static_cast<uint64_t>(span));
  rate_ = std::max<int64_t>(0, rate);
}

int64_t SendRateEstimator::EstimateSendTime(uint64_t bytes) const {
  if (rate_ <= 0) return 100;
  const int64_t t = static_cast<int64_t>(bytes * 8 * 1000000 / static_cast<uint64_t>(rate_));
  return std::min<int64_t>(t, 1000000);
}

}  // namespace zorva::nyt
