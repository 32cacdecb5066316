#include "transport/http_message.h"

#include <http_parser.h>

#include <cctype>
#include <cstdint>
#include <iterator>
#include <utility>

#include "base/log/log_message.h"
#include "commons/base64.h"

namespace transport {

namespace {

enum HttpMessageLogLevel {
  kHttpMessageDebug = 0,
  kHttpMessageInfo = 1,
  kHttpMessageWarning = 2,
  kHttpMessageError = 3
};

#define HTTP_LOG(level) ::zorva::base::LogMessage(__FILE__, __LINE__, level).stream()

constexpr const char* kMethodNames[] = {"DELETE",  "GET",     "HEAD",  "POST",  "PUT",
                                        "CONNECT", "OPTIONS", "TRACE", "PATCH", "PURGE"};
constexpr int kMethodCount = static_cast<int>(sizeof(kMethodNames) / sizeof(kMethodNames[0]));

constexpr size_t kMaxPortText = 63;

char lowerAscii(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Removes every header named `name` in any letter case.
void eraseHeader(HttpHeaders& headers, std::string_view name) {
  for (auto it = headers.begin(); it != headers.end();) {
    it = equalsIgnoreCase(it->first, name) ? headers.erase(it) : std::next(it);
  }
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return true;
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// Request-target text: anything but blanks and control characters.
bool isValidTargetText(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

void parseQueryParams(std::string_view query, std::map<std::string, std::string>& params) {
  size_t i = 0;
  while (i < query.size()) {
    const size_t sep = query.find_first_of("=;&", i);
    const size_t nameEnd = sep == std::string_view::npos ? query.size() : sep;
    std::string_view name = query.substr(i, nameEnd - i);
    std::string_view value;
    size_t next = nameEnd;
    if (sep != std::string_view::npos && query[sep] == '=') {
      const size_t valueEnd = query.find_first_of(";&", sep + 1);
      const size_t end = valueEnd == std::string_view::npos ? query.size() : valueEnd;
      value = query.substr(sep + 1, end - sep - 1);
      next = end;
    }
    // Empty names (from "&&" or a trailing separator) carry nothing.
    if (!name.empty()) params.emplace(std::string(name), std::string(value));
    i = next + 1;
  }
}

}  // namespace

// ---- methods -----------------------------------------------------------------------------

const char* httpMethodName(int method) {
  return method >= 0 && method < kMethodCount ? kMethodNames[method] : "invalid";
}

// ---- URLs --------------------------------------------------------------------------------

bool parsePortNumber(std::string_view text, uint64_t& out) {
  out = UINT64_MAX;
  if (text.empty() || text.size() > kMaxPortText) return false;
  unsigned base = 10;
  size_t i = 0;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
    if (i == text.size()) return false;
  } else if (text[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = digitValue(text[i]);
    if (d >= static_cast<int>(base)) return false;
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
    value = value * base + static_cast<uint64_t>(d);
  }
  out = value;
  return true;
}

bool parseUrl(std::string_view text, ParsedUrl& url) {
  if (text.empty()) return false;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  if (text.size() - colon <= 3 || text.substr(colon, 3) != "://") return false;

  ParsedUrl parsed;
  parsed.scheme = std::string(text.substr(0, colon));
  const size_t authStart = colon + 3;
  size_t q = text.find('?', authStart);
  const bool hasQuery = q != std::string_view::npos;
  if (!hasQuery) q = text.size();
  // A '/' inside the query is not a path separator.
  size_t slash = text.find('/', authStart);
  if (slash != std::string_view::npos && slash > q) slash = std::string_view::npos;
  const size_t authEnd = slash != std::string_view::npos ? slash : q;
  const std::string_view authority = text.substr(authStart, authEnd - authStart);

  size_t hostEnd;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    hostEnd = close == std::string_view::npos ? authority.size() : close + 1;
  } else {
    const size_t c = authority.find(':');
    hostEnd = c == std::string_view::npos ? authority.size() : c;
  }
  parsed.host = std::string(authority.substr(0, hostEnd));
  parsed.authority = parsed.host;
  if (hostEnd < authority.size() && authority[hostEnd] == ':') {
    const std::string_view portText = authority.substr(hostEnd + 1);
    uint64_t port = 0;
    if (!parsePortNumber(portText, port)) return false;
    parsed.authority += ':';
    parsed.authority += portText;
    parsed.port = static_cast<uint16_t>(port);
  } else if (parsed.scheme == "http") {
    parsed.port = 80;
  } else if (parsed.scheme == "https") {
    parsed.port = 443;
  } else if (parsed.scheme == "rtmp") {
    parsed.port = 1935;
  }

  if (slash != std::string_view::npos) {
    parsed.path = std::string(text.substr(slash + 1, q - slash - 1));
    parsed.resource = parsed.path;
  }
  if (hasQuery) {
    size_t hash = text.find('#', q);
    const bool hasFragment = hash != std::string_view::npos;
    if (!hasFragment) hash = text.size();
    parsed.resource += text.substr(q, hash - q);
    parsed.query = std::string(text.substr(q + 1, hash - q - 1));
    parseQueryParams(parsed.query, parsed.params);
    if (hasFragment) parsed.fragment = std::string(text.substr(hash + 1));
  }
  url = std::move(parsed);
  return true;
}

std::string formatUrl(const ParsedUrl& url) {
  std::string out = url.scheme + "://" + url.authority;
  if (!url.path.empty()) {
    out += '/';
    out += url.path;
  } else if (!url.query.empty() || !url.fragment.empty()) {
    out += '/';
  }
  if (!url.query.empty()) {
    out += '?';
    out += url.query;
  }
  if (!url.fragment.empty()) {
    out += '#';
    out += url.fragment;
  }
  return out;
}

// ---- text helpers ------------------------------------------------------------------------

std::string toBase64Text(const void* data, size_t length) {
  if (data == nullptr) return {};
  return ::zorva::commons::base64EncodeToString(static_cast<const uint8_t*>(data), length);
}

std::string toBase64Text(std::string_view text) { return toBase64Text(text.data(), text.size()); }

// ---- messages ----------------------------------------------------------------------------

bool isValidHttpHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isValidHttpHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

HttpRequestMessage::HttpRequestMessage(int m, std::string u, HttpHeaders h, std::string b)
    : method(m), url(std::move(u)), headers(std::move(h)), body(std::move(b)) {
  parseUrl(url, parsedUrl);
  if (parsedUrl.scheme == "http" || parsedUrl.scheme == "https") {
    // Set directly, not through setHeader: a host that is not a valid value
    // must make the whole request fail to serialise, not silently vanish.
    eraseHeader(headers, "Host");
    headers["Host"] = parsedUrl.host;
  }
}

bool HttpRequestMessage::setHeader(const std::string& name, const std::string& value) {
  if (!isValidHttpHeaderName(name) || !isValidHttpHeaderValue(value)) return false;
  eraseHeader(headers, name);
  headers[name] = value;
  return true;
}

std::string serializeHttpRequest(const HttpRequestMessage& request, bool addLength) {
  bool safe =
      isValidTargetText(request.parsedUrl.path) && isValidTargetText(request.parsedUrl.query);
  for (const auto& [name, value] : request.headers) {
    safe = safe && isValidHttpHeaderName(name) && isValidHttpHeaderValue(value);
  }
  if (!safe) {
    // The values may be secrets; only the fact is logged.
    HTTP_LOG(kHttpMessageError)
        << "[http] request refused: a header or the url holds characters that "
           "would break the message";
    return {};
  }
  std::string out;
  out.reserve(64 + request.url.size() + request.body.size());
  out += httpMethodName(request.method);
  out += " /";
  out += request.parsedUrl.path;
  out += '?';
  out += request.parsedUrl.query;
  out += " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (addLength && !request.body.empty() && !hasHeader(request.headers, "Content-Length")) {
    out += "Content-Length: ";
    out += std::to_string(request.body.size());
    out += "\r\n";
  }
  out += "\r\n";
  out += request.body;
  return out;
}

HttpResponseMessage::HttpResponseMessage(int status, HttpHeaders h, std::string b)
    : statusCode(status), headers(std::move(h)), body(std::move(b)) {}

// ---- parser ------------------------------------------------------------------------------

struct HttpParser::Hooks {
  static HttpParser& self(http_parser* p) { return *static_cast<HttpParser*>(p->data); }

