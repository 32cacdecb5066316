/*
 * Runs a TLS session in memory: ciphertext from the peer goes into one OpenSSL memory buffer,
 * ciphertext for the peer comes out of another, and callbacks carry the results out, so no socket
 * is touched here. start() gives the first push; after that feed() drives the handshake or the
 * reading of plaintext, depending on done_, and flush() hands pending output to onSend_. The loops
 * test stopped_ again on each turn because a callback may stop the engine. The tls_engine_*
 * functions wrap this in a handle whose depth counter lets a callback free the handle it was
 * called with.
 */
#include "commons/crypto/tls_engine.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <new>

#include "commons/crypto/root_certs.h"

namespace zorva::commons {
namespace {

// Size of buffer_, which readPlaintext and flush share. Longer output leaves in pieces: 40000
// pending bytes become 16384, 16384 and 7232.
constexpr size_t kPiece = 16384;

// Protocol version of a version code; 0 for an unknown code.
int protocolVersion(int code) {
  switch (code) {
    case 0:
      return SSL3_VERSION;
    case 1:
      return TLS1_VERSION;
    case 2:
      return TLS1_1_VERSION;
    case 3:
      return TLS1_2_VERSION;
    case 4:
      return TLS1_3_VERSION;
    default:
      return 0;
  }
}

// Returning 1 overrides OpenSSL's verdict, so neither a chain error nor a host name mismatch ends
// the handshake.
int acceptEveryCertificate(int, X509_STORE_CTX*) { return 1; }

// Builds OpenSSL's colon-separated list form: {"A", "B"} gives "A:B".
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ':';
    out += n;
  }
  return out;
}

// Sets the cipher suites: TLS 1.3 names ("TLS_...") through the TLS 1.3 list,
// the others through the classic cipher list. A name the library does not
// know is dropped; a list it rejects as a whole leaves its defaults.
void applyCipherSuites(SSL* ssl, const std::vector<std::string>& names) {
  std::vector<std::string> tls13;
  std::vector<std::string> classic;
  for (const auto& n : names) {
    if (n.empty()) continue;
    (n.rfind("TLS_", 0) == 0 ? tls13 : classic).push_back(n);
  }
  // A family without names is not touched, so the library's defaults for it stay in force.
  if (!classic.empty()) {
    std::string list = join(classic);
    // @STRENGTH makes OpenSSL sort the classic suites by key length, so the caller's order does
    // not survive among them. The test counts all given names, TLS 1.3 ones included.
    if (names.size() > 1) list += ":@STRENGTH";
    SSL_set_cipher_list(ssl, list.c_str());
  }
  if (!tls13.empty()) SSL_set_ciphersuites(ssl, join(tls13).c_str());
  ERR_clear_error();
}

// Accepts IPv4 and IPv6 text. The parsed address serves only as a yes or no and is freed here.
bool isIpLiteral(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (ip == nullptr) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// The names the peer's certificate must carry. The verify host (with its
// further hosts) when given; otherwise the SNI name, so that a client never
// accepts a certificate issued for somebody else.
bool applyHostCheck(SSL* ssl, const TlsEngineConfig& config) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Refuses wildcards that cover part of a label, such as "f*.example.com"; "*.example.com" still
  // matches.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!config.verifyHost.empty()) {
    // An address alone is found among the certificate's IP addresses: no
    // certificate carries it as a DNS name.
    if (config.extraHosts.empty() && isIpLiteral(config.verifyHost)) {
      return X509_VERIFY_PARAM_set1_ip_asc(param, config.verifyHost.c_str()) == 1;
    }
    // set1 replaces the list of accepted names and add1 extends it; a certificate matching one
    // name of the list is enough.
    if (X509_VERIFY_PARAM_set1_host(param, config.verifyHost.c_str(), 0) != 1) return false;
    for (const auto& h : config.extraHosts) {
      if (!h.empty() && X509_VERIFY_PARAM_add1_host(param, h.c_str(), 0) != 1) return false;
    }
    return true;
  }
  if (config.serverName.empty()) return true;
  // An address given as the server name is checked alone; extraHosts plays no part on this path.
  if (isIpLiteral(config.serverName)) {
    return X509_VERIFY_PARAM_set1_ip_asc(param, config.serverName.c_str()) == 1;
  }
  if (X509_VERIFY_PARAM_set1_host(param, config.serverName.c_str(), 0) != 1) return false;
  for (const auto& h : config.extraHosts) {
    if (!h.empty() && X509_VERIFY_PARAM_add1_host(param, h.c_str(), 0) != 1) return false;
  }
  return true;
}

