// Collection sync messages from a peer. A message that decodes re-encodes
// to bytes that decode to the same encoding. Received by a collection that
// accepts names from "a" on, a refused message leaves no trace, and any
// message leaves every document in the tree and every live tree name with
// an accepted document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crdt/collection.h"
#include "crdt/collection_sync.h"

namespace zorva::crdt {
namespace {

void crdtCollectionCheck(bool ok) {
  if (!ok) std::abort();
}

int crdtCollectionFuzzOne(const uint8_t* data, size_t size) {
  if (size > 0) {
    if (std::optional<FolderMessage> m = decodeFolderMessage(data + 1, size - 1)) {
      const Bytes once = encodeFolderMessage(*m);
      std::optional<FolderMessage> again = decodeFolderMessage(once.data() + 1, once.size() - 1);
      crdtCollectionCheck(again.has_value());
      crdtCollectionCheck(encodeFolderMessage(*again) == once);
    }
  }
  MstCollection c("A", "c");
  c.addReadableInterval("a", "\x7f");
  CollectionSyncState s(c, "p");
  const int code = receiveFolderMessage(s, data, size);
  if (code == kFolderUndecodable || code == kFolderEmpty) {
    crdtCollectionCheck(c.documents.empty() && !c.tree.rootHash() && !c.tree.tombstoneRootHash());
  }
  for (const auto& [name, doc] : c.documents) {
    crdtCollectionCheck(c.tree.entryOf(false, name) != nullptr);
  }
  for (const auto& [name, entry] : c.tree.live) {
    crdtCollectionCheck(c.accepts(name) && c.document(name) != nullptr);
  }
  (void)generateFolderMessage(s);
  crdtCollectionCheck(c.tree.checkInvariantsForTest().empty());
  return 0;
}

}  // namespace
}  // namespace zorva::crdt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zorva::crdt::crdtCollectionFuzzOne(data, size);
}
