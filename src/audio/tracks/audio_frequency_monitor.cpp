/*
 * Turns audio frames into spectra and hands them to observers on the event queue. A periodic timer
 * drives the work: each tick queues a local step, which reads the last frame of the uplink tap,
 * and a remote step, which reads the last frame of each remote node. Both compute into newly
 * allocated buffers that the posted closures share and keep alive. Nodes and timer need two
 * conditions, enabled and at least one observer, so whichever is met second starts them and losing
 * either one stops them.
 */
#include "audio/tracks/audio_frequency_monitor.h"

#include <utility>

#include "audio/nodes/audio_adaptor_nodes.h"
#include "audio/nodes/audio_frame_processor.h"
#include "audio/tracks/remote_audio_frame_source.h"
#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/globals/process_globals.h"
#include "common_audio/audio_power_bins.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kCallbackTag = "[MODULE_RTC_CB]";
// start() and stop() both pass this position, so the tap is removed from where it was installed.
constexpr int kMixerNodePosition = 2;

// What an observer's reference owns: the observer and how to let it go.
struct ObserverRecord {
  rtc::IAudioSpectrumObserver* observer;
  SpectrumObserverRegistry::ReleaseFn release;
};

// Cleanup callback of an observer's reference. With a null release function only the record is
// freed and the observer is left alone.
void freeObserverRecord(void* obj) {
  auto* record = static_cast<ObserverRecord*>(obj);
  if (record->release != nullptr) record->release(record->observer);
  delete record;
}

}  // namespace

// ---- SpectrumObserverRegistry -----------------------------------------------

SpectrumObserverRegistry::SpectrumObserverRegistry() = default;

SpectrumObserverRegistry::~SpectrumObserverRegistry() {
  base::XpalWriteGuard guard(lock_);
  for (const auto& [observer, ref] : observers_) xpal_ref_destroy(ref, 1);
  observers_.clear();
}

int SpectrumObserverRegistry::add(rtc::IAudioSpectrumObserver* observer, ReleaseFn release) {
  if (observer == nullptr) return -2;
  base::XpalWriteGuard guard(lock_);
  if (observers_.count(observer) != 0) return -1;
  auto* record = new ObserverRecord{observer, release};
  const xpal_ref_t ref = xpal_ref_create(record, &freeObserverRecord, 0);
  // Without a reference the record is deleted directly, not through freeObserverRecord, so the
  // release function does not run and the caller still has the observer to dispose of.
  if (ref <= 0) {
    delete record;
    return -1;
  }
  observers_.emplace(observer, ref);
  return 0;
}

int SpectrumObserverRegistry::remove(rtc::IAudioSpectrumObserver* observer) {
  if (observer == nullptr) return -2;
  xpal_ref_t ref = 0;
  {
    // The lock covers only the map. The reference is destroyed after this block, so a release
    // function that calls back into the registry does not meet a held write lock.
    base::XpalWriteGuard guard(lock_);
    const auto it = observers_.find(observer);
    if (it == observers_.end()) return -2;
    ref = it->second;
    observers_.erase(it);
  }
  // Queued posts of this observer run free-only from here on.
  xpal_ref_destroy(ref, 1);
  return 0;
}

int SpectrumObserverRegistry::count() {
  base::XpalReadGuard guard(lock_);
  return static_cast<int>(observers_.size());
}

std::unordered_map<rtc::IAudioSpectrumObserver*, xpal_ref_t> SpectrumObserverRegistry::snapshot() {
  base::XpalReadGuard guard(lock_);
  // Returns a copy, so callers can post to the observers without holding the lock.
  return observers_;
}

// ---- AudioSpectrumMonitorBase -----------------------------------------------

AudioSpectrumMonitorBase::AudioSpectrumMonitorBase()
    : registry_(std::make_shared<SpectrumObserverRegistry>()) {}

AudioSpectrumMonitorBase::~AudioSpectrumMonitorBase() = default;

void AudioSpectrumMonitorBase::computeSpectrum(const webrtc::AudioFrame& frame,
                                               std::unique_ptr<webrtc::ComputeSpectrum>& calculator,
                                               FrameFormat& format, std::vector<float>& out) {
  const FrameFormat now{frame.samples_per_channel_, frame.sample_rate_hz_, frame.num_channels_};
  // The calculator is kept between frames of one format. For example, going from 480 samples at
  // 48000 Hz mono to the same in stereo changes `channels` and forces a new one.
  if (!calculator || !(now == format)) {
    calculator = std::make_unique<webrtc::ComputeSpectrum>();
    format = now;
  }
  calculator->Process(frame.data(), frame.samples_per_channel_, frame.num_channels_,
                      frame.sample_rate_hz_);
  const float* values = calculator->Spectrum();
  // Copied out because the calculator is reused for the next frame while the posted result may
  // still be waiting on the event queue.
  out.assign(values, values + calculator->Bins());
}

