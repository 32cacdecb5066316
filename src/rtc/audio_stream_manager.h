// The audio half of one connection's local user. It owns the connection's
// send path (one network transport and the network nodes), the published
// local tracks with the single send stream they feed, one remote audio
// track per remote user whose audio arrives, the per-user settings that wait
// for a user's track, and the bookkeeping that turns track changes into the
// local user's observer callbacks.
//
// Threading: every operation runs on the main queue except onAudioPacket
// and onAudioFrame, which run on the network receive thread and may create
// and release tracks there. The remote maps are guarded by one mutex: the
// packet path looks a track up and holds a reference to it while it
// delivers, and main-queue walks of the tracks work on copies taken under
// the mutex, so that no track is released while a delivery uses it.
// Observer notifications are posted to the main queue under the manager's
// reference object, never called under the mutex.
#ifndef ZP_RTC_AUDIO_STREAM_MANAGER_H
#define ZP_RTC_AUDIO_STREAM_MANAGER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio/nodes/audio_network_transport.h"
#include "audio/tracks/remote_audio_track_impl.h"
#include "audio/tracks/remote_audio_track_statistics.h"
#include "base/xpal_wrappers.h"
#include "rtc/audio_stream_reports.h"
#include "rtc/call/call_metering.h"
#include "service/service_media.h"
#include "tracer/feature_usage_collector.h"

namespace webrtc {
class AudioMixerImpl;
class Call;
}  // namespace webrtc

namespace zorva::audio {
struct AudioOptions;
class AudioDumpWriter;
class AudioFrameObserverManager;
class AudioNetworkPlayback;
class AudioNetworkSink;
class AudioNetworkSource;
class AudioOptionsManager;
class AudioSpectrumMonitor;
class AudioState;
class DownlinkAudioFrameProcessor;
class PlayoutSourceNode;
class IAudioNetworkConnection;
class ITrackAudioState;
class LocalAudioTrackMixedImpl;
}  // namespace zorva::audio

namespace zorva::media {
class IAudioFrameObserverBase;
}  // namespace zorva::media

namespace zorva::rtc {

class AudioStreamCallback;
class AudioStreamDeviceEventHandler;
class ICongestionControlSender;
struct AudioFrameToConnection;
struct LocalAudioDetailedStats;
struct SAudioFrame;
struct audio_packet_t;

// What the manager asks of its connection. The connection implements it;
// every operation may be called from the main queue, and the lookups
// (accounts, uids, SSRCs, parameters) from the network thread too.
class IAudioStreamConnection {
 public:
  virtual ~IAudioStreamConnection() = default;
  virtual uint32_t localUid() = 0;
  // False (and `account` untouched) when the uid is unknown.
  virtual bool userAccountByUid(uint32_t uid, std::string& account) = 0;
  // False when the account is unknown.
  virtual bool uidByUserAccount(const std::string& account, uint32_t& uid) = 0;
  // The call's numeric channel id; 0 without a call.
  virtual uint32_t channelNumericId() = 0;
  // 1 disconnected, 2 connecting, 3 connected, ...
  virtual int connectionState() = 0;
  virtual uint32_t connectionId() = 0;
  // The congestion control type of the send configuration (2 or 3).
  virtual int ccType() = 0;
  // The connection's parameters; empty when absent or of another kind.
  virtual std::optional<bool> parameterBool(const char* key) = 0;
  virtual std::optional<int> parameterInt(const char* key) = 0;
  virtual void setParameterBool(const char* key, bool value) = 0;
  // The SSRC of a user's stream, or 0 when the table has none.
  virtual int64_t ssrcOf(uint32_t uid, uint16_t streamKey) = 0;
  // Where the network sink sends; borrowed for the manager's life.
  virtual audio::IAudioNetworkConnection* networkConnection() = 0;
  // The connection's uplink send of one frame: its result; -8 where there
  // is no such path.
  virtual int sendAudioFrame(const SAudioFrame& /*frame*/) { return -8; }
};

class AudioStreamManager : public tracer::IFeatureUsageSource, public IMeteringModule {
 public:
  static constexpr const char* kTag = "[ASM]";
  static constexpr int kDefaultMaxPlayoutDelay = 10000;
  using RemoteTrack = zorva_refptr<audio::RemoteAudioTrackImpl>;
  using LocalTrack = zorva_refptr<ILocalAudioTrackEx>;
  // Makes the playback seam a new remote track uses from the network
  // playback node (null when the call is not set yet).
  using PlaybackFactory = std::function<std::shared_ptr<audio::IRemoteTrackPlayback>(
      const std::shared_ptr<audio::AudioNetworkPlayback>& node)>;
  using PacketDestinationFactory = std::function<std::shared_ptr<audio::IRemotePacketDestination>(
      const std::shared_ptr<audio::AudioNetworkSource>& source)>;

