// The change codec: encode a change, read its chunk header and decode its
// ops, beside the same ops as a protobuf-c message packed, hashed with the
// same SHA-256 and unpacked. Two traces: puts into the root map, and typing
// (one inserted character per op) into a list another actor made.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/crdt_codec.pb-c.h"
#include "crdt/change_decoder.h"
#include "crdt/change_encoder.h"
#include "crdt/header.h"
#include "crdt/indexed_cache.h"
#include "crdt/sha256.h"

namespace {

using zorva::crdt::ChangeBuilder;
using zorva::crdt::ChangeHash;
using zorva::crdt::ElemId;
using zorva::crdt::IndexedCache;
using zorva::crdt::Key;
using zorva::crdt::kRootObj;
using zorva::crdt::ObjId;
using zorva::crdt::Op;
using zorva::crdt::OpId;
using zorva::crdt::PendingOp;
using zorva::crdt::ScalarValue;
using zorva::crdt::SetAction;

// Counter of the first op in each trace. Op i gets 1000 + i, and the same start goes to
// ChangeBuilder and into the protobuf message, so the three have to agree.
constexpr uint64_t kCodecStartOp = 1000;

// Template for one run. Actors in ops are plain indexes into this cache, so the two belong
// together. Each iteration encodes a copy of ops and leaves these intact.
struct CodecTrace {
  IndexedCache actors;
  std::vector<PendingOp> ops;
  std::vector<ChangeHash> deps;
};

// Call this on a fresh trace, since insertion order fixes the indexes: own actor 0, peer 1. The
// literal 0 and 1 in the traces' ids and protoFill's get(0) and get(1) depend on it.
void codecTraceActors(CodecTrace& t) {
  t.actors.lookupOrInsert("own-actor-16-byt");
  t.actors.lookupOrInsert("peer-actor-16-by");
  ChangeHash dep{};
  dep.fill(0x5C);
  t.deps.push_back(dep);
}

// Puts to sixteen fields of the root map: numbers and short texts, each
// replacing the field's previous value.
CodecTrace mapPutTrace(size_t n) {
  CodecTrace t;
  codecTraceActors(t);
  for (size_t i = 0; i < n; ++i) {
    PendingOp p;
    p.obj = kRootObj;
    p.op.id = OpId{kCodecStartOp + i, 0};
    p.op.key = Key{"field_" + std::to_string(i % 16)};
    // Every third op writes text: i = 2 gives "status 2". The others write an integer below 1000,
    // so i = 30 gives 1110 % 1000 = 110.
    if (i % 3 == 2) {
      p.op.action = SetAction{ScalarValue{std::string("status ") + std::to_string(i)}};
    } else {
      p.op.action = SetAction{ScalarValue{static_cast<int64_t>(i * 37 % 1000)}};
    }
    // Op 20 writes field_4 again and refers to id 1004, the op that last wrote it. The first
    // sixteen ops have no predecessor.
    if (i >= 16) p.op.ref = OpId{kCodecStartOp + i - 16, 0};
    t.ops.push_back(std::move(p));
  }
  return t;
}

// One character inserted after the previous one, in a list made by the peer.
CodecTrace typingTrace(size_t n) {
  CodecTrace t;
  codecTraceActors(t);
  for (size_t i = 0; i < n; ++i) {
    PendingOp p;
    p.obj = ObjId{5, 1};
    p.op.id = OpId{kCodecStartOp + i, 0};
    // The first character follows the peer's element 700. Each later one names the op just before
    // it, so op 3 has element 1002 of actor 0 as its key.
    p.op.key = i == 0 ? Key{ElemId{700, 1}} : Key{ElemId{kCodecStartOp + i - 1, 0}};
    p.op.insert = true;
    p.op.action = SetAction{ScalarValue{std::string(1, static_cast<char>('a' + i % 26))}};
    t.ops.push_back(std::move(p));
  }
  return t;
}

CodecTrace codecTrace(int kind, size_t n) { return kind == 0 ? mapPutTrace(n) : typingTrace(n); }

void BM_CrdtEncodeDecode(benchmark::State& state) {
  CodecTrace t = codecTrace(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    // The sender hands over its pending ops; both sides start from a copy.
    std::vector<PendingOp> ops = t.ops;
    // Sequence number 7, start op and time match those set in protoFill, so both codecs carry the
    // same metadata.
    zorva::crdt::Change c = zorva::crdt::encodeChange(ChangeBuilder(
        0, 7, kCodecStartOp, 1700000000000, std::move(ops), t.deps, t.actors, false));
    // Read the size here, because the bytes are moved away when the header is decoded.
    bytes = c.bytes.size();
    std::optional<zorva::crdt::ChunkHeader> h =
        zorva::crdt::readChunkHeader(c.bytes.data(), c.bytes.size());
    std::optional<zorva::crdt::Change> change =
        zorva::crdt::decodeChangeHeader(std::move(c.bytes), *h);
    std::optional<zorva::crdt::DecodedChange> d = zorva::crdt::decodeChange(*change);
    if (!d || d->ops.size() != t.ops.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  // Size of a single encoded change, not a sum over iterations.
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Builds the message the way a sender would from its ops.
struct ProtoOwned {
  // These vectors back the raw pointers in change, so they must not be resized once protoFill has
  // taken addresses.
  std::vector<BenchOp> ops;
  std::vector<BenchOp*> opPtrs;
  std::vector<BenchOpId> ids;  // obj, elem and pred of each op
  std::vector<BenchValue> values;
  std::vector<ProtobufCBinaryData> deps;
  ProtobufCBinaryData others[1];
  BenchChange change = BENCH_CHANGE__INIT;
};

// Fills m without copying any text or hash: the message points into t and pending, which must both
// outlive its packing.
void protoFill(ProtoOwned& m, CodecTrace& t, std::vector<PendingOp>& pending) {
  const size_t n = pending.size();
  // Size everything before the loop takes addresses. The INIT values also leave obj, elem and pred
  // null, which marks them absent unless set below.
  m.ops.assign(n, BenchOp BENCH_OP__INIT);
  m.opPtrs.resize(n);
  // Three slots per op: op 2 owns 6 for obj, 7 for elem and 8 for pred. Slots an op doesn't need
  // stay unused.
  m.ids.assign(3 * n, BenchOpId BENCH_OP_ID__INIT);
  m.values.assign(n, BenchValue BENCH_VALUE__INIT);
  m.deps.clear();
  for (ChangeHash& d : t.deps) m.deps.push_back({d.size(), d.data()});
  const std::string& own = t.actors.get(0);
  const std::string& peer = t.actors.get(1);
  m.others[0] = {peer.size(), reinterpret_cast<uint8_t*>(const_cast<char*>(peer.data()))};
  for (size_t i = 0; i < n; ++i) {
    PendingOp& p = pending[i];
    BenchOp& op = m.ops[i];
    m.opPtrs[i] = &op;
    if (!(p.obj == kRootObj)) {
      op.obj = &m.ids[3 * i];
      op.obj->counter = p.obj.counter;
      op.obj->actor = static_cast<uint32_t>(p.obj.actor);
    }
    if (auto* s = std::get_if<std::string>(&p.op.key)) {
      op.map_key = {s->size(), reinterpret_cast<uint8_t*>(s->data())};
    } else {
      const ElemId e = std::get<ElemId>(p.op.key);
      op.elem = &m.ids[3 * i + 1];
      op.elem->counter = e.counter;
      op.elem->actor = static_cast<uint32_t>(e.actor);
    }
    // Constant because both traces hold only SetAction; std::get below throws on any other action.
    op.action = 1;
    op.insert = p.op.insert;
    op.value = &m.values[i];
    ScalarValue& v = std::get<SetAction>(p.op.action).value;
    if (auto* s = std::get_if<std::string>(&v)) {
      // The case tag tells the packer which union member to write, so it must be set along with
      // the value.
      op.value->kind_case = BENCH_VALUE__KIND_STR_VALUE;
      op.value->str_value = {s->size(), reinterpret_cast<uint8_t*>(s->data())};
    } else {
      op.value->kind_case = BENCH_VALUE__KIND_INT_VALUE;
      op.value->int_value = std::get<int64_t>(v);
    }
    if (p.op.ref) {
      op.pred = &m.ids[3 * i + 2];
      op.pred->counter = p.op.ref->counter;
      op.pred->actor = static_cast<uint32_t>(p.op.ref->actor);
    }
  }
  m.change.n_deps = m.deps.size();
  m.change.deps = m.deps.data();
  m.change.actor = {own.size(), reinterpret_cast<uint8_t*>(const_cast<char*>(own.data()))};
  m.change.seq = 7;
  m.change.start_op = kCodecStartOp;
  m.change.time = 1700000000000;
  m.change.n_other_actors = 1;
  m.change.other_actors = m.others;
  m.change.n_ops = n;
  m.change.ops = m.opPtrs.data();
}

void BM_ProtobufCEncodeDecode(benchmark::State& state) {
  CodecTrace t = codecTrace(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<PendingOp> ops = t.ops;
    ProtoOwned m;
    protoFill(m, t, ops);
    // Packing does no bounds check, so the buffer gets its exact size first.
    std::vector<uint8_t> out(bench_change__get_packed_size(&m.change));
    bytes = bench_change__pack(&m.change, out.data());
    ChangeHash hash = zorva::crdt::sha256(out.data(), bytes);
    benchmark::DoNotOptimize(hash);
    // A null allocator selects the default one, and the matching free call must use the same.
    BenchChange* back = bench_change__unpack(nullptr, bytes, out.data());
    if (back == nullptr || back->n_ops != t.ops.size()) state.SkipWithError("unpack failed");
    bench_change__free_unpacked(back, nullptr);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// Six runs per codec. Argument order matters: the benchmarks read range(0) as the trace, 0 for map
// puts and 1 for typing, and range(1) as the op count.
void codecArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"typing", "ops"});
  for (int kind : {0, 1}) {
    for (int n : {1, 16, 256}) b->Args({kind, n});
  }
}

BENCHMARK(BM_CrdtEncodeDecode)->Apply(codecArgs);
BENCHMARK(BM_ProtobufCEncodeDecode)->Apply(codecArgs);

}  // namespace

BENCHMARK_MAIN();
