// The engine's vocabulary: writer identities, op ids, keys, scalar values,
// actions, the op of a change and of a document, and the change record.
#ifndef ZP_CRDT_TYPES_H
#define ZP_CRDT_TYPES_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorva::crdt {

// Opaque writer identity, compared byte-wise.
using ActorId = std::string;

// Op identity. actor is a document actor number inside a document and a
// change-local number inside a decoded change (0 own actor, i other actor
// i - 1). Real counters start at 1, so {0, 0} names the root object or the
// list head and never a real op.
struct OpId {
  uint64_t counter = 0;
  uint64_t actor = 0;
  bool operator==(const OpId&) const = default;
};
using ObjId = OpId;
using ElemId = OpId;

inline constexpr ObjId kRootObj{0, 0};
inline constexpr ElemId kListHead{0, 0};

// Alternative 0: a map key (bytes); 1: a list element or the head.
using Key = std::variant<std::string, ElemId>;

struct NullValue {
  bool operator==(const NullValue&) const = default;
};
// A counter carries its creation value; value is its current value.
struct CounterValue {
  int64_t start = 0;
  int64_t value = 0;
  bool operator==(const CounterValue&) const = default;
};
struct CharValue {
  uint8_t byte = 0;
  bool operator==(const CharValue&) const = default;
};

// The alternative index is the value kind reported to callers:
// 0 Int, 1 Uint, 2 F64, 3 Boolean, 4 Str, 5 Counter, 6 Null, 7 Char.
// F64 equality is IEEE equality (NaN differs from itself).
using ScalarValue =
    std::variant<int64_t, uint64_t, double, bool, std::string, CounterValue, NullValue, CharValue>;

enum ScalarKind : uint32_t {
  kKindInt = 0,
  kKindUint = 1,
  kKindF64 = 2,
  kKindBoolean = 3,
  kKindStr = 4,
  kKindCounter = 5,
  kKindNull = 6,
  kKindChar = 7,
};

// 0 map, 1 list; any other non-zero type is written as a list.
using ObjType = uint32_t;
inline constexpr ObjType kObjMap = 0;
inline constexpr ObjType kObjList = 1;

// What a key holds seen from outside: a scalar, or the type of a nested object.
using Value = std::variant<ScalarValue, ObjType>;

struct DeleteAction {
  bool operator==(const DeleteAction&) const = default;
};
struct MakeAction {
  ObjType type = kObjMap;
  bool operator==(const MakeAction&) const = default;
};
struct SetAction {
  ScalarValue value;
  bool operator==(const SetAction&) const = default;
};
// Adds delta to the counter named by the op's pred (its ref in a document).
struct IncrementAction {
  int64_t delta = 0;
  bool operator==(const IncrementAction&) const = default;
};
// n >= 1 characters; character i has id {counter + i, actor}.
struct TextRunAction {
  std::string text;
  bool operator==(const TextRunAction&) const = default;
};

// Alternative order: 0 Delete, 1 Make, 2 Set, 3 Increment, 4 TextRun.
using OpAction = std::variant<DeleteAction, MakeAction, SetAction, IncrementAction, TextRunAction>;

// Action numbers as changes carry them.
enum ActionNumber : uint64_t {
  kActionMakeMap = 0,
  kActionSet = 1,
  kActionMakeList = 2,
  kActionDelete = 3,
  kActionTextRun = 4,
  kActionIncrement = 5,
};

// One op as a decoded change holds it; actor numbers are change-local.
struct ChangeOp {
  uint64_t idCounter = 0;  // 0: implicit, start op + position in the change
  Key key;
  ObjId obj;
  OpAction action;
  bool insert = false;
  std::optional<OpId> pred;
  bool operator==(const ChangeOp&) const = default;
};

// One op as a document holds it; actor numbers are the document's.
struct Op {
  OpId id;
  OpAction action;
  Key key;
  bool insert = false;
  std::optional<OpId> ref;

  // The element the op stands for: its own id for an insert, else its key.
  // Only list ops have one; asking a map op is a programming error.
  ElemId elemId() const;
  // Text length for a TextRun, else 1.
  uint64_t width() const;
  // Every op but a Delete is visible.
  bool visible() const { return !std::holds_alternative<DeleteAction>(action); }
  bool operator==(const Op&) const = default;
};

using ChangeHash = std::array<uint8_t, 32>;

// A parsed chunk header; see header.h for the layout.
struct ChunkHeader {
  uint32_t checksum = 0;  // the four stored checksum bytes, little-endian
  uint8_t chunkType = 0;
  uint64_t bodyLength = 0;
  uint64_t headerLength = 0;  // offset of the body in the chunk
  ChangeHash hash{};          // SHA-256 from the type byte to the end of the body
  bool operator==(const ChunkHeader&) const = default;
};

inline constexpr uint8_t kChunkTypeChange = 1;

// A change with the exact chunk it came from; the ops stay encoded and are
// decoded from bytes[opsOffset..] when applied. The message is not kept.
struct Change {
  std::vector<uint8_t> bytes;
  ChunkHeader header;
  std::vector<ChangeHash> deps;
  ActorId actor;
  uint64_t seq = 0;
  uint64_t startOp = 0;
  int64_t time = 0;  // milliseconds since the Unix epoch
  uint64_t opsOffset = 0;

  const ChangeHash& hash() const { return header.hash; }
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_TYPES_H
