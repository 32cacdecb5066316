/*
 * Keeps one replica's live objects together with the history of changes that produced them. A
 * change enters through applyChanges, which holds it back until its dependencies are known;
 * applyChangeChecked then builds its clock, expands its ops, checks them, records the change and
 * applies the ops to maps and lists. Conflicts are settled by the order of op ids, which does not
 * depend on arrival order. Actor names are interned in actors_ and counted, so each op or
 * tombstone stored in a map needs a matching acquire and release. scratchClock_ carries the clock
 * of the dependencies from step to step and must not be overwritten between them.
 */
#include "crdt/document.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crdt/columns.h"
#include "crdt/crdt_log.h"
#include "crdt/header.h"
#include "crdt/snapshot.h"

namespace zorva::crdt {

namespace {

bool docIsDelete(const Op& op) { return std::holds_alternative<DeleteAction>(op.action); }
bool docIsMake(const Op& op) { return std::holds_alternative<MakeAction>(op.action); }

const CounterValue* docCounterOf(const Op& op) {
  if (const auto* set = std::get_if<SetAction>(&op.action)) {
    return std::get_if<CounterValue>(&set->value);
  }
  return nullptr;
}

// Counters wrap in two's complement rather than overflow.
void docAddToCounter(Op& op, int64_t delta) {
  // Both std::get calls throw on anything but a counter, so callers test docCounterOf first.
  auto& counter = std::get<CounterValue>(std::get<SetAction>(op.action).value);
  counter.value = static_cast<int64_t>(static_cast<uint64_t>(counter.value) +
                                       static_cast<uint64_t>(delta));
}

// An inserted op still names its predecessor in its key. An op that replaced an element has that
// element as its key, so applyListOp saved the predecessor in ref.
ElemId docPredecessor(const Op& op) {
  if (op.insert) return std::get<ElemId>(op.key);
  return op.ref.value_or(kListHead);
}

Path docPathWith(Path path, PathElement last) {
  path.push_back(std::move(last));
  return path;
}

const Value kDocNullValue = ScalarValue{NullValue{}};

// Storage reused by every change applied on this thread; taken out while in
// use so that a nested apply (from an event callback) only costs its own
// allocation. Kept per thread rather than per document: a collection holds
// thousands of documents, each of which kept a buffer it touched once per
// change. A buffer grown by an exceptionally large change is not kept.
thread_local std::vector<std::pair<ObjId, Op>> t_docScratchEntries;
thread_local std::vector<uint64_t> t_docScratchActorMap;
constexpr size_t kDocScratchKeep = 4096;

}  // namespace

// The first eight bytes are used unmixed, which relies on change hashes being evenly spread
// already.
size_t ChangeHashHash::operator()(const ChangeHash& h) const {
  uint64_t v;
  std::memcpy(&v, h.data(), sizeof(v));
  return static_cast<size_t>(v);
}

std::string hashToHex(const ChangeHash& hash) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : hash) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Deletes, increments and text runs all give null here. Callers that can meet a run take its
// characters apart themselves.
Value valueOfOp(const Op& op) {
  if (const auto* set = std::get_if<SetAction>(&op.action)) return set->value;
  if (const auto* make = std::get_if<MakeAction>(&op.action)) return make->type;
  return ScalarValue{NullValue{}};
}

// ---- PatchSink

void PatchSink::emit(const Path& path, int kind, const Value& value) {
  if (callback_) callback_(docName_, path, kind, value);
}

// Remembers the path of the last object asked for, so a series of ops on one object walks its
// parents once. The reference points into the cache and changes on the next call for another
// object. applyChangeChecked forgets the object after the end event, since later changes may shift
// the list indexes in the path.
const Path& PatchSink::pathFor(const Document& doc, const ObjId& obj) {
  if (!cachedObj_ || !(*cachedObj_ == obj)) {
    cachedPath_ = doc.pathOf(obj);
    cachedObj_ = obj;
  }
  return cachedPath_;
}

// ---- Document: construction and objects

Document::Document(ActorId actor, DocumentSettings settings)
    : settings_(std::move(settings)), actorId_(std::move(actor)) {
  actorIndex_ = actors_.lookupOrInsert(actorId_);
  actors_.acquire(actorIndex_);  // the document's own hold, for its lifetime
  auto root = std::make_unique<DocObject>();
  root->state = MapObject{};
  // The raw pointer stays good when the table grows, because the table moves only the unique_ptr
  // and not the object behind it.
  root_ = root.get();
  objects_.insert(kRootObj, std::move(root));
}

Document::~Document() = default;

const DocObject* Document::object(const ObjId& obj) const {
  if (obj == kRootObj) return root_;
  const auto* p = objects_.find(obj);
  return p ? p->get() : nullptr;
}

DocObject* Document::object(const ObjId& obj) {
  if (obj == kRootObj) return root_;
  auto* p = objects_.find(obj);
  return p ? p->get() : nullptr;
}

// Orders op ids the same way on every replica: by counter, then by actor name. Actor indexes are
// local numbers, so they serve only as a quick equality test. Bytes compare as unsigned because
// the sign of char differs between platforms. 7 by "a" comes before 7 by "b", and both come before
// 8 by "a".
bool Document::opIdLess(const OpId& a, const OpId& b) const {
  if (a.counter != b.counter) return a.counter < b.counter;
  if (a.actor == b.actor) return false;
  const std::string& x = actors_.get(a.actor);
  const std::string& y = actors_.get(b.actor);
  return std::lexicographical_compare(
      x.begin(), x.end(), y.begin(), y.end(),
      [](char l, char r) { return static_cast<uint8_t>(l) < static_cast<uint8_t>(r); });
}

// An id that already exists keeps its object and contents. The key is used for map parents;
// children of lists pass an empty one, and pathOf looks up their current index instead.
void Document::createObject(const ObjId& id, ObjType type, const ObjId& parent, std::string key) {
  if (objects_.contains(id)) return;
  auto obj = std::make_unique<DocObject>();
  if (type == kObjMap) {
    obj->state = MapObject{};
  } else {
    obj->state.emplace<ListObject>(&actors_);
  }
  obj->parent = ObjectParent{parent, std::move(key)};
  objects_.insert(id, std::move(obj));
}

