/*
 * Serves scripted HTTP answers to tests over loopback connections and keeps a record of the
 * requests. The listener passes each connection to Impl::serve(), which collects bytes until a
 * request is complete, parses it, records it, asks the handler for a response and writes that
 * back. If the options supply a stream layer, each connection gets its own, and bytes pass through
 * it in both directions. The connection threads and the test's thread share the record and the
 * handler, both under one mutex.
 */
#include "fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fakes/threaded_tcp_listener.h"

namespace zorva::testing {

namespace {

// Both limits end the connection without an answer: a head still unfinished with more than 64 KiB
// buffered, or a Content-Length above 16 MiB.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// "name: value" lines up to the blank line; lower-case names.
std::map<std::string, std::string> parseHeaderLines(const std::string& text) {
  std::map<std::string, std::string> headers;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // emplace keeps the first value when a name repeats; later ones are dropped.
    headers.emplace(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return headers;
}

// Finds the value of `name=` in a header value; empty if it is absent. Quoted values run to the
// next quote, without escape handling, and may contain semicolons; bare ones end at a semicolon
// and are trimmed.
std::string attribute(const std::string& text, const std::string& name) {
  const std::string key = name + "=";
  size_t at = text.find(key);
  // A match must start the text or follow a space or semicolon. Otherwise looking for `name` would
  // stop inside `filename=`, where the character before the match is an `e`.
  while (at != std::string::npos && at > 0 && text[at - 1] != ' ' && text[at - 1] != ';') {
    at = text.find(key, at + 1);
  }
  if (at == std::string::npos) return {};
  at += key.size();
  if (at < text.size() && text[at] == '"') {
    const size_t end = text.find('"', at + 1);
    return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  const size_t end = text.find(';', at);
  return trim(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

}  // namespace

// Splits a body at its boundary lines. With boundary `b`, the body `--b\r\nA:
// 1\r\n\r\nhi\r\n--b--` has its head end at 9 and the next delimiter's line break at 15, so the
// part's body is the 15 - 9 - 4 = 2 bytes `hi`. A part with no delimiter after it is dropped, and
// parts already read are kept.
std::vector<HttpServer::Part> parseMultipart(const std::string& contentType,
                                             const std::string& body) {
  std::vector<HttpServer::Part> parts;
  const std::string boundary = attribute(contentType, "boundary");
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + boundary;
  size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    const size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    const size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string::npos) break;
    HttpServer::Part part;
    part.headers = parseHeaderLines(body.substr(pos, headEnd - pos));
    const std::string disposition = part.headers["content-disposition"];
    part.name = attribute(disposition, "name");
    part.filename = attribute(disposition, "filename");
    part.body = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(std::move(part));
    // Skips only the line break, leaving pos on the delimiter that the loop steps over next; here
    // the closing `--` is recognised.
    pos = next + 2;
  }
  return parts;
}

struct HttpServer::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}


