/*
 * Publishes a connection's local tracks through one send stream and keeps one remote track per uid
 * for received audio. A received frame gets its timestamp extended, then its track is found or
 * made by uid and SSRC, and the packet is delivered to it. setCall supplies the nodes remote
 * tracks attach to and lets the send stream start; releaseCall undoes both. The remote maps are
 * shared between the packet path and main queue work under the recursive mutex_. Settings made for
 * a uid are stored as well as applied, so a track created later receives them. Callbacks are
 * posted to the main queue and lapse once ref_ is reset.
 */
#include "rtc/audio_stream_manager.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "audio/audio_engine.h"
#include "audio/audio_network_source.h"
#include "audio/audio_state.h"
#include "audio/device/audio_device_event_manager.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "audio/device/audio_transport_wrapper.h"
#include "audio/nodes/audio_network_playback.h"
#include "audio/nodes/audio_network_sink.h"
#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"
#include "audio/stream/audio_frame_observer_manager.h"
#include "audio/tracks/audio_frequency_monitor.h"
#include "audio/tracks/engine_track_adapter.h"
#include "audio/tracks/local_audio_track_mixed_impl.h"
#include "audio/tracks/local_audio_track_packet_impl.h"
#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/config/config_store.h"
#include "commons/stats/stats_source_registry.h"
#include "rtc/audio_stream_adapters.h"
#include "rtc/local_user/local_user_observer_bridge.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/ref_counted_object.h"
#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "xpal/xpal.h"

namespace zorva::rtc {
namespace audio_stream_manager_detail {

// The receive side marks a packet that waited for its user's track.
constexpr uint8_t kCachedPacketFlag = 0x80;
// The codec given to a track that onMuteRemoteAudio creates, where no packet has named one.
constexpr uint8_t kSilencePayloadType = 122;
// With four tracks waiting for a user, a fifth release drops the oldest.
constexpr size_t kMaxReleasedTracksPerUser = 4;
// The bound holds for the online list and the offline list separately.
constexpr size_t kRecentPresenceUsers = 16;

// Reads the configuration store and not the connection's parameters. nullopt means no value, which
// leaves the default to the caller.
std::optional<bool> keyBool(const char* key) { return commons::getConfigBool(key); }
std::optional<int> keyInt(const char* key) { return commons::getConfigInt(key); }

// A two-element configuration value; (0, 0) when absent or malformed.
std::pair<int, int> keyPair(const char* key) {
  // The (0, 0) answer is harmless to publishAudio: setUserAudioFec refuses a pair whose second
  // number is not below the first, so an absent key sends no update.
  const std::optional<commons::JsonValue> value = commons::getConfigJson(key);
  if (!value || !value->isArray() || value->arraySize() != 2) return {0, 0};
  const commons::JsonValue a = value->arrayItem(0);
  const commons::JsonValue b = value->arrayItem(1);
  if (!a.isNumber() || !b.isNumber()) return {0, 0};
  // The cast drops the fraction, so [5.9, 2.1] is read as (5, 2).
  return {static_cast<int>(a.asDouble(0)), static_cast<int>(b.asDouble(0))};
}

}  // namespace audio_stream_manager_detail


// Derives a 32-bit id from channel and uid. publishAudio attaches a local track under it, and
// onAudioPacket computes the same id for a sender whose SSRC is not known, so both uses depend on
// this byte layout.
uint32_t AudioStreamManager::sourceId(uint32_t channelId, uint32_t uid) {
  uint8_t bytes[8];
  for (int i = 0; i < 4; ++i) {
    // Shifting fixes the order as low byte first on any host. Channel 1 and uid 2 give the bytes
    // 01 00 00 00 02 00 00 00.
    bytes[i] = static_cast<uint8_t>(channelId >> (8 * i));
    bytes[4 + i] = static_cast<uint8_t>(uid >> (8 * i));
  }
  // The inner call with Z_NULL returns zlib's initial CRC value, which the outer call continues
  // from.
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, sizeof(bytes)));
}

AudioStreamManager::AudioStreamManager(int channelProfile)
    : AudioStreamManager([channelProfile] {
        CreationRecord record;
        record.channelProfile = channelProfile;
        return record;
      }()) {}

AudioStreamManager::AudioStreamManager(CreationRecord record) : record_(std::move(record)) {
  base::log(base::kLogWarning, "%s: AudioStreamManager::ctor(%p)", kTag, static_cast<void*>(this));
  initialize();
  // Made after initialize(), so a notify() during initialisation finds no ref_ and posts nothing.
  ref_.reset(new base::XpalRefObject());
}

void AudioStreamManager::initialize() {
  // A track state supplied in the record is kept; one is built from the audio state only when none
  // was given.
  if (!record_.trackState && record_.audioState) {
    record_.trackState = audio::makeEngineTrackAudioState(record_.audioState);
  }
  // The state's remote streams play through its mixer: the speaker limit,
  // anonymous playout and the spatial mode act on that one.
  if (!record_.mixer && record_.audioState) record_.mixer = record_.audioState->mixer();
  // The sink is made even without a connection. Remote tracks and the send stream later take it as
  // a raw pointer, so it has to outlive them.
  sink_ = audio::IAudioEngine::CreateNetworkSink(
      record_.connection != nullptr ? record_.connection->networkConnection() : nullptr);
  transport_ = std::make_unique<audio::AudioNetworkTransport>(record_.options);
  // The registry is handed a raw pointer. teardown() removes it before transport_ is destroyed.
  stats::withStatsSourceRegistry(
      [&](stats::IStatsSourceRegistry& r) { r.addAudioNetworkTransport(transport_.get()); });
  if (record_.audioState && record_.audioState->transportWrapper() != nullptr) {
    // Paired with unregisterSpace in teardown(), which has to pass the same spaceId().
    record_.audioState->transportWrapper()->registerSpace(spaceId());
  }
  registerDeviceEvents();
  registerDumpActions();
  // No call exists yet, so the factories get null nodes. setCall replaces both results with ones
  // built over real nodes.
  if (record_.playbackFactory) trackPlayback_ = record_.playbackFactory(nullptr);
  if (record_.destinationFactory) destination_ = record_.destinationFactory(nullptr);
  // The three cached-frame keys are read once, here. A later change in the store does not reach
  // this manager, and an unset key leaves the member's initial value.
  if (const std::optional<bool> v = audio_stream_manager_detail::keyBool("che.video.force_drop_cached_frame")) {
    base::log(base::kLogInfo, "%s: TDS value found for force_drop_cached_frame : %d", kTag, *v ? 1 : 0);
    forceDropCachedFrame_ = *v;
  }
  if (const std::optional<bool> v = audio_stream_manager_detail::keyBool("che.video.cached_frame_not_render")) {
    base::log(base::kLogInfo, "%s: TDS value found for cached_frame_not_render : %d", kTag, *v ? 1 : 0);
    cachedFrameNotRender_ = *v;
  }
  if (const std::optional<bool> v = audio_stream_manager_detail::keyBool("che.video.cached_frame_not_render_4broadcaster")) {
    base::log(base::kLogInfo, "%s: TDS value found for cached_frame_not_render_4broadcaster : %d", kTag,
              *v ? 1 : 0);
    cachedFrameNotRenderForBroadcaster_ = *v;
  }
}

AudioStreamManager::~AudioStreamManager() {
  base::log(base::kLogWarning, "%s: AudioStreamManager::~dtor(%p)", kTag, static_cast<void*>(this));
  // The tracks' and nodes' main-queue state goes on the main queue.
  const int qid = xpal_mpq_main();
  // ran stays false when there is no main queue and when the queue call returns nonzero;
  // teardown() then runs on the destroying thread. The lambda uses this, so it has to finish
  // before the destructor returns.
  bool ran = false;
  if (qid > 0) {
    ran = base::callOnQueue(qid, 0, "~AudioStreamManager", [this](uint64_t, void*) { teardown(); }) == 0;
  }
  if (!ran) teardown();
}

void AudioStreamManager::teardown() {
  // Dumps are stopped first, while the nodes and the audio state are still in place.
  stopStartedDumps();
  // The main playback must not keep a source this connection's state feeds.
  releaseSinkMix();
  if (record_.audioState && record_.audioState->transportWrapper() != nullptr) {
    record_.audioState->transportWrapper()->unregisterSpace(spaceId());
  }
  // Notifications still queued run free-only from here on.
  ref_.reset();
  // With ref_ gone, notify() returns at its first check, so nothing below can post a callback
  // through it.
  stopReportTimers();
  unregisterDeviceEvents();
  // Stopping needs transport_ and must come before sink_ is reset, because the stream was created
  // with the sink as its raw transport pointer.
  stopSendStream();
  for (PublishedEntry& entry : published_) {
    // Statistics are withdrawn before the detach, since the registry may read a track only while
    // it is attached.
    forgetTrackStats(entry.track);
    entry.track->detach(DetachReason::kPipelineGone);
  }
  published_.clear();
  // Walks a copy, because each release erases its entry from tracks_.
  for (auto& [uid, track] : remoteTracksCopy()) releaseRemoteAudioTrack(uid, 3, false);
  {
    // The releases above have just put their tracks into released_, so this has to follow the
    // loop.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    released_.clear();
  }
  // Its nodes and timer go on the main queue, with the tracks' references.
  spectrum_.reset();
  frameObservers_.reset();
  mixedTrack_ = nullptr;
  destination_.reset();
  trackPlayback_.reset();
  sink_.reset();
  source_.reset();
  playback_.reset();
  call_.reset();
  // The raw pointer leaves the registry first; resetting transport_ before that would leave the
  // registry holding a dead object.
  if (transport_) {
    stats::withStatsSourceRegistry(
        [&](stats::IStatsSourceRegistry& r) { r.removeAudioNetworkTransport(transport_.get()); });
  }
  transport_.reset();
}

// ---- helpers ---------------------------------------------------------------

