#include "pyx/message/compression_filter.h"

#include "base/log/log.h"
#include "commons/compression.h"
#include "pyx/core/config_keys.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/pyx_message.h"

namespace zorva::pyx {

PyxCompressionFilter::PyxCompressionFilter(uint32_t threshold) : threshold_(threshold) {}

std::unique_ptr<PyxCompressionFilter> PyxCompressionFilter::fromConfig(int64_t paramHandle) {
  // A negative setting reads as a huge threshold, which turns compression off.
  const auto threshold = static_cast<uint32_t>(config::kMsgMinZipLength.read(paramHandle));
  return std::make_unique<PyxCompressionFilter>(threshold);
}

int32_t PyxCompressionFilter::onSend(PyxMessage& message) {
  if (message.payload.size() < threshold_ || message.encrypted != 0) {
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
