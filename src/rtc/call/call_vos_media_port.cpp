#include "rtc/call/call_vos_media_port.h"

#include <utility>

#include "commons/config/param_config.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_media.h"
#include "rtc/call/call_manager_receive.h"
#include "rtc/call/data_stream_handler.h"
#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/stats/call_statistics.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

CallVosMediaPort::CallVosMediaPort(CallContext& context, CallManager& manager)
    : context_(context), manager_(manager), gate_(context.parameterStore()) {}

CallVosMediaPort::~CallVosMediaPort() = default;

const char* CallVosMediaPort::mediaLogTag() { return context_.getLogTag(); }
float CallVosMediaPort::rexferFactor() {
  float factor = RexferController::kDefaultFactor;
  manager_.getRatioParameter(factor);
  return factor;
}
uint32_t CallVosMediaPort::mediaCid() { return context_.cid(); }
uint32_t CallVosMediaPort::mediaLocalUid() { return static_cast<uint32_t>(context_.getLocalUid()); }
int32_t CallVosMediaPort::mediaClientRole() { return context_.clientRole(); }

bool CallVosMediaPort::audienceBroadcastPermission() {
  CallManagerMedia* media = manager_.media();
  return media != nullptr && media->audienceBroadcastPermission();
}

VosAudioGate CallVosMediaPort::audioGate() {
  return gate_.gate(context_.isAudioUplinkDisabled());
}

bool CallVosMediaPort::peerKnown(uint32_t uid) {
  CallManagerMedia* media = manager_.media();
  return uid != 0 && media != nullptr && media->acceptSender(uid);
}

StreamSeqPacketCache* CallVosMediaPort::sentPacketTable() {
  DataStreamHandler* streams = manager_.ensureDataStreamHandler();
  return streams != nullptr ? dynamic_cast<StreamSeqPacketCache*>(streams->sentRecorder())
                            : nullptr;
}

std::unique_ptr<HarqUplink> CallVosMediaPort::createHarqUplink(VosResendSender& sender) {
  // Read once, when the client joins: the unit lives as long as the link.
  if (!commons::readParamBool("che.audio.enable_rexfer_control", context_.parameterStore())) {
    return nullptr;
  }
  return std::make_unique<HarqUplinkImpl>(sender, *this, true);
}

void CallVosMediaPort::reportRexferTimeMax(uint32_t ms) { manager_.reportRexferTimeMax(ms); }

PacketAssembler* CallVosMediaPort::packetAssembler() {
  CallManagerMedia* media = manager_.media();
  return media != nullptr ? media->audioPath().packetAssembler() : nullptr;
}

int CallVosMediaPort::onRecvAudioPacket(audio_packet_t& packet) {
  // A duplicate or stale packet of its sender goes no further.
  if (manager_.receiveSide().filterAudioPacket(packet) != 0) return 1;
  CallManagerMedia* media = manager_.media();
  return media != nullptr ? media->audioPath().onRecvAudioPacket(packet) : 0;
}

int CallVosMediaPort::onRecvAudioPacket(SAudioPacket& packet) {
  manager_.receiveSide().onAudioPacket(packet);
  if (packet.frames.empty()) return 0;
  CallManagerMedia* media = manager_.media();
  return media != nullptr ? media->audioPath().onRecvAudioPacket(packet) : 0;
}

void CallVosMediaPort::onRecvStreamMessage(DataStreamPacket& packet) {
  manager_.onRecvStreamMessage(packet);
}

void CallVosMediaPort::onRecvSequencedStreamMessage(DataStreamPacket& packet) {
  manager_.onRecvSequencedStreamMessage(packet);
}

void CallVosMediaPort::onRecvDataStreamState(const VosDataStreamState& state) {
  manager_.receiveSide().onDataStreamState(state);
}

void CallVosMediaPort::onRecvUnicastPacket(RelayPacketRecord& record) {
  if (CallManagerMedia* media = manager_.media()) {
    media->peerPackets().onRecvUnicastPacket(record, false);
  }
}

void CallVosMediaPort::onRecvBroadcastPacket(RelayPacketRecord& record) {
  if (CallManagerMedia* media = manager_.media()) media->peerPackets().onRecvBroadcastPacket(record);
}

void CallVosMediaPort::onRecvPeerMessage(uint32_t uid, uint8_t type, const std::string& bytes) {
  manager_.onRecvPeerMessage(uid, type, bytes);
}

CallStatistics* CallVosMediaPort::statistics() { return manager_.callStatistics(); }

void CallVosMediaPort::addRelaySendBytes(uint64_t bytes) {
  if (CallStatistics* stats = statistics()) {
    stats->traffic().peerPacketTxBytes += static_cast<uint32_t>(bytes);
  }
}

void CallVosMediaPort::addRelayReceiveBytes(uint64_t bytes) {
  if (CallStatistics* stats = statistics()) {
    stats->traffic().peerPacketRxBytes += static_cast<uint32_t>(bytes);
  }
}

void CallVosMediaPort::onAudioPacketSent(const SAudioPacket& packet) {
  if (CallStatistics* stats = statistics()) {
    stats->traffic().audioTxAllBytes += packet.packedSize;
    // Called right after the send: now is the packet's send stage, on the
    // clock the voice engine stamps its stages with.
    const auto sentUs = static_cast<int64_t>(xpal_tick_ns() / 1000);
    stats->addAudioUplinkTrace(
        CallStatistics::uplinkTraceOf(packet.stats.words, packet.statsValue, sentUs), packet.frameTag);
  }
}

void CallVosMediaPort::emitResendRate(int kbps) { context_.callSignals().resendRate(kbps); }

std::unique_ptr<CallTimer> CallVosMediaPort::createMediaTimer(std::function<void()> tick,
                                                              uint32_t intervalMs) {
  return context_.createTimer(std::move(tick), intervalMs);
}

}  // namespace zorva::rtc
