/*
 * Runs an HTTP exchange as callbacks passed between two layers. HttpClient serializes the request,
 * finds an address and owns an HttpLink, which connects a transport, feeds incoming bytes to its
 * parser and reports back. status_ is nonzero while a request is running and goes with the timer,
 * whereas state_ follows the connection, so a kept connection is connected with status 0. Failures
 * found before a request call returns make it return false; later ones go to the observer. An
 * observer may release the client during a call, so ObserverScope puts the deletion off until the
 * outermost call ends.
 */
#include "transport/http_client.h"

#include <climits>
#include <cstdio>
#include <utility>

#include "commons/helpers.h"
#include "transport/transport_facility.h"

namespace transport {

IHttpClientObserver::~IHttpClientObserver() = default;
IHttpClient::~IHttpClient() = default;
IHttpLinkObserver::~IHttpLinkObserver() = default;

int httpErrorOfTransportError(int transportError) {
  switch (transportError) {
    case 0:
      return kSocketError;
    case 6:
      return kTlsHandShakeError;
    case 7:
      return kSocketClose;
    default:
      return kUnmappedTransportError;
  }
}

namespace {

std::string pointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

}  // namespace

// ---- HttpLink ------------------------------------------------------------------------------

HttpLink::HttpLink(TransportFacility* facility, IHttpLinkObserver* observer)
    : facility_(facility), observer_(observer) {}

HttpLink::~HttpLink() = default;

void HttpLink::SetTlsDomain(const std::string& domain) {
  tls_.verifyDomain = domain;
  tls_.serverName = domain;
}

bool HttpLink::IsSameAddress(const ip::sockaddr_t& address) const {
  // Compares parsed socket addresses and not text, so host_ has to hold an IP address here and not
  // a name.
  return ip::isSameSocketAddress(ip::parseAddress(host_, port_), address);
}

bool HttpLink::Connect() {
  const ip::sockaddr_t address = ip::parseAddress(host_, port_);
  TlsOptions options = tls_;
  TransportPtr transport =
      facility_ ? facility_->CreateTcpTransport(this, false, std::move(options)) : nullptr;
  // Replaces any earlier transport even when none could be made, so a failed Connect does not
  // leave the old one in use.
  transport_ = std::move(transport);
  if (!transport_) return false;
  state_ = kConnecting;
  parser_.init();
  return transport_->Connect(address, ip::sockaddr_t{});
}

bool HttpLink::Send(const void* data, size_t length) {
  if (!transport_ || !transport_->IsConnected()) return false;
  transport_->Send(data, length);
  return true;
}

void HttpLink::OnConnect(INetworkTransport*, bool ok) {
  if (ok) {
    state_ = kConnected;
    if (observer_) observer_->OnLinkConnected(this);
    return;
  }
  // Written before the observer call, because HttpClient answers a link error by destroying this
  // link.
  state_ = kIdle;
  if (observer_) observer_->OnLinkError(this, kSocketError);
}

void HttpLink::OnError(INetworkTransport*, int code) {
  state_ = kIdle;
  if (observer_) observer_->OnLinkError(this, httpErrorOfTransportError(code));
}

// Reports the whole input as consumed, capped at INT_MAX, even when the response is still
// incomplete, because the parser keeps its progress between calls. The observer hears nothing
// until a response is complete or fails to parse.
int HttpLink::OnData(INetworkTransport*, const uint8_t* data, size_t length) {
  // The observer may destroy this link: nothing is touched after its call.
  const int all = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  if (!parser_.feed(data, length)) {
    parser_.init();
    if (observer_) observer_->OnLinkError(this, kContentError);
    return all;
  }
  if (!parser_.complete()) return all;
  // Built before the parser is reset, and held in a local so that it outlives the link if the
  // observer destroys it.
  const HttpResponseMessage response = makeHttpResponse(parser_);
  parser_.reset();
  if (observer_) observer_->OnLinkResponse(this, response);
  return all;
}

// ---- HttpClient ----------------------------------------------------------------------------

HttpClient::ObserverScope::~ObserverScope() {
  // Nested calls count up, so a release inside an inner call waits: the count goes from 2 to 1
  // without deleting, then from 1 to 0 with the delete. Code after a scope must not touch the
  // client unless it has ruled this out.
  if (--c_.inCallback_ == 0 && c_.deletePending_) delete &c_;
}

HttpClient::HttpClient(TransportFacility* facility, IHttpClientObserver* observer)
    : facility_(facility),
      shim_(facility ? facility->GetPlatformShim() : nullptr),
      observer_(observer) {
  Log(0, "http client initialize, " + pointerText(this));
}

HttpClient::~HttpClient() {
  Close();
  Log(0, "http client destroy, " + pointerText(this));
  timer_.reset();
  link_.reset();
  resolver_.reset();
}

void HttpClient::Log(int level, const std::string& text) {
  // The text goes in as an argument, so a sequence such as %20 in a URL is not read as a format
  // directive.
  if (shim_) shim_->GetLogger()->Log(level, "[http] %s", text.c_str());
}

void HttpClient::Release() {
  Log(1, "delete http client: " + pointerText(this));
  if (inCallback_ > 0) {
    deletePending_ = true;
    // The client lives on until the outer calls return, and clearing this keeps it from calling an
    // observer that has already let go of it.
    observer_ = nullptr;
    return;
  }
  delete this;
}

void HttpClient::SetStatus(int status) {
  status_ = status;
  Log(0, "requset status: " + std::to_string(status));
  if (status == 0) {
    timer_.reset();
    return;
  }
  // Each request starts with the full timeoutMs_, not the rest of an earlier one. A value given to
  // SetTimeout therefore counts from the next request on. Without a shim there is no timer.
  timer_.reset();
  if (shim_) timer_ = shim_->CreateTimer([this] { OnTimeout(); }, timeoutMs_, true);
}

void HttpClient::OnTimeout() {
  timer_.reset();
  status_ = 0;
  // Dropping the resolver and the link before the observer call keeps a late answer from following
  // the timeout.
  Close();
  ObserverScope scope(*this);
  if (observer_) observer_->OnError(this, kRequestTimeout);
}

// Leaves status_ and timer_ alone, so code that ends a request also calls SetStatus(0). Request
// relies on this when it closes the old link after starting its timer.
void HttpClient::Close() {
  state_ = kStateIdle;
  resolver_.reset();
  link_.reset();
}

bool HttpClient::IsConnected() const { return state_ == kStateConnected || state_ == kStateSent; }

bool HttpClient::IsBusy() const { return status_ != 0 || state_ == kStateSent; }

std::pair<std::string, uint16_t> HttpClient::GetRemoteAddress() const {
  if (!link_) {
    if (shim_) shim_->GetLogger()->Log(2, "[http] no http link found");
    return {std::string(), 0};
  }
  return {link_->GetHost(), link_->GetPort()};
}

// Works both ways: the client's setting adds the header, and a request that already carries
// exactly "keep-alive" turns the setting on, where it stays for later requests. Must run before
// the request is serialized.
void HttpClient::ApplyKeepAlive(HttpRequestMessage& request) {
  if (keepAlive_) {
    request.setHeader("Connection", "keep-alive");
    return;
  }
  auto it = request.headers.find("Connection");
  if (it != request.headers.end() && it->second == "keep-alive") keepAlive_ = true;
}

void HttpClient::LogStart(const HttpRequestMessage& request) {
  std::string text = "start ";
  if (keepAlive_) text += "keep-alive ";
  text += httpMethodName(request.method);
  text += " request, request uri:" + formatUrl(request.parsedUrl);
  Log(0, text);
}

bool HttpClient::SendSerialized() {
  if (!link_ || !link_->Send(serialized_.data(), serialized_.size())) return false;
  // Set only after the link took the bytes, so on failure state_ is left for the caller to settle.
  state_ = kStateSent;
  return true;
}

bool HttpClient::Request(const HttpRequestMessage& original) {
  SetStatus(1);
  Close();
  // A copy, since ApplyKeepAlive may add a header and the caller's request is const.
  HttpRequestMessage request = original;
  link_ = std::make_unique<HttpLink>(facility_, static_cast<IHttpLinkObserver*>(this));
  if (request.parsedUrl.scheme == "https") {
    link_->SetTls(true);
    // The name from the URL, not the address picked later, is what the TLS layer verifies.
    link_->SetTlsDomain(request.parsedUrl.host);
  }
  link_->SetPort(request.parsedUrl.port);
  link_->ExpectResponseTo(request.method);
  ApplyKeepAlive(request);
  LogStart(request);
  // Serialized now but sent only in OnLinkConnected, so serialized_ must stay unchanged until
  // then.
  serialized_ = serializeHttpRequest(request, true);
  host_ = request.parsedUrl.host;
  if (host_.empty()) {
    Log(3, "request domain is empty, " + pointerText(this));
    SetStatus(0);
    return false;
  }
  if (serialized_.empty()) {
    Log(3, "request refused, " + pointerText(this));
    SetStatus(0);
    return false;
  }
  if (!shim_) {
    SetStatus(0);
    return false;
  }
  resolver_ = shim_->CreateDnsResolver();
  if (!resolver_) {
    SetStatus(0);
    return false;
  }
  ResolveRequest ask;
  ask.host = host_;
  ask.option = resolveOption_;
  // Capturing this relies on the client owning resolver_, which Close and the destructor drop
  // along with a pending resolution.
  ask.callback = [this](int error, const std::vector<std::string>& addresses) {
    OnResolved(error, addresses);
  };
  resolver_->Resolve(std::move(ask));
  // True means only that the resolution was started; what follows reaches the observer.
  return true;
}

void HttpClient::OnResolved(int error, const std::vector<std::string>& addresses) {
  if (error != 0 || addresses.empty()) {
    Log(3, "dns resolve failed, err: " + std::to_string(error) + "domain: " + host_);
    SetStatus(0);
    ObserverScope scope(*this);
    if (observer_) observer_->OnError(this, kInvalidDns);
    return;
  }
  // The last index is size() - 1, so three addresses give a range of 0 to 2. The empty list, for
  // which this would wrap, has returned above.
  const size_t pick = static_cast<size_t>(zorva::commons::randomInRange(0, addresses.size() - 1));
  std::string text = "domain: " + host_ + " resolved: ";
  for (const auto& a : addresses) text += ip::addressToLogString(a) + " ";
  text += "select ip: " + ip::addressToLogString(addresses[pick]) +
          " port: " + std::to_string(link_ ? link_->GetPort() : 0);
  Log(1, text);
  if (!link_) return;
  link_->SetHost(addresses[pick]);
  state_ = kStateConnecting;
  if (link_->Connect()) return;
  state_ = kStateIdle;
  SetStatus(0);
  ObserverScope scope(*this);
  // Request has already returned true by now, so the failure has to go through the observer.
  // RequestTo still has its return value for the same case.
  if (observer_) observer_->OnError(this, kTransportNotReady);
}

bool HttpClient::RequestTo(const ip::sockaddr_t& address, const HttpRequestMessage& original,
                           bool tls) {
  SetStatus(1);
  HttpRequestMessage request = original;
  if (IsConnected() && link_ && link_->IsSameAddress(address)) {
    link_->ExpectResponseTo(request.method);
    serialized_ = serializeHttpRequest(request, true);
    // A failed send on the open connection ends the request here; no fresh connection is tried.
    if (!serialized_.empty() && SendSerialized()) return true;
    Close();
    SetStatus(0);
    Log(1, "send request failed");
    return false;
  }
  Close();
  ApplyKeepAlive(request);
  link_ = std::make_unique<HttpLink>(facility_, static_cast<IHttpLinkObserver*>(this));
  link_->SetHost(ip::socketAddressToString(address));
  link_->SetPort(ip::addressPort(address));
  link_->SetTls(tls);
  link_->SetTlsDomain(request.parsedUrl.host);
  link_->ExpectResponseTo(request.method);
  serialized_ = serializeHttpRequest(request, true);
  LogStart(request);
  state_ = kStateConnecting;
  // The order matters: a request that could not be serialized never opens a connection.
  if (!serialized_.empty() && link_->Connect()) return true;
  state_ = kStateIdle;
  SetStatus(0);
  Log(1, "connect to: " + ip::addressToLogString(address) + "failed");
  return false;
}

bool HttpClient::SendRequest(const HttpRequestMessage& request, bool allowFallback) {
  // Tested before SetStatus, so a refused call leaves the status and the timer as they were.
  if (!IsConnected()) {
    if (allowFallback) return Request(request);
    Log(3, "connect fail with no fallback: " + request.url);
    return false;
  }
  SetStatus(1);
  if (link_) link_->ExpectResponseTo(request.method);
  serialized_ = serializeHttpRequest(request, true);
  if (!serialized_.empty() && SendSerialized()) return true;
  Close();
  SetStatus(0);
  return false;
}

bool HttpClient::SendRaw(const std::string& bytes) {
  if (!IsConnected()) return false;
  SetStatus(1);
  if (link_ && link_->Send(bytes.data(), bytes.size())) {
    // Goes back to connected and not to sent, but status_ stays 1, so IsBusy holds until a
    // response, an error or the timeout.
    state_ = kStateConnected;
    return true;
  }
  Close();
  SetStatus(0);
  return false;
}

void HttpClient::OnLinkConnected(HttpLink*) {
  state_ = kStateConnected;
  // Kept in a local because Close changes the state. A failed write is reported as OnConnected
  // with false, not as OnError.
  const bool sent = SendSerialized();
  if (!sent) {
    Close();
    SetStatus(0);
  }
  ObserverScope scope(*this);
  if (observer_) observer_->OnConnected(this, sent);
}

void HttpClient::OnLinkError(HttpLink*, int code) {
  SetStatus(0);
  Close();
  ObserverScope scope(*this);
  if (observer_) observer_->OnError(this, code);
}

void HttpClient::OnLinkResponse(HttpLink*, const HttpResponseMessage& response) {
  Log(0, "remote: " + (link_ ? ip::addressToLogString(link_->GetHost()) : std::string()) +
             ", response code: " + std::to_string(response.statusCode));
  // Stops the timer before the observer runs, so inside OnResponse the client is no longer busy.
  SetStatus(0);
  state_ = kStateConnected;
  bool close = !keepAlive_;
  if (!close) {
    auto it = response.headers.find("connection");
    // A response without this header leaves the connection open, as HTTP/1.1 does by default; a
    // value other than exactly "keep-alive" closes it.
    if (it != response.headers.end() && it->second != "keep-alive") close = true;
  }
  {
    // The block ends the scope, and with it a deferred release, before the code below uses the
    // client. Under an outer observer call the count is above 1, the client still exists and the
    // closing goes on.
    ObserverScope scope(*this);
    if (observer_) observer_->OnResponse(this, response);
    // A release inside the call is carried out here, when the scope ends.
    if (deletePending_ && inCallback_ == 1) return;
  }
  if (!close) return;
  Close();
  ObserverScope scope(*this);
  if (observer_) observer_->OnConnected(this, false);
}

}  // namespace transport
