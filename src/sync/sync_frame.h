// The length prefix of a sync frame on the messaging link. The prefix counts
// itself: a body of B bytes goes out as T = n + B written with the sync
// wire's variable length, n the smallest width that holds T (2 bytes below
// 2^15, each further byte 7 bits more).
#ifndef ZP_SYNC_SYNC_FRAME_H
#define ZP_SYNC_SYNC_FRAME_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorva::base {

// The width n of the prefix of a value.
size_t syncFramePrefixSize(uint64_t value);
// T for a body of `body_size` bytes.
uint64_t encodeSyncFrameLength(uint64_t body_size);
// Replaces `out` with the prefix of a body of `body_size` bytes.
void buildSyncFramePrefix(uint64_t body_size, std::string& out);

}  // namespace zorva::base

#endif  // ZP_SYNC_SYNC_FRAME_H
