/*
 * Implements buffer growth, moves, and the encoding and decoding of strings and containers.
 * Container writers push a count and then the elements through the primitive pushes, which share
 * one write position and one refusal flag, so a refusal midway surfaces only when `pack` returns
 * false. Container readers take the count through `popCount`, loop while the flag holds, and put
 * the position back on failure. Element order and widths must match on both sides, so a change to
 * a push method needs the same change in its pop counterpart.
 */
#include "base/packer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace commons {

namespace {

constexpr uint32_t kInitialSize = 1024;

using wire::lengthFormSize;
using wire::loadLe;
using wire::storeLe;
using wire::storeLength;

}  // namespace

// ---- packer -------------------------------------------------------------

packer::packer() : buf_(kInitialSize, 0) { place(kPrefixRoom); }
packer::~packer() = default;

// Moving a vector hands over its allocation, so the copied `cur_` and `limit_` still point into
// `buf_`.
packer::packer(packer&& o) noexcept
    : buf_(std::move(o.buf_)), cur_(o.cur_), limit_(o.limit_), length_(o.length_), ok_(o.ok_) {
  // The buffer moved with its pointers; the source starts over empty.
  o.buf_.clear();
  // Equal pointers mean zero room, so the source's next push goes through `reserveSlow`, which
  // allocates again.
  o.cur_ = o.limit_ = nullptr;
  o.length_ = 0;
  o.ok_ = true;
}

packer& packer::operator=(packer&& o) noexcept {
  // Without this test a self-move would clear its own buffer and null its pointers.
  if (this != &o) {
    buf_ = std::move(o.buf_);
    cur_ = o.cur_;
    limit_ = o.limit_;
    length_ = o.length_;
    ok_ = o.ok_;
    o.buf_.clear();
    o.cur_ = o.limit_ = nullptr;
    o.length_ = 0;
    o.ok_ = true;
  }
  return *this;
}

bool packer::reserveSlow(size_t n) {
  if (!ok_) return false;
  const size_t pos = position();
  // `place` caps `limit_` at kMaxLength, so `pos` never exceeds it and the subtraction cannot
  // wrap, whereas `pos + n` could overflow for a huge n.
  if (n > kMaxLength - pos) {
    // The message could not carry its own length any more; refuse it whole
    // rather than emit a prefix the reader would misread.
    refuse();
    return false;
  }
  const size_t need = pos + n;
  if (buf_.size() < need) {
    // Doubling spares repeated small pushes a resize each; `need` wins for one large push or an
    // emptied buffer. With 1024 bytes at position 3, a 5000-byte push resizes to 5003, not 2048.
    const size_t doubled = buf_.size() * 2;
    buf_.resize(std::max(doubled, need), 0);
  }
  // A resize may relocate the storage, so both pointers are rebuilt from the saved offset.
  place(pos);
  return true;
}

// Does no bounds check: the caller must have reserved n bytes first.
void packer::put(const void* data, uint32_t n) {
  if (n == 0) return;
  std::memcpy(cur_, data, n);
  cur_ += n;
}

void packer::pushLength(uint32_t value, bool advance) {
  if (value > kMaxLength) {
    if (ok_) refuse();
    return;
  }
  if (!reserve(lengthFormSize(value))) return;
  const uint32_t n = storeLength(cur_, value);
  if (advance) cur_ += n;
}

void packer::pushRaw(const void* data, size_t size) {
  if (!reserve(size)) return;
  // A successful reserve bounds `size` by kMaxLength, so the narrowing loses nothing.
  put(data, static_cast<uint32_t>(size));
}

void packer::pushUint32Vector(const std::vector<uint32_t>& v) {
  // A count too large is replaced by kMaxLength + 1, which `pushLength` refuses; a bare cast could
  // wrap to a small, valid-looking count. The pushes in the loop then do nothing.
  pushLength(v.size() > kMaxLength ? kMaxLength + 1 : static_cast<uint32_t>(v.size()));
  for (uint32_t x : v) pushUint32(x);
}

