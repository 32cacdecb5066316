// Change chunks from a peer: framing, change header and ops. Checks that a
// read header describes bytes inside the input and hashes them, that decoded
// actor numbers stay within the change's actor list, and that re-encoding a
// decoded change is a fixed point.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crdt/change_decoder.h"
#include "crdt/change_encoder.h"
#include "crdt/header.h"
#include "crdt/indexed_cache.h"
#include "crdt/sha256.h"

namespace zorva::crdt {
namespace {

void crdtChangeCheck(bool ok) {
  if (!ok) std::abort();
}

// The document form of the decoded ops, numbered in the cache.
std::vector<PendingOp> crdtChangeToDocument(const Change& change, const DecodedChange& d,
                                            IndexedCache& actors) {
  std::vector<uint64_t> local = {actors.lookupOrInsert(change.actor)};
  for (const ActorId& a : d.otherActors) local.push_back(actors.lookupOrInsert(a));
  auto doc = [&](OpId id) { return OpId{id.counter, local.at(id.actor)}; };
  std::vector<PendingOp> out;
  for (size_t i = 0; i < d.ops.size(); ++i) {
    const ChangeOp& op = d.ops[i];
    PendingOp p;
    p.obj = op.obj == kRootObj ? kRootObj : doc(op.obj);
    p.op.id = OpId{op.idCounter != 0 ? op.idCounter : change.startOp + i, local[0]};
    p.op.action = op.action;
    if (const ElemId* e = std::get_if<ElemId>(&op.key)) {
      p.op.key = *e == kListHead ? kListHead : doc(*e);
    } else {
      p.op.key = op.key;
    }
    p.op.insert = op.insert;
    if (op.pred) p.op.ref = doc(*op.pred);
    out.push_back(std::move(p));
  }
  return out;
}

Change crdtChangeReencode(const Change& change, const DecodedChange& d, IndexedCache& actors) {
  std::vector<PendingOp> ops = crdtChangeToDocument(change, d, actors);
  return encodeChange(ChangeBuilder(actors.lookupOrInsert(change.actor), change.seq, change.startOp,
                                    change.time, std::move(ops), change.deps, actors, true));
}

int crdtChangeFuzzOne(const uint8_t* data, size_t size) {
  std::optional<ChunkHeader> header = readChunkHeader(data, size);
  if (!header) return 0;
  crdtChangeCheck(header->headerLength + header->bodyLength <= size);
  crdtChangeCheck(header->hash == sha256(data + 8, header->headerLength - 8 + header->bodyLength));

  std::optional<Change> change = decodeChangeHeader(std::vector<uint8_t>(data, data + size), *header);
  if (!change) return 0;
  crdtChangeCheck(change->bytes.size() == header->headerLength + header->bodyLength);
  crdtChangeCheck(change->opsOffset <= change->bytes.size());

  CodecSettings settings;
  settings.maxOpsPerChange = 100000;
  std::optional<DecodedChange> decoded = decodeChange(*change, settings);
  if (!decoded) return 0;
  const uint64_t m = decoded->otherActors.size();
  crdtChangeCheck(decoded->ops.size() <= settings.maxOpsPerChange);
  for (const ChangeOp& op : decoded->ops) {
    crdtChangeCheck(op.obj.actor <= m);
    if (const ElemId* e = std::get_if<ElemId>(&op.key)) crdtChangeCheck(e->actor <= m);
    if (op.pred) crdtChangeCheck(op.pred->actor <= m);
  }

  // Our own encoding of what was decoded reads back to the same encoding.
  IndexedCache actors;
  Change first = crdtChangeReencode(*change, *decoded, actors);
  std::optional<ChunkHeader> h1 = readChunkHeader(first.bytes.data(), first.bytes.size());
  crdtChangeCheck(h1 && h1->hash == first.hash());
  std::optional<Change> c1 = decodeChangeHeader(std::vector<uint8_t>(first.bytes), *h1);
  crdtChangeCheck(c1.has_value());
  std::optional<DecodedChange> d1 = decodeChange(*c1, settings);
  crdtChangeCheck(d1.has_value() && d1->ops.size() == decoded->ops.size());
  Change second = crdtChangeReencode(*c1, *d1, actors);
  crdtChangeCheck(second.bytes == first.bytes);
  return 0;
}

}  // namespace
}  // namespace zorva::crdt

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zorva::crdt::crdtChangeFuzzOne(data, size);
}
