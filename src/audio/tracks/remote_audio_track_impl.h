// The audio track of one remote user. The stream manager attaches it with an
// AttachInfo, hands it the user's received audio packets and polls its
// statistics. Attached normally, the track owns the user's receive stream
// (created and destroyed through the playback node), runs the remote
// playback filters on its decoded frames through a frame processor, fans
// the frames out to frame observers and keeps the remote audio state with
// a history the stream manager drains. Attached in a pass-through mode, the
// packets go to the application's media packet receivers or, through a
// small reorder buffer, to its encoded frame receivers.
//
// Threading: public operations on any thread, their bodies on the main
// queue under the track's reference object (once it is gone, queued bodies
// run free-only and touch nothing). deliverPacket runs on the network
// thread. The receive stream calls the first-frame and metadata entries on
// its own threads. The state is atomic; its changes and their history are
// serialised by transition_mutex_ and history_mutex_.
//
// Ownership: the track lives in the service's counted wrapper; its last
// release deletes it on the main queue. The network source is shared with
// the stream manager, so a node the manager replaces or drops stays alive
// while a delivery still uses it.
#ifndef ZP_AUDIO_TRACKS_REMOTE_AUDIO_TRACK_IMPL_H
#define ZP_AUDIO_TRACKS_REMOTE_AUDIO_TRACK_IMPL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/tracks/playout_delay_ramp.h"
#include "audio/tracks/remote_audio_frame_source.h"
#include "audio/tracks/remote_audio_pass_through.h"
#include "audio/tracks/remote_audio_track_statistics.h"
#include "base/safe_observer_set.h"
#include "base/xpal_wrappers.h"
#include "commons/stats/stats_sources.h"
#include "zorva/audio_track.h"

namespace webrtc {
class ExtraAudioProcessing;
class Transport;
}  // namespace webrtc

namespace zorva::audio {

class AudioFrameObserverNode;
class SimpleAudioFrameProcessor;
struct DecodedAudioFrame;

// Fans decoded frames out to frame observers. Its set is shared so that a
// delivery in progress keeps it alive.
class AudioFrameObserverDispatcher {
 public:
  using ObserverSet = rtc::SafeObserverSet<AudioFrameObserverNode>;
  AudioFrameObserverDispatcher() : observers_(std::make_shared<ObserverSet>()) {}
  ~AudioFrameObserverDispatcher() { observers_->remove(nullptr); }
  // Decoding thread; under the set's read lock.
  void onFrame(const DecodedAudioFrame& frame);
  ObserverSet& observers() { return *observers_; }