  // What the local user passes; kept for the manager's life. Every pointer
  // may be null: the operations that need one then do nothing.
  struct CreationRecord {
    IAudioStreamConnection* connection = nullptr;
    AudioStreamCallback* callback = nullptr;
    int channelProfile = 1;
    // The connection's call, as the audio state's statistics name the spaces
    // it serves; the manager's own address when zero (no call).
    uint64_t spaceId = 0;
    bool enableMediaPacketReceiver = false;
    bool enableEncodedFrameReceiver = false;
    bool enableAudioRecordingOrPlayout = true;
    std::shared_ptr<audio::AudioState> audioState;
    // The tracks' face of the audio state; made from it when empty.
    std::shared_ptr<audio::ITrackAudioState> trackState;
    std::shared_ptr<audio::AudioOptionsManager> options;
    std::shared_ptr<webrtc::AudioMixerImpl> mixer;
    std::string dumpDirectory;
    // The call and the peer book the playback reports reach; borrowed, may
    // be null. The sink gets (uid, opinion score) after each statistics report.
    IAudioStreamCallContext* callContext = nullptr;
    IAudioStreamPeers* peers = nullptr;
    std::function<void(uint32_t uid, int32_t mosValue)> peerReportSink;
    // Offered each received audio packet's payload before anything else
    // (network thread); true takes the packet. Fixed for the manager's life.
    std::function<bool(const uint8_t* data, size_t length)> packetTap;
    // Test seams in front of the engine's nodes; the engine's own when empty.
    PlaybackFactory playbackFactory;
    PacketDestinationFactory destinationFactory;
  };

  // A record with the channel profile alone.
  explicit AudioStreamManager(int channelProfile);
  explicit AudioStreamManager(CreationRecord record);
  ~AudioStreamManager() override;
  AudioStreamManager(const AudioStreamManager&) = delete;
  AudioStreamManager& operator=(const AudioStreamManager&) = delete;

  // ---- core ----
  int channelProfile() const { return record_.channelProfile; }
  void setChannelProfile(int profile) { record_.channelProfile = profile; }
  void setUserRole(int role);
  int userRole() const { return role_.load(); }
  void applySyncRenderSettings();
  int setPlayoutEnabled(bool enabled);
  bool playoutStarted() const { return playoutStarted_; }
  bool playoutWanted() const { return playoutWanted_; }
  void onConnect();
  void onLeaveChannel();
  void onUserOnline(uint32_t uid, int elapsedMs);
  void onUserOffline(uint32_t uid, int reason);
  // Sets or clears the engine options' remote-peers flag as the peer book
  // has anybody online; nothing without a book.
  void updateHasRemotePeers();
  void configAudioMixerIfNeeded();
  size_t appliedMaxMixedParticipants() const { return appliedMaxMixed_; }
  bool hasRemoteAudioTrack(uint32_t uid);
  size_t getTotalAudioTrackCount();
  bool forceDropCachedFrame() const { return forceDropCachedFrame_; }
  bool cachedFrameNotRender() const { return cachedFrameNotRender_; }
  bool cachedFrameNotRenderForBroadcaster() const { return cachedFrameNotRenderForBroadcaster_; }

  // ---- playout delays ----
  void setPlayoutDelayTarget(int ms);
  void setMaxPlayoutDelay(int ms);
  int playoutDelayTarget() const { return playoutDelayTarget_; }
  int maxPlayoutDelay() const { return maxPlayoutDelay_; }
  int playoutDelayChangesForTest() const { return delayChanges_; }
  int setReceiveStreamOption(int value);
  void setSyncRenderRtt(uint32_t uid, uint16_t value);
  int enableNtpBroadcast(int value);
  int enableNtpAudience(int value);
  int enableNtpStablePlayout(int value);

  // ---- publishing ----
  int publishAudio(const LocalTrack& track);
  int unpublishAudio(const LocalTrack& track);
  size_t publishedTrackCount() const { return published_.size(); }
  // True when exactly one track is published and it is an encoded-frame
  // track.
  bool hasOnlyEncodedFrameTrack() const;
  bool sendStreamCreated() const { return sendStreamCreated_; }
  void setSendStreamActive(bool active);
  void createSendStream();
  void stopSendStream();
  void setAudioEncoderConfiguration(int audioProfile);
  void applyEncoderProfile(int audioProfile);
  int setDtx(bool enabled);
  int setCustomAudioBitrate(int bitrate);
  int customAudioBitrate() const { return customBitrate_; }
  int setCustomAudioPayloadType(int payloadType);
  int setAudioFrameSizeMs(int ms);
  int setUserAudioFec(int n, int k, bool rsfec);
  void updateAudioRsfecStatus(bool status);
  // The last status the local user told; -1 until told.
  int audioRsfecStatus() const { return toldRsfecStatus_; }
  void updateNewStrategyRsfecStatus(int status);
  // The peers' worst downlink loss (percent) and their largest jitter,
  // round trip, frame loss and continuous loss (-1: not known), for the
  // send stream's FEC decisions; passed on only while RS-FEC is on and a
  // send stream runs.
  void onRsfecFeedback(uint32_t maxDownlinkLoss, int32_t maxJitter, int32_t maxRtt, int32_t maxFrameLoss,
                       int32_t maxContinuousLoss);
  void onAudioCodecChanged();
  void muteLocalAudio(bool mute);
  bool localAudioMuted() const { return localAudioMuted_; }
  void updateLocalAudioEnabledState();
  void resetPublishedTrackFlags();
  void checkPublishSuccess();
  uint64_t publishSuccessTick() const { return publishSuccessTick_; }
  // The state the manager was made on (may be null).
  const std::shared_ptr<audio::AudioState>& audioState() const { return record_.audioState; }
  int setCall(std::weak_ptr<webrtc::Call> call);
  int releaseCall();
  audio::AudioNetworkTransport* audioTransport() const { return transport_.get(); }
  audio::AudioNetworkSink* networkSink() const { return sink_.get(); }
  // The record the last send stream creation was asked with.
  const audio::AudioSendStreamConfigUpdate& lastSendStreamRecordForTest() const { return lastCreateRecord_; }
  // CRC-32 of (channel id, uid), both little-endian.
  static uint32_t sourceId(uint32_t channelId, uint32_t uid);

