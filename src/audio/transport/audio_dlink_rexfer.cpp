/*
 * Filters one remote user's incoming audio by sequence number and picks the missing numbers to
 * request again. Packets and frames go through filterSeq, whose acceptSeq either marks a position
 * in the sliding window or moves the window forward. Frames with the RS-FEC flag first set hold
 * times in nackHold_, and a group that can be rebuilt marks its absent sources as received. The
 * timer walks the same window through collectNacks, which respects the holds and spaces repeats by
 * the smoothed round trip. A position has meaning only relative to windowBase_, so the base,
 * nextSeq_ and the deque must change together.
 */
#include "audio/transport/audio_dlink_rexfer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {

constexpr const char* kRexferResendKey = "rtc.audio_resend";
constexpr const char* kRexferMaxArqKey = "che.audio.dwlink.max_arq";
constexpr const char* kRexferArqToRsfecKey = "che.audio.dwlink.arq_to_rsfec";
constexpr const char* kRexferFilterWindowKey = "che.audio.neteq.filter_max_window";
// Differences are taken in 32 bits and masked to 0..65535, so distances survive the wrap: from
// 65534 to 2 is 4.
constexpr uint32_t kRexferSeqMask = 0xFFFF;
// A frame's flags: its payload starts with an RS-FEC header.
constexpr uint8_t kRexferRsfecFlag = 0x02;

// Milliseconds of audio per frame, which estimateGroupRecovery multiplies by the number of sources
// still to come.
uint16_t rexferFrameDuration(uint8_t codec) {
  switch (codec) {
    case 72: case 73: case 78: case 79:
      return 40;
    default:
      return 20;
  }
}

int64_t rexferNow() { return static_cast<int64_t>(xpal_tick_now()); }

}  // namespace

// The clamp keeps at least one entry, which acceptSeq needs for window_.front(), and at most half
// of the 16-bit sequence space.
AudioDLinkRexfer::AudioDLinkRexfer(AudioRexferContext& context, uint32_t uid, int windowSize)
    : context_(context),
      uid_(uid),
      windowSize_(std::clamp(windowSize, 1, 32768)),
      lastAcceptTimeMs_(rexferNow()),
      window_(static_cast<size_t>(windowSize_)),
      alive_(std::make_shared<bool>(true)) {
  // Sized once here because onNackTimer hands the raw buffer to collectNacks, which writes up to
  // this many entries.
  nacks_.resize(kMaxNacksPerRequest);
  // Without a running queue there is nothing to tick on: the unit then
  // filters but never asks.
  int queue = xpal_mpq_main();
  if (queue <= 0) queue = xpal_mpq_this();
  if (queue > 0) {
    nackTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onNackTimer(); },
                                                   kNackTimerMs, queue, true);
  }
}

// The flag is cleared first so that an onNackTimer still on the stack sees that the unit is gone.
// The timer is reset by hand because its callback captures this, and nacks_, declared after it,
// would otherwise be destroyed before it.
AudioDLinkRexfer::~AudioDLinkRexfer() {
  *alive_ = false;
  nackTimer_.reset();
}

const NackEntry* AudioDLinkRexfer::entryForTest(uint16_t seq) const {
  if (state_ == kEmpty) return nullptr;
  const uint32_t off = (seq - static_cast<uint32_t>(windowBase_)) & kRexferSeqMask;
  return off < window_.size() ? &window_[off] : nullptr;
}

size_t AudioDLinkRexfer::groupEstimateCountForTest(uint16_t group) {
  const std::vector<int64_t>* list = groupEstimates_.find(group);
  return list != nullptr ? list->size() : 0;
}

// The base is at or above nextSeq_ only when the window spans 65535 to 0. The code here branches
// only on kEmpty; the other states describe the position, and the masked arithmetic deals with the
// wrap itself.
void AudioDLinkRexfer::updateState() {
  if (windowBase_ >= nextSeq_) {
    state_ = kWindowWraps;
  } else if (nextSeq_ < kLateZone) {
    state_ = kLateZoneWraps;
  } else {
    state_ = kPlain;
  }
}