// Collects the trust anchors for a client. The caller owns the returned store until
// SSL_set0_verify_cert_store succeeds.
X509_STORE* buildClientStore(const TlsEngineConfig& config) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  for (const auto& pem : config.extraRootPems) addPemToStore(store, pem);
  for (int i = 1; i <= 3; ++i) addPemToStore(store, builtInRootPem(i));
  for (const auto& pem : configuredTrustedRoots()) addPemToStore(store, pem);
  for (const auto& pem : trustedRootsForTest()) addPemToStore(store, pem);
  ERR_clear_error();  // texts that did not parse are skipped without notice
  // OpenSSL normally skips the signature a self-signed root makes over itself; this flag has it
  // checked too.
  X509_STORE_set_flags(store, X509_V_FLAG_CHECK_SS_SIGNATURE);
  return store;
}

}  // namespace

// Built once on first use, so the returned reference stays valid. applyCipherSuites splits the
// mix: the three "TLS_" names go to the TLS 1.3 list, the other ten to the classic one.
const std::vector<std::string>& defaultTlsCipherSuites() {
  static const std::vector<std::string> kDefaults = {
      "TLS_AES_128_GCM_SHA256",        "TLS_CHACHA20_POLY1305_SHA256",
      "TLS_AES_256_GCM_SHA384",        "ECDHE-ECDSA-CHACHA20-POLY1305",
      "ECDHE-PSK-CHACHA20-POLY1305",   "ECDHE-RSA-CHACHA20-POLY1305",
      "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-RSA-AES128-GCM-SHA256",
      "ECDHE-ECDSA-AES256-GCM-SHA384", "DHE-DSS-AES256-GCM-SHA384",
      "DHE-DSS-AES128-GCM-SHA256",     "DHE-RSA-AES256-GCM-SHA384",
      "DHE-RSA-AES128-GCM-SHA256",
  };
  return kDefaults;
}

// ---- TlsEngine ----

std::shared_ptr<TlsEngine> TlsEngine::create(const TlsEngineConfig& config, PlaintextFn onPlaintext,
                                             SendFn onSend, HandshakeFn onHandshake) {
  const int minVersion = protocolVersion(config.minVersion);
  const int maxVersion = protocolVersion(config.maxVersion);
  // An unknown code must stop here: OpenSSL reads a bound of 0 as "no limit" and would silently
  // widen the version range.
  if (minVersion == 0 || maxVersion == 0) return nullptr;
  if (OPENSSL_init_ssl(0, nullptr) != 1) return nullptr;

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return nullptr;
  // On a server this mode asks the client for a certificate but does not insist on one.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER,
                     config.acceptAnyCertificate ? acceptEveryCertificate : nullptr);
  SSL* ssl = SSL_new(ctx);
  BIO* in = nullptr;
  BIO* out = nullptr;
  // Captures by reference, so it frees whatever exists at the moment of the call; the free
  // functions accept null for what has not been made yet.
  auto fail = [&]() -> std::shared_ptr<TlsEngine> {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  };
  if (ssl == nullptr) return fail();
  if (SSL_set_min_proto_version(ssl, minVersion) != 1 ||
      SSL_set_max_proto_version(ssl, maxVersion) != 1) {
    return fail();
  }
  if (config.client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  applyCipherSuites(ssl,
                    config.cipherSuites.empty() ? defaultTlsCipherSuites() : config.cipherSuites);
  if (config.client) {
    X509_STORE* store = buildClientStore(config);
    if (store == nullptr) return fail();
    if (SSL_set0_verify_cert_store(ssl, store) != 1) {
      // The set0 call takes ownership only when it succeeds, so on failure the store is still ours
      // to free.
      X509_STORE_free(store);
      return fail();
    }
  }
  if (!config.serverName.empty() &&
      SSL_set_tlsext_host_name(ssl, const_cast<char*>(config.serverName.c_str())) != 1) {
    return fail();
  }
  if (config.client && !applyHostCheck(ssl, config)) return fail();

  in = BIO_new(BIO_s_mem());
  // An empty memory buffer made this way reports "retry" rather than end of file. That is what
  // lets handshakeStep see SSL_ERROR_WANT_READ while the peer's next bytes are outstanding.
  out = BIO_new(BIO_s_mem());
  if (in == nullptr || out == nullptr) return fail();
  SSL_set_bio(ssl, in, out);
  // The engine still needs both pointers for feed and flush, while in and out must become null so
  // that fail() cannot free buffers the SSL object already owns.
  BIO* ownedIn = in;
  BIO* ownedOut = out;
  in = nullptr;  // the SSL object owns them now
  out = nullptr;

  std::shared_ptr<TlsEngine> engine;
  try {
    engine.reset(new TlsEngine(ctx, ssl, ownedIn, ownedOut, std::move(onPlaintext),
                               std::move(onSend), std::move(onHandshake)));
  } catch (const std::bad_alloc&) {
    return fail();
  }
  ERR_clear_error();
  return engine;
}