 private:
  std::shared_ptr<ObserverSet> observers_;
};

// The receive stream of the voice engine as the track drives it. Made and
// destroyed by IRemoteTrackPlayback; every operation on the main queue
// unless noted.
class IRemoteReceiveStream {
 public:
  virtual ~IRemoteReceiveStream() = default;
  // Called once, on the decoding thread.
  virtual void setFirstFrameDecodedCallback(std::function<void()> callback) = 0;
  // Called per metadata item, on the stream's thread.
  virtual void setMetadataCallback(std::function<void(int, std::string)> callback) = 0;
  // Null clears. Both are borrowed until cleared.
  virtual void setDecodedFrameSink(AudioFrameObserverDispatcher* sink) = 0;
  virtual void setFrameProcessor(webrtc::ExtraAudioProcessing* processor) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // False when the stream has no statistics to give.
  virtual bool getStats(RemoteReceiveStats& out) = 0;
  virtual void configureSyncRender(int a, int b, bool c, int d, bool e) = 0;
  virtual int flagQuery() = 0;
  virtual void setLevelSmoothing(int factor) = 0;
  virtual int speechOutputLevel() = 0;
  virtual void setSyncDelay(int delay_ms) = 0;
  virtual void setOption(int option) = 0;
  virtual void enableStablePlayout(bool enable) = 0;
  virtual void setMinimumPlayoutDelay(int delay_ms) = 0;
  // -1 above 10000 ms.
  virtual int setMaximumPlayoutDelay(int delay_ms) = 0;
  virtual int muteFromTimestamp(uint32_t timestamp) = 0;
  virtual int unmuteFromTimestamp(uint32_t timestamp) = 0;
  // Percent; the stream limits them to 0..100.
  virtual void setAcceleration(int percent) = 0;
  virtual void setDeceleration(int percent) = 0;
};

struct RemoteReceiveStreamParams {
  uint32_t local_ssrc = 0;
  uint32_t remote_ssrc = 0;
  std::string sync_group;
  webrtc::Transport* transport = nullptr;
  std::string dump_directory;
  bool audio_cc = false;
  uint32_t neteq_version = 0;
  bool neteq_prebuffer = false;
  int neteq_prebuffer_max_delay = 0;
  void* stream_config_extra = nullptr;
  uint32_t uid = 0;
  bool neteq_predump = false;
};

// The network playback node as the track uses it: it makes the user's
// receive stream in the engine's call and holds the playout source of the
// audio state while streams play.
class IRemoteTrackPlayback {
 public:
  virtual ~IRemoteTrackPlayback() = default;
  // Null when the call cannot make the stream.
  virtual IRemoteReceiveStream* createReceiveStream(const RemoteReceiveStreamParams& params) = 0;
  virtual void destroyReceiveStream(IRemoteReceiveStream* stream) = 0;
  virtual void retainPlayoutSource() = 0;
  virtual void releasePlayoutSource() = 0;
};

// Where the normal mode hands received packets: the audio network source.
// Network thread.
class IRemotePacketDestination {
 public:
  virtual ~IRemotePacketDestination() = default;
  virtual int deliverPacket(const rtc::audio_packet_t& packet, uint32_t ssrc) = 0;
};

class RemoteAudioTrackImpl;


// A remote audio track source of the statistics collector from its attach to
// its detach (or teardown), read on the main queue: the collector copies the
// statistics record the track keeps.
class RemoteAudioTrackImpl : public rtc::IRemoteAudioTrack,
                             public PlayoutDelaySink,
                             public IRemoteAudioFrameSource,
                             public stats::IRemoteAudioTrackStatsSource {
 public:
  using AudioFilterPosition = rtc::IAudioTrack::AudioFilterPosition;
  static constexpr AudioFilterPosition kRemotePlaybackPosition = 2;

  struct AttachInfo {
    uint32_t local_ssrc = 0;
    uint32_t remote_ssrc = 0;
    uint32_t uid = 0;
    uint8_t codec = 0;
    std::string sync_group;
    webrtc::Transport* transport = nullptr;
    std::shared_ptr<IRemotePacketDestination> network_source;
    bool enable_media_packet_receiver = false;
    bool enable_encoded_frame_receiver = false;
    std::string dump_directory;
    bool audio_cc = false;
    uint32_t neteq_version = 0;
    bool neteq_prebuffer = false;
    int neteq_prebuffer_max_delay = 0;
    void* stream_config_extra = nullptr;
    bool neteq_predump = false;
  };

  struct StateChange {
    int64_t tick_ms = 0;
    int32_t state = 0;
    int32_t reason = 0;
  };

  // `processor` may be null ("no audio processor": attach then fails).
  // `reason_flag` picks the reason of the starting and decoding states:
  // 4 when set, else 6.
  RemoteAudioTrackImpl(std::shared_ptr<IRemoteTrackPlayback> processor, bool reason_flag);
  // Drops the reference object, then runs the teardown on the main queue
  // and waits for it.
  ~RemoteAudioTrackImpl() override;

  // ---- stream manager (main queue unless noted)
  bool attach(const AttachInfo& info);
  bool detach(rtc::REMOTE_AUDIO_STATE_REASON reason);
  // Network thread.
  void deliverPacket(const rtc::audio_packet_t& packet, int64_t ssrc);
  // Borrowed: the caller keeps `helper` alive for the track's life.
  void setRemoteAudioTrackStatisticsHelper(RemoteAudioTrackStatisticsHelper* helper);
  // Shared: the owner may drop the helper on another thread (the packet
  // path replacing a user's track) while the main queue still converts
  // this track's statistics with it.
  void setRemoteAudioTrackStatisticsHelper(std::shared_ptr<RemoteAudioTrackStatisticsHelper> helper);
  void setAudioMetadataCallback(std::function<void(int, std::string)> callback);
  void setPlayoutDelayControllerParams(int max_source_to_listener_ms, int decode_render_ms,
                                       int step_ms, int minimum_ms, bool sync_render);
  void setSyncRenderRtt(uint16_t rtt_ms);
  void setMinPlayoutDelay(int target_ms, bool start_below_target, bool ramp);
  void setMaxPlayoutDelay(int delay_ms);
  void configureSyncRenderNtp(int a, int b, bool c, int d, bool e);
  void enableNtpStablePlayout(bool enable);
  void setReceiveStreamOption(int option);
  void setVolumeIndicationInterval(int factor);
  int getSpeechOutputLevel();
  // Copies or swaps out the state history.
  std::vector<StateChange> stateHistory();
  std::vector<StateChange> drainStateHistory();
  // The record of the last successful statistics query (the collector's
  // reading). Main queue only: the poll fills it in place there.
  rtc::RemoteAudioTrackStatistics lastStatistics() const { return last_statistics_; }
  // That record's received bytes. Any thread: the packet path releases a
  // track whose SSRC changed while the main queue may be filling its record.
  int64_t lastReceivedBytes() const { return last_received_bytes_.load(std::memory_order_relaxed); }

  // ---- IRemoteAudioFrameSource (main queue)
  bool registerAudioFrameObserver(AudioFrameObserverNode* observer) override;
  bool unregisterAudioFrameObserver(AudioFrameObserverNode* observer) override;

  // ---- IAudioTrack
  int adjustPlayoutVolume(int volume, xpal_ref_t ares) override;
  int getPlayoutVolume(int* volume) override;
  bool addAudioFilter(zorva_refptr<rtc::IAudioFilter> filter, AudioFilterPosition position,
                      xpal_ref_t ares) override;
  bool removeAudioFilter(zorva_refptr<rtc::IAudioFilter> filter, AudioFilterPosition position,
                         xpal_ref_t ares) override;
  int enableAudioFilter(const char* id, bool enable, AudioFilterPosition position,
                        xpal_ref_t ares) override;
  int setFilterProperty(const char* id, const char* key, const char* json_value,
                        AudioFilterPosition position, xpal_ref_t ares) override;
  int getFilterProperty(const char* id, const char* key, char* json_value, size_t buf_size,
                        AudioFilterPosition position) override;
  zorva_refptr<rtc::IAudioFilter> getAudioFilter(const char* name,
                                                 AudioFilterPosition position) override;
  bool addAudioSink(zorva_refptr<rtc::IAudioSinkBase>, const rtc::AudioSinkWants&,
                    xpal_ref_t) override {
    return false;
  }
  bool removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>, xpal_ref_t) override { return false; }