void AudioStreamManager::notify(const char* name, std::function<void(AudioStreamCallback&)> event) {
  // Without a callback, or once teardown() has dropped ref_, the event is discarded and nothing is
  // queued.
  if (record_.callback == nullptr || !ref_) return;
  AudioStreamCallback* callback = record_.callback;
  // The task captures the callback pointer and the event, not this, and is tied to ref_'s id. It
  // can therefore still be in the queue when the manager is gone.
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), name,
                   [callback, event = std::move(event)](uint64_t, void* robj) {
                     // A free-only run happens after the reference has died: the captured event is
                     // destroyed but not called.
                     if (base::isFreeOnly(robj)) return;
                     event(*callback);
                   });
}

// Yields an empty string when there is no connection or the uid is not known.
// createAndAttachRemoteAudioTrack relies on that to refuse a user without an account.
std::string AudioStreamManager::accountOf(uint32_t uid) {
  std::string account;
  if (record_.connection != nullptr) record_.connection->userAccountByUid(uid, account);
  return account;
}

// Returns 0, which the per-uid setters treat as an invalid uid, when the account cannot be
// resolved.
uint32_t AudioStreamManager::uidOfAccount(const char* account) {
  uint32_t uid = 0;
  if (record_.connection != nullptr) record_.connection->uidByUserAccount(account, uid);
  return uid;
}

std::optional<uint16_t> AudioStreamManager::RemoteStatisticsContext::transportDelay(uint32_t uid) {
  if (owner_.record_.peers == nullptr) return std::nullopt;
  return owner_.record_.peers->delay(uid);
}

int AudioStreamManager::RemoteStatisticsContext::frozenTypeInApi() {
  return owner_.readParamInt("che.audio.frozen_type_in_api", 0);
}

// Looks at the connection's parameters alone. For keys that the configuration store may override,
// use keyOrParamInt.
int AudioStreamManager::readParamInt(const char* key, int def) {
  if (record_.connection != nullptr) {
    if (const std::optional<int> v = record_.connection->parameterInt(key)) return *v;
  }
  return def;
}

bool AudioStreamManager::readParamBool(const char* key, bool def) {
  if (record_.connection != nullptr) {
    if (const std::optional<bool> v = record_.connection->parameterBool(key)) return *v;
  }
  return def;
}

// The store wins over the connection's parameter. With 500 in the store and 800 on the connection
// the answer is 500; with neither it is nullopt, and the caller supplies the default.
std::optional<int> AudioStreamManager::keyOrParamInt(const char* key) {
  if (const std::optional<int> v = audio_stream_manager_detail::keyInt(key)) return v;
  if (record_.connection != nullptr) return record_.connection->parameterInt(key);
  return std::nullopt;
}

std::optional<bool> AudioStreamManager::keyOrParamBool(const char* key) {
  // A false in the store is still a value, so it hides a true on the connection.
  if (const std::optional<bool> v = audio_stream_manager_detail::keyBool(key)) return v;
  if (record_.connection != nullptr) return record_.connection->parameterBool(key);
  return std::nullopt;
}

void AudioStreamManager::sendStateEvent(int event) {
  if (!record_.audioState) return;
  // Takes effect only when the device module is the wrapper type and has an event manager; with
  // another module the event is dropped. onConnect sends 0 and onLeaveChannel sends 1.
  auto wrapper = std::dynamic_pointer_cast<audio::AudioDeviceModuleWrapper>(record_.audioState->audio_device_module());
  if (wrapper && wrapper->eventManager()) wrapper->eventManager()->NotifyStateEvent(event);
}

// The copy holds a reference to each track. Callers can walk it without the lock and may release
// tracks on the way, which would invalidate iterators into tracks_ itself.
std::vector<std::pair<uint32_t, AudioStreamManager::RemoteTrack>> AudioStreamManager::remoteTracksCopy() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return {tracks_.begin(), tracks_.end()};
}

bool AudioStreamManager::hasRemoteAudioTrack(uint32_t uid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return tracks_.count(uid) != 0;
}

size_t AudioStreamManager::getTotalAudioTrackCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return published_.size() + tracks_.size();
}

AudioStreamManager::RemoteTrack AudioStreamManager::remoteTrack(uint32_t uid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = tracks_.find(uid);
  return it == tracks_.end() ? nullptr : it->second;
}

// An SSRC stays recorded after its track is released, until eraseUserBookkeeping removes it. A
// nonzero answer therefore does not prove that the user has a track now.
uint32_t AudioStreamManager::remoteSsrc(uint32_t uid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = ssrcs_.find(uid);
  return it == ssrcs_.end() ? 0 : it->second;
}

std::vector<AudioStreamManager::RemoteTrack> AudioStreamManager::releasedTracks(uint32_t uid) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = released_.find(uid);
  return it == released_.end() ? std::vector<RemoteTrack>{} : it->second;
}

// False means that nothing is recorded for the user, and the outputs are left as they were. Either
// output pointer may be null.
bool AudioStreamManager::userStatistics(uint32_t uid, bool* subscribed, bool* remoteMuted) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = userStats_.find(uid);
  if (it == userStats_.end()) return false;
  if (subscribed != nullptr) *subscribed = subscribedFlags_[uid];
  // A user without a mute report has no entry yet; operator[] adds one and reads it as false.
  if (remoteMuted != nullptr) *remoteMuted = remoteMutedFlags_[uid];
  return true;
}

// ---- core ------------------------------------------------------------------

void AudioStreamManager::setUserRole(int role) {
  // The same role again is a no-op, so the sync settings are reapplied only on a change. Role 1 is
  // handled as broadcaster and role 2 as audience.
  if (role == role_.load()) return;
  // The change only draws a warning here; the published tracks stay published.
  if (role == 2 && !published_.empty()) {
    base::log(base::kLogWarning, "%s: change role from broadcaster to audience while audio track published", kTag);
  }
  role_.exchange(role);
  applySyncRenderSettings();
}

// Reapplies delay and sync settings to the remote tracks that exist now, by role. For each switch
// an override of 0 or more beats the store: 0 forces it off even when the key is true, and a
// negative override hands the decision back to the key. Roles other than 1 and 2 change no track.
void AudioStreamManager::applySyncRenderSettings() {
  const bool ntpBroadcast = ntpBroadcastOverride_ >= 0 ? ntpBroadcastOverride_ != 0
                                                       : audio_stream_manager_detail::keyBool("rtc.video.enable_sync_render_ntp_broadcast").value_or(false);
  const bool ntpAudience = ntpAudienceOverride_ >= 0 ? ntpAudienceOverride_ != 0
                                                     : audio_stream_manager_detail::keyBool("rtc.video.enable_sync_render_ntp").value_or(false);
  const bool stable = stablePlayoutOverride_ >= 0 ? stablePlayoutOverride_ != 0
                                                  : audio_stream_manager_detail::keyBool("che.audio.neteq.enable_stable_playout").value_or(false);
  const bool audienceRtt = audio_stream_manager_detail::keyBool("rtc.enable_audience_sync_render_rtt").value_or(false);
  const int offset = audio_stream_manager_detail::keyInt("rtc.sync_render_ntp_e2e_delay_offset").value_or(100);
  const int role = role_.load();
  if (role == 1) {
    const int maxDelay = audio_stream_manager_detail::keyInt("rtc.net.maxS2LDelayBroadcast").value_or(500);
    for (auto& [uid, track] : remoteTracksCopy()) {
      // RTT sync takes the place of the NTP configuration. A broadcaster's delay controller gets
      // zeros and false, while the audience branch below passes its real limits and true.
      if (audienceRtt) {
        track->setPlayoutDelayControllerParams(0, 0, 0, 0, false);
        track->setMinPlayoutDelay(0, true, false);
      } else {
        base::log(base::kLogInfo, "%s: audio, role:broadcaster ntp e2e delay:%d enable sync:%d", kTag, maxDelay,
                  ntpBroadcast ? 1 : 0);
        // When NTP sync is off, -1 is passed in place of the maximum delay; the other arguments
        // stay the same.
        track->configureSyncRenderNtp(ntpBroadcast ? maxDelay : -1, 0, true, offset, stable);
      }
    }
  } else if (role == 2) {
    const int maxDelay = audio_stream_manager_detail::keyInt("rtc.net.maxS2LDelay").value_or(1800);
    // Three sources in order: the store, the connection's parameter, then 200. The NTP
    // configuration for the audience uses it as the step, where the broadcaster passes 0.
    const int step = audio_stream_manager_detail::keyInt("rtc.video.min_delay_moving_step_per_second")
                         .value_or(readParamInt("rtc.video.min_delay_moving_step_per_second", 200));
    const int decodeRender = audio_stream_manager_detail::keyInt("rtc.video.decodeAndRenderDelay").value_or(240);
    const int pacer = audio_stream_manager_detail::keyInt("rtc.video.jitterModifyPacer").value_or(10);
    const int minimum = audio_stream_manager_detail::keyInt("rtc.video.minPlayoutdDelayRtls").value_or(700);
    for (auto& [uid, track] : remoteTracksCopy()) {
      if (audienceRtt) {
        track->setPlayoutDelayControllerParams(maxDelay, decodeRender, pacer, minimum, true);
        track->setMinPlayoutDelay(0, true, false);
      } else {
        base::log(base::kLogInfo, "%s: audio, role:audience ntp e2e delay:%d enable sync:%d", kTag, maxDelay,
                  ntpAudience ? 1 : 0);
        track->configureSyncRenderNtp(ntpAudience ? maxDelay : -1, step, true, offset, stable);
      }
    }
  }
}

int AudioStreamManager::enableNtpBroadcast(int value) {
  // Kept as an override, so later role changes use it too. A negative value returns the choice to
  // the configuration key.
  ntpBroadcastOverride_ = value;
  base::log(base::kLogInfo, "%s: audio, enable ntp broadcast:%d", kTag, value);
  applySyncRenderSettings();
  return 0;
}

int AudioStreamManager::enableNtpAudience(int value) {
  ntpAudienceOverride_ = value;
  base::log(base::kLogInfo, "%s: audio, enable ntp audience:%d", kTag, value);
  applySyncRenderSettings();
  return 0;
}

int AudioStreamManager::enableNtpStablePlayout(int value) {
  stablePlayoutOverride_ = value;
  base::log(base::kLogInfo, "%s: audio, enable ntp stable playout:%d", kTag, value);
  // This direct call reaches the tracks whatever the role, where applySyncRenderSettings touches
  // them for roles 1 and 2 alone.
  for (auto& [uid, track] : remoteTracksCopy()) track->enableNtpStablePlayout(value > 0);
  applySyncRenderSettings();
  return 0;
}

