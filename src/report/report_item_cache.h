// The resend cache: report items by sequence number until the report server
// acknowledges them. Items whose report id is protected sit in a queue of
// their own and are evicted only when no other item is left.
//
// Not thread-safe: owned by the generic report service on the main queue.
#ifndef ZP_REPORT_REPORT_ITEM_CACHE_H
#define ZP_REPORT_REPORT_ITEM_CACHE_H

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>

#include "report/report_item.h"

namespace zorva::report {

class ReportItemCache {
 public:
  using Queue = std::map<uint64_t, ReportItem>;

  explicit ReportItemCache(uint64_t capacity);

  // Capacity 0 keeps the current one: a cache that may hold nothing would
  // evict from an empty queue.
  void setCapacity(uint64_t capacity);
  uint64_t capacity() const { return capacity_; }

  void addProtectedId(uint32_t reportId) { protectedIds_.insert(reportId); }
  bool isProtectedId(uint32_t reportId) const { return protectedIds_.count(reportId) != 0; }

  bool contains(uint64_t seq) const;
  // Does nothing when `seq` is present. A full cache first drops the lowest
  // seq of the normal queue, or of the protected queue when the normal one is
  // empty.
  void insert(uint64_t seq, ReportItem item);
  void remove(uint64_t seq);
  // The cached item, or null; valid until the next change of the cache.
  const ReportItem* get(uint64_t seq) const;
  uint64_t size() const { return protected_.size() + normal_.size(); }
  bool empty() const { return protected_.empty() && normal_.empty(); }

  const Queue& protectedQueue() const { return protected_; }
  const Queue& normalQueue() const { return normal_; }
  // Largest seq of both queues; none when the cache is empty.
  std::optional<uint64_t> largestSeq() const;

  // Every item of both queues, keyed by seq.
  Queue all() const;

 private:
  uint64_t capacity_;
  std::unordered_set<uint32_t> protectedIds_{kReportIdProtectedDefault};
  Queue protected_;
  Queue normal_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_REPORT_ITEM_CACHE_H
