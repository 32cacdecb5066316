// A loopback HTTP/1.1 server for tests: records every request (with the
// parts of multipart/form-data bodies) and answers through a handler,
// keeping connections open unless the answer or the request closes them.
// Plain or TLS (through a StreamLayer). Its own thread; ports chosen by the
// OS; the destructor stops it.
//
// Thread-safe: public functions may be called from any thread; the handler
// runs on a connection's thread.
#ifndef ZP_TESTS_FAKES_HTTP_SERVER_H
#define ZP_TESTS_FAKES_HTTP_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/packet_server.h"

namespace zorva::testing {

class HttpServer {
 public:
  struct Part {
    std::map<std::string, std::string> headers;  // lower-case names
    std::string name;
    std::string filename;
    std::string body;
  };
  struct Request {
    int connection = 0;  // 1, 2, ... in accept order
    std::string method;
    std::string target;
    std::string version;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::vector<Part> parts;  // multipart/form-data bodies only
  };
  struct Response {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // a Content-Length header is added
    // Close the connection after the answer.
    bool close = false;
    // Send nothing and keep the connection (a server that never answers).
    bool silent = false;
    // Sent instead of the built answer when not empty.
    std::string raw;
  };
  using Handler = std::function<Response(const Request&)>;

  struct Options {
    StreamLayerFactory layer;  // null: plain
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // Default: 200 with the body "ok".
  void setHandler(Handler handler);
  std::vector<Request> requests() const;
  int connectionsAccepted() const;
  bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits a multipart/form-data body by the boundary of `contentType`.
std::vector<HttpServer::Part> parseMultipart(const std::string& contentType,
                                             const std::string& body);

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_HTTP_SERVER_H