int AudioStreamManager::setPlayoutEnabled(bool enabled) {
  // A missing connection counts as state 1, the state in which playout is merely remembered.
  const int state = record_.connection != nullptr ? record_.connection->connectionState() : 1;
  if (state == 1) {
    // The wish is kept for onConnect, which starts playout if it is still set by then.
    playoutWanted_ = enabled;
    return 0;
  }
  // playoutStarted_ mirrors the last SetPlayout made here, so repeating the same request does not
  // reach the audio state again.
  if (enabled != playoutStarted_) {
    if (record_.audioState) record_.audioState->SetPlayout(enabled);
    playoutStarted_ = enabled;
  }
  return 0;
}

void AudioStreamManager::onConnect() {
  if (playoutWanted_ && !playoutStarted_) {
    if (record_.audioState) record_.audioState->SetPlayout(true);
    playoutStarted_ = true;
  }
  // The strategy has to be stored first: updateAudioRsfecStatus puts newStrategyRsfecStatus_ into
  // the update it sends. In the other order the update would carry the previous strategy.
  updateNewStrategyRsfecStatus(readParamInt("che.audio.new_strategy_rsfec", 0));
  updateAudioRsfecStatus(readParamBool("che.audio.enable_rsfec_in_video", true));
  sendStateEvent(0);
}

// Returns the manager to its state between channels. Remote tracks are released, but local tracks
// stay listed, and playoutWanted_ survives so that the next onConnect can start playout again.
void AudioStreamManager::onLeaveChannel() {
  stopStartedDumps();
  releaseAllRemoteAudio();
  publishSuccessTick_ = 0;
  // With the flags and the tick cleared, checkPublishSuccess reports the still listed tracks again
  // in the next channel.
  for (PublishedEntry& entry : published_) entry.published = false;
  if (playoutStarted_) {
    if (record_.audioState) record_.audioState->SetPlayout(false);
    playoutStarted_ = false;
  }
  spatialAudio_.store(false);
  soundPositionIndication_.store(false);
  {
    // Volumes and spatial settings end with the channel. The other stored settings, such as mute
    // timestamps and acceleration, are not cleared here.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stored_.spatialParams.clear();
    stored_.volume.clear();
  }
  sendStateEvent(1);
}

void AudioStreamManager::releaseAllRemoteAudio() {
  ++remoteReleases_;
  for (auto& [uid, track] : remoteTracksCopy()) releaseRemoteAudioTrack(uid, 3, false);
}

// The engine's options learn whether anybody could hear this connection
// (the scenario strategies pick the device's echo canceller on it).
void AudioStreamManager::updateHasRemotePeers() {
  if (record_.peers == nullptr) return;
  const bool anyone = record_.peers->onlinePeerCount() > 0;
  audio::AudioOptions merged;
  // An option that is unset, or options that cannot be copied, count as false.
  const bool set = copyAudioOptions(&merged) == 0 && merged.has_remote_peers.value_or(false);
  // Options are changed only when the answer flips. A second user coming online while one is
  // already there causes no update.
  if (anyone == set) return;
  audio::AudioOptions change;
  change.has_remote_peers = anyone;
  setAudioOptions(change);
}

namespace {

// Only the latest few comings and goings are kept: an audience that churns
// for hours must not grow the manager.
void rememberRecentUser(std::vector<uint32_t>& recent, uint32_t uid) {
  // The oldest entry goes first: with 16 kept, the 17th pushes out the first. A uid that comes and
  // goes takes a place each time.
  if (recent.size() >= audio_stream_manager_detail::kRecentPresenceUsers) recent.erase(recent.begin());
  recent.push_back(uid);
}

}  // namespace

void AudioStreamManager::onUserOnline(uint32_t uid, int elapsedMs) {
  updateHasRemotePeers();
  rememberRecentUser(onlineUsers_, uid);
  // The online tick is the join tick plus the elapsed time: 10,000 and 250 give 10,250. Without a
  // call context the join tick counts as 0.
  const int64_t joinTick = record_.callContext != nullptr ? record_.callContext->joinTick() : 0;
  subscribeStates_[uid].onlineTick = joinTick + elapsedMs;
}

void AudioStreamManager::onUserOffline(uint32_t uid, int /*reason*/) {
  updateHasRemotePeers();
  rememberRecentUser(offlineUsers_, uid);
  // The release has to precede the erasing. It still uses the user's SSRC and adds to released_,
  // and eraseUserBookkeeping drops the SSRC and report slot only when no track is left.
  releaseRemoteAudioTrack(uid, 7, false);
  eraseUserBookkeeping(uid);
}

void AudioStreamManager::eraseUserBookkeeping(uint32_t uid) {
  eraseReportBookkeeping(uid);
  // Taken after eraseReportBookkeeping has returned. stored_ is not among the maps erased below,
  // so a volume set for the uid is still there if the user returns in the same channel.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  userStats_.erase(uid);
  subscribedFlags_.erase(uid);
  remoteMutedFlags_.erase(uid);
  accumulated_.erase(uid);
  // Nothing of a user who left stays: his track is gone (the offline path
  // released it first), and a user who comes back starts afresh.
  if (tracks_.count(uid) == 0) {
    reportSlots_.erase(uid);
    ssrcs_.erase(uid);
  } else if (auto it = reportSlots_.find(uid); it != reportSlots_.end()) {
    // A user who still has a track keeps the slot and the SSRC; only carriedBytes is cleared,
    // along with the accumulated_ entry erased above.
    it->second.carriedBytes = nullptr;
  }
  released_.erase(uid);
  frameTimestamps_.erase(uid);
  subscribeStates_.erase(uid);
  peerPublishStats_.erase(uid);
  pendingDecoded_.erase(uid);
  pendingDecodedTimeout_.erase(uid);
  lastStats_.erase(uid);
}

size_t AudioStreamManager::userRecordsForTest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return tracks_.size() + ssrcs_.size() + reportSlots_.size() + frameTimestamps_.size() + userStats_.size() +
         subscribedFlags_.size() + remoteMutedFlags_.size() + released_.size() + accumulated_.size() +
         peerPublishStats_.size() + pendingDecoded_.size() + pendingDecodedTimeout_.size() +
         firstAudioTimers_.size() + subscribeStates_.size() + lastStats_.size() + speakerScores_.size() +
         onlineUsers_.size() + offlineUsers_.size();
}

void AudioStreamManager::configAudioMixerIfNeeded() {
  // A negative parameter is raised to 0 before the conversion to size_t, where -1 would become a
  // huge count.
  const int64_t value = std::max(0, readParamInt("che.audio.max_mixed_participants", 0));
  base::log(base::kLogInfo, "%s: configAudioMixerIfNeeded: %zu, %zu", kTag, static_cast<size_t>(value),
            appliedMaxMixed_);
  // Runs for each remote track created, so an unchanged limit returns early.
  if (static_cast<size_t>(value) == appliedMaxMixed_ || !record_.mixer) return;
  record_.mixer->SetMaxMixerNumber(static_cast<int>(value));
  // Stores what the mixer reports and not what was asked for. If it settled on another number, the
  // next call sees a difference and sets the limit again.
  appliedMaxMixed_ = static_cast<size_t>(record_.mixer->MaxMixerNumber());
}

// ---- playout delays --------------------------------------------------------

void AudioStreamManager::setPlayoutDelayTarget(int ms) {
  if (ms == playoutDelayTarget_) return;
  // Remembered as well as applied: a track created later starts with this target.
  playoutDelayTarget_ = ms;
  ++delayChanges_;
  const int role = role_.load();
  // False when NTP sync is switched on for the current role. A role 2 user with
  // rtc.video.enable_sync_render_ntp set passes false, and the same user passes true when the key
  // is unset.
  const bool startBelow = !(role == 2 && audio_stream_manager_detail::keyBool("rtc.video.enable_sync_render_ntp").value_or(false)) &&
                          !(role == 1 && audio_stream_manager_detail::keyBool("rtc.video.enable_sync_render_ntp_broadcast").value_or(false));
  for (auto& [uid, track] : remoteTracksCopy()) track->setMinPlayoutDelay(ms, startBelow, false);
}

void AudioStreamManager::setMaxPlayoutDelay(int ms) {
  if (ms == maxPlayoutDelay_) return;
  maxPlayoutDelay_ = ms;
  ++delayChanges_;
  // As with the target, the stored maximum is given to later tracks when they are created.
  for (auto& [uid, track] : remoteTracksCopy()) track->setMaxPlayoutDelay(ms);
}

int AudioStreamManager::setReceiveStreamOption(int value) {
  // The value is not stored, so it reaches just the tracks that exist at this moment.
  for (auto& [uid, track] : remoteTracksCopy()) track->setReceiveStreamOption(value);
  return 0;
}

void AudioStreamManager::setSyncRenderRtt(uint32_t uid, uint16_t value) {
  if (RemoteTrack track = remoteTrack(uid)) track->setSyncRenderRtt(value);
}

// ---- publishing ------------------------------------------------------------

void AudioStreamManager::postPublishFailure(const LocalTrack& track, int code) {
  // The lambda captures this reference, so the track stays alive until the main queue has run the
  // callback.
  zorva_refptr<ILocalAudioTrack> local(track.get());
  notify("onLocalAudioTrackStateChanged",
         [local, code](AudioStreamCallback& cb) { cb.onLocalAudioTrackStateChanged(local, code); });
}

