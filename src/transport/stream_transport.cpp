#include "transport/stream_transport.h"

#include <algorithm>
#include <climits>
#include <string>
#include <utility>

#include "base/packer.h"
#include "base/packet.h"
#include "commons/crypto/root_certs.h"
#include "commons/crypto/tls_engine.h"

namespace transport {

namespace {

constexpr const char* kVerifyResultNames[] = {
    "VerifyOk",
    "CertSignatureFailure",
    "CertNotYetValid",
    "CertHasExpired",
    "UnableToVerifyLeafSignature",
    "InvalidCa",
    "CertUntrusted",
    "CertRejected",
    "HostnameMismatch",
    "InvalidCall",
    "IssuerLookupError",
    "NytCertError",
};

int clampToInt(size_t n) {
  return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace

const char* certVerifyResultName(uint32_t result) {
  return result < sizeof(kVerifyResultNames) / sizeof(kVerifyResultNames[0])
             ? kVerifyResultNames[result]
             : "Unknown";
}

uint32_t certVerifyResultFromError(long errorNumber) {
  switch (errorNumber) {
    case 0:
      return kVerifyOk;
    case 7:
      return kCertSignatureFailure;
    case 9:
      return kCertNotYetValid;
    case 10:
      return kCertHasExpired;
    case 21:
      return kUnableToVerifyLeafSignature;
    case 24:
      return kInvalidCa;
    case 27:
      return kCertUntrusted;
    case 28:
      return kCertRejected;
    case 62:
      return kHostnameMismatch;
    case 65:
      return kInvalidCall;
    case 66:
      return kIssuerLookupError;
    default:
      return kCertUntrusted;
  }
}

// ---- GuardedTransport ----------------------------------------------------------------------

void GuardedTransport::Release() {
  if (inCallback_) {
    deletePending_ = true;
    SetObserver(nullptr);
    return;
  }
  delete this;
}

GuardedTransport::CallbackScope::~CallbackScope() {
  if (!outer_) return;
  t_.inCallback_ = false;
  if (t_.deletePending_) delete &t_;
}

// ---- TcpTransport --------------------------------------------------------------------------

TcpTransport::TcpTransport(INetworkTransportObserver* observer, std::shared_ptr<PlatformShim> shim)
    : observer_(observer), shim_(std::move(shim)), packer_(std::make_unique<commons::packer>()) {}

TcpTransport::~TcpTransport() = default;

bool TcpTransport::Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) {
  if (connection_) return false;
  remote_ = remote;
  local_ = local;
  TcpConnectionCallbacks cb;
  cb.onConnected = [this](bool ok) { OnConnected(ok); };
  cb.onData = [this](const uint8_t* data, size_t length) { return OnConnectionData(data, length); };
  cb.onError = [this] { OnConnectionError(); };
  cb.onWritable = [this] { OnConnectionWritable(); };
  if (shim_) {
    connection_ = shim_->CreateTcpConnection(ip::socketAddressToString(remote),
                                             ip::addressPort(remote), std::move(cb));
  }
  if (!connection_) {
    // Nothing to connect with: the failure still arrives from the queue.
    ReportConnectFailure();
    return true;
  }
  connection_->Connect();
  return true;
}

void TcpTransport::ReportConnectFailure() {
  if (!shim_) return;
  failureTimer_ = shim_->CreateTimer(
      [this] {
        CallbackScope scope(*this);
        failureTimer_.reset();
        if (observer_) observer_->OnConnect(this, false);
      },
      0, true);
}

void TcpTransport::OnConnected(bool ok) {
  CallbackScope scope(*this);
  if (!ok) {
    ReportConnectFailure();
    return;
  }
  writable_ = true;
  failureTimer_.reset();
  if (observer_) observer_->OnConnect(this, true);
}

size_t TcpTransport::OnConnectionData(const uint8_t* data, size_t length) {
  CallbackScope scope(*this);
  if (!observer_) return length;
  const int used = observer_->OnData(this, data, length);
  return used < 0 ? length : std::min(static_cast<size_t>(used), length);
}

void TcpTransport::OnConnectionError() {
  CallbackScope scope(*this);
  writable_ = false;
  if (observer_) observer_->OnError(this, kErrorSocket);
}

void TcpTransport::OnConnectionWritable() {
  CallbackScope scope(*this);
  if (writable_) return;
  writable_ = true;
  if (observer_) observer_->OnWritable(this);
}

void TcpTransport::FlagTrafficStats() {
  if (connection_) connection_->FlagTrafficStats();
}

int TcpTransport::SendPacket(const commons::packet& p) {
  return sendPacketThrough(*this, *packer_, p);
}

int TcpTransport::Send(const void* data, size_t length) {
  if (!IsConnected() || !writable_) return kSendNotConnected;
  const int r = connection_->Send(data, length);
  if (r != 0 && connection_->LastSendWouldBlock()) writable_ = false;
  return r == 0 ? 0 : -1;
}

void TcpTransport::SetIdleTimeout(int seconds) {
  if (connection_) connection_->SetInactivityTimeout(seconds);
}

bool TcpTransport::IsConnected() const { return connection_ && connection_->IsConnected(); }

// ---- StreamBuffer ------------------------------------------------------------------------

StreamBuffer::StreamBuffer(Consumer consumer, uint64_t capacity)
    : capacity_(capacity), consumer_(std::move(consumer)) {}

StreamBuffer::~StreamBuffer() = default;

int64_t StreamBuffer::Drain(const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int r = consumer_(p + done, n - done);
    if (r < 0) return -1;
    if (r == 0) break;
    done += std::min(static_cast<size_t>(r), n - done);
  }
  return static_cast<int64_t>(done);
}

bool StreamBuffer::Feed(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0 || !consumer_) return false;
  if (storage_.empty()) {
    if (length > capacity_) return false;
    const int64_t used = Drain(data, length);
    if (used < 0) return false;
    if (static_cast<size_t>(used) < length) storage_.assign(data + used, data + length);
    return true;
  }
  if (storage_.size() + length > capacity_) return false;
  storage_.insert(storage_.end(), data, data + length);
  // The consumer reads from the storage; nothing feeds this buffer while it
  // runs.
  const int64_t used = Drain(storage_.data(), storage_.size());
  if (used < 0) return false;
  storage_.erase(storage_.begin(), storage_.begin() + used);
  return true;
}