  // ---- remote tracks ----
  int createAndAttachRemoteAudioTrack(uint32_t uid, uint32_t ssrc, uint8_t payloadType, bool hasAudioCache);
  // Network thread.
  int onAudioPacket(const audio_packet_t& packet, int64_t ssrc);
  int onAudioFrame(const SAudioFrame& frame);
  int releaseRemoteAudioTrack(uint32_t uid, int reason, bool notify);
  RemoteTrack removeRemoteAudioTrack(uint32_t uid);
  void onMuteRemoteAudio(uint32_t uid, bool mute);
  int subscribeAllAudio();
  int unsubscribeAudio(const char* userAccount);
  void unsubscribeAllAudio();
  bool subscribeAll() const { return subscribeAll_; }
  int adjustUserPlaybackSignalVolume(const char* userAccount, int volume);
  int getUserPlaybackSignalVolume(const char* userAccount, int* volume);
  int muteRemoteFromTimestamp(uint32_t uid, uint32_t timestamp);
  int unmuteRemoteFromTimestamp(uint32_t uid, uint32_t timestamp);
  int adjustAudioAcceleration(uint32_t uid, int value);
  int adjustAudioDeceleration(uint32_t uid, int value);
  int setPlayoutUserAnonymous(uint32_t uid, bool anonymous);
  RemoteTrack remoteTrack(uint32_t uid);
  uint32_t remoteSsrc(uint32_t uid);
  // The tracks released and not yet reported (the poll drains them).
  std::vector<RemoteTrack> releasedTracks(uint32_t uid);
  // Whether the user has a statistics record and, with one, its flags.
  bool userStatistics(uint32_t uid, bool* subscribed, bool* remoteMuted);

  // ---- what the local user's polling and direct operations reach
  // The local user's polling tick (audio_stream_manager_reports.cpp) is
  // counted for tests.
  int pollsForTest() const { return polls_; }
  int fullPollsForTest() const { return fullPolls_; }
  void setActiveSpeakerSwitchRate(int rate) { activeSpeakerSwitchRate_ = rate; }
  int activeSpeakerSwitchRate() const { return activeSpeakerSwitchRate_; }
  // The send stream's statistics; false without a send stream.
  bool getLocalAudioStatistics(LocalAudioDetailedStats& out);
  // Hands the application's encoded frame to the connection's send path:
  // the connection's result; -2 for a frame without payload, -8 without a
  // connection.
  int sendAudioFrameToConnection(const AudioFrameToConnection& frame);

  // ---- the uplink's congestion-control sender (shared with the local user)
  void setCcSender(std::shared_ptr<ICongestionControlSender> sender) { ccSender_ = std::move(sender); }
  ICongestionControlSender* ccSender() const { return ccSender_.get(); }
  void releaseUplink() { ccSender_.reset(); }

  // ---- what the local user tells, kept until the polling side uses it
  void setPublishing(bool publishing) { publishing_ = publishing; }
  bool publishing() const { return publishing_; }
  const std::vector<uint32_t>& onlineUsersForTest() const { return onlineUsers_; }
  const std::vector<uint32_t>& offlineUsersForTest() const { return offlineUsers_; }
  // Entries of every per-user map and list, summed.
  size_t userRecordsForTest();
  // Releases every remote track with reason 3.
  void releaseAllRemoteAudio();
  int remoteReleasesForTest() const { return remoteReleases_; }
  int sendStateResetsForTest() const { return sendStateResets_; }

