// A simulated datagram network on SimPlatform's virtual time. Each host is
// a PacketTransport with one or more interfaces (endpoints); each direction
// between two endpoints is a link with delay, jitter, random and burst
// loss, reordering, duplication, a drop-tail bottleneck, a token-bucket
// policer and an MTU limit. Links draw from their own seeded generators and
// count what they carry.
#ifndef ZP_TESTS_FAKES_SIM_NET_H
#define ZP_TESTS_FAKES_SIM_NET_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/config/endpoint.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt::sim {

struct LinkConfig {
  int64_t delay = 10000;   // µs one way
  int64_t jitter = 0;      // µs, uniform 0 .. jitter added per packet
  double loss = 0;         // independent loss probability
  // Gilbert-Elliott burst loss: move to the bad state with p_enter_bad per
  // packet, back with p_leave_bad; in the bad state packets are lost with
  // bad_loss.
  double p_enter_bad = 0;
  double p_leave_bad = 1;
  double bad_loss = 1;
  double reorder = 0;            // probability of an extra reorder_delay
  int64_t reorder_delay = 5000;  // µs
  double duplicate = 0;          // probability of a second copy
  int64_t bottleneck_bps = 0;    // 0: no bottleneck
  uint32_t queue_bytes = 64 * 1024;
  // Links with the same non-zero id queue into one bottleneck (each with
  // its own rate and size settings, which should agree), so that flows
  // between different endpoints compete for it.
  uint32_t shared_bottleneck = 0;
  int64_t policer_bps = 0;       // 0: no policer
  uint32_t policer_burst = 16 * 1024;
  uint32_t mtu = 0;              // 0: no limit; larger datagrams vanish
  bool dark = false;             // drops everything
};

struct LinkCounters {
  uint64_t offered = 0;
  uint64_t delivered = 0;
  uint64_t bytes_delivered = 0;
  uint64_t lost = 0;
  uint64_t queue_drops = 0;
  uint64_t policer_drops = 0;
  uint64_t mtu_drops = 0;
  uint64_t dark_drops = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
};

class SimNet;

class SimHost : public PacketTransport {
 public:
  SimHost(SimNet& net, std::vector<Endpoint> interfaces) : net_(net), interfaces_(std::move(interfaces)) {}

  // PacketTransport
  void SetVisitor(PacketVisitor* visitor) override { visitor_ = visitor; }
  bool SendPacket(const Endpoint& local, const Endpoint& remote, BufferChain packet) override;
  // From the first interface; to the connected remote when one is set (as
  // the real host's connected socket does), else to `remote`.
  bool SendPacketDefault(const Endpoint& remote, BufferChain packet) override;
  void SetConnectedRemote(const Endpoint& remote) { connected_remote_ = remote; }

  // Packets from `old_address` leave from `new_address` from now on, and
  // packets to `new_address` reach this host (a rebinding).
  void ChangeAddress(const Endpoint& old_address, const Endpoint& new_address);
  void AddInterface(const Endpoint& address);
  const std::vector<Endpoint>& interfaces() const { return interfaces_; }
  PacketVisitor* visitor() const { return visitor_; }
  uint64_t sent() const { return sent_; }

 private:
  friend class SimNet;
  SimNet& net_;
  std::vector<Endpoint> interfaces_;
  std::vector<std::pair<Endpoint, Endpoint>> rewrites_;
  PacketVisitor* visitor_ = nullptr;
  std::optional<Endpoint> connected_remote_;
  uint64_t sent_ = 0;
};

class SimNet {
 public:
  SimNet(SimPlatform& platform, uint32_t seed) : platform_(platform), seed_(seed) {}

  // The net keeps one reference; the caller may take more.
  SimHost* AddHost(std::vector<Endpoint> interfaces);
  // Applies to every direction without a link of its own.
  void SetDefaultLink(const LinkConfig& config) { default_link_ = config; }
  // The direction from `from` to `to`.
  void SetLink(const Endpoint& from, const Endpoint& to, const LinkConfig& config);
  LinkConfig& Link(const Endpoint& from, const Endpoint& to);
  const LinkCounters& Counters(const Endpoint& from, const Endpoint& to);

  // Hands a datagram to the link; false when the sender has no route (no
  // host owns `to`).
  bool Transmit(const Endpoint& from, const Endpoint& to, const BufferChain& packet);
  SimPlatform& platform() { return platform_; }

 private:
  struct LinkState {
    LinkConfig config;
    LinkCounters counters;
    std::unique_ptr<SeededRandomSource> random;
    bool bad = false;
    int64_t busy_until = 0;
    double tokens = 0;
    int64_t tokens_at = 0;
    int64_t last_arrival = 0;
  };
  using Key = std::pair<std::string, std::string>;
  // The links looked up last, checked before the key strings are built (a
  // lookup per datagram would otherwise build four strings). Map nodes never
  // move, so the pointers stay valid.
  struct RecentLink {
    Endpoint from;
    Endpoint to;
    LinkState* state = nullptr;
  };
  static constexpr size_t kRecentLinks = 8;

  LinkState& State(const Endpoint& from, const Endpoint& to);
  double Uniform(LinkState& link);
  SimHost* Owner(const Endpoint& address);
  void Deliver(const Endpoint& from, const Endpoint& to, std::vector<uint8_t> bytes, int64_t at);

  SimPlatform& platform_;
  uint32_t seed_;
  LinkConfig default_link_;
  std::map<Key, LinkState> links_;
  // Busy-until times of the shared bottlenecks, by id.
  std::map<uint32_t, int64_t> shared_busy_;
  RecentLink recent_[kRecentLinks];
  size_t recent_next_ = 0;
  std::vector<HostRef<SimHost>> hosts_;
};

}  // namespace zorva::nyt::sim

#endif  // ZP_TESTS_FAKES_SIM_NET_H
