// The local user of a connection: the participant through which the
// application publishes its local audio tracks and chooses whose audio it
// hears; and what the local user tells the application: publishing of
// its local audio tracks, the remote users' audio, volumes, publish and
// subscribe states, per-user values and metadata. Every event is raised on
// the engine's main queue, observer after observer; texts and records are
// valid during the call only. Slots marked reserved are never raised.
#ifndef ZORVA_LOCAL_USER_H
#define ZORVA_LOCAL_USER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zorva/audio_frame_observer.h"
#include "zorva/audio_options.h"
#include "zorva/audio_track.h"
#include "zorva/data_channel.h"
#include "zorva/rtc_connection_observer.h"
#include "zorva/zorva_refptr.h"

namespace zorva::rtc {

// Media control packets are not carried by this engine: the operations
// that would take or hand out these refuse them, and keep their places.
class IMediaControlPacketSender {
 protected:
  virtual ~IMediaControlPacketSender() = default;
};
class IMediaControlPacketReceiver {
 public:
  virtual ~IMediaControlPacketReceiver() = default;
};
// Video observers; this engine carries no video, so none is ever called.
class IVideoEncodedFrameObserver {
 public:
  virtual ~IVideoEncodedFrameObserver() = default;
};
class IVideoFrameObserver {
 public:
  virtual ~IVideoFrameObserver() = default;
};
class IVideoFrameObserver2 {
 public:
  virtual ~IVideoFrameObserver2() = default;
};

// What the send stream of the local user's uplink reports.
struct LocalAudioDetailedStats {
  uint32_t local_ssrc = 0;
  int64_t bytes_sent = 0;
  int32_t packets_sent = 0;
  int32_t packets_lost = -1;
  float fraction_lost = -1.0f;
  char codec_name[50] = {};  // at most 49 characters, zero-terminated
  int32_t codec_payload_type = -1;
  int32_t ext_seqnum = -1;
  int32_t jitter_ms = -1;
  int64_t rtt_ms = -1;
  int32_t audio_level = -1;
  int32_t audio_level_full_range = -1;
  double total_input_energy = 0.0;
  double total_input_duration = 0.0;
  bool typing_noise_detected = false;
};

// One encoded audio frame the application sends on the connection's uplink
// itself. `payload` is read during the call only.
struct AudioFrameToConnection {
  const uint8_t* payload = nullptr;
  size_t length = 0;
  uint16_t codec = 0;       // the payload's codec number
  uint64_t timestamp = 0;   // capture time, ms
};

// The encoder settings the local user takes: the audio profile (0..6).
struct AudioEncoderConfiguration {
  int audioProfile = 0;
};

// One capability of a kind: its index and its name (valid during the call
// that passes it).
struct CapabilityItem {
  uint8_t index = 0;
  const char* name = nullptr;
};

// The capabilities of one kind: `size` items at `item`, ascending by index.
struct CapabilityItemMap {
  CapabilityItem* item = nullptr;
  size_t size = 0;
};

// One kind of capability with its items.
struct Capabilities {
  CapabilityItemMap* item = nullptr;
  uint8_t kind = 0;
};

// Told, on the engine's main queue, the capabilities in force whenever they
// change: `count` kinds at `capabilities`, ascending by kind, valid during
// the call only.
class ICapabilitesObserver {
 public:
  virtual ~ICapabilitesObserver() = default;
  virtual void onCapabilitiesChanged(const Capabilities* capabilities, int count) = 0;
};

class ILocalUserObserver {
 public:
  virtual ~ILocalUserObserver() = default;

