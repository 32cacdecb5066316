// Which stretches of the 24-bit packet-number circle the paths of one
// connection have numbered under its keys. Every path seals with the same
// key and the packet number is the variable part of the nonce, so two paths
// must never number the same value: a new path starts in the widest stretch
// nobody used, and each path may number only up to the next path's start.
#ifndef ZP_NYT_NETWORK_PATH_NUMBER_SPANS_H
#define ZP_NYT_NETWORK_PATH_NUMBER_SPANS_H

#include <cstdint>
#include <memory>
#include <vector>

namespace zorva::nyt {

struct CrypterPair;

class PathNumberSpans {
 public:
  static constexpr uint32_t kCircle = 1u << 24;
  // Numbers kept free in front of the next start, for acknowledgements
  // already on their way to the wire.
  static constexpr uint32_t kReserve = 64;
  // Spans remembered per key; beyond it no new path starts.
  static constexpr size_t kMaxSpans = 64;

  // A span starting at `start` (24-bit value) for `owner` (any stable
  // identity), `used` numbers taken so far. False when full.
  bool Add(const void* owner, uint32_t start, uint64_t used);
  // The numbers `owner` has taken (only ever grows).
  void SetUsed(const void* owner, uint64_t used);
  // The span starting at `start` belongs to `owner` from now on.
  void Rebind(uint32_t start, const void* owner);
  // The span stays used, but its owner is gone.
  void Forget(const void* owner);
  // How many numbers `owner` may take from its start before reaching the
  // next span's start.
  uint64_t BudgetFor(const void* owner) const;
  // A start inside the widest unused stretch, drawn from `random` within its
  // middle half; false when there is no room (or no more spans).
  bool ChooseStart(uint32_t random, uint32_t* start) const;
  size_t size() const { return spans_.size(); }

 private:
  struct Span {
    const void* owner;
    uint32_t start;
    uint64_t used;
  };
  std::vector<Span> spans_;
};

// A second cipher pair with the same keys (AES-128-GCM or AES-128-CBC), for
// one more path of a connection; null members stay null.
std::unique_ptr<CrypterPair> CloneCrypterPair(const CrypterPair& pair);

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_PATH_NUMBER_SPANS_H
