// What the local track tests share: an engine double behind the tracks'
// engine seam (an uplink mixer and a playback processing that keep the
// sources added to them), a named filter double with text properties, a
// sink that records frames, a media player's audio output that pushes 10 ms
// frames, and the virtual clock with the main queue.
#ifndef ZP_TESTS_AUDIO_LOCAL_TRACK_SUPPORT_H
#define ZP_TESTS_AUDIO_LOCAL_TRACK_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audio/nodes/audio_node_mixer_source.h"
#include "audio/tracks/local_track_engine.h"
#include "base/xpal_wrappers.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "service/service_media.h"
#include "zorva/audio_track.h"

namespace zorva::audio::local_track_support {

// Stands in for the playback half of the seam. The overrides take `mu`, while the fields stay
// public so that a test can set `refuse` or read `sources` directly; a test that does so while
// another thread is calling has to take `mu` itself.
class PlaybackDouble : public ITrackPlaybackProcessing {
 public:
  bool addSource(const std::shared_ptr<AudioNodeMixerSource>& source) override {
    std::lock_guard<std::mutex> g(mu);
    // A refusal returns before the push, so `sources` stays unchanged and no shared ownership is
    // taken.
    if (refuse) return false;
    sources.push_back(source);
    return true;
  }
  void removeSource(AudioNodeMixerSource* source) override {
    std::lock_guard<std::mutex> g(mu);
    // Sources are matched by raw address. One added twice loses both entries in a single call, and
    // an unknown pointer erases nothing.
    sources.erase(std::remove_if(sources.begin(), sources.end(),
                                 [&](const auto& s) { return s.get() == source; }),
                  sources.end());
  }
  int sourceCount() override {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<int>(sources.size());
  }
  zorva_refptr<rtc::IAudioFilter> getAudioFilter(const char* name, int position) override {
    std::lock_guard<std::mutex> g(mu);
    // Position and name together form the key, so one name can sit at two positions. The key
    // builds a std::string, so `name` must not be null.
    const auto it = filters.find({position, name});
    return it == filters.end() ? nullptr : it->second;
  }
  bool addAudioFilter(const zorva_refptr<rtc::IAudioFilter>& filter, int position) override {
    std::lock_guard<std::mutex> g(mu);
    // Counts calls rather than stored filters: two adds of the same name at the same position
    // leave one entry, the later filter, and a count of 2.
    ++filter_adds;
    filters[{position, filter->getName()}] = filter;
    return true;
  }

  std::mutex mu;
  bool refuse = false;
  int filter_adds = 0;
  std::vector<std::shared_ptr<AudioNodeMixerSource>> sources;
  std::map<std::pair<int, std::string>, zorva_refptr<rtc::IAudioFilter>> filters;
};

class AudioStateDouble : public ITrackAudioState {
 public:
  bool addAudioSource(const std::shared_ptr<AudioNodeMixerSource>& source) override {
    std::lock_guard<std::mutex> g(mu);
    if (refuse) return false;
    uplink.push_back(source);
    return true;
  }
  void removeAudioSource(AudioNodeMixerSource* source) override {
    std::lock_guard<std::mutex> g(mu);
    uplink.erase(std::remove_if(uplink.begin(), uplink.end(),
                                [&](const auto& s) { return s.get() == source; }),
                 uplink.end());
  }
  // Takes no lock because `playout` is atomic; the second argument is ignored.
  void setPlayout(bool on, bool) override { playout = on; }
  ITrackPlaybackProcessing* playbackProcessing() override {
    // The pointer is to a member, so it lives only as long as this object. Clearing `has_playback`
    // lets a test play a state without playback processing.
    return has_playback ? &playback : nullptr;
  }
  AudioProcessingModule* audioProcessing() override { return apm; }
  size_t uplinkCount() {
    std::lock_guard<std::mutex> g(mu);
    return uplink.size();
  }

  // Guards `uplink` and `refuse` here; `playback` has a mutex of its own, so the two source lists
  // are locked independently.
  std::mutex mu;
  bool refuse = false;
  bool has_playback = true;
  std::atomic<bool> playout{false};
  // Not owned: a test that sets it keeps the module alive for as long as the state can hand it
  // out.
  AudioProcessingModule* apm = nullptr;
  PlaybackDouble playback;
  std::vector<std::shared_ptr<AudioNodeMixerSource>> uplink;
};

class EngineDouble : public ITrackEngine {
 public:
  std::shared_ptr<ITrackAudioState> defaultAudioState() override { return state; }
  bool hasDeviceModule() override { return device_module; }

