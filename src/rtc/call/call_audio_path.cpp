#include "rtc/call/call_audio_path.h"

#include <algorithm>

#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

uint64_t capNowMs() { return xpal_tick_now(); }

template <typename Sink>
void capSortByPriority(std::vector<std::pair<Sink*, int>>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
}

// Offers `record` to each receiver in order; the first non-zero result ends
// the walk and is returned.
template <typename Sink, typename Record>
int capOfferUntilTaken(const std::vector<std::pair<Sink*, int>>& list, Record& record) {
  for (const auto& entry : list) {
    if (const int r = entry.first->onRecord(record); r != 0) return r;
  }
  return 0;
}

// Hands a payload to the observer, downlink when the record names a sender.
// 1 drops the record.
template <typename Record>
int capObserve(PacketObserver& observer, CallAudioHost& host, Record& record) {
  if (record.observerFlag == 0) return 0;
  const uint64_t start = capNowMs();
  const bool downlink = record.uid != 0;
  const bool ok = downlink ? observer.onReceiveAudioPacket(record.payload)
                           : observer.onSendAudioPacket(record.payload);
  // Only a call with packet encryption has timing counters to feed.
  if (PacketTimingCounters* timing = host.encryptionTiming()) {
    timing->recordTiming(downlink ? 1 : 0, ok, capNowMs() - start);
  }
  return ok ? 0 : 1;
}

}  // namespace

class CallAudioPath::PacketAdapter : public AudioPacketSink {
 public:
  PacketAdapter(PacketObserver& observer, CallAudioHost& host) : observer_(observer), host_(host) {}
  int onRecord(audio_packet_t& packet) override {
    const int r = capObserve(observer_, host_, packet);
    if (r == 0) packet.length = static_cast<uint16_t>(packet.payload.size());
    return r;
  }

 private:
  PacketObserver& observer_;
  CallAudioHost& host_;
};

class CallAudioPath::FrameAdapter : public AudioFrameSink {
 public:
  FrameAdapter(PacketObserver& observer, CallAudioHost& host) : observer_(observer), host_(host) {}
  int onRecord(SAudioFrame& frame) override { return capObserve(observer_, host_, frame); }

 private:
  PacketObserver& observer_;
  CallAudioHost& host_;
};

CallAudioPath::CallAudioPath(CallAudioHost& host) : host_(host) { uplink_.frames.reserve(8); }

CallAudioPath::~CallAudioPath() = default;

void CallAudioPath::setupAudioPath() {
  if (!host_.inCall()) {
    rebuildSinkLists();
    return;
  }
  size_t capacity = kPlainCapacity;
  if (host_.audioResendEnabled()) {
    if (!resendTable_) resendTable_ = std::make_unique<SeqPacketCache>();
    capacity = kResendCapacity;
  }
  assembler_ = host_.createAssembler(capacity);
  if (PacketObserver* observer = host_.packetObserver()) {
    if (!packetAdapter_) packetAdapter_ = std::make_unique<PacketAdapter>(*observer, host_);
    if (!frameAdapter_) frameAdapter_ = std::make_unique<FrameAdapter>(*observer, host_);
  }
  encrypted_ = host_.hasEncryption();
  encryptionFilter_ = encrypted_ ? host_.encryptionPacketFilter() : nullptr;
  encryptionFrameFilter_ = encrypted_ ? host_.encryptionFrameFilter() : nullptr;
  rebuildSinkLists();
}

