#include "nyt/network/path_route.h"

#include <cstring>

#include "nyt/crypto/random_source.h"

namespace zorva::nyt {
namespace {

bool RoutePushPrefix(BufferChain& datagram, const uint8_t* prefix, uint32_t length) {
  // Written into the room in front of the first block when there is some,
  // else into a block of its own.
  if (uint8_t* room = datagram.ReserveFront(length); room != nullptr) {
    std::memcpy(room, prefix, length);
    return true;
  }
  BufferBlock* block = BufferBlock::CreateFrom(prefix, length);
  datagram.PushFront(BufferSlice(block));
  return true;
}

class FixedForgedProtocol : public ForgedProtocol {
 public:
  static constexpr uint8_t kPrefix[10] = {0x01, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x7F, 0x10, 0x27};
  bool Prepend(BufferChain& datagram) override { return RoutePushPrefix(datagram, kPrefix, sizeof kPrefix); }
  uint32_t PrefixLength() const override { return sizeof kPrefix; }
};

class CountingForgedProtocol : public ForgedProtocol {
 public:
  explicit CountingForgedProtocol(RandomSource* random) { random->RandBytes(tail_.data(), tail_.size()); }
  bool Prepend(BufferChain& datagram) override {
    ++counter_;
    const uint8_t hi = static_cast<uint8_t>(counter_ >> 8);
    const uint8_t lo = static_cast<uint8_t>(counter_);
    const uint8_t prefix[12] = {0x81, 0x60, hi, lo, 0, 0, hi, lo, tail_[0], tail_[1], tail_[2], tail_[3]};
    return RoutePushPrefix(datagram, prefix, sizeof prefix);
  }
  uint32_t PrefixLength() const override { return 12; }

 private:
  uint16_t counter_ = 0;
  std::array<uint8_t, 4> tail_{};
};

class RandomForgedProtocol : public ForgedProtocol {
 public:
  explicit RandomForgedProtocol(RandomSource* random) : random_(random) {}
  bool Prepend(BufferChain& datagram) override {
    uint8_t prefix[12];
    random_->RandBytes(prefix, sizeof prefix);
    prefix[0] = static_cast<uint8_t>((prefix[0] & 0xF8) | 0x01);
    return RoutePushPrefix(datagram, prefix, sizeof prefix);
  }
  uint32_t PrefixLength() const override { return 12; }

 private:
  RandomSource* random_;
};

}  // namespace

bool ForgedProtocol::Strip(BufferSlice& datagram) const {
  datagram = datagram.Sub(PrefixLength(), datagram.length());
  return true;
}

std::unique_ptr<ForgedProtocol> CreateForgedProtocol(uint8_t kind, RandomSource* random) {
  switch (kind) {
    case 1:
      return std::make_unique<FixedForgedProtocol>();
    case 2:
      if (random == nullptr) return nullptr;
      return std::make_unique<CountingForgedProtocol>(random);
    case 3:
      if (random == nullptr) return nullptr;
      return std::make_unique<RandomForgedProtocol>(random);
    default:
      return nullptr;
  }
}

PathRoute::PathRoute(PacketTransport* transport, const Endpoint& local, const Endpoint& remote)
    : transport_(transport), has_local_(true), local_(local), remote_(remote) {}

PathRoute::PathRoute(PacketTransport* transport, const Endpoint& remote)
    : transport_(transport), has_local_(false), local_(Endpoint::FromName(0)), remote_(remote) {}

bool PathRoute::Send(BufferChain datagram, uint32_t send_flags) {
  if (filter_ != nullptr && !filter_->Prepend(datagram)) return false;
  if (has_local_) return transport_->SendPacketForwarded(local_, remote_, std::move(datagram), send_flags);
  return transport_->SendPacketDefaultForwarded(remote_, std::move(datagram), send_flags);
}

std::unique_ptr<PathRoute> PathRoute::Clone(const Endpoint& local, const Endpoint& remote) const {
  std::unique_ptr<PathRoute> route = has_local_ ? std::make_unique<PathRoute>(transport_.get(), local, remote)
                                                : std::make_unique<PathRoute>(transport_.get(), remote);
  route->SetFilter(filter_);
  return route;
}

}  // namespace zorva::nyt
