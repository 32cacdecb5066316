/*
 * Encoding and decoding are the same operation here: RsCombine multiplies a coefficient matrix by
 * a list of shards, byte position by byte position. EncodeShards takes its coefficients from the
 * parity matrix that RsMatrixFor caches for each (k, m). DecodeShards inverts the matrix of the
 * shards that survived and uses the rows belonging to the lost data. RsCombine runs the AVX2 code
 * when the processor has it and the scalar loop otherwise, with the same bytes as the result. The
 * field tables must exist before any product is taken, so each user fetches them through RsTables,
 * which builds them on first use.
 */
#include "commons/fec/rs_erasure_code.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace zorva::fec {
namespace {

// Zero has no logarithm and no inverse: log[0] = 255, exp[255] = 0 and inverse[0] = 0 are fillers
// that no calculation may use.
struct RsField {
  uint8_t exp[256];
  uint8_t log[256];
  uint8_t inverse[256];
  uint8_t product[256][256];
};

// Powers of the generator repeat every 255 steps, so exponents are reduced by 255, not 256. x must
// not be negative, because % would then give a negative index.
int RsModnn(int x) { return x % 255; }

// The static's initializer runs once even when threads race for it. The tables are never freed, so
// the reference stays valid during process exit too.
const RsField& RsTables() {
  static const RsField* field = [] {
    auto* f = new RsField();
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      f->exp[i] = static_cast<uint8_t>(x);
      x <<= 1;
      // Reduces by the polynomial once the degree reaches 8: 0x80 doubles to 0x100, which becomes
      // 0x1D.
      if ((x & 0x100) != 0) x ^= 0x11D;
    }
    f->exp[255] = 0;
    f->log[0] = 255;
    for (int i = 0; i < 255; ++i) f->log[f->exp[i]] = static_cast<uint8_t>(i);
    f->inverse[0] = 0;
    // Set by hand because the formula below would read exp[255 - 0], the filler.
    f->inverse[1] = 1;
    for (int a = 2; a < 256; ++a) f->inverse[a] = f->exp[255 - f->log[a]];
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        // The zero test must come first, since log[0] is no logarithm. Otherwise logarithms add:
        // 0x80 x 2 has 7 + 1 = 8, and exp[8] is 0x1D.
        f->product[a][b] = (a == 0 || b == 0) ? 0 : f->exp[RsModnn(f->log[a] + f->log[b])];
      }
    }
    return f;
  }();
  return *field;
}

// The low and high nibble products of a coefficient: c x n and c x (n << 4)
// for n = 0..15, so a byte's product is one look-up per nibble.
void RsNibbleTables(uint8_t c, uint8_t* out32) {
  const RsField& f = RsTables();
  for (int n = 0; n < 16; ++n) {
    out32[n] = f.product[c][n];
    // Multiplication distributes over XOR, so c x 0xA7 is out32[7] ^ out32[16 + 10].
    out32[16 + n] = f.product[c][n << 4];
  }
}

// The 32 bytes at nibbles[i * 32] are the tables of parity[i]; both code paths depend on the two
// staying in step.
struct RsMatrix {
  std::vector<uint8_t> parity;   // m x k
  std::vector<uint8_t> nibbles;  // m x k x 32
};

