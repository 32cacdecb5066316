#include "rtc/connection/remote_ssrc_map.h"

#include "webrtc/rtc_base/helpers.h"

namespace zorva::rtc {

RemoteSsrcMap::RemoteSsrcMap() : random_([] { return ::rtc::CreateRandomNonZeroId(); }) {}

uint32_t RemoteSsrcMap::map(uint32_t uid, uint32_t ssrc) {
  auto& entries = byUser_[uid];
  if (auto it = entries.find(ssrc); it != entries.end()) return it->second;
  uint32_t local = 0;
  // A source that keeps answering 0 or taken values would spin here; the
  // 32-bit space holds at most a few thousand taken values in any call.
  do {
    local = random_();
  } while (local == 0 || used_.count(local) != 0);
  used_.insert(local);
  entries.emplace(ssrc, local);
  return local;
}

uint32_t RemoteSsrcMap::lookup(uint32_t uid, uint32_t ssrc) const {
  auto user = byUser_.find(uid);
  if (user == byUser_.end()) return 0;
  auto it = user->second.find(ssrc);
  return it == user->second.end() ? 0 : it->second;
}

void RemoteSsrcMap::remove(uint32_t uid) { byUser_.erase(uid); }

}  // namespace zorva::rtc
