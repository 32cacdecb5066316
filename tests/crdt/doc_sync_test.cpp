// Document synchronisation between replicas: the edge cases of the
// protocol, then seeded random edits synchronised over a lossy shuttle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crdt/doc_sync.h"
#include "crdt/doc_sync_message.h"
#include "crdt/document.h"
#include "crdt/snapshot.h"
#include "crdt/transaction.h"
#include "crdt_test_support.h"
#include "doc_test_support.h"
#include "sync_test_support.h"
#include "fakes/crdt_shuttle.h"
#include "xpal/xpal_clock.h"

namespace zorva::crdt {
namespace {

// Change times come from the process clock; a fixed virtual clock keeps
// the hashes, and so every run, the same.
class CrdtDocSync : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(1000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }
};


// Messages travel encoded, as between processes.
int syncDeliver(Document& to, DocSyncState& state, const DocSyncMessage& m, bool* changed = nullptr) {
  const Bytes bytes = encodeDocSyncMessage(m);
  std::optional<DocSyncMessage> decoded = decodeDocSyncMessage(bytes.data(), bytes.size());
  EXPECT_TRUE(decoded.has_value());
  if (!decoded) return -1;
  return to.receiveSyncMessage(state, std::move(*decoded), changed);
}

// Direct exchange in both directions until neither side has anything to
// say; the number of messages, or SIZE_MAX past maxRounds.
size_t syncUntilQuiet(Document& a, DocSyncState& sa, Document& b, DocSyncState& sb, size_t maxRounds = 50) {
  size_t messages = 0;
  for (size_t round = 0; round < maxRounds; ++round) {
    bool any = false;
    if (auto m = a.generateSyncMessage(sa)) {
      ++messages;
      any = true;
      EXPECT_EQ(syncDeliver(b, sb, *m), 0);
    }
    if (auto m = b.generateSyncMessage(sb)) {
      ++messages;
      any = true;
      EXPECT_EQ(syncDeliver(a, sa, *m), 0);
    }
    if (!any) return messages;
  }
  return SIZE_MAX;
}

// The same, but a pair is settled only once it has been silent for longer
// than any repeat waits: a message that went missing comes again.
size_t syncUntilSettled(Document& a, DocSyncState& sa, Document& b, DocSyncState& sb, size_t maxRounds = 200) {
  size_t messages = 0;
  size_t silent = 0;
  for (size_t round = 0; round < maxRounds; ++round) {
    const size_t before = messages;
    // The protocol's error message is refused with 12 by design.
    if (auto m = a.generateSyncMessage(sa)) {
      ++messages;
      EXPECT_EQ(syncDeliver(b, sb, *m), m->hasSnapshot && m->snapshot.empty() ? kCrdtCannotMerge : 0);
    }
    if (auto m = b.generateSyncMessage(sb)) {
      ++messages;
      EXPECT_EQ(syncDeliver(a, sa, *m), m->hasSnapshot && m->snapshot.empty() ? kCrdtCannotMerge : 0);
    }
    silent = messages == before ? silent + 1 : 0;
    if (silent > kDocSyncMaxRetryPolls) return messages;
  }
  return SIZE_MAX;
}

// A document whose checkpoint was taken after `before` changes and whose
// history holds `after` more.
void syncCompacted(Document& doc, int before, int after) {
  doc.setInitialized(true);
  for (int i = 0; i < before; ++i) crdt_test::putInt(doc, "b" + std::to_string(i), i);
  doc.snapshot();
  for (int i = 0; i < after; ++i) crdt_test::putInt(doc, "a" + std::to_string(i), i);
  ASSERT_FALSE(doc.compact().empty());
}

TEST_F(CrdtDocSync, FreshPairReachesGenerationOneThenStaysQuiet) {
  Document a("a");
  Document b("b");
  for (int i = 0; i < 5; ++i) crdt_test::putInt(a, "k" + std::to_string(i), i);
  DocSyncState sa;
  DocSyncState sb;
  const size_t messages = syncUntilQuiet(a, sa, b, sb);
  ASSERT_NE(messages, SIZE_MAX);
  EXPECT_LE(messages, 4u);
  EXPECT_EQ(sa.generation, 1);
  EXPECT_EQ(sb.generation, 1);
  EXPECT_EQ(crdt_test::stateOf(b), crdt_test::stateOf(a));
  EXPECT_EQ(b.history().size(), 5u);
  EXPECT_TRUE(b.initialized());
  EXPECT_TRUE(a.initialized());
  EXPECT_FALSE(a.generateSyncMessage(sa).has_value());
  EXPECT_FALSE(b.generateSyncMessage(sb).has_value());

  // A later edit travels alone in synced mode.
  crdt_test::putInt(b, "late", 9);
  auto m = b.generateSyncMessage(sb);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->changes.size(), 1u);
  EXPECT_EQ(m->generation, 1);
  ASSERT_EQ(syncDeliver(a, sa, *m), 0);
  EXPECT_NE(syncUntilQuiet(a, sa, b, sb), SIZE_MAX);
  EXPECT_EQ(crdt_test::stateOf(b), crdt_test::stateOf(a));
}

