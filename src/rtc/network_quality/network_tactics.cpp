/*
 * Turns loss, round-trip and jitter figures into quality grades and exchanges them with the peers
 * of the call. Link statistics fill the loss windows, from which updateQos grades both directions
 * and forwards the result to the host. A timer broadcasts the stored local figures and the last
 * computed grades to the peers. Reports coming back fill peers_, which supplies the peers' grades,
 * the worst loss handed to the PeerLossSink and the number of copies of the next broadcast.
 * Separately, video statistics track whether the sending bitrate has finished ramping up after a
 * join.
 */
#include "rtc/network_quality/network_tactics.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/log/log.h"
#include "commons/clock.h"
#include "rtc/call/call_signals.h"
#include "rtc/local_user/peer_manager.h"

namespace zorva::rtc {

namespace {

int64_t nowMs() { return static_cast<int64_t>(commons::tickNowMs()); }

// Steps for pushPeerLoss: 10 gives 0, 11 and 25 give 1, 26 gives 2.
int32_t level3(uint32_t value) { return value < 11 ? 0 : (value < 26 ? 1 : 2); }

}  // namespace

// Holds a plain pointer back to its tactics; the tactics clear it before
// they go, so a delivery already queued does nothing.
class NetworkTactics::BusHandler : public base::EventBusHandler<base::VideoSentStatEvent> {
 public:
  explicit BusHandler(NetworkTactics* owner) : owner_(owner) {}
  void onEvent(const base::VideoSentStatEvent& event) override {
    if (owner_ != nullptr) owner_->onVideoSentStat(event);
  }
  void detach() { owner_ = nullptr; }

