/*
 * Keeps the observer lists of a connection and passes incoming events on to observers, to an
 * installed packet handler or to the local user. Public register and unregister calls hand their
 * work to a task, and the Internal variants change the lists directly. The packet handler is
 * installed and cleared by tasks on the main queue, and the receive callbacks read it from the
 * same member. Peer messages, media packets and audio frames are first checked against the local
 * uid, so that the connection does not handle its own traffic as remote.
 */
#include <memory>
#include <span>

#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "service/engine_call_context.h"

namespace zorva::rtc {

namespace {

constexpr const char* kObserversTag = "[CON]";
constexpr int kObserverApiTrace = 0x80000;
// A peer message of this type carries an RTCP transport-feedback packet.
constexpr uint8_t kTransportFeedbackPeerMessage = 100;

}  // namespace

// Makes a deep copy whose record points only at storage this object owns, so the record is valid
// no longer than the copy itself. A null user id becomes an empty string. A null peer array or a
// count of zero or less gives null peers and a count of 0.
DownlinkInfoCopy::DownlinkInfoCopy(const DownlinkNetworkInfo& info) {
  record_.a = info.a;
  record_.b = info.b;
  record_.c = info.c;
  if (info.peers != nullptr && info.peerCount > 0) {
    ids_.reserve(static_cast<size_t>(info.peerCount));
    peers_.reserve(static_cast<size_t>(info.peerCount));
    for (int i = 0; i < info.peerCount; ++i) {
      const PeerDownlinkInfo& from = info.peers[i];
      ids_.emplace_back(from.userId != nullptr ? from.userId : "");
      // This element still carries the source's userId pointer; the loop below redirects it to the
      // owned string.
      peers_.push_back(from);
    }
    // Pointers last: the strings no longer move.
    for (size_t i = 0; i < peers_.size(); ++i) peers_[i].userId = ids_[i].c_str();
  }
  record_.peers = peers_.empty() ? nullptr : peers_.data();
  record_.peerCount = static_cast<int>(peers_.size());
}

int RtcConnectionImpl::registerObserver(IRtcConnectionObserver* observer,
                                        void (*deleter)(IRtcConnectionObserver*),
                                        xpal_ref_t ref) {
  const commons::ScopedTraceEvent trace(kObserverApiTrace, "RtcConnectionImpl::registerObserver");
  if (observer == nullptr) return -2;
  // A null observer is refused before any task is posted. The deleter travels with the observer
  // and reaches the list only when the task runs.
  return postCallerTask("registerObserver", ref, [this, observer, deleter] {
    return registerObserverInternal(observer, deleter);
  });
}

int RtcConnectionImpl::unregisterObserver(IRtcConnectionObserver* observer) {
  const commons::ScopedTraceEvent trace(kObserverApiTrace, "RtcConnectionImpl::unregisterObserver");
  if (observer == nullptr) return -2;
  return runSyncTask("unregisterObserver",
                     [this, observer] { return unregisterObserverInternal(observer); });
}

// Also called directly by the relay host's callbacks, with a null deleter. Without an eventProxy_
// nothing is added and the result is still 0; only a null observer gives -2.
int RtcConnectionImpl::registerObserverInternal(IRtcConnectionObserver* observer,
                                                void (*deleter)(IRtcConnectionObserver*)) {
  if (observer == nullptr) return -2;
  if (eventProxy_) eventProxy_->observers()->add(observer, deleter);
  return 0;
}

int RtcConnectionImpl::unregisterObserverInternal(IRtcConnectionObserver* observer) {
  if (observer == nullptr) return -2;
  if (eventProxy_) eventProxy_->observers()->remove(observer);
  return 0;
}

int RtcConnectionImpl::registerNetworkObserver(INetworkObserver* observer,
                                               void (*deleter)(INetworkObserver*),
                                               xpal_ref_t ref) {
  const commons::ScopedTraceEvent trace(kObserverApiTrace,
                                        "RtcConnectionImpl::registerNetworkObserver");
  if (observer == nullptr) return -2;
  return postCallerTask("registerNetworkObserver", ref, [this, observer, deleter] {
    return registerNetworkObserverInternal(observer, deleter);
  });
}

int RtcConnectionImpl::unregisterNetworkObserver(INetworkObserver* observer) {
  const commons::ScopedTraceEvent trace(kObserverApiTrace,
                                        "RtcConnectionImpl::unregisterNetworkObserver");
  if (observer == nullptr) return -2;
  return runSyncTask("unregisterNetworkObserver",
                     [this, observer] { return unregisterNetworkObserverInternal(observer); });
}

// Unlike the connection observers, a missing list is reported, as -7, and otherwise the list's own
// result is returned.
int RtcConnectionImpl::registerNetworkObserverInternal(INetworkObserver* observer,
                                                       void (*deleter)(INetworkObserver*)) {
  if (observer == nullptr) return -2;
  if (!networkObservers_) return -7;
  return networkObservers_->add(observer, deleter);
}

int RtcConnectionImpl::unregisterNetworkObserverInternal(INetworkObserver* observer) {
  if (!networkObservers_) return -7;
  return networkObservers_->remove(observer);
}

void RtcConnectionImpl::onNetworkValue(int& value) {
  // The local shared_ptr keeps the list alive through notify, even if the member is reset in the
  // meantime.
  std::shared_ptr<NetworkObserverHolder> observers = networkObservers_;
  if (!observers) return;
  const UplinkNetworkInfo info{value};
  observers->notify([&info](INetworkObserver* o) { o->onUplinkInfoChanged(info); });
}

// Drops repeats: values 500, 500, 600 lead to two notifications, for 500 and 600. Calling
// onNetworkValue directly bypasses this filter.
void RtcConnectionImpl::onAllocationValue(unsigned int& value) {
  if (value == lastUplinkValue_) return;
  lastUplinkValue_ = value;
  int asInt = static_cast<int>(value);
  onNetworkValue(asInt);
}

void RtcConnectionImpl::notifyDownlinkInfo(const DownlinkNetworkInfo& info) {
  std::shared_ptr<NetworkObserverHolder> observers = networkObservers_;
  if (!observers) return;
  const DownlinkInfoCopy copy(info);
  // The lambda refers to the local copy, so what an observer receives must not be kept after its
  // callback; it has to copy what it needs.
  observers->notify([&copy](INetworkObserver* o) { o->onDownlinkInfoChanged(copy.record()); });
}

void RtcConnectionImpl::OnAllocationLimitedUpdated(int first, int second) {
  postOnTaskRef(2, "OnAllocationLimitedUpdated", [this, first, second] {
    // The second argument feeds the lower limit and the first the upper one. With first 1000000
    // and second 100000, the limits become 1200000 and 130000. They stay in the members so that
    // setConnectionState can emit them again.
    lowerBandwidthLimit_ = static_cast<int>(static_cast<double>(second) * 1.1 + 20000.0);
    upperBandwidthLimit_ = static_cast<int>(static_cast<double>(first) * 1.1 + 100000.0);
    if (upperBandwidthLimit_ == 0) return;
    if (ICallContextOperations* ops = callOperations()) {
      ops->emitBandwidthLimit(lowerBandwidthLimit_, upperBandwidthLimit_);
    }
  });
}

void RtcConnectionImpl::setConnectionState(CONNECTION_STATE_TYPE state) {
  base::log(base::kLogInfo, "%s this: %p, state: %d", kObserversTag, static_cast<void*>(this),
            static_cast<int>(state));
  // Stored before the limits are emitted, so code reached from that call already reads the new
  // state.
  state_.store(state);
  if (state != kConnectionStateConnected) return;
  // Runs on every change to connected, reconnects included, and so also delivers limits computed
  // while no call operations were available. An upper limit of 0 counts as nothing to emit.
  if (upperBandwidthLimit_ != 0) {
    if (ICallContextOperations* ops = callOperations()) {
      ops->emitBandwidthLimit(lowerBandwidthLimit_, upperBandwidthLimit_);
    }
  }
  // Zero means not yet set, so a reconnect keeps the tick of the first connection.
  if (firstConnectedTick_ == 0) firstConnectedTick_ = xpal_tick_now();
}

}  // namespace zorva::rtc

