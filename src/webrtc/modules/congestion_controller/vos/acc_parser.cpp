/*
 * Decodes binary feedback messages into AccFeedbackInfo and keeps what has to last between them.
 * Parse checks the header and sends the body to ParseLossReport, which walks a list of sized
 * items, or to ParseFrameReport, which reads a bitmap of received frames. For a frame report
 * ApplyRedundancy first puts earlier frames at the front of the buffer, then the bitmap is
 * appended behind them. OnFrameSent or SetFrameSendTimes has to supply the send times beforehand,
 * as the round-trip time comes from them. Input that is too short ends the decoding, and fields
 * already filled stay.
 */
#include "webrtc/modules/congestion_controller/vos/acc_parser.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/log/log.h"

namespace webrtc {
namespace {

constexpr const char* kAccTag = "AccParser";

// Body fields are big-endian. The caller has to check the size first, as indexing a span does not.
uint16_t accReadU16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

uint32_t accReadU32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
         uint32_t{b[at + 3]};
}

// Bit `index` of the bit string (most significant bit of each byte first).
bool accBitAt(std::span<const uint8_t> bits, size_t index) {
  return (bits[index / 8] >> (7 - index % 8) & 1) != 0;
}

// Keeps the low 8 bits, so frame 300 uses slot 44 and overwrites the time of frame 44.
size_t accSendSlot(int64_t frame) {
  return static_cast<size_t>(static_cast<uint64_t>(frame) & 0xFF);
}

int32_t accClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Item kinds of a type 4 body with their sizes, kind byte included.
enum AccItemKind : uint8_t {
  kItemLossRate = 5,
  kItemLossBr = 6,
  kItemDelaySample = 7,
  kItemClientRole = 13,
  kItemLossAfterFec = 15,
  kItemBurstLoss = 16,
  kItemLossAfterFec2 = 17,
  kItemDownlink = 18,
  kItemRetransmissionBw = 21,
};

struct AccItemShape {
  uint8_t kind;
  uint8_t size;
  const char* error;
};

// The sizes drive the walk in ParseLossReport: kind 17 takes 7 bytes, its kind byte and three
// 16-bit values. A kind without an entry here ends the walk, even if the switch there has a case
// for it.
constexpr AccItemShape kAccItems[] = {
    {kItemLossRate, 3, "[%s] error: subtype loss r parse failed"},
    {kItemLossBr, 4, "[%s] error: subtype loss br parse failed"},
    {kItemDelaySample, 9, "[%s] error: subtype bw jid parse failed"},
    {kItemClientRole, 2, "[%s] error: subtype crole parse failed"},
    {kItemLossAfterFec, 3, "[%s] error: subtype kPacketLossRateAfterFec failed"},
    {kItemBurstLoss, 3, "[%s] error: subtype kBurstLossRate parse failed"},
    {kItemLossAfterFec2, 7, "[%s] error: subtype kPacketLossRateAfterFec2 failed"},
    {kItemDownlink, 7, "[%s] error: subtype kPacketDownlinkNetwork failed"},
    {kItemRetransmissionBw, 3, "[%s] error: subtype KRetransmissionBandwidth parse failed"},
};

const AccItemShape* accFindItem(uint8_t kind) {
  for (const AccItemShape& shape : kAccItems) {
    if (shape.kind == kind) return &shape;
  }
  return nullptr;
}

}  // namespace

// 32768 stands for 1.0, so 16384 gives 0.5. There is no clamp: 65535 gives almost 2.
double AccFractionToRatio(uint16_t wire) { return wire / 32768.0; }

// Takes the distance below 2^31, modulo 2^32: 2147483638 gives 10 and 2147483658 gives -10.
int32_t AccDelaySampleFromWire(uint32_t wire) {
  return static_cast<int32_t>(static_cast<uint32_t>(2147483648u - wire));
}

AccParser::AccParser() = default;
AccParser::~AccParser() = default;

bool AccParser::OnFrameSent(int32_t frame_number, int64_t send_time_ms) {
  latest_sent_frame_ = frame_number;
  // A time of 0 reads as an empty slot in ParseFrameReport, which then gives no round-trip time.
  send_times_ms_[accSendSlot(frame_number)] = send_time_ms;
  return true;
}

