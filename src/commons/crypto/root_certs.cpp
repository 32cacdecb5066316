/*
 * Supplies the certificates that TLS and chain verification trust, and translates verification
 * error numbers. Roots come from built-in PEM constants, from a configured file and from tests;
 * the last two live in separate process-wide lists, each with its own mutex. Setters replace or
 * extend a list under its lock and getters return copies, so a caller never holds a lock while
 * using the roots. addPemToStore turns one such PEM text into an entry of an OpenSSL store.
 * toReportedVerifyError maps OpenSSL's numbers to the reported ones, and reportedVerifyErrorText
 * finds the words for a reported number.
 */
#include "commons/crypto/root_certs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <fstream>
#include <mutex>

#include "base/log/log.h"

namespace zorva::commons {
namespace {

// Go Daddy Class 2 Certification Authority (public root, valid to 2034-06-29).
constexpr const char kRootGoDaddyClass2[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIEADCCAuigAwIBAgIBADANBgkqhkiG9w0BAQUFADBjMQswCQYDVQQGEwJVUzEh\n"
    "MB8GA1UEChMYVGhlIEdvIERhZGR5IEdyb3VwLCBJbmMuMTEwLwYDVQQLEyhHbyBE\n"
    "YWRkeSBDbGFzcyAyIENlcnRpZmljYXRpb24gQXV0aG9yaXR5MB4XDTA0MDYyOTE3\n"
    "MDYyMFoXDTM0MDYyOTE3MDYyMFowYzELMAkGA1UEBhMCVVMxITAfBgNVBAoTGFRo\n"
    "ZSBHbyBEYWRkeSBHcm91cCwgSW5jLjExMC8GA1UECxMoR28gRGFkZHkgQ2xhc3Mg\n"
    "MiBDZXJ0aWZpY2F0aW9uIEF1dGhvcml0eTCCASAwDQYJKoZIhvcNAQEBBQADggEN\n"
    "ADCCAQgCggEBAN6d1+pXGEmhW+vXX0iG6r7d/+TvZxz0ZWizV3GgXne77ZtJ6XCA\n"
    "PVYYYwhv2vLM0D9/AlQiVBDYsoHUwHU9S3/Hd8M+eKsaA7Ugay9qK7HFiH7Eux6w\n"
    "wdhFJ2+qN1j3hybX2C32qRe3H3I2TqYXP2WYktsqbl2i/ojgC95/5Y0V4evLOtXi\n"
    "EqITLdiOr18SPaAIBQi2XKVlOARFmR6jYGB0xUGlcmIbYsUfb18aQr4CUWWoriMY\n"
    "avx4A6lNf4DD+qta/KFApMoZFv6yyO9ecw3ud72a9nmYvLEHZ6IVDd2gWMZEewo+\n"
    "YihfukEHU1jPEX44dMX4/7VpkI+EdOqXG68CAQOjgcAwgb0wHQYDVR0OBBYEFNLE\n"
    "sNKR1EwRcbNhyz2h/t2oatTjMIGNBgNVHSMEgYUwgYKAFNLEsNKR1EwRcbNhyz2h\n"
    "/t2oatTjoWekZTBjMQswCQYDVQQGEwJVUzEhMB8GA1UEChMYVGhlIEdvIERhZGR5\n"
    "IEdyb3VwLCBJbmMuMTEwLwYDVQQLEyhHbyBEYWRkeSBDbGFzcyAyIENlcnRpZmlj\n"
    "YXRpb24gQXV0aG9yaXR5ggEAMAwGA1UdEwQFMAMBAf8wDQYJKoZIhvcNAQEFBQAD\n"
    "ggEBADJL87LKPpH8EsahB4yOd6AzBhRckB4Y9wimPQoZ+YeAEW5p5JYXMP80kWNy\n"
    "OO7MHAGjHZQopDH2esRU1/blMVgDoszOYtuURXO1v0XJJLXVggKtI3lpjbi2Tc7P\n"
    "TMozI+gciKqdi0FuFskg5YmezTvacPd+mSYgFFQlq25zheabIZ0KbIIOqPjCDPoQ\n"
    "HmyW74cNxA9hi63ugyuV+I6ShHI56yDqg+2DzZduCLzrTia2cyvk0/ZM/iZx4mER\n"
    "dEr/VxqHD3VILs9RaRegAhJhldXRQLIQTO7ErBBDpqWeCtWVYpoNz4iCxTIM5Cuf\n"
    "ReYNnyicsbkqWletNw+vHX/bvZ8=\n"
    "-----END CERTIFICATE-----\n";

// DigiCert Global Root CA (public root, valid to 2031-11-10).
constexpr const char kRootDigiCertGlobal[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIDrzCCApegAwIBAgIQCDvgVpBCRrGhdWrJWZHHSjANBgkqhkiG9w0BAQUFADBh\n"
    "MQswCQYDVQQGEwJVUzEVMBMGA1UEChMMRGlnaUNlcnQgSW5jMRkwFwYDVQQLExB3\n"
    "d3cuZGlnaWNlcnQuY29tMSAwHgYDVQQDExdEaWdpQ2VydCBHbG9iYWwgUm9vdCBD\n"
    "QTAeFw0wNjExMTAwMDAwMDBaFw0zMTExMTAwMDAwMDBaMGExCzAJBgNVBAYTAlVT\n"
    "MRUwEwYDVQQKEwxEaWdpQ2VydCBJbmMxGTAXBgNVBAsTEHd3dy5kaWdpY2VydC5j\n"
    "b20xIDAeBgNVBAMTF0RpZ2lDZXJ0IEdsb2JhbCBSb290IENBMIIBIjANBgkqhkiG\n"
    "9w0BAQEFAAOCAQ8AMIIBCgKCAQEA4jvhEXLeqKTTo1eqUKKPC3eQyaKl7hLOllsB\n"
    "CSDMAZOnTjC3U/dDxGkAV53ijSLdhwZAAIEJzs4bg7/fzTtxRuLWZscFs3YnFo97\n"
    "nh6Vfe63SKMI2tavegw5BmV/Sl0fvBf4q77uKNd0f3p4mVmFaG5cIzJLv07A6Fpt\n"
    "43C/dxC//AH2hdmoRBBYMql1GNXRor5H4idq9Joz+EkIYIvUX7Q6hL+hqkpMfT7P\n"
    "T19sdl6gSzeRntwi5m3OFBqOasv+zbMUZBfHWymeMr/y7vrTC0LUq7dBMtoM1O/4\n"
    "gdW7jVg/tRvoSSiicNoxBN33shbyTApOB6jtSj1etX+jkMOvJwIDAQABo2MwYTAO\n"
    "BgNVHQ8BAf8EBAMCAYYwDwYDVR0TAQH/BAUwAwEB/zAdBgNVHQ4EFgQUA95QNVbR\n"
    "TLtm8KPiGxvDl7I90VUwHwYDVR0jBBgwFoAUA95QNVbRTLtm8KPiGxvDl7I90VUw\n"
    "DQYJKoZIhvcNAQEFBQADggEBAMucN6pIExIK+t1EnE9SsPTfrgT1eXkIoyQY/Esr\n"
    "hMAtudXH/vTBH1jLuG2cenTnmCmrEbXjcKChzUyImZOMkXDiqw8cvpOp/2PV5Adg\n"
    "06O/nVsJ8dWO41P0jmP6P6fbtGbfYmbW0W5BjfIttep3Sp+dWOIrWcBAI+0tKIJF\n"
    "PnlUkiaY4IBIqDfv8NZ5YBberOgOzW6sRBc4L0na4UU+Krk2U886UAb3LujEV0ls\n"
    "YSEY1QSteDwsOoBrp+uvFRTp2InBuThs4pFsiv9kuXclVzDAGySj4dzp30d8tbQk\n"
    "CAUw7C29C79Fv1C5qfPrmAESrciIxpg0X40KPMbp1ZWVbd4=\n"
    "-----END CERTIFICATE-----\n";

// Roots added by addTrustedRootForTest, guarded by testRootsMutex().
std::mutex& testRootsMutex() {
  // A function-local static is built on first use, in a thread-safe way, so the list can be used
  // even while other static objects are still being initialised.
  static std::mutex mu;
  return mu;
}
std::vector<std::string>& testRoots() {
  static std::vector<std::string> roots;
  return roots;
}

// Roots of the "rtc.trusted_root_certificates" parameter, guarded by
// configuredRootsMutex().
std::mutex& configuredRootsMutex() {
  static std::mutex mu;
  return mu;
}
// Kept apart from testRoots, so clearing the test roots leaves the configured ones in place, and
// the other way round.
std::vector<std::string>& configuredRoots() {
  static std::vector<std::string> roots;
  return roots;
}

// 1,048,576 bytes. The limit also keeps the text length within the int that rootPemsOf passes to
// OpenSSL.
constexpr size_t kMaxRootFileBytes = 1 << 20;

// Every certificate of a PEM text, each written back as its own PEM text.
std::vector<std::string> rootPemsOf(const std::string& text) {
  // Splitting matters because addPemToStore reads only the first certificate of a text: a file
  // with three roots must become three entries. Writing each one back also drops any text between
  // the certificates. Reading stops at the first certificate that cannot be parsed; those before
  // it are kept.
  std::vector<std::string> out;
  // The BIO reads directly from text without copying it, so text must outlive the BIO.
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (in == nullptr) return out;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    BIO* pem = BIO_new(BIO_s_mem());
    if (pem != nullptr && PEM_write_bio_X509(pem, cert) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(pem, &data);
      // data points into the BIO's own memory, so the bytes are copied out before BIO_free.
      if (n > 0 && data != nullptr) out.emplace_back(data, static_cast<size_t>(n));
    }
    BIO_free(pem);
    X509_free(cert);
  }
  BIO_free(in);
  // The queue belongs to the thread, and an entry left in it could be taken for the failure of a
  // later OpenSSL call.
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

}  // namespace

// Reads and parses the file before taking the lock, so other threads wait only for the list to be
// swapped and see either the old list or the new one.
int setTrustedRootCertificatesFile(const std::string& path) {
  std::vector<std::string> roots;
  // An empty path skips the file, leaves roots empty and so clears the list below with result 0.
  if (!path.empty()) {
    std::ifstream file(path, std::ios::binary);
    const bool opened = file.is_open();
    // One byte more than allowed tells a file that is too large.
    std::string text(kMaxRootFileBytes + 1, '\0');
    if (opened) file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the fail and end flags but not bad, so bad() is the test
    // for a real read error. A 3,000-byte file gives gcount 3,000 and the text shrinks to that; a
    // file that did not open gives an empty text.
    text.resize(opened && !file.bad() ? static_cast<size_t>(file.gcount()) : 0);
    // A file of exactly 1,048,576 bytes passes. A larger one fills the extra byte, is not parsed,
    // and ends in the error branch because roots stays empty.
    if (text.size() <= kMaxRootFileBytes) roots = rootPemsOf(text);
    if (roots.empty()) {
      base::log(base::kLogError,
                "[tls] trusted root certificates \"%s\" cannot be read or hold no certificate; "
                "no extra root is trusted",
                path.c_str());
      std::lock_guard<std::mutex> lock(configuredRootsMutex());
      configuredRoots().clear();
      return -2;
    }
  }
  // The count is logged before the move below empties roots.
  base::log(base::kLogInfo, "[tls] trusting %zu extra root certificate(s)", roots.size());
  std::lock_guard<std::mutex> lock(configuredRootsMutex());
  configuredRoots() = std::move(roots);
  return 0;
}

std::vector<std::string> configuredTrustedRoots() {
  std::lock_guard<std::mutex> lock(configuredRootsMutex());
  // The copy is made while the lock is held, so a later replacement does not affect the caller's
  // list.
  return configuredRoots();
}

const std::string& builtInRootPem(int index) {
  static const std::string kRoots[] = {
      std::string(),
      std::string(kRootGoDaddyClass2),
      std::string(),  // on-premises deployments bring their root as an extra root
      std::string(kRootDigiCertGlobal),
  };
  // Slot 0 is the empty text for every index outside 1 to 3. The array is static, so the returned
  // reference stays valid after the call.
  if (index < 1 || index > 3) return kRoots[0];
  return kRoots[index];
}

void addTrustedRootForTest(std::string_view pem) {
  std::lock_guard<std::mutex> lock(testRootsMutex());
  // Stores a copy, so the caller's buffer need not outlive the call. The text is not parsed here.
  testRoots().emplace_back(pem);
}

void clearTrustedRootsForTest() {
  std::lock_guard<std::mutex> lock(testRootsMutex());
  testRoots().clear();
}

std::vector<std::string> trustedRootsForTest() {
  std::lock_guard<std::mutex> lock(testRootsMutex());
  return testRoots();
}

bool addPemToStore(x509_store_st* store, std::string_view pem) {
  // The upper limit exists because BIO_new_mem_buf takes the length as int, where a negative value
  // would mean a NUL-terminated string.
  if (store == nullptr || pem.empty() || pem.size() > static_cast<size_t>(INT_MAX)) return false;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return false;
  // The store takes its own reference to the certificate, so ours is released below whether or not
  // the add succeeded. A certificate already in the store also counts as success.
  const bool ok = X509_STORE_add_cert(store, cert) == 1;
  X509_free(cert);
  return ok;
}

// The named cases must come before the range test, since OpenSSL has moved these errors to other
// numbers.
long toReportedVerifyError(long e) {
  switch (e) {
    case X509_V_ERR_INVALID_CA:
      return 24;
    case X509_V_ERR_INVALID_CALL:
      return 65;
    case X509_V_ERR_STORE_LOOKUP:
      return 66;
    // OpenSSL-only numbers, some of which collide with the classic ones.
    case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
      // OpenSSL's number for this error is 24, which the range test below would pass on as the
      // reported invalid CA.
      return X509_V_ERR_UNSPECIFIED;
    default:
      break;
  }
  // These ranges have the same meaning in both numberings, and 0, success, passes unchanged.
  // Numbers such as 55 to 61, negative ones and those above 64 become 1.
  if ((e >= 0 && e <= 54) || (e >= 62 && e <= 64)) return e;
  return X509_V_ERR_UNSPECIFIED;
}

// Undoes the mapping of 65 and 66 before asking OpenSSL, which uses those two numbers for
// unrelated errors and would return the wrong words.
const char* reportedVerifyErrorText(long e) {
  // The two classic numbers whose OpenSSL counterparts differ; every other
  // reported number is OpenSSL's own.
  if (e == 65) e = X509_V_ERR_INVALID_CALL;
  if (e == 66) e = X509_V_ERR_STORE_LOOKUP;
  const char* text = X509_verify_cert_error_string(e);
  return text != nullptr ? text : "unknown certificate verification error";
}

}  // namespace zorva::commons
