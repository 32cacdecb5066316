// The in-memory link of the transport benchmarks: two ports joined by a
// lossless link with a fixed one-way delay, on SimPlatform's virtual time.
// Each direction is a FIFO holding a copy of each datagram until its
// arrival time (the delay is fixed, so arrival order is send order),
// drained by the benchmark's own loop. SimNet, with its loss draws and
// per-datagram scheduling, is what the tests drive; in a benchmark it would
// be measured instead of the code under test.
#ifndef ZP_BENCH_NYT_BENCH_WIRE_H
#define ZP_BENCH_NYT_BENCH_WIRE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/base/buffer.h"
#include "nyt/config/endpoint.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt::sim {

class BenchWire;

// One host of the bench link: its interfaces, and the datagrams on their way
// to it in arrival order (the delay is fixed, so a FIFO is in time order).
class BenchPort : public PacketTransport {
 public:
  BenchPort(BenchWire& wire, std::vector<Endpoint> interfaces) : wire_(wire), interfaces_(std::move(interfaces)) {}
  ~BenchPort() override {
    for (; head_ != tail_; ++head_) Slot(head_).block->Release();
  }

  void SetVisitor(PacketVisitor* visitor) override { visitor_ = visitor; }
  bool SendPacket(const Endpoint& local, const Endpoint& remote, BufferChain packet) override;
  bool SendPacketDefault(const Endpoint& remote, BufferChain packet) override {
    return SendPacket(interfaces_.front(), remote, std::move(packet));
  }

  // The interface `address` names, or -1.
  int Find(const Endpoint& address) const {
    for (size_t i = 0; i < interfaces_.size(); ++i) {
      if (interfaces_[i] == address) return static_cast<int>(i);
    }
    return -1;
  }
  void Queue(int64_t at, int from, int to, BufferBlock* block) {
    if (tail_ - head_ == ring_.size()) Grow();
    Slot(tail_++) = Arrival{at, from, to, block};
  }
  int64_t NextArrival() const { return head_ == tail_ ? std::numeric_limits<int64_t>::max() : Slot(head_).at; }
  // Hands every datagram due by `now` to the visitor; `from` is the sending port.
  void DeliverDue(int64_t now, const BenchPort& from) {
    while (head_ != tail_ && Slot(head_).at <= now) {
      const Arrival a = Slot(head_++);
      BufferChain chain(a.block);  // takes the block's first reference
      if (visitor_ != nullptr) {
        visitor_->OnPacketReceived(this, interfaces_[a.to], from.interfaces_[a.from], std::move(chain));
      }
    }
  }

 private:
  struct Arrival {
    int64_t at;
    int from;
    int to;
    BufferBlock* block;
  };
  BenchWire& wire_;
  std::vector<Endpoint> interfaces_;
  PacketVisitor* visitor_ = nullptr;
  Arrival& Slot(uint64_t i) { return ring_[i & (ring_.size() - 1)]; }
  const Arrival& Slot(uint64_t i) const { return ring_[i & (ring_.size() - 1)]; }
  void Grow() {
    std::vector<Arrival> grown(ring_.empty() ? 1024 : ring_.size() * 2);
    for (uint64_t i = head_; i != tail_; ++i) grown[i - head_] = Slot(i);
    tail_ -= head_;
    head_ = 0;
    ring_.swap(grown);
  }
  // A ring of arrivals [head_, tail_), a power of two long.
  std::vector<Arrival> ring_;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
};

// Two ports joined by a lossless link with a fixed one-way delay.
class BenchWire {
 public:
  BenchWire(SimPlatform& platform, int64_t delay, std::vector<Endpoint> a, std::vector<Endpoint> b)
      : platform_(platform), delay_(delay), a_(new BenchPort(*this, std::move(a))), b_(new BenchPort(*this, std::move(b))) {}

  BenchPort* a() const { return a_.get(); }
  // What the sending side (the first port) put on the link.
  uint64_t datagrams() const { return datagrams_; }
  uint64_t bytes() const { return bytes_; }
  // Datagrams carried both ways: each cost the link one allocation (its copy).
  uint64_t carried() const { return carried_; }
  BenchPort* b() const { return b_.get(); }

  bool Carry(BenchPort& from, const Endpoint& local, const Endpoint& remote, const BufferChain& packet) {
    BenchPort& to = &from == a_.get() ? *b_.get() : *a_.get();
    const int from_index = from.Find(local);
    const int to_index = to.Find(remote);
    if (from_index < 0 || to_index < 0) return false;
    // A copy, as a socket makes; the sender may reuse its buffer at once.
    BufferBlock* block = BufferBlock::Create(packet.total_length());
    uint8_t* out = block->bytes();
    for (const BufferSlice& slice : packet) {
      std::memcpy(out, slice.data(), slice.length());
      out += slice.length();
    }
    to.Queue(platform_.now() + delay_, from_index, to_index, block);
    ++carried_;
    if (&from == a_.get()) {
      ++datagrams_;
      bytes_ += packet.total_length();
    }
    return true;
  }

  // Fires the timers due before the next arrival (at most `limit` µs ahead),
  // then hands over the datagrams due by then.
  void Step(int64_t limit) {
    const int64_t now = platform_.now();
    const int64_t next = std::min({now + limit, a_->NextArrival(), b_->NextArrival()});
    platform_.RunFor(std::max<int64_t>(next - now, 0));
    a_->DeliverDue(platform_.now(), *b_.get());
    b_->DeliverDue(platform_.now(), *a_.get());
  }

 private:
  SimPlatform& platform_;
  int64_t delay_;
  HostRef<BenchPort> a_;
  HostRef<BenchPort> b_;
  uint64_t datagrams_ = 0;
  uint64_t bytes_ = 0;
  uint64_t carried_ = 0;
};

inline bool BenchPort::SendPacket(const Endpoint& local, const Endpoint& remote, BufferChain packet) {
  return wire_.Carry(*this, local, remote, packet);
}

}  // namespace zorva::nyt::sim

#endif  // ZP_BENCH_NYT_BENCH_WIRE_H
