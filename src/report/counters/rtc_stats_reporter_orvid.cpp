#include "report/counters/rtc_stats_reporter_orvid.h"

#include <algorithm>
#include <cinttypes>
#include <map>

#include "base/event_bus.h"
#include "base/log/log.h"
#include "report/counters/counter_collector.h"
#include "report/counters/counter_definitions.h"
#include "report/report_statics.h"
#include "service/globals/rtc_globals.h"
#include "xpal/xpal.h"

namespace zorva::report {

namespace {

constexpr char kReporterTag[] = "[RCRA]";
constexpr char kReporterTagOne[] = "1";
constexpr char kReporterTagZero[] = "0";
constexpr uint64_t kReporterMinuteMs = 60000;
constexpr uint64_t kReporterMinuteMarkMs = 2000 + 100;
constexpr uint64_t kReporterStartupMs = 10000;

// The audio transport's counters, in the order they are added.
struct ReporterTransportCounter {
  int32_t id;
  int64_t (*read)(const AudioTransportInfo&);
  const char* tag;
};
#define ZP_TC(id, expr) {id, [](const AudioTransportInfo& t) -> int64_t { return (expr); }, ""}
#define ZP_TC_TAG(id, expr, tag) \
  {id, [](const AudioTransportInfo& t) -> int64_t { return (expr); }, tag}
#define ZP_TC_ZERO(id) {id, [](const AudioTransportInfo&) -> int64_t { return 0; }, ""}
const ReporterTransportCounter kReporterTransportCounters[] = {
    ZP_TC(12, t.recorded_audio_frames_per_20ms),
    ZP_TC(13, t.played_audio_frames_per_20ms),
    ZP_TC(937, t.uplink_processing_audio_frames_per_20ms),
    ZP_TC(938, t.uplink_processing_pickup_time),
    ZP_TC(728, t.downlink_processing_time),
    ZP_TC(9, t.uplink_processing_time),
    ZP_TC(15, t.output_route),
    ZP_TC(762, t.channel_profile),
    ZP_TC(627, t.record_frequency_khz),
    ZP_TC(626, t.playback_frequency_khz),
    ZP_TC(251, static_cast<int64_t>(t.audio_profile) * 16 + t.audio_scenario),
    ZP_TC(620, t.further_value),
    ZP_TC_TAG(147, t.further[0], kReporterTagOne),
    ZP_TC_TAG(8, t.voice_detected ? 1 : 0, kReporterTagOne),
    ZP_TC_TAG(148, t.further[1], kReporterTagOne),
    ZP_TC(187, t.playback_mix_average_delay),
    ZP_TC(732, static_cast<int64_t>(t.played_total_audio_frames)),
    ZP_TC(982, static_cast<int64_t>(t.playback_mixed_total_delay)),
    ZP_TC_ZERO(738),
    ZP_TC(250, t.adm_type),
    ZP_TC(825, static_cast<int64_t>(t.echo_return_loss)),
    ZP_TC(824, static_cast<int64_t>(t.residual_echo_likelihood * 100.0f)),
    ZP_TC_ZERO(834),
    ZP_TC_ZERO(835),
    ZP_TC_ZERO(836),
    ZP_TC_ZERO(2),
    ZP_TC_ZERO(5),
    ZP_TC_TAG(551, t.adm_recorded_mic1_signal_level, kReporterTagOne),
    ZP_TC_TAG(552, t.adm_recorded_mic2_signal_level, kReporterTagOne),
    ZP_TC_ZERO(6),
    ZP_TC_ZERO(7),
    ZP_TC_ZERO(737),
    ZP_TC_ZERO(786),
    ZP_TC_ZERO(788),
    ZP_TC_ZERO(792),
    ZP_TC_ZERO(793),
    ZP_TC_ZERO(794),
    ZP_TC_ZERO(791),
    ZP_TC_ZERO(787),
    ZP_TC_ZERO(790),
    ZP_TC_ZERO(634),
    ZP_TC(9005, t.apm_algorithm_delay),
    ZP_TC_ZERO(553),
    ZP_TC_ZERO(554),
    ZP_TC_ZERO(936),
    ZP_TC_ZERO(117),
    ZP_TC_ZERO(118),
    ZP_TC_ZERO(564),
    ZP_TC_ZERO(514),
    ZP_TC_ZERO(845),
    ZP_TC_ZERO(839),
    ZP_TC_ZERO(840),
    ZP_TC_ZERO(841),
    ZP_TC_ZERO(846),
    {829, [](const AudioTransportInfo&) -> int64_t { return 0; }, kReporterTagOne},
    {830, [](const AudioTransportInfo&) -> int64_t { return 0; }, kReporterTagOne},
    {831, [](const AudioTransportInfo&) -> int64_t { return 0; }, kReporterTagOne},
    {832, [](const AudioTransportInfo&) -> int64_t { return 0; }, kReporterTagOne},
    ZP_TC_ZERO(573),
    ZP_TC_ZERO(656),
    ZP_TC_ZERO(635),
    ZP_TC_ZERO(683),
    ZP_TC_ZERO(1009),
};
#undef ZP_TC
#undef ZP_TC_TAG
#undef ZP_TC_ZERO

bool reporterInRange1To100(int64_t v) { return v >= 1 && v <= 100; }

// (now - reference) as the engine ticks go; a reference in the future (a
// bad join tick) marks nothing.
bool reporterMinuteMark(uint64_t now, uint64_t ref) {
  return now >= ref && (now - ref) % kReporterMinuteMs < kReporterMinuteMarkMs;
}

}  // namespace

RtcStatsReporterOrvid::RtcStatsReporterOrvid(IReportSink* sink)
    : collector_(std::make_shared<CounterCollector>()) {
  collector_->setLink(sink);
}

RtcStatsReporterOrvid::~RtcStatsReporterOrvid() {
  base::log(base::kLogInfo, "%s: ~RtcStatsReporterOrvid", kReporterTag);
  collector_.reset();
}

CallRoles RtcStatsReporterOrvid::rolesOf(const CallStatsReading& entry) {
  CallRoles roles;
  roles.communication = (entry.role_flags & kRoleCommunication) != 0;
  roles.broadcaster = (entry.role_flags & kRoleBroadcaster) != 0;
  roles.audience = (entry.role_flags & kRoleAudience) != 0;
  roles.vip = (entry.role_flags & kRoleVip) != 0;
  return roles;
}

std::optional<std::pair<int32_t, int32_t>> RtcStatsReporterOrvid::freezeCounterIds(
    const CallRoles& roles, std::string_view* name) {
  std::optional<std::pair<int32_t, int32_t>> ids;
  std::string_view role;
  if (roles.communication) {
    ids = {154, 155};
    role = "communication";
  } else if (roles.broadcaster && roles.vip) {
    ids = {166, 167};
    role = "VIP Audience";
  } else if (roles.broadcaster) {
    ids = {160, 161};
    role = "Broadcaster";
  } else if (roles.audience) {
    ids = {166, 167};
    role = "Audience";
  }
  if (ids) {
    base::log(base::kLogDebug, "%s: AUDIO_REMOTE_DOWNLINK %.*s", kReporterTag,
              static_cast<int>(role.size()), role.data());
  }
  if (name != nullptr) *name = role;
  return ids;
}

bool RtcStatsReporterOrvid::streamInSpace(const RtcStatsSnapshot& snapshot, uint32_t ssrc,
                                          uint64_t spaceId, bool send) {
  for (const BuilderInfo& info : snapshot.builder_infos) {
    if (info.space_id != spaceId) continue;
    const std::vector<uint32_t>& ssrcs = send ? info.send_ssrcs : info.receive_ssrcs;
    return std::find(ssrcs.begin(), ssrcs.end(), ssrc) != ssrcs.end();
  }
  return false;
}

uint64_t RtcStatsReporterOrvid::firstSeen(uint32_t ssrc) {
  return firstSeen_.try_emplace(ssrc, xpal_tick_now()).first->second;
}

CounterSample RtcStatsReporterOrvid::makeHeader(const CallStatsReading& entry,
                                                uint64_t refTick) const {
  CounterSample h;
  h.value = -1;
  h.tagErrorCode = 6;
  h.spaceId = entry.space_id;
  h.keyText = entry.call_id;
  h.ctxValue1 = entry.uid;
  h.ctxValue2 = entry.connection_id;
  h.contextFlag = entry.network_flag != 0;
  h.lts = static_cast<int64_t>(xpal_time_ms());
  h.minuteFlag = reporterMinuteMark(xpal_tick_now(), refTick);
  return h;
}

CounterSample RtcStatsReporterOrvid::makeVideoHeader(const CallStatsReading& entry) const {
  CounterSample h = makeHeader(entry, entry.join_tick_ms);
  const uint64_t now = xpal_tick_now();
  h.startupFlag = now >= entry.join_tick_ms && now - entry.join_tick_ms < kReporterStartupMs;
  return h;
}

void RtcStatsReporterOrvid::addCounter(List& list, CounterSample& header, int32_t id,
                                       int64_t value, std::string_view tag) {
  if (!tag.empty()) header.tag.assign(tag);
  // Figures wider than a counter keep their low 32 bits.
  const auto v = static_cast<int32_t>(value);
  // Counters with a minimum are held back at or below it.
  const auto& minimums = counterMinimumValues();
  if (const auto it = minimums.find(id); it != minimums.end() && v <= it->second) return;
  header.counterId = id;
  header.value = v;
  list.push_back(header);
}

void RtcStatsReporterOrvid::List::push_back(const CounterSample& sample) {
  if (size_ < slots_.size()) {
    slots_[size_] = sample;
  } else {
    slots_.push_back(sample);
  }
  ++size_;
}

void RtcStatsReporterOrvid::handOver(List& list, bool bypass) {
  if (list.empty()) return;
  collector_->addCountersInPlace(list.samples(), bypass);
  list.clear();
}

void RtcStatsReporterOrvid::onStatsSnapshot(const RtcStatsSnapshot& snapshot) {
  PeerMediaFlagMap flags;
  for (const CallStatsReading& entry : snapshot.call_stats) {
    for (const auto& [uid, f] : entry.peer_media_flags) {
      flags.try_emplace(uid, PeerMediaFlags{f.first != 0, f.second != 0});
    }
  }
  collector_->setPeerMediaFlags(std::move(flags));
  const bool bypass = snapshot.triggered;
  buildAudioCounters(snapshot, bypass);
  buildVideoCounters(snapshot, bypass);
  buildCallCounters(snapshot, bypass);
  buildPacketTimingCounters(snapshot, bypass);
  buildSystemCounters(snapshot, bypass);
  if (snapshot.triggered) {
    collector_->forceReport();
    if (snapshot.offline_uid == 0) collector_->clearSpace(snapshot.left_call);
  }
}

void RtcStatsReporterOrvid::buildAudioCounters(const RtcStatsSnapshot& snapshot, bool bypass) {
  List& list = list_;
  for (const CallStatsReading& entry : snapshot.call_stats) {
    const uint64_t space = entry.space_id;
    CounterSample header = makeHeader(entry, entry.join_tick_ms);
    const auto transport = std::find_if(
        snapshot.audio_transports.begin(), snapshot.audio_transports.end(),
        [space](const AudioTransportInfo& t) { return t.space_ids.count(space) != 0; });
    if (transport != snapshot.audio_transports.end()) {
      for (const ReporterTransportCounter& c : kReporterTransportCounters) {
        addCounter(list, header, c.id, c.read(*transport), c.tag);
      }
    } else {
      base::log(base::kLogWarning,
                "%s: report_ctx.space_id %" PRIu64 " not found, audio_transport_stats size %zu",
                kReporterTag, space, snapshot.audio_transports.size());
    }
    for (const ConnectionStatsInfo& c : snapshot.connections) {
      if (c.space_id != space) continue;
      addCounter(list, header, 19, c.txAudioKBitRate);
      addCounter(list, header, 20, c.rxAudioKBitRate);
      break;
    }
    if (!snapshot.local_audio_tracks.empty()) {
      const LocalAudioTrackInfo& t = snapshot.local_audio_tracks.front();
      addCounter(list, header, 252, t.missed_audio_frames);
      addCounter(list, header, 670, t.enabled ? 1 : 0);
    }
    if (!snapshot.audio_engine_states.empty()) {
      const AudioEngineState& s = snapshot.audio_engine_states.front();
      addCounter(list, header, 188, s.flags);
      addCounter(list, header, 671, s.level);
      addCounter(list, header, 675, s.figure);
    }
    handOver(list, bypass);

    for (const AudioSendStreamInfo& s : snapshot.audio_send_streams) {
      if (!streamInSpace(snapshot, s.local_ssrc, space, true)) continue;
      CounterSample h = makeHeader(entry, firstSeen(s.local_ssrc));
      addCounter(list, h, 4500, s.fraction_lost);
      addCounter(list, h, 4501, s.rtt_ms);
      addCounter(list, h, 4502, s.jitter_ms);
      addCounter(list, h, 21, s.bitrate);
      addCounter(list, h, 784, s.audio_target_bitrate_kbps);
      addCounter(list, h, 914, s.codec_payload_type);
      addCounter(list, h, 781, s.audio_level);
      addCounter(list, h, 956, s.packets_lost);
      addCounter(list, h, 957, s.input_energy);
      addCounter(list, h, 959, s.retransmitted_kbps);
      addCounter(list, h, 960, s.uplink_packet_loss);
      addCounter(list, h, 837, s.typing_noise_detected);
      handOver(list, bypass);
    }

    // A remote track carries no stream id: its call is its space, its
    // stream the remote user.
    const CallRoles roles = rolesOf(entry);
    for (const RemoteAudioTrackReading& r : snapshot.remote_audio_tracks) {
      if (r.space_id != space) continue;
      CounterSample h = makeHeader(entry, firstSeen(r.uid));
      h.peer = r.uid;
      addCounter(list, h, 4307, r.quality);
      addCounter(list, h, 595, r.audio_loss_rate);
      addCounter(list, h, 525, r.num_channels);
      addCounter(list, h, 776, r.received_sample_rate);
      addCounter(list, h, 775, r.received_bitrate);
      addCounter(list, h, 913, r.jitter_buffer_delay);
      addCounter(list, h, 912, r.network_transport_delay);
      addCounter(list, h, 820, r.total_frozen_time);
      addCounter(list, h, 819, r.frozen_rate);
      addCounter(list, h, 561, r.quality);
      const int64_t delay = static_cast<int64_t>(r.network_transport_delay) + r.jitter_buffer_delay;
      if (delay >= 0) addCounter(list, h, 970, delay);
      addCounter(list, h, 989, r.num_channels);
      addCounter(list, h, 653, r.received_bitrate);
      addCounter(list, h, 628, r.received_sample_rate);
      if (reporterInRange1To100(r.audio_loss_rate)) addCounter(list, h, 812, r.audio_loss_rate);
      if (reporterInRange1To100(r.frozen_rate)) addCounter(list, h, 886, r.frozen_rate);
      addCounter(list, h, 855, r.quality);
      std::optional<std::pair<int32_t, int32_t>> rolePair;
      std::string_view roleName;
      if (roles.communication) {
        rolePair = {317, 320};
        roleName = "communication";
      } else if (roles.broadcaster && !roles.vip) {
        rolePair = {318, 321};
        roleName = "Broadcaster";
      } else if (roles.broadcaster || roles.audience) {
        rolePair = {319, 322};
        roleName = roles.vip ? "VIP Audience" : "Audience";
      }
      if (rolePair) {
        base::log(base::kLogDebug, "%s: %.*s", kReporterTag, static_cast<int>(roleName.size()),
                  roleName.data());
        addCounter(list, h, rolePair->first, r.frozen_rate, kReporterTagZero);
        addCounter(list, h, rolePair->second, r.total_frozen_time, kReporterTagZero);
      } else {
        base::log(base::kLogWarning, "%s: Failed to found audio frozenId", kReporterTag);
      }
      if (const auto ids = freezeCounterIds(roles, nullptr)) {
        addCounter(list, h, ids->first, r.frozen_rate, kReporterTagZero);
        addCounter(list, h, ids->second, r.total_frozen_time, kReporterTagZero);
      }
      handOver(list, bypass);
    }

    for (const AudioReceiveStreamInfo& r : snapshot.audio_receive_streams) {
      const auto ssrc = static_cast<uint32_t>(r.remote_ssrc);
      if (!streamInSpace(snapshot, ssrc, space, false)) continue;
      CounterSample h = makeHeader(entry, firstSeen(ssrc));
      addCounter(list, h, 851, r.frozen_cnt_200_ms);
      handOver(list, bypass);
    }
  }
}

void RtcStatsReporterOrvid::buildVideoCounters(const RtcStatsSnapshot& snapshot, bool bypass) {
  static constexpr int32_t kFirst[] = {60, 61, 62, 243, 244, 245, 246, 526, 952, 953};
  List& list = list_;
  for (const CallStatsReading& entry : snapshot.call_stats) {
    CounterSample header = makeVideoHeader(entry);
    for (int32_t id : kFirst) addCounter(list, header, id, 0);
    handOver(list, bypass);
    header = makeVideoHeader(entry);
    addCounter(list, header, 933, 0);
    addCounter(list, header, 934, 0);
    handOver(list, bypass);

    int64_t bandwidth = 0;
    for (const BuilderInfo& info : snapshot.builder_infos) {
      if (info.space_id == entry.space_id) {
        bandwidth = info.send_bandwidth_bps;
        break;
      }
    }
    const std::array<int64_t, 4> figures{bandwidth, 0, 0, 0};
    if (figures != lastVideoSent_) {
      base::VideoSentStatEvent event;
      event.value0 = 0;
      event.bandwidthEstimate = static_cast<uint32_t>(bandwidth);
      if (base::EventBus* bus = rtc::RtcGlobals::instance().eventBus()) bus->post(event);
      lastVideoSent_ = figures;
    }
  }
}

void RtcStatsReporterOrvid::buildCallCounters(const RtcStatsSnapshot& snapshot, bool bypass) {
  List& list = list_;
  for (const CallStatsReading& entry : snapshot.call_stats) {
    CounterSample header = makeHeader(entry, entry.join_tick_ms);
    for (const auto& [id, value] : entry.counters) {
      addCounter(list, header, static_cast<int32_t>(id), value);
    }
    handOver(list, bypass);
    for (const auto& [uid, counters] : entry.peer_counters) {
      CounterSample h = makeHeader(entry, entry.join_tick_ms);
      h.peer = uid;
      for (const auto& [id, value] : counters) addCounter(list, h, static_cast<int32_t>(id), value);
      handOver(list, bypass);
    }
  }
}

void RtcStatsReporterOrvid::buildPacketTimingCounters(const RtcStatsSnapshot& snapshot,
                                                      bool bypass) {
  List& list = list_;
  for (const CallStatsReading& entry : snapshot.call_stats) {
    for (const PacketTimingReading& timing : snapshot.packet_timings) {
      if (timing.space_id != entry.space_id) continue;
      CounterSample header = makeHeader(entry, entry.join_tick_ms);
      // Group k numbers its values from 7k + `first`; a group outside 0-4
      // would land on other counters' ids.
      const auto addGroups = [&](const auto& groups, int32_t first) {
        for (const auto& [group, samples] : groups) {
          if (group < 0 || group > kMaxTimingGroup) {
            base::log(base::kLogWarning, "%s: packet timing group %d out of range, dropped",
                      kReporterTag, group);
            continue;
          }
          for (const auto& values : samples) {
            for (size_t i = 0; i < values.size(); ++i) {
              addCounter(list, header, 7 * group + first + static_cast<int32_t>(i), values[i]);
            }
            handOver(list, bypass);
          }
        }
      };
      addGroups(timing.three_value_groups, 204);
      addGroups(timing.four_value_groups, 200);
      for (const PlainTimingSample& s : timing.samples) {
        header.lts = s.time_ms;
        addCounter(list, header, 122, s.first);
        addCounter(list, header, 123, s.second);
        addCounter(list, header, 125, s.value);
        addCounter(list, header, 124, s.second - s.first);
        handOver(list, bypass);
      }
      for (const auto& [uid, counters] : timing.peer_counters) {
        header.peer = uid;
        for (const auto& [id, value] : counters) {
          const auto cid = static_cast<int32_t>(id);
          if (isInternalCounter(cid) || (isExternalCounter(cid) && cid != kFallbackCounterId)) {
            base::log(base::kLogInfo,
                      "%s: external_counter_id[%d], external counterId is duplicated with "
                      "internal counterId",
                      kReporterTag, cid);
            continue;
          }
          addCounter(list, header, cid, value);
        }
        handOver(list, bypass);
      }
      if (timing.further[0] > 0) {
        addCounter(list, header, 817, timing.further[0]);
        handOver(list, bypass);
      }
      if (timing.further[1] > 0) {
        addCounter(list, header, 306, timing.further[1]);
        handOver(list, bypass);
      }
    }
  }
}

void RtcStatsReporterOrvid::buildSystemCounters(const RtcStatsSnapshot& snapshot, bool bypass) {
  const SystemInfo& sys = snapshot.system;
  int64_t process = 0;
  int64_t used = 0;
  if (sys.total_physical_mem_mb != 0) {
    const int64_t total = sys.total_physical_mem_mb;
    process = 100 * static_cast<int64_t>(sys.proc_resident_mem_mb) / total;
    used = std::max<int64_t>(
        0, 100 * (total - static_cast<int64_t>(sys.free_physical_mem_mb)) / total);
  }
  List& list = list_;
  for (const CallStatsReading& entry : snapshot.call_stats) {
    CounterSample header = makeHeader(entry, entry.join_tick_ms);
    addCounter(list, header, 510, std::min<int64_t>(process, INT32_MAX));
    addCounter(list, header, 511, std::min<int64_t>(used, INT32_MAX));
    handOver(list, bypass);
  }
}

}  // namespace zorva::report
