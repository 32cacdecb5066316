// The transport's Reed-Solomon erasure code: the shared code of
// commons/fec/rs_erasure_code.h (its construction is part of the wire
// contract and written there), plus the string helpers the transport's
// handshake and block FEC use.
//
// Limits: 1 <= k, 0 <= m, k + m <= 254. Thread-safe.
#ifndef ZP_NYT_FEC_REED_SOLOMON_H
#define ZP_NYT_FEC_REED_SOLOMON_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commons/fec/rs_erasure_code.h"

namespace zorva::nyt {

class ReedSolomon {
 public:
  static constexpr int kMaxShards = fec::RsErasureCode::kMaxShards;

  // `shards` holds k + m pointers to `shard_length` bytes each; the first k
  // are the data. Writes the m parity shards. 0, or -1 for k + m above 254
  // (or k below 1, m below 0) with nothing written.
  static int EncodeShards(uint8_t* const* shards, size_t shard_length, int k, int m);

  // Restores, in place, every data shard whose `missing` flag is 1 from the
  // first k shards present. Parity shards are not restored. 0 on success
  // (and at once when m is 0 or no data shard is missing); -1 for bad k/m,
  // more than m shards missing or a singular matrix.
  static int DecodeShards(uint8_t* const* shards, size_t shard_length, int k, int m,
                          const uint8_t* missing);

  // Cuts `data` into k shards of ceil(length / k) bytes (the last padded
  // with zeros) and appends m parity shards; empty when encoding fails.
  static std::vector<std::string> Encode(std::string_view data, int k, int m);

  // The k + m shards laid end to end, data first, from the shards received
  // (by shard number; numbers of k + m or more are ignored). Empty, with
  // "rs decode fail" logged when decoding was tried, for fewer than k
  // shards, shards of different lengths or a failed decode.
  static std::string Decode(const std::map<int, std::string>& received, int k, int m);

  // The m x k parity matrix, row by row; null for bad k/m. Valid for the
  // life of the process.
  static const uint8_t* ParityMatrix(int k, int m);

  // a x b in the field.
  static uint8_t Multiply(uint8_t a, uint8_t b);
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_FEC_REED_SOLOMON_H
