// The published 64-bit CityHash function (version 1.1 of its definition).
// Values are stable across processes and builds; callers use them as hash
// keys and never send them anywhere.
#ifndef ZP_BASE_CITY_HASH_H
#define ZP_BASE_CITY_HASH_H

#include <cstddef>
#include <cstdint>

namespace zorva::base {

// `data` may be null only when `length` is 0.
uint64_t CityHash64(const void* data, size_t length);
// The seeded variant of the same definition: the unseeded hash folded with
// `seed`. Same contract on `data`.
uint64_t CityHash64WithSeed(const void* data, size_t length, uint64_t seed);

}  // namespace zorva::base

#endif  // ZP_BASE_CITY_HASH_H
