/*
 * Keeps a table of the remote users' publish status in step with versioned notifications and tells
 * observers what changed. A full message replaces the table; an incremental one is applied only
 * when its version directly follows the last, and a gap makes requestFull ask for a new full
 * through the sender, with incrementals ignored until it arrives. Both paths turn entries into
 * records, compare them with the table, update it and finish in report. The account index holds
 * addresses of records inside the table, so the two must be changed together. Subscribe status
 * takes a separate path straight to its own observers.
 */
#include "rtc/network_quality/publish_status_sync.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "base/log/log.h"
#include "rtc/network_quality/stream_status_messages.h"
#include "rtc/signaling/vos_media_control_messages.h"

namespace zorva::rtc {

namespace {

constexpr const char* kPsTag = "[pstatus]";
constexpr size_t kUpdatesPerLine = 10;

// Gives the ids in ascending order whatever order the map iterates in, so the log text is stable.
template <class Map>
std::vector<uint8_t> sortedIds(const Map& streams) {
  std::vector<uint8_t> ids;
  ids.reserve(streams.size());
  for (const auto& [id, meta] : streams) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void appendUpperHex(std::string& out, uint32_t value) {
  // The longest text is "0x" with eight digits and the terminator, 11 bytes.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%X", value);
  out += buf;
}

// uid[account],0xSTATUS,0xSTATUS2[,+(id:meta,...)][,-(id,...)];
void appendUpdate(std::string& out, const PublishStatusUpdate& u) {
  // With status 0x300 and streams 0 and 1 added, the text is 7[ann],0x300,0x0,+(0:x,1:y); and an
  // empty list leaves out its whole group.
  out += std::to_string(u.uid);
  out += '[';
  out += u.account;
  out += "],";
  appendUpperHex(out, u.status);
  out += ',';
  appendUpperHex(out, u.status2);
  if (!u.added.empty()) {
    out += ",+(";
    bool first = true;
    for (uint8_t id : sortedIds(u.added)) {
      if (!first) out += ',';
      first = false;
      out += std::to_string(id);
      out += ':';
      out += u.added.at(id);
    }
    out += ')';
  }
  if (!u.removed.empty()) {
    out += ",-(";
    bool first = true;
    for (uint8_t id : sortedIds(u.removed)) {
      if (!first) out += ',';
      first = false;
      out += std::to_string(id);
    }
    out += ')';
  }
  out += ';';
}

}  // namespace

PublishStatusSync::PublishStatusSync(std::string logTag) : logTag_(std::move(logTag)) {}

PublishStatusSync::~PublishStatusSync() = default;

// The pointer leads into the table: it holds until the user goes offline or the next full message
// replaces the table, so callers should not store it.
const PeerPublishStatus* PublishStatusSync::getStatus(uint32_t uid) const {
  auto it = table_.find(uid);
  return it == table_.end() ? nullptr : &it->second;
}

const PeerPublishStatus* PublishStatusSync::getStatusByAccount(const std::string& account) const {
  auto it = accountIndex_.find(account);
  return it == accountIndex_.end() ? nullptr : it->second;
}

void PublishStatusSync::addPublishObserver(IPublishStatusObserver* observer) {
  if (observer == nullptr) return;
  // Duplicates are refused so that an observer is told once per report. The list holds bare
  // pointers; an observer must be removed before it is destroyed.
  if (std::find(publishObservers_.begin(), publishObservers_.end(), observer) !=
      publishObservers_.end()) {
    return;
  }
  publishObservers_.push_back(observer);
}

void PublishStatusSync::removePublishObserver(IPublishStatusObserver* observer) {
  publishObservers_.erase(std::remove(publishObservers_.begin(), publishObservers_.end(), observer),
                          publishObservers_.end());
}

void PublishStatusSync::addSubscribeObserver(ISubscribeStatusObserver* observer) {
  if (observer == nullptr) return;
  if (std::find(subscribeObservers_.begin(), subscribeObservers_.end(), observer) !=
      subscribeObservers_.end()) {
    return;
  }
  subscribeObservers_.push_back(observer);
}

void PublishStatusSync::removeSubscribeObserver(ISubscribeStatusObserver* observer) {
  subscribeObservers_.erase(
      std::remove(subscribeObservers_.begin(), subscribeObservers_.end(), observer),
      subscribeObservers_.end());
}

void PublishStatusSync::setSender(PacketSender sender) {
  sender_ = std::move(sender);
  // A request still unanswered is sent again through the new sender, since incrementals stay
  // ignored until a full message comes.
  if (sender_ && fullPending_) requestFull();
}

PeerPublishStatus PublishStatusSync::toRecord(const protocol::PublishStatusEntry& entry) const {
  PeerPublishStatus record;
  record.uid = entry.uid;
  record.status = entry.word3;
  record.status2 = entry.word4;
  // An entry without an account is filed under its uid as text, so uid 42 can be found by account
  // "42".
  record.account = entry.account.empty() ? std::to_string(entry.uid) : entry.account;
  for (const auto& stream : entry.attributes) {
    // Computed in 32 bits: ids whose remainder is 24 or more never pass.
    const uint32_t bit = static_cast<uint32_t>(256u << (stream.key % 32u));
    // A stream is kept only when the status word has its bit, counted from bit 8: id 0 tests
    // 0x100, id 3 tests 0x800 and id 23 tests 0x80000000. The remainder makes id 35 test the same
    // bit as id 3.
    if ((record.status & bit) != 0) {
      record.dataStreams.emplace(stream.key, stream.value);
    } else {
      base::log(base::kLogWarning, "%s%s datastream status mismatch %u[%s] id: %u not in status 0x%08x",
                logTag_.c_str(), kPsTag, record.uid, record.account.c_str(),
                static_cast<unsigned>(stream.key), record.status);
    }
  }
  return record;
}

// Compares two records of one user. The uid, account and status words of `out` are set only when
// the result is true, so callers use it only then.
bool PublishStatusSync::diff(const PeerPublishStatus& before, const PeerPublishStatus& after,
                             PublishStatusUpdate& out) {
  bool changed = before.account != after.account || before.status != after.status ||
                 before.status2 != after.status2;
  out.added.clear();
  out.removed.clear();
  for (const auto& [id, meta] : before.dataStreams) {
    if (!after.dataStreams.count(id)) out.removed.emplace(id, meta);
  }
  for (const auto& [id, meta] : after.dataStreams) {
    auto it = before.dataStreams.find(id);
    // New metadata for a known id counts as an addition carrying the new value, with no matching
    // removal.
    if (it == before.dataStreams.end() || it->second != meta) {
      out.added.emplace(id, meta);
      changed = true;
    }
  }
  if (!changed) return false;
  out.uid = after.uid;
  out.account = after.account;
  out.status = after.status;
  out.status2 = after.status2;
  return true;
}

// The update for a user with no earlier record: every stream counts as added and `removed` stays
// empty.
PublishStatusUpdate PublishStatusSync::allAdded(const PeerPublishStatus& record) {
  PublishStatusUpdate update;
  update.uid = record.uid;
  update.account = record.account;
  update.status = record.status;
  update.status2 = record.status2;
  update.added = record.dataStreams;
  return update;
}

void PublishStatusSync::requestFull() {
  if (!sender_) {
    base::log(base::kLogWarning, "%s%s failed to request full, since no packet sender",
              logTag_.c_str(), kPsTag);
    return;
  }
  // Set before the sender runs: if the answer arrives inside the call, onFull clears the mark, and
  // setting it afterwards would block incrementals again.
  fullPending_ = true;
  protocol::PublishStatusFullReq req;
  req.lastVersion = lastVersion_;
  // The sender may replace itself while it runs: call a copy.
  PacketSender sender = sender_;
  sender(req);
}

void PublishStatusSync::onFull(const protocol::VosRemoteNotify173& message) {
  fullPending_ = false;
  PublishStatusTable fresh;
  std::vector<uint32_t> order;
  for (const auto& entry : message.entries) {
    // The local user is not tracked, and the first entry wins when a uid comes twice.
    if (entry.uid == localUid_ || fresh.count(entry.uid)) continue;
    fresh.emplace(entry.uid, toRecord(entry));
    // Remembers the message's order, in which the updates are then reported.
    order.push_back(entry.uid);
  }
  std::vector<PeerPublishStatus> offlined;
  for (const auto& [uid, record] : table_) {
    // Copied rather than referenced, because the old table is replaced before the report goes out.
    if (!fresh.count(uid)) offlined.push_back(record);
  }
  std::vector<PublishStatusUpdate> updated;
  for (uint32_t uid : order) {
    const PeerPublishStatus& record = fresh.at(uid);
    auto it = table_.find(uid);
    if (it == table_.end()) {
      updated.push_back(allAdded(record));
      continue;
    }
    PublishStatusUpdate update;
    if (diff(it->second, record, update)) updated.push_back(std::move(update));
  }
  // Both comparisons above need the old table, so it is replaced only now. This destroys the
  // records the account index points at, which is why the index is rebuilt below before anyone is
  // told.
  table_ = std::move(fresh);
  base::log(base::kLogInfo, "%s%s received full version: %u, last version: %u", logTag_.c_str(),
            kPsTag, message.version, lastVersion_);
  // Taken as it comes, even when lower than the last one, and only after the log line has shown
  // the previous version.
  lastVersion_ = message.version;
  accountIndex_.clear();
  for (const auto& [uid, record] : table_) {
    if (!record.account.empty()) accountIndex_[record.account] = &record;
  }
  report(updated, offlined);
  // report reads this mark to let a report without changes through to the observers, so it is
  // cleared only afterwards.
  firstReport_ = false;
}

void PublishStatusSync::onIncremental(const protocol::VosRemoteNotify174& message) {
  const uint32_t v = message.version;
  if (fullPending_) {
    base::log(base::kLogInfo, "%s%s ignore inc version: %u while request new full is not responsed",
              logTag_.c_str(), kPsTag, v);
    return;
  }
  // In 64 bits, so that a last version at the top of the range cannot wrap
  // into accepting version 0.
  const uint64_t next = static_cast<uint64_t>(lastVersion_) + 1;
  // With last version 7, version 8 is applied, 9 or more asks for a full message, and 7 or less is
  // dropped below. On a gap the last version stays at 7, and that is what the request carries.
  if (v > next) {
    base::log(base::kLogInfo, "%s%s ignore inc version: %u, while last version: %u, request new full",
              logTag_.c_str(), kPsTag, v, lastVersion_);
    requestFull();
    return;
  }
  if (v <= lastVersion_) {
    base::log(base::kLogWarning,
              "%s%s ignore inc status since latest version %u >= received version %u",
              logTag_.c_str(), kPsTag, lastVersion_, v);
    return;
  }
  lastVersion_ = v;
  base::log(base::kLogInfo, "%s%s received inc version: %u", logTag_.c_str(), kPsTag, v);

  // Offline entries are handled before updates, so a uid in both lists is removed first and then
  // added as a new user with all its streams.
  std::vector<PeerPublishStatus> offlined;
  for (const auto& entry : message.offline) {
    if (entry.uid == localUid_) {
      base::log(base::kLogWarning, "%s%s inc status receive own offline %u[%s]", logTag_.c_str(),
                kPsTag, entry.uid, entry.account.c_str());
      continue;
    }
    auto it = table_.find(entry.uid);
    if (it == table_.end()) {
      base::log(base::kLogWarning, "%s%s inc status offline uid %u[%s] can not be found locally",
                logTag_.c_str(), kPsTag, entry.uid, entry.account.c_str());
      continue;
    }
    if (entry.account != it->second.account) {
      base::log(base::kLogWarning,
                "%s%s inc status offline uid %u[%s] is not the same with locally uid %u[%s]",
                logTag_.c_str(), kPsTag, entry.uid, entry.account.c_str(), it->second.uid,
                it->second.account.c_str());
      continue;
    }
    // Stored before the record is moved out, so that observers see the reason in the offlined
    // list.
    it->second.offlineReason = entry.byte3;
    offlined.push_back(std::move(it->second));
    // The index must not keep the address of a record that goes.
    auto indexed = accountIndex_.find(offlined.back().account);
    // The account is read from the moved record because the table's copy has been emptied, though
    // its address is still good for comparison until the erase. The comparison spares an index
    // entry that already leads to another user's record.
    if (indexed != accountIndex_.end() && indexed->second == &it->second) {
      accountIndex_.erase(indexed);
    }
    table_.erase(it);
  }

  std::vector<PublishStatusUpdate> updated;
  for (const auto& entry : message.updated) {
    if (entry.uid == localUid_) continue;
    PeerPublishStatus record = toRecord(entry);
    auto it = table_.find(entry.uid);
    if (it != table_.end()) {
      PublishStatusUpdate update;
      if (!diff(it->second, record, update)) {
        base::log(base::kLogWarning, "%s%s inc status uid %u[%s] no update with locally",
                  logTag_.c_str(), kPsTag, entry.uid, it->second.account.c_str());
        continue;
      }
      // Must run before the assignment below, which overwrites the old account that is the key to
      // look up.
      if (record.account != it->second.account) {
        // The old account must not lead to this record any more.
        auto indexed = accountIndex_.find(it->second.account);
        if (indexed != accountIndex_.end() && indexed->second == &it->second) {
          accountIndex_.erase(indexed);
        }
      }
      // Assigning into the existing record keeps its address, so index entries that point to it
      // stay valid.
      it->second = std::move(record);
      updated.push_back(std::move(update));
    } else {
      auto [inserted, ok] = table_.emplace(entry.uid, std::move(record));
      if (!ok) {
        base::log(base::kLogWarning, "%s%s failed to insert new peer status", logTag_.c_str(),
                  kPsTag);
        continue;
      }
      updated.push_back(allAdded(inserted->second));
    }
  }

  // Erasing comes before adding: when a user who joined or changed in this message uses the
  // account of one who left, the reverse order would delete the new entry.
  for (const auto& record : offlined) accountIndex_.erase(record.account);
  for (const auto& update : updated) {
    // Looked up again by uid, because the index needs the address of the record in the table and
    // the update is a separate copy.
    auto it = table_.find(update.uid);
    if (it != table_.end()) accountIndex_[it->second.account] = &it->second;
  }
  report(updated, offlined);
}

void PublishStatusSync::onSubscribeStatus(const protocol::VosRemoteNotify177& message) {
  const uint32_t status = message.status;
  // Status 5, binary 101, gives a and major but not minor; bit 2 is major and bit 1 is minor, and
  // higher bits appear only in the log.
  const bool a = (status & 1u) != 0;
  const bool major = (status & 4u) != 0;
  const bool minor = (status & 2u) != 0;
  base::log(base::kLogDebug, "%s%s received subscribe status: %u(a:%u,major:%u,minor:%u)",
            logTag_.c_str(), kPsTag, status, static_cast<unsigned>(a), static_cast<unsigned>(major),
            static_cast<unsigned>(minor));
  // Iterating over a copy keeps the loop valid when an observer changes the list during its call.
  const std::vector<ISubscribeStatusObserver*> observers = subscribeObservers_;
  for (ISubscribeStatusObserver* observer : observers) observer->onSubscribeStatus(a, major, minor);
}

// Runs last in both message paths, when the table and the index are already up to date, so an
// observer that looks up a status from its callback sees the new state.
void PublishStatusSync::report(const std::vector<PublishStatusUpdate>& updated,
                               const std::vector<PeerPublishStatus>& offlined) {
  if (updated.empty() && offlined.empty() && !firstReport_) {
    base::log(base::kLogInfo, "%s%s no update in diff with current", logTag_.c_str(), kPsTag);
    return;
  }
  // Splits long lists over several log lines: 23 updates give lines of 10, 10 and 3.
  for (size_t begin = 0; begin < updated.size(); begin += kUpdatesPerLine) {
    std::string text = "updated: ";
    const size_t end = std::min(updated.size(), begin + kUpdatesPerLine);
    for (size_t i = begin; i < end; ++i) appendUpdate(text, updated[i]);
    base::log(base::kLogInfo, "%s%s %s", logTag_.c_str(), kPsTag, text.c_str());
  }
  if (!offlined.empty()) {
    std::string text = "offlined: ";
    for (size_t i = 0; i < offlined.size(); ++i) {
      if (i) text += ',';
      text += std::to_string(offlined[i].uid);
      text += '[';
      text += offlined[i].account;
      text += ']';
    }
    base::log(base::kLogInfo, "%s%s %s", logTag_.c_str(), kPsTag, text.c_str());
  }
  // An observer may remove itself (or another) while it runs.
  const std::vector<IPublishStatusObserver*> observers = publishObservers_;
  for (IPublishStatusObserver* observer : observers) {
    // Looks in the live list before each call, so an observer removed by an earlier one in this
    // round is skipped. One added during the round is first told at the next report.
    if (std::find(publishObservers_.begin(), publishObservers_.end(), observer) ==
        publishObservers_.end()) {
      continue;
    }
    observer->onUserDataStreamsChanged(updated, offlined, table_);
  }
}

}  // namespace zorva::rtc
