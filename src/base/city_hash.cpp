/*
 * Hashes a byte range to 64 bits, with a separate path for lengths 0 to 16, 17 to 32, 33 to 64 and
 * above. The short paths load words from both ends of the input and let them overlap, so they need
 * neither padding nor a byte loop. Longer input runs a seven-word state, seeded from its last 64
 * bytes, over 64-byte blocks from the front. The constants, rotations and order of steps define
 * the result, so none can be altered without changing the hashes.
 */
#include "base/city_hash.h"

#include <cstring>
#include <utility>

namespace zorva::base {
namespace {

// All four are odd, so a multiplication by one of them modulo 2^64 can be undone and merges no two
// inputs.
constexpr uint64_t kCityK0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t kCityK1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t kCityK2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kCityMul = 0x9ddfea08eb382d69ULL;

// The function is defined over little-endian loads.
uint64_t cityFetch64(const uint8_t* p) {
  uint64_t v;
  // memcpy because p may have any alignment; a cast and dereference would be undefined there.
  std::memcpy(&v, p, sizeof(v));
  return v;
}

uint32_t cityFetch32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

uint64_t cityRotate(uint64_t v, int shift) {
  // A shift of 0 needs its own case: v << 64 is undefined for a 64-bit value.
  return shift == 0 ? v : ((v >> shift) | (v << (64 - shift)));
}

// A product's low bits depend only on the low bits of its factors; this folds the top 17 bits down
// into them.
uint64_t cityShiftMix(uint64_t v) { return v ^ (v >> 47); }

uint64_t cityHashLen16(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = (u ^ v) * mul;
  a ^= (a >> 47);
  uint64_t b = (v ^ a) * mul;
  b ^= (b >> 47);
  return b * mul;
}

uint64_t cityHashLen16(uint64_t u, uint64_t v) { return cityHashLen16(u, v, kCityMul); }

uint64_t cityHashLen0to16(const uint8_t* s, size_t len) {
  if (len >= 8) {
    // Twice the length keeps the multiplier odd and makes it differ between lengths.
    const uint64_t mul = kCityK2 + len * 2;
    const uint64_t a = cityFetch64(s) + kCityK2;
    // Ends at the last byte: for 11 bytes the loads cover 0 to 7 and 3 to 10, for 8 bytes both
    // read the same word.
    const uint64_t b = cityFetch64(s + len - 8);
    const uint64_t c = cityRotate(b, 37) * mul + a;
    const uint64_t d = (cityRotate(a, 25) + b) * mul;
    return cityHashLen16(c, d, mul);
  }
  if (len >= 4) {
    const uint64_t mul = kCityK2 + len * 2;
    const uint64_t a = cityFetch32(s);
    return cityHashLen16(len + (a << 3), cityFetch32(s + len - 4), mul);
  }
  if (len > 0) {
    const uint8_t a = s[0];
    // One byte gives a, b and c the same value; with two, b and c are both s[1]; with three, each
    // byte is read once.
    const uint8_t b = s[len >> 1];
    const uint8_t c = s[len - 1];
    const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
    return cityShiftMix(y * kCityK2 ^ z * kCityK0) * kCityK2;
  }
  // Empty input returns here without touching s, which is why it may be null.
  return kCityK2;
}

uint64_t cityHashLen17to32(const uint8_t* s, size_t len) {
  const uint64_t mul = kCityK2 + len * 2;
  const uint64_t a = cityFetch64(s) * kCityK1;
  const uint64_t b = cityFetch64(s + 8);
  const uint64_t c = cityFetch64(s + len - 8) * mul;
  // The four loads cover the input at either limit: 17 bytes are read from offsets 0, 8, 1 and 9,
  // and 32 bytes from 0, 8, 16 and 24 without overlap.
  const uint64_t d = cityFetch64(s + len - 16) * kCityK2;
  return cityHashLen16(cityRotate(a + b, 43) + cityRotate(c, 30) + d,
                       a + cityRotate(b + kCityK2, 18) + c, mul);
}

uint64_t cityHashLen33to64(const uint8_t* s, size_t len) {
  const uint64_t mul = kCityK2 + len * 2;
  uint64_t a = cityFetch64(s) * kCityK2;
  uint64_t b = cityFetch64(s + 8);
  const uint64_t c = cityFetch64(s + len - 24);
  // Start of the last 32 bytes; at length 33 they overlap the first 32 in all but one byte.
  const uint64_t d = cityFetch64(s + len - 32);
  const uint64_t e = cityFetch64(s + 16) * kCityK2;
  const uint64_t f = cityFetch64(s + 24) * 9;
  const uint64_t g = cityFetch64(s + len - 8);
  const uint64_t h = cityFetch64(s + len - 16) * mul;
  const uint64_t u = cityRotate(a + g, 43) + (cityRotate(b, 30) + c) * 9;
  const uint64_t v = ((a + g) ^ d) + f + 1;
  const uint64_t w = __builtin_bswap64((u + v) * mul) + h;
  const uint64_t x = cityRotate(e + f, 42) + c;
  const uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
  const uint64_t z = e + f + c;
  a = __builtin_bswap64((x + z) * mul + y) + b;
  b = cityShiftMix((z + a) * mul + d + h) * mul;
  return b + x;
}

std::pair<uint64_t, uint64_t> cityWeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y,
                                                         uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = cityRotate(b + a + z, 21);
  // Keeps the sum before x and y go in, since the second result needs it.
  const uint64_t c = a;
  a += x;
  a += y;
  b += cityRotate(a, 44);
  return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> cityWeakHashLen32WithSeeds(const uint8_t* s, uint64_t a,
                                                         uint64_t b) {
  return cityWeakHashLen32WithSeeds(cityFetch64(s), cityFetch64(s + 8), cityFetch64(s + 16),
                                    cityFetch64(s + 24), a, b);
}

}  // namespace

uint64_t CityHash64(const void* data, size_t length) {
  const auto* s = static_cast<const uint8_t*>(data);
  size_t len = length;
  if (len <= 32) {
    return len <= 16 ? cityHashLen0to16(s, len) : cityHashLen17to32(s, len);
  }
  if (len <= 64) return cityHashLen33to64(s, len);

  uint64_t x = cityFetch64(s + len - 40);
  uint64_t y = cityFetch64(s + len - 16) + cityFetch64(s + len - 56);
  uint64_t z = cityHashLen16(cityFetch64(s + len - 48) + len, cityFetch64(s + len - 24));
  auto v = cityWeakHashLen32WithSeeds(s + len - 64, len, z);
  auto w = cityWeakHashLen32WithSeeds(s + len - 32, y + kCityK1, x);
  x = x * kCityK1 + cityFetch64(s);

  // Rounds down to whole blocks, leaving at least one: 65 and 128 both give 64, 129 gives 192 - 64
  // = 128. Bytes past the last block enter through the seeding above, which read the final 64
  // bytes.
  len = (len - 1) & ~static_cast<size_t>(63);
  do {
    x = cityRotate(x + y + v.first + cityFetch64(s + 8), 37) * kCityK1;
    y = cityRotate(y + v.second + cityFetch64(s + 48), 42) * kCityK1;
    x ^= w.second;
    y += v.first + cityFetch64(s + 40);
    z = cityRotate(z + w.first, 33) * kCityK1;
    // Takes v.second and x before either is replaced; w below then uses the z and y just computed,
    // so these lines cannot be reordered.
    v = cityWeakHashLen32WithSeeds(s, v.second * kCityK1, x + w.first);
    w = cityWeakHashLen32WithSeeds(s + 32, z + w.second, y + cityFetch64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return cityHashLen16(cityHashLen16(v.first, w.first) + cityShiftMix(y) * kCityK1 + z,
                       cityHashLen16(v.second, w.second) + x);
}

// A seed of 0 still goes through the mix, so it does not stand for the unseeded hash.
uint64_t CityHash64WithSeed(const void* data, size_t length, uint64_t seed) {
  // The definition's two-seed form with kCityK2 as its first seed.
  return cityHashLen16(CityHash64(data, length) - kCityK2, seed);
}

}  // namespace zorva::base