bool AudioDLinkRexfer::acceptSeq(int64_t /*timeMs*/, uint16_t seq) {
  // The first item defines the window: it sits at position 0, and nothing before it counts as
  // missing. This relies on the entries being fresh, as the constructor and resetWindow leave
  // them.
  if (state_ == kEmpty) {
    windowBase_ = seq;
    nextSeq_ = (seq + 1) & kRexferSeqMask;
    window_.front().received = true;
    updateState();
    return true;
  }
  // Distance back from the next expected number. With nextSeq_ 100, item 98 is 2 behind and counts
  // as late, while 105 gives 65531, which is beyond the late zone and so counts as ahead.
  const uint32_t behind = (static_cast<uint32_t>(nextSeq_) - seq) & kRexferSeqMask;
  if (behind == 0 || behind > kLateZone) {
    advanceWindow(seq);
    return true;
  }
  const uint32_t base = static_cast<uint32_t>(windowBase_);
  const uint32_t off = (seq - base) & kRexferSeqMask;
  const uint32_t span = (static_cast<uint32_t>(nextSeq_) - base) & kRexferSeqMask;
  // A late item is taken only if it lies between the base and nextSeq_; one from before the base
  // gives a large offset and is refused.
  if (off < span) return markReceived(seq);
  return false;
}

// Returns true only for the first arrival of a number inside the window, so a duplicate is refused
// here.
bool AudioDLinkRexfer::markReceived(uint16_t seq) {
  const uint32_t off = (seq - static_cast<uint32_t>(windowBase_)) & kRexferSeqMask;
  if (off >= window_.size()) return false;
  NackEntry& entry = window_[off];
  if (entry.received) return false;
  entry.received = true;
  return true;
}

void AudioDLinkRexfer::advanceWindow(uint16_t seq) {
  const uint32_t size = static_cast<uint32_t>(windowSize_);
  const uint32_t off = (seq - static_cast<uint32_t>(windowBase_)) & kRexferSeqMask;
  // The item still fits, so the base stays. Positions skipped between the old nextSeq_ and this
  // one remain unreceived, which is what makes them candidates for a request.
  if (off < size) {
    window_[off].received = true;
    nextSeq_ = (seq + 1) & kRexferSeqMask;
  } else {
    // Slides just far enough to make the item the last entry, replacing at most the whole window.
    // With size 128 and base 0, item 130 shifts by 3 and leaves base 3 and nextSeq_ 131.
    const uint32_t shift = std::min(off - size + 1, size);
    for (uint32_t i = 0; i < shift; ++i) {
      window_.pop_front();
      window_.emplace_back();
    }
    window_.back().received = true;
    nextSeq_ = (seq + 1) & kRexferSeqMask;
    windowBase_ = static_cast<int32_t>((static_cast<uint32_t>(nextSeq_) - size) & kRexferSeqMask);
  }
  updateState();
}

// nextSeq_ keeps its old value, which does no harm while the state is kEmpty: acceptSeq sets both
// ends again from the next item.
void AudioDLinkRexfer::resetWindow() {
  state_ = kEmpty;
  window_.assign(static_cast<size_t>(windowSize_), NackEntry{});
  lastAcceptTimeMs_ = rexferNow();
  windowBase_ = -1;
  rejectCount_ = 0;
}

int AudioDLinkRexfer::filterSeq(int64_t timeMs, uint16_t seq) {
  if (acceptSeq(timeMs, seq)) {
    lastAcceptTimeMs_ = timeMs;
    rejectCount_ = 0;
    return 0;
  }
  // A long run of refusals, or silence since the last accepted item, means
  // the sender started over: begin a fresh window with the next item.
  if (timeMs <= lastAcceptTimeMs_ + kRejectResetMs && rejectCount_ < kMaxRejectsInRow) {
    ++rejectCount_;
    return 1;
  }
  // Reached on the 65th refusal in a row, or on a refusal more than 2000 ms after the last
  // accepted item. The current item is still refused; only the one after it opens the new window.
  resetWindow();
  return 1;
}

