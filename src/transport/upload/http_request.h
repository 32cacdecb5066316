// A one-shot HTTP/1.1 request for uploads: it resolves the host, opens a TCP
// connection (TLS when asked, with the peer's chain and host name verified)
// through the transport facility, writes the request text and, for POST, a
// body that may be a multipart/form-data form with files, parses the answer
// and hands each result to its owner's callback. Time-outs, DNS failures,
// connection failures and network changes end the request with a code.
//
// Threading: a request belongs to the queue it was made for (the uploaders
// use the main queue, where the facility's transports deliver); its timer,
// DNS answer, transport callbacks, network-change slot and result callbacks
// run there. The header, form and file maps are guarded by a mutex, so the
// owner may fill them from another thread before send.
#ifndef ZP_TRANSPORT_UPLOAD_HTTP_REQUEST_H
#define ZP_TRANSPORT_UPLOAD_HTTP_REQUEST_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/signal.h"
#include "base/xpal_wrappers.h"
#include "transport/network_transport.h"

namespace zorva::base {
class NetworkMonitor;
}

namespace transport {

class HttpParser;
class ShimDnsQuery;
class TransportFacility;

// The fixed multipart boundary (16 hyphens, then 8 letters).
inline constexpr char kMultipartBoundary[] = "----------------ZorvaLab";
// A response body beyond this is a parser failure.
inline constexpr size_t kMaxUploadResponseBodyBytes = 1024 * 1024;

// Result codes of HttpResult::code.
enum HttpRequestCode : int32_t {
  kHttpRequestChunk = 0,       // an intermediate body chunk
  kHttpRequestComplete = 1,    // the answer is complete
  kHttpRequestDnsFailed = 2,   // no usable address for the host
  kHttpRequestTimedOut = 3,    // the time-out passed first
  kHttpRequestLinkFailed = 4,  // connection, transport, parser or network change
};

// The status of every failure result.
inline constexpr int32_t kHttpRequestFailureStatus = 404;

// What the owner receives, as a shared copy.
struct HttpResult {
  // Response headers with lower-case names; a repeated name keeps its first
  // value.
  std::map<std::string, std::string> headers;
  // The latest body chunk.
  std::string body;
  // The HTTP status; 404 on every failure.
  int32_t status = 0;
  // 1 for the last result of the request, 0 for an intermediate chunk.
  int32_t final = 0;
  // An HttpRequestCode.
  int32_t code = 0;
};

using HttpResultCallback = std::function<void(std::shared_ptr<HttpResult> result)>;

// The plain record in which an uploader describes a request before it makes
// and drives one.
struct HttpRequest {
  HttpRequest();
  ~HttpRequest();
  HttpRequest(const HttpRequest&);
  HttpRequest& operator=(const HttpRequest&);

  std::string host;
  std::string path;
  // Handed on to the request factory; nothing depends on it.
  std::string extra;
  uint16_t port = 80;
  uint8_t tls = 0;
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> formFields;
  std::string fileFieldName;
  std::string fileName;
  std::string method = "PUT";
  // Read by the result uploader: delete the archived files.
  uint8_t deleteSources = 0;
  // Called on the request's queue with the HTTP status of each final result
  // (404 for a failure).
  std::function<void(int status)> resultCallback;
};

// What a request needs of the service environment. Both outlive every
// request made with them; the monitor may be absent (no network-change
// handling then).
struct HttpRequestEnvironment {
  TransportFacility* facility = nullptr;  // not owned; required
  std::weak_ptr<zorva::base::NetworkMonitor> monitor;
  // PEM roots trusted besides the built-in ones (tests and private servers).
  std::vector<std::string> extraRootCertificates;
  // Non-zero: every request goes to this port instead of its own (loopback
  // test servers listen on ports the OS picks).
  uint16_t portForTest = 0;
};

// The base of the request: its maps, raw body and multipart body builder.
class HttpRequestBase : public zorva::base::XpalRefObject {
 public:
  HttpRequestBase(HttpResultCallback callback, int queueId);
  ~HttpRequestBase() override;

