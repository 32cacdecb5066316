/*
 * Draws random ids from OpenSSL through one process-wide generator. DrawRandomId asks Rng() for
 * four bytes and treats failure as fatal, and CreateRandomNonZeroId repeats that draw until the id
 * is usable.
 */
#include "webrtc/rtc_base/helpers.h"

#include <openssl/rand.h>

#include <atomic>

#include "webrtc/rtc_base/checks.h"

namespace rtc {

namespace {

std::atomic<bool> g_rng_fail_for_test{false};

// Secure random bytes from OpenSSL; non-zero on success.
int fillSecureRandom(void* buffer, size_t length) {
  if (length == 0) return 1;
  // RAND_bytes takes its length as an int, so a larger request is refused rather than narrowed by
  // the cast.
  if (buffer == nullptr || length > static_cast<size_t>(INT32_MAX)) return 0;
  return RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length)) == 1 ? 1 : 0;
}

class SecureRandomGenerator final : public RandomGenerator {
 public:
  bool Init() override { return true; }
  bool Generate(void* buffer, size_t length) override {
    if (g_rng_fail_for_test.load(std::memory_order_relaxed)) return false;
    return fillSecureRandom(buffer, length) != 0;
  }
};

}  // namespace

RandomGenerator& Rng() {
  // Initialisation of a function-local static runs once even when several threads make the first
  // call together.
  static RandomGenerator* const generator = [] {
    auto* g = new SecureRandomGenerator();  // lives for the process
    g->Init();
    return g;
  }();
  return *generator;
}

void setRngFailureForTest(bool fail) { g_rng_fail_for_test.store(fail); }

uint32_t DrawRandomId() {
  uint32_t id = 0;
  if (!Rng().Generate(&id, sizeof(id))) [[unlikely]] {
    FatalLog("rtc_base/helpers", 202, "Rng().Generate(&id, sizeof(id))", "");
  }
  return id;
}

uint32_t CreateRandomNonZeroId() {
  uint32_t id;
  // Zero comes up about once in 2^32 draws, so a second pass is rare.
  do {
    id = DrawRandomId();
  } while (id == 0);
  return id;
}

}  // namespace rtc
