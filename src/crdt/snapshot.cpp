/*
 * Turns a document's current objects and ops into one byte string and loads such a string back
 * into a document. On writing, the body is built first, and the actors met on the way collect in
 * one set; the table made from that set then goes ahead of the body. On reading, the table comes
 * first, and later actor numbers are mapped through it to the document's own indexes. Writer and
 * reader each spell out the field order by hand, so a change to one needs the same change in the
 * other.
 */
#include "crdt/snapshot.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "crdt/change_decoder.h"
#include "crdt/doc_sync_message.h"
#include "crdt/document.h"

namespace zorva::crdt {

namespace {

// These numbers are stored in the snapshot, so existing ones must keep their meaning. A new type
// needs a branch in snapWriteScalar and a case in snapReadScalar, which rejects numbers it does
// not list.
enum SnapshotValueType : uint64_t {
  kSnapInt = 0,
  kSnapUint = 1,
  kSnapF64 = 2,
  kSnapBoolean = 3,
  kSnapStr = 4,
  kSnapCounter = 5,
  kSnapNull = 6,
  kSnapChar = 7,
};

// Writes the type number and then a payload whose form depends on it. The last branch takes
// whatever alternative is not named before it, and compiles only if that has a byte member.
void snapWriteScalar(Bytes& out, const ScalarValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          writeUleb128(out, kSnapInt);
          writeSleb128(out, v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          writeUleb128(out, kSnapUint);
          writeUleb128(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          writeUleb128(out, kSnapF64);
          uint8_t raw[8];
          std::memcpy(raw, &v, 8);  // the host is little-endian
          out.insert(out.end(), raw, raw + 8);
        } else if constexpr (std::is_same_v<T, bool>) {
          writeUleb128(out, kSnapBoolean);
          writeUleb128(out, v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writeUleb128(out, kSnapStr);
          writeBytes(out, v);
        } else if constexpr (std::is_same_v<T, CounterValue>) {
          writeUleb128(out, kSnapCounter);
          writeSleb128(out, v.value);
        } else if constexpr (std::is_same_v<T, NullValue>) {
          writeUleb128(out, kSnapNull);
          // A null still carries one number, which the reader consumes; leaving it out would shift
          // the fields that follow.
          writeUleb128(out, 0);
        } else {
          writeUleb128(out, kSnapChar);
          out.push_back(v.byte);
        }
      },
      value);
}

std::optional<ScalarValue> snapReadScalar(ByteCursor& cursor, uint64_t type) {
  switch (type) {
    case kSnapInt:
      if (auto v = readSleb128(cursor)) return ScalarValue{*v};
      return std::nullopt;
    case kSnapUint:
      if (auto v = readUleb128(cursor)) return ScalarValue{*v};
      return std::nullopt;
    case kSnapF64: {
      const uint8_t* p = cursor.take(8);
      if (p == nullptr) return std::nullopt;
      double d;
      // Copied rather than cast, because p can point at any alignment within the input.
      std::memcpy(&d, p, 8);
      return ScalarValue{d};
    }
    case kSnapBoolean:
      if (auto v = readUleb128(cursor)) return ScalarValue{*v != 0};
      return std::nullopt;
    case kSnapStr:
      if (auto v = readBytes(cursor)) return ScalarValue{std::string(*v)};
      return std::nullopt;
    case kSnapCounter:
      // Only the current value is stored, so it fills both fields: a counter started at 5 and
      // raised to 8 comes back with start 8 and value 8.
      if (auto v = readSleb128(cursor)) return ScalarValue{CounterValue{*v, *v}};
      return std::nullopt;
    case kSnapNull:
      if (readUleb128(cursor)) return ScalarValue{NullValue{}};
      return std::nullopt;
    case kSnapChar: {
      const uint8_t* p = cursor.take(1);
      if (p == nullptr) return std::nullopt;
      return ScalarValue{CharValue{*p}};
    }
    default:
      return std::nullopt;
  }
}

// The one-byte forms inline: a snapshot is mostly small numbers.
[[gnu::always_inline]] inline bool snapU(ByteCursor& c, uint64_t& v) {
  // A first byte below 0x80 is a whole LEB128 number, so 0x05 is simply 5. Longer numbers and the
  // end of the input both go to readUleb128Long, and v is written only on success.
  if (c.pos < c.size && c.data[c.pos] < 0x80) {
    v = c.data[c.pos++];
    return true;
  }
  std::optional<uint64_t> r = readUleb128Long(c);
  if (!r) return false;
  v = *r;
  return true;
}

// The document actor for a snapshot actor number; a counter of 0 takes 0.
std::optional<uint64_t> snapTranslate(const SnapshotActorMap& actors, uint64_t counter, uint64_t number) {
  // The writer does not add the actor of a root id or list head to the table, so looking it up
  // here could reject a good snapshot.
  if (counter == 0) return 0;
  const uint64_t* found = actors.find(number);
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace

void writeSnapshotOp(const Op& op, Bytes& out, SnapshotActorSet& actors) {
  writeUleb128(out, op.id.counter);
  writeUleb128(out, op.id.actor);
  actors.insert(op.id.actor);
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, DeleteAction>) {
          writeUleb128(out, kActionDelete);
          // The reader takes a type and a value before it looks at the action, so an op without a
          // value needs this filler.
          snapWriteScalar(out, ScalarValue{uint64_t{0}});
        } else if constexpr (std::is_same_v<T, MakeAction>) {
          writeUleb128(out, a.type == kObjMap ? kActionMakeMap : kActionMakeList);
          snapWriteScalar(out, ScalarValue{uint64_t{0}});
        } else if constexpr (std::is_same_v<T, SetAction>) {
          writeUleb128(out, kActionSet);
          snapWriteScalar(out, a.value);
        } else if constexpr (std::is_same_v<T, IncrementAction>) {
          writeUleb128(out, kActionIncrement);
          snapWriteScalar(out, ScalarValue{a.delta});
        } else {
          writeUleb128(out, kActionTextRun);
          snapWriteScalar(out, ScalarValue{a.text});
        }
      },
      op.action);
  if (const auto* key = std::get_if<std::string>(&op.key)) {
    writeUleb128(out, 0);
    writeBytes(out, *key);
  } else {
    const ElemId& e = std::get<ElemId>(op.key);
    writeUleb128(out, 1);
    writeUleb128(out, e.counter);
    writeUleb128(out, e.actor);
    if (e.counter != 0) actors.insert(e.actor);
  }
  writeUleb128(out, op.insert ? 1 : 0);
  if (op.ref) {
    writeUleb128(out, 1);
    writeUleb128(out, op.ref->counter);
    writeUleb128(out, op.ref->actor);
    if (op.ref->counter != 0) actors.insert(op.ref->actor);
  } else {
    writeUleb128(out, 0);
  }
}