void AudioSpectrumMonitorBase::postToObservers(
    const std::function<void(rtc::IAudioSpectrumObserver*)>& deliver) {
  const auto observers = registry_->snapshot();
  const int queue = commons::getEventQueueId();
  for (const auto& [observer, ref] : observers) {
    rtc::IAudioSpectrumObserver* target = observer;
    const int rc = base::runOnQueue(queue, ref, "Post", [target, deliver](uint64_t, void* robj) {
      // A free-only run means the observer's reference is gone, so `target` must not be touched.
      if (base::isFreeOnly(robj)) return;
      deliver(target);
    });
    if (rc < 0) {
      base::log(base::kLogError, "%s: failed to post task to callback worker", kCallbackTag);
    }
  }
}

void AudioSpectrumMonitorBase::localSpectrumStep(const webrtc::AudioFrame& frame) {
  const int interval = interval_.load();
  if (!enabled_.load() || interval <= 0) return;
  const uint64_t now = commons::currentTimeMs();
  // With an interval of 100 and a last post at 1000, a step at 1099 returns and one at 1100 goes
  // on. A last time of 0 means nothing was posted yet, so the first frame passes at once.
  if (last_local_post_ms_ != 0 && now - last_local_post_ms_ < static_cast<uint64_t>(interval)) return;
  auto values = std::make_shared<std::vector<float>>();
  computeSpectrum(frame, local_calculator_, local_format_, *values);
  postToObservers([values](rtc::IAudioSpectrumObserver* observer) {
    rtc::SpectrumData data;
    data.audioSpectrumData = values->data();
    data.dataLength = static_cast<int>(values->size());
    observer->onLocalSpectrum(data);
  });
  // Stores the time read before the computation, so the time spent computing does not stretch the
  // interval.
  last_local_post_ms_ = now;
}

// ---- AudioSpectrumMonitor ---------------------------------------------------

AudioSpectrumMonitor::AudioSpectrumMonitor(std::shared_ptr<UplinkAudioFrameProcessor> uplink)
    : uplink_(std::move(uplink)),
      local_node_(std::make_shared<AudioPassThroughNode>(true)),
      task_(new base::XpalTask(2, 1, xpal_mpq_main(), 1, 0)),
      ref_(new base::XpalRefObject()) {}

AudioSpectrumMonitor::~AudioSpectrumMonitor() {
  // The task and the reference go first because their queued closures capture `this`. disable()
  // must then run before `users_` is cleared, since detaching a remote node looks up the user's
  // track there.
  task_.reset();
  ref_.reset();
  disable();
  local_node_.reset();
  users_.clear();
  remote_calculators_.clear();
  remote_results_.clear();
  timer_.reset();
}

int AudioSpectrumMonitor::setInterval(int interval_ms) {
  if (!enabled_.load()) {
    enabled_ = true;
    interval_ = interval_ms;
    // Without observers only the settings are stored; registerObserver starts the nodes and the
    // timer later.
    if (registry_->count() > 0) {
      start();
      startTimer();
    }
    return 0;
  }
  if (interval_ms == interval_.load()) return 0;
  interval_ = interval_ms;
  if (registry_->count() > 0) {
    // The period is fixed when the timer is built and startTimer() keeps an existing one, so a new
    // interval needs a stop first. The nodes stay installed.
    stopTimer();
    startTimer();
  }
  return 0;
}

int AudioSpectrumMonitor::disable() {
  if (enabled_.load()) {
    stopTimer();
    stop();
    enabled_ = false;
  }
  return 0;
}

void AudioSpectrumMonitor::start() {
  if (registered_) return;
  if (uplink_ && local_node_) uplink_->AddOrUpdateSink(local_node_.get(), AudioSinkWants{}, kMixerNodePosition);
  for (const auto& [uid, user] : users_) addRemoteNode(uid);
  registered_ = true;
}

void AudioSpectrumMonitor::stop() {
  if (!registered_) return;
  // The ids are collected first because removeRemoteNode erases from `remote_nodes_`, which would
  // invalidate the iterator of a loop over it.
  std::vector<uint32_t> uids;
  for (const auto& [uid, node] : remote_nodes_) uids.push_back(uid);
  for (uint32_t uid : uids) removeRemoteNode(uid);
  if (uplink_ && local_node_) uplink_->RemoveSink(local_node_.get(), kMixerNodePosition);
  registered_ = false;
}

void AudioSpectrumMonitor::startTimer() {
  if (timer_) return;
  // Keeps the timer period at 1 ms or more: an interval of 0 or -5 would otherwise be converted to
  // an unsigned period of 0 or a huge value.
  const int interval = std::max(interval_.load(), 1);
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onMixTimer(); },
                                             static_cast<uint32_t>(interval), xpal_mpq_main(), true);
}

void AudioSpectrumMonitor::stopTimer() { timer_.reset(); }

int AudioSpectrumMonitor::registerObserver(rtc::IAudioSpectrumObserver* observer,
                                           SpectrumObserverRegistry::ReleaseFn release) {
  const int before = registry_->count();
  const int rc = registry_->add(observer, release);
  // Only the step from no observer to the first one starts anything; a second observer joins the
  // running timer, and a refused one changes nothing.
  if (rc == 0 && before == 0 && registry_->count() > 0 && enabled_.load()) {
    start();
    startTimer();
  }
  return rc;
}

