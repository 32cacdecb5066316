/*
 * Cuts waiting counter records into bounded lists on a timer tick or on demand and passes them to
 * the sink. Records come in through addCounters and sit in untagged_ or tagged_ until onTick or
 * forceReport collects them, untagged before tagged; handOn then delivers the lists in one go. The
 * cutting on each path is done by fill, which takes from the front, so a queue keeps its order
 * across lists. The constructor settles the timing fields before it creates the timer whose
 * callback reads them.
 */
#include "report/counter_reporter_mgr.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "xpal/xpal.h"

namespace zorva::report {

namespace {

constexpr char kCounterIntervalKey[] = "rtc.report.counter_interval";
constexpr char kCounterScaleKey[] = "rtc.report.counter_scale";
constexpr char kCounterFullPeriodKey[] = "rtc.report.counter_full_period";

// A configured period the tick and the modulo of the due check can use: one
// below 1 ms would divide by zero or spin.
int32_t positiveOr(const char* key, int32_t fallback) {
  const std::optional<int32_t> v = commons::getConfigInt32(key);
  if (!v) return fallback;
  if (*v < 1) {
    base::log(base::kLogWarning, "CounterReporterMgr: %s = %d is not positive, keeping %d", key,
              *v, fallback);
    return fallback;
  }
  return *v;
}

}  // namespace

CounterReporterMgr::CounterReporterMgr() : startTickMs_(xpal_tick_now()) {
  intervalMs_ = positiveOr(kCounterIntervalKey, kDefaultIntervalMs);
  if (const std::optional<double> s = commons::getConfigDouble(kCounterScaleKey)) {
    if (std::isfinite(*s) && *s >= 0) {
      scale_ = *s;
    } else {
      base::log(base::kLogWarning, "CounterReporterMgr: %s = %f is unusable, keeping %f",
                kCounterScaleKey, *s, kDefaultScale);
    }
  }
  fullPeriodMs_ = positiveOr(kCounterFullPeriodKey, kDefaultFullPeriodMs);
  // Truncated to a whole count; a scale so large that no queue can exceed
  // it holds untagged records for the periodic pass only.
  const double limit = scale_ * static_cast<double>(kMaxCollectCounters);
  // With the defaults 0.8 * 55 gives 44, and takeDue compares with >, so the 45th waiting record
  // makes a counter due. A scale of 0 makes a single record enough. The bound is tested first
  // because converting a double beyond the range of size_t is undefined.
  threshold_ = limit >= static_cast<double>(std::numeric_limits<size_t>::max() / 2)
                   ? std::numeric_limits<size_t>::max()
                   : static_cast<size_t>(limit);
  const int qid = xpal_mpq_main();
  if (qid > 0) {
    timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onTick(); },
                                               static_cast<uint32_t>(intervalMs_), qid, true);
  } else {
    base::log(base::kLogError, "CounterReporterMgr: no main queue, no periodic report");
  }
}

CounterReporterMgr::~CounterReporterMgr() {
  // The callback holds this, so the timer goes before the queues do. Records still waiting are
  // discarded, not handed on.
  if (timer_) timer_->cancel();
  timer_.reset();
}

void CounterReporterMgr::addCounters(const std::vector<CounterItem>* counters) {
  if (counters == nullptr) {
    base::log(base::kLogWarning, "CounterReporterMgr: empty pointer");
    return;
  }
  for (const CounterItem& item : *counters) {
    Key key{static_cast<uint32_t>(item.counterId), item.keyText};
    if (item.tag.empty()) {
      untagged_[std::move(key)].push_back(item);
    } else {
      tagged_[std::move(key)][item.tag].push_back(item);
    }
  }
}