// ---- TlsSession --------------------------------------------------------------------------

ITlsSessionObserver::~ITlsSessionObserver() = default;

struct TlsSession::EngineRecord {
  ~EngineRecord() { zorva::commons::tls_engine_free(handle); }
  zorva::commons::TlsEngineHandle* handle = nullptr;
  TlsSession* session = nullptr;
};

// The engine's C callbacks, bound to the session through the handle's user
// pointer.
struct EngineCallbacks {
  static TlsSession* session(zorva::commons::TlsEngineHandle* h) {
    auto* rec = static_cast<TlsSession::EngineRecord*>(zorva::commons::tls_engine_user(h));
    return rec ? rec->session : nullptr;
  }
  static void plaintext(zorva::commons::TlsEngineHandle* h, const uint8_t* data, size_t length) {
    TlsSession* s = session(h);
    if (s && s->observer_) s->observer_->OnPlaintext(data, length);
  }
  static long send(zorva::commons::TlsEngineHandle* h, const uint8_t* data, size_t length) {
    TlsSession* s = session(h);
    if (!s || !s->observer_) return -1;
    return s->observer_->OnCiphertext(data, length);
  }
  static void handshake(zorva::commons::TlsEngineHandle* h, bool success, long verifyResult) {
    TlsSession* s = session(h);
    if (!s) return;
    s->state_ = success ? TlsSession::kEstablished : TlsSession::kFailed;
    if (s->observer_) s->observer_->OnHandshakeDone(success, success ? 0 : verifyResult);
  }
};

