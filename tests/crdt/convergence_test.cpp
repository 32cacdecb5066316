// Replicas make seeded random concurrent transactions and exchange their
// changes late, out of order and twice; all must end in the same document
// with the same history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crdt/document.h"
#include "crdt/transaction.h"
#include "doc_test_support.h"
#include "snapshot_check.h"

namespace zorva::crdt {
namespace {

// Drives replicas through random edits and lossless but disordered delivery, then checks that they
// agree. In runConvergence, randomTransaction edits a replica at places found by liveObjects, post
// copies new history entries into outboxes, and deliver applies random parts of them. Once the
// outboxes are drained, contents, heads and encoded changes are compared, and an observer feeds
// patch events to EventMirror to check that events alone rebuild the document. A single generator
// supplies the random choices within a run, so adding or reordering a draw changes what a given
// seed does.
struct LiveObject {
  ObjId id;
  bool isList;
};

// Breadth-first walk in which out is both result and work queue: objects found are appended and
// visited later. The loop goes by index since push_back may move the elements. The root is at
// index 0, which randomTransaction relies on, and deleted list elements are skipped so that nobody
// edits objects below them.
std::vector<LiveObject> liveObjects(const Document& doc) {
  std::vector<LiveObject> out{{kRootObj, false}};
  for (size_t i = 0; i < out.size(); ++i) {
    const DocObject* o = doc.object(out[i].id);
    auto note = [&](const Op& op) {
      if (const auto* make = std::get_if<MakeAction>(&op.action)) {
        out.push_back({op.id, make->type != kObjMap});
      }
    };
    if (const auto* map = std::get_if<MapObject>(&o->state)) {
      for (const auto& [key, op] : map->values) note(op);
    } else {
      std::get<ListObject>(o->state).tree.forEachFrom(0, [&](const Op& op) {
        if (op.visible()) note(op);
        return true;
      });
    }
  }
  return out;
}

struct Replica {
  explicit Replica(const std::string& actor) : doc(actor) {}
  Document doc;
  // Changes that cannot be applied yet wait here between calls, so the same queue must be passed
  // again for the same sender.
  std::map<size_t, PendingChanges> pendingFrom;  // by sender
  size_t sent = 0;                               // history entries already in outboxes
};

// Counters live only under the key "z" and in list elements that no put
// turns into an object: an increment that wins over an object would report
// that object again as put (its unchanged value), which the event mirror
// below cannot tell from a new empty object.
Transaction::NewValue randomValue(std::mt19937_64& rng, bool objects) {
  // With objects false, just the four scalar cases can come up. With it true, each scalar kind has
  // one chance in eight, a map two in eight and a list two in eight (6 and 7 fall to default).
  switch (rng() % (objects ? 8 : 4)) {
    case 0:
      return ScalarValue{static_cast<int64_t>(rng() % 100)};
    case 1:
      return ScalarValue{std::string(1 + rng() % 3, static_cast<char>('a' + rng() % 26))};
    case 2:
      return ScalarValue{CharValue{static_cast<uint8_t>('A' + rng() % 26)}};
    case 3:
      return ScalarValue{CounterValue{0, 0}};
    case 4:
    case 5:
      return ObjType{kObjMap};
    default:
      return ObjType{kObjList};
  }
}

Transaction::NewValue randomMapValue(std::mt19937_64& rng, const std::string& key) {
  if (key == "z") {
    const auto start = static_cast<int64_t>(rng() % 3);
    return ScalarValue{CounterValue{start, start}};
  }
  // Draws again until the value is no counter, which keeps counters under z. One draw in eight is
  // a counter, so this rarely takes a second turn.
  for (;;) {
    Transaction::NewValue v = randomValue(rng, true);
    const auto* s = std::get_if<ScalarValue>(&v);
    if (s == nullptr || !std::holds_alternative<CounterValue>(*s)) return v;
  }
}

void randomTransaction(Replica& r, std::mt19937_64& rng) {
  Transaction tx(r.doc);
  const int ops = 1 + static_cast<int>(rng() % 5);
  for (int i = 0; i < ops; ++i) {
    // Rebuilt for each operation, because the previous one may have created an object or removed a
    // whole subtree.
    const std::vector<LiveObject> objs = liveObjects(r.doc);
    // Nested objects get most of the edits, so that lists grow.
    const LiveObject& o = objs[rng() % 4 == 0 ? 0 : objs.size() - 1 - rng() % std::min<size_t>(objs.size(), 3)];
    const int what = static_cast<int>(rng() % 8);
    if (!o.isList) {
      // Few keys (a to h in the root, a to d below) make replicas collide on the same key often.
      std::string key(1, static_cast<char>('a' + rng() % (o.id == kRootObj ? 8 : 4)));
      // Increments always go to z, where the counters are. One in eight of the other operations
      // goes there too, so counters get created, replaced and removed. Results are not checked, as
      // the key may be absent.
      if (what == 7 || rng() % 8 == 0) key = "z";
      if (what < 5) {
        tx.put(o.id, key, randomMapValue(rng, key));
      } else if (what < 7) {
        tx.remove(o.id, key);
      } else {
        // The cast comes before the subtraction so that the range is -3 to 3 in signed arithmetic.
        tx.increment(o.id, key, static_cast<int64_t>(rng() % 7) - 3);
      }
      continue;
    }
    const uint64_t len = std::get<ListObject>(r.doc.object(o.id)->state).tree.visible();
    // An empty list always gets an insert, which also keeps the remainders by len below from
    // dividing by zero. Inserting may use position len, the end; the other operations must stay
    // below it.
    if (what < 4 || len == 0) {
      uint64_t at = rng() % (len + 1);
      if (what == 0) {
        // Typing: several characters one after the other.
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < n; ++k, ++at) {
          tx.insert(o.id, at, ScalarValue{CharValue{static_cast<uint8_t>('a' + rng() % 26)}});
        }
      } else {
        tx.insert(o.id, at, randomValue(rng, true));
      }
    } else if (what < 6) {
      // No objects here: the element may later be incremented, and objects and counters must not
      // compete for the same element.
      tx.put(o.id, rng() % len, randomValue(rng, false));
    } else if (what < 7) {
      tx.remove(o.id, rng() % len);
    } else {
      tx.increment(o.id, rng() % len, 2);
    }
  }
  // One transaction in ten is rolled back, so later edits and incoming changes also run on a
  // document that has just undone work.
  if (rng() % 10 == 0) {
    tx.discard();
  } else {
    tx.commit();
  }
}

// A plain tree kept up to date from patch events alone.
struct EventMirror {
  Materialized root{Materialized::kMap, {}, {}, {}};
  // Set when an event does not fit the tree and never reset, so one check at the end covers the
  // whole run.
  bool broken = false;