int AudioStreamManager::publishAudio(const LocalTrack& track) {
  zorva_refptr<ILocalAudioTrack> local(track.get());
  // Posted before any check, so a refused publish, even of a null track, shows a start followed by
  // a failure. Failures return a negative code and report the same number as a positive one.
  notify("onAudioTrackPublishStart", [local](AudioStreamCallback& cb) { cb.onAudioTrackPublishStart(local); });
  const auto fec = audio_stream_manager_detail::keyPair("che.audio.fec");
  // An absent or malformed key arrives as (0, 0), is refused, and leaves the stream's protection
  // as it was.
  setUserAudioFec(fec.first, fec.second, false);
  const auto rsfec = audio_stream_manager_detail::keyPair("che.audio.rsfec");
  setUserAudioFec(rsfec.first, rsfec.second, true);
  if (!track) {
    postPublishFailure(track, 2);
    return -2;
  }
  const uint32_t channel = record_.connection != nullptr ? record_.connection->channelNumericId() : 0;
  const uint32_t uid = record_.connection != nullptr ? record_.connection->localUid() : 0;
  const uint32_t id = sourceId(channel, uid);
  base::log(base::kLogInfo, "%s publish track %p for uid %d(%s) connection %p", kTag,
            static_cast<void*>(track.get()), static_cast<int>(uid), accountOf(uid).c_str(),
            static_cast<void*>(record_.connection));
  // Encoded frames need no playback node. Other tracks do, and that node exists between setCall
  // and releaseCall when there is an audio state.
  if (track->isEncodedFrameTrack() || playback_) {
    if (published_.empty()) {
      applyEncoderProfile(audioProfile_);
      // A failure here is not final. published_ is still empty, so onAudioCodecChanged returns at
      // once, and the attempt made after the attach can still replace the codec.
      setSendStreamActive(true);
    }
  } else {
    base::log(base::kLogWarning, "%s no audio processor available", kTag);
  }
  for (const PublishedEntry& entry : published_) {
    // Tracks are compared by address; publishing the same object twice fails with 19 and leaves
    // the first entry alone.
    if (entry.track.get() == track.get()) {
      postPublishFailure(track, 19);
      return -19;
    }
  }
  // A media packet track is accepted only when nothing else is published yet.
  if (track->isMediaPacketTrack() && !published_.empty()) {
    postPublishFailure(track, 1);
    return -1;
  }
  // The flag starts as false and is set by checkPublishSuccess, once the connection is in the
  // right state.
  published_.push_back({track, false});
  mixPublishedTrack(track, true);
  if (record_.connection != nullptr) record_.connection->setParameterBool("che.audio.has_published_stream", true);
  // The network sink is a media node, not an audio node: tracks get none and
  // feed the uplink through the audio state.
  track->attach(record_.trackState, nullptr, id);
  // The packet track alone sends through the sink itself: its packets are
  // media data, not audio for the uplink.
  if (auto* packets = dynamic_cast<audio::LocalAudioTrackPacketImpl*>(track.get())) {
    packets->setNetworkSink(sink_);
  }
  // Tracks that do not offer the statistics interface are skipped here and in forgetTrackStats
  // alike.
  if (auto* source = dynamic_cast<stats::ILocalAudioTrackStatsSource*>(track.get())) {
    stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) { r.addLocalAudioTrack(source); });
  }
  // The first track starts the stream once it is attached: a stream made
  // before any track was listed would wait for nothing to send.
  if (published_.size() == 1 && (track->isEncodedFrameTrack() || playback_)) {
    // Cleared so that a -1 read below comes from this attempt. If the stream is not tried at all,
    // because there is no call or local audio is muted, the reason stays 0 and publishing
    // succeeds; setCall or unmuting makes the stream later.
    lastCreateReason_ = 0;
    setSendStreamActive(true);
    // The flag is checked too, because the nested attempt with a replacement codec may have
    // created the stream. Reasons other than -1 leave the track published.
    if (!sendStreamCreated_ && lastCreateReason_ == -1) {
      // Neither the codec nor its replacement can be coded (or the call
      // refused the stream): the track would never be heard, so it is not
      // published.
      base::log(base::kLogError, "%s: publish track %p failed: no audio send stream can be made", kTag,
                static_cast<void*>(track.get()));
      // The list holds exactly this track, so pop_back removes the right one. The steps that
      // follow undo the publish, with the statistics removed before the detach.
      published_.pop_back();
      mixPublishedTrack(track, false);
      if (record_.connection != nullptr) record_.connection->setParameterBool("che.audio.has_published_stream", false);
      forgetTrackStats(track);
      track->detach(DetachReason::kUnpublished);
      postPublishFailure(track, 1);
      return -1;
    }
  }
  return 0;
}

// A published track is read while it is attached here; it goes before its
// detach.
void AudioStreamManager::forgetTrackStats(const LocalTrack& track) {
  if (auto* source = dynamic_cast<stats::ILocalAudioTrackStatsSource*>(track.get())) {
    stats::withStatsSourceRegistry([&](stats::IStatsSourceRegistry& r) { r.removeLocalAudioTrack(source); });
  }
}

int AudioStreamManager::unpublishAudio(const LocalTrack& track) {
  if (!track) {
    base::log(base::kLogError, "%s: unpublish audio fail, invalid audio track", kTag);
    return -2;
  }
  base::log(base::kLogInfo, "%s: Unpublish local audio track %p", kTag, static_cast<void*>(track.get()));
  // Found by address, so another wrapper around similar audio does not match.
  auto it = std::find_if(published_.begin(), published_.end(),
                         [&](const PublishedEntry& e) { return e.track.get() == track.get(); });
  if (it == published_.end()) {
    base::log(base::kLogError, "%s: fail, not published", kTag);
    return -2;
  }
  published_.erase(it);
  mixPublishedTrack(track, false);
  // The option must be set before detach(), which is the step it describes. It carries the
  // connection's setting for recording or playout.
  DetachOption option;
  option.detach_default_audio_state.present = true;
  option.detach_default_audio_state.value = record_.enableAudioRecordingOrPlayout;
  track->setDetachOption(option);
  forgetTrackStats(track);
  track->detach(DetachReason::kUnpublished);
  // The stream is shared by the published tracks, so it stops only with the last one. Clearing the
  // tick lets the next publish set a new time.
  if (published_.empty()) {
    if (record_.connection != nullptr) record_.connection->setParameterBool("che.audio.has_published_stream", false);
    setSendStreamActive(false);
    publishSuccessTick_ = 0;
  }
  zorva_refptr<ILocalAudioTrack> local(track.get());
  notify("onAudioTrackUnpublished", [local](AudioStreamCallback& cb) { cb.onAudioTrackUnpublished(local); });
  return 0;
}

void AudioStreamManager::setSendStreamActive(bool active) {
  // Without a live call neither direction does anything, stopping included. That is why
  // releaseCall comes here before it resets call_.
  if (!call_.lock()) return;
  if (!active) {
    // Stopping ignores the mute state, while starting is refused as long as local audio is muted.
    stopSendStream();
  } else if (!localAudioMuted_) {
    createSendStream();
  }
}

void AudioStreamManager::createSendStream() {
  // A second request while the stream exists returns here, which lets publishAudio, setCall and
  // the codec handler all ask for it freely.
  if (sendStreamCreated_ || !transport_) return;
  // Gathers the settings for a new stream. Optional keys fill their field only when present, so an
  // absent one leaves the field of the update unset.
  audio::AudioSendStreamConfigUpdate u;
  u.channelProfile = record_.channelProfile;
  u.ccType = record_.connection != nullptr ? record_.connection->ccType() : 0;
  const int maxFec = readParamInt("che.audio.uplink_max_fec_frame", 0);
  base::log(base::kLogInfo, "%s: set audio uplink max fec frame: %d", kTag, maxFec);
  u.uplinkMaxFecFrame = maxFec;
  const int strategy = readParamInt("che.audio.new_strategy_rsfec", 0);
  base::log(base::kLogInfo, "%s: set audio uplink fec strategy: %d", kTag, strategy);
  u.fecStrategy = strategy;
  if (auto v = audio_stream_manager_detail::keyInt("che.audio.bitrate_mode")) u.bitrateMode = *v;
  const std::optional<bool> smooth = audio_stream_manager_detail::keyBool("che.audio.smooth_mode");
  base::log(base::kLogWarning, "%s: set audio smooth mode: %d", kTag, smooth.value_or(false) ? 1 : 0);
  if (smooth) u.smoothMode = *smooth;
  if (auto v = audio_stream_manager_detail::keyBool("che.audio.opus_inbandfec")) u.inbandFec = *v;
  const std::optional<int> padOffset = audio_stream_manager_detail::keyInt("che.audio.pad_fec.offset");
  const std::optional<int> padBitrate = audio_stream_manager_detail::keyInt("che.audio.pad_fec.bitrate");
  // Offset and bitrate go together and both must be positive. With offset 0 and bitrate 8000
  // neither is set, yet the count and adaptive keys are still read, since both values are present.
  if (padOffset && padBitrate) {
    if (*padOffset > 0 && *padBitrate > 0) {
      u.padFecOffset = *padOffset;
      u.padFecBitrate = *padBitrate;
    }
    if (auto v = audio_stream_manager_detail::keyInt("che.audio.pad_fec.num")) u.padFecCount = *v;
    if (auto v = audio_stream_manager_detail::keyInt("che.audio.pad_fec.adaptive")) u.padFecAdaptive = *v;
  }
  if (auto v = audio_stream_manager_detail::keyInt("che.audio.acm_ptime")) {
    base::log(base::kLogInfo, "%s: acm_ptime: %d", kTag, *v);
    u.frameSize = *v;
  }
  if (auto v = audio_stream_manager_detail::keyInt("che.audio.max_transport_bitrate")) u.maxTransportBitrate = *v;
  if (auto v = audio_stream_manager_detail::keyInt("che.audio.min_bitrate")) u.minBitrate = *v;
  if (auto v = audio_stream_manager_detail::keyInt("che.audio.acm_bandwidth")) u.bandwidth = *v;
  base::log(base::kLogWarning, "%s: audio uplink resend %d", kTag, readParamBool("rtc.audio_resend", true) ? 1 : 0);
  // A raw pointer: sink_ must stay alive until stopSendStream has run, an order teardown() keeps.
  u.transport = static_cast<webrtc::Transport*>(sink_.get());
  if (record_.options) {
    audio::AudioOptions merged;
    if (record_.options->copyAudioOptions(&merged) && merged.audio_scenario) {
      u.scenario = static_cast<int32_t>(*merged.audio_scenario);
    }
  }
  // Recorded before the attempt, so it describes the last request even when the creation fails.
  lastCreateRecord_ = u;
  const int reason = transport_->createSendStream(u, 0);
  lastCreateReason_ = reason;
  if (reason != 0) {
    base::log(base::kLogError, "%s: create audio send stream failed, reason is %d", kTag, reason);
    // No codec: the profile's codec cannot be coded here, which is what
    // the codec handler exists for; it switches to the Opus replacement
    // and creates the stream again.
    if (reason == -1 && !replacingCodec_) {
      replacingCodec_ = true;
      onAudioCodecChanged();
      replacingCodec_ = false;
    }
    return;
  }
  if (sink_) sink_->setAudioCc(readParamBool("che.audio.cc", false));
  // Set on success alone. After a failure the next setSendStreamActive(true) tries again.
  sendStreamCreated_ = true;
  base::log(base::kLogInfo, "%s: succeed to create audio send stream", kTag);
}