  virtual void onReservedEvent1() {}
  virtual void onReservedEvent2() {}
  virtual void onAudioTrackPublishStart(zorva_refptr<ILocalAudioTrack> /*track*/) {}
  virtual void onAudioTrackPublishSuccess(zorva_refptr<ILocalAudioTrack> /*track*/) {}
  virtual void onAudioTrackUnpublished(zorva_refptr<ILocalAudioTrack> /*track*/) {}
  // Publishing the track failed with `error`.
  virtual void onLocalAudioTrackStateChanged(zorva_refptr<ILocalAudioTrack> /*track*/, int /*error*/) {}
  virtual void onLocalAudioTrackStatistics(const LocalAudioTrackStats& /*stats*/) {}
  // A remote track's statistics of the last report interval.
  virtual void onRemoteAudioTrackStatistics(zorva_refptr<IRemoteAudioTrack> /*track*/,
                                            const RemoteAudioTrackStatistics& /*stats*/) {}
  // The user's remote track, made and attached: the observer may keep the
  // reference.
  virtual void onUserAudioTrackSubscribed(const char* /*userId*/,
                                          zorva_refptr<IRemoteAudioTrack> /*track*/) {}
  // The track's new state and its reason. The track is empty when the
  // user's audio went away before a track was made.
  virtual void onUserAudioTrackStateChanged(const char* /*userId*/,
                                            zorva_refptr<IRemoteAudioTrack> /*track*/, int /*state*/,
                                            int /*reason*/, int /*elapsed*/) {}
  virtual void onReservedEvent3() {}
  virtual void onReservedEvent4() {}
  virtual void onReservedEvent5() {}
  virtual void onReservedEvent6() {}
  virtual void onReservedEvent7() {}
  virtual void onReservedEvent8() {}
  virtual void onReservedEvent9() {}
  virtual void onReservedEvent10() {}
  virtual void onReservedEvent11() {}
  virtual void onReservedEvent12() {}
  // `speakers[i].userId` names each speaker.
  virtual void onAudioVolumeIndication(const AudioVolumeInfo* /*speakers*/, unsigned int /*count*/,
                                       int /*totalVolume*/) {}
  virtual void onActiveSpeaker(const char* /*userId*/) {}
  virtual void onAudioSubscribeStateChanged(const char* /*channelId*/, const char* /*userId*/,
                                            int /*oldState*/, int /*newState*/, int /*elapsedMs*/) {}
  virtual void onReservedEvent13() {}
  // States: 0 idle, 1 not published, 2 publishing, 3 published.
  virtual void onAudioPublishStateChanged(const char* /*channelId*/, int /*oldState*/, int /*newState*/,
                                          int /*elapsedMs*/) {}
  virtual void onReservedEvent14() {}
  virtual void onUserStateFlag(const char* /*userId*/, bool /*flag*/) {}
  virtual void onFirstRemoteAudioFrame(const char* /*userId*/, int /*elapsed*/) {}
  virtual void onFirstRemoteAudioDecoded(const char* /*userId*/, int /*elapsed*/) {}
  virtual void onReservedEvent15() {}
  virtual void onReservedEvent16() {}
  virtual void onReservedEvent17() {}
  virtual void onAudioMetadataReceived(const char* /*userId*/, const char* /*data*/, size_t /*length*/) {}
  virtual void onUserInfoUpdated(const char* /*userId*/, int /*message*/, bool /*mute*/) {}
  virtual void onReservedEvent18() {}
  // A data-stream message. Messages of a stream synchronised with the
  // media arrive in the order of their send times.
  virtual void onStreamMessage(const char* /*userId*/, int /*streamId*/, const char* /*data*/,
                               size_t /*length*/) {}
  // A per-user value that differs from the last one told for that user.
  virtual void onUserStateValue(const char* /*userId*/, int /*value*/) {}
};

// Sees what the connection receives for the local user (remote audio and
// the uplink's feedback) before the library handles it. Implemented by the
// application; called on the network thread, so it must return quickly.
class ITransportPacketObserver {
 public:
  virtual ~ITransportPacketObserver() = default;
  // 1 takes the packet: the library drops it; anything else lets it pass.
  virtual int onReceivedTransportPacket(const ConnectionInfo& connection, const uint8_t* data,
                                        size_t length) = 0;
};

// The local participant of one connection, handed out by the connection's
// getLocalUser and living as long as the connection. Operations taking
// `ares` are posted to the engine's main queue: they return 0 once queued,
// -2 for an argument they refuse before posting, -1 when `ares` (> 0)
// cannot be bound or nothing could be queued; a positive `ares` then
// receives the work's own result. The others wait for their work. Any
// thread. The operations keep their slot order; the reserved ones give fixed
// results.
class ILocalUser {
 protected:
  virtual ~ILocalUser() = default;

