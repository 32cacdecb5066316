#include "audio/nodes/audio_filter_composite.h"

#include <algorithm>
#include <cstring>

#include "audio/nodes/audio_frame_utils.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "common_audio/resampler/push_resampler.h"
#include "commons/clock.h"
#include "webrtc/api/audio/audio_frame.h"
#include "xpal/xpal.h"

namespace zorva::audio {

namespace {

constexpr const char* kAfcTag = "[AFC]";

std::mutex g_lister_mutex;
ExtensionFilterLister g_lister;  // guarded by g_lister_mutex

int64_t nowMs() { return static_cast<int64_t>(commons::currentTimeMs()); }

std::unique_ptr<AudioPcmFrame> newWorkFrame() { return std::make_unique<AudioPcmFrame>(); }

// `frame` in the given format (0 = the frame's own), converted into `target`
// when it differs; the frame itself otherwise.
const AudioPcmFrame& toFormat(const AudioPcmFrame& frame, int rate, int channels,
                              webrtc::PushResampler& resampler, AudioPcmFrame& target) {
  // A filter asking for a negative rate or count asks for nothing.
  rate = std::max(rate, 0);
  channels = std::max(channels, 0);
  if (rate == 0 && channels == 0) return frame;
  const int r = rate != 0 ? rate : frame.sample_rate_hz_;
  const size_t c = channels != 0 ? static_cast<size_t>(channels) : frame.num_channels_;
  if (r == frame.sample_rate_hz_ && c == frame.num_channels_) return frame;
  target.sample_rate_hz_ = r;
  target.num_channels_ = c;
  target.samples_per_channel_ = static_cast<size_t>(std::max(r, 0) / 100);
  target.bytes_per_sample = frame.bytes_per_sample;
  target.capture_timestamp = frame.capture_timestamp;
  remixAndResample(frame.num_channels_, frame.sample_rate_hz_, c, r, frame.data_,
                   frame.samples_per_channel_, resampler, target.data_);
  return target;
}

}  // namespace

// ---- AudioFilterCompositeBase -------------------------------------------------------

AudioFilterCompositeBase::AudioFilterCompositeBase(std::string name) : name_(std::move(name)) {}

AudioFilterCompositeBase::~AudioFilterCompositeBase() = default;

void AudioFilterCompositeBase::AddRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }

bool AudioFilterCompositeBase::Release() const {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
  auto* self = const_cast<AudioFilterCompositeBase*>(this);
  const int main = xpal_mpq_main();
  const int posted =
      main > 0 ? base::runOnQueue(main, 0, "operator()", [self](uint64_t, void*) { delete self; })
               : -1;
  if (posted < 0) delete self;
  return false;
}

bool AudioFilterCompositeBase::HasOneRef() const {
  return refs_.load(std::memory_order_acquire) == 1;
}

void AudioFilterCompositeBase::setEnabled(bool enable) { enabled_.exchange(enable); }

bool AudioFilterCompositeBase::isEnabled() { return enabled_.load() && hasEnabledFilter(); }

// ---- AudioFilterComposite -----------------------------------------------------------

struct AudioFilterComposite::Entry {
  zorva_refptr<IAudioFilter> filter;
  webrtc::PushResampler resampler_in;
  webrtc::PushResampler resampler_out;
};

AudioFilterComposite::AudioFilterComposite(std::string name)
    : AudioFilterCompositeBase(std::move(name)),
      work_out_(newWorkFrame()),
      work_preferred_(newWorkFrame()),
      work_back_(newWorkFrame()) {}

AudioFilterComposite::~AudioFilterComposite() = default;

