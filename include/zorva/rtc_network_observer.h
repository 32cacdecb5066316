// What a connection tells its network observers: the uplink and downlink
// information of its call. Delivered on the engine's main queue.
#ifndef ZORVA_RTC_NETWORK_OBSERVER_H
#define ZORVA_RTC_NETWORK_OBSERVER_H

#include <cstdint>

namespace zorva::rtc {

struct UplinkNetworkInfo {
  int value = 0;
};

// One remote user's downlink entry.
struct PeerDownlinkInfo {
  const char* userId = nullptr;
  int a = 0;
  int b = 0;
  int c = 0;
};

// The downlink information: three values passed through, then the users.
// The pointers are valid during the callback only.
struct DownlinkNetworkInfo {
  int a = 0;
  int b = 0;
  int c = 0;
  const PeerDownlinkInfo* peers = nullptr;
  int peerCount = 0;
};

class INetworkObserver {
 public:
  virtual ~INetworkObserver() = default;
  virtual void onUplinkInfoChanged(const UplinkNetworkInfo& info) = 0;
  virtual void onDownlinkInfoChanged(const DownlinkNetworkInfo& info) = 0;
};

}  // namespace zorva::rtc

#endif  // ZORVA_RTC_NETWORK_OBSERVER_H