TEST_F(CrdtDocSync, OutdatedMessagesAreDroppedButGenerationZeroNever) {
  Document doc("a");
  crdt_test::putInt(doc, "k", 1);
  DocSyncState state;
  state.generation = -3;
  DocSyncMessage m;
  m.heads = doc.sortedHeads();
  m.generation = 2;
  crdt_test::LogRecorder log;
  EXPECT_EQ(syncDeliver(doc, state, m), 0);
  EXPECT_FALSE(state.theirHeads.has_value());
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[][] dropping outdated msg, -3, 2"});
  m.generation = 0;
  EXPECT_EQ(syncDeliver(doc, state, m), 0);
  ASSERT_TRUE(state.theirHeads.has_value());
  EXPECT_EQ(*state.theirHeads, doc.sortedHeads());
  EXPECT_EQ(state.generation, -3);
}

TEST_F(CrdtDocSync, NewerProbeResetsOurSide) {
  Document doc("a");
  crdt_test::putInt(doc, "k", 1);
  DocSyncState state;
  state.lastSentHeads = doc.sortedHeads();
  state.forceSend = false;
  // A non-zero generation without a have counts as an empty have.
  DocSyncMessage probe;
  probe.generation = -5;
  EXPECT_EQ(syncDeliver(doc, state, probe), 0);
  EXPECT_EQ(state.generation, -5);
  EXPECT_TRUE(state.peerBase.empty());
  EXPECT_TRUE(state.lastSentHeads.empty());
  EXPECT_TRUE(state.forceSend);
  DocSyncMessage synced;
  synced.generation = 6;
  EXPECT_EQ(syncDeliver(doc, state, synced), 0);
  EXPECT_EQ(state.generation, 6);
  EXPECT_TRUE(state.sharedHeads.empty());
}

TEST_F(CrdtDocSync, SnapshotGoesOnceUntilThePeerReportsEmptyHeadsAgain) {
  Document a("a");
  syncCompacted(a, 3, 2);
  DocSyncState sa;
  Document::markPeerEmpty(sa);
  auto first = a.generateSyncMessage(sa);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->hasSnapshot);
  EXPECT_EQ(first->snapshot, a.snapshotBytes());
  EXPECT_EQ(first->changes.size(), 2u);
  EXPECT_TRUE(sa.snapshotSent);
  EXPECT_FALSE(a.generateSyncMessage(sa).has_value());

  Document c("c");
  DocSyncState sc;
  ASSERT_EQ(syncDeliver(c, sc, *first), 0);
  EXPECT_EQ(crdt_test::stateOf(c), crdt_test::stateOf(a));
  EXPECT_EQ(c.baseHeads().size(), 1u);
  ASSERT_NE(syncUntilQuiet(a, sa, c, sc), SIZE_MAX);
  EXPECT_EQ(c.sortedHeads(), a.sortedHeads());

  // A probing pair: the snapshot goes once, not to a peer that reports
  // heads, and again once the peer reports empty heads again.
  DocSyncState probing;
  Document::markPeerEmpty(probing);
  auto once = a.generateSyncMessage(probing);
  ASSERT_TRUE(once.has_value());
  EXPECT_TRUE(once->hasSnapshot);
  // The peer holds the base only, so the pair keeps probing.
  DocSyncMessage withHeads;
  withHeads.heads.assign(a.baseHeads().begin(), a.baseHeads().end());
  withHeads.haves.push_back(SyncHave{});
  withHeads.generation = -1;
  ASSERT_EQ(syncDeliver(a, probing, withHeads), 0);
  auto after = a.generateSyncMessage(probing);
  EXPECT_TRUE(!after || !after->hasSnapshot);
  DocSyncMessage empty;
  empty.haves.push_back(SyncHave{});
  empty.generation = -1;
  ASSERT_EQ(syncDeliver(a, probing, empty), 0);
  EXPECT_FALSE(probing.snapshotSent);
  auto again = a.generateSyncMessage(probing);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->hasSnapshot);
}