namespace zorva::rtc {

void RtcConnectionImpl::subscribeReceivePacketHandler(ReceivePacketHandler&& handler) {
  base::log(base::kLogInfo, "%s this: %p, subscribeReceivePacketHandler", kObserversTag,
            static_cast<void*>(this));
  if (!ownRef_) return;
  // A unique_ptr alone would make the lambda move-only. The shared_ptr around it keeps the lambda
  // copyable and lets the handler be moved out although the lambda is not mutable.
  auto next = std::make_shared<std::unique_ptr<ReceivePacketHandler>>(
      std::make_unique<ReceivePacketHandler>(std::move(handler)));
  base::runOnQueue(xpal_mpq_main(), ownRef_->refId(), "subscribeReceivePacketHandler",
                   [this, next](uint64_t, void* robj) {
                     // In a free-only run the connection must not be touched; the captured handler
                     // is simply released with the lambda.
                     if (base::isFreeOnly(robj)) return;
                     receivePacketHandler_ = std::move(*next);
                   });
}

void RtcConnectionImpl::unsubscribeReceivePacketHandler() {
  base::log(base::kLogInfo, "%s this: %p, unsubscribeReceivePacketHandler", kObserversTag,
            static_cast<void*>(this));
  if (!ownRef_) return;
  // Uses the same queue and reference as subscribing, so both change the member in one place. The
  // old handler can still be called until this task has run.
  base::runOnQueue(xpal_mpq_main(), ownRef_->refId(), "unsubscribeReceivePacketHandler",
                   [this](uint64_t, void* robj) {
                     if (base::isFreeOnly(robj)) return;
                     receivePacketHandler_.reset();
                   });
}

// Tells whether a uid is the local user. A cached value of -1 means unknown; once a uid is cached,
// it alone decides, and neither the call context nor the accounts are consulted.
bool RtcConnectionImpl::isOwnUid(uint32_t uid) {
  const int cached = localUid_.load();
  if (cached != -1) return uid == static_cast<uint32_t>(cached);
  IEngineCallContext* call = getCallContext();
  if (call == nullptr) return false;
  const uid_t own = call->getLocalUid();
  // A local uid of 0 is not cached, so the next call asks the call context again.
  if (own != 0) localUid_.store(static_cast<int>(own));
  if (own != 0 && uid == own) return true;
  const std::string account = call->getUserAccountByUid(uid);
  const std::string ownAccount = call->getLocalUserAccount();
  // Two empty accounts must not count as a match, or any user without an account would be taken
  // for the local one.
  return !account.empty() && account == ownAccount;
}

void RtcConnectionImpl::onPeerMessage(ReceivedPeerMessage&& message) {
  if (isOwnUid(message.uid)) return;
  if (!receivePacketHandler_ || !receivePacketHandler_->second || message.payload.empty()) return;
  ReceivedUplinkPacket packet;
  packet.uid = message.uid;
  // Other message types are passed on too, with this flag false.
  packet.transportFeedback = message.type == kTransportFeedbackPeerMessage;
  // The handler rewrites SSRCs in place: the message is ours to change.
  packet.bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(message.payload.data()), message.payload.size());
  // The packet's bytes are a view into the message payload, so the handler must copy whatever it
  // keeps beyond this call.
  receivePacketHandler_->second(packet);
}