TlsSession::TlsSession(ITlsSessionObserver* observer) : observer_(observer) {}

TlsSession::~TlsSession() {
  if (engine_) engine_->session = nullptr;
}

bool TlsSession::Start(const TlsOptions& options) {
  if (engine_) engine_->session = nullptr;
  engine_.reset();
  state_ = kIdle;
  auto pointers = [](const std::vector<std::string>& v) {
    std::vector<const char*> out;
    out.reserve(v.size());
    for (const auto& s : v) out.push_back(s.c_str());
    return out;
  };
  const std::vector<const char*> suites = pointers(options.cipherSuites);
  const std::vector<const char*> roots = pointers(options.extraRootCertificates);
  const std::vector<const char*> hosts = pointers(options.extraVerifyHosts);
  zorva::commons::TlsEngineOptions o{};
  o.client = 1;
  o.minVersion =
      options.minVersion == 1 ? zorva::commons::kTlsVersionTls13 : zorva::commons::kTlsVersionTls12;
  o.maxVersion =
      options.maxVersion == 1 ? zorva::commons::kTlsVersionTls13 : zorva::commons::kTlsVersionTls12;
  o.cipherSuites = suites.data();
  o.cipherSuiteCount = static_cast<int32_t>(suites.size());
  o.extraRootPems = roots.data();
  o.extraRootCount = static_cast<int32_t>(roots.size());
  o.verifyHost = options.verifyDomain.empty() ? nullptr : options.verifyDomain.c_str();
  o.extraHostCount = static_cast<int32_t>(hosts.size());
  o.extraHosts = hosts.data();
  o.serverName = options.serverName.empty() ? nullptr : options.serverName.c_str();
  o.acceptAnyCertificate = options.acceptAnyCertificate != 0 ? 1 : 0;
  o.onPlaintext = &EngineCallbacks::plaintext;
  o.onSend = &EngineCallbacks::send;
  o.onHandshake = &EngineCallbacks::handshake;
  zorva::commons::TlsEngineHandle* handle = zorva::commons::tls_engine_create(&o);
  if (handle == nullptr) return false;
  engine_ = std::make_shared<EngineRecord>();
  engine_->handle = handle;
  engine_->session = this;
  zorva::commons::tls_engine_set_user(handle, engine_.get());
  return true;
}

bool TlsSession::Handshake() {
  if (state_ != kIdle || !engine_) return false;
  state_ = kHandshaking;
  // The record stays alive even when a callback drops this session.
  std::shared_ptr<EngineRecord> engine = engine_;
  zorva::commons::tls_engine_start(engine->handle);
  return true;
}

size_t TlsSession::Feed(const uint8_t* data, size_t length) {
  if (engine_ && state_ != kIdle) {
    std::shared_ptr<EngineRecord> engine = engine_;
    zorva::commons::tls_engine_feed(engine->handle, data, length);
  }
  return length;
}

int TlsSession::Write(const uint8_t* data, size_t length) {
  if (!engine_ || state_ != kEstablished) return 0;
  std::shared_ptr<EngineRecord> engine = engine_;
  return zorva::commons::tls_engine_write(engine->handle, data, length);
}

// ---- TcpTlsTransport ---------------------------------------------------------------------

TcpTlsTransport::TcpTlsTransport(INetworkTransportObserver* observer,
                                 std::shared_ptr<PlatformShim> shim, TlsOptions options)
    : observer_(observer),
      shim_(std::move(shim)),
      options_(std::move(options)),
      packer_(std::make_unique<commons::packer>()) {}

TcpTlsTransport::~TcpTlsTransport() {
  queue_.clear();
  packer_.reset();
  errorTimer_.reset();
  stream_.reset();
  session_.reset();
  inner_.reset();
}

