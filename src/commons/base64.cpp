#include "commons/base64.h"

namespace zorva::commons {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = 19;  // 76 characters

// The 6-bit value of an alphabet character, -1 for any other.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the groups of `data`; with `lineBreaks`, CR LF after every full line.
void encodeInto(std::string& out, const uint8_t* data, size_t length, bool lineBreaks) {
  size_t groups = 0;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
    if (lineBreaks && ++groups == kGroupsPerLine) {
      out += "\r\n";
      groups = 0;
    }
  }
  const size_t rest = length - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out.push_back('=');
  if (lineBreaks && ++groups == kGroupsPerLine) out += "\r\n";
}

}  // namespace

std::string base64Encode(const uint8_t* data, size_t length) {
  std::string out;
  if (data == nullptr) return out;
  const size_t chars = (length + 2) / 3 * 4;
  out.reserve(chars + chars / 76 * 2);
  encodeInto(out, data, length, true);
  return out;
}

std::string base64EncodeToString(const uint8_t* data, size_t length) {
  std::string out;
  if (data == nullptr) return out;
  out.reserve((length + 2) / 3 * 4);
  encodeInto(out, data, length, false);
  return out;
}

std::vector<uint8_t> base64Decode(const char* text, size_t length) {
  std::vector<uint8_t> out;
  if (text == nullptr) return out;
  out.reserve(length / 4 * 3 + 2);
  uint32_t accumulated = 0;
  int count = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '=') break;
    const int value = sextet(c);
    if (value < 0) continue;
    accumulated = (accumulated << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(accumulated >> 16));
      out.push_back(static_cast<uint8_t>(accumulated >> 8));
      out.push_back(static_cast<uint8_t>(accumulated));
      accumulated = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out.push_back(static_cast<uint8_t>(accumulated >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<uint8_t>(accumulated >> 10));
    out.push_back(static_cast<uint8_t>(accumulated >> 2));
  }
  return out;
}

std::string base64DecodeToString(std::string_view text) {
  const std::vector<uint8_t> bytes = base64Decode(text.data(), text.size());
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace zorva::commons
