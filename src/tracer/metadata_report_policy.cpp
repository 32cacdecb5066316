/*
 * Keeps the report rules as plain fields and parsed lists, so that queries never touch the
 * configuration store. reload is where the keys are read: the enable switch and package limits are
 * pushed to the reporters, while intervals, thresholds and blacklist verdicts wait to be asked
 * for. A verdict checks the category entries first and then the id set, whose flat "KEY-id"
 * strings must be spelled alike by parseIdBlacklist and by the two query methods.
 */
#include "tracer/metadata_report_policy.h"

#include <optional>
#include <string_view>

#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "tracer/tracer_host.h"

namespace zorva::tracer {

namespace {

constexpr char kEnableReportKey[] = "rtc.metadata.enable_report";
constexpr char kMaxRawPackageSizeKey[] = "rtc.metadata.max_raw_package_size";
constexpr char kMaxItemsPerPackageKey[] = "rtc.metadata.max_items_per_package";
constexpr char kApiReportIntervalKey[] = "rtc.metadata.api_report_interval";
constexpr char kFeatureReportIntervalKey[] = "rtc.metadata.feature_report_interval";
constexpr char kCategoryBlacklistKey[] = "rtc.metadata.category_blacklist";
constexpr char kIdBlacklistKey[] = "rtc.metadata.id_blacklist";
constexpr char kTreatAllAsHighPriorityKey[] = "rtc.metadata.treat_all_as_high_priority";
constexpr char kEnableApiInsightKey[] = "rtc.metadata.enable_api_insight";
constexpr char kApiTimeCostThresholdKey[] = "rtc.metadata.api_time_cost_threshold";

// The wildcard for a category, a sub part or an id. It is compared exactly, so "all" in lower case
// is an ordinary name.
constexpr char kAll[] = "ALL";

// Both reporters of the host, API reporter first; either may be missing.
template <class Fn>
void forEachReporter(Fn&& fn) {
  // Looked up on each use, not cached, so a reload before the host exists simply reaches no
  // reporter.
  ITracerHost* host = tracerHost();
  if (host == nullptr) return;
  if (ITracerReporter* api = host->apiReporter()) fn(*api);
  if (ITracerReporter* feature = host->featureReporter()) fn(*feature);
}

// A periodic timer of 0 ms or less would fire without pause: such a value
// is refused and the interval in force kept.
void storeInterval(const char* key, int32_t& field) {
  // With 30000 in force, a configured 5000 replaces it, 0 logs the warning and leaves 30000, and
  // no value leaves it silently.
  const std::optional<int32_t> value = commons::getConfigInt32(key);
  if (!value) return;
  if (*value <= 0) {
    base::log(base::kLogWarning, "[TRACER2] WARNING: %s %d ignored, keeping %d", key, *value,
              field);
    return;
  }
  field = *value;
}

}  // namespace

MetadataReportPolicy& MetadataReportPolicy::instance() {
  // A function-local static: C++ guarantees it is constructed once, on the first call, even if
  // threads race to it. Later access to its fields has no such protection.
  static MetadataReportPolicy policy;
  return policy;
}

void MetadataReportPolicy::resetForTest() {
  // The constructor runs this method too, so the effective defaults are these and not the zeros in
  // the class definition. A new field needs its default here.
  maxRawPackageSize_ = 1500;
  maxItemsPerPackage_ = 30;
  gatheringStrategy_ = 2;
  apiReportInterval_ = 30000;
  featureReportInterval_ = 30000;
  enableApiInsight_ = true;
  apiTimeCostThreshold_ = 50;
  // The texts must be cleared together with the parsed lists below. If an old text stayed, the
  // next reload would find it unchanged, skip parsing and leave the blacklist empty.
  categoryBlacklistText_.clear();
  idBlacklistText_.clear();
  treatAllAsHighPriority_ = false;
  categoryBlacklist_.clear();
  idBlacklist_.clear();
}

void MetadataReportPolicy::reload() {
  // The policy keeps no copy of this switch; it goes only to the reporters present at this moment.
  if (const std::optional<bool> enable = commons::getConfigBool(kEnableReportKey)) {
    forEachReporter([&](ITracerReporter& r) { r.setEnabled(*enable ? 1 : 0, kReportTypeAll); });
  }
  if (const std::optional<int32_t> raw = commons::getConfigInt32(kMaxRawPackageSizeKey)) {
    // Stored as well as forwarded, so getPackageLimits gives the configured value even if no
    // reporter was there to receive it.
    maxRawPackageSize_ = *raw;
    forEachReporter([&](ITracerReporter& r) { r.setLimit(*raw, kLimitRawPackageSize); });
  }
  if (const std::optional<int32_t> items = commons::getConfigInt32(kMaxItemsPerPackageKey)) {
    maxItemsPerPackage_ = *items;
    forEachReporter([&](ITracerReporter& r) { r.setLimit(*items, kLimitItemsPerPackage); });
  }
  storeInterval(kApiReportIntervalKey, apiReportInterval_);
  storeInterval(kFeatureReportIntervalKey, featureReportInterval_);

  std::string categories = commons::readConfigValueAny(kCategoryBlacklistKey);
  // Parsing is skipped while the text is the same. An empty text differs from a stored list and
  // parses to nothing, which lifts the blacklist. The text is moved only after parsing, because
  // the parser still reads it.
  if (categories != categoryBlacklistText_) {
    categoryBlacklist_ = parseCategoryBlacklist(categories);
    categoryBlacklistText_ = std::move(categories);
  }
  std::string ids = commons::readConfigValueAny(kIdBlacklistKey);
  // The same comparison also keeps a malformed id list from logging its format warnings again on
  // each reload.
  if (ids != idBlacklistText_) {
    idBlacklist_ = parseIdBlacklist(ids);
    idBlacklistText_ = std::move(ids);
  }

  if (const std::optional<bool> all = commons::getConfigBool(kTreatAllAsHighPriorityKey)) {
    treatAllAsHighPriority_ = *all;
  }
  if (const std::optional<bool> insight = commons::getConfigBool(kEnableApiInsightKey)) {
    enableApiInsight_ = *insight;
  }
  if (const std::optional<int32_t> cost = commons::getConfigInt32(kApiTimeCostThresholdKey)) {
    apiTimeCostThreshold_ = *cost;
  }

  base::log(base::kLogInfo, "[TRACER2] meta policy, %d %d", apiReportInterval_,
            featureReportInterval_);
  if (!categoryBlacklist_.empty()) {
    std::string list;
    for (const CategoryEntry& e : categoryBlacklist_) {
      list += e.category;
      list += ':';
      list += e.sub;
      list += ' ';
    }
    base::log(base::kLogInfo, "[TRACER2] meta policy, ignored category %s", list.c_str());
  }
  if (!idBlacklist_.empty()) {
    std::string list;
    for (const std::string& id : idBlacklist_) {
      list += id;
      list += ' ';
    }
    base::log(base::kLogInfo, "[TRACER2] meta policy, ignored id %s", list.c_str());
  }
}

std::vector<MetadataReportPolicy::CategoryEntry> MetadataReportPolicy::parseCategoryBlacklist(
    const std::string& text) {
  // "a:b,c" gives {a, b} and {c, ALL}. Nothing is trimmed, so a space after a comma becomes part
  // of the category name, and a trailing comma adds an entry with an empty category.
  std::vector<CategoryEntry> entries;
  if (text.empty()) return entries;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view entry = std::string_view(text).substr(
        start, comma == std::string::npos ? text.npos : comma - start);
    // Only the first colon separates: "a:b:c" gives category "a" and sub part "b:c".
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      entries.push_back({std::string(entry), kAll});
    } else {
      entries.push_back(
          {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))});
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return entries;
}

