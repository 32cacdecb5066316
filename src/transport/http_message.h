// HTTP/1.1 message pieces under the HTTP client and the CONNECT proxy
// transport: the request message and its serialisation, the response
// message, an incremental parser that collects status, headers and body, the
// URL record with its parser and formatter, the method names, and small text
// helpers. Nothing here does I/O.
//
// Every function is pure over its arguments; an HttpParser belongs to one
// thread at a time.
#ifndef ZP_TRANSPORT_HTTP_MESSAGE_H
#define ZP_TRANSPORT_HTTP_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"

struct http_parser;

namespace transport {

// ---- methods ---------------------------------------------------------------------------

enum HttpMethod : int {
  kHttpDelete = 0,
  kHttpGet = 1,
  kHttpHead = 2,
  kHttpPost = 3,
  kHttpPut = 4,
  kHttpConnect = 5,
  kHttpOptions = 6,
  kHttpTrace = 7,
  kHttpPatch = 8,
  kHttpPurge = 9,
};

// "DELETE" .. "PURGE" for 0..9; "invalid" for any other code. Never null.
const char* httpMethodName(int method);

// ---- URLs ------------------------------------------------------------------------------

struct ParsedUrl {
  std::string scheme;     // as written, case kept
  std::string host;       // an IPv6 literal keeps its brackets
  std::string authority;  // host, then ":" and the port text when one was given
  std::string path;       // without the leading "/"
  std::string resource;   // path, then "?" and the query when there is a '?'
  std::string query;      // without "?"
  std::string fragment;   // without "#"
  uint16_t port = 0;      // given, else 80 http / 443 https / 1935 rtmp / 0
  // Query parameters, first value of a repeated name.
  std::map<std::string, std::string> params;
};

// Parses "scheme://authority[/path][?query[#fragment]]". False (url untouched)
// for an empty text, a text without "://" after the scheme, or a port text
// parsePortNumber refuses. The port is the port text's value truncated to 16
// bits. On success `url` is replaced whole.
//
// A '?' ends the authority even when a '/' follows it inside the query (the
// path is then empty). A '#' is looked for only after a '?': without a query
// it stays part of the path (or of the authority).
bool parseUrl(std::string_view text, ParsedUrl& url);

// scheme "://" authority, then "/" path (a lone "/" when the path is empty but
// a query or fragment follows), "?" query and "#" fragment when non-empty.
std::string formatUrl(const ParsedUrl& url);

// A strict unsigned number: "0x"/"0X" hexadecimal, a leading "0" octal, else
// decimal; no sign, no blanks. `out` is set to all ones first. False for an
// empty text, a text longer than 63 characters, a value beyond 64 bits, or
// any character that is not a digit of the base.
bool parsePortNumber(std::string_view text, uint64_t& out);

// ---- text helpers ----------------------------------------------------------------------

// Two lowercase hex digits per byte, high nibble first (a foundation helper).
using ::zorva::base::toHexString;

// Standard Base64 with "=" padding.
std::string toBase64Text(const void* data, size_t length);
std::string toBase64Text(std::string_view text);

// ---- messages --------------------------------------------------------------------------

// Header map sorted by name with ordinary (case-sensitive) string order.
using HttpHeaders = std::map<std::string, std::string>;

// A header name is a non-empty token (RFC 9110 tchar); a value holds no
// control character other than horizontal tab (so no CR, LF or NUL).
bool isValidHttpHeaderName(std::string_view name);
bool isValidHttpHeaderValue(std::string_view value);

struct HttpRequestMessage {
  HttpRequestMessage() = default;
  // Copies the four and parses `url` into parsedUrl (left empty when it does
  // not parse). When the scheme is exactly "http" or "https", the header
  // "Host" is set to the URL's host (without port), replacing a host header
  // of the caller in any letter case.
  HttpRequestMessage(int method, std::string url, HttpHeaders headers, std::string body);

  // Inserts or replaces the header; a header of the same name in another
  // letter case is replaced too. False, and nothing changed, when the name
  // or value is not valid (see above).
  bool setHeader(const std::string& name, const std::string& value);