void AudioStreamManager::stopSendStream() {
  // The flag makes a second stop a no-op, so mute, unpublish and teardown may each call this.
  if (sendStreamCreated_ && transport_) {
    transport_->stopSendStream(0);
    sendStreamCreated_ = false;
  }
}

void AudioStreamManager::applyUpdate(const audio::AudioSendStreamConfigUpdate& update) {
  if (transport_) transport_->applyConfigUpdate(update, 0);
}

void AudioStreamManager::setAudioEncoderConfiguration(int audioProfile) {
  base::log(base::kLogInfo, "%s: setAudioEncoderConfiguration, profile is %d", kTag, audioProfile);
  // Kept because publishAudio applies the profile again when the first track is published.
  audioProfile_ = audioProfile;
  applyEncoderProfile(audioProfile);
}

void AudioStreamManager::applyEncoderProfile(int audioProfile) {
  int payloadType = readParamInt("che.audio.custom_payload_type", audio::AudioNetworkTransport::kNoPayloadType);
  // The store's payload type replaces the connection's parameter, and with neither set
  // kNoPayloadType is sent.
  if (auto v = audio_stream_manager_detail::keyInt("che.audio.custom_payload_type")) {
    payloadType = *v;
    base::log(base::kLogInfo, "%s: TDS value found for custom_audio_payload_type %d", kTag, payloadType);
  }
  audio::AudioSendStreamConfigUpdate u;
  u.audioProfile = audioProfile;
  u.customPayloadType = payloadType;
  if (auto v = audio_stream_manager_detail::keyInt("che.audio.custom_bitrate")) {
    base::log(base::kLogInfo, "%s: TDS value found for custom_audio_bitrate_tds %d", kTag, *v);
    u.customBitrate = *v;
  }
  applyUpdate(u);
}

int AudioStreamManager::setDtx(bool enabled) {
  audio::AudioSendStreamConfigUpdate u;
  u.dtx = enabled;
  applyUpdate(u);
  return 0;
}

int AudioStreamManager::setCustomAudioBitrate(int bitrate) {
  if (bitrate < 0) {
    base::log(base::kLogError, "%s: invalid set custom audio bitrate with value: %d", kTag, bitrate);
    return -1;
  }
  // Low rates are raised and not refused: 4000 becomes 6000 and so does 0. A negative rate was
  // turned away above.
  customBitrate_ = std::max(bitrate, 6000);
  audio::AudioSendStreamConfigUpdate u;
  u.customBitrate = customBitrate_;
  applyUpdate(u);
  return 0;
}

int AudioStreamManager::setCustomAudioPayloadType(int payloadType) {
  // With nothing published the value is neither applied nor stored, and the call still reports
  // success.
  if (published_.empty()) return 0;
  audio::AudioSendStreamConfigUpdate u;
  u.customPayloadType = payloadType;
  applyUpdate(u);
  return 0;
}

int AudioStreamManager::setAudioFrameSizeMs(int ms) {
  audio::AudioSendStreamConfigUpdate u;
  u.frameSize = ms;
  applyUpdate(u);
  return 0;
}

int AudioStreamManager::setUserAudioFec(int n, int k, bool rsfec) {
  // Accepts k from 0 up to n - 1. (5, 3) passes, while (3, 3), (0, 0) and (5, -1) are refused
  // before anything is sent.
  if (k >= n || k < 0) return -1;
  if (record_.connection == nullptr) return 0;
  base::log(base::kLogInfo, "user set audioFec rsfec: (%d, %d), with rsfec: %d", n, k, rsfec ? 1 : 0);
  audio::AudioSendStreamConfigUpdate u;
  // The two kinds of protection fill separate fields, so one update carries a pair for one of
  // them.
  if (rsfec) {
    u.rsfecPair = std::make_pair(n, k);
  } else {
    u.fecPair = std::make_pair(n, k);
  }
  applyUpdate(u);
  return 0;
}

void AudioStreamManager::updateAudioRsfecStatus(bool status) {
  // Both copies of the status are stored before the connection check; without a connection only
  // the update to the stream is skipped.
  rsfecStatus_ = status;
  toldRsfecStatus_ = status ? 1 : 0;
  if (record_.connection == nullptr) return;
  base::log(base::kLogInfo, "%s: update audio rsfec status: %d", kTag, status ? 1 : 0);
  audio::AudioSendStreamConfigUpdate u;
  u.rsfecStatus = status;
  u.fecStrategy = newStrategyRsfecStatus_;
  applyUpdate(u);
}

void AudioStreamManager::onRsfecFeedback(uint32_t maxDownlinkLoss, int32_t maxJitter, int32_t maxRtt,
                                         int32_t maxFrameLoss, int32_t maxContinuousLoss) {
  if (!transport_) return;
  // The encoder's own protection (Opus in-band FEC) follows the peers' loss
  // whether or not RS-FEC is on: no receiver report of theirs crosses the
  // edge, so this is the only loss figure the sender gets.
  if (maxDownlinkLoss <= 100) transport_->setPacketLossRate(0, static_cast<int>(maxDownlinkLoss));
  // The remaining figures matter to the RS-FEC strategy alone, so they are dropped while it is
  // off.
  if (!rsfecStatus_) return;
  // A peer's figure beyond the int range is out of every range the stream
  // takes, as -1 is.
  const int loss = maxDownlinkLoss > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int>(maxDownlinkLoss);
  transport_->onNetworkStats(0, loss, maxJitter, maxRtt, maxFrameLoss, maxContinuousLoss);
}

void AudioStreamManager::updateNewStrategyRsfecStatus(int status) {
  // Without a connection the old status is kept, and updateAudioRsfecStatus goes on using it.
  if (record_.connection == nullptr) return;
  base::log(base::kLogInfo, "%s: update audio new strategy rsfec status: %d", kTag, status);
  newStrategyRsfecStatus_ = status;
}

void AudioStreamManager::onAudioCodecChanged() {
  // With no track there is nothing to code, so the codec stays as it is. The first attempt in
  // publishAudio ends here for that reason.
  if (published_.empty() || !transport_) return;
  audio::AudioSendConfigReading reading;
  // If the configuration cannot be read, the search for a replacement goes on with kNoPayloadType.
  if (transport_->getSendConfig(0, &reading) != 0) reading.payloadType = audio::AudioNetworkTransport::kNoPayloadType;
  // These two payload types are kept; just DTX is switched off when it is on. Other types are
  // looked up in the replacement table.
  if (reading.payloadType == 120 || reading.payloadType == 122) {
    if (reading.dtx) setDtx(false);
    return;
  }
  base::log(base::kLogInfo, "%s: modify to codec from unsupported current audio codec of %d", kTag,
            reading.payloadType);
  const std::pair<int, webrtc::SdpAudioFormat>* replacement = webrtc::opusReplacementFor(reading.payloadType);
  if (replacement == nullptr) {
    base::log(base::kLogError, "%s: Cannot find audio target codec from unsupported current codec :%d", kTag,
              reading.payloadType);
    return;
  }
  audio::AudioSendStreamConfigUpdate u;
  u.targetCodec = audio::AudioTargetCodec{replacement->first, replacement->second};
  applyUpdate(u);
  // Creates the stream if the old codec had prevented it. If one already runs, createSendStream
  // returns at once and the update above is the whole change.
  setSendStreamActive(true);
}

void AudioStreamManager::muteLocalAudio(bool mute) {
  if (mute == localAudioMuted_) return;
  // Stored before the next step, because setSendStreamActive(true) reads it and would refuse to
  // start while it is still true.
  localAudioMuted_ = mute;
  // Unmuting with nothing published starts no stream; the next publish does that.
  if (mute || !published_.empty()) setSendStreamActive(!mute);
}

void AudioStreamManager::updateLocalAudioEnabledState() {
  if (localAudioMuted_ || published_.empty()) return;
  int count = 0;
  for (const PublishedEntry& entry : published_) {
    if (entry.track->isEnabled()) ++count;
  }
  // The number is compared, not the tracks themselves. If one track is disabled while another is
  // enabled between two calls, the count stays equal and nothing is sent.
  if (count == enabledTrackCount_) return;
  if (count != 0) {
    notify("onAudioTrackFirstEnabled", [](AudioStreamCallback& cb) { cb.onAudioTrackFirstEnabled(); });
  } else {
    notify("onAudioTrackAllDisabled", [](AudioStreamCallback& cb) { cb.onAudioTrackAllDisabled(); });
    // After all tracks were disabled, the success of each is reported anew by checkPublishSuccess.
    resetPublishedTrackFlags();
  }
  enabledTrackCount_ = count;
}

void AudioStreamManager::resetPublishedTrackFlags() {
  ++sendStateResets_;
  publishSuccessTick_ = 0;
  for (PublishedEntry& entry : published_) entry.published = false;
}

void AudioStreamManager::checkPublishSuccess() {
  for (PublishedEntry& entry : published_) {
    // A track is done once it is flagged and the tick is set. One that is flagged while the tick
    // is 0 gets a new tick without a second callback.
    if (localAudioMuted_ || (entry.published && publishSuccessTick_ != 0)) continue;
    // Success requires connection state 3; in another state the entries stay unflagged, and a
    // later call looks at them again.
    if (record_.connection == nullptr || record_.connection->connectionState() != 3) continue;
    publishSuccessTick_ = commons::tickNowMs();
    if (!entry.published) {
      entry.published = true;
      zorva_refptr<ILocalAudioTrack> local(entry.track.get());
      notify("onAudioTrackPublishSuccess", [local](AudioStreamCallback& cb) { cb.onAudioTrackPublishSuccess(local); });
    }
  }
}