  // ---- IRemoteAudioTrack
  bool getStatistics(rtc::RemoteAudioTrackStatistics& stats) override;

  // ---- stats::IRemoteAudioTrackStatsSource
  stats::RemoteAudioTrackReading readRemoteAudioTrackStats() override;
  rtc::REMOTE_AUDIO_STATE getState() override;
  int registerMediaPacketReceiver(rtc::IRemoteMediaPacketReceiver* receiver, xpal_ref_t ares) override;
  int unregisterMediaPacketReceiver(rtc::IRemoteMediaPacketReceiver* receiver) override;
  int registerAudioEncodedFrameReceiver(rtc::IAudioEncodedFrameReceiver* receiver,
                                        xpal_ref_t ares) override;
  int unregisterAudioEncodedFrameReceiver(rtc::IAudioEncodedFrameReceiver* receiver) override;
  int setRemoteVoicePosition(float pan, float gain, xpal_ref_t ares) override;
  int muteRemoteFromTimestamp(uint32_t timestamp) override;
  int unmuteRemoteFromTimestamp(uint32_t timestamp) override;
  int adjustAudioAcceleration(int percent, xpal_ref_t ares) override;
  int adjustAudioDeceleration(int percent, xpal_ref_t ares) override;
  int enableSpatialAudio(bool enabled, xpal_ref_t ares) override;
  int setRemoteUserSpatialAudioParams(const rtc::SpatialAudioParams& params,
                                      xpal_ref_t ares) override;
  int updateSyncPlayoutDelay(int requested_ms, int alternative_ms, bool prefer_alternative) override;
  int queryReceiveStreamFlag() override;
  // Also the ramp's sink: forwards to the receive stream, if any.
  void setMinimumPlayoutDelay(int delay_ms) override;