  int method = kHttpGet;
  std::string url;  // as given
  HttpHeaders headers;
  std::string body;  // bytes
  ParsedUrl parsedUrl;
};

// The request text: method " /" path "?" query " HTTP/1.1\r\n" (the "?" is
// always written), each header "name: value\r\n" in map order, with
// `addLength` and a non-empty body a "Content-Length" header unless the
// caller gave one (in any letter case), then "\r\n" and the body.
// Returns "" (refused, logged) when a header name or value is not valid or
// the path or query holds a blank or control character: such a request could
// smuggle lines into the message.
std::string serializeHttpRequest(const HttpRequestMessage& request, bool addLength);

struct HttpResponseMessage {
  HttpResponseMessage() = default;
  HttpResponseMessage(int status, HttpHeaders headers, std::string body);

  int statusCode = 0;
  HttpHeaders headers;  // lower-case names
  std::string body;
};

// ---- parser ----------------------------------------------------------------------------

// Bounds of what one message may make the parser collect. A message beyond
// any of them is a parse error.
struct HttpParserLimits {
  size_t maxUrlBytes = 8 * 1024;
  // Header names and values together.
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxHeaderCount = 128;
  // The body after transfer decoding (chunked bodies are de-chunked).
  size_t maxBodyBytes = 16 * 1024 * 1024;
};

// Incremental HTTP/1.1 parser of requests or responses (decided by the first
// bytes). Feed it bytes as they arrive and test complete() after each feed;
// a new message starts clearing what the previous one collected.
class HttpParser {
 public:
  explicit HttpParser(const HttpParserLimits& limits = {});
  ~HttpParser();
  HttpParser(const HttpParser&) = delete;
  HttpParser& operator=(const HttpParser&) = delete;

  // Clears the collected message and the complete flag and starts the parser
  // state over.
  void init();
  // Clears the collected message (URL, path, headers, body, complete flag)
  // but not the parser state. Runs by itself at every message start.
  void reset();
  // Parses the bytes. True when they parsed (possibly as part of a message
  // still incomplete). False on a parse error or a message beyond the
  // limits: the parser state starts over, the partly collected message stays.
  //
  // After a message that hands the connection to another protocol (an
  // upgrade, or a 2xx answer when expectResponseTo(kHttpConnect) is set),
  // parsing stops at the end of that message: consumed() tells how many of
  // the fed bytes it took; the rest belong to the new protocol. The parser
  // then starts over for whatever is fed next.
  bool feed(const void* data, size_t length);
  // The method of the request whose answer is parsed next, -1 (default) when
  // unknown: an answer to HEAD has no body; a 2xx answer to CONNECT ends at
  // its headers and hands the connection over (see feed). Kept across
  // messages, init and reset.
  void expectResponseTo(int method) { expectedMethod_ = method; }

  // The status code parsed so far (responses; 0 before it was read).
  int statusCode() const;
  // Collected headers with lower-case names; the first value of a repeated
  // name wins.
  const HttpHeaders& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  // The request URL text, and that text up to its first '?' (set when the
  // message is complete).
  const std::string& url() const { return url_; }
  const std::string& path() const { return path_; }
  bool complete() const { return complete_; }
  // Bytes of the last feed that the HTTP message took (all of them unless
  // the connection was handed over; see feed).
  size_t consumed() const { return consumed_; }
  // True after the last feed ended a message that hands the connection over.
  bool upgraded() const { return upgraded_; }

 private:
  struct Hooks;
  // Completes the header pair being collected. False when over the limits.
  bool flushHeader();

  const HttpParserLimits limits_;
  std::unique_ptr<http_parser> parser_;
  int expectedMethod_ = -1;

  std::string url_;
  std::string path_;
  int headerState_ = 0;  // 0 after a value, 1 inside a name
  std::string name_;
  std::string value_;
  size_t headerBytes_ = 0;
  size_t headerCount_ = 0;
  HttpHeaders headers_;
  std::string body_;
  bool complete_ = false;
  size_t consumed_ = 0;
  bool upgraded_ = false;
};

// The parser's status code, headers and body as a response.
HttpResponseMessage makeHttpResponse(const HttpParser& parser);

}  // namespace transport

#endif  // ZP_TRANSPORT_HTTP_MESSAGE_H