  // Stops the parser; feed reports it as a parse error. Not 1 or 2: those
  // mean "no body" and "hand over" from the headers-complete callback.
  static int refuse(HttpParser&) { return -1; }

  static int onMessageBegin(http_parser* p) {
    self(p).reset();
    return 0;
  }

  static int onUrl(http_parser* p, const char* at, size_t n) {
    HttpParser& s = self(p);
    if (n > s.limits_.maxUrlBytes - s.url_.size()) return refuse(s);
    s.url_.append(at, n);
    HTTP_LOG(kHttpMessageInfo) << "http url: " << s.url_;
    return 0;
  }

  static bool countHeaderBytes(HttpParser& s, size_t n) {
    if (n > s.limits_.maxHeaderBytes - s.headerBytes_) return false;
    s.headerBytes_ += n;
    return true;
  }

  static int onHeaderField(http_parser* p, const char* at, size_t n) {
    HttpParser& s = self(p);
    if (!countHeaderBytes(s, n)) return refuse(s);
    if (s.headerState_ == 1) {
      s.name_.append(at, n);
      return 0;
    }
    // A value was seen (possibly empty): the pair before this field is whole.
    if (!s.name_.empty() && !s.flushHeader()) return refuse(s);
    s.name_.assign(at, n);
    s.value_.clear();
    s.headerState_ = 1;
    return 0;
  }

