#include "nyt/network/path_number_spans.h"

#include <algorithm>

#include "nyt/crypto/packet_cipher.h"

namespace zorva::nyt {
namespace {

uint32_t SpansDistance(uint32_t from, uint32_t to) { return (to - from) & (PathNumberSpans::kCircle - 1); }

}  // namespace

bool PathNumberSpans::Add(const void* owner, uint32_t start, uint64_t used) {
  if (spans_.size() >= kMaxSpans) return false;
  spans_.push_back(Span{owner, start & (kCircle - 1), used});
  return true;
}

void PathNumberSpans::SetUsed(const void* owner, uint64_t used) {
  for (Span& s : spans_) {
    if (s.owner == owner) s.used = std::max(s.used, used);
  }
}

void PathNumberSpans::Rebind(uint32_t start, const void* owner) {
  for (Span& s : spans_) {
    if (s.start == (start & (kCircle - 1))) s.owner = owner;
  }
}

void PathNumberSpans::Forget(const void* owner) {
  for (Span& s : spans_) {
    if (s.owner == owner) s.owner = nullptr;
  }
}

uint64_t PathNumberSpans::BudgetFor(const void* owner) const {
  const Span* mine = nullptr;
  for (const Span& s : spans_) {
    if (s.owner == owner && owner != nullptr) mine = &s;
  }
  if (mine == nullptr) return kCircle - kReserve;
  uint64_t nearest = kCircle;
  for (const Span& s : spans_) {
    if (&s == mine) continue;
    const uint32_t d = SpansDistance(mine->start, s.start);
    // A span at the same start leaves no room at all.
    nearest = std::min<uint64_t>(nearest, d);
  }
  return nearest > kReserve ? nearest - kReserve : 0;
}

bool PathNumberSpans::ChooseStart(uint32_t random, uint32_t* start) const {
  if (spans_.size() >= kMaxSpans) return false;
  if (spans_.empty()) {
    *start = random & (kCircle - 1);
    return true;
  }
  std::vector<const Span*> order;
  for (const Span& s : spans_) order.push_back(&s);
  std::sort(order.begin(), order.end(), [](const Span* a, const Span* b) { return a->start < b->start; });
  uint32_t best_begin = 0;
  uint32_t best_length = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Span& s = *order[i];
    const Span& next = *order[(i + 1) % order.size()];
    const uint64_t room = order.size() == 1 ? kCircle : (SpansDistance(s.start, next.start) == 0
                                                              ? 0
                                                              : SpansDistance(s.start, next.start));
    // The span's own numbers and the reserve in front of it are taken.
    const uint64_t taken = std::min<uint64_t>(s.used + kReserve, room);
    const uint64_t free_length = room - taken;
    if (free_length > best_length) {
      best_length = static_cast<uint32_t>(free_length);
      best_begin = (s.start + static_cast<uint32_t>(taken)) & (kCircle - 1);
    }
  }
  // The new span needs room of its own besides the reserves on both sides.
  if (best_length < 4 * kReserve) return false;
  const uint32_t quarter = best_length / 4;
  *start = (best_begin + quarter + random % std::max<uint32_t>(1, best_length / 2)) & (kCircle - 1);
  return true;
}

namespace {

// The GCM cipher's nonce is 12 bytes, the CBC cipher's IV a block.
template <typename Cipher>
std::unique_ptr<Cipher> SpansCloneCipher(const Cipher& from, std::unique_ptr<Cipher> (*create)(uint32_t)) {
  const bool gcm = from.GetIVSize() == 12;
  std::unique_ptr<Cipher> out = create(gcm ? kTagAESG : kTagTAES);
  if (out == nullptr) return out;
  out->SetKey(from.GetKey());
  if (gcm) {
    out->SetNoncePrefix(from.GetNoncePrefix());
  } else {
    out->SetIV(from.GetNoncePrefix());
  }
  return out;
}

}  // namespace

std::unique_ptr<CrypterPair> CloneCrypterPair(const CrypterPair& pair) {
  auto out = std::make_unique<CrypterPair>();
  if (pair.encrypter != nullptr) out->encrypter = SpansCloneCipher<Encrypter>(*pair.encrypter, &CreateEncrypter);
  if (pair.decrypter != nullptr) out->decrypter = SpansCloneCipher<Decrypter>(*pair.decrypter, &CreateDecrypter);
  return out;
}

}  // namespace zorva::nyt