std::set<std::string> MetadataReportPolicy::parseIdBlacklist(const std::string& text) {
  std::set<std::string> ids;
  if (text.empty()) return ids;
  const std::string_view all(text);
  size_t start = 0;
  for (;;) {
    // Comma plus space ends a group, a bare comma separates ids. "A1:[2,3], F:[7]" gives A1-2,
    // A1-3 and F-7. A space inside the brackets splits the group: "A1:[2, 3]" becomes "A1:[2",
    // whose list comes out empty, and "3]", which is skipped with a warning.
    const size_t sep = all.find(", ", start);
    const std::string_view group =
        all.substr(start, sep == std::string_view::npos ? all.npos : sep - start);
    const size_t colon = group.find(':');
    // The list runs from the second character after the ":" to the group's
    // last character, exclusive; a group too short for that ("A1:", "A:x")
    // has no list to cut.
    if (colon == std::string_view::npos || colon + 3 > group.size()) {
      base::log(base::kLogWarning, "[TRACER2] WARNING: wrong format %.*s",
                static_cast<int>(group.size()), group.data());
    } else {
      const std::string key(group.substr(0, colon));
      // For "A1:[2,3]" the colon is at 2 and the size is 8, so 3 characters from position 4 are
      // taken: "2,3". The length check above keeps this unsigned subtraction from wrapping around.
      const std::string_view list = group.substr(colon + 2, group.size() - 1 - (colon + 2));
      size_t idStart = 0;
      while (!list.empty()) {
        const size_t comma = list.find(',', idStart);
        const std::string_view id =
            list.substr(idStart, comma == std::string_view::npos ? list.npos : comma - idStart);
        // Empty ids are dropped, so "[2,,3]" gives two ids, and the set absorbs duplicates.
        if (!id.empty()) ids.insert(key + "-" + std::string(id));
        if (comma == std::string_view::npos) break;
        idStart = comma + 1;
      }
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  return ids;
}

bool MetadataReportPolicy::categoryBlocked(const MetadataCategory& category) const {
  for (const CategoryEntry& e : categoryBlacklist_) {
    // An entry whose category is the wildcard blocks every category, whatever its sub part says.
    if (e.category == kAll) return true;
    if (e.category == category.category && (e.sub == kAll || e.sub == category.subCategory)) {
      return true;
    }
  }
  return false;
}

bool MetadataReportPolicy::isApiReportAllowed(const MetadataCategory& category, int32_t classId,
                                              int32_t apiId) const {
  if (categoryBlocked(category)) return false;
  // With no ids listed, the answer comes without building any key strings.
  if (idBlacklist_.empty()) return true;
  // Class 1, API 2 is looked up as "A1-2" and then "A1-ALL", the forms parseIdBlacklist makes from
  // "A1:[2]" and "A1:[ALL]".
  const std::string key = "A" + std::to_string(classId) + "-";
  return idBlacklist_.count(key + std::to_string(apiId)) == 0 &&
         idBlacklist_.count(key + kAll) == 0;
}

bool MetadataReportPolicy::isFeatureReportAllowed(const MetadataCategory& category,
                                                  int32_t featureId) const {
  if (categoryBlocked(category)) return false;
  if (idBlacklist_.empty()) return true;
  // Features share one key without a class number: "F:[7]" blocks feature 7 and "F:[ALL]" blocks
  // all of them.
  return idBlacklist_.count("F-" + std::to_string(featureId)) == 0 &&
         idBlacklist_.count(std::string("F-") + kAll) == 0;
}

// reload doesn't announce a changed interval to the reporters, so a new value takes effect only
// where the caller asks again.
int32_t MetadataReportPolicy::getReportInterval(int32_t kind) const {
  switch (kind) {
    case kIntervalApi:
      return apiReportInterval_;
    case kIntervalFeature:
      return featureReportInterval_;
    default:
      return -1;
  }
}

void MetadataReportPolicy::getPackageLimits(int32_t& maxRawPackageSize,
                                            int32_t& maxItemsPerPackage) const {
  // Both outputs are overwritten unconditionally, with the defaults until a reload finds
  // configured values.
  maxRawPackageSize = maxRawPackageSize_;
  maxItemsPerPackage = maxItemsPerPackage_;
}

}  // namespace zorva::tracer