int AudioStreamManager::setCall(std::weak_ptr<webrtc::Call> call) {
  std::shared_ptr<webrtc::Call> locked = call.lock();
  // Neither owner coming before the other means that both pointers share one control block, a test
  // that works without locking call_. The locked check keeps two empty or expired pointers from
  // passing as the same live call.
  if (!call_.owner_before(call) && !call.owner_before(call_) && locked) return 0;
  call_ = call;
  source_ = audio::IAudioEngine::CreateNetworkSource(0, call);
  // The new nodes and adapters are built outside the lock, which is then held just for the swap.
  std::shared_ptr<audio::IRemotePacketDestination> destination =
      record_.destinationFactory ? record_.destinationFactory(source_) : makeRemotePacketDestination(source_);
  // Without an audio state there is no playback node, and publishAudio then starts a stream for
  // encoded-frame tracks only.
  playback_ = record_.audioState ? std::make_shared<audio::AudioNetworkPlayback>(
                                       audio::AudioNetworkPlayback::Handles{record_.audioState, call, record_.options, true})
                                 : nullptr;
  std::shared_ptr<audio::IRemoteTrackPlayback> playback =
      record_.playbackFactory ? record_.playbackFactory(playback_) : makeRemoteTrackPlayback(playback_);
  {
    // createAndAttachRemoteAudioTrack and onAudioPacket read both members under this mutex,
    // possibly on the network thread.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    destination_ = std::move(destination);
    trackPlayback_ = std::move(playback);
  }
  // The transport has to know the call before the stream is requested below.
  if (transport_ && record_.audioState) transport_->setCall({record_.audioState, call});
  // Tracks published before there was a call are listed without a stream; this is where they get
  // one.
  if (!published_.empty()) setSendStreamActive(true);
  return 0;
}

int AudioStreamManager::releaseCall() {
  localAudioMuted_ = false;
  // Must run while call_ can still be locked, since setSendStreamActive does nothing without a
  // call. The mute flag is cleared as well, so the next call starts unmuted.
  setSendStreamActive(false);
  {
    // With no factory both members become null, and packets arriving after this point are not
    // delivered to a track.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    destination_ = record_.destinationFactory ? record_.destinationFactory(nullptr) : nullptr;
    trackPlayback_ = record_.playbackFactory ? record_.playbackFactory(nullptr) : nullptr;
  }
  playback_.reset();
  source_.reset();
  call_.reset();
  return 0;
}

// ---- remote tracks ---------------------------------------------------------

int AudioStreamManager::createAndAttachRemoteAudioTrack(uint32_t uid, uint32_t ssrc, uint8_t payloadType,
                                                        bool hasAudioCache) {
  base::log(base::kLogInfo, "%s: remote audio track create for uid:%u, has_audio_cache %d", kTag, uid,
            hasAudioCache ? 1 : 0);
  // The account names the sync group and goes into the callback, so a uid without one is refused
  // before anything is created.
  const std::string account = accountOf(uid);
  if (account.empty()) {
    base::log(base::kLogWarning, "%s: (attach)user account not found for uid:%u", kTag, uid);
    return -1;
  }
  const bool reasonFlag = false;
  const int role = role_.load();
  // Values are taken from the store, then the connection, then the default given here. They are
  // read before this method takes the lock itself.
  const int audienceMax = keyOrParamInt("rtc.net.maxS2LDelay").value_or(1800);
  const int broadcasterMax = keyOrParamInt("rtc.net.maxS2LDelayBroadcast").value_or(500);
  const int step = keyOrParamInt("rtc.video.min_delay_moving_step_per_second").value_or(200);
  const int decodeRender = keyOrParamInt("rtc.video.decodeAndRenderDelay").value_or(240);
  const int pacer = keyOrParamInt("rtc.video.jitterModifyPacer").value_or(10);
  const int minimumRtls = keyOrParamInt("rtc.video.minPlayoutdDelayRtls").value_or(700);
  // Each sync mode is bound to a role. ntpAudience needs role 2 and ntpBroadcast role 1, so at
  // most one of them is true.
  const bool audienceRtt = keyOrParamBool("rtc.enable_audience_sync_render_rtt").value_or(false) && role == 2;
  const bool ntpAudience = keyOrParamBool("rtc.video.enable_sync_render_ntp").value_or(false) && role == 2;
  const bool ntpBroadcast = keyOrParamBool("rtc.video.enable_sync_render_ntp_broadcast").value_or(false) && role == 1;
  const bool audioCc = readParamBool("che.audio.cc", false);
  uint32_t neteqVersion = static_cast<uint32_t>(keyOrParamInt("che.audio.neteq_version").value_or(0));
  // Payload type 80 uses version 0 whatever is configured.
  if (payloadType == 80) neteqVersion = 0;
  base::log(base::kLogWarning, "%s: audio downlink resend %d", kTag, readParamBool("rtc.audio_resend", true) ? 1 : 0);
  bool prebuffer = keyOrParamBool("che.audio.neteq.prebuffer").value_or(false);
  const bool stable = audio_stream_manager_detail::keyBool("che.audio.neteq.enable_stable_playout").value_or(false);
  int prebufferMax = keyOrParamInt("che.audio.neteq.prebuffer_max_delay").value_or(500);
  if (reasonFlag && ntpAudience) {
    prebuffer = true;
    prebufferMax = audienceMax;
  }
  bool e2eControl = true;
  // A nonzero value turns off the end-to-end control passed to configureSyncRenderNtp. With NTP
  // sync for the audience it also forces prebuffering on and serves as its maximum delay, in place
  // of the 500 default.
  if (const std::optional<int> v = audio_stream_manager_detail::keyInt("che.audio.enable_neteq_prebuffer_when_enable_e2edelay")) {
    if (*v != 0) {
      e2eControl = false;
      if (ntpAudience) {
        prebuffer = true;
        prebufferMax = *v;
      }
    }
  }
  const int offset = keyOrParamInt("rtc.sync_render_ntp_e2e_delay_offset").value_or(100);

  // Held to the end, so no packet sees a half-configured track. The mutex must be recursive:
  // onAudioPacket and onMuteRemoteAudio already hold it when they call this, and
  // setPlayoutUserAnonymous takes it again below.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The helper belongs to the user, not to one track. A track made after a release takes over the
  // existing one, and the subscribed flag is set only when the helper is new, so an earlier
  // unsubscribe stays recorded.
  auto& helper = userStats_[uid];
  if (!helper) {
    helper = std::make_shared<audio::RemoteAudioTrackStatisticsHelper>(&statisticsContext_, uid);
    subscribedFlags_[uid] = true;
  }
  RemoteTrack track(new service::RefCountedObject<audio::RemoteAudioTrackImpl>(trackPlayback_, reasonFlag));
  const bool newPrebuffer = (prebuffer && role == 2) || (ntpBroadcast && broadcasterMax > 0);
  // Prebuffering has to leave room for the offset. By default a broadcaster with NTP sync gets
  // min(500, 500 - 100) = 400.
  if (ntpBroadcast) prebufferMax = std::min(prebufferMax, broadcasterMax - offset);
  bool startBelow = !ntpBroadcast;
  if (ntpAudience) {
    // For the audience the defaults give min(500, 1800 - 100) = 500. A prebuffer key of 3000 would
    // be cut to 1700.
    prebufferMax = std::min(prebufferMax, audienceMax - offset);
    startBelow = false;
  }
  // A limit below the offset would go negative: 50 - 100 gives -50, which becomes 0 here.
  prebufferMax = std::max(0, prebufferMax);
  track->setRemoteAudioTrackStatisticsHelper(helper);
  AudioStreamCallback* callback = record_.callback;
  IAudioStreamConnection* connection = record_.connection;
  base::XpalRefObject* owner = ref_.get();
  if (callback != nullptr && connection != nullptr && owner != nullptr) {
    // The lambda takes the reference id and plain pointers but not this, as the track may outlive
    // the manager. Once ref_ is gone, the queued task is freed without touching the connection or
    // the callback.
    const xpal_ref_t ownerRef = owner->refId();
    track->setAudioMetadataCallback([callback, connection, ownerRef](int metaUid, std::string text) {
      base::runOnQueue(xpal_mpq_main(), ownerRef, "onAudioMetadataReceived",
                       [callback, connection, metaUid, text = std::move(text)](uint64_t, void* robj) {
                         if (base::isFreeOnly(robj)) return;
                         std::string who;
                         // The account is looked up when the task runs on the main queue, not when
                         // the metadata arrives.
                         connection->userAccountByUid(static_cast<uint32_t>(metaUid), who);
                         callback->onAudioMetadataReceived(who, text);
                       });
    });
  }
  audio::RemoteAudioTrackImpl::AttachInfo info;
  info.local_ssrc = connection != nullptr ? connection->localUid() : 0;
  info.remote_ssrc = ssrc;
  info.uid = uid;
  info.codec = payloadType;
  info.sync_group = "zorva_avsync_" + account;
  info.transport = sink_.get();
  info.network_source = destination_;
  info.enable_media_packet_receiver = record_.enableMediaPacketReceiver;
  info.enable_encoded_frame_receiver = record_.enableEncodedFrameReceiver;
  info.dump_directory = record_.dumpDirectory;
  info.audio_cc = audioCc;
  info.neteq_version = neteqVersion;
  info.neteq_prebuffer = newPrebuffer;
  info.neteq_prebuffer_max_delay = prebufferMax;
  info.neteq_predump = audio_stream_manager_detail::keyInt("che.audio.neteq.predump").value_or(0) > 0;
  // On failure the track is dropped before it enters tracks_ or ssrcs_. The statistics helper made
  // above stays with the user.
  if (!track->attach(info)) return -1;

  base::log(base::kLogInfo, "%s: of uid %d ssrc %u track %p is created by local user.", kTag,
            static_cast<int>(uid), ssrc, static_cast<void*>(track.get()));
  RemoteTrack& slot = tracks_[uid];
  // A track still in the slot is handed over for the next poll before it is replaced. For a new
  // user the slot is empty and a null pointer is passed.
  keepForPollLocked(std::move(slot));
  slot = track;
  // Has to be set before the stored settings are replayed: setPlayoutUserAnonymous looks the uid
  // up in ssrcs_ and would return without telling the mixer.
  ssrcs_[uid] = ssrc;
  track->setVolumeIndicationInterval(volumeIndicationSmooth_);
  // From here on the settings stored for the uid are replayed. When both timestamps exist, the
  // unmute is applied after the mute.
  if (auto it = stored_.muteFrom.find(uid); it != stored_.muteFrom.end()) track->muteRemoteFromTimestamp(it->second);
  if (auto it = stored_.unmuteFrom.find(uid); it != stored_.unmuteFrom.end()) {
    track->unmuteRemoteFromTimestamp(it->second);
  }
  if (auto it = stored_.acceleration.find(uid); it != stored_.acceleration.end()) {
    track->adjustAudioAccelerationLLApiInternal(it->second);
  }
  if (auto it = stored_.deceleration.find(uid); it != stored_.deceleration.end()) {
    track->adjustAudioDecelerationLLApiInternal(it->second);
  }
  configAudioMixerIfNeeded();
  // The mixer knows participants by SSRC, so a track with a new SSRC has to be marked again even
  // if the user was anonymous before.
  if (auto it = stored_.anonymous.find(uid); it != stored_.anonymous.end()) setPlayoutUserAnonymous(uid, it->second);
  postSpectrumTrack(uid, track, true);
  applyStoredSpatial(uid, track);
  if (auto it = stored_.volume.find(uid); it != stored_.volume.end()) {
    base::log(base::kLogInfo, "%s: adjustPlayoutVolume for uid %d as stored value %d.", kTag, static_cast<int>(uid),
              it->second);
    track->adjustPlayoutVolumeLLApiInternal(it->second);
  }
  // A new track starts a new report slot, with no carried bytes attached.
  reportSlots_[uid] = TrackReportSlot{payloadType, nullptr};

  // Takes the target kept by setPlayoutDelayTarget. startBelow is false when NTP sync is on for
  // this role.
  track->setMinPlayoutDelay(playoutDelayTarget_, startBelow, hasAudioCache);
  track->setMaxPlayoutDelay(maxPlayoutDelay_);
  track->setPlayoutDelayControllerParams(audienceMax, decodeRender, pacer, minimumRtls, audienceRtt);
  // At most one of the two NTP configurations applies, as they depend on different roles. By
  // default the audience passes 1800 with a step of 200, the broadcaster 500 with a step of 0.
  if (ntpAudience) {
    track->configureSyncRenderNtp(audienceMax, step, e2eControl && !reasonFlag, offset, stable);
  } else {
    track->enableNtpStablePlayout(stable);
  }
  if (ntpBroadcast) {
    track->configureSyncRenderNtp(broadcasterMax, 0, true, offset, stable);
  } else {
    track->enableNtpStablePlayout(stable);
  }
  // This reference travels with the callback, so the track it announces is alive even if it is
  // released before the main queue gets there.
  zorva_refptr<IRemoteAudioTrack> published(track.get());
  notify("onUserAudioTrackSubscribed", [account, published](AudioStreamCallback& cb) {
    cb.onUserAudioTrackSubscribed(account, published);
  });
  return 0;
}

