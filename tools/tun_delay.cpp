// tun-delay: delay and random loss for the network bench (scripts/netbench),
// on a kernel without netem. IPv4 packets routed into a TUN device are held
// for a fixed delay, dropped with a seeded probability, and sent on through
// a raw socket bound to the real link (whose own qdisc then shapes them).
//
//   tun-delay TUN OUT_DEVICE DELAY_MS LOSS_PERCENT SEED
//
// TUN must already exist (ip tuntap add dev TUN mode tun); the program runs
// until it is killed and prints what it forwarded and dropped on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Held {
  uint64_t due;
  std::vector<uint8_t> packet;
};

int openTun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (name.size() >= IFNAMSIZ) {
    ::close(fd);
    return -1;
  }
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Raw IPv4 with the packet's own header; bound to the real link so that the
// route through the TUN device is not taken again.
//
// The socket's send buffer is charged for every packet still waiting in the
// link's qdisc. With the default size (about 208 KB of skb memory, some 90
// full-size packets) it runs out before a 125 KB tbf queue is full, and a
// blocking send then leaves packets piling up in the TUN device's own queue
// (500 packets, 58 ms at 100 Mbit/s): a far deeper buffer than the bench
// asks for, and one that never drops. A buffer much larger than any tbf
// limit keeps the qdisc the only queue; sends that still find it full are
// dropped, as on the wire, instead of blocking.
int openOut(const std::string& device) {
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return -1;
  const int sendBuffer = 64 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof(sendBuffer)) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0) {
    ::close(fd);
    return -1;
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tun-delay TUN OUT_DEVICE DELAY_MS LOSS_PERCENT SEED\n");
    return 2;
  }
  const double delayMs = std::strtod(argv[3], nullptr);
  const double lossPercent = std::strtod(argv[4], nullptr);
  const unsigned long long seed = std::strtoull(argv[5], nullptr, 10);
  if (!(delayMs >= 0 && delayMs <= 10000) || !(lossPercent >= 0 && lossPercent <= 100)) {
    std::fprintf(stderr, "tun-delay: delay must be 0-10000 ms and loss 0-100 %%\n");
    return 2;
  }
  const int tun = openTun(argv[1]);
  if (tun < 0) {
    std::perror("tun-delay: tun");
    return 1;
  }
  const int out = openOut(argv[2]);
  if (out < 0) {
    std::perror("tun-delay: raw socket");
    return 1;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  const uint64_t delayNs = static_cast<uint64_t>(delayMs * 1e6);
  std::mt19937_64 random(seed);
  std::bernoulli_distribution lose(lossPercent / 100.0);
  std::deque<Held> held;
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
  uint64_t refused = 0;
  std::vector<uint8_t> buffer(65536);
  while (stopping == 0) {
    uint64_t now = nowNs();
    int timeoutMs = 100;
    if (!held.empty()) timeoutMs = held.front().due > now ? static_cast<int>((held.front().due - now) / 1000000) : 0;
    pollfd p{tun, POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
    now = nowNs();
    for (;;) {
      const ssize_t n = ::read(tun, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (n < 20 || (buffer[0] >> 4) != 4) continue;  // IPv4 only
      if (lose(random)) {
        ++dropped;
        continue;
      }
      held.push_back(Held{now + delayNs, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
    }
    // Sub-millisecond waits are spun off here rather than slept, so the
    // delay stays exact to well under a millisecond.
    while (!held.empty() && held.front().due <= nowNs() + 200000) {
      while (held.front().due > nowNs()) {
      }
      const std::vector<uint8_t>& packet = held.front().packet;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, packet.data() + 16, 4);
      if (::sendto(out, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) < 0) {
        ++refused;  // no room to queue it: lost, as on the wire (tbf's own drops show in its stats)
      } else {
        ++forwarded;
      }
      held.pop_front();
    }
  }
  std::fprintf(stderr, "tun-delay: forwarded %llu dropped %llu refused by the link %llu\n",
               static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(dropped),
               static_cast<unsigned long long>(refused));
  ::close(out);
  ::close(tun);
  return 0;
}
