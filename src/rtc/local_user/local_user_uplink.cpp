// The local user's subscription lists and high-priority users, its polling
// tick with the process-wide statistics interval, the uplink's statistics and
// custom audio settings, and the sends the application makes on the
// connection directly.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_event.h"
#include "rtc/call/call_context.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/data_channel/data_channel_manager.h"
#include "rtc/local_user/local_user_impl.h"
#include "service/call_context_operations.h"
#include "service/data_stream_allocator.h"
#include "service/main_queue_calls.h"
#include "tracer/api_logger.h"

namespace zorva::rtc {

namespace {

constexpr const char* kUplinkTag = "[LUR]";
constexpr int kUplinkApiCategory = 0x80000;
constexpr int kUplinkEventCategory = 0x100000;
constexpr const char* kStatIntervalKey = "rtc.stat_interval_ms";
constexpr const char* kActiveSpeakerSwitchRateKey = "che.audio.active_speaker_switch_rate";

// Shared by every local user of the process; written and read on the main
// queue (atomic so that tests may set it from theirs).
std::atomic<int32_t> STATS_UPDATE_INTERVAL{2000};

// A null array or a count of 0 or less gives an empty list; a null entry
// names nobody and is left out.
std::vector<std::string> copyUserIds(const char* const* userIds, int count) {
  std::vector<std::string> users;
  if (userIds == nullptr || count <= 0) return users;
  users.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (userIds[i] != nullptr) users.emplace_back(userIds[i]);
  }
  return users;
}

std::vector<uint32_t> copyUids(const uint32_t* uids, int count) {
  if (uids == nullptr || count <= 0) return {};
  return std::vector<uint32_t>(uids, uids + count);
}

}  // namespace

std::string LocalUserImpl::userListText(const std::vector<std::string>& users) {
  std::string text = "[";
  for (const std::string& user : users) {
    text += user;
    text += ',';
  }
  text += ']';
  return text;
}

// ---- subscription lists and high-priority users ----

int LocalUserImpl::setSubscribeAudioBlocklist(const char* const* userIds, int count, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kUplinkApiCategory,
                                  "int zorva::rtc::LocalUserImpl::setSubscribeAudioBlocklist(user_id_t*, int, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setSubscribeAudioBlocklist(user_id_t*, int, xpal_ref_t)", this,
                        "userList:%p userNumber:%d", static_cast<const void*>(userIds), count);
  auto users = std::make_shared<const std::vector<std::string>>(copyUserIds(userIds, count));
  base::log(base::kLogInfo, "%s set subscribe audio blacklist:%s uidNumber:%zu", kUplinkTag,
            userListText(*users).c_str(), users->size());
  return service::postOnMainWithAres(ref_->refId(), "setSubscribeAudioBlocklist", ares, [this, users] {
    if (ICallContextOperations* ops = call()) ops->setSubscribeAudioBlocklist(*users);
    peers_.onAudioBlocklist(*users);
    return 0;
  });
}

int LocalUserImpl::setSubscribeAudioAllowlist(const char* const* userIds, int count, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kUplinkApiCategory,
                                  "int zorva::rtc::LocalUserImpl::setSubscribeAudioAllowlist(user_id_t*, int, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setSubscribeAudioAllowlist(user_id_t*, int, xpal_ref_t)", this,
                        "userList:%p userNumber:%d", static_cast<const void*>(userIds), count);
  auto users = std::make_shared<const std::vector<std::string>>(copyUserIds(userIds, count));
  base::log(base::kLogInfo, "%s set subscribe audio whitelist:%s uidNumber:%zu", kUplinkTag,
            userListText(*users).c_str(), users->size());
  return service::postOnMainWithAres(ref_->refId(), "setSubscribeAudioAllowlist", ares, [this, users] {
    if (ICallContextOperations* ops = call()) ops->setSubscribeAudioAllowlist(*users);
    peers_.onAudioAllowlist(*users);
    return 0;
  });
}

int LocalUserImpl::setHighPriorityUserList(const uint32_t* uids, int count, int fallbackOption, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kUplinkApiCategory,
                                  "int zorva::rtc::LocalUserImpl::setHighPriorityUserList(uid_t*, int, int, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setHighPriorityUserList(uid_t*, int, int, xpal_ref_t)", this,
                        "vipList:%p uidNum:%d vipFallbackOption:%d", static_cast<const void*>(uids), count,
                        fallbackOption);
  auto list = std::make_shared<std::vector<uint32_t>>(copyUids(uids, count));
  return service::postOnMainWithAres(ref_->refId(), "setHighPriorityUserList", ares, [this, list, fallbackOption] {
    peers_.setHighPriorityUserList(std::move(*list), fallbackOption);
    return 0;
  });
}

