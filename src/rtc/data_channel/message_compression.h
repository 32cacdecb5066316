// Deflate of single data-channel messages (zlib format, default level),
// with zlib streams kept across messages; `commons::ZlibInflater` reads them.
//
// Most of what zlib spends on a short message is setting a stream up: each
// stream start clears the match-finder's hash table, 64 KiB at the default
// memory level, and a fresh stream allocates its window and tables first.
// The deflater therefore keeps one stream per size class, whose memory
// level and window are sized to the messages of that class (the hash table
// about twice the message, the symbol buffer at least the message, so that
// a message still goes out as one block; the window covers the message,
// so every match the default stream finds is still in reach). The result is
// an ordinary zlib stream that any inflater reads; only the memory level
// and window bits in its header differ from the default ones.
//
// Single-thread objects: one caller at a time.
#ifndef ZP_RTC_DATA_CHANNEL_MESSAGE_COMPRESSION_H
#define ZP_RTC_DATA_CHANNEL_MESSAGE_COMPRESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "nyt/base/buffer.h"

namespace zorva::rtc::data_channel {

class MessageDeflater {
 public:
  // Size classes: messages up to 256 bytes, then one per power of two up to
  // 8 KiB, and everything longer (with zlib's default parameters).
  static constexpr size_t kClasses = 7;

  MessageDeflater();
  ~MessageDeflater();
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  // Replaces `out` with a slice over the zlib-format deflate of the `length`
  // bytes at `data` and returns 0; -1 for no bytes, more than 4 GiB, or a
  // zlib failure (`out` unchanged).
  int compress(const uint8_t* data, size_t length, nyt::BufferSlice& out);

  // The class a message of `length` bytes is compressed in, and that
  // class's zlib memory level and window bits.
  static size_t classOf(size_t length);
  static int memLevelOf(size_t sizeClass);
  static int windowBitsOf(size_t sizeClass);
  // How many zlib streams have been set up so far (each once).
  size_t streamsForTest() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> streams_[kClasses];
  // Output room, reused while nobody else holds it.
  nyt::BufferSlice room_;
};

}  // namespace zorva::rtc::data_channel

#endif  // ZP_RTC_DATA_CHANNEL_MESSAGE_COMPRESSION_H
