#include "transport/http_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "transport/log_capture.h"

namespace transport {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using ::testing::Pair;

// ---- methods and helpers -------------------------------------------------------------------

TEST(HttpMethodTest, NamesFollowTheTable) {
  const char* names[] = {"DELETE",  "GET",     "HEAD",  "POST",  "PUT",
                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "PURGE"};
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(httpMethodName(i), names[i]);
  EXPECT_STREQ(httpMethodName(10), "invalid");
  EXPECT_STREQ(httpMethodName(-1), "invalid");
}

TEST(HttpTextTest, HexAndBase64) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(toHexString(bytes), "000fa5ff");
  EXPECT_EQ(toHexString(std::string("\x01\xab", 2)), "01ab");
  EXPECT_EQ(toHexString(bytes.data(), 0), "");
  EXPECT_EQ(toBase64Text("u:p"), "dTpw");
  EXPECT_EQ(toBase64Text("user:pw"), "dXNlcjpwdw==");
  EXPECT_EQ(toBase64Text(""), "");
}

TEST(ParsePortNumberTest, StrictNumbersInEachBase) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"80", true, 80},
      {"010", true, 8},
      {"0", true, 0},
      {"0x1F90", true, 8080},
      {"0X1f90", true, 8080},
      {"99999", true, 99999},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"0x10000000000000000", false, 0},
      {"8o", false, 0},
      {"08", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {" 80", false, 0},
      {"+80", false, 0},
      {"-1", false, 0},
      {"80 ", false, 0},
      {std::string(63, '0'), true, 0},
      {std::string(64, '0'), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t out = 5;
    EXPECT_EQ(parsePortNumber(c.text, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : UINT64_MAX);
  }
}

// ---- URLs ----------------------------------------------------------------------------------

TEST(ParseUrlTest, Cases) {
  struct Case {
    std::string text;
    std::string scheme, host, authority, path, resource, query, fragment;
    uint16_t port;
  };
  const Case cases[] = {
      {"http://h", "http", "h", "h", "", "", "", "", 80},
      {"https://h.test/a/b", "https", "h.test", "h.test", "a/b", "a/b", "", "", 443},
      {"rtmp://h/live", "rtmp", "h", "h", "live", "live", "", "", 1935},
      {"ftp://h/x", "ftp", "h", "h", "x", "x", "", "", 0},
      {"HTTPS://h/x", "HTTPS", "h", "h", "x", "x", "", "", 0},
      {"http://h:0x1F90/", "http", "h", "h:0x1F90", "", "", "", "", 8080},
      {"http://h:99999", "http", "h", "h:99999", "", "", "", "", 34463},
      {"https://[::1]:443/p", "https", "[::1]", "[::1]:443", "p", "p", "", "", 443},
      {"http://[2001:db8::1]/", "http", "[2001:db8::1]", "[2001:db8::1]", "", "", "", "", 80},
      {"http://h/p?a=1&b=2#frag", "http", "h", "h", "p", "p?a=1&b=2", "a=1&b=2", "frag", 80},
      {"http://h?x=1#f", "http", "h", "h", "", "?x=1", "x=1", "f", 80},
      {"http://h/p#f", "http", "h", "h", "p#f", "p#f", "", "", 80},
      {"http://h/p?", "http", "h", "h", "p", "p?", "", "", 80},
      // A '/' inside the query before any path: the authority ends at '?'.
      {"http://h?next=/a/b", "http", "h", "h", "", "?next=/a/b", "next=/a/b", "", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedUrl u;
    ASSERT_TRUE(parseUrl(c.text, u));
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.authority, c.authority);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.resource, c.resource);
    EXPECT_EQ(u.query, c.query);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.port, c.port);
  }
}

