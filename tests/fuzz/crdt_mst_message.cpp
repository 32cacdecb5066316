// Tree exchange messages from a peer. A message that decodes re-encodes to
// bytes that decode to the same encoding; applied to a small tree and run
// through a round, it leaves the tree's invariants intact.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crdt/mst_sync.h"

namespace zorva::crdt {
namespace {

void crdtMstCheck(bool ok) {
  if (!ok) std::abort();
}

int crdtMstFuzzOne(const uint8_t* data, size_t size) {
  std::optional<MstSyncMessage> m = decodeMstSyncMessage(data, size);
  if (!m) return 0;
  const Bytes once = encodeMstSyncMessage(*m);
  std::optional<MstSyncMessage> again = decodeMstSyncMessage(once.data(), once.size());
  crdtMstCheck(again.has_value());
  crdtMstCheck(encodeMstSyncMessage(*again) == once);

  MerkleSearchTree tree;
  for (int i = 0; i < 40; ++i) {
    const std::string name(1, static_cast<char>('a' + i % 26));
    if (i % 5 == 0) {
      tree.remove(name + std::to_string(i), MstEntry{static_cast<uint64_t>(i), "t"});
    } else {
      tree.put(name + std::to_string(i), MstEntry{static_cast<uint64_t>(i), "t"});
    }
  }
  MstApplyResult r = tree.applyMessage(*m, nullptr);
  if (r.reply) {
    MstPeerState state;
    tree.receiveMessage(state, *m, std::move(*r.reply));
    if (state.pendingReply) {
      const Bytes reply = encodeMstSyncMessage(*state.pendingReply);
      crdtMstCheck(decodeMstSyncMessage(reply.data(), reply.size()).has_value());
    }
  }
  crdtMstCheck(tree.checkInvariantsForTest().empty());
  return 0;
}

}  // namespace
}  // namespace zorva::crdt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zorva::crdt::crdtMstFuzzOne(data, size);
}
