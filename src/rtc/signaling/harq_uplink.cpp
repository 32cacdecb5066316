#include "rtc/signaling/harq_uplink.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "rtc/call/call_audio_path.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr int kHarqTraceLevel = 0x0400;
constexpr uint32_t kHarqPacketBase = 51;
constexpr uint32_t kHarqFrameOverhead = 13;

int64_t harqWallNow() { return xpal_time_ms(); }

// Time from `since` to `now` on the wall clock; a step backwards is no time.
int64_t harqElapsed(int64_t now, int64_t since) { return now > since ? now - since : 0; }

}  // namespace

// ---- RexferPacer

RexferPacer::RexferPacer(RexferPacerSink& sink, int32_t rateKbps) : sink_(sink), rate_(rateKbps) {
  const int64_t now = harqWallNow();
  lastRefill_ = now;
  lastCharge_ = now;
  tokens_ = static_cast<int32_t>(5 * static_cast<int64_t>(rate_) / 8);
}

bool RexferPacer::enqueue(int type, uint32_t key, int64_t time, uint32_t bytes, uint16_t extra) {
  if (!enabled_) return true;
  if (time < 0) time = harqWallNow();
  Queue* queue = nullptr;
  switch (type) {
    case 0: queue = &queues_[0]; break;
    case 2: queue = &queues_[1]; break;
    case 3: queue = &queues_[2]; break;
    default: return true;
  }
  if (!queue->keys.insert(key).second) return true;
  Item item;
  item.key = key;
  item.time = time;
  item.bytes = bytes;
  item.extra = static_cast<uint16_t>(time);
  queue->items.push_back(item);

  if ((key & 0xFF) == 0) {
    const auto id = static_cast<uint16_t>(key >> 16);
    auto [it, inserted] = firstFragments_.try_emplace(id, item);
    if (inserted) it->second.extra = extra;
    it->second.stamp = static_cast<uint16_t>(xpal_tick_now());
  }
  return false;
}

uint32_t RexferPacer::oldestAge() const {
  bool any = false;
  int64_t oldest = 0;
  for (const Queue& q : queues_) {
    if (q.items.empty()) continue;
    if (!any || q.items.front().time < oldest) oldest = q.items.front().time;
    any = true;
  }
  if (!any) return 0;
  return static_cast<uint32_t>(harqElapsed(harqWallNow(), oldest));
}

size_t RexferPacer::queued() const {
  size_t n = 0;
  for (const Queue& q : queues_) n += q.items.size();
  return n;
}

void RexferPacer::refill(int64_t now) {
  const int64_t elapsed = harqElapsed(now, lastRefill_);
  lastRefill_ = now;
  // Credit left over is dropped; a debt is carried.
  const int64_t credit = elapsed * rate_ / 8 + std::min<int32_t>(tokens_, 0);
  tokens_ = static_cast<int32_t>(std::clamp<int64_t>(credit, INT32_MIN, INT32_MAX));
}

RexferPacer::Queue* RexferPacer::pick(int count) {
  for (int i = 0; i < count; ++i) {
    if (!queues_[i].items.empty()) return &queues_[i];
  }
  return nullptr;
}

int32_t RexferPacer::process() {
  if (!enabled_) return -1;
  const int64_t now = harqWallNow();
  refill(now);
  int64_t released = 0;
  for (;;) {
    Queue* queue = nullptr;
    if (tokens_ > 0) {
      queue = pick(3);
    } else if (harqElapsed(now, lastCharge_) >= kDebtWaitMs) {
      queue = pick(2);
    }
    if (queue == nullptr) break;
    const Item item = queue->items.front();
    lastCharge_ = now;
    const int64_t floor = -(kMaxDebtMs * rate_ / 8);
    tokens_ = static_cast<int32_t>(std::max<int64_t>(static_cast<int64_t>(tokens_) - item.bytes, floor));
    queue->items.pop_front();
    queue->keys.erase(item.key);
    sink_.onPacerSend(item.key, static_cast<uint64_t>(item.time), true);
    released += item.bytes;
  }
  return static_cast<int32_t>(std::min<int64_t>(released, INT32_MAX));
}

