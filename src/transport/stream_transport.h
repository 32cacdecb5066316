// Stream transports: plain TCP over a platform connection, the wrapper the
// factory puts around every stream transport (TLS client or pass-through,
// with a reassembly buffer), the TLS session it drives, and the buffer.
//
// Threading: every object here belongs to the platform's task queue; TLS
// engine callbacks run synchronously inside the session's calls.
#ifndef ZP_TRANSPORT_STREAM_TRANSPORT_H
#define ZP_TRANSPORT_STREAM_TRANSPORT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/network_transport.h"
#include "transport/platform_shim.h"

namespace transport {

// ---- certificate verify results ----------------------------------------------------------

enum CertVerifyResult : uint32_t {
  kVerifyOk = 0,
  kCertSignatureFailure = 1,
  kCertNotYetValid = 2,
  kCertHasExpired = 3,
  kUnableToVerifyLeafSignature = 4,
  kInvalidCa = 5,
  kCertUntrusted = 6,
  kCertRejected = 7,
  kHostnameMismatch = 8,
  kInvalidCall = 9,
  kIssuerLookupError = 10,
  kNytCertError = 11,
};

// "VerifyOk" .. "NytCertError"; "Unknown" for any other value. Never null.
const char* certVerifyResultName(uint32_t result);
// The result of a failed handshake's verification error number: 7, 9, 10,
// 21, 24, 27, 28, 62, 65 and 66 have their own result; 0 (a failure that
// was no certificate failure) is kVerifyOk; every other number (an unknown
// issuer, a self-signed certificate, ...) is kCertUntrusted, so that no
// refused certificate reads as verified.
uint32_t certVerifyResultFromError(long errorNumber);

// ---- guarded transports --------------------------------------------------------------------

// Base of the transports that survive being released inside their own
// callbacks: every callback handler runs inside a CallbackScope; Release
// inside one only silences the observer, and the outermost scope deletes the
// transport when it ends.
class GuardedTransport : public INetworkTransport {
 public:
  void Release() final;

 protected:
  class CallbackScope {
   public:
    explicit CallbackScope(GuardedTransport& t) : t_(t), outer_(!t.inCallback_) {
      t.inCallback_ = true;
    }
    // Deletes the transport when it is the outermost scope and a release is
    // pending: the handler must not touch the transport afterwards.
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

   private:
    GuardedTransport& t_;
    const bool outer_;
  };

  bool releasePending() const { return deletePending_; }

 private:
  bool inCallback_ = false;
  bool deletePending_ = false;
};

// ---- TcpTransport ----------------------------------------------------------------------

// Plain TCP over a platform connection. Link type 1.
//
// Send: 0 when every byte went to the socket, -1 when the socket refused
// them, kSendNotConnected when not connected or not writable.
class TcpTransport final : public GuardedTransport {
 public:
  TcpTransport(INetworkTransportObserver* observer, std::shared_ptr<PlatformShim> shim);

  // INetworkTransport
  bool Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) override;
  int ConnectWithEarlyData(const ip::sockaddr_t&, std::span<const uint8_t>) override { return 0; }
  void FlagTrafficStats() override;
  int SendPacket(const commons::packet& p) override;
  int SendPacketOnStream(const commons::packet&) override { return 0; }
  int Send(const void* data, size_t length) override;
  bool HasEarlyData() const override { return false; }
  void SetIdleTimeout(int seconds) override;
  bool IsConnected() const override;
  const ip::sockaddr_t* GetRemoteAddress() const override { return &remote_; }
  const ip::sockaddr_t* GetLocalAddress() const override { return &local_; }
  int GetLinkType() const override { return kLinkTcp; }
  int GetNativeHandle() const override { return -1; }
  void SetObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  void SetTosPriority(bool) override {}
  std::string GetProxyInfo() const override { return {}; }
  int GetCertVerifyResult() const override { return 0; }
  bool IsWritable() const override { return writable_; }
  void SetObfuscator(const ObfuscatorSettings&) override {}
  void SetFeatureIds(const std::vector<uint32_t>&) override {}

 private:
  ~TcpTransport() override;
  void OnConnected(bool ok);
  size_t OnConnectionData(const uint8_t* data, size_t length);
  void OnConnectionError();
  void OnConnectionWritable();
  void ReportConnectFailure();

  INetworkTransportObserver* observer_;
  std::shared_ptr<PlatformShim> shim_;
  ip::sockaddr_t remote_{};
  ip::sockaddr_t local_{};
  std::unique_ptr<PlatformTcpConnection> connection_;
  PlatformTimerPtr failureTimer_;
  std::unique_ptr<commons::packer> packer_;
  bool writable_ = false;
};

// ---- StreamBuffer ------------------------------------------------------------------------

// Reassembles a byte stream for a consumer that takes whole units. Bytes
// are handed to the consumer straight from the input when nothing is held;
// only the unconsumed rest is copied.
class StreamBuffer {
 public:
  // Returns the bytes consumed, 0 when it needs more, negative for an error.
  using Consumer = std::function<int(const uint8_t* data, size_t length)>;

  StreamBuffer(Consumer consumer, uint64_t capacity);
  ~StreamBuffer();
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  // Offers the held bytes followed by `data` to the consumer until it
  // returns 0 or nothing remains. False for null or empty input, without a
  // consumer, when the consumer reports an error, and when the held bytes
  // and the input together would exceed the capacity (nothing is taken then:
  // a stream with a gap cannot be read on).
  bool Feed(const uint8_t* data, size_t length);

