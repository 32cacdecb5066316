#include "transport/upload/http_request.h"

#include <cstdio>
#include <string_view>

#include "base/address.h"
#include "base/log/log.h"
#include "base/network_monitor.h"
#include "transport/http_message.h"
#include "transport/platform_shim.h"
#include "transport/transport_facility.h"

namespace transport {

namespace {

using zorva::base::kLogError;
using zorva::base::kLogInfo;
using zorva::base::log;

// A file part read from disk is cut at this size; the uploaders' archives
// stay below 10 MiB.
constexpr size_t kMaxFilePartBytes = 16 * 1024 * 1024;

// Texts placed inside a quoted multipart header parameter.
bool isSafeQuotedText(const std::string& text) {
  return text.find_first_of("\"\r\n", 0) == std::string::npos &&
         text.find('\0') == std::string::npos;
}

bool isSafeRequestPath(const std::string& path) {
  if (path.empty()) return false;
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string readWholeFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[16384];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (out.size() + n > kMaxFilePartBytes) {
      out.clear();
      break;
    }
    out.append(buf, n);
  }
  std::fclose(f);
  return out;
}

}  // namespace

// ---- HttpRequest -----------------------------------------------------------------------

HttpRequest::HttpRequest() = default;
HttpRequest::~HttpRequest() = default;
HttpRequest::HttpRequest(const HttpRequest&) = default;
HttpRequest& HttpRequest::operator=(const HttpRequest&) = default;

// ---- HttpRequestBase -------------------------------------------------------------------

HttpRequestBase::HttpRequestBase(HttpResultCallback callback, int queueId)
    : callback_(std::move(callback)), queueId_(queueId) {}

HttpRequestBase::~HttpRequestBase() = default;

bool HttpRequestBase::send(const std::string&, const std::string&, const std::string&, uint32_t) {
  return false;
}

void HttpRequestBase::setHeader(const std::string& name, const std::string& value) {
  if (name.empty() || value.empty()) return;
  if (!isValidHttpHeaderName(name) || !isValidHttpHeaderValue(value)) return;
  std::lock_guard<std::mutex> lock(mu_);
  headers_[name] = value;
}

void HttpRequestBase::setFormField(const std::string& name, const std::string& value) {
  if (!isSafeQuotedText(name)) return;
  std::lock_guard<std::mutex> lock(mu_);
  formFields_[name] = value;
  updateContentType();
}

void HttpRequestBase::addFile(const std::string& name, const std::string& filePath,
                              const std::string& content) {
  if (filePath.empty() || !isSafeQuotedText(name) || !isSafeQuotedText(filePath)) return;
  std::lock_guard<std::mutex> lock(mu_);
  files_[name] = {filePath, content};
  updateContentType();
}

void HttpRequestBase::setRawBody(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  rawBody_ = std::move(body);
}

void HttpRequestBase::updateContentType() {
  if (formFields_.empty() && files_.empty()) return;
  headers_["Content-Type"] = std::string("multipart/form-data; boundary=") + kMultipartBoundary;
}

std::map<std::string, std::string> HttpRequestBase::headersForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return headers_;
}

std::string HttpRequestBase::buildBody() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string body = rawBody_;
  if (formFields_.empty() && files_.empty()) return body;
  const std::string dashBoundary = std::string("--") + kMultipartBoundary;
  for (const auto& [name, value] : formFields_) {
    body += dashBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  for (const auto& [name, file] : files_) {
    const auto& [path, content] = file;
    body += dashBoundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + path + "\"\r\n";
    body += "Content-Type: application/octet-stream\r\n\r\n";
    body += content.empty() ? readWholeFile(path) : content;
    body += "\r\n";
  }
  body += dashBoundary + "--\r\n";
  return body;
}

// ---- HttpRequestFactory ----------------------------------------------------------------

HttpRequestFactory::HttpRequestFactory(std::string host, int port, uint8_t tls, std::string extra,
                                       HttpRequestEnvironment environment)
    : host_(std::move(host)),
      tls_(tls),
      port_(environment.portForTest != 0 ? environment.portForTest : port),
      extra_(std::move(extra)),
      environment_(std::move(environment)) {}