int AudioStreamManager::onAudioPacket(const audio_packet_t& in, int64_t ssrc) {
  const audio_packet_t* packet = &in;
  audio_packet_t padded;
  // A three-byte payload gets a fourth byte. The input is const, so the change is made on a copy,
  // and the length field is set to match.
  if (in.payload.size() == 3) {
    padded = in;
    padded.payload.push_back(static_cast<char>(0x7A));
    padded.length = 4;
    packet = &padded;
  }
  // The tap sees the payload after padding. When it returns true the packet is consumed, and no
  // track is created for it.
  if (record_.packetTap &&
      record_.packetTap(reinterpret_cast<const uint8_t*>(packet->payload.data()), packet->payload.size())) {
    return 0;
  }
  const uint32_t uid = packet->uid;
  const bool cached = (packet->flags & audio_stream_manager_detail::kCachedPacketFlag) != 0;
  RemoteTrack track;
  std::shared_ptr<audio::IRemotePacketDestination> destination;
  uint32_t useSsrc = 0;
  {
    // Lookup, re-creation and the reading of destination_ form one step under the lock, so a
    // release on the main queue cannot fall between them.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = tracks_.find(uid);
    if (it != tracks_.end()) {
      const uint32_t stored = ssrcs_[uid];
      // An SSRC of 0 or less means unknown: the stored one is used and the track stays. The 64-bit
      // parameter keeps large SSRCs such as 4,000,000,000 positive, so they count as known.
      if (ssrc > 0 && static_cast<uint32_t>(ssrc) != stored) {
        // The release comes while ssrcs_ still holds the old SSRC, under which the received bytes
        // are added up. The statistics records are then erased, so the new track gets a fresh
        // helper.
        releaseRemoteAudioTrack(uid, 0, false);
        userStats_.erase(uid);
        subscribedFlags_.erase(uid);
        remoteMutedFlags_.erase(uid);
        base::log(base::kLogWarning, "%s: uid:%d re-create audio track due to ssrc changes. packet_ssrc:%lu ssrc:%u",
                  kTag, static_cast<int>(uid), static_cast<unsigned long>(ssrc), stored);
        useSsrc = static_cast<uint32_t>(ssrc);
        if (createAndAttachRemoteAudioTrack(uid, useSsrc, packet->type, cached) != 0) return -1;
      } else {
        useSsrc = stored;
      }
    } else {
      const uint32_t channel = record_.connection != nullptr ? record_.connection->channelNumericId() : 0;
      // The fallback equals the id that publishAudio computes for the same channel and uid.
      useSsrc = ssrc > 0 ? static_cast<uint32_t>(ssrc) : sourceId(channel, uid);
      if (createAndAttachRemoteAudioTrack(uid, useSsrc, packet->type, cached) != 0) return -1;
    }
    // Checked after the track was found or made, so a cached packet that is dropped here has still
    // created its user's track.
    if (cached) {
      const int role = role_.load();
      if ((role == 1 && cachedFrameNotRenderForBroadcaster_) || (role == 2 && cachedFrameNotRender_) ||
          forceDropCachedFrame_) {
        return 0;
      }
    }
    // Looked up again because a re-creation above has replaced the entry, which makes the first
    // iterator useless.
    auto found = tracks_.find(uid);
    if (found != tracks_.end()) track = found->second;
    destination = destination_;
  }
  // Delivered outside the lock: the reference keeps the track alive while a
  // release on the main queue takes it out of the map.
  if (track && useSsrc != 0 && destination) track->deliverPacket(*packet, useSsrc);
  return 0;
}

// A frame's timestamp crosses the wire in 16 bits, which wrap every 8.192 s
// at 8 kHz, but the jitter buffer orders and times packets by 32-bit RTP
// timestamps: at a wrap the newer packets would sort before the ones still
// buffered and those would stay unplayed. Each sender's timestamps are
// therefore extended, a step below half the 16-bit range counting as
// forward, as RTP compares its numbers. State is kept only for users who
// have a track, so packets of unknown users add none.
uint32_t AudioStreamManager::extendFrameTimestamp(uint32_t uid, uint16_t wire) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = frameTimestamps_.find(uid);
  if (it == frameTimestamps_.end()) {
    // The first frame of a new user usually gets here before onAudioPacket has made his track. It
    // passes unchanged, and the base is set by a later frame.
    if (tracks_.count(uid) != 0) frameTimestamps_.emplace(uid, wire);
    return wire;
  }
  // The 16-bit difference read as signed gives the shorter way round. With 65500 stored, wire
  // value 100 gives +136 and extends to 65636; a late 65500 after that gives -136 and becomes
  // 65500 again.
  const auto step = static_cast<int16_t>(static_cast<uint16_t>(wire - static_cast<uint16_t>(it->second)));
  // Unsigned arithmetic wraps where needed: a base of 10 and a step of -16 give 4294967290, which
  // still sorts just before 10 in RTP order.
  const uint32_t extended = it->second + static_cast<uint32_t>(static_cast<int32_t>(step));
  // A late packet keeps its place behind the newest one.
  if (step > 0) it->second = extended;
  return extended;
}

int AudioStreamManager::onAudioFrame(const SAudioFrame& frame) {
  // Without a connection the SSRC is 0, and onAudioPacket falls back to the stored or the derived
  // one.
  const int64_t ssrc = record_.connection != nullptr ? record_.connection->ssrcOf(frame.uid, frame.frameTag) : 0;
  audio_packet_t packet;
  packet.uid = frame.uid;
  packet.seq = frame.sequence;
  // Only the low 16 bits of the frame's timestamp are used; the upper half comes from the user's
  // stored base.
  packet.ts = extendFrameTimestamp(frame.uid, static_cast<uint16_t>(frame.timestamp));
  packet.type = static_cast<uint8_t>(frame.codec);
  packet.payload = frame.payload;
  packet.length = static_cast<uint16_t>(frame.payload.size());
  packet.flags = frame.flags;
  packet.sentTime = frame.sendTick;
  packet.receiveTs = frame.receiveTick;
  packet.source = frame.source;
  return onAudioPacket(packet, ssrc);
}

AudioStreamManager::RemoteTrack AudioStreamManager::removeRemoteAudioTrack(uint32_t uid) {
  base::log(base::kLogInfo, "%s: of uid %d is removed from local user.", kTag, static_cast<int>(uid));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = tracks_.find(uid);
  if (it == tracks_.end()) return nullptr;
  RemoteTrack track = std::move(it->second);
  // Just the track entry goes. ssrcs_ keeps its value, which releaseRemoteAudioTrack needs right
  // after this returns.
  tracks_.erase(it);
  // The pointer is copied for the poll list, because the caller still needs the track to detach
  // it.
  if (pollListsTracks_) keepForPollLocked(RemoteTrack(track));
  postSpectrumTrack(uid, track, false);
  return track;
}

