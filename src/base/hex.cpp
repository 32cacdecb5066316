/*
 * Converts bytes to hex text in one loop, to which the vector and string forms pass their pointer
 * and size.
 */
#include "base/hex.h"

namespace zorva::base {

std::string toHexString(const void* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  if (p == nullptr) return out;
  out.resize(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // Byte 0x3f gives '3' from its high four bits, then 'f' from the low four.
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

std::string toHexString(const std::vector<uint8_t>& bytes) {
  return toHexString(bytes.data(), bytes.size());
}

std::string toHexString(const std::string& bytes) {
  return toHexString(bytes.data(), bytes.size());
}

}  // namespace zorva::base
