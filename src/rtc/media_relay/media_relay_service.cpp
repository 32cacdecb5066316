/*
 * Turns the public relay calls into steps executed by one MediaRelayManager and passes the
 * manager's state changes back to the observers. A start, pause, resume or stop call opens a trace
 * and a log scope and goes through runOnMain, whose body looks at the manager and either returns a
 * negative code or executes a step. In the other direction the manager's state callback enters
 * deliver, which works from a snapshot of the shared ObserverSet. Role, network and disconnect
 * notifications reach the manager without an application call. The last Release hands the deletion
 * to the main queue, where the destructor undoes what the constructor connected.
 */
#include "rtc/media_relay/media_relay_service.h"

#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/diag/trace_event.h"
#include "rtc/call/call_signals.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::rtc {
namespace {

constexpr char kServiceTag[] = "[MRSI]";
constexpr int kRelayApiTrace = 0x80000;

}  // namespace

// The observers and their deleters. Whoever drops the last handle calls the
// deleters of the observers still registered.
struct MediaRelayService::ObserverSet {
  // Takes no lock: with the last shared_ptr gone, nobody else holds the set. An observer
  // registered with a null deleter is left for its owner to free.
  ~ObserverSet() {
    for (const auto& [observer, deleter] : entries) {
      if (deleter != nullptr) deleter(observer);
    }
  }
  mutable base::XpalRwLock lock;
  // Keyed by the observer pointer, so an observer has at most one entry and one deleter. The
  // iteration order, and with it the order of notification, is unspecified.
  std::unordered_map<IMediaRelayObserver*, MediaRelayObserverDeleter> entries;
};

// The body reads host_, since the parameter has been moved from by then. The lambdas capture a raw
// this, so each route opened here has to be closed again in the destructor.
MediaRelayService::MediaRelayService(MediaRelayHost host, std::string appId)
    : host_(std::move(host)),
      appId_(std::move(appId)),
      observers_(std::make_shared<ObserverSet>()) {
  manager_ = std::make_unique<MediaRelayManager>(host_.signals, host_.udpPortRange,
                                                 host_.linkFactory);
  manager_->setStateCallback([this](int state, int code) { deliver(state, code); });
  if (host_.networkTypeChanged != nullptr) {
    host_.networkTypeChanged->connect(this, [this](bool ipLayerChanged, int oldType, int newType) {
      if (manager_) manager_->onNetworkChanged(ipLayerChanged, oldType, newType);
    });
  }
  if (host_.signals != nullptr) {
    host_.signals->clientRoleChanged.connect(
        this, [this](int oldRole, int newRole) { onClientRoleChanged(oldRole, newRole); });
  }
  if (host_.registerObserver) host_.registerObserver(this);
}

MediaRelayService::~MediaRelayService() {
  // The observer registration ends first, so that no disconnect arrives for a half-destroyed
  // service. Signals are still connected while the manager goes; reset() empties manager_ before
  // it runs the manager's destructor, so a handler entered meanwhile stops at its null check.
  if (host_.unregisterObserver) host_.unregisterObserver(this);
  manager_.reset();
  disconnectAllSignals();
}

void MediaRelayService::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

bool MediaRelayService::Release() const {
  // The result tells whether the object still has references: true while some remain, false once
  // the last is gone. Acquire-release ordering makes writes done under other handles visible to
  // the thread that goes on to delete.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  // The manager's timers and the signals belong to the main queue: the
  // object goes there to die. Released on the main queue itself, it may be
  // inside one of its own callbacks: it dies on the next turn instead.
  auto* self = const_cast<MediaRelayService*>(this);
  // Deletes on whatever call the queue makes, a free-only one included, where runOnMain would skip
  // its body. Otherwise the object would leak.
  auto destroy = [self](uint64_t, void*) { delete self; };
  if (xpal_mpq_this() == xpal_mpq_main()) {
    if (base::runOnQueue(xpal_mpq_main(), 0, "releaseMediaRelayService", destroy) == 0) {
      return false;
    }
  }
  // Reached from other threads, and on the main queue when posting failed; in that second case the
  // object is deleted inline, before Release returns.
  base::callOnQueue(xpal_mpq_main(), 0, "releaseMediaRelayService", destroy);
  return false;
}

bool MediaRelayService::HasOneRef() const { return refs_.load(std::memory_order_acquire) == 1; }

int MediaRelayService::runOnMain(const char* name, const std::function<int()>& body) {
  // Stays -1 when the queue makes a free-only call and the body is skipped. A caller therefore
  // cannot tell a queue failure from a body that returned -1 for a missing manager.
  int rc = -1;
  if (base::callOnQueue(xpal_mpq_main(), 0, name, [&](uint64_t, void* robj) {
        if (!base::isFreeOnly(robj)) rc = body();
      }) < 0) {
    return -1;
  }
  return rc;
}