  // ---- playback reports (main queue; audio_stream_manager_reports.cpp) ----
  // One polling tick; `full` adds the statistics and the peer packets.
  void PollTrackInfoAndNotify(bool full);
  void onSubscribeAudioStateChanged(uint32_t uid, int oldState, int newState, int64_t elapsedMs, int flag);
  // Arms the uid's first-audio timer ("rtc.first_frame_decoded_timeout" ms).
  void setupPeerFirstAudioTimer(uint32_t uid);
  void updatePeerPublishStat(uint32_t uid, const PeerPublishStatWords& stat);
  void setPublishStateChangeTimer(bool on);
  void reportFirstAudioDecoded(uint32_t uid);
  void reportFirstAudioDecodedTimeout(uint32_t uid);
  void onRemoteAudioError(uint32_t uid, int elapsedMs);
  // True when the track had statistics and they were reported.
  bool reportRemoteStats(uint32_t uid, const RemoteTrack& track);
  std::unordered_map<uint32_t, RemoteAudioTrackStatistics> getRemoteAudioStatsSnapshot() const { return lastStats_; }
  void setRemoteAudioStatsForTest(uint32_t uid, const RemoteAudioTrackStatistics& stats) { lastStats_[uid] = stats; }
  int32_t callStatisticsValue() const { return callStatisticsValue_; }
  bool hasPublishStateChangeTimer() const { return publishStateTimer_ != nullptr; }
  // The uids with an armed first-audio timer, ascending.
  std::vector<uint32_t> firstAudioTimersForTest() const;
  bool pendingFirstDecodedForTest(uint32_t uid, bool timeout) const;
  // The last local statistics notice a full poll posted.
  const LocalAudioStatsNotice& lastLocalStatsForTest() const { return lastLocalStats_; }

  // ---- volume indication and active speaker (main queue) ----
  int setAudioVolumeIndicationParameters(int smooth, bool reportVad);
  int volumeIndicationSmooth() const { return volumeIndicationSmooth_; }
  bool volumeIndicationReportsVad() const { return reportVad_; }
  void pollVolumeIndication();
  void checkActiveSpeaker(int rateIndex);
  // The last announced uid; all ones before the first.
  uint32_t activeSpeaker() const { return activeSpeaker_; }

  // ---- spatial audio, sound position and remote track filters (main
  // queue; audio_stream_manager_spatial.cpp) ----
  // The two switches exclude each other: turning one on turns the other
  // off first. Each tells every remote track and sets the mixer's mode.
  void enableSpatialAudio(bool enabled);
  void enableSoundPositionIndication(bool enabled);
  bool spatialAudioEnabled() const { return spatialAudio_.load(); }
  bool soundPositionIndicationEnabled() const { return soundPositionIndication_.load(); }
  // Stored for the user (also an unknown one, as uid 0) and given to the
  // user's track: -2 for a null account, else the track's result or 0.
  int setRemoteVoicePosition(const char* userAccount, double pan, double gain);
  // -2 for a null account, -8 while spatial audio is off (nothing stored);
  // else stored for the user and the track's result, or 0 without a track.
  int setRemoteUserSpatialAudioParams(const char* userAccount, const SpatialAudioParams& params);
  // The filters at the remote playback position of the uid's track; uid 0
  // reaches every track (not for the getter). -1 (the getter -2) without
  // such a track.
  int enableRemoteAudioTrackFilter(uint32_t uid, const char* id, bool enable);
  int setRemoteAudioTrackFilterProperty(uint32_t uid, const char* id, const char* key, const char* jsonValue);
  int getRemoteAudioTrackFilterProperty(uint32_t uid, const char* id, const char* key, char* jsonValue,
                                        size_t bufSize);

  // ---- IMeteringModule: spatial audio, which the local user registers
  // under its function id. Active while spatial audio is on and a remote
  // track plays; the usage names this manager's connection (none without
  // one). Mode 1: the collector does not tie it to the audio mute.
  static constexpr int32_t kSpatialAudioMeteringId = 2;
  void onActivateMeteringModule(int32_t functionId, bool& activated, MeteringUsage& usage) override;
  void getMeteringMode(int32_t functionId, int32_t& mode) override;
  // The mixer the remote tracks play through (the audio state's unless the
  // record named one); may be null.
  const std::shared_ptr<webrtc::AudioMixerImpl>& mixer() const { return record_.mixer; }
  // The spectrum monitor (the uplink's and every remote track's spectrum):
  // intervals below 10 ms give -2. An observer is not owned; `release`, when
  // given, is called once it is removed or the manager goes.
  int enableAudioSpectrumMonitor(int intervalMs);
  int disableAudioSpectrumMonitor();
  int registerAudioSpectrumObserver(IAudioSpectrumObserver* observer, void (*release)(IAudioSpectrumObserver*));
  int unregisterAudioSpectrumObserver(IAudioSpectrumObserver* observer);
  audio::AudioSpectrumMonitor* spectrumMonitorForTest() const { return spectrum_.get(); }
  // The frame observer's formats (audio_stream_manager_frame_observers.cpp):
  // 1 or 2 channels, 8000..96000 Hz, samples per call 0 (one 10 ms frame)
  // or at least one 10 ms frame, else -2; the recording and mixed formats
  // also need the connection to record or play (-2). 0 when applied.
  int setPlaybackAudioFrameParameters(size_t channels, uint32_t rate, int mode, int samplesPerCall);
  int setRecordingAudioFrameParameters(size_t channels, uint32_t rate, int mode, int samplesPerCall);
  int setMixedAudioFrameParameters(size_t channels, uint32_t rate, int samplesPerCall);
  // Checked only when enabled.
  int setEarMonitoringAudioFrameParameters(bool enabled, size_t channels, uint32_t rate, int mode,
                                           int samplesPerCall);
  int setPlaybackAudioFrameBeforeMixingParameters(size_t channels, uint32_t rate);
  // 0, or -1 for null or on a connection that neither records nor plays
  // before a playback format was set. The observer is not owned.
  int registerAudioFrameObserver(media::IAudioFrameObserverBase* observer);
  int unregisterAudioFrameObserver(media::IAudioFrameObserverBase* observer);
  audio::AudioFrameObserverManager* frameObserversForTest() const { return frameObservers_.get(); }
  // The mixed track publishes, on another connection, the mix of this
  // connection's published tracks (mixLocal) and remote tracks (mixRemote),
  // kept up to date as they come and go. `enable` false forgets it. 0.
  int enableLocalMixedAudioTrack(const zorva_refptr<ILocalAudioTrack>& track, bool enable, bool mixLocal,
                                 bool mixRemote);
  // Mixes this connection's playout into the engine's main playback (not
  // for the connection that plays through the main state itself: 0, nothing
  // done). -1 when the source cannot be added. Undone when the manager goes.
  int setExternalAudioSinkMix(bool enabled);
  bool externalSinkMixedForTest() const { return mixedPlayout_ != nullptr; }
  std::optional<std::pair<double, double>> storedVoicePositionForTest(uint32_t uid);
  std::optional<SpatialAudioParams> storedSpatialParamsForTest(uint32_t uid);

