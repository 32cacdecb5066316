/*
 * Counts message events per category and per direction, and turns them into per-category records
 * and a packed list of numbered counters. Events that change a category mark it dirty, and
 * buildMessageCountRecords emits the dirty ones, or all when forced. Direction totals take another
 * path: refreshStatsSlots has to copy them into the slots before buildStatsCounterList can see new
 * values. Nothing here locks, so calls on one counter must not overlap.
 */
#include "report/pyx/pyx_message_counter.h"

#include <protobuf-c/protobuf-c.h>

#include <algorithm>
#include <limits>

#include "commons/clock.h"
#include "commons/proto/counter.pb-c.h"
#include "report/report_envelope.h"
#include "report/report_statics.h"

namespace zorva::report::pyx {
namespace {

// The order has to match categorySlot: keys 1 to 11 sit at positions 0 to 10, and 1001 at 11.
constexpr std::array<int32_t, PyxMessageCounter::kCategories> kCategoryKeys = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1001};

// Position of a category key in kCategoryKeys, -1 for none.
int categorySlot(int32_t key) {
  if (key >= 1 && key <= 11) return key - 1;
  if (key == 1001) return 11;
  return -1;
}

// The latency thresholds in bin order, flattened once from the shared
// table: a sorted array searches faster than the map on the per-ack path.
struct LatencyThresholds {
  std::array<int64_t, PyxCategoryCounter::kBins> ms = {};
  std::array<uint8_t, PyxCategoryCounter::kBins> bin = {};
  LatencyThresholds() {
    size_t i = 0;
    for (const auto& [threshold, b] : messageLatencyBuckets()) {
      // Keeps a longer shared table from writing past the arrays. The binary search relies on the
      // thresholds arriving in ascending order.
      if (i == ms.size()) break;
      ms[i] = threshold;
      bin[i] = b;
      ++i;
    }
  }
};

const LatencyThresholds& latencyThresholds() {
  // Built on first use; the language guarantees a single initialisation even when first calls
  // coincide.
  static const LatencyThresholds table;
  return table;
}

// The category prototypes: every count 0, report sequence 0, not dirty.
const std::array<PyxCategoryCounter, PyxMessageCounter::kCategories>& categoryPrototypes() {
  static const auto prototypes = [] {
    std::array<PyxCategoryCounter, PyxMessageCounter::kCategories> p{};
    for (size_t i = 0; i < p.size(); ++i) p[i].category = kCategoryKeys[i];
    return p;
  }();
  return prototypes;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, not a negative count.
int32_t clampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Bins by half the round trip, using the last threshold not above it. If the thresholds were 0, 50
// and 100, a round trip of 120 would give 60 and take the bin of 50. A value equal to a threshold
// belongs to that threshold, and one below the first falls into bin 0.
int latencyBin(uint64_t roundTripMs) {
  const auto& t = latencyThresholds();
  const uint64_t half = roundTripMs / 2;
  // Every threshold is small and non-negative, so the halved round trip
  // compares as unsigned without loss.
  const auto* end = t.ms.data() + t.ms.size();
  const auto* it = std::upper_bound(t.ms.data(), end, half, [](uint64_t v, int64_t threshold) {
    return v < static_cast<uint64_t>(threshold);
  });
  if (it == t.ms.data()) return 0;
  return t.bin[static_cast<size_t>(it - t.ms.data() - 1)];
}

void PyxCategoryCounter::addNoRecipientAck(uint64_t roundTripMs) {
  dirty = true;
  ++noRecipientAckBins[static_cast<size_t>(latencyBin(roundTripMs))];
}

// Not a pure copy: it also resets the result counts, so calling it twice gives different records.
void PyxCategoryCounter::toRecord(int64_t lts, int64_t vid, const std::string& sid,
                                  const std::string& userId, PyxSdkMessageCountRecord& out) {
  out.eventId = PyxSdkMessageCountRecord::kEventId;
  out.lts = lts;
  out.vid = vid;
  out.sid = sid;
  out.userId = userId;
  out.messagecategory = category;
  out.reportsequence = reportSequence;
  out.sentcount = sentCount;
  out.receivedcount = receivedCount;
  out.acktimeoutcount = ackTimeoutCount;
  std::copy(peerAckBins.begin(), peerAckBins.end(), out.peerAckBins);
  std::copy(noRecipientAckBins.begin(), noRecipientAckBins.end(), out.noRecipientAckBins);
  out.successcount = results[0];
  out.unknowerrorcount = results[1];
  out.timeoutcount = results[2];
  out.receiverofflinecount = results[3];
  out.servercachedcount = results[4];
  out.toooftencount = results[5];
  out.invalidmessagecount = results[7];
  // Results therefore cover the time since the previous record, while the sent, received and ack
  // counts are not reset here and keep growing.
  results.fill(0);
}

PyxMessageCounter::PyxMessageCounter() : categories_(categoryPrototypes()) {
  // Slots hold -1 until refreshStatsSlots writes them. buildStatsCounterList drops only zeros, so
  // a -1 counts as a value there.
  statsSlots_.fill(-1);
  // Sequence 0 is left to the initial records. An unchanged category that is forced out carries 1,
  // and the first changed one carries 2, since the number is raised before the record is built.
  for (PyxCategoryCounter& c : categories_) c.reportSequence = 1;
}

// The pointer leads into this object: it lives as long as the counter does and shows later
// changes. An unknown key gives null.
const PyxCategoryCounter* PyxMessageCounter::category(int32_t key) const {
  const int slot = categorySlot(key);
  return slot < 0 ? nullptr : &categories_[static_cast<size_t>(slot)];
}

void PyxMessageCounter::onMessageReceived(const PyxCountedMessage& message) {
  PyxCategoryCounter* c = findCategory(message.type, message.flag);
  // A message without a category is left out of the direction total as well.
  if (!c) return;
  ++c->receivedCount;
  c->dirty = true;
  ++directionOf(message.type).received;
}

void PyxMessageCounter::onNoRecipientAck(const PyxCountedMessage& message) {
  if (PyxCategoryCounter* c = findCategory(message.type, message.flag)) {
    // The ack tick must not precede the send tick: a negative difference would turn into a huge
    // unsigned round trip and land in the highest threshold's bin.
    c->addNoRecipientAck(message.ackTick - message.sendTick);
  }
}

void PyxMessageCounter::onAckTimeout(const PyxCountedMessage& message) {
  if (PyxCategoryCounter* c = findCategory(message.type, message.flag)) {
    ++c->ackTimeoutCount;
    c->dirty = true;
  }
}

void PyxMessageCounter::onResend(const PyxCountedMessage& message) {
  // Rounds are 0-based indexes into three counters; other values are ignored. Resends touch only
  // the direction totals and mark no category dirty.
  if (message.resendRound < 0 || message.resendRound > 2) return;
  ++directionOf(message.type).resendRounds[static_cast<size_t>(message.resendRound)];
}

void PyxMessageCounter::onAckSent(int32_t type) { ++directionOf(type).acksSent; }

void PyxMessageCounter::buildInitialRecords(int64_t vid, const std::string& sid,
                                            const std::string& userId,
                                            std::vector<PyxSdkMessageCountRecord>& out) const {
  const auto lts = static_cast<int64_t>(commons::currentTimeMs());
  // Works on a copy of the prototypes, because toRecord resets results; the live counts stay as
  // they are.
  auto fresh = categoryPrototypes();
  for (PyxCategoryCounter& c : fresh) c.toRecord(lts, vid, sid, userId, out.emplace_back());
}

void PyxMessageCounter::buildMessageCountRecords(int64_t vid, const std::string& sid,
                                                 const std::string& userId, bool force,
                                                 std::vector<PyxSdkMessageCountRecord>& out) {
  // Read once, so all records of one call share a timestamp.
  const auto lts = static_cast<int64_t>(commons::currentTimeMs());
  for (PyxCategoryCounter& c : categories_) {
    if (c.dirty) {
      c.dirty = false;
      // The number moves only when a category has changed; a forced record of an unchanged one
      // repeats the last number.
      ++c.reportSequence;
    } else if (!force) {
      continue;
    }
    c.toRecord(lts, vid, sid, userId, out.emplace_back());
  }
}

void PyxMessageCounter::refreshStatsSlots() {
  // Slots 0-12 carry direction 1 (everything but channel messages), 13-24
  // direction 0; 25-37 are never written and stay -1.
  auto copy = [this](const PyxDirectionStats& d, size_t base, bool withReserved) {
    // From base 0: sent at 0, resend rounds at 1-3, round-trip seconds at 4-9, acks sent at 10,
    // received at 11, reserved at 12. Base 13 ends at 24 because reserved is left out. The counter
    // id table refers to these positions, so a new value in the middle would shift the meaning of
    // every later slot.
    size_t s = base;
    statsSlots_[s++] = clampToInt32(d.sent);
    for (int64_t v : d.resendRounds) statsSlots_[s++] = clampToInt32(v);
    for (int64_t v : d.rttSeconds) statsSlots_[s++] = clampToInt32(v);
    statsSlots_[s++] = clampToInt32(d.acksSent);
    statsSlots_[s++] = clampToInt32(d.received);
    if (withReserved) statsSlots_[s++] = clampToInt32(d.reserved);
  };
  copy(directionStats_[1], 0, true);
  copy(directionStats_[0], 13, false);
}

PyxStatsCounterList PyxMessageCounter::buildStatsCounterList(int64_t lts,
                                                             const std::string& sid) const {
  PyxStatsCounterList list;
  list.sid = sid;
  for (const MessageCounterId& row : messageCounterIds()) {
    if (row.slot < 0 || row.slot >= kStatsSlots) continue;
    const int32_t value = statsSlots_[static_cast<size_t>(row.slot)];
    // Zero counts are omitted, so a missing id means nothing was counted.
    if (value != 0) list.counters.push_back({lts, row.counterId, value, -1});
  }
  return list;
}

std::string packStatsCounters(const PyxStatsCounterList& list) {
  // Sized up front and not grown afterwards, so the pointers taken to the items stay valid until
  // packing.
  std::vector<Zorva__Pb__Counter__CounterItem> items(list.counters.size());
  std::vector<Zorva__Pb__Counter__CounterItem*> pointers(list.counters.size());
  for (size_t i = 0; i < list.counters.size(); ++i) {
    Zorva__Pb__Counter__CounterItem& item = items[i];
    zorva__pb__counter__counter_item__init(&item);
    item.lts = list.counters[i].lts;
    item.id = list.counters[i].id;
    item.value = list.counters[i].value;
    pointers[i] = &item;
  }
  Zorva__Pb__Counter__Counter counter = ZORVA__PB__COUNTER__COUNTER__INIT;
  // The generated struct wants a non-const pointer, but packing only reads the text; the list must
  // outlive the pack call.
  counter.sid = const_cast<char*>(list.sid.c_str());
  counter.n_items = pointers.size();
  counter.items = pointers.empty() ? nullptr : pointers.data();
  std::string inner(protobuf_c_message_get_packed_size(&counter.base), '\0');
  // With an empty sid and no items the message can pack to zero bytes; the envelope then wraps an
  // empty body.
  if (!inner.empty()) {
    protobuf_c_message_pack(&counter.base, reinterpret_cast<uint8_t*>(inner.data()));
  }
  return packEnvelope(kCounterReportId, inner);
}

}  // namespace zorva::report::pyx