void RexferPacer::expireFirstFragments() {
  const int64_t now = harqWallNow();
  for (auto it = firstFragments_.begin(); it != firstFragments_.end();) {
    if (harqElapsed(now, it->second.time) >= kFirstFragmentLifeMs) {
      it = firstFragments_.erase(it);
    } else {
      ++it;
    }
  }
}

uint32_t RexferPacer::recentFirstFragmentMax() const {
  const auto now = static_cast<uint16_t>(xpal_tick_now());
  uint32_t best = 0;
  for (const auto& [id, item] : firstFragments_) {
    const auto age = static_cast<uint16_t>(now - item.stamp);
    if (age < 1000) best = std::max<uint32_t>(best, item.value);
  }
  return best;
}

// ---- RexferController

RexferController::RexferController(bool enabled, int32_t rateBps, RexferPacerSink& sink,
                                   HarqCallPort& call)
    : enabled_(enabled), call_(call), rateAvg_(rateBps), created_(xpal_tick_now()) {
  factor_ = call_.rexferFactor();
  if (enabled_) {
    pacer_ = std::make_unique<RexferPacer>(
        sink, static_cast<int32_t>(static_cast<double>(rateAvg_) * factor_ / 1000));
  }
}

RexferController::~RexferController() = default;

bool RexferController::pend(int type, uint32_t key, uint32_t bytes, uint16_t extra) {
  if (!pacer_ || !pacer_->enabled()) return false;
  uint32_t window = 40;
  if (factor_ > 1.0f) window = static_cast<uint32_t>(factor_ * 40);
  const uint64_t budget = static_cast<uint64_t>(window) * static_cast<uint32_t>(rateAvg_) / 8;
  if (static_cast<uint64_t>(pending_) + bytes >= budget) {
    base::log(kHarqTraceLevel, "RexferController: fail to pend seq %u because pending too much.",
              key);
    return false;
  }
  if (pacer_->enqueue(type, key, -1, bytes, extra)) return false;
  pending_ += static_cast<int32_t>(bytes);
  return true;
}

void RexferController::updateFactor(int32_t sendRateBps) {
  factor_ = call_.rexferFactor();
  rateAvg_ = static_cast<int32_t>(rateAvg_ * 0.85 + sendRateBps * 0.15);
  if (!pacer_) return;
  const auto perMs = static_cast<int32_t>(static_cast<double>(rateAvg_) * factor_ / 1000);
  pacer_->setRate(static_cast<int32_t>(static_cast<float>(perMs) * pacer_->scale()));
}

int32_t RexferController::processPacer() {
  if (!pacer_) return -1;
  const int32_t released = pacer_->process();
  if (released > 0) pending_ = std::max(0, pending_ - released);
  return released;
}

bool RexferController::measure(uint64_t total) {
  if (pacer_) pacer_->expireFirstFragments();
  const uint64_t now = xpal_tick_now();
  if (rateWindowStart_ == 0 || maxWindowStart_ == 0) {
    rateWindowStart_ = now;
    maxWindowStart_ = now;
    return false;
  }
  if (now - maxWindowStart_ >= kMaxWindowMs) {
    UpdatePacketRexferTimeMax1s();
    maxWindowStart_ = now;
  }
  if (now - rateWindowStart_ >= kRateWindowMs) {
    const uint64_t elapsed = now - rateWindowStart_;
    rateWindowStart_ = now;
    const uint64_t sent = total >= lastTotal_ ? total - lastTotal_ : 0;
    rexferRate_ = static_cast<int32_t>(sent * 8000 / elapsed);
    lastTotal_ = total;
    return true;
  }
  return false;
}

void RexferController::UpdatePacketRexferTimeMax1s() {
  const uint32_t value = pacer_ ? pacer_->recentFirstFragmentMax() : 0;
  base::log(base::kLogDebug, "[HARQ-UL] %s: Rexfer time Max (every 1s) is %u.",
            "UpdatePacketRexferTimeMax1s", value);
  call_.reportRexferTimeMax(value);
}