  // ---- dumps (main queue; audio_stream_manager_dumps.cpp) ----
  // The processing modules' own dumps into `path`, with the process's dump
  // switch and directory. Both 0.
  int startApmDump(const std::string& path);
  int stopAecDump();
  // The log service's audio dump path, or the log directory when it has none.
  std::string getAudioDumpPath();
  // Starts the dump at a location of the registry ("record_origin",
  // "pre_send_proc", "playback_mixer", "play", "enc", "dec"; "apm" starts
  // the processing modules' dumps) into a file under the dump path: 0, -3
  // when one runs there, -2 for an unknown location, -1 when the file
  // cannot be made, else the location's own refusal.
  int startDumpByLocation(const std::string& location);
  // Stops it: -3 when none runs there, -2 for a location the registry does
  // not know, else the location's result. The files that got data are
  // appended to `keptFiles` (may be null); empty ones are removed.
  int stopDumpByLocation(const std::string& location, std::vector<std::string>* keptFiles);
  int dumpQueueForTest() const { return dumpQueue_; }

  // ---- options and device events (main queue; audio_stream_manager_controls.cpp) ----
  // Stores `options` at the manager's layer (50) of the options manager: 0,
  // or -1 when it refuses or there is none.
  int setAudioOptions(const audio::AudioOptions& options);
  // 0, or -1 when there is no options manager or the copy fails.
  int copyAudioOptions(audio::AudioOptions* out);
  // The call signals' option changes: `json` is the signal's payload, a
  // const commons::JsonValue* (null is read as holding no option). Failures
  // are logged.
  void onSetAudioOptions(uintptr_t json);
  void onSetAudioDuckingOptions(bool enable, int options);
  // Sets the scenario at the manager's layer, hands the resulting preset
  // (frame size, FEC pairs) to send stream 0, writes its resend switch to the
  // connection parameter "rtc.audio_resend", and releases every remote track
  // (reason 0) when the scenario changes to or from 7. 0, or the failure of
  // setAudioOptions (then nothing else changes).
  int setAudioScenario(int scenario);
  // The noise suppression switch with the AI noise suppressor's mode (0 off,
  // 1 and 2 on), aggressiveness (0, 1) and delay mode (0..2); values out of
  // range leave their option unset. Always 0.
  int SetAudioNsMode(bool enable, int mode, int aggressiveness, int delayMode);
  // Index 0: the options go to the options manager (its result ignored),
  // 0. Index 1..3: the apm_* options go straight to the audio state's
  // processing module of that index, with the AI extension providers looked
  // up in the process's registry as the options need them; 0, or -1 without
  // such a module. -1 for any other index.
  int enableAiAudioExtensions(const audio::AudioOptions& options, int index);
  // The audio state's transport wrapper's results; -1 without an audio state
  // or wrapper.
  int adjustRecordingSignalVolume(int volume);
  int getRecordingSignalVolume(int* volume);
  int adjustPlaybackSignalVolume(int volume);
  int getPlaybackSignalVolume(int* volume);
  int enableDownlinkNoiseGate(int level);
  bool mutedTalkerDetection() const { return mutedTalkerDetection_; }
  IAudioStreamCallContext* callContext() const { return record_.callContext; }
  uint64_t spaceId() const {
    return record_.spaceId != 0 ? record_.spaceId : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
  }
  // The handler registered with the device module's event manager; null
  // without a device module.
  std::shared_ptr<AudioStreamDeviceEventHandler> deviceEventHandlerForTest() const { return deviceEvents_; }

