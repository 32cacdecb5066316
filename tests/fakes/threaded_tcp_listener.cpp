/*
 * Accepts loopback connections on one thread and gives each a worker thread that runs the
 * callback. Shutdown sets the stop flag, joins the acceptor so that no more workers can appear,
 * and then joins the workers.
 */
#include "fakes/threaded_tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace zorva::testing {

ThreadedTcpListener::ThreadedTcpListener(const char* what, Serve serve) : serve_(std::move(serve)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listenFd_, 16) != 0) {
    std::perror(what);
    std::abort();
  }
  socklen_t len = sizeof(a);
  // Binding to port 0 let the system choose, so the real port is read back here.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once the descriptor and port are set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ThreadedTcpListener::~ThreadedTcpListener() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Joined outside the lock, because a worker calling accepted() would otherwise deadlock with
    // this thread.
    threads.swap(workers_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

int ThreadedTcpListener::accepted() const {
  std::lock_guard<std::mutex> lk(mu_);
  return accepted_;
}

void ThreadedTcpListener::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms timeout bounds how long a stop request goes unnoticed.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    const int id = ++accepted_;
    workers_.emplace_back([this, fd, id] { serve_(fd, id); });
  }
}

bool sendAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    // May take only part: if 4 of 10 bytes go, the loop sends the other 6. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zorva::testing
