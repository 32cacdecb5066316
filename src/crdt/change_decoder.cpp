#include "crdt/change_decoder.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "crdt/columns.h"
#include "crdt/crdt_log.h"

namespace zorva::crdt {

namespace {

using OptU64 = std::optional<uint64_t>;

// Every op field as the columns give it, one entry per op in op order.
struct DecoderOpColumns {
  std::vector<OptU64> objActor;
  std::vector<OptU64> objCounter;
  std::vector<OptU64> keyActor;
  std::vector<OptU64> keyCounter;
  std::vector<std::optional<std::string_view>> keyString;
  std::vector<uint8_t> insert;
  std::vector<uint64_t> action;
  std::vector<uint64_t> valueMeta;
  std::vector<uint64_t> predCount;
  std::vector<uint64_t> predActor;
  std::vector<uint64_t> predCounter;
  std::vector<uint64_t> idCounter;
  bool hasIdCounter = false;
  ByteCursor raw;
  // Derived from the above.
  std::vector<ScalarValue> values;
  std::vector<std::optional<OpId>> preds;
};

// The field vectors are the thread's, kept between decodes so that decoding
// a change does not allocate them anew; vectors grown by a very large change
// are given back afterwards.
DecoderOpColumns& decoderScratch() {
  thread_local DecoderOpColumns scratch;
  return scratch;
}

template <class V>
void decoderReset(V& v) {
  constexpr size_t kKeep = 4096;
  if (v.capacity() > kKeep) {
    V().swap(v);
  } else {
    v.clear();
  }
}

void decoderResetAll(DecoderOpColumns& c) {
  decoderReset(c.objActor);
  decoderReset(c.objCounter);
  decoderReset(c.keyActor);
  decoderReset(c.keyCounter);
  decoderReset(c.keyString);
  decoderReset(c.insert);
  decoderReset(c.action);
  decoderReset(c.valueMeta);
  decoderReset(c.predCount);
  decoderReset(c.predActor);
  decoderReset(c.predCounter);
  decoderReset(c.idCounter);
  decoderReset(c.values);
  decoderReset(c.preds);
  c.hasIdCounter = false;
  c.raw = ByteCursor();
}

uint64_t decoderBudget(uint64_t limit, size_t used) { return used >= limit ? 0 : limit - used; }

template <class Decoder, class T>
bool decoderReadNullable(Decoder decoder, std::vector<std::optional<T>>& out) {
  for (;;) {
    T v{};
    switch (decoder.next(v)) {
      case ColumnRead::kValue:
        out.emplace_back(v);
        break;
      case ColumnRead::kNull:
        out.emplace_back(std::nullopt);
        break;
      case ColumnRead::kEnd:
        return true;
      case ColumnRead::kFail:
        return false;
    }
  }
}

template <class Decoder, class T>
bool decoderReadRequired(Decoder decoder, std::vector<T>& out) {
  for (;;) {
    T v{};
    switch (decoder.next(v)) {
      case ColumnRead::kValue:
        out.push_back(v);
        break;
      case ColumnRead::kEnd:
        return true;
      case ColumnRead::kNull:
      case ColumnRead::kFail:
        return false;
    }
  }
}

bool decoderReadColumn(uint64_t columnId, ByteCursor bytes, uint64_t limit, DecoderOpColumns& c) {
  switch (columnId) {
    case kColObjActor:
      return decoderReadNullable(
          RleDecoder<UintColumn>(bytes, decoderBudget(limit, c.objActor.size())), c.objActor);
    case kColObjCounter:
      return decoderReadNullable(
          RleDecoder<UintColumn>(bytes, decoderBudget(limit, c.objCounter.size())), c.objCounter);
    case kColKeyActor:
      return decoderReadNullable(
          RleDecoder<UintColumn>(bytes, decoderBudget(limit, c.keyActor.size())), c.keyActor);
    case kColKeyCounter:
      return decoderReadNullable(DeltaDecoder(bytes, decoderBudget(limit, c.keyCounter.size())),
                                 c.keyCounter);
    case kColKeyString:
      return decoderReadNullable(
          RleDecoder<StrColumn>(bytes, decoderBudget(limit, c.keyString.size())), c.keyString);
    case kColInsert: {
      BooleanDecoder decoder(bytes, decoderBudget(limit, c.insert.size()));
      for (;;) {
        bool v = false;
        ColumnRead r = decoder.next(v);
        if (r == ColumnRead::kEnd) return true;
        if (r != ColumnRead::kValue) return false;
        c.insert.push_back(v ? 1 : 0);
      }
    }
    case kColAction:
      return decoderReadRequired(
          RleDecoder<UintColumn>(bytes, decoderBudget(limit, c.action.size())), c.action);
    case kColValueMeta:
      return decoderReadRequired(
          RleDecoder<UintColumn>(bytes, decoderBudget(limit, c.valueMeta.size())), c.valueMeta);
    case kColValueRaw:
      // A second raw column replaces the first, as the value cursor is one
      // range; well-formed changes carry at most one.
      c.raw = bytes;
      return true;
    case kColPredCount:
      return decoderReadRequired(
          RleDecoder<UintColumn>(bytes, decoderBudget(limit, c.predCount.size())), c.predCount);
    case kColPredActor:
      return decoderReadRequired(
          RleDecoder<UintColumn>(bytes, decoderBudget(limit, c.predActor.size())), c.predActor);
    case kColPredCounter:
      return decoderReadRequired(DeltaDecoder(bytes, decoderBudget(limit, c.predCounter.size())),
                                 c.predCounter);
    case kColIdCounter:
      c.hasIdCounter = true;
      return decoderReadRequired(DeltaDecoder(bytes, decoderBudget(limit, c.idCounter.size())),
                                 c.idCounter);
    default:
      return false;
  }
}

struct ColumnEntry {
  uint64_t columnId;
  uint64_t length;
};

// A pred count above 1 consumes all of its entries; the first is the op's
// pred, so that later ops still read their own.
bool decoderResolvePreds(DecoderOpColumns& c, uint64_t otherActorCount) {
  const size_t available = std::min(c.predActor.size(), c.predCounter.size());
  c.preds.reserve(c.predCount.size());
  size_t j = 0;
  for (uint64_t count : c.predCount) {
    if (count == 0) {
      c.preds.emplace_back(std::nullopt);
      continue;
    }
    if (count > available - j) return false;
    for (size_t k = j; k < j + count; ++k) {
      if (c.predActor[k] > otherActorCount) return false;
    }
    c.preds.emplace_back(OpId{c.predCounter[j], c.predActor[j]});
    j += static_cast<size_t>(count);
  }
  return true;
}

bool decoderFieldCountsMatch(const DecoderOpColumns& c) {
  const size_t n = c.insert.size();
  return c.action.size() == n && c.valueMeta.size() == n && c.values.size() == n &&
         c.preds.size() == n && (!c.hasIdCounter || c.idCounter.size() == n);
}

template <class T>
std::optional<T> decoderEntry(const std::vector<std::optional<T>>& v, size_t i) {
  return i < v.size() ? v[i] : std::nullopt;
}

bool assembleOps(DecoderOpColumns& c, uint64_t m, std::vector<ChangeOp>& ops) {
  if (!decoderFieldCountsMatch(c)) {
    CRDT_LOG(kCrdtError) << "op field count does not match";
    return false;
  }
  const size_t n = c.insert.size();
  ops.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ChangeOp op;
    const OptU64 objActor = decoderEntry(c.objActor, i);
    const OptU64 objCounter = decoderEntry(c.objCounter, i);
    if (!objCounter) {
      if (objActor) return false;
      op.obj = kRootObj;
    } else if (!objActor) {
      if (*objCounter != 0) return false;
      op.obj = kRootObj;
    } else {
      if (*objActor > m) return false;
      op.obj = ObjId{*objCounter, *objActor};
    }

    const OptU64 keyActor = decoderEntry(c.keyActor, i);
    const OptU64 keyCounter = decoderEntry(c.keyCounter, i);
    const std::optional<std::string_view> keyString = decoderEntry(c.keyString, i);
    if (!keyCounter) {
      if (keyActor || !keyString) return false;
      op.key.emplace<std::string>(*keyString);
    } else {
      if (keyString) return false;
      if (keyActor) {
        if (*keyActor > m) return false;
        op.key = ElemId{*keyCounter, *keyActor};
      } else {
        if (*keyCounter != 0) return false;
        op.key = kListHead;
      }
    }

    std::optional<OpAction> action = makeOpAction(c.action[i], std::move(c.values[i]));
    if (!action) {
      CRDT_LOG(kCrdtError) << "invalid op action: " << c.action[i];
      return false;
    }
    op.action = std::move(*action);
    op.idCounter = c.hasIdCounter ? c.idCounter[i] : 0;
    op.insert = c.insert[i] != 0;
    op.pred = c.preds[i];
    ops.push_back(std::move(op));
  }
  return true;
}

bool decodeOpColumnsInto(ByteCursor& cursor, const std::vector<ColumnEntry>& table, uint64_t m,
                         uint64_t limit, DecoderOpColumns& c, std::vector<ChangeOp>& ops);

bool decodeOpColumns(ByteCursor& cursor, const std::vector<ColumnEntry>& table, uint64_t m,
                     uint64_t limit, std::vector<ChangeOp>& ops) {
  DecoderOpColumns& c = decoderScratch();
  decoderResetAll(c);
  const bool ok = decodeOpColumnsInto(cursor, table, m, limit, c, ops);
  // Drops the views into this change's bytes and any oversized vectors.
  decoderResetAll(c);
  return ok;
}

bool decodeOpColumnsInto(ByteCursor& cursor, const std::vector<ColumnEntry>& table, uint64_t m,
                         uint64_t limit, DecoderOpColumns& c, std::vector<ChangeOp>& ops) {
  for (const ColumnEntry& entry : table) {
    if (entry.length > cursor.remaining()) return false;
    std::optional<ByteCursor> bytes = cursor.split(static_cast<size_t>(entry.length));
    if (!bytes || !decoderReadColumn(entry.columnId, *bytes, limit, c)) return false;
  }
  c.values.resize(c.valueMeta.size());
  for (size_t i = 0; i < c.valueMeta.size(); ++i) {
    if (!decodeValue(c.valueMeta[i], c.raw, c.values[i])) return false;
  }
  if (!decoderResolvePreds(c, m)) return false;
  return assembleOps(c, m, ops);
}

}  // namespace