  // tracer::IFeatureUsageSource: no feature of the audio streams is sampled
  // here, so every kind gives the empty sample (featureId 0).
  tracer::ExtensionStateInfo sampleFeatureUsage(int32_t /*kind*/) override { return {}; }

 private:
  struct PublishedEntry {
    LocalTrack track;
    bool published = false;
  };
  struct Stored {
    std::unordered_map<uint32_t, int> volume;
    std::unordered_map<uint32_t, uint32_t> muteFrom;
    std::unordered_map<uint32_t, uint32_t> unmuteFrom;
    std::unordered_map<uint32_t, int> acceleration;
    std::unordered_map<uint32_t, int> deceleration;
    std::unordered_map<uint32_t, bool> anonymous;
    std::unordered_map<uint32_t, std::pair<double, double>> voicePosition;  // pan, gain
    std::unordered_map<uint32_t, SpatialAudioParams> spatialParams;
  };

  void initialize();
  void teardown();
  void applyUpdate(const audio::AudioSendStreamConfigUpdate& update);
  void postPublishFailure(const LocalTrack& track, int code);
  void forgetTrackStats(const LocalTrack& track);
  bool anyRemoteTrackLocked() const;
  std::vector<std::pair<uint32_t, RemoteTrack>> remoteTracksCopy();
  // The 32-bit timestamp of a user's frame from the 16 bits the wire keeps.
  uint32_t extendFrameTimestamp(uint32_t uid, uint16_t wire);
  void eraseUserBookkeeping(uint32_t uid);
  // Posts `event` to the main queue under the manager's reference.
  void notify(const char* name, std::function<void(AudioStreamCallback&)> event);
  // Whether notify has anyone to post to.
  bool listening() const { return record_.callback != nullptr && static_cast<bool>(ref_); }
  std::optional<int> keyOrParamInt(const char* key);
  std::optional<bool> keyOrParamBool(const char* key);
  int readParamInt(const char* key, int def);
  bool readParamBool(const char* key, bool def);
  std::string accountOf(uint32_t uid);
  // The uid of an account the connection knows; 0 otherwise, under which a
  // setting for a user not known yet is kept.
  uint32_t uidOfAccount(const char* account);
  // Keeps `value` for the uid and hands back the uid's track (null without
  // one), both under the remote mutex.
  template <typename Value>
  RemoteTrack storeForUser(std::unordered_map<uint32_t, Value>& stored, uint32_t uid, Value value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stored[uid] = std::move(value);
    auto it = tracks_.find(uid);
    return it != tracks_.end() ? it->second : RemoteTrack();
  }
  void sendStateEvent(int event);
  void firstDecodedReport(uint32_t uid, bool timeout);
  // A track a poll reports, with what its reports read of the remote maps.
  // The poll does not own the track: the remote map or pollKept_ does, for
  // as long as the poll runs.
  struct PollEntry {
    uint32_t uid = 0;
    audio::RemoteAudioTrackImpl* track = nullptr;
    int64_t accumulatedBytes = 0;
    int32_t payloadType = -1;  // -1: none known
  };
  // What one poll's statistics reports share: one clock reading, the
  // audience rule and, for a full poll, the batch posted at its end.
  struct StatsPoll {
    uint64_t nowMs = 0;
    // For every track's conversion in the poll.
    audio::RemoteStatisticsMoment moment;
    uint32_t channel = 0;
    uint32_t localUid = 0;
    bool hideJitter = false;
    // No observer: the poll converts and reports, but builds no notice.
    bool dropNotices = false;
    std::vector<std::pair<zorva_refptr<IRemoteAudioTrack>, RemoteAudioTrackStatistics>>* batch = nullptr;
  };
  void fillPollEntryLocked(PollEntry& entry);
  bool audienceHidesJitter();
  bool reportRemoteStats(const PollEntry& entry, const std::string& account, const StatsPoll& poll);
  void postStatsBatch();
  void reportPeerStatsPacket(const PollEntry& entry, const RemoteAudioTrackStatistics& stats, const StatsPoll& poll);
  StatsPoll statsPollNow();
  void postLocalStats(uint64_t sentBytes);
  void handleStateHistory(uint32_t uid, const std::string& account, audio::RemoteAudioTrackImpl* track);
  // A track leaving the remote map while a poll lists it stays alive until
  // the poll ends. Under mutex_.
  void keepForPollLocked(RemoteTrack&& track);
  int64_t devicePlayoutDelay();
  void eraseReportBookkeeping(uint32_t uid);
  void stopReportTimers();
  void registerDeviceEvents();
  void unregisterDeviceEvents();
  // The mixer's second path for spatial or positioned playback.
  void setMixerMode(bool on);
  // Gives a new track the stored voice position, the switches and the
  // stored spatial parameters; under the remote mutex.
  void applyStoredSpatial(uint32_t uid, const RemoteTrack& track);
  void releaseSinkMix();
  // Tells the spectrum monitor, the frame observer taps and the mixed track
  // of a track made or gone, on the main queue (a packet may make or
  // release a track on the network thread).
  void postSpectrumTrack(uint32_t uid, const RemoteTrack& track, bool added);
  audio::AudioFrameObserverManager& frameObservers();
  bool checkFrameParameters(size_t channels, uint32_t rate, int samplesPerCall) const;
  void startInternalPlayoutIfAlone(size_t channels, uint32_t rate);
  bool frameObserverAllowed(const media::IAudioFrameObserverBase* observer) const;
  void tellFrameObservers(uint32_t uid, const RemoteTrack& track, bool added);
  void mixPublishedTrack(const LocalTrack& track, bool published);
  void mixRemoteTrack(const RemoteTrack& track, bool added);
  audio::AudioSpectrumMonitor& spectrumMonitor();
  void registerDumpActions();
  // Stops every started dump, as leaving and teardown do.
  void stopStartedDumps();
  void releaseDumpQueueUse();