// Moves the mean a tenth of the way to the sample, then the deviation a tenth of the way to the
// distance from the new mean. From mean 40 and deviation 0, a sample of 140 gives 50 and 9.
void AudioDLinkRexfer::smoothRtt(int64_t sample) {
  // In 64 bits and doubles: a sample may be anything a peer or the network
  // made of it.
  const double smoothed = 0.1 * static_cast<double>(sample) + 0.9 * smoothedRttMs_;
  smoothedRttMs_ = static_cast<int32_t>(smoothed);
  const double deviation =
      0.1 * std::abs(static_cast<double>(smoothedRttMs_) - static_cast<double>(sample)) +
      0.9 * rttDeviationMs_;
  // Bounded before the cast, since converting a double outside the int32_t range is undefined.
  rttDeviationMs_ = static_cast<int32_t>(std::min(deviation, 2147483647.0));
}

int AudioDLinkRexfer::onAudioPacket(const rtc::audio_packet_t& packet) {
  if (packet.reqMs != 0) {
    // The request time echoes our own 32-bit clock: the difference is the
    // round trip, signed so that a bogus echo from the future is no sample.
    const auto sample =
        static_cast<int32_t>(static_cast<uint32_t>(rexferNow()) - packet.reqMs);
    if (sample >= 0 && sample <= kMaxRttSampleMs) smoothRtt(sample);
  }
  return filterSeq(static_cast<int64_t>(packet.receiveTs), static_cast<uint16_t>(packet.seq));
}