std::optional<OpAction> makeOpAction(uint64_t number, ScalarValue&& value) {
  switch (number) {
    case kActionMakeMap:
      return OpAction{MakeAction{kObjMap}};
    case kActionSet:
      return OpAction{SetAction{std::move(value)}};
    case kActionMakeList:
      return OpAction{MakeAction{kObjList}};
    case kActionDelete:
      return OpAction{DeleteAction{}};
    case kActionTextRun:
      if (auto* s = std::get_if<std::string>(&value)) return OpAction{TextRunAction{std::move(*s)}};
      return std::nullopt;
    case kActionIncrement:
      if (const auto* i = std::get_if<int64_t>(&value)) return OpAction{IncrementAction{*i}};
      if (const auto* u = std::get_if<uint64_t>(&value)) {
        return OpAction{IncrementAction{static_cast<int64_t>(*u)}};
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<Change> decodeChangeHeader(std::vector<uint8_t>&& bytes, const ChunkHeader& header) {
  if (header.headerLength > bytes.size() ||
      header.bodyLength > bytes.size() - header.headerLength) {
    return std::nullopt;
  }
  const size_t end = static_cast<size_t>(header.headerLength + header.bodyLength);
  ByteCursor cursor(bytes.data(), end);
  cursor.pos = static_cast<size_t>(header.headerLength);

  Change change;
  std::optional<uint64_t> depCount = readUleb128(cursor);
  if (!depCount || *depCount > cursor.remaining() / 32) return std::nullopt;
  change.deps.resize(static_cast<size_t>(*depCount));
  for (ChangeHash& dep : change.deps) std::memcpy(dep.data(), cursor.take(32), 32);

  std::optional<std::string_view> actor = readBytes(cursor);
  if (!actor) return std::nullopt;
  std::optional<uint64_t> seq = readUleb128(cursor);
  if (!seq) return std::nullopt;
  std::optional<uint64_t> startOp = readUleb128(cursor);
  if (!startOp) return std::nullopt;
  std::optional<int64_t> time = readSleb128(cursor);
  if (!time) return std::nullopt;
  if (!readBytes(cursor)) return std::nullopt;  // the message

  change.actor.assign(actor->data(), actor->size());
  change.seq = *seq;
  change.startOp = *startOp;
  change.time = *time;
  change.opsOffset = cursor.pos;
  change.header = header;
  bytes.resize(end);
  change.bytes = std::move(bytes);
  return change;
}

std::optional<DecodedChange> decodeChange(const Change& change, const CodecSettings& settings) {
  if (change.opsOffset > change.bytes.size()) return std::nullopt;
  ByteCursor cursor(change.bytes.data(), change.bytes.size());
  cursor.pos = static_cast<size_t>(change.opsOffset);

  DecodedChange result;
  std::optional<uint64_t> m = readUleb128(cursor);
  if (!m) return std::nullopt;
  // Each actor takes at least its length byte.
  result.otherActors.reserve(static_cast<size_t>(std::min<uint64_t>(*m, cursor.remaining())));
  for (uint64_t i = 0; i < *m; ++i) {
    std::optional<std::string_view> actor = readBytes(cursor);
    if (!actor) return std::nullopt;
    result.otherActors.emplace_back(*actor);
  }

  std::optional<uint64_t> columnCount = readUleb128(cursor);
  if (!columnCount) return std::nullopt;
  // Each entry takes at least two bytes. The table is the thread's, reused.
  thread_local std::vector<ColumnEntry> table;
  table.clear();
  if (table.capacity() > 4096) std::vector<ColumnEntry>().swap(table);
  table.reserve(static_cast<size_t>(std::min<uint64_t>(*columnCount, cursor.remaining() / 2)));
  for (uint64_t i = 0; i < *columnCount; ++i) {
    std::optional<uint64_t> columnId = readUleb128(cursor);
    if (!columnId) return std::nullopt;
    std::optional<uint64_t> length = readUleb128(cursor);
    if (!length) return std::nullopt;
    if (!table.empty() && *columnId < table.back().columnId) {
      CRDT_LOG(kCrdtError) << "columns out of order";
      return std::nullopt;
    }
    table.push_back({*columnId, *length});
  }

  if (!decodeOpColumns(cursor, table, *m, settings.maxOpsPerChange, result.ops)) {
    CRDT_LOG(kCrdtError) << "decode ops failed";
    return std::nullopt;
  }
  return result;
}

}  // namespace zorva::crdt