  CreationRecord record_;
  std::unique_ptr<audio::AudioNetworkTransport> transport_;
  std::shared_ptr<audio::AudioNetworkSink> sink_;
  std::shared_ptr<audio::AudioNetworkSource> source_;
  std::shared_ptr<audio::IRemotePacketDestination> destination_;
  std::shared_ptr<audio::AudioNetworkPlayback> playback_;
  std::shared_ptr<audio::IRemoteTrackPlayback> trackPlayback_;
  std::weak_ptr<webrtc::Call> call_;
  base::XpalRefPtr<base::XpalRefObject> ref_;

  // ---- local side (main queue)
  std::vector<PublishedEntry> published_;
  bool sendStreamCreated_ = false;
  // The audio transport's answer to the last creation of the send stream
  // (0 made; -1 no codec or refused by the call; -3 nothing to send with).
  int lastCreateReason_ = 0;
  // Set while the codec handler replaces a codec that cannot be coded, so
  // that a replacement failing in turn ends there.
  bool replacingCodec_ = false;
  bool localAudioMuted_ = false;
  int enabledTrackCount_ = 0;
  uint64_t publishSuccessTick_ = 0;
  int audioProfile_ = 0;
  int customBitrate_ = -1;
  bool rsfecStatus_ = true;
  int newStrategyRsfecStatus_ = 0;
  int toldRsfecStatus_ = -1;
  audio::AudioSendStreamConfigUpdate lastCreateRecord_;

  // What the remote statistics conversion asks of the call: the peers'
  // transport delay and the frozen-time parameter. The call offers no
  // quality-reason query and no per-packet header size: none is answered.
  // Main queue, like the conversions.
  class RemoteStatisticsContext final : public audio::IRemoteStatisticsContext {
   public:
    explicit RemoteStatisticsContext(AudioStreamManager& owner) : owner_(owner) {}
    std::optional<uint16_t> transportDelay(uint32_t uid) override;
    std::optional<int> packetHeaderSize() override { return std::nullopt; }
    int qualityReason() override { return 0; }
    int frozenTypeInApi() override;

   private:
    AudioStreamManager& owner_;
  };
  // Outlives the helpers below, which borrow it.
  RemoteStatisticsContext statisticsContext_{*this};

  // ---- remote side, guarded by mutex_ (recursive: a release inside a
  // creation, as the SSRC change and the silence pattern do)
  std::recursive_mutex mutex_;
  std::unordered_map<uint32_t, RemoteTrack> tracks_;
  std::unordered_map<uint32_t, uint32_t> ssrcs_;
  // Per user, what a full poll reads for its current track: the payload
  // type and the entry in accumulated_ of the user's SSRC, found (or made)
  // at the track's first full poll and kept, so the poll finds it with the
  // payload type's lookup. A new track (its SSRC may differ) and the erasing
  // of the user's entries clear it; no other erase touches accumulated_, and
  // its elements do not move.
  struct TrackReportSlot {
    uint8_t payloadType = 0;
    int64_t* carriedBytes = nullptr;
  };
  std::unordered_map<uint32_t, TrackReportSlot> reportSlots_;
  // The newest extended frame timestamp of each user who has had a track.
  std::unordered_map<uint32_t, uint32_t> frameTimestamps_;
  std::unordered_map<uint32_t, std::shared_ptr<audio::RemoteAudioTrackStatisticsHelper>> userStats_;
  std::unordered_map<uint32_t, bool> subscribedFlags_;
  std::unordered_map<uint32_t, bool> remoteMutedFlags_;
  std::unordered_map<uint32_t, std::vector<RemoteTrack>> released_;
  // While a poll runs, its list borrows the tracks of tracks_; what leaves
  // the map meanwhile, and the released tracks the poll took, are owned here
  // until it ends. Copying every track's reference into the list instead
  // costs two atomic operations per track and poll.
  bool pollListsTracks_ = false;
  std::vector<RemoteTrack> pollKept_;
  // Per user and SSRC, what the user's released tracks received.
  std::map<uint32_t, std::unordered_map<uint32_t, int64_t>> accumulated_;
  Stored stored_;

