#include "base/packer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace commons {

namespace {

constexpr uint32_t kInitialSize = 1024;

template <typename T>
void storeLe(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

template <typename T>
T loadLe(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v = static_cast<T>(v | static_cast<T>(static_cast<T>(p[i]) << (8 * i)));
  }
  return v;
}

// Bytes the length form needs for `value` (value <= kMaxLength).
uint32_t lengthFormSize(uint32_t value) { return value <= kMaxShortLength ? 2 : 3; }

// Writes the length form of `value` at p; returns the bytes written.
uint32_t storeLength(uint8_t* p, uint32_t value) {
  if (value <= kMaxShortLength) {
    storeLe<uint16_t>(p, static_cast<uint16_t>(value));
    return 2;
  }
  storeLe<uint16_t>(p, static_cast<uint16_t>((value & 0x7fff) | 0x8000));
  p[2] = static_cast<uint8_t>(value >> 15);
  return 3;
}

}  // namespace

// ---- packer -------------------------------------------------------------

packer::packer() : buf_(kInitialSize, 0) {}
packer::~packer() = default;
packer::packer(packer&&) noexcept = default;
packer& packer::operator=(packer&&) noexcept = default;

void packer::reset() {
  length_ = 0;
  pos_ = kPrefixRoom;
  ok_ = true;
}

bool packer::reserve(size_t n) {
  if (!ok_) return false;
  if (n > kMaxLength - pos_) {
    // The message could not carry its own length any more; refuse it whole
    // rather than emit a prefix the reader would misread.
    ok_ = false;
    return false;
  }
  const uint32_t need = pos_ + static_cast<uint32_t>(n);
  if (buf_.size() < need) {
    const uint32_t doubled = static_cast<uint32_t>(buf_.size()) * 2;
    buf_.resize(std::max(doubled, need), 0);
  }
  return true;
}

void packer::put(const void* data, uint32_t n) {
  if (n == 0) return;
  std::memcpy(buf_.data() + pos_, data, n);
  pos_ += n;
}

void packer::pushUint8(uint8_t v) {
  if (!reserve(1)) return;
  buf_[pos_++] = v;
}

void packer::pushUint16(uint16_t v) {
  if (!reserve(2)) return;
  storeLe(buf_.data() + pos_, v);
  pos_ += 2;
}

void packer::pushUint32(uint32_t v) {
  if (!reserve(4)) return;
  storeLe(buf_.data() + pos_, v);
  pos_ += 4;
}

void packer::pushUint64(uint64_t v) {
  if (!reserve(8)) return;
  storeLe(buf_.data() + pos_, v);
  pos_ += 8;
}

void packer::pushBool(bool v) { pushUint8(v ? 1 : 0); }

void packer::pushLength(uint32_t value, bool advance) {
  if (value > kMaxLength) {
    ok_ = false;
    return;
  }
  if (!reserve(lengthFormSize(value))) return;
  const uint32_t n = storeLength(buf_.data() + pos_, value);
  if (advance) pos_ += n;
}

void packer::pushString(std::string_view s) {
  pushBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

void packer::pushBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxLength) {
    ok_ = false;
    return;
  }
  const auto n = static_cast<uint32_t>(bytes.size());
  // One check for prefix and bytes, so that a refused string leaves no
  // dangling length behind.
  if (!reserve(lengthFormSize(n) + size_t{n})) return;
  pos_ += storeLength(buf_.data() + pos_, n);
  put(bytes.data(), n);
}

void packer::pushRaw(const void* data, size_t size) {
  if (!reserve(size)) return;
  put(data, static_cast<uint32_t>(size));
}

void packer::pushUint32Vector(const std::vector<uint32_t>& v) {
  pushLength(v.size() > kMaxLength ? kMaxLength + 1 : static_cast<uint32_t>(v.size()));
  for (uint32_t x : v) pushUint32(x);
}

void packer::pushMapU32(const std::map<uint32_t, std::string>& m) {
  pushLength(m.size() > kMaxLength ? kMaxLength + 1 : static_cast<uint32_t>(m.size()));
  for (const auto& [k, s] : m) {
    pushUint32(k);
    pushString(s);
  }
}

