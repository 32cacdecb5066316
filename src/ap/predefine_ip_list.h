// PredefineIpList: what the service uses of the predefined endpoint tables.
// For the service's area it selects one ordered IP list per IP list type and
// one domain per domain type, applying the configuration's overrides (an area
// code, fixed IP lists, per-area IP lists and a JSON domain document) and the
// advanced area name that the access point reports, which persists across
// runs. It rebuilds its selections when a watched configuration key changes.
//
// Also here: parseIpListJson, the parser of JSON address lists that other
// access-point users share, and the selection functions themselves.
//
// Main queue only, no locks: construction, getters, the debounce timer and the
// configuration watches all run there. Reference counted; the last Release
// deletes the object on the main queue.
#ifndef ZP_AP_PREDEFINE_IP_LIST_H
#define ZP_AP_PREDEFINE_IP_LIST_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ap/predefined_domains.h"
#include "base/xpal_wrappers.h"

namespace zorva::commons {
class IKeyValueStore;
class KvCache;
}  // namespace zorva::commons

namespace zorva::ap {

// The address texts of a JSON array, in order, without empty texts (an error
// is logged for each) and without repeats. Members that are not strings count
// as empty texts. Texts are not checked to be addresses. Empty for an empty
// text, and (with an error logged) for text that is not JSON.
std::vector<std::string> parseIpListJson(const std::string& text);

// "GLOBAL" for -1; else the names of the set bits joined with ",", in bit
// order: CN, US (bit 2), EU, AS, JP, IN, OC, SA, AF, KR, HK, US (bit 2048).
// Empty for 0.
std::string areaNameOf(int area);

// Distinct valid addresses of the used areas, IPv4 first, then IPv6. For -2
// only the list of area -2, in order. For any other code every area of the
// area order but -2 whose bit is set in `area` is used, and the areas are
// interleaved: the first address of each used area, then the second of each,
// and so on. Duplicates (debug) and texts that are no address (error) are
// logged and dropped.
std::vector<std::string> selectAreaIps(const AreaListMap& areas, int area);

// A uniformly random domain: of the area's list for a single area; for
// several areas, of buildAdvancedDomain when an advanced name is given, else
// of the list of area -1. Empty when there is nothing to choose from.
std::string selectAreaDomain(const AreaListMap& areas, int area, int domainType,
                             const std::string& advancedAreaName);

// prefix(type) + name + suffix, or nothing when the type has no prefix.
std::vector<std::string> buildAdvancedDomain(const std::string& advancedAreaName, int domainType);

// The selections from the built-in tables alone, for use before a
// PredefineIpList exists.
std::vector<std::string> defaultEmbeddedIpList(int ipListType, int area);
std::string defaultDomain(int domainType, int area);
std::string defaultAreaName();

class PredefineIpList {
 public:
  // Builds the selections for `areaCode` (-1: all areas) and starts watching
  // the configuration. `storage` (may be null) keeps the advanced area name.
  // Call on the main queue.
  static PredefineIpList* create(int areaCode, std::shared_ptr<commons::IKeyValueStore> storage);

  // Reference counting; any thread. Release returns false when it dropped
  // the last reference: the object is then deleted by a task on the main
  // queue (at once when that cannot be posted).
  virtual void AddRef() const;
  virtual bool Release() const;
  virtual bool HasOneRef() const;

  // Copy of the selected list; empty when the type has none.
  std::vector<std::string> getIpList(int ipListType) const;
  // The selected domain; empty when the type has none.
  std::string getDomain(int domainType) const;
  const std::string& getAreaName() const { return areaName_; }
  int getAreaCode() const { return areaCode_; }
  const std::string& advancedAreaName() const { return advancedAreaName_; }

  // Takes the area name that the access point reported (lower-cased): a
  // change reselects the domains and is persisted (an empty name removes the
  // persisted one).
  void updateAdvancedAreaName(const std::string& name);
  // Re-reads every override and reselects everything.
  void rebuild();
  // Reselects the domains only.
  void rebuildDomains();

  // How many rebuilds ran; for tests of the change debounce.
  uint64_t rebuildCountForTest() const { return rebuilds_; }

 protected:
  // Logs, stops watching the configuration, then ends the owner reference
  // (late callbacks do nothing).
  virtual ~PredefineIpList();

 private:
  PredefineIpList(int areaCode, std::shared_ptr<commons::IKeyValueStore> storage);
  PredefineIpList(const PredefineIpList&) = delete;
  PredefineIpList& operator=(const PredefineIpList&) = delete;

  void loadAreaCode();
  void loadConfiguredIps();
  void loadConfiguredIpList(int ipListType, std::vector<std::string>& list);
  void loadDomainConfig();
  void updateIpListFromConfig(int ipListType, int area);
  // The configured list of type 0, 1, 4 or 5; null for other types.
  const std::vector<std::string>* configuredList(int ipListType) const;

  PredefinedDomains endpointTables_;
  int areaCode_;
  std::string areaName_;
  std::unordered_map<int, std::vector<std::string>> ipLists_;
  std::unordered_map<int, std::string> selectedDomains_;
  std::vector<std::string> configuredNormal_;
  std::vector<std::string> configuredTls_;
  std::vector<std::string> configuredTds_;
  std::vector<std::string> configuredTdsTls_;
  std::shared_ptr<commons::IKeyValueStore> storage_;
  std::unique_ptr<commons::KvCache> cache_;
  std::string advancedAreaName_;
  // Owns the configuration callbacks and the debounce timer's runs.
  base::XpalRefPtr<base::XpalRefObject> owner_;
  std::unordered_map<std::string, uint64_t> watches_;
  std::unique_ptr<base::XpalTimer> debounce_;
  uint64_t rebuilds_ = 0;
  mutable std::atomic<int32_t> refs_{0};
};

}  // namespace zorva::ap

#endif  // ZP_AP_PREDEFINE_IP_LIST_H