  static int onHeaderValue(http_parser* p, const char* at, size_t n) {
    HttpParser& s = self(p);
    if (!countHeaderBytes(s, n)) return refuse(s);
    if (s.headerState_ == 1) {
      s.value_.assign(at, n);
      s.headerState_ = 0;
    } else {
      s.value_.append(at, n);
    }
    return 0;
  }

  static int onHeadersComplete(http_parser* p) {
    HttpParser& s = self(p);
    if (!s.name_.empty() && !s.flushHeader()) return refuse(s);
    // Trailers of a chunked body start a fresh pair.
    s.name_.clear();
    s.value_.clear();
    s.headerState_ = 0;
    if (p->type != HTTP_RESPONSE) return 0;
    if (s.expectedMethod_ == kHttpConnect && p->status_code >= 200 && p->status_code < 300) {
      return 2;  // no body; the tunnel's bytes follow
    }
    if (s.expectedMethod_ == kHttpHead) return 1;  // no body
    return 0;
  }

  static int onBody(http_parser* p, const char* at, size_t n) {
    HttpParser& s = self(p);
    if (n > s.limits_.maxBodyBytes - s.body_.size()) return refuse(s);
    s.body_.append(at, n);
    return 0;
  }

  static int onMessageComplete(http_parser* p) {
    HttpParser& s = self(p);
    s.path_ = s.url_.substr(0, s.url_.find('?'));
    s.complete_ = true;
    return 0;
  }

  static const http_parser_settings& settings() {
    static const http_parser_settings table = [] {
      http_parser_settings t;
      http_parser_settings_init(&t);
      t.on_message_begin = onMessageBegin;
      t.on_url = onUrl;
      t.on_header_field = onHeaderField;
      t.on_header_value = onHeaderValue;
      t.on_headers_complete = onHeadersComplete;
      t.on_body = onBody;
      t.on_message_complete = onMessageComplete;
      return t;
    }();
    return table;
  }
};

HttpParser::HttpParser(const HttpParserLimits& limits)
    : limits_(limits), parser_(std::make_unique<http_parser>()) {
  init();
}

HttpParser::~HttpParser() = default;

void HttpParser::init() {
  reset();
  http_parser_init(parser_.get(), HTTP_BOTH);
  parser_->data = this;
}

void HttpParser::reset() {
  url_.clear();
  path_.clear();
  headerState_ = 0;
  name_.clear();
  value_.clear();
  headerBytes_ = 0;
  headerCount_ = 0;
  headers_.clear();
  body_.clear();
  complete_ = false;
}

bool HttpParser::flushHeader() {
  if (headerCount_ >= limits_.maxHeaderCount) return false;
  ++headerCount_;
  headers_.emplace(toLower(name_), value_);
  return true;
}

bool HttpParser::feed(const void* data, size_t length) {
  consumed_ = 0;
  upgraded_ = false;
  // The C parser reads a zero length as the end of the stream; an empty feed
  // means nothing here.
  if (length == 0) return true;
  if (data == nullptr) return false;
  http_parser* p = parser_.get();
  const size_t parsed =
      http_parser_execute(p, &Hooks::settings(), static_cast<const char*>(data), length);
  if (HTTP_PARSER_ERRNO(p) != HPE_OK) {
    // Start the state over for the next message; what was collected stays.
    http_parser_init(p, HTTP_BOTH);
    p->data = this;
    return false;
  }
  consumed_ = parsed;
  if (p->upgrade && complete_) {
    // The rest of the bytes belong to the protocol the connection was handed
    // to; whatever is fed next starts a new message.
    upgraded_ = true;
    const unsigned status = p->status_code;
    http_parser_init(p, HTTP_BOTH);
    p->data = this;
    p->status_code = status & 0xffff;
    return true;
  }
  if (parsed != length) {
    http_parser_init(p, HTTP_BOTH);
    p->data = this;
    return false;
  }
  return true;
}

int HttpParser::statusCode() const { return static_cast<int>(parser_->status_code); }

HttpResponseMessage makeHttpResponse(const HttpParser& parser) {
  return HttpResponseMessage(parser.statusCode(), parser.headers(), parser.body());
}

}  // namespace transport
