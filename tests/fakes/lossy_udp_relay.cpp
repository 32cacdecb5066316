#include "fakes/lossy_udp_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/loopback_udp_socket.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::testing {

// Everything but the counters and settings lives on the relay's queue.
struct LossyUdpRelay::Core {
  struct Held {
    int fd;
    sockaddr_in to;
    std::string bytes;
  };

  Core(int qid, const Options& o) : qid_(qid), options_(o), random_(o.seed), loss_(o.loss) {}

  bool start() {
    front_ = loopbackUdpSocket(qid_, &Core::onDatagram, reinterpret_cast<uintptr_t>(this), kFront, &port_);
    if (front_ < 0) return false;
    timer_ = xpal_mpq_create_oneshot_timer(qid_, &Core::onTimer, nullptr, 1, reinterpret_cast<uintptr_t>(this));
    return timer_ > 0;
  }
  void stop() {
    if (timer_ > 0) xpal_mpq_kill_timer(timer_);
    timer_ = 0;
    if (front_ >= 0) xpal_close(front_);
    front_ = -1;
    for (const auto& client : clients_) xpal_close(client.fd);
    clients_.clear();
    held_.clear();
  }

  static void onDatagram(const void* data, uint32_t len, const sockaddr* from, socklen_t from_len, uintptr_t,
                         uintptr_t* argv) {
    auto* self = reinterpret_cast<Core*>(argv[0]);
    const uintptr_t tag = argv[1];
    if (tag == kFront) {
      if (from == nullptr || from_len < sizeof(sockaddr_in) || from->sa_family != AF_INET) return;
      sockaddr_in client{};
      std::memcpy(&client, from, sizeof(client));
      const int back = self->backFor(client);
      if (back < 0) return;
      self->pass(back, loopbackAddress(self->options_.targetPort), data, len, false);
    } else {
      // From the target, on a client's own socket.
      const size_t index = tag - kFirstClient;
      if (index >= self->clients_.size()) return;
      self->pass(self->front_, self->clients_[index].address, data, len, true);
    }
  }
  static void onTimer(uint64_t now, uintptr_t, uintptr_t* argv) { reinterpret_cast<Core*>(argv[0])->flush(now); }

  int backFor(const sockaddr_in& client) {
    for (const auto& c : clients_) {
      if (c.address.sin_port == client.sin_port && c.address.sin_addr.s_addr == client.sin_addr.s_addr) return c.fd;
    }
    const uintptr_t tag = kFirstClient + clients_.size();
    const int fd = loopbackUdpSocket(qid_, &Core::onDatagram, reinterpret_cast<uintptr_t>(this), tag, nullptr);
    if (fd < 0) return -1;
    clients_.push_back({client, fd});
    return fd;
  }

  void pass(int fd, const sockaddr_in& to, const void* data, uint32_t len, bool toClient) {
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    // Both draws are taken for every datagram, so one setting does not
    // shift the other's sequence.
    const double lossDraw = draw(random_);
    const double reorderDraw = draw(random_);
    bool drop = false;
    bool late = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++counts_.received;
      const bool lossy = toClient || !options_.lossToClientsOnly;
      drop = silent_ || (lossy && lossDraw < loss_);
      late = !drop && reorderDraw < options_.reorder && options_.reorderMs > 0;
      if (drop) ++counts_.dropped;
      if (late) ++counts_.reordered;
    }
    if (drop) return;
    const uint32_t delay = options_.delayMs + (late ? options_.reorderMs : 0);
    if (delay == 0) {
      send(fd, to, data, len);
      return;
    }
    const uint64_t due = xpal_tick_now() + delay;
    held_.emplace(due, Held{fd, to, std::string(static_cast<const char*>(data), len)});
    xpal_mpq_resched_oneshot_timer(timer_, held_.begin()->first);
  }

  void flush(uint64_t now) {
    while (!held_.empty() && held_.begin()->first <= now) {
      Held h = std::move(held_.begin()->second);
      held_.erase(held_.begin());
      send(h.fd, h.to, h.bytes.data(), static_cast<uint32_t>(h.bytes.size()));
    }
    if (!held_.empty()) xpal_mpq_resched_oneshot_timer(timer_, held_.begin()->first);
  }

  void send(int fd, const sockaddr_in& to, const void* data, uint32_t len) {
    xpal_sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    std::lock_guard<std::mutex> lk(mu_);
    ++counts_.forwarded;
  }

  static constexpr uintptr_t kFront = 0;
  static constexpr uintptr_t kFirstClient = 1;

  struct Client {
    sockaddr_in address;
    int fd;
  };

  const int qid_;
  const Options options_;
  std::mt19937 random_;
  int front_ = -1;
  uint16_t port_ = 0;
  int64_t timer_ = 0;
  std::vector<Client> clients_;
  std::multimap<uint64_t, Held> held_;  // by due time, then arrival

  mutable std::mutex mu_;  // guards the settings and counts below
  double loss_;
  bool silent_ = false;
  Counts counts_;
};

LossyUdpRelay::LossyUdpRelay(Options options) {
  qid_ = xpal_mpq_create(0, 0, "lossy-udp-relay", nullptr, nullptr, nullptr);
  if (qid_ <= 0) return;
  core_ = std::make_unique<Core>(qid_, options);
  bool started = false;
  base::callOnQueue(qid_, 0, "relay-start", [&](uint64_t, void*) { started = core_->start(); });
  if (!started) {
    base::callOnQueue(qid_, 0, "relay-stop", [&](uint64_t, void*) { core_->stop(); });
    core_->port_ = 0;
  }
}

LossyUdpRelay::~LossyUdpRelay() {
  if (qid_ <= 0) return;
  base::callOnQueue(qid_, 0, "relay-stop", [&](uint64_t, void*) { core_->stop(); });
  xpal_mpq_destroy_wait(qid_);
  core_.reset();
}

std::vector<uint16_t> LossyUdpRelay::clientPorts() const {
  std::vector<uint16_t> ports;
  if (!core_) return ports;
  base::callOnQueue(qid_, 0, "relay-clients", [&](uint64_t, void*) {
    for (const auto& c : core_->clients_) ports.push_back(ntohs(c.address.sin_port));
  });
  return ports;
}

void LossyUdpRelay::injectToClients(const std::string& bytes) {
  if (!core_) return;
  base::callOnQueue(qid_, 0, "relay-inject", [&](uint64_t, void*) {
    for (const auto& c : core_->clients_) {
      xpal_sendto(core_->front_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&c.address),
                  sizeof(c.address));
    }
  });
}

uint16_t LossyUdpRelay::port() const { return core_ ? core_->port_ : 0; }

void LossyUdpRelay::setSilent(bool silent) {
  if (!core_) return;
  std::lock_guard<std::mutex> lk(core_->mu_);
  core_->silent_ = silent;
}

void LossyUdpRelay::setLoss(double loss) {
  if (!core_) return;
  std::lock_guard<std::mutex> lk(core_->mu_);
  core_->loss_ = loss;
}

LossyUdpRelay::Counts LossyUdpRelay::counts() const {
  if (!core_) return {};
  std::lock_guard<std::mutex> lk(core_->mu_);
  return core_->counts_;
}

}  // namespace zorva::testing