// A ref with counter 0 names no actor, so it takes no hold. releaseMapOp must apply the same test,
// or the counts drift.
void Document::acquireMapOp(const Op& op) {
  actors_.acquire(op.id.actor);
  if (op.ref && op.ref->counter != 0) actors_.acquire(op.ref->actor);
}

void Document::releaseMapOp(const Op& op) {
  actors_.release(op.id.actor);
  if (op.ref && op.ref->counter != 0) actors_.release(op.ref->actor);
}

// Works with its own stack instead of recursion, so deep nesting does not use up the call stack.
// It leaves the parent alone: the caller has already replaced or removed the entry that held the
// object.
void Document::deleteObjectTree(const ObjId& top) {
  std::vector<ObjId> stack{top};
  while (!stack.empty()) {
    const ObjId id = stack.back();
    stack.pop_back();
    auto* slot = objects_.find(id);
    if (slot == nullptr || id == kRootObj) continue;
    // Moved out before the erase, so the children can still be read once the table slot is gone.
    std::unique_ptr<DocObject> obj = std::move(*slot);
    objects_.erase(id);
    if (auto* map = std::get_if<MapObject>(&obj->state)) {
      for (const auto& [key, op] : map->values) releaseMapOp(op);
      for (const auto& [key, t] : map->tombstones) actors_.release(t.id.actor);
      for (const OpId& c : map->children) stack.push_back(c);
    } else {
      for (const OpId& c : std::get<ListObject>(obj->state).tree.children) stack.push_back(c);
    }
    // A list's tree releases its ops' actors as it is destroyed here.
  }
}

// Collects elements from the object up to the root and returns them reversed: a map at index 2 of
// the list under key "a" collects 2, then "a", and gives "a", 2. List indexes are looked up at the
// time of the call. An unknown object gives an empty path, as the root does.
Path Document::pathOf(const ObjId& obj) const {
  std::vector<PathElement> reversed;
  ObjId cur = obj;
  // A parent chain longer than the object table would be a cycle.
  for (size_t guard = 0; guard <= objects_.size(); ++guard) {
    const DocObject* o = object(cur);
    if (o == nullptr || !o->parent) break;
    const DocObject* parent = object(o->parent->obj);
    if (parent == nullptr) break;
    if (const auto* list = std::get_if<ListObject>(&parent->state)) {
      reversed.emplace_back(list->tree.find(cur).visibleIndex);
    } else {
      reversed.emplace_back(o->parent->key);
    }
    cur = o->parent->obj;
  }
  return Path(reversed.rbegin(), reversed.rend());
}

// Sent with the first event of a change and not when the change starts, so a change without events
// sends neither begin nor end.
void Document::sinkBegin(PatchSink* sink) {
  if (sink == nullptr || sink->began_) return;
  sink->began_ = true;
  sink->emit({}, kPatchBegin, kDocNullValue);
}

// Later stages read memory that earlier ones asked for: stage 0 uses only the address of this,
// stage 1 reads root_ and the containers' own fields, and further stages read the root's map. Out
// of order the calls are still correct but wait for memory. No state changes.
void Document::prefetch(int stage) const {
  constexpr size_t kLine = 64;
  if (stage == 0) {
    // The collection's record and the leading fields, through the actor
    // cache: see the member order.
    const char* from = reinterpret_cast<const char*>(this);
    const char* to = reinterpret_cast<const char*>(&actors_ + 1);
    for (const char* p = from; p < to; p += kLine) __builtin_prefetch(p);
  } else if (stage == 1) {
    const char* root = reinterpret_cast<const char*>(root_);
    for (size_t i = 0; i < sizeof(DocObject); i += kLine) __builtin_prefetch(root + i);
    __builtin_prefetch(heads_.values().data());
    // Containers are tested for being empty first, since begin() and back() may not be
    // dereferenced then.
    if (!changeIndex_.empty()) __builtin_prefetch(&*changeIndex_.begin());
    if (!history_.empty()) __builtin_prefetch(&history_.back());
    actors_.prefetch();
  } else if (root_ != nullptr) {
    if (const auto* map = std::get_if<MapObject>(&root_->state); map != nullptr && !map->values.empty()) {
      const char* first = reinterpret_cast<const char*>(&*map->values.begin());
      const size_t bytes = std::min<size_t>(map->values.size(), 4) * sizeof(*map->values.begin());
      for (size_t i = 0; i < bytes; i += kLine) __builtin_prefetch(first + i);
    }
  }
}

// ---- Op application

void Document::applyOp(const ObjId& obj, Op op, PatchSink* sink) {
  // The type of the key picks the handler: an element id goes to a list, a string to a map. An op
  // whose object is gone, or is of the other type, has no effect.
  DocObject* o = object(obj);
  if (o == nullptr) return;
  if (std::holds_alternative<ElemId>(op.key)) {
    if (auto* list = std::get_if<ListObject>(&o->state)) applyListOp(obj, *list, std::move(op), sink);
  } else if (auto* map = std::get_if<MapObject>(&o->state)) {
    applyMapOp(obj, *map, std::move(op), sink);
  }
}

