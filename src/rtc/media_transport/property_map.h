// Byte-keyed string properties of a data-stream or media packet, sized so
// that their encoding fits the one-byte size field of the header block.
//
// Encoding: while every key is at most 15 and every value shorter than 16
// bytes the map is narrow and each entry is one byte (length << 4 | key)
// then the value; otherwise it is wide and each entry is a key byte and a
// length byte then the value. The encoded size (entry headers plus value
// bytes) always stays below 256.
//
// Main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_PROPERTY_MAP_H
#define ZP_RTC_MEDIA_TRANSPORT_PROPERTY_MAP_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::rtc {

// Entries are held in key order in a small inline array, so that a packet's
// few options are parsed, copied and moved without touching the heap (short
// values stay in the strings' own room); a map with more entries moves them
// to a vector.
class PropertyMap {
 public:
  struct Entry {
    uint8_t key = 0;
    std::string value;
  };

  static constexpr size_t kMaxValueBytes = 255;
  static constexpr size_t kMaxEncodedSize = 255;
  static constexpr size_t kInlineEntries = 4;

  PropertyMap() = default;
  PropertyMap(const PropertyMap& other) { *this = other; }
  PropertyMap& operator=(const PropertyMap& other);
  // The source is left empty.
  PropertyMap(PropertyMap&& other) noexcept { *this = std::move(other); }
  PropertyMap& operator=(PropertyMap&& other) noexcept;
  ~PropertyMap() = default;

  // Adds or replaces. Refused (false, nothing changed) for a value over 255
  // bytes or when the encoded size would reach 256. The limit is tested with
  // two-byte entry headers whenever a wide key is held, the key being
  // replaced included, so a replacement never depends on the map narrowing.
  bool set(uint8_t key, std::string_view value);
  // set() for a parser refilling a cleared map entry by entry: an entry
  // whose key is above every held one is appended in place, anything else
  // (a repeated or out-of-order key, a spilled map) goes through set().
  // Accepts and refuses exactly what set() does.
  bool setInOrder(uint8_t key, std::string_view value) {
    if (spilled_ || count_ >= kInlineEntries || (count_ != 0 && inline_[count_ - 1].key >= key)) {
      return set(key, value);
    }
    const bool wide = key > 15 || value.size() >= 16;
    const uint64_t header = (wideCount_ != 0 || wide) ? 2 : 1;
    if (value.size() > kMaxValueBytes || totalValueBytes_ + header * (count_ + 1) + value.size() > kMaxEncodedSize) {
      return false;
    }
    Entry& e = inline_[count_];
    e.key = key;
    copyValue(e.value, value);
    ++count_;
    if (wide) ++wideCount_;
    totalValueBytes_ += value.size();
    return true;
  }
  // True and `out` = the value when the key is present; `out` untouched
  // otherwise.
  bool get(uint8_t key, std::string& out) const;
  // Null when absent; valid until the map changes.
  const std::string* get(uint8_t key) const;

  bool isEmpty() const { return count_ == 0; }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  bool isWide() const { return wideCount_ != 0; }
  // Entry count, doubled when wide, plus the value bytes.
  uint64_t encodedSize() const { return uint64_t{count_} * (isWide() ? 2 : 1) + totalValueBytes_; }
  uint64_t totalValueBytes() const { return totalValueBytes_; }

  // Ascending by key, for the block writer.
  const Entry* begin() const { return data(); }
  const Entry* end() const { return data() + count_; }
  std::span<const Entry> entries() const { return {data(), count_}; }
  void clear();

  bool operator==(const PropertyMap& other) const;

 private:
  const Entry* data() const { return spilled_ ? heap_.data() : inline_; }
  Entry* data() { return spilled_ ? heap_.data() : inline_; }
  // `to` = `value`; a value of the length `to` already holds (a map
  // refilled per packet with the same options) is copied over its bytes.
  // Inlined into the per-packet parse, where a call costs more than the copy.
  __attribute__((always_inline)) static void copyValue(std::string& to, std::string_view value) {
    const size_t n = value.size();
    if (to.size() != n) {
      to.assign(value);
      return;
    }
    char* d = to.data();
    const char* s = value.data();
    if (n >= 4 && n <= 8) {
      // Two overlapping words instead of a library call for short values.
      uint32_t a = 0;
      uint32_t b = 0;
      __builtin_memcpy(&a, s, 4);
      __builtin_memcpy(&b, s + n - 4, 4);
      __builtin_memcpy(d, &a, 4);
      __builtin_memcpy(d + n - 4, &b, 4);
    } else {
      for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
  }
  // Copy and move assignment in one: a moved source gives up its storage
  // (and keeps this map's string room), a copied one is read.
  template <class Source>
  void assignFrom(Source&& other);

  Entry inline_[kInlineEntries];
  std::vector<Entry> heap_;  // all entries while spilled_, its size the count
  bool spilled_ = false;
  uint32_t count_ = 0;
  uint32_t wideCount_ = 0;  // entries that need two-byte headers
  uint64_t totalValueBytes_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_PROPERTY_MAP_H
