#include "rtc/signaling/vos_selector.h"

#include <algorithm>

#include "ap/domain_checker.h"
#include "base/log/log.h"
#include "commons/json_value.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

std::string selectorLogText(const ip::sockaddr_t& address) {
  return ip::addressToLogString(address);
}

}  // namespace

VosSelector::VosSelector(ap::DomainChecker* checker, bool domainCheckEnabled)
    : checker_(checker), domainCheckEnabled_(domainCheckEnabled) {}

std::unique_ptr<VosEntry> VosSelector::makeEntry(const protocol::vos_address& element,
                                                 bool mark) const {
  ip::sockaddr_t address = ip::makeIpv6SocketAddress(element.ip, element.port);
  if (!ip::isIpv6Address(element.ip)) address = ip::parseAddress(element.ip, element.port);
  if (ip::socketAddressLength(address) == 0 || ip::socketAddressToString(address).empty() ||
      element.port == 0) {
    base::log(base::kLogWarning, "[vos] unusable server address %s:%u ignored",
              ip::addressToLogString(element.ip).c_str(), element.port);
    return nullptr;
  }
  auto entry = std::make_unique<VosEntry>();
  entry->address = address;
  entry->obfuscation = element.obfuscationPort;
  entry->ticket = element.ticket;
  entry->addedAt = xpal_tick_now();
  entry->mark = mark;
  return entry;
}

VosSelector::EntryList::iterator VosSelector::findIn(EntryList& list,
                                                     const ip::sockaddr_t& address) {
  return std::find_if(list.begin(), list.end(), [&address](const VosEntry* e) {
    return ip::isSameSocketAddress(e->address, address);
  });
}

VosEntry* VosSelector::findPriority(const ip::sockaddr_t& address) const {
  for (const auto& e : priority_) {
    if (ip::isSameSocketAddress(e->address, address)) return e.get();
  }
  return nullptr;
}

bool VosSelector::isReady(const ip::sockaddr_t& address) const {
  if (!domainCheckEnabled_ || checker_ == nullptr) return true;
  return checker_->isReadyAddress(address);
}

void VosSelector::updateVosList(const protocol::vos_address_list& list, int mode, bool mark,
                                const std::string& nat64Prefix) {
  if (!nat64Prefix.empty()) {
    for (auto& e : priority_) {
      if (e->address.sa.sa_family == AF_INET) ip::mapToNat64Address(nat64Prefix, e->address);
    }
  }
  if (mode == 1) {
    clear();
    base::log(base::kLogInfo, "[vos] clear vos list");
  }
  for (const protocol::vos_address& element : list) {
    std::unique_ptr<VosEntry> entry = makeEntry(element, mark);
    if (!entry) continue;
    if (mark) markedOnly_ = true;
    if (mode != 1) {
      auto old = findIn(disabled_, entry->address);
      if (old != disabled_.end()) {
        VosEntry* recycled = *old;
        disabled_.erase(old);
        recycled->lastUsed = 0;
        available_.push_back(recycled);
        base::log(base::kLogInfo, "[vos] recycle server: %s, obf: %u",
                  selectorLogText(recycled->address).c_str(), element.obfuscationPort);
        continue;
      }
      if (findIn(available_, entry->address) != available_.end() ||
          findIn(inUse_, entry->address) != inUse_.end()) {
        continue;
      }
    }
    base::log(base::kLogInfo, "[vos] added server: %s, obf: %u",
              selectorLogText(entry->address).c_str(), entry->obfuscation);
    available_.push_back(entry.get());
    entries_.push_back(std::move(entry));
  }
}

