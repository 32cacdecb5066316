// Remote ssrcs remapped to local ones, per remote user, so that two users
// who happen to send with one ssrc never collide in the media engine. A
// local ssrc once handed out is never handed out again, even after its user
// left.
//
// Threading: one queue (the main queue); no lock.
#ifndef ZP_RTC_CONNECTION_REMOTE_SSRC_MAP_H
#define ZP_RTC_CONNECTION_REMOTE_SSRC_MAP_H

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace zorva::rtc {

class RemoteSsrcMap {
 public:
  // Draws from the process's seeded random source unless replaced.
  RemoteSsrcMap();

  // The local ssrc of (uid, ssrc), made on first use: a random non-zero
  // value not handed out before.
  uint32_t map(uint32_t uid, uint32_t ssrc);
  // 0 when (uid, ssrc) has no local ssrc.
  uint32_t lookup(uint32_t uid, uint32_t ssrc) const;
  // The user's entries go; their local ssrcs stay taken.
  void remove(uint32_t uid);
  size_t usedCount() const { return used_.size(); }

  void setRandom(std::function<uint32_t()> random) { random_ = std::move(random); }

 private:
  std::function<uint32_t()> random_;
  std::map<uint32_t, std::unordered_map<uint32_t, uint32_t>> byUser_;
  std::unordered_set<uint32_t> used_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_REMOTE_SSRC_MAP_H
