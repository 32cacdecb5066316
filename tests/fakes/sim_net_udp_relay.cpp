#include "fakes/sim_net_udp_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/loopback_udp_socket.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::testing {

namespace {

constexpr uint64_t kSimRelayTargetName = 1;
constexpr uint64_t kSimRelayFirstClientName = 100;
// The uplinks of every client queue into this one bottleneck.
constexpr uint32_t kSimRelaySharedBottleneck = 1;

nyt::sim::SimPlatformOptions simRelayPlatform(uint32_t seed) {
  nyt::sim::SimPlatformOptions o;
  o.seed = seed;
  o.start_time = static_cast<int64_t>(xpal_tick_now()) * 1000;
  return o;
}

}  // namespace

// Everything but the settings guarded by mu_ lives on the relay's queue.
struct SimNetUdpRelay::Core {
  // What reaches one side of the network: sent on from the socket that
  // stands for the sender on the far side.
  class Side : public nyt::PacketVisitor {
   public:
    Side(Core& core, bool toTarget) : core_(core), toTarget_(toTarget) {}
    void OnPacketReceived(nyt::PacketTransport*, const nyt::Endpoint& local, const nyt::Endpoint& remote,
                          nyt::BufferChain packet) override {
      // The client's endpoint: the sender towards the target, the
      // receiver away from it.
      core_.arrived(toTarget_, toTarget_ ? remote : local, packet.Flatten());
    }
    const nyt::Endpoint* LookupEndpoint(nyt::PacketTransport*, const nyt::Endpoint&, const nyt::Endpoint&,
                                        const nyt::BufferChain&) override {
      return nullptr;
    }

   private:
    Core& core_;
    const bool toTarget_;
  };

  struct Client {
    sockaddr_in address;
    int fd;
    nyt::Endpoint endpoint;
    nyt::sim::SimHost* host;
  };

  Core(int qid, const Options& o)
      : qid_(qid),
        options_(o),
        platform_(simRelayPlatform(o.seed)),
        net_(platform_, o.seed),
        target_(nyt::Endpoint::FromName(kSimRelayTargetName)),
        toTarget_(*this, true),
        toClients_(*this, false),
        capacity_(o.uplink.bottleneck_bps) {
    targetHost_ = net_.AddHost({target_});
    targetHost_->SetVisitor(&toTarget_);
  }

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
    for (const Client& c : clients_) xpal_close(c.fd);
    clients_.clear();
  }

  static void onDatagram(const void* data, uint32_t len, const sockaddr* from, socklen_t from_len, uintptr_t,
                         uintptr_t* argv) {
    auto* self = reinterpret_cast<Core*>(argv[0]);
    const uintptr_t tag = argv[1];
    self->catchUp();
    if (tag == kFront) {
      if (from == nullptr || from_len < sizeof(sockaddr_in) || from->sa_family != AF_INET) return;
      sockaddr_in address{};
      std::memcpy(&address, from, sizeof(address));
      const Client* client = self->clientFor(address);
      if (client == nullptr) return;
      self->bytesUp_ += len;
      client->host->SendPacket(client->endpoint, self->target_, bytesOf(data, len));
    } else {
      const size_t index = tag - kFirstClient;
      if (index >= self->clients_.size()) return;
      const Client& client = self->clients_[index];
      self->bytesDown_ += len;
      self->targetHost_->SendPacket(self->target_, client.endpoint, bytesOf(data, len));
    }
    self->arm();
  }
  static void onTimer(uint64_t, uintptr_t, uintptr_t* argv) {
    auto* self = reinterpret_cast<Core*>(argv[0]);
    self->catchUp();
    self->arm();
  }

  static nyt::BufferChain bytesOf(const void* data, uint32_t len) {
    return nyt::BufferChain(nyt::BufferBlock::CreateFrom(static_cast<const uint8_t*>(data), len));
  }

  // The network's time to the clock's: what arrived meanwhile goes out.
  void catchUp() {
    const int64_t now = static_cast<int64_t>(xpal_tick_now()) * 1000;
    if (now > platform_.now()) platform_.RunFor(now - platform_.now());
  }
  // Wakes when the next datagram leaves the network, in the clock's whole
  // milliseconds (it leaves at the first millisecond not before its time).
  void arm() {
    const int64_t next = platform_.NextEventTime();
    if (timer_ <= 0 || next < 0) return;
    const uint64_t dueMs = static_cast<uint64_t>((next + 999) / 1000);
    xpal_mpq_resched_oneshot_timer(timer_, std::max<uint64_t>(dueMs, xpal_tick_now()));
  }

  const Client* clientFor(const sockaddr_in& address) {
    for (const Client& c : clients_) {
      if (c.address.sin_port == address.sin_port && c.address.sin_addr.s_addr == address.sin_addr.s_addr) return &c;
    }
    const uintptr_t tag = kFirstClient + clients_.size();
    const int fd = loopbackUdpSocket(qid_, &Core::onDatagram, reinterpret_cast<uintptr_t>(this), tag, nullptr);
    if (fd < 0) return nullptr;
    const nyt::Endpoint endpoint = nyt::Endpoint::FromName(kSimRelayFirstClientName + clients_.size());
    nyt::sim::SimHost* host = net_.AddHost({endpoint});
    host->SetVisitor(&toClients_);
    nyt::sim::LinkConfig up = options_.uplink;
    up.shared_bottleneck = kSimRelaySharedBottleneck;
    net_.SetLink(endpoint, target_, up);
    net_.SetLink(target_, endpoint, options_.downlink);
    clients_.push_back(Client{address, fd, endpoint, host});
    std::lock_guard<std::mutex> lk(mu_);
    applyCapacityLocked(endpoint);
    return &clients_.back();
  }

  // Towards the target it leaves from the client's own socket; towards a
  // client from the front socket, to the client's address.
  void arrived(bool toTarget, const nyt::Endpoint& client, const std::vector<uint8_t>& bytes) {
    for (const Client& c : clients_) {
      if (!(c.endpoint == client)) continue;
      const sockaddr_in to = toTarget ? loopbackAddress(options_.targetPort) : c.address;
      xpal_sendto(toTarget ? c.fd : front_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to));
      return;
    }
  }

  // Guarded by mu_: the bottleneck settings of one client's uplink.
  void applyCapacityLocked(const nyt::Endpoint& endpoint) {
    nyt::sim::LinkConfig& link = net_.Link(endpoint, target_);
    link.bottleneck_bps = capacity_;
    if (options_.uplinkBufferMs > 0 && capacity_ > 0) {
      link.queue_bytes = static_cast<uint32_t>(capacity_ * options_.uplinkBufferMs / 8000);
    }
  }

  Counts sum(bool up) {
    Counts total;
    total.bytesOffered = up ? bytesUp_ : bytesDown_;
    for (const Client& c : clients_) {
      const nyt::sim::LinkCounters& n = up ? net_.Counters(c.endpoint, target_) : net_.Counters(target_, c.endpoint);
      total.offered += n.offered;
      total.delivered += n.delivered;
      total.lost += n.lost;
      total.queueDrops += n.queue_drops;
      total.bytesDelivered += n.bytes_delivered;
    }
    return total;
  }

  static constexpr uintptr_t kFront = 0;
  static constexpr uintptr_t kFirstClient = 1;

  const int qid_;
  const Options options_;
  nyt::sim::SimPlatform platform_;
  nyt::sim::SimNet net_;
  const nyt::Endpoint target_;
  nyt::sim::SimHost* targetHost_ = nullptr;
  Side toTarget_;
  Side toClients_;
  int front_ = -1;
  uint16_t port_ = 0;
  int64_t timer_ = 0;
  std::vector<Client> clients_;
  uint64_t bytesUp_ = 0;
  uint64_t bytesDown_ = 0;

  std::mutex mu_;  // guards capacity_
  int64_t capacity_;
};

