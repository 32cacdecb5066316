// One HTTP/1.1 request at a time over a TCP or TLS transport of the
// facility: the URL's host is resolved through the platform (or an address
// is given), one address is picked at random, the request goes out on an
// HttpLink, and the response or the failure reaches the observer. The
// connection can be kept for the next request; a timer ends requests that
// take too long. Log lines start with "[http] ".
//
// Threading: the main queue only; resolution results, timers and every
// observer call arrive there.
#ifndef ZP_TRANSPORT_HTTP_CLIENT_H
#define ZP_TRANSPORT_HTTP_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "transport/http_message.h"
#include "transport/network_transport.h"
#include "transport/platform_shim.h"

namespace transport {

class TransportFacility;

enum HttpClientError : int {
  kInternalError = 0,
  kInvalidDns = 1,         // resolution failed or gave no address
  kTransportNotReady = 2,  // the connect could not be started
  kSocketError = 3,
  kTlsHandShakeError = 4,
  kSocketClose = 5,
  kContentError = 6,  // the response did not parse
  kRequestTimeout = 7,
  kUnmappedTransportError = 99,
};

// The client error of a transport error code: 0 socket error, 6 TLS write
// failure, 7 socket close; anything else kUnmappedTransportError.
int httpErrorOfTransportError(int transportError);

class IHttpClient;

// Implemented by the users of a client. Every call may release the client.
class IHttpClientObserver {
 public:
  virtual ~IHttpClientObserver();
  // True when the request was written on a fresh connection; false when that
  // write failed or the connection was closed after a response.
  virtual void OnConnected(IHttpClient* client, bool ok) = 0;
  virtual void OnResponse(IHttpClient* client, const HttpResponseMessage& response) = 0;
  virtual void OnError(IHttpClient* client, int error) = 0;
};

class IHttpClient {
 public:
  // Resolves the URL's host, connects and sends. False (nothing reported)
  // when it could not be started: empty host, or a request that cannot be
  // written safely (see serializeHttpRequest).
  virtual bool Request(const HttpRequestMessage& request) = 0;
  // The same against `address`, with TLS when `tls` is set; reuses the open
  // connection when it goes to that address.
  virtual bool RequestTo(const ip::sockaddr_t& address, const HttpRequestMessage& request,
                         bool tls) = 0;
  // Sends on the open connection; without one, falls back to Request when
  // allowed.
  virtual bool SendRequest(const HttpRequestMessage& request, bool allowFallback) = 0;
  // Sends bytes as they are on the open connection.
  virtual bool SendRaw(const std::string& bytes) = 0;
  // Drops the resolver (a pending resolution is abandoned) and the link.
  virtual void Close() = 0;
  // Deletes the client; inside an observer call, when that call returns.
  virtual void Release() = 0;
  virtual void SetResolveOption(int option) = 0;
  virtual void SetKeepAlive(bool on) = 0;
  virtual void SetTimeout(uint32_t ms) = 0;
  virtual void SetObserver(IHttpClientObserver* observer) = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsBusy() const = 0;
  // The link's IP text and port; empty and 0 without a link.
  virtual std::pair<std::string, uint16_t> GetRemoteAddress() const = 0;

 protected:
  virtual ~IHttpClient();
};

struct HttpClientReleaser {
  void operator()(IHttpClient* c) const {
    if (c) c->Release();
  }
};

class HttpLink;

// What a link tells its client.
class IHttpLinkObserver {
 public:
  virtual ~IHttpLinkObserver();
  virtual void OnLinkResponse(HttpLink* link, const HttpResponseMessage& response) = 0;
  virtual void OnLinkError(HttpLink* link, int code) = 0;
  virtual void OnLinkConnected(HttpLink* link) = 0;
};

// One connection with its own response parser. Its observer may destroy the
// link from inside every call.
class HttpLink : public INetworkTransportObserver {
 public:
  enum State : int { kIdle = 0, kConnecting = 1, kConnected = 2 };

  // `facility` (not owned) makes the transport and outlives the link.
  HttpLink(TransportFacility* facility, IHttpLinkObserver* observer);
  ~HttpLink() override;
  HttpLink(const HttpLink&) = delete;
  HttpLink& operator=(const HttpLink&) = delete;