std::optional<Op> readSnapshotOp(Document& doc, ByteCursor& cursor, const SnapshotActorMap& actors) {
  uint64_t counter, actorNumber, action, type;
  // An op counter of 0 would name the root object or the list head.
  if (!snapU(cursor, counter) || !snapU(cursor, actorNumber) || !snapU(cursor, action) || !snapU(cursor, type) ||
      counter == 0) {
    return std::nullopt;
  }
  // counter is not 0 here, so the actor must be in the table.
  auto actor = snapTranslate(actors, counter, actorNumber);
  if (!actor) return std::nullopt;
  std::optional<ScalarValue> value = snapReadScalar(cursor, type);
  if (!value) return std::nullopt;
  std::optional<Op> op(std::in_place);
  std::optional<OpAction> opAction = makeOpAction(action, std::move(*value));
  if (!opAction) return std::nullopt;
  op->id = OpId{counter, *actor};
  op->action = std::move(*opAction);
  // Counters the op takes up: 1, or the text's length for a run. A run of 4 at counter 10 covers
  // 10 to 13, and 13 is what the document is raised to.
  uint64_t width = 1;
  if (const auto* run = std::get_if<TextRunAction>(&op->action)) {
    width = run->text.size();
    // Character ids must neither be missing nor wrap past 2^64.
    if (width == 0 || counter > UINT64_MAX - (width - 1)) return std::nullopt;
  }
  uint64_t keyKind;
  if (!snapU(cursor, keyKind)) return std::nullopt;
  if (keyKind == 0) {
    auto key = readBytes(cursor);
    if (!key) return std::nullopt;
    op->key = std::string(*key);
  } else {
    uint64_t c, a;
    if (!snapU(cursor, c) || !snapU(cursor, a)) return std::nullopt;
    auto t = snapTranslate(actors, c, a);
    if (!t) return std::nullopt;
    op->key = ElemId{c, *t};
  }
  uint64_t insert, predFlag;
  if (!snapU(cursor, insert) || !snapU(cursor, predFlag)) return std::nullopt;
  op->insert = insert != 0;
  if (predFlag == 1) {
    uint64_t c, a;
    if (!snapU(cursor, c) || !snapU(cursor, a)) return std::nullopt;
    auto t = snapTranslate(actors, c, a);
    if (!t) return std::nullopt;
    op->ref = OpId{c, *t};
  }
  // A run's characters use the counters after its own; new local ops must
  // start past all of them.
  doc.raiseSnapshotMaxOp(counter + (width - 1));
  return op;
}

