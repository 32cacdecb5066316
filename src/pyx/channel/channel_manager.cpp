#include "pyx/channel/channel_manager.h"

#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "pyx/channel/channel_host.h"
#include "pyx/channel/channel_packets.h"
#include "pyx/channel/stream_channel.h"
#include "pyx/link/pyx_packet.h"
#include "service/service_seams.h"
#include "service/stream_connection.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

constexpr char kManagerTag[] = "[pyx-chan]";

}  // namespace

PyxChannelManager::PyxChannelManager(IPyxChannelHost& host, IPyxStreamChannelHost* streamHost)
    : host_(host), streamHost_(streamHost) {}

PyxChannelManager::~PyxChannelManager() {
  joinedStreamChannels_.clear();
  // Taken out first: a channel's destruction must not find itself listed.
  std::map<PyxStreamChannel*, std::unique_ptr<PyxStreamChannel>> streams;
  streams.swap(streamChannels_);
  streams.clear();
  leaveAll();
}

int PyxChannelManager::limitOf(const char* key, int fallback) {
  const int64_t value = host_.readParamInt64(key);
  return value > 0 ? static_cast<int>(value) : fallback;
}

int PyxChannelManager::subscribe(const std::string& channel, const PyxSubscribeOptions& options,
                                 uint64_t requestId) {
  if (!host_.isLoggedIn()) {
    base::log(base::kLogWarning, "%s subscribe request failed since we haven't login",
              kManagerTag);
    return kPyxErrNotLoggedIn;
  }
  if (!host_.isLinkConnected()) {
    base::log(base::kLogWarning, "%s pyx client is not connected", kManagerTag);
    return kPyxErrNotConnected;
  }
  if (options.withMetadata && (!host_.isStorageEnabled() || !host_.isChannelStorageEnabled())) {
    base::log(base::kLogWarning,
              "%s subscribe with metadata failed since storage is not enabled", kManagerTag);
    return kPyxErrStorageUnavailable;
  }
  if (options.withLock && !host_.isLockEnabled()) {
    base::log(base::kLogWarning, "%s subscribe with lock failed since lock is not enabled",
              kManagerTag);
    return kPyxErrLockUnavailable;
  }
  auto it = messageChannels_.find(channel);
  if (it == messageChannels_.end()) {
    const int limit = limitOf("pyx.channel.count_limit", kDefaultChannelLimit);
    if (messageChannels_.size() >= static_cast<size_t>(limit)) {
      base::log(base::kLogWarning, "%s channels size over limit %u", kManagerTag,
                static_cast<unsigned>(limit));
      return kPyxErrChannelCountLimitExceeded;
    }
    it = messageChannels_.emplace(channel, std::make_unique<PyxMessageChannel>(host_, channel))
             .first;
  }
  return it->second->join(options, requestId);
}

int PyxChannelManager::unsubscribe(const std::string& channel) {
  if (!host_.isLoggedIn()) {
    base::log(base::kLogWarning, "%s unsubscribe request failed since we haven't login",
              kManagerTag);
    return kPyxErrNotLoggedIn;
  }
  auto it = messageChannels_.find(channel);
  if (it == messageChannels_.end()) {
    base::log(base::kLogWarning, "%s unsubscribe message channel %s, which doesn't subscribed ",
              kManagerTag, base::maskString(channel).c_str());
    return 0;
  }
  // Out of the map before it runs: what leave reports may call back in.
  std::unique_ptr<PyxMessageChannel> leaving = std::move(it->second);
  messageChannels_.erase(it);
  return leaving->leave();
}

IStreamChannel* PyxChannelManager::createStreamChannel(const std::string& channel) {
  base::log(base::kLogInfo, "%s create stream channel: %s", kManagerTag, channel.c_str());
  for (const auto& entry : streamChannels_) {
    if (entry.first->name() == channel) {
      base::log(base::kLogWarning, "%s already create channel", kManagerTag);
      return entry.first;
    }
  }
  std::unique_ptr<service::IStreamConnection> connection;
  if (streamHost_ != nullptr) {
    service::ConnectionConfiguration config;
    config.autoSubscribeAudio = false;
    config.autoSubscribeVideo = false;
    config.enableAudioRecordingOrPlayout = false;
    config.maxSendBitrate = -1;
    config.minPort = 0;
    config.maxPort = 0;
    config.clientRoleType = 1;
    connection = streamHost_->createStreamConnection(config);
  }
  if (!connection) {
    base::log(base::kLogError, "%s create rtc connection failed", kManagerTag);
    return nullptr;
  }
  auto created =
      std::make_unique<PyxStreamChannel>(channel, std::move(connection), *streamHost_, *this);
  PyxStreamChannel* raw = created.get();
  streamChannels_.emplace(raw, std::move(created));
  return raw;
}

std::vector<std::string> PyxChannelManager::messageChannelNames() {
  std::vector<std::string> names;
  for (const auto& [name, channel] : messageChannels_) {
    if (channel->state() == PyxMessageChannel::kJoined) names.push_back(name);
  }
  return names;
}

void PyxChannelManager::onLoggedOut() {
  leaveStreamChannels();
  leaveAll();
}

bool PyxChannelManager::isJoined(const std::string& channel) const {
  auto it = messageChannels_.find(channel);
  return it != messageChannels_.end() && it->second->state() == PyxMessageChannel::kJoined;
}

std::vector<std::string> PyxChannelManager::channelNames() const {
  std::vector<std::string> names;
  names.reserve(messageChannels_.size());
  for (const auto& entry : messageChannels_) names.push_back(entry.first);
  return names;
}