// {7: "ab"} becomes 01 00, 07 00 00 00, 02 00, 61 62: ten bytes.
void packer::pushMapU32(const std::map<uint32_t, std::string>& m) {
  pushLength(m.size() > kMaxLength ? kMaxLength + 1 : static_cast<uint32_t>(m.size()));
  for (const auto& [k, s] : m) {
    pushUint32(k);
    pushString(s);
  }
}

// Iteration order is unspecified, so equal maps may encode to different bytes.
void packer::pushStringMap(const std::unordered_map<std::string, std::string>& m) {
  pushLength(m.size() > kMaxLength ? kMaxLength + 1 : static_cast<uint32_t>(m.size()));
  for (const auto& [k, s] : m) {
    pushString(k);
    pushString(s);
  }
}

void packer::pushMapU8U32(const std::map<uint8_t, uint32_t>& m) {
  // A uint8_t key allows at most 256 entries, so the count needs no clamp.
  pushLength(static_cast<uint32_t>(m.size()));
  for (const auto& [k, v] : m) {
    pushUint8(k);
    pushUint32(v);
  }
}

void packer::pushMapU32U16(const std::map<uint32_t, uint16_t>& m) {
  pushLength(m.size() > kMaxLength ? kMaxLength + 1 : static_cast<uint32_t>(m.size()));
  for (const auto& [k, v] : m) {
    pushUint32(k);
    pushUint16(v);
  }
}

void packer::pushUint16Set(const std::set<uint16_t>& s) {
  pushLength(static_cast<uint32_t>(s.size()));  // at most 65536 values
  for (uint16_t v : s) pushUint16(v);
}

void packer::pushAddressTuples(const std::vector<network::AddressTuple>& v) {
  pushLength(v.size() > kMaxLength ? kMaxLength + 1 : static_cast<uint32_t>(v.size()));
  for (const auto& a : v) {
    pushString(a.ip);
    pushUint16(a.port);
  }
}

// ---- unpacker -----------------------------------------------------------

void unpacker::takeCopy() {
  owned_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
  std::memcpy(owned_.get(), data_, size_);
  data_ = owned_.get();
}