int LocalUserImpl::getHighPriorityUserList(std::vector<uint32_t>& uids, int& fallbackOption) {
  return service::runOnMainAndWait(
      ref_->refId(), "getHighPriorityUserList",
      [this, &uids, &fallbackOption] { return peers_.getHighPriorityUserList(uids, fallbackOption); }, -1);
}

int LocalUserImpl::setRemoteSubscribeFallbackOption(int option, xpal_ref_t ares) {
  return service::postOnMainWithAres(ref_->refId(), "setRemoteSubscribeFallbackOption", ares, [this, option] {
    peers_.setRemoteSubscribeFallbackOption(option);
    return 0;
  });
}

// ---- statistics and custom audio settings ----

bool LocalUserImpl::getLocalAudioStatistics(LocalAudioDetailedStats& stats) {
  commons::ScopedTraceEvent trace(kUplinkApiCategory,
                                  "bool zorva::rtc::LocalUserImpl::getLocalAudioStatistics(LocalAudioDetailedStats&)");
  tracer::ApiLogger api("bool zorva::rtc::LocalUserImpl::getLocalAudioStatistics(LocalAudioDetailedStats&)", this,
                        nullptr);
  return service::runOnMainAndWait(
             ref_->refId(), "getLocalAudioStatistics",
             [this, &stats] { return audioStreams_->getLocalAudioStatistics(stats) ? 1 : 0; }, 0) == 1;
}

// The settings change the send stream the main queue owns: they run there,
// and the caller waits for the stream manager's result.
int LocalUserImpl::setDtx(bool enabled) {
  if (!initialized_.load()) return -8;
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setDtx(bool)", this, "dtx:%d", enabled ? 1 : 0);
  return service::runOnMainAndWait(
      ref_->refId(), "setDtx", [this, enabled] { return audioStreams_->setDtx(enabled); }, -1);
}

bool LocalUserImpl::TransportPacketTap::offer(const uint8_t* data, size_t length) const {
  ITransportPacketObserver* const current = observer.load(std::memory_order_acquire);
  if (current == nullptr) return false;
  const ConnectionInfo info = connection != nullptr ? connection->packetObserverInfo() : ConnectionInfo{};
  return current->onReceivedTransportPacket(info, data, length) == 1;
}

int LocalUserImpl::registerTransportPacketObserver(ITransportPacketObserver* observer) {
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::registerTransportPacketObserver(ITransportPacketObserver*)",
                        this, "observer:%p", static_cast<const void*>(observer));
  if (!initialized_.load()) return -8;
  if (observer == nullptr) return -2;
  packetTap_->observer.store(observer, std::memory_order_release);
  return 0;
}

int LocalUserImpl::setCustomAudioBitrate(int bitrate) {
  if (!initialized_.load()) return -8;
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setCustomAudioBitrate(int)", this, "bitrate:%d", bitrate);
  return service::runOnMainAndWait(
      ref_->refId(), "setCustomAudioBitrate", [this, bitrate] { return audioStreams_->setCustomAudioBitrate(bitrate); },
      -1);
}

int LocalUserImpl::setCustomAudioPayloadType(int payloadType) {
  if (!initialized_.load()) return -8;
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setCustomAudioPayloadType(int)", this, "payloadtype:%d",
                        payloadType);
  return service::runOnMainAndWait(
      ref_->refId(), "setCustomAudioPayloadType",
      [this, payloadType] { return audioStreams_->setCustomAudioPayloadType(payloadType); }, -1);
}

int LocalUserImpl::setAudioFrameSizeMs(int sizeMs) {
  if (!initialized_.load()) return -8;
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setAudioFrameSizeMs(int)", this, "sizeMs:%d", sizeMs);
  return service::runOnMainAndWait(
      ref_->refId(), "setAudioFrameSizeMs", [this, sizeMs] { return audioStreams_->setAudioFrameSizeMs(sizeMs); }, -1);
}

// ---- media control packets: not carried ----

IMediaControlPacketSender* LocalUserImpl::getMediaControlPacketSender() {
  commons::ScopedTraceEvent trace(kUplinkApiCategory,
                                  "IMediaControlPacketSender* zorva::rtc::LocalUserImpl::getMediaControlPacketSender()");
  tracer::ApiLogger api("IMediaControlPacketSender* zorva::rtc::LocalUserImpl::getMediaControlPacketSender()", this,
                        nullptr);
  return nullptr;
}