  std::shared_ptr<AudioStateDouble> state = std::make_shared<AudioStateDouble>();
  bool device_module = true;
};

// A named filter whose properties are texts; it adds `gain_step` to every
// sample it processes.
class FilterDouble : public rtc::IAudioFilter {
 public:
  explicit FilterDouble(std::string name) : name_(std::move(name)) {}
  bool processFrame(const rtc::AudioPcmFrame& in, rtc::AudioPcmFrame& out) override {
    // The input is copied first, so the addition below changes the output frame alone.
    out.CopyFrom(in);
    const size_t n = out.samples_per_channel_ * out.num_channels_;
    // The sum is cut back to 16 bits without clamping, so a test should pick values whose sum
    // stays within -32768 to 32767.
    for (size_t i = 0; i < n; ++i) out.data_[i] = static_cast<int16_t>(out.data_[i] + add);
    ++processed;
    return true;
  }
  int getPreferredSampleRate() override { return 0; }
  int getPreferredChannelCount() override { return 0; }
  void setEnabled(bool enable) override { enabled_ = enable; }
  bool isEnabled() override { return enabled_; }
  int setProperty(const char* key, const void* buf, int size) override {
    std::lock_guard<std::mutex> g(mu_);
    // Exactly `size` bytes are stored, and no terminator is looked for. A size that counts the
    // terminator would make it part of the text.
    props_[key] = std::string(static_cast<const char*>(buf), static_cast<size_t>(size));
    return 0;
  }
  int getProperty(const char* key, void* buf, int size) override {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = props_.find(key);
    if (it == props_.end()) return -1;
    // The buffer needs room for the text and its terminator: a 3 character text needs a size of 4,
    // and a size of 3 gives -3 with nothing written.
    if (size <= 0 || static_cast<size_t>(size) <= it->second.size()) return -3;
    std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
    return 0;
  }
  const char* getName() const override { return name_.c_str(); }

  std::atomic<int> processed{0};
  int16_t add = 0;

 private:
  std::string name_;
  // Stored and reported only; processFrame does not look at it, so a disabled filter still
  // processes when called.
  std::atomic<bool> enabled_{true};
  std::mutex mu_;
  std::map<std::string, std::string> props_;
};

inline zorva_refptr<FilterDouble> makeFilter(const std::string& name) {
  return zorva_refptr<FilterDouble>(new service::RefCountedObject<FilterDouble>(name));
}

class SinkDouble : public rtc::IAudioSinkBase {
 public:
  bool onAudioFrame(const rtc::AudioPcmFrame& frame) override {
    std::lock_guard<std::mutex> g(mu);
    ++frames;
    // Overwritten by every frame, so it tells about the latest one; with constant blocks one
    // sample is enough to recognise the frame.
    first_sample = frame.data_[0];
    rate = frame.sample_rate_hz_;
    return true;
  }
  std::mutex mu;
  int frames = 0;
  int16_t first_sample = 0;
  int rate = 0;
};

// One 10 ms frame of a constant value.
inline std::vector<int16_t> constantBlock(int rate, int channels, int16_t value) {
  // The division comes first and is an integer one: 48000 / 100 * 2 gives 960 samples, and 44100 /
  // 100 * 1 gives 441.
  return std::vector<int16_t>(static_cast<size_t>(rate / 100 * channels), value);
}

// A player's audio output: every pushed block goes to the registered
// receivers as one 48 kHz stereo frame.
class PlayerOutputDouble : public rtc::IMediaPlayerAudioOutput {
 public:
  int addReceiver(rtc::IAudioPcmFrameReceiver* receiver) override {
    std::lock_guard<std::mutex> g(mu_);
    // The set refuses a second entry for the same pointer, so a double registration returns -1 and
    // the receiver still gets each block once.
    return receivers_.insert(receiver).second ? 0 : -1;
  }
  int removeReceiver(rtc::IAudioPcmFrameReceiver* receiver) override {
    std::lock_guard<std::mutex> g(mu_);
    return receivers_.erase(receiver) == 1 ? 0 : -1;
  }
  void push(int16_t value, int frames = 1) {
    std::vector<int16_t> block = constantBlock(48000, 2, value);
    for (int i = 0; i < frames; ++i) pushBlock(block.data());
  }
  // 480 interleaved stereo samples at 48 kHz.
  void pushBlock(const int16_t* interleaved) {
    rtc::AudioFrame frame;
    frame.samplesPerChannel = 480;
    frame.channels = 2;
    frame.samplesPerSec = 48000;
    // The frame points at the caller's samples without copying them, so the buffer has to outlive
    // the loop below.
    frame.buffer = const_cast<int16_t*>(interleaved);
    std::lock_guard<std::mutex> g(mu_);
    // Receivers are called with `mu_` held, so one that adds or removes a receiver from inside
    // onPcmFrame would deadlock. In return, no push is still inside a receiver once removeReceiver
    // has returned for it. The order is that of the set, not of registration.
    for (auto* r : receivers_) r->onPcmFrame(frame);
  }
  size_t receiverCount() {
    std::lock_guard<std::mutex> g(mu_);
    return receivers_.size();
  }

 private:
  std::mutex mu_;
  std::set<rtc::IAudioPcmFrameReceiver*> receivers_;
};

// The virtual clock and a main queue for every case.
class TrackClockFixture : public ::testing::Test {
 protected:
  TrackClockFixture() {
    // The clock is enabled before the main queue is taken, and the destructor undoes both in the
    // opposite order.
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
  }
  ~TrackClockFixture() override {
    // The engine double is unhooked while the main queue still exists, so that pending work and
    // deferred deletions can finish on it. The second idle run handles what giving up the queue
    // leaves behind, before the virtual clock goes.
    setTrackEngine(nullptr);
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
    xpal_main_put();
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // Waits for the result a positive `ares` receives.
  static int64_t wait(base::XpalAres& ares) {
    // Pending virtual time work runs first, because the wait below has no timeout.
    xpal_vclock_run_until_idle();
    // A value that stands out in a failure message if the wait writes no result.
    int64_t out = -999;
    EXPECT_EQ(0, xpal_ares_wait(ares.id(), -1, &out));
    return out;
  }
};


}  // namespace zorva::audio::local_track_support

#endif  // ZP_TESTS_AUDIO_LOCAL_TRACK_SUPPORT_H