void Document::applyMapOp(const ObjId& objId, MapObject& map, Op op, PatchSink* sink) {
  // Copied because op is moved into the map before the key is needed again for the event.
  const std::string key = std::get<std::string>(op.key);
  Tombstone* tomb = map.tombstones.find(key);
  Op* value = map.values.find(key);
  const bool isDelete = docIsDelete(op);
  const bool isIncrement = std::holds_alternative<IncrementAction>(op.action);
  bool wins;
  // The larger op id wins a key. With a value from op 5, a put with id 7 replaces it and a late
  // put with id 6 is dropped. A delete with id 9 leaves a tombstone, so a late put with id 8
  // cannot bring the key back while one with id 10 can.
  if (tomb != nullptr) {
    wins = opIdLess(tomb->id, op.id) && !isDelete;
  } else if (value != nullptr) {
    wins = opIdLess(value->id, op.id);
  } else {
    // Nothing to delete or increment: no tombstone, no value, no event.
    wins = !isDelete && !isIncrement;
  }
  if (wins && sink != nullptr) {
    sinkBegin(sink);
    sink->emit(docPathWith(sink->pathFor(*this, objId), key),
               isDelete ? kPatchBeforeDelete : kPatchBeforePut, kDocNullValue);
  }

  bool changed = false;
  bool tombstoned = false;
  std::optional<ObjId> lost;
  std::optional<ObjId> made;
  if (tomb != nullptr && value == nullptr) {
    if (!opIdLess(tomb->id, op.id) || isIncrement) return;
    // A newer delete only moves the tombstone forward, without an event, and its hold passes to
    // the new actor. A tombstone at 5 becomes 8, so a put with id 7 arriving afterwards loses.
    if (isDelete) {
      actors_.acquire(op.id.actor);
      actors_.release(tomb->id.actor);
      tomb->id = op.id;
      tomb->checkpointed = false;
      return;
    }
  }
  if (value == nullptr) {
    if (isDelete || isIncrement) return;
    if (tomb != nullptr) {
      // The key holds either a tombstone or a value, so the tombstone and its hold go before the
      // value comes in.
      actors_.release(tomb->id.actor);
      map.tombstones.erase(key);
    }
    if (docIsMake(op)) {
      // children is what deleteObjectTree follows, so an object left out here would outlive its
      // parent.
      map.children.insert(op.id);
      made = op.id;
    }
    acquireMapOp(op);
    // This may grow the object table; map stays valid because each object sits behind its own
    // unique_ptr.
    if (made) createObject(*made, std::get<MakeAction>(op.action).type, objId, key);
    made.reset();
    map.values.insert(key, std::move(op));
    changed = true;
  } else {
    if (!opIdLess(value->id, op.id)) return;
    changed = true;
    if (isIncrement) {
      const CounterValue* counter = docCounterOf(*value);
      // An increment counts only when it names the op whose value is held, so one meant for an
      // overwritten counter adds nothing. The value keeps its own id, so concurrent increments all
      // match: 10 with +2 and +3 gives 15 in either order.
      if (counter != nullptr && op.ref && *op.ref == value->id) {
        docAddToCounter(*value, std::get<IncrementAction>(op.action).delta);
      }
    } else {
      if (docIsMake(*value)) {
        map.children.erase(value->id);
        lost = value->id;
      }
      // The old op's holds must be released before it is erased or overwritten, while its actors
      // can still be read from it.
      releaseMapOp(*value);
      if (isDelete) {
        map.values.erase(key);
        value = nullptr;
        actors_.acquire(op.id.actor);
        map.tombstones.insert(key, Tombstone{op.id, false});
        tombstoned = true;
      } else {
        if (docIsMake(op)) {
          map.children.insert(op.id);
          made = op.id;
        }
        acquireMapOp(op);
        if (made) createObject(*made, std::get<MakeAction>(op.action).type, objId, key);
        made.reset();
        *value = std::move(op);
      }
    }
  }
  if (changed && sink != nullptr) {
    sinkBegin(sink);
    const Path path = docPathWith(sink->pathFor(*this, objId), key);
    if (tombstoned) {
      sink->emit(path, kPatchDeleted, kDocNullValue);
    } else {
      sink->emit(path, kPatchPut, valueOfOp(*map.values.find(key)));
    }
  }
  // Done after the events, once the map no longer refers to the replaced object.
  if (lost) deleteObjectTree(*lost);
}

