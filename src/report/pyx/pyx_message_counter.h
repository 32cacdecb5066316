// The messaging client's message statistics: per message category the
// sends, receipts, acknowledgement latencies, timeouts and final results,
// reported as PyxSdkMessageCount records; per direction (channel messages,
// everything else) the sends, resends, round trips, acknowledgements sent
// and receipts, reported as a stats counter list.
//
// The message manager feeds the counter as messages go; the reporter's
// counter tick reads it. Nothing fails or logs.
//
// Thread: one queue (the messaging main queue); no lock.
#ifndef ZP_REPORT_PYX_PYX_MESSAGE_COUNTER_H
#define ZP_REPORT_PYX_PYX_MESSAGE_COUNTER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "report/pyx/pyx_report_records.h"

namespace zorva::report::pyx {

// What the counter reads of a message of the message manager.
struct PyxCountedMessage {
  // The message kind: 0 string to a user, 1 string to a channel, 3 binary
  // to a user, 4 binary to a channel, 101 to 104 the service's own kinds.
  int32_t type = 0;
  // The offline byte: splits kinds 0 and 3 into two categories.
  uint8_t flag = 0;
  // Monotonic ms; an ack tick of all ones marks a timeout.
  uint64_t sendTick = 0;
  uint64_t ackTick = 0;
  // Resends before this one: 0 for the first resend.
  int32_t resendRound = 0;
};

// The result indexes the message manager hands to recordResult.
inline constexpr int32_t kPyxResultSuccess = 0;
inline constexpr int32_t kPyxResultUnknown = 1;
inline constexpr int32_t kPyxResultTimeout = 2;
inline constexpr int32_t kPyxResultReceiverOffline = 3;

// One direction's counts. Kept in 64 bits: a busy client would overflow 32
// bits in weeks; the stats list carries each clamped to the int32 range.
struct PyxDirectionStats {
  int64_t sent = 0;
  std::array<int64_t, 3> resendRounds = {};
  // Round trips of 0, 1, 2, 3, 4 and 5 or more whole seconds.
  std::array<int64_t, 6> rttSeconds = {};
  int64_t acksSent = 0;
  int64_t received = 0;
  int64_t reserved = 0;
};

// One message category's counts since the counter was made; the result
// counts restart after each record.
struct PyxCategoryCounter {
  static constexpr int kBins = PyxSdkMessageCountRecord::kBins;
  // Result keys 0 to 7; key 6 does not exist.
  static constexpr int kResultKeys = 8;
  static constexpr int32_t kMissingResultKey = 6;

  int32_t category = 0;
  int64_t reportSequence = 0;
  int64_t sentCount = 0;
  int64_t receivedCount = 0;
  int64_t ackTimeoutCount = 0;
  std::array<int64_t, kBins> peerAckBins = {};
  std::array<int64_t, kBins> noRecipientAckBins = {};
  // By result key: 0 success, 1 unknown error, 2 timeout, 3 receiver
  // offline, 4 server cached, 5 too often, 7 invalid message.
  std::array<int32_t, kResultKeys> results = {};
  bool dirty = false;

  // `roundTripMs` is ack tick minus send tick.
  void addPeerAck(uint64_t roundTripMs);
  void addNoRecipientAck(uint64_t roundTripMs);
  // Keys outside 0..7 and key 6 change nothing.
  void addResult(int32_t key);
  // Fills `out` (event id 510) and restarts the result counts.
  void toRecord(int64_t lts, int64_t vid, const std::string& sid, const std::string& userId,
                PyxSdkMessageCountRecord& out);
};

// The ack latency bin of a round trip: its half falls into the bin of the
// largest threshold not above it (0 to 18).
int latencyBin(uint64_t roundTripMs);

// One stats counter sample; tagErrorCode is always -1.
struct PyxStatsCounter {
  int64_t lts = 0;
  int32_t id = 0;
  int32_t value = 0;
  int32_t tagErrorCode = -1;
};

struct PyxStatsCounterList {
  std::string sid;
  std::vector<PyxStatsCounter> counters;
};

// The body of a stats counter report: a zorva.pb.counter.Counter with the
// list's session id and one CounterItem per counter, in list order, inside
// the envelope with id 1.
std::string packStatsCounters(const PyxStatsCounterList& list);

class PyxMessageCounter {
 public:
  static constexpr int kStatsSlots = 38;
  // Categories 1 to 11 and 1001, in ascending order.
  static constexpr int kCategories = 12;

  // Every category at 0 with report sequence 1; every stats slot -1.
  PyxMessageCounter();

  // ---- feeding, by the message manager
  void onMessageSent(const PyxCountedMessage& message);
  void onMessageReceived(const PyxCountedMessage& message);
  void onPeerAck(const PyxCountedMessage& message);
  void onNoRecipientAck(const PyxCountedMessage& message);
  void onAckTimeout(const PyxCountedMessage& message);
  void recordRtt(const PyxCountedMessage& message);
  // Rounds 0, 1 and 2 are counted, others not.
  void onResend(const PyxCountedMessage& message);
  void onAckSent(int32_t type);
  // `resultIndex`: one of the kPyxResult values; any other (negative, 6,
  // 8 and above) counts as an unknown error.
  void recordResult(int32_t type, uint8_t flag, int32_t resultIndex);