int MediaRelayService::startOrUpdateChannelMediaRelay(const ChannelMediaRelayConfiguration& config) {
  const RelayChannelInfo* src = config.srcInfo;
  const commons::ScopedTraceEvent trace(kRelayApiTrace,
                                        "MediaRelayService::startOrUpdateChannelMediaRelay");
  // Logged ahead of the argument check, so the arguments themselves have to cope with a null
  // source or name. At most 256 bytes of the name are printed.
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, "src cname:%.256s, src uid:%u, dest count:%d",
                        src != nullptr && src->channelName != nullptr ? src->channelName : "",
                        src != nullptr ? src->uid : 0u, config.destCount);
  // Refused before anything is read: a missing source or destination name
  // would otherwise be dereferenced.
  if (src == nullptr || config.destCount < 0 ||
      (config.destCount > 0 && config.destChannelInfos == nullptr)) {
    return -2;
  }
  // The strings are copied on the calling thread. The lambda below may capture the request by
  // reference because runOnMain returns after the body has finished.
  RelayRequest request;
  request.source.channelName = src->channelName != nullptr ? src->channelName : "";
  request.source.token = src->token != nullptr ? src->token : "";
  request.source.uid = src->uid;
  // The count is known not to be negative here, which the cast relies on. A count of 0 leaves the
  // list empty and the request still goes to the manager.
  request.destinations.reserve(static_cast<size_t>(config.destCount));
  for (int i = 0; i < config.destCount; ++i) {
    const RelayChannelInfo& d = config.destChannelInfos[i];
    // A null destination name refuses the whole call, with the manager untouched; a null source
    // name or a null token just becomes an empty string.
    if (d.channelName == nullptr) return -2;
    request.destinations.push_back(
        RelayChannelRecord{d.channelName, d.token != nullptr ? d.token : "", d.uid});
  }
  return runOnMain("startOrUpdateChannelMediaRelay", [&] {
    if (!manager_) {
      base::log(base::kLogWarning, "%s: channel manager not init yet", kServiceTag);
      return -1;
    }
    // Fetched anew on each call and handed over before the step executes, so an update works with
    // the connection's present values. The service's own appId replaces whatever the host filled
    // in.
    RelayConnectionInfo info = host_.connectionInfo ? host_.connectionInfo() : RelayConnectionInfo{};
    info.appId = appId_;
    info.videoWidth = 0;
    info.videoHeight = 0;
    manager_->setConnectionInfo(std::move(info));
    manager_->execute(MediaRelayManager::kStepStartOrUpdate, request);
    return 0;
  });
}

int MediaRelayService::pauseAllChannelMediaRelay() {
  const commons::ScopedTraceEvent trace(kRelayApiTrace, "MediaRelayService::pauseAllChannelMediaRelay");
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  return runOnMain("pauseAllChannelMediaRelay", [&] {
    if (!manager_) {
      base::log(base::kLogWarning, "%s: channel manager not init yet", kServiceTag);
      return -1;
    }
    // Pause and resume need relay state 2 and return -5 otherwise. The log line prints the same
    // code without its sign.
    if (manager_->relayState() != 2) {
      base::log(base::kLogError, "%s: pauseAllChannelMediaRelay connect error %d", kServiceTag, 5);
      return -5;
    }
    manager_->execute(MediaRelayManager::kStepPause, RelayRequest{});
    return 0;
  });
}

int MediaRelayService::resumeAllChannelMediaRelay() {
  const commons::ScopedTraceEvent trace(kRelayApiTrace, "MediaRelayService::resumeAllChannelMediaRelay");
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  return runOnMain("resumeAllChannelMediaRelay", [&] {
    if (!manager_) {
      base::log(base::kLogWarning, "%s: channel manager not init yet", kServiceTag);
      return -1;
    }
    if (manager_->relayState() != 2) {
      base::log(base::kLogError, "%s: resumeAllChannelMediaRelay connect error %d", kServiceTag, 5);
      return -5;
    }
    manager_->execute(MediaRelayManager::kStepResume, RelayRequest{});
    return 0;
  });
}