  uint64_t held() const { return storage_.size(); }
  uint64_t capacity() const { return capacity_; }

 private:
  // Bytes consumed from (p, n), or -1 for an error.
  int64_t Drain(const uint8_t* p, size_t n);

  const uint64_t capacity_;
  Consumer consumer_;
  std::vector<uint8_t> storage_;
};

// ---- TlsSession --------------------------------------------------------------------------

// What the session reports to its wrapper.
class ITlsSessionObserver {
 public:
  virtual ~ITlsSessionObserver();
  // The handshake ended; `errorNumber` is the verification error number of
  // a failure (0 when it was no certificate failure).
  virtual void OnHandshakeDone(bool ok, long errorNumber) = 0;
  // Decrypted bytes from the peer.
  virtual void OnPlaintext(const uint8_t* data, size_t length) = 0;
  // Encrypted bytes to send; returns `length` when taken, negative when not.
  virtual int OnCiphertext(const uint8_t* data, size_t length) = 0;
};

// One TLS client session over a TLS engine.
class TlsSession {
 public:
  enum State : uint32_t { kIdle = 0, kHandshaking = 1, kEstablished = 2, kFailed = 3 };

  explicit TlsSession(ITlsSessionObserver* observer);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Builds a new engine from the options (any earlier one is dropped, state
  // idle). True when an engine exists.
  bool Start(const TlsOptions& options);
  // From the idle state with an engine: starts the handshake. False
  // otherwise.
  bool Handshake();
  // Received ciphertext; ignored while idle. Returns `length`.
  size_t Feed(const uint8_t* data, size_t length);
  // Plaintext to send: the engine's result (`length` when all of it went
  // out), 0 unless established.
  int Write(const uint8_t* data, size_t length);

  bool IsEstablished() const { return state_ == kEstablished; }
  bool IsHandshaking() const { return state_ == kHandshaking; }
  bool IsIdle() const { return state_ == kIdle; }
  bool IsFailed() const { return state_ == kFailed; }
  State state() const { return state_; }

 private:
  struct EngineRecord;
  friend struct EngineCallbacks;

  ITlsSessionObserver* observer_;
  State state_ = kIdle;
  std::shared_ptr<EngineRecord> engine_;
};

// ---- TcpTlsTransport ---------------------------------------------------------------------

// The wrapper around every stream transport: a TLS client over the inner
// transport (options' mode non-zero) or a pass-through, with a reassembly
// buffer of 10 MiB in front of the observer's OnData. Link type, addresses
// and timeouts are the inner transport's.
//
// Send: kSendNotConnected unless connected and writable; without TLS the
// inner transport's result; with TLS 0 when the TLS layer took every byte,
// else kSendNotConnected and one OnError(kErrorTlsWriteFailed) later.
class TcpTlsTransport final : public GuardedTransport,
                              public INetworkTransportObserver,
                              private ITlsSessionObserver {
 public:
  static constexpr uint64_t kBufferCapacity = 10 * 1024 * 1024;

  TcpTlsTransport(INetworkTransportObserver* observer, std::shared_ptr<PlatformShim> shim,
                  TlsOptions options);

  // Takes the inner transport; an earlier one is released.
  void SetInnerTransport(TransportPtr inner);
  INetworkTransport* inner() const { return inner_.get(); }
  const TlsOptions& options() const { return options_; }

  // INetworkTransport
  bool Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) override;
  int ConnectWithEarlyData(const ip::sockaddr_t& remote, std::span<const uint8_t> data) override;
  void FlagTrafficStats() override;
  int SendPacket(const commons::packet& p) override;
  int SendPacketOnStream(const commons::packet&) override { return 0; }
  int Send(const void* data, size_t length) override;
  bool HasEarlyData() const override { return false; }
  void SetIdleTimeout(int seconds) override;
  bool IsConnected() const override;
  const ip::sockaddr_t* GetRemoteAddress() const override;
  const ip::sockaddr_t* GetLocalAddress() const override;
  int GetLinkType() const override;
  int GetNativeHandle() const override { return -1; }
  void SetObserver(INetworkTransportObserver* observer) override { observer_ = observer; }
  void SetTosPriority(bool) override {}
  std::string GetProxyInfo() const override;
  int GetCertVerifyResult() const override { return static_cast<int>(verifyResult_); }
  bool IsWritable() const override;
  void SetObfuscator(const ObfuscatorSettings&) override {}
  void SetFeatureIds(const std::vector<uint32_t>&) override {}

  // INetworkTransportObserver (the inner transport's)
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, int code) override;
  int OnData(INetworkTransport* transport, const uint8_t* data, size_t length) override;
  void OnWritable(INetworkTransport* transport) override;

 private:
  ~TcpTlsTransport() override;

  // ITlsSessionObserver
  void OnHandshakeDone(bool ok, long errorNumber) override;
  void OnPlaintext(const uint8_t* data, size_t length) override;
  int OnCiphertext(const uint8_t* data, size_t length) override;

  void Complete();
  void Fail();
  void FeedStream(const uint8_t* data, size_t length);

  TransportPtr inner_;
  std::unique_ptr<TlsSession> session_;
  INetworkTransportObserver* observer_;
  std::shared_ptr<PlatformShim> shim_;
  TlsOptions options_;
  std::unique_ptr<StreamBuffer> stream_;
  PlatformTimerPtr errorTimer_;
  std::unique_ptr<commons::packer> packer_;
  uint32_t verifyResult_ = kVerifyOk;
  std::deque<std::vector<uint8_t>> queue_;
  bool streamFailed_ = false;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_STREAM_TRANSPORT_H
