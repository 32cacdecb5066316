// The message filter that deflates large payloads on the send road and
// inflates them on the receive road (zlib format: header, deflate data,
// Adler-32 trailer). Inflation yields at most commons::kMaxUncompressedSize
// (65536) bytes; a payload that would inflate to more is dropped, so a small
// packet cannot make the client allocate without bound.
//
// Thread: the main queue only (see PyxMessageFilter).
#ifndef ZP_PYX_MESSAGE_COMPRESSION_FILTER_H
#define ZP_PYX_MESSAGE_COMPRESSION_FILTER_H

#include <cstdint>
#include <memory>
#include <string>

#include "commons/compression.h"
#include "pyx/message/message_filter.h"

namespace zorva::pyx {

class PyxCompressionFilter final : public PyxMessageFilter {
 public:
  // Places in the message manager's filter lists: compression runs after
  // encryption on sending, inflation before decryption on receiving.
  static constexpr int32_t kSendPriority = 5;
  static constexpr int32_t kReceivePriority = 4;

  // Payloads of at least `threshold` bytes are compressed.
  explicit PyxCompressionFilter(uint32_t threshold);
  // The threshold is "pyx.msg.min_zip_length" of the parameter object
  // `paramHandle`, read once now.
  static std::unique_ptr<PyxCompressionFilter> fromConfig(int64_t paramHandle);

  // ---- PyxMessageFilter ----
  // Always 0. The message goes out uncompressed (compression 0) when it is
  // below the threshold, when it is already encrypted (ciphertext does not
  // deflate, and the receiving order, inflate then decrypt, keeps the
  // encryption first), when its first bytes look random (a payload of 1 KiB
  // or more whose byte frequencies are nearly even: deflate would not shrink
  // it and is not run), when deflate fails, or when the zlib stream would not
  // be smaller than the payload. Otherwise compressedPayload holds the zlib
  // stream and compression is 1. Payload is left as it was.
  int32_t onSend(PyxMessage& message) override;
  // 0 unless compression is 1; then payload becomes the inflated
  // compressedPayload and 0 is returned, or 1 (drop) when it does not
  // inflate. Algorithms 2 and 3 are left alone: their bytes stay in
  // compressedPayload and payload stays empty.
  int32_t onReceive(PyxMessage& message) override;

  uint32_t threshold() const { return threshold_; }

 private:
  static constexpr uint32_t kAlgorithm = 1;

  const uint32_t threshold_;
  // Reused across messages so that their storage, and the zlib states, are
  // allocated once.
  std::string zipBuffer_;
  std::string unzipBuffer_;
  commons::ZlibDeflater deflater_;
  commons::ZlibInflater inflater_;

 public:
  uint64_t zlibAllocationsForTest() const {
    return deflater_.allocationsForTest() + inflater_.allocationsForTest();
  }
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_COMPRESSION_FILTER_H
