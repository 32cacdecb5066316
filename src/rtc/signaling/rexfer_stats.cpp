/*
 * Running counters become link figures along two separate paths. On a timer tick, the meters are
 * compared with the snapshots of the last report, giving kbps rates, and the snapshots then move
 * forward. On a pong, packet counts are paired up and the four traffic meters fill the link
 * record. Both paths read the same audio and video meters, which reset() puts back to zero.
 */
#include "rtc/signaling/rexfer_stats.h"

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "rtc/call/call_signals.h"
#include "rtc/signaling/vos_session_messages.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

// An option absent from the pong reads as 0, just like one sent with the value 0.
uint32_t optionOf(const std::map<uint8_t, uint32_t>& options, uint8_t key) {
  auto it = options.find(key);
  return it == options.end() ? 0 : it->second;
}

// Bits per second of `bytes` over `spanUs`, in kbps; a negative change (a
// meter reset under its snapshot) counts as 0.
uint32_t rateKbps(uint64_t now, uint64_t before, int64_t spanUs) {
  // The unsigned difference wraps when the counter went back, and the cast makes it negative.
  // spanUs must not be zero; onReportTimer passes at least 1000000. Example: 250000 bytes over
  // 2000000 µs are 1000000 bits per second, returned as 1000.
  const int64_t bits = static_cast<int64_t>(now - before) * 8000000 / spanUs;
  if (bits < 0) return 0;
  return static_cast<uint32_t>(bits / 1000);
}

}  // namespace

RexferStats::RexferStats(int32_t channelIndex, Clock clock)
    : clock_(std::move(clock)),
      channelIndex_(channelIndex),
      audioUp_(channelIndex, "AudioUp"),
      audioDown_(channelIndex, "AudioDown"),
      videoUp_(channelIndex, "VideoUp"),
      videoDown_(channelIndex, "VideoDown") {
  reportTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onReportTimer(); },
                                                   kReportPeriodMs, xpal_mpq_main(), true);
}

// Defined here because the header only forward-declares XpalTimer, and unique_ptr needs the
// complete type to delete it.
RexferStats::~RexferStats() = default;

int64_t RexferStats::now() const {
  if (clock_) return clock_();
  return static_cast<int64_t>(xpal_tick_ns() / 1000);
}

void RexferStats::reset() {
  videoMeter_.resetCounters();
  audioMeter_.resetCounters();
  videoSnapshot_ = {};
  audioSnapshot_ = {};
  // Entries are zeroed, not erased, so references handed out by meterFor stay valid across
  // sessions.
  for (auto& [uid, meter] : userMeters_) meter.resetCounters();
}

StreamTrafficMeter& RexferStats::meterFor(uint32_t uid) { return userMeters_[uid]; }

void RexferStats::removeMeter(uint32_t uid) { userMeters_.erase(uid); }

void RexferStats::onReportTimer() {
  const int64_t nowUs = now();
  // The first tick only sets the time base, as there is no span to divide by yet.
  if (lastReportTime_ < 1) {
    lastReportTime_ = nowUs;
    return;
  }
  // A tick that comes too early changes nothing, so its bytes count in the next report: after a
  // report at 10.0 s, a tick at 10.9 s is skipped and one at 12.9 s covers 2.9 s.
  if (nowUs < lastReportTime_ + kMinReportSpanUs) return;
  const int64_t span = nowUs - lastReportTime_;
  const uint32_t video = rateKbps(videoMeter_.resentBytes, videoSnapshot_.resentBytes, span);
  const uint32_t audio = rateKbps(audioMeter_.resentBytes, audioSnapshot_.resentBytes, span);
  const uint32_t control = rateKbps(controlMeter_.sentBytes, controlSnapshot_.sentBytes, span);
  base::log(base::kLogDebug,
            "[ch%d] RexferController video rexf_kbps = %d, audio rexf_kbps = %d, control kbps = "
            "%d, nows = %ld\n",
            channelIndex_, static_cast<int>(video), static_cast<int>(audio),
            static_cast<int>(control), static_cast<long>(xpal_tick_now()));
  lastReportTime_ = nowUs;
  // Snapshots must move together with lastReportTime_, or the next rate would divide bytes by the
  // wrong span.
  videoSnapshot_ = videoMeter_.counters();
  audioSnapshot_ = audioMeter_.counters();
  controlSnapshot_ = controlMeter_.counters();
  audioResendKbps_ = audio;
  videoResendKbps_ = video;
  controlKbps_ = control;
}

void RexferStats::onPong(const protocol::VosPong1& pong, LinkStatsRecord* linkStats) {
  if (linkStats == nullptr) return;
  const auto& a = pong.optionsA;
  const auto& b = pong.optionsB;
  audioUp_.logQos(optionOf(a, 28), optionOf(a, 30), &linkStats->audioUp);
  // Downlink pairs a count from the pong with the local received count, while uplink takes both
  // from the pong.
  audioDown_.logQos(optionOf(a, 32), static_cast<uint32_t>(audioMeter_.receivedPackets),
                    &linkStats->audioDown);
  videoUp_.logQos(optionOf(b, 29), optionOf(b, 31), &linkStats->videoUp);
  videoDown_.logQos(optionOf(b, 33), static_cast<uint32_t>(videoMeter_.receivedPackets),
                    &linkStats->videoDown);
}

}  // namespace zorva::rtc
