/*
 * Keeps the ops of a list in a B-tree where a node also stores the op count, visible width and id
 * set of its whole subtree. Lookups by position, visible index or id use those totals to skip
 * whole children, and each change must update them on every node along its path. Inserts split
 * full nodes on the way down and removals refill thin ones, so neither has to walk back up to
 * repair the shape. Public methods pair these tree edits with actor references, the set of Make
 * ops and the largest counter seen; the private insertPlain leaves references and that set to its
 * callers. Snapshots are written in order and, into an empty tree, loaded by a bottom-up build.
 */
#include "crdt/op_tree.h"

#include <cassert>
#include <utility>

#include "crdt/columns.h"
#include "crdt/indexed_cache.h"

namespace zorva::crdt {

namespace {

// Folds the high half of the 128-bit product onto the low half, so that upper bits of x also
// affect the lower bits of the result. Zero maps to zero.
uint64_t opTreeMix(uint64_t x) {
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * 0x9DDFEA08EB382D69ull;
  return static_cast<uint64_t>(p >> 64) ^ static_cast<uint64_t>(p);
}

// Calls fn with the ids under which op must be found. A run with id counter 10 and text "abc"
// gives 10, 11 and 12 of its actor. An op that is not an insert also gives the element in its key,
// so a search for that element ends at the op. Add, subtract and the duplicate test on loading all
// rely on this one list.
template <class Fn>
void opTreeContributions(const Op& op, Fn&& fn) {
  fn(op.id);
  if (const auto* run = std::get_if<TextRunAction>(&op.action)) {
    for (uint64_t i = 1; i < run->text.size(); ++i) fn(OpId{op.id.counter + i, op.id.actor});
  }
  if (!op.insert) {
    if (const auto* elem = std::get_if<ElemId>(&op.key)) fn(*elem);
  }
}

uint64_t opTreeVisibleWidth(const Op& op) { return op.visible() ? op.width() : 0; }

// Leaves length alone: callers adjust it themselves, since some have already counted the op.
void opTreeAdd(OpTreeNode& n, const Op& op) {
  opTreeContributions(op, [&](const OpId& id) { n.ids.insert(id); });
  n.visible += opTreeVisibleWidth(op);
}

// op must have been counted in n. The set holds an id once however often it was inserted, so this
// is right only while no two ops in the subtree contribute the same id.
void opTreeSubtract(OpTreeNode& n, const Op& op) {
  opTreeContributions(op, [&](const OpId& id) { n.ids.erase(id); });
  n.visible -= opTreeVisibleWidth(op);
}

void opTreeAbsorb(OpTreeNode& n, const OpTreeNode& child) {
  for (const OpId& id : child.ids) n.ids.insert(id);
  n.visible += child.visible;
  n.length += child.length;
}

void opTreeShed(OpTreeNode& n, const OpTreeNode& child) {
  for (const OpId& id : child.ids) n.ids.erase(id);
  n.visible -= child.visible;
  n.length -= child.length;
}

// Rebuilds the totals from the node's own ops and its children's stored totals, so the children
// must already be correct. Length starts at the node's own ops because opTreeAdd does not count
// them.
void opTreeRecompute(OpTreeNode& n) {
  n.ids.clear();
  n.visible = 0;
  n.length = n.ops.size();
  for (const auto& c : n.childNodes) opTreeAbsorb(n, *c);
  for (const Op& op : n.ops) opTreeAdd(n, op);
}

bool opTreeIsLeaf(const OpTreeNode& n) { return n.childNodes.empty(); }

// Splits the full child i of n around its median.
void opTreeSplitChild(OpTreeNode& n, size_t i) {
  // With 31 ops, 0 to 14 stay, 15 moves up into n and 16 to 30 go right, leaving two nodes at the
  // minimum of 15. An inner child's 32 children divide 16 and 16. The totals of n do not change,
  // as its subtree still holds the same ops. n itself must have room for one more op.
  OpTreeNode& child = *n.childNodes[i];
  assert(child.ops.size() == OpTree::kMaxOps);
  auto right = std::make_unique<OpTreeNode>();
  right->ops.reserve(OpTree::kMinOps);
  for (size_t k = 16; k < child.ops.size(); ++k) right->ops.push_back(std::move(child.ops[k]));
  if (!opTreeIsLeaf(child)) {
    right->childNodes.reserve(16);
    for (size_t k = 16; k < child.childNodes.size(); ++k) {
      right->childNodes.push_back(std::move(child.childNodes[k]));
    }
    child.childNodes.resize(16);
  }
  Op median = std::move(child.ops[15]);
  child.ops.resize(15);
  // Both halves are recomputed only after the median has left, so neither counts it.
  opTreeRecompute(*right);
  opTreeRecompute(child);
  n.childNodes.insert(n.childNodes.begin() + static_cast<ptrdiff_t>(i) + 1, std::move(right));
  n.ops.insert(n.ops.begin() + static_cast<ptrdiff_t>(i), std::move(median));
}

// Appends separator i and child i + 1 to child i.
void opTreeMergeChildren(OpTreeNode& n, size_t i) {
  // Callers merge only when both children hold 15 ops, so with the separator the result is 31,
  // exactly a full node. n loses one op, which can leave a root with none; removeAt deals with
  // that.
  OpTreeNode& left = *n.childNodes[i];
  std::unique_ptr<OpTreeNode> right = std::move(n.childNodes[i + 1]);
  Op sep = std::move(n.ops[i]);
  // Counted before the move below empties sep.
  opTreeAdd(left, sep);
  left.length += 1;
  left.ops.push_back(std::move(sep));
  opTreeAbsorb(left, *right);
  for (Op& op : right->ops) left.ops.push_back(std::move(op));
  for (auto& c : right->childNodes) left.childNodes.push_back(std::move(c));
  n.ops.erase(n.ops.begin() + static_cast<ptrdiff_t>(i));
  n.childNodes.erase(n.childNodes.begin() + static_cast<ptrdiff_t>(i) + 1);
}

// Gives child b at least kMinOps + 1 ops; returns the index it has then.
size_t opTreeFill(OpTreeNode& n, size_t b) {
  // Ops only move between n and its children here, so the totals of n stay as they are. The spare
  // op lets a removal inside the child take one away without dropping below the minimum.
  OpTreeNode& c = *n.childNodes[b];
  if (c.ops.size() > OpTree::kMinOps) return b;
  // Rotation through the parent: the separator goes down to the front of c and the left
  // neighbour's last op replaces it. With 16 and 15 ops the two end at 15 and 16, and document
  // order is kept.
  if (b > 0 && n.childNodes[b - 1]->ops.size() > OpTree::kMinOps) {
    OpTreeNode& l = *n.childNodes[b - 1];
    Op sep = std::move(n.ops[b - 1]);
    opTreeAdd(c, sep);
    c.length += 1;
    c.ops.insert(c.ops.begin(), std::move(sep));
    Op last = std::move(l.ops.back());
    l.ops.pop_back();
    opTreeSubtract(l, last);
    l.length -= 1;
    n.ops[b - 1] = std::move(last);
    // The neighbour's last subtree follows its op across, so both nodes keep one child more than
    // they have ops. Its totals move with it.
    if (!opTreeIsLeaf(l)) {
      std::unique_ptr<OpTreeNode> moved = std::move(l.childNodes.back());
      l.childNodes.pop_back();
      opTreeShed(l, *moved);
      opTreeAbsorb(c, *moved);
      c.childNodes.insert(c.childNodes.begin(), std::move(moved));
    }
    return b;
  }
  // The mirror case: the separator joins the end of c and the right neighbour's first op takes its
  // place.
  if (b + 1 < n.childNodes.size() && n.childNodes[b + 1]->ops.size() > OpTree::kMinOps) {
    OpTreeNode& r = *n.childNodes[b + 1];
    Op sep = std::move(n.ops[b]);
    opTreeAdd(c, sep);
    c.length += 1;
    c.ops.push_back(std::move(sep));
    Op first = std::move(r.ops.front());
    r.ops.erase(r.ops.begin());
    opTreeSubtract(r, first);
    r.length -= 1;
    n.ops[b] = std::move(first);
    if (!opTreeIsLeaf(r)) {
      std::unique_ptr<OpTreeNode> moved = std::move(r.childNodes.front());
      r.childNodes.erase(r.childNodes.begin());
      opTreeShed(r, *moved);
      opTreeAbsorb(c, *moved);
      c.childNodes.push_back(std::move(moved));
    }
    return b;
  }
  // Neither neighbour can spare an op, so c is joined with one of them. Joining with the left one
  // moves c's ops into child b - 1, hence the changed index.
  if (b > 0) {
    opTreeMergeChildren(n, b - 1);
    return b - 1;
  }
  opTreeMergeChildren(n, b);
  return b;
}

// Removes and returns the op at pos of this subtree, pos < n.length. Unless n is the root, it must
// hold more than kMinOps ops on entry; the branches below ensure this for the child they descend
// into.
Op opTreeRemoveFrom(OpTreeNode& n, uint64_t pos) {
  if (opTreeIsLeaf(n)) {
    Op op = std::move(n.ops[pos]);
    n.ops.erase(n.ops.begin() + static_cast<ptrdiff_t>(pos));
    opTreeSubtract(n, op);
    n.length -= 1;
    return op;
  }
  // s is the position where child i starts. With children of length 15 and 16, position 15 is
  // separator 0 and position 16 is the first op of child 1.
  uint64_t s = 0;
  size_t i = 0;
  for (;; ++i) {
    const uint64_t len = n.childNodes[i]->length;
    if (pos < s + len) break;
    if (pos == s + len) {
      // The separator i itself.
      Op removed;
      if (n.childNodes[i]->ops.size() > OpTree::kMinOps) {
        OpTreeNode& c = *n.childNodes[i];
        // An inner op cannot simply be erased, since it divides two children. Its predecessor, the
        // last op of the left subtree, takes its place; the successor from the right subtree
        // serves in the next branch.
        Op pred = opTreeRemoveFrom(c, c.length - 1);
        removed = std::exchange(n.ops[i], std::move(pred));
      } else if (n.childNodes[i + 1]->ops.size() > OpTree::kMinOps) {
        Op succ = opTreeRemoveFrom(*n.childNodes[i + 1], 0);
        removed = std::exchange(n.ops[i], std::move(succ));
      } else {
        // Both sides are at the minimum, so they merge around the separator, which then sits at
        // position len of the merged child and is removed from there.
        opTreeMergeChildren(n, i);
        removed = opTreeRemoveFrom(*n.childNodes[i], len);
      }
      // Only the removed op leaves the subtree of n. A predecessor or successor moved up was
      // counted here before and still is.
      opTreeSubtract(n, removed);
      n.length -= 1;
      return removed;
    }
    s += len + 1;
  }
  // pos lies inside child i; refill it first, then find it again (a
  // rotation or merge moves the child's start but keeps pos inside it).
  opTreeFill(n, i);
  // Example: leaves of 16 and 15 ops and pos 17, the first op of child 1. The refill takes an op
  // from child 0, so child 1 now starts at 16 and the same op is its second.
  s = 0;
  i = 0;
  while (pos >= s + n.childNodes[i]->length) {
    s += n.childNodes[i]->length + 1;
    ++i;
  }
  Op removed = opTreeRemoveFrom(*n.childNodes[i], pos - s);
  opTreeSubtract(n, removed);
  n.length -= 1;
  return removed;
}

// Tells whether op answers to t, using the same three sources as opTreeContributions. For a run
// with counter 10 and text "abc", counter 12 matches at offset 2. The counter comparison comes
// before the subtraction, which would otherwise wrap for smaller counters.
bool opTreeMatches(const Op& op, const OpId& t, uint64_t* offset) {
  *offset = 0;
  if (op.id == t) return true;
  if (const auto* run = std::get_if<TextRunAction>(&op.action)) {
    if (op.id.actor == t.actor && t.counter > op.id.counter &&
        t.counter - op.id.counter < run->text.size()) {
      *offset = t.counter - op.id.counter;
      return true;
    }
  }
  if (!op.insert) {
    if (const auto* elem = std::get_if<ElemId>(&op.key)) return *elem == t;
  }
  return false;
}

// Walks the subtree in order, adding up in p what lies before the target. Children whose id set
// lacks t are skipped by their totals, so only the path to t is opened. On false, p holds partial
// sums and must be discarded.
bool opTreeFind(const OpTreeNode& n, const OpId& t, TreePosition& p) {
  const bool leaf = opTreeIsLeaf(n);
  for (size_t i = 0; i <= n.ops.size(); ++i) {
    if (!leaf) {
      const OpTreeNode& c = *n.childNodes[i];
      if (c.ids.contains(t)) {
        if (opTreeFind(c, t, p)) return true;
      } else {
        p.opIndex += c.length;
        p.visibleIndex += c.visible;
      }
    }
    if (i == n.ops.size()) break;
    const Op& op = n.ops[i];
    if (opTreeMatches(op, t, &p.offset)) {
      p.found = true;
      // An op that is not visible has no visible positions, so the offset counts only for a
      // visible one.
      if (op.visible()) p.visibleIndex += p.offset;
      return true;
    }
    p.opIndex += 1;
    p.visibleIndex += opTreeVisibleWidth(op);
  }
  return false;
}

// Walks down to position pos, calling visit(node) on every node on the way
// and returning the last node and the op's index in it.
template <class Visit>
std::pair<OpTreeNode*, size_t> opTreeDescend(OpTreeNode* n, uint64_t pos, Visit&& visit) {
  for (;;) {
    // Visited before the position is examined, so the node that holds the op is included. Callers
    // use this to update totals along the path; pos must be below the length of n.
    visit(*n);
    if (opTreeIsLeaf(*n)) return {n, static_cast<size_t>(pos)};
    uint64_t s = 0;
    size_t i = 0;
    for (;; ++i) {
      const uint64_t len = n->childNodes[i]->length;
      if (pos < s + len) break;
      if (pos == s + len) return {n, i};
      s += len + 1;
    }
    pos -= s;
    n = n->childNodes[i].get();
  }
}

// Children are checked before their totals are absorbed, so the sums for n rest on verified parts.
// leafDepth is 0 until the first leaf sets it, which is why the root must start at depth 1.
bool opTreeCheck(const OpTreeNode& n, bool isRoot, size_t depth, size_t* leafDepth,
                 std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (n.ops.size() > OpTree::kMaxOps) return fail("node over full");
  if (!isRoot && n.ops.size() < OpTree::kMinOps) return fail("node under filled");
  if (n.ops.empty()) return fail("empty node");
  OpTreeNode fresh;
  fresh.length = n.ops.size();
  if (!opTreeIsLeaf(n)) {
    if (n.childNodes.size() != n.ops.size() + 1) return fail("child count");
    for (const auto& c : n.childNodes) {
      if (!opTreeCheck(*c, false, depth + 1, leafDepth, why)) return false;
      opTreeAbsorb(fresh, *c);
    }
  } else if (*leafDepth == 0) {
    *leafDepth = depth;
  } else if (*leafDepth != depth) {
    return fail("leaves at different depths");
  }
  for (const Op& op : n.ops) opTreeAdd(fresh, op);
  if (fresh.length != n.length) return fail("length");
  if (fresh.visible != n.visible) return fail("visible");
  // Equal sizes plus the containment test below make the two sets equal; either test alone would
  // miss extra or absent ids.
  if (fresh.ids.size() != n.ids.size()) return fail("id count");
  for (const OpId& id : fresh.ids) {
    if (!n.ids.contains(id)) return fail("id set");
  }
  return true;
}

// skip is shared by the whole walk and counts the ops still to pass over. A subtree no longer than
// skip is passed in one step, and once skip is 0 fn sees the ops. False means fn asked to stop and
// ends the walk at all levels.
bool opTreeVisit(const OpTreeNode& n, uint64_t& skip, const std::function<bool(const Op&)>& fn) {
  if (skip >= n.length) {
    skip -= n.length;
    return true;
  }
  const bool leaf = opTreeIsLeaf(n);
  for (size_t i = 0; i <= n.ops.size(); ++i) {
    if (!leaf && !opTreeVisit(*n.childNodes[i], skip, fn)) return false;
    if (i == n.ops.size()) break;
    if (skip > 0) {
      --skip;
    } else if (!fn(n.ops[i])) {
      return false;
    }
  }
  return true;
}

// Tells whether r can become the next character of e. If e has counter 10 and text "abc", r must
// be a character insert without ref, by the same actor, with counter 13 and key 12. Only then can
// id and key of r be recovered from the run, which stores nothing but the text.
bool opTreeMergeable(const Op& e, const Op& r) {
  const auto* set = std::get_if<SetAction>(&r.action);
  if (set == nullptr || !std::holds_alternative<CharValue>(set->value)) return false;
  if (!r.insert || r.ref || r.id.actor != e.id.actor || !e.insert) return false;
  uint64_t n;
  if (const auto* run = std::get_if<TextRunAction>(&e.action)) {
    n = run->text.size();
  } else if (const auto* es = std::get_if<SetAction>(&e.action);
             es != nullptr && std::holds_alternative<CharValue>(es->value)) {
    n = 1;
  } else {
    return false;
  }
  // The new character must follow the run's last one, as in a typed run.
  const ElemId* key = std::get_if<ElemId>(&r.key);
  return r.id.counter == e.id.counter + n && key != nullptr &&
         *key == OpId{e.id.counter + n - 1, e.id.actor};
}

}  // namespace

size_t OpIdHash::operator()(const OpId& id) const {
  // The counter is mixed before the actor is added, so pairs with the same sum, such as (1, 2) and
  // (2, 1), do not meet by addition alone.
  return static_cast<size_t>(opTreeMix(opTreeMix(id.counter) + id.actor));
}

OpTree::OpTree(IndexedCache* actors) : actors_(actors) {}

// Taking root_ leaves the source without a tree, so its destructor releases no actors and the
// references pass over exactly once.
OpTree::OpTree(OpTree&& other) noexcept
    : pendingDeletes(std::move(other.pendingDeletes)),
      pendingRemovals(std::move(other.pendingRemovals)),
      children(std::move(other.children)),
      maxRemovedCounter(other.maxRemovedCounter),
      maxCounter(other.maxCounter),
      actors_(other.actors_),
      root_(std::move(other.root_)) {}

OpTree::~OpTree() {
  if (actors_ != nullptr && root_) forEachFrom(0, [this](const Op& op) {
      releaseActors(op);
      return true;
    });
}

// Takes a reference for the op's own actor and for the actors in its key and ref, unless the
// counter there is 0. releaseActors must apply the same conditions, or the counts drift apart.
void OpTree::acquireActors(const Op& op) {
  if (actors_ == nullptr) return;
  actors_->acquire(op.id.actor);
  if (const auto* e = std::get_if<ElemId>(&op.key); e != nullptr && e->counter != 0) {
    actors_->acquire(e->actor);
  }
  if (op.ref && op.ref->counter != 0) actors_->acquire(op.ref->actor);
}

void OpTree::releaseActors(const Op& op) {
  if (actors_ == nullptr) return;
  actors_->release(op.id.actor);
  if (const auto* e = std::get_if<ElemId>(&op.key); e != nullptr && e->counter != 0) {
    actors_->release(e->actor);
  }
  if (op.ref && op.ref->counter != 0) actors_->release(op.ref->actor);
}

const Op& OpTree::at(uint64_t pos) const {
  auto [node, index] = opTreeDescend(root_.get(), pos, [](OpTreeNode&) {});
  return node->ops[index];
}

void OpTree::noteCounter(const Op& op) {
  // The last counter the op covers: a run of width 3 starting at 10 reaches 12.
  const uint64_t last = op.id.counter + op.width() - 1;
  if (last > maxCounter) maxCounter = last;
}

// Places op without merging, taking actor references or recording Make ops; callers do that first.
// pos may equal length(), which appends.
void OpTree::insertPlain(uint64_t pos, Op op) {
  noteCounter(op);
  if (!root_) root_ = std::make_unique<OpTreeNode>();
  // A full root is split before the descent, the only way the tree grows taller. The new root
  // copies the totals first, because the split recomputes just the two halves.
  if (root_->ops.size() == kMaxOps) {
    auto top = std::make_unique<OpTreeNode>();
    top->length = root_->length;
    top->visible = root_->visible;
    top->ids = root_->ids;
    top->childNodes.push_back(std::move(root_));
    root_ = std::move(top);
    opTreeSplitChild(*root_, 0);
  }
  OpTreeNode* n = root_.get();
  for (;;) {
    // The op is counted on the way down, before it is moved into the leaf. A later split of a
    // child does not disturb this, as it leaves the totals of n alone.
    opTreeAdd(*n, op);
    n->length += 1;
    if (opTreeIsLeaf(*n)) {
      n->ops.insert(n->ops.begin() + static_cast<ptrdiff_t>(pos), std::move(op));
      return;
    }
    uint64_t s = 0;
    size_t i = 0;
    // A position equal to the end of child i goes into that child, not past the separator: with a
    // first child of length 15, position 15 appends to it and 16 starts the next.
    while (pos > s + n->childNodes[i]->length) {
      s += n->childNodes[i]->length + 1;
      ++i;
    }
    // Splitting a full child before entering it guarantees room for a median from the level below.
    if (n->childNodes[i]->ops.size() == kMaxOps) {
      opTreeSplitChild(*n, i);
      const uint64_t leftLen = n->childNodes[i]->length;
      // After the split the target may lie in the right half; position leftLen still means the end
      // of the left one.
      if (pos - s > leftLen) {
        s += leftLen + 1;
        ++i;
      }
    }
    pos -= s;
    n = n->childNodes[i].get();
  }
}

// Appends a character to the op just before pos. Nothing is changed until opTreeMergeable agrees.
// On success the path gains one id and one visible position, but length stays, as no op record is
// added.
bool OpTree::tryMerge(uint64_t pos, const Op& op) {
  if (pos == 0 || !root_) return false;
  if (!opTreeMergeable(at(pos - 1), op)) return false;
  const uint8_t ch = std::get<CharValue>(std::get<SetAction>(op.action).value).byte;
  auto [node, index] = opTreeDescend(root_.get(), pos - 1, [&](OpTreeNode& n) {
    n.ids.insert(op.id);
    n.visible += 1;
  });
  Op& e = node->ops[index];
  // The first merge turns a single character into a run, so that the text can grow.
  if (auto* set = std::get_if<SetAction>(&e.action)) {
    std::string text(1, static_cast<char>(std::get<CharValue>(set->value).byte));
    e.action = TextRunAction{std::move(text)};
  }
  std::get<TextRunAction>(e.action).text.push_back(static_cast<char>(ch));
  return true;
}

void OpTree::insert(uint64_t pos, uint64_t splitOffset, Op op) {
  // With run "abcd" at position 4 and splitOffset 2, "ab" stays at 4, the new op lands at 5 and
  // "cd" moves to 6.
  if (splitOffset > 0) {
    splitRun(pos, splitOffset);
    pos += 1;
  } else if (tryMerge(pos, op)) {
    // A merged character takes no actor references: its id and key name the run's own actor, which
    // the run already holds.
    noteCounter(op);
    return;
  }
  acquireActors(op);
  if (std::holds_alternative<MakeAction>(op.action)) children.insert(op.id);
  insertPlain(pos, std::move(op));
}

Op OpTree::removeAt(uint64_t pos) {
  Op op = opTreeRemoveFrom(*root_, pos);
  // The root runs out of ops either as a last leaf, which leaves the tree empty, or after its only
  // two children merged. In that case the merged child becomes the root and the tree loses a
  // level.
  if (root_->ops.empty()) {
    root_ = root_->childNodes.empty() ? nullptr : std::move(root_->childNodes[0]);
  }
  releaseActors(op);
  return op;
}

Op OpTree::replaceAt(uint64_t pos, Op op) {
  const Op& old = at(pos);
  noteCounter(op);
  // Acquired before the old op is released, so the count of an actor named by both never dips in
  // between.
  acquireActors(op);
  releaseActors(old);
  if (std::holds_alternative<MakeAction>(old.action)) children.erase(old.id);
  if (std::holds_alternative<MakeAction>(op.action)) children.insert(op.id);
  auto [node, index] = opTreeDescend(root_.get(), pos, [&](OpTreeNode& n) {
    // Subtract must come first. Old and new op can share an id, as when an update names the
    // element it replaces, and erasing afterwards would take that id out again. The old op stays
    // in place until the descent is over.
    opTreeSubtract(n, old);
    opTreeAdd(n, op);
  });
  return std::exchange(node->ops[index], std::move(op));
}

// Example: id counter 10, text "abcd", q 2. The head keeps id 10 and its key with "ab"; the tail
// gets id 12, key 11 and "cd", just what those characters had before they merged. A half of one
// character becomes a plain character op again.
void OpTree::splitRun(uint64_t pos, uint64_t q) {
  const Op& e = at(pos);
  const std::string& text = std::get<TextRunAction>(e.action).text;
  assert(q >= 1 && q < text.size());
  Op head = e;
  Op tail = e;
  tail.id = OpId{e.id.counter + q, e.id.actor};
  tail.key = ElemId{e.id.counter + q - 1, e.id.actor};
  if (q + 1 == text.size()) {
    tail.action = SetAction{CharValue{static_cast<uint8_t>(text[q])}};
  } else {
    tail.action = TextRunAction{text.substr(q)};
  }
  if (q == 1) {
    head.action = SetAction{CharValue{static_cast<uint8_t>(text[0])}};
  } else {
    head.action = TextRunAction{text.substr(0, q)};
  }
  // The head must replace the run before the tail goes in. The replacement erases the ids of the
  // whole run, and would take the tail's ids with it from nodes that hold both.
  replaceAt(pos, std::move(head));
  acquireActors(tail);
  insertPlain(pos + 1, std::move(tail));
}

TreePosition OpTree::find(const OpId& id) const {
  TreePosition p;
  if (!root_ || !root_->ids.contains(id)) return p;
  if (!opTreeFind(*root_, id, p)) return TreePosition{};
  return p;
}

TreePosition OpTree::findVisible(uint64_t v) const {
  TreePosition p;
  // Also covers an empty tree, where visible() is 0.
  if (v >= visible()) return p;
  const OpTreeNode* n = root_.get();
  for (;;) {
    const bool leaf = opTreeIsLeaf(*n);
    const OpTreeNode* next = nullptr;
    for (size_t i = 0; i <= n->ops.size(); ++i) {
      if (!leaf) {
        const OpTreeNode& c = *n->childNodes[i];
        if (v < c.visible) {
          next = &c;
          break;
        }
        v -= c.visible;
        p.opIndex += c.length;
        p.visibleIndex += c.visible;
      }
      if (i == n->ops.size()) break;
      // v is what remains after everything passed so far. With widths 3, 0 and 2, v = 3 becomes 0
      // after the first op, skips the second since 0 < 0 fails, and ends at the third with offset
      // 0 and opIndex 2.
      const uint64_t w = opTreeVisibleWidth(n->ops[i]);
      if (v < w) {
        p.found = true;
        p.offset = v;
        p.visibleIndex += v;
        return p;
      }
      v -= w;
      p.opIndex += 1;
      p.visibleIndex += w;
    }
    if (next == nullptr) return TreePosition{};
    n = next;
  }
}

void OpTree::forEachFrom(uint64_t pos, const std::function<bool(const Op&)>& fn) const {
  if (!root_) return;
  opTreeVisit(*root_, pos, fn);
}

std::vector<Op> OpTree::collect(bool includeDeletes) const {
  std::vector<Op> out;
  out.reserve(length());
  forEachFrom(0, [&](const Op& op) {
    if (includeDeletes || op.visible()) out.push_back(op);
    return true;
  });
  return out;
}

// Appends behind removals already waiting, so those stay first.
void OpTree::movePendingDeletes() {
  pendingRemovals.insert(pendingRemovals.end(), pendingDeletes.begin(), pendingDeletes.end());
  pendingDeletes.clear();
}

void OpTree::processPendingRemovals() {
  // The list is taken out first and cleared, as a moved-from vector has no guaranteed content.
  std::vector<OpId> ids = std::move(pendingRemovals);
  pendingRemovals.clear();
  for (const OpId& id : ids) {
    // Looked up afresh for each id, because an earlier removal shifts the positions after it. An
    // id no longer in the tree is passed over but still raises maxRemovedCounter.
    const TreePosition p = find(id);
    if (p.found) removeAt(p.opIndex);
    if (id.counter > maxRemovedCounter) maxRemovedCounter = id.counter;
  }
}

void OpTree::writeSnapshot(std::vector<uint8_t>& out, bool includeDeletes,
                           const std::function<void(const Op&, std::vector<uint8_t>&)>& writeOp) const {
  if (!root_) {
    writeUleb128(out, 0);
    return;
  }
  // The count precedes the ops in the output, so a first pass finds it. Both passes must use the
  // same condition, or the count would not match what follows.
  uint64_t count = 0;
  forEachFrom(0, [&](const Op& op) {
    count += (includeDeletes || op.visible()) ? 1 : 0;
    return true;
  });
  writeUleb128(out, count);
  forEachFrom(0, [&](const Op& op) {
    if (includeDeletes || op.visible()) writeOp(op, out);
    return true;
  });
}

namespace {

// The most ops a subtree of the given height holds; saturates.
uint64_t opTreeCapacity(size_t height) {
  // Height 0 is a leaf with 31 ops; height 1 gives 31 + 32 * 31 = 1023. The test before the
  // multiplication keeps the sum from overflowing.
  uint64_t m = OpTree::kMaxOps;
  for (size_t i = 0; i < height; ++i) {
    if (m > (UINT64_MAX - OpTree::kMaxOps) / (OpTree::kMaxOps + 1)) return UINT64_MAX;
    m = OpTree::kMaxOps + (OpTree::kMaxOps + 1) * m;
  }
  return m;
}

// A subtree of the given height over ops[first, first + count), every node
// filled evenly: non-root nodes get at least 16 children, so the minimum
// fill holds, and no child more than its height can take.
std::unique_ptr<OpTreeNode> opTreeBuild(std::vector<Op>& ops, size_t first, size_t count, size_t height,
                                        bool root) {
  auto n = std::make_unique<OpTreeNode>();
  n->length = count;
  size_t idCount = count;
  if (height == 0) {
    n->ops.reserve(count);
    for (size_t i = 0; i < count; ++i) n->ops.push_back(std::move(ops[first + i]));
  } else {
    const uint64_t childMax = opTreeCapacity(height - 1);
    // The fewest children that can take count ops, given that c children also use c - 1 ops as
    // separators. For a root with 100 ops at height 1: c = 132 / 32 = 4, leaving 97 ops for the
    // children, which get 25, 24, 24 and 24.
    size_t c = static_cast<size_t>((count + childMax + 1) / (childMax + 1));
    c = std::max<size_t>(c, root ? 2 : OpTree::kMinOps + 1);
    const size_t items = count - (c - 1);
    const size_t base = items / c;
    const size_t extra = items % c;
    n->childNodes.reserve(c);
    n->ops.reserve(c - 1);
    size_t at = first;
    for (size_t j = 0; j < c; ++j) {
      const size_t size = base + (j < extra ? 1 : 0);
      n->childNodes.push_back(opTreeBuild(ops, at, size, height - 1, false));
      at += size;
      // The op after child j becomes the separator, so at moves one further and the next child
      // starts behind it.
      if (j + 1 < c) n->ops.push_back(std::move(ops[at++]));
    }
    for (const auto& child : n->childNodes) idCount += child->ids.size();
  }
  n->ids.reserve(idCount);
  for (const auto& child : n->childNodes) {
    for (const OpId& id : child->ids) n->ids.insert(id);
    n->visible += child->visible;
  }
  for (const Op& op : n->ops) opTreeAdd(*n, op);
  return n;
}

}  // namespace

bool OpTree::readSnapshot(ByteCursor& in, const std::function<std::optional<Op>(ByteCursor&)>& readOp) {
  std::optional<uint64_t> count = readUleb128(in);
  if (!count) return false;
  // Read first, then build the tree in one pass: inserting one op after the
  // other would rebuild the id sets of every node it splits.
  std::vector<Op> ops;
  // Bounded by the bytes left, so that a large count alone cannot reserve much memory. It is only
  // a first size; the vector still grows if needed.
  ops.reserve(static_cast<size_t>(std::min<uint64_t>(*count, in.remaining() / 8)));
  bool ok = true;
  for (uint64_t i = 0; i < *count; ++i) {
    std::optional<Op> op = readOp(in);
    if (!op || !std::holds_alternative<ElemId>(op->key)) {
      // Stops reading but not the method: the ops read so far are still put into the tree.
      ok = false;
      break;
    }
    if (!op->visible()) pendingDeletes.push_back(op->id);
    noteCounter(*op);
    // Does in the vector what tryMerge does in the tree, and likewise skips the actor references
    // of a merged character.
    if (!ops.empty() && opTreeMergeable(ops.back(), *op)) {
      Op& e = ops.back();
      const uint8_t ch = std::get<CharValue>(std::get<SetAction>(op->action).value).byte;
      if (auto* set = std::get_if<SetAction>(&e.action)) {
        e.action = TextRunAction{std::string(1, static_cast<char>(std::get<CharValue>(set->value).byte))};
      }
      std::get<TextRunAction>(e.action).text.push_back(static_cast<char>(ch));
      continue;
    }
    acquireActors(*op);
    if (std::holds_alternative<MakeAction>(op->action)) children.insert(op->id);
    ops.push_back(std::move(*op));
  }
  if (!root_ && !ops.empty()) {
    // Each id belongs to one op of a list (an element's updates replace its
    // op). A snapshot naming one twice would load, but a node's id set keeps
    // no count: removing either op later would lose the other's id, and
    // the element it names could no longer be found.
    uint64_t contributions = 0;
    for (const Op& op : ops) opTreeContributions(op, [&](const OpId&) { ++contributions; });
    // The lowest height that fits, so that levels are not added without need.
    size_t height = 0;
    while (opTreeCapacity(height) < ops.size()) ++height;
    root_ = opTreeBuild(ops, 0, ops.size(), height, true);
    if (root_->ids.size() != contributions) ok = false;
  } else {
    // The tree already has ops, so the new ones are appended one by one. Their references and Make
    // ids were recorded while reading, which is why insertPlain is enough.
    for (Op& op : ops) insertPlain(length(), std::move(op));
  }
  movePendingDeletes();
  return ok;
}

bool OpTree::checkInvariantsForTest(std::string* why) const {
  if (!root_) return true;
  size_t leafDepth = 0;
  return opTreeCheck(*root_, true, 1, &leafDepth, why);
}

size_t OpTree::depthForTest() const {
  size_t d = 0;
  // Following the first child is enough, as the leaves lie at the same depth.
  for (const OpTreeNode* n = root_.get(); n != nullptr;
       n = n->childNodes.empty() ? nullptr : n->childNodes[0].get()) {
    ++d;
  }
  return d;
}

}  // namespace zorva::crdt