// Needs k and m that pass RsValid. The caller owns the result; with m = 0 both vectors are empty.
RsMatrix* RsBuildMatrix(int k, int m) {
  const RsField& f = RsTables();
  auto mul = [&](uint8_t a, uint8_t b) { return f.product[a][b]; };
  auto* matrix = new RsMatrix();
  matrix->parity.assign(static_cast<size_t>(m) * k, 0);
  if (m > 0) {
    // G(x), lowest coefficient first.
    std::vector<uint8_t> g(m + 1, 0);
    g[0] = 1;
    for (int i = 1; i <= m; ++i) {
      const uint8_t root = f.exp[RsModnn(i)];
      // Multiplies G by (x + root) in place. d runs downwards so that g[d - 1] still holds its old
      // value. For m = 2 the roots 2 and 4 give x^2 + 6x + 8, stored as {8, 6, 1}.
      for (int d = i; d >= 1; --d) g[d] = static_cast<uint8_t>(g[d - 1] ^ mul(g[d], root));
      g[0] = mul(g[0], root);
    }
    std::vector<uint8_t> b(static_cast<size_t>(m) * m, 0);  // b[r * m + j]
    std::vector<uint8_t> q(m, 0);
    for (int j = 0; j < m; ++j) {
      const uint8_t c = f.exp[RsModnn(j + 1)];
      q[m - 1] = 1;
      // Synthetic division of G by (x + c); c is a root, so there is no remainder. With m = 2 and
      // c = 2, q becomes {4, 1}, that is x + 4.
      for (int i = m - 1; i >= 1; --i) q[i - 1] = static_cast<uint8_t>(g[i] ^ mul(c, q[i]));
      uint8_t d = 0;
      uint8_t power = 1;
      for (int i = 0; i < m; ++i) {
        // Evaluates q at c. The roots are distinct because m is below 255, so d ends up nonzero
        // and has an inverse.
        d ^= mul(q[i], power);
        power = mul(power, c);
      }
      const uint8_t scale = f.inverse[d];
      for (int r = 0; r < m; ++r) b[static_cast<size_t>(r) * m + j] = mul(q[r], scale);
    }
    for (int fcol = 0; fcol < k; ++fcol) {
      const int e = m + fcol;
      for (int r = 0; r < m; ++r) {
        uint8_t sum = 0;
        for (int gi = 0; gi < m; ++gi) {
          const uint8_t v = f.exp[RsModnn((gi + 1) * e)];
          sum ^= mul(b[static_cast<size_t>(r) * m + gi], v);
        }
        // Example: for k = 1 and m = 2 the column is x^2 mod (x^2 + 6x + 8), so row 0 gets 8 and
        // row 1 gets 6.
        matrix->parity[static_cast<size_t>(r) * k + fcol] = sum;
      }
    }
  }
  matrix->nibbles.resize(matrix->parity.size() * 32);
  for (size_t i = 0; i < matrix->parity.size(); ++i) {
    RsNibbleTables(matrix->parity[i], &matrix->nibbles[i * 32]);
  }
  return matrix;
}

// Must pass before RsMatrixFor is called, which indexes its slots unchecked.
bool RsValid(int k, int m) { return k >= 1 && m >= 0 && k + m <= RsErasureCode::kMaxShards; }

// One slot per (k, m), filled once and never freed: matrices are shared by
// every caller of the process.
std::atomic<const RsMatrix*> rs_matrices[RsErasureCode::kMaxShards + 1]
                                        [RsErasureCode::kMaxShards + 1];
std::mutex rs_matrices_mutex;

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees the finished matrix. The second load can be relaxed because the mutex
// already orders it after another thread's build.
const RsMatrix* RsMatrixFor(int k, int m) {
  std::atomic<const RsMatrix*>& slot = rs_matrices[k][m];
  const RsMatrix* matrix = slot.load(std::memory_order_acquire);
  if (matrix != nullptr) return matrix;
  std::lock_guard<std::mutex> lock(rs_matrices_mutex);
  matrix = slot.load(std::memory_order_relaxed);
  if (matrix == nullptr) {
    matrix = RsBuildMatrix(k, m);
    slot.store(matrix, std::memory_order_release);
  }
  return matrix;
}

// out[r] = sum over c of coefficient(r, c) x in[c], for bytes [from, to).
void RsCombineScalar(const uint8_t* coefficients, int rows, int cols, const uint8_t* const* in,
                     uint8_t* const* out, size_t from, size_t to) {
  const RsField& f = RsTables();
  for (int r = 0; r < rows; ++r) {
    uint8_t* o = out[r];
    // Clears only the requested range, keeping the bytes before `from`. An output must not share
    // memory with an input, which would be wiped here before it is read.
    std::memset(o + from, 0, to - from);
    for (int c = 0; c < cols; ++c) {
      const uint8_t* row = f.product[coefficients[static_cast<size_t>(r) * cols + c]];
      const uint8_t* s = in[c];
      for (size_t i = from; i < to; ++i) o[i] ^= row[s[i]];
    }
  }
}