std::string unpacker::popString() {
  const uint32_t start = pos_;
  const uint32_t n = popLength();
  if (!ok_ || !need(n)) {
    // The length was already consumed when the body turns out short, so the position goes back in
    // front of it.
    pos_ = start;
    return {};
  }
  if (n == 0) return {};
  std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

std::vector<uint8_t> unpacker::popBytes() {
  const uint32_t start = pos_;
  const uint32_t n = popLength();
  if (!ok_ || !need(n)) {
    pos_ = start;
    return {};
  }
  std::vector<uint8_t> v(data_ + pos_, data_ + pos_ + n);
  pos_ += n;
  return v;
}

void unpacker::popBytesInto(std::vector<uint8_t>& out) {
  const uint32_t start = pos_;
  const uint32_t n = popLength();
  if (!ok_ || !need(n)) {
    pos_ = start;
    out.clear();
    return;
  }
  out.assign(data_ + pos_, data_ + pos_ + n);
  pos_ += n;
}

uint32_t unpacker::popCount(uint32_t min_element) {
  // Keeps the division below from dividing by zero.
  if (min_element == 0) min_element = 1;
  const uint32_t start = pos_;
  const uint32_t n = popLength();
  if (!ok_) return 0;
  // Every element takes at least min_element bytes, so a count that the
  // remaining bytes cannot hold is refused before anything is allocated.
  if (n > remaining() / min_element) {
    // With 10 bytes left and 4-byte elements, a count of 3 is refused because only 2 fit.
    ok_ = false;
    pos_ = start;
    return 0;
  }
  return n;
}

// The container readers stop at the first failed element: the message is
// dropped as a whole, so reading on would only spin through zeros. Like every
// other read, a failed container read leaves the position where it started.

template <class K, class V, class ReadPair>
std::map<K, V> unpacker::popPairs(uint32_t min_element, ReadPair read) {
  const uint32_t start = pos_;
  const uint32_t n = popCount(min_element);
  std::map<K, V> m;
  for (uint32_t i = 0; i < n && ok_; ++i) {
    std::pair<K, V> entry = read();
    if (!ok_) break;
    m.emplace(std::move(entry));  // a repeated key keeps its first value
  }
  if (!ok_) {
    m.clear();
    pos_ = start;
  }
  return m;
}

std::vector<uint32_t> unpacker::popUint32Vector() {
  const uint32_t start = pos_;
  // Elements are exactly 4 bytes, so once the count is accepted the loop cannot run short, and
  // `reserve` is bounded by the message size.
  const uint32_t n = popCount(4);
  std::vector<uint32_t> v;
  v.reserve(n);
  for (uint32_t i = 0; i < n && ok_; ++i) v.push_back(popUint32());
  if (!ok_) {
    v.clear();
    pos_ = start;
  }
  return v;
}

std::map<uint32_t, std::string> unpacker::popMapU32() {
  // The smallest entry is a 4-byte key plus the 2-byte length of an empty string. Longer strings
  // can still run out midway, which `popPairs` handles.
  return popPairs<uint32_t, std::string>(4 + 2, [this] {
    // The key is read in its own statement because the evaluation order of constructor arguments
    // is unspecified; reading both there could swap the fields.
    const uint32_t k = popUint32();
    return std::pair<uint32_t, std::string>(k, popString());
  });
}

std::unordered_map<std::string, std::string> unpacker::popStringMap() {
  const uint32_t start = pos_;
  const uint32_t n = popCount(2 + 2);
  std::unordered_map<std::string, std::string> m;
  m.reserve(n);
  for (uint32_t i = 0; i < n && ok_; ++i) {
    std::string k = popString();
    std::string s = popString();
    if (!ok_) break;
    m.emplace(std::move(k), std::move(s));  // a repeated key keeps its first value
  }
  if (!ok_) {
    m.clear();
    pos_ = start;
  }
  return m;
}

std::map<uint8_t, uint32_t> unpacker::popMapU8U32() {
  return popPairs<uint8_t, uint32_t>(1 + 4, [this] {
    const uint8_t k = popUint8();
    return std::pair<uint8_t, uint32_t>(k, popUint32());
  });
}

std::map<uint32_t, uint16_t> unpacker::popMapU32U16() {
  return popPairs<uint32_t, uint16_t>(4 + 2, [this] {
    const uint32_t k = popUint32();
    return std::pair<uint32_t, uint16_t>(k, popUint16());
  });
}

std::set<uint16_t> unpacker::popUint16Set() {
  const uint32_t start = pos_;
  const uint32_t n = popCount(2);
  std::set<uint16_t> s;
  for (uint32_t i = 0; i < n && ok_; ++i) {
    const uint16_t v = popUint16();
    // Stops the zero from a failed read from being inserted as a value.
    if (!ok_) break;
    s.insert(v);
  }
  if (!ok_) {
    s.clear();
    pos_ = start;
  }
  return s;
}

std::vector<network::AddressTuple> unpacker::popAddressTuples() {
  const uint32_t start = pos_;
  // An element takes at least an empty string's 2-byte length and a 2-byte port.
  const uint32_t n = popCount(2 + 2);
  std::vector<network::AddressTuple> v;
  v.reserve(n);
  for (uint32_t i = 0; i < n && ok_; ++i) {
    network::AddressTuple a;
    a.ip = popString();
    a.port = popUint16();
    if (!ok_) break;
    v.push_back(std::move(a));
  }
  if (!ok_) {
    v.clear();
    pos_ = start;
  }
  return v;
}

}  // namespace commons
