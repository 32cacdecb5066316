// The binary framing shared by every signalling protocol: a writer (`packer`)
// and a bounds-checked reader (`unpacker`) of little-endian message bodies
// behind a self-counting length prefix.
//
// A framed message:
//
//   | bytes  | field                                                      |
//   |--------|------------------------------------------------------------|
//   | 2 or 3 | length of the whole message, prefix included (length form) |
//   | 2      | u16 service id                                             |
//   | 2      | u16 uri                                                    |
//   | rest   | the fields of the message class, in declaration order      |
//
// Length form (message prefix, every string and byte string, every container
// count):
//
//   value <= 0x7fff      u16 value
//   value <= 0x7fffff    u16 (value & 0x7fff | 0x8000), then u8 (value >> 15)
//
// Larger values are not representable: the packer refuses them (see `ok`).
//
// Field encodings: u8/u16/u32/u64 little-endian; bool one byte (non-zero reads
// as true); string and byte string = length form + bytes; containers = count
// in the length form + their elements (see the container writers).
#ifndef ZP_BASE_PACKER_H
#define ZP_BASE_PACKER_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace commons {

namespace network {

// An IP address (as the protocol's byte string) and a port, as the access
// points and edge servers exchange them.
struct AddressTuple {
  std::string ip;
  uint16_t port = 0;

  bool operator==(const AddressTuple&) const = default;
};

}  // namespace network

// Largest value the two-byte length form holds.
inline constexpr uint32_t kMaxShortLength = 0x7fff;
// Largest value the length form can hold at all; also the largest message.
inline constexpr uint32_t kMaxLength = 0x7fffff;

namespace wire {

template <typename T>
inline void storeLe(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(T));
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

template <typename T>
inline T loadLe(const uint8_t* p) {
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof(T));
  } else {
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(static_cast<T>(p[i]) << (8 * i)));
  }
  return v;
}

// Stores of the packer's fields go through the members of one packed union
// rather than memcpy, which the compiler must take for a write to any object.
// Such a store cannot change the packer's own state (pointers and a flag), so
// a run of pushes keeps its write position in a register; and as all of them
// access the union, they stay ordered among themselves where they overlap
// (a length written in place and then overwritten, a prefix rewritten). The
// buffer is otherwise read and written byte-wise (memcpy, bytes sent), which
// may touch any object.
union __attribute__((packed)) StoreCell {
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
};

// storeLe for the packer's hot path (see StoreCell).
template <typename T>
inline void putLe(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    auto* cell = reinterpret_cast<StoreCell*>(p);
    if constexpr (sizeof(T) == 1) {
      cell->u8 = v;
    } else if constexpr (sizeof(T) == 2) {
      cell->u16 = v;
    } else if constexpr (sizeof(T) == 4) {
      cell->u32 = v;
    } else {
      static_assert(sizeof(T) == 8);
      cell->u64 = v;
    }
  } else {
    storeLe(p, v);
  }
}

// Bytes the length form needs for `value` (value <= kMaxLength).
inline uint32_t lengthFormSize(uint32_t value) { return value <= kMaxShortLength ? 2 : 3; }

// Writes the length form of `value` at p; returns the bytes written.
inline uint32_t storeLength(uint8_t* p, uint32_t value) {
  if (value <= kMaxShortLength) {
    putLe<uint16_t>(p, static_cast<uint16_t>(value));
    return 2;
  }
  putLe<uint16_t>(p, static_cast<uint16_t>((value & 0x7fff) | 0x8000));
  putLe<uint8_t>(p + 2, static_cast<uint8_t>(value >> 15));
  return 3;
}

// The checked-once path of a message's fixed-size fields: the packer or
// unpacker checks the room for all of them at once (packer::claim,
// unpacker::take) and these write or read them without further checks, in
// the encodings of the checked pushes and pops (a bool as one byte, read as
// true when non-zero). The caller keeps within the bytes it claimed.
class FixedWriter {
 public:
  explicit FixedWriter(uint8_t* p) : p_(p) {}
  void u8(uint8_t v) { put(v); }
  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  void boolean(bool v) { put(static_cast<uint8_t>(v ? 1 : 0)); }
  uint8_t* position() const { return p_; }

 private:
  template <typename T>
  void put(T v) {
    putLe(p_, v);
    p_ += sizeof(T);
  }
  uint8_t* p_;
};

class FixedReader {
 public:
  explicit FixedReader(const uint8_t* p) : p_(p) {}
  uint8_t u8() { return get<uint8_t>(); }
  uint16_t u16() { return get<uint16_t>(); }
  uint32_t u32() { return get<uint32_t>(); }
  uint64_t u64() { return get<uint64_t>(); }
  bool boolean() { return get<uint8_t>() != 0; }
  const uint8_t* position() const { return p_; }

