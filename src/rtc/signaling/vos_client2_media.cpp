#include "rtc/signaling/vos_client2_media.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log/log.h"
#include "base/packer.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/session.h"
#include "nyt/stream/stream_base.h"
#include "rtc/signaling/rexfer_stats.h"
#include "rtc/signaling/vos_media_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

std::string vcmPacked(const ::commons::packet& packet) {
  ::commons::packer pk;
  packet.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

int32_t vcmClampBps(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// ---- the call side's defaults -------------------------------------------------------------

namespace {

constexpr const char* kVcmAudioEnabledKey = "che.audio.enabled";
constexpr const char* kVcmAudioPausedKey = "che.audio.paused";
constexpr const char* kVcmBitrateProfileKey = "rtc.audio.bitrate_profile";
constexpr const char* kVcmUplinkRetriesKey = "che.audio.uplink_max_retry_times";
constexpr const char* kVcmDownlinkRetriesKey = "che.audio.downlink_max_retry_times";
constexpr const char* kVcmBlockFecAdaptKey = "rtc.enable_audio_blockfec_nyt_adapt";
constexpr const char* const kVcmAudioParameterKeys[] = {
    kVcmAudioEnabledKey,    kVcmAudioPausedKey,     kVosAudioEndpointFormKey, kVcmBitrateProfileKey,
    kVcmUplinkRetriesKey,   kVcmDownlinkRetriesKey, kVcmBlockFecAdaptKey,
};

}  // namespace

bool VosClient2MediaCall::audioUplinkOpen() {
  return readParamBool(kVcmAudioEnabledKey, true) && !readParamBool(kVcmAudioPausedKey, false);
}

AudioTransportSettings VosClient2MediaCall::audioSettings() {
  AudioTransportSettings s;
  s.endpointForm = readParamBool(kVosAudioEndpointFormKey, false);
  s.bitrateProfileInMeta = readParamBool(kVcmBitrateProfileKey, false);
  s.uplinkMaxRetryTimes = readParamInt(kVcmUplinkRetriesKey, -1);
  s.downlinkMaxRetryTimes = readParamInt(kVcmDownlinkRetriesKey, -1);
  s.blockFecAdapt = readParamBool(kVcmBlockFecAdaptKey, false);
  return s;
}

std::span<const char* const> VosClient2MediaCall::audioParameterKeys() { return kVcmAudioParameterKeys; }

// ---- media ----------------------------------------------------------------------------------

VosClient2MediaLink::VosClient2MediaLink(VosClient2& client, VosClient2MediaCall& call,
                                         std::function<void()> receiveNotify)
    : client_(client),
      call_(call),
      parser_(call.cid(), call.localUid(), call.channelName(), call.encryptionEnabled()) {
  transport_ = std::make_unique<VosMediaTransport>(*this, client.rexferStats(), std::move(receiveNotify), call,
                                                   this);
}

VosClient2MediaLink::~VosClient2MediaLink() {
  transport_->reset();
  transport_.reset();
}

void VosClient2MediaLink::reset() { transport_->reset(); }

void VosClient2MediaLink::setSession(VosNytSession* session) {
  session_ = session != nullptr ? session->native() : nullptr;
  if (session_ == nullptr) {
    transport_->reset();
    return;
  }
  transport_->attachSession(session_);
}

bool VosClient2MediaLink::onIncomingStream(VosNytStream& stream) {
  nyt::StreamBase* native = stream.native();
  if (native == nullptr || session_ == nullptr) return false;
  return transport_->acceptIncomingStream(stream.type(), native);
}

bool VosClient2MediaLink::onOutgoingStreamClosed(VosNytStream& stream, uint16_t) {
  return transport_->onStreamClosed(stream.native());
}

bool VosClient2MediaLink::onIncomingStreamClosed(VosNytStream& stream, uint16_t error) {
  if (stream.native() == nullptr) return false;
  transport_->onIncomingStreamClosed(stream.native(), error);
  return true;
}

void VosClient2MediaLink::dropPeer(uint32_t uid) { transport_->removePeer(uid); }

int VosClient2MediaLink::sendAudioPacket(SAudioPacket& packet) { return transport_->sendAudioPacket(packet); }

int VosClient2MediaLink::sendStreamMessage(DataStreamPacket& packet) {
  return transport_->sendStreamMessage(packet);
}

int VosClient2MediaLink::sendDataStreamState(VosDataStreamState& state) {
  return transport_->sendDataStreamState(state);
}

int VosClient2MediaLink::sendBroadcastPacket(const VosBroadcastRequest& request) {
  VosBroadcastRecord record;
  record.seq = request.seq;
  record.secondNumber = static_cast<uint16_t>(request.time);
  record.payload = request.payload;
  record.forced = request.forced;
  record.exempt = request.audienceOverride;
  return transport_->sendBroadcastPacket(record);
}

int VosClient2MediaLink::sendUnicastPacket(const ::commons::packet& packet) {
  return transport_->sendUnicastPacket(vcmPacked(packet));
}

int VosClient2MediaLink::sendUnicastPayload(const std::string& payload) {
  return transport_->sendUnicastPacket(payload);
}

int VosClient2MediaLink::sendRelayPacket(const ::commons::packet& packet) {
  return transport_->sendRelayPacket(packet);
}

int VosClient2MediaLink::sendPublishPacket(const ::commons::packet& packet) {
  return transport_->sendPublishPacket(vcmPacked(packet));
}

int VosClient2MediaLink::sendPeerMessage(const VosPeerMessageRequest& request) {
  VosPeerMessageRecord record;
  record.peerUid = request.peerUid;
  record.type = request.type;
  record.payload = request.payload;
  return transport_->sendPeerMessage(record);
}

int VosClient2MediaLink::setAudioFrameParams(uint8_t count, uint8_t reduced) {
  return transport_->setAudioFrameParams(count, reduced);
}

int VosClient2MediaLink::getAudioFrameParams(uint8_t& count, uint8_t& reduced) {
  return transport_->getAudioFrameParams(count, reduced);
}

void VosClient2MediaLink::setBitrates(int64_t minBps, int64_t maxBps) {
  transport_->setBitrates(vcmClampBps(minBps), vcmClampBps(maxBps));
}

void VosClient2MediaLink::onServerNotification(uint32_t code, const std::map<uint32_t, std::string>& details) {
  protocol::VosServerNotification notification;
  notification.code = code;
  notification.details = details;
  client_.onServerNotification(notification);
}

void VosClient2MediaLink::setSendBitrateLimits(int32_t minBps, int32_t maxBps) {
  base::log(base::kLogDebug, "[ch%d] send bitrate range %d-%d", channelIndex(), minBps, maxBps);
}

void VosClient2MediaLink::setPaddingBitrateLimits(int32_t minBps, int32_t maxBps) {
  base::log(base::kLogDebug, "[ch%d] padding bitrate range %d-%d", channelIndex(), minBps, maxBps);
}

std::vector<TransportPath> VosClient2MediaLink::transportPaths() {
  std::vector<TransportPath> out;
  out.reserve(client_.paths().size());
  for (const std::shared_ptr<VosNytPath>& path : client_.paths()) {
    const nyt::PathStats* stats = path ? path->stats() : nullptr;
    if (stats == nullptr) continue;
    TransportPath& entry = out.emplace_back();
    entry.firstAddress = ip::addressToString(path->boundAddress());
    entry.secondAddress = ip::addressToString(path->localAddress());
    readPathFigures(*stats, entry.stats, true);
  }
  return out;
}

void VosClient2MediaLink::noteMediaReceive() {
  client_.setLastReceiveTick(xpal_tick_now());
  if (!client_.isLoggedIn()) client_.completeJoinOnTraffic();
}

nyt::MediaStreamMeta VosClient2MediaLink::buildLocalStreamMeta() {
  return nyt::MediaStreamMeta(VosClient2::kStreamMetaVersion, call_.cid(), call_.localUid(), call_.localAccount());
}

void VosClient2MediaLink::attachAudioObserver(uint64_t streamId) {
  if (session_ == nullptr || streamId == 0 || streamId > 0xFFFF) return;
  if (nyt::Stream* stream = session_->GetStream(static_cast<uint16_t>(streamId))) {
    stream->SetObserver(&client_.rexferStats().audioMeter());
  }
}

bool VosClient2MediaLink::parseVideoHeader(std::span<const uint8_t> frame, VideoHeaderFacts& out) {
  if (!parser_.parse(frame, &record_, client_.channelIndex(), client_.lastReceiveTick(), 2)) return false;
  out.uid = record_.uid;
  out.flags = static_cast<uint16_t>(record_.flags);
  out.value4 = record_.lowBits;
  return true;
}

// ---- data streams ---------------------------------------------------------------------------

VosClient2DataLink::VosClient2DataLink(IRemoteDataStreamObserver* observer, uint32_t localUid,
                                       std::string localUserAccount)
    : transport_(observer, localUid, std::move(localUserAccount)) {}

void VosClient2DataLink::setSession(VosNytSession* session) {
  transport_.setSession(session != nullptr ? session->native() : nullptr);
}

bool VosClient2DataLink::onIncomingStream(VosNytStream& stream) {
  nyt::StreamBase* native = stream.native();
  if (native == nullptr) return false;
  const nyt::MetaBytes& bytes = native->GetMeta();
  nyt::MediaStreamMeta meta;
  if (!meta.Parse(bytes.data(), bytes.size())) return false;
  return transport_.acceptStream(native, meta);
}

bool VosClient2DataLink::onOutgoingStreamClosed(VosNytStream& stream, uint16_t error) {
  if (stream.native() == nullptr) return false;
  transport_.onOutgoingStreamClosed(stream.native(), error);
  // The other halves hear of the close too: the stream may be theirs.
  return false;
}

bool VosClient2DataLink::onIncomingStreamClosed(VosNytStream& stream, uint16_t error) {
  return transport_.onStreamClosed(stream.native(), error);
}

int VosClient2DataLink::publishStream(const DataStreamConfig& config, uint16_t orderedWaitMs,
                                      uint16_t retryTimes) {
  return transport_.publish(config, orderedWaitMs, retryTimes);
}

// ---- parts ----------------------------------------------------------------------------------

VosClient2::Parts makeVosClient2Parts(VosNytFactory* factory, VosClient2MediaCall& call,
                                      IRemoteDataStreamObserver* observer,
                                      std::function<void()> receiveNotify) {
  VosClient2::Parts parts;
  parts.factory = factory;
  VosClient2MediaCall* callPtr = &call;
  parts.makeMedia = [callPtr, notify = std::move(receiveNotify)](VosClient2& client) {
    return std::make_unique<VosClient2MediaLink>(client, *callPtr, notify);
  };
  parts.makeDataStreams = [callPtr, observer](VosClient2&) {
    return std::make_unique<VosClient2DataLink>(observer, callPtr->localUid(), callPtr->localAccount());
  };
  return parts;
}

}  // namespace zorva::rtc
