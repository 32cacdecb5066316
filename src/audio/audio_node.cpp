#include "audio/audio_node.h"

#include <algorithm>

namespace zorva::audio {

AudioNodeRoot::AudioNodeRoot() : links_(std::make_unique<LinkSet>()) {}

AudioNodeRoot::~AudioNodeRoot() {
  links_->remove(nullptr);
  links_.reset();
}

int AudioNodeRoot::OnFrame(const webrtc::AudioFrame& /*frame*/) { return -4; }

int AudioNodeRoot::stop() {
  stopped_ = true;
  // The set is ordered by address and cannot change while the read lock is
  // held, so iterating it is iterating a copy of it.
  links_->forEach([this](AudioNodeBase* source) { source->RemoveAudioSink(this); });
  return 0;
}

AudioNodeBase::~AudioNodeBase() {
  std::vector<AudioNodeRoot*> sinks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks.swap(sinks_);
  }
  // Outside the mutex: a sink stopping now holds its link set and waits for
  // the mutex.
  for (AudioNodeRoot* sink : sinks) sink->links_->remove(this);
}

void AudioNodeBase::AddAudioSink(AudioNodeRoot* sink) {
  if (sink == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) return;
    sinks_.push_back(sink);
  }
  sink->links_->add(this);
}

void AudioNodeBase::RemoveAudioSink(AudioNodeRoot* sink) {
  if (sink == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

size_t AudioNodeBase::sinkCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sinks_.size();
}

}  // namespace zorva::audio
