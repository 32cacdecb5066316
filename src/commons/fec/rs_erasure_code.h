// A systematic Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D,
// generator 2), shared by the transport's block FEC and the audio FEC: k data
// shards of one length gain m parity shards, and any k of the k + m restore
// the data. Parity f of a column is coefficient f of
//
//   (sum over i of data_i x^(m+i)) mod G(x),   G(x) = (x + a^1)...(x + a^m),
//
// so data and parity together form a codeword of the (255, 255 - m) code
// shortened to (k + m, k), divisible by G. Both peers must build the same
// parity matrix, so its construction is part of the wire contract:
//
//   L_j = G / (x + a^(j+1)) scaled to 1 at a^(j+1); B[r][j] = coefficient r
//   of L_j; V[f][g] = a^((g+1)(m+f)); P[r][f] = sum over g of B[r][g] V[f][g];
//   parity r = sum over f of P[r][f] x data f.
//
// (B V interpolates x^(m+f) at the roots of G with degree below m, which is
// x^(m+f) mod G.)
//
// Limits: 1 <= k, 0 <= m, k + m <= 254. Thread-safe: the field tables and
// each (k, m) matrix are built once per process and then only read.
#ifndef ZP_COMMONS_FEC_RS_ERASURE_CODE_H
#define ZP_COMMONS_FEC_RS_ERASURE_CODE_H

#include <cstddef>
#include <cstdint>

namespace zorva::fec {

class RsErasureCode {
 public:
  static constexpr int kMaxShards = 254;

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

  // The m x k parity matrix, row by row; null for bad k/m. Valid for the
  // life of the process.
  static const uint8_t* ParityMatrix(int k, int m);

  // a x b in the field.
  static uint8_t Multiply(uint8_t a, uint8_t b);
};

}  // namespace zorva::fec

#endif  // ZP_COMMONS_FEC_RS_ERASURE_CODE_H
