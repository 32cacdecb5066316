// Wrapping packet numbers.
//
// Layout of the 32-bit value:
//   bit 31     initialised (clear: the number compares as nothing)
//   bit 30     16-bit mode (only the low 16 bits count)
//   bits 24-29 carried along unchanged
//   bits 0-23  the number (24-bit mode, the only one on the wire)
#ifndef ZP_NYT_BASE_PACKET_NUMBER_H
#define ZP_NYT_BASE_PACKET_NUMBER_H

#include <cstdint>
#include <string>

namespace zorva::nyt {

class PacketNumber {
 public:
  static constexpr uint32_t kInitializedBit = 0x80000000u;
  static constexpr uint32_t k16BitModeBit = 0x40000000u;
  static constexpr uint32_t kMask24 = 0xFFFFFFu;
  static constexpr uint32_t kMask16 = 0xFFFFu;

  constexpr PacketNumber() = default;
  static constexpr PacketNumber FromRaw(uint32_t raw) { return PacketNumber(raw); }
  // A number as read from the wire: 24 bits, initialised.
  static constexpr PacketNumber FromWire(uint32_t value) {
    return PacketNumber((value & kMask24) | kInitializedBit);
  }

  constexpr uint32_t raw() const { return raw_; }
  constexpr bool IsInitialized() const { return (raw_ & kInitializedBit) != 0; }
  constexpr uint32_t Mask() const { return (raw_ & k16BitModeBit) != 0 ? kMask16 : kMask24; }
  // The counting bits.
  constexpr uint32_t value() const { return raw_ & Mask(); }

  // The low 24 bits wrap; the top byte is kept.
  constexpr PacketNumber Next() const {
    return PacketNumber((raw_ & 0xFF000000u) | ((raw_ + 1) & kMask24));
  }
  constexpr PacketNumber Previous() const {
    return PacketNumber((raw_ & 0xFF000000u) | ((raw_ - 1) & kMask24));
  }
  // This number plus `n`, wrapping like Next.
  constexpr PacketNumber Plus(uint32_t n) const {
    return PacketNumber((raw_ & 0xFF000000u) | ((raw_ + n) & kMask24));
  }

  // Newer: not equal, and less than half the range ahead (in this number's
  // mode). Both numbers are expected initialised.
  constexpr bool IsNewerThan(PacketNumber other) const {
    const uint32_t mask = Mask();
    if (((raw_ ^ other.raw_) & mask) == 0) return false;
    return ((raw_ - other.raw_) & mask) < HalfRange();
  }
  constexpr bool IsOlderThan(PacketNumber other) const {
    const uint32_t mask = Mask();
    if (((raw_ ^ other.raw_) & mask) == 0) return false;
    return ((other.raw_ - raw_) & mask) < HalfRange();
  }
  // (this - other) in this number's mode.
  constexpr uint32_t Distance(PacketNumber other) const { return (raw_ - other.raw_) & Mask(); }

  constexpr bool operator==(const PacketNumber& o) const { return raw_ == o.raw_; }
  constexpr bool operator!=(const PacketNumber& o) const { return raw_ != o.raw_; }

  // "uninitialized", else the counting bits in decimal.
  std::string ToString() const;

 private:
  constexpr explicit PacketNumber(uint32_t raw) : raw_(raw) {}
  constexpr uint32_t HalfRange() const { return (raw_ & k16BitModeBit) != 0 ? 0x7FFFu : 0x7FFFFFu; }

  uint32_t raw_ = 0;
};

// Stores `n` into `slot` when `n` is initialised and the slot is not, or `n`
// is newer.
inline void UpdateLargest(PacketNumber& slot, PacketNumber n) {
  if (n.IsInitialized() && (!slot.IsInitialized() || n.IsNewerThan(slot))) slot = n;
}

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_PACKET_NUMBER_H
