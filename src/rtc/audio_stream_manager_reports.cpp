// The reporting side of the audio stream manager: the polling tick that turns
// the remote tracks' state histories into observer events and statistics,
// the peer statistics packets, the first-decoded reports with their timers,
// the publish state change timer, and the volume indication with the active
// speaker choice. Everything here runs on the main queue.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <utility>

#include "audio/audio_state.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/config/config_store.h"
#include "commons/diag/trace_event.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/local_user/local_user_observer_bridge.h"
#include "rtc/shared_tables.h"
#include "tracer/api_logger.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"

namespace zorva::rtc {
// Named, not anonymous: the library is built in unity batches.
namespace asm_reports {

// A poll lists the remote tracks under the mutex, then works through state histories and
// statistics without it, and posts the statistics as one batch. A decoding state cancels the
// user's first-audio timer and starts a first-decoded report, which waits until the peer's publish
// figures are known; if the timer fires first, a timeout report goes out without waiting. Volume
// polls fill reusable posts that a queued task reads and then releases through a busy flag. The
// active speaker is chosen by scores that build up and decay over successive checks.
constexpr int kConnected = 3;
constexpr int kAudienceRole = 2;
constexpr int kDecoding = REMOTE_AUDIO_STATE_DECODING;
constexpr int kStarting = REMOTE_AUDIO_STATE_STARTING;
// No audio arrived before the first-audio timer fired.
constexpr int kFailed = 4;
constexpr int kTraceCategory = 0x80000;
constexpr int kDefaultFirstAudioTimeoutMs = 5000;
constexpr int kDefaultPublishStateTimeoutMs = 5000;
constexpr int kDefaultAudienceLatencyLevel = 2;
// The comparison is strict: a change of 20 between two readings is quiet, 21 is logged.
constexpr int32_t kPlayoutDelayJumpMs = 20;

// Two lines per cause and process: the message, then the note that the rest
// is left out.
bool rateLimitedWarning(int& count) {
  // The count is raised before the caller picks its text, so the caller sees 1 for the plain
  // message and 2 for the one with the note. From the third call on it gets false.
  if (count >= 2) return false;
  ++count;
  return true;
}
// These counts are shared by all managers in the process, so a second manager may find them used
// up.
int audienceWarnings = 0;
int mutedWarnings = 0;

// A level must exceed threshold to make its user a candidate. The leading score must exceed
// minimumScore when more than one user is on the board.
struct SpeakerRow {
  int threshold;
  int minimumScore;
};

// Index 2 and unknown indexes share the default row. With index 0 a level of 160 is not enough but
// 161 is; with index 3 it takes 61.
SpeakerRow speakerRow(int rateIndex) {
  switch (rateIndex) {
    case 0: return {160, 10};
    case 1: return {120, 8};
    case 3: return {60, 5};
    default: return {80, 6};
  }
}

}  // namespace asm_reports

// ---- polling ----------------------------------------------------------------

void AudioStreamManager::PollTrackInfoAndNotify(bool full) {
  // Each poll handles the state histories; only a full one also reads and reports local and remote
  // statistics.
  ++polls_;
  if (full) ++fullPolls_;
  uint64_t sentBytes = 0;
  bool fromPacketTrack = false;
  // The first media packet track decides the byte count, and the send stream is then not asked. If
  // that track has no statistics to give, the count stays 0.
  for (const PublishedEntry& entry : published_) {
    if (!entry.track->isMediaPacketTrack()) continue;
    audio::MediaPacketSendStats stats;
    if (entry.track->getPacketSendStats(&stats)) sentBytes = stats.bytes;
    fromPacketTrack = true;
    break;
  }
  if (!fromPacketTrack && transport_) {
    webrtc::AudioSendStream::Stats stats;
    if (transport_->fetchSendStreamStats(0, &stats) && stats.bytes_sent > 0) {
      sentBytes = static_cast<uint64_t>(stats.bytes_sent);
    }
  }
  callStatisticsValue_ = record_.callContext != nullptr ? record_.callContext->statisticsValue() : 0;
  updateLocalAudioEnabledState();
  if (full && !published_.empty()) postLocalStats(sentBytes);

  // Released tracks first, the current one last, so that a user's states
  // are reported in the order they happened. One lock takes the tracks with
  // what their reports need of the remote maps; the list is kept across
  // polls, so a steady poll allocates none of it.
  pollEntries_.clear();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The poll list holds bare pointers that are used after the lock is released. While this flag
    // is up, keepForPollLocked takes over tracks that are being removed, so that their pointers
    // stay good until the poll ends.
    pollListsTracks_ = true;
    for (auto& [uid, tracks] : released_) {
      for (RemoteTrack& track : tracks) {
        // The pointer must be read before the next line moves the reference away, which leaves
        // `track` empty.
        pollEntries_.push_back({uid, track.get()});
        pollKept_.push_back(std::move(track));
      }
    }
    released_.clear();
    for (const auto& [uid, track] : tracks_) pollEntries_.push_back({uid, track.get()});
    // The remote maps may be read only under this lock, so payload type and carried bytes are
    // copied into the entries now.
    if (full) {
      for (PollEntry& entry : pollEntries_) fillPollEntryLocked(entry);
    }
  }
  StatsPoll statsPoll;
  if (full) {
    // Reads the clock and the call's settings once for every track's
    // conversion in this poll.
    statsPoll = statsPollNow();
    // Nothing is built for an observer nobody installed.
    if (listening()) {
      statsPoll.batch = &statsBatch_;
      statsBatch_.reserve(pollEntries_.size());
    } else {
      // Only the notices are dropped: reportRemoteStats still stores the last statistics and sends
      // the peer packet.
      statsPoll.dropNotices = true;
    }
  }
  std::string account;
  uint32_t accountUid = 0;
  bool haveAccount = false;
  for (const PollEntry& entry : pollEntries_) {
    // Entries of one user's released tracks are adjacent, so the account is looked up once for the
    // run and reused.
    if (!haveAccount || accountUid != entry.uid) {
      account.clear();
      if (record_.connection == nullptr || !record_.connection->userAccountByUid(entry.uid, account) ||
          account.empty()) {
        base::log(base::kLogWarning, "%s: string uid not found for remote uid: %u", kTag, entry.uid);
        break;
      }
      accountUid = entry.uid;
      haveAccount = true;
    }
    handleStateHistory(entry.uid, account, entry.track);
    if (full) reportRemoteStats(entry, account, statsPoll);
  }
  // The bare pointers go first, since the references that back them are let go below.
  pollEntries_.clear();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pollListsTracks_ = false;
    // The swap hands the kept references to the spare list and gives pollKept_ the empty one, so
    // both lists keep their capacity from poll to poll. With the flag down under the same lock, no
    // later removal is added.
    pollKept_.swap(pollKeptSpare_);
  }
  // A track's last reference may go here, and its teardown takes locks of
  // its own: not under the remote mutex.
  pollKeptSpare_.clear();
  // The batch holds references of its own, so its tracks outlive the lists cleared above until the
  // observer has been told.
  postStatsBatch();
}