void packer::pushStringMap(const std::unordered_map<std::string, std::string>& m) {
  pushLength(m.size() > kMaxLength ? kMaxLength + 1 : static_cast<uint32_t>(m.size()));
  for (const auto& [k, s] : m) {
    pushString(k);
    pushString(s);
  }
}

void packer::pushMapU8U32(const std::map<uint8_t, uint32_t>& m) {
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

bool packer::pack() {
  if (!ok_) {
    length_ = 0;
    return false;
  }
  if (pos_ <= kMaxShortLength + 1) {
    length_ = pos_ - 1;
    storeLength(buf_.data() + 1, length_);
  } else {
    // pos_ <= kMaxLength is kept by reserve().
    length_ = pos_;
    storeLength(buf_.data(), length_);
  }
  return true;
}

const uint8_t* packer::message() const { return buf_.data() + (length_ > kMaxShortLength ? 0 : 1); }

// ---- unpacker -----------------------------------------------------------

unpacker::unpacker(const void* data, size_t size, bool copy) {
  if (size > std::numeric_limits<uint32_t>::max() || (data == nullptr && size != 0)) {
    ok_ = false;
    return;
  }
  size_ = static_cast<uint32_t>(size);
  if (copy && size_ != 0) {
    owned_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
    std::memcpy(owned_.get(), data, size_);
    data_ = owned_.get();
  } else {
    data_ = static_cast<const uint8_t*>(data);
  }
}

unpacker::~unpacker() = default;

bool unpacker::need(uint32_t n) {
  if (!ok_) return false;
  if (size_ - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t unpacker::popUint8() {
  if (!need(1)) return 0;
  return data_[pos_++];
}

uint16_t unpacker::popUint16() {
  if (!need(2)) return 0;
  const auto v = loadLe<uint16_t>(data_ + pos_);
  pos_ += 2;
  return v;
}

uint32_t unpacker::popUint32() {
  if (!need(4)) return 0;
  const auto v = loadLe<uint32_t>(data_ + pos_);
  pos_ += 4;
  return v;
}

uint64_t unpacker::popUint64() {
  if (!need(8)) return 0;
  const auto v = loadLe<uint64_t>(data_ + pos_);
  pos_ += 8;
  return v;
}

bool unpacker::popBool() { return popUint8() != 0; }

uint32_t unpacker::popLength() {
  if (!need(2)) return 0;
  const auto low = loadLe<uint16_t>(data_ + pos_);
  if ((low & 0x8000) == 0) {
    pos_ += 2;
    return low;
  }
  if (!need(3)) return 0;
  const uint32_t v = (low & 0x7fffu) | (uint32_t{data_[pos_ + 2]} << 15);
  pos_ += 3;
  return v;
}

std::string unpacker::popString() {
  const uint32_t start = pos_;
  const uint32_t n = popLength();
  if (!ok_ || !need(n)) {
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
  if (min_element == 0) min_element = 1;
  const uint32_t start = pos_;
  const uint32_t n = popLength();
  if (!ok_) return 0;
  // Every element takes at least min_element bytes, so a count that the
  // remaining bytes cannot hold is refused before anything is allocated.
  if (n > remaining() / min_element) {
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
  return popPairs<uint32_t, std::string>(4 + 2, [this] {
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

void unpacker::rewind() {
  pos_ = 0;
  popLength();
}

bool unpacker::readHeader(uint16_t& service, uint16_t& uri) {
  if (size_ <= 5) return false;
  const uint32_t saved = pos_;
  pos_ = 0;
  const uint32_t length = popLength();
  const uint32_t prefix = pos_;
  const uint16_t s = popUint16();
  const uint16_t u = popUint16();
  // A message must at least hold its prefix, service and uri; a shorter
  // claimed length would make the header reach into whatever follows it.
  if (!ok_ || length < prefix + 4 || size_ < length) {
    pos_ = saved;
    return false;
  }
  service = s;
  uri = u;
  rewind();
  return true;
}

}  // namespace commons
