// The rule book of the tracer's metadata reports: package limits, report
// intervals, a category and an id blacklist, the API-insight settings and the
// high-priority switch, all read from the "rtc.metadata." configuration keys.
// It answers whether an API call or a feature may be reported, how large a
// package may be and how often the reporters send.
//
// Thread: the main queue, for reload and every reader (the reporters' timers
// and the logger's tasks all run there); the policy holds no lock.
#ifndef ZP_TRACER_METADATA_REPORT_POLICY_H
#define ZP_TRACER_METADATA_REPORT_POLICY_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tracer/api_descriptor.h"

namespace zorva::tracer {

// Report types of ITracerReporter::setEnabled.
inline constexpr int32_t kReportTypeApi = 1;
inline constexpr int32_t kReportTypeFeature = 3;
inline constexpr int32_t kReportTypeAll = 4;
// Limit types of ITracerReporter::setLimit.
inline constexpr int32_t kLimitRawPackageSize = 1;
inline constexpr int32_t kLimitItemsPerPackage = 2;
// Interval kinds of getReportInterval.
inline constexpr int32_t kIntervalApi = 1;
inline constexpr int32_t kIntervalFeature = 2;

class MetadataReportPolicy {
 public:
  // One entry of the category blacklist: a category and its sub part ("ALL"
  // when the entry names none).
  struct CategoryEntry {
    std::string category;
    std::string sub;
    bool operator==(const CategoryEntry&) const = default;
  };

  // The process's policy, made with the defaults on first call.
  static MetadataReportPolicy& instance();

  // Reads every "rtc.metadata." key; passes "enable_report" and the package
  // limits on to both reporters of the tracer host. An absent or malformed
  // number or switch keeps its field; an interval of 0 or below is refused
  // with a warning.
  void reload();

  bool isApiReportAllowed(const MetadataCategory& category, int32_t classId, int32_t apiId) const;
  bool isFeatureReportAllowed(const MetadataCategory& category, int32_t featureId) const;
  // ms; kind 1 the API reporter's, 2 the feature reporter's, else -1.
  int32_t getReportInterval(int32_t kind) const;
  void getPackageLimits(int32_t& maxRawPackageSize, int32_t& maxItemsPerPackage) const;
  int32_t gatheringStrategy() const { return gatheringStrategy_; }
  bool treatAllAsHighPriority() const { return treatAllAsHighPriority_; }
  // The insight cost threshold in ms; 0 while insight is switched off.
  int32_t apiTimeCostThreshold() const { return enableApiInsight_ ? apiTimeCostThreshold_ : 0; }

  const std::vector<CategoryEntry>& categoryBlacklist() const { return categoryBlacklist_; }
  const std::set<std::string>& idBlacklist() const { return idBlacklist_; }

  // Entries separated by ","; each is cut at its first ":". Nothing for an
  // empty text.
  static std::vector<CategoryEntry> parseCategoryBlacklist(const std::string& text);
  // Groups separated by ", ", each "KEY:[id,id,...]", each id giving
  // "KEY-id". A group without ":" or too short to hold a bracketed list is
  // skipped with a warning.
  static std::set<std::string> parseIdBlacklist(const std::string& text);

  // Back to the defaults of a fresh process.
  void resetForTest();

 private:
  MetadataReportPolicy() { resetForTest(); }

  bool categoryBlocked(const MetadataCategory& category) const;

  int32_t maxRawPackageSize_ = 0;
  int32_t maxItemsPerPackage_ = 0;
  int32_t gatheringStrategy_ = 0;
  int32_t apiReportInterval_ = 0;
  int32_t featureReportInterval_ = 0;
  bool enableApiInsight_ = true;
  int32_t apiTimeCostThreshold_ = 0;
  std::string categoryBlacklistText_;
  std::string idBlacklistText_;
  bool treatAllAsHighPriority_ = false;
  std::vector<CategoryEntry> categoryBlacklist_;
  std::set<std::string> idBlacklist_;
};

}  // namespace zorva::tracer

#endif  // ZP_TRACER_METADATA_REPORT_POLICY_H