// Call with mutex_ held. Outside a poll nothing is moved and the reference stays with the caller,
// who then decides where it is dropped.
void AudioStreamManager::keepForPollLocked(RemoteTrack&& track) {
  if (pollListsTracks_ && track) pollKept_.push_back(std::move(track));
}

void AudioStreamManager::handleStateHistory(uint32_t uid, const std::string& account,
                                            audio::RemoteAudioTrackImpl* track) {
  const std::vector<audio::RemoteAudioTrackImpl::StateChange> history = track->drainStateHistory();
  if (history.empty()) return;
  // Entries of a connection that is not up are dropped unreported.
  if (record_.connection == nullptr || record_.connection->connectionState() != asm_reports::kConnected) return;
  const int64_t joinTick = record_.callContext != nullptr ? record_.callContext->joinTick() : 0;
  IAudioStreamPeers* peers = record_.peers;
  // The notices run later from a copy of this reference, which keeps the track alive even if the
  // poll held the last other one.
  zorva_refptr<IRemoteAudioTrack> reported(track);
  for (const audio::RemoteAudioTrackImpl::StateChange& entry : history) {
    // Counted from the join tick and held at 0 for a state recorded before it: tick 12500 with
    // join 12000 gives 500, tick 11900 gives 0.
    const int elapsed = static_cast<int>(std::max<int64_t>(0, entry.tick_ms - joinTick));
    // The peer book makes this once per account, across tracks and polls. Without a book, each
    // decoding entry sends the notice again.
    if (entry.state == asm_reports::kDecoding && (peers == nullptr || !peers->firstDecodedReported(account))) {
      commons::ScopedTraceEvent trace(asm_reports::kTraceCategory, "onFirstRemoteAudioDecoded");
      tracer::ApiLogger line(__PRETTY_FUNCTION__, "onFirstRemoteAudioDecoded", this, "userId:%s,  elapsed:%d",
                             account.c_str(), elapsed);
      notify("onFirstRemoteAudioDecoded",
             [account, elapsed](AudioStreamCallback& cb) { cb.onFirstRemoteAudioDecoded(account, elapsed); });
      if (peers != nullptr) peers->markFirstDecodedReported(account);
    }
    if (entry.state == asm_reports::kStarting && (peers == nullptr || !peers->firstFrameReported(account))) {
      commons::ScopedTraceEvent trace(asm_reports::kTraceCategory, "onFirstRemoteAudioFrame");
      tracer::ApiLogger line(__PRETTY_FUNCTION__, "onFirstRemoteAudioFrame", this, "userId:%s, track: %p, elapsed:%d",
                             account.c_str(), static_cast<void*>(track), elapsed);
      notify("onFirstRemoteAudioFrame",
             [account, elapsed](AudioStreamCallback& cb) { cb.onFirstRemoteAudioFrame(account, elapsed); });
      if (peers != nullptr) peers->markFirstFrameReported(account);
    }
    {
      commons::ScopedTraceEvent trace(asm_reports::kTraceCategory, "onUserAudioTrackStateChanged");
      tracer::ApiLogger line(__PRETTY_FUNCTION__, "onUserAudioTrackStateChanged", this,
                             "userId:%s, track:%p, state:%d, reason:%d, elapsed:%d", account.c_str(),
                             static_cast<void*>(track), entry.state, entry.reason, elapsed);
      const int state = entry.state;
      const int reason = entry.reason;
      notify("onUserAudioTrackStateChanged", [account, reported, state, reason, elapsed](AudioStreamCallback& cb) {
        cb.onUserAudioTrackStateChanged(account, reported, state, reason, elapsed);
      });
    }
    if (entry.state == asm_reports::kDecoding) {
      // Audio has arrived, so the timer must go before it can report this user as failed.
      firstAudioTimers_.erase(uid);
      int64_t subscribeDelay = 0;
      if (auto it = subscribeStates_.find(uid); it != subscribeStates_.end() && it->second.subscribeTick != 0) {
        subscribeDelay = it->second.subscribeTick - it->second.onlineTick;
      }
      if (record_.callContext != nullptr) record_.callContext->emitFirstDecoded(uid, subscribeDelay);
      // The pending entry has to exist before the report is tried. If the peer's publish figures
      // are still missing, it stays behind with this elapsed time, and updatePeerPublishStat sends
      // it later.
      pendingDecoded_[uid].drawnElapse = elapsed;
      reportFirstAudioDecoded(uid);
    }
  }
}

