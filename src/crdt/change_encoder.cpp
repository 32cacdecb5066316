#include "crdt/change_encoder.h"

#include <algorithm>
#include <cassert>
#include <string_view>

#include "crdt/columns.h"
#include "crdt/header.h"
#include "crdt/indexed_cache.h"
#include "crdt/sha256.h"

namespace zorva::crdt {

namespace {

const ElemId* encoderElem(const Key& key) { return std::get_if<ElemId>(&key); }

struct EncoderActionVisitor {
  uint64_t operator()(const DeleteAction&) const { return kActionDelete; }
  uint64_t operator()(const MakeAction& a) const {
    return a.type == kObjMap ? kActionMakeMap : kActionMakeList;
  }
  uint64_t operator()(const SetAction&) const { return kActionSet; }
  uint64_t operator()(const IncrementAction&) const { return kActionIncrement; }
  uint64_t operator()(const TextRunAction&) const { return kActionTextRun; }
};

// Metadata of the value an action carries: Null for Make and Delete.
uint64_t encoderValueMeta(const OpAction& action) {
  switch (action.index()) {
    case 2:
      return valueMetadata(std::get<SetAction>(action).value);
    case 3: {
      const int64_t delta = std::get<IncrementAction>(action).delta;
      return (sleb128Size(delta) << 4) | 4;
    }
    case 4:
      return (static_cast<uint64_t>(std::get<TextRunAction>(action).text.size()) << 4) | 7;
    default:
      return 0;
  }
}

void encoderValueRaw(Bytes& out, const OpAction& action) {
  switch (action.index()) {
    case 2:
      writeValueRaw(out, std::get<SetAction>(action).value);
      break;
    case 3:
      writeSleb128(out, std::get<IncrementAction>(action).delta);
      break;
    case 4: {
      const std::string& text = std::get<TextRunAction>(action).text;
      out.insert(out.end(), text.begin(), text.end());
      break;
    }
    default:
      break;
  }
}

struct EncoderColumns {
  Bytes data;
  std::vector<std::pair<uint64_t, uint64_t>> table;  // (spec, length)
  size_t mark = 0;

