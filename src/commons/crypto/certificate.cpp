/*
 * Parses PEM certificates, matches host names, checks signatures and verifies chains, and offers
 * all of it again through plain handles. checkHost goes through validateHostname, which picks the
 * names to try, and matchName, which screens each one before matchHostname applies the wildcard
 * rules. Chain verification builds a new OpenSSL store on each call and looks at no host name, so
 * a caller that needs both must ask for both. Failed calls into OpenSSL leave entries in the
 * thread's error queue, which is why several methods clear it before returning.
 */
#include "commons/crypto/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <new>

#include "commons/crypto/root_certs.h"

namespace zorva::commons {
namespace {

// Independent of the locale; bytes outside A to Z, including those of UTF-8 sequences, must be
// equal as they stand.
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFolded(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  }
  return true;
}

int matchName(const char* name, size_t length, const char* host) {
  // Certificate names carry a length, but matchHostname reads C strings and would stop at the
  // first NUL, comparing just the part before it. An empty name passes here and ends as
  // kHostNoMatch.
  if (std::memchr(name, '\0', length) != nullptr) return kHostMalformedCertificate;
  const std::string text(name, length);
  return matchHostname(text.c_str(), host) ? kHostMatch : kHostNoMatch;
}

}  // namespace

int matchHostname(const char* pattern, const char* host) {
  if (pattern == nullptr || host == nullptr || *pattern == '\0' || *host == '\0') return 0;
  const size_t pl = std::strlen(pattern);
  const size_t hl = std::strlen(host);
  if (pl == hl && equalFolded(pattern, host, pl)) return 1;

  const char* star = std::strchr(pattern, '*');
  const char* dot = std::strchr(pattern, '.');
  // The '*' must come before the first '.', and a second '.' must follow, so "*.com" is no
  // wildcard while "*.b.com" is. Just the first '*' acts as one; a later '*' is compared as an
  // ordinary character.
  const bool wildcard = star != nullptr && dot != nullptr && std::strchr(dot + 1, '.') != nullptr &&
                        star <= dot && !(pl >= 4 && equalFolded(pattern, "xn--", 4));
  if (!wildcard) return 0;  // the plain comparison above already failed

  // For "f*o.b.com" against "foo.b.com": s = 1, d = 3, sl = 6, label = 9 - 6 = 3 and tail = 1, so
  // the '*' covers the single character at index 1.
  const size_t s = static_cast<size_t>(star - pattern);  // characters before '*'
  const size_t d = static_cast<size_t>(dot - pattern);   // length of the first label
  const char* suffix = dot;
  const size_t sl = pl - d;
  // The suffix is looked for as written: "*.B.c" does not match "a.b.c".
  if (std::strstr(host, suffix) == nullptr) return 0;
  // The length test comes first because hl - sl is unsigned and would wrap for a host shorter than
  // the suffix.
  if (hl < sl || !equalFolded(host + hl - sl, suffix, sl)) return 0;
  const size_t label = hl - sl;  // the host's part before the suffix
  if (label < d) return 0;       // the '*' stands for at least one character
  if (!equalFolded(pattern, host, s)) return 0;
  const size_t tail = d - s - 1;  // pattern characters between '*' and the first '.'
  // label >= d was checked above, so label - tail is at least s + 1: the subtraction cannot wrap,
  // and the parts before and after the '*' cannot overlap.
  if (!equalFolded(star + 1, host + label - tail, tail)) return 0;
  // The '*' covers part of one label only, never a '.'.
  for (size_t i = s; i < label - tail; ++i) {
    if (host[i] == '.') return 0;
  }
  return 1;
}

int validateHostname(const char* host, const x509_st* cert) {
  if (host == nullptr || cert == nullptr) return kHostError;
  // Once the extension is present the common name is out of play, even if the extension lists no
  // DNS name at all; the result is then kHostNoMatch.
  if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0) {
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // The extension was found above, so null means that it could not be decoded or occurs more
    // than once.
    if (names == nullptr) return kHostMalformedCertificate;
    int result = kHostNoMatch;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_DNS) continue;
      const int len = ASN1_STRING_length(name->d.dNSName);
      const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
      if (len < 0 || data == nullptr) continue;
      const int r = matchName(data, static_cast<size_t>(len), host);
      // The first decisive name ends the search, so a name with a NUL byte that stands before a
      // matching one gives kHostMalformedCertificate.
      if (r != kHostNoMatch) {
        result = r;
        break;
      }
    }
    GENERAL_NAMES_free(names);
    return result;
  }
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return kHostError;
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return kHostError;
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  // The common name may be stored in another string type, so it is converted to UTF-8 first. The
  // returned length counts embedded NULs, which matchName needs.
  const int len = ASN1_STRING_to_UTF8(&utf8, cn);
  if (len < 0 || utf8 == nullptr) {
    ERR_clear_error();
    return kHostError;
  }
  const int result = matchName(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len), host);
  OPENSSL_free(utf8);
  return result;
}

// ---- Certificate ----

