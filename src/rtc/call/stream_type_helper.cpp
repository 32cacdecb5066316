#include "rtc/call/stream_type_helper.h"

#include <charconv>
#include <map>

#include "base/log/log.h"

namespace zorva::rtc {

namespace {

void streamTypeAppendNumber(std::string& out, uint32_t n) {
  char buf[16];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

StreamTypeHelper::StreamTypeHelper(Sender sender, Resolver resolver)
    : sender_(std::move(sender)), resolver_(std::move(resolver)) {}

void StreamTypeHelper::onSubscriptionChanged(const SubscriptionState& state) {
  ++version_;
  state_ = state;
  default_flags_ = defaultStreamFlagsOf(state_) & 0xFFu;
  if (enabled_) send();
}

void StreamTypeHelper::setExtraPeerFlags(uint32_t uid, uint32_t flags) {
  extra_peer_ = std::make_pair(uid, flags);
}

void StreamTypeHelper::onServerSyncVersion(uint32_t acknowledged) {
  if (!enabled_) return;
  if (version_ > acknowledged) send();
  if (version_ < acknowledged) {
    // The server holds a newer version than ours (our count restarted).
    version_ = acknowledged + 1;
    send();
  }
}

std::pair<std::string, bool> StreamTypeHelper::serialize() const {
  std::map<uint32_t, uint32_t> peers;
  auto visit = [&](const std::string& id, const UserSubscription& user) {
    const uint32_t uid = resolver_ ? resolver_(id) : 0;
    if (uid == 0) return;
    const uint32_t flags = userStreamFlagsOf(state_, user) & 0xFFu;
    if (flags != default_flags_) peers.emplace(uid, flags);
  };
  if (state_.users.size() > kMaxPeers) {
    for (const auto& [id, user] : state_.users) {
      if (peers.size() >= kMaxPeers) break;
      if (user.hasMembership()) visit(id, user);
    }
    for (const auto& [id, user] : state_.users) {
      if (peers.size() >= kMaxPeers) break;
      if (!user.hasMembership()) visit(id, user);
    }
  } else {
    for (const auto& [id, user] : state_.users) visit(id, user);
  }
  // Neither compared with the default nor capped.
  if (extra_peer_) peers.emplace(extra_peer_->first, extra_peer_->second);

  std::string text = "{\"streamType\":";
  text.reserve(32 + peers.size() * 24);
  streamTypeAppendNumber(text, default_flags_);
  if (!peers.empty()) {
    text += ",\"peers\":[";
    bool first = true;
    for (const auto& [uid, flags] : peers) {
      if (!first) text += ',';
      first = false;
      text += '[';
      streamTypeAppendNumber(text, uid);
      text += ',';
      streamTypeAppendNumber(text, flags);
      text += ']';
    }
    text += ']';
  }
  text += '}';
  base::log(base::kLogInfo, "[ds]: ver %u ds '%s'", version_, text.c_str());
  return {std::move(text), !peers.empty()};
}

void StreamTypeHelper::send() {
  auto [text, has_peers] = serialize();
  (void)has_peers;
  if (sender_) sender_(version_, text);
}

}  // namespace zorva::rtc