TEST(ParseUrlTest, RefusalsLeaveTheRecordUntouched) {
  for (const char* text :
       {"", "h", "http:/h", "http://", "http:", "http://h:8o/", "http://h:/", "http://h:-1"}) {
    SCOPED_TRACE(text);
    ParsedUrl u;
    u.host = "kept";
    u.port = 7;
    EXPECT_FALSE(parseUrl(text, u));
    EXPECT_EQ(u.host, "kept");
    EXPECT_EQ(u.port, 7);
  }
}

TEST(ParseUrlTest, QueryParametersFirstValueWins) {
  ParsedUrl u;
  ASSERT_TRUE(parseUrl("http://h/p?x=1;y=2&x=3&flag&=4&&z=", u));
  EXPECT_THAT(u.params,
              ElementsAre(Pair("flag", ""), Pair("x", "1"), Pair("y", "2"), Pair("z", "")));
  // A reused record keeps nothing of its earlier URL.
  ASSERT_TRUE(parseUrl("http://g", u));
  EXPECT_TRUE(u.params.empty());
  EXPECT_TRUE(u.query.empty());
  EXPECT_TRUE(u.path.empty());
}

TEST(FormatUrlTest, RoundTrips) {
  for (const char* text : {"http://h/?x=1#f", "http://h", "https://h:8443/a/b?c=d", "http://h/#f",
                           "https://[::1]:443/p"}) {
    SCOPED_TRACE(text);
    ParsedUrl u;
    ASSERT_TRUE(parseUrl(text, u));
    EXPECT_EQ(formatUrl(u), text);
  }
  ParsedUrl u;
  ASSERT_TRUE(parseUrl("http://h?x=1#f", u));
  EXPECT_EQ(formatUrl(u), "http://h/?x=1#f");
}

// ---- requests ------------------------------------------------------------------------------

TEST(HttpRequestTest, RequestLineAlwaysCarriesTheQuestionMark) {
  const HttpRequestMessage get(kHttpGet, "http://h", {}, "");
  EXPECT_EQ(serializeHttpRequest(get, true), "GET /? HTTP/1.1\r\nHost: h\r\n\r\n");
  const HttpRequestMessage q(kHttpGet, "https://h:8443/a/b?c=d", {{"Accept", "*/*"}}, "");
  EXPECT_EQ(serializeHttpRequest(q, true),
            "GET /a/b?c=d HTTP/1.1\r\nAccept: */*\r\nHost: h\r\n\r\n");
}

TEST(HttpRequestTest, BodyAndContentLength) {
  const HttpRequestMessage post(kHttpPost, "http://h/up", {{"Content-Type", "text/plain"}},
                                "hello");
  EXPECT_EQ(serializeHttpRequest(post, true),
            "POST /up? HTTP/1.1\r\nContent-Type: text/plain\r\nHost: h\r\n"
            "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(serializeHttpRequest(post, false),
            "POST /up? HTTP/1.1\r\nContent-Type: text/plain\r\nHost: h\r\n\r\nhello");
  // A length the caller gave, in any letter case, is not doubled.
  struct Case {
    const char* name;
    const char* headers;  // in map order
  };
  const Case cases[] = {
      {"Content-Length", "Content-Length: 5\r\nHost: h\r\n"},
      {"CONTENT-LENGTH", "CONTENT-LENGTH: 5\r\nHost: h\r\n"},
      {"content-length", "Host: h\r\ncontent-length: 5\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpRequestMessage own(kHttpPut, "http://h/x", {{c.name, "5"}}, "hello");
    EXPECT_EQ(serializeHttpRequest(own, true),
              std::string("PUT /x? HTTP/1.1\r\n") + c.headers + "\r\nhello");
  }
}

TEST(HttpRequestTest, HostComesFromTheUrlForHttpSchemesOnly) {
  const HttpRequestMessage a(kHttpGet, "http://real.test:8080/", {{"host", "fake"}}, "");
  EXPECT_THAT(a.headers, ElementsAre(Pair("Host", "real.test")));
  const HttpRequestMessage upper(kHttpGet, "HTTPS://h/x", {}, "");
  EXPECT_TRUE(upper.headers.empty());
  EXPECT_EQ(upper.parsedUrl.port, 0);
  const HttpRequestMessage bad(kHttpGet, "not a url", {{"Host", "given"}}, "");
  EXPECT_THAT(bad.headers, ElementsAre(Pair("Host", "given")));
  EXPECT_TRUE(bad.parsedUrl.host.empty());
}

TEST(HttpRequestTest, SetHeaderReplacesAnyLetterCaseAndRefusesBreakingText) {
  HttpRequestMessage r(kHttpGet, "http://h/", {{"connection", "close"}}, "");
  EXPECT_TRUE(r.setHeader("Connection", "keep-alive"));
  EXPECT_THAT(r.headers, ElementsAre(Pair("Connection", "keep-alive"), Pair("Host", "h")));
  EXPECT_TRUE(r.setHeader("X-Tab", "a\tb"));

  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nInjected: 1"},
           {"X-A", "v\nInjected: 1"},
           {"X-A", "v\rx"},
           {"X-A", std::string("v\0x", 3)},
           {"X-A\r\nInjected", "1"},
           {"X A", "1"},
           {"X:A", "1"},
           {"", "1"},
       }) {
    SCOPED_TRACE(name + "=" + value);
    EXPECT_FALSE(r.setHeader(name, value));
  }
  EXPECT_EQ(r.headers.size(), 3u);
}