std::shared_ptr<Certificate> Certificate::fromPem(std::string_view pem) {
  if (pem.empty() || pem.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  // The BIO reads the caller's bytes in place and takes an int length, hence the INT_MAX bound
  // above. The first certificate in the text is the one parsed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (cert == nullptr) return nullptr;
  try {
    return std::make_shared<Certificate>(cert);
  } catch (const std::bad_alloc&) {
    // The object was not built, so its destructor will not run and the X509 is still ours to free.
    X509_free(cert);
    return nullptr;
  }
}

Certificate::~Certificate() { X509_free(cert_); }

std::string Certificate::subjectName() const {
  const X509_NAME* subject = X509_get_subject_name(cert_);
  if (subject == nullptr) return {};
  char* text = X509_NAME_oneline(subject, nullptr, 0);
  if (text == nullptr) return {};
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

bool Certificate::checkHost(const char* name) const {
  return validateHostname(name, cert_) == kHostMatch;
}

bool Certificate::verifySignature(const uint8_t* data, size_t dataLen, const uint8_t* signature,
                                  size_t signatureLen) const {
  if (data == nullptr || dataLen == 0 || signature == nullptr || signatureLen == 0) return false;
  // Borrowed from the certificate, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert_);
  if (key == nullptr) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // The key's type decides the scheme: an RSA key uses PKCS #1 v1.5 padding, OpenSSL's default,
  // and an EC key expects a DER-encoded ECDSA signature. Errors may be negative, so success is
  // tested as exactly 1.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature, signatureLen, data, dataLen) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

std::vector<uint8_t> Certificate::der() const {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert_, &buf);
  if (n <= 0 || buf == nullptr) return {};
  std::vector<uint8_t> out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// ---- CertificateChain ----

bool CertificateChain::verify() {
  // Set before any early exit, so an empty chain or a failed allocation leaves a non-zero error
  // behind. cert_chain_verify relies on this, as 0 is its success value.
  lastError_ = X509_V_ERR_UNSPECIFIED;
  if (certs_.empty() || !certs_.front()) return false;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  bool ok = false;
  if (store != nullptr && ctx != nullptr && intermediates != nullptr) {
    // The chain's own certificates only ever help to build the path; a
    // self-signed one among them is never an anchor.
    for (size_t i = 1; i < certs_.size(); ++i) {
      X509* cert = certs_[i] ? certs_[i]->native() : nullptr;
      if (cert == nullptr || (X509_get_extension_flags(cert) & EXFLAG_SS) != 0) continue;
      // The push adds no reference; the stack borrows certificates that certs_ keeps alive, so
      // sk_X509_free must not be replaced by a call that frees the elements too.
      sk_X509_push(intermediates, cert);
    }
    // Anchors come from three sources: built-in, configured and test roots. They are read anew on
    // each call, so a change to a list counts from the next verify.
    for (int i : {2, 3, 1}) addPemToStore(store, builtInRootPem(i));
    for (const auto& pem : configuredTrustedRoots()) addPemToStore(store, pem);
    for (const auto& pem : trustedRootsForTest()) addPemToStore(store, pem);
    if (X509_STORE_CTX_init(ctx, store, certs_.front()->native(), intermediates) == 1) {
      // OpenSSL skips the signature of a self-signed root by default; this flag has it checked as
      // well. It must follow the init, which resets the context.
      X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_CHECK_SS_SIGNATURE);
      ok = X509_verify_cert(ctx) == 1;
      const long err = toReportedVerifyError(X509_STORE_CTX_get_error(ctx));
      // If verification failed but the reported number is 0, the unspecified error takes its
      // place, so 0 means success alone.
      lastError_ = ok ? 0 : static_cast<int>(err != 0 ? err : X509_V_ERR_UNSPECIFIED);
    }
  }
  sk_X509_free(intermediates);  // the certificates stay with the chain
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

// ---- handle interface ----

struct CertHandle {
  std::shared_ptr<Certificate> cert;
};
struct CertChainHandle {
  std::shared_ptr<CertificateChain> chain;
  std::vector<uint8_t> bytes;
};

CertHandle* cert_from_pem(const char* pem) {
  if (pem == nullptr || *pem == '\0') return nullptr;
  auto cert = Certificate::fromPem(pem);
  if (!cert) return nullptr;
  auto* handle = new (std::nothrow) CertHandle;
  if (handle == nullptr) return nullptr;
  handle->cert = std::move(cert);
  return handle;
}

void cert_free(CertHandle* handle) { delete handle; }

int cert_check_host(const CertHandle* handle, const char* host, int count,
                    const char* const* furtherNames) {
  if (handle == nullptr || !handle->cert || host == nullptr || *host == '\0') return 0;
  if (handle->cert->checkHost(host)) return 1;
  if (furtherNames == nullptr) return 0;
  // A count of 0 or less skips the loop, and null entries are passed over. The caller must ensure
  // that the array holds `count` pointers.
  for (int i = 0; i < count; ++i) {
    if (furtherNames[i] != nullptr && handle->cert->checkHost(furtherNames[i])) return 1;
  }
  return 0;
}

int cert_verify_signature(const CertHandle* handle, const uint8_t* data, size_t dataLen,
                          const uint8_t* signature, size_t signatureLen) {
  if (handle == nullptr || !handle->cert) return 0;
  return handle->cert->verifySignature(data, dataLen, signature, signatureLen) ? 1 : 0;
}

CertChainHandle* cert_chain_create(const char* const* pems, int count, const uint8_t* bytes,
                                   size_t length) {
  if (pems == nullptr || count <= 0) return nullptr;
  try {
    std::vector<std::shared_ptr<Certificate>> certs;
    for (int i = 0; i < count; ++i) {
      if (pems[i] == nullptr) return nullptr;
      auto cert = Certificate::fromPem(pems[i]);
      if (!cert) return nullptr;
      certs.push_back(std::move(cert));
    }
    // Owned by a unique_ptr until release, so an allocation that throws while the chain or the
    // bytes are stored does not leak the handle.
    auto handle = std::make_unique<CertChainHandle>();
    handle->chain = std::make_shared<CertificateChain>(std::move(certs));
    if (bytes != nullptr && length != 0) handle->bytes.assign(bytes, bytes + length);
    return handle.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void cert_chain_free(CertChainHandle* handle) { delete handle; }

int cert_chain_verify(CertChainHandle* handle) {
  if (handle == nullptr || !handle->chain) return -1;
  return handle->chain->verify() ? 0 : handle->chain->lastError();
}

}  // namespace zorva::commons
