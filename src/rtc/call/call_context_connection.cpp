// What a channel connection reaches its call through: the join command, the
// token renewal, the sends of the connection's owner, its subscription and
// identity settings, and the signals the connection answers (forward time,
// CPU sample, asked for by the call statistics' pickup requests) or listens
// to (first audio frame, bandwidth limits, downlink information, custom
// reports, counters).
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/call_manager_media.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/stats/call_stats_host.h"

namespace zorva::rtc {

namespace {

constexpr const char* kConnOpsTag = "[CALLCTX]";

}  // namespace

int CallContext::joinChannel(const JoinChannelRequest& request) {
  protocol::CmdJoinChannel command;
  command.joinStartTick = request.joinStartTime;
  command.token = request.key;
  command.channelName = request.channelName;
  command.info = request.info;
  command.userAccount = request.userAccount;
  command.uid = request.uid;
  command.useStringUid = request.stringUidMode;
  // A numeric account carries its uid from the start, so the edge lookup
  // and the login use the uid the application chose.
  if (!command.useStringUid && command.uid == 0) command.uid = parseDecimalUid(request.userAccount);
  const int result = joinChannel(command);
  if (result != 0) {
    base::log(base::kLogError, "%s%s: join command refused (%d)", logTag_.c_str(), kConnOpsTag,
              result);
  }
  return result;
}

void CallContext::renewToken(const std::string& token) {
  if (token.empty() || callState_ != CallState::IN_CALL) return;
  token_ = token;
  signals_.renewTokenRequested(token);
  if (auto* manager = dynamic_cast<CallManager*>(callManager_.get())) manager->renewToken(token);
}

void CallContext::emitCustomReport(const CustomReportRecord& record) {
  signals_.customReportMessage(record);
}

void CallContext::sendAudioFrame(const std::shared_ptr<SAudioFrame>& frame) {
  auto* manager = dynamic_cast<CallManager*>(callManager_.get());
  if (manager == nullptr || !frame) return;
  if (CallManagerMedia* media = manager->media()) media->audioPath().onSendAudioFrame(frame);
}

void CallContext::sendPeerMessage(const PeerMessageRecord& message) {
  // The sender is the call's own user; the type travels in 16 bits.
  if (auto* manager = dynamic_cast<CallManager*>(callManager_.get())) {
    VosPeerMessageRequest request;
    request.peerUid = message.uid;
    request.type = static_cast<uint16_t>(message.type);
    request.payload = message.payload;
    manager->sendPeerMessage(request);
  }
}

void CallContext::sendControlBroadcastPacket(const std::string& payload) {
  if (auto* manager = dynamic_cast<CallManager*>(callManager_.get())) {
    manager->sendControlBroadcastPacket(payload);
  }
}

int CallContext::sendStreamMessage(uint16_t streamId, int32_t seq, std::string& payload) {
  auto* manager = dynamic_cast<CallManager*>(callManager_.get());
  if (manager == nullptr || callState_ != CallState::IN_CALL) return -7;
  return manager->sendStreamMessage(streamId, seq, payload);
}

void CallContext::emitCounters(uint32_t uid,
                               const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  counters_(uid, pairs);
}

int CallContext::queryForwardTime(uint32_t& averageMs, uint32_t& worstMs) {
  int result = -1;
  averageMs = 0;
  worstMs = 0;
  forwardTimeQuery_(averageMs, worstMs, result);
  return result;
}

CallCpuSample CallContext::sampleCpu() {
  CallCpuSample sample;
  cpuSampleQuery_(sample);
  return sample;
}

void CallContext::setSubscribeAllAudio(bool subscribe) {
  if (subscriptionManager_) subscriptionManager_->setSubscribeAllAudio(subscribe);
}

void CallContext::setSubscribeAllVideo(bool subscribe) {
  if (subscriptionManager_) subscriptionManager_->setSubscribeAllVideo(subscribe);
}

bool CallContext::subscribeAudio(const std::string& userId, bool subscribe) {
  return subscriptionManager_ != nullptr &&
         subscriptionManager_->subscribeAudio(userId, subscribe, 0);
}

void CallContext::setSubscribeAudioBlocklist(const std::vector<std::string>& userIds) {
  if (subscriptionManager_) subscriptionManager_->setAudioBlocklist(userIds);
}

void CallContext::setSubscribeAudioAllowlist(const std::vector<std::string>& userIds) {
  if (subscriptionManager_) subscriptionManager_->setAudioAllowlist(userIds);
}

void CallContext::setPyxFlag(bool flag) {
  if (callManager_) callManager_->setPyxFlag(flag);
}

void CallContext::answerPickupRequests(ICallManager* manager) {
  auto* host = dynamic_cast<CallStatsHost*>(manager);
  if (host == nullptr) return;
  // The manager's signals go with it; this context outlives every manager.
  host->statsSignals().inputPickup.connect(this, [this](PickupSample& sample) {
    uint32_t averageMs = 0;
    uint32_t worstMs = 0;
    if (queryForwardTime(averageMs, worstMs) != 0) return;
    sample.words[2] = averageMs;
    sample.words[3] = worstMs;
  });
  host->statsSignals().outputPickup.connect(this, [this](PickupSample& sample) {
    const CallCpuSample cpu = sampleCpu();
    sample.words[0] = cpu.systemUsage;
    sample.words[1] = cpu.processUsage;
  });
  // The local user follows the interval the call statistics follow.
  host->statsSignals().statisticsIntervalChanged.connect(this, [this] { signals_.statIntervalChanged(); });
}

void CallContext::bridgeConnectionSignals() {
  signals_.onDownlinkInfo.connect(this, [this](const DownlinkInfoSummary& info) {
    // The observers' record points into the summary: valid during the
    // emission only, which is all the connection needs (it copies).
    std::vector<PeerDownlinkInfo> peers(info.entries.size());
    for (size_t i = 0; i < peers.size(); ++i) {
      const DownlinkUserEntry& entry = info.entries[i];
      peers[i].userId = entry.account.c_str();
      peers[i].a = static_cast<int>(entry.adjustable);
      peers[i].b = static_cast<int>(entry.steps);
      peers[i].c = entry.expectedBitrateBps;
    }
    DownlinkNetworkInfo record;
    record.a = static_cast<int>(info.queuingMs);
    record.b = static_cast<int>(info.bandwidthBps);
    record.c = static_cast<int>(info.levelCount);
    record.peers = peers.empty() ? nullptr : peers.data();
    record.peerCount = static_cast<int>(peers.size());
    downlinkInfo_(record);
  });
}

}  // namespace zorva::rtc
