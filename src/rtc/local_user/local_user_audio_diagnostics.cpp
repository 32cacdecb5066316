/*
 * Turns the statistics collector's snapshots into the form the audio diagnostic manager judges,
 * and answers that manager's questions about the call. A snapshot comes in through
 * onStatsSnapshot, is filtered and copied by diagnosticSnapshotOf, and goes to the manager, which
 * sends its verdicts back through emitDiagnosticState. Connection, call and peers are looked up
 * afresh for each question, so the answers follow a call that comes or goes. Without a call the
 * queries fall back to fixed answers, such as muted and no users.
 */
#include "rtc/local_user/local_user_audio_diagnostics.h"

#include "audio/device/audio_device_module_wrapper.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/events/call_events.h"
#include "rtc/events/call_events_environment.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "service/globals/rtc_globals.h"

namespace zorva::rtc {
namespace {

// Null when no provider is set, when it has no call, or when the call is of another class;
// dynamic_cast of a null pointer is null, so one test by the caller covers all three.
CallContext* diagnosticsCallContext(LocalUserImpl& user) {
  const LocalUserCreationConfig& config = user.configuration();
  IEngineCallContext* call = config.callContext ? config.callContext() : nullptr;
  return dynamic_cast<CallContext*>(call);
}

}  // namespace

std::optional<audio::AudioDiagnosticSnapshot> diagnosticSnapshotOf(const report::RtcStatsSnapshot& s,
                                                                   uint64_t contextId) {
  audio::AudioDiagnosticSnapshot out;
  if (s.triggered) {
    // A snapshot taken at once for a leave is judged only by the call it
    // concerns: a remote user's, or this call's own.
    if (s.offline_uid != 0) {
      out.offlineUid = s.offline_uid;
    } else if (s.left_call == contextId && contextId != 0) {
      // The second test matters without a call: `left_call` 0 would equal a `contextId` of 0, and
      // some other leave would pass for this call's own.
      out.offlineUid = 0u;
    } else {
      // A leave of another call gives no snapshot at all, so the manager does not judge this call
      // by it.
      return std::nullopt;
    }
  }
  for (const report::ConnectionStatsInfo& c : s.connections) {
    audio::DiagConnectionStats d;
    d.connectionKey = c.space_id;
    d.audioSendKbps = static_cast<int32_t>(c.txAudioKBitRate);
    d.audioReceiveKbps = static_cast<int32_t>(c.rxAudioKBitRate);
    out.connections.push_back(d);
  }
  // The frequencies the diagnostics judge are buffers per 20 ms of the
  // snapshot's interval (50 at 10 ms buffers), not sample rates.
  for (const report::AudioTransportInfo& t : s.audio_transports) {
    audio::DiagAudioTransportStats d;
    d.connectionKeys = t.space_ids;
    d.recordFrequency = static_cast<int32_t>(t.recorded_audio_frames_per_20ms);
    d.nearInSignalLevel = t.near_in_level;
    d.nearOutSignalLevel = t.near_out_level;
    d.recordSignalVolume = t.record_signal_volume;
    d.recording = t.recording;
    d.playbackFrequency = static_cast<int32_t>(t.played_audio_frames_per_20ms);
    d.farInSignalLevel = t.far_in_level;
    d.playoutSignalVolume = t.playout_signal_volume;
    out.audioTransports.push_back(d);
  }
  for (const report::AudioEngineState& e : s.audio_engine_states) {
    audio::DiagDeviceState d;
    d.speakerWord = e.flags;
    // The switches are told apart by position alone, so these indices must stay in step with the
    // order in which the collector fills them.
    d.admOccupied = e.switches[0];
    d.recordStartedInBackground = e.switches[1];
    d.recordOccupied = e.switches[2];
    d.admInBackground = e.switches[3];
    out.deviceStates.push_back(d);
  }
  // No network quality is measured per call: never poor.
  for (const report::CallStatsReading& c : s.call_stats) {
    audio::DiagCallStats d;
    d.connectionKey = c.space_id;
    out.calls.push_back(d);
  }
  for (const report::BuilderInfo& b : s.builder_infos) {
    audio::DiagBuilderStats d;
    d.connectionKey = b.space_id;
    d.remoteStreams = b.receive_ssrcs;
    d.localStreams = b.send_ssrcs;
    out.builders.push_back(std::move(d));
  }
  // Each track feeds two lists under the same ssrc and uid: one for loss and playout volume, one
  // for the level.
  for (const report::RemoteAudioTrackReading& r : s.remote_audio_tracks) {
    out.remoteAudio.push_back({r.ssrc, r.uid, r.audio_loss_rate, r.playout_volume});
    out.remoteLevels.push_back({r.ssrc, r.uid, r.audio_level});
  }
  // The send streams carry no DTX flag: the engine's codecs here send
  // without DTX.
  for (const report::AudioSendStreamInfo& a : s.audio_send_streams) {
    audio::DiagLocalSendStream d;
    d.stream = a.local_ssrc;
    // From bits to kilobits per second: 32000 becomes 32.
    d.sendKbps = a.bitrate / 1000;
    out.localSendStreams.push_back(d);
  }
  return out;
}

// The manager is made first, because a snapshot can arrive as soon as the sink is added and
// onStatsSnapshot uses the manager without a check.
LocalUserAudioDiagnostics::LocalUserAudioDiagnostics(LocalUserImpl& user) : user_(user) {
  manager_ = std::make_unique<audio::AudioDiagnosticManager>(*this);
  if (report::RtcStatsCollector* collector = engineStatsCollector()) {
    collector->addSnapshotSink(this);
    collector->addDiagnosticsModule(this);
    registered_ = true;
  }
}

LocalUserAudioDiagnostics::~LocalUserAudioDiagnostics() {
  if (registered_) {
    if (report::RtcStatsCollector* collector = engineStatsCollector()) {
      collector->removeSnapshotSink(this);
      collector->removeDiagnosticsModule(this);
    }
  }
  // Dropped here and not left to member destruction, which runs in reverse order of declaration:
  // `lastCall_` would go first, while the manager still holds this host and could emit through it.
  manager_.reset();
}

void LocalUserAudioDiagnostics::onStatsSnapshot(const report::RtcStatsSnapshot& snapshot) {
  if (std::optional<audio::AudioDiagnosticSnapshot> diag = diagnosticSnapshotOf(snapshot, contextId())) {
    manager_->Report(*diag);
  }
}

// ---- audio::AudioDiagnosticHost -------------------------------------------------------

// The call context's address, as the collector's space ids and the report
// events name the call.
uint64_t LocalUserAudioDiagnostics::contextId() { return user_.callSpaceId(); }

// Needs both a published track and role 1. The connection's role takes precedence; the user's own
// counts only when there is no connection.
bool LocalUserAudioDiagnostics::isUplinkEnabled() {
  RtcConnectionImpl* connection = user_.configuration().connection;
  const int role = connection != nullptr ? connection->getUserRole() : user_.role();
  return user_.audioStreamManager().publishedTrackCount() > 0 && role == 1;
}

// Playout that is wanted but not yet started counts as enabled.
bool LocalUserAudioDiagnostics::isDownlinkEnabled() {
  const AudioStreamManager& streams = user_.audioStreamManager();
  return streams.playoutStarted() || streams.playoutWanted();
}

bool LocalUserAudioDiagnostics::isMuteLocal() {
  CallContext* call = diagnosticsCallContext(user_);
  return call == nullptr || call->isAudioUplinkDisabled();
}

bool LocalUserAudioDiagnostics::isConnectionLost() {
  RtcConnectionImpl* connection = user_.configuration().connection;
  return connection == nullptr || !connection->isConnected();
}

bool LocalUserAudioDiagnostics::subscribeAllAudio() {
  CallContext* call = diagnosticsCallContext(user_);
  SubscriptionManager* subscriptions = call != nullptr ? call->getSubscriptionManager() : nullptr;
  return subscriptions != nullptr && subscriptions->state().subscribeAllAudio;
}

// Without a call the list is empty, even if the peer manager still holds users.
std::vector<audio::DiagUserState> LocalUserAudioDiagnostics::usersState() {
  std::vector<audio::DiagUserState> out;
  if (diagnosticsCallContext(user_) == nullptr) return out;
  std::vector<UserStateEntry> users;
  user_.peerManager().getUsersState(users, false);
  out.reserve(users.size());
  for (const UserStateEntry& entry : users) out.push_back(audio::DiagUserState{entry.uid, entry.pstate});
  return out;
}

// Only the lowest bit of the stream flags is looked at: 0x5 counts as published, 0x4 does not. A
// listed uid with no record is skipped.
std::vector<audio::DiagPeerPublish> LocalUserAudioDiagnostics::peerPublications() {
  std::vector<audio::DiagPeerPublish> out;
  PeerManager& peers = user_.peerManager();
  for (const PeerListEntry& entry : peers.peers()) {
    const PeerRecord* peer = peers.findPeer(entry.uid);
    if (peer != nullptr) out.push_back(audio::DiagPeerPublish{entry.uid, (peer->streamFlags & 0x1u) != 0});
  }
  return out;
}

bool LocalUserAudioDiagnostics::isPeerOnline(uint32_t uid) { return user_.peerManager().isPeerOnline(uid); }

std::pair<std::map<uint32_t, int32_t>, std::map<uint32_t, int32_t>> LocalUserAudioDiagnostics::takePeerBitrates() {
  std::pair<std::map<uint32_t, int32_t>, std::map<uint32_t, int32_t>> out;
  user_.peerManager().takeReceiveBitrates(out.first, out.second);
  return out;
}

bool LocalUserAudioDiagnostics::hasCallContext() { return diagnosticsCallContext(user_) != nullptr; }

// Takes one of two ways out. While the call's manager and its events exist, the verdict goes out
// on the call's signal; otherwise it is reported directly. With no call it is dropped.
void LocalUserAudioDiagnostics::emitDiagnosticState(int32_t type, int32_t state, int32_t category, int32_t reason,
                                                    const std::string& description, int32_t interval) {
  CallContext* call = diagnosticsCallContext(user_);
  if (call == nullptr) return;
  AudioDiagnosticRecord record;
  record.diagType = type;
  record.state = state;
  record.category = category;
  record.reason = reason;
  record.description = description;
  record.interval = interval;
  auto* manager = dynamic_cast<CallManager*>(call->getCallManager());
  if (manager != nullptr && manager->callEvents() != nullptr) {
    // Kept before the signal goes out and replaced at each verdict, so the direct report below can
    // still name the call. It is null there if no verdict went this way before.
    lastCall_ = std::make_unique<CallEventFields>(CallEvents::callEventFieldsOf(*call));
    call->callSignals().audioDiagnosticState(record);
    return;
  }
  // The call's manager is gone: the quit of a leave comes after it, named
  // as the call's last verdict was.
  CallEvents::reportAudioDiagnosticState(*call, record, defaultCallEventsEnvironment(), lastCall_.get());
}

// Null while no media engine is running, so the manager has to expect that.
std::shared_ptr<audio::AudioDeviceModuleWrapper> LocalUserAudioDiagnostics::audioDeviceModule() {
  const std::shared_ptr<IMediaEngineManager>& engine = RtcGlobals::instance().mediaEngineManager();
  return engine ? engine->audioDeviceModule() : nullptr;
}

}  // namespace zorva::rtc
