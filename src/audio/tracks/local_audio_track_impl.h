// The base every local audio track shares: the enabled state, the filter
// composites by position, the statistics snapshot, the attach and detach
// hooks, and the marshalling of public calls onto the main queue. Every
// other operation answers "not supported" (-4) until a concrete track
// overrides it.
//
// Marshalling. Operations with an `ares` post their body to the main queue
// and return 0 (true) once posted, -1 (false) when `ares` (> 0) cannot be
// bound to the track or the post fails; a positive `ares` receives the
// body's result. Getters post and wait for their body. A track being
// destroyed first drops its reference, so bodies still queued run free-only
// and touch nothing.
//
// Threading: public operations on any thread; bodies, attach and detach on
// the main queue. filter_mutex_ guards the composite map, which the
// statistics and lookups walk.
#ifndef ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_IMPL_H
#define ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_IMPL_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "audio/nodes/audio_filter_composite.h"
#include "audio/tracks/filter_effect_code_table.h"
#include "audio/tracks/local_track_engine.h"
#include "audio/tracks/track_marshalling.h"
#include "base/xpal_wrappers.h"
#include "commons/stats/stats_sources.h"
#include "service/service_media.h"

namespace zorva::audio {

// Filter positions the tracks hold composites at.
enum LocalTrackFilterPosition : int {
  kPostProcessingPosition = 1,
  kPcmSourcePosition = 3,
  kSendingPosition = 4,
  kLocalPlaybackPosition = 5,
};

// Also the statistics collector's local audio track source, registered by
// the stream manager that publishes it while it is attached there, and read
// on the main queue.
class LocalAudioTrackImpl : public rtc::ILocalAudioTrackEx, public stats::ILocalAudioTrackStatsSource {
 public:
  using AudioFilterPosition = rtc::IAudioTrack::AudioFilterPosition;

  LocalAudioTrackImpl();
  // Blocks until the teardown has run on the main queue.
  ~LocalAudioTrackImpl() override;

  // IAudioTrack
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
  bool addAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, const rtc::AudioSinkWants& wants,
                    xpal_ref_t ares) override;
  bool removeAudioSink(zorva_refptr<rtc::IAudioSinkBase> sink, xpal_ref_t ares) override;

  // ILocalAudioTrack
  int setEnabled(bool enable, xpal_ref_t ares) override;
  bool isEnabled() override;
  rtc::LOCAL_AUDIO_STREAM_STATE getState() override;
  rtc::LocalAudioTrackStats GetStats() override;
  int adjustPublishVolume(int volume, xpal_ref_t ares) override;
  int getPublishVolume(int* volume) override;
  int enableLocalPlayback(bool enable, bool sync, xpal_ref_t ares) override;
  int enableEarMonitor(bool enable, int include_audio_filters, xpal_ref_t ares) override;
  int registerTrackObserver(rtc::ILocalAudioTrackObserver* observer, xpal_ref_t ares) override;
  int unregisterTrackObserver(rtc::ILocalAudioTrackObserver* observer) override;

  // ILocalAudioTrackEx
  void attach(std::shared_ptr<ITrackAudioState> state, std::shared_ptr<AudioNodeBase> node,
              uint32_t source_id) override;
  void detach(rtc::DetachReason reason) override;
  void setMaxBufferedAudioFrameNumber(int number) override;
  int setExtraAudioDelay(int delay_ms, int reserved) override;
  bool getPacketSendStats(void* out) override;
  bool isMediaPacketTrack() override;
  bool isEncodedFrameTrack() override;
  int enableMusicMode(bool enable) override;
  int setDetachOption(const rtc::DetachOption& option) override;

  // ---- stats::ILocalAudioTrackStatsSource: the track's statistics record.
  // Main queue.
  stats::LocalAudioTrackReading readLocalAudioTrackStats() override;

  // The bodies, on the main queue.
  virtual int enableEarMonitorLLApiInternal(int include_audio_filters);
  virtual rtc::LocalAudioTrackStats GetStatsLLApiInternal();
  virtual int setEnabledLLApiInternal(bool enable);
  virtual bool isEnabledLLApiInternal();
  virtual bool addAudioFilterLLApiInternal(const zorva_refptr<rtc::IAudioFilter>& filter,
                                           AudioFilterPosition position);
  virtual bool removeAudioFilterLLApiInternal(const zorva_refptr<rtc::IAudioFilter>& filter,
                                              AudioFilterPosition position);
  virtual int enableAudioFilterLLApiInternal(const char* id, bool enable,
                                             AudioFilterPosition position);
  virtual int setFilterPropertyLLApiInternal(const char* id, const char* key,
                                             const char* json_value, AudioFilterPosition position);
  virtual int getFilterPropertyLLApiInternal(const char* id, const char* key, char* json_value,
                                             size_t buf_size, AudioFilterPosition position);
  virtual zorva_refptr<rtc::IAudioFilter> getAudioFilterLLApiInternal(
      const char* name, AudioFilterPosition position);
  virtual int adjustPlayoutVolumeLLApiInternal(int volume);
  virtual int getPlayoutVolumeLLApiInternal(int* volume);
  virtual int adjustPublishVolumeLLApiInternal(int volume);
  virtual int getPublishVolumeLLApiInternal(int* volume);
  virtual int enableLocalPlaybackLLApiInternal(bool enable, bool sync);
  virtual bool addAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink,
                                         const rtc::AudioSinkWants& wants);
  virtual bool removeAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>& sink);
  virtual rtc::LOCAL_AUDIO_STREAM_STATE getStateLLApiInternal();
  virtual int registerTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver* observer);
  virtual int unregisterTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver* observer);

  uint32_t sourceIdForTest() const { return source_id_; }
  bool publishedForTest() const { return published_; }
  // The composite at `position`, or empty.
  zorva_refptr<AudioFilterCompositeBase> compositeForTest(int position);

 protected:
  // Posts `body` under `ref` to the main queue (see the marshalling note);
  // `body` runs only while `ref` lives. 0 when posted, else -1.
  static int postAsync(const base::XpalRefObject* ref, const char* name, xpal_ref_t ares,
                       std::function<int()> body);
  // Runs `body` on the main queue under `ref` and waits for it. 0 when it
  // ran; kNotBound when the wait's result could not be bound to `ref`; the
  // post's (other) negative error otherwise.
  static constexpr int kNotBound = kTrackCallNotBound;
  static int callSync(const base::XpalRefObject* ref, const char* name,
                      std::function<int()> body, int* result);

  // Inserts a composite made with `name` and one extension type.
  void addComposite(int position, const char* name, int extension_type);
  zorva_refptr<AudioFilterCompositeBase> composite(int position);
  // Runs `fn` synchronously on the main queue (inline when already there).
  static void runOnMainSync(const char* name, const std::function<void()>& fn);

  bool enabled_ = false;
  bool published_ = false;
  std::mutex filter_mutex_;
  // Guarded by filter_mutex_.
  std::map<int, zorva_refptr<AudioFilterCompositeBase>> filter_composites_;
  std::unique_ptr<FilterEffectCodeTable> builtin_effect_names_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
  uint32_t source_id_ = 0;

 private:
  int effectType();
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_LOCAL_AUDIO_TRACK_IMPL_H
