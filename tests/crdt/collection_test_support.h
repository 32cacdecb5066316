// Helpers of the collection tests: an event recorder and local document
// creation the way the value API does it.
#ifndef ZP_TESTS_CRDT_COLLECTION_TEST_SUPPORT_H
#define ZP_TESTS_CRDT_COLLECTION_TEST_SUPPORT_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crdt/collection.h"
#include "crdt/collection_sync.h"
#include "doc_test_support.h"
#include "fakes/crdt_shuttle.h"

namespace crdt_test {

// Records the kinds and names the collection reports; the collection must be
// initialized.
struct EventLog {
  explicit EventLog(zorva::crdt::MstCollection& c) {
    c.setEventCallback([this](const std::string& name, const zorva::crdt::Path&, int kind,
                              const zorva::crdt::Value&) {
      kinds.push_back(kind);
      names.push_back(name);
    });
  }
  void clear() {
    kinds.clear();
    names.clear();
  }
  std::vector<int> kinds;
  std::vector<std::string> names;
};

// A new local document under a fresh tree version.
inline zorva::crdt::Document& createLocal(zorva::crdt::MstCollection& c, const std::string& name) {
  c.tree.putLocal(name, "");
  zorva::crdt::Document& doc = c.createDocument(name);
  doc.setInitialized(true);
  c.touch(doc, name, c.watchersOf(name));
  return doc;
}

// Removes a local document the way the value API does: a tombstone without
// the listener, then the document.
inline void deleteLocal(zorva::crdt::MstCollection& c, const std::string& name) {
  c.tree.removeLocal(name, "");
  c.destroyDocument(name);
}

// Clients 0..n-1 each with one sync state towards the service replica
// (index n), which holds one sync state per client; type-69 bytes travel
// over the shuttle.
struct CollectionStar {
  explicit CollectionStar(size_t clients, zorva::fakes::CrdtShuttle::Options options = {})
      : shuttle(options), service("S", "svc") {
    service.setReadAll(true);
    service.markInitialized();
    for (size_t i = 0; i < clients; ++i) {
      auto c = std::make_unique<zorva::crdt::MstCollection>("C" + std::to_string(i),
                                                            "c" + std::to_string(i));
      c->setReadAll(true);
      toService.push_back(std::make_unique<zorva::crdt::CollectionSyncState>(*c, "svc"));
      toClient.push_back(
          std::make_unique<zorva::crdt::CollectionSyncState>(service, "c" + std::to_string(i)));
      collections.push_back(std::move(c));
    }
  }
  ~CollectionStar() {
    toService.clear();
    toClient.clear();
  }

  // One round; false when nothing was sent, delivered or left in flight.
  bool round() {
    bool any = false;
    const size_t n = collections.size();
    for (size_t i = 0; i < n; ++i) {
      zorva::crdt::Bytes up = zorva::crdt::generateFolderMessage(*toService[i]);
      if (!up.empty()) {
        shuttle.send(i, n, std::move(up));
        any = true;
        ++messages;
      }
      zorva::crdt::Bytes down = zorva::crdt::generateFolderMessage(*toClient[i]);
      if (!down.empty()) {
        shuttle.send(n, i, std::move(down));
        any = true;
        ++messages;
      }
    }
    for (const auto& d : shuttle.deliverRound()) {
      any = true;
      zorva::crdt::CollectionSyncState& s = d.to == n ? *toClient[d.from] : *toService[d.to];
      codes.push_back(zorva::crdt::receiveFolderMessage(s, d.bytes.data(), d.bytes.size()));
    }
    return any || !shuttle.idle();
  }
  // Rounds until a quiet one; the number of rounds, or SIZE_MAX past limit.
  size_t settle(size_t limit = 300) {
    for (size_t r = 1; r <= limit; ++r) {
      if (!round()) return r;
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
  static std::string differenceOf(zorva::crdt::MstCollection& a, zorva::crdt::MstCollection& b) {
    if (a.tree.rootHash() != b.tree.rootHash()) return "tree roots differ";
    if (a.documents.size() != b.documents.size()) return "document counts differ";
    for (auto& [name, doc] : a.documents) {
      zorva::crdt::Document* other = b.document(name);
      if (other == nullptr) return "missing " + name;
      if (dump(rootOf(doc)) != dump(rootOf(*other))) return "contents of " + name;
      if (doc.sortedHeads() != other->sortedHeads()) return "heads of " + name;
    }
    return {};
  }

  zorva::fakes::CrdtShuttle shuttle;
  zorva::crdt::MstCollection service;
  std::vector<std::unique_ptr<zorva::crdt::MstCollection>> collections;
  std::vector<std::unique_ptr<zorva::crdt::CollectionSyncState>> toService;
  std::vector<std::unique_ptr<zorva::crdt::CollectionSyncState>> toClient;
  std::vector<int> codes;
  size_t messages = 0;
};

}  // namespace crdt_test

#endif  // ZP_TESTS_CRDT_COLLECTION_TEST_SUPPORT_H
