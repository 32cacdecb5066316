// The local user of a connection: its configuration, its client role and
// audience latency level with the playout delays they select, its
// application observers (told through its audio stream callback), its
// publish state machines and capabilities, the call signals it follows
// (joined, left, users on and off line, subscribe states, per-user values,
// capabilities, local audio mute, MTU), its peer book, join preparation and
// leave clean-up (run again when the call quits), audio options, the subscription bodies,
// channel profile and congestion-control type, the layered playout delays
// it hands its audio stream manager, the congestion-control sender of its
// uplink (made by the media engine manager at connect, told the call's MTU,
// taken down at leave), stream-message delivery and volume indication to its
// observers, and the receive listener the call calls. A user the call
// reports offline takes the connection's mapping of its stream ids with it.
// The local-user subsystem completes it (tracks, receive caches).
//
// Threading: bodies run on the main queue. The public calls (role, latency
// level, observers, initialize) may come from any thread: posted ones return
// once queued, waited ones block until their body has run (inline when the
// caller is on the main queue).
#ifndef ZP_RTC_LOCAL_USER_LOCAL_USER_IMPL_H
#define ZP_RTC_LOCAL_USER_LOCAL_USER_IMPL_H

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "base/safe_observer_set.h"
#include "base/signal.h"
#include "base/xpal_wrappers.h"
#include "rtc/audio_stream_call_context.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/call/call_operation_seams.h"
#include "rtc/call/call_signals.h"
#include "rtc/cc_sender.h"
#include "rtc/config_item.h"
#include "rtc/facilities/avmessage_synchronization.h"
#include "rtc/local_user/capability_set.h"
#include "rtc/local_user/local_user_audio_sinks.h"
#include "rtc/local_user/local_user_observer_bridge.h"
#include "rtc/local_user/peer_manager.h"
#include "rtc/local_user/publish_state_manager.h"
#include "rtc/local_user/stream_sync_queues.h"
#include "rtc/local_user/uplink_packet_feed.h"
#include "rtc/network_quality/network_tactics.h"
#include "xpal/xpal.h"
#include "zorva/local_user.h"