PyxMessageChannel* PyxChannelManager::channelForTest(const std::string& channel) const {
  auto it = messageChannels_.find(channel);
  return it == messageChannels_.end() ? nullptr : it->second.get();
}

// ---- stream channels ----

void PyxChannelManager::registerJoinedStreamChannel(PyxStreamChannel* channel) {
  if (channel == nullptr) {
    base::log(base::kLogWarning, "%s stream channel is null", kManagerTag);
    return;
  }
  joinedStreamChannels_[channel->name()] = channel;
}

void PyxChannelManager::unregisterJoinedStreamChannel(PyxStreamChannel* channel) {
  if (channel == nullptr) {
    base::log(base::kLogWarning, "%s stream channel is null", kManagerTag);
    return;
  }
  joinedStreamChannels_.erase(channel->name());
}

void PyxChannelManager::releaseStreamChannel(PyxStreamChannel* channel) {
  base::log(base::kLogInfo, "%s release stream channel", kManagerTag);
  if (channel == nullptr) {
    base::log(base::kLogWarning, "%s stream channel is null", kManagerTag);
    return;
  }
  auto joined = joinedStreamChannels_.find(channel->name());
  if (joined != joinedStreamChannels_.end() && joined->second == channel) {
    joinedStreamChannels_.erase(joined);
  }
  auto it = streamChannels_.find(channel);
  if (it == streamChannels_.end()) return;
  // Out of the map before it is destroyed.
  std::unique_ptr<PyxStreamChannel> released = std::move(it->second);
  streamChannels_.erase(it);
  released.reset();
}

void PyxChannelManager::leaveStreamChannels() {
  if (joinedStreamChannels_.empty()) return;
  base::log(base::kLogInfo, "%s logout, all stream channels leave", kManagerTag);
  // Collected first: each leave takes itself out of the joined map.
  std::vector<PyxStreamChannel*> joined;
  for (const auto& entry : joinedStreamChannels_) {
    if (streamChannels_.count(entry.second) != 0) joined.push_back(entry.second);
  }
  for (PyxStreamChannel* channel : joined) {
    uint64_t ignored = 0;
    channel->leave(&ignored);
  }
  joinedStreamChannels_.clear();
}

bool PyxChannelManager::isStreamChannelOverLimit(const std::string& name) {
  const int limit = limitOf("pyx.stream_channel.count_limit", kDefaultStreamChannelLimit);
  if (joinedStreamChannels_.count(name) != 0) return false;
  if (joinedStreamChannels_.size() < static_cast<size_t>(limit)) return false;
  base::log(base::kLogWarning, "%s stream channels size over limit %u", kManagerTag,
            static_cast<unsigned>(limit));
  return true;
}

// ---- IPyxModule ----

void PyxChannelManager::onSessionStart() {
  for (const auto& entry : messageChannels_) entry.second->rejoin();
}

void PyxChannelManager::onSessionStop(uint8_t&) {
  if (!host_.isLoggedIn()) {
    base::log(base::kLogWarning, "%s logout request ignored since we haven't login", kManagerTag);
  }
  leaveStreamChannels();
  leaveAll();
}

void PyxChannelManager::leaveAll() {
  if (messageChannels_.empty()) return;
  base::log(base::kLogInfo, "%s logout, all message channels leave", kManagerTag);
  // Taken out first: a leave's reports may call back into the manager.
  std::map<std::string, std::unique_ptr<PyxMessageChannel>> leaving;
  leaving.swap(messageChannels_);
  for (auto& entry : leaving) entry.second->leave();
}

bool PyxChannelManager::onPacket(::commons::unpacker& packet, uint16_t serviceId, uint16_t uri,
                                 int, const std::string& source) {
  if (serviceId != kPyxService) return false;
  switch (uri) {
    case kUriJoinChannelResponse:
      return unpackAndHandle<PyxJoinChannelResponsePacket>(
          packet, [&](const PyxJoinChannelResponsePacket& p) { onJoinResponse(p, source); });
    case kUriChannelKickedOut:
      return unpackAndHandle<PyxChannelKickedOutPacket>(
          packet, [&](const PyxChannelKickedOutPacket& p) { onKickedOut(p, source); });
    default:
      return false;
  }
}

void PyxChannelManager::onJoinResponse(const PyxJoinChannelResponsePacket& response,
                                       const std::string& source) {
  base::log(base::kLogInfo, "%s recv join channel %s response from server: %s, seq: %lu code %u",
            kManagerTag, base::maskString(response.channel).c_str(),
            base::maskString(source).c_str(), static_cast<unsigned long>(response.seq),
            static_cast<unsigned>(response.code));
  auto it = messageChannels_.find(response.channel);
  if (it == messageChannels_.end()) {
    base::log(base::kLogWarning,
              "%s invalid response for join message channel %s, which doesn't exist", kManagerTag,
              base::maskString(response.channel).c_str());
    return;
  }
  it->second->onJoinResponse(response.seq, response.code);
}

void PyxChannelManager::onKickedOut(const PyxChannelKickedOutPacket& kicked,
                                    const std::string& source) {
  base::log(base::kLogWarning, "%s channel %s kicked out from server %s, code: %d", kManagerTag,
            base::maskString(kicked.channel).c_str(), base::maskString(source).c_str(),
            static_cast<int>(kicked.code));
  auto it = messageChannels_.find(kicked.channel);
  if (it == messageChannels_.end()) {
    base::log(base::kLogWarning, "%s invalid kicked out message from server, ignore...",
              kManagerTag);
    return;
  }
  it->second->onKickedOut(kicked.code);
}

}  // namespace zorva::pyx