int64_t AudioStreamManager::devicePlayoutDelay() {
  if (!record_.audioState || record_.audioState->transportWrapper() == nullptr) return 0;
  audio::LocalAudioStats stats;
  record_.audioState->transportWrapper()->getLocalAudioStats(stats);
  return stats.device_stats.playout_buffer_delay_ms.value_or(0);
}

void AudioStreamManager::postLocalStats(uint64_t sentBytes) {
  LocalAudioStatsNotice notice;
  const int64_t now = static_cast<int64_t>(commons::tickNowMs());
  // Bytes times 8 over milliseconds gives kilobits per second: 12000 more bytes in 2000 ms make
  // 96000 / 2000 = 48. The first reading, an unchanged tick and a count that did not grow set no
  // bitrate; the last test also keeps the unsigned subtraction from wrapping when the count falls.
  if (lastSentBytesMs_ != 0 && now - lastSentBytesMs_ > 0 && sentBytes > lastSentBytes_) {
    notice.sentBitrate = static_cast<uint32_t>((sentBytes - lastSentBytes_) * 8 / static_cast<uint64_t>(now - lastSentBytesMs_));
  }
  // Stored even when no bitrate came out, so that the next reading has a base to measure from.
  lastSentBytesMs_ = now;
  lastSentBytes_ = sentBytes;
  if (transport_) {
    audio::AudioSendConfigReading reading;
    if (transport_->getSendConfig(0, &reading)) notice.sendPayloadType = reading.payloadType;
  }
  if (record_.callContext != nullptr) notice.callContextValue = record_.callContext->mediaTransportValue();
  int32_t devicePlayout = 0;
  if (record_.audioState && record_.audioState->transportWrapper() != nullptr) {
    audio::AudioTransportWrapper* wrapper = record_.audioState->transportWrapper();
    notice.wrapperPlayoutDelay = static_cast<uint16_t>(wrapper->getPlayoutDelay());
    audio::LocalAudioStats stats;
    wrapper->getLocalAudioStats(stats);
    devicePlayout = stats.device_stats.playout_buffer_delay_ms.value_or(0);
    notice.deviceValue = stats.device_stats.recording_buffer_delay_ms.value_or(0);
    const auto& delay = stats.apm_stats.s1[audio::kApmStatsDelay];
    notice.processingValue = delay.has_value() ? static_cast<uint32_t>(delay.value()) : 0;
  }
  // The configured value is added to what the device reports, and either one counts as 0 when
  // absent. A device delay of 60 with a setting of 15 gives 75.
  const int32_t playoutDelay = devicePlayout + commons::getConfigInt32("che.audio.playout_delay").value_or(0);
  notice.playoutDelay = static_cast<uint32_t>(playoutDelay);
  if (std::abs(playoutDelay - lastPlayoutDelay_) > asm_reports::kPlayoutDelayJumpMs) {
    base::log(base::kLogWarning, "%s: playout delay is unstable, audioPlayoutDelay: %d   lastPlayoutDelay: %d", kTag,
              playoutDelay, lastPlayoutDelay_);
  }
  lastPlayoutDelay_ = playoutDelay;
  // The observer interface has no slot for this notice: the local user
  // reads the last one.
  lastLocalStats_ = notice;
}

// ---- remote statistics --------------------------------------------------------

void AudioStreamManager::fillPollEntryLocked(PollEntry& entry) {
  // Call with mutex_ held. A user without a slot keeps the entry's default payload type and
  // carried bytes.
  const auto slot = reportSlots_.find(entry.uid);
  if (slot == reportSlots_.end()) return;
  entry.payloadType = slot->second.payloadType;
  // The entry is made here, not with the track: a track released before any
  // poll reported its SSRC hands nothing on.
  if (slot->second.carriedBytes == nullptr) {
    // The slot keeps this address for later polls and saves the two lookups. Code that erases the
    // accumulated entry, or changes the user's SSRC, must therefore reset the pointer as well.
    slot->second.carriedBytes = &accumulated_[entry.uid][ssrcs_[entry.uid]];
  }
  entry.accumulatedBytes = *slot->second.carriedBytes;
}

AudioStreamManager::StatsPoll AudioStreamManager::statsPollNow() {
  StatsPoll poll;
  // Two clocks are read: currentTimeMs dates the peer packet's window, while the tick clock on the
  // next line serves the tracks' conversion. They must not be mixed in one subtraction.
  poll.nowMs = commons::currentTimeMs();
  poll.moment.now_ms = static_cast<int64_t>(commons::tickNowMs());
  poll.moment.packet_header_size = statisticsContext_.packetHeaderSize();
  poll.moment.frozen_type_in_api = statisticsContext_.frozenTypeInApi();
  poll.hideJitter = audienceHidesJitter();
  if (record_.connection != nullptr) {
    poll.channel = record_.connection->channelNumericId();
    poll.localUid = record_.connection->localUid();
  }
  return poll;
}

