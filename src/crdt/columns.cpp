/*
 * Reads and writes LEB128 integers, length-prefixed bytes and scalar values for the change
 * columns. The Long functions take over when the inline one-byte forms in the header do not apply.
 * A value is split over two columns: valueMetadata packs its kind and raw length into one integer,
 * writeValueRaw appends the bytes, and decodeValue joins the two again. The size functions must
 * count exactly what the writers emit, because decodeValue refuses a number that does not fill its
 * stated length.
 */
#include "crdt/columns.h"

#include <cstring>

namespace zorva::crdt {

// Each byte adds seven bits, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
std::optional<uint64_t> readUleb128Long(ByteCursor& cursor) {
  uint64_t result = 0;
  for (unsigned i = 0;; ++i) {
    if (i == 10 || cursor.empty()) return std::nullopt;
    const uint8_t byte = cursor.data[cursor.pos++];
    const uint64_t group = byte & 0x7F;
    // The tenth group lands at bit 63: only its lowest bit fits.
    if (i == 9 && group > 1) return std::nullopt;
    result |= group << (7 * i);
    if ((byte & 0x80) == 0) return result;
  }
}

std::optional<int64_t> readSleb128Long(ByteCursor& cursor) {
  uint64_t result = 0;
  for (unsigned i = 0;; ++i) {
    if (i == 10 || cursor.empty()) return std::nullopt;
    const uint8_t byte = cursor.data[cursor.pos++];
    const uint64_t group = byte & 0x7F;
    // The tenth group supplies only bit 63; its other six bits must repeat that sign bit, or the
    // number would not fit 64 bits.
    if (i == 9 && group != 0x00 && group != 0x7F) return std::nullopt;
    result |= group << (7 * i);
    if ((byte & 0x80) == 0) {
      const unsigned shift = 7 * (i + 1);
      // Bit 6 of the last group is the sign and fills the bits above: BF 7F gives 0x3FBF, which
      // filled from bit 14 is -65. After ten groups the shift would be 70, undefined for 64 bits,
      // and nothing is left to fill.
      if (shift < 64 && (byte & 0x40) != 0) result |= ~uint64_t{0} << shift;
      return static_cast<int64_t>(result);
    }
  }
}

std::optional<std::string_view> readBytes(ByteCursor& cursor) {
  std::optional<uint64_t> length = readUleb128(cursor);
  // Compared before the cast to size_t, so a huge length is refused rather than shortened.
  if (!length || *length > cursor.remaining()) return std::nullopt;
  const uint8_t* p = cursor.take(static_cast<size_t>(*length));
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(*length));
}

