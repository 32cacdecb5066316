#include "sync/sync_frame.h"

#include "crdt_client/proxy_client/var_length.h"

namespace zorva::base {

size_t syncFramePrefixSize(uint64_t value) {
  size_t n = 2;
  for (unsigned bits = 15; n < 9 && (value >> bits) != 0; bits += 7) ++n;
  return n;
}

uint64_t encodeSyncFrameLength(uint64_t body_size) {
  // The smallest n with body + n below the n-byte range 2^(15 + 7(n - 2)).
  for (size_t n = 2; n < 9; ++n) {
    const unsigned bits = static_cast<unsigned>(15 + 7 * (n - 2));
    if (body_size < (uint64_t{1} << bits) - n) return body_size + n;
  }
  return body_size + 9;
}

void buildSyncFramePrefix(uint64_t body_size, std::string& out) {
  out.clear();
  crdt_client::writeVarLength(out, encodeSyncFrameLength(body_size));
}

}  // namespace zorva::base