void TcpTlsTransport::SetInnerTransport(TransportPtr inner) {
  inner_ = std::move(inner);
  if (inner_) inner_->SetObserver(this);
}

bool TcpTlsTransport::Connect(const ip::sockaddr_t& remote, const ip::sockaddr_t& local) {
  return inner_ ? inner_->Connect(remote, local) : false;
}

int TcpTlsTransport::ConnectWithEarlyData(const ip::sockaddr_t& remote,
                                          std::span<const uint8_t> data) {
  return inner_ ? inner_->ConnectWithEarlyData(remote, data) : 0;
}

void TcpTlsTransport::FlagTrafficStats() {
  if (inner_) inner_->FlagTrafficStats();
}

void TcpTlsTransport::SetIdleTimeout(int seconds) {
  if (inner_) inner_->SetIdleTimeout(seconds);
}

const ip::sockaddr_t* TcpTlsTransport::GetRemoteAddress() const {
  static const ip::sockaddr_t kNone{};
  return inner_ ? inner_->GetRemoteAddress() : &kNone;
}

const ip::sockaddr_t* TcpTlsTransport::GetLocalAddress() const {
  static const ip::sockaddr_t kNone{};
  return inner_ ? inner_->GetLocalAddress() : &kNone;
}

int TcpTlsTransport::GetLinkType() const { return inner_ ? inner_->GetLinkType() : kLinkTcp; }

std::string TcpTlsTransport::GetProxyInfo() const {
  return inner_ ? inner_->GetProxyInfo() : std::string();
}

bool TcpTlsTransport::IsConnected() const {
  if (!inner_ || !inner_->IsConnected()) return false;
  return options_.mode == 0 || (session_ && session_->IsEstablished());
}

bool TcpTlsTransport::IsWritable() const {
  return inner_ && inner_->IsWritable() && queue_.empty();
}

int TcpTlsTransport::SendPacket(const commons::packet& p) {
  return sendPacketThrough(*this, *packer_, p);
}

int TcpTlsTransport::Send(const void* data, size_t length) {
  if (!IsConnected() || !IsWritable()) return kSendNotConnected;
  if (!session_) return inner_->Send(data, length);
  if (length > static_cast<size_t>(INT_MAX)) return kSendNotConnected;
  if (session_->Write(static_cast<const uint8_t*>(data), length) == static_cast<int>(length)) {
    return 0;
  }
  // Reported from the queue, once until it has been delivered.
  if (errorTimer_ || !shim_) return kSendNotConnected;
  errorTimer_ = shim_->CreateTimer(
      [this] {
        CallbackScope scope(*this);
        errorTimer_.reset();
        if (observer_) observer_->OnError(this, kErrorTlsWriteFailed);
      },
      0, true);
  return kSendNotConnected;
}

void TcpTlsTransport::OnConnect(INetworkTransport*, bool ok) {
  CallbackScope scope(*this);
  if (!ok) {
    Fail();
    return;
  }
  if (options_.mode == 0) {
    Complete();
    return;
  }
  session_ = std::make_unique<TlsSession>(static_cast<ITlsSessionObserver*>(this));
  if (!session_->Start(options_)) {
    // No engine: nothing would ever answer, so the connect fails here.
    Fail();
    return;
  }
  session_->Handshake();
}

