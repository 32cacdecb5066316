#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "nyt/crypto/cert_holder.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

std::string CertTestCert(int i, size_t size = 300) {
  std::string cert = "cert-" + std::to_string(i) + "-";
  while (cert.size() < size) cert += static_cast<char>('a' + (cert.size() * 7 + i) % 26);
  return cert;
}

class NytCryptoCertHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    holder().ResetForTest();
    holder().SetPersistCallback([this](const std::string& bytes) { persisted.push_back(bytes); });
  }
  void TearDown() override { holder().ResetForTest(); }
  static CertHolder& holder() { return CertHolder::GetInstance(); }
  std::vector<std::string> persisted;
};

TEST_F(NytCryptoCertHolder, SeventeenthEvictsTheOldest) {
  std::vector<std::string> certs;
  for (int i = 0; i < 16; ++i) certs.push_back(CertTestCert(i));
  holder().CacheAndPersist(certs);
  ASSERT_EQ(1u, persisted.size());
  // A known certificate becomes the newest without eviction or persisting.
  holder().CacheAndPersist({certs[0]});
  EXPECT_EQ(1u, persisted.size());
  auto cached = holder().GetCachedCerts();
  ASSERT_EQ(16u, cached.size());
  EXPECT_EQ(certs[0], cached.back());
  EXPECT_EQ(certs[1], cached.front());
  holder().CacheAndPersist({CertTestCert(16)});
  cached = holder().GetCachedCerts();
  ASSERT_EQ(16u, cached.size());
  EXPECT_EQ(certs[2], cached.front());  // certs[1] was the oldest
  EXPECT_EQ(CertTestCert(16), cached.back());
  const std::string hashes = holder().GetCachedCertHashes();
  ASSERT_EQ(16u * 8, hashes.size());
  uint64_t last = 0;
  for (int i = 0; i < 8; ++i) last |= static_cast<uint64_t>(static_cast<uint8_t>(hashes[15 * 8 + i])) << (8 * i);
  EXPECT_EQ(CertHash(CertTestCert(16)), last);
  EXPECT_EQ(0xcbf29ce484222325ULL, CertHash(""));
}

TEST_F(NytCryptoCertHolder, PersistedFormLoadsOnlyWhenExact) {
  holder().CacheAndPersist({CertTestCert(1), CertTestCert(2)});
  ASSERT_EQ(1u, persisted.size());
  const std::string saved = persisted.back();
  EXPECT_EQ(2u * (2 + 300), saved.size());
  const std::vector<std::string> other = {CertTestCert(7)};
  holder().CacheAndPersist(other);
  const auto before = holder().GetCachedCerts();
  std::string runs_past = saved;
  runs_past.pop_back();
  for (const std::string& bad : {std::string("\x05"), runs_past, saved + "\x01"}) {
    holder().LoadPersisted(bad);
    EXPECT_EQ(before, holder().GetCachedCerts()) << bad.size();
  }
  const size_t persisted_count = persisted.size();
  holder().LoadPersisted(saved);
  EXPECT_EQ((std::vector<std::string>{CertTestCert(1), CertTestCert(2)}), holder().GetCachedCerts());
  EXPECT_EQ(persisted_count, persisted.size());  // loading persists nothing
  holder().LoadPersisted("");
  EXPECT_TRUE(holder().GetCachedCerts().empty());
}

TEST_F(NytCryptoCertHolder, OversizedCertificateCachedButNotPersisted) {
  testing::NytLogCapture log;
  const std::string big(70000, 'B');
  holder().CacheAndPersist({CertTestCert(1), big, std::string()});
  EXPECT_TRUE(log.Contains(
      2, "[NYT]Caching a cert with invalid size (0 or too large), such cert will be ignored in persistence"));
  EXPECT_EQ(3u, holder().GetCachedCerts().size());
  ASSERT_EQ(1u, persisted.size());
  std::vector<std::string> parsed;
  ASSERT_TRUE(ParseCachedCerts(persisted.back(), &parsed));
  EXPECT_EQ(std::vector<std::string>{CertTestCert(1)}, parsed);
}

std::string CertTestHashes(const std::vector<std::string>& certs) {
  std::string out;
  for (const auto& c : certs) {
    const uint64_t h = CertHash(c);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(h >> (8 * i)));
  }
  return out;
}

