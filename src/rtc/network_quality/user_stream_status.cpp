/*
 * Reduces a subscription configuration to a default word plus the users that differ from it, and
 * sends that to the edge server. While there is no sender, update() only stores the configuration;
 * start() then sends all of it, and later updates send differences. The difference is taken
 * against a map rebuilt from config_ and dropped_, so these two must together describe what was
 * last sent. Both kinds of message draw their version from the same counter.
 */
#include "rtc/network_quality/user_stream_status.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "base/log/log.h"

namespace zorva::rtc {

namespace {

constexpr const char* kDsTag = "[ds]";

void appendHex(std::string& out, uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%x", value);
  out += buf;
}

// uid "[" account "]:" status
void appendEntry(std::string& out, const protocol::UserStreamStatusEntry& entry) {
  out += std::to_string(entry.uid);
  out += '[';
  out += entry.account;
  out += "]:";
  appendHex(out, entry.status);
}

void appendEntries(std::string& out, const std::vector<protocol::UserStreamStatusEntry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    appendEntry(out, entries[i]);
  }
}

}  // namespace

UserStreamStatus::UserStreamStatus(uint64_t limit, UserRefFunction toUserRef)
    : limit_(limit), toUserRef_(std::move(toUserRef)) {}

UserStreamStatus::~UserStreamStatus() = default;

UserStreamStatus::StatusMap UserStreamStatus::computeStatusMap(
    const SubscriptionState& config, const std::unordered_set<std::string>* excluded) {
  StatusMap map;
  map.defaultStatus = defaultStreamFlagsOf(config);
  for (const auto& [account, user] : config.users) {
    if (excluded != nullptr && excluded->count(account)) continue;
    const uint32_t status = userStreamFlagsOf(config, user);
    // A user whose word equals the default is not listed. The hint at the end only affects speed,
    // not the result.
    if (status != map.defaultStatus) map.users.emplace_hint(map.users.end(), account, status);
  }
  return map;
}

std::vector<std::string> UserStreamStatus::applyLimit(const SubscriptionState& config,
                                                      StatusMap& map, uint64_t limit) {
  std::vector<std::string> dropped;
  if (map.users.size() <= limit) return dropped;
  // With limit 1 and listed users a (explicit), b (not explicit) and c (explicit), the first pass
  // erases b, the second erases a, and c stays. Users already at the default are not in the map,
  // so their erase returns 0 and they are not reported as dropped.
  for (const bool explicitPass : {false, true}) {
    for (const auto& [account, user] : config.users) {
      if (map.users.size() <= limit) return dropped;
      if (user.hasMembership() != explicitPass) continue;
      if (map.users.erase(account)) dropped.push_back(account);
    }
  }
  return dropped;
}

// Overwrites dropped_ and droppedOrder_, so whatever still needs the earlier set must be computed
// before this call.
UserStreamStatus::StatusMap UserStreamStatus::limitedMapOf(const SubscriptionState& config) {
  StatusMap map = computeStatusMap(config, nullptr);
  droppedOrder_ = applyLimit(config, map, limit_);
  dropped_ = std::unordered_set<std::string>(droppedOrder_.begin(), droppedOrder_.end());
  return map;
}

void UserStreamStatus::logDropped() const {
  if (droppedOrder_.empty()) return;
  std::string joined;
  for (size_t i = 0; i < droppedOrder_.size(); ++i) {
    if (i) joined += ',';
    joined += droppedOrder_[i];
  }
  base::log(base::kLogInfo, "%s warn unsubscribed peers: %s", kDsTag, joined.c_str());
}

// Needs a non-empty sender_, which start() and update() check first; calling an empty
// std::function throws.
void UserStreamStatus::send(const ::commons::packet& message) {
  // The sender may stop this object while it runs: call a copy.
  PacketSender sender = sender_;
  sender(message);
}

bool UserStreamStatus::statusDocument(std::string&) { return false; }

