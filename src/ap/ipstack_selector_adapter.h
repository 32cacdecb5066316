// The service environment's IP-stack selector: owns the rules
// (IpstackSelectorImpl), gives them their timers, IPv6-only probe and
// settings, restarts detection when the network changes and publishes each
// decision on its signal.
//
// Main queue only. Receivers of `ipstackDecided` get a pointer that is valid
// during the call only and copy what they keep.
#ifndef ZP_AP_IPSTACK_SELECTOR_ADAPTER_H
#define ZP_AP_IPSTACK_SELECTOR_ADAPTER_H

#include <functional>
#include <memory>
#include <string>

#include "ap/ap_timer.h"
#include "ap/ipstack_selector_impl.h"
#include "base/signal.h"

namespace zorva::ap {

// Configuration keys read once, at construction, in this order.
inline constexpr char kIpv4DetectingTimeoutKey[] = "rtc.ipstack_ipv4_detecting_timeout";
inline constexpr char kPreferDetectingTimeoutKey[] = "rtc.ipstack_prefer_detecting_timeout";
inline constexpr char kIpstackPreferenceKey[] = "rtc.ipstack_preference";

class IpstackSelectorAdapter : public IIpstackSelector,
                               public IIpstackObserver,
                               public base::SignalReceiver {
 public:
  // `networkChanged` (may be null; must outlive the adapter or disconnect it
  // on its own end) restarts detection on every notice. `ipv6OnlyProbe`
  // answers whether the network prefers IPv6 (no usable IPv4, a global IPv6
  // address). `timers` defaults to periodic timers on the main queue.
  IpstackSelectorAdapter(base::Signal<>* networkChanged, std::function<bool()> ipv6OnlyProbe,
                         ApTimerFactory timers = {});
  ~IpstackSelectorAdapter() override;

  // IIpstackSelector, forwarded to the rules.
  int selectStack() override;
  void reportConnected(const ip::sockaddr_t& server, const std::string& wanIp) override;
  bool isPreferredAddress(const ip::sockaddr_t& address) override;
  bool isPreferredHost(const std::string& text) override;

  // IIpstackObserver: emits `ipstackDecided`.
  void onIpstackDecided(const IpstackResult* result) override;

  bool getResult(IpstackResult* out) const;
  // The run-time form of "rtc.ipstack_preference".
  void setPreference(int preference);
  IpstackSelectorImpl& impl() { return *impl_; }

  base::Signal<const IpstackResult*> ipstackDecided;

 private:
  std::unique_ptr<IpstackSelectorImpl> impl_;
};

}  // namespace zorva::ap

#endif  // ZP_AP_IPSTACK_SELECTOR_ADAPTER_H
