// LEB128 integers, the column encodings of change ops and the value codec.
//
// A run-length column is a sequence of runs, each led by a signed LEB128
// count c:
//   c > 0   repetition: one value, standing for c equal entries
//   c < 0   literal: -c values, one entry each
//   c = 0   nulls: an unsigned LEB128 k follows, k null entries
// Values are unsigned LEB128 (unsigned columns), signed LEB128 (beneath the
// delta encoding) or a LEB128 length and bytes (string columns). A delta
// column is a signed run-length column of differences from the previous
// non-null value (starting at 0, wrapping). A boolean column is a sequence of
// unsigned LEB128 run lengths of alternating values, starting with false.
//
// Encoders are byte-exact: a change is named by the hash of its bytes.
#ifndef ZP_CRDT_COLUMNS_H
#define ZP_CRDT_COLUMNS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crdt/types.h"

namespace zorva::crdt {

using Bytes = std::vector<uint8_t>;

// (column id << 4) | encoding type.
enum ColumnSpec : uint64_t {
  kColObjActor = 1,     // unsigned run-length, actor numbers
  kColObjCounter = 2,   // unsigned run-length
  kColKeyActor = 17,    // unsigned run-length, actor numbers
  kColKeyCounter = 19,  // delta
  kColKeyString = 21,   // string run-length
  kColInsert = 52,      // boolean
  kColAction = 66,      // unsigned run-length
  kColValueMeta = 86,   // unsigned run-length, value metadata
  kColValueRaw = 87,    // raw bytes
  kColPredCount = 112,  // unsigned run-length, group counts
  kColPredActor = 113,  // unsigned run-length, actor numbers
  kColPredCounter = 115,  // delta
  kColIdCounter = 131,  // delta, explicit op counters
};

// A read position over immutable bytes. Readers consume from the front and
// report "no value" when the bytes end early; the position is then wherever
// the failure happened and the caller abandons the decode.
struct ByteCursor {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;

  ByteCursor() = default;
  ByteCursor(const uint8_t* d, size_t n) : data(d), size(n) {}
  size_t remaining() const { return size - pos; }
  bool empty() const { return pos == size; }
  // The next n bytes, or null (consuming nothing) when fewer remain.
  const uint8_t* take(size_t n) {
    if (n > remaining()) return nullptr;
    const uint8_t* p = data + pos;
    pos += n;
    return p;
  }
  // A cursor over the next n bytes, which this one skips; nullopt when fewer remain.
  std::optional<ByteCursor> split(size_t n) {
    const uint8_t* p = take(n);
    if (p == nullptr) return std::nullopt;
    return ByteCursor(p, n);
  }
};

// The multi-byte forms; the inline readers and writers below take the
// one-byte forms, which most values in a change have, without a call.
std::optional<uint64_t> readUleb128Long(ByteCursor& cursor);
std::optional<int64_t> readSleb128Long(ByteCursor& cursor);
void writeUleb128Long(Bytes& out, uint64_t value);
void writeSleb128Long(Bytes& out, int64_t value);

// At most ten bytes; non-minimal forms are accepted; the tenth byte may hold
// only 0 or 1.
inline std::optional<uint64_t> readUleb128(ByteCursor& cursor) {
  if (cursor.pos < cursor.size && cursor.data[cursor.pos] < 0x80) return cursor.data[cursor.pos++];
  return readUleb128Long(cursor);
}
// At most ten bytes; the tenth may hold only 00 or 7F.
inline std::optional<int64_t> readSleb128(ByteCursor& cursor) {
  if (cursor.pos < cursor.size && cursor.data[cursor.pos] < 0x80) {
    const int64_t b = cursor.data[cursor.pos++];
    return (b & 0x40) != 0 ? b - 0x80 : b;
  }
  return readSleb128Long(cursor);
}
// Unsigned LEB128 length, then that many bytes (a view into the cursor's bytes).
std::optional<std::string_view> readBytes(ByteCursor& cursor);

inline void writeUleb128(Bytes& out, uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<uint8_t>(value));
    return;
  }
  writeUleb128Long(out, value);
}
inline void writeSleb128(Bytes& out, int64_t value) {
  if (value >= -64 && value < 64) {
    out.push_back(static_cast<uint8_t>(value & 0x7F));
    return;
  }
  writeSleb128Long(out, value);
}
void writeBytes(Bytes& out, std::string_view bytes);
size_t uleb128Size(uint64_t value);
size_t sleb128Size(int64_t value);