TEST(HttpRequestTest, SerialisationRefusesTextThatWouldSmuggleLines) {
  LogCapture logs;
  struct Case {
    const char* what;
    std::string url;
    HttpHeaders headers;
  };
  const Case cases[] = {
      {"header value", "http://h/", {{"X-A", "1\r\nX-Evil: 2"}}},
      {"header name", "http://h/", {{"X-A: 1\r\nX-Evil", "2"}}},
      {"path with blank", "http://h/a b", {}},
      {"path with CRLF", "http://h/a\r\nX-Evil: 1", {}},
      {"query with LF", "http://h/a?x=\n", {}},
      {"host with CRLF", "http://h\r\nX-Evil/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpRequestMessage r(kHttpGet, c.url, c.headers, "");
    EXPECT_EQ(serializeHttpRequest(r, true), "");
  }
  EXPECT_TRUE(logs.contains("[http] request refused"));
  EXPECT_FALSE(logs.contains("X-Evil"));
}

// ---- parser --------------------------------------------------------------------------------

const std::string kResponse =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "X-Dup: first\r\n"
    "x-dup: second\r\n"
    "X-DUP: third\r\n"
    "Content-Length: 11\r\n"
    "\r\n"
    "hello world";

TEST(HttpParserTest, CollectsAResponse) {
  HttpParser p;
  ASSERT_TRUE(p.feed(kResponse.data(), kResponse.size()));
  EXPECT_TRUE(p.complete());
  EXPECT_EQ(p.statusCode(), 200);
  EXPECT_THAT(p.headers(), ElementsAre(Pair("content-length", "11"),
                                       Pair("content-type", "text/plain"), Pair("x-dup", "first")));
  EXPECT_EQ(p.body(), "hello world");
  EXPECT_EQ(p.consumed(), kResponse.size());
  const HttpResponseMessage r = makeHttpResponse(p);
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.headers.at("x-dup"), "first");
}

TEST(HttpParserTest, OneBytePiecesGiveTheSameMessage) {
  HttpParser whole;
  ASSERT_TRUE(whole.feed(kResponse.data(), kResponse.size()));
  HttpParser bytes;
  for (size_t i = 0; i < kResponse.size(); ++i) {
    ASSERT_FALSE(bytes.complete()) << i;
    ASSERT_TRUE(bytes.feed(kResponse.data() + i, 1)) << i;
  }
  EXPECT_TRUE(bytes.complete());
  EXPECT_EQ(bytes.headers(), whole.headers());
  EXPECT_EQ(bytes.body(), whole.body());
  EXPECT_EQ(bytes.statusCode(), 200);
}