// Takes over ctx and ssl, which the destructor frees. in and out are only borrowed, since they
// belong to ssl.
TlsEngine::TlsEngine(ssl_ctx_st* ctx, ssl_st* ssl, bio_st* in, bio_st* out, PlaintextFn onPlaintext,
                     SendFn onSend, HandshakeFn onHandshake)
    : ctx_(ctx),
      ssl_(ssl),
      in_(in),
      out_(out),
      onPlaintext_(std::move(onPlaintext)),
      onSend_(std::move(onSend)),
      onHandshake_(std::move(onHandshake)),
      buffer_(new uint8_t[kPiece]) {}

TlsEngine::~TlsEngine() {
  SSL_free(ssl_);  // frees both memory buffers
  SSL_CTX_free(ctx_);
}

// For a client this produces and sends the first handshake message; a server has nothing to send
// until feed brings data. True means "not failed", not "handshake complete".
bool TlsEngine::start() {
  if (stopped_ || failed_) return false;
  return handshakeStep();
}

// Advances the handshake as far as the received bytes allow. It returns false only on failure;
// waiting for the peer counts as true, and callers look at done_ to learn of completion.
bool TlsEngine::handshakeStep() {
  // SSL_get_error also consults the thread's error queue, so a stale entry from earlier work could
  // turn a plain wait into a reported failure.
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    // Keeps the success callback to a single call.
    if (done_) return true;
    done_ = true;
    // The last flight of the handshake (a TLS 1.3 client's Finished) goes out
    // now: a peer that speaks first would otherwise wait for it forever.
    flush();
    // flush runs onSend_, which may have stopped the engine; success is then not reported.
    if (stopped_) return true;
    if (onHandshake_) onHandshake_(true, verifyResult_);
    return true;
  }
  const int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    // Sends what this step produced; the peer cannot answer a message still sitting in out_.
    flush();
    return true;
  }
  // Set before the callback runs, so that start, feed or write called from inside it are refused.
  failed_ = true;
  verifyResult_ = toReportedVerifyError(SSL_get_verify_result(ssl_));
  ERR_clear_error();
  if (onHandshake_) onHandshake_(false, verifyResult_);
  return false;
}

// Decrypts and delivers until SSL_read yields nothing more. Each non-positive result ends the
// loop, including the usual case of an incomplete record, whose rest arrives with a later feed.
void TlsEngine::readPlaintext() {
  while (!stopped_) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer_.get(), static_cast<int>(kPiece));
    if (n <= 0) break;
    // The pointer leads into buffer_, which flush overwrites. A callback that writes to the engine
    // must first finish with these bytes or copy them.
    if (onPlaintext_) onPlaintext_(buffer_.get(), static_cast<size_t>(n));
  }
  ERR_clear_error();
}