namespace zorva::rtc {

class ICallContextOperations;
class IDataChannelObserver;
class IEngineCallContext;
class ILocalDataChannel;
class LocalUserAudioDiagnostics;
class LocalUserMediaCallStats;
class RtcConnectionImpl;
struct SAudioFrame;

namespace data_channel {
class DataChannelManager;
class DataStreamManager;
class ISyncedDataSource;
}  // namespace data_channel

struct LocalUserCreationConfig {
  bool enableAudioProcessor = true;
  bool enableVideo = false;
  bool autoSubscribeAudio = true;
  bool autoSubscribeVideo = true;
  bool enableAudioRecordingOrPlayout = true;
  int role = 2;  // the initial client role: 1 broadcaster, 2 audience
  int ccType = 3;
  bool localUserFlag = false;
  uint8_t audioRecvType = 0;
  uint8_t videoRecvType = 0;
  RtcConnectionImpl* connection = nullptr;  // the owner; outlives the user
  // The call's operations now (null without a call); empty: none.
  std::function<ICallContextOperations*()> callOperations;
  // The call context now (null without one); empty: none.
  std::function<IEngineCallContext*()> callContext;
  // The handle of the connection's parameter directory; 0: none.
  int64_t parameterStore = 0;
  // The connection's paced-sender switch; empty: off.
  std::function<bool()> pacedSenderEnabled;
  // Passed through from the service configuration.
  int32_t minBitrate = 0;
  int32_t startBitrate = 300000;
  int32_t maxBitrate = 22800000;
  int channelProfile = 1;
};

class LocalUserImpl : public ILocalUser,
                      public std::enable_shared_from_this<LocalUserImpl>,
                      public base::SignalReceiver {
 public:
  // Streams whose id carries this bit are delivered in timestamp order.
  static constexpr uint16_t kSyncStreamFlag = 0x800;

  // The layered playout delays (ms): set to their defaults at priority 0,
  // to configuration values at 90.
  enum PlayoutDelayItem {
    kPlayoutDelayMax,
    kPlayoutDelayMin,
    kInteractiveAudienceMax,
    kInteractiveAudienceMin,
    kLowLatencyAudienceMax,
    kLowLatencyAudienceMin,
    kBroadcasterMax,
    kBroadcasterMin,
    kPlayoutDelayItemCount
  };
  static constexpr int kDefaultPriority = 0;
  static constexpr int kConfigPriority = 90;

  explicit LocalUserImpl(const LocalUserCreationConfig& config);
  // Made without running initialize; the test runs it before the user goes.
  struct NotInitializedForTest {};
  LocalUserImpl(const LocalUserCreationConfig& config, NotInitializedForTest);
  ~LocalUserImpl() override;
  LocalUserImpl(const LocalUserImpl&) = delete;
  LocalUserImpl& operator=(const LocalUserImpl&) = delete;

  const LocalUserCreationConfig& configuration() const { return config_; }
  // The connection's call context's address: the space id under which the
  // statistics collector and the report events name the call; 0 without one.
  uint64_t callSpaceId() const;
  PeerManager& peerManager() { return peers_; }

  // ---- the public calls ----
  // Posted calls return 0 once queued, -2 for an argument they refuse, -1
  // when `ares` (> 0) cannot be bound or the task not queued; `ares` gets
  // the body's result. Waited calls return their body's result, or their
  // default when the task cannot be bound or queued.
  //
  // Waited; -19 when already initialized (the constructor initializes).
  int initialize() override;
  bool isInitialized() const override { return initialized_.load(); }
  // 0, or -8 before initialization.
  int checkInitialized() const override { return initialized_.load() ? 0 : -8; }
  // Posted; roles 1 (broadcaster) and 2 (audience), others -2.
  int setUserRole(int role, xpal_ref_t ares = 0) override;
  // Waited: the connection's role; 2 when the task cannot run.
  int getUserRole() override;
  // Posted; levels 1 (low latency) and 2, role 1, 2 or -1 (keep), others
  // -2. A broadcaster's level is 2 whatever is asked.
  int setAudienceLatencyLevel(int level, int role = -1, xpal_ref_t ares = 0) override;
  // Waited; 2 when the task cannot run.
  int getAudienceLatencyLevel() override;
  // Direct. A broadcaster cannot be an interactive audience (logged, stored
  // as false).
  void setInteractiveAudience(bool enabled) override;
  // Direct: the broadcaster minimum playout delay at priority 50.
  void setBroadcasterMinPlayoutDelay(int delayMs) override;
  // Direct: the connection's parameters take "rtc.allow.subscribe_self" at
  // priority 50; their result (-7 without a connection).
  int allowSubscribeSelf(bool allowed) override;
  // Direct; 0.
  int setAudioAllocationFlag(bool flag) override;
  bool audioAllocationFlag() const { return audioAllocationFlag_.load(); }
  // Posted; null -2. `deleter`, when given, is called with the observer
  // once it is unregistered or the local user goes, outside any lock.
  int registerLocalUserObserver(ILocalUserObserver* observer,
                                void (*deleter)(ILocalUserObserver*) = nullptr,
                                xpal_ref_t ares = 0) override;
  // Waited; null -2.
  int unregisterLocalUserObserver(ILocalUserObserver* observer) override;

  // ---- publishing and subscription (ILocalUser) ----
  // Posted; null track or user id -2 on the caller's thread. The bodies
  // below run on the main queue.
  int publishAudio(zorva_refptr<ILocalAudioTrack> track, xpal_ref_t ares = 0) override;
  int unpublishAudio(zorva_refptr<ILocalAudioTrack> track, xpal_ref_t ares = 0) override;
  int subscribeAudio(const char* userId, xpal_ref_t ares = 0) override;
  int subscribeAllAudio(xpal_ref_t ares = 0) override;
  int unsubscribeAudio(const char* userId, xpal_ref_t ares = 0) override;
  int unsubscribeAllAudio(xpal_ref_t ares = 0) override;
  // -1 for a null track or one the engine did not make and for an
  // encoded-frame track beside any published track; else the stream
  // manager's result, once the uplink's sender exists.
  int publishAudioBody(const zorva_refptr<ILocalAudioTrack>& track);
  // -2 for a null track or one not published; the uplink goes when the
  // connection is disconnected and nothing is left published.
  int unpublishAudioBody(const zorva_refptr<ILocalAudioTrack>& track);
  // Posted; the list is copied on the caller's thread.
  int setHighPriorityUserList(const uint32_t* uids, int count, int fallbackOption,
                              xpal_ref_t ares = 0) override;
  int getHighPriorityUserList(std::vector<uint32_t>& uids, int& fallbackOption) override;
  int setRemoteSubscribeFallbackOption(int option, xpal_ref_t ares = 0) override;
  int setSubscribeAudioBlocklist(const char* const* userIds, int count, xpal_ref_t ares = 0) override;
  int setSubscribeAudioAllowlist(const char* const* userIds, int count, xpal_ref_t ares = 0) override;
  // "[" then every id followed by ",", then "]": [a,b,] or [].
  static std::string userListText(const std::vector<std::string>& users);

  // ---- statistics, custom audio settings and direct sends (ILocalUser) ----
  bool getLocalAudioStatistics(LocalAudioDetailedStats& stats) override;
  IMediaControlPacketSender* getMediaControlPacketSender() override;
  int registerMediaControlPacketReceiver(IMediaControlPacketReceiver* receiver, xpal_ref_t ares = 0) override;
  int unregisterMediaControlPacketReceiver(IMediaControlPacketReceiver* receiver) override;
  int sendAudioFrameToConnection(const AudioFrameToConnection& frame) override;
  int sendControlBroadcastPacket(const char* data, size_t length) override;
  int sendDataStreamMessage(uint16_t streamId, const char* data, size_t length) override;
  int setDtx(bool enabled) override;
  int setCustomAudioBitrate(int bitrate) override;
  int setCustomAudioPayloadType(int payloadType) override;
  int setAudioFrameSizeMs(int sizeMs) override;
  int registerTransportPacketObserver(ITransportPacketObserver* observer) override;

  // ---- polling ----
  static constexpr uint32_t kPollingPeriodMs = 200;
  // One polling tick (the polling timer's work): the stream manager polls
  // its tracks, with statistics when the interval has passed since the
  // last statistics tick and the connection is connected, and learns the
  // active-speaker switch rate.
  void onPollingTimer();
  // The process-wide statistics interval (ms) every local user polls by;
  // 2000 until a call's interval change is read.
  static int32_t statsUpdateInterval();
  static void setStatsUpdateIntervalForTest(int32_t ms);
  // The call's interval change: "rtc.stat_interval_ms" of the connection's
  // parameters (0 when absent) becomes the statistics interval.
  void onStatIntervalChanged();
  bool hasPollingTimer() const { return pollingTimer_ != nullptr; }
  uint64_t lastPollTickForTest() const { return lastPollTick_; }

  // ---- state for the connection and tests ----
  int role() const { return role_.load(); }
  bool interactiveAudience() const { return interactiveAudience_.load(); }
  bool hasPublishStatTimer() const { return publishStatTimer_ != nullptr; }
  const CapabilitySet& capabilities() const { return capabilities_; }
  const CapabilityMap& capabilityOverride() const { return capabilityOverride_; }
  std::shared_ptr<PublishStateManager> publishStateManager() const { return publishState_; }
  AudioStreamCallback& audioStreamCallback() { return *bridge_; }
  int observerCount() const { return observers_->count(); }

  // ---- joining and leaving ----
  // Before each join: the previous call's peers and held messages go.
  void prepareJoin();
  // Leave clean-up: the call's peers and held messages go, data channels are
  // unpublished, remote audio released, and the uplink released unless a
  // local track is still published.
  void onLeaveChannel();
  // The call joined its channel: the publish state follows the role and the
  // configured mutes, the codec versions are reported.
  void onJoinedChannel();
  // When a connect starts: the uplink's sender is made when there is none
  // and the playout delays are applied again (this engine decodes no video,
  // so there is no decoder to configure). 0.
  // The capability set is rebuilt (and narrowed by the override) and its
  // effective capabilities applied.
  int applyVideoDecoderConfiguration();

  // ---- playout delays ----
  // Reads the playout-delay keys of the configuration (priority 90) and
  // gives the audio stream manager the delays the role, the audience
  // latency level and the interactive-audience flag select.
  void applyPlayoutDelayConfig();
  // (minimum, maximum) as selected now; an item without a value gives 0.
  std::pair<int, int> selectedPlayoutDelay() const;
  ConfigItem& playoutDelayItem(PlayoutDelayItem item) { return playoutDelays_[item]; }
  AudioStreamManager& audioStreamManager() { return *audioStreams_; }
  // What the call's network tactics tell of the peers' losses reaches the
  // uplink's FEC through this (the connection registers it with the call).
  PeerLossSink* peerLossSink() { return &peerLoss_; }
  // What the multipath edge relays about the uplink (the peers' downlink
  // feedback, the edge's allocation for each peer) reaches the sender's
  // congestion control through this; the connection registers it with
  // each call.
  MediaControlSink* mediaControlSink() { return &mediaControl_; }
  // The connection's audio diagnostics; null before initialization.
  LocalUserAudioDiagnostics* audioDiagnostics() { return audioDiagnostics_.get(); }

  // ---- congestion-control sender ----
  // Makes the uplink's sender through the media engine manager when there
  // is none (an engine without one makes none); the peer book learns the
  // congestion-control type and the remote subscribe fallback option first.
  void applyNetworkTransmissionCapability(bool encodedFrameTrack = false);
  // With `checkState`, only while the connection is disconnected; without
  // `force`, only when no local track is published: the sender goes (its
  // video and then audio network state set down) with the uplink.
  void releaseUplinkWhenIdle(bool checkState, bool force);
  ICongestionControlSender* ccSender() const { return ccSender_.get(); }
  // What the connection receives for the sender, and the frames it sends.
  UplinkPacketFeed& uplinkPackets() { return *uplinkPackets_; }

  // ---- audio options, volumes and processing (ILocalUser) ----
  int adjustPlaybackSignalVolume(int volume, xpal_ref_t ares = 0) override;
  int getPlaybackSignalVolume(int* volume) override;
  int adjustRecordingSignalVolume(int volume) override;
  int getRecordingSignalVolume(int* volume) override;
  int enableDownlinkNoiseGate(int level) override;
  int setAudioScenario(int scenario, xpal_ref_t ares = 0) override;
  int SetAudioNsMode(bool enabled, int mode, int aggressiveness, int delayMode, xpal_ref_t ares = 0) override;
  int adjustUserPlaybackSignalVolume(const char* userId, int volume, xpal_ref_t ares = 0) override;
  int getUserPlaybackSignalVolume(const char* userId, int* volume) override;
  int setAudioEncoderConfiguration(const AudioEncoderConfiguration& config, xpal_ref_t ares = 0) override;
  int setAudioVolumeIndicationParameters(int intervalInMS, int smooth, bool reportVad, xpal_ref_t ares = 0) override;
  int setPlayoutEnabled(bool enabled) override;
  int setPlayoutUserAnonymous(unsigned int uid, bool anonymous) override;
  int muteRemoteFromTimestamp(unsigned int uid, unsigned int timestamp) override;
  int unmuteRemoteFromTimestamp(unsigned int uid, unsigned int timestamp) override;
  int adjustAudioAcceleration(unsigned int uid, int percent) override;
  int adjustAudioDeceleration(unsigned int uid, int percent) override;
  int enableAudioNtpBroadcast(bool enabled) override;
  int enableAudioNtpAudience(bool enabled) override;
  int enableAudioNtpStablePlayout(bool enabled) override;
  int setRemoteAudioStreamsParameter(int value) override;
  // The volume indication tick: polls the stream manager unless the
  // connection is disconnected or failed.
  void onVolumeIndicationTimer();
  int volumeIndicationIntervalForTest() const { return volumeIndicationInterval_; }
  const void* volumeIndicationTimerForTest() const { return volumeIndicationTimer_.get(); }
  int enableAudioSpectrumMonitor(int intervalInMS, xpal_ref_t ares = 0) override;
  int disableAudioSpectrumMonitor(xpal_ref_t ares = 0) override;
  int registerAudioSpectrumObserver(IAudioSpectrumObserver* observer, void (*release)(IAudioSpectrumObserver*),
                                    xpal_ref_t ares = 0) override;
  int unregisterAudioSpectrumObserver(IAudioSpectrumObserver* observer) override;
  // ---- spatial audio and remote track filters (ILocalUser) ----
  int enableSoundPositionIndication(bool enabled, xpal_ref_t ares = 0) override;
  int enableSpatialAudio(bool enabled, xpal_ref_t ares = 0) override;
  int setRemoteVoicePosition(const char* userId, double pan, double gain, xpal_ref_t ares = 0) override;
  int setRemoteUserSpatialAudioParams(const char* userId, const SpatialAudioParams& params,
                                      xpal_ref_t ares = 0) override;
  int setAudioFilterable(bool filterable, xpal_ref_t ares = 0) override;
  int enableRemoteAudioTrackFilter(const char* userId, const char* filterId, bool enable,
                                   xpal_ref_t ares = 0) override;
  int setRemoteAudioTrackFilterProperty(const char* userId, const char* filterId, const char* key,
                                        const char* jsonValue, xpal_ref_t ares = 0) override;
  int getRemoteAudioTrackFilterProperty(const char* userId, const char* filterId, const char* key, char* jsonValue,
                                        size_t bufferSize) override;
  int setPlaybackAudioFrameParameters(size_t numberOfChannels, uint32_t sampleRateHz, int mode, int samplesPerCall,
                                      xpal_ref_t ares = 0) override;
  int setRecordingAudioFrameParameters(size_t numberOfChannels, uint32_t sampleRateHz, int mode, int samplesPerCall,
                                       xpal_ref_t ares = 0) override;
  int setMixedAudioFrameParameters(size_t numberOfChannels, uint32_t sampleRateHz, int samplesPerCall,
                                   xpal_ref_t ares = 0) override;
  int setEarMonitoringAudioFrameParameters(bool enabled, size_t numberOfChannels, uint32_t sampleRateHz, int mode,
                                           int samplesPerCall, xpal_ref_t ares = 0) override;
  int setPlaybackAudioFrameBeforeMixingParameters(size_t numberOfChannels, uint32_t sampleRateHz,
                                                  xpal_ref_t ares = 0) override;
  int registerAudioFrameObserver(media::IAudioFrameObserverBase* observer, xpal_ref_t ares = 0) override;
  int unregisterAudioFrameObserver(media::IAudioFrameObserverBase* observer) override;
  int EnableLocalMixedAudioTrack(zorva_refptr<ILocalAudioTrack> track, bool enable, bool mixLocal, bool mixRemote,
                                 xpal_ref_t ares = 0) override;
  int registerLocalVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer, xpal_ref_t ares = 0) override;
  int unregisterLocalVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer) override;
  int forceNextIntraFrame(xpal_ref_t ares = 0) override;
  int registerVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer, xpal_ref_t ares = 0) override;
  int unregisterVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer) override;
  int registerVideoFrameObserver(IVideoFrameObserver2* observer, xpal_ref_t ares = 0) override;
  int unregisterVideoFrameObserver(IVideoFrameObserver2* observer) override;
  int setVideoFrameObserver(IVideoFrameObserver* observer) override;
  int setExtendPlatformRenderer(IVideoFrameObserver* renderer) override;
  // The engine's option layers through the stream manager; the caller waits.
  // -8 before initialisation; 0, or -1 when the options manager refuses or
  // has nothing to copy.
  int setAudioOptions(const audio::AudioOptions& options) override;
  int getAudioOptions(audio::AudioOptions* out) override;
  // Options for processing module `index` (0: the option layers); the
  // stream manager's result.
  int enableAiAudioExtensions(const audio::AudioOptions& options, int index) override;
  // Mixes this connection's playout into the engine's main playback; waits
  // for the stream manager's result.
  int setExternalAudioSinkMix(bool enabled);

  // ---- audio ----
  // Also the audio stream manager's.
  void setChannelProfile(int profile);
  // Also the peer book's.
  void setCcType(int ccType);

  // ---- audio metadata ----
  // Longest item whatever the configuration says.
  static constexpr size_t kAudioMetadataHardLimit = 255;
  // Any thread. Queues `length` bytes for the next outgoing audio frame: -2
  // for null data, length 0 or over the maximum length, else the posting
  // result (0, or -1 when `ares` cannot be bound or the task not posted).
  // `ares` (when > 0) gets the queueing result: 0, -2, or -12 when the
  // queue is full.
  int sendAudioMetadata(const char* data, size_t length, xpal_ref_t ares = 0) override;
  // The connection's audio send path: moves the oldest queued item, if any,
  // into the frame.
  void attachAudioMetadata(SAudioFrame& frame);
  size_t audioMetadataCapacity() const { return metadataCapacity_; }
  size_t audioMetadataMaxLength() const { return metadataMaxLength_; }

  // ---- subscription bodies ----
  // -2 for an empty user id, -7 without a call, -1 when the call refuses;
  // else 0.
  int subscribeAudioInternal(const std::string& userId, bool subscribe);
  // -7 without a call; else 0.
  int subscribeAllAudioInternal(bool subscribe);
  // Video is not received by this engine: 0, nothing done.
  int subscribeVideoInternal(const std::string&) { return 0; }
  int unsubscribeVideoInternal(const std::string&) { return 0; }

  // ---- delivery to the observers ----
  // A stream message the connection received (main queue). Empty ones are
  // dropped; streams without kSyncStreamFlag reach the observers at once.
  // Messages of a synced stream wait in the stream's queue, oldest sent
  // time first, until the sender's audio delay (plus
  // "rtc.datastream_sync_delay") has passed since their place on the
  // stream's time line; the 20 ms sync timer delivers them.
  void onStreamMessage(const std::string& userId, uint16_t streamId, const char* data, size_t length,
                       uint64_t sentTimeMs);
  // One tick of the stream sync timer.
  void onStreamSyncTimer();
  static constexpr uint32_t kStreamSyncPeriodMs = 20;
  static constexpr uint64_t kStreamSyncRefreshMs = 2000;
  bool hasStreamSyncTimer() const { return streamSyncTimer_ != nullptr; }
  const StreamSyncQueues& streamSyncQueues() const { return syncQueues_; }
  size_t heldMessageCountForTest() const { return syncQueues_.heldCount(); }
  void onAudioVolumeIndication(const std::vector<AudioVolumeInformationWithUserId>& speakers,
                               uint32_t count, int totalVolume);

  // ---- data channels (ILocalUser) ----
  int publishDataChannel(zorva_refptr<ILocalDataChannel> channel, xpal_ref_t ares = 0) override;
  int unpublishDataChannel(zorva_refptr<ILocalDataChannel> channel, xpal_ref_t ares = 0) override;
  int subscribeDataChannel(const char* userId, int channelId, xpal_ref_t ares = 0) override;
  int unsubscribeDataChannel(const char* userId, int channelId, xpal_ref_t ares = 0) override;
  int registerDataChannelObserver(IDataChannelObserver* observer, xpal_ref_t ares = 0) override;
  int unregisterDataChannelObserver(IDataChannelObserver* observer) override;
  int takeDataChannelSnapshot(xpal_ref_t ares = 0) override;
  // The bodies, on the main queue (stream channels, already there, call
  // them directly). Each forwards to the user's data channel manager (see
  // there for the results): -8 before initialisation, -2 for a null channel
  // or one the engine did not make, or a null user id or channel id outside
  // 0..7. A publish or unpublish that succeeds is announced on the call's
  // signals.
  int publishDataChannelBody(ILocalDataChannel* channel);
  int unpublishDataChannelBody(ILocalDataChannel* channel);
  int subscribeDataChannelBody(const std::string& userId, int32_t channelId);
  int unsubscribeDataChannelBody(const std::string& userId, int32_t channelId);
  // Null is ignored; `release` runs when the observer is unregistered or the
  // user goes.
  int registerDataChannelObserverBody(IDataChannelObserver* observer, std::function<void()> release = {});
  // Null removes every observer.
  int unregisterDataChannelObserverBody(IDataChannelObserver* observer);
  int takeDataChannelSnapshotBody();
  // The call's data stream manager (borrowed), null when the call goes.
  void setStreamManager(data_channel::DataStreamManager* streamManager);
  // The call's data stream manager the data channels use; null between calls.
  data_channel::DataStreamManager* streamManager() const;
  data_channel::DataChannelManager& dataChannelManager() { return *dataChannels_; }
  // One step of lining up the messages of (userId, channelId) with the
  // user's audio or video stream `avStreamId`: the channel's sync state is
  // added to `measurements`, and when a step is due the channel's minimum
  // playout delay is set and `*avTarget` receives the media stream's
  // target delay. False when the pair is not a subscribed channel
  // synchronised with media, or no step is due.
  bool syncDataChannelWithMedia(const std::string& userId, int32_t channelId, int32_t avStreamId, bool isAudio,
                                AvSyncMeasurements measurements, int32_t* avTarget);
  size_t mediaSyncCountForTest() const { return mediaSyncs_.size(); }
  // The subscribed pairs the sync pass visits, in its order.
  std::vector<std::pair<std::string, int32_t>> syncSetForTest() const;
  const AvMessageSync* mediaSyncForTest(const std::string& userId, int32_t channelId) const;

  // ---- audio/video and message sync ----
  static constexpr uint32_t kAvSyncPeriodMs = 1000;
  // The name under which a remote user's audio stream is made.
  static std::string syncGroupName(const std::string& userId);
  // The pass of the 1000 ms timer: for each subscribed pair, in order, the
  // channel's messages are lined up with the user's audio stream in the
  // uplink's media engine call. Without that call, or without the user's
  // stream, the channel's message delay is 0.
  void syncAudioVideoMessages();
  // Stops the pass's timer, for tests that steer the delays themselves.
  void stopAvSyncTimerForTest() { avSyncTimer_.reset(); }

  // ---- publish statistics ----
  // The 3000 ms broadcaster tick: the local publish record goes to the call,
  // which broadcasts it.
  void publishStatisticsTick();
  // The record the tick sends now: kinds 0 (ms since the audio was
  // published, 0 before), 1 (0: no video) and 2.
  PublishStatRecord currentPublishStat() const;
  // The last record each remote user broadcast.
  const std::map<uint32_t, PeerPublishStatRecord>& peerPublishStats() const { return peerPublishStats_; }

  // ---- capabilities and small operations (ILocalUser) ----
  bool getReservedFlag() override { return reservedFlag_; }
  int registerCapabilitiesObserver(ICapabilitesObserver* observer) override;
  int unRegisterCapabilitiesObserver(ICapabilitesObserver* observer) override;
  void setCapabilityOverride(const Capabilities* capabilities, int count) override;
  void customUpdateBillInfo(int height, int width, bool isSendingVideo) override;
  void setLocalAudioMuted(bool muted) override;
  void noOperation() override {}
  // The override's body (main queue): stores it, applies it and, when the
  // capabilities in force changed, tells the observers and the edge.
  void setCapabilityOverrideBody(const CapabilityMap& override);
  // Tells every capability observer `capabilities` in their public form.
  void notifyCapabilityObservers(const CapabilityMap& capabilities);
  int capabilityObserverCount() const { return capabilityObservers_->count(); }
  struct BillInfo {
    int width = 0;
    int height = 0;
    bool sendingVideo = false;
    std::map<std::string, std::string> extension;  // always empty
  };
  const BillInfo& billInfo() const { return billInfo_; }

  // The listener of the connection's listener table that lives in the user.
  void* mediaListener() { return mediaListener_.asListenerSlot(); }
  int leaveCountForTest() const { return leaves_; }

 private:
  // The uid a remote-filter call names: 0 for an empty id (every remote
  // track), -1 for a user the connection does not know.
  int64_t filterTargetUid(const std::string& userId);
  class MediaListener : public LocalUserReceiveListener {
   public:
    explicit MediaListener(PeerManager& peers) : peers_(peers) {}
    PeerManager& receivePeers() override { return peers_; }
    const LocalUserAudioSinks* audioStreamSinks() override { return audioSinks_; }
    // Borrowed; set once the audio streams exist.
    void setAudioStreamSinks(const LocalUserAudioSinks* sinks) { audioSinks_ = sinks; }

   private:
    PeerManager& peers_;
    const LocalUserAudioSinks* audioSinks_ = nullptr;
  };
  // The delay of a synced stream's queue: the sender's audio delay here
  // plus "rtc.datastream_sync_delay", when the sender is known.
  void refreshSyncDelay(const std::string& userId, StreamSyncQueues::Queue& queue, int64_t nowMs);
  // One pair of the sync pass.
  void syncPair(const std::string& userId, int32_t channelId, std::unique_ptr<AvMessageSync>& sync);

  ICallContextOperations* call() const;
  int initializeBody();
  int setUserRoleBody(int role);
  int setAudienceLatencyLevelBody(int level, int role);
  void updatePublishStatTimer();
  // The publish state manager's audio transitions.
  void onAudioPublishStateChanged(int32_t oldState, int32_t newState, int32_t elapsedMs);
  // Applies a change of the effective capabilities: RS-FEC status, log.
  void applyLocalCapabilityChange(const CapabilityMap& effective);
  void onCapabilitiesRequested(CapabilityMap& out);
  void onCapabilitiesChanged(const CapabilityMap& reported);
  std::string userAccount(uint32_t uid) const;
  std::string channelId() const;
  uint32_t localUid() const;
  // Connects to the call's signals (MTU, users going offline) when there is
  // a call context.
  void connectCallSignals();
  // The sender's packet feed, and the connection's handler into it.
  void installUplinkPacketFeed();
  // Starts the polling timer (only with a main queue) and follows the
  // call's statistics interval.
  void startPolling(bool mainQueue);
  // After the channel is joined: one full poll, and statistics counted from
  // now.
  void pollOnJoin();
  CcSenderConfig buildCcSenderConfig(bool encodedFrameTrack) const;
  // The call's parameter store, then the global setting over it; a stored
  // value of another kind is ignored.
  template <typename T>
  T layered(const char* key, T def) const;
  template <typename F>
  void forEachObserver(F&& f);

  LocalUserCreationConfig config_;
  PeerManager peers_;
  // The connection as the audio stream manager sees it; null without one.
  std::unique_ptr<IAudioStreamConnection> audioConnection_;
  // The stream manager's reports reach the connection's call through it;
  // made with the manager and kept past it.
  std::unique_ptr<IAudioStreamCallContext> audioCallContext_;
  std::unique_ptr<PeerBookAudioStreamPeers> audioPeers_;
  // Made with the audio stream callback it reports through.
  std::unique_ptr<AudioStreamManager> audioStreams_;
  // The call's downlink audio into audioStreams_.
  std::unique_ptr<LocalUserAudioStreamSinks> audioSinks_;
  class PeerLossForwarder final : public PeerLossSink {
   public:
    explicit PeerLossForwarder(LocalUserImpl& user) : user_(user) {}
    void updatePeerLoss(uint32_t maxDownlinkLoss, int32_t maxJitter, int32_t maxRtt, int32_t maxFrameLoss,
                        int32_t maxContinuousLoss) override;

   private:
    LocalUserImpl& user_;
  };
  PeerLossForwarder peerLoss_{*this};
  // Without a sender (nothing published yet, or the uplink released) the
  // feedback has no controller to reach and is dropped.
  class MediaControlForwarder final : public MediaControlSink {
   public:
    explicit MediaControlForwarder(LocalUserImpl& user) : user_(user) {}
    // No component of the connection takes media-control records.
    int onMediaControl(const MediaControlRecord&) override { return -4; }
    void onPeerFeedback(uint32_t uid, const VosPeerFeedback& record) override;
    void onPeerRecord8(uint32_t uid, const VosPeerRecord8& record) override;

   private:
    LocalUserImpl& user_;
  };
  MediaControlForwarder mediaControl_{*this};
  ConfigItem playoutDelays_[kPlayoutDelayItemCount];
  std::atomic<bool> initialized_{false};
  std::atomic<int> role_;
  std::atomic<int> audienceLatencyLevel_{2};
  std::atomic<bool> interactiveAudience_{false};
  std::atomic<bool> audioAllocationFlag_{false};
  // Shared with the audio stream callback.
  std::shared_ptr<LocalUserObserverSet> observers_ = std::make_shared<LocalUserObserverSet>();
  std::unique_ptr<AudioStreamCallback> bridge_;
  std::shared_ptr<PublishStateManager> publishState_;
  CapabilitySet capabilities_;
  CapabilityMap capabilityOverride_;
  // Exists exactly while the role is broadcaster.
  std::unique_ptr<base::XpalTimer> publishStatTimer_;
  // From initialization to destruction.
  std::unique_ptr<base::XpalTimer> pollingTimer_;
  // Main queue: 0 and no timer while volume indications are off.
  int volumeIndicationInterval_ = 0;
  std::unique_ptr<base::XpalTimer> volumeIndicationTimer_;
  // tickNowMs of the last tick that made statistics due (or of the join).
  uint64_t lastPollTick_ = 0;
  // The last value told for each remote user; forgotten when it goes offline.
  std::map<uint32_t, int32_t> userStateValues_;
  bool localAudioMuted_ = false;
  std::shared_ptr<ICongestionControlSender> ccSender_;
  // The sender's media engine call as a statistics source while the sender
  // is held; and the user's own audio state (one that is not the engine's,
  // which the engine registers), registered for the user's life.
  std::unique_ptr<LocalUserMediaCallStats> callStats_;
  std::shared_ptr<audio::AudioState> statsState_;
  // The metering collector the stream manager's spatial audio module is
  // registered with (the globals' at initialize); null when none was.
  MeteringModules* meteringModules_ = nullptr;
  // Shared with the connection's receive-packet handler, which holds it
  // weakly.
  std::shared_ptr<UplinkPacketFeed> uplinkPackets_;
  // The application's packet observer. The packet paths share it: the
  // connection's handlers may run on the network thread while this object
  // goes away.
  struct TransportPacketTap {
    std::atomic<ITransportPacketObserver*> observer{nullptr};
    RtcConnectionImpl* connection = nullptr;
    bool offer(const uint8_t* data, size_t length) const;
  };
  std::shared_ptr<TransportPacketTap> packetTap_ = std::make_shared<TransportPacketTap>();
  MediaListener mediaListener_{peers_};
  StreamSyncQueues syncQueues_;
  // Made with the first synced message, kept for the user's life.
  std::unique_ptr<base::XpalTimer> streamSyncTimer_;
  // From initialization to destruction.
  std::unique_ptr<base::XpalTimer> avSyncTimer_;
  std::unique_ptr<data_channel::DataChannelManager> dataChannels_;
  // The sync set: every subscribed (user id, channel id), with the
  // synchronizer of its current media stream once one was made.
  std::map<std::pair<std::string, int32_t>, std::unique_ptr<AvMessageSync>> mediaSyncs_;
  std::map<uint32_t, PeerPublishStatRecord> peerPublishStats_;
  // Guarded by its own lock: the direct calls come from any thread.
  std::shared_ptr<SafeObserverSet<ICapabilitesObserver>> capabilityObservers_ =
      std::make_shared<SafeObserverSet<ICapabilitesObserver>>();
  BillInfo billInfo_;
  // Nothing sets it; cleared when a connect starts.
  bool reservedFlag_ = false;
  int leaves_ = 0;
  // Items wait here for an outgoing audio frame, across republishing too.
  std::deque<std::string> metadataQueue_;
  size_t metadataCapacity_ = 1;
  size_t metadataMaxLength_ = 64;
  // Made at initialization over this user; goes before the stream manager
  // and the peer book it reads.
  std::unique_ptr<LocalUserAudioDiagnostics> audioDiagnostics_;
  // Tasks of the user are queued under it; they run free-only once it goes.
  base::XpalRefPtr<base::XpalRefObject> ref_{new base::XpalRefObject()};
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_LOCAL_USER_IMPL_H
