// A TLS client (or server) that runs entirely in memory: ciphertext comes in
// through feed, plaintext goes out through a callback; plaintext goes in
// through write, ciphertext goes out through a callback. No socket, clock or
// queue of its own.
//
// Peers are verified: the chain must lead to a trusted root (the options'
// extra roots, the built-in roots and roots added for tests) and, for a
// client, the certificate must name the verify host (or one of the further
// hosts; the SNI name when no verify host is given). The accept-any flag
// switches verification off and is meant only for callers whose peer cannot
// be verified otherwise.
//
// Threading: an engine is used from one thread; its callbacks run on that
// thread inside start, feed and write. An engine (or its handle) may be freed
// from inside one of its own callbacks.
#ifndef ZP_COMMONS_CRYPTO_TLS_ENGINE_H
#define ZP_COMMONS_CRYPTO_TLS_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace zorva::commons {

// Protocol version codes: 0 SSL 3.0, 1 TLS 1.0, 2 TLS 1.1, 3 TLS 1.2,
// 4 TLS 1.3. No other code is accepted.
inline constexpr int kTlsVersionTls12 = 3;
inline constexpr int kTlsVersionTls13 = 4;

struct TlsEngineHandle;

// Plaintext received from the peer.
using TlsPlaintextCallback = void (*)(TlsEngineHandle* handle, const uint8_t* data, size_t length);
// Ciphertext to send to the peer; the result is not used by the engine.
using TlsSendCallback = long (*)(TlsEngineHandle* handle, const uint8_t* data, size_t length);
// The handshake ended: success, or failure with the verification error number
// (see toReportedVerifyError; 0 when the failure was not a certificate one).
using TlsHandshakeCallback = void (*)(TlsEngineHandle* handle, bool success, long verifyResult);

// Creation record of tls_engine_create (C layout, in this order). Every
// pointer is read during the call only; null strings and arrays are empty.
struct TlsEngineOptions {
  int32_t client;  // non-zero: client (connect state); 0: server (accept state)
  int32_t minVersion;
  int32_t maxVersion;
  const char* const* cipherSuites;
  int32_t cipherSuiteCount;
  const char* const* extraRootPems;
  int32_t extraRootCount;
  const char* verifyHost;
  int32_t extraHostCount;
  const char* const* extraHosts;
  const char* serverName;  // sent as SNI when non-empty
  int32_t acceptAnyCertificate;
  TlsPlaintextCallback onPlaintext;
  TlsSendCallback onSend;
  TlsHandshakeCallback onHandshake;
};

// The options copied into owned strings.
struct TlsEngineConfig {
  bool client = true;
  int minVersion = kTlsVersionTls12;
  int maxVersion = kTlsVersionTls13;
  std::vector<std::string> cipherSuites;  // empty: the default list
  std::vector<std::string> extraRootPems;
  std::string verifyHost;
  std::vector<std::string> extraHosts;
  std::string serverName;
  bool acceptAnyCertificate = false;
};

// The cipher-suite names used when the options give none, in order.
const std::vector<std::string>& defaultTlsCipherSuites();

class TlsEngine {
 public:
  using PlaintextFn = std::function<void(const uint8_t*, size_t)>;
  using SendFn = std::function<long(const uint8_t*, size_t)>;
  using HandshakeFn = std::function<void(bool, long)>;

  // Null for a version code outside 0..4 or when the TLS objects cannot be
  // built.
  static std::shared_ptr<TlsEngine> create(const TlsEngineConfig& config, PlaintextFn onPlaintext,
                                           SendFn onSend, HandshakeFn onHandshake);
  virtual ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  // Runs one handshake step; a client sends its first flight. False once the
  // handshake has failed.
  virtual bool start();
  // Hands received ciphertext to the engine. Plaintext and handshake progress
  // come out through the callbacks during the call.
  virtual void feed(const uint8_t* data, size_t length);
  // Encrypts and sends; `length` when all of it went out, else 0.
  virtual size_t write(const uint8_t* data, size_t length);
  // The verification error number stored by a failed handshake, else 0.
  virtual long verifyResult() const { return verifyResult_; }
  bool handshakeDone() const { return done_; }

  // Stops every callback and loop at once; used when the owner goes away
  // inside a callback.
  void stop() { stopped_ = true; }

 private:
  TlsEngine(ssl_ctx_st* ctx, ssl_st* ssl, bio_st* in, bio_st* out, PlaintextFn onPlaintext,
            SendFn onSend, HandshakeFn onHandshake);
  bool handshakeStep();
  void readPlaintext();
  bool flush();

  // Fixed after construction; the SSL object owns both memory buffers.
  ssl_ctx_st* ctx_;
  ssl_st* ssl_;
  bio_st* in_;   // network to TLS
  bio_st* out_;  // TLS to network
  PlaintextFn onPlaintext_;
  SendFn onSend_;
  HandshakeFn onHandshake_;
  // Handshake state.
  bool done_ = false;
  bool failed_ = false;
  bool stopped_ = false;
  long verifyResult_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;  // 16384 bytes for plaintext and ciphertext pieces
};

// The flat handle interface. Every function does nothing and returns 0, false
// or null for a null handle and never logs.

// Null when the engine cannot be built (see TlsEngine::create).
TlsEngineHandle* tls_engine_create(const TlsEngineOptions* options);
// Frees the engine and the handle; safe inside the handle's own callbacks
// (no callback runs after it).
void tls_engine_free(TlsEngineHandle* handle);
void tls_engine_set_user(TlsEngineHandle* handle, void* user);
void* tls_engine_user(const TlsEngineHandle* handle);
bool tls_engine_start(TlsEngineHandle* handle);
// 1 for a live handle.
int tls_engine_feed(TlsEngineHandle* handle, const uint8_t* data, size_t length);
// Bytes written when all were written, else 0.
int tls_engine_write(TlsEngineHandle* handle, const uint8_t* data, size_t length);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CRYPTO_TLS_ENGINE_H
