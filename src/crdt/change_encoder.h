// Encoding of a committed transaction's ops as one change chunk. The bytes
// are fixed by the ops: the chunk's hash is the change's name on every peer.
#ifndef ZP_CRDT_CHANGE_ENCODER_H
#define ZP_CRDT_CHANGE_ENCODER_H

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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
  // The change-local number of actor bytes: 0 for the own actor, i + 1 for
  // otherActors[i]; nothing for bytes the change does not mention.
  std::optional<uint64_t> localActorOf(const ActorId& bytes) const;

  ActorId actor;
  uint64_t seq;
  uint64_t startOp;
  int64_t time;
  // Sorted byte-wise; entry i is change-local actor i + 1, the own actor is
  // 0. Being sorted, the list is its own index (see localActorOf).
  std::vector<ActorId> otherActors;
  std::vector<PendingOp> ops;
  std::vector<ChangeHash> deps;
  const IndexedCache& actors;
  uint32_t columnCount = 0;
  bool explicitCounters;

 private:
  void collectActors();

  uint64_t ownActor_;
  // (document actor number, change-local number), sorted by the first.
  std::vector<std::pair<uint64_t, uint64_t>> localByDocument_;
};

// The change chunk of the builder's ops, hashed once; the builder's deps are
// moved into the result. Cannot fail.
Change encodeChange(ChangeBuilder&& builder);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_CHANGE_ENCODER_H
