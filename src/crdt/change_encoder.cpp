/*
 * Turns a transaction's ops into the bytes of one change chunk, with its header, checksum and
 * hash. A ChangeBuilder first gathers the actors the ops mention and gives them change-local
 * numbers; encodeChange then walks the ops once per column, writing into a buffer kept by the
 * thread. The fields before the columns depend on the column lengths, so they are sized and
 * written afterwards, and the column data is copied in behind them. Encoding uses up the builder.
 */
#include "crdt/change_encoder.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <string_view>

#include "crdt/columns.h"
#include "crdt/header.h"
#include "crdt/indexed_cache.h"
#include "crdt/sha256.h"

namespace zorva::crdt {

namespace {

// Null for a string key. A list head does come back as an ElemId, so callers that need a real
// element also compare with kListHead.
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
  // The case numbers are the positions of the alternatives in OpAction: 2 Set, 3 Increment, 4
  // TextRun. Reordering the variant without changing them here and in encoderValueRaw makes
  // std::get throw.
  switch (action.index()) {
    case 2:
      return valueMetadata(std::get<SetAction>(action).value);
    case 3: {
      const int64_t delta = std::get<IncrementAction>(action).delta;
      // The byte length of the raw value sits above a four-bit type tag. A delta of 5 takes one
      // byte and gives 1 * 16 + 4 = 20; a delta of 64 needs two in signed LEB128 and gives 36.
      return (sleb128Size(delta) << 4) | 4;
    }
    case 4:
      return (static_cast<uint64_t>(std::get<TextRunAction>(action).text.size()) << 4) | 7;
    default:
      return 0;
  }
}

// Must append exactly as many bytes as encoderValueMeta claims for the same action: the raw column
// has no separators, so one wrong length would shift the values of the ops after it.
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

// Column data of the change being encoded. The buffer is the thread's, so
// that encoding a change does not allocate it anew; one grown by a very large
// change is given back afterwards.
Bytes& encoderScratch() {
  // clear keeps the capacity, which is what saves the allocation. Two encodings on one thread must
  // not overlap, as the second call empties the buffer the first still refers to.
  thread_local Bytes scratch;
  scratch.clear();
  return scratch;
}

void encoderTrimScratch(Bytes& scratch) {
  constexpr size_t kKeep = size_t{1} << 20;
  // Swapping with an empty temporary frees the storage, which clear would not.
  if (scratch.capacity() > kKeep) Bytes().swap(scratch);
}

// Frames the columns in the shared buffer: begin notes where a column starts, end takes the growth
// since then as its length. The pair must enclose the encoder's finish, or bytes written by it
// would be missing from the length.
struct EncoderColumns {
  explicit EncoderColumns(Bytes& d) : data(d) {}
  Bytes& data;
  // (ColumnSpec, length) of the listed columns; a change has at most 13.
  std::array<std::pair<uint64_t, uint64_t>, 13> table;
  size_t tableSize = 0;
  size_t mark = 0;