 public:
  // Roles 1 (broadcaster) and 2 (audience); others -2.
  virtual int setUserRole(int role, xpal_ref_t ares) = 0;
  // The connection's role; 2 when the work cannot run.
  virtual int getUserRole() = 0;
  // Levels 1 (low latency) and 2; role 1, 2 or -1 (keep); others -2. A
  // broadcaster's level is 2 whatever is asked.
  virtual int setAudienceLatencyLevel(int level, int role, xpal_ref_t ares) = 0;
  // 2 when the work cannot run.
  virtual int getAudienceLatencyLevel() = 0;
  // Profiles 0..6; others -4, also into `ares`.
  virtual int setAudioEncoderConfiguration(const AudioEncoderConfiguration& config, xpal_ref_t ares) = 0;
  // Audio scenarios 0..8 (7: chorus); others -4, also into `ares`. The
  // scenario's preset reaches the send stream; changing to or from 7 drops
  // the remote tracks, which the next packets make again.
  virtual int setAudioScenario(int scenario, xpal_ref_t ares) = 0;
  virtual int reservedOperation1() { return -4; }
  virtual int reservedOperation2() { return -4; }
  // Waits: fills `stats` from the uplink's send stream; false without one,
  // or when the work cannot run.
  virtual bool getLocalAudioStatistics(LocalAudioDetailedStats& stats) = 0;
  // Sends the track's audio into the channel. -2 for a null track. `ares`
  // gets 0 once the track is attached to the connection's send path; -1
  // for a track the engine did not make, an encoded-frame track beside
  // another published track or a media packet track beside any; -19 for a
  // track already published here. Success and failure also reach the
  // observers (onAudioTrackPublishSuccess, onLocalAudioTrackStateChanged).
  virtual int publishAudio(zorva_refptr<ILocalAudioTrack> track, xpal_ref_t ares) = 0;
  // Takes the track out of the channel. -2 for a null track; `ares` gets -2
  // for a track not published here.
  virtual int unpublishAudio(zorva_refptr<ILocalAudioTrack> track, xpal_ref_t ares) = 0;
  virtual int reservedOperation3() { return 0; }
  virtual int reservedOperation4() { return 0; }
  // Receives the audio of the remote user `userId` (a user account, or a
  // decimal uid). -2 for a null id; `ares` gets -1 when the call refuses.
  virtual int subscribeAudio(const char* userId, xpal_ref_t ares) = 0;
  // Receives the audio of every remote user, present and future.
  virtual int subscribeAllAudio(xpal_ref_t ares) = 0;
  // Stops receiving the user's audio: its remote track is released (the
  // observers hear of it). -2 for a null id; `ares` gets -2 for a user
  // whose audio is not received.
  virtual int unsubscribeAudio(const char* userId, xpal_ref_t ares) = 0;
  virtual int unsubscribeAllAudio(xpal_ref_t ares) = 0;
  // The engine's playback and recording volumes, as the engine's transport
  // takes them (100 leaves the level unchanged); the results are the
  // engine's (1 while it has no transport). `ares` gets the result.
  virtual int adjustPlaybackSignalVolume(int volume, xpal_ref_t ares) = 0;
  // Waits; -2 for null.
  virtual int getPlaybackSignalVolume(int* volume) = 0;
  // A remote user's playback volume, kept for a user not present yet. -2
  // for a null id.
  virtual int adjustUserPlaybackSignalVolume(const char* userId, int volume, xpal_ref_t ares) = 0;
  // Waits; -2 for a null id or volume.
  virtual int getUserPlaybackSignalVolume(const char* userId, int* volume) = 0;
  // Spatial audio and sound position indication exclude each other: turning
  // one on turns the other off. `ares` gets 0.
  virtual int enableSoundPositionIndication(bool enabled, xpal_ref_t ares) = 0;
  // Kept for the user and applied to the user's track, now or when it
  // comes. -2 for a null id.
  virtual int setRemoteVoicePosition(const char* userId, double pan, double gain, xpal_ref_t ares) = 0;
  virtual int enableSpatialAudio(bool enabled, xpal_ref_t ares) = 0;
  // Only the present fields count; `ares` gets -8 while spatial audio is
  // off. -2 for a null id.
  virtual int setRemoteUserSpatialAudioParams(const char* userId, const SpatialAudioParams& params,
                                              xpal_ref_t ares) = 0;
  // The formats of the frame observer's taps: 1 or 2 channels, 8000..96000
  // Hz, `samplesPerCall` interleaved samples per callback (0: one 10 ms
  // frame; otherwise at least one). `mode` is a RAW_AUDIO_FRAME_OP_MODE_TYPE:
  // read-write taps put the observer's changes back into the audio. A
  // format refused gives -2 into `ares`, as do the recording and mixed
  // formats on a connection that neither records nor plays. A new format
  // rebuilds the tap; one differing from the stored only in the mode
  // switches the live tap's way but keeps the stored mode.
  virtual int setPlaybackAudioFrameParameters(size_t numberOfChannels, uint32_t sampleRateHz, int mode,
                                              int samplesPerCall, xpal_ref_t ares) = 0;
  virtual int setRecordingAudioFrameParameters(size_t numberOfChannels, uint32_t sampleRateHz, int mode,
                                               int samplesPerCall, xpal_ref_t ares) = 0;
  // The mix of playback and recording, read-only. The two are mixed at
  // the rate rounded up to a multiple of 16 kHz (at most 48 kHz) and
  // handed over in `sampleRateHz`.
  virtual int setMixedAudioFrameParameters(size_t numberOfChannels, uint32_t sampleRateHz, int samplesPerCall,
                                           xpal_ref_t ares) = 0;
  // Checked only when enabled; a disabled tap keeps its format for later.
  virtual int setEarMonitoringAudioFrameParameters(bool enabled, size_t numberOfChannels, uint32_t sampleRateHz,
                                                   int mode, int samplesPerCall, xpal_ref_t ares) = 0;
  // Each remote user's audio before mixing, read-only, one 10 ms frame per
  // callback.
  virtual int setPlaybackAudioFrameBeforeMixingParameters(size_t numberOfChannels, uint32_t sampleRateHz,
                                                          xpal_ref_t ares) = 0;
  // One observer per connection: registering replaces the previous one.
  // The observer is not owned. -2 for null; `ares` gets -1 on a
  // connection that neither records nor plays before a playback format is
  // set.
  virtual int registerAudioFrameObserver(media::IAudioFrameObserverBase* observer, xpal_ref_t ares) = 0;
  // Waits; afterwards no callback runs and every tap's format is
  // forgotten. -2 for null.
  virtual int unregisterAudioFrameObserver(media::IAudioFrameObserverBase* observer) = 0;
  // Spectra of the uplink and of each remote user, once per interval, to
  // the registered observers while the monitor is enabled. Intervals below
  // 10 ms: `ares` gets -2.
  virtual int enableAudioSpectrumMonitor(int intervalInMS, xpal_ref_t ares) = 0;
  virtual int disableAudioSpectrumMonitor(xpal_ref_t ares) = 0;
  // -2 for null. `release`, when given, is called with the observer once it
  // is unregistered or the connection goes.
  virtual int registerAudioSpectrumObserver(IAudioSpectrumObserver* observer,
                                            void (*release)(IAudioSpectrumObserver*), xpal_ref_t ares) = 0;
  // Waits; -2 for null or an observer not registered.
  virtual int unregisterAudioSpectrumObserver(IAudioSpectrumObserver* observer) = 0;
  // Video: not supported, each -4.
  virtual int registerLocalVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer, xpal_ref_t ares) = 0;
  virtual int unregisterLocalVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer) = 0;
  virtual int forceNextIntraFrame(xpal_ref_t ares) = 0;
  virtual int registerVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer, xpal_ref_t ares) = 0;
  virtual int unregisterVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer) = 0;
  virtual int registerVideoFrameObserver(IVideoFrameObserver2* observer, xpal_ref_t ares) = 0;
  virtual int unregisterVideoFrameObserver(IVideoFrameObserver2* observer) = 0;
  virtual int reservedOperation5() { return 0; }
  // The users the edge keeps at full quality (numeric uids, `count` of them
  // read from `uids`; null or a count of 0 or less: none) and the fallback
  // option for them; each call replaces both. `ares` gets 0.
  virtual int setHighPriorityUserList(const uint32_t* uids, int count, int fallbackOption,
                                      xpal_ref_t ares) = 0;
  // Waits: copies out the list and option last set (option 1 until set); 0,
  // or -1 when the work cannot run.
  virtual int getHighPriorityUserList(std::vector<uint32_t>& uids, int& fallbackOption) = 0;
  // Replaced when the uplink is next prepared (by the configured value, or
  // 0). `ares` gets 0.
  virtual int setRemoteSubscribeFallbackOption(int option, xpal_ref_t ares) = 0;
  // Replace the users whose audio is never received, or always received
  // (user ids, `count` of them; null or a count of 0 or less: an empty
  // list). `ares` gets 0.
  virtual int setSubscribeAudioBlocklist(const char* const* userIds, int count, xpal_ref_t ares) = 0;
  virtual int setSubscribeAudioAllowlist(const char* const* userIds, int count, xpal_ref_t ares) = 0;
  virtual int reservedOperation6() { return 0; }
  virtual int reservedOperation7() { return 0; }
  virtual int reservedOperation8() { return 0; }
  virtual int reservedOperation9() { return 0; }
  virtual int reservedOperation10() { return 0; }
  virtual int reservedOperation11() { return 0; }
  // Volume indications every `intervalInMS` (rounded up to a multiple of
  // 100) to the observers' onAudioVolumeIndication, smoothed by `smooth`
  // (0..10); `ares` gets -2 and the indications stop for an interval of 0
  // or less.
  virtual int setAudioVolumeIndicationParameters(int intervalInMS, int smooth, bool reportVad, xpal_ref_t ares) = 0;
  // -2 for null. `deleter`, when given, is called with the observer once it
  // is unregistered or the local user goes.
  virtual int registerLocalUserObserver(ILocalUserObserver* observer,
                                        void (*deleter)(ILocalUserObserver*), xpal_ref_t ares) = 0;
  // Waits; -2 for null.
  virtual int unregisterLocalUserObserver(ILocalUserObserver* observer) = 0;
  // Media control packets are not supported: null, and -4.
  virtual IMediaControlPacketSender* getMediaControlPacketSender() = 0;
  virtual int registerMediaControlPacketReceiver(IMediaControlPacketReceiver* receiver, xpal_ref_t ares) = 0;
  virtual int unregisterMediaControlPacketReceiver(IMediaControlPacketReceiver* receiver) = 0;
  virtual int reservedOperation12() { return -4; }
  // Whether the application's filters may act on the published audio.
  virtual int setAudioFilterable(bool filterable, xpal_ref_t ares) = 0;
  // The filters of a user's remote track (an empty id: every remote
  // track). -2 for a null user id (and for a null key or value), `ares`
  // gets -2 for an unknown user and -1 when the user has no track.
  virtual int enableRemoteAudioTrackFilter(const char* userId, const char* filterId, bool enable,
                                           xpal_ref_t ares) = 0;
  virtual int setRemoteAudioTrackFilterProperty(const char* userId, const char* filterId, const char* key,
                                                const char* jsonValue, xpal_ref_t ares) = 0;
  // Waits; writes at most `bufferSize` bytes into `jsonValue`. -2 for a null
  // or empty user id, a null filter id or key, an unknown user or one
  // without a track.
  virtual int getRemoteAudioTrackFilterProperty(const char* userId, const char* filterId, const char* key,
                                                char* jsonValue, size_t bufferSize) = 0;
  // Data channels. A channel the engine did not make is refused (`ares`
  // gets -2); null -2. `ares` gets -1 for a channel already published (or
  // not published, to unpublish), one with an id outside 0..7, or while the
  // connection has not joined.
  virtual int publishDataChannel(zorva_refptr<ILocalDataChannel> channel, xpal_ref_t ares) = 0;
  virtual int unpublishDataChannel(zorva_refptr<ILocalDataChannel> channel, xpal_ref_t ares) = 0;
  // Channel ids 0..7 of the user `userId`; -2 for a null id or one out of
  // range. `ares` gets -1 for a pair not subscribed (to unsubscribe).
  // Unsubscribing before the local user is initialised gives -8 at once.
  virtual int subscribeDataChannel(const char* userId, int channelId, xpal_ref_t ares) = 0;
  virtual int unsubscribeDataChannel(const char* userId, int channelId, xpal_ref_t ares) = 0;
  // Null registers nothing; null unregisters every data-channel observer.
  // Once unregister returns, the observer is not called any more.
  virtual int registerDataChannelObserver(IDataChannelObserver* observer, xpal_ref_t ares) = 0;
  virtual int unregisterDataChannelObserver(IDataChannelObserver* observer) = 0;
  // Noise suppression on or off, with the AI suppressor's mode (0 classic,
  // 1 AI, 2 AI low latency), aggressiveness (0, 1) and delay mode (0..2);
  // values out of range are left out. -8 before the user is initialised.
  virtual int SetAudioNsMode(bool enabled, int mode, int aggressiveness, int delayMode, xpal_ref_t ares) = 0;
  // The mixed track (made for another connection) carries this
  // connection's published tracks (`mixLocal`) and remote users
  // (`mixRemote`); `enable` false stops feeding it. -8 before the user is
  // initialised.
  virtual int EnableLocalMixedAudioTrack(zorva_refptr<ILocalAudioTrack> track, bool enable, bool mixLocal,
                                         bool mixRemote, xpal_ref_t ares) = 0;
  // Tells every data-channel observer the remote channels known now.
  virtual int takeDataChannelSnapshot(xpal_ref_t ares) = 0;
  // Carries `length` bytes (1..255, and no more than the configured
  // maximum, 64 by default) on one of the next outgoing audio frames;
  // receivers hear them through onAudioMetadataReceived. -2 for null data
  // or a length out of range; `ares` gets -12 while the queue is full.
  virtual int sendAudioMetadata(const char* data, size_t length, xpal_ref_t ares) = 0;
  // Waits; -19 when already initialized (a connection's local user is
  // initialized when it is handed out), -1 when the work cannot run.
  virtual int initialize() = 0;
  // The direct sends run on the caller's thread and give -8 before the
  // local user is initialized or without a connection.
  // The connection's result for the frame: 0 once queued, -113 while not
  // connected, -2 for a frame without payload.
  virtual int sendAudioFrameToConnection(const AudioFrameToConnection& frame) = 0;
  // 0, or -8 before the local user is initialized.
  virtual int checkInitialized() const = 0;
  // Queues `length` bytes as a control broadcast of the connection; 0
  // whatever becomes of them.
  virtual int sendControlBroadcastPacket(const char* data, size_t length) = 0;
  // Sends on data stream `streamId` and waits for the result: 0, -2 for
  // empty data or an unknown stream, -114 above 1024 bytes, -7 without a
  // call, -9 or -113 while the call cannot send.
  virtual int sendDataStreamMessage(uint16_t streamId, const char* data, size_t length) = 0;
  // Offers every received packet to `observer` first, for the connection's
  // life (a later registration replaces it; there is no removal): -2 for
  // null, -8 before the user is initialised. Not owned: it must outlive the
  // connection.
  virtual int registerTransportPacketObserver(ITransportPacketObserver* observer) = 0;
  // The engine's audio option layers, on the caller's thread, waiting for
  // the main queue: -8 before the local user is initialized; 0, or -1 when
  // the options manager refuses or has nothing to copy.
  virtual int setAudioOptions(const audio::AudioOptions& options) = 0;
  virtual int getAudioOptions(audio::AudioOptions* options) = 0;
  // Options for processing module `index` (0: the option layers).
  virtual int enableAiAudioExtensions(const audio::AudioOptions& options, int index) = 0;
  virtual void reservedOperation13() {}
  virtual void reservedOperation14() {}
  virtual bool isInitialized() const = 0;
  // The custom audio settings of the uplink's send stream; the audio stream
  // manager's results (-1 for a bitrate below 0).
  virtual int setDtx(bool enabled) = 0;
  virtual int setCustomAudioBitrate(int bitrate) = 0;
  virtual int setCustomAudioPayloadType(int payloadType) = 0;
  virtual int setAudioFrameSizeMs(int sizeMs) = 0;
  // Kept for the uplink's audio allocation; 0.
  virtual int setAudioAllocationFlag(bool flag) = 0;
  virtual int reservedOperation15() { return -4; }
  virtual int reservedOperation16() { return -4; }
  virtual int reservedOperation17() { return -4; }
  virtual int reservedOperation18() { return -4; }
  // The engine switches of the remote streams; each waits and gives 0.
  virtual int enableAudioNtpBroadcast(bool enabled) = 0;
  virtual int enableAudioNtpAudience(bool enabled) = 0;
  virtual int enableAudioNtpStablePlayout(bool enabled) = 0;
  virtual int setPlayoutUserAnonymous(unsigned int uid, bool anonymous) = 0;
  virtual int muteRemoteFromTimestamp(unsigned int uid, unsigned int timestamp) = 0;
  virtual int unmuteRemoteFromTimestamp(unsigned int uid, unsigned int timestamp) = 0;
  virtual int adjustAudioAcceleration(unsigned int uid, int percent) = 0;
  virtual int adjustAudioDeceleration(unsigned int uid, int percent) = 0;
  virtual int setPlayoutEnabled(bool enabled) = 0;
  virtual int setRemoteAudioStreamsParameter(int value) = 0;
  virtual void reservedOperation19() {}
  virtual void reservedOperation20() {}
  virtual void reservedOperation21() {}
  virtual void reservedOperation22() {}
  // Video: not supported, each -4.
  virtual int setVideoFrameObserver(IVideoFrameObserver* observer) = 0;
  virtual int setExtendPlatformRenderer(IVideoFrameObserver* renderer) = 0;
  // Writes an empty handle.
  virtual void getReservedHandle(void** handle) {
    if (handle != nullptr) *handle = nullptr;
  }
  virtual int reservedOperation23() { return -4; }
  virtual int reservedOperation24() { return -4; }
  // The broadcaster's minimum playout delay (ms), above the configured one.
  virtual void setBroadcasterMinPlayoutDelay(int delayMs) = 0;
  // Whether the edge may send this user its own audio; kept in the
  // connection's parameters for the next login. The parameters' result.
  virtual int allowSubscribeSelf(bool allowed) = 0;
  // The recording volume and the downlink noise gate act on the caller's
  // thread: -8 before the user is initialised.
  virtual int adjustRecordingSignalVolume(int volume) = 0;
  virtual int enableDownlinkNoiseGate(int level) = 0;
  // -2 for null.
  virtual int getRecordingSignalVolume(int* volume) = 0;
  // The operations below run on the caller's thread.
  // Always false.
  virtual bool getReservedFlag() = 0;
  // The number of capability observers afterwards (a second registration
  // of one adds nothing); -2 for null, -8 before the user is initialised.
  virtual int registerCapabilitiesObserver(ICapabilitesObserver* observer) = 0;
  // The number left; -2 for null, -8 before the user is initialised.
  virtual int unRegisterCapabilitiesObserver(ICapabilitesObserver* observer) = 0;
  // Narrows the capabilities this client offers to `count` kinds (a later
  // item of the same kind and index replaces an earlier one); kept for
  // every later connect. When that changes the capabilities in force, the
  // observers hear of it and the edge is told.
  virtual void setCapabilityOverride(const Capabilities* capabilities, int count) = 0;
  virtual int reservedOperation25() { return -4; }
  virtual int reservedOperation26() { return -4; }
  // The video the application sends, kept for billing.
  virtual void customUpdateBillInfo(int height, int width, bool isSendingVideo) = 0;
  // An audience that may broadcast to the channel, with the interactive
  // audience's playout delays; refused (kept false) for a broadcaster.
  virtual void setInteractiveAudience(bool enabled) = 0;
  virtual int reservedOperation27() { return -4; }
  virtual int reservedOperation28() { return -4; }
  // Mutes or unmutes the published audio; a repeated value changes nothing.
  virtual void setLocalAudioMuted(bool muted) = 0;
  virtual void noOperation() = 0;
};

}  // namespace zorva::rtc

#endif  // ZORVA_LOCAL_USER_H