TEST(NytCrypto, CertChainCompressionRoundTrips) {
  const std::vector<std::string> chain = {CertTestCert(1, 900), CertTestCert(2, 700), CertTestCert(3, 500)};
  // All cached: 9 bytes per certificate and the end byte, no zlib part.
  const std::string all_cached = CompressCertChain(chain, "", CertTestHashes(chain), nullptr);
  EXPECT_EQ(9u * 3 + 1, all_cached.size());
  std::vector<std::string> out;
  ASSERT_TRUE(DecompressCertChain(all_cached, chain, nullptr, &out));
  EXPECT_EQ(chain, out);
  // A 12-byte hash string counts for nothing: every certificate is deflated.
  const std::string twelve = CertTestHashes({chain[0]}) + "1234";
  const std::string none_cached = CompressCertChain(chain, "", twelve, nullptr);
  ASSERT_GT(none_cached.size(), 4u);
  EXPECT_EQ(std::string("\x01\x01\x01\x00", 4), none_cached.substr(0, 4));
  ASSERT_TRUE(DecompressCertChain(none_cached, {}, nullptr, &out));
  EXPECT_EQ(chain, out);
  // One cached in the middle: the others are deflated against it.
  const std::string mixed = CompressCertChain(chain, "", CertTestHashes({chain[1]}), nullptr);
  ASSERT_TRUE(DecompressCertChain(mixed, {CertTestCert(9), chain[1]}, nullptr, &out));
  EXPECT_EQ(chain, out);
  // Every strict prefix is refused.
  for (size_t n = 0; n < mixed.size(); ++n) {
    EXPECT_FALSE(DecompressCertChain(mixed.substr(0, n), {chain[1]}, nullptr, &out)) << n;
    EXPECT_TRUE(out.empty());
  }
  EXPECT_FALSE(DecompressCertChain(mixed, {}, nullptr, &out));  // the cached one is unknown
  EXPECT_FALSE(DecompressCertChain(mixed + "x", {chain[1]}, nullptr, &out));
}

TEST(NytCrypto, CertChainDecompressionRefusals) {
  std::vector<std::string> out;
  // 131073 declared bytes: refused before inflating.
  std::string oversized("\x01\x00", 2);
  const uint32_t declared = 131073;
  for (int i = 0; i < 4; ++i) oversized.push_back(static_cast<char>(declared >> (8 * i)));
  oversized += "zlib would follow";
  EXPECT_FALSE(DecompressCertChain(oversized, {}, nullptr, &out));
  EXPECT_FALSE(DecompressCertChain(std::string("\x03", 1) + std::string(12, '\0') + std::string(1, '\0'), {},
                                   nullptr, &out));
  EXPECT_FALSE(DecompressCertChain(std::string("\x04\x00", 2), {}, nullptr, &out));
  EXPECT_FALSE(DecompressCertChain(std::string("\x01\x00", 2), {}, nullptr, &out));  // placeholder, no zlib
  // A declared length that the stream does not fill exactly.
  const std::string chain1 = CompressCertChain({CertTestCert(4)}, "", "", nullptr);
  std::string longer = chain1;
  longer[2] = static_cast<char>(static_cast<uint8_t>(longer[2]) + 1);
  EXPECT_FALSE(DecompressCertChain(longer, {}, nullptr, &out));
  ASSERT_TRUE(DecompressCertChain(chain1, {}, nullptr, &out));
  EXPECT_EQ(std::vector<std::string>{CertTestCert(4)}, out);
}

TEST(NytCrypto, CompressedCertCacheMatchesWholeRequests) {
  CompressedCertCache cache(2);
  auto chain_a = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"});
  auto chain_b = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"});
  cache.Insert(chain_a, "common", "cached", "packed-a", {"p1"});
  ASSERT_NE(nullptr, cache.Get(chain_a, "common", "cached"));
  EXPECT_EQ("packed-a", cache.Get(chain_a, "common", "cached")->compressed);
  EXPECT_EQ(nullptr, cache.Get(chain_b, "common", "cached"));  // an equal chain, another object
  EXPECT_EQ(nullptr, cache.Get(chain_a, "common", "cachex"));
  cache.Insert(chain_b, "", "", "packed-b", {});
  cache.Get(chain_a, "common", "cached");  // a becomes the newest
  cache.Insert(chain_a, "", "", "packed-c", {});
  EXPECT_EQ(2u, cache.size());
  EXPECT_EQ(nullptr, cache.Get(chain_b, "", ""));
  EXPECT_NE(nullptr, cache.Get(chain_a, "common", "cached"));
}

}  // namespace
}  // namespace zorva::nyt