  void begin() { mark = data.size(); }
  // Lists the column just written; optional columns only when non-empty.
  void end(uint64_t columnId, bool always) {
    const uint64_t length = data.size() - mark;
    if (always || length != 0) table[tableSize++] = {columnId, length};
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

// A change mentions few actors: sorted vectors beat hash containers here.
void ChangeBuilder::collectActors() {
  // With own actor 3 and ops that mention 7, 2, 7 and 3, this ends as 2, 7. If the bytes of 7 sort
  // before those of 2, otherActors holds 7's bytes and then 2's, and localByDocument_ holds (2, 2)
  // and (7, 1).
  std::vector<uint64_t> mentioned;
  auto note = [&](uint64_t documentActor) {
    if (documentActor != ownActor_) mentioned.push_back(documentActor);
  };
  for (const PendingOp& p : ops) {
    if (!(p.obj == kRootObj)) note(p.obj.actor);
    if (const ElemId* elem = encoderElem(p.op.key); elem != nullptr && !(*elem == kListHead)) {
      note(elem->actor);
    }
    // A ref with counter 0 names no actor to collect; encodeChange writes actor 0 for it without
    // calling localActor.
    if (p.op.ref && p.op.ref->counter != 0) note(p.op.ref->actor);
  }
  std::sort(mentioned.begin(), mentioned.end());
  mentioned.erase(std::unique(mentioned.begin(), mentioned.end()), mentioned.end());
  // Distinct numbers of one actor table hold distinct bytes.
  otherActors.reserve(mentioned.size());
  for (uint64_t a : mentioned) otherActors.push_back(actors.get(a));
  std::sort(otherActors.begin(), otherActors.end());
  localByDocument_.reserve(mentioned.size());
  // Needs otherActors sorted already, as localActorOf searches it by bisection. Going through
  // mentioned in ascending order leaves localByDocument_ sorted for localActor.
  for (uint64_t a : mentioned) localByDocument_.emplace_back(a, *localActorOf(actors.get(a)));
}

std::optional<uint64_t> ChangeBuilder::localActorOf(const ActorId& bytes) const {
  if (bytes == actor) return 0;
  auto it = std::lower_bound(otherActors.begin(), otherActors.end(), bytes);
  if (it == otherActors.end() || *it != bytes) return std::nullopt;
  return static_cast<uint64_t>(it - otherActors.begin()) + 1;
}

uint64_t ChangeBuilder::localActor(uint64_t documentActor) const {
  if (documentActor == ownActor_) return 0;
  auto it = std::lower_bound(localByDocument_.begin(), localByDocument_.end(),
                             std::make_pair(documentActor, uint64_t{0}));
  assert(it != localByDocument_.end() && it->first == documentActor && "actor not collected");
  return it != localByDocument_.end() && it->first == documentActor ? it->second : 0;
}

Change encodeChange(ChangeBuilder&& b) {
  EncoderColumns cols(encoderScratch());
  const std::vector<PendingOp>& ops = b.ops;

  cols.begin();
  {
    RleEncoder<UintColumn> e(cols.data);
    for (const PendingOp& p : ops) {
      // A root object is null in both object columns, which keeps one entry per op in each.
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
      // A list head has a null key actor but a counter here, which tells it from a string key,
      // null in both columns.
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
    // At most one pred per op. The two columns below have entries just for ops with a ref, so
    // counts 0, 1, 0 mean that their single entry belongs to the second op.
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
  b.columnCount = static_cast<uint32_t>(cols.tableSize);

  // The fields before the columns are written straight into the chunk; the
  // chunk's header needs the body length, so their size is summed first.
  size_t headSize = uleb128Size(b.deps.size()) + 32 * b.deps.size() +
                    uleb128Size(b.actor.size()) + b.actor.size() + uleb128Size(b.seq) +
                    uleb128Size(b.startOp) + sleb128Size(b.time) + 1;
  // The offset of field 8 in the body. With no deps, a 16-byte actor, seq 1, start op 1 and time 0
  // it is 1 + 17 + 1 + 1 + 1 + 1 = 22.
  const size_t opsStart = headSize;
  headSize += uleb128Size(b.otherActors.size());
  for (const ActorId& other : b.otherActors) headSize += uleb128Size(other.size()) + other.size();
  headSize += uleb128Size(b.columnCount);
  for (size_t i = 0; i < cols.tableSize; ++i) {
    headSize += uleb128Size(cols.table[i].first) + uleb128Size(cols.table[i].second);
  }

  Change change;
  change.header.chunkType = kChunkTypeChange;
  change.header.bodyLength = headSize + cols.data.size();
  // Nine fixed bytes and the LEB128 of the body length: a body of 300 bytes needs two for that, so
  // the header is 11.
  change.header.headerLength = 9 + uleb128Size(change.header.bodyLength);
  Bytes& chunk = change.bytes;
  chunk.reserve(static_cast<size_t>(change.header.headerLength + change.header.bodyLength));
  writeChunkHeader(change.header, chunk);
  writeUleb128(chunk, b.deps.size());
  for (const ChangeHash& dep : b.deps) chunk.insert(chunk.end(), dep.begin(), dep.end());
  writeBytes(chunk, b.actor);
  writeUleb128(chunk, b.seq);
  writeUleb128(chunk, b.startOp);
  writeSleb128(chunk, b.time);
  chunk.push_back(0);  // the message, always empty
  writeUleb128(chunk, b.otherActors.size());
  for (const ActorId& other : b.otherActors) writeBytes(chunk, other);
  writeUleb128(chunk, b.columnCount);
  for (size_t i = 0; i < cols.tableSize; ++i) {
    writeUleb128(chunk, cols.table[i].first);
    writeUleb128(chunk, cols.table[i].second);
  }
  // The sizes summed above and the writes since must agree field by field, since the header
  // already states the body length.
  assert(chunk.size() == change.header.headerLength + headSize);
  chunk.insert(chunk.end(), cols.data.begin(), cols.data.end());
  encoderTrimScratch(cols.data);
  // Taken over the finished chunk from its type on. The first four hash bytes then fill the
  // checksum field, and the header gets them as a little-endian number: 01 02 03 04 becomes
  // 0x04030201.
  change.header.hash = sha256(chunk.data() + kChunkTypeOffset, chunk.size() - kChunkTypeOffset);
  for (size_t i = 0; i < 4; ++i) chunk[kChunkChecksumOffset + i] = change.header.hash[i];
  change.header.checksum = static_cast<uint32_t>(chunk[4]) | static_cast<uint32_t>(chunk[5]) << 8 |
                           static_cast<uint32_t>(chunk[6]) << 16 |
                           static_cast<uint32_t>(chunk[7]) << 24;
  change.deps = std::move(b.deps);
  change.actor = std::move(b.actor);
  change.seq = b.seq;
  change.startOp = b.startOp;
  change.time = b.time;
  change.opsOffset = change.header.headerLength + opsStart;
  return change;
}

}  // namespace zorva::crdt
