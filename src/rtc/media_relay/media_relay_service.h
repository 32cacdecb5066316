// MediaRelayService: the application's face of the cross-channel relay of
// one connection. Converts configurations into relay requests for its
// MediaRelayManager, hands every relay state change to the registered
// observers, and stops or resets the relay when the connection leaves its
// channel, the client role drops to audience, or the network type changes.
// Log tag "[MRSI]".
//
// Threading: every API call runs on the main queue (inline when made there)
// and returns its result; signal handlers and connection callbacks run
// there too, so the manager is touched by the main queue only.
#ifndef ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_SERVICE_H
#define ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_SERVICE_H

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/signal.h"
#include "rtc/media_relay/media_relay_manager.h"
#include "zorva/media_relay_service.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::base {
class XpalRwLock;
}

namespace zorva::rtc {

struct CallSignals;

// What the service needs of its connection and of the connection's call
// context. Everything is read on the main queue. The borrowed signals must
// outlive the service.
struct MediaRelayHost {
  // The call context's signal bank: relay reports and events, and the
  // client-role signal. Required.
  CallSignals* signals = nullptr;
  // The call context's UDP port-range holder; may be empty.
  std::shared_ptr<void> udpPortRange;
  // The connection's channel id, the session id, local uid, channel status
  // value and the "rtc.ap_list" / "rtc.ap_port" override. Required.
  std::function<RelayConnectionInfo()> connectionInfo;
  // Observer registration on the connection (without deleter); may be empty.
  std::function<void(IRtcConnectionObserver*)> registerObserver;
  std::function<void(IRtcConnectionObserver*)> unregisterObserver;
  // The service environment's (ipLayerChanged, old type, new type) signal;
  // may be null. Read only by the constructor, to connect: from then on the
  // signal and the service disconnect each other when either dies.
  base::Signal<bool, int, int>* networkTypeChanged = nullptr;
  RelayWorkerLinkFactory linkFactory = defaultRelayWorkerLinkFactory();
};

class MediaRelayService final : public IMediaRelayService,
                                public IRtcConnectionObserver,
                                public base::SignalReceiver {
 public:
  // Construction and destruction run on the main queue (use create/Release).
  MediaRelayService(MediaRelayHost host, std::string appId);

  // ---- RefCountInterface ----
  void AddRef() const override;
  bool Release() const override;
  bool HasOneRef() const override;

  // ---- IMediaRelayService ----
  int startOrUpdateChannelMediaRelay(const ChannelMediaRelayConfiguration& config) override;
  int stopChannelMediaRelay() override;
  int pauseAllChannelMediaRelay() override;
  int resumeAllChannelMediaRelay() override;
  void registerEventHandler(IMediaRelayObserver* observer,
                            MediaRelayObserverDeleter deleter) override;
  void unregisterEventHandler(IMediaRelayObserver* observer) override;

  // ---- IRtcConnectionObserver ----
  void onDisconnected(const ConnectionInfo& info, int reason) override;

  // Main queue only.
  MediaRelayManager* managerForTest() const { return manager_.get(); }
  size_t observerCountForTest() const;

 private:
  struct ObserverSet;
  ~MediaRelayService() override;
  void deliver(int state, int code);
  void onClientRoleChanged(int oldRole, int newRole);
  int runOnMain(const char* name, const std::function<int()>& body);

  // Fixed after construction.
  const MediaRelayHost host_;
  const std::string appId_;
  const std::shared_ptr<ObserverSet> observers_;

  // Main queue only.
  std::unique_ptr<MediaRelayManager> manager_;

  mutable std::atomic<int> refs_{0};
};

// Builds the service on the main queue. Null without a usable host (no
// signal bank or no connection info).
zorva_refptr<IMediaRelayService> createMediaRelayService(MediaRelayHost host,
                                                         const std::string& appId);

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_RELAY_MEDIA_RELAY_SERVICE_H