  void SetPort(uint16_t port) { port_ = port; }
  void SetHost(const std::string& ip) { host_ = ip; }
  void SetTls(bool on) { tls_.mode = on ? 1 : 0; }
  // Becomes both the verification domain and the server name.
  void SetTlsDomain(const std::string& domain);
  // The method of the request whose answer comes next (HEAD answers carry
  // no body).
  void ExpectResponseTo(int method) { parser_.expectResponseTo(method); }
  // Asks the facility for a transport and connects it; false when none
  // could be made or started.
  bool Connect();
  // False without a connected transport; the transport's own result is not
  // looked at.
  bool Send(const void* data, size_t length);
  void SetObserver(IHttpLinkObserver* observer) { observer_ = observer; }
  bool IsConnected() const { return state_ == kConnected; }
  bool IsSameAddress(const ip::sockaddr_t& address) const;
  const std::string& GetHost() const { return host_; }
  uint16_t GetPort() const { return port_; }
  const TlsOptions& tlsOptions() const { return tls_; }

  // INetworkTransportObserver
  void OnConnect(INetworkTransport* transport, bool ok) override;
  void OnError(INetworkTransport* transport, int code) override;
  int OnData(INetworkTransport* transport, const uint8_t* data, size_t length) override;

 private:
  TransportFacility* facility_;
  IHttpLinkObserver* observer_;
  TlsOptions tls_;
  std::string host_;
  uint16_t port_ = 0;
  State state_ = kIdle;
  HttpParser parser_;
  TransportPtr transport_;
};

class HttpClient final : public IHttpClient, private IHttpLinkObserver {
 public:
  static constexpr uint32_t kDefaultTimeoutMs = 8000;
  enum State : int { kStateIdle = 1, kStateConnecting = 2, kStateConnected = 3, kStateSent = 4 };

  // `facility` (not owned) outlives the client.
  HttpClient(TransportFacility* facility, IHttpClientObserver* observer);

  // IHttpClient
  bool Request(const HttpRequestMessage& request) override;
  bool RequestTo(const ip::sockaddr_t& address, const HttpRequestMessage& request,
                 bool tls) override;
  bool SendRequest(const HttpRequestMessage& request, bool allowFallback) override;
  bool SendRaw(const std::string& bytes) override;
  void Close() override;
  void Release() override;
  void SetResolveOption(int option) override { resolveOption_ = option; }
  void SetKeepAlive(bool on) override { keepAlive_ = on; }
  void SetTimeout(uint32_t ms) override { timeoutMs_ = ms; }
  void SetObserver(IHttpClientObserver* observer) override { observer_ = observer; }
  bool IsConnected() const override;
  bool IsBusy() const override;
  std::pair<std::string, uint16_t> GetRemoteAddress() const override;

  int state() const { return state_; }
  int status() const { return status_; }

 private:
  // Runs an observer call; a Release inside it is carried out when the
  // outermost call returns.
  class ObserverScope {
   public:
    explicit ObserverScope(HttpClient& c) : c_(c) { ++c.inCallback_; }
    ~ObserverScope();
    ObserverScope(const ObserverScope&) = delete;
    ObserverScope& operator=(const ObserverScope&) = delete;

   private:
    HttpClient& c_;
  };

  ~HttpClient() override;

  // IHttpLinkObserver
  void OnLinkResponse(HttpLink* link, const HttpResponseMessage& response) override;
  void OnLinkError(HttpLink* link, int code) override;
  void OnLinkConnected(HttpLink* link) override;

  void SetStatus(int status);
  void OnTimeout();
  void OnResolved(int error, const std::vector<std::string>& addresses);
  // Adds or adopts the keep-alive header.
  void ApplyKeepAlive(HttpRequestMessage& request);
  void LogStart(const HttpRequestMessage& request);
  bool SendSerialized();
  void Log(int level, const std::string& text);

  TransportFacility* facility_;
  std::shared_ptr<PlatformShim> shim_;
  IHttpClientObserver* observer_;
  int resolveOption_ = 0;
  bool keepAlive_ = false;
  int inCallback_ = 0;
  bool deletePending_ = false;
  int status_ = 0;
  int state_ = kStateIdle;
  uint32_t timeoutMs_ = kDefaultTimeoutMs;
  std::unique_ptr<ShimDnsQuery> resolver_;
  std::unique_ptr<HttpLink> link_;
  PlatformTimerPtr timer_;
  std::string serialized_;
  std::string host_;
  int method_ = kHttpGet;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_HTTP_CLIENT_H