 private:
  NetworkTactics* owner_;
};

NetworkTactics::NetworkTactics(NetworkTacticsHost& host) : host_(host) {
  // The period is chosen once, here; reportDownlinkLoss reads the same key again at each report,
  // so a later change of the parameter alters the loss query but not this timer.
  reportIntervalMs_ = host_.readParamInt(kFilterMaxWindowKey) >= 1 ? 1000 : 2000;
  reportTimer_ = host_.createTimer([this] { sendTacticsReport(); }, reportIntervalMs_);
  busHandler_ = std::make_shared<BusHandler>(this);
  if (base::EventBus* bus = host_.eventBus()) {
    bus->subscribe<base::VideoSentStatEvent>(busHandler_, 0);
  }
}

NetworkTactics::~NetworkTactics() {
  // Must precede the reset, after which the handler can no longer be reached from here although a
  // queued delivery may still hold it.
  busHandler_->detach();
  busHandler_.reset();
  reportTimer_.reset();
}

void NetworkTactics::connectSignals(CallSignals& signals) {
  signals.onVosLinkStats.connect(this, [this](uint32_t link, const LinkStatsRecord& record) {
    LinkLossStats stats;
    stats.rtt = record.rtt;
    stats.audioUplinkLoss = static_cast<uint32_t>(record.audioUp.loss);
    stats.audioDownlinkLoss = static_cast<uint32_t>(record.audioDown.loss);
    stats.videoUplinkLoss = static_cast<uint32_t>(record.videoUp.loss);
    stats.videoDownlinkLoss = static_cast<uint32_t>(record.videoDown.loss);
    onLinkStats(link, stats);
  });
  signals.onVosQualityReport.connect(this, [this](uint32_t link, const VosQualityReport& report) {
    onQualityReport(link, report.figure);
  });
  signals.joinChannel.connect(this, [this](const protocol::CmdJoinChannel&) { onJoinChannel(); });
  signals.peerOffline.connect(
      this, [this](uint32_t uid, const std::string&, int) { onPeerGone(uid); });
}

// ---- inputs

void NetworkTactics::onLinkStats(uint32_t linkIndex, const LinkLossStats& stats) {
  // One clock reading stamps both updates. Audio loss is kept per link, but video_ and rtt_ are
  // shared, so with several links they follow whichever reported last. Each update checks its own
  // range: a refused audio pair does not stop the video pair from being stored.
  const int64_t now = nowMs();
  links_[linkIndex].update(stats.audioUplinkLoss, stats.audioDownlinkLoss, now);
  video_.update(stats.videoUplinkLoss, stats.videoDownlinkLoss, now);
  rtt_ = stats.rtt;
}

// Restarts the ramp-up watch: rampState_ 1 means watching and 2 finished. The loss windows and
// peer records are left as they are.
void NetworkTactics::onJoinChannel() {
  refBitrate_ = host_.videoTargetBitrate();
  maxTarget_ = target_ = bwe_ = media_ = qp_ = 0;
  rampState_ = 1;
  rampStallCount_ = 0;
  waitZeroTarget_ = true;
  base::log(base::kLogDebug, "[tactics] join channel, bitrate:%d\n", static_cast<int>(refBitrate_));
}

void NetworkTactics::onVideoProfileChanged() {
  refBitrate_ = host_.videoTargetBitrate();
  base::log(base::kLogDebug, "[tactics] video profile changed, new bitrate:%d\n",
            static_cast<int>(refBitrate_));
}

void NetworkTactics::onTransportJitter(uint32_t up, uint32_t down) {
  jitterUp_ = up;
  jitterDown_ = down;
  // Zero in jitterTimeMs_ means that no transport jitter has arrived, so a clock reading of 0 is
  // raised to 1 to keep the two apart.
  jitterTimeMs_ = std::max<int64_t>(1, nowMs());
}

void NetworkTactics::onAudioDownlinkReport(const AudioDownlinkReport& report) {
  local_.rtt = report.rtt;
  local_.jitter = report.jitter;
  local_.frameLoss = report.lostFrameRate;
  local_.continuousLoss = report.continuousLoss;
  base::log(base::kLogInfo, "[tactics] rtt:%d lost frame rate:%d continus lost:%d jitter:%d",
            report.rtt, report.lostFrameRate, report.continuousLoss, report.jitter);
}

void NetworkTactics::onQualityReport(uint32_t, uint16_t reportJitter) {
  lastReportJitter_ = reportJitter;
  // A quality report from any link ends a running ramp-up watch, whatever bitrate has been
  // reached.
  if (rampState_ == 1) rampState_ = 2;
}

void NetworkTactics::onVideoSentStat(const base::VideoSentStatEvent& event) {
  ++videoSentStats_;
  bwe_ = event.bandwidthEstimate;
  target_ = event.targetBitrate;
  media_ = event.mediaBitrate;
  qp_ = event.quantiser;
  // Runs after the fields are stored because it judges the new target_.
  checkRampUp();
  base::log(base::kLogDebug, "NO bwe %d , target:%d, media:%d, qp:%d\r\n", static_cast<int>(bwe_),
            static_cast<int>(target_), static_cast<int>(media_), static_cast<int>(qp_));
}

// Finishes the watch when the target nears the reference bitrate or stops growing. Once finished,
// it does nothing until onJoinChannel sets the state back to 1.
void NetworkTactics::checkRampUp() {
  if (rampState_ == 2) return;
  // The first zero target after a join is passed over once. A further zero goes through the checks
  // below and counts as a stall, since it cannot exceed maxTarget_.
  if (waitZeroTarget_ && target_ == 0) {
    waitZeroTarget_ = false;
    return;
  }
  // With a reference of 1000, a target of 900 finishes at once. With a reference of 0, any target
  // above 0 does.
  if (static_cast<float>(target_) > static_cast<float>(refBitrate_) * 0.85f) {
    base::log(base::kLogInfo, "[tactics] 85%% to Ramp up finished( %u / %u )\n", target_,
              refBitrate_);
    rampState_ = 2;
    return;
  }
  // A new maximum clears the stall count, so two samples without one must follow in a row. Targets
  // 300, 500, 400, 450 finish at the last: 500 is the maximum, then 400 and 450 each count as a
  // stall.
  if (target_ > maxTarget_) {
    maxTarget_ = target_;
    rampStallCount_ = 0;
    return;
  }
  if (rampStallCount_ < 2) ++rampStallCount_;
  if (rampStallCount_ >= 2) {
    base::log(base::kLogInfo, "[tactics] Ramp up finished\n");
    rampState_ = 2;
  }
}

// ---- figures

int32_t NetworkTactics::uplinkLossRate() {
  // -1 stands for no figure, which qualityScore grades 0. With the audio uplink enabled the worst
  // link counts, and links without samples yield 0. Having no network overrides both cases with
  // 100.
  int32_t rate = -1;
  if (!host_.isAudioUplinkDisabled()) {
    rate = 0;
    for (auto& [index, pair] : links_) {
      rate = std::max(rate, pair.up.query(LossWindow::kNewest));
    }
  }
  if (host_.currentNetworkType() == 0) rate = 100;
  base::log(base::kLogDebug, "[tactics] uplink lostrate = %d", rate);
  return rate;
}

// Has a side effect: each call with a peer manager present also passes the result and the audio
// figure to setDownlinkLoss, even when the caller is isNetworkPoor. Without a peer manager the
// result is -1, or 100 when there is no network.
int32_t NetworkTactics::downlinkLossRate() {
  PeerManager* peers = host_.peerManager();
  int32_t video = -1;
  if (peers != nullptr && !peers->videoReceiving()) {
    video = video_.down.query(LossWindow::kNewest);
    if (video > 100) {
      base::log(base::kLogWarning, "[tactics] invalid downlink video lost rate = %d", video);
      video = -1;
    }
  }
  int32_t audio = -1;
  int32_t result = video;
  if (peers != nullptr && !peers->audioReceiving()) {
    audio = 0;
    for (auto& [index, pair] : links_) {
      audio = std::max(audio, pair.down.query(LossWindow::kNewest));
    }
    result = std::max(video, audio);
  }
  // Only the combined result is forced to 100; the audio figure goes to the peer manager as
  // measured.
  if (host_.currentNetworkType() == 0) result = 100;
  base::log(base::kLogDebug, "[tactics] downlink lostrate = %d", result);
  if (peers != nullptr) peers->setDownlinkLoss(result, audio);
  return result;
}

// Weighs the three inputs into one mark, lower being better, and grades it 1 to 5; a negative loss
// gives 0. Each term is cut to an integer on its own. Loss 20, rtt 200 and jitter 40 give 342 + 26
// + 20 = 388, grade 3. Loss dominates: 10 alone gives 171, already grade 2, and 100 alone gives
// 1714, grade 5.
uint32_t NetworkTactics::qualityScore(int32_t loss, uint16_t rtt, uint16_t jitter) {
  if (loss < 0) return 0;
  const int64_t mark = int64_t{120} * loss / 7 + int64_t{2} * rtt / 15 + jitter / 2;
  base::log(base::kLogDebug, "NO mark: %u", static_cast<unsigned>(mark));
  base::log(base::kLogDebug, "NO state loss %d, rtt: %u, jitter %u", loss, rtt, jitter);
  if (mark < 170) return 1;
  if (mark < 360) return 2;
  if (mark < 590) return 3;
  if (mark <= 999) {
    base::log(base::kLogDebug, "NO return 4");
    return 4;
  }
  base::log(base::kLogDebug, "NO return 5");
  return 5;
}

// Grades outside the 1 to 5 scale carry a state: 6 for no network, 0 for a media link that is
// down. The network is tested first, so 6 wins when both hold.
void NetworkTactics::computeNetworkQuality() {
  if (host_.currentNetworkType() == 0) {
    uplinkQuality_ = downlinkQuality_ = 6;
  } else if (!host_.mediaLinkUp()) {
    uplinkQuality_ = downlinkQuality_ = 0;
  } else {
    // Once transport jitter has arrived it replaces the report jitter in both directions; until
    // then both directions share the one report figure.
    const bool transportJitter = jitterTimeMs_ != 0;
    const auto up = static_cast<uint16_t>(transportJitter ? jitterUp_ : reportJitter());
    const auto down = static_cast<uint16_t>(transportJitter ? jitterDown_ : reportJitter());
    const auto rtt = static_cast<uint16_t>(rtt_);
    uplinkQuality_ = qualityScore(uplinkLossRate(), rtt, up);
    downlinkQuality_ = qualityScore(downlinkLossRate(), rtt, down);
  }
  base::log(base::kLogDebug, "uplink netquality: %u , downlinkNetworkQuality %u", uplinkQuality_,
            downlinkQuality_);
}

// The local grades are computed and forwarded first, even when there is no network. Peers' grades
// follow only while the network and the media link are up.
void NetworkTactics::updateQos() {
  computeNetworkQuality();
  base::log(base::kLogDebug, "[tactics] local qos uplink = %u downlink = %u", uplinkQuality_,
            downlinkQuality_);
  host_.forwardNetworkQuality(host_.localUid(), uplinkQuality_, downlinkQuality_);
  if (host_.currentNetworkType() == 0 || !host_.mediaLinkUp()) return;
  // The application's handler may not change the table, but copy the uids
  // so that nothing it does can invalidate the walk.
  std::vector<uint32_t> uids;
  uids.reserve(peers_.size());
  for (const auto& [uid, record] : peers_) {
    if (uid != 0) uids.push_back(uid);
  }
  // Each grade is looked up afresh by uid, so a record erased during the walk gives 0 instead of a
  // dangling reference.
  for (uint32_t uid : uids) {
    const uint32_t up = peerUplinkQuality(uid);
    const uint32_t down = peerDownlinkQuality(uid);
    base::log(base::kLogDebug, "[tactics] peer qos uid = %u, uplink_qos = %d, downlink_qos = %d",
              uid, static_cast<int>(up), static_cast<int>(down));
    host_.forwardNetworkQuality(uid, up, down);
  }
}

// Hands out the grades of the last computeNetworkQuality without recomputing them.
void NetworkTactics::getQos(uint32_t& uplink, uint32_t& downlink) {
  uplink = uplinkQuality_;
  downlink = downlinkQuality_;
}

// Both limits are exclusive: a loss of 20 with a jitter of 500 is not yet poor. Having no network
// counts as poor because the loss is then 100, while an unknown loss of -1 leaves the decision to
// the jitter.
bool NetworkTactics::isNetworkPoor() { return downlinkLossRate() > 20 || reportJitter() > 500; }

// ---- peer reports

int32_t NetworkTactics::reportDownlinkLoss() {
  // The maximum keeps a loss peak in the reports for as long as it stays in the window; the newest
  // value lets it go with the next sample.
  const int kind =
      host_.readParamInt(kFilterMaxWindowKey) >= 1 ? LossWindow::kNewest : LossWindow::kMaximum;
  int32_t loss = 0;
  for (auto& [index, pair] : links_) loss = std::max(loss, pair.down.query(kind));
  return loss > 100 ? -1 : loss;
}

int32_t NetworkTactics::reportUplinkLoss() {
  int32_t loss = 0;
  for (auto& [index, pair] : links_) loss = std::max(loss, pair.up.query(LossWindow::kNewest));
  return loss > 100 ? -1 : loss;
}

void NetworkTactics::sendTacticsReport() {
  // A value below 1 means the default of 5. Reports stop once presentCount reaches the limit, so
  // with 5 the fifth present peer silences them; without a peer manager they are sent regardless.
  const int32_t configured = host_.readParamInt(kUpLimitKey);
  const int32_t limit = configured >= 1 ? configured : 5;
  PeerManager* peers = host_.peerManager();
  if (peers != nullptr && peers->presentCount() >= limit) return;

  const int32_t down = reportDownlinkLoss();
  const int32_t up = reportUplinkLoss();
  using F = TacticsLastmileReport;
  TacticsLastmileReport report;
  report.fields[F::kUid] = host_.localUid();
  report.fields[F::kFrameLoss] = local_.frameLoss;
  report.fields[F::kRtt] = local_.rtt;
  report.fields[F::kJitter] = local_.jitter;
  report.fields[F::kContinuousLoss] = local_.continuousLoss;
  // The fields are unsigned, so the -1 of an invalid loss is sent as 0 and does not wrap to a huge
  // number.
  report.fields[F::kDownlinkLoss] = down < 0 ? 0 : static_cast<uint32_t>(down);
  report.fields[F::kUplinkLoss] = up < 0 ? 0 : static_cast<uint32_t>(up);
  report.fields[F::kDownlinkQuality] = downlinkQuality_;
  report.fields[F::kUplinkQuality] = uplinkQuality_;
  std::array<uint8_t, F::kPackedSize> bytes;
  report.pack(bytes);

  // Peers' figures are what they sent: keep the sum wide.
  int64_t worstPeerDown = 0;
  for (const auto& [uid, record] : peers_) {
    worstPeerDown = std::max<int64_t>(worstPeerDown, record.downlinkLoss);
  }
  // Sends more copies of the same packed bytes as loss grows: a sum of 0 to 29 gives one, 30 to 59
  // two, 60 or more three. A worst peer loss of 25 with an uplink loss of 10 makes 35, hence two
  // copies.
  const int64_t count = std::min<int64_t>((worstPeerDown + up) / 30 + 1, 3);
  for (int64_t i = 0; i < count; ++i) host_.broadcastTacticsReport(bytes);
  base::log(base::kLogDebug, "[tactics] downlost:%d, uplost:%d, downqos:%d, upqos:%d, max local count:%d\n",
            down, up, static_cast<int>(downlinkQuality_), static_cast<int>(uplinkQuality_),
            static_cast<int>(count));
}

void NetworkTactics::onLastmilePacket(uint32_t senderUid, std::span<const uint8_t> bytes) {
  const TacticsParsed parsed = parseTacticsReport(bytes);
  switch (parsed.result) {
    case TacticsParseResult::kLengthExceeded:
      base::log(base::kLogError, "[tactics] lastmile packet length %u exceeded data length %zu!",
                parsed.length, bytes.size());
      return;
    case TacticsParseResult::kOtherService:
      base::log(base::kLogDebug, "[tactics] lastmile packet server:%u type error!\n",
                parsed.service);
      return;
    case TacticsParseResult::kOtherUri:
      return;
    case TacticsParseResult::kReport:
      break;
  }
  using F = TacticsLastmileReport;
  const auto& f = parsed.report.fields;
  // Records are keyed by sender, so a report naming another uid is dropped before it can touch
  // peers_.
  if (f[F::kUid] != senderUid) {
    base::log(base::kLogWarning, "[tactics] lastmile report of uid %u from sender %u dropped",
              f[F::kUid], senderUid);
    return;
  }
  const int64_t now = nowMs();
  // Creates the record on a peer's first report. It has to come before pushPeerLoss, which takes
  // the worst values over the whole table, this report included.
  peers_[senderUid].apply(parsed.report, parsed.length, now);
  base::log(base::kLogDebug,
            "[tactics] audio peer uid %u seq %u codec:%u rPkCount %u sPkCount %u netType %u "
            "poorDevice %u PkLst %u frameLst %u rtt %u jitter %u FEC %u:%u maxLst %u uQos %u "
            "dQos %u\n",
            f[F::kUid], f[F::kSeq], f[F::kCodec], f[F::kReceivedPackets], f[F::kSentPackets],
            f[F::kNetType], f[F::kPoorDevice], f[F::kPacketLoss], f[F::kFrameLoss], f[F::kRtt],
            f[F::kJitter], f[F::kFec1], f[F::kFec2], f[F::kContinuousLoss], f[F::kUplinkLoss],
            f[F::kDownlinkLoss]);
  pushPeerLoss(now);
}

void NetworkTactics::pushPeerLoss(int64_t now) {
  uint32_t worst = 0;
  for (const auto& [uid, record] : peers_) worst = std::max(worst, record.downlinkLoss);
  const auto level = static_cast<uint32_t>(level3(worst));
  // With the parameter at 1 or more, a push needs over 500 ms since the last one, whether or not
  // the loss changed. Otherwise only a change of level counts: from 12 to 20 stays in level 1 and
  // is not pushed, 26 is.
  const bool push = host_.readParamInt(kNewStrategyKey) >= 1 ? now - lastPeerLossPush_ > 500
                                                            : level != peerLossLevel_;
  if (!push) return;
  // Both marks are stored in either mode, so the parameter can change during a call. They are also
  // stored when the host has no sink.
  lastPeerLossPush_ = now;
  peerLossLevel_ = level;
  int32_t jitter = -1;
  int32_t rtt = -1;
  int32_t frameLoss = -1;
  int32_t continuousLoss = -1;
  for (const auto& [uid, record] : peers_) {
    jitter = std::max(jitter, static_cast<int32_t>(record.jitter));
    rtt = std::max(rtt, static_cast<int32_t>(record.rtt));
    frameLoss = std::max(frameLoss, static_cast<int32_t>(record.frameLoss));
    continuousLoss = std::max(continuousLoss, static_cast<int32_t>(record.continuousLoss));
  }
  if (PeerLossSink* sink = host_.peerLossSink()) {
    base::log(base::kLogInfo, "[tactics] update max peer down lost val : %u\n", worst);
    sink->updatePeerLoss(worst, jitter, rtt, frameLoss, continuousLoss);
  }
}

// Pushes without the level and interval tests, so the loss of a departed peer does not linger in
// the sink. The erase comes first for the same reason: if peers had 40 and 5 and the first leaves,
// the sink gets 5; after the last one leaves it gets 0. The other figures go out as -1.
void NetworkTactics::onPeerGone(uint32_t uid) {
  peers_.erase(uid);
  uint32_t worst = 0;
  for (const auto& [id, record] : peers_) worst = std::max(worst, record.downlinkLoss);
  if (PeerLossSink* sink = host_.peerLossSink()) {
    base::log(base::kLogInfo, "[tactics] force update max peer down lost val : %u\n", worst);
    sink->updatePeerLoss(worst, -1, -1, -1, -1);
  }
}

// Gives 0 for an unknown peer and for one whose reports have stopped. A record expires at twice
// its report interval: with 2000 ms it still counts at an age of 3999 and gives 0 from 4000. A
// zero tick or interval skips the age test, so the stored grade is used.
uint32_t NetworkTactics::peerQuality(uint32_t uid, bool uplink) {
  auto it = peers_.find(uid);
  if (it == peers_.end()) return 0;
  const PeerTacticsRecord& r = it->second;
  if (r.lastReportTick != 0 && r.reportInterval != 0 &&
      nowMs() - r.lastReportTick >= 2 * static_cast<int64_t>(r.reportInterval)) {
    return 0;
  }
  return uplink ? r.uplinkQuality : r.downlinkQuality;
}

uint32_t NetworkTactics::peerUplinkQuality(uint32_t uid) { return peerQuality(uid, true); }
uint32_t NetworkTactics::peerDownlinkQuality(uint32_t uid) { return peerQuality(uid, false); }

}  // namespace zorva::rtc
