/*
 * Keeps a feedback channel per remote user id and condenses what arrives on it into a bitrate,
 * loss and round-trip record for that peer. The feedback handlers fold incoming reports into
 * smoothed state, and BuildPeerRecords later combines that state with the uplink rates and own
 * figures set beforehand. Frame send times and acc limits are stored here as well as forwarded, so
 * that an acc controller created late starts from the same data. Building a record also writes to
 * the channel, so one round's bitrate and limited time influence the next; RemoveStale discards
 * that memory together with an empty channel.
 */
#include "webrtc/modules/congestion_controller/cc_proxy/peer_bitrate_controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "webrtc/modules/congestion_controller/vos/vos_cc2.h"
#include "webrtc/rtc_base/logging.h"

namespace webrtc {
namespace {

constexpr const char* kTag = "[PBC]";

// A double as an int64, truncated towards zero; NaN gives 0 and the ends of
// the range stick there.
int64_t pbcTrunc(double v) {
  if (std::isnan(v)) return 0;
  // The bound sits a little under 2^63 (about 9.22e18), because converting a double outside the
  // int64 range is undefined behaviour.
  if (v >= 9.0e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.0e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int32_t pbcClampInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

uint32_t pbcClampUint32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// A reported loss ratio within [0, 1]; NaN counts as no loss.
double pbcLossRatio(float loss) {
  if (std::isnan(loss)) return 0;
  return std::clamp(static_cast<double>(loss), 0.0, 1.0);
}

// The moving value of a report field: the first value as is, later ones
// weighed 0.6 against 0.4 of the stored one.
uint32_t pbcSmooth(uint32_t stored, uint32_t value) {
  // A stored 0 means no value yet, so a value that has decayed to 0 starts afresh with the next
  // report. Otherwise stored 100 and value 200 give 120 + 40 = 160.
  if (stored == 0) return value;
  return pbcClampUint32(pbcTrunc(0.6 * value + 0.4 * stored));
}

}  // namespace

uint16_t SmoothQueue(uint16_t stored, uint16_t value, double f) {
  if (stored == 0) return value;
  // With f = 0.25 and 100 stored, a report of 60 gives 45 + 25 = 70, while 140 gives 35 + 75 =
  // 110. An f below 0.5 therefore follows falling queues faster than rising ones.
  const double v = value < stored ? value * (1 - f) + stored * f : value * f + stored * (1 - f);
  return static_cast<uint16_t>(std::clamp<int64_t>(pbcTrunc(v), 0, 65535));
}

PeerBitrateController::PeerBitrateController(const CcConfig& config) : config_(config) {
  RTC_LOG(Info, "PeerBitrateController e2e cc mode is ", config_.e2e_cc_mode);
}

PeerBitrateController::~PeerBitrateController() = default;

void PeerBitrateController::CreateAccFeedback(uint32_t uid, FeedbackChannel& channel) {
  auto acc = std::make_unique<PeerAccFeedback>();
  if (config_.cc_version == 1) {
    acc->controller = std::make_unique<VosCc2Controller>(
        config_.aggressive_level, false, config_.held, false, config_.shallow_detection_enabled);
  } else {
    acc->controller =
        std::make_unique<VosCongestionController>(config_.aggressive_level, false, config_.held,
                                                  false);
  }
  RTC_LOG(Info, kTag, ": create acc feedback uid: ", uid);
  // SetAccBitrates and OnFrameSent reach only controllers that already exist, so a new one has to
  // be given the current limits and the whole send-time table here, before its first feedback is
  // parsed.
  acc->controller->SetBitrates(acc_min_bps_, acc_max_bps_, acc_start_bps_);
  acc->parser.SetFrameSendTimes(frame_send_times_, latest_frame_id_);
  channel.acc = std::move(acc);
}

void PeerBitrateController::OnAccFeedback(uint32_t uid, std::span<const uint8_t> message,
                                          int64_t now_ms) {
  FeedbackChannel& channel = channels_[uid];
  if (!channel.acc) CreateAccFeedback(uid, channel);
  const AccFeedbackInfo info = channel.acc->parser.Parse(message, now_ms);
  channel.acc->controller->OnFeedback(info, now_ms);
}

void PeerBitrateController::OnFrameSent(int32_t frame_id, int64_t bytes, int64_t now_ms) {
  if (frame_id >= 0) {
    // An id below the latest one is taken as a restart of the numbering. The whole table is
    // cleared, since the old times belong to frames of the previous numbering, and the parsers get
    // the complete table instead of a single entry.
    if (frame_id < latest_frame_id_) {
      frame_send_times_.fill(0);
      frame_send_times_[static_cast<size_t>(frame_id) % kSendTimeSlots] = now_ms;
      for (auto& [uid, channel] : channels_) {
        if (channel.acc) channel.acc->parser.SetFrameSendTimes(frame_send_times_, frame_id);
      }
    } else if (frame_id > latest_frame_id_) {
      frame_send_times_[static_cast<size_t>(frame_id) % kSendTimeSlots] = now_ms;
      for (auto& [uid, channel] : channels_) {
        if (channel.acc) channel.acc->parser.OnFrameSent(frame_id, now_ms);
      }
    }
  }
  // The bytes count for each packet, with or without a frame id, so this stays outside the frame
  // handling above.
  for (auto& [uid, channel] : channels_) {
    if (channel.acc) channel.acc->controller->OnPacketSent(bytes, now_ms);
  }
  // Stored last because the comparisons above need the previous id. Negative ids leave it alone.
  if (frame_id >= 0) latest_frame_id_ = frame_id;
}

void PeerBitrateController::SetAccBitrates(int64_t max_bps, int64_t min_bps, int64_t start_bps) {
  acc_max_bps_ = max_bps;
  acc_min_bps_ = min_bps;
  acc_start_bps_ = start_bps;
  for (auto& [uid, channel] : channels_) {
    // The order changes here: this method takes the maximum first, the controller takes the
    // minimum first.
    if (channel.acc) channel.acc->controller->SetBitrates(min_bps, max_bps, start_bps);
  }
}

void PeerBitrateController::OnNytFeedback(uint32_t uid, const NytDownlinkFeedbackReport& report,
                                          int64_t now_ms) {
  // Dropping zero stream counts also protects the divisions by n further down. A report dropped
  // here or by the mute check does not refresh last_update_ms, so a peer that sends nothing else
  // goes stale.
  if (report.stream_count == 0 || report.delay_ms == 0) return;
  if ((report.subscription & 0x6) == 0) {
    RTC_LOG(Info, "receive nyt feedback but video muted, subs(", uint32_t{report.subscription},
            ")");
    return;
  }
  // Looked up with find rather than operator[], so that a report without the create flag leaves no
  // empty channel behind.
  auto it = channels_.find(uid);
  if (it == channels_.end() || !it->second.downlink) {
    if (!report.create) return;
    if (it == channels_.end()) it = channels_.emplace(uid, FeedbackChannel{}).first;
    RTC_LOG(Info, kTag, ": create nyt dl feedback uid: ", uid);
    NytDownlinkFeedback fresh;
    fresh.created_ms = now_ms;
    fresh.loss_valid = true;
    it->second.downlink = fresh;
  }
  NytDownlinkFeedback& dl = *it->second.downlink;
  dl.last_update_ms = now_ms;
  // This clock is separate from last_update_ms: RemoveStale drops the downlink when either is too
  // old, so reports must keep repeating the create flag even while they arrive steadily.
  if (report.create) dl.last_create_flag_ms = now_ms;
  if (!dl.started) {
    // Until more than kStartupMs has passed since creation, a report only moves the two clocks.
    // The smoothed values are still 0 when the first later report arrives, and BuildRecord ignores
    // the downlink until started is set.
    if (now_ms - dl.created_ms <= kStartupMs) return;
    dl.started = true;
  }

  dl.smoothed_a = pbcSmooth(dl.smoothed_a, report.value_a);
  dl.smoothed_b = pbcSmooth(dl.smoothed_b, report.value_b);
  dl.smoothed_c = pbcSmooth(dl.smoothed_c, report.value_c);
  dl.delay_ms = report.delay_ms;

  const int64_t x = pbcTrunc(pbcLossRatio(report.loss) * 255);
  const int64_t s = dl.smoothed_loss_255;
  // Loss rises with weight 3/8 and falls with 1/8, so trouble shows quickly and fades slowly. From
  // 80, a report of 160 gives (480 + 400) / 8 = 110, and a report of 0 gives 560 / 8 = 70.
  dl.smoothed_loss_255 =
      static_cast<uint8_t>(std::clamp<int64_t>(x >= s ? (3 * x + 5 * s) / 8 : (x + 7 * s) / 8, 0,
                                               255));

  const uint16_t before = dl.smoothed_queue_ms;
  dl.smoothed_queue_ms =
      SmoothQueue(dl.smoothed_queue_ms, report.queueing_ms, config_.queue_smoothing_pct / 100.0);
  RTC_LOG(Verbose, "remote feedback queueing ms ", report.queueing_ms, ", smooth queueing ms ",
          dl.smoothed_queue_ms, " (was ", before, ")");

  // Signed from here on: the figures may go below zero and end at the floor.
  const int64_t n = report.stream_count;
  dl.per_stream_bwe_kbps = static_cast<uint32_t>(report.total_bwe_kbps / n);
  const int64_t a = dl.smoothed_a;
  int64_t dlink_bwe = std::max<int64_t>(int64_t{dl.per_stream_bwe_kbps} - a, 0);
  // A margin of 8 percent, but at least 15 kbit/s, is held back: 1000 becomes 920, 100 becomes 85,
  // and 0 becomes -15, which the floor below catches.
  dlink_bwe -= std::max<int64_t>(pbcTrunc(0.08 * static_cast<double>(dlink_bwe)), 15);
  // With n = 2, a = 50, b = 60, c = 800 and a total of 1200, the candidates are 600 - 50 - 30 =
  // 520 and 400 + 60 = 460. The larger, 520, then loses 6 percent (31) and ends at 489.
  int64_t dlink_alloc = std::max<int64_t>(report.total_alloc_kbps / n - a - 30,
                                          int64_t{dl.smoothed_c} / n + dl.smoothed_b);
  dlink_alloc -= std::max<int64_t>(pbcTrunc(0.06 * static_cast<double>(dlink_alloc)), 15);
  RTC_LOG(Verbose, "remote bwe ", dl.per_stream_bwe_kbps, ", dlink_bwe ", dlink_bwe,
          ", dlink_alloc ", dlink_alloc);

  // In discount mode dlink_alloc plays no part and a further 15 kbit/s comes off; otherwise the
  // larger of the two estimates counts.
  if (config_.downlink_discount_mode) {
    dlink_bwe -= 15;
  } else {
    dlink_bwe = std::max(dlink_bwe, dlink_alloc);
  }

  int64_t alloc = dlink_bwe;
  // A hold mark with a new tag keeps the previous allocation when the fresh figure is not above
  // it. With 900 stored and 700 computed, the first such report starts from 900; a repeat with the
  // same tag starts from 700. The queue discount below applies in both cases.
  if (report.hold_mark != 0 && int64_t{dl.alloc_kbps} >= dlink_bwe && report.hold_tag != dl.hold_tag)
    alloc = dl.alloc_kbps;

  const double d = config_.downlink_discount_mode ? config_.downlink_factor_pct / 100.0 : 2.0;
  double factor = 1.0;
  // Queues under 41 ms cost nothing. With d = 2.0 a smoothed queue of 100 ms gives 1 - 0.2 = 0.8.
  if (dl.smoothed_queue_ms >= 41) factor = std::clamp(1.0 - d * dl.smoothed_queue_ms / 1000.0, 0.0, 1.0);
  // Negative estimates end here: the allocation is at least 10 kbit/s, or the acc minimum if that
  // is higher.
  alloc = std::max({pbcTrunc(static_cast<double>(alloc) * factor), acc_min_bps_ / 1000, int64_t{10}});
  dl.alloc_kbps = pbcClampUint32(alloc);
  RTC_LOG(Verbose, "remote downlink total_bwe ", report.total_bwe_kbps, " alloc_bw ", dl.alloc_kbps,
          " discount ", factor, " nows ", now_ms);

  // Must follow the tag comparison above, which needs the previous tag. A report with mark 0
  // leaves the stored pair as it is, so BuildRecord keeps seeing the last mark and tag.
  if (report.hold_mark != 0) {
    dl.hold_mark = report.hold_mark;
    dl.hold_tag = report.hold_tag;
  }
}

bool PeerBitrateController::OnNytRemoteVosFeedback(uint32_t uid,
                                                   const RemoteVosFeedbackReport& report,
                                                   int64_t now_ms) {
  FeedbackChannel& channel = channels_[uid];
  bool created = false;
  if (!channel.remote_vos) {
    RTC_LOG(Info, kTag, ": create nyt remote vos feedback uid: ", uid);
    channel.remote_vos.emplace();
    created = true;
  }
  RemoteVosFeedback& rv = *channel.remote_vos;
  const int64_t sequence = rv.unwrapper.Unwrap(report.sequence);
  // A new record skips this check because its last_sequence is only the default 0. An equal
  // sequence number is accepted.
  if (!created && sequence < rv.last_sequence) {
    RTC_LOG(Warning, "received old fb, last_feedback_time_unwrapped_ms ", rv.last_sequence,
            " , current fb ms ", sequence);
    return false;
  }
  // After a gap of more than 2000 ms the old queue value says little about the present, so the
  // report replaces it instead of being blended in.
  if (now_ms - rv.last_update_ms <= 2000) {
    rv.smoothed_queue_ms =
        SmoothQueue(rv.smoothed_queue_ms, report.queueing_ms, config_.queue_smoothing_pct / 100.0);
  } else {
    rv.smoothed_queue_ms = report.queueing_ms;
  }
  rv.last_sequence = sequence;
  rv.last_update_ms = now_ms;

  const double rate_ratio = rv.smoothed_queue_ms;
  double factor = 1.0;
  // Despite its name, rate_ratio is the smoothed queue in ms. With a slope of 200 and a threshold
  // below 50, a queue of 50 gives 1 - 50 * 2 / 1000 = 0.9, and one of 80 gives 1 - 80 * 3 / 1000 =
  // 0.76.
  if (rate_ratio > config_.queue_discount_threshold_ms) {
    double k = config_.queue_discount_slope / 100.0;
    // Deep queues are discounted more steeply.
    if (rate_ratio >= 61) k *= 1.5;
    factor = std::clamp(1.0 - rate_ratio * k / 1000.0, 0.0, 1.0);
  }
  RTC_LOG(Verbose, "rateRatio is ", rate_ratio, ", smooth queue ms: ", rv.smoothed_queue_ms);
  for (uint8_t type : report.sub_streams) RTC_LOG(Verbose, "sub stream type ", uint32_t{type});

  // Kept within int32 however large the edge server's figure is.
  const int32_t u = pbcClampInt32(pbcTrunc(config_.downlink_factor_pct / 100.0 * factor *
                                           static_cast<double>(report.allocated_bw_kbps)));
  RTC_LOG(Verbose, "remote vos fb  allocated_bw_kbps ", report.allocated_bw_kbps, ", loss ",
          uint32_t{report.loss_pct});
  // Sequence, update time and queue are already stored by now, so an unchanged report still keeps
  // the peer from going stale. The reported loss is compared with the smoothed one, so identical
  // reports count as changes for as long as those two differ.
  if (!created && report.delay_ms == rv.delay_ms && report.loss_pct == rv.smoothed_loss_pct &&
      report.sub_streams == rv.sub_streams && u == rv.allocated_kbps) {
    return false;
  }

  rv.delay_ms = report.delay_ms;
  const int32_t x = report.loss_pct;
  const int32_t s = rv.smoothed_loss_pct;
  // Here loss falls faster than it rises, the reverse of the downlink weighting. From 40, a report
  // of 0 gives 200 / 8 = 25 and one of 80 gives 360 / 8 = 45. A new record starts at 0, so a first
  // report of 80 counts as 10.
  if (x < s) {
    rv.smoothed_loss_pct = static_cast<uint8_t>((5 * s + 3 * x) / 8);
  } else if (x > s) {
    rv.smoothed_loss_pct = static_cast<uint8_t>((x + 7 * s) / 8);
  }
  rv.allocated_kbps = u;
  rv.sub_streams = report.sub_streams;
  return true;
}

// The three kinds of feedback age independently; the channel goes only when none is left, and its
// last bitrate and limited time go with it.
void PeerBitrateController::RemoveStale(int64_t now_ms) {
  for (auto it = channels_.begin(); it != channels_.end();) {
    const uint32_t uid = it->first;
    FeedbackChannel& channel = it->second;
    if (channel.downlink && (now_ms - channel.downlink->last_update_ms > kStaleMs ||
                             now_ms - channel.downlink->last_create_flag_ms > kStaleMs)) {
      RTC_LOG(Info, kTag, ": remove nyt downlink feedback uid: ", uid);
      channel.downlink.reset();
    }
    if (channel.acc) {
      const int64_t last = channel.acc->parser.GetLastParseTime();
      // A last parse time of 0 does not age, whatever now_ms is.
      if (last > 0 && now_ms - last > kStaleMs) {
        RTC_LOG(Info, kTag, ": remove acc feedback uid: ", uid);
        channel.acc.reset();
      }
    }
    if (channel.remote_vos && channel.remote_vos->last_update_ms > 0 &&
        now_ms - channel.remote_vos->last_update_ms > kStaleMs) {
      RTC_LOG(Info, kTag, ": remove remote bitrate feedback uid: ", uid);
      channel.remote_vos.reset();
    }
    if (!channel.downlink && !channel.acc && !channel.remote_vos) {
      RTC_LOG(Info, kTag, ": remove feedback channel uid: ", uid);
      // Erasing yields the next iterator, so the loop advances by itself only in the other branch.
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

void PeerBitrateController::BuildPeerRecords(int64_t now_ms, PeerBitrateRecords& records) {
  // Entries are overwritten in place and the tail trimmed, so a vector kept
  // between calls keeps its storage.
  size_t used = 0;
  for (auto& [uid, channel] : channels_) BuildRecord(uid, channel, now_ms, records, used);
  records.resize(used);
}

// Writes at most one record at position used and then advances it. An early return leaves used
// alone, so the peer gets no entry this round.
void PeerBitrateController::BuildRecord(uint32_t uid, FeedbackChannel& channel, int64_t now_ms,
                                        PeerBitrateRecords& records, size_t& used) {
  PeerBitrateRecord r;
  bool has_acc = false;
  int64_t acc_bps = 0;
  int32_t acc_loss = 0;
  // The acc figures are the starting values; edge-server or downlink feedback below replaces loss
  // and round trip, while acc_loss still counts towards max_loss_255.
  if (channel.acc) {
    int32_t loss = 0;
    int32_t rtt = 0;
    int32_t delay = 0;
    channel.acc->controller->GetTarget(acc_bps, loss, rtt, delay);
    VosCcStats stats;
    channel.acc->controller->GetStats(stats);
    r.stats = stats;
    has_acc = true;
    acc_loss = std::clamp(loss, 0, 255);
    r.loss_255 = static_cast<uint8_t>(acc_loss);
    r.max_loss_255 = r.loss_255;
    r.rtt_ms = static_cast<uint32_t>(std::max(rtt, 0));
    r.bitrate_bps = pbcClampUint32(acc_bps);
  }
  const int64_t own_loss = own_loss_255_;

  if (config_.e2e_cc_mode == 5) {
    if (!channel.remote_vos) return;
    const RemoteVosFeedback& rv = *channel.remote_vos;
    // The two legs are chained: the remote loss applies only to what survived the own leg. With an
    // own loss of 51 and a remote loss of 50 percent, 51 + 0.5 * 204 = 153, so the sum cannot pass
    // 255.
    const int64_t l = std::min<int64_t>(
        own_loss + pbcTrunc(rv.smoothed_loss_pct / 100.0 * static_cast<double>(255 - own_loss)),
        255);
    r.max_loss_255 = static_cast<uint8_t>(std::max<int64_t>(l, acc_loss));
    r.rtt_ms = uint32_t{rv.delay_ms} + own_rtt_ms_;
    r.loss_255 = static_cast<uint8_t>(l);
    r.dlink_limited = false;
    r.feedback.allocated_kbps = rv.allocated_kbps;
    r.feedback.sub_stream_types.clear();
    // A non-empty map here makes the update aggregator hand this feedback on per peer instead of
    // letting the record bound the common target.
    for (uint8_t type : rv.sub_streams) r.feedback.sub_stream_types.emplace(type, type);
    r.feedback.loss_255 = r.loss_255;
    r.feedback.max_loss_255 = r.max_loss_255;
    r.feedback.rtt_ms = static_cast<int32_t>(r.rtt_ms);
    if (!r.stats) r.stats = VosCcStats{};
    channel.last_bitrate_bps = r.bitrate_bps;
    if (has_acc) {
      r.stats->avg_loss_x100 = r.loss_255 * 100 / 255;
      r.stats->avg_rtt_ms = static_cast<int32_t>(r.rtt_ms);
    }
    if (used < records.size()) {
      records[used] = {uid, std::move(r)};
    } else {
      records.emplace_back(uid, std::move(r));
    }
    ++used;
    return;
  }

  // Without a usable downlink the acc rate stands alone, and dlink_limited keeps its default of
  // true.
  int64_t bitrate = has_acc ? acc_bps : 0;
  const NytDownlinkFeedback* dl =
      channel.downlink && channel.downlink->started && channel.downlink->last_create_flag_ms >= 0
          ? &*channel.downlink
          : nullptr;
  if (dl != nullptr) {
    // Leaves before last_bitrate_bps is written, so the bitrate from before the hold remains the
    // basis for later smoothing.
    if (dl->hold_mark == 3 && dl->hold_tag == 3) return;
    const int64_t m = dl->loss_valid ? dl->smoothed_loss_255 : 0;
    const int64_t h = std::min<int64_t>(
        own_loss + pbcTrunc(m / 255.0 * static_cast<double>(255 - own_loss)), 255);
    r.max_loss_255 = static_cast<uint8_t>(std::max<int64_t>(h, acc_loss));
    r.loss_255 = static_cast<uint8_t>(h);
    r.rtt_ms = uint32_t{dl->delay_ms} + own_rtt_ms_;
    r.remote_bwe_kbps = pbcClampInt32(dl->per_stream_bwe_kbps);

    const int64_t t = dl->alloc_kbps;
    const int64_t target = uplink_target_rate_kbps_;
    const int64_t transfer = uplink_transfer_rate_kbps_;
    bool limited = false;
    // This branch alone moves last_limited_ms, so the 10000 ms below run from the last time the
    // allocation was under the uplink target, not from the last limited result.
    if (t < target) {
      limited = true;
      channel.last_limited_ms = now_ms;
    } else if (transfer <= 500 || channel.last_limited_ms < 1 ||
               (dl->smoothed_loss_255 <= 64 && now_ms >= channel.last_limited_ms + 10000) ||
               t >= transfer - 500) {
      limited = false;
    } else {
      // Hysteresis: a recently limited peer stays limited until its allocation clears the target
      // by 500 kbit/s and by the gain. At low loss a target of 1000 needs 1500, and a target of
      // 2000 needs 2800.
      const float gain = dl->smoothed_loss_255 > 64 ? 2.0f : 1.4f;
      limited = t < target + 500 || t < pbcTrunc(static_cast<double>(target * gain));
    }
    r.dlink_limited = limited;
    RTC_LOG(Verbose, "debug dlink_limited ", limited ? 1 : 0, ", dalloc_low ", t < target ? 1 : 0,
            " , remote_alloc_bw ", t, ", uplink_target_rate_kbps_ ", target,
            ", uplink_transfer_rate_kbps_ ", transfer);

    const int64_t mode = config_.e2e_cc_mode;
    if (has_acc && (mode == 1 || (mode == 2 && limited))) {
      bitrate = acc_bps;
    } else if (mode == 4 && channel.last_bitrate_bps != 0 && has_acc && limited &&
               acc_bps < t * 1000) {
      const int64_t f = channel.last_bitrate_bps;
      // Falls slowly and rises at once: with a last bitrate of 2000000 and an acc rate of 1000000
      // the result is 40000 + 1920000 = 1960000, while an acc rate above the blend is taken
      // directly.
      bitrate = std::max(pbcTrunc(0.04 * static_cast<double>(acc_bps) + 0.96 * static_cast<double>(f)),
                         acc_bps);
    } else {
      bitrate = t * 1000;
    }
  }
  r.bitrate_bps = pbcClampUint32(bitrate);
  channel.last_bitrate_bps = r.bitrate_bps;
  if (has_acc) {
    r.stats->avg_loss_x100 = r.loss_255 * 100 / 255;
    r.stats->avg_rtt_ms = static_cast<int32_t>(std::min<uint32_t>(r.rtt_ms, INT32_MAX));
  }
  // A peer without a bitrate gives no record, but the 0 has been stored above, which turns off the
  // mode 4 smoothing in the next round.
  if (r.bitrate_bps == 0) return;
  if (used < records.size()) {
    records[used] = {uid, std::move(r)};
  } else {
    records.emplace_back(uid, std::move(r));
  }
  ++used;
}

}  // namespace webrtc
