#include "base/leave_resender.h"

#include <utility>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"

namespace zorva::base {
namespace {

// The leave message itself carries nothing: an empty message of service 5,
// uri 0, packed with its length prefix.
constexpr uint16_t kLeaveService = 5;
constexpr uint16_t kLeaveUri = 0;

const std::string& packedLeaveMessage() {
  static const std::string packed = [] {
    ::commons::packer pk;
    ::commons::packet(kLeaveService, kLeaveUri).pack(pk);
    return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
  }();
  return packed;
}

}  // namespace

// ---- VosBroadcastPacket ----

void VosBroadcastPacket::marshall(::commons::packer& pk) const {
  ::commons::packet::marshall(pk);
  pk.pushUint32(channelId);
  pk.pushUint32(userId);
  pk.pushUint16(sequence);
  pk.pushUint16(timestamp);
  pk.pushString(payload);
}

void VosBroadcastPacket::unmarshall(::commons::unpacker& up) {
  ::commons::packet::unmarshall(up);
  channelId = up.popUint32();
  userId = up.popUint32();
  sequence = up.popUint16();
  timestamp = up.popUint16();
  payload = up.popString();
}

// ---- LeaveResender ----

LeaveResender::LeaveResender() : alive_(std::make_shared<bool>(true)) {}

LeaveResender::~LeaveResender() {
  *alive_ = false;
  // The timer goes first so that no expiry can reach the entries as they go.
  timer_.reset();
  entries_.clear();
}

std::string LeaveResender::makeKey(const std::string& section, uint32_t channelId,
                                   uint32_t userId) {
  return section + "/" + std::to_string(channelId) + "/" + std::to_string(userId);
}

void LeaveResender::add(const std::string& section, uint32_t channelId, uint32_t userId,
                        LeaveSenderList senders, LeaveSenderList moreSenders,
                        uint16_t firstSequence) {
  auto entry = std::make_shared<Entry>();
  entry->channelId = channelId;
  entry->userId = userId;
  entry->senders = std::move(senders);
  entry->moreSenders = std::move(moreSenders);
  entry->nextSequence = firstSequence;
  entries_[makeKey(section, channelId, userId)] = std::move(entry);
  if (entries_.size() != 1) return;

  const std::shared_ptr<bool> alive = alive_;
  runPass();
  if (!*alive || entries_.empty()) return;
  // Replaces (and so stops) a timer left from the entry this one replaced.
  timer_ = std::make_unique<XpalTimer>([this](uint64_t) { runPass(); }, kIntervalMs,
                                       xpal_mpq_main(), true);
}

void LeaveResender::remove(const std::string& section, uint32_t channelId, uint32_t userId) {
  entries_.erase(makeKey(section, channelId, userId));
  stopTimerIfIdle();
}

void LeaveResender::runPass() {
  const std::shared_ptr<bool> alive = alive_;
  // Senders may add and remove entries (or end the resender) while they are
  // called, so the pass walks a copy and checks each entry is still stored.
  const std::vector<std::pair<std::string, std::shared_ptr<Entry>>> snapshot(entries_.begin(),
                                                                             entries_.end());
  for (const auto& [key, entry] : snapshot) {
    const auto isCurrent = [this, &key = key, &entry = entry] {
      const auto it = entries_.find(key);
      return it != entries_.end() && it->second == entry;
    };
    if (!isCurrent()) continue;

    VosBroadcastPacket message;
    message.channelId = entry->channelId;
    message.userId = entry->userId;
    message.sequence = entry->nextSequence++;
    message.timestamp = static_cast<uint16_t>(xpal_tick_now() & 0xffff);
    message.payload = packedLeaveMessage();
    const int32_t sendsBefore = entry->sendsDone++;

    bool removed = false;
    for (const LeaveSenderList* list : {&entry->senders, &entry->moreSenders}) {
      for (const std::shared_ptr<ILeaveMessageSender>& sender : *list) {
        if (!sender) continue;
        sender->sendPacket(message);
        if (!*alive) return;
        if (!isCurrent()) {
          // Removed (or replaced) by the call: its remaining sends are off.
          removed = true;
          break;
        }
      }
      if (removed) break;
    }
    if (!removed && sendsBefore >= kMaxSends - 1) entries_.erase(key);
  }
  stopTimerIfIdle();
}

void LeaveResender::stopTimerIfIdle() {
  // Safe inside the timer's own callback: a killed timer never fires again.
  if (entries_.empty()) timer_.reset();
}

}  // namespace zorva::base
