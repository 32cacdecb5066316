// The IP-stack selector: decides, once per network, whether servers are
// reached over IPv4, IPv6, or both while it is still finding out, and learns
// the NAT64 prefix when a server reached over IPv6 saw the client as an IPv4
// address.
//
// It starts with IPv4 alone (both stacks on an IPv6-only network or when IPv6
// is preferred), widens to both stacks when IPv4 stays silent for
// ipv4DetectingTimeout after the first query, and settles as soon as the
// preferred stack answers, or preferDetectingTimeout after the first answer on
// whichever stack answered.
//
// Main queue only: queries, reports, timers and restarts all run there.
#ifndef ZP_AP_IPSTACK_SELECTOR_IMPL_H
#define ZP_AP_IPSTACK_SELECTOR_IMPL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ap/ap_timer.h"
#include "base/address.h"

namespace zorva::ap {

// Stack codes as selectStack answers them; a preference is 1 or 2.
inline constexpr int kIpStackV4 = 1;
inline constexpr int kIpStackV6 = 2;
inline constexpr int kIpStackBoth = 3;

// Detection states.
inline constexpr int kIpstackIdle = 0;
inline constexpr int kIpstackV4Detecting = 1;
inline constexpr int kIpstackDualDetecting = 2;
inline constexpr int kIpstackDecided = 3;

// A published decision. Receivers of a pointer copy what they keep.
struct IpstackResult {
  // Bit 0: an IPv4 server answered; bit 1: an IPv6 server answered.
  uint32_t detectedIpStack = 0;
  int preferredIpStack = 0;
  bool isIpv6Only = false;
  // The learned prefix as an IPv6 text whose last 32 bits are zero; empty
  // when none was learned.
  std::string nat64prefix;

  bool operator==(const IpstackResult&) const = default;
};

// What the access-point request clients ask of the selector.
class IIpstackSelector {
 public:
  // 1 IPv4, 2 IPv6, 3 both.
  virtual int selectStack() = 0;
  // A server answered; `wanIp` is the client's own address as that server saw
  // it (text).
  virtual void reportConnected(const ip::sockaddr_t& server, const std::string& wanIp) = 0;
  // Whether a server address is of the preferred stack while undecided.
  virtual bool isPreferredAddress(const ip::sockaddr_t& address) = 0;
  // Whether an address text is a literal of the preferred stack.
  virtual bool isPreferredHost(const std::string& text) = 0;
  virtual ~IIpstackSelector() = default;
};

// Told each decision. The pointer is valid during the call only.
class IIpstackObserver {
 public:
  virtual void onIpstackDecided(const IpstackResult* result) = 0;

 protected:
  ~IIpstackObserver() = default;
};

class IpstackSelectorImpl : public IIpstackSelector {
 public:
  static constexpr int kDefaultTimeoutMs = 10000;

  // `timers` makes the two detecting timers; `ipv6OnlyProbe` answers whether
  // the network is IPv6-only (empty: never); `observer` (not owned, may be
  // null) must outlive the selector. Starts detecting at once.
  IpstackSelectorImpl(ApTimerFactory timers, std::function<bool()> ipv6OnlyProbe,
                      IIpstackObserver* observer);
  ~IpstackSelectorImpl() override;
  IpstackSelectorImpl(const IpstackSelectorImpl&) = delete;
  IpstackSelectorImpl& operator=(const IpstackSelectorImpl&) = delete;

  // IIpstackSelector
  int selectStack() override;
  void reportConnected(const ip::sockaddr_t& server, const std::string& wanIp) override;
  bool isPreferredAddress(const ip::sockaddr_t& address) override;
  bool isPreferredHost(const std::string& text) override;

  // Ignored unless 1 or 2 and different from the current preference.
  void setPreference(int preference);
  // Ignored when negative or unchanged; a running timer keeps its delay.
  void setIpv4DetectingTimeout(int ms);
  void setPreferDetectingTimeout(int ms);
  // Drops the timers and the learned facts and starts detecting again.
  void restartDetecting();
  // A copy of the last decision; false unless decided.
  bool getResult(IpstackResult* out) const;

  int state() const { return state_; }
  int preference() const { return preference_; }
  int ipv4DetectingTimeout() const { return ipv4DetectingTimeout_; }
  int preferDetectingTimeout() const { return preferDetectingTimeout_; }
  // The raw prefix: 12 address bytes, empty until learned.
  const std::string& nat64PrefixBytes() const { return nat64Prefix_; }

 private:
  void startIpv4Detecting();
  void startDualStackDetecting();
  void startIpv4Timer();
  void startPreferTimer();
  void onIpv4Timeout();
  void onPreferTimeout();
  // Settles when the preferred stack has answered; returns whether it did.
  bool applySameAsPreference();
  void publish();
  bool probeIpv6Only() const;

  int preference_ = kIpStackV4;
  int state_ = kIpstackIdle;
  bool ipv4Answered_ = false;
  bool ipv6Answered_ = false;
  std::string nat64Prefix_;
  std::unique_ptr<ApTimer> ipv4Timer_;
  std::unique_ptr<ApTimer> preferTimer_;
  int ipv4DetectingTimeout_ = kDefaultTimeoutMs;
  int preferDetectingTimeout_ = kDefaultTimeoutMs;
  ApTimerFactory timers_;
  std::function<bool()> ipv6OnlyProbe_;
  IIpstackObserver* observer_;
  IpstackResult result_;
};

// "ipv4" for 1, "ipv6" otherwise.
const char* ipStackName(int stack);

}  // namespace zorva::ap

#endif  // ZP_AP_IPSTACK_SELECTOR_IMPL_H
