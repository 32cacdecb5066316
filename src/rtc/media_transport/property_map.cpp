#include "rtc/media_transport/property_map.h"

#include <utility>

namespace zorva::rtc {

bool PropertyMap::isWideFor(const std::map<uint8_t, std::string>& entries) {
  for (const auto& [key, value] : entries) {
    if (key > 15 || value.size() >= 16) return true;
  }
  return false;
}

size_t PropertyMap::encodedSizeFor(const std::map<uint8_t, std::string>& entries) {
  size_t n = entries.size() * (isWideFor(entries) ? 2 : 1);
  for (const auto& [key, value] : entries) n += value.size();
  return n;
}

bool PropertyMap::set(uint8_t key, std::string value) {
  if (value.size() > kMaxValueBytes) return false;
  // The encoded size with `key` replaced, without building the new map.
  bool wide = key > 15 || value.size() >= 16;
  size_t count = 1;
  size_t bytes = value.size();
  for (const auto& [k, v] : entries_) {
    if (k == key) continue;
    ++count;
    bytes += v.size();
    wide = wide || k > 15 || v.size() >= 16;
  }
  if (count * (wide ? 2 : 1) + bytes > kMaxEncodedSize) return false;
  entries_[key] = std::move(value);
  return true;
}

const std::string* PropertyMap::get(uint8_t key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace zorva::rtc
