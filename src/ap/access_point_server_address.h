// The access-point server list of one address family and one server kind:
// picks servers for the request clients, moves failing servers to the back
// and disables them for a growing time, and keeps the RTT of servers that
// answered.
//
// Not thread-safe: a list belongs to the queue of its access-point manager and
// that manager's clients. Times are monotonic ms.
#ifndef ZP_AP_ACCESS_POINT_SERVER_ADDRESS_H
#define ZP_AP_ACCESS_POINT_SERVER_ADDRESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/address.h"

namespace zorva::ap {

// One server of a list and its counters.
struct ApServerAddressEntry {
  static constexpr uint16_t kRttUnknown = 0xffff;

  ip::sockaddr_t address{};
  uint16_t rttMs = kRttUnknown;
  uint64_t disabledUntil = 0;  // not picked before this time
  uint64_t lastSelected = 0;
  uint16_t failures = 0;  // since the last success

  // Clears the counters to their initial values.
  void resetCounters();
};

// An entry for `text` (parsed as IPv6 first, then IPv4) and `port` (host
// order), counters at their initial values. A text that is neither yields an
// entry holding no address.
ApServerAddressEntry makeApServerAddressEntry(const std::string& text, uint16_t port);

// The disable time after the n-th failure in a row: 2000, 4000, 8000, 16000,
// 30000, then 60000 ms from the sixth on (0 for n = 0).
uint64_t apServerDisableMs(uint16_t failures);

class AccessPointServerAddress {
 public:
  // Draws one uniform 32-bit value.
  using RandomSource = std::function<uint32_t()>;

  // `entries` become the resolved entries when `intoResolved`, else the base
  // entries; then the selection is built.
  AccessPointServerAddress(std::vector<ApServerAddressEntry> entries, bool sortByRtt, bool useBase,
                           bool intoResolved);
  AccessPointServerAddress(const AccessPointServerAddress&) = delete;
  AccessPointServerAddress& operator=(const AccessPointServerAddress&) = delete;

  // Picks the next usable server: one whose disabled time has passed and that
  // was not picked at this very millisecond. In order from the cursor, or
  // (with `random`) from a random offset past the cursor. False when the
  // selection is empty or nothing is usable.
  bool Select(ip::sockaddr_t* out, uint64_t now, bool random);
  // The server answered after `rttMs`: its counters are cleared and, with
  // sortByRtt, it moves to its RTT rank. The next in-order pick starts at the
  // head again. Unknown addresses are ignored.
  void OnSuccess(const ip::sockaddr_t& address, uint16_t rttMs);
  // The server did not answer in time: unless it is already disabled, its
  // failure count grows and it is disabled along the table; in any case it
  // moves to the end and the next in-order pick starts at the head. Unknown
  // addresses are ignored.
  void OnFailure(const ip::sockaddr_t& address, uint64_t now);
  // Replaces the resolved entries unless the new list holds exactly the
  // current addresses (in any order). A change also resets the counters of
  // the base entries and rebuilds the selection. Returns whether it changed.
  bool SetResolved(std::vector<ApServerAddressEntry> entries);
  // Stores the flag and rebuilds the selection when it changes.
  void SetUseBase(bool useBase);
  // Clears the disabled time of every entry in the selection.
  void ReEnableAll();

  bool empty() const { return selection_.empty(); }
  size_t size() const { return selection_.size(); }
  // The selection order, as copies.
  std::vector<ApServerAddressEntry> selectionForTest() const;
  size_t cursorForTest() const { return cursor_; }

  // Replaces the process-wide random source of every list; an empty source
  // restores the built-in one. Thread-safe.
  static void setRandomSourceForTest(RandomSource source);

 private:
  void rebuildSelection();
  // Index in selection_ of the entry with this address, or selection_.size().
  size_t find(const ip::sockaddr_t& address) const;

  // The lists own their entries; selection_ points into them, so they are
  // only replaced together with a rebuild.
  std::vector<ApServerAddressEntry> baseEntries_;
  std::vector<ApServerAddressEntry> resolvedEntries_;
  // When not empty, used alone. Nothing in this subsystem fills it.
  std::vector<ApServerAddressEntry> overrideEntries_;
  std::vector<ApServerAddressEntry*> selection_;
  size_t cursor_ = 0;
  bool sortByRtt_ = false;
  bool useBase_ = true;
};

}  // namespace zorva::ap

#endif  // ZP_AP_ACCESS_POINT_SERVER_ADDRESS_H