int LocalUserImpl::registerMediaControlPacketReceiver(IMediaControlPacketReceiver* receiver, xpal_ref_t) {
  commons::ScopedTraceEvent trace(
      kUplinkApiCategory,
      "int zorva::rtc::LocalUserImpl::registerMediaControlPacketReceiver(IMediaControlPacketReceiver*, xpal_ref_t)");
  tracer::ApiLogger api(
      "int zorva::rtc::LocalUserImpl::registerMediaControlPacketReceiver(IMediaControlPacketReceiver*, xpal_ref_t)",
      this, "ctrlPacketReceiver: %p", static_cast<void*>(receiver));
  return -4;
}

int LocalUserImpl::unregisterMediaControlPacketReceiver(IMediaControlPacketReceiver* receiver) {
  commons::ScopedTraceEvent trace(
      kUplinkApiCategory,
      "int zorva::rtc::LocalUserImpl::unregisterMediaControlPacketReceiver(IMediaControlPacketReceiver*)");
  tracer::ApiLogger api(
      "int zorva::rtc::LocalUserImpl::unregisterMediaControlPacketReceiver(IMediaControlPacketReceiver*)", this,
      "ctrlPacketReceiver: %p", static_cast<void*>(receiver));
  return -4;
}

// ---- direct sends ----

int LocalUserImpl::sendAudioFrameToConnection(const AudioFrameToConnection& frame) {
  if (!initialized_.load()) return -8;
  return audioStreams_->sendAudioFrameToConnection(frame);
}

int LocalUserImpl::sendControlBroadcastPacket(const char* data, size_t length) {
  if (!initialized_.load()) return -8;
  if (config_.connection != nullptr && data != nullptr && length > 0) {
    config_.connection->sendControlBroadcastPacket(std::string(data, length));
  }
  return 0;
}

int LocalUserImpl::sendDataStreamMessage(uint16_t streamId, const char* data, size_t length) {
  if (!initialized_.load()) return -8;
  // Refused before the copy the queued send needs.
  if (data == nullptr || length == 0) return -2;
  if (length > DataStreamAllocator::kMaxMessageBytes) return -114;
  if (config_.connection == nullptr) return -8;
  RtcConnectionImpl* connection = config_.connection;
  auto payload = std::make_shared<std::string>(data, length);
  return connection->runSyncTask("sendDataStreamMessage", [connection, streamId, payload] {
    return connection->sendStreamMessageInternal(streamId, *payload);
  });
}

// ---- polling ----

int32_t LocalUserImpl::statsUpdateInterval() { return STATS_UPDATE_INTERVAL.load(); }

void LocalUserImpl::setStatsUpdateIntervalForTest(int32_t ms) { STATS_UPDATE_INTERVAL.store(ms); }

void LocalUserImpl::startPolling(bool mainQueue) {
  if (mainQueue) {
    pollingTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onPollingTimer(); }, kPollingPeriodMs,
                                                      xpal_mpq_main(), true);
  }
  IEngineCallContext* context = config_.callContext ? config_.callContext() : nullptr;
  if (auto* call = dynamic_cast<CallContext*>(context)) {
    call->callSignals().statIntervalChanged.connect(this, [this] { onStatIntervalChanged(); });
  }
}

void LocalUserImpl::onStatIntervalChanged() {
  const int32_t interval =
      config_.parameterStore != 0 ? commons::readParamInt(kStatIntervalKey, config_.parameterStore) : 0;
  STATS_UPDATE_INTERVAL.store(interval);
  base::log(base::kLogInfo, "%s: update STATS_UPDATE_INTERVAL is %dms", kUplinkTag, interval);
}

void LocalUserImpl::onPollingTimer() {
  commons::ScopedTraceEvent trace(kUplinkEventCategory, "void zorva::rtc::LocalUserImpl::onPollingTimer()");
  const uint64_t now = commons::tickNowMs();
  bool due = false;
  // Signed: a negative interval makes every tick due, as 0 does.
  if (static_cast<int64_t>(now - lastPollTick_) >= static_cast<int64_t>(STATS_UPDATE_INTERVAL.load())) {
    lastPollTick_ = now;
    due = true;
  }
  const int state = config_.connection != nullptr ? config_.connection->getState() : kConnectionStateDisconnected;
  audioStreams_->PollTrackInfoAndNotify(due && state == kConnectionStateConnected);
  int rate = config_.parameterStore != 0 ? commons::readParamInt(kActiveSpeakerSwitchRateKey, config_.parameterStore)
                                         : 0;
  if (const std::optional<int32_t> global = commons::getConfigInt32(kActiveSpeakerSwitchRateKey)) rate = *global;
  audioStreams_->setActiveSpeakerSwitchRate(rate);
}

void LocalUserImpl::pollOnJoin() {
  audioStreams_->PollTrackInfoAndNotify(true);
  lastPollTick_ = commons::tickNowMs();
}

}  // namespace zorva::rtc
