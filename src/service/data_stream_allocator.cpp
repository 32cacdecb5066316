/*
 * Splits admission into two steps that both need the mutex held: checkLocked tests length, id and
 * both windows without charging, and chargeLocked then books the message. The header's admit
 * template runs its gate between them under the same lock, so no other sender can use up the
 * budget in between.
 */
#include "service/data_stream_allocator.h"

namespace zorva::rtc {

int DataStreamAllocator::allocate(bool reliable, bool ordered, bool sync, uint16_t& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (streamCount_ >= kMaxStreams) return -116;
  // Counted after the limit check, so numbers run from 1 to 5; a reliable, ordered first stream
  // gets 0x8000 | 0x4000 | 1 = 0xC001.
  ++counter_;
  const uint16_t made = static_cast<uint16_t>(counter_ | (reliable ? kReliable : 0) |
                                              (ordered ? kOrdered : 0) | (sync ? kSync : 0));
  for (size_t i = 0; i < streamCount_; ++i) {
    if (streams_[i].id == made) {
      id = made;
      return 0;
    }
  }
  streams_[streamCount_] = Stream{};
  streams_[streamCount_].id = made;
  ++streamCount_;
  id = made;
  return 0;
}

bool DataStreamAllocator::idLooksValid(uint16_t id) {
  if ((id & 0x3000) != 0) return true;
  const uint16_t number = id & 0x07ff;
  return number >= 1 && number <= kMaxStreams;
}

int DataStreamAllocator::checkLocked(uint16_t id, size_t length, uint64_t nowMs, Stream*& stream) {
  if (length == 0 || length > kMaxMessageBytes) return length == 0 ? -2 : -114;
  if (!idLooksValid(id)) return -2;
  stream = nullptr;
  for (size_t i = 0; i < streamCount_; ++i) {
    if (streams_[i].id == id) stream = &streams_[i];
  }
  if (stream == nullptr) return -2;
  // Expired entries go first: 30 messages of 1024 bytes fill the 30720 exactly, and one more byte
  // gives -115.
  connectionWindow_.prune(nowMs);
  if (connectionWindow_.bytes + length > kConnectionBytesPerWindow) return -115;
  stream->window.prune(nowMs);
  if (stream->window.count >= kStreamMessagesPerWindow) return -12;
  return 0;
}

void DataStreamAllocator::chargeLocked(Stream& stream, size_t length, uint64_t nowMs,
                                       int32_t& seq) {
  // The cast loses nothing, since checkLocked capped the length at 1024.
  const auto bytes = static_cast<uint16_t>(length);
  connectionWindow_.push(nowMs, bytes);
  stream.window.push(nowMs, bytes);
  seq = ++stream.sequence;
}

size_t DataStreamAllocator::streamCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return streamCount_;
}

uint32_t DataStreamAllocator::connectionBytesForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connectionWindow_.bytes;
}

}  // namespace zorva::rtc