void AccParser::SetFrameSendTimes(const SendTimes& times, int32_t latest_frame) {
  send_times_ms_ = times;
  latest_sent_frame_ = latest_frame;
}

bool AccParser::FrameReceivedForTest(int64_t frame) const {
  const int64_t index = frame - stored_start_;
  if (index < 0 || index >= stored_count_) return false;
  return frames_[static_cast<size_t>(index)] != 0;
}

AccFeedbackInfo AccParser::Parse(std::span<const uint8_t> message, int64_t now_ms) {
  last_parse_ms_ = now_ms;
  AccFeedbackInfo info;
  if (message.size() < kHeaderSize || message[0] != kMagic || message[1] != kMagic) return info;
  const uint8_t type = message[2] & 0x7F;
  // The length is little-endian, unlike the body: bytes 0x10 0x01 mean 272. A length beyond the
  // message is cut to the bytes present.
  const size_t length = size_t{message[3]} | size_t{message[4]} << 8;
  const std::span<const uint8_t> body =
      message.subspan(kHeaderSize, std::min(length, message.size() - kHeaderSize));
  if (type == kTypeLossReport) {
    ParseLossReport(body, info);
    if (info.receive_bitrate_kbps) last_loss_report_ms_ = now_ms;
  } else if (type == kTypeFrameReport) {
    ParseFrameReport(body, now_ms, info);
  }
  return info;
}

void AccParser::ParseLossReport(std::span<const uint8_t> body, AccFeedbackInfo& info) {
  if (body.size() < 2) return;  // no receive rate: not a report
  receive_bitrate_kbps_ = accReadU16(body, 0);
  info.receive_bitrate_kbps = receive_bitrate_kbps_;
  bool fec_loss_seen = false;
  bool role_seen = false;
  size_t pos = 2;
  while (pos < body.size()) {
    // The kind is in the upper seven bits. An unknown kind has no known size, so the next item
    // cannot be found and the walk ends.
    const uint8_t kind = body[pos] >> 1;
    const AccItemShape* shape = accFindItem(kind);
    if (shape == nullptr) break;
    if (body.size() - pos < shape->size) {
      zorva::base::log(zorva::base::kLogError, shape->error, kAccTag);
      break;
    }
    const std::span<const uint8_t> item = body.subspan(pos, shape->size);
    switch (kind) {
      case kItemLossRate:
        info.loss_rate = AccFractionToRatio(accReadU16(item, 1));
        break;
      case kItemLossBr:
        info.loss_br_1 = item[1];
        info.loss_br_2 = item[2];
        info.loss_br_3 = item[3];
        break;
      case kItemDelaySample:
        info.delay_sample_ms = AccDelaySampleFromWire(accReadU32(item, 5));
        break;
      case kItemClientRole:
        client_role_ = item[1] > 3 ? 1 : item[1];
        role_seen = true;
        break;
      case kItemLossAfterFec: {
        const double x = AccFractionToRatio(accReadU16(item, 1));
        loss_after_fec_ = x;
        double& s = smoothed_loss_after_fec_;
        // Rises faster than it falls: from 0.08, a loss of 0.16 gives (0.48 + 0.40) / 8 = 0.11,
        // while a loss of 0.04 gives (0.04 + 0.56) / 8 = 0.075. A loss of 0.01 or less clears it.
        s = x >= s ? (3 * x + 5 * s) / 8 : (x + 7 * s) / 8;
        if (x <= 0.01) s = 0;
        fec_loss_seen = true;
        break;
      }
      case kItemBurstLoss:
        info.burst_loss_rate = AccFractionToRatio(accReadU16(item, 1));
        break;
      case kItemLossAfterFec2:
        lr_ = AccFractionToRatio(accReadU16(item, 1));
        lr_arq_ = AccFractionToRatio(accReadU16(item, 3));
        lr_fec_ = AccFractionToRatio(accReadU16(item, 5));
        info.lr = lr_;
        info.lr_arq = lr_arq_;
        info.lr_fec = lr_fec_;
        fec_loss_seen = true;
        zorva::base::log(zorva::base::kLogDebug, "[%s] lr:%.3f, lr_ARQ:%.3f, lr_FEC:%.3f, ",
                         kAccTag, lr_, lr_arq_, lr_fec_);
        break;
      case kItemDownlink:
        info.dl_rexfer_delay_ms = accReadU16(item, 1);
        info.dl_rtt_ms = accReadU16(item, 3);
        info.dl_loss = AccFractionToRatio(accReadU16(item, 5));
        fec_loss_seen = true;
        zorva::base::log(zorva::base::kLogDebug, "[%s] dl_rexfer_delay:%d, dl_rtt:%d, dl_loss:%.3f",
                         kAccTag, *info.dl_rexfer_delay_ms, *info.dl_rtt_ms, *info.dl_loss);
        break;
      default:  // retransmission bandwidth: not used
        break;
    }
    pos += shape->size;
  }
  if (!fec_loss_seen) {
    loss_after_fec_ = 0;
    smoothed_loss_after_fec_ = 0;
  }
  if (!role_seen) client_role_ = 1;
}