// Takes ciphertext of any size and may run all three callbacks before it returns. Once the
// handshake fails, the remaining input is dropped.
void TlsEngine::feed(const uint8_t* data, size_t length) {
  if (stopped_ || failed_ || data == nullptr) return;
  while (length > 0 && !stopped_) {
    // BIO_write takes an int length, so 3000000000 bytes go in as 2147483647 and then 852516353.
    const size_t chunk = length < static_cast<size_t>(INT_MAX) ? length : INT_MAX;
    const int written = BIO_write(in_, data, static_cast<int>(chunk));
    if (written <= 0) break;
    data += written;
    length -= static_cast<size_t>(written);
    if (done_) {
      readPlaintext();
    } else if (!handshakeStep()) {
      return;
    } else if (done_) {
      // Records that came in behind the end of the handshake are delivered
      // now rather than on the next feed, which may never come.
      readPlaintext();
    }
  }
}

// Moves pending ciphertext from out_ to onSend_. False means the engine was stopped or the buffer
// could not be read, and makes write return 0.
bool TlsEngine::flush() {
  while (!stopped_ && BIO_ctrl_pending(out_) > 0) {
    int n = BIO_read(out_, buffer_.get(), static_cast<int>(kPiece));
    if (n == 0) return true;
    if (n < 0) {
      if (!BIO_should_retry(out_)) return false;
      n = BIO_read(out_, buffer_.get(), static_cast<int>(kPiece));
      if (n <= 0) return false;
    }
    if (onSend_) onSend_(buffer_.get(), static_cast<size_t>(n));
  }
  return !stopped_;
}

// Returns the number of plaintext bytes taken, not the larger ciphertext size; 0 stands for
// failure as well as for empty input.
size_t TlsEngine::write(const uint8_t* data, size_t length) {
  if (stopped_ || failed_) return 0;
  size_t total = 0;
  for (;;) {
    if (length == 0) return total;
    if (data == nullptr) return 0;
    const size_t chunk = length < static_cast<size_t>(INT_MAX) ? length : INT_MAX;
    ERR_clear_error();
    int written = SSL_write(ssl_, data, static_cast<int>(chunk));
    if (written <= 0) {
      ERR_clear_error();
      written = 0;
      // Without progress, the loop goes on only while there is output to send. A client writing
      // before the handshake ends makes SSL_write produce handshake bytes; flush sends them, and
      // the next turn finds nothing pending and returns 0.
      if (BIO_ctrl_pending(out_) == 0) return 0;
    }
    total += static_cast<size_t>(written);
    data += written;
    length -= static_cast<size_t>(written);
    if (!flush()) return 0;
  }
}

// ---- handle interface ----

struct TlsEngineHandle {
  std::shared_ptr<TlsEngine> engine;
  TlsPlaintextCallback onPlaintext = nullptr;
  TlsSendCallback onSend = nullptr;
  TlsHandshakeCallback onHandshake = nullptr;
  // Opaque to this code: stored and handed back, never freed.
  void* user = nullptr;
  // Calls into the engine under way; a free inside one of them is finished
  // when the outermost returns.
  int depth = 0;
  // Once set, callbacks are muted and start, feed, write and a further free are refused. Like
  // depth it is a plain field, so one handle must not be used by two threads at once.
  bool freed = false;
};

namespace {

// Keeps the handle and its engine alive for the length of one call.
class HandleCall {
 public:
  explicit HandleCall(TlsEngineHandle* h) : h_(h), engine_(h->engine) { ++h_->depth; }
  // The engine reference goes first because the engine's callbacks hold a raw pointer to the
  // handle, which the engine must not outlive. Example: start runs a callback that calls write,
  // whose callback frees the handle at depth 2; write's return leaves depth 1, and start's return
  // reaches 0 and deletes.
  ~HandleCall() {
    engine_.reset();
    if (--h_->depth == 0 && h_->freed) delete h_;
  }
  HandleCall(const HandleCall&) = delete;
  HandleCall& operator=(const HandleCall&) = delete;
  TlsEngine* engine() const { return h_->freed ? nullptr : engine_.get(); }