void Document::applyListOp(const ObjId& objId, ListObject& list, Op op, PatchSink* sink) {
  OpTree& tree = list.tree;
  const ElemId ref = std::get<ElemId>(op.key);
  if (op.insert) {
    // pos is the op's place in the tree, vis its index among visible elements, and splitAt a
    // character offset at which the run at pos is cut first. Zero means no cut.
    uint64_t pos = 0;
    uint64_t vis = 0;
    uint64_t splitAt = 0;
    OpIdSet skipped;
    bool placed = false;
    if (!(ref == kListHead)) {
      const TreePosition p = tree.find(ref);
      if (!p.found) return;  // reference absent: no effect
      const Op& e = tree.at(p.opIndex);
      const uint64_t n = e.width();
      // Characters of a run have consecutive ids. In "abcd" starting at id 10, an insert with id
      // 20 after "b" (id 11) compares itself with "c" (id 12). It is larger, so the run is cut at
      // offset 2 and the op goes between. If it were smaller, the rest of the run would stay in
      // front of it.
      if (std::holds_alternative<TextRunAction>(e.action) && e.insert) {
        const uint64_t k = p.offset;
        if (k + 1 < n && opIdLess(OpId{e.id.counter + k + 1, e.id.actor}, op.id)) {
          pos = p.opIndex;
          splitAt = k + 1;
          vis = p.visibleIndex + 1;
          placed = true;
        } else {
          // Elements behind the run may have been inserted after one of these characters, so the
          // walk below must know them as passed.
          for (uint64_t i = k + 1; i < n; ++i) skipped.insert(OpId{e.id.counter + i, e.id.actor});
          pos = p.opIndex + 1;
          // Goes back to the start of the run and over its whole width: with "abcd" starting at
          // visible index 5 and "b" as reference, 6 - 1 + 4 = 9.
          vis = p.visibleIndex - k + n;
        }
      } else {
        pos = p.opIndex + 1;
        vis = p.visibleIndex + (e.visible() ? e.width() : 0);
      }
    }
    if (!placed) {
      // Steps over elements with larger ids that follow the same reference, together with whatever
      // was inserted after those. If 9 and 7 both follow R, a new 8 passes 9 and stops at 7,
      // giving R, 9, 8, 7. Each replica reaches this order whichever op it saw first.
      tree.forEachFrom(pos, [&](const Op& q) {
        if (!opIdLess(op.id, q.elemId())) return false;
        const ElemId pred = docPredecessor(q);
        if (pred == ref) {
          // A sibling starts a subtree of its own; the one before it is complete, so its ids are
          // no longer needed.
          skipped.clear();
        } else if (!skipped.contains(pred)) {
          return false;
        }
        skipped.insert(q.elemId());
        if (const auto* run = std::get_if<TextRunAction>(&q.action)) {
          // A run enters the walk as one op, but later elements may name any of its characters as
          // predecessor.
          for (uint64_t i = 1; i < run->text.size(); ++i) {
            skipped.insert(OpId{q.id.counter + i, q.id.actor});
          }
        }
        pos += 1;
        vis += q.visible() ? q.width() : 0;
        return true;
      });
    }
    if (const auto* make = std::get_if<MakeAction>(&op.action)) {
      createObject(op.id, make->type, objId, std::string());
    }
    if (sink == nullptr) {
      tree.insert(pos, splitAt, std::move(op));
      return;
    }
    sinkBegin(sink);
    const Path base = sink->pathFor(*this, objId);
    if (const auto* run = std::get_if<TextRunAction>(&op.action)) {
      // One 3/0 pair per character, as if typed one by one; the run goes
      // into the tree once.
      const std::string text = run->text;
      tree.insert(pos, splitAt, std::move(op));
      for (size_t i = 0; i < text.size(); ++i) {
        const Path path = docPathWith(base, vis + i);
        sink->emit(path, kPatchBeforeInsert, kDocNullValue);
        sink->emit(path, kPatchInserted, ScalarValue{CharValue{static_cast<uint8_t>(text[i])}});
      }
      return;
    }
    const Path path = docPathWith(base, vis);
    sink->emit(path, kPatchBeforeInsert, kDocNullValue);
    // Read before op is moved into the tree.
    const Value v = valueOfOp(op);
    tree.insert(pos, splitAt, std::move(op));
    sink->emit(path, kPatchInserted, v);
    return;
  }

  // Put, delete or increment of an existing element.
  TreePosition p = tree.find(ref);
  if (!p.found) return;
  uint64_t pos = p.opIndex;
  {
    const Op& e = tree.at(pos);
    // A deleted list element stays deleted, and a delete beats a value whatever their ids; this
    // differs from maps, where a newer put revives a key. Characters of a run give way to any op.
    // Only between two values, or a value and an increment, does the larger id decide.
    bool wins;
    if (std::holds_alternative<TextRunAction>(e.action)) {
      wins = true;
    } else if (docIsDelete(e)) {
      wins = false;
    } else if (docIsDelete(op)) {
      wins = true;
    } else {
      wins = opIdLess(e.id, op.id);
    }
    if (!wins) return;
  }
  const bool isDelete = docIsDelete(op);
  Path path;
  if (sink != nullptr) {
    sinkBegin(sink);
    path = docPathWith(sink->pathFor(*this, objId), p.visibleIndex);
    sink->emit(path, isDelete ? kPatchBeforeDelete : kPatchBeforePut, kDocNullValue);
  }
  // An op works on one character, so that character is first cut out of its run. For offset 2 of
  // "abcd" the first cut gives "ab" and "cd" and moves pos to "cd"; the second gives "c" and "d".
  if (std::holds_alternative<TextRunAction>(tree.at(pos).action)) {
    if (p.offset > 0) {
      tree.splitRun(pos, p.offset);
      pos += 1;
    }
    if (tree.at(pos).width() > 1) tree.splitRun(pos, 1);
  }
  const Op& e = tree.at(pos);
  std::optional<ObjId> lost;
  if (const auto* inc = std::get_if<IncrementAction>(&op.action)) {
    // The same rule as for maps: the increment must name the op now in place, which keeps its id.
    // Otherwise the value stays as it is, and the event reports it unchanged.
    if (docCounterOf(e) != nullptr && op.ref && *op.ref == e.id) {
      Op updated = e;
      docAddToCounter(updated, inc->delta);
      tree.replaceAt(pos, std::move(updated));
    }
    if (sink != nullptr) sink->emit(path, kPatchPut, valueOfOp(tree.at(pos)));
    return;
  }
  if (const auto* make = std::get_if<MakeAction>(&op.action)) {
    createObject(op.id, make->type, objId, std::string());
  }
  if (isDelete) tree.pendingDeletes.push_back(op.id);
  // e refers to the slot that replaceAt is about to overwrite, so its id and predecessor are taken
  // now.
  if (docIsMake(e)) lost = e.id;
  // The new op's key names the element and not what stands before it. Without the predecessor kept
  // here, later inserts walking past this element could not tell where it belongs, and replicas
  // could order them differently.
  op.ref = docPredecessor(e);
  const Value v = valueOfOp(op);
  tree.replaceAt(pos, std::move(op));
  if (sink != nullptr) sink->emit(path, isDelete ? kPatchDeleted : kPatchPut, isDelete ? kDocNullValue : v);
  if (lost) deleteObjectTree(*lost);
}

// ---- History

bool Document::checkDependencies(const Change& change) const {
  for (const ChangeHash& dep : change.deps) {
    if (!changeIndex_.contains(dep)) {
      CRDT_LOG(kCrdtWarning) << "dep not met: " << hashToHex(dep);
      return false;
    }
  }
  return true;
}

// A clock has one number per chain: how many of that chain's changes are included. Each is written
// as unsigned LEB128, so 3 and 300 become the bytes 03 AC 02. Zeros are written too, since a
// number's position is its chain.
std::string Document::encodeClock(const std::vector<uint64_t>& clock) {
  // Written straight into the string: short clocks stay inside it.
  std::string out;
  for (uint64_t v : clock) {
    do {
      const auto low = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
      out.push_back(static_cast<char>(v != 0 ? (low | 0x80) : low));
    } while (v != 0);
  }
  return out;
}

