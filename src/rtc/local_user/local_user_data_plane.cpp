// The local user's data plane: data channels, audio metadata on outgoing
// frames, the hold-back of synced stream messages, the once-a-second lining
// up of synced data channels with their sender's audio, and the publish
// statistics a broadcaster sends.
#include <algorithm>
#include <cinttypes>
#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/data_channel/data_channel_manager.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/media_transport/media_records.h"
#include "service/main_queue_calls.h"
#include "tracer/api_logger.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/call/call.h"

namespace zorva::rtc {

namespace {

constexpr const char* kDataPlaneTag = "[LUR]";
constexpr int kDataPlaneApiCategory = 0x80000;
constexpr int kDataPlaneEventCategory = 0x100000;
constexpr int32_t kMaxDataChannelId = 7;
constexpr uint32_t kPublishStatVersionValue = 1000;

CallContext* dataPlaneCallContext(const LocalUserCreationConfig& config) {
  IEngineCallContext* call = config.callContext ? config.callContext() : nullptr;
  return dynamic_cast<CallContext*>(call);
}

bool isDataChannelId(int channelId) { return channelId >= 0 && channelId <= kMaxDataChannelId; }

data_channel::LocalDataChannelImpl* engineChannel(ILocalDataChannel* channel) {
  auto* impl = dynamic_cast<data_channel::LocalDataChannelImpl*>(channel);
  if (channel != nullptr && impl == nullptr) {
    base::log(base::kLogError, "%s: data channel %p was not made by the engine", kDataPlaneTag,
              static_cast<void*>(channel));
  }
  return impl;
}

bool isAudioMetadataLengthValid(size_t length, size_t maxLength) {
  return length > 0 && length <= LocalUserImpl::kAudioMetadataHardLimit && length <= maxLength;
}

}  // namespace

// ---- data channels: the public calls ----

int LocalUserImpl::publishDataChannel(zorva_refptr<ILocalDataChannel> channel, xpal_ref_t ares) {
  static constexpr const char* kSignature =
      "virtual int zorva::rtc::LocalUserImpl::publishDataChannel(zorva_refptr<zorva::ILocalDataChannel>, xpal_ref_t)";
  commons::ScopedTraceEvent trace(kDataPlaneApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "publishDataChannel channel: %p", static_cast<void*>(channel.get()));
  if (!channel) return -2;
  return service::postOnMainWithAres(ref_->refId(), "publishDataChannel", ares,
                                     [this, channel = std::move(channel)] { return publishDataChannelBody(channel.get()); });
}

int LocalUserImpl::unpublishDataChannel(zorva_refptr<ILocalDataChannel> channel, xpal_ref_t ares) {
  static constexpr const char* kSignature =
      "virtual int zorva::rtc::LocalUserImpl::unpublishDataChannel(zorva_refptr<zorva::ILocalDataChannel>, xpal_ref_t)";
  commons::ScopedTraceEvent trace(kDataPlaneApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "unpublishDataChannel channel: %p", static_cast<void*>(channel.get()));
  if (!channel) return -2;
  return service::postOnMainWithAres(ref_->refId(), "unpublishDataChannel", ares,
                                     [this, channel = std::move(channel)] { return unpublishDataChannelBody(channel.get()); });
}

int LocalUserImpl::subscribeDataChannel(const char* userId, int channelId, xpal_ref_t ares) {
  static constexpr const char* kSignature =
      "virtual int zorva::rtc::LocalUserImpl::subscribeDataChannel(user_id_t, int, xpal_ref_t)";
  commons::ScopedTraceEvent trace(kDataPlaneApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "subscribeDataChannel userId:\"%s\", channelId: %d",
                        userId != nullptr ? userId : "", channelId);
  if (userId == nullptr || !isDataChannelId(channelId)) return -2;
  return service::postOnMainWithAres(ref_->refId(), "subscribeDataChannel", ares,
                                     [this, id = std::string(userId), channelId] {
                                       return subscribeDataChannelBody(id, channelId);
                                     });
}

int LocalUserImpl::unsubscribeDataChannel(const char* userId, int channelId, xpal_ref_t ares) {
  static constexpr const char* kSignature =
      "virtual int zorva::rtc::LocalUserImpl::unsubscribeDataChannel(user_id_t, int, xpal_ref_t)";
  commons::ScopedTraceEvent trace(kDataPlaneApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "unsubscribeDataChannel userId:\"%s\", channelId %d: ",
                        userId != nullptr ? userId : "", channelId);
  if (!initialized_.load()) return -8;
  if (userId == nullptr || !isDataChannelId(channelId)) return -2;
  return service::postOnMainWithAres(ref_->refId(), "unsubscribeDataChannel", ares,
                                     [this, id = std::string(userId), channelId] {
                                       return unsubscribeDataChannelBody(id, channelId);
                                     });
}

int LocalUserImpl::registerDataChannelObserver(IDataChannelObserver* observer, xpal_ref_t ares) {
  static constexpr const char* kSignature =
      "virtual int zorva::rtc::LocalUserImpl::registerDataChannelObserver(zorva::IDataChannelObserver*, xpal_ref_t)";
  commons::ScopedTraceEvent trace(kDataPlaneApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "registerDataChannelObserver observer: %p ", static_cast<void*>(observer));
  return service::postOnMainWithAres(ref_->refId(), "registerDataChannelObserver", ares,
                                     [this, observer] { return registerDataChannelObserverBody(observer); });
}

int LocalUserImpl::unregisterDataChannelObserver(IDataChannelObserver* observer) {
  static constexpr const char* kSignature =
      "virtual int zorva::rtc::LocalUserImpl::unregisterDataChannelObserver(zorva::IDataChannelObserver*)";
  commons::ScopedTraceEvent trace(kDataPlaneApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "unregisterDataChannelObserver observer: %p ", static_cast<void*>(observer));
  // Waited: once it returns the observer is not called any more.
  return service::runOnMainAndWait(
      ref_->refId(), "unregisterDataChannelObserver",
      [this, observer] { return unregisterDataChannelObserverBody(observer); }, -1);
}

int LocalUserImpl::takeDataChannelSnapshot(xpal_ref_t ares) {
  return service::postOnMainWithAres(ref_->refId(), "takeDataChannelSnapshot", ares,
                                     [this] { return takeDataChannelSnapshotBody(); });
}

// ---- data channels: the bodies ----

int LocalUserImpl::publishDataChannelBody(ILocalDataChannel* channel) {
  if (channel == nullptr) return -2;
  if (!dataChannels_) return -8;
  data_channel::LocalDataChannelImpl* impl = engineChannel(channel);
  if (impl == nullptr) return -2;
  const int result = dataChannels_->publish(impl);
  if (result != 0) return result;
  if (CallContext* call = dataPlaneCallContext(config_)) {
    // A channel made without an id is announced with the id it was given.
    const int32_t id = impl->channelId().value_or(impl->stream() != nullptr ? impl->stream()->streamId() : -1);
    call->callSignals().dataChannelPublished(impl->meta(), id, impl->ordered() ? 1 : 0);
  }
  return 0;
}

int LocalUserImpl::unpublishDataChannelBody(ILocalDataChannel* channel) {
  if (!initialized_.load()) return -8;
  if (channel == nullptr) return -2;
  if (!dataChannels_) return -8;
  data_channel::LocalDataChannelImpl* impl = engineChannel(channel);
  if (impl == nullptr) return -2;
  // Read before the stream goes.
  const int32_t id = impl->channelId().value_or(impl->stream() != nullptr ? impl->stream()->streamId() : -1);
  const int result = dataChannels_->unpublish(impl);
  if (result != 0) return result;
  if (CallContext* call = dataPlaneCallContext(config_)) {
    call->callSignals().dataChannelUnpublished(impl->meta(), id);
  }
  return 0;
}

int LocalUserImpl::subscribeDataChannelBody(const std::string& userId, int32_t channelId) {
  if (!initialized_.load()) return -8;
  if (!isDataChannelId(channelId)) return -2;
  if (!dataChannels_) return -8;
  const int result = dataChannels_->subscribe(userId, channelId);
  // Every subscribed pair enters the sync set; the pass finds out whether
  // its channel is synchronised with media.
  if (result == 0) mediaSyncs_.try_emplace(std::make_pair(userId, channelId));
  return result;
}

int LocalUserImpl::unsubscribeDataChannelBody(const std::string& userId, int32_t channelId) {
  if (!initialized_.load()) return -8;
  if (!isDataChannelId(channelId)) return -2;
  if (!dataChannels_) return -8;
  mediaSyncs_.erase(std::make_pair(userId, channelId));
  return dataChannels_->unsubscribe(userId, channelId);
}

int LocalUserImpl::registerDataChannelObserverBody(IDataChannelObserver* observer, std::function<void()> release) {
  if (!initialized_.load() || !dataChannels_) return -8;
  dataChannels_->registerObserver(observer, std::move(release));
  return 0;
}

int LocalUserImpl::unregisterDataChannelObserverBody(IDataChannelObserver* observer) {
  if (!initialized_.load() || !dataChannels_) return -8;
  dataChannels_->unregisterObserver(observer);
  return 0;
}

int LocalUserImpl::takeDataChannelSnapshotBody() {
  if (!dataChannels_) return -8;
  dataChannels_->takeSnapshot();
  return 0;
}

void LocalUserImpl::setStreamManager(data_channel::DataStreamManager* streamManager) {
  dataChannels_->setStreamManager(streamManager);
}

data_channel::DataStreamManager* LocalUserImpl::streamManager() const { return dataChannels_->streamManager(); }

// ---- audio metadata ----

int LocalUserImpl::sendAudioMetadata(const char* data, size_t length, xpal_ref_t ares) {
  if (data == nullptr || !isAudioMetadataLengthValid(length, metadataMaxLength_)) return -2;
  auto item = std::make_shared<const std::string>(data, length);
  return service::postOnMainWithAres(ref_->refId(), "sendAudioMetadata", ares, [this, item = std::move(item)] {
    if (!isAudioMetadataLengthValid(item->size(), metadataMaxLength_)) return -2;
    // "request is too often": the frames take one item each.
    if (metadataQueue_.size() >= metadataCapacity_) return -12;
    metadataQueue_.push_back(*item);
    return 0;
  });
}

void LocalUserImpl::attachAudioMetadata(SAudioFrame& frame) {
  if (uplinkPackets_) uplinkPackets_->onAudioFrameSent(frame);
  if (!metadataQueue_.empty()) {
    // Swapped, not copied: the frame's old buffer goes back to the queue's
    // slot and is freed with it, and the item's bytes are not copied.
    frame.metadata.swap(metadataQueue_.front());
    metadataQueue_.pop_front();
  }
  // A frame on its way is what makes a published track count as published.
  if (audioStreams_) audioStreams_->checkPublishSuccess();
}

// ---- stream messages ----

void LocalUserImpl::onStreamMessage(const std::string& userId, uint16_t streamId, const char* data, size_t length,
                                    uint64_t sentTimeMs) {
  if (data == nullptr || length == 0) return;
  if ((streamId & kSyncStreamFlag) == 0) {
    forEachObserver([&](ILocalUserObserver* o) { o->onStreamMessage(userId.c_str(), streamId, data, length); });
    return;
  }
  if (!streamSyncTimer_) {
    streamSyncTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onStreamSyncTimer(); },
                                                         kStreamSyncPeriodMs, xpal_mpq_main(), true);
  }
  syncQueues_.insert(userId, streamId, data, length, static_cast<int64_t>(sentTimeMs),
                     static_cast<int64_t>(xpal_time_ms()));
}

