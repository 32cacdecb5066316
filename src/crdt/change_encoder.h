// Encoding of a committed transaction's ops as one change chunk. The bytes
// are fixed by the ops: the chunk's hash is the change's name on every peer.
#ifndef ZP_CRDT_CHANGE_ENCODER_H
#define ZP_CRDT_CHANGE_ENCODER_H

#include <cstdint>
#include <vector>

#include "crdt/dense_map.h"
#include "crdt/types.h"

namespace zorva::crdt {

class IndexedCache;

// One op of a transaction: the object it applies to and the op, both with
// document actor numbers. The op's ref is written as its pred.
struct PendingOp {
  ObjId obj;
  Op op;
};

class ChangeBuilder {
 public:
  // Every actor number the ops mention, and ownActor, must be present in
  // actors, which must outlive the builder.
  ChangeBuilder(uint64_t ownActor, uint64_t seq, uint64_t startOp, int64_t time,
                std::vector<PendingOp> ops, std::vector<ChangeHash> deps, const IndexedCache& actors,
                bool explicitCounters);

  // The change-local number of a document actor number the ops mention.
  uint64_t localActor(uint64_t documentActor) const;

  ActorId actor;
  uint64_t seq;
  uint64_t startOp;
  int64_t time;
  // Sorted byte-wise; entry i is change-local actor i + 1.
  std::vector<ActorId> otherActors;
  DenseMap<ActorId, uint64_t> actorIndex;
  std::vector<PendingOp> ops;
  std::vector<ChangeHash> deps;
  const IndexedCache& actors;
  uint32_t columnCount = 0;
  bool explicitCounters;

 private:
  void collectActors();

  uint64_t ownActor_;
  DenseMap<uint64_t, uint64_t> localByDocument_;
};

// The change chunk of the builder's ops, hashed once; the builder's deps are
// moved into the result. Cannot fail.
Change encodeChange(ChangeBuilder&& builder);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_CHANGE_ENCODER_H
