#include "rtc/call/audio_packet_assembler.h"

#include <algorithm>

#include "base/log/log.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr size_t kSeqSpace = 65536;

// A repair packet of an error-correction group: the frame carries the group
// header (byte 2 the source count, byte 4 this packet's index), and its
// index is past the sources.
bool apaIsRepairFrame(const SAudioFrame& frame) {
  if ((frame.flags & SAudioFrame::kFlagOwnParams) == 0 || frame.payload.size() < 5) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.payload.data());
  return bytes[4] >= bytes[2];
}

}  // namespace

AudioPacketAssembler::AudioPacketAssembler(size_t capacity)
    : capacity_(std::clamp<size_t>(capacity, 1, kSeqSpace - 1)),
      slots_(capacity_),
      index_(kSeqSpace, 0),
      pending_(kSeqSpace, 0) {}

AudioPacketAssembler::~AudioPacketAssembler() = default;

SAudioFrame* AudioPacketAssembler::cached(uint16_t seq) const {
  const uint16_t slot = index_[seq];
  return slot == 0 ? nullptr : slots_[slot - 1].frame.get();
}

void AudioPacketAssembler::evictOldest() {
  Slot& oldest = slots_[cacheHead_];
  index_[oldest.seq] = 0;
  oldest.frame.reset();
  cacheHead_ = (cacheHead_ + 1) % capacity_;
  --cacheCount_;
}

void AudioPacketAssembler::enqueue(uint16_t seq) {
  if (pendingSet_.test(seq)) return;
  pendingSet_.set(seq);
  pending_[(pendingHead_ + pendingCount_) % kSeqSpace] = seq;
  ++pendingCount_;
}

void AudioPacketAssembler::popPending() {
  pendingSet_.reset(pending_[pendingHead_]);
  pendingHead_ = (pendingHead_ + 1) % kSeqSpace;
  --pendingCount_;
}

void AudioPacketAssembler::clearPending() {
  while (pendingCount_ > 0) popPending();
  pendingHead_ = 0;
}

void AudioPacketAssembler::addFrame(const SharedSAudioFrame& frame) {
  if (!frame) return;
  const size_t length = frame->payload.size();
  if (kFrameOverhead + kPacketOverhead + static_cast<int64_t>(length) > kMaxPacketSize) {
    base::log(base::kLogWarning, "PacketAssembler: large frame size %zu is discarded", length);
    return;
  }
  if (static_cast<int32_t>(frame->codec) != currentCodec_ || frame->frameTag != currentFrameTag_) {
    reset();
    currentFrameTag_ = frame->frameTag;
    currentCodec_ = static_cast<int32_t>(frame->codec);
  }
  const uint16_t seq = frame->sequence;
  enqueue(seq);
  if (const uint16_t slot = index_[seq]; slot != 0) {
    // A re-sent sequence keeps its place (and so its age) in the cache.
    slots_[slot - 1].frame = frame;
  } else {
    if (cacheCount_ >= capacity_) evictOldest();
    const size_t at = (cacheHead_ + cacheCount_) % capacity_;
    slots_[at].seq = seq;
    slots_[at].frame = frame;
    index_[seq] = static_cast<uint16_t>(at + 1);
    ++cacheCount_;
  }
  if (frame->hasAudio == 0) flushPending_ = true;
}

bool AudioPacketAssembler::assemble(SAudioPacket& out, bool forResend) {
  if ((pendingCount_ < framesPerPacket_ && !flushPending_) || currentCodec_ == -1) return false;
  out.frames.clear();
  out.hasAudio = 0;
  out.codec = static_cast<uint16_t>(currentCodec_);
  int64_t budget = kMaxPacketSize - kPacketOverhead;
  uint8_t packed = 0;
  size_t skipped = 0;
  const uint64_t now = xpal_tick_now();
  for (size_t i = 0; i < pendingCount_ && (packed < framesPerPacket_ || flushPending_); ++i) {
    SAudioFrame* frame = cached(pending_[(pendingHead_ + i) % kSeqSpace]);
    if (frame == nullptr || (frame->hasAudio == 0 && frame->sendTick != 0)) {
      ++skipped;
      continue;
    }
    const int64_t need = static_cast<int64_t>(frame->payload.size()) + kFrameOverhead;
    if (budget < need) break;
    if (forResend && !resendRepairFrames_ && apaIsRepairFrame(*frame)) {
      ++skipped;
      continue;
    }
    if (frame->hasAudio != 0) out.hasAudio = frame->hasAudio;
    if (frame->sendTick == 0) frame->sendTick = now;
    ++packed;
    budget -= need;
    out.frames.push_back(slots_[index_[frame->sequence] - 1].frame);
  }
  if (flushPending_) {
    clearPending();
    flushPending_ = false;
  } else {
    // Releases fewer than were packed, so the last R frames ride again.
    const size_t release = std::min<size_t>(
        skipped + packed,
        static_cast<size_t>(framesPerPacket_ - redundantFrames_) + skipped);
    for (size_t i = 0; i < release && pendingCount_ > 0; ++i) popPending();
  }
  out.frameTag = currentFrameTag_;
  out.packedSize = static_cast<uint16_t>(kMaxPacketSize - budget);
  if (out.frames.empty()) return false;
  producedBytes_ += out.packedSize;
  return true;
}

