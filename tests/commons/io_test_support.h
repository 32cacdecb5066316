// Shared fixture of the I/O engine tests: the virtual clock, the main queue,
// one engine on it, and a message class with a raw body.
#ifndef ZP_TESTS_COMMONS_IO_TEST_SUPPORT_H
#define ZP_TESTS_COMMONS_IO_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "base/packer.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "commons/io/io_engine.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::commons::io_testing {

// Virtual tick at the start of each test: 1000 s.
inline constexpr uint64_t kStartTickMs = 1000000;

// A message whose fields are raw body bytes after service id and uri.
struct Blob : ::commons::packet {
  Blob(uint16_t service, uint16_t uri, std::string bytes = {})
      : packet(service, uri), body(std::move(bytes)) {}
  void marshall(::commons::packer& pk) const override {
    packet::marshall(pk);
    if (!body.empty()) pk.pushRaw(body.data(), body.size());
  }
  std::string body;
};

// Service, uri and body of one received frame; false when the header does not
// read.
inline bool parseFrame(const uint8_t* data, size_t length, uint16_t& service, uint16_t& uri,
                       std::string& body) {
  ::commons::unpacker up(data, length);
  if (!up.readHeader(service, uri)) return false;
  // readHeader leaves the position after the prefix.
  const size_t header = up.position() + 4;
  body.assign(reinterpret_cast<const char*>(data) + header, length - header);
  return true;
}

class IoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kStartTickMs, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    main_ = xpal_mpq_main();
    onMain([&] { engine_ = std::make_unique<IoEngine>(); });
  }
  void TearDown() override {
    onMain([&] {
      cleanup();
      engine_.reset();
    });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Runs on the main queue before the engine goes: drop sockets here.
  virtual void cleanup() {}

  // Runs `fn` on the main queue and returns after it ran.
  void onMain(const std::function<void()>& fn) {
    base::callOnQueue(main_, 0, "test", [&](uint64_t, void*) { fn(); });
  }
  template <typename T>
  T onMainGet(const std::function<T()>& fn) {
    T result{};
    onMain([&] { result = fn(); });
    return result;
  }

  int main_ = 0;
  std::unique_ptr<IoEngine> engine_;
};

// A plain UDP socket on 127.0.0.1 (port 0: any), with its port.
struct PlainUdp {
  int fd = -1;
  uint16_t port = 0;
  explicit PlainUdp(uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(want);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PlainUdp() {
    if (fd >= 0) ::close(fd);
  }
  PlainUdp(const PlainUdp&) = delete;
  PlainUdp& operator=(const PlainUdp&) = delete;
  bool ok() const { return fd >= 0; }
};

}  // namespace zorva::commons::io_testing

#endif  // ZP_TESTS_COMMONS_IO_TEST_SUPPORT_H