void CallAudioPath::rebuildSinkLists() {
  audioPacketSinks_.clear();
  audioPacketGroupSinks_.clear();
  audioFrameSinks_.clear();
  broadcastSinks_.clear();
  sendFrameFilters_.clear();
  if (packetAdapter_) audioPacketSinks_.emplace_back(packetAdapter_.get(), 0);
  if (frameAdapter_) {
    sendFrameFilters_.emplace_back(frameAdapter_.get(), 0);
    audioFrameSinks_.emplace_back(frameAdapter_.get(), 0);
  }
  if (const PeerAudioSinks* peer = host_.peerSinks()) {
    if (peer->audioPacket) audioPacketSinks_.emplace_back(peer->audioPacket, 1);
    if (peer->uplinkPacket) audioPacketGroupSinks_.emplace_back(peer->uplinkPacket, 1);
    if (peer->subPacket) audioFrameSinks_.emplace_back(peer->subPacket, 1);
    if (peer->broadcast) broadcastSinks_.emplace_back(peer->broadcast, 1);
  }
  if (AudioPacketSink* first = host_.firstExtraSink()) audioPacketSinks_.emplace_back(first, 3);
  if (AudioFrameSink* second = host_.secondExtraSink()) audioFrameSinks_.emplace_back(second, 3);
  capSortByPriority(audioPacketSinks_);
  capSortByPriority(sendFrameFilters_);
  capSortByPriority(audioFrameSinks_);
}

// ---- uplink

void CallAudioPath::onSendAudioFrame(const SharedSAudioFrame& frame) {
  if (!frame || host_.isAudioUplinkDisabled() || !assembler_) return;
  if (!audioCacheTimer_) {
    audioCacheTimer_ = host_.createTimer(
        [this] {
          if (assembler_) assembler_->purge(capNowMs());
        },
        kAudioCacheIntervalMs);
  }
  for (const auto& [filter, priority] : sendFrameFilters_) {
    if (filter->onRecord(*frame) != 0) return;
  }
  // Once per frame, before the assembler: the frames it caches for resends
  // and sends again in the next packet are ciphertext already. A frame that
  // cannot be encrypted is never sent in the clear. An empty payload has
  // nothing to hide and no cipher takes it.
  if (encryptionFrameFilter_ != nullptr && !frame->payload.empty() &&
      encryptionFrameFilter_->onRecord(*frame) != 0) {
    return;
  }
  updateFrameParams(*frame);
  const uint64_t start = capNowMs();
  assembler_->addFrame(frame);
  uplink_.frames.clear();
  if (!assembler_->takePacket(uplink_)) return;
  const uint64_t total = assembler_->producedBytes();
  const uint64_t produced = total > lastAssembledBytes_ ? total - lastAssembledBytes_ : 0;
  lastAssembledBytes_ = total;
  host_.addUplinkBytes(produced, uplink_.flags);
  if (!uplink_.frames.empty() && uplink_.frames.front()) {
    uplink_.stats = uplink_.frames.front()->stats;
    uplink_.statsValue = uplink_.frames.front()->statsValue;
  }
  host_.onAudioPacketSent(uplink_);
  doSendAudioPacket(uplink_);
  host_.onAudioSendSpent(capNowMs() - start);
  // The frames are shared with the assembler's cache; drop our hold now.
  uplink_.frames.clear();
}

void CallAudioPath::updateFrameParams(SAudioFrame& frame) {
  if ((frame.flags & SAudioFrame::kFlagOwnParams) == 0) {
    frameParamsFromFrame_ = false;
    if (frame.paramWord != 0 && frame.paramWord != frameParams_ &&
        setAudioFrameParams(frame.paramWord)) {
      frameParams_ = frame.paramWord;
    }
    return;
  }
  frameParamsFromFrame_ = true;
  if (frame.paramWord != 0) {
    frameParams_ = frame.paramWord;
    frame.paramWord = 0;
  }
  assembler_->setFrameByte(frame.paramByte);
}

int CallAudioPath::doSendAudioPacket(SAudioPacket& packet) {
  if (host_.hasController()) host_.sendAudioPacket(packet);
  return 0;
}

void CallAudioPath::sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count,
                                       const uint16_t* seqs) {
  if (host_.hasController()) host_.sendAudioRexferReq(a, b, count, seqs);
}