  // ---- settings and state
  bool subscribeAll_ = true;
  std::atomic<int> role_{0};
  int ntpBroadcastOverride_ = -1;
  int ntpAudienceOverride_ = -1;
  int stablePlayoutOverride_ = -1;
  int playoutDelayTarget_ = 0;
  int maxPlayoutDelay_ = kDefaultMaxPlayoutDelay;
  int delayChanges_ = 0;
  size_t appliedMaxMixed_ = 0;
  bool forceDropCachedFrame_ = false;
  bool cachedFrameNotRender_ = false;
  bool cachedFrameNotRenderForBroadcaster_ = true;
  bool playoutWanted_ = true;
  bool playoutStarted_ = false;
  int volumeIndicationSmooth_ = 3;

  std::shared_ptr<ICongestionControlSender> ccSender_;
  int activeSpeakerSwitchRate_ = 0;
  int polls_ = 0;
  int fullPolls_ = 0;
  bool publishing_ = false;
  int remoteReleases_ = 0;
  int sendStateResets_ = 0;
  std::vector<uint32_t> onlineUsers_;
  std::vector<uint32_t> offlineUsers_;

  // ---- playback reports and speakers (main queue)
  struct SubscribeStateRecord {
    bool pending = false;
    int64_t onlineTick = 0;
    int64_t subscribeTick = 0;
  };
  struct SpeakerScore {
    uint32_t uid = 0;
    int32_t score = 0;
    int32_t age = 0;
  };
  std::unordered_map<uint32_t, PeerPublishStatWords> peerPublishStats_;
  std::unordered_map<uint32_t, FirstDecodedReport> pendingDecoded_;
  std::unordered_map<uint32_t, FirstDecodedReport> pendingDecodedTimeout_;
  std::map<uint32_t, std::unique_ptr<base::XpalTimer>> firstAudioTimers_;
  std::unique_ptr<base::XpalTimer> publishStateTimer_;
  std::unordered_map<uint32_t, SubscribeStateRecord> subscribeStates_;
  std::unordered_map<uint32_t, RemoteAudioTrackStatistics> lastStats_;
  int32_t lastPlayoutDelay_ = 0;
  uint64_t lastSentBytes_ = 0;
  int64_t lastSentBytesMs_ = 0;  // 0: none yet
  int32_t callStatisticsValue_ = 0;
  LocalAudioStatsNotice lastLocalStats_;
  std::map<uint32_t, SpeakerScore> speakerScores_;
  uint32_t activeSpeaker_ = UINT32_MAX;
  bool reportVad_ = false;
  bool mutedTalkerDetection_ = false;
  bool releaseMicrophoneWhenMute_ = false;
  std::shared_ptr<AudioStreamDeviceEventHandler> deviceEvents_;
  // Reused by every volume poll, with the posts it hands the observer, so
  // that a steady poll allocates nothing.
  struct VolumeTrack {
    uint32_t uid = 0;
    RemoteTrack track;
    std::optional<bool> anonymous;
  };
  struct VolumePost;
  VolumePost& freeVolumePost();
  std::vector<VolumeTrack> volumeTracks_;
  std::vector<std::shared_ptr<VolumePost>> volumePosts_;
  // Reused by every polling tick.
  std::vector<PollEntry> pollEntries_;
  // The ended poll's kept tracks, released outside the lock; it swaps with
  // pollKept_ so that neither allocates in a steady poll.
  std::vector<RemoteTrack> pollKeptSpare_;
  std::vector<std::pair<zorva_refptr<IRemoteAudioTrack>, RemoteAudioTrackStatistics>> statsBatch_;

  // ---- spatial audio (switched on the main queue, read by track creation
  // on the network thread too)
  std::atomic<bool> spatialAudio_{false};
  std::atomic<bool> soundPositionIndication_{false};
  std::unique_ptr<audio::AudioSpectrumMonitor> spectrum_;
  // ---- frame observers and the mixed track (main queue)
  std::unique_ptr<audio::AudioFrameObserverManager> frameObservers_;
  bool playbackParametersSet_ = false;
  bool beforeMixingParametersSet_ = false;
  zorva_refptr<audio::LocalAudioTrackMixedImpl> mixedTrack_;
  bool mixLocal_ = false;
  bool mixRemote_ = false;
  // The playout source mixed into the main state's downlink, and that
  // downlink; both held while mixed.
  std::shared_ptr<audio::PlayoutSourceNode> mixedPlayout_;
  std::shared_ptr<audio::DownlinkAudioFrameProcessor> mixedInto_;

  // ---- dumps (main queue): the registry is filled once at initialisation.
  struct DumpAction {
    std::string location;
    const char* fileSuffix = ".pcm";
    std::function<int(std::unique_ptr<audio::AudioDumpWriter>)> start;
    std::function<int()> stop;
  };
  std::vector<DumpAction> dumpActions_;
  std::map<std::string, std::vector<std::string>> startedDumps_;
  // The serial queue the dump files are written on, made by the first dump
  // and destroyed with the last one; 0 when none.
  int dumpQueue_ = 0;
  int dumpQueueUses_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_AUDIO_STREAM_MANAGER_H
