// The local user's feature capabilities: what this client offers the call
// (`local`) and what is in force (`effective`). Rebuilt from the built-in
// table when a connect starts, narrowed by the application's override and by
// what the call reports back; only a rebuild brings entries back.
//
// Threading: the local user's main queue; nothing here locks.
#ifndef ZP_RTC_LOCAL_USER_CAPABILITY_SET_H
#define ZP_RTC_LOCAL_USER_CAPABILITY_SET_H

#include <string>

#include "rtc/call/capability_set.h"

namespace zorva::rtc {

class CapabilitySet {
 public:
  // Both maps start empty.
  CapabilitySet() = default;

  // `local` becomes the built-in table, and `effective` a copy of it.
  void rebuild();
  // Narrows `local` to the kinds and indices of `override` (keeping the
  // built-in names) and `effective` with it. An empty override changes
  // nothing. True when `effective` changed.
  bool applyOverride(const CapabilityMap& override);
  // Narrows `effective` to what the call reports, taking the reported names.
  // True when `effective` changed; `local` stays.
  bool mergeReported(const CapabilityMap& reported);

  const CapabilityMap& local() const { return local_; }
  const CapabilityMap& effective() const { return effective_; }

  // (kind, index) of A that B also has, with A's names.
  static CapabilityMap intersect(const CapabilityMap& a, const CapabilityMap& b);
  // Same kinds and, per kind, the same indices; names are not compared.
  static bool sameKeys(const CapabilityMap& a, const CapabilityMap& b);
  // "kind:{index:name,index}" per kind that has items, each group followed by
  // two blanks; an empty name gives the index alone.
  static std::string toText(const CapabilityMap& map);
  // One group of toText without the trailing blanks: "7:{0:SUPPORT}".
  static std::string kindText(uint8_t kind, const std::map<uint8_t, std::string>& items);

 private:
  CapabilityMap local_;
  CapabilityMap effective_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_CAPABILITY_SET_H