  // ---- bodies run on the main queue
  int getStateLLApiInternal() override;
  bool getStatisticsLLApiInternal(rtc::RemoteAudioTrackStatistics& stats) override;
  // Converts the stream's counters into the track's own record and hands it
  // back, valid until the next conversion; null without a stream to read.
  // The conversion sets every field but the peer times, so only those are
  // reset, not the whole record; a pass-through track's record is cleared,
  // as it measures two fields. A poll reads `moment` once for all its
  // tracks.
  const rtc::RemoteAudioTrackStatistics* convertStatisticsLLApiInternal(const RemoteStatisticsMoment& moment);
  int adjustPlayoutVolumeLLApiInternal(int volume) override;
  int getPlayoutVolumeLLApiInternal(int* volume) override;
  bool addAudioFilterLLApiInternal(const zorva_refptr<rtc::IAudioFilter>& filter,
                                   AudioFilterPosition position) override;
  bool removeAudioFilterLLApiInternal(const zorva_refptr<rtc::IAudioFilter>& filter,
                                      AudioFilterPosition position) override;
  zorva_refptr<rtc::IAudioFilter> getAudioFilterLLApiInternal(const char* name,
                                                              AudioFilterPosition position) override;
  int registerMediaPacketReceiverLLApiInternal(rtc::IRemoteMediaPacketReceiver* receiver) override;
  int unregisterMediaPacketReceiverLLApiInternal(rtc::IRemoteMediaPacketReceiver* receiver) override;
  int registerAudioEncodedFrameReceiverLLApiInternal(rtc::IAudioEncodedFrameReceiver* receiver) override;
  int unregisterAudioEncodedFrameReceiverLLApiInternal(rtc::IAudioEncodedFrameReceiver* receiver) override;
  int setRemoteVoicePositionLLApiInternal(float pan, float gain) override;
  int adjustAudioAccelerationLLApiInternal(int percent) override;
  int adjustAudioDecelerationLLApiInternal(int percent) override;
  int enableSpatialAudioLLApiInternal(bool enabled) override;
  int setRemoteUserSpatialAudioParamsLLApiInternal(const rtc::SpatialAudioParams& params) override;
  int enableAudioFilterLLApiInternal(const char* id, bool enable, AudioFilterPosition position) override;
  int setFilterPropertyLLApiInternal(const char* id, const char* key, const char* json_value,
                                     AudioFilterPosition position) override;
  int getFilterPropertyLLApiInternal(const char* id, const char* key, char* json_value,
                                     size_t buf_size, AudioFilterPosition position) override;

  // ---- entries the receive stream calls
  void onFirstFrameDecoded();
  void onAudioFrozenStatusChange(bool frozen);

  IRemoteReceiveStream* receiveStreamForTest() const {
    std::lock_guard<std::mutex> guard(stream_mutex_);
    return receive_stream_;
  }
  SimpleAudioFrameProcessor* frameProcessorForTest() const { return frame_processor_.get(); }
  void dropReferenceForTest();

 private:
  using MediaPacketReceivers = rtc::SafeObserverSet<rtc::IRemoteMediaPacketReceiver>;
  using EncodedFrameReceivers = rtc::SafeObserverSet<rtc::IAudioEncodedFrameReceiver>;

  int detachBody();
  void teardown();
  void changeState(int32_t state, int32_t reason);
  void onMetadata(int kind, std::string metadata);
  void deliverMediaPacket(const rtc::audio_packet_t& packet);
  void deliverEncodedFrame(const rtc::audio_packet_t& packet);
  bool passThroughStatistics(rtc::RemoteAudioTrackStatistics& stats);
  // Reads the stream and converts into `out`, leaving the peer times as they
  // are; false without a stream.
  // At `moment`, or, when null, at the helper's own.
  bool convertStatistics(rtc::RemoteAudioTrackStatistics& out, const RemoteStatisticsMoment* moment);
  int32_t startReason() const { return reason_flag_ ? 4 : 6; }

