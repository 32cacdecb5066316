// Helpers of the collection tests: an event recorder, local document
// creation the way the value API does it, and the star of clients around the
// service replica.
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
#include "fakes/crdt_service_replica.h"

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

// The service replica and the star of clients around it live with the fakes.
using zorva::fakes::CollectionStar;

}  // namespace crdt_test

#endif  // ZP_TESTS_CRDT_COLLECTION_TEST_SUPPORT_H
