/*
 * Builds X.509 certificates with OpenSSL and hands them around as PEM text, so no OpenSSL object
 * outlives the call that made it, except the server context given to the caller. makeTestCert
 * turns a spec into a signed certificate and its key, reading the issuer back from PEM when there
 * is one. testPki calls it in issuer-before-subject order to fill one shared set, from which
 * trustTestRoot takes its root. Failed checks end in die, which aborts the process.
 */
#include "fakes/test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commons/crypto/root_certs.h"

namespace zorva::testing {
namespace {

// Prints OpenSSL's queued errors, which hold the actual cause, before aborting. Being noreturn, it
// lets callers use a checked result without another branch.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text must be copied out before the BIO is
  // freed.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

X509* readCert(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, which is fine because it
  // is freed before this returns. The caller owns the certificate returned.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) die("reading a certificate");
  return cert;
}

EVP_PKEY* readKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) die("reading a key");
  return key;
}

// Takes the value in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext
// stores a copy, so the local extension is freed here.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("adding an extension");
  X509_EXTENSION_free(ext);
}

void addAltNames(X509* cert, const TestCertSpec& spec) {
  if (spec.dnsNames.empty() && spec.ipAddresses.empty()) return;
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const auto& dns : spec.dnsNames) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Set byte-wise so that a name may hold a NUL byte.
    ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size()));
    // The set0 call hands the text over to the name, and the push hands the name to the list, so
    // the single GENERAL_NAMES_free below releases everything.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    sk_GENERAL_NAME_push(names, name);
  }
  for (const auto& ip : spec.ipAddresses) {
    ASN1_OCTET_STRING* address = a2i_IPADDRESS(ip.c_str());
    if (address == nullptr) die("parsing an IP address");
    GENERAL_NAME* name = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    sk_GENERAL_NAME_push(names, name);
  }
  // Encodes the list into the certificate and leaves ownership of it here.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) != 1) {
    die("adding subject alternative names");
  }
  GENERAL_NAMES_free(names);
}

}  // namespace

