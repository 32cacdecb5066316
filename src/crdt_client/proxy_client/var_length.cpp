#include "crdt_client/proxy_client/var_length.h"

namespace zorva::crdt_client {

void writeVarLength(std::string& out, uint64_t length) {
  char prefix[kMaxVarLengthBytes];
  const uint64_t low = length <= 0x7FFF ? length : (0x8000 | (length & 0x7FFF));
  prefix[0] = static_cast<char>(low & 0xFF);
  prefix[1] = static_cast<char>(low >> 8);
  size_t n = 2;
  if (length > 0x7FFF) {
    for (uint64_t rest = length >> 15; rest != 0; rest >>= 7) {
      uint8_t b = static_cast<uint8_t>(rest & 0x7F);
      if (rest > 0x7F) b |= 0x80;
      prefix[n++] = static_cast<char>(b);
    }
  }
  out.append(prefix, n);
}

bool readVarLength(std::span<const uint8_t>& in, uint64_t& length) {
  if (in.size() < 2) return false;
  const uint16_t v = static_cast<uint16_t>(in[0] | (in[1] << 8));
  if ((v & 0x8000) == 0) {
    length = v;
    in = in.subspan(2);
    return true;
  }
  uint64_t value = v & 0x7FFF;
  unsigned shift = 15;
  size_t pos = 2;
  for (size_t groups = 0; groups < kMaxVarLengthGroups; ++groups) {
    if (pos >= in.size()) return false;
    const uint8_t b = in[pos++];
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) {
      length = value;
      in = in.subspan(pos);
      return true;
    }
  }
  return false;
}

void appendBody(std::string& out, std::span<const uint8_t> body) {
  writeVarLength(out, body.size());
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
}

bool readBody(std::span<const uint8_t>& in, std::span<const uint8_t>& body) {
  std::span<const uint8_t> rest = in;
  uint64_t length = 0;
  if (!readVarLength(rest, length)) return false;
  if (length > rest.size()) return false;
  body = rest.first(static_cast<size_t>(length));
  in = rest.subspan(static_cast<size_t>(length));
  return true;
}

}  // namespace zorva::crdt_client