 private:
  TlsEngineHandle* h_;
  std::shared_ptr<TlsEngine> engine_;
};

// Null entries are skipped, so the result can be shorter than count. The strings are copies and do
// not depend on the caller's array afterwards.
std::vector<std::string> copyStrings(const char* const* items, int32_t count) {
  std::vector<std::string> out;
  if (items == nullptr || count <= 0) return out;
  for (int32_t i = 0; i < count; ++i) {
    if (items[i] != nullptr) out.emplace_back(items[i]);
  }
  return out;
}

}  // namespace

TlsEngineHandle* tls_engine_create(const TlsEngineOptions* options) {
  if (options == nullptr) return nullptr;
  try {
    TlsEngineConfig config;
    config.client = options->client != 0;
    config.minVersion = options->minVersion;
    config.maxVersion = options->maxVersion;
    config.cipherSuites = copyStrings(options->cipherSuites, options->cipherSuiteCount);
    config.extraRootPems = copyStrings(options->extraRootPems, options->extraRootCount);
    if (options->verifyHost != nullptr) config.verifyHost = options->verifyHost;
    config.extraHosts = copyStrings(options->extraHosts, options->extraHostCount);
    if (options->serverName != nullptr) config.serverName = options->serverName;
    config.acceptAnyCertificate = options->acceptAnyCertificate != 0;

    auto owned = std::make_unique<TlsEngineHandle>();
    // The callbacks capture this raw pointer because the handle owns the engine; an owning capture
    // would form a cycle that never gets freed. No callback runs before this function returns, as
    // create does not start the handshake.
    TlsEngineHandle* handle = owned.get();
    handle->onPlaintext = options->onPlaintext;
    handle->onSend = options->onSend;
    handle->onHandshake = options->onHandshake;
    handle->engine = TlsEngine::create(
        config,
        [handle](const uint8_t* data, size_t length) {
          if (!handle->freed && handle->onPlaintext) handle->onPlaintext(handle, data, length);
        },
        [handle](const uint8_t* data, size_t length) -> long {
          if (handle->freed || !handle->onSend) return 0;
          return handle->onSend(handle, data, length);
        },
        [handle](bool success, long verifyResult) {
          if (!handle->freed && handle->onHandshake) {
            handle->onHandshake(handle, success, verifyResult);
          }
        });
    if (!handle->engine) return nullptr;
    return owned.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void tls_engine_free(TlsEngineHandle* handle) {
  if (handle == nullptr || handle->freed) return;
  // The engine is stopped at once, even when the deletion itself has to wait for calls under way.
  if (handle->engine) handle->engine->stop();
  if (handle->depth > 0) {
    handle->freed = true;  // finished by the outermost call
    return;
  }
  delete handle;
}

// Does not test freed, so a callback can still reach its user pointer between the free and the
// return of the outermost call.
void tls_engine_set_user(TlsEngineHandle* handle, void* user) {
  if (handle != nullptr) handle->user = user;
}

void* tls_engine_user(const TlsEngineHandle* handle) {
  return handle != nullptr ? handle->user : nullptr;
}

bool tls_engine_start(TlsEngineHandle* handle) {
  // Tested before HandleCall, whose destructor would otherwise take part in the deferred deletion.
  if (handle == nullptr || handle->freed) return false;
  HandleCall call(handle);
  TlsEngine* engine = call.engine();
  return engine != nullptr && engine->start();
}

int tls_engine_feed(TlsEngineHandle* handle, const uint8_t* data, size_t length) {
  if (handle == nullptr || handle->freed) return 0;
  HandleCall call(handle);
  TlsEngine* engine = call.engine();
  if (engine == nullptr) return 0;
  engine->feed(data, length);
  // Means the bytes were handed to the engine, not that they were accepted; a failed handshake is
  // reported through onHandshake.
  return 1;
}

int tls_engine_write(TlsEngineHandle* handle, const uint8_t* data, size_t length) {
  // Longer input is refused because the count is returned as an int.
  if (handle == nullptr || handle->freed || length > static_cast<size_t>(INT_MAX)) return 0;
  HandleCall call(handle);
  TlsEngine* engine = call.engine();
  if (engine == nullptr) return 0;
  return static_cast<int>(engine->write(data, length));
}

}  // namespace zorva::commons
