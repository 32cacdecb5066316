// Byte strings as hexadecimal text.
#ifndef ZP_BASE_HEX_H
#define ZP_BASE_HEX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zorva::base {

// Two lowercase hex digits per byte, high nibble first, no separators; empty
// for null data.
std::string toHexString(const void* data, size_t length);
std::string toHexString(const std::vector<uint8_t>& bytes);
std::string toHexString(const std::string& bytes);

}  // namespace zorva::base

#endif  // ZP_BASE_HEX_H
