#include "rtc/signaling/vos_cipher.h"

#include <atomic>

#include "base/log/log.h"

namespace zorva::rtc {
namespace {

std::atomic<uint8_t> vosCipherKeyByte{kVosCipherDefaultKey};

void vosCipherApply(const uint8_t* in, size_t n, uint8_t* out) {
  const uint8_t key = vosCipherKeyByte.load(std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(in[i] ^ key);
}

}  // namespace

uint8_t vosCipherKey() { return vosCipherKeyByte.load(std::memory_order_relaxed); }

void setVosCipherKey(uint8_t key) { vosCipherKeyByte.store(key, std::memory_order_relaxed); }

int VosCipher::encrypt(const void* data, int len, std::string& out) {
  if (data == nullptr || len <= 0) {
    base::log(base::kLogError, "[vos]encryption input argument is invalid");
    return -2;
  }
  out.resize(static_cast<size_t>(len));
  vosCipherApply(static_cast<const uint8_t*>(data), out.size(), reinterpret_cast<uint8_t*>(out.data()));
  return 0;
}

int VosCipher::encrypt(const std::string& text, std::vector<uint8_t>& out) {
  if (text.empty()) {
    base::log(base::kLogError, "[vos]encryption input argument is invalid");
    return -2;
  }
  out.resize(text.size());
  vosCipherApply(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
  return 0;
}

int VosCipher::decrypt(const std::string& text, std::vector<uint8_t>& out) {
  if (text.empty()) {
    base::log(base::kLogError, "[vos]decryption input argument is invalid");
    return -2;
  }
  out.resize(text.size());
  vosCipherApply(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
  return 0;
}

}  // namespace zorva::rtc
