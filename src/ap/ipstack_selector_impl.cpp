#include "ap/ipstack_selector_impl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log/log_message.h"

namespace zorva::ap {

namespace {

constexpr char kIpStackSource[] = "ap/ipstack_selector_impl";

// Every line of the selector: info level, "[ipstack]: " first.
class IpstackLog {
 public:
  IpstackLog() : msg_(kIpStackSource, 0, 1) { msg_.stream() << "[ipstack]: "; }
  std::ostream& stream() { return msg_.stream(); }

 private:
  base::LogMessage msg_;
};

// The text of 0.0.0.0 behind the prefix: the prefix bytes, the rest zero.
std::string nat64PrefixText(const std::string& prefix) {
  in6_addr a{};
  std::memcpy(a.s6_addr, prefix.data(), std::min<size_t>(prefix.size(), 12));
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, &a, text, sizeof(text)) == nullptr) return "";
  return text;
}

}  // namespace

const char* ipStackName(int stack) { return stack == kIpStackV4 ? "ipv4" : "ipv6"; }

IpstackSelectorImpl::IpstackSelectorImpl(ApTimerFactory timers, std::function<bool()> ipv6OnlyProbe,
                                         IIpstackObserver* observer)
    : timers_(std::move(timers)), ipv6OnlyProbe_(std::move(ipv6OnlyProbe)), observer_(observer) {
  restartDetecting();
}

IpstackSelectorImpl::~IpstackSelectorImpl() = default;

bool IpstackSelectorImpl::probeIpv6Only() const { return ipv6OnlyProbe_ && ipv6OnlyProbe_(); }

void IpstackSelectorImpl::restartDetecting() {
  ipv4Timer_.reset();
  preferTimer_.reset();
  state_ = kIpstackIdle;
  ipv4Answered_ = false;
  ipv6Answered_ = false;
  nat64Prefix_.clear();
  if (probeIpv6Only() || preference_ == kIpStackV6) {
    startDualStackDetecting();
  } else {
    startIpv4Detecting();
  }
}

void IpstackSelectorImpl::startIpv4Detecting() {
  state_ = kIpstackV4Detecting;
  IpstackLog().stream() << "start ipv4 detecting";
}

void IpstackSelectorImpl::startDualStackDetecting() {
  ipv4Timer_.reset();
  state_ = kIpstackDualDetecting;
  IpstackLog().stream() << "start dual stack detecting";
}

void IpstackSelectorImpl::startIpv4Timer() {
  if (!timers_) return;
  ipv4Timer_ = timers_([this] { onIpv4Timeout(); }, static_cast<uint32_t>(ipv4DetectingTimeout_));
}

void IpstackSelectorImpl::startPreferTimer() {
  if (!timers_) return;
  preferTimer_ =
      timers_([this] { onPreferTimeout(); }, static_cast<uint32_t>(preferDetectingTimeout_));
}

void IpstackSelectorImpl::onIpv4Timeout() { startDualStackDetecting(); }

void IpstackSelectorImpl::onPreferTimeout() {
  preferTimer_.reset();
  state_ = kIpstackDecided;
  IpstackLog().stream() << "apply stack " << (ipv4Answered_ ? "ipv4" : "ipv6")
                        << " with preference " << ipStackName(preference_);
  publish();
}

int IpstackSelectorImpl::selectStack() {
  switch (state_) {
    case kIpstackDecided:
      if (preference_ == kIpStackV6 && ipv6Answered_) return kIpStackV6;
      if (preference_ == kIpStackV4 && ipv4Answered_) return kIpStackV4;
      return ipv4Answered_ ? kIpStackV4 : kIpStackV6;
    case kIpstackDualDetecting:
      if ((ipv4Answered_ || ipv6Answered_) && !preferTimer_) startPreferTimer();
      return kIpStackBoth;
    case kIpstackV4Detecting:
      if (!ipv4Timer_) startIpv4Timer();
      return kIpStackV4;
    default:
      return kIpStackV4;
  }
}

void IpstackSelectorImpl::reportConnected(const ip::sockaddr_t& server, const std::string& wanIp) {
  if (state_ == kIpstackDecided) return;
  if (server.sa.sa_family == AF_INET6) {
    ipv6Answered_ = true;
    if (nat64Prefix_.empty() && ip::isIpv4Address(wanIp)) {
      nat64Prefix_.assign(reinterpret_cast<const char*>(server.v6.sin6_addr.s6_addr), 12);
    }
  } else if (server.sa.sa_family == AF_INET) {
    ipv4Answered_ = true;
  } else {
    return;
  }
  if (applySameAsPreference()) return;
  if (state_ == kIpstackDualDetecting && !preferTimer_) startPreferTimer();
}

bool IpstackSelectorImpl::applySameAsPreference() {
  const bool answered =
      (preference_ == kIpStackV4 && ipv4Answered_) || (preference_ == kIpStackV6 && ipv6Answered_);
  if (!answered) return false;
  state_ = kIpstackDecided;
  ipv4Timer_.reset();
  preferTimer_.reset();
  IpstackLog().stream() << "apply stack " << ipStackName(preference_) << " same as preference";
  publish();
  return true;
}

void IpstackSelectorImpl::publish() {
  result_.detectedIpStack = (ipv4Answered_ ? 1u : 0u) | (ipv6Answered_ ? 2u : 0u);
  result_.preferredIpStack = preference_;
  result_.isIpv6Only = probeIpv6Only();
  result_.nat64prefix = nat64Prefix_.empty() ? std::string() : nat64PrefixText(nat64Prefix_);
  // Last: the observer may end this selector.
  if (observer_ != nullptr) observer_->onIpstackDecided(&result_);
}

bool IpstackSelectorImpl::isPreferredAddress(const ip::sockaddr_t& address) {
  if (state_ == kIpstackDecided) return false;
  if (preference_ == kIpStackV4) return address.sa.sa_family == AF_INET;
  if (preference_ == kIpStackV6) return address.sa.sa_family == AF_INET6;
  return false;
}

bool IpstackSelectorImpl::isPreferredHost(const std::string& text) {
  if (preference_ == kIpStackV4) return ip::isIpv4Address(text);
  if (preference_ == kIpStackV6) return ip::isIpv6Address(text);
  return false;
}

void IpstackSelectorImpl::setPreference(int preference) {
  if ((preference != kIpStackV4 && preference != kIpStackV6) || preference == preference_) {
    return;
  }
  preference_ = preference;
  IpstackLog().stream() << "set preference " << ipStackName(preference_);
  if (applySameAsPreference()) return;
  const bool keep = (preference_ == kIpStackV4 && state_ == kIpstackV4Detecting) ||
                    state_ == kIpstackDualDetecting;
  if (!keep) startDualStackDetecting();
}

void IpstackSelectorImpl::setIpv4DetectingTimeout(int ms) {
  if (ms < 0 || ms == ipv4DetectingTimeout_) return;
  ipv4DetectingTimeout_ = ms;
  IpstackLog().stream() << "set ipv4 detecting timeout " << ms;
}

void IpstackSelectorImpl::setPreferDetectingTimeout(int ms) {
  if (ms < 0 || ms == preferDetectingTimeout_) return;
  preferDetectingTimeout_ = ms;
  IpstackLog().stream() << "set prefer detecting timeout " << ms;
}

bool IpstackSelectorImpl::getResult(IpstackResult* out) const {
  if (state_ != kIpstackDecided || out == nullptr) return false;
  *out = result_;
  return true;
}

}  // namespace zorva::ap
