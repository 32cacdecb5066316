// The trusted roots against which TLS peers and certificate chains are
// verified, and the mapping of verification error numbers.
#ifndef ZP_COMMONS_CRYPTO_ROOT_CERTS_H
#define ZP_COMMONS_CRYPTO_ROOT_CERTS_H

#include <string>
#include <string_view>
#include <vector>

struct x509_store_st;

namespace zorva::commons {

// Built-in root certificates in PEM text, built once per process and kept
// until exit: 1 the public Go Daddy Class 2 Certification Authority, 2 the root
// of on-premises deployments (none is shipped: empty text), 3 the public
// DigiCert Global Root CA. Any other index gives empty text. Thread-safe.
const std::string& builtInRootPem(int index);

// Adds one more trusted root (PEM text) for every engine and chain
// verification created afterwards in this process. Meant for tests, which
// trust a PKI they generate; production code never calls it. Guarded by a
// mutex; callable from any thread.
void addTrustedRootForTest(std::string_view pem);
// Forgets every root added by addTrustedRootForTest.
void clearTrustedRootsForTest();
// A copy of the roots added for tests.
std::vector<std::string> trustedRootsForTest();

// The local parameter naming a PEM file of roots that every TLS connection
// and chain verification of the library trusts beside the built-in roots.
// Local only: remote configuration never sets it. Its scope is the process:
// set through any client's or the service's parameters, the roots are
// trusted by every link made afterwards until an empty path clears them.
inline constexpr char kTrustedRootCertificatesKey[] = "rtc.trusted_root_certificates";

// Replaces the configured roots with the certificates of the PEM file at
// `path` (one or more; at most 1 MiB). An empty path clears them. Returns 0,
// or -2 when the file is missing, unreadable, too large or holds no
// certificate: then the failure is logged and the configured roots are
// cleared, so a broken setting trusts nothing. Guarded by a mutex; callable
// from any thread. Engines and verifications created afterwards see it.
int setTrustedRootCertificatesFile(const std::string& path);
// A copy of the configured roots, one PEM text per certificate.
std::vector<std::string> configuredTrustedRoots();

// Parses a PEM certificate and adds it to `store`. False (store unchanged)
// when the text holds no certificate.
bool addPemToStore(x509_store_st* store, std::string_view pem);

// The verification error numbers reported to callers follow the classic
// numbering of the X.509 verifier: 7 signature failure, 9 not yet valid,
// 10 expired, 18 self-signed leaf, 19 self-signed root in chain, 20 unknown
// issuer, 21 leaf signature unverifiable, 24 invalid CA, 27 untrusted,
// 28 rejected, 62 host name mismatch, 65 invalid call, 66 store lookup error.
// This maps OpenSSL's number onto it; OpenSSL errors without a counterpart
// there give 1 (unspecified).
long toReportedVerifyError(long opensslError);
// The verifier's own words for a number of that classic numbering (as
// toReportedVerifyError gives it), for logs. Never null; thread-safe.
const char* reportedVerifyErrorText(long reportedError);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CRYPTO_ROOT_CERTS_H