  // False in the base.
  virtual bool send(const std::string& path, const std::string& method,
                    const std::string& userAgent, uint32_t timeoutMs);

  // Stores the header when both are non-empty and form a valid header line
  // (no CR, LF or NUL): a value from outside cannot add lines.
  void setHeader(const std::string& name, const std::string& value);
  // Stores the field and sets the multipart Content-Type. A name holding a
  // quote, CR or LF is refused.
  void setFormField(const std::string& name, const std::string& value);
  // Ignored for an empty file path (or a name or path holding a quote, CR or
  // LF); else the file part `name` with `content`, or, when the content is
  // empty, the file read from `filePath` at buildBody.
  void addFile(const std::string& name, const std::string& filePath, const std::string& content);
  void setRawBody(std::string body);
  // The body: the raw body alone without form fields and files; else the
  // raw body followed by the multipart form.
  std::string buildBody();
  std::map<std::string, std::string> headersForTest();

 protected:
  // Requires mu_.
  void updateContentType();

  std::mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::string> headers_;
  std::map<std::string, std::string> formFields_;
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::string rawBody_;
  HttpResultCallback callback_;
  // Fixed after construction.
  const int queueId_;
};

class HttpRequestImpl;

// Owned by the uploader that made it from its HttpRequest record.
class HttpRequestFactory {
 public:
  HttpRequestFactory(std::string host, int port, uint8_t tls, std::string extra,
                     HttpRequestEnvironment environment);
  virtual ~HttpRequestFactory();
  // A new request on `queueId`; its results reach `callback`.
  virtual std::shared_ptr<HttpRequestImpl> createRequest(HttpResultCallback callback, int queueId);

 private:
  const std::string host_;
  const uint8_t tls_;
  const int port_;
  const std::string extra_;
  const HttpRequestEnvironment environment_;
};

class HttpRequestImpl : public HttpRequestBase,
                        public zorva::base::SignalReceiver,
                        public INetworkTransportObserver,
                        public std::enable_shared_from_this<HttpRequestImpl> {
 public:
  HttpRequestImpl(std::string host, uint16_t port, uint8_t tls, HttpRequestEnvironment environment,
                  HttpResultCallback callback, int queueId);
  // Releases the transport, the timer, the parser and the network slot.
  ~HttpRequestImpl() override;

  // On the request's queue. True when the request is under way; false when it
  // failed at once (its failure result was then delivered). A timeout of 0
  // means none. The path must hold no blank or control character.
  bool send(const std::string& path, const std::string& method, const std::string& userAgent,
            uint32_t timeoutMs) override;

  // INetworkTransportObserver
  void OnConnect(INetworkTransport* transport, bool ok) override;
  int OnData(INetworkTransport* transport, const uint8_t* data, size_t length) override;
  void OnError(INetworkTransport* transport, int code) override;

  const std::string& resolvedIpForTest() const { return resolvedIp_; }

 private:
  void onDns(int error, const std::vector<std::string>& addresses);
  bool connectTo();
  void onNetworkTypeChanged(int oldType, int newType);
  // Ends the request with a failure: status 404, final 1, `code`; the
  // connection and any pending lookup are dropped so nothing follows.
  void fail(int32_t code);
  void deliver();
  std::string buildRequestText();

  // Fixed after construction.
  const std::string host_;
  const uint16_t port_;
  const uint8_t tls_;
  const HttpRequestEnvironment environment_;

  // The request's queue only.
  TransportPtr transport_;
  std::unique_ptr<zorva::base::XpalTimer> timer_;
  std::unique_ptr<ShimDnsQuery> resolver_;
  std::unique_ptr<HttpParser> parser_;
  std::string path_;
  std::string method_;
  uint8_t finished_ = 1;
  // Set once a final result was delivered: nothing more is reported.
  bool done_ = false;
  size_t bodySeen_ = 0;
  HttpResult result_;
  std::string resolvedIp_;
};

}  // namespace transport

#endif  // ZP_TRANSPORT_UPLOAD_HTTP_REQUEST_H