int MediaRelayService::stopChannelMediaRelay() {
  const commons::ScopedTraceEvent trace(kRelayApiTrace, "MediaRelayService::stopChannelMediaRelay");
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, nullptr);
  return runOnMain("stopChannelMediaRelay", [&] {
    if (!manager_) {
      base::log(base::kLogWarning, "%s: channel manager not init yet", kServiceTag);
      return -1;
    }
    // Tests the command, not the relay state, so a relay in state 1 can be stopped too as long as
    // the manager is not idle.
    if (manager_->currentCommand() == MediaRelayManager::kIdle) {
      base::log(base::kLogError, "%s: stopChannelMediaRelay connect error %d", kServiceTag, 5);
      return -5;
    }
    manager_->execute(MediaRelayManager::kStepStop, RelayRequest{});
    return 0;
  });
}

void MediaRelayService::registerEventHandler(IMediaRelayObserver* observer,
                                             MediaRelayObserverDeleter deleter) {
  const commons::ScopedTraceEvent trace(kRelayApiTrace, "MediaRelayService::registerEventHandler");
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, "observer:0x%p", static_cast<void*>(observer));
  if (observer == nullptr) return;
  base::XpalWriteGuard guard(observers_->lock);
  // emplace leaves an existing entry alone: registering the same observer twice keeps the first
  // deleter and ignores the second.
  observers_->entries.emplace(observer, deleter);
}

void MediaRelayService::unregisterEventHandler(IMediaRelayObserver* observer) {
  const commons::ScopedTraceEvent trace(kRelayApiTrace, "MediaRelayService::unregisterEventHandler");
  tracer::ApiLogger api(__PRETTY_FUNCTION__, this, "observer:0x%p", static_cast<void*>(observer));
  // Collected under the lock, deleted after it: a deleter that calls back into the service would
  // otherwise meet the write lock its own thread holds.
  std::vector<std::pair<IMediaRelayObserver*, MediaRelayObserverDeleter>> removed;
  {
    base::XpalWriteGuard guard(observers_->lock);
    // Null stands for every observer. A pointer that was not registered removes nothing and runs
    // no deleter.
    if (observer == nullptr) {
      removed.assign(observers_->entries.begin(), observers_->entries.end());
      observers_->entries.clear();
    } else {
      const auto it = observers_->entries.find(observer);
      if (it != observers_->entries.end()) {
        removed.emplace_back(*it);
        observers_->entries.erase(it);
      }
    }
  }
  for (const auto& [o, deleter] : removed) {
    if (deleter != nullptr) deleter(o);
  }
}

size_t MediaRelayService::observerCountForTest() const {
  base::XpalReadGuard guard(observers_->lock);
  return observers_->entries.size();
}

void MediaRelayService::deliver(int state, int code) {
  // No lock is held while an observer runs, so that it may call the service
  // (and register or unregister) from the callback; an observer removed by
  // an earlier one in this round is skipped.
  std::vector<IMediaRelayObserver*> snapshot;
  {
    base::XpalReadGuard guard(observers_->lock);
    snapshot.reserve(observers_->entries.size());
    for (const auto& [o, deleter] : observers_->entries) snapshot.push_back(o);
  }
  // Keeps the set alive for the loop even if a callback leads to the service's destruction; from
  // here on the loop does not touch members of this.
  const std::shared_ptr<ObserverSet> keep = observers_;
  for (IMediaRelayObserver* o : snapshot) {
    bool present = false;
    {
      base::XpalReadGuard guard(keep->lock);
      // With A, B and C in the snapshot, if A unregisters B, the count for B is 0 and C comes
      // next. An observer added by A is not in the snapshot and first hears of the next change.
      present = keep->entries.count(o) != 0;
    }
    if (present) o->onChannelMediaRelayStateChanged(state, code);
  }
}

void MediaRelayService::onClientRoleChanged(int oldRole, int newRole) {
  // Reacts to the change from role 1 to role 2 alone; the opposite change does not restart a
  // relay.
  if (oldRole != 1 || newRole != 2 || !manager_) return;
  const uint32_t state = manager_->relayState();
  // Already on the main queue, so the stop runs inline. Its result is dropped.
  if (state == 1 || state == 2) stopChannelMediaRelay();
}

void MediaRelayService::onDisconnected(const ConnectionInfo&, int) {
  if (manager_) manager_->onLeaveChannel();
}

zorva_refptr<IMediaRelayService> createMediaRelayService(MediaRelayHost host,
                                                         const std::string& appId) {
  if (host.signals == nullptr || !host.connectionInfo) return nullptr;
  MediaRelayService* service = nullptr;
  base::callOnQueue(xpal_mpq_main(), 0, "createMediaRelayService", [&](uint64_t, void*) {
    service = new MediaRelayService(std::move(host), appId);
  });
  // If the queue call does not run, service is still null and the caller gets a null handle. The
  // count starts at 0, so this handle is the first reference.
  return zorva_refptr<IMediaRelayService>(service);
}

}  // namespace zorva::rtc