bool VosSelector::select(ip::sockaddr_t& address, std::string& ticket, uint64_t expirePeriodMs,
                         bool& blockedByDomainCheck, uint16_t& obfuscation) {
  const uint64_t now = xpal_tick_now();
  for (const auto& e : priority_) {
    const bool rested = e->lastUsed == 0 || now - e->lastUsed >= kPriorityRetryMs;
    if (!rested || now - e->addedAt >= expirePeriodMs) continue;
    address = e->address;
    obfuscation = e->obfuscation;
    if (!isReady(e->address)) {
      blockedByDomainCheck = true;
      continue;
    }
    ticket = e->ticket;
    base::log(base::kLogInfo, "[vos] selected priority: %s, obf: %u",
              selectorLogText(e->address).c_str(), e->obfuscation);
    return true;
  }
  for (auto it = available_.begin(); it != available_.end(); ++it) {
    VosEntry* e = *it;
    if (markedOnly_ && !e->mark) continue;
    if ((e->lastUsed != 0 && e->lastUsed >= now) || now - e->addedAt >= expirePeriodMs) {
      base::log(base::kLogInfo, "[vos] %s not selected, ts=%lu", selectorLogText(e->address).c_str(),
                static_cast<unsigned long>(e->lastUsed));
      continue;
    }
    address = e->address;
    obfuscation = e->obfuscation;
    if (!isReady(e->address)) {
      blockedByDomainCheck = true;
      continue;
    }
    ticket = e->ticket;
    e->lastUsed = now;
    available_.erase(it);
    inUse_.push_back(e);
    base::log(base::kLogInfo, "[vos] selected: %s, obf: %u", selectorLogText(e->address).c_str(),
              e->obfuscation);
    return true;
  }
  if (blockedByDomainCheck) {
    base::log(base::kLogInfo,
              "[vos] select vos blocked by domain check, will continue when DNS is ready");
  } else {
    base::log(base::kLogError, "[vos] No available vos can be selected. %zu in list",
              available_.size());
  }
  return false;
}

void VosSelector::reportFailure(const ip::sockaddr_t& server, int kind) {
  if (VosEntry* p = findPriority(server)) {
    base::log(base::kLogInfo, "[vos] failed to join priority vos %s", selectorLogText(server).c_str());
    p->lastUsed = xpal_tick_now();
    return;
  }
  auto it = findIn(inUse_, server);
  if (it == inUse_.end()) {
    base::log(base::kLogWarning, "[vos] reportFailure: cannot find in inuse list: %s",
              selectorLogText(server).c_str());
    return;
  }
  VosEntry* e = *it;
  inUse_.erase(it);
  // Kind 1 disables the server; 2 to 4 put it first again; others last.
  static constexpr const char* kLines[] = {
      nullptr, "[vos] VOS %s is disabled due to failing to join", "[vos] VOS %s shuts down",
      "[vos] VOS %s broken", "[vos] VOS %s broken, network is down"};
  if (kind < 1 || kind > 4) {
    available_.push_back(e);
    return;
  }
  base::log(base::kLogInfo, kLines[kind], selectorLogText(server).c_str());
  if (kind == 1) {
    disabled_.push_back(e);
  } else {
    available_.push_front(e);
  }
}

void VosSelector::addPriorityServers(const std::vector<protocol::vos_address>& elements) {
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    std::unique_ptr<VosEntry> entry = makeEntry(*it, true);
    if (!entry) continue;
    if (VosEntry* existing = findPriority(entry->address)) {
      existing->lastUsed = 0;
      continue;
    }
    base::log(base::kLogInfo, "[vos] added priority server: %s, obf: %u",
              selectorLogText(entry->address).c_str(), entry->obfuscation);
    priority_.insert(priority_.begin(), std::move(entry));
  }
}

bool VosSelector::isServerInUse(const ip::sockaddr_t& address) const {
  if (VosEntry* p = findPriority(address)) {
    if (p->lastUsed == 0 || xpal_tick_now() - p->lastUsed > kPriorityRetryMs - 1) return true;
  }
  return std::any_of(inUse_.begin(), inUse_.end(), [&address](const VosEntry* e) {
    return ip::isSameSocketAddress(e->address, address);
  });
}

bool VosSelector::isJoinTimedOut(const ip::sockaddr_t& address, uint64_t now, uint32_t thresholdMs,
                                 bool touch) {
  if (findPriority(address) != nullptr) return true;
  auto it = findIn(inUse_, address);
  if (it == inUse_.end()) return true;
  VosEntry* e = *it;
  if (now - e->lastUsed < thresholdMs) return false;
  if (touch) e->lastUsed = now;
  return true;
}

bool VosSelector::getInuseAddresses(commons::JsonValue& out) const {
  out.reset();
  out.setArray();
  if (!priority_.empty()) {
    out.appendString(ip::addressToString(priority_.front()->address).c_str());
    return true;
  }
  if (inUse_.empty()) {
    base::log(base::kLogWarning, "Failed to getInuseAddresses, there's no inuse server");
    return false;
  }
  for (const VosEntry* e : inUse_) out.appendString(ip::addressToString(e->address).c_str());
  return true;
}

void VosSelector::clear() {
  available_.clear();
  disabled_.clear();
  inUse_.clear();
  entries_.clear();
  priority_.clear();
  markedOnly_ = false;
}

void VosSelector::setTicket(const std::string& ticket) {
  for (auto& e : entries_) e->ticket = ticket;
  for (auto& e : priority_) e->ticket = ticket;
}

}  // namespace zorva::rtc