 private:
  template <typename T>
  T get() {
    const T v = loadLe<T>(p_);
    p_ += sizeof(T);
    return v;
  }
  const uint8_t* p_;
};

}  // namespace wire

// Writer of one message. Bytes 0..2 of the buffer are kept free for the
// length prefix that `pack` writes once the body is complete.
//
// Not thread-safe; one owner at a time. A packer is reused for many messages
// through `reset`, which keeps the buffer.
class packer {
 public:
  // Room reserved in front of the body for the longest length prefix.
  static constexpr uint32_t kPrefixRoom = 3;

  packer();
  ~packer();
  packer(const packer&) = delete;
  packer& operator=(const packer&) = delete;
  packer(packer&&) noexcept;
  packer& operator=(packer&&) noexcept;

  // Starts a new message: position 3, length 0, ok again. Keeps the buffer.
  void reset() {
    length_ = 0;
    ok_ = true;
    place(kPrefixRoom);
  }

  void pushUint8(uint8_t v) { pushFixed(v); }
  void pushUint16(uint16_t v) { pushFixed(v); }
  void pushUint32(uint32_t v) { pushFixed(v); }
  void pushUint64(uint64_t v) { pushFixed(v); }
  void pushBool(bool v) { pushUint8(v ? 1 : 0); }
  // Writes `value` in the length form at the position; with `advance` false
  // the position stays where it was (the bytes are still written).
  void pushLength(uint32_t value, bool advance = true);
  // Length form, then the bytes.
  void pushString(std::string_view s) {
    pushBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  void pushBytes(std::span<const uint8_t> bytes) {
    // One check for prefix and bytes, so that a refused string leaves no
    // dangling length behind.
    const size_t n = bytes.size();
    if (!reserve(n + (n <= kMaxShortLength ? 2 : 3))) return;
    cur_ += wire::storeLength(cur_, static_cast<uint32_t>(n));
    if (n != 0) std::memcpy(cur_, bytes.data(), n);
    cur_ += n;
  }
  // The bytes alone, without a length.
  void pushRaw(const void* data, size_t size);
  // Room for `n` bytes of fixed-size fields at the position, checked once:
  // the position moves past them and their first byte is returned for a
  // wire::FixedWriter, which must fill all n. Null, with nothing written, when
  // the message is refused (as a push that does not fit is).
  uint8_t* claim(uint32_t n) {
    if (!reserve(n)) return nullptr;
    uint8_t* const p = cur_;
    cur_ += n;
    return p;
  }

  // Containers: the element count in the length form, then the elements.
  // u32 values in order.
  void pushUint32Vector(const std::vector<uint32_t>& v);
  // (u32 key, string) per entry, ascending keys.
  void pushMapU32(const std::map<uint32_t, std::string>& m);
  // (string key, string value) per entry, in the map's iteration order.
  void pushStringMap(const std::unordered_map<std::string, std::string>& m);
  // (u8 key, u32 value) per entry, ascending keys.
  void pushMapU8U32(const std::map<uint8_t, uint32_t>& m);
  // (u32 key, u16 value) per entry, ascending keys.
  void pushMapU32U16(const std::map<uint32_t, uint16_t>& m);
  // u16 values, ascending.
  void pushUint16Set(const std::set<uint16_t>& s);
  // (byte string address, u16 port) per element.
  void pushAddressTuples(const std::vector<network::AddressTuple>& v);

  // Finishes the message by writing its self-counting prefix in front of the
  // body: two bytes at offset 1 when the whole message is at most 0x7fff
  // bytes, else three bytes at offset 0. The position stays at the end of the
  // body, so a packer may be packed again after more pushes.
  // Returns false (and sets the length to 0) when the message was refused
  // because something did not fit the length form; see `ok`.
  bool pack() {
    if (!ok_ || (cur_ == nullptr && !reserveSlow(0))) {
      length_ = 0;
      return false;
    }
    const uint32_t pos = static_cast<uint32_t>(cur_ - buf_.data());
    if (pos <= kMaxShortLength + 1) {
      length_ = pos - 1;
      wire::putLe<uint16_t>(buf_.data() + 1, static_cast<uint16_t>(length_));
    } else {
      // pos <= kMaxLength is kept by the room a push may use.
      length_ = pos;
      wire::storeLength(buf_.data(), length_);
    }
    return true;
  }

  // False once a push was refused because the message, a string or a count
  // would exceed kMaxLength. A refused push writes nothing; every later push
  // is ignored until `reset`. Such a message cannot be sent: `pack` fails.
  bool ok() const { return ok_; }
  // Length of the packed message (prefix included); 0 before `pack`.
  uint32_t length() const { return length_; }
  // First byte of the packed message: offset 1 for a two-byte prefix, 0 for
  // a three-byte one. Valid until the next push or the packer's end.
  const uint8_t* message() const { return buf_.data() + (length_ > kMaxShortLength ? 0 : 1); }
  // Write position: 3 plus the body size.
  uint32_t position() const {
    return cur_ == nullptr ? kPrefixRoom : static_cast<uint32_t>(cur_ - buf_.data());
  }

 private:
  // Makes room for n bytes at the position; false (and ok_ cleared) when
  // the message would grow past kMaxLength. The common case (room already
  // there) is one comparison inline; growing and refusing are out of line.
  bool reserve(size_t n) {
    if (n <= static_cast<size_t>(limit_ - cur_)) [[likely]] return true;
    return reserveSlow(n);
  }
  bool reserveSlow(size_t n);
  // Positions the writer at `pos` of the buffer (a moved-from packer has
  // none: its first push makes one).
  void place(size_t pos) {
    if (buf_.size() < pos) {
      cur_ = limit_ = nullptr;
      return;
    }
    uint8_t* const base = buf_.data();
    cur_ = base + pos;
    limit_ = base + std::min(buf_.size(), size_t{kMaxLength});
  }
  // Refuses the message: no push fits any more until `reset`.
  void refuse() {
    ok_ = false;
    limit_ = cur_;
  }
  void put(const void* data, uint32_t n);
  template <typename T>
  void pushFixed(T v) {
    // The slow path returns on its own, so that the common one reaches the
    // next push with its position still in a register.
    if (sizeof(T) <= static_cast<size_t>(limit_ - cur_)) [[likely]] {
      wire::putLe(cur_, v);
      cur_ += sizeof(T);
      return;
    }
    if (!reserveSlow(sizeof(T))) return;
    wire::putLe(cur_, v);
    cur_ += sizeof(T);
  }

  std::vector<uint8_t> buf_;
  // The write position, and how far pushes may write without growing the
  // buffer: its end, or kMaxLength bytes from its start when that is nearer,
  // or the position itself once the message was refused. Pointers, so that
  // the stores of field values (integer stores, see wire::putLe) are known
  // not to change them. Both null only in a moved-from packer.
  uint8_t* cur_ = nullptr;
  uint8_t* limit_ = nullptr;
  uint32_t length_ = 0;
  bool ok_ = true;
};

// Reader of one received message. Every read is bounded by the bytes that
// remain: a read that does not fit clears the ok flag, leaves the position
// unchanged and yields 0 or an empty value; once the flag is cleared it stays
// cleared and every later read yields 0 or empty as well. Lengths and counts
// from the bytes are checked against what remains before anything is
// allocated.
//
// Not thread-safe. Unless it was asked to copy, the unpacker borrows the bytes,
// which must outlive it.
class unpacker {
 public:
  // Reads `size` bytes at `data`; with `copy` the bytes are copied and owned.
  // A size beyond 32 bits leaves the unpacker empty and failed.
  unpacker(const void* data, size_t size, bool copy = false) {
    if (size > UINT32_MAX || (data == nullptr && size != 0)) {
      ok_ = false;
      return;
    }
    size_ = static_cast<uint32_t>(size);
    data_ = static_cast<const uint8_t*>(data);
    if (copy && size_ != 0) takeCopy();
  }
  ~unpacker() = default;
  unpacker(const unpacker&) = delete;
  unpacker& operator=(const unpacker&) = delete;