SimNetUdpRelay::SimNetUdpRelay(const Options& options) {
  qid_ = xpal_mpq_create(0, 0, "simnet-udp-relay", nullptr, nullptr, nullptr);
  if (qid_ <= 0) return;
  base::callOnQueue(qid_, 0, "simnet-relay-make", [&](uint64_t, void*) { core_ = std::make_unique<Core>(qid_, options); });
  bool started = false;
  base::callOnQueue(qid_, 0, "simnet-relay-start", [&](uint64_t, void*) { started = core_->start(); });
  if (!started) {
    base::callOnQueue(qid_, 0, "simnet-relay-stop", [&](uint64_t, void*) { core_->stop(); });
    core_->port_ = 0;
  }
}

SimNetUdpRelay::~SimNetUdpRelay() {
  if (qid_ <= 0) return;
  base::callOnQueue(qid_, 0, "simnet-relay-stop", [&](uint64_t, void*) {
    core_->stop();
    core_.reset();
  });
  xpal_mpq_destroy_wait(qid_);
}

uint16_t SimNetUdpRelay::port() const { return core_ ? core_->port_ : 0; }

void SimNetUdpRelay::setUplinkCapacity(int64_t bps) {
  if (!core_ || bps <= 0) return;
  base::callOnQueue(qid_, 0, "simnet-relay-capacity", [&](uint64_t, void*) {
    // What is queued keeps its departure times; the rate applies to what
    // enters from now on.
    core_->catchUp();
    std::lock_guard<std::mutex> lk(core_->mu_);
    core_->capacity_ = bps;
    for (const Core::Client& c : core_->clients_) core_->applyCapacityLocked(c.endpoint);
  });
}

int64_t SimNetUdpRelay::uplinkCapacity() const {
  if (!core_) return 0;
  std::lock_guard<std::mutex> lk(core_->mu_);
  return core_->capacity_;
}

SimNetUdpRelay::Counts SimNetUdpRelay::uplink() const {
  Counts counts;
  if (!core_) return counts;
  base::callOnQueue(qid_, 0, "simnet-relay-counts", [&](uint64_t, void*) { counts = core_->sum(true); });
  return counts;
}

SimNetUdpRelay::Counts SimNetUdpRelay::downlink() const {
  Counts counts;
  if (!core_) return counts;
  base::callOnQueue(qid_, 0, "simnet-relay-counts", [&](uint64_t, void*) { counts = core_->sum(false); });
  return counts;
}

}  // namespace zorva::testing
