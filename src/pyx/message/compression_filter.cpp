#include "pyx/message/compression_filter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/log/log.h"
#include "commons/compression.h"
#include "pyx/core/config_keys.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/pyx_message.h"

namespace zorva::pyx {

namespace {

// Payloads from this size on are looked at before deflate runs; below it
// deflate is cheap and a byte count says little.
constexpr size_t kCompressProbeMinSize = 1024;
// How many leading bytes are looked at.
constexpr size_t kCompressProbeSample = 4096;
// Bits per byte of the sample's byte frequencies above which the payload is
// taken as incompressible: coding its bytes alone could save at most about
// 6 %. Random bytes of a 1 KiB sample measure about 7.8, of 4 KiB about 7.95;
// text, JSON, hex and base64 stay at 6 or below.
constexpr double kCompressProbeMaxBits = 7.5;

// True when the first bytes of `payload` look like random bytes (ciphertext,
// already compressed media): deflating them would cost the sender a full
// pass (about 30 us per KiB) for a stream no smaller than the payload. Data
// whose bytes are spread evenly but repeat in long runs is missed and goes
// out uncompressed, which the format allows.
bool compressProbeLooksRandom(const std::string& payload) {
  if (payload.size() < kCompressProbeMinSize) return false;
  const size_t n = std::min(payload.size(), kCompressProbeSample);
  std::array<uint32_t, 256> counts{};
  for (size_t i = 0; i < n; ++i) ++counts[static_cast<uint8_t>(payload[i])];
  double sum = 0;
  for (uint32_t c : counts) {
    if (c != 0) sum += c * std::log2(static_cast<double>(c));
  }
  const double bits = std::log2(static_cast<double>(n)) - sum / static_cast<double>(n);
  return bits > kCompressProbeMaxBits;
}

}  // namespace

PyxCompressionFilter::PyxCompressionFilter(uint32_t threshold) : threshold_(threshold) {}

std::unique_ptr<PyxCompressionFilter> PyxCompressionFilter::fromConfig(int64_t paramHandle) {
  // A negative setting reads as a huge threshold, which turns compression off.
  const auto threshold = static_cast<uint32_t>(config::kMsgMinZipLength.read(paramHandle));
  return std::make_unique<PyxCompressionFilter>(threshold);
}

int32_t PyxCompressionFilter::onSend(PyxMessage& message) {
  if (message.payload.size() < threshold_ || message.encrypted != 0 ||
      compressProbeLooksRandom(message.payload)) {
    message.compression = kPyxCompressionNone;
    return 0;
  }
  // The deflater replaces the output on success and leaves it on failure.
  zipBuffer_.clear();
  if (deflater_.compress(message.payload, zipBuffer_) != 0) {
    base::log(base::kLogWarning, "[pyx-zip] zip failure, algo: %u, message origin size: %zu",
              kAlgorithm, message.payload.size());
    message.compression = kPyxCompressionNone;
    return 0;
  }
  base::log(base::kLogDebug, "[pyx-zip] zip algo: %u, message origin size: %zu, zip size %zu",
            kAlgorithm, message.payload.size(), zipBuffer_.size());
  if (zipBuffer_.size() >= message.payload.size()) {
    message.compression = kPyxCompressionNone;
    return 0;
  }
  message.compressedPayload.assign(zipBuffer_);
  message.compression = kPyxCompressionZlib;
  return 0;
}

int32_t PyxCompressionFilter::onReceive(PyxMessage& message) {
  if (message.compression == kPyxCompressionNone) return 0;
  if (message.compression != kPyxCompressionZlib) {
    // An algorithm this client does not know: delivering the payload empty
    // (and acknowledging it) would report a message that never arrived.
    base::log(base::kLogWarning, "[pyx-zip] unknown compression %u, message dropped",
              message.compression);
    return 1;
  }
  unzipBuffer_.clear();
  if (inflater_.uncompress(message.compressedPayload, unzipBuffer_) != 0) {
    base::log(base::kLogWarning, "[pyx-zip] zip failure, algo: %u, message size: %zu", kAlgorithm,
              message.compressedPayload.size());
    return 1;
  }
  base::log(base::kLogDebug, "[pyx-zip] unzip algo: %u, message size: %zu, unzip size %zu",
            kAlgorithm, message.compressedPayload.size(), unzipBuffer_.size());
  message.payload.assign(unzipBuffer_);
  return 0;
}

}  // namespace zorva::pyx