  // ---- reporting, by the reporter's counter tick
  // Appends one all-zero record per category (report sequence 0), stamped
  // with the wall clock now; the counter's own categories are untouched.
  void buildInitialRecords(int64_t vid, const std::string& sid, const std::string& userId,
                           std::vector<PyxSdkMessageCountRecord>& out) const;
  // Appends the record of every category changed since its last record
  // (its report sequence one higher), and with `force` also the others.
  void buildMessageCountRecords(int64_t vid, const std::string& sid, const std::string& userId,
                                bool force, std::vector<PyxSdkMessageCountRecord>& out);
  // Copies the direction counts into the stats slots, clamped to int32.
  void refreshStatsSlots();
  // Every slot that is not 0, in ascending counter id; -1 is listed.
  PyxStatsCounterList buildStatsCounterList(int64_t lts, const std::string& sid) const;

  // The category of a message, or null (kind 2 and unknown kinds).
  PyxCategoryCounter* findCategory(int32_t type, uint8_t flag);

  // ---- reading, for tests and the reporter
  const PyxCategoryCounter* category(int32_t key) const;
  const PyxDirectionStats& direction(int index) const { return directionStats_[index]; }
  const std::array<int32_t, kStatsSlots>& statsSlots() const { return statsSlots_; }
  // Counts a test sets past what it could feed.
  PyxDirectionStats& directionForTest(int index) { return directionStats_[index]; }

 private:
  // 0 for channel kinds 1 and 4, 1 for every other kind.
  PyxDirectionStats& directionOf(int32_t type) {
    return directionStats_[(type == 1 || type == 4) ? 0 : 1];
  }

  std::array<int32_t, kStatsSlots> statsSlots_;
  std::array<PyxDirectionStats, 2> directionStats_ = {};
  std::array<PyxCategoryCounter, kCategories> categories_;
};

// ---- the per-message calls, inline: the message manager makes them for
// every message and acknowledgement.

inline void PyxCategoryCounter::addPeerAck(uint64_t roundTripMs) {
  dirty = true;
  ++peerAckBins[static_cast<size_t>(latencyBin(roundTripMs))];
}

inline void PyxCategoryCounter::addResult(int32_t key) {
  if (key < 0 || key >= kResultKeys || key == kMissingResultKey) return;
  ++results[static_cast<size_t>(key)];
  dirty = true;
}

inline PyxCategoryCounter* PyxMessageCounter::findCategory(int32_t type, uint8_t flag) {
  // Categories 1 to 10 sit at positions 0 to 9.
  int32_t key = 0;
  switch (type) {
    case 0: key = flag != 0 ? 3 : 5; break;
    case 1: key = 1; break;
    case 3: key = flag != 0 ? 4 : 6; break;
    case 4: key = 2; break;
    case 101: key = 7; break;
    case 102: key = 9; break;
    case 103: key = 10; break;
    case 104: key = 8; break;
    default: return nullptr;
  }
  return &categories_[static_cast<size_t>(key - 1)];
}

inline void PyxMessageCounter::onMessageSent(const PyxCountedMessage& message) {
  PyxCategoryCounter* c = findCategory(message.type, message.flag);
  if (!c) return;
  ++c->sentCount;
  c->dirty = true;
  ++directionOf(message.type).sent;
}

inline void PyxMessageCounter::onPeerAck(const PyxCountedMessage& message) {
  if (PyxCategoryCounter* c = findCategory(message.type, message.flag)) {
    c->addPeerAck(message.ackTick - message.sendTick);
  }
}

inline void PyxMessageCounter::recordRtt(const PyxCountedMessage& message) {
  // Unsigned: an ack tick before the send tick wraps to a huge round trip
  // and lands in the last entry, as a timeout does.
  const uint64_t seconds = (message.ackTick - message.sendTick) / 1000;
  ++directionOf(message.type).rttSeconds[static_cast<size_t>(seconds < 5 ? seconds : 5)];
}

inline void PyxMessageCounter::recordResult(int32_t type, uint8_t flag, int32_t resultIndex) {
  // Result key by index, for channel kinds and for the others.
  static constexpr int32_t kChannelKeys[8] = {0, 1, 2, 5, 7, 5, -1, 7};
  static constexpr int32_t kOtherKeys[8] = {0, 1, 2, 3, 4, 5, -1, 7};
  PyxCategoryCounter* c = findCategory(type, flag);
  if (!c) return;
  int32_t key = 1;
  if (resultIndex >= 0 && resultIndex < 8 && resultIndex != 6) {
    key = (type == 1 || type == 4) ? kChannelKeys[resultIndex] : kOtherKeys[resultIndex];
  }
  c->addResult(key);
}

}  // namespace zorva::report::pyx

#endif  // ZP_REPORT_PYX_PYX_MESSAGE_COUNTER_H