HttpRequestFactory::~HttpRequestFactory() = default;

std::shared_ptr<HttpRequestImpl> HttpRequestFactory::createRequest(HttpResultCallback callback,
                                                                   int queueId) {
  auto* request = new HttpRequestImpl(host_, static_cast<uint16_t>(port_), tls_, environment_,
                                      std::move(callback), queueId);
  return std::shared_ptr<HttpRequestImpl>(request, zorva::base::destroyRefObject());
}

// ---- HttpRequestImpl -------------------------------------------------------------------

HttpRequestImpl::HttpRequestImpl(std::string host, uint16_t port, uint8_t tls,
                                 HttpRequestEnvironment environment, HttpResultCallback callback,
                                 int queueId)
    : HttpRequestBase(std::move(callback), queueId),
      host_(std::move(host)),
      port_(port),
      tls_(tls),
      environment_(std::move(environment)) {
  HttpParserLimits limits;
  limits.maxBodyBytes = kMaxUploadResponseBodyBytes;
  parser_ = std::make_unique<HttpParser>(limits);
}

HttpRequestImpl::~HttpRequestImpl() {
  transport_.reset();
  timer_.reset();
  resolver_.reset();
  parser_.reset();
  disconnectAllSignals();
}

bool HttpRequestImpl::send(const std::string& path, const std::string& method,
                           const std::string& userAgent, uint32_t timeoutMs) {
  auto keep = shared_from_this();
  path_ = path;
  method_ = method;
  done_ = false;
  if (!userAgent.empty()) setHeader("User-Agent", userAgent);

  timer_.reset();
  if (timeoutMs != 0) {
    timer_ = std::make_unique<zorva::base::XpalTimer>();
    timer_->initOneShot(
        [this](uint64_t) {
          auto self = shared_from_this();
          log(kLogError, "http request to %s timeout.\n", host_.c_str());
          fail(kHttpRequestTimedOut);
        },
        xpal_tick_now() + timeoutMs, queueId_);
  }

  // A path that could split the request line is never sent.
  if (!isSafeRequestPath(path_) || !isValidHttpHeaderName(method_)) {
    log(kLogError, "%s, invalid request line.", "Send");
    fail(kHttpRequestLinkFailed);
    return false;
  }

  // A literal address needs no lookup: the system resolver would answer it
  // with itself, and an environment without a resolver never answers.
  if (resolvedIp_.empty() && ip::isIpAddress(host_)) resolvedIp_ = host_;
  if (ip::isIpAddress(resolvedIp_)) return connectTo();

  std::shared_ptr<PlatformShim> shim =
      environment_.facility ? environment_.facility->GetPlatformShim() : nullptr;
  resolver_ = shim ? shim->CreateDnsResolver() : nullptr;
  if (!resolver_) {
    log(kLogError, "%s, dns query failed.", "Send");
    fail(kHttpRequestDnsFailed);
    return false;
  }
  ResolveRequest ask;
  ask.host = host_;
  std::weak_ptr<HttpRequestImpl> weak = weak_from_this();
  ask.callback = [weak](int error, const std::vector<std::string>& addresses) {
    if (auto self = weak.lock()) self->onDns(error, addresses);
  };
  resolver_->Resolve(std::move(ask));
  return true;
}

void HttpRequestImpl::onDns(int error, const std::vector<std::string>& addresses) {
  if (done_) return;
  log(kLogError, "dns returned with size %u.", static_cast<unsigned>(addresses.size()));
  if (error == 0 && !addresses.empty() && ip::isIpAddress(addresses.front())) {
    log(kLogInfo, "[dns] parsed ip %s", ip::addressToLogString(addresses.front()).c_str());
    resolvedIp_ = addresses.front();
    connectTo();
    return;
  }
  log(kLogError, "%s, dns can't get valid ip.", "HttpRequestImpl::on_dns_cb");
  fail(kHttpRequestDnsFailed);
}