TEST_F(CrdtDocSync, BudgetLimitsTheChangesOfOneMessage) {
  Document a("a");
  for (int i = 0; i < 3; ++i) crdt_test::putInt(a, "k" + std::to_string(i), i);
  const size_t len0 = a.history()[0].bytes.size();
  const size_t len1 = a.history()[1].bytes.size();
  struct Case {
    uint32_t budget;
    size_t changes;
    uint32_t left;
  };
  const std::vector<Case> cases = {
      {0, 0, 0},
      {1, 1, 1},  // a change larger than the budget goes alone
      {static_cast<uint32_t>(len0 + len1 + 1), 2, 1},
      {100000, 3, static_cast<uint32_t>(100000 - len0 - len1 - a.history()[2].bytes.size())},
  };
  for (const Case& c : cases) {
    DocSyncState state;
    Document::markPeerEmpty(state);
    uint32_t budget = c.budget;
    size_t told = SIZE_MAX;
    const std::function<void(size_t)> counter = [&](size_t n) { told = n; };
    auto m = a.generateSyncMessage(state, &budget, &counter);
    ASSERT_TRUE(m.has_value()) << c.budget;
    EXPECT_EQ(m->changes.size(), c.changes) << c.budget;
    EXPECT_EQ(told, c.changes) << c.budget;
    EXPECT_EQ(budget, c.left) << c.budget;
  }
}

TEST_F(CrdtDocSync, DependentsGoAfterABloomFalsePositive) {
  Document a("a");
  for (int i = 0; i < 3; ++i) crdt_test::putInt(a, "k" + std::to_string(i), i);  // a chain c0 <- c1 <- c2
  std::vector<ChangeHash> h;
  for (const HistoryEntry& e : a.history()) h.push_back(e.hash);
  auto stateWithFilter = [&](const std::vector<ChangeHash>& claimed) {
    DocSyncState s;
    s.theirHeads = std::vector<ChangeHash>{};
    s.theirNeed = std::vector<ChangeHash>{};
    SyncHave have;
    have.bloom = BloomFilter::forEntries(static_cast<uint32_t>(claimed.size()));
    for (const ChangeHash& x : claimed) have.bloom.addHash(x);
    s.theirHave = std::vector<SyncHave>{have};
    s.probeHeads = a.sortedHeads();
    return s;
  };
  // The filter wrongly claims c1 and c2: both follow c0, which goes.
  DocSyncState fp = stateWithFilter({h[1], h[2]});
  auto sent = a.getChangesToSend(fp, false);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_FALSE(fp.bloomSkipped);
  // Claimed from the start: nothing goes, and the skip is noted.
  DocSyncState all = stateWithFilter({h[0], h[1], h[2]});
  sent = a.getChangesToSend(all, false);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->empty());
  EXPECT_TRUE(all.bloomSkipped);
  EXPECT_TRUE(all.probeHeads.empty());
  // A needed change goes first even when the filter claims it.
  all.theirNeed = std::vector<ChangeHash>{h[2]};
  sent = a.getChangesToSend(all, false);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, std::vector<uint64_t>{2});
}

TEST_F(CrdtDocSync, NeededHashesWeDoNotHold) {
  Document a("a");
  crdt_test::putInt(a, "k", 1);
  ChangeHash unknown;
  unknown.fill(0x77);
  DocSyncState quiet;
  quiet.theirHeads = std::vector<ChangeHash>{};
  quiet.theirNeed = std::vector<ChangeHash>{unknown};
  quiet.theirHave = std::vector<SyncHave>{SyncHave{}};
  // Ignored while the peer has no heads.
  ASSERT_TRUE(a.getChangesToSend(quiet, false).has_value());

  DocSyncState state = quiet;
  state.theirHeads = std::vector<ChangeHash>{unknown};
  crdt_test::LogRecorder log;
  auto m = a.generateSyncMessage(state);
  ASSERT_TRUE(m.has_value());
  // The error message: a snapshot flag with an empty snapshot.
  EXPECT_TRUE(m->hasSnapshot);
  EXPECT_TRUE(m->snapshot.empty());
  const auto texts = log.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "[][] needed hash missing: " + hashToHex(unknown)), texts.end());
  Document b("b");
  DocSyncState sb;
  EXPECT_EQ(syncDeliver(b, sb, *m), kCrdtCannotMerge);
}