void LocalUserImpl::onStreamSyncTimer() {
  commons::ScopedTraceEvent trace(kDataPlaneEventCategory, "void zorva::rtc::LocalUserImpl::onStreamSyncTimer()");
  const auto now = static_cast<int64_t>(xpal_time_ms());
  syncQueues_.tick(
      now, static_cast<int64_t>(kStreamSyncRefreshMs),
      [&](const StreamSyncQueues::Key& key, StreamSyncQueues::Queue& queue) {
        refreshSyncDelay(key.first, queue, now);
      },
      [&](const StreamSyncQueues::Key& key, const StreamSyncQueues::Queue& queue,
          const StreamSyncQueues::Message& message) {
        forEachObserver([&](ILocalUserObserver* o) {
          o->onStreamMessage(key.first.c_str(), key.second, message.data.data(), message.data.size());
        });
        base::log(base::kLogInfo, "datastream delay:%" PRId64, queue.delayMs);
      });
}

void LocalUserImpl::refreshSyncDelay(const std::string& userId, StreamSyncQueues::Queue& queue, int64_t nowMs) {
  queue.lastRefreshMs = nowMs;
  uint32_t uid = 0;
  if (config_.connection != nullptr) {
    if (!config_.connection->getUidByUserAccount(userId.c_str(), uid)) uid = 0;
  } else if (CallContext* call = dataPlaneCallContext(config_)) {
    uid = call->getUidByUserAccount(userId);
  }
  if (uid == 0 || !audioStreams_) return;
  const auto stats = audioStreams_->getRemoteAudioStatsSnapshot();
  const auto it = stats.find(uid);
  if (it == stats.end()) return;
  const int extra = config_.parameterStore != 0 ? commons::readParamInt("rtc.datastream_sync_delay", config_.parameterStore) : 0;
  // The sender's audio is played when the jitter buffer has held it for
  // the delay it aims at (its current one while it aims at none) and the
  // device has played it out; the message is held as long from arrival.
  const RemoteAudioTrackStatistics& audio = it->second;
  const int32_t buffered = std::max(audio.jitter_buffer_ms, audio.jitter_buffer_preferred_ms);
  queue.delayMs = static_cast<int64_t>(buffered) + audio.playout_delay + extra;
}