bool AudioStreamManager::audienceHidesJitter() {
  // An unset parameter reads as level 2, so an audience sees its jitter value unless level 1 was
  // chosen.
  return role_.load() == asm_reports::kAudienceRole &&
         readParamInt("rtc.audience_latency_level", asm_reports::kDefaultAudienceLatencyLevel) == 1;
}

// Reports a single track outside a poll. The fresh StatsPoll has neither a batch nor dropped
// notices, so the notice is posted on its own at once. The lock covers only the map lookups and is
// released before the track converts its statistics.
bool AudioStreamManager::reportRemoteStats(uint32_t uid, const RemoteTrack& track) {
  PollEntry entry{uid, track.get()};
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fillPollEntryLocked(entry);
  }
  return reportRemoteStats(entry, record_.peers != nullptr ? accountOf(uid) : std::string(), statsPollNow());
}

// Returns false only when there is no track or no converted record, and nothing is stored or sent
// then. A dropped notice still counts as success.
bool AudioStreamManager::reportRemoteStats(const PollEntry& entry, const std::string& account, const StatsPoll& poll) {
  const RemoteAudioTrackStatistics* converted =
      entry.track != nullptr ? entry.track->convertStatisticsLLApiInternal(poll.moment) : nullptr;
  if (converted == nullptr) return false;
  const uint32_t uid = entry.uid;
  // This copy is taken before the adjustments below, so it lacks the carried bytes and still has
  // the measured jitter.
  lastStats_[uid] = *converted;
  // The packet reads none of the fields the notice adjusts below, so it is
  // built from the converted record, and a poll without notices copies and
  // adjusts nothing.
  reportPeerStatsPacket(entry, *converted, poll);
  if (poll.dropNotices) return true;
  // A copy, not a cleared record filled again: what follows adjusts it.
  RemoteAudioTrackStatistics stats = *converted;
  if (record_.peers != nullptr) {
    stats.peer_total_time = record_.peers->spanTotalMs(account);
    stats.peer_elapsed_time = record_.peers->spanElapsedMs(account);
  }
  stats.uid = uid;
  // The carried bytes are added so that the shown total goes on from them: 5000 carried and 1200
  // received are shown as 6200.
  stats.received_bytes += entry.accumulatedBytes;
  // The packet keeps the measured value; an audience at the lowest latency
  // level is shown none.
  if (poll.hideJitter) stats.jitter_buffer_ms = 0;
  zorva_refptr<IRemoteAudioTrack> reported(entry.track);
  if (poll.batch != nullptr) {
    poll.batch->emplace_back(std::move(reported), stats);
    return true;
  }
  notify("onRemoteAudioStatsReport", [reported, stats](AudioStreamCallback& cb) {
    cb.onRemoteAudioTrackStatistics(reported, stats);
  });
  return true;
}

// A poll's statistics go to the observer in one task, in the order they were
// read.
void AudioStreamManager::postStatsBatch() {
  // Swapping gives the whole list to the task and leaves the member empty, so the next poll can
  // fill it before the observer has read this one.
  if (statsBatch_.empty()) return;
  std::vector<std::pair<zorva_refptr<IRemoteAudioTrack>, RemoteAudioTrackStatistics>> batch;
  batch.swap(statsBatch_);
  notify("onRemoteAudioStatsReport", [batch = std::move(batch)](AudioStreamCallback& cb) {
    for (const auto& [track, stats] : batch) cb.onRemoteAudioTrackStatistics(track, stats);
  });
}

void AudioStreamManager::reportPeerStatsPacket(const PollEntry& entry, const RemoteAudioTrackStatistics& stats,
                                               const StatsPoll& poll) {
  const uint32_t uid = entry.uid;
  PeerStatsReportPacket packet;
  packet.channel = poll.channel;
  packet.localUid = poll.localUid;
  packet.remoteUid = uid;
  packet.windowFirst = stats.window_first;
  // A first value of 0xFFFF gives a span of 0. Otherwise the cast keeps the low 16 bits, so a
  // window that runs over the top still comes out right: first 65530 and last 4 give 10.
  packet.windowSpan = stats.window_first == 0xFFFF ? 0 : static_cast<uint16_t>(stats.window_last - stats.window_first);
  packet.windowLength = PeerStatsReportPacket::kWindowLengthMs;
  packet.windowStart = poll.nowMs - PeerStatsReportPacket::kWindowLengthMs;
  packet.networkDelay = static_cast<uint16_t>(stats.network_delay);
  packet.jitter = static_cast<uint16_t>(stats.jitter_buffer_ms);
  packet.loss = static_cast<uint16_t>(stats.loss_rate);
  // The record's network delay is already the peer book's delay where it has
  // one (the tracks' statistics context asks it), so it is not asked again.
  if (record_.peers != nullptr && entry.payloadType >= 0) {
    if (auto stat = peerPublishStats_.find(uid); stat != peerPublishStats_.end()) {
      const int32_t senderDelay = static_cast<int32_t>(stat->second.senderDelayMs());
      packet.endToEndDelay = static_cast<uint16_t>(packet.networkDelay + stats.playout_delay + senderDelay +
                                                   codecDelayTerm(entry.payloadType));
    }
    packet.peerValue = record_.peers->reportValue(uid).value_or(0);
  }
  if (record_.callContext != nullptr) {
    record_.callContext->reportPeerStats(packet, PeerStatsReportInfo{0, stats.total_frozen_time, stats.frozen_rate});
  }
  // The score goes to the sink whether or not there is a call context to take the packet.
  if (record_.peerReportSink) record_.peerReportSink(uid, stats.mos_value);
}