  uint8_t popUint8() {
    if (!need(1)) return 0;
    return data_[pos_++];
  }
  uint16_t popUint16() { return popFixed<uint16_t>(); }
  uint32_t popUint32() { return popFixed<uint32_t>(); }
  uint64_t popUint64() { return popFixed<uint64_t>(); }
  bool popBool() { return popUint8() != 0; }
  // Either form; fails when the form needs more bytes than remain.
  uint32_t popLength() {
    if (!need(2)) return 0;
    const auto low = wire::loadLe<uint16_t>(data_ + pos_);
    if ((low & 0x8000) == 0) {
      pos_ += 2;
      return low;
    }
    if (!need(3)) return 0;
    const uint32_t v = (low & 0x7fffu) | (uint32_t{data_[pos_ + 2]} << 15);
    pos_ += 3;
    return v;
  }
  std::string popString();
  std::vector<uint8_t> popBytes();
  // popBytes into `out`, reusing its capacity; `out` is emptied on failure.
  void popBytesInto(std::vector<uint8_t>& out);
  // A byte string (or string) without a copy: a view of the unpacker's
  // bytes, valid while they are (for a dispatched message, during the
  // handler's call). Empty on failure, position unchanged.
  std::span<const uint8_t> popBytesView() {
    const uint32_t start = pos_;
    const uint32_t n = popLength();
    if (!ok_ || !need(n)) {
      pos_ = start;
      return {};
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return {p, n};
  }

  // `n` bytes of fixed-size fields, checked once: the position moves past
  // them and their first byte is returned for a wire::FixedReader. Null when
  // fewer remain, as for a short read (flag cleared, position unchanged).
  const uint8_t* take(uint32_t n) {
    if (!need(n)) return nullptr;
    const uint8_t* const p = data_ + pos_;
    pos_ += n;
    return p;
  }

  // Container readers, the inverse of the packer's writers. A failed read
  // yields an empty container; a map keeps the first value of a repeated key.
  std::vector<uint32_t> popUint32Vector();
  std::map<uint32_t, std::string> popMapU32();
  std::unordered_map<std::string, std::string> popStringMap();
  std::map<uint8_t, uint32_t> popMapU8U32();
  std::map<uint32_t, uint16_t> popMapU32U16();
  // A repeated value is kept once; the order on the wire does not matter.
  std::set<uint16_t> popUint16Set();

  // The element count of a container whose elements take at least
  // `min_element` bytes each (at least 1): a count the remaining bytes cannot
  // hold is refused (0, ok flag cleared, position unchanged) before the
  // caller allocates anything. For readers of lists of records.
  uint32_t popCount(uint32_t min_element);
  std::vector<network::AddressTuple> popAddressTuples();

  // Marks the message unreadable, for a check a message class makes on the
  // fields it has read: clears the ok flag as a failed read would.
  void fail() { ok_ = false; }

  // Position 0, then skips the length prefix (either form). The ok flag is
  // not reset.
  void rewind() {
    pos_ = 0;
    popLength();
  }
  // Reads the length prefix (either form), the service id and the uri; true
  // when all of them were read, the message is long enough to hold them and
  // the bytes hold at least the whole message. On success the unpacker is
  // rewound so that the message's own unmarshall reads service and uri again.
  // On failure the position is left where it was (a short read still clears
  // the ok flag). Five bytes or fewer: false without reading.
  bool readHeader(uint16_t& service, uint16_t& uri) {
    if (size_ <= 5 || !ok_) return false;
    // Six bytes are there: the two-byte prefix, service and uri fit; only
    // the three-byte prefix needs a seventh. Loaded directly, so that the
    // header costs one pass and no per-field checks.
    const uint16_t low = wire::loadLe<uint16_t>(data_);
    uint32_t length = low;
    uint32_t prefix = 2;
    if ((low & 0x8000) != 0) [[unlikely]] {
      if (size_ < 7) {
        ok_ = false;
        return false;
      }
      length = (low & 0x7fffu) | (uint32_t{data_[2]} << 15);
      prefix = 3;
    }
    // A message must at least hold its prefix, service and uri; a shorter
    // claimed length would make the header reach into whatever follows it.
    if (length < prefix + 4 || size_ < length) return false;
    service = wire::loadLe<uint16_t>(data_ + prefix);
    uri = wire::loadLe<uint16_t>(data_ + prefix + 2);
    pos_ = prefix;
    return true;
  }

  bool ok() const { return ok_; }
  uint32_t size() const { return size_; }
  uint32_t position() const { return pos_; }
  uint32_t remaining() const { return size_ - pos_; }

 private:
  // True (and nothing changed) when n bytes remain and the flag is set; else
  // clears the flag.
  // Replaces the borrowed bytes by an owned copy.
  void takeCopy();
  bool need(uint32_t n) {
    if (ok_ && size_ - pos_ >= n) return true;
    ok_ = false;
    return false;
  }
  template <typename T>
  T popFixed() {
    if (!need(sizeof(T))) return 0;
    const T v = wire::loadLe<T>(data_ + pos_);
    pos_ += sizeof(T);
    return v;
  }
  // Reads a counted map whose entries take at least `min_element` bytes,
  // each (key, value) pair by `read`; the common failure rules of the
  // container readers.
  template <class K, class V, class ReadPair>
  std::map<K, V> popPairs(uint32_t min_element, ReadPair read);

  const uint8_t* data_ = nullptr;
  std::unique_ptr<uint8_t[]> owned_;  // set only when the bytes were copied
  uint32_t size_ = 0;
  uint32_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace commons

#endif  // ZP_BASE_PACKER_H