PemCert makeTestCert(const TestCertSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) die("generating a key");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial);
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), spec.notBefore.c_str()) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), spec.notAfter.c_str()) != 1) {
    die("setting the validity");
  }
  // A pointer into the certificate, not a copy: the entries added below change the certificate
  // directly, and it must not be freed.
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Zp Test"), -1, -1, 0);
  if (!spec.commonName.empty()) {
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                               -1, 0);
  }
  // Must come before the extensions, because the "hash" subject key identifier is computed from
  // this public key.
  X509_set_pubkey(cert, key);

  X509* issuerCert = spec.issuer ? readCert(spec.issuer->cert) : nullptr;
  // Without an issuer the certificate's own key signs it, and its own subject becomes the issuer
  // name. With one, the new key is only certified, and the issuer's key signs.
  EVP_PKEY* signingKey = spec.issuer ? readKey(spec.issuer->key) : key;
  X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : subject);

  X509V3_CTX ctx;
  // The authority key identifier is taken from the issuer given here. For a self-signed
  // certificate that is the certificate itself, so its subject key identifier has to be added
  // first, as below; "keyid:always" fails if there is none.
  X509V3_set_ctx(&ctx, issuerCert ? issuerCert : cert, cert, nullptr, nullptr, 0);
  addExtension(cert, &ctx, NID_basic_constraints, spec.isCa ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.isCa) {
    addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (spec.issuer) {
    // A self-signed leaf keeps no key usage, so that it counts as self-signed.
    addExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, &ctx, NID_ext_key_usage, "serverAuth");
  }
  addExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  addAltNames(cert, spec);

  // Signing comes last because the signature covers every field and extension; a change after it
  // would make the certificate fail verification. The call returns the signature's length, and 0
  // on failure.
  if (X509_sign(cert, signingKey, EVP_sha256()) <= 0) die("signing");

  PemCert out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.cert = bioText(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  // Writes the new certificate's own key, never the issuer's. With no cipher given, the PEM is
  // unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key = bioText(bio);
  BIO_free(bio);

  // For a self-signed certificate both names point to the same key, which must be freed only once.
  // X509_free accepts the null issuer of that case.
  if (signingKey != key) EVP_PKEY_free(signingKey);
  X509_free(issuerCert);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

const TestPki& testPki() {
  // The keys are generated anew in each process, so the PEM text differs between runs and must not
  // be compared with stored values.
  static const TestPki pki = [] {
    TestPki p;
    // Each issuer must be filled in before the certificates that point to it, since makeTestCert
    // reads its PEM during the call. Serial numbers stay distinct within the set; keep that when
    // adding one.
    p.ca = makeTestCert({.commonName = "Zp Test Root CA", .isCa = true, .serial = 1});
    p.leaf = makeTestCert(
        {.commonName = "server.test", .dnsNames = {"server.test"}, .issuer = &p.ca, .serial = 2});
    p.expiredLeaf = makeTestCert({.commonName = "server.test",
                                  .dnsNames = {"server.test"},
                                  .notBefore = "20000101000000Z",
                                  .notAfter = "20010101000000Z",
                                  .issuer = &p.ca,
                                  .serial = 3});
    p.notYetValid = makeTestCert({.commonName = "server.test",
                                  .dnsNames = {"server.test"},
                                  .notBefore = "20980101000000Z",
                                  .notAfter = "20991231235959Z",
                                  .issuer = &p.ca,
                                  .serial = 4});
    p.wrongHostLeaf = makeTestCert(
        {.commonName = "other.test", .dnsNames = {"other.test"}, .issuer = &p.ca, .serial = 5});
    p.intermediate = makeTestCert(
        {.commonName = "Zp Test Intermediate CA", .isCa = true, .issuer = &p.ca, .serial = 6});
    p.chainedLeaf = makeTestCert({.commonName = "server.test",
                                  .dnsNames = {"server.test"},
                                  .issuer = &p.intermediate,
                                  .serial = 7});
    p.otherCa = makeTestCert({.commonName = "Zp Untrusted Root CA", .isCa = true, .serial = 8});
    p.unknownCaLeaf = makeTestCert({.commonName = "server.test",
                                    .dnsNames = {"server.test"},
                                    .issuer = &p.otherCa,
                                    .serial = 9});
    // With no issuer and isCa left false, this one gets neither key usage nor extended key usage.
    p.selfSignedLeaf =
        makeTestCert({.commonName = "server.test", .dnsNames = {"server.test"}, .serial = 10});
    p.localhostLeaf = makeTestCert({.commonName = "localhost",
                                    .dnsNames = {"localhost"},
                                    .ipAddresses = {"127.0.0.1"},
                                    .issuer = &p.ca,
                                    .serial = 11});
    return p;
  }();
  return pki;
}

void trustTestRoot() {
  const std::string& root = testPki().ca.cert;
  const auto roots = commons::trustedRootsForTest();
  // Compares the exact PEM text, so a repeated call adds nothing, while a call after the roots
  // were cleared adds the root again.
  if (std::find(roots.begin(), roots.end(), root) == roots.end()) {
    commons::addTrustedRootForTest(root);
  }
}

ssl_ctx_st* makeTestServerContext(const PemCert& leaf, const std::vector<std::string>& chain) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) die("creating a server context");
  X509* cert = readCert(leaf.cert);
  EVP_PKEY* key = readKey(leaf.key);
  // Loading the key also checks it against the certificate, so a PemCert whose halves do not match
  // aborts here. The context takes its own references, which is why both are freed afterwards.
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    die("loading the server certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  for (const auto& pem : chain) {
    X509* extra = readCert(pem);
    // The add1 form takes a reference of its own, so this one is still released. The certificates
    // are sent in the order of `chain`.
    if (SSL_CTX_add1_chain_cert(ctx, extra) != 1) die("adding a chain certificate");
    X509_free(extra);
  }
  return ctx;
}

}  // namespace zorva::testing
