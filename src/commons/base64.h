// Base64 with the standard alphabet and "=" padding.
#ifndef ZP_COMMONS_BASE64_H
#define ZP_COMMONS_BASE64_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::commons {

// Encoded text with CR LF after every 76 characters (every 19 groups),
// including after the last group when it completes a line.
std::string base64Encode(const uint8_t* data, size_t length);
// Encoded text without line breaks: exactly ((length + 2) / 3) * 4 characters.
std::string base64EncodeToString(const uint8_t* data, size_t length);
// Decoded bytes. Characters outside the alphabet are skipped; decoding stops at
// the first "=" or the end; a final group of 2 or 3 characters gives 1 or 2
// bytes, a lone final character nothing.
std::vector<uint8_t> base64Decode(const char* text, size_t length);
// base64Decode of the whole text, as bytes in a string.
std::string base64DecodeToString(std::string_view text);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_BASE64_H