Bytes writeSnapshot(const Document& doc, const std::vector<ChangeHash>& heads, bool withTombstones,
                    uint64_t maxOp) {
  // Whatever writes an actor beside a nonzero counter into body must add it here too, or the
  // reader finds no table entry and refuses the snapshot.
  SnapshotActorSet actors;
  Bytes body;
  // Lists write their ops through this, so their actors land in the same set as those of map ops.
  auto writeOp = [&actors](const Op& op, Bytes& out) { writeSnapshotOp(op, out, actors); };
  writeUleb128(body, doc.objects_.size());
  for (const auto& [id, obj] : doc.objects_) {
    writeUleb128(body, id.counter);
    writeUleb128(body, id.actor);
    if (!(id == kRootObj)) {
      const ObjectParent parent = obj->parent.value_or(ObjectParent{});
      writeUleb128(body, parent.obj.counter);
      writeUleb128(body, parent.obj.actor);
      writeBytes(body, parent.key);
    }
    if (const auto* map = std::get_if<MapObject>(&obj->state)) {
      writeUleb128(body, kObjMap);
      writeUleb128(body, map->values.size());
      for (const auto& [key, op] : map->values) {
        // The key goes out here and again inside the op; the reader files the op under this one.
        writeBytes(body, key);
        writeSnapshotOp(op, body, actors);
      }
      if (!withTombstones) {
        // The count is needed even when tombstones are left out, since the reader would otherwise
        // take the next field for it.
        writeUleb128(body, 0);
        continue;
      }
      writeUleb128(body, map->tombstones.size());
      for (const auto& [key, t] : map->tombstones) {
        writeBytes(body, key);
        writeUleb128(body, t.id.counter);
        writeUleb128(body, t.id.actor);
        if (t.id.counter != 0) actors.insert(t.id.actor);
      }
    } else {
      writeUleb128(body, kObjList);
      std::get<ListObject>(obj->state).tree.writeSnapshot(body, withTombstones, writeOp);
    }
  }
  // Lets the reader start new ops past counters that no op in the body carries any more.
  writeUleb128(body, maxOp);
  // Every live object's id is the id of a Make op written above, so this
  // adds nothing for a sound document; it keeps the table complete anyway.
  for (const auto& [id, obj] : doc.objects_) {
    if (id.counter != 0) actors.insert(id.actor);
    if (obj->parent && obj->parent->obj.counter != 0) actors.insert(obj->parent->obj.actor);
  }

  Bytes out;
  // Only a capacity estimate: 2 heads and 3 actors add 80 + 96 + 8 = 184 bytes to the body's size.
  // Longer actor ids cost a reallocation, nothing else.
  out.reserve(body.size() + 40 * heads.size() + 32 * actors.size() + 8);
  writeHashList(out, heads);
  writeUleb128(out, actors.size());
  for (uint64_t number : actors) {
    writeUleb128(out, number);
    writeBytes(out, doc.actors_.get(number));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

namespace {

// Fills one map and keeps its side records in step: Make ops are entered in children, and the
// cache acquires the actor of each stored op, nonzero ref and tombstone. A false return can leave
// the map partly filled.
bool snapReadMapBody(Document& doc, MapObject& map, ByteCursor& cursor, const SnapshotActorMap& actors,
                     IndexedCache& cache) {
  auto count = readUleb128(cursor);
  if (!count) return false;
  // A value takes at least 11 bytes, which bounds what a count can reserve.
  map.values.reserve(map.values.size() + static_cast<size_t>(std::min<uint64_t>(*count, cursor.remaining() / 11)));
  // The count is not trusted by itself: with 110 bytes left, a count of a million reserves room
  // for 10 more values, and the loop returns false when the bytes run out.
  for (uint64_t i = 0; i < *count; ++i) {
    auto key = readBytes(cursor);
    if (!key) return false;
    std::optional<Op> op = readSnapshotOp(doc, cursor, actors);
    // An op keyed by a list element has no place in a map.
    if (!op || !std::holds_alternative<std::string>(op->key)) return false;
    std::string k(*key);
    auto [slot, inserted] = map.values.insert(k, std::move(*op));
    // The first value for a key stays. Skipping the rest here keeps children and the cache from
    // recording an op that was not stored.
    if (!inserted) continue;
    // The key read beside the op replaces the op's own, so an entry and its op cannot disagree.
    slot->key = std::move(k);
    if (std::holds_alternative<MakeAction>(slot->action)) map.children.insert(slot->id);
    cache.acquire(slot->id.actor);
    if (slot->ref && slot->ref->counter != 0) cache.acquire(slot->ref->actor);
  }
  // Ending here works only for the last object; if the object count promises more, the caller's
  // next read fails.
  if (cursor.empty()) return true;
  auto tombstones = readUleb128(cursor);
  if (!tombstones) return false;
  for (uint64_t i = 0; i < *tombstones; ++i) {
    auto key = readBytes(cursor);
    auto c = readUleb128(cursor);
    auto a = readUleb128(cursor);
    if (!key || !c || !a) return false;
    auto actor = snapTranslate(actors, *c, *a);
    if (!actor) return false;
    std::string k(*key);
    // A key holds a value or a tombstone, never both.
    if (map.values.contains(k) || map.tombstones.contains(k)) continue;
    cache.acquire(*actor);
    map.tombstones.insert(k, Tombstone{OpId{*c, *actor}, true});
  }
  return true;
}

}  // namespace

bool readSnapshot(Document& doc, ByteCursor& cursor, std::vector<ChangeHash>& headsOut) {
  std::vector<ChangeHash> heads;
  if (!readHashList(cursor, heads)) return false;
  // The heads are handed over before the rest is read, so headsOut has grown even if a later field
  // fails.
  headsOut.insert(headsOut.end(), heads.begin(), heads.end());
  SnapshotActorMap actors;
  auto actorCount = readUleb128(cursor);
  if (!actorCount) return false;
  for (uint64_t i = 0; i < *actorCount; ++i) {
    auto number = readUleb128(cursor);
    if (!number) return false;
    auto id = readBytes(cursor);
    if (!id) return false;
    // Writer and reader number actors independently. If the writer's actor 2 has index 0 in this
    // document, a 2 in the body becomes 0.
    actors.insert(*number, doc.actors_.lookupOrInsert(std::string(*id)));
  }
  auto objectCount = readUleb128(cursor);
  if (!objectCount) return false;
  auto readOp = [&](ByteCursor& c) { return readSnapshotOp(doc, c, actors); };
  bool rootSeen = false;
  for (uint64_t i = 0; i < *objectCount; ++i) {
    auto c = readUleb128(cursor);
    auto a = readUleb128(cursor);
    if (!c || !a) return false;
    // The root already exists in the document, so its body is loaded into it and no object is
    // created. A second root, or one that is not a map, is refused.
    if (*c == 0 && *a == 0) {
      auto kind = readUleb128(cursor);
      if (!kind || *kind != kObjMap || rootSeen) return false;
      rootSeen = true;
      auto& root = std::get<MapObject>(doc.object(kRootObj)->state);
      if (!snapReadMapBody(doc, root, cursor, actors, doc.actors_)) return false;
      continue;
    }
    auto actor = snapTranslate(actors, *c, *a);
    // A counter of 0 with a nonzero actor is neither the root nor an id an op could have.
    if (*c == 0 || !actor) return false;
    auto pc = readUleb128(cursor);
    auto pa = readUleb128(cursor);
    if (!pc || !pa) return false;
    ObjId parent{0, 0};
    // A parent counter of 0 means the root whatever the actor number is: 0 and 5 also end as 0, 0.
    if (*pc != 0 || *pa != 0) {
      auto t = snapTranslate(actors, *pc, *pa);
      if (!t) return false;
      parent = ObjId{*pc, *t};
    }
    auto key = readBytes(cursor);
    auto kind = readUleb128(cursor);
    if (!key || !kind) return false;
    const ObjId id{*c, *actor};
    // A repeated object id fails the load, unlike a repeated map key, which is skipped.
    if (doc.object(id) != nullptr) return false;
    doc.createObject(id, *kind == 0 ? kObjMap : kObjList, parent, std::string(*key));
    DocObject* obj = doc.object(id);
    if (auto* map = std::get_if<MapObject>(&obj->state)) {
      if (!snapReadMapBody(doc, *map, cursor, actors, doc.actors_)) return false;
    } else if (!std::get<ListObject>(obj->state).tree.readSnapshot(cursor, readOp)) {
      return false;
    }
  }
  // Without this field the maximum is the one raised by the ops read above.
  if (!cursor.empty()) {
    auto maxOp = readUleb128(cursor);
    if (!maxOp) return false;
    doc.raiseSnapshotMaxOp(*maxOp);
  }
  // The loop does not test that a parent exists, as an object may be listed before its parent; the
  // chains can be checked only once all objects are in.
  return doc.objectTreeSound();
}

}  // namespace zorva::crdt
