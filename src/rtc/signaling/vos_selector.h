// The edge servers of one call and the choice of the next one to join: by
// priority (configured servers first), by age against an expiry, by past
// failures and, when the service checks domains, by DNS readiness. Servers
// move available -> in use (selected) -> disabled (failed to join), or back
// to the front of available (shut down, broken, network down); a merge
// update recycles disabled servers. Log tag "[vos]".
//
// Threading: main queue only, through its owner; no locking.
#ifndef ZP_RTC_SIGNALING_VOS_SELECTOR_H
#define ZP_RTC_SIGNALING_VOS_SELECTOR_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/address.h"
#include "rtc/signaling/vos_address.h"

namespace zorva::ap {
class DomainChecker;
}
namespace zorva::commons {
class JsonValue;
}

namespace zorva::rtc {

struct VosEntry {
  ip::sockaddr_t address{};
  uint16_t obfuscation = 0;
  std::string ticket;
  // Regular entries: time of the last selection (or join timeout); priority
  // entries: time of the last failure. 0: never.
  uint64_t lastUsed = 0;
  uint64_t addedAt = 0;
  bool mark = false;
};

class VosSelector {
 public:
  // Priority servers stay out of selection this long after a failure.
  static constexpr uint64_t kPriorityRetryMs = 10000;

  // `checker` is borrowed and may be null (then nothing is held back).
  VosSelector(ap::DomainChecker* checker = nullptr, bool domainCheckEnabled = false);

  // Mode 1 replaces the list; any other mode merges it. Elements whose
  // address does not parse or whose port is 0 are logged and left out.
  void updateVosList(const protocol::vos_address_list& list, int mode, bool mark,
                     const std::string& nat64Prefix);
  // True with the server's address, ticket and obfuscation value. False when
  // none can be selected; `blockedByDomainCheck` tells whether the domain
  // check held one back (the address outputs then name it).
  bool select(ip::sockaddr_t& address, std::string& ticket, uint64_t expirePeriodMs,
              bool& blockedByDomainCheck, uint16_t& obfuscation);
  // Kinds: 1 failed to join (disabled until recycled), 2 shut down, 3 broken,
  // 4 network down (each back to the front), other: back to the end.
  void reportFailure(const ip::sockaddr_t& server, int kind);
  void addPriorityServers(const std::vector<protocol::vos_address>& elements);
  bool isServerInUse(const ip::sockaddr_t& address) const;
  bool isJoinTimedOut(const ip::sockaddr_t& address, uint64_t now, uint32_t thresholdMs,
                      bool touch);
  // Fills `out` with a JSON array of "ip:port" texts (IPv6 in brackets).
  bool getInuseAddresses(commons::JsonValue& out) const;
  void clear();
  // Gives every entry, regular and priority, the refreshed ticket.
  void setTicket(const std::string& ticket);

  size_t availableCount() const { return available_.size(); }
  size_t inUseCount() const { return inUse_.size(); }
  size_t disabledCount() const { return disabled_.size(); }
  size_t priorityCount() const { return priority_.size(); }

 private:
  using EntryList = std::list<VosEntry*>;
  std::unique_ptr<VosEntry> makeEntry(const protocol::vos_address& element, bool mark) const;
  bool isReady(const ip::sockaddr_t& address) const;
  static EntryList::iterator findIn(EntryList& list, const ip::sockaddr_t& address);
  VosEntry* findPriority(const ip::sockaddr_t& address) const;

  std::vector<std::unique_ptr<VosEntry>> entries_;
  EntryList available_;
  EntryList disabled_;
  EntryList inUse_;
  std::vector<std::unique_ptr<VosEntry>> priority_;
  ap::DomainChecker* checker_;
  bool domainCheckEnabled_;
  bool markedOnly_ = false;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_VOS_SELECTOR_H