int AudioSpectrumMonitor::unregisterObserver(rtc::IAudioSpectrumObserver* observer) {
  const int before = registry_->count();
  const int rc = registry_->remove(observer);
  if (rc == 0 && before > 0 && registry_->count() == 0) {
    stopTimer();
    stop();
  }
  return rc;
}

void AudioSpectrumMonitor::addRemoteNode(uint32_t uid) {
  // The user stays in `users_` even when no node is made, so start() can add the node once an
  // observer arrives.
  if (registry_->count() == 0) return;
  const auto user = users_.find(uid);
  if (user == users_.end() || remote_nodes_.count(uid) != 0) return;
  auto node = std::make_unique<AudioFrameObserverNode>(true);
  if (auto* source = dynamic_cast<IRemoteAudioFrameSource*>(user->second.track.get())) {
    source->registerAudioFrameObserver(node.get());
  }
  remote_nodes_[uid] = std::move(node);
}

void AudioSpectrumMonitor::removeRemoteNode(uint32_t uid) {
  const auto node = remote_nodes_.find(uid);
  if (node == remote_nodes_.end()) return;
  const auto user = users_.find(uid);
  if (user != users_.end()) {
    if (auto* source = dynamic_cast<IRemoteAudioFrameSource*>(user->second.track.get())) {
      // The source was given a raw pointer to the node, so it is unregistered before the erase
      // below destroys the node.
      source->unregisterAudioFrameObserver(node->second.get());
    }
  }
  remote_nodes_.erase(node);
}

void AudioSpectrumMonitor::onRemoteTrackAdded(uint32_t uid, const std::string& account,
                                              zorva_refptr<rtc::IRemoteAudioTrack> track) {
  // Must come before the user entry is replaced: the old node has to be detached from the old
  // track, which is reachable only through that entry.
  removeRemoteNode(uid);
  users_.erase(uid);
  users_[uid] = User{account, std::move(track)};
  if (enabled_.load()) addRemoteNode(uid);
}

void AudioSpectrumMonitor::onRemoteTrackRemoved(uint32_t uid) {
  removeRemoteNode(uid);
  users_.erase(uid);
  remote_calculators_.erase(uid);
  remote_formats_.erase(uid);
}

void AudioSpectrumMonitor::onMixTimer() {
  if (!enabled_.load()) return;
  // Held weakly, so a queued task does not keep the node alive and returns early once it is gone.
  std::weak_ptr<AudioPassThroughNode> weak_node = local_node_;
  if (task_) {
    task_->postTask("OnMixTimer", [this, weak_node] {
      const std::shared_ptr<AudioPassThroughNode> node = weak_node.lock();
      if (!node) return;
      webrtc::AudioFrame frame;
      if (node->GetLastFrame(&frame) == 0) localSpectrumStep(frame);
    });
  }
  if (!ref_) return;
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), "OnMixTimer", [this](uint64_t, void* robj) {
    if (base::isFreeOnly(robj)) return;
    remoteSteps();
  });
}

void AudioSpectrumMonitor::remoteSteps() {
  if (users_.empty()) return;
  for (const auto& [uid, node] : remote_nodes_) {
    const auto user = users_.find(uid);
    if (user == users_.end()) continue;
    // A user without a usable frame is left out of this tick. `mix_frame_` is scratch space,
    // overwritten for each user in turn.
    if (node->node().GetLastFrame(&mix_frame_) != 0 || mix_frame_.samples_per_channel_ == 0) continue;
    auto& result = remote_results_[uid];
    if (!result) result = std::make_shared<Result>(Result{uid, user->second.account, {}});
    computeSpectrum(mix_frame_, remote_calculators_[uid], remote_formats_[uid], result->values);
  }
  if (remote_results_.empty()) return;
  auto results = std::make_shared<std::map<uint32_t, std::shared_ptr<Result>>>();
  // Hands this tick's results to the closures and leaves the member map empty. The next tick
  // therefore creates new Result objects instead of overwriting values an observer may be reading.
  results->swap(remote_results_);
  postToObservers([results](rtc::IAudioSpectrumObserver* observer) {
    std::vector<rtc::UserSpectrumData> spectra;
    spectra.reserve(results->size());
    for (const auto& [uid, record] : *results) {
      rtc::UserSpectrumData d;
      d.uid = uid;
      // Points into the shared records, which `results` keeps alive during the callback. If users
      // 7 and 9 had frames, the observer gets two entries in uid order.
      d.spectrumData.audioSpectrumData = record->values.data();
      d.spectrumData.dataLength = static_cast<int>(record->values.size());
      spectra.push_back(d);
    }
    observer->onRemoteSpectra(spectra.data(), static_cast<int>(spectra.size()));
  });
}

}  // namespace zorva::audio