TEST_F(CrdtDocSync, UnmergeableChangeInSyncedModeLeadsToAProbe) {
  Document a("a");
  Document b("b");
  a.setInitialized(true);
  crdt_test::putInt(a, "x", 0);
  crdt_test::sendHistory(a, b);
  crdt_test::putInt(a, "ha", 1);
  crdt_test::putInt(b, "hb", 2);
  crdt_test::sendHistory(b, a);  // a's heads: its own change and b's
  a.snapshot();
  ASSERT_FALSE(a.compact().empty());
  ASSERT_EQ(a.baseHeads().size(), 2u);
  // b builds on its own head only, which is behind a's base.
  crdt_test::putInt(b, "y", 3);
  DocSyncState state;
  state.generation = 4;
  DocSyncMessage m;
  m.heads = b.sortedHeads();
  m.changes = {crdt_test::lastChange(b)};
  m.generation = 4;
  EXPECT_EQ(syncDeliver(a, state, m), 0);
  EXPECT_TRUE(state.recvErr);
  crdt_test::LogRecorder log;
  auto probe = a.generateSyncMessage(state);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->generation, -5);
  EXPECT_EQ(state.generation, -5);
  EXPECT_TRUE(probe->changes.empty());
  EXPECT_EQ(probe->heads, a.sortedHeads());
  ASSERT_EQ(probe->haves.size(), 1u);
  std::vector<ChangeHash> base(a.baseHeads().begin(), a.baseHeads().end());
  std::sort(base.begin(), base.end());
  EXPECT_EQ(probe->haves[0].lastSync, base);
  EXPECT_EQ(log.texts().front(), "[][] recv err, to probe mode");

  // In probe mode, after a probe, the same failure is an error.
  m.generation = -5;
  EXPECT_EQ(syncDeliver(a, state, m), kCrdtCannotMerge);
}

TEST_F(CrdtDocSync, SnapshotFailuresInAMessage) {
  Document a("a");
  crdt_test::putInt(a, "k", 1);
  DocSyncState state;
  DocSyncMessage m;
  m.hasSnapshot = true;
  crdt_test::LogRecorder log;
  EXPECT_EQ(syncDeliver(a, state, m), kCrdtCannotMerge);  // the peer's error signal
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[][] received empty snapshot"});
  m.snapshot = {1, 2, 3};
  // Refused by a document with heads: a probe follows.
  bool changed = false;
  EXPECT_EQ(syncDeliver(a, state, m, &changed), 0);
  EXPECT_TRUE(state.recvErr);
  EXPECT_TRUE(changed);
  // Refused by an empty but initialized document: 11.
  Document initialized("b");
  initialized.setInitialized(true);
  DocSyncState s2;
  EXPECT_EQ(syncDeliver(initialized, s2, m), kCrdtSnapshotRefused);
  // Undecodable in an empty document: 9.
  Document blank("c");
  DocSyncState s3;
  EXPECT_EQ(syncDeliver(blank, s3, m), kCrdtSnapshotUndecodable);
  EXPECT_TRUE(blank.heads().empty());
}

// ---- Seeded random edits over the shuttle

struct SyncReplica {
  explicit SyncReplica(const std::string& actor) : doc(actor) { doc.logLabel = "[" + actor + "] "; }
  Document doc;
  std::map<size_t, DocSyncState> peers;
};

void syncRandomEdit(Document& doc, std::mt19937_64& rng) {
  Transaction tx(doc);
  const int ops = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < ops; ++i) {
    std::optional<ReadValue> text;
    doc.getValue(kRootObj, "t", &text);
    const bool haveText = text && std::holds_alternative<ObjType>(text->value) &&
                          std::get<ObjType>(text->value) == kObjList;
    const int what = static_cast<int>(rng() % 6);
    const std::string key(1, static_cast<char>('a' + rng() % 6));
    if (what == 0 && !haveText) {
      tx.put(kRootObj, std::string("t"), ObjType{kObjList});
    } else if (what <= 2 && haveText) {
      const uint64_t len = std::get<ListObject>(doc.object(text->obj)->state).tree.visible();
      if (what == 2 && len > 0) {
        tx.remove(text->obj, rng() % len);
      } else {
        uint64_t at = rng() % (len + 1);
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k, ++at) {
          tx.insert(text->obj, at, ScalarValue{CharValue{static_cast<uint8_t>('a' + rng() % 26)}});
        }
      }
    } else if (what == 3) {
      tx.remove(kRootObj, key);
    } else {
      tx.put(kRootObj, key, ScalarValue{static_cast<int64_t>(rng() % 1000)});
    }
  }
  tx.commit();
}

