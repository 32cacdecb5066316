// The relay's worker link over the access-point worker-manager channel.
#include <memory>
#include <string>
#include <utility>

#include "ap/worker_manager_channel.h"
#include "base/address.h"
#include "rtc/media_relay/media_relay_worker_link.h"

namespace zorva::rtc {
namespace {

// Adapts a WorkerManagerChannel to the link interface: channel events are passed on with the link
// itself as sender, and requests go straight to the channel. The channel's callbacks hold a raw
// this, so the link must stay at one address, which the factory ensures by building it on the
// heap.
class WorkerChannelLink final : public IRelayWorkerLink {
 public:
  WorkerChannelLink(RelayWorkerLinkCallbacks callbacks, const RelayConnectionInfo& info,
                    ap::WorkerChannelEnvironment env)
      : callbacks_(std::move(callbacks)) {
    ap::WorkerChannelCallbacks cb;
    cb.onConnected = [this](ap::WorkerManagerChannel*) {
      if (callbacks_.ready) callbacks_.ready(this);
    };
    cb.onCommand = [this](ap::WorkerManagerChannel*, const std::string& command,
                          const std::string& json) {
      if (callbacks_.message) callbacks_.message(this, command, json);
    };
    cb.onStatus = [this](ap::WorkerManagerChannel*, int code) {
      if (callbacks_.code) callbacks_.code(this, code);
    };
    ap::WorkerCallContext context;
    context.callId = info.sessionId;
    // The channel reads its call parameters (its access points, the worker
    // link's ciphers) from the call's own store.
    context.paramHandle = info.parameterStore;
    channel_ = std::make_unique<ap::WorkerManagerChannel>(std::move(context), std::move(cb), 5000,
                                                          false, std::move(env));
  }

  // Resets the channel object, not the pointer: channel_ stays set, so the other methods can still
  // dereference it afterwards.
  void cleanup() override { channel_->reset(); }
  void setRequestParams(const std::vector<std::string>& apList, uint16_t apPort) override {
    ap::WorkerChannelConfig config;
    config.apIps = apList;
    config.apIpPort = apPort;
    channel_->setConfig(config);
  }
  int requestWorker(const std::string& serviceName, const std::string& message) override {
    return channel_->requestWorkers(serviceName, message);
  }
  int send(const std::string& text) override { return channel_->sendCommand(text); }
  std::string currentWorkerAddress() const override {
    const ip::sockaddr_t address = channel_->getCurrentServerAddress();
    // Port 0 is taken to mean that there is no current worker, and the caller gets an empty
    // string.
    if (ip::addressPort(address) == 0) return {};
    return ip::addressToString(address);
  }
  ap::WorkerManagerChannel& channel() { return *channel_; }
  void clearBlackList() override { channel_->clearBlackList(); }
  void blackListCurrent() override {
    const ip::sockaddr_t address = channel_->getCurrentServerAddress();
    if (ip::addressPort(address) == 0) return;
    // The list takes the socketAddressToString form, while currentWorkerAddress returns the
    // addressToString form; the two strings should not be swapped.
    channel_->serverList().addToBlackList(ip::socketAddressToString(address));
  }

 private:
  const RelayWorkerLinkCallbacks callbacks_;
  // Declared after callbacks_ and so destroyed before it: an event raised while the channel is
  // torn down still finds the callbacks.
  std::unique_ptr<ap::WorkerManagerChannel> channel_;
};

}  // namespace

RelayWorkerLinkFactory workerChannelLinkFactory(
    std::function<ap::WorkerChannelEnvironment()> makeEnvironment,
    std::function<void(ap::WorkerManagerChannel&)> configure) {
  return [makeEnvironment = std::move(makeEnvironment), configure = std::move(configure)](
             RelayWorkerLinkCallbacks callbacks,
             const RelayConnectionInfo& info) -> std::unique_ptr<IRelayWorkerLink> {
    // makeEnvironment is called once per link, not once per factory, so each channel gets its own
    // returned environment.
    auto link = std::make_unique<WorkerChannelLink>(
        std::move(callbacks), info,
        makeEnvironment ? makeEnvironment() : ap::defaultWorkerChannelEnvironment());
    // Runs before the link is returned, hence before its user can send or request through it.
    if (configure) configure(link->channel());
    return link;
  };
}

// The empty function selects the default environment, and without configure new channels are left
// as built.
RelayWorkerLinkFactory defaultRelayWorkerLinkFactory() { return workerChannelLinkFactory({}); }

}  // namespace zorva::rtc