// ---- HarqUplinkImpl

HarqUplinkImpl::HarqUplinkImpl(VosResendSender& clientSink, HarqCallPort& call, bool enabled)
    : clientSink_(clientSink),
      call_(call),
      controller_(std::make_unique<RexferController>(
          enabled, RexferController::kInitialRate, static_cast<RexferPacerSink&>(*this), call)) {}

HarqUplinkImpl::~HarqUplinkImpl() = default;

void HarqUplinkImpl::onRexferRequest(const protocol::VosAudioRexferReq& request) {
  onRexferSeqs(request.seqs);
}

void HarqUplinkImpl::onRexferSeqs(std::set<uint16_t> seqs) {
  for (auto it = seqs.begin(); it != seqs.end();) {
    it = pendingSeqs_.count(*it) != 0 ? seqs.erase(it) : std::next(it);
  }
  if (seqs.empty()) return;
  PacketAssembler* history = call_.harqSentAudio();
  if (history == nullptr) return;
  std::vector<SAudioPacket> found;
  if (!history->assembleResend(seqs, found)) return;

  const bool paced = controller_->enabled() && controller_->pacer() != nullptr &&
                     controller_->pacer()->enabled();
  for (SAudioPacket& cached : found) {
    protocol::VosAudio3RexferPacket packet;
    packet.cid = call_.harqCid();
    packet.uid = call_.harqLocalUid();
    packet.codec = cached.codec;
    packet.sendTick = static_cast<uint16_t>(xpal_tick_now());
    uint32_t size = kHarqPacketBase;
    std::vector<SAudioFrame*> lent;
    for (const SharedSAudioFrame& f : cached.frames) {
      if (!f) continue;
      protocol::VosAudio3Frame e;
      e.seq = f->sequence;
      e.ts = static_cast<uint16_t>(f->timestamp);
      e.kind = f->kind;
      e.extra = f->extra;
      e.size = static_cast<uint16_t>(f->payload.size() + 7);
      size += static_cast<uint32_t>(f->payload.size()) + kHarqFrameOverhead;
      // Borrowed for the packet's life; given back below.
      e.payload.swap(f->payload);
      packet.flags |= f->flags;
      packet.frames.push_back(std::move(e));
      lent.push_back(f.get());
    }
    if (!packet.frames.empty()) {
      if (paced) {
        const uint32_t key = packet.frames.front().seq;
        if (controller_->pend(2, key, size, 0)) {
          for (const protocol::VosAudio3Frame& e : packet.frames) pendingSeqs_.insert(e.seq);
          pendingPackets_[key] = Pending{packet, size};
        }
      } else {
        clientSink_.send(packet, size);
      }
    }
    for (size_t i = 0; i < lent.size(); ++i) lent[i]->payload.swap(packet.frames[i].payload);
  }
}

bool HarqUplinkImpl::onPacerSend(uint32_t key, uint64_t, bool send) {
  auto it = pendingPackets_.find(key);
  if (it == pendingPackets_.end()) return false;
  if (send) clientSink_.send(it->second.packet, it->second.size);
  for (const protocol::VosAudio3Frame& e : it->second.packet.frames) pendingSeqs_.erase(e.seq);
  pendingPackets_.erase(it);
  return true;
}

int32_t HarqUplinkImpl::onTimer() {
  const int32_t released = controller_->processPacer();
  if (controller_->measure(clientSink_.resentBytes())) {
    base::log(kHarqTraceLevel, "[ch%d] RexferController audio rexf_kbps = %d.",
              clientSink_.channelIndex(), controller_->rexferRate() / 1000);
  }
  return released;
}

void HarqUplinkImpl::updateRate(int32_t sendRateBps, uint8_t) {
  controller_->updateFactor(sendRateBps);
}

}  // namespace zorva::rtc
