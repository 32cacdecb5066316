// Helpers of the collection tests: an event recorder and local document
// creation the way the value API does it.
#ifndef ZP_TESTS_CRDT_COLLECTION_TEST_SUPPORT_H
#define ZP_TESTS_CRDT_COLLECTION_TEST_SUPPORT_H

#include <string>
#include <utility>
#include <vector>

#include "crdt/collection.h"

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

}  // namespace crdt_test

#endif  // ZP_TESTS_CRDT_COLLECTION_TEST_SUPPORT_H