struct SyncRun {
  std::vector<std::unique_ptr<SyncReplica>> replicas;
  fakes::CrdtShuttle shuttle{fakes::CrdtShuttle::Options{}};
  size_t messages = 0;

  void link(size_t i, size_t j) {
    replicas[i]->peers[j].peerLabel = std::to_string(j);
    replicas[j]->peers[i].peerLabel = std::to_string(i);
  }
  // One round: every replica speaks to every linked peer, then the shuttle
  // delivers what is due. False when nothing was said, delivered or left
  // in flight.
  bool round() {
    bool any = false;
    for (size_t i = 0; i < replicas.size(); ++i) {
      for (auto& [j, state] : replicas[i]->peers) {
        if (auto m = replicas[i]->doc.generateSyncMessage(state)) {
          shuttle.send(i, j, encodeDocSyncMessage(*m));
          ++messages;
          any = true;
        }
      }
    }
    const std::vector<fakes::CrdtShuttle::Delivery> due = shuttle.deliverRound();
    any = any || !due.empty();
    for (const auto& d : due) {
      std::optional<DocSyncMessage> m = decodeDocSyncMessage(d.bytes.data(), d.bytes.size());
      EXPECT_TRUE(m.has_value());
      if (!m) continue;
      SyncReplica& to = *replicas[d.to];
      const int rc = to.doc.receiveSyncMessage(to.peers[d.from], std::move(*m), nullptr);
      EXPECT_EQ(rc, 0) << d.from << " -> " << d.to;
    }
    return any || !shuttle.idle();
  }
  bool untilQuiet(size_t maxRounds = 400) {
    for (size_t r = 0; r < maxRounds; ++r) {
      if (!round()) return true;
    }
    return false;
  }
  // A lost or overtaken message can stall a pair, as on a broken
  // connection; the owner resets the pair's states on reconnection, and
  // what was in flight is gone.
  void reconnectAll() {
    shuttle.flush();
    for (auto& r : replicas) {
      for (auto& [j, state] : r->peers) {
        std::string label = std::move(state.peerLabel);
        state = DocSyncState{};
        state.peerLabel = std::move(label);
      }
    }
  }
};

std::map<ChangeHash, Bytes> syncChunks(const Document& doc) {
  std::map<ChangeHash, Bytes> out;
  for (const HistoryEntry& h : doc.history()) out[h.hash] = h.bytes;
  return out;
}

struct SyncTally {
  size_t runs = 0;
  size_t messages = 0;
  size_t maxMessages = 0;
  void add(size_t n) {
    runs += 1;
    messages += n;
    maxMessages = std::max(maxMessages, n);
  }
  void print(const char* what) const {
    std::printf("%s: %zu runs, %.1f messages to quiescence on average, at most %zu\n", what, runs,
                runs ? static_cast<double>(messages) / runs : 0.0, maxMessages);
  }
};

uint32_t syncSeeds() {
  const char* env = std::getenv("ZP_CRDT_SEEDS");
  return env ? static_cast<uint32_t>(std::atoi(env)) : 30;
}

void syncRunReplicas(uint32_t seed, size_t n, SyncTally& tally) {
  std::mt19937_64 rng(seed * 131u + n);
  SyncRun run;
  for (size_t i = 0; i < n; ++i) run.replicas.push_back(std::make_unique<SyncReplica>("r" + std::to_string(i)));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) run.link(i, j);
  }
  // Edits while messages are lost, duplicated, delayed and reordered.
  run.shuttle.setOptions({seed, 10, 10, 20, 2});
  for (int r = 0; r < 20; ++r) {
    for (auto& rep : run.replicas) {
      if (rng() % 3 == 0) syncRandomEdit(rep->doc, rng);
    }
    run.round();
  }
  // Reconnected: in order per pair, with duplicates and delays, and
  // reordering across pairs.
  run.reconnectAll();
  run.shuttle.setOptions({seed + 1, 0, 10, 20, 2, true});
  const size_t before = run.messages;
  ASSERT_TRUE(run.untilQuiet()) << "seed " << seed;
  tally.add(run.messages - before);
  const Document& first = run.replicas[0]->doc;
  for (size_t i = 1; i < n; ++i) {
    const Document& d = run.replicas[i]->doc;
    ASSERT_EQ(crdt_test::stateOf(d), crdt_test::stateOf(first)) << "seed " << seed << " replica " << i;
    ASSERT_EQ(d.sortedHeads(), first.sortedHeads()) << "seed " << seed;
    ASSERT_EQ(syncChunks(d), syncChunks(first)) << "seed " << seed;
  }
  for (auto& rep : run.replicas) {
    for (auto& [j, state] : rep->peers) EXPECT_FALSE(rep->doc.generateSyncMessage(state).has_value());
  }
}