// ---- first decoded reports ----------------------------------------------------

void AudioStreamManager::reportFirstAudioDecoded(uint32_t uid) {
  base::log(base::kLogDebug, "%s: report first audio decoded event", kTag);
  firstDecodedReport(uid, false);
}

void AudioStreamManager::reportFirstAudioDecodedTimeout(uint32_t uid) {
  base::log(base::kLogDebug, "%s: report first audio decoded timeout event", kTag);
  firstDecodedReport(uid, true);
}

// Both kinds of report end here. The normal one waits for the peer's publish figures and leaves
// its pending entry in place; the timeout one goes out regardless, with the peer's terms at 0 if
// they are unknown.
void AudioStreamManager::firstDecodedReport(uint32_t uid, bool timeout) {
  const auto stat = peerPublishStats_.find(uid);
  if (!timeout && stat == peerPublishStats_.end()) {
    base::log(base::kLogInfo,
              "%s: no publish stat message received from peer, postpone report first frame drawn event", kTag);
    return;
  }
  auto& pending = timeout ? pendingDecodedTimeout_ : pendingDecoded_;
  // The entry usually exists already with the field its caller set: drawnElapse from the decoding
  // state, or joinElapseAtTimeout from the timer. This adds the rest in place.
  FirstDecodedReport& report = pending[uid];
  report.uid = uid;
  int64_t a = 0;
  int64_t b = 0;
  if (stat != peerPublishStats_.end()) {
    a = static_cast<int64_t>(stat->second.timeMs());
    b = static_cast<int64_t>(stat->second.senderDelayMs());
  }
  report.peerPublishElapse = a - b;
  if (a != 0 && b != 0) report.peerPublishElapse += static_cast<int64_t>(commons::currentTimeMs());
  const int64_t joinTick = record_.callContext != nullptr ? record_.callContext->joinTick() : 0;
  report.joinSuccessElapse = static_cast<int64_t>(commons::tickNowMs()) - joinTick;
  report.publishAvailable = report.joinSuccessElapse <= report.peerPublishElapse;
  report.devicePlayoutDelay = devicePlayoutDelay();
  if (record_.callContext != nullptr) record_.callContext->reportFirstDecoded(report, timeout);
  base::log(base::kLogDebug,
            "%s: first frame decoded event: uid:%u, join succ elapse:%" PRId64 ", peer pub elapse:%" PRId64
            ", drawn elapse:%" PRId64 ", publish avaliable:%d",
            kTag, uid, report.joinSuccessElapse, report.peerPublishElapse, report.drawnElapse,
            report.publishAvailable ? 1 : 0);
  // Must come last, since `report` refers into this map. The erase is also what keeps a later
  // publish message from sending the report again.
  pending.erase(uid);
}

void AudioStreamManager::updatePeerPublishStat(uint32_t uid, const PeerPublishStatWords& stat) {
  // Stored even for a user without a track, so a first decode that comes later finds the figures
  // and need not wait.
  peerPublishStats_[uid] = stat;
  if (!hasRemoteAudioTrack(uid)) return;
  base::log(base::kLogInfo, "%s updatePeerPublishStat uid:%u publish_time:%" PRIu64, kTag, uid, stat.publishTimeMs());
  // A postponed report is sent now, with the elapsed time recorded when decoding began.
  if (pendingDecoded_.count(uid) != 0) reportFirstAudioDecoded(uid);
  if (pendingDecodedTimeout_.count(uid) != 0) reportFirstAudioDecodedTimeout(uid);
}

bool AudioStreamManager::pendingFirstDecodedForTest(uint32_t uid, bool timeout) const {
  return (timeout ? pendingDecodedTimeout_ : pendingDecoded_).count(uid) != 0;
}

// ---- timers ---------------------------------------------------------------------

void AudioStreamManager::setupPeerFirstAudioTimer(uint32_t uid) {
  const int timeout = readParamInt("rtc.first_frame_decoded_timeout", asm_reports::kDefaultFirstAudioTimeoutMs);
  const int64_t joinTick = record_.callContext != nullptr ? record_.callContext->joinTick() : 0;
  base::log(base::kLogInfo, "%s: setup peer first audio timer %d, timeout %d, elapse_since_joined %d", kTag,
            static_cast<int>(uid), timeout, static_cast<int>(static_cast<int64_t>(commons::tickNowMs()) - joinTick));
  auto timer = std::make_unique<base::XpalTimer>();
  // The closure holds a bare `this`, so the timer must not outlive the manager, which owns it in
  // the map. The configured timeout is what the notice later gives as elapsed. A negative setting
  // makes the deadline the present tick.
  timer->initOneShot([this, uid, timeout](uint64_t) { onRemoteAudioError(uid, timeout); },
                     commons::tickNowMs() + static_cast<uint64_t>(std::max(0, timeout)), xpal_mpq_main());
  // A second setup for the same user replaces the earlier timer, so the wait starts anew.
  firstAudioTimers_[uid] = std::move(timer);
}