void RtcConnectionImpl::onRemoteStreamState(const RemoteStreamStateRecord& record) {
  // A record with the flag set goes through even for the local uid.
  if (!record.flag && isOwnUid(record.uid)) return;
  if (receivePacketHandler_ && receivePacketHandler_->onStreamState) {
    receivePacketHandler_->onStreamState(record);
  }
}

void RtcConnectionImpl::onReceivedPacket(const MediaPacket& packet) {
  if (isOwnUid(packet.uid)) return;
  // Stamped before the handler check, so the tick is recorded even with no handler installed.
  // Audio frames set the same field, and whichever arrives first wins.
  if (firstRemoteMediaTick_ == 0) firstRemoteMediaTick_ = xpal_tick_now();
  if (receivePacketHandler_ && receivePacketHandler_->onMediaPacket) {
    receivePacketHandler_->onMediaPacket(packet);
  }
}

bool RtcConnectionImpl::onFilterAudioFrame(SAudioFrame& frame) {
  const commons::ScopedTraceEvent trace(kObserverApiTrace, "RtcConnectionImpl::onFilterAudioFrame");
  // The result is true on every path; for the local user's own frames it just means that the
  // handler is skipped.
  if (isOwnUid(frame.uid)) return true;
  if (firstRemoteMediaTick_ == 0) firstRemoteMediaTick_ = xpal_tick_now();
  if (receivePacketHandler_ && receivePacketHandler_->onAudioFrame) {
    receivePacketHandler_->onAudioFrame(frame);
  }
  return true;
}

