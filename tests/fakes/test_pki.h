// A small PKI made at test time: a root CA, leaves for "server.test" (valid,
// expired, wrong host), a leaf for "localhost" (for servers outside the test
// process), an intermediate with its leaf, a second CA nobody trusts and a
// self-signed leaf. EC P-256 keys, SHA-256 signatures, fixed
// validity dates (no clock is read).
//
// The library trusts the root only after trustTestRoot() (through
// addTrustedRootForTest).
#ifndef ZP_TESTS_FAKES_TEST_PKI_H
#define ZP_TESTS_FAKES_TEST_PKI_H

#include <string>
#include <vector>

struct ssl_ctx_st;

namespace zorva::testing {

struct PemCert {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key (PKCS#8)
};

// What makeTestCert builds. Without DNS names and IP addresses the
// certificate has no subject alternative name extension.
struct TestCertSpec {
  std::string commonName = {};                // empty: no common name
  std::vector<std::string> dnsNames = {};     // subject alternative names (may hold NUL bytes)
  std::vector<std::string> ipAddresses = {};  // subject alternative names, textual
  bool isCa = false;
  std::string notBefore = "20000101000000Z";
  std::string notAfter = "20991231235959Z";
  const PemCert* issuer = nullptr;  // null: self-signed
  long serial = 1;
};

// A new key and certificate; aborts the test program on an OpenSSL failure.
PemCert makeTestCert(const TestCertSpec& spec);

struct TestPki {
  PemCert ca;              // "Zp Test Root CA", self-signed
  PemCert leaf;            // "server.test", issued by ca
  PemCert expiredLeaf;     // "server.test", issued by ca, expired in 2001
  PemCert notYetValid;     // "server.test", issued by ca, valid from 2098
  PemCert wrongHostLeaf;   // "other.test", issued by ca
  PemCert intermediate;    // CA issued by ca
  PemCert chainedLeaf;     // "server.test", issued by intermediate
  PemCert otherCa;         // a root nobody trusts
  PemCert unknownCaLeaf;   // "server.test", issued by otherCa
  PemCert selfSignedLeaf;  // "server.test", self-signed, not a CA
  PemCert localhostLeaf;   // "localhost" (common and DNS name) and IP 127.0.0.1, issued by ca
};

// Built once per process on first use. Thread-safe.
const TestPki& testPki();

// Adds testPki().ca to the library's trusted roots (idempotent per process
// until clearTrustedRootsForTest).
void trustTestRoot();

// A TLS server context presenting `leaf` (and `chain`, PEM certificates sent
// after it). The caller frees it with SSL_CTX_free. Aborts on failure.
ssl_ctx_st* makeTestServerContext(const PemCert& leaf, const std::vector<std::string>& chain = {});

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_TEST_PKI_H
