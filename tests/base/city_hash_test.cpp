/*
 * Checks CityHash64 and CityHash64WithSeed against fixed 64-bit results. cityTestData() generates
 * the input bytes, and the tests hash slices of them: the table rows cover the short lengths with
 * and without a seed, three more rows cover inputs of several blocks, and the last test covers
 * seed 17. The generator and the expected values belong together, so a change to either one breaks
 * the comparisons.
 */
#include "base/city_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::base {
namespace {

// The published known-answer rows hash data[i * i, i * i + i) of this
// generated buffer; the second column uses seed 1234567.
std::vector<uint8_t> cityTestData(size_t size) {
  constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
  std::vector<uint8_t> data(size);
  uint64_t a = 9;
  uint64_t b = 777;
  // A byte depends only on its index and the steps before it, so a shorter buffer is a prefix of a
  // longer one: the 1348 bytes of the seed-17 test equal the first 1348 of the 90000 used by the
  // other tests.
  for (size_t i = 0; i < size; ++i) {
    // The sums run one after the other, b taking the a just updated, and both come before the
    // mixing. In the first step a becomes 9 + 777 = 786 and b becomes 777 + 786 = 1563. Another
    // order gives other bytes, and the table rows no longer match. Overflow simply wraps, as the
    // type is unsigned.
    a += b;
    b += a;
    a = (a ^ (a >> 41)) * k0;
    b = (b ^ (b >> 41)) * k0 + i;
    // Keeps bits 37 to 44 of b; the cast drops everything above them.
    data[i] = static_cast<uint8_t>(b >> 37);
  }
  return data;
}

constexpr uint64_t kCityTestSeed = 1234567;
// This build's seed-17 results for the empty input and the first 1348 bytes.
constexpr uint64_t kCityReportSeedEmpty = 0x3edc8396bd56e8afULL;
constexpr uint64_t kCityReportSeed1348 = 0x0f35aafc06c2ea0aULL;

// A row holds no length: its index in the table is the length it was made for, so a row inserted
// or removed in the middle shifts all the rows after it.
struct CityTestRow {
  uint64_t unseeded;
  uint64_t seeded;
};

// Rows 0 to 70 of the published table: every length up to 64 and the first
// lengths of the 64-byte block loop.
constexpr CityTestRow kCityTestRows[] = {
    {0x9ae16a3b2f90404fULL, 0x75106db890237a4aULL}, {0x541150e87f415e96ULL, 0x1aef0d24b3148a1aULL},
    {0x0f3786a4b25827c1ULL, 0x34ee1a2bf767bd1cULL}, {0xef923a7a1af78eabULL, 0x79163b1e1e9a9b18ULL},
    {0x11df592596f41d88ULL, 0x843ec0bce9042f9cULL}, {0x831f448bdc5600b3ULL, 0x62a24be3120a6919ULL},
    {0x3eca803e70304894ULL, 0x0d80de767e4a920aULL}, {0x1b5a063fb4c7f9f1ULL, 0x318dbc24af66dee9ULL},
    {0xa0f10149a0e538d6ULL, 0x69d008c20f87419fULL}, {0xfb8d9c70660b910bULL, 0xa45b0cc3476bff1bULL},
    {0x236827beae282a46ULL, 0xe43970221139c946ULL}, {0xc385e435136ecf7cULL, 0xd9d17368ff6c4a08ULL},
    {0xe3f6828b6017086dULL, 0x21b4d1900554b3b0ULL}, {0x851fff285561dca0ULL, 0x4d1277d73cdf416fULL},
    {0x61152a63595a96d9ULL, 0xd1a3a91ef3a7ba45ULL}, {0x44473e03be306c88ULL, 0x30097761f872472aULL},
    {0x03ead5f21d344056ULL, 0xfb6420393cfb05c3ULL}, {0x6abbfde37ee03b5bULL, 0x83febf188d2cc113ULL},
    {0x0943e7ed63b3c080ULL, 0x1ef207e9444ef7f8ULL}, {0xd72ce05171ef8a1aULL, 0xc6bd6bd869203894ULL},
    {0x4182832b52d63735ULL, 0x337097e123eea414ULL}, {0xd6cdae892584a2cbULL, 0x58de0fa4eca17dcdULL},
    {0x5c8e90bc267c5ee4ULL, 0xe9ae044075d992d9ULL}, {0xbbd7f30ac310a6f3ULL, 0xb23b570d2666685fULL},
    {0x36a097aa49519d97ULL, 0x08204380a73c4065ULL}, {0x0dc78cb032c49217ULL, 0x112464083f83e03aULL},
    {0x441593e0da922dfeULL, 0x936ef46061469b32ULL}, {0x2ba3883d71cc2133ULL, 0x72f2bbb32bed1a3cULL},
    {0xf2b6d2adf8423600ULL, 0x7514e2f016a48722ULL}, {0x38fffe7f3680d63cULL, 0xd513325255a7a6d1ULL},
    {0xb7477bf0b9ce37c6ULL, 0x63b1c580a7fd02a4ULL}, {0x55bdb0e71e3edebdULL, 0xc7ab562bcf0568bcULL},
    {0x0782fa1b08b475e7ULL, 0xfb7138951c61b23bULL}, {0xc5dc19b876d37a80ULL, 0x15ffcff666cfd710ULL},
    {0x5e1141711d2d6706ULL, 0xb537f6dee8de6933ULL}, {0x782edf6da001234fULL, 0x0f48cbd5c66c48f3ULL},
    {0xd26285842ff04d44ULL, 0x8f38d71341eacca9ULL}, {0xc6ab830865a6bae6ULL, 0x6aa8e8dd4b98815cULL},
    {0x044b3a1929232892ULL, 0x061dca0e914fc217ULL}, {0x4b603d7932a8de4fULL, 0xfae64c464b8a8f45ULL},
    {0x4ec0b54cf1566affULL, 0x30d2c7269b206bf4ULL}, {0xed8b7a4b34954ff7ULL, 0x56432de31f4ee757ULL},
    {0x5d28b43694176c26ULL, 0x714cc8bc12d060aeULL}, {0x6a1ef3639e1d202eULL, 0x919bc1bd145ad928ULL},
    {0x159f4d9e0307b111ULL, 0x03e17914a5675a0cULL}, {0xcc0a840725a7e25bULL, 0x57c69454396e193aULL},
    {0xa2b27ee22f63c3f1ULL, 0x9ebde0ce1b3976b2ULL}, {0xd8f2f234899bcab3ULL, 0xb10b037297c3a168ULL},
    {0x584f28543864844fULL, 0xd7cee9fc2d46f20dULL}, {0xa94be46dd9aa41afULL, 0xa57e5b7723d3f9bdULL},
    {0x9a87bea227491d20ULL, 0xa468657e2b9c43e7ULL}, {0x27688c24958d1a5cULL, 0xe3b4a1c9429cf253ULL},
    {0x5d1d37790a1873adULL, 0xed9cd4bcc5fa1090ULL}, {0x1f03fd18b711eea9ULL, 0x566d89b1946d381aULL},
    {0xf0316f286cf527b6ULL, 0xf84c29538de1aa5aULL}, {0x297008bcb3e3401dULL, 0x61a8e407f82b0c69ULL},
    {0x043c6252411ee3beULL, 0xb4ca1b8077777168ULL}, {0xce38a9a54fad6599ULL, 0x6d6f4a90b9e8755eULL},
    {0x0270a9305fef70cfULL, 0x600193999d884f3aULL}, {0xe71be7c28e84d119ULL, 0xeb6ace59932736e6ULL},
    {0xb5b58c24b53aaa19ULL, 0xd2a6ab0773dd897fULL}, {0x44dd59bd301995cfULL, 0x3ccabd76493ada1aULL},
    {0xb4d4789eb6f2630bULL, 0xbf6973263ce8ef0eULL}, {0x12807833c463737cULL, 0x58e927ea3b3776b4ULL},
    {0xe88419922b87176fULL, 0xbcf32f41a7ddbf6fULL}, {0x105191e0ec8f7f60ULL, 0x5918dbfcca971e79ULL},
    {0xa5b88bf7399a9f07ULL, 0xfca3ddfd96461cc4ULL}, {0xd08c3f5747d84f50ULL, 0x4e708b27d1b6f8acULL},
    {0x2f72d12a40044b4bULL, 0x889689352fec53deULL}, {0xaa1f61fdc5c2e11eULL, 0xc2c56cd11277ab27ULL},
    {0x9489b36fe2246244ULL, 0x3355367033be74b8ULL},
};

TEST(CityHash, PublishedRowsUnseededAndSeeded) {
  const std::vector<uint8_t> data = cityTestData(300 * 300);
  for (size_t len = 0; len < std::size(kCityTestRows); ++len) {
    // The slice for length 8 is bytes 64 to 71, and the next one starts at 81, so slices never
    // overlap. Row 0 passes a valid pointer with length 0.
    const uint8_t* p = data.data() + len * len;
    EXPECT_EQ(kCityTestRows[len].unseeded, CityHash64(p, len)) << "length " << len;
    EXPECT_EQ(kCityTestRows[len].seeded, CityHash64WithSeed(p, len, kCityTestSeed))
        << "length " << len;
  }
}

TEST(CityHash, PublishedRowsOfSeveralBlocks) {
  // The longest row here reads bytes 88804 to 89101, so 300 * 300 = 90000 bytes are enough. A row
  // of length 300 would run past the end.
  const std::vector<uint8_t> data = cityTestData(300 * 300);
  const struct {
    size_t len;
    uint64_t want;
  } rows[] = {{100, 0x6369163565814de6ULL}, {200, 0x07fc98006e25cac9ULL},
              {298, 0x74c0b8a6821faafeULL}};
  for (const auto& row : rows) {
    EXPECT_EQ(row.want, CityHash64(data.data() + row.len * row.len, row.len)) << row.len;
  }
}

// The report payload hash: seed 17 over payloads up to 1348 bytes. No
// published row uses this seed or length; the values pin this build's
// results so that the persisted hashes of cached items stay the same across
// releases, and every byte of a long payload must count.
TEST(CityHash, ReportSeedIsStableAndCoversEveryByte) {
  const std::vector<uint8_t> data = cityTestData(1348);
  // With length 0 the result must not depend on the pointer, so null and a real address have to
  // agree.
  EXPECT_EQ(CityHash64WithSeed(nullptr, 0, 17), CityHash64WithSeed(data.data(), 0, 17));
  EXPECT_NE(CityHash64WithSeed(data.data(), 1348, 17), CityHash64WithSeed(data.data(), 1348, 18));
  EXPECT_NE(CityHash64WithSeed(data.data(), 1348, 17), CityHash64(data.data(), 1348));
  const uint64_t whole = CityHash64WithSeed(data.data(), data.size(), 17);
  // The offsets sit at the edges of 64-byte blocks: the first byte, the last of block 0, the first
  // of block 1, one in the middle and the very last. As 1348 is 21 * 64 + 4, offset 1347 lies in
  // the four bytes after the last full block.
  for (size_t at : {size_t{0}, size_t{63}, size_t{64}, size_t{700}, size_t{1347}}) {
    std::vector<uint8_t> changed = data;
    // Each round starts from a fresh copy, so exactly one bit differs from the input behind
    // `whole`.
    changed[at] ^= 0x01;
    EXPECT_NE(whole, CityHash64WithSeed(changed.data(), changed.size(), 17)) << at;
  }
  // The checks above only compare results with each other and would still pass if the hash changed
  // as a whole; these two pin the exact values.
  EXPECT_EQ(kCityReportSeedEmpty, CityHash64WithSeed(nullptr, 0, 17));
  EXPECT_EQ(kCityReportSeed1348, whole);
}

}  // namespace
}  // namespace zorva::base
