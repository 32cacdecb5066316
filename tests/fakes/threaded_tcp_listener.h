// A TCP listener on 127.0.0.1 (a port the system picks) for the fakes that
// serve each connection on a thread of its own: one thread accepts, and
// each accepted connection runs `serve(fd, id)` on a new thread (ids count
// from 1; serve owns the descriptor). The destructor stops accepting and
// joins every connection's thread: serve must return soon after stopping()
// turns true.
#ifndef ZP_TESTS_FAKES_THREADED_TCP_LISTENER_H
#define ZP_TESTS_FAKES_THREADED_TCP_LISTENER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zorva::testing {

class ThreadedTcpListener {
 public:
  using Serve = std::function<void(int fd, int id)>;

  // Listens at once; aborts (naming `what`) when the socket cannot listen.
  ThreadedTcpListener(const char* what, Serve serve);
  ~ThreadedTcpListener();
  ThreadedTcpListener(const ThreadedTcpListener&) = delete;
  ThreadedTcpListener& operator=(const ThreadedTcpListener&) = delete;

  uint16_t port() const { return port_; }
  bool stopping() const { return stop_.load(); }
  // Connections accepted so far.
  int accepted() const;

 private:
  void acceptLoop();

  const Serve serve_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  int accepted_ = 0;                  // guarded by mu_
  std::thread acceptor_;
};

// Writes all of `data` to the connected socket `fd`; false once the peer is
// gone.
bool sendAll(int fd, const uint8_t* data, size_t length);

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_THREADED_TCP_LISTENER_H