TEST(HttpParserTest, EmptyValuesAreKeptWhereverTheHeaderStands) {
  const std::string response =
      "HTTP/1.1 200 OK\r\nX-First:\r\nX-Mid: \r\nContent-Length: 2\r\nX-Last:\r\n\r\nok";
  // Whole, and one byte at a time (values split across feeds).
  for (const size_t piece : {response.size(), size_t{1}}) {
    SCOPED_TRACE(piece);
    HttpParser p;
    for (size_t i = 0; i < response.size(); i += piece) {
      ASSERT_TRUE(p.feed(response.data() + i, std::min(piece, response.size() - i)));
    }
    ASSERT_TRUE(p.complete());
    EXPECT_THAT(p.headers(), ElementsAre(Pair("content-length", "2"), Pair("x-first", ""),
                                         Pair("x-last", ""), Pair("x-mid", "")));
    EXPECT_EQ(p.body(), "ok");
  }
}

TEST(HttpParserTest, SecondResponseReplacesTheFirst) {
  HttpParser p;
  ASSERT_TRUE(p.feed(kResponse.data(), kResponse.size()));
  ASSERT_TRUE(p.complete());
  const std::string second =
      "HTTP/1.1 404 Not Found\r\nX-Other: 1\r\nContent-Length: 4\r\n\r\nnope";
  const size_t half = second.size() / 2;
  ASSERT_TRUE(p.feed(second.data(), half));
  EXPECT_FALSE(p.complete());
  ASSERT_TRUE(p.feed(second.data() + half, second.size() - half));
  EXPECT_TRUE(p.complete());
  EXPECT_EQ(p.statusCode(), 404);
  EXPECT_EQ(p.body(), "nope");
  EXPECT_EQ(p.headers().count("x-dup"), 0u);
  EXPECT_EQ(p.headers().count("x-other"), 1u);
}

TEST(HttpParserTest, ChunkedBodyIsDecoded) {
  const std::string text =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  for (size_t split = 0; split <= text.size(); ++split) {
    SCOPED_TRACE(split);
    HttpParser p;
    ASSERT_TRUE(p.feed(text.data(), split));
    ASSERT_TRUE(p.feed(text.data() + split, text.size() - split));
    ASSERT_TRUE(p.complete());
    EXPECT_EQ(p.body(), "hello world");
    EXPECT_EQ(p.headers().at("transfer-encoding"), "chunked");
  }
}

TEST(HttpParserTest, CollectsARequest) {
  const std::string text =
      "POST /upload/file?id=3&x=y HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  HttpParser p;
  ASSERT_TRUE(p.feed(text.data(), text.size()));
  EXPECT_TRUE(p.complete());
  EXPECT_EQ(p.url(), "/upload/file?id=3&x=y");
  EXPECT_EQ(p.path(), "/upload/file");
  EXPECT_EQ(p.body(), "abc");
  EXPECT_EQ(p.headers().at("host"), "h");
}

TEST(HttpParserTest, ParseErrorsStartTheStateOver) {
  HttpParser p;
  const std::string junk = "NOT HTTP AT ALL\r\n\r\n";
  EXPECT_FALSE(p.feed(junk.data(), junk.size()));
  EXPECT_FALSE(p.complete());
  // The next message parses from the start.
  ASSERT_TRUE(p.feed(kResponse.data(), kResponse.size()));
  EXPECT_TRUE(p.complete());
  EXPECT_EQ(p.body(), "hello world");

  const std::string badLength = "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n";
  HttpParser q;
  EXPECT_FALSE(q.feed(badLength.data(), badLength.size()));
  EXPECT_TRUE(q.feed(nullptr, 0));
}

