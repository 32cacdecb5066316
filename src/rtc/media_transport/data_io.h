// Little-endian readers and writers over caller-owned bytes, as the
// universal transport's wire code uses them. Neither allocates.
//
// Kept here until the universal transport's own reader and writer land;
// then this header should forward to them.
#ifndef ZP_RTC_MEDIA_TRANSPORT_DATA_IO_H
#define ZP_RTC_MEDIA_TRANSPORT_DATA_IO_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace zorva::rtc {

// Reads from a byte range that must outlive the reader. A read with too few
// bytes left fails and moves the position to the end.
class DataReader {
 public:
  explicit DataReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }
  // The bytes not read yet, without reading them.
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

  bool ReadUInt8(uint8_t& out) {
    if (!take(1)) return false;
    out = bytes_[pos_ - 1];
    return true;
  }
  bool ReadUInt16(uint16_t& out) {
    if (!take(2)) return false;
    out = static_cast<uint16_t>(bytes_[pos_ - 2] | bytes_[pos_ - 1] << 8);
    return true;
  }
  bool ReadUInt32(uint32_t& out) {
    if (!take(4)) return false;
    const uint8_t* p = &bytes_[pos_ - 4];
    out = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return true;
  }
  // A view of the next n bytes, valid while the read bytes are.
  bool ReadView(size_t n, std::string_view& out) {
    if (!take(n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(&bytes_[pos_ - n]), n);
    return true;
  }
  bool ReadBytes(size_t n, std::string& out) {
    if (!take(n)) return false;
    out.assign(reinterpret_cast<const char*>(&bytes_[pos_ - n]), n);
    return true;
  }
  // The next n bytes in place, valid as long as the reader's range.
  bool ReadSpan(size_t n, std::span<const uint8_t>& out) {
    if (!take(n)) return false;
    out = bytes_.subspan(pos_ - n, n);
    return true;
  }

 private:
  bool take(size_t n) {
    if (remaining() < n) {
      pos_ = bytes_.size();
      return false;
    }
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Writes into a byte range that must outlive the writer; a write that does
// not fit fails and writes nothing.
class DataWriter {
 public:
  explicit DataWriter(std::span<uint8_t> buffer) : buffer_(buffer) {}

  size_t length() const { return pos_; }
  size_t room() const { return buffer_.size() - pos_; }

  bool WriteUInt8(uint8_t v) { return put(&v, 1); }
  bool WriteUInt16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return put(b, 2);
  }
  bool WriteUInt32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return put(b, 4);
  }
  bool WriteBytes(const void* data, size_t n) { return put(data, n); }

 private:
  bool put(const void* data, size_t n) {
    if (room() < n) return false;
    if (n > 0) std::memcpy(&buffer_[pos_], data, n);
    pos_ += n;
    return true;
  }

  std::span<uint8_t> buffer_;
  size_t pos_ = 0;
};

// The description of a media stream; numbered field 3 packs bit 0, bits 1-2
// (the data-stream header kind) and bits 4-7.
struct MediaStreamMeta {
  uint32_t field3 = 0;
  uint8_t dataHeaderKind() const { return static_cast<uint8_t>((field3 >> 1) & 3); }
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_DATA_IO_H
