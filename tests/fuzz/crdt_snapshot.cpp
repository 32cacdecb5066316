// Snapshots from a peer, loaded into an empty document. A snapshot that
// loads leaves sound list trees and a document whose own snapshot, with or
// without deletions, loads into another document with the same content; a
// second snapshot is refused. One that fails leaves the document empty.
#include <cstdint>
#include <cstring>
#include <vector>

#include "crdt/document.h"
#include "crdt/snapshot.h"
#include "fuzz/fuzz_support.h"

namespace zorva::crdt {
namespace {

// Walks the object graph depth first from `obj`, checking the tree of each list it meets and
// following the child ids that lists and maps both keep. The depth bound ends the recursion on a
// cycle: a path of distinct objects starting at depth 0 gets no deeper than the object count minus
// one. With 3 objects, depths 0 to 2 are possible without a repeat, so reaching 4 aborts instead
// of exhausting the stack.
void crdtSnapTreesSound(const Document& doc, const ObjId& obj, size_t depth) {
  const DocObject* o = doc.object(obj);
  fuzz::check(o != nullptr, "walked object exists");
  fuzz::check(depth <= doc.objectCountForTest(), "object tree has no cycle");
  const OpIdSet* children;
  if (const auto* list = std::get_if<ListObject>(&o->state)) {
    fuzz::check(list->tree.checkInvariantsForTest(), "list tree sound");
    children = &list->tree.children;
  } else {
    children = &std::get<MapObject>(o->state).children;
  }
  for (const OpId& child : *children) {
    // A child id may have no object behind it and is then skipped, so the null check above can
    // fire only for the object the walk starts from.
    if (doc.object(child) != nullptr) crdtSnapTreesSound(doc, child, depth + 1);
  }
}

// Equality with doubles compared bit for bit, so that a NaN equals itself.
bool crdtSnapSame(const Materialized& a, const Materialized& b) {
  // Equal sizes are settled first because the loops below index both sides by the length of `a`.
  if (a.kind != b.kind || a.entries.size() != b.entries.size() || a.items.size() != b.items.size()) return false;
  if (a.scalar.index() != b.scalar.index()) return false;
  // The index comparison above guarantees that `b` holds a double too, so std::get cannot throw.
  // Comparing bits also tells 0.0 from -0.0, which == would treat as equal.
  if (const auto* x = std::get_if<double>(&a.scalar)) {
    if (std::memcmp(x, &std::get<double>(b.scalar), sizeof(double)) != 0) return false;
  } else if (!(a.scalar == b.scalar)) {
    return false;
  }
  for (size_t i = 0; i < a.entries.size(); ++i) {
    if (a.entries[i].first != b.entries[i].first || !crdtSnapSame(a.entries[i].second, b.entries[i].second)) {
      return false;
    }
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!crdtSnapSame(a.items[i], b.items[i])) return false;
  }
  return true;
}

void crdtSnapFuzzOne(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  Document doc("fuzz-reader");
  const int rc = doc.receiveSnapshotData(bytes);
  fuzz::check(rc == kCrdtOk || rc == kCrdtSnapshotUndecodable, "result code");
  if (rc != kCrdtOk) {
    fuzz::check(doc.heads().empty(), "failed load leaves no heads");
    fuzz::check(doc.objectCountForTest() == 1, "failed load leaves the root only");
    fuzz::check(doc.snapshotBytes().empty(), "failed load keeps no snapshot");
    return;
  }
  fuzz::check(doc.snapshotBytes() == bytes, "received snapshot is served as it came");
  // A load can succeed and still leave no heads; the refusal is demanded only when there are some.
  if (!doc.heads().empty()) fuzz::check(doc.receiveSnapshotData(bytes) == kCrdtCannotMerge, "second refused");
  crdtSnapTreesSound(doc, kRootObj, 0);
  Materialized loaded;
  fuzz::check(doc.materialize(kRootObj, &loaded) == kCrdtOk, "root materialises");
  for (bool withTombstones : {true, false}) {
    // Dropping the tombstones must change neither the visible content nor maxOp nor the heads, so
    // both passes face the same checks.
    const Bytes again = writeSnapshot(doc, doc.sortedHeads(), withTombstones, doc.maxOp());
    Document copy("fuzz-copy");
    fuzz::check(copy.receiveSnapshotData(again) == kCrdtOk, "own snapshot loads");
    Materialized copied;
    copy.materialize(kRootObj, &copied);
    fuzz::check(crdtSnapSame(loaded, copied), "copy has the same content");
    fuzz::check(copy.maxOp() == doc.maxOp(), "maxOp survives");
    fuzz::check(copy.sortedHeads() == doc.sortedHeads(), "heads survive");
  }
  // Purging comes last because it changes `doc`, which the loop above writes from; `loaded` was
  // taken before it and serves as the reference.
  doc.purge();
  crdtSnapTreesSound(doc, kRootObj, 0);
  Materialized purged;
  doc.materialize(kRootObj, &purged);
  fuzz::check(crdtSnapSame(loaded, purged), "purge keeps what is visible");
}

}  // namespace
}  // namespace zorva::crdt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zorva::crdt::crdtSnapFuzzOne(data, size);
  return 0;
}
