/*
 * Moves a cursor through a byte range, checking what is left before each copy, view or decode.
 */
#include "nyt/base/data_reader.h"

#include <cstring>

namespace zorva::nyt {

bool DataReader::ReadBytes(void* out, size_t n) {
  // Comparing n with what is left, not adding it to position_, keeps a huge n from wrapping past
  // the test.
  if (BytesRemaining() < n || (out == nullptr && n > 0)) return Fail();
  if (n > 0) std::memcpy(out, data_ + position_, n);
  position_ += n;
  return true;
}

bool DataReader::ReadBytes(std::string* out, size_t n) {
  if (out == nullptr || BytesRemaining() < n) return Fail();
  out->assign(reinterpret_cast<const char*>(data_ + position_), n);
  position_ += n;
  return true;
}

bool DataReader::ReadStringPiece(std::string_view* out, size_t n) {
  if (out == nullptr || BytesRemaining() < n) return Fail();
  *out = std::string_view(reinterpret_cast<const char*>(data_ + position_), n);
  position_ += n;
  return true;
}

bool DataReader::ReadStringPiece16(std::string* out) {
  uint16_t length;
  if (out == nullptr || !ReadUInt16(&length)) return Fail();
  return ReadBytes(out, length);
}

bool DataReader::Skip(size_t n) {
  if (BytesRemaining() < n) return Fail();
  position_ += n;
  return true;
}

bool DataReader::ReadVarInt62(uint64_t* out) {
  if (BytesRemaining() == 0) return false;
  // The top two bits of the first byte give the width as a power of two: 0x41 0x02 has 01 there,
  // so two bytes, which decode to 258.
  const size_t width = size_t{1} << (data_[position_] >> 6);
  if (BytesRemaining() < width) return false;
  uint64_t v = data_[position_] & 0x3F;
  for (size_t i = 1; i < width; ++i) v = (v << 8) | data_[position_ + i];
  position_ += width;
  // A null out still consumes the value.
  if (out != nullptr) *out = v;
  return true;
}

}  // namespace zorva::nyt