bool HttpRequestImpl::connectTo() {
  TlsOptions options(tls_);
  if (tls_ != 0) {
    // The peer's certificate must name the host this request was made for.
    options.serverName = host_;
    options.verifyDomain = host_;
    options.extraRootCertificates = environment_.extraRootCertificates;
  }
  TransportPtr next = environment_.facility ? environment_.facility->CreateTcpTransport(
                                                  this, true, std::move(options))
                                            : nullptr;
  transport_ = std::move(next);
  parser_->init();
  if (method_ == "HEAD") parser_->expectResponseTo(kHttpHead);
  bodySeen_ = 0;
  result_ = HttpResult{};
  if (transport_ && transport_->Connect(ip::parseAddress(resolvedIp_, port_), ip::sockaddr_t{})) {
    log(kLogInfo, "http request connecting");
    return true;
  }
  log(kLogError, "%s, tcp connect failed. ", "do_connect");
  fail(kHttpRequestLinkFailed);
  return false;
}

void HttpRequestImpl::OnConnect(INetworkTransport*, bool ok) {
  auto keep = shared_from_this();
  if (!ok) {
    log(kLogError, "%s, tcp client connect failed.", "OnConnect");
    fail(kHttpRequestLinkFailed);
    return;
  }
  if (auto monitor = environment_.monitor.lock()) {
    monitor->networkTypeChanged.disconnect(this);
    monitor->networkTypeChanged.connect(
        this, [this](bool, int oldType, int newType) { onNetworkTypeChanged(oldType, newType); });
  }
  finished_ = 0;
  const std::string text = buildRequestText();
  log(kLogInfo, "http request start to send buffer with size %d", static_cast<int>(text.size()));
  if (transport_) transport_->Send(text.data(), text.size());
}

std::string HttpRequestImpl::buildRequestText() {
  std::string text = method_ + " " + path_ + " HTTP/1.1\r\n";
  text += "Host: " + host_ + "\r\n";
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [name, value] : headers_) text += name + ": " + value + "\r\n";
  }
  if (method_ == "POST") {
    const std::string body = buildBody();
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
  } else {
    text += "\r\n";
  }
  return text;
}

int HttpRequestImpl::OnData(INetworkTransport*, const uint8_t* data, size_t length) {
  auto keep = shared_from_this();
  if (done_) return static_cast<int>(length);
  if (!parser_->feed(data, length)) {
    fail(kHttpRequestLinkFailed);
    return static_cast<int>(length);
  }
  const std::string& body = parser_->body();
  if (body.size() > bodySeen_) {
    std::string chunk = body.substr(bodySeen_);
    bodySeen_ = body.size();
    if (!result_.body.empty()) {
      result_.status = parser_->statusCode();
      result_.headers = parser_->headers();
      result_.final = 0;
      result_.code = kHttpRequestChunk;
      deliver();
      if (done_) return static_cast<int>(length);
    }
    result_.body = std::move(chunk);
  }
  if (parser_->complete()) {
    result_.status = parser_->statusCode();
    result_.headers = parser_->headers();
    result_.final = 1;
    result_.code = kHttpRequestComplete;
    done_ = true;
    deliver();
  }
  return static_cast<int>(length);
}

void HttpRequestImpl::OnError(INetworkTransport*, int) {
  auto keep = shared_from_this();
  transport_.reset();
  fail(kHttpRequestLinkFailed);
}

void HttpRequestImpl::onNetworkTypeChanged(int oldType, int newType) {
  if (oldType == newType || finished_ != 0) return;
  auto keep = shared_from_this();
  log(kLogError, "http failed due to network changed");
  fail(kHttpRequestLinkFailed);
}

void HttpRequestImpl::fail(int32_t code) {
  if (done_) return;
  done_ = true;
  // Nothing of this attempt may report after its failure.
  transport_.reset();
  resolver_.reset();
  result_.status = kHttpRequestFailureStatus;
  result_.final = 1;
  result_.code = code;
  deliver();
}

void HttpRequestImpl::deliver() {
  finished_ = 1;
  timer_.reset();
  HttpResultCallback callback;
  std::shared_ptr<HttpResult> copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queueId_ <= 0 || !callback_) return;
    callback = callback_;
    copy = std::make_shared<HttpResult>(result_);
  }
  // Called outside the lock: the owner may fill or drop the request inside.
  callback(std::move(copy));
}

}  // namespace transport
