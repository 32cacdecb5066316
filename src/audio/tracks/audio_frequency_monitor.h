// Computes, once per interval, the spectrum of the local uplink audio (tapped
// at the mixer node of the uplink frame processor) and of every remote
// user's decoded audio, and posts them to the application's spectrum
// observers on its event queue. Active only while enabled (setInterval) and
// at least one observer is registered; otherwise no node is installed and
// no timer runs.
//
// Threading: registration, setInterval, start/stop, the user maps and the
// timer on the main queue. The local step runs on a serial task off the
// main queue and touches only the base members; the remote steps run in a
// main-queue task posted under the monitor's reference object, which the
// destructor drops first. Observers are called on the event queue under
// their own references, so one removed while posts are queued is not called.
#ifndef ZP_AUDIO_TRACKS_AUDIO_FREQUENCY_MONITOR_H
#define ZP_AUDIO_TRACKS_AUDIO_FREQUENCY_MONITOR_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/xpal_wrappers.h"
#include "webrtc/api/audio/audio_frame.h"
#include "zorva/audio_track.h"

namespace webrtc {
class ComputeSpectrum;
}  // namespace webrtc

namespace zorva::audio {

class AudioFrameObserverNode;
class AudioPassThroughNode;
class UplinkAudioFrameProcessor;

// The observers and one xpal reference each; the reference scopes the posts
// to its observer. Shared by the monitor and the stream manager.
class SpectrumObserverRegistry {
 public:
  using ReleaseFn = void (*)(rtc::IAudioSpectrumObserver* observer);

  SpectrumObserverRegistry();
  // Destroys every observer's reference, which runs its release function.
  ~SpectrumObserverRegistry();
  SpectrumObserverRegistry(const SpectrumObserverRegistry&) = delete;
  SpectrumObserverRegistry& operator=(const SpectrumObserverRegistry&) = delete;

  // 0; -2 for null; -1 when already present.
  int add(rtc::IAudioSpectrumObserver* observer, ReleaseFn release);
  // 0; -2 for null or absent.
  int remove(rtc::IAudioSpectrumObserver* observer);
  int count();
  std::unordered_map<rtc::IAudioSpectrumObserver*, xpal_ref_t> snapshot();

 private:
  base::XpalRwLock lock_;
  std::unordered_map<rtc::IAudioSpectrumObserver*, xpal_ref_t> observers_;  // guarded by lock_
};

class AudioSpectrumMonitorBase {
 public:
  AudioSpectrumMonitorBase();
  virtual ~AudioSpectrumMonitorBase();
  virtual void start() {}
  virtual void stop() {}
  virtual void startTimer() {}
  virtual void stopTimer() {}

  const std::shared_ptr<SpectrumObserverRegistry>& registry() const { return registry_; }
  int interval() const { return interval_; }
  bool enabled() const { return enabled_; }

 protected:
  struct FrameFormat {
    size_t samples_per_channel = 0;
    int sample_rate_hz = 0;
    size_t channels = 0;
    bool operator==(const FrameFormat&) const = default;
  };
  // The frame's spectrum into `out`, rebuilding `calculator` when the frame
  // format changed.
  static void computeSpectrum(const webrtc::AudioFrame& frame,
                              std::unique_ptr<webrtc::ComputeSpectrum>& calculator,
                              FrameFormat& format, std::vector<float>& out);
  // Posts `deliver` once per observer on the application's event queue.
  void postToObservers(const std::function<void(rtc::IAudioSpectrumObserver*)>& deliver);
  // The local step: at most once per interval (wall clock).
  void localSpectrumStep(const webrtc::AudioFrame& frame);

  std::shared_ptr<SpectrumObserverRegistry> registry_;
  uint64_t last_local_post_ms_ = 0;
  std::unique_ptr<webrtc::ComputeSpectrum> local_calculator_;
  FrameFormat local_format_;
  std::atomic<int> interval_{100};
  std::atomic<bool> enabled_{false};
};

class AudioSpectrumMonitor final : public AudioSpectrumMonitorBase {
 public:
  // `uplink` may be null: no local spectrum then.
  explicit AudioSpectrumMonitor(std::shared_ptr<UplinkAudioFrameProcessor> uplink);
  ~AudioSpectrumMonitor() override;

  // The body of enableAudioSpectrumMonitor; the caller refuses intervals
  // below 10. 0.
  int setInterval(int interval_ms);
  int disable();
  void start() override;
  void stop() override;
  void startTimer() override;
  void stopTimer() override;

  // The stream manager's registration: starts the nodes and the timer when
  // the first observer arrives while enabled, stops them with the last.
  int registerObserver(rtc::IAudioSpectrumObserver* observer, SpectrumObserverRegistry::ReleaseFn release);
  int unregisterObserver(rtc::IAudioSpectrumObserver* observer);

  void onRemoteTrackAdded(uint32_t uid, const std::string& account,
                          zorva_refptr<rtc::IRemoteAudioTrack> track);
  void onRemoteTrackRemoved(uint32_t uid);

  // One timer tick; public so that a test can drive it.
  void onMixTimer();
  bool registeredForTest() const { return registered_; }
  bool timerRunningForTest() const { return timer_ != nullptr; }
  size_t remoteNodeCountForTest() const { return remote_nodes_.size(); }
  AudioPassThroughNode* localNodeForTest() const { return local_node_.get(); }

 private:
  struct User {
    std::string account;
    zorva_refptr<rtc::IRemoteAudioTrack> track;
  };
  struct Result {
    uint32_t uid = 0;
    std::string account;
    std::vector<float> values;
  };
  void addRemoteNode(uint32_t uid);
  void removeRemoteNode(uint32_t uid);
  void remoteSteps();

  std::shared_ptr<UplinkAudioFrameProcessor> uplink_;
  std::unique_ptr<base::XpalTimer> timer_;
  std::shared_ptr<AudioPassThroughNode> local_node_;
  bool registered_ = false;
  std::map<uint32_t, User> users_;
  std::map<uint32_t, std::unique_ptr<AudioFrameObserverNode>> remote_nodes_;
  std::map<uint32_t, FrameFormat> remote_formats_;
  std::map<uint32_t, std::unique_ptr<webrtc::ComputeSpectrum>> remote_calculators_;
  std::map<uint32_t, std::shared_ptr<Result>> remote_results_;
  webrtc::AudioFrame mix_frame_;
  std::unique_ptr<base::XpalTask, base::destroyRefObject> task_;
  std::unique_ptr<base::XpalRefObject, base::destroyRefObject> ref_;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_AUDIO_FREQUENCY_MONITOR_H