std::vector<uint32_t> AudioStreamManager::firstAudioTimersForTest() const {
  std::vector<uint32_t> uids;
  for (const auto& [uid, timer] : firstAudioTimers_) uids.push_back(uid);
  return uids;
}

void AudioStreamManager::onRemoteAudioError(uint32_t uid, int elapsed) {
  // This destroys the timer whose callback is running. uid and elapsed are copies, so they stay
  // valid for the rest of the method.
  firstAudioTimers_.erase(uid);
  // The entry is filled first because the report on the next statement reads it and erases it.
  pendingDecodedTimeout_[uid].joinElapseAtTimeout =
      record_.callContext != nullptr ? record_.callContext->elapsedSinceJoin() : 0;
  reportFirstAudioDecodedTimeout(uid);
  const bool online = peerPublishStats_.count(uid) != 0;
  bool subscribed = true;
  bool remoteMuted = false;
  const bool hasStats = userStatistics(uid, &subscribed, &remoteMuted);
  // A user without statistics counts as subscribed, so only a cleared subscribeAll_ makes that
  // user locally muted.
  const bool mutedByLocal = !subscribeAll_ || (hasStats && !subscribed);
  const bool mutedByRemote = hasStats && remoteMuted;
  const RemoteTrack track = remoteTrack(uid);
  int reason = 0;
  // A failure is reported only where audio was to be expected: the peer has sent publish figures
  // and neither side muted. Then 9 means that a track exists and 8 that none does. In the other
  // cases the reason stays 0 and the observer hears nothing, though the timeout report has gone
  // out.
  if (online && !mutedByLocal && !mutedByRemote) reason = track ? 9 : 8;
  base::log(base::kLogInfo,
            "%s: remote audio error, remote_online %d, mute_by_local %d, mute_by_remote %d,remote_track_create %d, "
            "elapsed %d, reason %d, track %p",
            kTag, online ? 1 : 0, mutedByLocal ? 1 : 0, mutedByRemote ? 1 : 0, track ? 1 : 0, elapsed, reason,
            static_cast<void*>(track.get()));
  if (reason == 0) return;
  const std::string account = accountOf(uid);
  zorva_refptr<IRemoteAudioTrack> reported(track.get());
  notify("onUserAudioTrackStateChanged", [account, reported, reason, elapsed](AudioStreamCallback& cb) {
    cb.onUserAudioTrackStateChanged(account, reported, asm_reports::kFailed, reason, elapsed);
  });
}

void AudioStreamManager::setPublishStateChangeTimer(bool on) {
  if (!on || publishStateTimer_) {
    publishStateTimer_.reset();
    return;
  }
  int timeout = readParamInt("rtc.xla_state_change_timeout", asm_reports::kDefaultPublishStateTimeoutMs);
  // Zero and negative settings fall back to 5000 ms, unlike the first-audio timer, which lets them
  // fire at once.
  if (timeout < 1) timeout = asm_reports::kDefaultPublishStateTimeoutMs;
  publishStateTimer_ = std::make_unique<base::XpalTimer>();
  publishStateTimer_->initOneShot(
      [this](uint64_t) {
        publishStateTimer_.reset();
        if (record_.callContext != nullptr) {
          record_.callContext->emitPublishTimeout(record_.callContext->elapsedSinceJoin());
        }
      },
      commons::tickNowMs() + static_cast<uint64_t>(timeout), xpal_mpq_main());
}

void AudioStreamManager::onSubscribeAudioStateChanged(uint32_t uid, int oldState, int newState, int64_t elapsedMs,
                                                      int flag) {
  base::log(base::kLogInfo, "%s: %s (%u, %d, %d, %" PRId64 ", %d)", kTag, "onSubscribeAudioStateChanged", uid,
            oldState, newState, elapsedMs, flag);
  SubscribeStateRecord& record = subscribeStates_[uid];
  // Times the step out of state 1. A change from 0 to 1 with a flag marks the record pending; the
  // following change from 1 to 2 stamps the tick and clears the mark. A change from 1 to 0 stamps
  // nothing and leaves the mark. handleStateHistory later subtracts onlineTick from the stamp.
  const bool toFlaggedStarting = newState == 1 && flag != 0;
  if (oldState == 1 && newState != 0 && !toFlaggedStarting && record.pending) {
    record.subscribeTick = static_cast<int64_t>(commons::tickNowMs());
    record.pending = false;
  }
  if (toFlaggedStarting) record.pending = true;
}

// The user's timer goes too, so that onRemoteAudioError does not run later for someone who has
// left.
void AudioStreamManager::eraseReportBookkeeping(uint32_t uid) { firstAudioTimers_.erase(uid); }

void AudioStreamManager::stopReportTimers() {
  // Both kinds of timer call back through a bare `this`, so they have to be gone before the
  // manager is.
  firstAudioTimers_.clear();
  publishStateTimer_.reset();
}

// ---- volume indication and active speaker -------------------------------------

int AudioStreamManager::setAudioVolumeIndicationParameters(int smooth, bool reportVad) {
  base::log(base::kLogInfo, "%s: set Audio Volume Indication Parameters, smooth %d, reportVad %d", kTag, smooth,
            reportVad ? 1 : 0);
  volumeIndicationSmooth_ = smooth;
  reportVad_ = reportVad;
  // The interval is applied at once to the remote tracks that exist now.
  for (auto& [uid, track] : remoteTracksCopy()) track->setVolumeIndicationInterval(smooth);
  return 0;
}