bool AudioFilterComposite::processFrame(const AudioPcmFrame& in, AudioPcmFrame& out) {
  if (!enabled_.load()) return false;
  if (in.num_channels_ != 0 &&
      in.samples_per_channel_ > AudioPcmFrame::kMaxDataSizeSamples / in.num_channels_) {
    base::log(base::kLogError,
              "%s: length in inAudioFrame > AudioPcmFrame::kMaxDataSizeSamples (3840).", kAfcTag);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  copyAudioPcmFrame(in, out, true);
  for (const std::shared_ptr<Entry>& entry : filters_) {
    const zorva_refptr<IAudioFilter> filter = entry->filter;
    if (!filter->isEnabled()) continue;
    work_preferred_->capture_timestamp = nowMs();
    const AudioPcmFrame& cur =
        toFormat(out, filter->getPreferredSampleRate(), filter->getPreferredChannelCount(),
                 entry->resampler_in, *work_preferred_);
    work_out_->CopyFrom(cur);
    if (!filter->processFrame(cur, *work_out_)) return false;
    work_out_->capture_timestamp = nowMs();
    work_back_->capture_timestamp = work_out_->capture_timestamp;
    const AudioPcmFrame& back =
        toFormat(*work_out_, in.sample_rate_hz_, static_cast<int>(work_out_->num_channels_),
                 entry->resampler_out, *work_back_);
    out.CopyFrom(back);
  }
  return true;
}

bool AudioFilterComposite::addAudioFilter(const zorva_refptr<IAudioFilter>& filter) {
  if (!filter) {
    base::log(base::kLogError, "%s: to be added audio filter is nullptr.", kAfcTag);
    return false;
  }
  if (enabled_.load()) {
    base::log(base::kLogWarning,
              "%s: cannot add audio filter when audio filter composite has been enabled.", kAfcTag);
    return false;
  }
  const char* name = filter->getName();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Entry>& e : filters_) {
    if (std::strcmp(e->filter->getName(), name) == 0) {
      base::log(base::kLogWarning, "%s: %s audio filter already existed.", kAfcTag, name);
      return false;
    }
  }
  auto entry = std::make_shared<Entry>();
  entry->filter = filter;
  filters_.push_back(std::move(entry));
  return true;
}

bool AudioFilterComposite::removeAudioFilter(const zorva_refptr<IAudioFilter>& filter) {
  if (!filter) {
    base::log(base::kLogError, "%s: to be removed audio filter is nullptr.", kAfcTag);
    return false;
  }
  if (enabled_.load()) {
    base::log(base::kLogWarning,
              "%s: cannot remove audio filter when audio filter composite has been enabled.",
              kAfcTag);
    return false;
  }
  const char* name = filter->getName();
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(filters_.begin(), filters_.end(), [name](const auto& e) {
      return std::strcmp(e->filter->getName(), name) == 0;
    });
    if (it != filters_.end()) {
      removed = std::move(*it);
      filters_.erase(it);
    }
  }
  if (!removed) {
    base::log(base::kLogError, "%s: failed to find the to be removed audio filter %s.", kAfcTag,
              name);
    return false;
  }
  return true;
}

void AudioFilterComposite::removeAllAudioFilters() {
  std::vector<std::shared_ptr<Entry>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed.swap(filters_);
  }
}

int AudioFilterComposite::getAudioFilterCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(filters_.size());
}

zorva_refptr<IAudioFilter> AudioFilterComposite::getAudioFilter(const char* name) {
  if (name == nullptr) {
    base::log(base::kLogError, "%s: input name is nullptr when trying to get audio filter.",
              kAfcTag);
    return nullptr;
  }
  if (name[0] == '\0') {
    base::log(base::kLogError, "%s: input name is empty string when trying to get audio filter.",
              kAfcTag);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Entry>& e : filters_) {
    if (std::strcmp(e->filter->getName(), name) == 0) return e->filter;
  }
  return nullptr;
}

zorva_refptr<IAudioFilter> AudioFilterComposite::getAudioFilterAt(int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int count = static_cast<int>(filters_.size());
  if (index < 0 || index >= count) {
    base::log(base::kLogError, "%s: invalid index(%d, count:%d) when trying to get audio filter.",
              kAfcTag, index, count);
    return nullptr;
  }
  return filters_[static_cast<size_t>(index)]->filter;
}

bool AudioFilterComposite::hasEnabledFilter() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(filters_.begin(), filters_.end(), [](const std::shared_ptr<Entry>& e) {
    const zorva_refptr<IAudioFilter> filter = e->filter;
    return filter->isEnabled();
  });
}