  // Calls `call` with the attached receive stream under stream_mutex_;
  // false when none is attached.
  template <typename Call>
  bool withReceiveStream(Call&& call) {
    std::lock_guard<std::mutex> guard(stream_mutex_);
    if (receive_stream_ == nullptr) return false;
    call(*receive_stream_);
    return true;
  }
  bool hasReceiveStream() const {
    std::lock_guard<std::mutex> guard(stream_mutex_);
    return receive_stream_ != nullptr;
  }

  // Posts `body` to the main queue; see the public contract.
  int postBody(const char* name, xpal_ref_t ares, std::function<int()> body);
  // Runs `body` on the main queue and waits; `*result` gets its value. 0,
  // or -1 when the task could not be bound or posted.
  int waitBody(const char* name, std::function<int()> body, int* result);

  // ---- any thread
  std::atomic<int32_t> state_{0};
  std::mutex history_mutex_;
  std::vector<StateChange> history_;  // guarded by history_mutex_
  // Whether history_ holds entries; written under history_mutex_, so the
  // poll that finds it false skips the lock (a change made meanwhile waits
  // for the next poll).
  std::atomic<bool> history_pending_{false};
  std::mutex transition_mutex_;
  std::shared_ptr<int> life_token_;
  std::unique_ptr<base::XpalRefObject, base::destroyRefObject> ref_;
  const bool reason_flag_;

  // ---- main queue
  std::shared_ptr<IRemoteTrackPlayback> processor_;
  // Set and cleared on the main queue, but the stream manager configures a
  // new track from the packet path while the main queue may already detach
  // it: every use of the stream holds stream_mutex_.
  mutable std::mutex stream_mutex_;
  IRemoteReceiveStream* receive_stream_ = nullptr;  // guarded by stream_mutex_
  rtc::RemoteAudioTrackStatistics last_statistics_;
  // last_statistics_.received_bytes, stored after each fill for the threads
  // that may not read the record itself.
  std::atomic<int64_t> last_received_bytes_{0};
  rtc::RemoteAudioTrackStatistics pass_through_statistics_;  // main queue
  uint32_t local_ssrc_ = 0;
  uint32_t remote_ssrc_ = 0;
  int playout_volume_ = 100;
  webrtc::Transport* transport_ = nullptr;
  std::shared_ptr<SimpleAudioFrameProcessor> frame_processor_;
  std::unique_ptr<AudioFrameObserverDispatcher> dispatcher_;
  RemoteAudioTrackStatisticsHelper* statistics_helper_ = nullptr;
  std::shared_ptr<RemoteAudioTrackStatisticsHelper> statistics_helper_owner_;
  std::unique_ptr<PlayoutDelayRamp> ramp_;
  int max_playout_delay_ = 10000;
  int acceleration_ = 100;
  int deceleration_ = 100;
  int sync_hold_counter_ = 0;
  int last_sync_target_ = 0;
  int smoothed_sync_delay_ = 0;
  bool frozen_ = false;
  std::function<void(int, std::string)> metadata_callback_;

  // ---- set by attach on the main queue, read by deliveries; the sets and
  // the meter are replaced only while no packets flow (attach), and read
  // through shared copies taken under mode_mutex_.
  mutable std::mutex mode_mutex_;
  std::shared_ptr<IRemotePacketDestination> network_source_;
  std::shared_ptr<MediaPacketReceivers> media_packet_receivers_;
  std::shared_ptr<EncodedFrameReceivers> encoded_frame_receivers_;
  std::shared_ptr<PassThroughBitrateMeter> meter_;
  // Whether either receiver set exists; written with them under
  // mode_mutex_, read by the statistics path without it.
  std::atomic<bool> pass_through_{false};

  // ---- encoded frame mode, guarded by encoded_mutex_ (deliveries may come
  // from more than one network thread)
  std::mutex encoded_mutex_;
  std::unique_ptr<EncodedFrameReorderBuffer> reorder_buffer_;
  SequenceUnwrapper unwrapper_;
  int last_encoded_codec_ = -1;
  rtc::audio_packet_t released_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_REMOTE_AUDIO_TRACK_IMPL_H