int AudioDLinkRexfer::onAudioFrame(const rtc::SAudioFrame& frame) {
  const auto t = static_cast<int64_t>(frame.receiveTick);
  if ((frame.flags & kRexferRsfecFlag) == 0) return filterSeq(t, frame.sequence);
  const size_t length = frame.payload.size();
  if (length < kMinFecPayload) {
    base::log(base::kLogError, "AudioDLinkRexfer payload length %zu less than expected%u", length,
              static_cast<unsigned>(kMinFecPayload));
    return 1;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(frame.payload.data());
  FecHeader header;
  header.group = static_cast<uint16_t>(p[0] << 8 | p[1]);
  header.k = p[2];
  header.repair = p[3];
  header.index = p[4];
  // Must run before AddPacket: it uses HasGroup to tell whether this is the first packet seen of
  // the group.
  onRsfecHeader(frame.sequence, static_cast<uint8_t>(frame.codec), header, t);
  webrtc::AudioRsfecGroupHeader decoderHeader;
  decoderHeader.group_seq = header.group;
  decoderHeader.k = header.k;
  decoderHeader.m = header.repair;
  decoderHeader.index = header.index;
  // Only the header is handed over, with an empty payload; the result decides whether to look for
  // sources that can be rebuilt.
  const bool recoverable = rsfecDecoder_.AddPacket(decoderHeader, {});
  int result = filterSeq(t, frame.sequence);
  if (recoverable) {
    if (const auto group = rsfecDecoder_.FindGroup(header.group)) {
      // Sequence numbers run consecutively through a group, so subtracting the index gives that of
      // source 0. The cast wraps: sequence 2 with index 4 gives 65534.
      const uint16_t first = static_cast<uint16_t>(frame.sequence - header.index);
      // Passing the rebuildable sources through the filter marks them received, so collectNacks no
      // longer asks for them.
      for (uint16_t j : getRecoverableIndices(*group)) {
        result += filterSeq(t, static_cast<uint16_t>(first + j));
      }
    }
  }
  return result;
}

void AudioDLinkRexfer::onRsfecHeader(uint16_t seq, uint8_t codec, const FecHeader& header,
                                     int64_t timeMs) {
  // Serial comparison: the signed 16-bit difference is positive for a newer number even across the
  // wrap, so 2 is newer than 65535 by 3.
  if (nackHold_.empty() ||
      (seq != newestFecSeq_ && static_cast<int16_t>(seq - newestFecSeq_) >= 0)) {
    newestFecSeq_ = seq;
    newestFecGroup_ = header.group;
  }
  if (codec != lastCodec_) {
    lastCodec_ = codec;
    frameDurationMs_ = rexferFrameDuration(codec);
  }
  int64_t hold = estimateGroupRecovery(header, timeMs);
  const uint16_t first = static_cast<uint16_t>(seq - header.index);
  // Holds cover all sources of the group, whether or not they have arrived. A number already in
  // the map keeps its earlier hold, as insert does not overwrite.
  for (uint32_t j = 0; j < header.k; ++j) nackHold_.insert(static_cast<uint16_t>(first + j), hold);
  if (rsfecDecoder_.HasGroup(header.group)) return;
  // Repair packets get the same hold as the sources in mode 1, or in mode 2 with a positive filter
  // window. Otherwise they get kNeverRequest, and collectNacks passes over them.
  const int mode = context_.readParamInt(kRexferArqToRsfecKey);
  if (!(mode == 1 || (mode == 2 && context_.readParamInt(kRexferFilterWindowKey) > 0))) {
    hold = kNeverRequest;
  }
  const uint32_t end = static_cast<uint32_t>(header.k) + header.repair;
  for (uint32_t j = header.k; j < end; ++j) {
    nackHold_.insert(static_cast<uint16_t>(first + j), hold);
  }
}

// Estimates when the group could be complete, as the mean over the estimates made at each of its
// packets.
int64_t AudioDLinkRexfer::estimateGroupRecovery(const FecHeader& header, int64_t timeMs) {
  int64_t offset = 0;
  if (header.group == newestFecGroup_) {
    // Time for the remaining sources plus 5 ms. With k 5, index 1 and 20 ms frames this is 20 * 3
    // + 5 = 65. A repair packet adds only the 5 ms, and a group that is not the newest adds
    // nothing.
    offset = header.index < header.k
                 ? static_cast<int64_t>(frameDurationMs_) * (header.k - header.index - 1) + 5
                 : 5;
  }
  std::vector<int64_t>* list = groupEstimates_.insert(header.group, {});
  // Null when this insert pushed out the oldest queued copy of the same group; the packet's own
  // estimate then stands alone.
  if (list == nullptr) return timeMs + offset;
  // A peer that names one group again and again must not grow its list:
  // a group has k + repair packets, so only that many estimates count.
  const size_t bound = std::max<size_t>(1, static_cast<size_t>(header.k) + header.repair);
  if (list->size() >= bound) list->erase(list->begin(), list->end() - static_cast<ptrdiff_t>(bound - 1));
  list->push_back(timeMs + offset);
  const double share = 1.0 / static_cast<double>(list->size());
  int64_t mean = 0;
  // Each term is truncated before it is added, so the result can lie below the exact mean by less
  // than 1 ms per estimate.
  for (int64_t estimate : *list) mean += static_cast<int64_t>(static_cast<double>(estimate) * share);
  return mean;
}

std::vector<uint16_t> AudioDLinkRexfer::getRecoverableIndices(
    const webrtc::AudioRsfecDecoder::GroupState& group) {
  std::vector<uint16_t> out;
  if (group.received < group.k) return out;
  int largest = -1;
  for (size_t i = group.held.size(); i-- > 0;) {
    if (group.held[i] != 0) {
      largest = static_cast<int>(i);
      break;
    }
  }
  // Without a repair packet nothing can be rebuilt. With k 4 and indices 0, 1, 3 and 5 held, the
  // largest is 5 and the result is source 2.
  if (largest < group.k) return out;
  for (uint16_t i = 0; i < group.k && i < group.held.size(); ++i) {
    if (group.held[i] == 0) out.push_back(i);
  }
  return out;
}

void AudioDLinkRexfer::updateRtt(int32_t rttMs) {
  // The first positive value can only lower the smoothed one: against the initial 40, a first 25
  // gives 25 and a first 300 leaves 40. Later values are averaged in.
  if (rttMs >= 1 && rttMs_ <= 0) {
    smoothedRttMs_ = std::min(rttMs, smoothedRttMs_);
    rttMs_ = rttMs;
    return;
  }
  rttMs_ = rttMs;
  if (rttMs <= kMaxRttSampleMs) smoothRtt(rttMs);
}

void AudioDLinkRexfer::onNackTimer() {
  if (rttMs_ > kMaxRttForRequestsMs || !context_.readParamBool(kRexferResendKey)) return;
  // A local copy keeps the flag readable after the unit is destroyed inside sendAudioRexferReq; no
  // member may be touched before it is checked.
  const std::shared_ptr<bool> alive = alive_;
  const int64_t now = rexferNow();
  // Ends because each picked entry moves its next time at least 20 ms past the fixed now, so no
  // later pass picks it again.
  for (;;) {
    const size_t n = collectNacks(now, nacks_.data(), kMaxNacksPerRequest);
    if (n == 0) return;
    context_.sendAudioRexferReq(uid_, static_cast<uint32_t>(now), static_cast<uint32_t>(n),
                                nacks_.data());
    if (!*alive) return;
  }
}

size_t AudioDLinkRexfer::collectNacks(int64_t nowMs, uint16_t* out, size_t max) {
  if (state_ == kEmpty || out == nullptr || max == 0) return 0;
  const int configured = context_.readParamInt(kRexferMaxArqKey);
  const int32_t maxRequests = configured > 0 ? configured : kDefaultMaxRequests;
  const uint32_t base = static_cast<uint32_t>(windowBase_);
  // Positions from nextSeq_ onward have not been reached by the stream, so they are not missing
  // yet.
  const size_t due = (static_cast<uint32_t>(nextSeq_) - base) & kRexferSeqMask;
  const size_t size = window_.size();
  // Only the last 128 positions are scanned: a window of 200 starts at position 72.
  const size_t oldest = size > static_cast<size_t>(kDefaultWindowSize) ? size - kDefaultWindowSize : 0;
  size_t count = 0;
  for (size_t i = size; i-- > oldest && count < max;) {
    NackEntry& entry = window_[i];
    if (entry.received || entry.nextNackTimeMs > nowMs || entry.nackCount >= maxRequests ||
        i >= due) {
      continue;
    }
    const auto seq = static_cast<uint16_t>(base + i);
    const int64_t* hold = nackHold_.find(seq);
    if (hold != nullptr && *hold < 0) continue;
    int64_t interval = 0;
    const int64_t wide =
        std::max<int64_t>(kMinIntervalMs, int64_t{smoothedRttMs_} + 2 * int64_t{rttDeviationMs_});
    if (hold != nullptr && entry.nackCount == 0) {
      if (*hold > 0 && entry.nextNackTimeMs == 0) {
        // The first request waits for the group's completion estimate.
        entry.nextNackTimeMs = *hold;
        continue;
      }
      // With mean 50 and deviation 9, the wait is 68 ms after the first and second requests, 20
      // after the third and 59 after each later one.
      interval = wide;
    } else if (entry.nackCount == 2) {
      interval = kMinIntervalMs;
    } else if (entry.nackCount >= 3) {
      interval = std::max<int64_t>(kMinIntervalMs, int64_t{smoothedRttMs_} + rttDeviationMs_);
    } else {
      interval = wide;
    }
    entry.nextNackTimeMs = nowMs + interval;
    out[count++] = seq;
    ++entry.nackCount;
  }
  return count;
}

}  // namespace zorva::audio