  void begin() { mark = data.size(); }
  // Lists the column just written; optional columns only when non-empty.
  void end(uint64_t spec, bool always) {
    const uint64_t length = data.size() - mark;
    if (always || length != 0) table.emplace_back(spec, length);
  }
};

}  // namespace

ChangeBuilder::ChangeBuilder(uint64_t ownActor, uint64_t seqIn, uint64_t startOpIn, int64_t timeIn,
                             std::vector<PendingOp> opsIn, std::vector<ChangeHash> depsIn,
                             const IndexedCache& actorsIn, bool explicitCountersIn)
    : actor(actorsIn.get(ownActor)),
      seq(seqIn),
      startOp(startOpIn),
      time(timeIn),
      ops(std::move(opsIn)),
      deps(std::move(depsIn)),
      actors(actorsIn),
      explicitCounters(explicitCountersIn),
      ownActor_(ownActor) {
  collectActors();
}

void ChangeBuilder::collectActors() {
  DenseSet<uint64_t> mentioned;
  auto note = [&](uint64_t documentActor) {
    if (documentActor != ownActor_) mentioned.insert(documentActor);
  };
  for (const PendingOp& p : ops) {
    if (!(p.obj == kRootObj)) note(p.obj.actor);
    if (const ElemId* elem = encoderElem(p.op.key); elem != nullptr && !(*elem == kListHead)) {
      note(elem->actor);
    }
    if (p.op.ref && p.op.ref->counter != 0) note(p.op.ref->actor);
  }
  DenseSet<ActorId> bytes;
  for (uint64_t a : mentioned) bytes.insert(actors.get(a));
  otherActors = bytes.values();
  std::sort(otherActors.begin(), otherActors.end());
  actorIndex.reserve(otherActors.size() + 1);
  for (size_t i = 0; i < otherActors.size(); ++i) actorIndex.insert(otherActors[i], i + 1);
  actorIndex.insert(actor, 0);
  for (uint64_t a : mentioned) localByDocument_.insert(a, *actorIndex.find(actors.get(a)));
}

uint64_t ChangeBuilder::localActor(uint64_t documentActor) const {
  if (documentActor == ownActor_) return 0;
  const uint64_t* local = localByDocument_.find(documentActor);
  assert(local != nullptr && "actor not collected");
  return local != nullptr ? *local : 0;
}

Change encodeChange(ChangeBuilder&& b) {
  EncoderColumns cols;
  const std::vector<PendingOp>& ops = b.ops;
  cols.data.reserve(ops.size() * 8 + 16);

  cols.begin();
  {
    RleEncoder<UintColumn> e(cols.data);
    for (const PendingOp& p : ops) {
      if (p.obj == kRootObj) {
        e.appendNull();
      } else {
        e.appendValue(b.localActor(p.obj.actor));
      }
    }
    e.finish();
  }
  cols.end(kColObjActor, true);

  cols.begin();
  {
    RleEncoder<UintColumn> e(cols.data);
    for (const PendingOp& p : ops) {
      if (p.obj == kRootObj) {
        e.appendNull();
      } else {
        e.appendValue(p.obj.counter);
      }
    }
    e.finish();
  }
  cols.end(kColObjCounter, true);

  cols.begin();
  {
    RleEncoder<UintColumn> e(cols.data);
    for (const PendingOp& p : ops) {
      const ElemId* elem = encoderElem(p.op.key);
      if (elem != nullptr && !(*elem == kListHead)) {
        e.appendValue(b.localActor(elem->actor));
      } else {
        e.appendNull();
      }
    }
    e.finish();
  }
  cols.end(kColKeyActor, true);

  cols.begin();
  {
    DeltaEncoder e(cols.data);
    for (const PendingOp& p : ops) {
      if (const ElemId* elem = encoderElem(p.op.key)) {
        e.appendValue(elem->counter);
      } else {
        e.appendNull();
      }
    }
    e.finish();
  }
  cols.end(kColKeyCounter, true);

  cols.begin();
  {
    RleEncoder<StrColumn> e(cols.data);
    for (const PendingOp& p : ops) {
      if (const auto* s = std::get_if<std::string>(&p.op.key)) {
        e.appendValue(std::string_view(*s));
      } else {
        e.appendNull();
      }
    }
    e.finish();
  }
  cols.end(kColKeyString, true);

  cols.begin();
  {
    BooleanEncoder e(cols.data);
    for (const PendingOp& p : ops) e.appendValue(p.op.insert);
    e.finish();
  }
  cols.end(kColInsert, true);

  cols.begin();
  {
    RleEncoder<UintColumn> e(cols.data);
    for (const PendingOp& p : ops) e.appendValue(std::visit(EncoderActionVisitor{}, p.op.action));
    e.finish();
  }
  cols.end(kColAction, true);

  cols.begin();
  {
    RleEncoder<UintColumn> e(cols.data);
    for (const PendingOp& p : ops) e.appendValue(encoderValueMeta(p.op.action));
    e.finish();
  }
  cols.end(kColValueMeta, true);

  cols.begin();
  for (const PendingOp& p : ops) encoderValueRaw(cols.data, p.op.action);
  cols.end(kColValueRaw, false);

  cols.begin();
  {
    RleEncoder<UintColumn> e(cols.data);
    for (const PendingOp& p : ops) e.appendValue(p.op.ref ? 1 : 0);
    e.finish();
  }
  cols.end(kColPredCount, true);

  cols.begin();
  {
    RleEncoder<UintColumn> e(cols.data);
    for (const PendingOp& p : ops) {
      if (!p.op.ref) continue;
      e.appendValue(p.op.ref->counter == 0 ? 0 : b.localActor(p.op.ref->actor));
    }
    e.finish();
  }
  cols.end(kColPredActor, false);

  cols.begin();
  {
    DeltaEncoder e(cols.data);
    for (const PendingOp& p : ops) {
      if (p.op.ref) e.appendValue(p.op.ref->counter);
    }
    e.finish();
  }
  cols.end(kColPredCounter, false);

  if (b.explicitCounters) {
    cols.begin();
    DeltaEncoder e(cols.data);
    for (const PendingOp& p : ops) e.appendValue(p.op.id.counter);
    e.finish();
    cols.end(kColIdCounter, true);
  }
  b.columnCount = static_cast<uint32_t>(cols.table.size());

  Bytes head;
  head.reserve(64 + b.deps.size() * 32 + b.actor.size() + b.otherActors.size() * 20 +
               cols.table.size() * 4);
  writeUleb128(head, b.deps.size());
  for (const ChangeHash& dep : b.deps) head.insert(head.end(), dep.begin(), dep.end());
  writeBytes(head, b.actor);
  writeUleb128(head, b.seq);
  writeUleb128(head, b.startOp);
  writeSleb128(head, b.time);
  head.push_back(0);  // the message, always empty
  const size_t opsStart = head.size();
  writeUleb128(head, b.otherActors.size());
  for (const ActorId& other : b.otherActors) writeBytes(head, other);
  writeUleb128(head, b.columnCount);
  for (const auto& [spec, length] : cols.table) {
    writeUleb128(head, spec);
    writeUleb128(head, length);
  }

  Change change;
  change.header.chunkType = kChunkTypeChange;
  change.header.bodyLength = head.size() + cols.data.size();
  change.header.headerLength = 9 + uleb128Size(change.header.bodyLength);
  Bytes& chunk = change.bytes;
  chunk.reserve(static_cast<size_t>(change.header.headerLength + change.header.bodyLength));
  writeChunkHeader(change.header, chunk);
  chunk.insert(chunk.end(), head.begin(), head.end());
  chunk.insert(chunk.end(), cols.data.begin(), cols.data.end());
  change.header.hash = sha256(chunk.data() + kChunkTypeOffset, chunk.size() - kChunkTypeOffset);
  for (size_t i = 0; i < 4; ++i) chunk[kChunkChecksumOffset + i] = change.header.hash[i];
  change.header.checksum = static_cast<uint32_t>(chunk[4]) | static_cast<uint32_t>(chunk[5]) << 8 |
                           static_cast<uint32_t>(chunk[6]) << 16 |
                           static_cast<uint32_t>(chunk[7]) << 24;
  change.deps = std::move(b.deps);
  change.actor = b.actor;
  change.seq = b.seq;
  change.startOp = b.startOp;
  change.time = b.time;
  change.opsOffset = change.header.headerLength + opsStart;
  return change;
}

}  // namespace zorva::crdt