int AudioStreamManager::releaseRemoteAudioTrack(uint32_t uid, int reason, bool notifyAbsent) {
  // Held across the removal and the detach; removeRemoteAudioTrack locks the same recursive mutex
  // again.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RemoteTrack track = removeRemoteAudioTrack(uid);
  if (track) {
    auto acc = accumulated_.find(uid);
    // Adds the track's last byte count to the total of its SSRC before the detach. Only totals
    // that already exist grow; no entry is created here.
    if (acc != accumulated_.end()) {
      auto entry = acc->second.find(ssrcs_[uid]);
      if (entry != acc->second.end()) entry->second += track->lastReceivedBytes();
    }
    track->detach(static_cast<REMOTE_AUDIO_STATE_REASON>(reason));
    std::vector<RemoteTrack>& released = released_[uid];
    released.push_back(track);
    // Until a poll reports them, only the latest few are kept: a user whose
    // SSRC keeps changing must not pile up tracks.
    if (released.size() > audio_stream_manager_detail::kMaxReleasedTracksPerUser) released.erase(released.begin());
  } else if (notifyAbsent) {
    // Reached when there was no track to release and the caller wants that told: the callback gets
    // the account and a null track.
    const std::string account = accountOf(uid);
    notify("onUserAudioTrackStateChanged", [account, reason](AudioStreamCallback& cb) {
      cb.onUserAudioTrackStateChanged(account, nullptr, 0, reason, 0);
    });
  }
  return 0;
}

void AudioStreamManager::onMuteRemoteAudio(uint32_t uid, bool mute) {
  base::log(base::kLogInfo, "%s: uid:%d mute:%d audio", kTag, static_cast<int>(uid), mute ? 1 : 0);
  const bool silence = audio_stream_manager_detail::keyBool("rtc.audio.enable_user_silence_packet").value_or(false);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // In silence-packet mode the user keeps a track while muted, so a missing one is created even
    // on a mute. With the mode off, a mute releases the track, and an unmute does nothing here
    // because the next packet makes a new one.
    if (tracks_.count(uid) == 0 && silence) {
      // No packet has named an SSRC, so 0 is stored. The first packet with a known SSRC differs
      // from it and makes onAudioPacket re-create the track.
      createAndAttachRemoteAudioTrack(uid, 0, audio_stream_manager_detail::kSilencePayloadType, false);
    } else if (!silence && mute) {
      releaseRemoteAudioTrack(uid, 5, true);
    } else if (silence && !mute) {
      base::log(base::kLogInfo,
                "%s: because the slience-packet pattern: detach and release the remote audio track after unmute", kTag);
      releaseRemoteAudioTrack(uid, 4, false);
      createAndAttachRemoteAudioTrack(uid, 0, audio_stream_manager_detail::kSilencePayloadType, false);
    }
    // A mute report can come before the user has any track. Making the helper here keeps the
    // state, and the track created later takes it over.
    auto& helper = userStats_[uid];
    if (!helper) {
      helper = std::make_shared<audio::RemoteAudioTrackStatisticsHelper>(&statisticsContext_, uid);
      subscribedFlags_[uid] = true;
    }
    helper->setRemoteMuted(mute);
    remoteMutedFlags_[uid] = mute;
  }
  // The account lookup and the notification happen after the lock is released.
  const std::string account = accountOf(uid);
  notify("onUserInfoUpdated", [account, mute](AudioStreamCallback& cb) { cb.onUserInfoUpdated(account, 0, mute); });
}

int AudioStreamManager::subscribeAllAudio() {
  base::log(base::kLogInfo, "%s: %u Subscribe all audio", kTag,
            record_.connection != nullptr ? record_.connection->localUid() : 0u);
  // Sets the flag alone; tracks appear when packets arrive.
  subscribeAll_ = true;
  return 0;
}

int AudioStreamManager::unsubscribeAudio(const char* userAccount) {
  if (userAccount == nullptr) return -2;
  base::log(base::kLogInfo, "%s: Unsubscribe audio of uid:%s", kTag, userAccount);
  uint32_t uid = 0;
  // An account that cannot be resolved counts as success, and nothing is recorded for it.
  if (record_.connection == nullptr || !record_.connection->uidByUserAccount(userAccount, uid) || uid == 0) return 0;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto& helper = userStats_[uid];
  // Made even when the user has no track, so that the unsubscribed state is on record. A later
  // track finds this helper and leaves the flag false.
  if (!helper) helper = std::make_shared<audio::RemoteAudioTrackStatisticsHelper>(&statisticsContext_, uid);
  helper->setSubscribed(false);
  subscribedFlags_[uid] = false;
  releaseRemoteAudioTrack(uid, 3, false);
  return 0;
}

void AudioStreamManager::unsubscribeAllAudio() {
  base::log(base::kLogInfo, "%s: Unsubscribe all audio", kTag);
  // Cleared before the releases. The walk uses a copy because each release erases from tracks_.
  subscribeAll_ = false;
  for (auto& [uid, track] : remoteTracksCopy()) releaseRemoteAudioTrack(uid, 3, false);
}

int AudioStreamManager::adjustUserPlaybackSignalVolume(const char* userAccount, int volume) {
  if (userAccount == nullptr) {
    base::log(base::kLogError, "%s: adjustUserPlaybackSignalVolume, invalid userId.", kTag);
    return -2;
  }
  const uint32_t uid = uidOfAccount(userAccount);
  // The volume is stored first and the user's current track, if any, is returned. With no track
  // the call still succeeds, and createAndAttachRemoteAudioTrack applies the value later.
  const RemoteTrack track = storeForUser(stored_.volume, uid, volume);
  if (!track) {
    base::log(base::kLogError, "%s: No such remote user uid %d to adjust user playback volume, store it.", kTag,
              static_cast<int>(uid));
    return 0;
  }
  return track->adjustPlayoutVolumeLLApiInternal(volume);
}

int AudioStreamManager::getUserPlaybackSignalVolume(const char* userAccount, int* volume) {
  if (userAccount == nullptr) {
    base::log(base::kLogError, "%s: adjustUserPlaybackSignalVolume, invalid userId.", kTag);
    return -2;
  }
  const uint32_t uid = uidOfAccount(userAccount);
  RemoteTrack track = remoteTrack(uid);
  if (!track) {
    base::log(base::kLogWarning, "%s: No such remote user uid %d to get user playback volume.", kTag,
              static_cast<int>(uid));
    // Reading needs a live track: a volume that is merely stored for a later track still answers
    // -3.
    return -3;
  }
  return track->getPlayoutVolumeLLApiInternal(volume);
}

int AudioStreamManager::muteRemoteFromTimestamp(uint32_t uid, uint32_t timestamp) {
  if (uid == 0) {
    base::log(base::kLogError, "%s: muteRemoteFromTimestamp, invalid uid.", kTag);
    return -2;
  }
  RemoteTrack track;
  {
    // Storing and looking up share one lock. A track being created meanwhile is either found here
    // or finds the stored timestamp itself, so the setting is not lost between the two.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stored_.muteFrom[uid] = timestamp;
    // count() comes first because operator[] would add a null track for an unknown user, and
    // hasRemoteAudioTrack would then report one.
    track = tracks_.count(uid) ? tracks_[uid] : nullptr;
  }
  if (!track) {
    base::log(base::kLogError, "%s: muteRemoteFromTimestamp, invalid stream.", kTag);
    // Success, since the timestamp is stored and will be applied when the track is created.
    return 0;
  }
  return track->muteRemoteFromTimestamp(timestamp);
}

int AudioStreamManager::unmuteRemoteFromTimestamp(uint32_t uid, uint32_t timestamp) {
  if (uid == 0) {
    base::log(base::kLogError, "%s: unmuteRemoteFromTimestamp, invalid uid.", kTag);
    return -2;
  }
  RemoteTrack track;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Kept apart from the mute timestamp, which stays stored; a new track receives both, this one
    // last.
    stored_.unmuteFrom[uid] = timestamp;
    track = tracks_.count(uid) ? tracks_[uid] : nullptr;
  }
  return track ? track->unmuteRemoteFromTimestamp(timestamp) : 0;
}

int AudioStreamManager::adjustAudioAcceleration(uint32_t uid, int value) {
  if (uid == 0) {
    base::log(base::kLogError, "%s: adjustAudioAcceleration, invalid uid.", kTag);
    return -2;
  }
  RemoteTrack track;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A later call for the same uid replaces the stored value, so a new track gets the latest one.
    stored_.acceleration[uid] = value;
    track = tracks_.count(uid) ? tracks_[uid] : nullptr;
  }
  return track ? track->adjustAudioAccelerationLLApiInternal(value) : 0;
}

int AudioStreamManager::adjustAudioDeceleration(uint32_t uid, int value) {
  if (uid == 0) {
    base::log(base::kLogError, "%s: adjustAudioDeceleration, invalid uid.", kTag);
    return -2;
  }
  RemoteTrack track;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Stored and looked up under one lock, as for the acceleration, and replayed when a track is
    // created.
    stored_.deceleration[uid] = value;
    track = tracks_.count(uid) ? tracks_[uid] : nullptr;
  }
  return track ? track->adjustAudioDecelerationLLApiInternal(value) : 0;
}

int AudioStreamManager::setPlayoutUserAnonymous(uint32_t uid, bool anonymous) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Stored before the SSRC check, so a choice made before the user's first packet is applied when
  // his track is created.
  stored_.anonymous[uid] = anonymous;
  auto it = ssrcs_.find(uid);
  // The mixer needs an SSRC, and a user without one has nothing to mark yet. The call still counts
  // as successful.
  if (it == ssrcs_.end()) return 0;
  base::log(base::kLogInfo, "%s: setPlayoutUserAnonymous of uid %d and anonymous %d", kTag, static_cast<int>(uid),
            anonymous ? 1 : 0);
  if (record_.mixer) {
    base::log(base::kLogInfo, "%s: setPlayoutUserAnonymous of ssrc %d and anonymous %d", kTag,
              static_cast<int>(it->second), anonymous ? 1 : 0);
    record_.mixer->UpdateMixParticipantList(static_cast<int>(it->second), anonymous);
  }
  return 0;
}

}  // namespace zorva::rtc