void CounterReporterMgr::forceReport() {
  base::log(base::kLogInfo, "CounterReporterMgr::force report");
  Lists lists;
  for (auto& [key, queue] : untagged_) {
    // 120 waiting records give lists of 55, 55 and 10.
    while (!queue.empty()) {
      std::vector<CounterItem> list;
      fill(queue, list);
      lists.push_back(std::move(list));
    }
  }
  // Emptied before the tagged pass, which therefore finds nothing to top up its short batches
  // with.
  untagged_.clear();
  taggedPass(lists);
  handOn(lists);
}

size_t CounterReporterMgr::pendingForTest() const {
  size_t n = 0;
  for (const auto& [key, queue] : untagged_) n += queue.size();
  for (const auto& [key, tags] : tagged_) {
    for (const auto& [tag, queue] : tags) n += queue.size();
  }
  return n;
}

void CounterReporterMgr::onTick() {
  Lists lists;
  untaggedPass(xpal_tick_now(), lists);
  taggedPass(lists);
  handOn(lists);
}

void CounterReporterMgr::fill(Queue& from, std::vector<CounterItem>& to) {
  while (!from.empty() && to.size() < kMaxCollectCounters) {
    to.push_back(std::move(from.front()));
    from.pop_front();
  }
}

bool CounterReporterMgr::takeDue(const Key& key, uint64_t nowMs, std::vector<CounterItem>& out) {
  auto it = untagged_.find(key);
  bool due = it != untagged_.end() && it->second.size() > threshold_;
  if (!due) {
    // The first interval of every full period counted from construction;
    // the period's exact start belongs to the period before.
    const uint64_t r = (nowMs - startTickMs_) % static_cast<uint64_t>(fullPeriodMs_);
    // With the defaults, 2000 ms after construction leaves r = 2000 and is due, 2001 to 30000 ms
    // is not, and 30001 to 32000 ms is again.
    due = r != 0 && r <= static_cast<uint64_t>(intervalMs_);
  }
  // One list per key and tick: of 100 records 55 go now and 45 wait, which still exceeds the
  // default threshold of 44 at the next tick.
  if (due && it != untagged_.end()) fill(it->second, out);
  return due;
}

void CounterReporterMgr::untaggedPass(uint64_t nowMs, Lists& out) {
  for (auto it = untagged_.begin(); it != untagged_.end();) {
    std::vector<CounterItem> list;
    if (takeDue(it->first, nowMs, list) && !list.empty()) out.push_back(std::move(list));
    // An emptied queue is removed at once, so untagged_ holds only counters with records waiting.
    it = it->second.empty() ? untagged_.erase(it) : std::next(it);
  }
}

void CounterReporterMgr::taggedPass(Lists& out) {
  for (auto& [key, tags] : tagged_) {
    for (auto tagIt = tags.begin(); tagIt != tags.end();) {
      Queue& queue = tagIt->second;
      // Only logged: a longer queue is still sent whole, split over several lists.
      if (queue.size() > kMaxCollectCounters) {
        base::log(base::kLogWarning, "same tag counter size should not exceed kMaxCollectCounters[%d]",
                  static_cast<int>(kMaxCollectCounters));
      }
      while (!queue.empty()) {
        std::vector<CounterItem> batch;
        fill(queue, batch);
        // 60 tagged and 100 untagged records of one counter give a list of 55 tagged, then one of
        // 5 tagged and 50 untagged; the other 50 untagged keep waiting.
        if (batch.size() < kMaxCollectCounters) {
          // A short batch carries waiting untagged records of its counter.
          auto plain = untagged_.find(key);
          if (plain != untagged_.end()) {
            fill(plain->second, batch);
            if (plain->second.empty()) untagged_.erase(plain);
          }
        }
        out.push_back(std::move(batch));
      }
      tagIt = tags.erase(tagIt);
    }
  }
}

void CounterReporterMgr::handOn(Lists& lists) {
  // Records taken from their queues go even when nobody takes them.
  ICounterReportSink* const sink = sink_;
  if (sink == nullptr) return;
  for (const std::vector<CounterItem>& list : lists) sink->reportCounters(list);
}

}  // namespace zorva::report
