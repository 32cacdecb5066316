#include "transport/obfuscator.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "base/log/log.h"
#include "base/log/log_message.h"
#include "base/xpal_wrappers.h"
#include "commons/helpers.h"

namespace transport {

namespace {

constexpr const char* kTag = "[udh-obfus] ";
constexpr size_t kPoolSize = 1024;
constexpr uint32_t kPoolCursorSpan = 256;
// Room for one Ethernet-sized datagram with front, index and padding.
constexpr size_t kWorkingReserve = 1472;

enum ObfuscatorLogLevel {
  kObfuscatorDebug = 0,
  kObfuscatorInfo = 1,
  kObfuscatorWarning = 2,
  kObfuscatorError = 3
};

#define OBFUS_LOG(level) ::zorva::base::LogMessage(__FILE__, __LINE__, level).stream() << kTag

bool debugEnabled() { return ::zorva::base::LibraryLogHook::isLevelEnabled(kObfuscatorDebug); }

uint32_t drawRandom(const ObfuscatorRandom& random) {
  if (random) return random();
  return static_cast<uint32_t>(::zorva::commons::randomEngine()());
}

}  // namespace

// ---- settings ----------------------------------------------------------------------------

void DefaultSettings(ObfuscatorSettings& settings) {
  settings.type = kObfuscatorUdh;
  DefaultPadSettings(settings);
  settings.front.assign(std::begin(kObfuscatorDefaultFront), std::end(kObfuscatorDefaultFront));
  settings.frontRandomCount = 8;
  settings.randomIndex = 1;
}

void DefaultPadSettings(ObfuscatorSettings& settings) {
  settings.padCount = 256;
  settings.padLength = 8;
}

bool isUsableObfuscatorSettings(const ObfuscatorSettings& settings) {
  if (settings.key == kObfuscatorNoKey) return false;
  if (settings.type != kObfuscatorUdh && settings.type != kObfuscatorPlain) return false;
  if (settings.padCount == 0 || settings.padLength == 0) return false;
  if (settings.padCount > kObfuscatorMaxPadCount || settings.padLength > kObfuscatorMaxPadLength) {
    return false;
  }
  return uint64_t{settings.padCount} * settings.padLength <= kObfuscatorMaxPadTableBytes;
}

// ---- pad table ---------------------------------------------------------------------------

ObfuscationPadTable::ObfuscationPadTable(const ObfuscatorSettings& settings, bool withPool,
                                         const ObfuscatorRandom& random) {
  std::mt19937 gen(settings.key);
  pads_.reserve(settings.padCount);
  while (pads_.size() < settings.padCount) {
    uint32_t current = gen();
    // The format skips candidates whose low 16 bits are zero; peers make the
    // same table only if this stays exactly so.
    if ((current & 0xffff) == 0) continue;
    std::vector<uint8_t> pad(settings.padLength);
    for (uint32_t off = 0; off < settings.padLength; off += 4) {
      const uint32_t n = std::min<uint32_t>(4, settings.padLength - off);
      for (uint32_t b = 0; b < n; ++b) pad[off + b] = static_cast<uint8_t>(current >> (8 * b));
      current = gen();
    }
    pads_.push_back(std::move(pad));
  }
  // The random bytes must not follow from the key.
  gen.seed(drawRandom(random));
  if (withPool && settings.maxPadding != 0) {
    pool_.resize(kPoolSize);
    for (uint8_t& b : pool_) b = static_cast<uint8_t>(gen());
  }
}

ObfuscationPadTable::~ObfuscationPadTable() = default;

void ObfuscationPadTable::Xor(uint8_t* data, size_t length, size_t index) const {
  const std::vector<uint8_t>& pad = pads_[index % pads_.size()];
  const size_t n = pad.size();
  size_t j = 0;
  // Whole pads first, so that the inner loop needs no modulo.
  for (; j + n <= length; j += n) {
    for (size_t k = 0; k < n; ++k) data[j + k] ^= pad[k];
  }
  for (size_t k = 0; j < length; ++j, ++k) data[j] ^= pad[k];
}

uint8_t ObfuscationPadTable::RandomByte() {
  if (pool_.empty()) return 0;
  const uint8_t b = pool_[cursor_];
  cursor_ = (cursor_ + 1) % kPoolCursorSpan;
  return b;
}

// ---- BufferObfuscatorUdh ---------------------------------------------------------------------

namespace {

ObfuscatorSettings wireSettings(ObfuscatorSettings settings) {
  if (!settings.front.empty()) settings.front.resize(kObfuscatorFrontSize, 0);
  return settings;
}

}  // namespace

BufferObfuscatorUdh::BufferObfuscatorUdh(const ObfuscatorSettings& settings,
                                         const ObfuscatorRandom& random)
    : settings_(wireSettings(settings)), table_(settings, settings.randomIndex != 0, random) {
  if (!settings.front.empty() || settings.randomIndex != 0) out_.reserve(kWorkingReserve);
  // The key is a shared secret: only its masked form is logged.
  OBFUS_LOG(kObfuscatorInfo) << "BufferObfuscatorUdh init, shared key="
                             << ::zorva::base::maskString(std::to_string(settings.key))
                             << ", max_padding_len="
                             << static_cast<unsigned>(settings.randomIndex ? settings.maxPadding
                                                                           : 0)
                             << ", udh_front size=" << settings.front.size();
}

BufferObfuscatorUdh::~BufferObfuscatorUdh() = default;

void BufferObfuscatorUdh::Obfuscate(uint8_t*& data, size_t& length) {
  if (data == nullptr || length == 0) {
    OBFUS_LOG(kObfuscatorError) << "Obfuscate data is nullptr, length=" << length;
    return;
  }
  out_.clear();
  const size_t frontSize = settings_.front.size();
  if (frontSize != 0) {
    out_.insert(out_.end(), settings_.front.begin(), settings_.front.end());
    const size_t randomCount = std::min<size_t>(frontSize, settings_.frontRandomCount);
    for (size_t i = frontSize - randomCount; i < frontSize; ++i) out_[i] = table_.RandomByte();
  }
  const bool withIndex = settings_.randomIndex != 0;
  uint8_t idx = 0;
  size_t padding = 0;
  if (withIndex) {
    idx = table_.RandomByte();
    out_.push_back(idx);
    if (debugEnabled()) OBFUS_LOG(kObfuscatorDebug) << "MaybeAddRandomByte: " << unsigned{idx};
    if (settings_.maxPadding > 0 && length <= settings_.maxPaddedLength) {
      size_t r = table_.RandomByte();
      if (length < r) r %= length;
      if (settings_.maxPadding < r) r %= settings_.maxPadding;
      if (r > 0) padding = (r % settings_.padLength == 0) ? r - 1 : r;
    }
    // padding <= length: it copies the data's first bytes.
    out_.push_back(static_cast<uint8_t>(padding));
    out_.insert(out_.end(), data, data + padding);
    if (debugEnabled()) OBFUS_LOG(kObfuscatorDebug) << "MaybeAddPadding: " << padding;
  }
  if (out_.empty()) {
    table_.Xor(data, length, length);
    return;
  }
  out_.insert(out_.end(), data, data + length);
  const size_t regionStart = frontSize + (withIndex ? 1 : 0);
  const size_t regionLength = withIndex ? length + padding + 1 : length;
  table_.Xor(out_.data() + regionStart, regionLength, withIndex ? idx : length);
  data = out_.data();
  length = out_.size();
}

bool BufferObfuscatorUdh::Restore(uint8_t*& data, size_t& length) {
  if (data == nullptr || length == 0) {
    OBFUS_LOG(kObfuscatorWarning) << "DeObfuscate data is nullptr, length=" << length;
    return true;
  }
  const size_t frontSize = settings_.front.size();
  if (length <= frontSize) {
    OBFUS_LOG(kObfuscatorWarning) << "DeObfuscate data length=" << length
                                  << " <= conf_.udh_front.size()=" << frontSize;
    return false;
  }
  uint8_t* rest = data + frontSize;
  const size_t restLength = length - frontSize;
  if (settings_.randomIndex == 0) {
    table_.Xor(rest, restLength, restLength);
    data = rest;
    length = restLength;
    return true;
  }
  if (restLength <= 2) {
    OBFUS_LOG(kObfuscatorError) << "DeObfuscate data len = " << restLength << " < 3";
    return false;
  }
  const uint8_t idx = rest[0];
  table_.Xor(rest + 1, restLength - 1, idx);
  const size_t padding = rest[1];
  const size_t remaining = restLength - 2;
  if (debugEnabled()) {
    OBFUS_LOG(kObfuscatorDebug) << "DeObfuscate random idx: " << unsigned{idx}
                                << ", total data len: " << remaining << ", padding len: " << padding
                                << ", padding check size: " << unsigned{settings_.paddingCheckSize};
  }
  if (remaining < 2 * padding) {
    OBFUS_LOG(kObfuscatorError) << "DeObfuscate data len = " << remaining
                                << " < 2 * padding_len = " << 2 * padding;
    return false;
  }
  const uint8_t* pad = rest + 2;
  const uint8_t* body = pad + padding;
  const size_t check = std::min<size_t>(padding, settings_.paddingCheckSize);
  if (std::memcmp(pad, body, check) != 0) {
    OBFUS_LOG(kObfuscatorError) << "DeObfuscate padding check failed";
    return false;
  }
  data = rest + 2 + padding;
  length = remaining - padding;
  return true;
}

// ---- BufferObfuscatorPlain -------------------------------------------------------------------

BufferObfuscatorPlain::BufferObfuscatorPlain(const ObfuscatorSettings& settings,
                                             const ObfuscatorRandom& random)
    : table_(settings, false, random) {}

BufferObfuscatorPlain::~BufferObfuscatorPlain() = default;

void BufferObfuscatorPlain::Obfuscate(uint8_t*& data, size_t& length) {
  if (data == nullptr || length == 0) return;
  table_.Xor(data, length, length);
}

bool BufferObfuscatorPlain::Restore(uint8_t*& data, size_t& length) {
  if (data == nullptr || length == 0) return true;
  table_.Xor(data, length, length);
  return true;
}

// ---- factory -----------------------------------------------------------------------------

std::unique_ptr<IBufferObfuscator> createBufferObfuscator(const ObfuscatorSettings& settings,
                                                          const ObfuscatorRandom& random) {
  if (!isUsableObfuscatorSettings(settings)) return nullptr;
  if (settings.type == kObfuscatorUdh) {
    return std::make_unique<BufferObfuscatorUdh>(settings, random);
  }
  return std::make_unique<BufferObfuscatorPlain>(settings, random);
}

}  // namespace transport
