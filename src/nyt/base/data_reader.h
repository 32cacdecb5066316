// A bounded cursor over caller-owned bytes. Fixed-width integers are
// little-endian; VarInt62 values are big-endian inside (two length bits,
// 1/2/4/8 bytes).
//
// A failed fixed-width or byte read leaves the reader at its end, so a parser
// that ignores one failure still fails on its next read; a failed VarInt62
// read leaves it where it was. Nothing is allocated except where a string is
// the destination.
#ifndef ZP_NYT_BASE_DATA_READER_H
#define ZP_NYT_BASE_DATA_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorva::nyt {

class DataReader {
 public:
  // `data` must outlive the reader; null only with length 0.
  DataReader(const void* data, size_t length)
      : data_(static_cast<const uint8_t*>(data)), length_(data != nullptr ? length : 0) {}
  explicit DataReader(std::string_view bytes) : DataReader(bytes.data(), bytes.size()) {}

  bool ReadUInt8(uint8_t* out) {
    if (BytesRemaining() < 1) return Fail();
    *out = data_[position_++];
    return true;
  }
  bool ReadUInt16(uint16_t* out) {
    if (BytesRemaining() < 2) return Fail();
    *out = static_cast<uint16_t>(data_[position_] | data_[position_ + 1] << 8);
    position_ += 2;
    return true;
  }
  bool ReadUInt32(uint32_t* out) {
    uint64_t v;
    if (!ReadLittleEndian(&v, 4)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool ReadUInt64(uint64_t* out) { return ReadLittleEndian(out, 8); }
  // n bytes into `out`.
  bool ReadBytes(void* out, size_t n);
  // n bytes assigned to *out; fails for a null string.
  bool ReadBytes(std::string* out, size_t n);
  // A view of the next n bytes, valid while the data is; fails for null.
  bool ReadStringPiece(std::string_view* out, size_t n);
  // A u16 length L, then L bytes into *out.
  bool ReadStringPiece16(std::string* out);
  bool ReadVarInt62(uint64_t* out);
  // Moves past n bytes; fails (at the end) when fewer remain.
  bool Skip(size_t n);

  size_t BytesRemaining() const { return length_ - position_; }
  bool IsDoneReading() const { return position_ == length_; }
  size_t position() const { return position_; }
  size_t length() const { return length_; }
  // The unread bytes.
  const uint8_t* PeekData() const { return data_ + position_; }

 private:
  bool Fail() {
    position_ = length_;
    return false;
  }
  bool ReadLittleEndian(uint64_t* out, size_t width) {
    if (BytesRemaining() < width) return Fail();
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(data_[position_ + i]) << (8 * i);
    position_ += width;
    *out = v;
    return true;
  }

  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_DATA_READER_H