  void serve(int fd, int id) {
    std::unique_ptr<StreamLayer> layer = options.layer ? options.layer() : nullptr;
    // Lives as long as the connection, not the request, so bytes of a following request that
    // arrived early are kept.
    std::string in;
    auto write = [&](const std::string& text) {
      const auto* p = reinterpret_cast<const uint8_t*>(text.data());
      if (!layer) return sendAll(fd, p, text.size());
      std::vector<uint8_t> wire;
      if (!layer->wrap({p, text.size()}, wire)) return false;
      return sendAll(fd, wire.data(), wire.size());
    };
    while (!listener.stopping()) {
      // One request: head, then the body of its Content-Length.
      Request request;
      size_t headEnd = std::string::npos;
      size_t need = 0;
      bool haveHead = false;
      for (;;) {
        if (!haveHead) {
          headEnd = in.find("\r\n\r\n");
          if (headEnd != std::string::npos) {
            haveHead = true;
            const std::string head = in.substr(0, headEnd);
            const size_t lineEnd = head.find("\r\n");
            const std::string line = head.substr(0, lineEnd);
            // For `GET /a HTTP/1.1` the spaces are at 3 and 6, giving target `/a`. Without a
            // second space the target is the rest of the line and the version is empty.
            const size_t s1 = line.find(' ');
            const size_t s2 = line.find(' ', s1 + 1);
            request.connection = id;
            request.method = line.substr(0, s1);
            request.target = line.substr(s1 + 1, s2 - s1 - 1);
            request.version = s2 == std::string::npos ? "" : line.substr(s2 + 1);
            request.headers = parseHeaderLines(
                lineEnd == std::string::npos ? std::string() : head.substr(lineEnd + 2));
            // Indexing adds the key, so a missing length reads as an empty string and counts as 0.
            // Recorded requests therefore contain this key, and `content-type` likewise, even if
            // the client sent neither.
            need = static_cast<size_t>(
                std::strtoull(request.headers["content-length"].c_str(), nullptr, 10));
            if (need > kMaxBody) {
              ::close(fd);
              return;
            }
          } else if (in.size() > kMaxHead) {
            ::close(fd);
            return;
          }
        }
        if (haveHead && in.size() >= headEnd + 4 + need) break;
        pollfd p{fd, POLLIN, 0};
        if (listener.stopping()) {
          ::close(fd);
          return;
        }
        // The short wait lets the loop notice a stopping listener within about 20 ms on an idle
        // connection.
        if (::poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        // The client closed or the read failed; a partly received request is not recorded.
        if (n <= 0) {
          ::close(fd);
          return;
        }
        if (!layer) {
          in.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
        } else {
          std::vector<uint8_t> plain;
          std::vector<uint8_t> wireOut;
          const bool ok = layer->onWireBytes({buf, static_cast<size_t>(n)}, plain, wireOut);
          // Sent before the result is checked, so what the layer has to say reaches the client
          // even when it gives up on the connection.
          if (!wireOut.empty()) sendAll(fd, wireOut.data(), wireOut.size());
          if (!ok) {
            ::close(fd);
            return;
          }
          in.append(plain.begin(), plain.end());
        }
      }
      request.body = in.substr(headEnd + 4, need);
      in.erase(0, headEnd + 4 + need);
      const std::string type = request.headers["content-type"];
      // Only the comparison uses lower case; the original value goes to the parser because
      // boundaries are case-sensitive.
      if (lower(type).rfind("multipart/form-data", 0) == 0) {
        request.parts = parseMultipart(type, request.body);
      }
      Handler h;
      {
        // The request is recorded before the handler runs, so silent ones count too. The handler
        // is copied and called outside the lock, which lets it call requests() or setHandler()
        // without deadlock.
        std::lock_guard<std::mutex> lk(mu);
        recorded.push_back(request);
        h = handler;
      }
      Response response;
      if (h) {
        response = h(request);
      } else {
        response.body = "ok";
      }
      // Nothing is written, but the connection stays open for the next request.
      if (response.silent) continue;
      std::string text = response.raw;
      // A non-empty raw text goes out verbatim, and status, headers and body are ignored.
      // Otherwise Content-Length is added here, so a handler that sets it too would send it twice.
      if (text.empty()) {
        text = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
        for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
        text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
        text += response.body;
      }
      if (!write(text) || response.close || lower(request.headers["connection"]) == "close") {
        break;
      }
    }
    ::close(fd);
  }

  // Read by connection threads without the lock, so it must not change after construction.
  Options options;
  mutable std::mutex mu;
  std::vector<Request> recorded;     // guarded by mu
  Handler handler;                   // guarded by mu
  // Last: its threads stop before the rest goes.
  ThreadedTcpListener listener{"http server", [this](int fd, int id) { serve(fd, id); }};
};

HttpServer::HttpServer() : HttpServer(Options()) {}
HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpServer::~HttpServer() = default;

uint16_t HttpServer::port() const { return impl_->listener.port(); }

// A connection thread that has already copied the old handler may still be running it after this
// returns, so what that handler captured must outlive the call.
void HttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->handler = std::move(handler);
}

// Returns a copy, since connection threads may append at any moment.
std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->recorded;
}

int HttpServer::connectionsAccepted() const {
  return impl_->listener.accepted();
}

// Counts requests since construction, not since the last call. True means they were recorded, not
// that their answers have been sent.
bool HttpServer::waitForRequests(size_t count, std::chrono::milliseconds limit) {
  return waitFor([&] { return requests().size() >= count; }, limit);
}

}  // namespace zorva::testing