void RtcConnectionImpl::didStreamMessageSync(uid_t uid, uint16_t streamId, const char* data,
                                             size_t length, uint64_t timestamp) {
  if (data == nullptr || length == 0 || !ownRef_) return;
  // Under the own reference, not without one: a message still queued when
  // the connection goes must not reach it.
  base::runOnQueue(
      xpal_mpq_main(), ownRef_->refId(), "didStreamMessageSync",
      [this, uid, streamId, copy = std::string(data, length), timestamp](uint64_t, void* robj) {
        if (base::isFreeOnly(robj)) return;
        IEngineCallContext* call = getCallContext();
        // Checked when the task runs, since the call context or local user may have changed after
        // queueing.
        if (call == nullptr || !localUser_) return;
        localUser_->onStreamMessage(call->getUserAccountByUid(uid), streamId, copy.data(),
                                         copy.size(), timestamp);
      });
}

// Null speakers still produce a report, with an empty list and the total volume.
void RtcConnectionImpl::onAudioVolumeIndication(const AudioVolumeInfo* speakers, uint32_t count,
                                                int totalVolume) {
  if (!localUser_) return;
  std::vector<AudioVolumeInformationWithUserId> records;
  if (speakers != nullptr) {
    records.reserve(count);
    const uint32_t self = static_cast<uint32_t>(getLocalUid());
    for (uint32_t i = 0; i < count; ++i) {
      AudioVolumeInformationWithUserId entry;
      entry.info = speakers[i];
      // Drops the pointer borrowed from the caller; the id travels in the entry's own userId
      // instead.
      entry.info.userId = nullptr;
      entry.userId = localUser_->peerManager().userIdOf(speakers[i].uid);
      // Uid 0 also stands for the local user: with a local uid of 7, speakers 0, 7 and 9 give
      // true, true and false.
      entry.isLocal = speakers[i].uid == 0 || speakers[i].uid == self;
      records.push_back(std::move(entry));
    }
  }
  localUser_->onAudioVolumeIndication(records, static_cast<uint32_t>(records.size()), totalVolume);
}

// No own-uid check here: the handler gets the values for whatever uid is reported.
void RtcConnectionImpl::onRemoteVideo(uint32_t uid, int a, int b, int c, int d) {
  if (receivePacketHandler_ && receivePacketHandler_->onVideoInfo) {
    receivePacketHandler_->onVideoInfo(uid, a, b, c, d);
  }
}

}  // namespace zorva::rtc
