#include "rtc/call/capability_set.h"

#include <cinttypes>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/packer.h"

namespace zorva::rtc {

namespace {

constexpr size_t kCapBitsetBytes = 32;

// The entries of a packed set; empty when any part of it is unreadable.
std::vector<std::pair<uint8_t, std::string>> capReadEntries(const std::string& packed) {
  std::vector<std::pair<uint8_t, std::string>> entries;
  if (packed.size() <= 2) return entries;
  ::commons::unpacker reader(packed.data() + 2, packed.size() - 2);
  const uint32_t count = reader.popLength();
  // Every entry takes at least a type byte and a two-byte length.
  if (!reader.ok() || count > reader.remaining() / 3) return entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t type = reader.popUint8();
    std::string bits = reader.popString();
    if (!reader.ok()) {
      entries.clear();
      break;
    }
    entries.emplace_back(type, std::move(bits));
  }
  return entries;
}

}  // namespace

CapabilitySetManager::CapabilitySetManager(QueryFunction query, ChangedFunction changed)
    : query_(std::move(query)), changed_(std::move(changed)) {}

std::string CapabilitySetManager::packLocalCapabilities() {
  if (!query_) return {};
  CapabilityMap collected;
  query_(collected);
  if (collected.empty()) return {};
  local_ = std::move(collected);
  local_bits_.clear();
  for (const auto& [type, ids] : local_) {
    CapabilityBits bits;
    for (const auto& [id, label] : ids) bits.set(id);
    if (bits.any()) local_bits_[type] = bits;
  }
  ::commons::packer out;
  out.pushLength(static_cast<uint32_t>(local_bits_.size()));
  for (const auto& [type, bits] : local_bits_) {
    uint8_t bytes[kCapBitsetBytes] = {};
    size_t used = 0;
    for (size_t id = 0; id < bits.size(); ++id) {
      if (!bits.test(id)) continue;
      bytes[id / 8] = static_cast<uint8_t>(bytes[id / 8] | 1u << (id % 8));
      used = id / 8 + 1;
    }
    out.pushUint8(type);
    out.pushString(std::string_view(reinterpret_cast<const char*>(bytes), used));
  }
  if (!out.pack()) return {};
  return std::string(reinterpret_cast<const char*>(out.message()), out.length());
}

void CapabilitySetManager::onRemoteCapabilitySetChanged(const std::string& packed) {
  const auto entries = capReadEntries(packed);
  base::log(base::kLogInfo, "[cap] OnRemoteCapabilitySetChanged, capability_set size: %zu",
            entries.size());
  std::map<uint8_t, CapabilityBits> remote;
  for (const auto& [type, bytes] : entries) {
    CapabilityBits& bits = remote[type];
    bits.reset();  // a repeated type replaces the earlier one
    const size_t n = std::min(bytes.size(), kCapBitsetBytes);
    for (size_t i = 0; i < n; ++i) {
      const auto byte = static_cast<uint8_t>(bytes[i]);
      for (size_t j = 0; j < 8; ++j) {
        if (byte & (1u << j)) bits.set(8 * i + j);
      }
    }
  }
  CapabilityMap negotiated;
  for (const auto& [type, ids] : local_) {
    auto it = remote.find(type);
    if (it == remote.end()) continue;
    std::map<uint8_t, std::string> shared;
    for (const auto& [id, label] : ids) {
      if (it->second.test(id)) shared.emplace(id, label);
    }
    if (!shared.empty()) negotiated.emplace(type, std::move(shared));
  }
  if (changed_) changed_(negotiated);
}

CapabilitySetSync::CapabilitySetSync(CapabilitySetManager* manager, TimerFunction timer,
                                     AckFunction ack, SendFunction send)
    : manager_(manager),
      timer_function_(std::move(timer)),
      ack_function_(std::move(ack)),
      send_function_(std::move(send)) {}

void CapabilitySetSync::setCapabilitySet(const std::string& packed) {
  if (packed == current_) return;
  resend_timer_.reset();
  current_ = packed;
  ++local_seq_;
  synchronise();
}

void CapabilitySetSync::synchronise() {
  if (!resend_timer_ && timer_function_) {
    resend_timer_ = timer_function_([this] { synchronise(); }, kResendMs);
  }
  base::log(base::kLogInfo, "[cap] synchronise capability set with seq: %" PRIu64, local_seq_);
  if (send_function_) send_function_(local_seq_, current_);
}

void CapabilitySetSync::onCapabilitySet(uint64_t seq, const std::string& packed) {
  if (ack_function_) ack_function_(seq, 0);
  if (seq <= latest_remote_seq_) {
    base::log(base::kLogInfo,
              "[cap] Receive the old capability set version: %" PRIu64 ", while the latest is %" PRIu64,
              seq, latest_remote_seq_);
    return;
  }
  base::log(base::kLogInfo, "[cap] Receive the capability with seq: %" PRIu64, seq);
  latest_remote_seq_ = seq;
  if (manager_ != nullptr) manager_->onRemoteCapabilitySetChanged(packed);
}

void CapabilitySetSync::onCapabilitySetAck(uint64_t seq) {
  if (seq != local_seq_) {
    base::log(base::kLogInfo, "[cap] Received capability set ack seq: %" PRIu64 " != %" PRIu64,
              seq, local_seq_);
    return;
  }
  base::log(base::kLogInfo, "[cap] Received capability set ack seq: %" PRIu64, seq);
  resend_timer_.reset();
}

void CapabilitySetSync::reset() {
  resend_timer_.reset();
  latest_remote_seq_ = 0;
  current_.clear();
}

}  // namespace zorva::rtc
