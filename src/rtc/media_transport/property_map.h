// Byte-keyed string properties of a data-stream or media packet, sized so
// that their encoding fits the one-byte size field of the header block.
//
// Encoding: while every key is at most 15 and every value shorter than 16
// bytes the map is narrow and each entry is one byte (length << 4 | key)
// then the value; otherwise it is wide and each entry is a key byte and a
// length byte then the value. The encoded size (entry headers plus value
// bytes) always stays below 256.
//
// The entries sit in one vector sorted by key: a packet holds a handful,
// and a map reused for the next packet keeps its room, so reading a header
// into it allocates nothing.
//
// Main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_PROPERTY_MAP_H
#define ZP_RTC_MEDIA_TRANSPORT_PROPERTY_MAP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorva::rtc {

class PropertyMap {
 public:
  using Entries = std::vector<std::pair<uint8_t, std::string>>;

  static constexpr size_t kMaxValueBytes = 255;
  static constexpr size_t kMaxEncodedSize = 255;

  // Adds or replaces. Refused (false, nothing changed) for a value over 255
  // bytes or when the encoded size would reach 256. The limit is tested with
  // two-byte entry headers whenever a wide key is held, the key being
  // replaced included, so a replacement never depends on the map narrowing.
  bool set(uint8_t key, std::string value);
  // True and `out` = the value when the key is present; `out` untouched
  // otherwise.
  bool get(uint8_t key, std::string& out) const;
  // Null when absent; valid until the map changes.
  const std::string* get(uint8_t key) const;

  bool isEmpty() const { return values_.empty(); }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  bool isWide() const { return wideCount_ != 0; }
  // Entry count, doubled when wide, plus the value bytes.
  uint64_t encodedSize() const { return values_.size() * (isWide() ? 2 : 1) + totalValueBytes_; }
  uint64_t totalValueBytes() const { return totalValueBytes_; }

  // Ascending by key, for the block writer.
  Entries::const_iterator begin() const { return values_.begin(); }
  Entries::const_iterator end() const { return values_.end(); }
  const Entries& entries() const { return values_; }
  // Keeps the room of the entries.
  void clear();

  bool operator==(const PropertyMap& other) const { return values_ == other.values_; }

 private:
  Entries::iterator lowerBound(uint8_t key);
  Entries::const_iterator find(uint8_t key) const;

  uint64_t totalValueBytes_ = 0;
  // Entries whose key or value needs the wide header.
  uint32_t wideCount_ = 0;
  Entries values_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_PROPERTY_MAP_H
