/*
 * Appends bytes and integers to a fixed buffer, testing room for a whole item before its first
 * byte is stored.
 */
#include "nyt/base/data_writer.h"

#include <cstring>

#include "nyt/base/logging.h"

namespace zorva::nyt {

bool DataWriter::WriteBytes(const void* data, size_t n) {
  if (!HasRoom(n) || (data == nullptr && n > 0)) return false;
  if (n > 0) std::memcpy(buffer_ + position_, data, n);
  position_ += n;
  return true;
}

bool DataWriter::WriteOptionalBytes(const void* data, size_t n) {
  // Succeeds even with a null buffer, where WriteBytes refuses zero bytes too.
  if (n == 0) return true;
  return WriteBytes(data, n);
}

bool DataWriter::WriteStringPiece16(const void* data, size_t n) {
  // A longer piece would go out with a cut length and desynchronise the
  // reader.
  if (n > 0xFFFF || !HasRoom(n + 2) || (data == nullptr && n > 0)) return false;
  // Room for both parts was tested above, so neither write can fail and leave a lone length
  // behind.
  WriteUInt16(static_cast<uint16_t>(n));
  return WriteBytes(data, n);
}

int DataWriter::GetVarInt62Len(uint64_t v) {
  if (v < (uint64_t{1} << 6)) return 1;
  if (v < (uint64_t{1} << 14)) return 2;
  if (v < (uint64_t{1} << 30)) return 4;
  if (v <= kVarInt62Max) return 8;
  NYT_LOG(4) << "Attempted to encode a value, " << v << ", that is too big for VarInt62";
  return 0;
}

bool DataWriter::WriteVarInt62(uint64_t v) {
  if (v > kVarInt62Max) return false;
  const int width = GetVarInt62Len(v);
  if (!HasRoom(static_cast<size_t>(width))) return false;
  // Indexed by width; the chosen width leaves the top two bits of the first byte clear for the
  // prefix. 300 takes two bytes, 0x01 0x2C, stored as 0x41 0x2C.
  static constexpr uint8_t kPrefix[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
  for (int i = 0; i < width; ++i) {
    buffer_[position_ + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  }
  buffer_[position_] |= kPrefix[width];
  position_ += static_cast<size_t>(width);
  return true;
}

}  // namespace zorva::nyt