bool AudioPacketAssembler::assembleResend(const std::set<uint16_t>& seqs,
                                          std::vector<SAudioPacket>& out) {
  out.clear();
  if (seqs.empty()) return false;
  if (resendViaQueue_) {
    const uint16_t last = *seqs.rbegin();
    const SAudioFrame* lastFrame = cached(last);
    const SAudioFrame* next = cached(static_cast<uint16_t>(last + 1));
    if (lastFrame == nullptr || next == nullptr) return false;
    if (next->hasAudio == 0 &&
        static_cast<uint32_t>(next->timestamp - lastFrame->timestamp) > kResendTimestampGap) {
      return false;
    }
    for (uint16_t seq : seqs) enqueue(seq);
    for (;;) {
      SAudioPacket packet;
      if (!assemble(packet, true)) break;
      resentBytes_ += packet.packedSize;
      out.push_back(std::move(packet));
    }
    return !out.empty();
  }
  int64_t budget = kMaxPacketSize - kPacketOverhead;
  std::vector<SharedSAudioFrame> collected;
  uint8_t audioByte = 0;
  const uint64_t now = xpal_tick_now();
  for (uint16_t seq : seqs) {
    const uint16_t slot = index_[seq];
    if (slot == 0) continue;
    const SharedSAudioFrame& frame = slots_[slot - 1].frame;
    if (frame->hasAudio == 0) continue;
    const int64_t need = static_cast<int64_t>(frame->payload.size()) + kFrameOverhead;
    if (budget < need) {
      emitDirect(collected, budget, audioByte, out);
      budget = kMaxPacketSize - kPacketOverhead;
      audioByte = 0;
    }
    audioByte = frame->hasAudio;
    if (frame->sendTick == 0) frame->sendTick = now;
    budget -= need;
    collected.push_back(frame);
  }
  if (!collected.empty()) emitDirect(collected, budget, audioByte, out);
  return !out.empty();
}

void AudioPacketAssembler::emitDirect(std::vector<SharedSAudioFrame>& collected, int64_t budget,
                                      uint8_t audioByte, std::vector<SAudioPacket>& out) {
  SAudioPacket packet;
  packet.hasAudio = audioByte;
  packet.codec = static_cast<uint16_t>(currentCodec_);
  packet.frameTag = currentFrameTag_;
  packet.packedSize = static_cast<uint16_t>(kMaxPacketSize - budget);
  packet.frames = std::move(collected);
  collected.clear();
  resentBytes_ += packet.packedSize;
  producedBytes_ += packet.packedSize;
  out.push_back(std::move(packet));
}

void AudioPacketAssembler::reset() {
  while (cacheCount_ > 0) evictOldest();
  cacheHead_ = 0;
  currentCodec_ = -1;
  flushPending_ = false;
  clearPending();
}

bool AudioPacketAssembler::setFrameParams(uint8_t framesPerPacket, uint8_t redundantFrames) {
  if (framesPerPacket <= redundantFrames) return false;
  framesPerPacket_ = framesPerPacket;
  redundantFrames_ = redundantFrames;
  return true;
}

bool AudioPacketAssembler::getFrameParams(uint8_t& framesPerPacket,
                                          uint8_t& redundantFrames) const {
  framesPerPacket = framesPerPacket_;
  redundantFrames = redundantFrames_;
  return true;
}

void AudioPacketAssembler::expireFrames(uint64_t nowMs) {
  while (cacheCount_ > 0) {
    const SAudioFrame* oldest = slots_[cacheHead_].frame.get();
    if (nowMs < oldest->sendTick + kExpireAfterMs) break;
    evictOldest();
  }
}

std::unique_ptr<PacketAssembler> makeAudioPacketAssembler(size_t capacity) {
  return std::make_unique<AudioPacketAssembler>(capacity);
}

}  // namespace zorva::rtc
