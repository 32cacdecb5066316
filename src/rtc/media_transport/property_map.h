// Byte-keyed string properties of a data-stream packet, sized so that their
// encoding fits a one-byte size field.
//
// Encoding: compact entries are one byte (length << 4 | key) then the value;
// wide entries are a key byte and a length byte then the value. The wide
// form is used when any key exceeds 15 or any value is 16 bytes or longer.
#ifndef ZP_RTC_MEDIA_TRANSPORT_PROPERTY_MAP_H
#define ZP_RTC_MEDIA_TRANSPORT_PROPERTY_MAP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zorva::rtc {

class PropertyMap {
 public:
  static constexpr size_t kMaxValueBytes = 255;
  static constexpr size_t kMaxEncodedSize = 255;

  // Adds or replaces; false (nothing changed) for a value over 255 bytes or
  // when the encoded size would reach 256.
  bool set(uint8_t key, std::string value);
  // Null when absent; valid until the map changes.
  const std::string* get(uint8_t key) const;
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  bool isWide() const { return isWideFor(entries_); }
  // Entry count, doubled in the wide form, plus the value bytes.
  size_t encodedSize() const { return encodedSizeFor(entries_); }
  // Ascending by key.
  const std::map<uint8_t, std::string>& entries() const { return entries_; }
  void clear() { entries_.clear(); }

  bool operator==(const PropertyMap&) const = default;

 private:
  static bool isWideFor(const std::map<uint8_t, std::string>& entries);
  static size_t encodedSizeFor(const std::map<uint8_t, std::string>& entries);

  std::map<uint8_t, std::string> entries_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_PROPERTY_MAP_H
