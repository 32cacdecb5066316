// A bounded cursor that writes into caller-owned memory. A failed write
// writes nothing and leaves the position where it was; every serialiser
// stops at its first failed write.
#ifndef ZP_NYT_BASE_DATA_WRITER_H
#define ZP_NYT_BASE_DATA_WRITER_H

#include <cstddef>
#include <cstdint>

namespace zorva::nyt {

inline constexpr uint64_t kVarInt62Max = (uint64_t{1} << 62) - 1;

class DataWriter {
 public:
  // `buffer` may be null (then every write fails); it must outlive the
  // writer.
  DataWriter(void* buffer, size_t capacity)
      : buffer_(static_cast<uint8_t*>(buffer)), capacity_(buffer != nullptr ? capacity : 0) {}

  bool WriteUInt8(uint8_t v) { return WriteLittleEndian(v, 1); }
  bool WriteUInt16(uint16_t v) { return WriteLittleEndian(v, 2); }
  bool WriteUInt32(uint32_t v) { return WriteLittleEndian(v, 4); }
  bool WriteUInt64(uint64_t v) { return WriteLittleEndian(v, 8); }
  // The low 32 bits then the next 16: six bytes.
  bool WriteUInt48(uint64_t v) { return WriteLittleEndian(v, 6); }
  bool WriteBytes(const void* data, size_t n);
  // As WriteBytes, but an empty payload succeeds at once.
  bool WriteOptionalBytes(const void* data, size_t n);
  // A u16 length, then the bytes; fails for more than 65535 bytes.
  bool WriteStringPiece16(const void* data, size_t n);
  // The shortest form; fails above kVarInt62Max.
  bool WriteVarInt62(uint64_t v);

  // 1, 2, 4 or 8; 0 (logged) for a value above kVarInt62Max.
  static int GetVarInt62Len(uint64_t v);

  size_t length() const { return position_; }
  size_t capacity() const { return capacity_; }
  size_t remaining() const { return capacity_ - position_; }
  uint8_t* data() { return buffer_; }

 private:
  bool HasRoom(size_t n) const { return buffer_ != nullptr && n <= capacity_ - position_; }
  bool WriteLittleEndian(uint64_t v, size_t width) {
    if (!HasRoom(width)) return false;
    for (size_t i = 0; i < width; ++i) buffer_[position_ + i] = static_cast<uint8_t>(v >> (8 * i));
    position_ += width;
    return true;
  }

  uint8_t* buffer_;
  size_t capacity_;
  size_t position_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_DATA_WRITER_H