bool CallAudioPath::setAudioFrameParams(uint16_t word) {
  const auto count = static_cast<uint8_t>(word & 0xFF);
  const auto reduced = static_cast<uint8_t>(word >> 8);
  if (host_.clientKindSwitch()) return host_.setControllerFrameParams(count, reduced);
  if (assembler_) return assembler_->setParams(count, reduced);
  return false;
}

bool CallAudioPath::getAudioRedundancy(uint8_t& count, uint8_t& reduced, uint8_t& percent,
                                       uint8_t& source) {
  if (frameParamsFromFrame_) {
    count = static_cast<uint8_t>(frameParams_ & 0xFF);
    reduced = static_cast<uint8_t>(frameParams_ >> 8);
  } else {
    bool ok = false;
    if (host_.clientKindSwitch() && host_.hasController()) {
      ok = host_.getControllerFrameParams(count, reduced);
    } else if (assembler_) {
      ok = assembler_->getParams(count, reduced);
    }
    if (!ok) {
      source = 0;
      percent = 100;
      return false;
    }
  }
  if (count > 1) {
    // A reduced count above the count would make the share negative; such
    // parameters are never taken, but a frame may still carry them.
    const int share = count > reduced ? (count - reduced) * 100 / count : 0;
    percent = static_cast<uint8_t>(share);
    source = frameParamsFromFrame_ ? 2 : 1;
    return true;
  }
  source = 0;
  percent = 100;
  return true;
}

int CallAudioPath::getPacketOverhead() const { return host_.clientKindSwitch() ? 20 : 64; }

AudioPacketSink* CallAudioPath::getAudioPacketFilter() {
  return packetAdapter_ ? packetAdapter_.get() : encryptionFilter_;
}

AudioFrameSink* CallAudioPath::getAudioFrameFilter() { return frameAdapter_.get(); }

void CallAudioPath::onAudioDeviceEnabled(bool enabled) {
  if (enabled) return;
  audioCacheTimer_.reset();
  if (assembler_) assembler_->reset();
}

// ---- downlink

int CallAudioPath::onRecvAudioPacket(audio_packet_t& packet) {
  const uint64_t start = capNowMs();
  const int result = doRecvAudioPacket(packet);
  host_.onAudioPacketReceived(result, capNowMs() - start);
  return result;
}

int CallAudioPath::doRecvAudioPacket(audio_packet_t& packet) {
  packet.length = static_cast<uint16_t>(packet.payload.size());
  if (encrypted_) packet.downlinkFlags |= 0x01;
  // Decrypted before any receiver: one that fails is dropped here.
  if (encryptionFilter_ != nullptr && encryptionFilter_->onRecord(packet) != 0) return 1;
  return capOfferUntilTaken(audioPacketSinks_, packet);
}

int CallAudioPath::onRecvAudioPacket(SAudioPacket& packet) {
  if (packet.frames.empty() || !packet.frames.front()) return 0;
  if (!host_.acceptSender(packet.frames.front()->uid)) return 0;
  const uint64_t start = capNowMs();
  doRecvAudioPacket(packet);
  host_.onAudioGroupReceived(capNowMs() - start);
  return 0;
}

int CallAudioPath::doRecvAudioPacket(SAudioPacket& packet) {
  for (const auto& entry : audioPacketGroupSinks_) entry.first->onRecord(packet);
  for (const SharedSAudioFrame& frame : packet.frames) {
    if (!frame) continue;
    if (encrypted_) frame->flags |= SAudioFrame::kFlagEncrypted;
    // Every frame of an encrypted call is decrypted, whatever its sender
    // marked: a sender without the key is not heard. A frame that fails
    // reaches no receiver, so it is never decoded.
    if (encryptionFrameFilter_ != nullptr && !frame->payload.empty() &&
        encryptionFrameFilter_->onRecord(*frame) != 0) {
      continue;
    }
    capOfferUntilTaken(audioFrameSinks_, *frame);
  }
  return 0;
}

}  // namespace zorva::rtc