// The frame buffer itself is not cleared; a stored count of 0 hides it. Send times, the latest
// sent frame and the last round-trip time survive.
void AccParser::ResetFrameState() {
  count_ = 0;
  last_frame_ = 0;
  start_frame_ = 0;
  stored_start_ = 0;
  stored_count_ = 0;
  receive_bitrate_kbps_ = 0;
  loss_after_fec_ = 0;
  smoothed_loss_after_fec_ = 0;
  lr_ = 0;
  lr_arq_ = 0;
  lr_fec_ = 0;
  client_role_ = 0;
}

void AccParser::ParseFrameReport(std::span<const uint8_t> body, int64_t now_ms,
                                 AccFeedbackInfo& info) {
  if (body.size() < 5) return;  // no frame count and first frame
  const int64_t n_frames = body[0];
  const int64_t first = accReadU32(body, 1);
  info.good_bad_report = true;
  count_ = 0;
  // The bitmap of a report starting below the last reported frame is not read: a large step back,
  // or a start above the newest sent frame, resets the state for the next report.
  if (first < last_frame_) {
    if (last_frame_ - first > kMaxFramesBehind ||
        (latest_sent_frame_ > 0 && first > latest_sent_frame_)) {
      ResetFrameState();
      info.reset = true;
    }
    // Otherwise a late copy of frames already reported: nothing changes.
    return;
  }
  start_frame_ = first;

  ApplyRedundancy(body, n_frames, first);

  const std::span<const uint8_t> bits = body.subspan(5);
  const size_t bitmap_bytes = static_cast<size_t>((n_frames + 7) / 8);
  if (count_ + n_frames <= static_cast<int64_t>(kFrameBufferSize) && bits.size() >= bitmap_bytes) {
    int64_t last_received = -1;
    for (int64_t i = 0; i < n_frames; ++i) {
      const bool received = accBitAt(bits, static_cast<size_t>(i));
      frames_[static_cast<size_t>(count_ + i)] = received ? 1 : 0;
      if (received) last_received = first + i;
    }
    count_ += n_frames;
    // With no frame received, the last frame of the report stands in; for 0 frames from frame 0
    // that is -1, which the test below rejects.
    const int64_t echoed = last_received >= 0 ? last_received : first + n_frames - 1;

    // The hold time follows the redundancy field: 10 frames take bits 0 to 9, redundancy reaches
    // bit 23, and the time is in bytes 3 and 4.
    const size_t hold_at = static_cast<size_t>((n_frames + 14) / 8);
    const int64_t hold_ms = bits.size() >= hold_at + 2 ? accReadU16(bits, hold_at) : 0;

    const int64_t sent_ms = echoed >= 0 ? send_times_ms_[accSendSlot(echoed)] : 0;
    if (sent_ms != 0) {
      const int64_t elapsed = sent_ms > now_ms ? 0 : now_ms - sent_ms;
      int32_t rtt = last_rtt_ms_;
      // Example: sent at 1000, now 1180 and a hold of 50 give 130. A hold not below the elapsed
      // time keeps the previous value rather than a zero or negative one.
      if (hold_ms == 0) {
        rtt = accClampToInt32(elapsed);
      } else if (hold_ms < elapsed) {
        rtt = accClampToInt32(elapsed - hold_ms);
      }
      last_rtt_ms_ = rtt;
      info.rtt_ms = rtt;
    }
  } else if (bits.size() < bitmap_bytes) {
    zorva::base::log(zorva::base::kLogError, "[%s] error: frame bitmap truncated (%d/%d)", kAccTag,
                     static_cast<int>(bits.size()), static_cast<int>(bitmap_bytes));
  }

  stored_start_ = start_frame_;
  stored_count_ = count_;
  // The test keeps the last frame from becoming -1 when nothing is stored at frame 0.
  if (start_frame_ + count_ > 0) last_frame_ = start_frame_ + count_ - 1;
  count_ = 0;
}

