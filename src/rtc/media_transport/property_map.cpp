/*
 * Keeps a sorted table of byte-keyed strings within an encoding budget. set() finds the place by
 * key and tests the size the whole map would have before it changes anything. Entries sit in
 * inline_ until a fifth arrives, then move to heap_. The two size counters are kept in step by
 * hand, because the next limit test starts from them.
 */
#include "rtc/media_transport/property_map.h"

#include <cstring>
#include <type_traits>
#include <utility>

namespace zorva::rtc {

namespace {

// Key and length share one byte in the narrow form, four bits each, so 15 is the largest either
// can be.
bool propertyNeedsWideHeader(uint8_t key, size_t valueLength) { return key > 15 || valueLength >= 16; }

}  // namespace

template <class Source>
void PropertyMap::assignFrom(Source&& other) {
  constexpr bool kMove = std::is_rvalue_reference_v<Source&&>;
  if (other.spilled_) {
    if constexpr (kMove) {
      heap_.swap(other.heap_);
    } else {
      heap_.assign(other.heap_.begin(), other.heap_.end());
    }
    spilled_ = true;
  } else {
    // clear() leaves spilled_ set, so this is where a map returns to its inline array.
    if (spilled_) {
      heap_.clear();
      spilled_ = false;
    }
    for (uint32_t i = 0; i < other.count_; ++i) {
      inline_[i].key = other.inline_[i].key;
      // Swapping keeps both sides' string room for later use.
      if constexpr (kMove) {
        inline_[i].value.swap(other.inline_[i].value);
      } else {
        inline_[i].value.assign(other.inline_[i].value);
      }
    }
  }
  count_ = other.count_;
  wideCount_ = other.wideCount_;
  totalValueBytes_ = other.totalValueBytes_;
  // Must follow the three copies above, since it zeroes the source's counters.
  if constexpr (kMove) other.clear();
}

PropertyMap& PropertyMap::operator=(const PropertyMap& other) {
  if (this != &other) assignFrom(other);
  return *this;
}

PropertyMap& PropertyMap::operator=(PropertyMap&& other) noexcept {
  if (this != &other) assignFrom(std::move(other));
  return *this;
}

bool PropertyMap::set(uint8_t key, std::string_view value) {
  if (value.size() > kMaxValueBytes) return false;
  Entry* entries = data();
  uint32_t at = 0;
  while (at < count_ && entries[at].key < key) ++at;
  const bool replacing = at < count_ && entries[at].key == key;
  uint64_t total = totalValueBytes_;
  uint64_t count = count_;
  if (replacing) {
    total -= entries[at].value.size();
    count -= 1;
  }
  const bool wide = propertyNeedsWideHeader(key, value.size());
  // One wide entry doubles every header: ten narrow entries with 200 value bytes plus key 16 with
  // 30 bytes need 200 + 2 * 11 + 30 = 252, which fits; 34 bytes would make 256.
  const uint64_t header = (wideCount_ != 0 || wide) ? 2 : 1;
  if (total + header * (count + 1) + value.size() > kMaxEncodedSize) return false;

  if (replacing) {
    // Tests the old value, so it has to run before copyValue overwrites it.
    if (propertyNeedsWideHeader(key, entries[at].value.size())) --wideCount_;
    copyValue(entries[at].value, value);
  } else if (!spilled_ && count_ < kInlineEntries) {
    // Swapping moves the unused string at count_ down to `at`, where its room is reused.
    for (uint32_t i = count_; i > at; --i) {
      inline_[i].key = inline_[i - 1].key;
      inline_[i].value.swap(inline_[i - 1].value);
    }
    inline_[at].key = key;
    copyValue(inline_[at].value, value);
    ++count_;
  } else {
    if (!spilled_) {
      heap_.clear();
      heap_.reserve(kInlineEntries * 2);
      for (uint32_t i = 0; i < count_; ++i) heap_.push_back(std::move(inline_[i]));
      spilled_ = true;
    }
    // `entries` may still point at the inline array here, so heap_ is addressed directly.
    heap_.insert(heap_.begin() + at, Entry{key, std::string(value)});
    ++count_;
  }
  if (wide) ++wideCount_;
  totalValueBytes_ = total + value.size();
  return true;
}

bool PropertyMap::get(uint8_t key, std::string& out) const {
  const std::string* value = get(key);
  if (value == nullptr) return false;
  out = *value;
  return true;
}

const std::string* PropertyMap::get(uint8_t key) const {
  for (const Entry& e : entries()) {
    if (e.key == key) return &e.value;
    if (e.key > key) break;
  }
  return nullptr;
}

void PropertyMap::clear() {
  // The inline strings keep their room; only the count goes.
  if (spilled_) heap_.clear();
  count_ = 0;
  wideCount_ = 0;
  totalValueBytes_ = 0;
}

// Compares through data(), so an inline map can equal a spilled one.
bool PropertyMap::operator==(const PropertyMap& other) const {
  if (count_ != other.count_) return false;
  const Entry* a = data();
  const Entry* b = other.data();
  for (uint32_t i = 0; i < count_; ++i) {
    if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
  }
  return true;
}

}  // namespace zorva::rtc