// How one run-length value is read and written.
struct UintColumn {
  using Value = uint64_t;
  static std::optional<Value> read(ByteCursor& c) { return readUleb128(c); }
  static void write(Bytes& out, Value v) { writeUleb128(out, v); }
};
struct IntColumn {
  using Value = int64_t;
  static std::optional<Value> read(ByteCursor& c) { return readSleb128(c); }
  static void write(Bytes& out, Value v) { writeSleb128(out, v); }
};
struct StrColumn {
  using Value = std::string_view;  // views into the column's bytes
  static std::optional<Value> read(ByteCursor& c) { return readBytes(c); }
  static void write(Bytes& out, Value v) { writeBytes(out, v); }
};

enum class ColumnRead : uint8_t { kValue, kNull, kEnd, kFail };

// Reads a run-length column entry by entry. maxEntries bounds the entries the
// column may produce: a run that would exceed it fails before it is expanded,
// so a few bytes cannot claim an unbounded number of entries.
template <class Kind>
class RleDecoder {
 public:
  using T = typename Kind::Value;
  RleDecoder(ByteCursor cursor, uint64_t maxEntries) : cursor_(cursor), budget_(maxEntries) {}

  // True while the current run has entries left or bytes remain.
  bool hasMore() const { return left_ != 0 || !cursor_.empty(); }

  // The next entry into out (kValue) or a null (kNull); kEnd when the column
  // is used up; kFail on malformed bytes or past maxEntries.
  ColumnRead next(T& out) {
    while (left_ == 0) {
      if (cursor_.empty()) return ColumnRead::kEnd;
      std::optional<int64_t> count = readSleb128(cursor_);
      if (!count) return ColumnRead::kFail;
      uint64_t entries = 0;
      if (*count > 0) {
        std::optional<T> v = Kind::read(cursor_);
        if (!v) return ColumnRead::kFail;
        value_ = *v;
        kind_ = Run::kRepeat;
        entries = static_cast<uint64_t>(*count);
      } else if (*count < 0) {
        kind_ = Run::kLiteral;
        entries = uint64_t{0} - static_cast<uint64_t>(*count);
      } else {
        std::optional<uint64_t> k = readUleb128(cursor_);
        if (!k) return ColumnRead::kFail;
        kind_ = Run::kNull;
        entries = *k;
      }
      if (entries > budget_) return ColumnRead::kFail;
      budget_ -= entries;
      left_ = entries;
    }
    --left_;
    switch (kind_) {
      case Run::kRepeat:
        out = value_;
        return ColumnRead::kValue;
      case Run::kLiteral: {
        std::optional<T> v = Kind::read(cursor_);
        if (!v) return ColumnRead::kFail;
        out = *v;
        return ColumnRead::kValue;
      }
      case Run::kNull:
        break;
    }
    return ColumnRead::kNull;
  }

 private:
  enum class Run : uint8_t { kRepeat, kLiteral, kNull };
  ByteCursor cursor_;
  uint64_t budget_;
  uint64_t left_ = 0;
  Run kind_ = Run::kNull;
  T value_{};
};

// Unsigned values stored as wrapping differences in a signed run-length column.
class DeltaDecoder {
 public:
  DeltaDecoder(ByteCursor cursor, uint64_t maxEntries) : inner_(cursor, maxEntries) {}
  bool hasMore() const { return inner_.hasMore(); }
  ColumnRead next(uint64_t& out) {
    int64_t d = 0;
    ColumnRead r = inner_.next(d);
    if (r == ColumnRead::kValue) {
      total_ += static_cast<uint64_t>(d);
      out = total_;
    }
    return r;
  }

 private:
  RleDecoder<IntColumn> inner_;
  uint64_t total_ = 0;
};

class BooleanDecoder {
 public:
  BooleanDecoder(ByteCursor cursor, uint64_t maxEntries) : cursor_(cursor), budget_(maxEntries) {}
  bool hasMore() const { return count_ != 0 || !cursor_.empty(); }
  // kValue with out set, kEnd, or kFail; never kNull.
  ColumnRead next(bool& out) {
    while (count_ == 0) {
      if (cursor_.empty()) return ColumnRead::kEnd;
      std::optional<uint64_t> n = readUleb128(cursor_);
      if (!n || *n > budget_) return ColumnRead::kFail;
      budget_ -= *n;
      count_ = *n;
      current_ = !current_;
    }
    --count_;
    out = current_;
    return ColumnRead::kValue;
  }

 private:
  ByteCursor cursor_;
  uint64_t budget_;
  uint64_t count_ = 0;
  bool current_ = true;
};

// Writes a run-length column into a shared byte string. Call finish() once
// after the last entry. For string columns the appended views must stay
// valid until finish().
template <class Kind>
class RleEncoder {
 public:
  using T = typename Kind::Value;
  explicit RleEncoder(Bytes& out) : out_(out) {}

