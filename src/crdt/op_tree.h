// The ops of one list object in document order: a B-tree (nodes of 15 to 31
// ops, the root excepted) in which every node knows its op count, its
// visible count and the set of op ids in its subtree, so that positions,
// visible indices and ids are found in logarithmic time. Consecutive
// characters typed by one actor are kept as one TextRun op.
#ifndef ZP_CRDT_OP_TREE_H
#define ZP_CRDT_OP_TREE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crdt/dense_map.h"
#include "crdt/types.h"

namespace zorva::crdt {

class IndexedCache;
struct ByteCursor;

struct OpIdHash {
  size_t operator()(const OpId& id) const;
};
using OpIdSet = DenseSet<OpId, OpIdHash>;

struct OpTreeNode {
  std::vector<std::unique_ptr<OpTreeNode>> childNodes;  // empty in a leaf
  std::vector<Op> ops;
  OpIdSet ids;
  uint64_t length = 0;   // op records in the subtree
  uint64_t visible = 0;  // visible positions in the subtree
};

struct TreePosition {
  bool found = false;
  uint64_t opIndex = 0;       // op records before the target
  uint64_t visibleIndex = 0;  // visible positions before the target
  uint64_t offset = 0;        // character inside a TextRun, else 0
};

class OpTree {
 public:
  static constexpr size_t kMaxOps = 31;
  static constexpr size_t kMinOps = 15;

  // actors may be null (no reference counting); it must outlive the tree.
  explicit OpTree(IndexedCache* actors = nullptr);
  ~OpTree();
  OpTree(OpTree&&) noexcept;
  OpTree& operator=(OpTree&&) = delete;
  OpTree(const OpTree&) = delete;
  OpTree& operator=(const OpTree&) = delete;

  // Inserts op before position pos (0..length()). splitOffset q > 0 splits
  // the TextRun at pos after its first q characters and puts op between the
  // halves. With q = 0 a Char may merge into the run just before pos.
  void insert(uint64_t pos, uint64_t splitOffset, Op op);
  // pos < length().
  Op removeAt(uint64_t pos);
  // Replaces the op at pos < length() and returns the old one.
  Op replaceAt(uint64_t pos, Op op);
  // Splits the TextRun at pos after q characters (1 <= q < width).
  void splitRun(uint64_t pos, uint64_t q);
  const Op& at(uint64_t pos) const;

  // The op whose id, element (a non-insert op's key) or run holds id.
  TreePosition find(const OpId& id) const;
  // The op holding visible position v < visible(): its opIndex and offset.
  TreePosition findVisible(uint64_t v) const;

  // Visits ops from position pos on, in order, until fn returns false.
  void forEachFrom(uint64_t pos, const std::function<bool(const Op&)>& fn) const;
  std::vector<Op> collect(bool includeDeletes) const;

  void movePendingDeletes();
  void processPendingRemovals();

  // Snapshot hooks; the element form belongs to the snapshot codec. The
  // writer puts the op count, then each op (Delete ops only when asked).
  void writeSnapshot(std::vector<uint8_t>& out, bool includeDeletes,
                     const std::function<void(const Op&, std::vector<uint8_t>&)>& writeOp) const;
  // Appends the ops read to the end of the tree, Delete ops included, and
  // moves those to pendingRemovals for the owner's next purge. False when an
  // op cannot be read or its key is not an element id; the tree keeps what
  // it read before.
  bool readSnapshot(ByteCursor& in, const std::function<std::optional<Op>(ByteCursor&)>& readOp);
  // Points the tree at another actor table holding the same references; used
  // when a document takes over objects loaded elsewhere.
  void rebindActors(IndexedCache* actors) { actors_ = actors; }

  uint64_t length() const { return root_ ? root_->length : 0; }
  uint64_t visible() const { return root_ ? root_->visible : 0; }

  // Recomputes every node's fill, length, visible count and ids from
  // scratch; false with the first fault in why.
  bool checkInvariantsForTest(std::string* why = nullptr) const;
  size_t depthForTest() const;
  const OpTreeNode* rootForTest() const { return root_.get(); }

  std::vector<OpId> pendingDeletes;
  std::vector<OpId> pendingRemovals;
  OpIdSet children;  // Make ops stored in the tree
  uint64_t maxRemovedCounter = 0;
  // The largest op counter ever stored in the tree (removals keep it).
  uint64_t maxCounter = 0;

 private:
  void acquireActors(const Op& op);
  void releaseActors(const Op& op);
  void insertPlain(uint64_t pos, Op op);
  void noteCounter(const Op& op);
  bool tryMerge(uint64_t pos, const Op& op);

  IndexedCache* actors_;
  std::unique_ptr<OpTreeNode> root_;
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_OP_TREE_H