// Up to four outputs at once over 64-byte steps: each input's nibbles are
// split once and shared by the outputs of the group.
// `last` is the offset of a final 64-byte step that may overlap the one
// before it: outputs are written, never accumulated, so the overlap is
// computed twice to the same bytes.
template <int kRows>
__attribute__((target("avx2"))) void RsCombineAvx2Group(const uint8_t* nibbles, int cols,
                                                        const uint8_t* const* in,
                                                        uint8_t* const* out, size_t last) {
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  // For a length of 150, last is 86 and the steps start at 0, 64 and 86.
  for (size_t p = 0;; p = std::min(p + 64, last)) {
    __m256i acc0[kRows];
    __m256i acc1[kRows];
    for (int r = 0; r < kRows; ++r) {
      acc0[r] = _mm256_setzero_si256();
      acc1[r] = _mm256_setzero_si256();
    }
    for (int c = 0; c < cols; ++c) {
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + p));
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + p + 32));
      const __m256i lo0 = _mm256_and_si256(x0, low_mask);
      // There is no shift for single bytes; the 64-bit shift drags in bits of the neighbouring
      // byte, and the mask removes them.
      const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), low_mask);
      const __m256i lo1 = _mm256_and_si256(x1, low_mask);
      const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi64(x1, 4), low_mask);
      for (int r = 0; r < kRows; ++r) {
        const uint8_t* t = nibbles + (static_cast<size_t>(r) * cols + c) * 32;
        // The shuffle looks up within each 128-bit half separately, so both halves need a copy of
        // the table.
        const __m256i lo_table =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
        const __m256i hi_table =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
        acc0[r] = _mm256_xor_si256(acc0[r], _mm256_xor_si256(_mm256_shuffle_epi8(lo_table, lo0),
                                                             _mm256_shuffle_epi8(hi_table, hi0)));
        acc1[r] = _mm256_xor_si256(acc1[r], _mm256_xor_si256(_mm256_shuffle_epi8(lo_table, lo1),
                                                             _mm256_shuffle_epi8(hi_table, hi1)));
      }
    }
    for (int r = 0; r < kRows; ++r) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + p), acc0[r]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + p + 32), acc1[r]);
    }
    if (p == last) break;
  }
}

// Returns the number of bytes finished: all of them, or 0 below 64 bytes, where no full step fits.
size_t RsCombineAvx2(const uint8_t* nibbles, int rows, int cols, const uint8_t* const* in,
                     uint8_t* const* out, size_t length) {
  if (length < 64) return 0;
  const size_t whole = length - 64;  // offset of the last step
  int r = 0;
  for (; r + 4 <= rows; r += 4) {
    RsCombineAvx2Group<4>(nibbles + static_cast<size_t>(r) * cols * 32, cols, in, out + r, whole);
  }
  const size_t step = static_cast<size_t>(cols) * 32;
  // One to three rows can remain after the groups of four; 7 rows run as 4 and then 3.
  switch (rows - r) {
    case 3:
      RsCombineAvx2Group<3>(nibbles + r * step, cols, in, out + r, whole);
      break;
    case 2:
      RsCombineAvx2Group<2>(nibbles + r * step, cols, in, out + r, whole);
      break;
    case 1:
      RsCombineAvx2Group<1>(nibbles + r * step, cols, in, out + r, whole);
      break;
    default:
      break;
  }
  return length;
}

// Guards the functions built for AVX2, whose instructions would fault on a processor without it.
bool RsHaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

void RsCombine(const uint8_t* coefficients, const uint8_t* nibbles, int rows, int cols,
               const uint8_t* const* in, uint8_t* const* out, size_t length) {
  size_t done = 0;
  if (RsHaveAvx2()) done = RsCombineAvx2(nibbles, rows, cols, in, out, length);
  if (done < length) RsCombineScalar(coefficients, rows, cols, in, out, done, length);
}

// Gauss-Jordan inversion of an n x n matrix in place; false when singular.
bool RsInvert(std::vector<uint8_t>& a, int n) {
  const RsField& f = RsTables();
  std::vector<uint8_t> inv(static_cast<size_t>(n) * n, 0);
  // inv starts as the identity and receives every row operation applied to a, so it holds the
  // inverse once a has become the identity.
  for (int i = 0; i < n; ++i) inv[static_cast<size_t>(i) * n + i] = 1;
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    while (pivot < n && a[static_cast<size_t>(pivot) * n + col] == 0) ++pivot;
    // No usable pivot means the matrix is singular; a is then left partly reduced.
    if (pivot == n) return false;
    if (pivot != col) {
      for (int c = 0; c < n; ++c) {
        std::swap(a[static_cast<size_t>(pivot) * n + c], a[static_cast<size_t>(col) * n + c]);
        std::swap(inv[static_cast<size_t>(pivot) * n + c], inv[static_cast<size_t>(col) * n + c]);
      }
    }
    const uint8_t scale = f.inverse[a[static_cast<size_t>(col) * n + col]];
    for (int c = 0; c < n; ++c) {
      a[static_cast<size_t>(col) * n + c] = f.product[scale][a[static_cast<size_t>(col) * n + c]];
      inv[static_cast<size_t>(col) * n + c] =
          f.product[scale][inv[static_cast<size_t>(col) * n + c]];
    }
    for (int r = 0; r < n; ++r) {
      // Copied before the loop, which turns this very element into 0.
      const uint8_t factor = a[static_cast<size_t>(r) * n + col];
      if (r == col || factor == 0) continue;
      const uint8_t* fr = f.product[factor];
      for (int c = 0; c < n; ++c) {
        a[static_cast<size_t>(r) * n + c] ^= fr[a[static_cast<size_t>(col) * n + c]];
        inv[static_cast<size_t>(r) * n + c] ^= fr[inv[static_cast<size_t>(col) * n + c]];
      }
    }
  }
  a.swap(inv);
  return true;
}

}  // namespace