TEST_F(CrdtDocSync, TwoReplicasConvergeOverTheShuttle) {
  SyncTally tally;
  for (uint32_t seed = 1; seed <= syncSeeds(); ++seed) {
    syncRunReplicas(seed, 2, tally);
    if (HasFatalFailure()) return;
  }
  tally.print("two replicas");
}

TEST_F(CrdtDocSync, ThreeReplicasConvergeOverTheShuttle) {
  SyncTally tally;
  for (uint32_t seed = 1; seed <= syncSeeds(); ++seed) {
    syncRunReplicas(seed, 3, tally);
    if (HasFatalFailure()) return;
  }
  tally.print("three replicas");
}

void syncRunCompacted(uint32_t seed, SyncTally& tally) {
  std::mt19937_64 rng(seed * 977u);
  SyncRun run;
  for (const char* name : {"r0", "r1", "r2"}) run.replicas.push_back(std::make_unique<SyncReplica>(name));
  run.link(0, 1);
  run.shuttle.setOptions({seed, 0, 10, 20, 2, true});
  Document& a = run.replicas[0]->doc;
  a.setInitialized(true);
  // r0 and r1 edit and sync; r0 checkpoints mid-run, with r1's concurrent
  // edits still on their way, and compacts once they have settled.
  for (int r = 0; r < 30; ++r) {
    for (size_t i = 0; i < 2; ++i) {
      if (rng() % 2 == 0) syncRandomEdit(run.replicas[i]->doc, rng);
    }
    if (r == 12) a.snapshot();
    run.round();
  }
  ASSERT_TRUE(run.untilQuiet()) << "seed " << seed;
  ASSERT_EQ(run.replicas[1]->doc.sortedHeads(), a.sortedHeads()) << "seed " << seed;
  ASSERT_FALSE(a.compact().empty()) << "seed " << seed;
  a.snapshot();
  for (int r = 0; r < 6; ++r) {
    if (rng() % 2 == 0) syncRandomEdit(a, rng);
    run.round();
  }
  ASSERT_TRUE(run.untilQuiet()) << "seed " << seed;
  ASSERT_FALSE(a.compact().empty()) << "seed " << seed;

  // A blank replica joins r0 first and comes up by the snapshot.
  run.link(0, 2);
  const size_t before = run.messages;
  ASSERT_TRUE(run.untilQuiet()) << "seed " << seed;
  tally.add(run.messages - before);
  Document& c = run.replicas[2]->doc;
  ASSERT_FALSE(c.snapshotBytes().empty()) << "seed " << seed;
  EXPECT_EQ(c.snapshotBytes(), a.snapshotBytes());
  EXPECT_EQ(c.snapshotChanges().size(), a.snapshotChanges().size()) << "seed " << seed;
  ASSERT_EQ(crdt_test::stateOf(c), crdt_test::stateOf(a)) << "seed " << seed;
  ASSERT_EQ(c.sortedHeads(), a.sortedHeads()) << "seed " << seed;

  // Then everyone edits and talks to everyone.
  run.link(1, 2);
  for (int r = 0; r < 10; ++r) {
    for (auto& rep : run.replicas) {
      if (rng() % 3 == 0) syncRandomEdit(rep->doc, rng);
    }
    run.round();
  }
  ASSERT_TRUE(run.untilQuiet()) << "seed " << seed;
  const Document& b = run.replicas[1]->doc;
  for (const Document* d : {&a, &c}) {
    ASSERT_EQ(crdt_test::stateOf(*d), crdt_test::stateOf(b)) << "seed " << seed;
    ASSERT_EQ(d->sortedHeads(), b.sortedHeads()) << "seed " << seed;
    // Compacted histories are a part of the full one, byte for byte.
    const auto full = syncChunks(b);
    for (const auto& [hash, bytes] : syncChunks(*d)) {
      auto it = full.find(hash);
      ASSERT_NE(it, full.end()) << "seed " << seed;
      ASSERT_EQ(it->second, bytes) << "seed " << seed;
    }
  }
}