  static Materialized fromValue(const Value& v) {
    Materialized m;
    if (const auto* s = std::get_if<ScalarValue>(&v)) {
      m.scalar = *s;
    } else {
      // A new object starts empty; its contents must arrive as events of their own.
      m.kind = std::get<ObjType>(v) == kObjMap ? Materialized::kMap : Materialized::kList;
    }
    return m;
  }
  // Passes null through, so onEvent can walk a whole path and test once at the end.
  Materialized* child(Materialized* at, const PathElement& e) {
    if (at == nullptr) return nullptr;
    if (const auto* k = std::get_if<std::string>(&e)) {
      for (auto& [key, v] : at->entries) {
        if (key == *k) return &v;
      }
      return nullptr;
    }
    const uint64_t i = std::get<uint64_t>(e);
    return i < at->items.size() ? &at->items[i] : nullptr;
  }
  // All but the last path element lead to the parent, and the last names the place changed. For
  // the path "l", 2 the parent is the list under l and the event concerns its item 2.
  void onEvent(const Path& path, int kind, const Value& value) {
    if (kind != kPatchInserted && kind != kPatchPut && kind != kPatchDeleted) return;
    Materialized* parent = &root;
    for (size_t i = 0; i + 1 < path.size(); ++i) parent = child(parent, path[i]);
    if (parent == nullptr || path.empty()) {
      if (getenv("ZP_CRDT_STATS")) {
        printf("unresolved kind %d path", kind);
        for (const auto& e : path) {
          if (const auto* k = std::get_if<std::string>(&e)) printf(" %s", k->c_str());
          else printf(" [%lu]", (unsigned long)std::get<uint64_t>(e));
        }
        printf("\n");
      }
      broken = true;
      return;
    }
    const PathElement& last = path.back();
    if (const auto* k = std::get_if<std::string>(&last)) {
      auto it = std::find_if(parent->entries.begin(), parent->entries.end(),
                             [&](const auto& e) { return e.first == *k; });
      if (kind == kPatchDeleted) {
        if (it == parent->entries.end()) {
          if (getenv("ZP_CRDT_STATS")) printf("delete of missing key %s\n", k->c_str());
          broken = true;
        }
        else parent->entries.erase(it);
      } else if (it == parent->entries.end()) {
        // New keys are appended in order of arrival, not sorted, which is why the mirror goes
        // through canonical before it is compared.
        parent->entries.emplace_back(*k, fromValue(value));
      } else {
        // Replaces the whole subtree, so a put that reports an object empties whatever the mirror
        // held there.
        it->second = fromValue(value);
      }
      return;
    }
    const uint64_t i = std::get<uint64_t>(last);
    if (kind == kPatchInserted) {
      // An insert at size appends and is valid; put and delete need an existing item, so for them
      // size itself is already out of range.
      if (i > parent->items.size()) {
        if (getenv("ZP_CRDT_STATS")) printf("insert at %lu of %zu\n", (unsigned long)i, parent->items.size());
        broken = true;
        return;
      }
      parent->items.insert(parent->items.begin() + static_cast<ptrdiff_t>(i), fromValue(value));
    } else if (i >= parent->items.size()) {
      if (getenv("ZP_CRDT_STATS")) printf("kind %d at %lu of %zu\n", kind, (unsigned long)i, parent->items.size());
      broken = true;
    } else if (kind == kPatchDeleted) {
      parent->items.erase(parent->items.begin() + static_cast<ptrdiff_t>(i));
    } else {
      parent->items[i] = fromValue(value);
    }
  }
};

void runConvergence(uint32_t seed, size_t replicas) {
  // Mixing in the replica count gives both tests different runs for the same seed: seed 1 yields
  // 7921 with two replicas and 7922 with three.
  std::mt19937_64 rng(seed * 7919u + static_cast<uint32_t>(replicas));
  std::vector<std::unique_ptr<Replica>> rs;
  for (size_t i = 0; i < replicas; ++i) {
    rs.push_back(std::make_unique<Replica>(std::string("actor-") + static_cast<char>('a' + i)));
  }
  // outbox[from][to]: changes not yet delivered; delivered[from][to]: for duplicates.
  std::vector<std::vector<std::vector<Change>>> outbox(replicas, std::vector<std::vector<Change>>(replicas));
  std::vector<std::vector<std::vector<Change>>> delivered = outbox;

  auto deliver = [&](size_t from, size_t to, bool all) {
    std::vector<Change>& box = outbox[from][to];
    std::shuffle(box.begin(), box.end(), rng);
    // Takes between none and all of the shuffled box; the rest stays for a later delivery, so a
    // change can arrive long after its successors.
    const size_t n = all ? box.size() : rng() % (box.size() + 1);
    std::vector<Change> batch(box.begin(), box.begin() + static_cast<ptrdiff_t>(n));
    box.erase(box.begin(), box.begin() + static_cast<ptrdiff_t>(n));
    auto& old = delivered[from][to];
    // Picks the duplicate before this batch joins the delivered list, so it repeats a change from
    // an earlier delivery.
    if (!old.empty() && rng() % 3 == 0) batch.push_back(old[rng() % old.size()]);
    // Has to copy the batch before the call below moves it away.
    old.insert(old.end(), batch.begin(), batch.end());
    const int rc = rs[to]->doc.applyChanges(std::move(batch), rs[to]->pendingFrom[from], nullptr);
    ASSERT_EQ(rc, 0) << "seed " << seed;
  };
  auto post = [&](size_t from) {
    // The history also holds changes received from others, so these are passed on too, and a
    // change may reach a replica by several routes or return to its author.
    std::vector<Change> fresh = crdt_test::changesOf(rs[from]->doc, rs[from]->sent);
    rs[from]->sent = rs[from]->doc.history().size();
    for (size_t to = 0; to < replicas; ++to) {
      if (to != from) outbox[from][to].insert(outbox[from][to].end(), fresh.begin(), fresh.end());
    }
  };

  const int rounds = 16;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < replicas; ++i) {
      if (rng() % 4 != 0) randomTransaction(*rs[i], rng);
      // Runs even when the replica made no edit this round, since it may have received changes to
      // pass on.
      post(i);
    }
    for (size_t from = 0; from < replicas; ++from) {
      for (size_t to = 0; to < replicas; ++to) {
        // About half of the links stay silent in a round, which leaves replicas editing without
        // knowledge of each other's work.
        if (from != to && rng() % 2 == 0) deliver(from, to, false);
      }
    }
  }
  // Every replica relays what it received too, so each gets all changes
  // even where causal order across senders left some waiting.
  for (size_t i = 0; i < replicas; ++i) post(i);
  for (size_t from = 0; from < replicas; ++from) {
    for (size_t to = 0; to < replicas; ++to) {
      if (from != to) deliver(from, to, true);
    }
  }
  for (size_t to = 0; to < replicas; ++to) {
    // A change may have waited for one that came from a sender handled later; calling with an
    // empty batch gives the queue another chance.
    for (auto& [from, pending] : rs[to]->pendingFrom) {
      ASSERT_EQ(rs[to]->doc.applyChanges({}, pending, nullptr), 0);
    }
  }

  const Materialized root0 = crdt_test::rootOf(rs[0]->doc);

  // An observer that edits nothing receives every change in random batches;
  // a tree built from its events alone must equal its document.
  Document observer("observer");
  EventMirror mirror;
  PatchSink sink("doc", [&](const std::string&, const Path& path, int kind, const Value& value) {
    mirror.onEvent(path, kind, value);
  });
  std::vector<std::pair<size_t, Change>> everything;
  for (size_t i = 0; i < replicas; ++i) {
    // Takes the full history of each replica, so the observer gets the same change once per
    // replica and must ignore the repeats.
    for (const Change& c : crdt_test::changesOf(rs[i]->doc)) everything.emplace_back(i, c);
  }
  std::shuffle(everything.begin(), everything.end(), rng);
  std::map<size_t, PendingChanges> observerPending;
  for (size_t at = 0; at < everything.size();) {
    const size_t n = 1 + rng() % 4;
    for (size_t k = 0; k < n && at < everything.size(); ++k, ++at) {
      ASSERT_EQ(observer.applyChanges({everything[at].second}, observerPending[everything[at].first], nullptr,
                                      &sink),
                0);
    }
  }
  // Each queue drains only when it is called, and one sender's changes may
  // wait for another's: call them until nothing more applies.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [from, pending] : observerPending) {
      ASSERT_EQ(observer.applyChanges({}, pending, &changed, &sink), 0);
    }
  }
  ASSERT_FALSE(mirror.broken) << "seed " << seed;
  ASSERT_EQ(crdt_test::dump(crdt_test::rootOf(observer)), crdt_test::dump(root0)) << "seed " << seed;
  ASSERT_EQ(crdt_test::dump(crdt_test::canonical(mirror.root)), crdt_test::dump(root0)) << "seed " << seed;
  const std::vector<ChangeHash> heads0 = rs[0]->doc.sortedHeads();
  // Keyed by hash because replicas may have received the same changes in different orders; the
  // bytes must match, the sequence need not.
  std::map<ChangeHash, std::vector<uint8_t>> history0;
  for (const HistoryEntry& h : rs[0]->doc.history()) history0[h.hash] = h.bytes;
  for (size_t i = 1; i < replicas; ++i) {
    const Document& d = rs[i]->doc;
    ASSERT_EQ(crdt_test::rootOf(d), root0) << "seed " << seed << " replica " << i;
    ASSERT_EQ(d.sortedHeads(), heads0) << "seed " << seed;
    std::map<ChangeHash, std::vector<uint8_t>> history;
    for (const HistoryEntry& h : d.history()) history[h.hash] = h.bytes;
    ASSERT_EQ(history, history0) << "seed " << seed;
  }
  if (getenv("ZP_CRDT_STATS")) printf("seed %u: %zu changes, %zu objects, %zu root keys, %zu queued\n", seed, history0.size(), rs[0]->doc.objectCountForTest(), root0.entries.size(), rs[0]->pendingFrom.size());
  for (const auto& [hash, bytes] : history0) {
    // Decodes the stored bytes and hashes them anew. Checking replica 0 is enough, as the other
    // histories were just found equal to its own.
    ASSERT_EQ(crdt_test::changeFromBytes(bytes).hash(), hash);
  }
  for (size_t i = 0; i < replicas; ++i) {
    crdt_test::expectSnapshotRoundTrip(rs[i]->doc, "seed " + std::to_string(seed) + " replica " + std::to_string(i));
  }
}

// Seeds run from 1 up to this number, so to reach a reported failing seed the variable must be at
// least that large.
uint32_t convergenceSeeds() {
  const char* env = std::getenv("ZP_CRDT_SEEDS");
  return env ? static_cast<uint32_t>(std::atoi(env)) : 100;
}

TEST(CrdtConvergence, TwoReplicas) {
  for (uint32_t seed = 1; seed <= convergenceSeeds(); ++seed) {
    runConvergence(seed, 2);
    // A failed ASSERT returns from runConvergence but not from the test, so this stops at the
    // first failing seed.
    if (HasFatalFailure()) return;
  }
}

// With a third replica, a change can build on one that reaches the receiver through a different
// sender, so waiting across queues is exercised as well.
TEST(CrdtConvergence, ThreeReplicas) {
  for (uint32_t seed = 1; seed <= convergenceSeeds(); ++seed) {
    runConvergence(seed, 3);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace zorva::crdt