// Only stored here: the entry goes out with the next full status, and increments do not carry it.
void UserStreamStatus::setPinnedEntry(uint32_t uid, uint32_t status) {
  pinned_ = std::make_pair(uid, status);
}

// An empty sender leaves config_ and version_ as they are, so a later start sends the newest
// configuration under the next number.
void UserStreamStatus::start(PacketSender sender) {
  sender_ = std::move(sender);
  if (!sender_) return;
  const StatusMap map = limitedMapOf(config_);
  protocol::UserStreamStatusFull full;
  full.version = ++version_;
  full.defaultStatus = map.defaultStatus;
  full.entries.reserve(map.users.size() + (pinned_ ? 1 : 0));
  // The pinned entry is added after the limit was applied, so it does not count against it and the
  // list can hold limit + 1 entries.
  if (pinned_) full.entries.push_back({pinned_->first, std::string(), pinned_->second});
  for (const auto& [account, status] : map.users) {
    // Without a reference function the entry carries uid 0 and an empty account.
    protocol::VosUserRef ref = toUserRef_ ? toUserRef_(account) : protocol::VosUserRef{};
    full.entries.push_back({ref.uid, std::move(ref.account), status});
  }
  logDropped();
  std::string text = "default:";
  appendHex(text, full.defaultStatus);
  text += ';';
  appendEntries(text, full.entries);
  base::log(base::kLogInfo, "%sfull version:%u,%s", kDsTag, full.version, text.c_str());
  send(full);
}

void UserStreamStatus::update(const SubscriptionState& config) {
  if (!sender_) {
    config_ = config;
    return;
  }
  // Rebuilds the map as last sent, leaving out the users the limit had dropped. This has to come
  // before limitedMapOf() replaces dropped_ and before config_ is overwritten.
  const StatusMap before = computeStatusMap(config_, &dropped_);
  const StatusMap after = limitedMapOf(config);
  config_ = config;

  protocol::UserStreamStatusInc inc;
  inc.defaultStatus = after.defaultStatus;
  for (const auto& [account, status] : before.users) {
    auto it = after.users.find(account);
    // The user went back to the default, left the configuration or was dropped by the limit; in
    // each case the default word holds for it again.
    if (it == after.users.end()) {
      inc.deleted.push_back(toUserRef_ ? toUserRef_(account) : protocol::VosUserRef{});
    } else if (it->second != status) {
      protocol::VosUserRef ref = toUserRef_ ? toUserRef_(account) : protocol::VosUserRef{};
      inc.modified.push_back({ref.uid, std::move(ref.account), it->second});
    }
  }
  // Picks up users not listed before, including those dropped earlier that now fit within the
  // limit.
  for (const auto& [account, status] : after.users) {
    if (before.users.count(account)) continue;
    protocol::VosUserRef ref = toUserRef_ ? toUserRef_(account) : protocol::VosUserRef{};
    inc.modified.push_back({ref.uid, std::move(ref.account), status});
  }
  // The default is compared too, as it can change while both lists stay empty. Returning here uses
  // up no version.
  if (after.defaultStatus == before.defaultStatus && inc.modified.empty() && inc.deleted.empty()) {
    return;
  }
  inc.version = ++version_;
  logDropped();
  std::string text = "default:";
  appendHex(text, inc.defaultStatus);
  text += ';';
  if (!inc.modified.empty()) {
    text += "modified:";
    appendEntries(text, inc.modified);
    text += ';';
  }
  if (!inc.deleted.empty()) {
    text += "del:";
    for (size_t i = 0; i < inc.deleted.size(); ++i) {
      if (i) text += ',';
      text += std::to_string(inc.deleted[i].uid);
      text += '[';
      text += inc.deleted[i].account;
      text += ']';
    }
  }
  base::log(base::kLogInfo, "%sinc version:%u,%s", kDsTag, inc.version, text.c_str());
  send(inc);
}

}  // namespace zorva::rtc
