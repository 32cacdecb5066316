#include "ap/access_point_server_address.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>
#include <utility>

#include "base/log/log.h"
#include "base/log/log_message.h"
#include "commons/helpers.h"

namespace zorva::ap {

namespace {

constexpr char kServerAddressSource[] = "ap/access_point_server_address";

constexpr std::array<uint64_t, 7> kDisableMs = {0, 2000, 4000, 8000, 16000, 30000, 60000};

// The one random engine of every server list: a 32-bit Mersenne Twister,
// seeded once on first use from the process engine (itself seeded from
// /dev/urandom). Tests may replace it by a source of their own.
struct ListRandom {
  std::mutex mutex;
  bool seeded = false;
  std::mt19937 engine;
  AccessPointServerAddress::RandomSource override;  // guarded by mutex
};

ListRandom& listRandom() {
  static ListRandom* r = new ListRandom();  // never destroyed: used at exit
  return *r;
}

uint32_t drawRandom() {
  ListRandom& r = listRandom();
  AccessPointServerAddress::RandomSource source;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.override) {
      if (!r.seeded) {
        r.engine.seed(static_cast<uint32_t>(commons::randomEngine()()));
        r.seeded = true;
      }
      return static_cast<uint32_t>(r.engine());
    }
    source = r.override;
  }
  // Called outside the lock so that a test source may do as it likes.
  return source();
}

}  // namespace

void ApServerAddressEntry::resetCounters() {
  rttMs = kRttUnknown;
  disabledUntil = 0;
  lastSelected = 0;
  failures = 0;
}

ApServerAddressEntry makeApServerAddressEntry(const std::string& text, uint16_t port) {
  ApServerAddressEntry e;
  e.address = ip::parseAddress(text, port);
  return e;
}

uint64_t apServerDisableMs(uint16_t failures) {
  return kDisableMs[std::min<size_t>(failures, kDisableMs.size() - 1)];
}

AccessPointServerAddress::AccessPointServerAddress(std::vector<ApServerAddressEntry> entries,
                                                   bool sortByRtt, bool useBase, bool intoResolved)
    : sortByRtt_(sortByRtt), useBase_(useBase) {
  (intoResolved ? resolvedEntries_ : baseEntries_) = std::move(entries);
  rebuildSelection();
}

void AccessPointServerAddress::rebuildSelection() {
  selection_.clear();
  if (!overrideEntries_.empty()) {
    for (ApServerAddressEntry& e : overrideEntries_) selection_.push_back(&e);
  } else {
    for (ApServerAddressEntry& e : resolvedEntries_) selection_.push_back(&e);
    if (useBase_) {
      for (ApServerAddressEntry& e : baseEntries_) selection_.push_back(&e);
    }
  }
  cursor_ = 0;
}

size_t AccessPointServerAddress::find(const ip::sockaddr_t& address) const {
  for (size_t i = 0; i < selection_.size(); ++i) {
    if (ip::isSameSocketAddress(selection_[i]->address, address)) return i;
  }
  return selection_.size();
}

bool AccessPointServerAddress::Select(ip::sockaddr_t* out, uint64_t now, bool random) {
  const size_t n = selection_.size();
  if (n == 0) return false;
  size_t start = cursor_ % n;
  if (random) start = (start + drawRandom() % n) % n;
  for (size_t step = 0; step < n; ++step) {
    const size_t i = (start + step) % n;
    ApServerAddressEntry& e = *selection_[i];
    if (now < e.disabledUntil || e.lastSelected >= now) continue;
    e.lastSelected = now;
    if (base::LibraryLogHook::isLevelEnabled(0)) {
      base::LogMessage(kServerAddressSource, __LINE__, 0).stream()
          << "[ap] "
          << "selected server address = " << ip::addressToLogString(e.address);
    }
    if (out != nullptr) *out = e.address;
    if (!random) cursor_ = (i + 1) % n;
    return true;
  }
  return false;
}

void AccessPointServerAddress::OnFailure(const ip::sockaddr_t& address, uint64_t now) {
  const size_t i = find(address);
  if (i == selection_.size()) return;
  ApServerAddressEntry* e = selection_[i];
  if (now >= e->disabledUntil) {
    if (e->failures < UINT16_MAX) ++e->failures;
    const uint64_t d = apServerDisableMs(e->failures);
    e->disabledUntil = now + d;
    base::LogMessage(kServerAddressSource, __LINE__, 1).stream()
        << "[ap] "
        << "server address " << ip::addressToString(e->address) << " failed " << e->failures
        << " times, will be disabled for " << d << " ms";
  }
  selection_.erase(selection_.begin() + static_cast<std::ptrdiff_t>(i));
  selection_.push_back(e);
  cursor_ = 0;
}

void AccessPointServerAddress::OnSuccess(const ip::sockaddr_t& address, uint16_t rttMs) {
  const size_t i = find(address);
  if (i == selection_.size()) return;
  ApServerAddressEntry* e = selection_[i];
  e->rttMs = rttMs;
  e->failures = 0;
  e->disabledUntil = 0;
  e->lastSelected = 0;
  if (sortByRtt_) {
    selection_.erase(selection_.begin() + static_cast<std::ptrdiff_t>(i));
    auto pos = selection_.end();
    if (e->rttMs != ApServerAddressEntry::kRttUnknown) {
      pos = std::find_if(selection_.begin(), selection_.end(),
                         [e](const ApServerAddressEntry* o) { return o->rttMs > e->rttMs; });
    }
    selection_.insert(pos, e);
  }
  cursor_ = 0;
}

bool AccessPointServerAddress::SetResolved(std::vector<ApServerAddressEntry> entries) {
  if (entries.size() == resolvedEntries_.size()) {
    const bool same = std::all_of(
        resolvedEntries_.begin(), resolvedEntries_.end(), [&](const ApServerAddressEntry& cur) {
          return std::any_of(entries.begin(), entries.end(), [&](const ApServerAddressEntry& n) {
            return ip::isSameSocketAddress(cur.address, n.address);
          });
        });
    if (same) return false;
  }
  for (ApServerAddressEntry& e : baseEntries_) e.resetCounters();
  resolvedEntries_ = std::move(entries);
  rebuildSelection();
  return true;
}

void AccessPointServerAddress::SetUseBase(bool useBase) {
  if (useBase == useBase_) return;
  useBase_ = useBase;
  rebuildSelection();
}

void AccessPointServerAddress::ReEnableAll() {
  for (ApServerAddressEntry* e : selection_) e->disabledUntil = 0;
}

std::vector<ApServerAddressEntry> AccessPointServerAddress::selectionForTest() const {
  std::vector<ApServerAddressEntry> out;
  out.reserve(selection_.size());
  for (const ApServerAddressEntry* e : selection_) out.push_back(*e);
  return out;
}

void AccessPointServerAddress::setRandomSourceForTest(RandomSource source) {
  ListRandom& r = listRandom();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.override = std::move(source);
}

}  // namespace zorva::ap