TEST_F(CrdtDocSync, CompactedReplicaBringsABlankPeerUpBySnapshot) {
  SyncTally tally;
  for (uint32_t seed = 1; seed <= syncSeeds(); ++seed) {
    syncRunCompacted(seed, tally);
    if (HasFatalFailure()) return;
  }
  tally.print("blank peer after compaction");
}

// ---- A peer that sends what no sound replica would

// A synced pair where b holds a change a lacks; `old` is a message of b from
// before the pair synced.
struct HostilePair {
  Document a{"a"};
  Document b{"b"};
  DocSyncState sa;
  DocSyncState sb;
  DocSyncMessage old;
  HostilePair() {
    a.setInitialized(true);
    b.setInitialized(true);
    crdt_test::putInt(a, "x", 1);
    crdt_test::putInt(b, "y", 2);
    old = *b.generateSyncMessage(sb);
    EXPECT_NE(syncUntilQuiet(a, sa, b, sb), SIZE_MAX);
    crdt_test::putInt(b, "z", 3);
  }
  std::map<ChangeHash, Bytes> history() const { return syncChunks(a); }
};

ChangeHash hostileHash(uint8_t fill) {
  ChangeHash h;
  h.fill(fill);
  return h;
}

TEST_F(CrdtDocSync, HostileMessagesLeaveTheReplicaWholeAndTheStateBounded) {
  struct Case {
    const char* what;
    std::function<DocSyncMessage(HostilePair&)> make;
    size_t repeats;
    // The answer a generates next is the error message.
    bool errorAnswer;
  };
  const Case cases[] = {
      {"heads never sent",
       [](HostilePair& p) {
         DocSyncMessage m = *p.b.generateSyncMessage(p.sb);
         m.changes.clear();
         m.heads = {hostileHash(0x11)};
         return m;
       },
       1, false},
      {"needs a change that does not exist",
       [](HostilePair& p) {
         DocSyncMessage m = *p.b.generateSyncMessage(p.sb);
         m.changes.clear();
         m.heads = p.a.sortedHeads();
         m.needs = {hostileHash(0x22)};
         return m;
       },
       1, true},
      {"a bloom filter of a million entries, every bit set",
       [](HostilePair& p) {
         DocSyncMessage m = *p.b.generateSyncMessage(p.sb);
         m.changes.clear();
         m.heads = {hostileHash(0x33)};
         BloomFilter f = BloomFilter::forEntries(1000000);
         std::fill(f.bits.begin(), f.bits.end(), 0xFF);
         m.haves = {SyncHave{{}, f}};
         return m;
       },
       1, false},
      {"an old message replayed a thousand times", [](HostilePair& p) { return p.old; }, 1000, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    HostilePair p;
    const auto before = p.history();
    const DocSyncMessage m = k.make(p);
    const Bytes bytes = encodeDocSyncMessage(m);
    for (size_t i = 0; i < k.repeats; ++i) {
      std::optional<DocSyncMessage> decoded = decodeDocSyncMessage(bytes.data(), bytes.size());
      ASSERT_TRUE(decoded.has_value());
      ASSERT_EQ(p.a.receiveSyncMessage(p.sa, std::move(*decoded), nullptr), 0);
      std::optional<DocSyncMessage> answer = p.a.generateSyncMessage(p.sa);
      if (k.errorAnswer) {
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->hasSnapshot && answer->snapshot.empty());
      }
      ASSERT_LE(p.sa.pendingQueue.queue.size(), 1u);
      ASSERT_LE(p.sa.theirNeed ? p.sa.theirNeed->size() : 0, 1u);
    }
    // Nothing a had is lost, and the honest exchange that follows settles,
    // although b's message with its last change never arrived.
    for (const auto& [hash, chunk] : before) EXPECT_NE(p.a.getChangeByHash(hash), nullptr);
    ASSERT_NE(syncUntilSettled(p.a, p.sa, p.b, p.sb), SIZE_MAX);
    EXPECT_EQ(p.a.sortedHeads(), p.b.sortedHeads());
    EXPECT_EQ(crdt_test::stateOf(p.a), crdt_test::stateOf(p.b));
  }
  // A filter shorter than its declared size fails the whole message.
  DocSyncMessage m;
  m.haves = {SyncHave{{}, BloomFilter::forEntries(8)}};
  Bytes bytes = encodeDocSyncMessage(m);
  Bytes shortBloom = bytes;
  // Type, heads, needs, have count, lastSync, bloom length, then the
  // filter's entry count: 9 entries need 12 bytes where 10 follow.
  ASSERT_EQ(shortBloom[6], 8);
  shortBloom[6] = 9;
  EXPECT_FALSE(decodeDocSyncMessage(shortBloom.data(), shortBloom.size()).has_value());
}