// One volume poll's notices, kept by the manager and handed to the main
// queue by pointer: the lists keep their capacity, so a steady poll
// allocates nothing. `busy` is set by the poll and cleared once the
// observer has read the post.
struct AudioStreamManager::VolumePost {
  std::vector<AudioVolumeInformationWithUserId> speakers;
  uint32_t speakerCount = 0;
  int speakerAverage = 0;
  std::vector<AudioVolumeInformationWithUserId> local;
  int localVolume = 0;
  std::atomic<bool> busy{false};
};

// Takes the first post no task is reading and adds one only when all are busy. The list holds
// shared pointers, so growing it does not move a post that a queued task still points to.
AudioStreamManager::VolumePost& AudioStreamManager::freeVolumePost() {
  for (const std::shared_ptr<VolumePost>& post : volumePosts_) {
    // Pairs with the release store in the task: once false is seen here, the observer's reading is
    // finished and the lists may be overwritten.
    if (!post->busy.load(std::memory_order_acquire)) return *post;
  }
  volumePosts_.push_back(std::make_shared<VolumePost>());
  return *volumePosts_.back();
}

void AudioStreamManager::pollVolumeIndication() {
  {
    // Tracks and their marks are copied under the lock, so that levels and accounts can be read
    // below without holding it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    volumeTracks_.clear();
    for (const auto& [uid, track] : tracks_) {
      VolumeTrack entry{uid, track, std::nullopt};
      if (auto it = stored_.anonymous.find(uid); it != stored_.anonymous.end()) entry.anonymous = it->second;
      volumeTracks_.push_back(std::move(entry));
    }
  }
  VolumePost& post = freeVolumePost();
  std::vector<AudioVolumeInformationWithUserId>& list = post.speakers;
  // Always-listed entries first, in map order, then the loudest candidates.
  size_t used = 0;
  size_t candidatesFrom = 0;
  // Hands out entries left from earlier polls before it adds new ones, which lets their strings
  // keep their memory. An entry may therefore hold old values, and the caller must overwrite each
  // field.
  auto next = [&list, &used]() -> AudioVolumeInformationWithUserId& {
    if (used == list.size()) list.emplace_back();
    return list[used++];
  };
  for (const VolumeTrack& track : volumeTracks_) {
    lastStats_[track.uid] = track.track->lastStatistics();
    // The mark has three states: false leaves the user out, true always lists the user, and no
    // mark makes the user a candidate that competes by volume. Statistics were refreshed above for
    // all three.
    if (track.anonymous && !*track.anonymous) continue;
    AudioVolumeInformationWithUserId& entry = next();
    entry.info = AudioVolumeInfo();
    entry.info.volume = static_cast<uint32_t>(track.track->getSpeechOutputLevel());
    entry.info.vad = 1;
    entry.isLocal = false;
    entry.userId.clear();
    if (record_.connection != nullptr) record_.connection->userAccountByUid(track.uid, entry.userId);
    if (track.anonymous) {
      // Moves the new entry to the end of the always-listed block and shifts the candidates up by
      // one. From [A1, c1, c2, A2] with candidatesFrom 1 it makes [A1, A2, c1, c2], and
      // candidatesFrom becomes 2.
      std::rotate(list.begin() + static_cast<std::ptrdiff_t>(candidatesFrom),
                  list.begin() + static_cast<std::ptrdiff_t>(used - 1), list.begin() + static_cast<std::ptrdiff_t>(used));
      ++candidatesFrom;
    }
  }
  // Only this poll uses the references; none outlives it.
  volumeTracks_.clear();
  // The range ends at `used`, since entries beyond it are left over from an earlier poll and must
  // not compete.
  std::sort(list.begin() + static_cast<std::ptrdiff_t>(candidatesFrom), list.begin() + static_cast<std::ptrdiff_t>(used),
            [](const AudioVolumeInformationWithUserId& a, const AudioVolumeInformationWithUserId& b) {
              return a.info.volume > b.info.volume;
            });
  // Without a mixer no candidate is listed, only the users marked true.
  const size_t maxCandidates = record_.mixer ? static_cast<size_t>(std::max(0, record_.mixer->MaxMixerNumber())) : 0;
  // Shrinking keeps the capacity for the next poll.
  list.resize(candidatesFrom + std::min(maxCandidates, used - candidatesFrom));
  uint64_t sum = 0;
  for (const AudioVolumeInformationWithUserId& entry : list) sum += entry.info.volume;
  // A whole-number mean over the users kept, always-listed ones included: 10, 20 and 25 give 55 /
  // 3 = 18. The test for an empty list avoids a division by zero.
  post.speakerAverage = list.empty() ? 0 : static_cast<int>(sum / list.size());
  post.speakerCount = static_cast<uint32_t>(list.size());
  post.local.clear();

  // An audience member, or a muted user without muted talker detection, gets no local entry. The
  // empty local list then tells the task to skip the second callback.
  if (role_.load() == asm_reports::kAudienceRole) {
    if (asm_reports::rateLimitedWarning(asm_reports::audienceWarnings)) {
      base::log(base::kLogWarning,
                asm_reports::audienceWarnings == 1 ? "%s: ignore local audio volume indication with audience role"
                                      : "%s: ignore local audio volume indication with audience role ... (ignore to "
                                        "avoid too many logs)",
                kTag);
    }
  } else if (localAudioMuted_ && !mutedTalkerDetection_) {
    if (asm_reports::rateLimitedWarning(asm_reports::mutedWarnings)) {
      if (asm_reports::mutedWarnings == 1) {
        base::log(base::kLogWarning,
                  "%s: ignore local audio volume indication, local_audio_muted_ = %d, enable_muted_talker_detection_ = %d",
                  kTag, 1, 0);
      } else {
        base::log(base::kLogWarning,
                  "%s: ignore local audio volume indication, local_audio_muted_ = %d, enable_muted_talker_detection_ = "
                  "%d ... (ignore to avoid too many logs)",
                  kTag, 1, 0);
      }
    }
  } else {
    AudioVolumeInformationWithUserId& local = post.local.emplace_back();
    if (record_.connection != nullptr) record_.connection->userAccountByUid(record_.connection->localUid(), local.userId);
    // A negative level is raised to 0 first, because the unsigned cast would turn -1 into
    // 4294967295.
    if (record_.audioState) local.info.volume = static_cast<uint32_t>(std::max(0, record_.audioState->GetAudioInputStats().audio_level));
    // Without a voice activity reading of the processing module, vad and
    // pitch stay 0 even when asked for.
    local.isLocal = true;
    post.localVolume = static_cast<int>(local.info.volume);
  }

  // Returning before busy is set leaves the post free for the next poll.
  if (record_.callback == nullptr || !ref_) return;
  // Must precede the post to the queue: set afterwards, it could overwrite the task's clearing
  // store and leave the post taken for good.
  post.busy.store(true, std::memory_order_release);
  AudioStreamCallback* callback = record_.callback;
  VolumePost* posted = &post;
  // The post lives as long as the manager; a task that runs after the
  // manager went is free-only and leaves it alone.
  const int rc = base::runOnQueue(xpal_mpq_main(), ref_->refId(), "onAudioVolumeIndication",
                                  [callback, posted](uint64_t, void* robj) {
                                    if (base::isFreeOnly(robj)) return;
                                    // The remote list is reported even when empty, with count and
                                    // average 0.
                                    callback->onAudioVolumeIndication(posted->speakers, posted->speakerCount,
                                                                      posted->speakerAverage);
                                    if (!posted->local.empty()) {
                                      callback->onAudioVolumeIndication(posted->local, 1, posted->localVolume);
                                    }
                                    posted->busy.store(false, std::memory_order_release);
                                  });
  // A refused task will not clear the flag, so it is cleared here; otherwise each failure would
  // use up one post and the list would grow.
  if (rc < 0) post.busy.store(false, std::memory_order_release);
}