// ---- audio/video and message sync ----

std::string LocalUserImpl::syncGroupName(const std::string& userId) { return "zorva_avsync_" + userId; }

std::vector<std::pair<std::string, int32_t>> LocalUserImpl::syncSetForTest() const {
  std::vector<std::pair<std::string, int32_t>> out;
  for (const auto& entry : mediaSyncs_) out.push_back(entry.first);
  return out;
}

const AvMessageSync* LocalUserImpl::mediaSyncForTest(const std::string& userId, int32_t channelId) const {
  auto it = mediaSyncs_.find(std::make_pair(userId, channelId));
  return it == mediaSyncs_.end() ? nullptr : it->second.get();
}

void LocalUserImpl::syncAudioVideoMessages() {
  commons::ScopedTraceEvent trace(kDataPlaneEventCategory, "void zorva::rtc::LocalUserImpl::syncAudioVideoMessages()");
  for (auto& [key, sync] : mediaSyncs_) syncPair(key.first, key.second, sync);
}

void LocalUserImpl::syncPair(const std::string& userId, int32_t channelId, std::unique_ptr<AvMessageSync>& sync) {
  data_channel::ISyncedDataSource* source = dataChannels_ ? dataChannels_->findSyncSource(userId, channelId) : nullptr;
  if (source == nullptr) {
    base::log(base::kLogDebug, "AVMS: %s, no message or message not sync with media", userId.c_str());
    return;
  }
  const std::string group = syncGroupName(userId);
  const std::shared_ptr<webrtc::Call> call = ccSender_ ? ccSender_->call() : nullptr;
  if (!call) {
    base::log(base::kLogDebug, "AVMS: builder_ not initialized for user %s", userId.c_str());
    source->setMinimumPlayout(0);
    return;
  }
  // This engine's media has no video streams: audio or nothing.
  auto* stream = dynamic_cast<webrtc::internal::AudioReceiveStream*>(call->FindSyncedReceiveStream(group));
  if (stream == nullptr) {
    base::log(base::kLogDebug, "AVMS: no syncable audio/video for user %s", userId.c_str());
    source->setMinimumPlayout(0);
    return;
  }
  base::log(base::kLogInfo, "AVMS: message sync with audio for user %s", userId.c_str());
  const auto streamId = static_cast<int32_t>(stream->Id());
  if (!sync || sync->avStreamId() != streamId || !sync->isAudio()) {
    // Measuring starts on the next pass.
    sync = std::make_unique<AvMessageSync>(userId, channelId, streamId, true);
    return;
  }
  const webrtc::internal::AudioReceiveStream::SyncInfo info = stream->GetInfo();
  AvSyncMeasurements m;
  m.avValid = info.valid;
  m.avReceiveTime = info.channel.latest_receive_time_ms;
  m.avRtpTimestamp = info.channel.latest_received_rtp_timestamp;
  m.avGlobalNtp = info.channel.latest_packet_ntp_ms;
  m.srNtpSeconds = info.channel.sender_report_ntp_secs;
  m.srNtpFraction = info.channel.sender_report_ntp_frac;
  m.srRtpTimestamp = info.channel.sender_report_rtp_timestamp;
  m.avDelay = info.receive_delay_estimate_ms;
  m.message = source->syncInfo();
  base::log(base::kLogDebug,
            "AVMS: %s, a/v rtp capture time %u, message ntp capture time %u, a/v received time %ld, message received "
            "time %ld, a/v delay %d, message delay %d",
            userId.c_str(), m.avRtpTimestamp, m.message.lastSenderTimestamp, static_cast<long>(m.avReceiveTime),
            static_cast<long>(m.message.lastArrivalMs), m.avDelay, m.message.delayMs);
  int32_t relativeDelay = 0;
  if (!sync->ComputeRelativeDelay(false, &relativeDelay, m)) {
    base::log(base::kLogInfo, "AVMS: %s, end with ComputeRelativeDelay", userId.c_str());
    return;
  }
  base::log(base::kLogInfo, "AVMS: RelativeDelay %d ms for user %s", relativeDelay, userId.c_str());
  int32_t avTarget = 0;
  int32_t messageDelay = m.message.delayMs;
  if (sync->ComputeDelays(relativeDelay, m.avDelay, &avTarget, &messageDelay)) {
    stream->SetMinimumPlayoutDelay(avTarget);
    source->setMinimumPlayout(messageDelay);
    base::log(base::kLogInfo, "AVMS: set a/v delay %d ms, set message delay %d ms for user %s", avTarget,
              messageDelay, userId.c_str());
  }
  const uint32_t messageLatest = source->lastDeliveredSenderTimestamp();
  const uint32_t audioPlayout = stream->GetPlayoutTimestamp();
  if (messageLatest != 0 && audioPlayout != 0) {
    const auto rendered = static_cast<uint32_t>(source->lastDeliveredTime() - m.message.lastArrivalMs);
    const uint32_t messageLatestRendered = messageLatest + rendered;
    const auto audioLatest = static_cast<uint32_t>(sync->estimateNtpMs(audioPlayout));
    base::log(base::kLogDebug, "AVMS: audio latest ntp %u, message latest ntp %u, message time rendered %u",
              audioLatest, messageLatestRendered, rendered);
    base::log(base::kLogInfo, "AVMS: message and audio sync offset %d ms for user %s",
              static_cast<int32_t>(audioLatest - messageLatestRendered), userId.c_str());
  }
}

// ---- publish statistics ----

PublishStatRecord LocalUserImpl::currentPublishStat() const {
  PublishStatRecord record;
  record.version = kPublishStatVersionValue;
  const uint64_t publishedTick = audioStreams_ ? audioStreams_->publishSuccessTick() : 0;
  const uint64_t now = commons::tickNowMs();
  record.values[0] = publishedTick == 0 || now < publishedTick ? 0 : static_cast<uint32_t>(now - publishedTick);
  // No video here: kind 1 always travels, as 0. The stream manager keeps
  // no further publish value for kind 2.
  record.values[1] = 0;
  record.values[2] = 0;
  return record;
}

void LocalUserImpl::publishStatisticsTick() {
  const PublishStatRecord record = currentPublishStat();
  base::log(base::kLogDebug, "local publish stat - audio pub time:%u, video pub time:%u", record.values.at(0),
            record.values.at(1));
  if (CallContext* call = dataPlaneCallContext(config_)) call->callSignals().localPublishStat(record);
}

}  // namespace zorva::rtc