// ---- Lossy links without a reconnect

// The channel keeps losing, duplicating and reordering after the edits
// stop, and no state is ever reset: the replicas converge on the
// protocol's own messages and repeats alone.
class DocSyncLossyNoReconnect : public CrdtDocSync {};

// ZP_CRDT_LOSSY_SEEDS runs another number of seeds (CI and the benchmark
// run 1000); ZP_CRDT_LOSSY_FROM starts at a failing one.
uint32_t lossySeeds() {
  const char* env = std::getenv("ZP_CRDT_LOSSY_SEEDS");
  return env ? static_cast<uint32_t>(std::atoi(env)) : 1000;
}

uint32_t lossyFirstSeed() {
  const char* env = std::getenv("ZP_CRDT_LOSSY_FROM");
  return env ? static_cast<uint32_t>(std::atoi(env)) : 1;
}

// Rounds until every pair has been silent for longer than any repeat
// waits; the rounds taken, or SIZE_MAX past maxRounds.
size_t lossyUntilQuiescent(SyncRun& run, size_t maxRounds = 600) {
  size_t silent = 0;
  for (size_t r = 1; r <= maxRounds; ++r) {
    const size_t before = run.messages;
    const bool any = run.round();
    silent = (!any && run.messages == before) ? silent + 1 : 0;
    if (silent > kDocSyncMaxRetryPolls) return r;
  }
  return SIZE_MAX;
}

void lossyRun(uint32_t seed, size_t n, SyncTally& tally) {
  std::mt19937_64 rng(seed * 7919u + n);
  SyncRun run;
  for (size_t i = 0; i < n; ++i) run.replicas.push_back(std::make_unique<SyncReplica>("r" + std::to_string(i)));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) run.link(i, j);
  }
  // 10 % lost, 5 % duplicated, some held back up to two rounds and swapped.
  run.shuttle.setOptions({seed, 10, 5, 20, 2});
  for (int r = 0; r < 8; ++r) {
    for (auto& rep : run.replicas) {
      if (rng() % 2 == 0) syncRandomEdit(rep->doc, rng);
    }
    run.round();
  }
  const size_t before = run.messages;
  ASSERT_NE(lossyUntilQuiescent(run), SIZE_MAX) << "seed " << seed;
  tally.add(run.messages - before);
  const Document& first = run.replicas[0]->doc;
  for (size_t i = 1; i < n; ++i) {
    const Document& d = run.replicas[i]->doc;
    ASSERT_EQ(d.sortedHeads(), first.sortedHeads()) << "seed " << seed << " replica " << i;
    ASSERT_EQ(crdt_test::stateOf(d), crdt_test::stateOf(first)) << "seed " << seed << " replica " << i;
  }
  for (auto& rep : run.replicas) {
    for (auto& [j, state] : rep->peers) {
      EXPECT_FALSE(rep->doc.generateSyncMessage(state).has_value()) << "seed " << seed;
      EXPECT_TRUE(state.pendingQueue.queue.empty()) << "seed " << seed;
    }
  }
}

TEST_F(DocSyncLossyNoReconnect, TwoReplicas) {
  SyncTally tally;
  for (uint32_t seed = lossyFirstSeed(); seed <= lossySeeds(); ++seed) {
    lossyRun(seed, 2, tally);
    if (HasFailure()) return;
  }
  tally.print("two replicas, lossy");
}

TEST_F(DocSyncLossyNoReconnect, ThreeReplicas) {
  SyncTally tally;
  for (uint32_t seed = lossyFirstSeed(); seed <= lossySeeds(); ++seed) {
    lossyRun(seed, 3, tally);
    if (HasFailure()) return;
  }
  tally.print("three replicas, lossy");
}

}  // namespace
}  // namespace zorva::crdt
