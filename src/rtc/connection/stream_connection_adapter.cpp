/*
 * Lets a messaging client drive an RtcConnectionImpl through the service's stream connection
 * interface. The adapter function checks the connection's real type and wraps it. Connection calls
 * are then forwarded to the implementation, and data channel calls go straight to its local user.
 * Results pass back unchanged, except that -7 is returned when the local user or the parameter
 * accessor is null.
 */
#include "rtc/connection/stream_connection_adapter.h"

#include <string_view>
#include <utility>

#include "commons/config/parameter_accessor.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/params/call_switch_keys.h"

namespace zorva::rtc {
namespace {

// Stream channels name the engine's switch without seeing the engine.
static_assert(std::string_view(service::kMultipathClientParameter) == kMultipathSwitchName);

class RtcStreamConnection final : public service::IStreamConnection {
 public:
  // The local user is fetched once, here. If it is null at this point it stays null for the
  // adapter's life, and every data channel call answers -7.
  RtcStreamConnection(zorva_refptr<service::IServiceConnection> holder, RtcConnectionImpl& impl)
      : holder_(std::move(holder)), impl_(impl), localUser_(impl.sharedLocalUser()) {}

  // ---- service::IStreamConnection ----
  int registerObserver(IRtcConnectionObserver* observer) override {
    return impl_.registerObserverInternal(observer, nullptr);
  }
  int unregisterObserver(IRtcConnectionObserver* observer) override {
    return impl_.unregisterObserverInternal(observer);
  }
  int connect(const std::string& token, const std::string& channel,
              const std::string& userId) override {
    // Passed as C strings: an empty token arrives as a pointer to an empty string, not as null,
    // and text after an embedded NUL is not seen.
    return impl_.connectInternal(token.c_str(), channel.c_str(), userId.c_str());
  }
  int disconnect() override { return impl_.disconnectInternal(); }
  int renewToken(const std::string& token) override {
    return impl_.renewTokenInternal(token.c_str());
  }
  int setParameters(const std::string& json) override {
    commons::ParameterAccessor* parameters = impl_.getZorvaParameter();
    return parameters != nullptr ? parameters->setParameters(json.c_str()) : -7;
  }
  void setVos(const std::string& host, int port) override { impl_.setVos(host.c_str(), port); }
  int publishDataChannel(ILocalDataChannel* channel) override {
    return localUser_ ? localUser_->publishDataChannelBody(channel) : -7;
  }
  int unpublishDataChannel(ILocalDataChannel* channel) override {
    return localUser_ ? localUser_->unpublishDataChannelBody(channel) : -7;
  }
  int subscribeDataChannel(const std::string& userId, int32_t channelId) override {
    return localUser_ ? localUser_->subscribeDataChannelBody(userId, channelId) : -7;
  }
  int unsubscribeDataChannel(const std::string& userId, int32_t channelId) override {
    return localUser_ ? localUser_->unsubscribeDataChannelBody(userId, channelId) : -7;
  }
  int registerDataChannelObserver(IDataChannelObserver* observer) override {
    return localUser_ ? localUser_->registerDataChannelObserverBody(observer) : -7;
  }
  int unregisterDataChannelObserver(IDataChannelObserver* observer) override {
    return localUser_ ? localUser_->unregisterDataChannelObserverBody(observer) : -7;
  }

 private:
  // Keeps the connection alive; impl_ is the same object.
  const zorva_refptr<service::IServiceConnection> holder_;
  RtcConnectionImpl& impl_;
  // Released before holder_, because members are destroyed in reverse order, so the connection is
  // still referenced when this share is dropped.
  const std::shared_ptr<LocalUserImpl> localUser_;
};

}  // namespace

std::unique_ptr<service::IStreamConnection> adaptRtcStreamConnection(
    const zorva_refptr<service::IServiceConnection>& connection) {
  // A null connection also ends here, since dynamic_cast of a null pointer gives null.
  auto* impl = dynamic_cast<RtcConnectionImpl*>(connection.get());
  if (impl == nullptr) return nullptr;
  return std::make_unique<RtcStreamConnection>(connection, *impl);
}

void installStreamConnectionAdapter() {
  service::setStreamConnectionAdapter(&adaptRtcStreamConnection);
}

}  // namespace zorva::rtc