uint8_t RsErasureCode::Multiply(uint8_t a, uint8_t b) { return RsTables().product[a][b]; }

// The pointer leads into the cached matrix, so the caller must not free it.
const uint8_t* RsErasureCode::ParityMatrix(int k, int m) {
  if (!RsValid(k, m)) return nullptr;
  return RsMatrixFor(k, m)->parity.data();
}

int RsErasureCode::EncodeShards(uint8_t* const* shards, size_t shard_length, int k, int m) {
  if (!RsValid(k, m)) return -1;
  if (m == 0 || shard_length == 0) return 0;
  const RsMatrix* matrix = RsMatrixFor(k, m);
  RsCombine(matrix->parity.data(), matrix->nibbles.data(), m, k, shards, shards + k, shard_length);
  return 0;
}

// Only a flag of exactly 1 means missing. A lost data shard still needs a writable buffer of
// shard_length bytes, since the result is written there.
int RsErasureCode::DecodeShards(uint8_t* const* shards, size_t shard_length, int k, int m,
                                const uint8_t* missing) {
  if (!RsValid(k, m)) return -1;
  if (m == 0) return 0;
  int missing_data = 0;
  int missing_total = 0;
  for (int i = 0; i < k + m; ++i) {
    if (missing[i] != 1) continue;
    ++missing_total;
    if (i < k) ++missing_data;
  }
  if (missing_data == 0) return 0;
  if (missing_total > m) return -1;
  const RsMatrix* matrix = RsMatrixFor(k, m);
  // Row i states how the i-th chosen shard is made from the k data shards: a unit row for a data
  // shard, its parity matrix row for a parity shard.
  std::vector<uint8_t> a(static_cast<size_t>(k) * k, 0);
  std::vector<const uint8_t*> chosen;
  chosen.reserve(k);
  for (int i = 0; i < k + m && static_cast<int>(chosen.size()) < k; ++i) {
    if (missing[i] == 1) continue;
    uint8_t* row = &a[chosen.size() * k];
    if (i < k) {
      row[i] = 1;
    } else {
      std::memcpy(row, &matrix->parity[static_cast<size_t>(i - k) * k], k);
    }
    // Must follow the row set-up, because chosen.size() selects the row being filled.
    chosen.push_back(shards[i]);
  }
  if (static_cast<int>(chosen.size()) < k || !RsInvert(a, k)) return -1;
  std::vector<uint8_t> coefficients;
  std::vector<uint8_t*> targets;
  coefficients.reserve(static_cast<size_t>(missing_data) * k);
  for (int j = 0; j < k; ++j) {
    if (missing[j] != 1) continue;
    // Row j of the inverse rebuilds data shard j from the chosen shards. With k = 1, m = 2 and the
    // data lost, a is {8}, so the data is inverse[8] x parity 0. Coefficient rows and targets must
    // be added in the same order.
    coefficients.insert(coefficients.end(), &a[static_cast<size_t>(j) * k],
                        &a[static_cast<size_t>(j) * k] + k);
    targets.push_back(shards[j]);
  }
  std::vector<uint8_t> nibbles(coefficients.size() * 32);
  for (size_t i = 0; i < coefficients.size(); ++i)
    RsNibbleTables(coefficients[i], &nibbles[i * 32]);
  RsCombine(coefficients.data(), nibbles.data(), missing_data, k, chosen.data(), targets.data(),
            shard_length);
  return 0;
}

}  // namespace zorva::fec