TEST(HttpParserTest, MessagesBeyondTheLimitsAreErrors) {
  HttpParserLimits limits;
  limits.maxBodyBytes = 10;
  limits.maxHeaderCount = 3;
  limits.maxHeaderBytes = 200;
  limits.maxUrlBytes = 16;
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const std::string longValue(150, 'v');
  const Case cases[] = {
      {"body at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", true},
      {"body beyond", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789a", false},
      {"chunked body beyond",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n",
       false},
      {"headers at the count", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 0\r\n\r\n",
       true},
      {"too many headers", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\nContent-Length: 0\r\n\r\n",
       false},
      {"header bytes beyond",
       "HTTP/1.1 200 OK\r\nA: " + longValue + "\r\nB: " + longValue + "\r\n\r\n", false},
      {"url beyond", "GET /0123456789abcdefgh HTTP/1.1\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpParser p(limits);
    EXPECT_EQ(p.feed(c.text.data(), c.text.size()), c.ok);
    EXPECT_EQ(p.complete(), c.ok);
    EXPECT_LE(p.body().size(), limits.maxBodyBytes);
  }
}

TEST(HttpParserTest, ConnectAnswerHandsTheRestToTheTunnel) {
  const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string tunnel = "\x16\x03\x01 server bytes";
  const std::string both = answer + tunnel;
  HttpParser p;
  p.expectResponseTo(kHttpConnect);
  ASSERT_TRUE(p.feed(both.data(), both.size()));
  EXPECT_TRUE(p.complete());
  EXPECT_TRUE(p.upgraded());
  EXPECT_EQ(p.statusCode(), 200);
  EXPECT_EQ(p.consumed(), answer.size());
  EXPECT_TRUE(p.body().empty());

  // A status line split across reads: nothing is decided until it is whole.
  HttpParser split;
  split.expectResponseTo(kHttpConnect);
  ASSERT_TRUE(split.feed("HTTP/1.1 2", 10));
  EXPECT_FALSE(split.complete());
  ASSERT_TRUE(split.feed(both.data() + 10, both.size() - 10));
  EXPECT_TRUE(split.complete());
  EXPECT_EQ(split.statusCode(), 200);
  EXPECT_EQ(split.consumed(), answer.size() - 10);

  // A refusal carries its body and does not hand anything over.
  const std::string refusal =
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied";
  HttpParser r;
  r.expectResponseTo(kHttpConnect);
  ASSERT_TRUE(r.feed(refusal.data(), refusal.size()));
  EXPECT_TRUE(r.complete());
  EXPECT_FALSE(r.upgraded());
  EXPECT_EQ(r.statusCode(), 407);
  EXPECT_EQ(r.body(), "denied");
}

TEST(HttpParserTest, AnswerToHeadHasNoBody) {
  const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
  HttpParser p;
  p.expectResponseTo(kHttpHead);
  ASSERT_TRUE(p.feed(text.data(), text.size()));
  EXPECT_TRUE(p.complete());
  EXPECT_FALSE(p.upgraded());
  HttpParser q;
  ASSERT_TRUE(q.feed(text.data(), text.size()));
  EXPECT_FALSE(q.complete());
}

TEST(HttpParserTest, RandomBytesAreSafe) {
  std::mt19937 rng(4242);
  const std::string alphabet = "HTTP/1.1 200 OK\r\n:Content-Length: 0123456789abc;\t chunked";
  for (int round = 0; round < 500; ++round) {
    HttpParser p;
    std::string text;
    const size_t n = rng() % 300;
    for (size_t i = 0; i < n; ++i) {
      text += (round % 2) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    size_t off = 0;
    while (off < text.size()) {
      const size_t k = std::min<size_t>(text.size() - off, 1 + rng() % 40);
      p.feed(text.data() + off, k);
      EXPECT_LE(p.consumed(), k);
      off += k;
    }
  }
}

}  // namespace
}  // namespace transport
