/*
 * Applies local edits to a document as they are made and turns them into one change at commit. An
 * edit checks its object, resolves the map key or visible index to an op key, and passes the op to
 * keep, which applies it and queues it in pending_. Default ids count on from startOp_ by the
 * length of that queue. commit encodes and records the queued ops, while discard has the document
 * rebuilt from its history; either one sets finished_, after which edits are refused.
 */
#include "crdt/transaction.h"

#include <algorithm>
#include <utility>

#include "crdt/document.h"
#include "xpal/xpal.h"

namespace zorva::crdt {

namespace {

OpAction txActionOf(const Transaction::NewValue& value) {
  if (const auto* scalar = std::get_if<ScalarValue>(&value)) {
    // Peers read a new counter's start as its value; keep the local copy
    // the same so that every replica holds one value.
    if (const auto* c = std::get_if<CounterValue>(scalar)) return SetAction{CounterValue{c->start, c->start}};
    return SetAction{*scalar};
  }
  return MakeAction{std::get<ObjType>(value)};
}

}  // namespace

// The numbering is fixed here: with a document maxOp of 9, startOp_ is 10 and ops get 10, 11, 12
// by default. lastOp_ starts from the document's txCounter, so typing can go on from an earlier
// transaction's run.
Transaction::Transaction(Document& doc)
    : doc_(doc),
      actorIndex_(doc.actorIndex()),
      seq_(doc.ownSeq() + 1),
      startOp_(doc.maxOp() + 1),
      lastOp_(doc.txCounter()),
      deps_(doc.sortedHeads()) {
  // Most transactions write a handful of ops: one allocation, not a growth
  // step per op.
  pending_.reserve(4);
}

Transaction::~Transaction() { discard(); }

void Transaction::discard() {
  if (finished_) return;
  finished_ = true;
  // With no op applied the document is unchanged, and the rebuild can be skipped.
  if (pending_.empty()) return;
  pending_.clear();
  doc_.rebuildObjectsFromHistory();
}

// The kind of key decides which object is required, and a missing object counts as the wrong kind.
// After kCrdtOk callers dereference the object and its state without further tests.
int Transaction::checkObject(const ObjId& obj, const Prop& key) const {
  if (finished_) return kCrdtFinished;
  const DocObject* o = doc_.object(obj);
  if (std::holds_alternative<std::string>(key)) {
    if (o == nullptr || !std::holds_alternative<MapObject>(o->state)) return kCrdtNotMap;
  } else if (o == nullptr || !std::holds_alternative<ListObject>(o->state)) {
    return kCrdtNotList;
  }
  return kCrdtOk;
}

void Transaction::keep(const ObjId& obj, Op op, OpId* outId) {
  if (outId != nullptr) *outId = op.id;
  lastOp_ = op.id.counter;
  // pending_ does not hold this op yet, so its size is the op's place. The flag tells the builder
  // that ids do not simply count up from startOp_.
  if (op.id.counter != startOp_ + pending_.size()) explicitCounters_ = true;
  // Local ops take the same placement rules as a peer's, so every replica
  // stores them alike.
  doc_.applyOp(obj, op, nullptr);
  pending_.push_back(PendingOp{obj, std::move(op)});
}

int Transaction::putOrDelete(const ObjId& obj, const Prop& key, OpAction action, OpId* outId) {
  if (const int rc = checkObject(obj, key); rc != kCrdtOk) return rc;
  const bool isDelete = std::holds_alternative<DeleteAction>(action);
  Op op;
  // A failed call uses up no id, because nextId depends only on what keep has queued.
  op.id = nextId();
  op.action = std::move(action);
  if (const auto* k = std::get_if<std::string>(&key)) {
    if (k->empty()) return kCrdtEmptyKey;
    const auto& map = std::get<MapObject>(doc_.object(obj)->state);
    if (isDelete && !map.values.contains(*k)) return kCrdtOk;
    op.key = *k;
  } else {
    const OpTree& tree = std::get<ListObject>(doc_.object(obj)->state).tree;
    const TreePosition p = tree.findVisible(std::get<uint64_t>(key));
    if (!p.found) return kCrdtOutOfRange;
    const Op& e = tree.at(p.opIndex);
    // An inserting run holds several elements: at id counter 5 and offset 2 the element is 7. An
    // op that is not an insert names its element through its key.
    op.key = e.insert ? OpId{e.id.counter + p.offset, e.id.actor} : e.elemId();
  }
  keep(obj, std::move(op), outId);
  return kCrdtOk;
}

int Transaction::put(const ObjId& obj, const Prop& key, const NewValue& value, OpId* outId) {
  return putOrDelete(obj, key, txActionOf(value), outId);
}

int Transaction::remove(const ObjId& obj, const Prop& key) {
  return putOrDelete(obj, key, DeleteAction{}, nullptr);
}

int Transaction::increment(const ObjId& obj, const Prop& key, int64_t delta, OpId* outId) {
  if (const int rc = checkObject(obj, key); rc != kCrdtOk) return rc;
  const Op* target = nullptr;
  Op op;
  op.id = nextId();
  op.action = IncrementAction{delta};
  if (const auto* k = std::get_if<std::string>(&key)) {
    if (k->empty()) return kCrdtEmptyKey;
    target = std::get<MapObject>(doc_.object(obj)->state).values.find(*k);
    op.key = *k;
  } else {
    const OpTree& tree = std::get<ListObject>(doc_.object(obj)->state).tree;
    const TreePosition p = tree.findVisible(std::get<uint64_t>(key));
    if (!p.found) return kCrdtOutOfRange;
    target = &tree.at(p.opIndex);
    op.key = target->insert ? OpId{target->id.counter + p.offset, target->id.actor}
                            : target->elemId();
  }
  // A missing key, a text run and a nested object all leave set null, and so fail like a value
  // that is not a counter.
  const auto* set = target ? std::get_if<SetAction>(&target->action) : nullptr;
  if (set == nullptr || !std::holds_alternative<CounterValue>(set->value)) return kCrdtNoObject;
  op.ref = target->id;
  keep(obj, std::move(op), outId);
  return kCrdtOk;
}

int Transaction::insert(const ObjId& obj, uint64_t index, const NewValue& value, OpId* outId) {
  if (const int rc = checkObject(obj, Prop{index}); rc != kCrdtOk) return rc;
  const OpTree& tree = std::get<ListObject>(doc_.object(obj)->state).tree;
  ElemId ref = kListHead;
  // The new element is keyed to its left neighbour: index 3 looks up visible element 2, and index
  // 0 keeps the list head.
  if (index > 0) {
    const TreePosition p = tree.findVisible(index - 1);
    if (!p.found) return kCrdtOutOfRange;
    const Op& e = tree.at(p.opIndex);
    ref = e.insert ? OpId{e.id.counter + p.offset, e.id.actor} : e.elemId();
  } else if (index > tree.visible()) {
    return kCrdtOutOfRange;
  }
  OpId id = nextId();
  const auto* scalar = std::get_if<ScalarValue>(&value);
  // With startOp_ 10, nothing pending and lastOp_ 6, a character typed right after element 6 can
  // take id 7 instead of 10. If lastOp_ + 1 is already the default id, there is nothing to change.
  if (scalar != nullptr && std::holds_alternative<CharValue>(*scalar) && lastOp_ + 1 != id.counter &&
      lastOp_ >= tree.maxCounter && ref == OpId{lastOp_, actorIndex_}) {
    // Continue the actor's last typed run when the new character still
    // lands right after it.
    const OpId candidate{lastOp_ + 1, actorIndex_};
    bool followerBefore = true;
    const TreePosition f = tree.findVisible(index);
    if (f.found) {
      const Op& e = tree.at(f.opIndex);
      const OpId follower = e.insert ? OpId{e.id.counter + f.offset, e.id.actor} : e.id;
      followerBefore = doc_.opIdLess(follower, candidate);
    }
    if (followerBefore) id = candidate;
  }
  Op op;
  op.id = id;
  op.action = txActionOf(value);
  op.key = ref;
  op.insert = true;
  keep(obj, std::move(op), outId);
  return kCrdtOk;
}

std::optional<ChangeHash> Transaction::commit() {
  if (finished_ || pending_.empty()) return std::nullopt;
  const uint64_t count = pending_.size();
  // Each op uses up one place even if it took a lower id, so three ops from 10 give 12. The count
  // is read before pending_ is moved away.
  const uint64_t maxOp = startOp_ + count - 1;
  const int64_t time = xpal_time_ms();
  ChangeBuilder builder(actorIndex_, seq_, startOp_, time, std::move(pending_), std::move(deps_),
                        doc_.actors(), explicitCounters_);
  pending_.clear();
  Change change = encodeChange(std::move(builder));
  const ChangeHash hash = change.hash();
  doc_.recordChange(std::move(change), maxOp, false, true);
  // A later transaction builds on these: its seq_ is one higher, and its lastOp_ can continue this
  // run.
  doc_.ownSeq_ = seq_;
  doc_.txCounter_ = lastOp_;
  doc_.releaseUnusedActors();
  // From here discard, and so the destructor, returns at once and leaves the recorded change in
  // place.
  finished_ = true;
  return hash;
}

}  // namespace zorva::crdt
