#include "ap/ipstack_selector_adapter.h"

#include <optional>
#include <utility>

#include "commons/config/config_store.h"

namespace zorva::ap {

IpstackSelectorAdapter::IpstackSelectorAdapter(base::Signal<>* networkChanged,
                                               std::function<bool()> ipv6OnlyProbe,
                                               ApTimerFactory timers) {
  if (!timers) timers = makeQueueTimerFactory();
  impl_ = std::make_unique<IpstackSelectorImpl>(std::move(timers), std::move(ipv6OnlyProbe), this);
  if (const std::optional<int32_t> v = commons::getConfigInt32(kIpv4DetectingTimeoutKey)) {
    impl_->setIpv4DetectingTimeout(*v);
  }
  if (const std::optional<int32_t> v = commons::getConfigInt32(kPreferDetectingTimeoutKey)) {
    impl_->setPreferDetectingTimeout(*v);
  }
  if (const std::optional<int32_t> v = commons::getConfigInt32(kIpstackPreferenceKey)) {
    impl_->setPreference(*v);
  }
  if (networkChanged != nullptr) {
    networkChanged->connect(this, [this] { impl_->restartDetecting(); });
  }
}

IpstackSelectorAdapter::~IpstackSelectorAdapter() {
  // Leave the network signal before the rules go.
  disconnectAllSignals();
}

int IpstackSelectorAdapter::selectStack() { return impl_->selectStack(); }

void IpstackSelectorAdapter::reportConnected(const ip::sockaddr_t& server,
                                             const std::string& wanIp) {
  impl_->reportConnected(server, wanIp);
}

bool IpstackSelectorAdapter::isPreferredAddress(const ip::sockaddr_t& address) {
  return impl_->isPreferredAddress(address);
}

bool IpstackSelectorAdapter::isPreferredHost(const std::string& text) {
  return impl_->isPreferredHost(text);
}

void IpstackSelectorAdapter::onIpstackDecided(const IpstackResult* result) {
  ipstackDecided.emit(result);
}

bool IpstackSelectorAdapter::getResult(IpstackResult* out) const { return impl_->getResult(out); }

void IpstackSelectorAdapter::setPreference(int preference) { impl_->setPreference(preference); }

}  // namespace zorva::ap
