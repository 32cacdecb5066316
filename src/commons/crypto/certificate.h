// Parsed X.509 certificates and chains: host-name checks by the program's own
// wildcard rules, signature checks with a certificate's key, and chain
// verification against the trusted roots.
//
// Nothing here logs; objects are used by one thread at a time.
#ifndef ZP_COMMONS_CRYPTO_CERTIFICATE_H
#define ZP_COMMONS_CRYPTO_CERTIFICATE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;

namespace zorva::commons {

// Results of validateHostname.
inline constexpr int kHostMatch = 0;
inline constexpr int kHostNoMatch = 1;
inline constexpr int kHostMalformedCertificate = 3;  // a name holding a NUL byte
inline constexpr int kHostError = 4;                 // no host, no certificate, or no name at all

// 1 when `host` matches `pattern`, else 0. Letters a to z compare ignoring
// case. A '*' in the first label of a pattern with at least two dots (and not
// starting with "xn--") stands for one or more characters of the host's first
// label; otherwise the two must be equal.
int matchHostname(const char* pattern, const char* host);

// Checks `host` against the DNS names of the certificate's subject
// alternative names, or, only when that extension is absent, against its
// first common name. Returns one of the kHost* results.
int validateHostname(const char* host, const x509_st* cert);

class Certificate {
 public:
  // Null for empty text or text holding no PEM certificate.
  static std::shared_ptr<Certificate> fromPem(std::string_view pem);
  // Takes ownership of `cert` (non-null).
  explicit Certificate(x509_st* cert) : cert_(cert) {}
  virtual ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The subject as "/C=../O=../CN=.."; empty when there is none.
  virtual std::string subjectName() const;
  // validateHostname(name) == kHostMatch.
  virtual bool checkHost(const char* name) const;
  // SHA-256 signature of `data` by the certificate's key. False for empty
  // input or a certificate without a usable key.
  virtual bool verifySignature(const uint8_t* data, size_t dataLen, const uint8_t* signature,
                               size_t signatureLen) const;
  // The DER encoding; empty when encoding fails.
  virtual std::vector<uint8_t> der() const;

  // Borrowed for the life of this object.
  x509_st* native() const { return cert_; }

 private:
  x509_st* cert_;
};

// A chain, leaf first.
class CertificateChain {
 public:
  explicit CertificateChain(std::vector<std::shared_ptr<Certificate>> certs)
      : certs_(std::move(certs)) {}
  virtual ~CertificateChain() = default;

  // Verifies the leaf against the trusted roots (built-in and added for
  // tests), with the chain's other certificates as intermediates. Self-signed
  // certificates of the chain are never trusted. Stores the error number
  // (toReportedVerifyError) for lastError.
  virtual bool verify();
  // The error number of the last verify, 0 at creation and after success.
  virtual int lastError() const { return lastError_; }
  const std::vector<std::shared_ptr<Certificate>>& certificates() const { return certs_; }

 private:
  std::vector<std::shared_ptr<Certificate>> certs_;
  int lastError_ = 0;
};

// The flat handle interface. Functions return 0, false or null on any failure
// and never log; free functions accept null.
struct CertHandle;
struct CertChainHandle;

CertHandle* cert_from_pem(const char* pem);
void cert_free(CertHandle* handle);
// 1 when the certificate matches `host` or any non-null further name (in
// order); 0 for a null handle or an empty host.
int cert_check_host(const CertHandle* handle, const char* host, int count,
                    const char* const* furtherNames);
// 1 when `signature` is a valid SHA-256 signature of `data` by the
// certificate's key; 0 for any null or empty argument.
int cert_verify_signature(const CertHandle* handle, const uint8_t* data, size_t dataLen,
                          const uint8_t* signature, size_t signatureLen);
// Parses every PEM text, leaf first. Null when count is 0 or any text fails.
// `bytes` is kept as a copy and not used.
CertChainHandle* cert_chain_create(const char* const* pems, int count, const uint8_t* bytes,
                                   size_t length);
void cert_chain_free(CertChainHandle* handle);
// -1 for a null handle; 0 when the chain verifies; otherwise the error number.
int cert_chain_verify(CertChainHandle* handle);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CRYPTO_CERTIFICATE_H