void TcpTlsTransport::OnHandshakeDone(bool ok, long errorNumber) {
  CallbackScope scope(*this);
  verifyResult_ = ok ? kVerifyOk : certVerifyResultFromError(errorNumber);
  if (shim_) {
    std::string suffix;
    if (!ok) {
      suffix = ", cert verify code: " + std::to_string(errorNumber) + " " +
               certVerifyResultName(verifyResult_);
      if (verifyResult_ >= 1 && verifyResult_ <= 11) suffix += ", unrecoverable error!";
    }
    const std::string remote =
        inner_ ? ip::addressToLogString(*inner_->GetRemoteAddress()) : std::string();
    shim_->GetLogger()->Log(1, "tcptls handshake %s with %s%s", ok ? "success" : "failure",
                            remote.c_str(), suffix.c_str());
    if (!ok && errorNumber != 0) {
      // The link's owner sees only a failed connect; this line says which
      // peer was refused and why. One line per handshake, so it is bounded
      // by the owner's reconnect pacing.
      const std::string& host =
          !options_.verifyDomain.empty() ? options_.verifyDomain : options_.serverName;
      shim_->GetLogger()->Log(2, "tls peer %s (%s) not trusted: %s (verify error %ld)",
                              host.empty() ? "without a host name" : host.c_str(), remote.c_str(),
                              zorva::commons::reportedVerifyErrorText(errorNumber), errorNumber);
    }
  }
  if (ok) {
    Complete();
  } else {
    Fail();
  }
}

void TcpTlsTransport::Complete() {
  if (!stream_) {
    stream_ = std::make_unique<StreamBuffer>(
        [this](const uint8_t* data, size_t length) -> int {
          if (!observer_) return clampToInt(length);
          return observer_->OnData(this, data, length);
        },
        kBufferCapacity);
  }
  if (observer_) observer_->OnConnect(this, true);
}

void TcpTlsTransport::Fail() {
  if (shim_) {
    std::string line = "[facility] generic tcp connect fail, remote: ";
    if (inner_)
      line += ip::addressToLogString(ip::socketAddressToString(*inner_->GetRemoteAddress()));
    line += ", verify_domain: " + options_.verifyDomain;
    if (!options_.cipherSuites.empty()) {
      line += ", cipher_suites: ";
      for (const auto& suite : options_.cipherSuites) line += suite + ":";
    }
    shim_->GetLogger()->Log(1, "%s", line.c_str());
  }
  if (observer_) observer_->OnConnect(this, false);
}

void TcpTlsTransport::FeedStream(const uint8_t* data, size_t length) {
  if (!stream_ || streamFailed_ || length == 0) return;
  if (stream_->Feed(data, length)) return;
  // The observer refused the stream or left more than the buffer holds: the
  // bytes after the gap cannot be read.
  streamFailed_ = true;
  if (observer_) observer_->OnError(this, kErrorSocket);
}

int TcpTlsTransport::OnData(INetworkTransport*, const uint8_t* data, size_t length) {
  CallbackScope scope(*this);
  if (session_) {
    session_->Feed(data, length);
  } else {
    FeedStream(data, length);
  }
  return clampToInt(length);
}

void TcpTlsTransport::OnPlaintext(const uint8_t* data, size_t length) {
  CallbackScope scope(*this);
  FeedStream(data, length);
}

int TcpTlsTransport::OnCiphertext(const uint8_t* data, size_t length) {
  if (!inner_ || !inner_->IsConnected()) return kSendNotConnected;
  if (IsWritable()) {
    if (inner_->Send(data, length) == 0) return clampToInt(length);
    if (inner_->IsWritable()) return kSendNotConnected;
  }
  queue_.emplace_back(data, data + length);
  return clampToInt(length);
}

void TcpTlsTransport::OnError(INetworkTransport*, int code) {
  CallbackScope scope(*this);
  errorTimer_.reset();
  if (observer_) observer_->OnError(this, code);
}

void TcpTlsTransport::OnWritable(INetworkTransport*) {
  CallbackScope scope(*this);
  while (!queue_.empty() && inner_ && inner_->IsWritable()) {
    if (inner_->Send(queue_.front().data(), queue_.front().size()) != 0) break;
    queue_.pop_front();
  }
  // Passed on in plain mode too, where nothing is ever queued: the observer
  // waits for it after a refused send.
  if (IsWritable() && observer_) observer_->OnWritable(this);
}

}  // namespace transport
