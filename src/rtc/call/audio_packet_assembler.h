// The uplink packet assembler of the classic edge path: encoded frames queue
// up by sequence and leave in packets of N frames, the last R of which stay
// queued so they travel again at the start of the next packet; the frames
// of the last `capacity` sequences are kept so a peer's resend request can
// be answered from them.
//
// Sizes follow the edge's accounting: 51 bytes per packet plus 13 per frame
// besides its payload, in a budget of 1200 bytes.
//
// Threading: one queue (the call's main queue); nothing is locked. Nothing
// allocates per frame once the cache is full: the cache is a ring of
// `capacity` slots with a direct sequence index, and the queue a ring over
// the 16-bit sequence space.
#ifndef ZP_RTC_CALL_AUDIO_PACKET_ASSEMBLER_H
#define ZP_RTC_CALL_AUDIO_PACKET_ASSEMBLER_H

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "rtc/call/call_audio_path.h"

namespace zorva::rtc {

class AudioPacketAssembler final : public PacketAssembler {
 public:
  static constexpr int32_t kMaxPacketSize = 1200;
  static constexpr int64_t kFrameOverhead = 13;
  static constexpr int64_t kPacketOverhead = 51;
  static constexpr uint64_t kExpireAfterMs = 3000;
  // A resend for the frame after the newest requested one is refused when
  // that frame carries no audio and lies further than this in media time.
  static constexpr uint32_t kResendTimestampGap = 6400;

  // Keeps the frames of the last `capacity` sequences (at least 1, at most
  // 65535).
  explicit AudioPacketAssembler(size_t capacity);
  ~AudioPacketAssembler() override;
  AudioPacketAssembler(const AudioPacketAssembler&) = delete;
  AudioPacketAssembler& operator=(const AudioPacketAssembler&) = delete;

  // Packs the queued frames into `out` (its frame list is replaced); false,
  // with `out` untouched, while fewer than N frames wait (unless a frame
  // without audio asked for a flush) or before the first frame since a
  // reset. With `forResend` and repair frames switched off, repair frames of
  // an error-correction group are released without being packed.
  bool assemble(SAudioPacket& out, bool forResend);
  // (N, R): stored only when N > R; true when stored.
  bool setFrameParams(uint8_t framesPerPacket, uint8_t redundantFrames);
  bool getFrameParams(uint8_t& framesPerPacket, uint8_t& redundantFrames) const;
  void setResendRepairFrames(bool on) { resendRepairFrames_ = on; }
  // Drops kept frames, oldest first, while now >= their send tick + 3000 ms;
  // a frame never packed (tick 0) goes at once.
  void expireFrames(uint64_t nowMs);
  // Running sum of the sizes of every resend packet made.
  uint64_t resentBytes() const { return resentBytes_; }
  // false selects the direct resend mode, which packs the requested frames
  // without touching the queue.
  void setResendViaQueue(bool on) { resendViaQueue_ = on; }
  size_t cachedFrameCount() const { return cacheCount_; }
  size_t pendingCount() const { return pendingCount_; }

  // ---- PacketAssembler
  void addFrame(const SharedSAudioFrame& frame) override;
  bool takePacket(SAudioPacket& out) override { return assemble(out, false); }
  bool setParams(uint8_t count, uint8_t reduced) override { return setFrameParams(count, reduced); }
  bool getParams(uint8_t& count, uint8_t& reduced) override {
    return getFrameParams(count, reduced);
  }
  // The byte after a frame's own parameters: non-zero keeps error-correction
  // repair frames in resend packets.
  void setFrameByte(uint8_t value) override { setResendRepairFrames(value != 0); }
  void purge(uint64_t nowMs) override { expireFrames(nowMs); }
  // Drops every kept and queued frame; parameters, tag and counters stay.
  void reset() override;
  // Sizes of every packet made, ordinary and resent.
  uint64_t producedBytes() const override { return producedBytes_; }
  // Packs the kept frames of `seqs` (never empty from the callers) into
  // `out`; false when none could be packed.
  bool assembleResend(const std::set<uint16_t>& seqs, std::vector<SAudioPacket>& out) override;

 private:
  struct Slot {
    uint16_t seq = 0;
    SharedSAudioFrame frame;
  };

  SAudioFrame* cached(uint16_t seq) const;
  void evictOldest();
  void enqueue(uint16_t seq);
  void popPending();
  void clearPending();
  void emitDirect(std::vector<SharedSAudioFrame>& collected, int64_t budget, uint8_t audioByte,
                  std::vector<SAudioPacket>& out);

  // Fixed after construction.
  const size_t capacity_;
  // The cache: a ring of `capacity_` slots, oldest at `cacheHead_`; the
  // index maps a sequence to its slot + 1 (0: not kept).
  std::vector<Slot> slots_;
  size_t cacheHead_ = 0;
  size_t cacheCount_ = 0;
  std::vector<uint16_t> index_;
  // The queue of sequences waiting to be packed, in arrival order, each at
  // most once.
  std::vector<uint16_t> pending_;
  size_t pendingHead_ = 0;
  size_t pendingCount_ = 0;
  std::bitset<65536> pendingSet_;

  int32_t currentCodec_ = -1;
  uint16_t currentFrameTag_ = 0;
  uint8_t framesPerPacket_ = 1;
  uint8_t redundantFrames_ = 0;
  bool resendViaQueue_ = true;
  bool flushPending_ = false;
  bool resendRepairFrames_ = true;
  uint64_t resentBytes_ = 0;
  uint64_t producedBytes_ = 0;
};

// The assembler a call's audio path makes for itself.
std::unique_ptr<PacketAssembler> makeAudioPacketAssembler(size_t capacity);

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_AUDIO_PACKET_ASSEMBLER_H