std::vector<uint64_t> Document::decodeClock(const std::string& clock) {
  std::vector<uint64_t> out;
  ByteCursor cur(reinterpret_cast<const uint8_t*>(clock.data()), clock.size());
  while (!cur.empty()) {
    auto v = readUleb128(cur);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

// Keeps the larger number for each chain and extends into where the encoded clock is longer: 3, 1
// merged with 2, 4, 1 gives 3, 4, 1. Reading from the encoded form avoids a temporary vector.
void Document::mergeClock(std::vector<uint64_t>& into, const std::string& encoded) {
  ByteCursor cur(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  size_t i = 0;
  while (!cur.empty()) {
    auto v = readUleb128(cur);
    if (!v) break;
    if (i >= into.size()) into.push_back(0);
    into[i] = std::max(into[i], *v);
    ++i;
  }
}

// Leaves the merged clock in scratchClock_, replacing what was there. With lenient, unknown hashes
// are skipped; otherwise the first one ends the call with false and a partial clock.
bool Document::fillScratchClock(const std::vector<ChangeHash>& hashes, bool lenient) {
  scratchClock_.clear();
  for (const ChangeHash& h : hashes) {
    const ChangeIndexEntry* e = changeIndex_.find(h);
    if (e == nullptr) {
      if (lenient) continue;
      CRDT_LOG(kCrdtDebug) << "hash missing: " << hashToHex(h);
      return false;
    }
    mergeClock(scratchClock_, e->clock);
  }
  return true;
}

std::optional<std::vector<uint64_t>> Document::clockOf(const std::vector<ChangeHash>& hashes,
                                                       bool lenient) {
  if (!fillScratchClock(hashes, lenient)) return std::nullopt;
  return scratchClock_;
}

std::optional<std::vector<uint64_t>> Document::clockForTest(const ChangeHash& hash) const {
  const ChangeIndexEntry* e = changeIndex_.find(hash);
  if (e == nullptr) return std::nullopt;
  return decodeClock(e->clock);
}

// Returns 0 for equal clocks, 1 when a includes b, 2 when b includes a, and 3 when each has
// something the other lacks. The longer clock counts as ahead, which holds because recordChange
// never ends a clock in zero. 2, 1 against 2, 1, 1 gives 2; 3, 1 against 2, 1, 1 gives 3.
int Document::compareClocks(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  bool aAhead = false;
  bool bAhead = false;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] > b[i]) aAhead = true;
    if (a[i] < b[i]) bAhead = true;
  }
  if (aAhead && bAhead) return 3;
  if (aAhead && a.size() < b.size()) return 3;
  if (bAhead && a.size() > b.size()) return 3;
  if (a.size() < b.size()) return 2;
  if (a.size() > b.size()) return 1;
  if (aAhead) return 1;
  if (bAhead) return 2;
  return 0;
}

// Enters a change into the heads, chains, actor records, index and history, without touching
// objects. With clockReady the caller has already put the clock of the dependencies into
// scratchClock_; otherwise it is built here.
void Document::recordChange(Change change, uint64_t lastOp, bool clockReady, bool strict) {
  maxOp_ = std::max(maxOp_, lastOp);
  // Changes that this one depends on stop being heads, and this one becomes a head.
  for (const ChangeHash& dep : change.deps) heads_.erase(dep);
  heads_.insert(change.hash());
  if (!clockReady) fillScratchClock(change.deps, !strict);
  size_t chain = 0;
  // Looks for the first chain whose changes are all in the past of this one, so that it can extend
  // it. With chain lengths 3, 2 and clock 2, 2 the first chain has an unseen change and the second
  // fits, giving clock 2, 3. With clock 2, 1 neither fits, and a new chain gives 2, 1, 1.
  while (chain < chains_.size() &&
         (chain >= scratchClock_.size() ? 0 : scratchClock_[chain]) < chainLengths_[chain]) {
    ++chain;
  }
  if (chain == chains_.size()) {
    chains_.emplace_back();
    chainLengths_.push_back(0);
  }
  const uint64_t position = history_.size();
  std::vector<ActorChange>& mine = actorChanges_[change.actor];
  const ActorChange record{change.seq, change.startOp, lastOp, change.hash()};
  // Records stay sorted by sequence number, which the binary searches in checkChangeOrigin need. A
  // change that continues its actor's sequence is simply appended.
  if (mine.empty() || mine.back().seq < change.seq) {
    mine.push_back(record);
  } else {
    auto at = std::upper_bound(mine.begin(), mine.end(), change.seq,
                               [](uint64_t seq, const ActorChange& c) { return seq < c.seq; });
    mine.insert(at, record);
  }
  chains_[chain].push_back(position);
  chainLengths_[chain] += 1;
  if (scratchClock_.size() <= chain) scratchClock_.resize(chain + 1, 0);
  scratchClock_[chain] += 1;
  changeIndex_.insert(change.hash(), ChangeIndexEntry{encodeClock(scratchClock_), position});
  // Room for a few entries at once: a document's first changes would
  // otherwise each move the history to a new block.
  if (history_.size() == history_.capacity()) history_.reserve(std::max<size_t>(4, 2 * history_.size()));
  history_.push_back(HistoryEntry{std::move(change.bytes), change.hash(), change.header.headerLength});
}

const HistoryEntry* Document::getChangeByHash(const ChangeHash& hash) const {
  const ChangeIndexEntry* e = changeIndex_.find(hash);
  if (e == nullptr || e->historyIndex >= history_.size()) return nullptr;
  return &history_[e->historyIndex];
}