void writeUleb128Long(Bytes& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void writeSleb128Long(Bytes& out, int64_t value) {
  for (;;) {
    const uint8_t group = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;  // arithmetic
    // The rest must be pure sign and bit 6 must agree with it. 64 leaves 0 after one group but has
    // bit 6 set, so it becomes C0 00; a lone 40 would read back as -64.
    const bool done = (value == 0 && (group & 0x40) == 0) || (value == -1 && (group & 0x40) != 0);
    if (done) {
      out.push_back(group);
      return;
    }
    out.push_back(group | 0x80);
  }
}

void writeBytes(Bytes& out, std::string_view bytes) {
  writeUleb128(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

size_t uleb128Size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Repeats the stopping test of writeSleb128Long, so the two must change together.
size_t sleb128Size(int64_t value) {
  size_t n = 1;
  for (;;) {
    const uint8_t group = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
    if ((value == 0 && (group & 0x40) == 0) || (value == -1 && (group & 0x40) != 0)) return n;
    ++n;
  }
}

// ---- values ---------------------------------------------------------------

namespace {

// Stored in the low four bits of the metadata, so renumbering a code changes how encoded changes
// read.
enum ValueTypeCode : uint64_t {
  kValueNull = 0,
  kValueFalse = 1,
  kValueTrue = 2,
  kValueUint = 3,
  kValueInt = 4,
  kValueF64 = 5,
  kValueStr = 7,
  kValueCounter = 8,
  kValueChar = 9,
};

// The length must equal what ValueRawVisitor appends for the same value: "abc" gives (3 << 4) | 7
// = 55 and three raw bytes.
struct ValueMetaVisitor {
  uint64_t operator()(int64_t v) const { return (sleb128Size(v) << 4) | kValueInt; }
  uint64_t operator()(uint64_t v) const { return (uleb128Size(v) << 4) | kValueUint; }
  uint64_t operator()(double) const { return (8 << 4) | kValueF64; }
  uint64_t operator()(bool b) const { return b ? kValueTrue : kValueFalse; }
  uint64_t operator()(const std::string& s) const {
    return (static_cast<uint64_t>(s.size()) << 4) | kValueStr;
  }
  uint64_t operator()(const CounterValue& c) const {
    return (sleb128Size(c.start) << 4) | kValueCounter;
  }
  uint64_t operator()(const NullValue&) const { return kValueNull; }
  uint64_t operator()(const CharValue&) const { return (1 << 4) | kValueChar; }
};

struct ValueRawVisitor {
  Bytes& out;
  void operator()(int64_t v) const { writeSleb128(out, v); }
  void operator()(uint64_t v) const { writeUleb128(out, v); }
  void operator()(double d) const {
    uint64_t bits = 0;
    std::memcpy(&bits, &d, 8);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  void operator()(bool) const {}
  void operator()(const std::string& s) const { out.insert(out.end(), s.begin(), s.end()); }
  // Only start is stored; decodeValue sets both fields from it.
  void operator()(const CounterValue& c) const { writeSleb128(out, c.start); }
  void operator()(const NullValue&) const {}
  void operator()(const CharValue& c) const { out.push_back(c.byte); }
};

}  // namespace

uint64_t valueMetadata(const ScalarValue& value) { return std::visit(ValueMetaVisitor{}, value); }

void writeValueRaw(Bytes& out, const ScalarValue& value) {
  std::visit(ValueRawVisitor{out}, value);
}

// Assigns out only on success, but raw may have advanced even when the result is false.
bool decodeValue(uint64_t metadata, ByteCursor& raw, ScalarValue& out) {
  const uint64_t length = metadata >> 4;
  switch (metadata & 0x0F) {
    case kValueNull:
      out = NullValue{};
      return true;
    case kValueFalse:
      out = false;
      return true;
    case kValueTrue:
      out = true;
      return true;
    case kValueUint: {
      const size_t start = raw.pos;
      std::optional<uint64_t> v = readUleb128(raw);
      // A non-minimal number passes if its byte count matches: 80 00 with length 2 is 0.
      if (!v || raw.pos - start != length) return false;
      out = *v;
      return true;
    }
    case kValueInt: {
      const size_t start = raw.pos;
      std::optional<int64_t> v = readSleb128(raw);
      if (!v || raw.pos - start != length) return false;
      out = *v;
      return true;
    }
    case kValueF64: {
      if (length != 8) return false;
      const uint8_t* p = raw.take(8);
      if (p == nullptr) return false;
      uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p[i]) << (8 * i);
      double d = 0;
      std::memcpy(&d, &bits, 8);
      out = d;
      return true;
    }
    case kValueStr: {
      if (length > raw.remaining()) return false;
      const uint8_t* p = raw.take(static_cast<size_t>(length));
      out = std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
      return true;
    }
    case kValueCounter: {
      const size_t start = raw.pos;
      std::optional<int64_t> v = readSleb128(raw);
      if (!v || raw.pos - start != length) return false;
      out = CounterValue{*v, *v};
      return true;
    }
    case kValueChar: {
      if (length != 1) return false;
      const uint8_t* p = raw.take(1);
      if (p == nullptr) return false;
      out = CharValue{*p};
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zorva::crdt