  void appendNull() {
    switch (state_) {
      case State::kEmpty:
        state_ = State::kInitialNulls;
        count_ = 1;
        return;
      case State::kInitialNulls:
      case State::kNulls:
        ++count_;
        return;
      case State::kSingle:
        writeLiteral(nullptr);
        break;
      case State::kLiteral:
        writeLiteral(&last_);
        break;
      case State::kRepeat:
        writeRepeat();
        break;
    }
    state_ = State::kNulls;
    count_ = 1;
  }

  void appendValue(const T& x) {
    switch (state_) {
      case State::kEmpty:
        break;
      case State::kInitialNulls:
      case State::kNulls:
        writeNulls();
        break;
      case State::kSingle:
        if (x == last_) {
          state_ = State::kRepeat;
          count_ = 2;
        } else {
          literal_.clear();
          literal_.push_back(last_);
          last_ = x;
          state_ = State::kLiteral;
        }
        return;
      case State::kLiteral:
        if (x == last_) {
          writeLiteral(nullptr);
          state_ = State::kRepeat;
          count_ = 2;
        } else {
          literal_.push_back(last_);
          last_ = x;
        }
        return;
      case State::kRepeat:
        if (x == last_) {
          ++count_;
          return;
        }
        writeRepeat();
        break;
    }
    state_ = State::kSingle;
    last_ = x;
  }

  void finish() {
    switch (state_) {
      case State::kEmpty:
      case State::kInitialNulls:
        break;
      case State::kNulls:
        writeNulls();
        break;
      case State::kSingle:
        writeLiteral(nullptr);
        break;
      case State::kLiteral:
        writeLiteral(&last_);
        break;
      case State::kRepeat:
        writeRepeat();
        break;
    }
    state_ = State::kEmpty;
    count_ = 0;
  }

 private:
  enum class State : uint8_t { kEmpty, kInitialNulls, kNulls, kSingle, kLiteral, kRepeat };

  void writeNulls() {
    writeSleb128(out_, 0);
    writeUleb128(out_, count_);
  }
  void writeRepeat() {
    writeSleb128(out_, static_cast<int64_t>(count_));
    Kind::write(out_, last_);
  }
  // Single: [last_]. Literal: literal_ followed by *tail when given.
  void writeLiteral(const T* tail) {
    if (state_ == State::kSingle) {
      writeSleb128(out_, -1);
      Kind::write(out_, last_);
      return;
    }
    const size_t n = literal_.size() + (tail != nullptr ? 1 : 0);
    writeSleb128(out_, -static_cast<int64_t>(n));
    for (const T& v : literal_) Kind::write(out_, v);
    if (tail != nullptr) Kind::write(out_, *tail);
    literal_.clear();
  }

  Bytes& out_;
  State state_ = State::kEmpty;
  uint64_t count_ = 0;
  T last_{};
  std::vector<T> literal_;
};

class DeltaEncoder {
 public:
  explicit DeltaEncoder(Bytes& out) : inner_(out) {}
  void appendNull() { inner_.appendNull(); }
  void appendValue(uint64_t v) {
    inner_.appendValue(static_cast<int64_t>(v - prev_));
    prev_ = v;
  }
  void finish() { inner_.finish(); }

 private:
  RleEncoder<IntColumn> inner_;
  uint64_t prev_ = 0;
};

class BooleanEncoder {
 public:
  explicit BooleanEncoder(Bytes& out) : out_(out) {}
  void appendValue(bool b) {
    if (b == current_) {
      ++count_;
      return;
    }
    writeUleb128(out_, count_);
    current_ = b;
    count_ = 1;
  }
  void finish() {
    if (count_ != 0) writeUleb128(out_, count_);
    current_ = false;
    count_ = 0;
  }

 private:
  Bytes& out_;
  bool current_ = false;
  uint64_t count_ = 0;
};

// Value metadata entries are (raw length << 4) | type code:
// | code | kind          | raw bytes                 |
// |------|---------------|---------------------------|
// |  0   | Null          | none                      |
// |  1   | false         | none                      |
// |  2   | true          | none                      |
// |  3   | Uint          | unsigned LEB128           |
// |  4   | Int           | signed LEB128             |
// |  5   | F64           | 8 bytes little-endian     |
// |  7   | Str           | the bytes                 |
// |  8   | Counter       | signed LEB128 of start    |
// |  9   | Char          | 1 byte                    |
// Codes 6 and 10..15 are refused.
uint64_t valueMetadata(const ScalarValue& value);
void writeValueRaw(Bytes& out, const ScalarValue& value);
// One value from its metadata and the raw column; false when the metadata is
// refused or the raw bytes do not match it.
bool decodeValue(uint64_t metadata, ByteCursor& raw, ScalarValue& out);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_COLUMNS_H