std::vector<ChangeHash> Document::sortedHeads() const {
  std::vector<ChangeHash> out(heads_.begin(), heads_.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool Document::headsEqual(const std::vector<ChangeHash>& list) const {
  // Equal to sortedHeads() == list: same size, strictly ascending, every
  // member a head.
  if (list.size() != heads_.size()) return false;
  // Strict order also rules out duplicates: a list of a, a has the right size and only known heads
  // when the heads are a and b, yet must not match.
  for (size_t i = 0; i < list.size(); ++i) {
    if ((i > 0 && !(list[i - 1] < list[i])) || !heads_.contains(list[i])) return false;
  }
  return true;
}

// Decodes the ops of a change and rewrites their actor numbers, which count within the change,
// into this document's indexes. The entries are usable only on true. It may intern new actor names
// but records nothing and touches no object.
bool Document::expandChange(const Change& change, std::vector<std::pair<ObjId, Op>>& entries,
                            uint64_t* opCount) {
  std::optional<DecodedChange> decoded = decodeChange(change, settings_.codec);
  const uint64_t count = decoded ? decoded->ops.size() : 0;
  *opCount = count;
  // Op counters past 2^64 would wrap onto the root's id.
  if (!decoded || (count > 0 && (change.startOp == 0 || change.startOp - 1 > UINT64_MAX - count))) {
    CRDT_LOG(kCrdtWarning) << logLabel << "change cannot be decoded: " << change.actor;
    return false;
  }
  std::vector<uint64_t> actorMap;
  actorMap.swap(t_docScratchActorMap);
  actorMap.clear();
  actorMap.reserve(decoded->otherActors.size() + 1);
  // Number 0 is the change's own author, and the others follow in their listed order, so number 2
  // is the second of otherActors.
  actorMap.push_back(actors_.lookupOrInsert(change.actor));
  for (const ActorId& a : decoded->otherActors) actorMap.push_back(actors_.lookupOrInsert(a));
  // Actor numbers past the change's list make the whole change unusable.
  auto translate = [&](const OpId& id, bool* ok) {
    // Counter 0 names no op, so whatever actor number comes with it is not looked up.
    if (id.counter == 0) return OpId{0, 0};
    if (id.actor >= actorMap.size()) {
      *ok = false;
      return OpId{0, 0};
    }
    return OpId{id.counter, actorMap[id.actor]};
  };
  entries.clear();
  entries.reserve(count);
  bool ok = true;
  for (uint64_t j = 0; j < count && ok; ++j) {
    ChangeOp& c = decoded->ops[j];
    Op op;
    // Ops are numbered on from startOp unless they bring a counter of their own: with a start of
    // 40 the third op gets 42.
    op.id = OpId{c.idCounter != 0 ? c.idCounter : change.startOp + j, actorMap[0]};
    op.action = std::move(c.action);
    op.insert = c.insert;
    if (auto* elem = std::get_if<ElemId>(&c.key)) {
      op.key = translate(*elem, &ok);
    } else {
      op.key = std::move(std::get<std::string>(c.key));
    }
    if (c.pred && c.pred->counter != 0) op.ref = translate(*c.pred, &ok);
    entries.emplace_back(translate(c.obj, &ok), std::move(op));
  }
  if (actorMap.capacity() <= kDocScratchKeep) actorMap.swap(t_docScratchActorMap);
  if (!ok) {
    // The names interned above are not held by any op, so they can go again.
    actors_.sweep();
    CRDT_LOG(kCrdtWarning) << logLabel << "change names an unknown actor: " << change.actor;
    return false;
  }
  return true;
}

// Builds the objects anew from the snapshot, if there is one, and the history after it. Heads,
// clocks and the history itself stay as they are, and no events are sent.
void Document::rebuildObjectsFromHistory() {
  for (auto& [id, obj] : objects_) {
    // Clearing the table would not release the holds of map entries, so that is done by hand. List
    // trees release theirs when destroyed.
    if (auto* map = std::get_if<MapObject>(&obj->state)) {
      for (const auto& [key, op] : map->values) releaseMapOp(op);
      for (const auto& [key, t] : map->tombstones) actors_.release(t.id.actor);
    }
  }
  objects_.clear();
  auto root = std::make_unique<DocObject>();
  root->state = MapObject{};
  root_ = root.get();
  objects_.insert(kRootObj, std::move(root));
  // After a compaction or a received snapshot the history starts at the
  // snapshot's state; its deletions go again as the live state lost them.
  if (!snapshot_.empty()) {
    ByteCursor cursor(snapshot_.data(), snapshot_.size());
    std::vector<ChangeHash> heads;
    if (!readSnapshot(*this, cursor, heads)) CRDT_LOG(kCrdtError) << logLabel << "snapshot cannot be decoded";
  }
  std::vector<std::pair<ObjId, Op>> entries;
  // History is in the order of application, so an op finds the objects and elements it refers to
  // already in place.
  for (const HistoryEntry& h : history_) {
    std::optional<ChunkHeader> header = readChunkHeader(h.bytes.data(), h.bytes.size());
    if (!header) continue;
    std::optional<Change> change = decodeChangeHeader(std::vector<uint8_t>(h.bytes), *header);
    uint64_t count = 0;
    if (!change || !expandChange(*change, entries, &count)) continue;
    for (auto& [obj, op] : entries) applyOp(obj, std::move(op), nullptr);
  }
  if (!snapshot_.empty()) {
    purge();
  } else {
    actors_.sweep();
  }
}

int Document::applyChange(Change change, PatchSink* sink) {
  return applyChangeChecked(std::move(change), sink, true);
}

int Document::checkChangeOrigin(const Change& change, const std::vector<std::pair<ObjId, Op>>& entries,
                                uint64_t lastOp) const {
  // A sequence number may stand for one change of its actor only. Meeting it again under another
  // hash means two histories under one name, and the change is refused.
  if (const std::vector<ActorChange>* known = actorChanges_.find(change.actor)) {
    auto same = std::lower_bound(known->begin(), known->end(), change.seq,
                                 [](const ActorChange& c, uint64_t seq) { return c.seq < seq; });
    if (same != known->end() && same->seq == change.seq && same->hash != change.hash()) {
      CRDT_LOG(kCrdtError) << logLabel << "change " << hashToHex(change.hash()) << " reuses sequence number "
                           << change.seq << " of another change of its actor";
      return kCrdtCannotMerge;
    }
  }
  // The scratch clock holds the clock of the change's dependencies. An op
  // may work on the root, on an object the change makes itself, or on one
  // made by a change of its past; an object loaded from a snapshot has no
  // recorded change and counts as past when present.
  std::vector<ObjId> checked;
  for (const auto& [obj, op] : entries) {
    if (obj == kRootObj || (obj.actor == op.id.actor && obj.counter >= change.startOp && obj.counter <= lastOp)) {
      continue;
    }
    // Each object is checked once, however many ops work on it.
    if (std::find(checked.begin(), checked.end(), obj) != checked.end()) continue;
    bool past = false;
    const std::vector<ActorChange>* made =
        obj.actor < actors_.slotCount() ? actorChanges_.find(actors_.get(obj.actor)) : nullptr;
    const ActorChange* maker = nullptr;
    if (made != nullptr) {
      // Finds the actor's last change that starts at or before the counter, then tests that it
      // reaches that far. If changes cover 1 to 4 and 9 to 12, counter 10 finds the second, while
      // 6 finds the first, which ends at 4, and so has no maker.
      auto it = std::upper_bound(made->begin(), made->end(), obj.counter,
                                 [](uint64_t counter, const ActorChange& c) { return counter < c.startOp; });
      if (it != made->begin() && std::prev(it)->lastOp >= obj.counter) maker = &*std::prev(it);
    }
    const ChangeIndexEntry* e = maker != nullptr ? changeIndex_.find(maker->hash) : nullptr;
    if (e != nullptr) {
      // 0 or 1 means that the dependencies include the change that made the object; 2 or 3 means
      // the op's author could not have known it from them.
      const int c = compareClocks(scratchClock_, decodeClock(e->clock));
      past = c == 0 || c == 1;
    } else {
      // Made before the compaction base, or loaded from a snapshot.
      past = object(obj) != nullptr;
    }
    if (!past) {
      CRDT_LOG(kCrdtError) << logLabel << "change " << hashToHex(change.hash())
                           << " works on an object made outside its past: " << obj.counter;
      return kCrdtCannotMerge;
    }
    checked.push_back(obj);
  }
  return kCrdtOk;
}

// All checks that can refuse a change come before recordChange, so a refused one leaves history,
// heads and objects as they were. Afterwards the ops are applied without a way to fail.
int Document::applyChangeChecked(Change change, PatchSink* sink, bool checkBase) {
  scratchClock_.clear();
  for (const ChangeHash& dep : change.deps) {
    if (const ChangeIndexEntry* e = changeIndex_.find(dep)) mergeClock(scratchClock_, e->clock);
  }
  if (checkBase && !baseClock_.empty()) {
    // The dependencies must cover the whole base clock. With base 4, 2 and dependencies at 4, 1
    // the result is 2 and the change is refused; 3 means it was made beside the base.
    const int cmp = compareClocks(scratchClock_, baseClock_);
    if (cmp == 2 || cmp == 3) {
      CRDT_LOG(kCrdtWarning) << logLabel << "change cannot be merged: " << change.actor;
      return kCrdtCannotMerge;
    }
  }
  std::vector<uint64_t> clock;
  clock.swap(scratchClock_);
  std::vector<std::pair<ObjId, Op>> entries;
  entries.swap(t_docScratchEntries);
  uint64_t count = 0;
  if (!expandChange(change, entries, &count)) {
    scratchClock_.swap(clock);
    entries.clear();
    if (entries.capacity() <= kDocScratchKeep) entries.swap(t_docScratchEntries);
    return kCrdtCannotMerge;
  }
  // checkChangeOrigin and recordChange both read the dependencies' clock from scratchClock_, so it
  // has to be back in place before either runs.
  scratchClock_.swap(clock);
  // Three ops from 40 end at 42. A change without ops gives 0, which leaves maxOp_ unchanged.
  const uint64_t lastOp = count > 0 ? change.startOp + count - 1 : 0;
  if (const int rc = checkChangeOrigin(change, entries, lastOp); rc != kCrdtOk) {
    entries.clear();
    if (entries.capacity() <= kDocScratchKeep) entries.swap(t_docScratchEntries);
    actors_.sweep();
    return rc;
  }
  recordChange(std::move(change), lastOp, true, true);
  for (auto& [obj, op] : entries) applyOp(obj, std::move(op), sink);
  entries.clear();
  // An apply nested in an event callback may have left its own buffer here, so the larger one is
  // kept.
  if (t_docScratchEntries.capacity() < entries.capacity() && entries.capacity() <= kDocScratchKeep) {
    entries.swap(t_docScratchEntries);
  }
  // The end event closes what sinkBegin opened; clearing began_ lets the next change open its own
  // pair.
  if (sink != nullptr && sink->began_) {
    sink->emit({}, kPatchEnd, kDocNullValue);
    sink->began_ = false;
    sink->cachedObj_.reset();
  }
  // Comes after the ops are stored and hold their actors; names that only dropped ops used can go
  // now.
  actors_.sweep();
  return kCrdtOk;
}

// Applies what is ready, queues the rest in pending, then tries the queue. The first error ends
// the call: changes applied by then stay and are reported through changed, and the rest of the
// batch is not looked at.
int Document::applyChanges(std::vector<Change> changes, PendingChanges& pending, bool* changed,
                           PatchSink* sink) {
  for (Change& change : changes) {
    if (changeIndex_.contains(change.hash())) continue;
    if (checkDependencies(change)) {
      const int rc = applyChange(std::move(change), sink);
      if (rc != kCrdtOk) return rc;
      if (changed) *changed = true;
      continue;
    }
    if (pending.hashes.contains(change.hash())) continue;
    // The bounds are tested before the change enters the queue, so a queue at its limit can still
    // be emptied by changes whose dependencies are met.
    if (pending.queue.size() >= settings_.maxPendingChanges ||
        pending.bytes + change.bytes.size() > settings_.maxPendingBytes) {
      CRDT_LOG(kCrdtWarning) << logLabel << "pending changes over their bound";
      return kCrdtCannotMerge;
    }
    // A change that waits for a queued one goes to the back, others to the front, so dependencies
    // tend to be tried first. If B misses A and C needs B, the queue is B, C, and one pass applies
    // both once A is there.
    bool dependsOnQueued = false;
    for (const ChangeHash& dep : change.deps) dependsOnQueued |= pending.hashes.contains(dep);
    pending.hashes.insert(change.hash());
    pending.bytes += change.bytes.size();
    if (dependsOnQueued) {
      pending.queue.push_back(std::move(change));
    } else {
      pending.queue.push_front(std::move(change));
    }
  }
  size_t n = pending.queue.size();
  // n counts the changes still to be tried since the last success, and the loop ends after a full
  // round without one. With C, B queued and only B ready, C goes to the back, B is applied, n
  // becomes 1 again and C follows.
  while (n > 0) {
    Change change = std::move(pending.queue.front());
    pending.queue.pop_front();
    n -= 1;
    const bool known = changeIndex_.contains(change.hash());
    bool ready = known;
    if (!known) {
      ready = true;
      // Tested here directly, because checkDependencies would log a warning on each pass.
      for (const ChangeHash& dep : change.deps) ready = ready && changeIndex_.contains(dep);
    }
    if (!ready) {
      pending.queue.push_back(std::move(change));
      continue;
    }
    // Hashes and bytes must match the queue, and the change is moved away below. One that is
    // already known just drops out here.
    pending.hashes.erase(change.hash());
    pending.bytes -= change.bytes.size();
    if (!known) {
      const int rc = applyChange(std::move(change), sink);
      if (rc != kCrdtOk) return rc;
      if (changed) *changed = true;
      n = pending.queue.size();
    }
  }
  return kCrdtOk;
}

// ---- Reads

int Document::getValue(const ObjId& obj, const std::string& key,
                       std::optional<ReadValue>* out) const {
  out->reset();
  const DocObject* o = object(obj);
  const MapObject* map = o ? std::get_if<MapObject>(&o->state) : nullptr;
  if (map == nullptr) return kCrdtNotMap;
  // An absent key is not an error: the result is ok and out stays empty.
  if (const Op* op = map->values.find(key)) *out = ReadValue{valueOfOp(*op), op->id};
  return kCrdtOk;
}

int Document::getValue(const ObjId& obj, uint64_t index, std::optional<ReadValue>* out) const {
  out->reset();
  const DocObject* o = object(obj);
  const ListObject* list = o ? std::get_if<ListObject>(&o->state) : nullptr;
  if (list == nullptr) return kCrdtNotList;
  const TreePosition p = list->tree.findVisible(index);
  if (!p.found) return kCrdtOutOfRange;
  const Op& op = list->tree.at(p.opIndex);
  // A character has no op of its own; its id is the run's plus the offset, so the third character
  // of a run with id 10 is 12.
  if (const auto* run = std::get_if<TextRunAction>(&op.action)) {
    *out = ReadValue{ScalarValue{CharValue{static_cast<uint8_t>(run->text[p.offset])}},
                     OpId{op.id.counter + p.offset, op.id.actor}};
  } else {
    *out = ReadValue{valueOfOp(op), op.insert ? op.id : op.elemId()};
    if (docIsMake(op)) out->value().obj = op.id;
  }
  return kCrdtOk;
}

namespace {
void docFillScalar(Materialized& m, const Value& v) {
  m.kind = Materialized::kScalar;
  if (const auto* s = std::get_if<ScalarValue>(&v)) m.scalar = *s;
}
}  // namespace

// Fills one level only: child objects appear with their kind but without contents, which
// materialize adds.
int Document::getObject(const ObjId& obj, Materialized* out) const {
  const DocObject* o = object(obj);
  if (o == nullptr) return kCrdtNoObject;
  *out = Materialized{};
  if (const auto* map = std::get_if<MapObject>(&o->state)) {
    out->kind = Materialized::kMap;
    for (const auto& [key, op] : map->values) {
      Materialized m;
      docFillScalar(m, valueOfOp(op));
      if (const auto* make = std::get_if<MakeAction>(&op.action)) {
        m.kind = make->type == kObjMap ? Materialized::kMap : Materialized::kList;
      }
      out->entries.emplace_back(key, std::move(m));
    }
    return kCrdtOk;
  }
  out->kind = Materialized::kList;
  std::get<ListObject>(o->state).tree.forEachFrom(0, [&](const Op& op) {
    if (!op.visible()) return true;
    if (const auto* run = std::get_if<TextRunAction>(&op.action)) {
      for (char ch : run->text) {
        Materialized m;
        m.scalar = CharValue{static_cast<uint8_t>(ch)};
        out->items.push_back(std::move(m));
      }
      return true;
    }
    Materialized m;
    docFillScalar(m, valueOfOp(op));
    if (const auto* make = std::get_if<MakeAction>(&op.action)) {
      m.kind = make->type == kObjMap ? Materialized::kMap : Materialized::kList;
    }
    out->items.push_back(std::move(m));
    return true;
  });
  return kCrdtOk;
}

int Document::materialize(const ObjId& obj, Materialized* out) const {
  const DocObject* o = object(obj);
  if (o == nullptr) return kCrdtNoObject;
  // Reads this level, then descends into each child object. A child whose object is not found
  // keeps its kind and stays empty.
  getObject(obj, out);
  if (const auto* map = std::get_if<MapObject>(&o->state)) {
    size_t i = 0;
    // getObject went through the same map in the same order, so entry i belongs to this key.
    for (const auto& [key, op] : map->values) {
      if (docIsMake(op)) materialize(op.id, &out->entries[i].second);
      ++i;
    }
    return kCrdtOk;
  }
  size_t i = 0;
  std::get<ListObject>(o->state).tree.forEachFrom(0, [&](const Op& op) {
    if (!op.visible()) return true;
    if (docIsMake(op)) materialize(op.id, &out->items[i]);
    // getObject made one item per character, so a run "abc" moves the index by three. Hidden ops
    // made no item and are skipped above.
    i += op.width();
    return true;
  });
  return kCrdtOk;
}

}  // namespace zorva::crdt
