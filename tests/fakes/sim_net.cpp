#include "fakes/sim_net.h"

#include <algorithm>

namespace zorva::nyt::sim {

bool SimHost::SendPacket(const Endpoint& local, const Endpoint& remote, BufferChain packet) {
  Endpoint from = local;
  for (const auto& [old_address, new_address] : rewrites_) {
    if (old_address == local) from = new_address;
  }
  ++sent_;
  return net_.Transmit(from, remote, packet);
}

bool SimHost::SendPacketDefault(const Endpoint& remote, BufferChain packet) {
  if (interfaces_.empty()) return false;
  return SendPacket(interfaces_.front(), connected_remote_.value_or(remote), std::move(packet));
}

void SimHost::ChangeAddress(const Endpoint& old_address, const Endpoint& new_address) {
  rewrites_.emplace_back(old_address, new_address);
  interfaces_.push_back(new_address);
}

void SimHost::AddInterface(const Endpoint& address) { interfaces_.push_back(address); }

SimHost* SimNet::AddHost(std::vector<Endpoint> interfaces) {
  auto* host = new SimHost(*this, std::move(interfaces));
  hosts_.emplace_back(host);
  return host;
}

SimNet::LinkState& SimNet::State(const Endpoint& from, const Endpoint& to) {
  for (const RecentLink& r : recent_) {
    // Equal endpoints (same family, address and port, or same name) give the
    // same key, so they name the same link.
    if (r.state != nullptr && r.from == from && r.to == to) return *r.state;
  }
  const Key key{from.Serialize() + from.ToString(), to.Serialize() + to.ToString()};
  auto it = links_.find(key);
  if (it == links_.end()) {
    LinkState state;
    state.config = default_link_;
    state.random = std::make_unique<SeededRandomSource>(seed_ + static_cast<uint32_t>(links_.size()) * 7919u);
    it = links_.emplace(key, std::move(state)).first;
  }
  recent_[recent_next_] = RecentLink{from, to, &it->second};
  recent_next_ = (recent_next_ + 1) % kRecentLinks;
  return it->second;
}

void SimNet::SetLink(const Endpoint& from, const Endpoint& to, const LinkConfig& config) {
  State(from, to).config = config;
}

LinkConfig& SimNet::Link(const Endpoint& from, const Endpoint& to) { return State(from, to).config; }

const LinkCounters& SimNet::Counters(const Endpoint& from, const Endpoint& to) { return State(from, to).counters; }

double SimNet::Uniform(LinkState& link) { return static_cast<double>(link.random->NextUInt32()) / 4294967296.0; }

SimHost* SimNet::Owner(const Endpoint& address) {
  for (auto& host : hosts_) {
    for (const Endpoint& e : host->interfaces_) {
      if (e == address) return host.get();
    }
  }
  return nullptr;
}

bool SimNet::Transmit(const Endpoint& from, const Endpoint& to, const BufferChain& packet) {
  if (Owner(to) == nullptr) return false;
  LinkState& link = State(from, to);
  const LinkConfig& c = link.config;
  LinkCounters& n = link.counters;
  const int64_t now = platform_.now();
  const uint32_t size = packet.total_length();
  ++n.offered;
  // Every draw happens for every packet, so that one setting does not shift
  // the random sequence of the others.
  const double u_loss = Uniform(link);
  const double u_state = Uniform(link);
  const double u_bad = Uniform(link);
  const double u_reorder = Uniform(link);
  const double u_dup = Uniform(link);
  const double u_jitter = Uniform(link);
  if (c.dark) {
    ++n.dark_drops;
    return true;
  }
  if (c.mtu != 0 && size > c.mtu) {
    ++n.mtu_drops;
    return true;
  }
  if (c.policer_bps > 0) {
    link.tokens = std::min<double>(c.policer_burst, link.tokens + static_cast<double>(now - link.tokens_at) *
                                                                      static_cast<double>(c.policer_bps) / 8e6);
    if (link.tokens_at == 0) link.tokens = c.policer_burst;
    link.tokens_at = now;
    if (link.tokens < size) {
      ++n.policer_drops;
      return true;
    }
    link.tokens -= size;
  }
  link.bad = link.bad ? !(u_state < c.p_leave_bad) : (u_state < c.p_enter_bad);
  if (u_loss < c.loss || (link.bad && u_bad < c.bad_loss)) {
    ++n.lost;
    return true;
  }
  int64_t depart = now;
  if (c.bottleneck_bps > 0) {
    int64_t& busy_until = c.shared_bottleneck != 0 ? shared_busy_[c.shared_bottleneck] : link.busy_until;
    const int64_t start = std::max(now, busy_until);
    const int64_t queued = (start - now) * c.bottleneck_bps / 8000000;
    if (queued + size > c.queue_bytes) {
      ++n.queue_drops;
      return true;
    }
    busy_until = start + static_cast<int64_t>(size) * 8000000 / c.bottleneck_bps;
    depart = busy_until;
  }
  int64_t arrival = depart + c.delay + static_cast<int64_t>(u_jitter * static_cast<double>(c.jitter));
  if (u_reorder < c.reorder) {
    arrival += c.reorder_delay;
    ++n.reordered;
  } else {
    // Jitter alone keeps the order of a FIFO link.
    arrival = std::max(arrival, link.last_arrival);
    link.last_arrival = arrival;
  }
  std::vector<uint8_t> bytes = packet.Flatten();
  if (u_dup < c.duplicate) {
    ++n.duplicated;
    Deliver(from, to, bytes, arrival);
    Deliver(from, to, std::move(bytes), arrival + 1);
  } else {
    Deliver(from, to, std::move(bytes), arrival);
  }
  return true;
}

void SimNet::Deliver(const Endpoint& from, const Endpoint& to, std::vector<uint8_t> bytes, int64_t at) {
  platform_.Schedule(at, [this, from, to, bytes = std::move(bytes)] {
    SimHost* host = Owner(to);
    if (host == nullptr || host->visitor_ == nullptr) return;
    LinkState& link = State(from, to);
    ++link.counters.delivered;
    link.counters.bytes_delivered += bytes.size();
    BufferChain chain(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
    host->visitor_->OnPacketReceived(host, to, from, std::move(chain));
  });
}

}  // namespace zorva::nyt::sim
