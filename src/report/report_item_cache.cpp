#include "report/report_item_cache.h"

#include <algorithm>
#include <utility>

namespace zorva::report {

ReportItemCache::ReportItemCache(uint64_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

void ReportItemCache::setCapacity(uint64_t capacity) {
  if (capacity > 0) capacity_ = capacity;
}

bool ReportItemCache::contains(uint64_t seq) const {
  return protected_.count(seq) != 0 || normal_.count(seq) != 0;
}

void ReportItemCache::insert(uint64_t seq, ReportItem item) {
  if (contains(seq)) return;
  while (size() >= capacity_) {
    Queue& victim = normal_.empty() ? protected_ : normal_;
    victim.erase(victim.begin());
  }
  Queue& target = isProtectedId(item.reportId) ? protected_ : normal_;
  target.emplace(seq, std::move(item));
}

void ReportItemCache::remove(uint64_t seq) {
  if (protected_.erase(seq) == 0) normal_.erase(seq);
}

const ReportItem* ReportItemCache::get(uint64_t seq) const {
  if (auto it = protected_.find(seq); it != protected_.end()) return &it->second;
  if (auto it = normal_.find(seq); it != normal_.end()) return &it->second;
  return nullptr;
}

std::optional<uint64_t> ReportItemCache::largestSeq() const {
  std::optional<uint64_t> out;
  if (!protected_.empty()) out = protected_.rbegin()->first;
  if (!normal_.empty()) out = std::max(out.value_or(0), normal_.rbegin()->first);
  return out;
}

ReportItemCache::Queue ReportItemCache::all() const {
  Queue out = normal_;
  out.insert(protected_.begin(), protected_.end());
  return out;
}

}  // namespace zorva::report