// ---- extension filters ------------------------------------------------------------------

void setExtensionFilterLister(ExtensionFilterLister lister) {
  std::lock_guard<std::mutex> lock(g_lister_mutex);
  g_lister = std::move(lister);
}

void createExtensionAudioFilters(IExtensionFilterSink& sink, const std::set<int>& types,
                                 const char* key) {
  base::log(base::kLogInfo, "%s: create extension audio filters, extensionTypeSet size:%zu",
            kAfcTag, types.size());
  ExtensionFilterLister lister;
  {
    std::lock_guard<std::mutex> lock(g_lister_mutex);
    lister = g_lister;
  }
  const std::string track_key = key != nullptr ? key : "";
  for (int type : types) {
    std::vector<ExtensionFilterRecord> records;
    if (lister) records = lister(type, track_key);
    std::stable_sort(records.begin(), records.end(),
                     [](const ExtensionFilterRecord& a, const ExtensionFilterRecord& b) {
                       return a.order < b.order;
                     });
    base::log(base::kLogInfo,
              "%s: create extension audio filter, extension type:%d extension_list size:%zu",
              kAfcTag, type, records.size());
    for (const ExtensionFilterRecord& record : records) {
      if (!record.factory) continue;
      zorva_refptr<IAudioFilter> filter = record.factory();
      if (!filter) continue;
      base::log(base::kLogInfo,
                "%s: create extension audio filter, extension type:%d internal_id:%s filter:%s "
                "auto_enable:%d",
                kAfcTag, type, record.internal_id.c_str(), filter->getName(),
                record.auto_enable ? 1 : 0);
      sink.addExtensionAudioFilter(filter);
      if (record.auto_enable) filter->setEnabled(true);
    }
  }
}

AudioFilterCompositeWithExtension::AudioFilterCompositeWithExtension(std::string name,
                                                                     std::set<int> types,
                                                                     const char* key)
    : AudioFilterComposite(std::move(name)), types_(std::move(types)) {
  base::log(base::kLogInfo,
            "%s: AudioFilterCompositeWithExtension name:%s, extensionTypeSet size:%zu", kAfcTag,
            name_.c_str(), types_.size());
  createExtensionAudioFilters(*this, types_, key);
}

AudioFilterCompositeWithExtension::~AudioFilterCompositeWithExtension() = default;

bool AudioFilterCompositeWithExtension::addExtensionAudioFilter(
    const zorva_refptr<IAudioFilter>& filter) {
  base::log(base::kLogInfo, "%s: add extension audio filter:%s to filter composite:%s", kAfcTag,
            filter ? filter->getName() : "", name_.c_str());
  return addAudioFilter(filter);
}

// ---- AudioFilterNode -----------------------------------------------------------------

AudioFilterNode::AudioFilterNode(zorva_refptr<IAudioFilter> filter, bool keep_last_frame)
    : filter_(std::move(filter)),
      in_(newWorkFrame()),
      out_(newWorkFrame()),
      processed_(std::make_unique<webrtc::AudioFrame>()) {
  SetKeepLastFrame(keep_last_frame);
}

AudioFilterNode::~AudioFilterNode() = default;

int AudioFilterNode::ForwardFrame(const webrtc::AudioFrame& frame) {
  if (filter_ && filter_->isEnabled() && frame.num_channels_ != 0 &&
      frame.samples_per_channel_ <= webrtc::AudioFrame::kMaxDataSizeSamples / frame.num_channels_) {
    processed_->CopyFrom(frame);
    convertAudioFrame(*processed_, *in_, ConvertDirection::kToPcmFrame);
    if (filter_->processFrame(*in_, *out_)) {
      convertAudioFrame(*processed_, *out_, ConvertDirection::kToAudioFrame);
      return AudioNodeBase::ForwardFrame(*processed_);
    }
  }
  return AudioNodeBase::ForwardFrame(frame);
}

}  // namespace zorva::audio
