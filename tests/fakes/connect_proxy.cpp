#include "fakes/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "fakes/threaded_tcp_listener.h"

namespace zorva::testing {

namespace {

constexpr size_t kMaxConnectHead = 16 * 1024;

std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

int connectLoopback(const std::string& hostPort) {
  // "a.b.c.d:port" or "[v6]:port".
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = hostPort.substr(0, colon);
  const int port = std::atoi(hostPort.c_str() + colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) ==
             1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return -1;
  }
  // Loopback targets only.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct ConnectProxy::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}


  // Client-side I/O through the optional TLS layer.
  struct Client {
    int fd;
    std::unique_ptr<StreamLayer> layer;
    bool write(const uint8_t* data, size_t length) {
      if (!layer) return sendAll(fd, data, length);
      std::vector<uint8_t> wire;
      if (!layer->wrap({data, length}, wire)) return false;
      return sendAll(fd, wire.data(), wire.size());
    }
    // Plain bytes read (possibly none while a handshake runs); false when
    // the client is gone.
    bool read(std::vector<uint8_t>& plain) {
      uint8_t buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      if (!layer) {
        plain.insert(plain.end(), buf, buf + n);
        return true;
      }
      std::vector<uint8_t> wireOut;
      const bool ok = layer->onWireBytes({buf, static_cast<size_t>(n)}, plain, wireOut);
      if (!wireOut.empty() && !sendAll(fd, wireOut.data(), wireOut.size())) return false;
      return ok;
    }
  };

  bool waitReadable(int a, int b, short* ra, short* rb) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int n = ::poll(p, b >= 0 ? 2 : 1, 20);
    if (n <= 0) return false;
    *ra = p[0].revents;
    if (rb) *rb = b >= 0 ? p[1].revents : 0;
    return true;
  }

  void serve(int fd) {
    Client client{fd, options.clientLayer ? options.clientLayer() : nullptr};
    std::vector<uint8_t> in;
    size_t headEnd = std::string::npos;
    while (!listener.stopping() && headEnd == std::string::npos) {
      short r = 0;
      if (!waitReadable(fd, -1, &r, nullptr)) continue;
      if (!client.read(in) || in.size() > kMaxConnectHead) {
        ::close(fd);
        return;
      }
      const std::string text(in.begin(), in.end());
      headEnd = text.find("\r\n\r\n");
    }
    if (listener.stopping()) {
      ::close(fd);
      return;
    }
    const std::string head(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(headEnd + 4));
    std::vector<uint8_t> rest(in.begin() + static_cast<std::ptrdiff_t>(headEnd + 4), in.end());
    {
      std::lock_guard<std::mutex> lk(mu);
      heads.push_back(head);
    }
    int status = options.status;
    std::string reason = options.reason;
    if (!options.credentials.empty() &&
        head.find("Proxy-Authorization: basic " + base64(options.credentials) + "\r\n") ==
            std::string::npos) {
      status = 407;
      reason = "Proxy Authentication Required";
    }
    int target = -1;
    if (status == 200 && head.rfind("CONNECT ", 0) == 0) {
      const size_t end = head.find(' ', 8);
      target = connectLoopback(head.substr(8, end - 8));
      if (target < 0) {
        status = 502;
        reason = "Bad Gateway";
      }
    }
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (status != 200) {
      answer +=
          "Content-Length: " + std::to_string(options.body.size()) + "\r\n\r\n" + options.body;
    } else {
      answer += "\r\n";
    }
    std::vector<uint8_t> out(answer.begin(), answer.end());
    if (status == 200)
      out.insert(out.end(), options.afterAnswer.begin(), options.afterAnswer.end());
    const size_t piece = options.answerPiece == 0 ? out.size() : options.answerPiece;
    for (size_t off = 0; off < out.size(); off += piece) {
      if (!client.write(out.data() + off, std::min(piece, out.size() - off))) break;
      if (piece < out.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (status != 200) {
      // Give the client time to read the refusal before the close.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(fd);
      if (target >= 0) ::close(target);
      return;
    }
    if (!rest.empty()) sendAll(target, rest.data(), rest.size());
    relay(client, target);
    ::close(target);
    ::close(fd);
  }

  void relay(Client& client, int target) {
    while (!listener.stopping()) {
      short rc = 0;
      short rt = 0;
      if (!waitReadable(client.fd, target, &rc, &rt)) continue;
      if (rc) {
        std::vector<uint8_t> plain;
        if (!client.read(plain)) return;
        if (!plain.empty() && !sendAll(target, plain.data(), plain.size())) return;
      }
      if (rt) {
        uint8_t buf[16384];
        const ssize_t n = ::recv(target, buf, sizeof(buf), 0);
        if (n <= 0 || !client.write(buf, static_cast<size_t>(n))) return;
      }
    }
  }

  Options options;
  mutable std::mutex mu;
  std::vector<std::string> heads;    // guarded by mu
  // Last: its threads stop before the rest goes.
  ThreadedTcpListener listener{"connect proxy", [this](int fd, int) { serve(fd); }};
};

ConnectProxy::ConnectProxy() : ConnectProxy(Options()) {}
ConnectProxy::ConnectProxy(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
ConnectProxy::~ConnectProxy() = default;

uint16_t ConnectProxy::port() const { return impl_->listener.port(); }

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->heads;
}

int ConnectProxy::connectionsAccepted() const {
  return impl_->listener.accepted();
}

}  // namespace zorva::testing
