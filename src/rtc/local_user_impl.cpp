/*
 * Carries out the local user's requests and events by handing them to the call operations, the
 * data channel manager and the registered observers. Subscriptions go out as calls that return 0
 * or a negative code. Incoming stream messages either reach the observers at once or, on sync
 * streams, wait in held_ for a later main-queue turn that delivers them sorted by timestamp.
 * Outgoing audio metadata takes the opposite way: sendAudioMetadata queues it on the main queue
 * and attachAudioMetadata moves it onto frames. No lock guards the members, so the order of calls
 * rests on that queue.
 */
#include "rtc/local_user_impl.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "rtc/data_channel/data_channel_manager.h"
#include "rtc/media_transport/media_records.h"
#include "service/call_context_operations.h"
#include "service/main_queue_calls.h"

namespace zorva::rtc {

namespace {

constexpr const char* kLocalUserTag = "[LocalUser]";

}  // namespace

LocalUserImpl::LocalUserImpl(const LocalUserConfiguration& config)
    : config_(config), dataChannels_(std::make_unique<data_channel::DataChannelManager>()) {
  // A missing, zero or negative setting leaves the member's default, so the cast to size_t below
  // never turns a negative number into a huge capacity.
  if (auto v = commons::getConfigInt32("rtc.audio_metadata_buffer_size"); v && *v > 0) {
    metadataCapacity_ = static_cast<size_t>(*v);
  }
  if (auto v = commons::getConfigInt32("rtc.max_audio_metadata_length"); v && *v > 0) {
    metadataMaxLength_ = static_cast<size_t>(*v);
  }
}

LocalUserImpl::~LocalUserImpl() = default;

void LocalUserImpl::registerObserver(ILocalUserObserver* observer) {
  if (observer == nullptr) return;
  // Registering the same observer twice keeps one entry, so it hears each event once and a single
  // unregister removes it.
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void LocalUserImpl::unregisterObserver(ILocalUserObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

template <typename F>
void LocalUserImpl::forEachObserver(F&& f) {
  // A copy: an observer may unregister (itself or another) while called; one
  // removed before its turn is skipped.
  const std::vector<ILocalUserObserver*> snapshot = observers_;
  // An observer registered during the walk is not in the snapshot and first hears the next event.
  for (ILocalUserObserver* o : snapshot) {
    if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) f(o);
  }
}

// Messages held from before the join are dropped here. flushQueued_ stays as it is: a turn already
// queued still runs, finds held_ empty or holding only newer messages, and clears the flag itself.
void LocalUserImpl::prepareJoin() {
  peers_.reset();
  held_.clear();
}

// Leaving drops what prepareJoin drops and also the sync state per channel, then releases the data
// channels.
void LocalUserImpl::onLeaveChannel() {
  ++leaves_;
  peers_.reset();
  held_.clear();
  mediaSyncs_.clear();
  dataChannels_->releaseAll();
}

namespace {

// Null in gives null out without a log line, so a caller tells a null channel from a foreign one
// by testing channel as well as the result. Publish and unpublish answer -2 for a foreign one and
// pass null on to the manager.
data_channel::LocalDataChannelImpl* engineChannel(ILocalDataChannel* channel) {
  auto* impl = dynamic_cast<data_channel::LocalDataChannelImpl*>(channel);
  if (channel != nullptr && impl == nullptr) {
    base::log(base::kLogError, "%s: data channel %p was not made by the engine", kLocalUserTag,
              static_cast<void*>(channel));
  }
  return impl;
}

}  // namespace

int LocalUserImpl::publishDataChannel(ILocalDataChannel* channel) {
  data_channel::LocalDataChannelImpl* impl = engineChannel(channel);
  if (channel != nullptr && impl == nullptr) return -2;
  return dataChannels_->publish(impl);
}

int LocalUserImpl::unpublishDataChannel(ILocalDataChannel* channel) {
  data_channel::LocalDataChannelImpl* impl = engineChannel(channel);
  if (channel != nullptr && impl == nullptr) return -2;
  return dataChannels_->unpublish(impl);
}

int LocalUserImpl::subscribeDataChannel(const std::string& userId, int32_t channelId) {
  return dataChannels_->subscribe(userId, channelId);
}

int LocalUserImpl::unsubscribeDataChannel(const std::string& userId, int32_t channelId) {
  // The sync state goes whatever unsubscribe returns, so a later subscription to the same user and
  // channel starts with a fresh AvMessageSync.
  mediaSyncs_.erase(std::make_pair(userId, channelId));
  return dataChannels_->unsubscribe(userId, channelId);
}

int LocalUserImpl::registerDataChannelObserver(IDataChannelObserver* observer, std::function<void()> release) {
  return dataChannels_->registerObserver(observer, std::move(release));
}

int LocalUserImpl::unregisterDataChannelObserver(IDataChannelObserver* observer) {
  return dataChannels_->unregisterObserver(observer);
}

int LocalUserImpl::takeDataChannelSnapshot() {
  dataChannels_->takeSnapshot();
  return 0;
}

void LocalUserImpl::setStreamManager(data_channel::DataStreamManager* streamManager) {
  dataChannels_->setStreamManager(streamManager);
}

data_channel::DataStreamManager* LocalUserImpl::streamManager() const {
  return dataChannels_->streamManager();
}

// Computes the playout delays that line a data channel up with one audio or video stream. On
// success the message side is applied to the source here, while the media side is left in avTarget
// for the caller to apply; false means no new delay was set on the source.
bool LocalUserImpl::syncDataChannelWithMedia(const std::string& userId, int32_t channelId, int32_t avStreamId,
                                             bool isAudio, AvSyncMeasurements measurements, int32_t* avTarget) {
  const auto key = std::make_pair(userId, channelId);
  data_channel::ISyncedDataSource* source = dataChannels_->findSyncSource(userId, channelId);
  if (source == nullptr || avTarget == nullptr) {
    mediaSyncs_.erase(key);
    return false;
  }
  std::unique_ptr<AvMessageSync>& sync = mediaSyncs_[key];
  // State is kept per user and channel but belongs to one media stream. Moving channel 5 from
  // audio stream 1 to video stream 1 therefore replaces the object, and no history of the audio
  // stream leaks into the video computation.
  if (!sync || sync->avStreamId() != avStreamId || sync->isAudio() != isAudio) {
    sync = std::make_unique<AvMessageSync>(userId, channelId, avStreamId, isAudio);
  }
  measurements.message = source->syncInfo();
  int32_t relativeDelay = 0;
  // The first argument is true only when both sides carry a positive sync value; an avGlobalNtp of
  // 0 makes it false.
  if (!sync->ComputeRelativeDelay(measurements.avGlobalNtp > 0 && measurements.message.extraSyncValue > 0,
                                  &relativeDelay, measurements)) {
    return false;
  }
  // Starts as the source's current delay and is passed by pointer, so ComputeDelays can replace it
  // before it is applied below.
  int32_t messageDelay = measurements.message.delayMs;
  if (!sync->ComputeDelays(relativeDelay, measurements.avDelay, avTarget, &messageDelay)) return false;
  source->setMinimumPlayout(messageDelay);
  return true;
}

// Asked anew for each request, not cached, so the result follows whatever the hook gives now; an
// unset hook counts as no call.
ICallContextOperations* LocalUserImpl::call() const {
  return config_.callOperations ? config_.callOperations() : nullptr;
}

// Returns -2 for an empty user id, -7 when there is no call and -1 when the call refuses. The id
// is checked first, so an empty id gives -2 even without a call.
int LocalUserImpl::subscribeAudioInternal(const std::string& userId) {
  if (userId.empty()) return -2;
  ICallContextOperations* ops = call();
  if (ops == nullptr) return -7;
  return ops->subscribeAudio(userId, true) ? 0 : -1;
}

int LocalUserImpl::unsubscribeAudioInternal(const std::string& userId) {
  if (userId.empty()) return -2;
  ICallContextOperations* ops = call();
  if (ops == nullptr) return -7;
  return ops->subscribeAudio(userId, false) ? 0 : -1;
}

int LocalUserImpl::subscribeAllAudioInternal() {
  ICallContextOperations* ops = call();
  if (ops == nullptr) return -7;
  ops->setSubscribeAllAudio(true);
  return 0;
}

int LocalUserImpl::unsubscribeAllAudioInternal() {
  ICallContextOperations* ops = call();
  if (ops == nullptr) return -7;
  ops->setSubscribeAllAudio(false);
  return 0;
}

void LocalUserImpl::deliverStreamMessage(const std::string& userId, uint16_t streamId,
                                         const char* data, size_t length, uint64_t timestamp) {
  if ((streamId & kSyncStreamFlag) == 0) {
    forEachObserver([&](ILocalUserObserver* o) {
      o->onStreamMessage(userId, streamId, data, length, timestamp);
    });
    return;
  }
  // The bytes are copied because data need only live for this call; null data becomes an empty
  // message. Equal timestamps are all kept, in order of arrival.
  held_.emplace(
      timestamp,
      HeldMessage{userId, streamId, std::string(data != nullptr ? data : "", data ? length : 0)});
  // One queued turn delivers everything held by the time it runs, so later messages need no turn
  // of their own.
  if (flushQueued_) return;
  std::weak_ptr<LocalUserImpl> self = weak_from_this();
  if (self.expired()) {
    // Not shared: no later turn to wait for.
    flushHeld();
    return;
  }
  flushQueued_ = true;
  const int rc = base::postToQueue(xpal_mpq_main(), 0, 0, "deliverSyncStreamMessages",
                                   [self](uint64_t, void* robj) {
                                     if (base::isFreeOnly(robj)) return;
                                     if (auto user = self.lock()) user->flushHeld();
                                   });
  if (rc != 0) {
    base::log(base::kLogWarning, "%s cannot queue stream messages (%d); delivered now",
              kLocalUserTag, rc);
    // flushHeld also clears the flag set above; if it stayed set, later messages would be held
    // with no turn to deliver them.
    flushHeld();
  }
}

// Messages that arrived with timestamps 30, 10, 20 go out as 10, 20, 30. The flag is cleared
// before the observers run, so a sync message delivered from inside a callback queues a new turn.
void LocalUserImpl::flushHeld() {
  flushQueued_ = false;
  // Taken first: an observer may deliver again while called.
  std::multimap<uint64_t, HeldMessage> batch;
  batch.swap(held_);
  for (const auto& entry : batch) {
    const uint64_t timestamp = entry.first;
    const HeldMessage& message = entry.second;
    forEachObserver([&](ILocalUserObserver* o) {
      o->onStreamMessage(message.userId, message.streamId, message.data.data(), message.data.size(),
                         timestamp);
    });
  }
}

void LocalUserImpl::onAudioVolumeIndication(const std::vector<AudioVolumeRecord>& speakers,
                                            uint32_t count, int totalVolume) {
  forEachObserver(
      [&](ILocalUserObserver* o) { o->onAudioVolumeIndication(speakers, count, totalVolume); });
}

// ---- audio metadata ----

namespace {

// The configured maximum can only tighten the hard limit: a larger setting has no effect beyond
// it.
bool isAudioMetadataLengthValid(size_t length, size_t maxLength) {
  return length > 0 && length <= LocalUserImpl::kAudioMetadataHardLimit && length <= maxLength;
}

}  // namespace

// Bad input is refused with -2 before anything is posted. The bytes are copied into a shared
// string, so the caller may reuse its buffer as soon as this returns.
int LocalUserImpl::sendAudioMetadata(const char* data, size_t length, xpal_ref_t ares) {
  if (data == nullptr || !isAudioMetadataLengthValid(length, metadataMaxLength_)) return -2;
  auto item = std::make_shared<const std::string>(data, length);
  return service::postOnMainWithAres(ref_->refId(), "sendAudioMetadata", ares,
                                     [this, item = std::move(item)] {
                                       if (!isAudioMetadataLengthValid(item->size(),
                                                                       metadataMaxLength_)) {
                                         return -2;
                                       }
                                       // Tested in the same main-queue turn as the push, so two
                                       // sends posted together cannot both take the last slot; the
                                       // second gets -12.
                                       if (metadataQueue_.size() >= metadataCapacity_) return -12;
                                       metadataQueue_.push_back(*item);
                                       return 0;
                                     });
}

// Each frame takes at most one item, oldest first. With nothing queued the frame's metadata is
// left untouched.
void LocalUserImpl::attachAudioMetadata(SAudioFrame& frame) {
  if (metadataQueue_.empty()) return;
  frame.metadata = std::move(metadataQueue_.front());
  metadataQueue_.pop_front();
}

}  // namespace zorva::rtc
