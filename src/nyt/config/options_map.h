// Numbered settings as an ordered map from 64-bit keys to values below 2^62,
// and their compact wire form.
//
// Compact form: pairs of VarInt62 key, VarInt62 value, ascending by key,
// nothing before, between or after (no count, no length, no terminator).
#ifndef ZP_NYT_CONFIG_OPTIONS_MAP_H
#define ZP_NYT_CONFIG_OPTIONS_MAP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "nyt/base/units.h"

namespace zorva::nyt {

class OptionsMap {
 public:
  // False, map unchanged, for a value of 2^62 or more. A key of 2^62 or
  // more is stored but counts 0 bytes, so Write then fails.
  bool Set(uint64_t key, uint64_t value);
  // The value divided by 1000 toward zero: durations as milliseconds, rates
  // as kbps.
  bool SetMilliseconds(uint64_t key, TimeDelta value);
  bool SetMilliseconds(uint64_t key, Bandwidth value);
  // value * 100 as an unsigned integer, fraction dropped; a negative or
  // non-finite value is refused.
  bool SetPercent(uint64_t key, float value);

  std::pair<bool, uint64_t> Find(uint64_t key) const;
  // value * 1000 µs, saturating at the infinite value.
  bool GetMilliseconds(uint64_t key, std::optional<TimeDelta>& out) const;
  // value * 1000 bit/s, saturating at the infinite value.
  bool GetKbps(uint64_t key, std::optional<Bandwidth>& out) const;
  // value / 100.
  bool GetPercent(uint64_t key, std::optional<float>& out) const;
  void Erase(uint64_t key);

  // Replaces `out` with the compact form. True when every pair was written.
  bool Write(std::vector<uint8_t>& out) const;
  // Reads pairs until exactly `length` bytes are used; a repeated key keeps
  // its last value. False on a truncated pair (pairs read before stay).
  bool Read(const uint8_t* bytes, size_t length);

  int64_t encoded_length() const { return encoded_length_; }
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  const std::map<uint64_t, uint64_t>& pairs() const { return pairs_; }

 private:
  std::map<uint64_t, uint64_t> pairs_;
  int64_t encoded_length_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONFIG_OPTIONS_MAP_H