void AudioStreamManager::checkActiveSpeaker(int rateIndex) {
  const asm_reports::SpeakerRow row = asm_reports::speakerRow(rateIndex);
  uint32_t candidate = 0;
  // Starting at -1 lets a silent track at level 0 be picked, while having no tracks leaves a value
  // that exceeds no threshold. On equal levels the first track wins.
  int best = -1;
  for (auto& [uid, track] : remoteTracksCopy()) {
    const int level = track->getSpeechOutputLevel();
    if (level > best) {
      best = level;
      candidate = uid;
    }
  }
  const bool haveCandidate = best > row.threshold;
  for (auto& [uid, entry] : speakerScores_) {
    // Scores decay before the candidate gets its 2 points, so a steady talker gains 1 a round: 1,
    // 2, 3 and so on. The drop from 12 to 10 holds a long talker at 12, which lets another user
    // catch up.
    entry.score = entry.score <= 0 ? 0 : entry.score >= 12 ? 10 : entry.score - 1;
    ++entry.age;
  }
  // A round without a loud enough user only decays and ages the entries: none is removed, and the
  // active speaker stays.
  if (!haveCandidate) return;
  if (auto it = speakerScores_.find(candidate); it != speakerScores_.end()) {
    it->second.score += 2;
    it->second.age = 0;
  } else {
    speakerScores_[candidate] = SpeakerScore{candidate, 1, 0};
  }
  const SpeakerScore* top = nullptr;
  for (auto it = speakerScores_.begin(); it != speakerScores_.end();) {
    // A user who was not the candidate for 16 rounds is dropped. The current candidate has age 0,
    // so at least one entry is left.
    if (it->second.age >= 16) {
      it = speakerScores_.erase(it);
      continue;
    }
    // On equal scores the entry met first in the map stays on top.
    if (top == nullptr || it->second.score > top->score) top = &it->second;
    ++it;
  }
  if (top == nullptr) return;
  // Counted after the old entries are gone. A sole user needs more than 3, reached in the fourth
  // round in a row; with a second user on the board and rate index 0 it takes more than 10,
  // reached in the eleventh.
  const int minimum = speakerScores_.size() == 1 ? 3 : row.minimumScore;
  // The observer hears of a change only, not of each round the same user leads.
  if (top->score <= minimum || top->uid == activeSpeaker_) return;
  activeSpeaker_ = top->uid;
  const std::string account = accountOf(activeSpeaker_);
  notify("onActiveSpeakerChanged", [account](AudioStreamCallback& cb) { cb.onActiveSpeaker(account); });
}

}  // namespace zorva::rtc
