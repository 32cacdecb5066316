#include "pyx/message/message_receiver.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "pyx/core/event_notifier.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/message_packets.h"
#include "pyx/message/message_sender.h"
#include "report/pyx/pyx_message_counter.h"
#include "xpal/xpal.h"

namespace zorva::pyx {

// ---- PyxKeyDeduper ----

PyxKeyDeduper::PyxKeyDeduper(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {
  set_.reserve(ring_.size());
}

void PyxKeyDeduper::insert(const PyxMessageKey& key) {
  if (count_ == ring_.size()) {
    set_.erase(ring_[next_]);
  } else {
    ++count_;
  }
  ring_[next_] = key;
  next_ = (next_ + 1) % ring_.size();
  set_.insert(key);
}

// ---- PyxReceiveGuardFilter ----

PyxReceiveGuardFilter::PyxReceiveGuardFilter(std::string localUserId,
                                             std::function<bool(const std::string&)> isJoined)
    : localUserId_(std::move(localUserId)), isJoined_(std::move(isJoined)) {}

int32_t PyxReceiveGuardFilter::onReceive(PyxMessage& message) {
  if (message.kind != kPyxKindChannelString && message.kind != kPyxKindChannelBinary) {
    if (isUserKind(message.kind)) return 0;
    // Any other kind would reach the application as a channel message
    // without the channel checks below.
    base::log(base::kLogWarning, "[pyx-msg] discard rx message of unknown kind %d", message.kind);
    return 1;
  }
  if (message.publisher.empty() || message.publisher == localUserId_) {
    base::log(base::kLogDebug, "discard rx message, reason: self or empty user id");
    return 1;
  }
  if (isJoined_(message.target)) return 0;
  base::log(base::kLogError,
            "[pyx-msg] rx message from channel %s, but the channel not joined yet, message "
            "discarded!",
            base::maskString(message.target).c_str());
  return 1;
}

bool compareOfflineMessages(const PyxMessage& a, const PyxMessage& b,
                            const std::map<uint64_t, uint64_t>& earliest) {
  auto earliestOf = [&](uint64_t dialogId) {
    auto it = earliest.find(dialogId);
    return it == earliest.end() ? 0 : it->second;
  };
  return std::make_tuple(earliestOf(a.dialogId), a.dialogId, a.instanceId, a.seq) <
         std::make_tuple(earliestOf(b.dialogId), b.dialogId, b.instanceId, b.seq);
}

// ---- PyxMessageManager: the receive road ----

namespace {

// The lines every arriving copy of a message is logged with; the texts are
// made only when they are kept.
void logArrival(std::string_view publisher, const std::string& source, const PyxMessageKey& key,
                uint64_t now, bool duplicate) {
  const bool info = base::isLogLevelEnabled(base::kLogInfo);
  const bool debug = duplicate && base::isLogLevelEnabled(base::kLogDebug);
  if (!info && !debug) return;
  const std::string masked = base::maskString(std::string(publisher));
  const std::string keyText = keyToString(key);
  if (info) {
    base::log(base::kLogInfo, "[pyx-msg] receive message from %s, and server %s,msg Id: %lu",
              masked.c_str(), source.c_str(), static_cast<unsigned long>(key.seq));
    base::log(base::kLogInfo, "[pyx-msg] filter the rx message(%s), rxTick %lu", keyText.c_str(),
              static_cast<unsigned long>(now));
  }
  if (debug) {
    base::log(base::kLogDebug, "[pyx-msg] message %s from %s has been received", keyText.c_str(),
              masked.c_str());
  }
}

}  // namespace

int32_t PyxMessageManager::onMessage(const PyxMessagePacket& packet, const std::string& source) {
  const uint64_t now = commons::tickNowMs();
  const PyxMessageKey arrived{packet.instanceId, packet.dialogId, packet.seq};
  const bool duplicate = receivedKeys_.contains(arrived);
  logArrival(packet.publisher, source, arrived, now, duplicate);
  if (duplicate) return 1;
  PyxMessage message = messageFromPacket(packet, now);
  receivedKeys_.insert(message.key());
  const bool debug = base::isLogLevelEnabled(base::kLogDebug);
  if (debug) {
    base::log(base::kLogDebug, "[pyx-msg] message received from peer %s, msg Id: %ld",
              base::maskString(message.publisher).c_str(), static_cast<long>(message.requestId));
  }

  // The acknowledgement tells the sender the message was delivered, so it
  // goes out only once every receive filter let the message through: a
  // message that fails to inflate or decrypt stays unacknowledged and its
  // sender gets a timeout instead of a success.
  for (auto& [filter, priority] : receiveFilters_) {
    const int32_t code = filter->onReceive(message);
    if (code != 0) return code;
  }
  // Decided before the message is handed on (that moves the dialog's
  // sequence), sent after it: the application's event is on its way before
  // this thread writes to the socket and wakes the server.
  const bool ack = isUserKind(message.kind) && !isAckWithheld(message);
  const PyxMessageKey key = message.key();
  report::pyx::PyxMessageCounter* counter = host_.messageCounter();
  const report::pyx::PyxCountedMessage countedMessage = counted(message);

  if (message.offline != 0 || message.offlineBatch != 0 ||
      (offlinePending_ && !isUserKind(message.kind))) {
    queueOfflineMessage(message);
  } else if (addReorderCandidate(message)) {
    emitOrdered(std::move(message));
  }
  if (ack) {
    // Acknowledgements count under kind 0, whatever the message's kind.
    if (counter) counter->onAckSent(0);
    sendAck(key);
  }
  if (counter) counter->onMessageReceived(countedMessage);
  return 0;
}

bool PyxMessageManager::dropReceivedCopy(::commons::unpacker& up, const std::string& source) {
  // Service id, uri, then the key and the flags.
  const uint8_t* const fixed = up.take(4 + PyxMessagePacket::kFixedBytes);
  if (fixed == nullptr) return false;  // too short: the dispatch drops it
  ::commons::wire::FixedReader r(fixed + 4);
  PyxMessagePacket head;
  head.unmarshallFixed(r);
  PyxMessageKey key;
  key.instanceId = head.instanceId;
  key.dialogId = head.dialogId;
  key.seq = head.seq;
  if (!receivedKeys_.contains(key)) {
    up.rewind();
    return false;
  }
  // The publisher follows the flags; it is read only for the log lines, so a
  // copy cut short after its key is a duplicate whatever the log level.
  if (base::isLogLevelEnabled(base::kLogInfo) || base::isLogLevelEnabled(base::kLogDebug)) {
    const std::span<const uint8_t> view = up.popBytesView();
    if (!up.ok()) return true;
    logArrival(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()), source,
               key, commons::tickNowMs(), true);
  }
  return true;
}

PyxReorderState& PyxMessageManager::stateOf(const PyxMessage& message, uint64_t now) {
  auto [it, created] = reorderStates_.try_emplace(DialogKey{message.instanceId, message.dialogId});
  if (created) it->second.createdTick = now;
  return it->second;
}

bool PyxMessageManager::isAckWithheld(const PyxMessage& message) {
  PyxReorderState& state = stateOf(message, commons::tickNowMs());
  if (state.lastSeq == message.seq) return false;
  return state.lastSeq >= message.seq;
}

void PyxMessageManager::sendAck(const PyxMessageKey& key) {
  if (base::isLogLevelEnabled(base::kLogDebug)) {
    base::log(base::kLogDebug, "[pyx-msg] send ack for message(%s)", keyToString(key).c_str());
  }
  if (!inSession_) return;
  PyxMessageAckPacket ack;
  ack.instanceId = key.instanceId;
  ack.dialogId = key.dialogId;
  ack.seq = key.seq;
  ack.code = 0;
  host_.sendPacket(ack);
}

bool PyxMessageManager::addReorderCandidate(const PyxMessage& message) {
  PyxReorderState& state = stateOf(message, commons::tickNowMs());
  if (state.lastSeq < message.seq) {
    // The next of its dialog, or the first of a new one, goes out at once
    // (emitOrdered): a held copy would only be taken out again.
    if (message.seq != state.lastSeq + 1 && message.seq != 1) {
      state.candidates[message.seq] = message;
    } else {
      state.candidates.erase(message.seq);
    }
    return true;
  }
  base::log(base::kLogError, "[pyx-msg] discard disordered rx message %s",
            keyToString(message.key()).c_str());
  return false;
}

bool PyxMessageManager::isReorderExpired(const PyxMessage& message, uint64_t now) const {
  const uint64_t limit = isUserKind(message.kind) ? kUserReorderWaitMs : kChannelReorderWaitMs;
  if (now <= message.rxTick + limit) return false;
  base::log(base::kLogDebug, "[pyx-msg] msg ins %lu dial %lu, seq: %lu expired, rx tick: %lu",
            static_cast<unsigned long>(message.instanceId),
            static_cast<unsigned long>(message.dialogId), static_cast<unsigned long>(message.seq),
            static_cast<unsigned long>(message.rxTick));
  return true;
}

void PyxMessageManager::emitOrdered(PyxMessage current) {
  auto it = reorderStates_.find(DialogKey{current.instanceId, current.dialogId});
  if (it == reorderStates_.end()) return;
  PyxReorderState& state = it->second;
  const uint64_t now = commons::tickNowMs();
  for (;;) {
    if (current.seq != state.lastSeq + 1 && current.seq != 1 && !isReorderExpired(current, now)) {
      return;
    }
    state.lastSeq = current.seq;
    state.lastEmitTick = now;
    state.candidates.erase(current.seq);
    base::log(base::kLogDebug, "[pyx-msg] emit ordered msg seq %lu, candidates list size: %zu",
              static_cast<unsigned long>(current.seq), state.candidates.size());
    const uint64_t timestamp = current.timestamp;
    host_.notifier().onMessageEvent(std::move(current), timestamp);
    auto next = state.candidates.find(state.lastSeq + 1);
    if (next == state.candidates.end()) return;
    // Taken out before it goes: the next turn delivers it.
    current = std::move(next->second);
    state.candidates.erase(next);
  }
}

void PyxMessageManager::onReorderTimer() {
  const uint64_t now = commons::tickNowMs();
  for (auto& [key, state] : reorderStates_) {
    auto& c = state.candidates;
    c.erase(c.begin(), c.upper_bound(state.lastSeq));
  }
  // emitOrdered neither adds nor removes states, so the iteration holds.
  for (auto& [key, state] : reorderStates_) {
    if (state.candidates.empty()) continue;
    base::log(base::kLogDebug, "[pyx-msg] reorder timer, tick diff: %ld, msg ins %lu dial %lu",
              static_cast<long>(now), static_cast<unsigned long>(key.first),
              static_cast<unsigned long>(key.second));
    const PyxMessage first = state.candidates.begin()->second;
    if (isReorderExpired(first, now)) {
      base::log(base::kLogWarning, "[pyx-msg] msg %s expired, rx tick: %lu",
                keyToString(first.key()).c_str(), static_cast<unsigned long>(first.rxTick));
      emitOrdered(first);
    }
  }
  dropIdleDialogs(now);
}

void PyxMessageManager::dropIdleDialogs(uint64_t now) {
  for (auto it = reorderStates_.begin(); it != reorderStates_.end();) {
    const PyxReorderState& state = it->second;
    // A state that never delivered (made by the acknowledgement test of an
    // offline message, say) idles from its creation; otherwise a peer could
    // grow the map without bound with fresh dialog ids.
    const uint64_t idleSince = state.lastEmitTick != 0 ? state.lastEmitTick : state.createdTick;
    if (state.candidates.empty() && idleSince + kDialogIdleMs < now) {
      base::log(base::kLogDebug, "[pyx-msg] remove dial, last emit tick: %lu, ins %lu dial %lu",
                static_cast<unsigned long>(state.lastEmitTick),
                static_cast<unsigned long>(it->first.first),
                static_cast<unsigned long>(it->first.second));
      it = reorderStates_.erase(it);
    } else {
      ++it;
    }
  }
}

void PyxMessageManager::queueOfflineMessage(const PyxMessage& message) {
  if (!offlineTimer_) {
    offlineTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { flushOfflineMessages(); },
                                                      kOfflineBatchMs, xpal_mpq_main(), true);
  }
  auto [it, created] = earliestTimestamp_.try_emplace(message.dialogId, message.timestamp);
  if (!created && it->second > message.timestamp) it->second = message.timestamp;
  const std::string publisher = message.publisher.substr(0, message.publisher.find('\0'));
  offlineMessages_[publisher].push_back(message);
  if (!isUserKind(message.kind)) offlinePending_ = true;
}

void PyxMessageManager::flushOfflineMessages() {
  // Taken out first: a delivery cannot see a half-emptied batch.
  auto batch = std::move(offlineMessages_);
  offlineMessages_.clear();
  offlinePending_ = false;
  offlineTimer_.reset();
  for (auto& [publisher, list] : batch) {
    const auto earliest = earliestTimestamp_;
    std::stable_sort(list.begin(), list.end(), [&](const PyxMessage& a, const PyxMessage& b) {
      return compareOfflineMessages(a, b, earliest);
    });
    for (const PyxMessage& m : list) {
      base::log(base::kLogDebug,
                "[pyx-msg] emit ordered offline msg, peerId:%s, ins: %lu, dialog: %lu, seq: %lu",
                base::maskString(publisher).c_str(), static_cast<unsigned long>(m.instanceId),
                static_cast<unsigned long>(m.dialogId), static_cast<unsigned long>(m.seq));
      host_.notifier().onMessageEvent(m, m.timestamp);
    }
  }
}

}  // namespace zorva::pyx
