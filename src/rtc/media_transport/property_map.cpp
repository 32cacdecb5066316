#include "rtc/media_transport/property_map.h"

#include <utility>

namespace zorva::rtc {

namespace {

bool propertyNeedsWideHeader(uint8_t key, size_t valueLength) { return key > 15 || valueLength >= 16; }

}  // namespace

bool PropertyMap::set(uint8_t key, std::string value) {
  if (value.size() > kMaxValueBytes) return false;
  uint64_t total = totalValueBytes_;
  uint64_t count = values_.size();
  auto it = values_.find(key);
  if (it != values_.end()) {
    total -= it->second.size();
    count -= 1;
  }
  const bool wide = propertyNeedsWideHeader(key, value.size());
  const uint64_t header = (!wideKeys_.empty() || wide) ? 2 : 1;
  if (total + header * (count + 1) + value.size() > kMaxEncodedSize) return false;

  if (wide) {
    wideKeys_.insert(key);
  } else {
    wideKeys_.erase(key);
  }
  totalValueBytes_ = total + value.size();
  if (it != values_.end()) {
    it->second = std::move(value);
  } else {
    values_.emplace(key, std::move(value));
  }
  return true;
}

bool PropertyMap::get(uint8_t key, std::string& out) const {
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  out = it->second;
  return true;
}

const std::string* PropertyMap::get(uint8_t key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void PropertyMap::clear() {
  values_.clear();
  wideKeys_.clear();
  totalValueBytes_ = 0;
}

}  // namespace zorva::rtc
