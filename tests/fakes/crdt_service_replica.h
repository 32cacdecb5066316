// The sync service's side of collection sync, in process: one replica of a
// collection that reads every name and needs no first exchange, with one
// collection sync state per client. CollectionStar wires clients to it over
// the seeded shuttle; FakeSyncService keeps one replica per database and
// collection. Header-only; single-threaded.
#ifndef ZP_TESTS_FAKES_CRDT_SERVICE_REPLICA_H
#define ZP_TESTS_FAKES_CRDT_SERVICE_REPLICA_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crdt/collection.h"
#include "crdt/collection_sync.h"
#include "fakes/crdt_shuttle.h"

namespace zorva::fakes {

class CrdtServiceReplica {
 public:
  explicit CrdtServiceReplica(std::string actor = "S", std::string label = "svc")
      : collection(std::move(actor), std::move(label)) {
    collection.setReadAll(true);
    collection.markInitialized();
  }
  // The sync states go before the collection they belong to.
  ~CrdtServiceReplica() { peers.clear(); }
  CrdtServiceReplica(const CrdtServiceReplica&) = delete;
  CrdtServiceReplica& operator=(const CrdtServiceReplica&) = delete;

  // A sync state toward a new client; its index.
  size_t addPeer(std::string label) {
    peers.push_back(std::make_unique<crdt::CollectionSyncState>(collection, std::move(label)));
    return peers.size() - 1;
  }
  crdt::Bytes generate(size_t peer) { return crdt::generateFolderMessage(*peers[peer]); }
  int receive(size_t peer, const uint8_t* data, size_t size) {
    return crdt::receiveFolderMessage(*peers[peer], data, size);
  }

  crdt::MstCollection collection;
  std::vector<std::unique_ptr<crdt::CollectionSyncState>> peers;
};

// Clients 0..n-1 each with one sync state towards the service replica
// (index n on the shuttle), which holds one sync state per client; type-69
// bytes travel over the shuttle.
struct CollectionStar {
  explicit CollectionStar(size_t clients, CrdtShuttle::Options options = {})
      : shuttle(options), replica("S", "svc"), service(replica.collection), toClient(replica.peers) {
    for (size_t i = 0; i < clients; ++i) {
      auto c = std::make_unique<crdt::MstCollection>("C" + std::to_string(i), "c" + std::to_string(i));
      c->setReadAll(true);
      toService.push_back(std::make_unique<crdt::CollectionSyncState>(*c, "svc"));
      replica.addPeer("c" + std::to_string(i));
      collections.push_back(std::move(c));
    }
  }
  ~CollectionStar() { toService.clear(); }

  // One round; false when nothing was sent, delivered or left in flight.
  bool round() {
    bool any = false;
    const size_t n = collections.size();
    for (size_t i = 0; i < n; ++i) {
      crdt::Bytes up = crdt::generateFolderMessage(*toService[i]);
      if (!up.empty()) {
        shuttle.send(i, n, std::move(up));
        any = true;
        ++messages;
      }
      crdt::Bytes down = replica.generate(i);
      if (!down.empty()) {
        shuttle.send(n, i, std::move(down));
        any = true;
        ++messages;
      }
    }
    for (const auto& d : shuttle.deliverRound()) {
      any = true;
      codes.push_back(d.to == n ? replica.receive(d.from, d.bytes.data(), d.bytes.size())
                                : crdt::receiveFolderMessage(*toService[d.to], d.bytes.data(),
                                                             d.bytes.size()));
    }
    return any || !shuttle.idle();
  }
  // Rounds until a quiet one that stays quiet for longer than any repeat of
  // a lost message waits; the number of rounds up to that quiet one, or
  // SIZE_MAX when none comes within limit.
  size_t settle(size_t limit = 300) {
    const size_t wait = std::max<size_t>(crdt::kDocSyncMaxRetryPolls, crdt::kMstMaxRetryPolls);
    size_t silent = 0;
    for (size_t r = 1; r <= limit + wait; ++r) {
      silent = round() ? 0 : silent + 1;
      if (silent == 1 && r > limit) return SIZE_MAX;
      if (silent > wait) return r - wait;
    }
    return SIZE_MAX;
  }
  // Every collection holds the service's names with the same contents and
  // change counts; empty when so, else the first difference.
  std::string difference() {
    for (size_t i = 0; i < collections.size(); ++i) {
      std::string d = differenceOf(*collections[i], service);
      if (!d.empty()) return "client " + std::to_string(i) + ": " + d;
    }
    return {};
  }
  static std::string differenceOf(crdt::MstCollection& a, crdt::MstCollection& b) {
    if (a.tree.rootHash() != b.tree.rootHash()) return "tree roots differ";
    if (a.documents.size() != b.documents.size()) return "document counts differ";
    for (auto& [name, doc] : a.documents) {
      crdt::Document* other = b.document(name);
      if (other == nullptr) return "missing " + name;
      crdt::Materialized mine;
      crdt::Materialized theirs;
      doc.materialize(crdt::kRootObj, &mine);
      other->materialize(crdt::kRootObj, &theirs);
      if (!sameContents(mine, theirs)) return "contents of " + name;
      if (doc.sortedHeads() != other->sortedHeads()) return "heads of " + name;
    }
    return {};
  }
  // Equal trees, map entries compared in key order (replicas may list them
  // in different orders).
  static bool sameContents(const crdt::Materialized& a, const crdt::Materialized& b) {
    if (a.kind != b.kind || a.scalar != b.scalar || a.entries.size() != b.entries.size() ||
        a.items.size() != b.items.size()) {
      return false;
    }
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (!sameContents(a.items[i], b.items[i])) return false;
    }
    auto sorted = [](const crdt::Materialized& m) {
      std::vector<const std::pair<std::string, crdt::Materialized>*> out;
      for (const auto& e : m.entries) out.push_back(&e);
      std::sort(out.begin(), out.end(), [](auto* x, auto* y) { return x->first < y->first; });
      return out;
    };
    const auto ea = sorted(a);
    const auto eb = sorted(b);
    for (size_t i = 0; i < ea.size(); ++i) {
      if (ea[i]->first != eb[i]->first || !sameContents(ea[i]->second, eb[i]->second)) return false;
    }
    return true;
  }

  CrdtShuttle shuttle;
  CrdtServiceReplica replica;
  crdt::MstCollection& service;
  std::vector<std::unique_ptr<crdt::MstCollection>> collections;
  std::vector<std::unique_ptr<crdt::CollectionSyncState>> toService;
  std::vector<std::unique_ptr<crdt::CollectionSyncState>>& toClient;
  std::vector<int> codes;
  size_t messages = 0;
};

}  // namespace zorva::fakes

#endif  // ZP_TESTS_FAKES_CRDT_SERVICE_REPLICA_H
