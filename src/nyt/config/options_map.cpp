/*
 * Stores numbered settings in an ordered map and keeps the byte length of their compact form up to
 * date as pairs change, so Write can size its buffer at once. Set and Erase alone change the map
 * and adjust that length together; the scaling setters and Read go through Set, and the typed
 * getters through Find. A getter leaves its output alone when the key is absent, which lets a
 * reader keep its own default.
 */
#include "nyt/config/options_map.h"

#include <cmath>
#include <limits>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"

namespace zorva::nyt {
namespace {

// Key lengths above the VarInt62 range count 0 (GetVarInt62Len logs them).
int64_t optionsPairLength(uint64_t key, uint64_t value) {
  return DataWriter::GetVarInt62Len(key) + DataWriter::GetVarInt62Len(value);
}

// value * 1000 in signed 64 bits, saturating: a peer's huge value means
// "infinite", never a wrapped negative.
int64_t optionsTimesThousand(uint64_t value) {
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  if (value > kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value * 1000);
}

}  // namespace

bool OptionsMap::Set(uint64_t key, uint64_t value) {
  if (value > kVarInt62Max) return false;
  // Takes the old pair's length off first, or a replaced key would count twice. Changing key 5
  // from 10 to 100 removes 2 bytes and adds 3.
  Erase(key);
  encoded_length_ += optionsPairLength(key, value);
  pairs_[key] = value;
  return true;
}

bool OptionsMap::SetMilliseconds(uint64_t key, TimeDelta value) {
  // A negative quotient wraps to a number above 2^62, which Set refuses; -5000 µs is refused,
  // while -999 µs divides to 0 and is stored.
  return Set(key, static_cast<uint64_t>(value.ToMicroseconds() / 1000));
}

bool OptionsMap::SetMilliseconds(uint64_t key, Bandwidth value) {
  return Set(key, static_cast<uint64_t>(value.ToBitsPerSecond() / 1000));
}

bool OptionsMap::SetPercent(uint64_t key, float value) {
  const double scaled = static_cast<double>(value) * 100.0;
  // Negative, NaN and out-of-range values have no unsigned form.
  if (!(scaled >= 0.0) || scaled >= 18446744073709551616.0) return false;
  // The range check above comes first because converting an out-of-range double is undefined. 1.25
  // is stored as 125.
  return Set(key, static_cast<uint64_t>(scaled));
}

std::pair<bool, uint64_t> OptionsMap::Find(uint64_t key) const {
  auto it = pairs_.find(key);
  if (it == pairs_.end()) return {false, 0};
  return {true, it->second};
}

bool OptionsMap::GetMilliseconds(uint64_t key, std::optional<TimeDelta>& out) const {
  auto [found, value] = Find(key);
  if (found) out = TimeDelta::FromMicroseconds(optionsTimesThousand(value));
  return found;
}

bool OptionsMap::GetKbps(uint64_t key, std::optional<Bandwidth>& out) const {
  auto [found, value] = Find(key);
  if (found) out = Bandwidth::FromBitsPerSecond(optionsTimesThousand(value));
  return found;
}

bool OptionsMap::GetPercent(uint64_t key, std::optional<float>& out) const {
  auto [found, value] = Find(key);
  if (found) out = static_cast<float>(value) / 100.0f;
  return found;
}

void OptionsMap::Erase(uint64_t key) {
  auto it = pairs_.find(key);
  if (it == pairs_.end()) return;
  encoded_length_ -= optionsPairLength(it->first, it->second);
  pairs_.erase(it);
}

bool OptionsMap::Write(std::vector<uint8_t>& out) const {
  out.assign(static_cast<size_t>(encoded_length_), 0);
  if (pairs_.empty()) return true;
  DataWriter writer(out.data(), out.size());
  for (const auto& [key, value] : pairs_) {
    if (!writer.WriteVarInt62(key) || !writer.WriteVarInt62(value)) return false;
  }
  return writer.length() == static_cast<size_t>(encoded_length_);
}

bool OptionsMap::Read(const uint8_t* bytes, size_t length) {
  DataReader reader(bytes, length);
  while (!reader.IsDoneReading()) {
    uint64_t key;
    uint64_t value;
    if (!reader.ReadVarInt62(&key) || !reader.ReadVarInt62(&value)) return false;
    // Cannot be refused, since a VarInt62 holds at most 2^62 - 1. Pairs already in the map stay
    // unless their key is read again.
    Set(key, value);
  }
  return true;
}

}  // namespace zorva::nyt