// Redundancy bits repeat the fate of the frames just before `first`: the
// i-th bit after the bitmap stands for frame first - 1 - i, and the field
// ends at its last set bit.
void AccParser::ApplyRedundancy(std::span<const uint8_t> body, int64_t n_frames, int64_t first) {
  if (first == 0 || n_frames == 0 || static_cast<int64_t>(body.size()) < n_frames / 8 + 6) return;
  const std::span<const uint8_t> bits = body.subspan(5);
  const int64_t full_end = (n_frames + 14) / 8 * 8;  // bit index past the field
  const int64_t byte_end = (n_frames / 8 + 1) * 8;   // end of the bitmap's last byte
  // For 10 frames the field ends at bit 24 and has 14 bits, or at bit 16 with 6 bits when the
  // message is shorter.
  const int64_t end = static_cast<int64_t>(bits.size()) * 8 >= full_end ? full_end : byte_end;
  const int64_t width = end - n_frames;
  uint64_t c = 0;
  for (int64_t i = n_frames; i < end; ++i)
    c = c << 1 | (accBitAt(bits, static_cast<size_t>(i)) ? 1u : 0u);
  if (c == 0) return;
  // Dropping the zeros puts the oldest frame in bit 0. With first 20 and bits 101000, c becomes 5
  // and n becomes 3: frames 17 and 19 received, 18 not.
  const int trailing = std::countr_zero(c);
  c >>= trailing;
  int64_t n = width - trailing;
  if (n > first) {
    zorva::base::log(zorva::base::kLogError, "[%s] error: start_frn < reduntant_num (%d/%d)",
                     kAccTag, static_cast<int>(first), static_cast<int>(n));
    return;
  }
  if (last_frame_ >= first - n) {
    // Drops frames that earlier reports settled. In that example with last_frame_ 17, shift is 1,
    // c becomes 2 and n becomes 2, leaving 18 and 19. A shift of 64 or more would be undefined,
    // hence the test.
    const int64_t shift = last_frame_ - (first - n) + 1;
    c = shift >= 64 ? 0 : c >> shift;
    n = first - 1 - last_frame_;
    if (n <= 0) return;
  }
  if (first - n < start_frame_) {
    const int64_t d = start_frame_ - (first - n);
    if (d > 1023 || count_ + d > 1023) {
      zorva::base::log(zorva::base::kLogError, "[%s] error: offset too big (%d/%d)", kAccTag,
                       static_cast<int>(count_), static_cast<int>(d));
      return;
    }
    // Opens d cleared places in front. The ranges can overlap with the target higher, hence the
    // backward copy; the zeros are needed because the loop below writes only received frames.
    std::copy_backward(frames_.begin(), frames_.begin() + count_, frames_.begin() + count_ + d);
    std::fill(frames_.begin(), frames_.begin() + d, 0);
    start_frame_ = first - n;
    count_ += d;
  }
  if (first - 1 > start_frame_ && first - start_frame_ > static_cast<int64_t>(kFrameBufferSize)) {
    zorva::base::log(zorva::base::kLogError, "[%s] error: curr_frn + redundant_num too big (%d/%d)",
                     kAccTag, static_cast<int>(first), static_cast<int>(start_frame_));
    return;
  }
  for (int64_t j = 0; j < n && j < 64; ++j) {
    // Bit j is frame first - n + j; in the example index 0 is frame 18 and index 1 is frame 19,
    // and the bitmap follows from index 2.
    if ((c >> j & 1) != 0) frames_[static_cast<size_t>(first - n + j - start_frame_)] = 1;
  }
}

}  // namespace webrtc
