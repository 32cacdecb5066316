// Document synchronisation with one peer: the Document members that read
// and write document sync messages against a DocSyncState.
#include "crdt/doc_sync.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "crdt/columns.h"
#include "crdt/crdt_log.h"

namespace zorva::crdt {

namespace {

// Sets the peer's have to a single one with these last-sync heads and no
// bloom filter, reusing the state's storage: done once per exchanged
// message, so a fresh vector each time was a heap object per change.
void docSyncSetHave(DocSyncState& state, const std::vector<ChangeHash>& lastSync) {
  if (!state.theirHave) state.theirHave.emplace();
  std::vector<SyncHave>& haves = *state.theirHave;
  haves.resize(1);
  haves.front().lastSync = lastSync;
  haves.front().bloom = BloomFilter{};
}

// |v| without overflow for the most negative value.
uint64_t docSyncMagnitude(int64_t v) { return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

std::vector<ChangeHash> docSyncSorted(const ChangeHashSet& set) {
  std::vector<ChangeHash> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string Document::syncPrefix(const DocSyncState& state) const {
  return "[" + state.peerLabel + "][" + logLabel + "] ";
}

DocSyncMessage Document::syncErrorMessage(const DocSyncState& state) const {
  DocSyncMessage m;
  m.hasSnapshot = true;
  m.generation = state.generation;
  return m;
}

std::vector<ChangeHash> Document::depsOfEntry(const HistoryEntry& entry) const {
  std::vector<ChangeHash> deps;
  if (entry.depsOffset > entry.bytes.size()) return deps;
  ByteCursor cursor(entry.bytes.data(), entry.bytes.size());
  cursor.pos = static_cast<size_t>(entry.depsOffset);
  if (!readHashList(cursor, deps)) deps.clear();
  return deps;
}

std::vector<uint64_t> Document::positionsBeyond(const std::vector<uint64_t>& clock) const {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < chains_.size(); ++i) {
    const std::vector<uint64_t>& members = chains_[i];
    const uint64_t firstRetained = chainLengths_[i] - members.size();
    const uint64_t seen = i < clock.size() ? clock[i] : 0;
    const uint64_t from = seen > firstRetained ? std::min<uint64_t>(seen - firstRetained, members.size()) : 0;
    out.insert(out.end(), members.begin() + static_cast<ptrdiff_t>(from), members.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ChangeHash> Document::frontierOf(const std::vector<uint64_t>& clock) const {
  std::vector<ChangeHash> out;
  for (size_t i = 0; i < chains_.size() && i < clock.size(); ++i) {
    if (clock[i] == 0) continue;
    const std::vector<uint64_t>& members = chains_[i];
    const uint64_t firstRetained = chainLengths_[i] - members.size();
    const uint64_t member = clock[i] - 1;
    if (member < firstRetained || member - firstRetained >= members.size()) continue;
    out.push_back(history_[members[member - firstRetained]].hash);
  }
  return out;
}

void Document::markPeerEmpty(DocSyncState& state) {
  if (state.theirHeads) return;
  state.theirHeads.emplace();
  state.theirNeed.emplace();
  docSyncSetHave(state, {});
}

bool Document::baseIsBefore(const std::vector<ChangeHash>& hashes) {
  if (!fillScratchClock(hashes, false)) return false;
  const int c = compareClocks(scratchClock_, baseClock_);
  return c == 0 || c == 1;
}

bool Document::peerHasOurHeads(DocSyncState& state) {
  if (state.probeHeads.empty()) state.probeHeads = sortedHeads();
  if (!fillScratchClock(state.probeHeads, false)) {
    state.probeHeads = sortedHeads();
    if (!fillScratchClock(state.probeHeads, false)) return false;
  }
  if (!state.theirHeads) return false;
  // Ours moves aside while theirs is filled; both buffers are kept.
  otherClock_.swap(scratchClock_);
  const bool known = fillScratchClock(*state.theirHeads, false);
  const int c = known ? compareClocks(scratchClock_, otherClock_) : 3;
  return c == 0 || c == 1;
}

std::optional<SyncHave> Document::makeHave(DocSyncState& state) {
  if (!fillScratchClock(state.sharedHeads, false)) {
    CRDT_LOG(kCrdtWarning) << syncPrefix(state) << "should have only used hashes that are in the document";
    return std::nullopt;
  }
  const std::vector<uint64_t> positions = positionsBeyond(scratchClock_);
  SyncHave have;
  have.lastSync = state.sharedHeads;
  have.bloom = BloomFilter::forEntries(static_cast<uint32_t>(positions.size()));
  for (uint64_t pos : positions) have.bloom.addHash(history_[pos].hash);
  return have;
}

DocSyncMessage Document::makeProbeMessage(DocSyncState& state) {
  const uint64_t magnitude =
      std::min<uint64_t>(docSyncMagnitude(state.generation), std::numeric_limits<int64_t>::max() - 1);
  state.generation = -static_cast<int64_t>(magnitude + 1);
  state.recvErr = false;
  state.sharedHeads = docSyncSorted(baseHeads_);
  state.pendingQueue.clear();
  state.probeSent = true;
  state.probeHeads = sortedHeads();
  state.sentSinceReceive = false;
  state.forceSend = true;
  state.lastSentHeads.clear();
  state.lastSentNeeds.clear();
  state.sentFrontier.clear();
  DocSyncMessage m;
  m.heads = state.probeHeads;
  m.haves.push_back(makeHave(state).value_or(SyncHave{}));
  m.generation = state.generation;
  return m;
}

std::optional<std::vector<uint64_t>> Document::getChangesToSend(DocSyncState& state, bool strict) {
  static const SyncHave kNoHave;
  const SyncHave& have = (state.theirHave && !state.theirHave->empty()) ? state.theirHave->front() : kNoHave;
  std::vector<uint64_t>& since = otherClock_;
  since.clear();
  for (const ChangeHash& h : have.lastSync) {
    const ChangeIndexEntry* e = changeIndex_.find(h);
    if (e == nullptr) {
      if (strict) return std::nullopt;
      continue;
    }
    mergeClock(since, e->clock);
  }
  for (const ChangeHash& h : state.sentFrontier) {
    if (const ChangeIndexEntry* e = changeIndex_.find(h)) mergeClock(since, e->clock);
  }
  std::vector<uint64_t> candidates = positionsBeyond(since);
  static const std::vector<ChangeHash> kNoNeed;
  const std::vector<ChangeHash>& need = state.theirNeed ? *state.theirNeed : kNoNeed;
  if (have.bloom.empty() && need.empty()) return candidates;

  // Dependencies are checked in history order, so a change whose
  // dependency goes is sent even when the filter claims it.
  ChangeHashSet toSend;
  std::vector<uint64_t> chosen;
  for (uint64_t pos : candidates) {
    const ChangeHash& h = history_[pos].hash;
    bool send = !have.bloom.containsHash(h);
    if (!send) {
      for (const ChangeHash& dep : depsOfEntry(history_[pos])) {
        if (toSend.contains(dep)) {
          send = true;
          break;
        }
      }
    }
    if (send) {
      toSend.insert(h);
      chosen.push_back(pos);
    } else {
      state.bloomSkipped = true;
      state.probeHeads.clear();
    }
  }
  std::vector<uint64_t> result;
  for (const ChangeHash& h : need) {
    if (toSend.contains(h)) continue;
    const ChangeIndexEntry* e = changeIndex_.find(h);
    if (e != nullptr && e->historyIndex < history_.size()) {
      result.push_back(e->historyIndex);
    } else if (state.theirHeads && !state.theirHeads->empty()) {
      CRDT_LOG(kCrdtWarning) << syncPrefix(state) << "needed hash missing: " << hashToHex(h);
      return std::nullopt;
    }
  }
  result.insert(result.end(), chosen.begin(), chosen.end());
  return result;
}

std::vector<ChangeHash> Document::getMissingDeps(const DocSyncState& state) const {
  ChangeHashSet seen;
  std::vector<ChangeHash> out;
  auto consider = [&](const ChangeHash& h) {
    if (!changeIndex_.contains(h) && !state.pendingQueue.hashes.contains(h) && seen.insert(h)) out.push_back(h);
  };
  for (const Change& change : state.pendingQueue.queue) {
    for (const ChangeHash& dep : change.deps) consider(dep);
  }
  if (state.theirHeads) {
    for (const ChangeHash& h : *state.theirHeads) consider(h);
  }
  return out;
}

int Document::receiveSyncMessage(DocSyncState& state, DocSyncMessage message, bool* changed, PatchSink* sink) {
  bool localChanged = false;
  if (changed == nullptr) changed = &localChanged;
  const int64_t g = message.generation;
  const uint64_t ours = docSyncMagnitude(state.generation);
  const uint64_t theirs = docSyncMagnitude(g);
  if (g != 0 && theirs < ours) {
    CRDT_LOG(kCrdtInfo) << syncPrefix(state) << "dropping outdated msg, " << state.generation << ", " << g;
    return kCrdtOk;
  }
  if (message.hasSnapshot && message.snapshot.empty()) {
    CRDT_LOG(kCrdtWarning) << syncPrefix(state) << "received empty snapshot";
    // The peer could not serve what we asked for, most likely changes
    // behind heads it never had (a message in its name that was not its
    // own). Those heads are forgotten, so that our needs no longer ask for
    // them and the peer's next message says what it really holds.
    state.theirHeads.reset();
    state.forceSend = true;
    return kCrdtCannotMerge;
  }
  // A peer that sent no have counts as one with an empty have. Read only
  // before the message's haves move into the state.
  static const std::vector<ChangeHash> kNoLastSync;
  const std::vector<ChangeHash>& firstLastSync =
      message.haves.empty() ? kNoLastSync : message.haves.front().lastSync;
  if (g < 0 && ours < theirs) {
    CRDT_LOG(kCrdtInfo) << syncPrefix(state) << ", generation: " << g;
    state.peerBase = firstLastSync;
    state.lastSentHeads.clear();
    state.lastSentNeeds.clear();
    state.sentFrontier.clear();
    state.sharedHeads = docSyncSorted(baseHeads_);
    state.pendingQueue.clear();
    state.forceSend = true;
  } else if (g > 0 && state.generation < 0) {
    CRDT_LOG(kCrdtDebug) << syncPrefix(state) << ", generation: " << g;
    state.sharedHeads = firstLastSync;
  }
  if (g > 0 || (g < 0 && ours < theirs)) state.generation = g;

  if (message.hasSnapshot) {
    const int rc = receiveSnapshotData(message.snapshot);
    if (rc == kCrdtCannotMerge) {
      CRDT_LOG(kCrdtWarning) << syncPrefix(state) << "fail to recv snapshot";
      if (!heads_.empty()) {
        state.recvErr = true;
        *changed = true;
        return kCrdtOk;
      }
      return kCrdtSnapshotRefused;
    }
    if (rc != kCrdtOk) return rc;
    *changed = true;
    applySnapshotChanges(std::move(message.snapshotChanges), changed, sink);
  }

  const int rc = applyChanges(std::move(message.changes), state.pendingQueue, changed, sink);
  if (rc != kCrdtOk) {
    if (state.generation >= 0 || (!baseHeads_.empty() && !state.probeSent)) {
      state.recvErr = true;
      return kCrdtOk;
    }
    return kCrdtCannotMerge;
  }

  // The peer spoke: whatever we repeat from now on waits the shortest time
  // again.
  if (!message.haves.empty()) state.theirLastSync = message.haves.front().lastSync;
  state.quietPolls = 0;
  state.retryAfter = kDocSyncFirstRetryPolls;
  state.silentRetries = 0;

  bool allKnown = true;
  for (const ChangeHash& h : message.heads) allKnown = allKnown && changeIndex_.contains(h);
  if (allKnown) {
    state.sharedHeads = message.heads;
    if (message.heads.empty()) {
      state.lastSentHeads.clear();
      state.lastSentNeeds.clear();
      state.sentFrontier.clear();
      state.snapshotSent = false;
      if (!state.received) state.forceSend = true;
    }
  }
  if (allKnown && !message.haves.empty()) {
    docSyncSetHave(state, state.sharedHeads);
  } else {
    state.theirHave = std::move(message.haves);
  }
  state.theirHeads = std::move(message.heads);
  state.theirNeed = std::move(message.needs);
  state.received = true;
  state.sentSinceReceive = false;

  if (!initialized_) {
    if (!state.initialHeads) {
      state.initialHeads = *state.theirHeads;
      CRDT_LOG(kCrdtInfo) << syncPrefix(state) << "initial heads size: " << uint64_t{state.initialHeads->size()};
    }
    bool all = true;
    for (const ChangeHash& h : *state.initialHeads) all = all && changeIndex_.contains(h);
    if (all) initialized_ = true;
  }
  if (initialized_) state.initialHeads.reset();
  return kCrdtOk;
}

bool Document::syncSettled(const DocSyncState& state) const {
  // The pair agrees once the peer told us heads equal to ours in synced
  // mode with nothing of its own waiting here; the peer repeats until it
  // hears the same from us.
  const bool agreed = state.received && state.generation > 0 && state.theirHeads &&
                      headsEqual(*state.theirHeads) && state.pendingQueue.queue.empty();
  const bool givenUp = !state.received && state.silentRetries >= kDocSyncMaxSilentRetries;
  return agreed || givenUp;
}

bool Document::repeatDue(DocSyncState& state) const {
  if (syncSettled(state)) {
    state.quietPolls = 0;
    return false;
  }
  if (++state.quietPolls < state.retryAfter) return false;
  state.quietPolls = 0;
  state.retryAfter = std::min(state.retryAfter * 2, kDocSyncMaxRetryPolls);
  if (!state.received) state.silentRetries += 1;
  return true;
}

std::optional<DocSyncMessage> Document::generateSyncMessage(DocSyncState& state, uint32_t* budget,
                                                            const std::function<void(size_t)>* counter) {
  if (state.recvErr) {
    CRDT_LOG(kCrdtWarning) << syncPrefix(state) << "recv err, to probe mode";
    return makeProbeMessage(state);
  }
  // Our heads are built only for a message that goes out; until then they
  // are compared in place.
  bool repeat = false;
  if (state.sentSinceReceive && headsEqual(state.lastSentHeads)) {
    if (!repeatDue(state)) return std::nullopt;
    // What we sent since the peer last spoke may never have arrived: the
    // peer's own heads, needs and have decide what goes again.
    repeat = true;
    state.sentFrontier.clear();
    state.lastSentNeeds.clear();
    state.forceSend = true;
  }
  // The first message after one of the peer's answers it when the peer does
  // not yet know that we hold our heads; else two replicas that agree
  // could each wait for the other to say so.
  const bool answering = state.received && !state.sentSinceReceive;
  state.sentSinceReceive = true;

  const bool sendSnapshot = !baseHeads_.empty() && state.theirHeads && state.theirHeads->empty() &&
                            state.theirHave && !state.theirHave->empty() && !state.snapshotSent;
  if (sendSnapshot) CRDT_LOG(kCrdtInfo) << syncPrefix(state) << "sending snapshot";

  bool justSynced = false;
  if (state.theirHeads &&
      (!state.pendingQueue.queue.empty() || state.generation <= 0 || state.bloomSkipped) &&
      peerHasOurHeads(state)) {
    state.pendingQueue.clear();
    state.bloomSkipped = false;
    state.sharedHeads = *state.theirHeads;
    if (state.generation <= 0) {
      CRDT_LOG(kCrdtDebug) << syncPrefix(state) << "heads equal, peer synced";
      state.generation = state.generation == 0 ? 1 : -state.generation;
      docSyncSetHave(state, state.sharedHeads);
      justSynced = true;
    }
  }
  if (state.sharedHeads.empty() && !baseHeads_.empty()) state.sharedHeads = docSyncSorted(baseHeads_);

  const bool synced = state.generation > 0;
  if (synced) {
    if (!baseIsBefore(state.sharedHeads)) {
      CRDT_LOG(kCrdtInfo) << syncPrefix(state) << "base is not before shared heads, to probe mode";
      return makeProbeMessage(state);
    }
    if (state.theirHave && !state.theirHave->empty() && state.theirHave->front().lastSync != state.sharedHeads &&
        !baseIsBefore(state.theirHave->front().lastSync)) {
      CRDT_LOG(kCrdtInfo) << syncPrefix(state) << "base is not before last sync, to probe mode";
      return makeProbeMessage(state);
    }
  }

  std::optional<std::vector<uint64_t>> candidates;
  if (state.theirHave && state.theirNeed && (budget == nullptr || *budget != 0)) {
    if (sendSnapshot) {
      candidates.emplace(history_.size());
      for (uint64_t i = 0; i < history_.size(); ++i) (*candidates)[i] = i;
    } else {
      candidates = getChangesToSend(state, synced);
    }
    if (!candidates) {
      CRDT_LOG(kCrdtError) << syncPrefix(state) << "should have only used hashes that are in the document";
      return syncErrorMessage(state);
    }
  }
  if (state.generation < 0 && state.theirNeed) {
    const std::vector<uint64_t> peerBase = clockOf(state.peerBase, true).value_or(std::vector<uint64_t>{});
    for (const ChangeHash& h : *state.theirNeed) {
      const ChangeIndexEntry* e = changeIndex_.find(h);
      if (e == nullptr) continue;
      if (compareClocks(peerBase, decodeClock(e->clock)) == 1) {
        CRDT_LOG(kCrdtInfo) << syncPrefix(state) << "change is earlier than peer base";
        return syncErrorMessage(state);
      }
    }
  }

  std::vector<uint64_t> taken;
  bool cut = false;
  if (candidates) {
    for (uint64_t pos : *candidates) {
      const uint64_t length = history_[pos].bytes.size();
      if (budget != nullptr) {
        if (*budget == 0 || (length > *budget && !taken.empty())) {
          cut = true;
          break;
        }
        *budget = length < *budget ? static_cast<uint32_t>(*budget - length) : 1;
      }
      taken.push_back(pos);
    }
  }
  std::vector<ChangeHash> needs = getMissingDeps(state);

  bool send = !headsEqual(state.lastSentHeads) || !taken.empty() || sendSnapshot || state.forceSend ||
              justSynced || repeat || (answering && !headsEqual(state.theirLastSync));
  if (!send) send = (!state.theirHeads || !headsEqual(*state.theirHeads)) && needs != state.lastSentNeeds;
  if (!send) return std::nullopt;

  std::vector<ChangeHash> ourHeads = sortedHeads();
  state.lastSentHeads = ourHeads;
  state.lastSentNeeds = needs;
  if (state.theirHeads) state.forceSend = false;
  DocSyncMessage m;
  if (sendSnapshot) {
    state.snapshotSent = true;
    m.hasSnapshot = true;
    m.snapshot = snapshot_;
    for (uint64_t pos : snapshotChanges_) {
      if (pos >= history_.size()) continue;
      Change c;
      c.bytes = history_[pos].bytes;
      c.header.hash = history_[pos].hash;
      m.snapshotChanges.push_back(std::move(c));
    }
  }
  if (counter != nullptr && *counter) (*counter)(taken.size() + m.snapshotChanges.size());

  // The have always names the heads both sides are known to hold, never
  // our own: its last-sync heads tell the peer what we know it has, which
  // the peer needs to see whether we lack its news (see `answering`).
  const bool whole = candidates.has_value() && !cut;
  const bool peerBloomEmpty =
      !state.theirHave || state.theirHave->empty() || state.theirHave->front().bloom.empty();
  SyncHave have;
  if (whole && peerBloomEmpty && !state.bloomSkipped &&
      (state.generation > 0 || (state.theirHeads && state.theirHeads->empty()))) {
    // Everything the peer lacks goes in this message: a filter of our
    // changes since the shared heads would only spare the peer a few
    // duplicates should it fail to apply them. Claiming less than we hold
    // is safe.
    have.lastSync = state.sharedHeads;
  } else {
    std::optional<SyncHave> made = makeHave(state);
    if (!made) return makeProbeMessage(state);
    have = std::move(*made);
  }
  if (whole) {
    state.sentFrontier = ourHeads;
  } else {
    std::vector<uint64_t> clock;
    for (uint64_t pos : taken) {
      const ChangeIndexEntry* e = changeIndex_.find(history_[pos].hash);
      if (e == nullptr) continue;
      mergeClock(clock, e->clock);
    }
    state.sentFrontier = frontierOf(clock);
  }

  // Its last use: the message takes it.
  m.heads = std::move(ourHeads);
  m.needs = std::move(needs);
  m.haves.push_back(std::move(have));
  m.changes.reserve(taken.size());
  for (uint64_t pos : taken) {
    Change c;
    c.bytes = history_[pos].bytes;
    c.header.hash = history_[pos].hash;
    m.changes.push_back(std::move(c));
  }
  m.generation = state.generation;
  return m;
}

}  // namespace zorva::crdt
