#include "rtc/media_transport/property_map.h"

#include <algorithm>
#include <utility>

namespace zorva::rtc {

namespace {

bool propertyNeedsWideHeader(uint8_t key, size_t valueLength) { return key > 15 || valueLength >= 16; }

bool propertyKeyBefore(const std::pair<uint8_t, std::string>& entry, uint8_t key) {
  return entry.first < key;
}

}  // namespace

PropertyMap::Entries::iterator PropertyMap::lowerBound(uint8_t key) {
  return std::lower_bound(values_.begin(), values_.end(), key, propertyKeyBefore);
}

PropertyMap::Entries::const_iterator PropertyMap::find(uint8_t key) const {
  auto it = std::lower_bound(values_.begin(), values_.end(), key, propertyKeyBefore);
  return it != values_.end() && it->first == key ? it : values_.end();
}

bool PropertyMap::set(uint8_t key, std::string value) {
  if (value.size() > kMaxValueBytes) return false;
  uint64_t total = totalValueBytes_;
  uint64_t count = values_.size();
  auto it = lowerBound(key);
  const bool present = it != values_.end() && it->first == key;
  bool wasWide = false;
  if (present) {
    total -= it->second.size();
    count -= 1;
    wasWide = propertyNeedsWideHeader(key, it->second.size());
  }
  const bool wide = propertyNeedsWideHeader(key, value.size());
  const uint64_t header = (wideCount_ != 0 || wide) ? 2 : 1;
  if (total + header * (count + 1) + value.size() > kMaxEncodedSize) return false;

  wideCount_ = wideCount_ - (wasWide ? 1 : 0) + (wide ? 1 : 0);
  totalValueBytes_ = total + value.size();
  if (present) {
    it->second = std::move(value);
  } else {
    values_.emplace(it, key, std::move(value));
  }
  return true;
}

bool PropertyMap::get(uint8_t key, std::string& out) const {
  auto it = find(key);
  if (it == values_.end()) return false;
  out = it->second;
  return true;
}

const std::string* PropertyMap::get(uint8_t key) const {
  auto it = find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void PropertyMap::clear() {
  values_.clear();
  wideCount_ = 0;
  totalValueBytes_ = 0;
}

}  // namespace zorva::rtc
