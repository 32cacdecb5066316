#include "audio/tracks/local_audio_track_impl.h"

#include <cstring>
#include <string>
#include <utility>

#include "audio/tracks/track_marshalling.h"
#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kLatTag = "[LAT]";
constexpr int kLatTraceCategory = 0x80000;

#define ZP_LAT_API(sig, ...)                                       \
  commons::ScopedTraceEvent traceScope_(kLatTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

bool latEmptyText(const char* s) { return s == nullptr || *s == '\0'; }

}  // namespace

LocalAudioTrackImpl::LocalAudioTrackImpl()
    : builtin_effect_names_(std::make_unique<FilterEffectCodeTable>()),
      ref_(new base::XpalRefObject()) {}

LocalAudioTrackImpl::~LocalAudioTrackImpl() {
  ref_.reset();
  runOnMainSync("~LocalAudioTrackImpl", [this] {
    std::lock_guard<std::mutex> guard(filter_mutex_);
    for (auto& [position, composite] : filter_composites_) composite->removeAllAudioFilters();
    filter_composites_.clear();
  });
  builtin_effect_names_.reset();
}

void LocalAudioTrackImpl::runOnMainSync(const char* name, const std::function<void()>& fn) {
  const int main = xpal_mpq_main();
  if (main <= 0 || xpal_mpq_this() == main) {
    fn();
    return;
  }
  if (base::callOnQueue(main, 0, name, [&fn](uint64_t, void*) { fn(); }) < 0) fn();
}

int LocalAudioTrackImpl::postAsync(const base::XpalRefObject* ref, const char* name,
                                   xpal_ref_t ares, std::function<int()> body) {
  return postTrackBody(ref, name, ares, std::move(body));
}

int LocalAudioTrackImpl::callSync(const base::XpalRefObject* ref, const char* name,
                                  std::function<int()> body, int* result) {
  return callTrackBodySync(ref, name, std::move(body), result);
}

void LocalAudioTrackImpl::addComposite(int position, const char* name, int extension_type) {
  zorva_refptr<AudioFilterCompositeBase> composite(
      new AudioFilterCompositeWithExtension(name, {extension_type}, nullptr));
  std::lock_guard<std::mutex> guard(filter_mutex_);
  filter_composites_[position] = composite;
}

zorva_refptr<AudioFilterCompositeBase> LocalAudioTrackImpl::composite(int position) {
  std::lock_guard<std::mutex> guard(filter_mutex_);
  const auto it = filter_composites_.find(position);
  return it == filter_composites_.end() ? nullptr : it->second;
}

zorva_refptr<AudioFilterCompositeBase> LocalAudioTrackImpl::compositeForTest(int position) {
  return composite(position);
}

// ---- IAudioTrack ----

int LocalAudioTrackImpl::adjustPlayoutVolume(int volume, xpal_ref_t) {
  ZP_LAT_API("virtual int zorva::rtc::LocalAudioTrackImpl::adjustPlayoutVolume(int, xpal_ref_t)",
             "volume: %d", volume);
  return -4;
}

int LocalAudioTrackImpl::getPlayoutVolume(int* volume) {
  if (volume == nullptr) {
    base::log(base::kLogError, "%s: input volume is nullptr when trying to get playout volume", kLatTag);
    return -2;
  }
  ZP_LAT_API("virtual int zorva::rtc::LocalAudioTrackImpl::getPlayoutVolume(int*)", "volume: %p",
             static_cast<void*>(volume));
  *volume = 0;
  return -4;
}

bool LocalAudioTrackImpl::addAudioFilter(zorva_refptr<rtc::IAudioFilter> filter,
                                         AudioFilterPosition position, xpal_ref_t ares) {
  if (!filter) {
    base::log(base::kLogError, "%s: to be added audio filter is nullptr.", kLatTag);
    return false;
  }
  return postAsync(ref_.get(), "addAudioFilter", ares, [this, filter, position] {
           return addAudioFilterLLApiInternal(filter, position) ? 0 : -1;
         }) == 0;
}

bool LocalAudioTrackImpl::removeAudioFilter(zorva_refptr<rtc::IAudioFilter> filter,
                                            AudioFilterPosition position, xpal_ref_t ares) {
  if (!filter) {
    base::log(base::kLogWarning, "%s: to be removed audio filter is nullptr", kLatTag);
    return false;
  }
  return postAsync(ref_.get(), "removeAudioFilter", ares, [this, filter, position] {
           return removeAudioFilterLLApiInternal(filter, position) ? 0 : -1;
         }) == 0;
}

int LocalAudioTrackImpl::enableAudioFilter(const char* id, bool enable,
                                           AudioFilterPosition position, xpal_ref_t ares) {
  if (latEmptyText(id)) {
    base::log(base::kLogWarning, "%s: LocalAudioTrackImpl::enableAudioFilter: invalid paramters",
              kLatTag);
    return -2;
  }
  ZP_LAT_API(
      "virtual int zorva::rtc::LocalAudioTrackImpl::enableAudioFilter(const char*, bool, "
      "AudioFilterPosition, xpal_ref_t)",
      "id: %s, enable: %d, position:%d", id, enable ? 1 : 0, position);
  return postAsync(ref_.get(), "enableAudioFilter", ares,
                   [this, id = std::string(id), enable, position] {
                     return enableAudioFilterLLApiInternal(id.c_str(), enable, position);
                   });
}

int LocalAudioTrackImpl::setFilterProperty(const char* id, const char* key,
                                           const char* json_value, AudioFilterPosition position,
                                           xpal_ref_t ares) {
  if (latEmptyText(id) || latEmptyText(key) || latEmptyText(json_value)) {
    base::log(base::kLogWarning, "%s: LocalAudioTrackImpl::setFilterProperty: invalid paramters",
              kLatTag);
    return -2;
  }
  ZP_LAT_API(
      "virtual int zorva::rtc::LocalAudioTrackImpl::setFilterProperty(const char*, const char*, "
      "const char*, AudioFilterPosition, xpal_ref_t)",
      "id: %s, key: %s, jsonValue: %s, position:%d", id, key, json_value, position);
  return postAsync(ref_.get(), "setFilterProperty", ares,
                   [this, id = std::string(id), key = std::string(key),
                    value = std::string(json_value), position] {
                     return setFilterPropertyLLApiInternal(id.c_str(), key.c_str(), value.c_str(),
                                                           position);
                   });
}

int LocalAudioTrackImpl::getFilterProperty(const char* id, const char* key, char* json_value,
                                           size_t buf_size, AudioFilterPosition position) {
  if (latEmptyText(id) || latEmptyText(key) || json_value == nullptr) {
    base::log(base::kLogWarning, "%s: LocalAudioTrackImpl::getFilterProperty: invalid paramters",
              kLatTag);
    return -2;
  }
  ZP_LAT_API(
      "virtual int zorva::rtc::LocalAudioTrackImpl::getFilterProperty(const char*, const char*, "
      "char*, size_t, AudioFilterPosition)",
      "id: %s, key: %s, jsonValue: %s, bufSize:%zu, position:%d", id, key, "", buf_size, position);
  int result = -1;
  const int rc = callSync(
      ref_.get(), "getFilterProperty",
      [&] { return getFilterPropertyLLApiInternal(id, key, json_value, buf_size, position); },
      &result);
  if (rc == kNotBound) return -1;
  return rc == 0 ? result : rc;
}

zorva_refptr<rtc::IAudioFilter> LocalAudioTrackImpl::getAudioFilter(const char* name,
                                                                    AudioFilterPosition position) {
  if (name == nullptr) {
    base::log(base::kLogError, "%s: input name is nullptr when trying to get audio filter", kLatTag);
    return nullptr;
  }
  if (*name == '\0') {
    base::log(base::kLogError, "%s: input name is empty string when trying to get audio filter",
              kLatTag);
    return nullptr;
  }
  zorva_refptr<rtc::IAudioFilter> out;
  callSync(
      ref_.get(), "getAudioFilter",
      [&] {
        out = getAudioFilterLLApiInternal(name, position);
        return 0;
      },
      nullptr);
  return out;
}

bool LocalAudioTrackImpl::addAudioSink(zorva_refptr<rtc::IAudioSinkBase>,
                                       const rtc::AudioSinkWants&, xpal_ref_t) {
  return false;
}

bool LocalAudioTrackImpl::removeAudioSink(zorva_refptr<rtc::IAudioSinkBase>, xpal_ref_t) {
  return false;
}

// ---- ILocalAudioTrack ----

int LocalAudioTrackImpl::setEnabled(bool enable, xpal_ref_t ares) {
  ZP_LAT_API("virtual int zorva::rtc::LocalAudioTrackImpl::setEnabled(bool, xpal_ref_t)",
             "enable: %d", enable ? 1 : 0);
  return postAsync(ref_.get(), "setEnabled", ares,
                   [this, enable] { return setEnabledLLApiInternal(enable); });
}

bool LocalAudioTrackImpl::isEnabled() {
  if (!ref_) return false;
  bool out = false;
  const int rc = callSync(
      ref_.get(), "isEnabled",
      [&] {
        out = isEnabledLLApiInternal();
        return 0;
      },
      nullptr);
  // A result that cannot be bound reads as enabled, a failed post as not.
  if (rc == kNotBound) return true;
  return rc == 0 && out;
}

rtc::LOCAL_AUDIO_STREAM_STATE LocalAudioTrackImpl::getState() {
  ZP_LAT_API("virtual LOCAL_AUDIO_STREAM_STATE zorva::rtc::LocalAudioTrackImpl::getState()",
             nullptr);
  return rtc::LOCAL_AUDIO_STREAM_STATE_STOPPED;
}

rtc::LocalAudioTrackStats LocalAudioTrackImpl::GetStats() {
  rtc::LocalAudioTrackStats out;
  callSync(
      ref_.get(), "GetStats",
      [&] {
        out = GetStatsLLApiInternal();
        return 0;
      },
      nullptr);
  return out;
}

int LocalAudioTrackImpl::adjustPublishVolume(int volume, xpal_ref_t) {
  ZP_LAT_API("virtual int zorva::rtc::LocalAudioTrackImpl::adjustPublishVolume(int, xpal_ref_t)",
             "volume: %d", volume);
  return -4;
}

int LocalAudioTrackImpl::getPublishVolume(int* volume) {
  if (volume == nullptr) {
    base::log(base::kLogError, "%s: input volume is nullptr when trying to get publish volume", kLatTag);
    return -2;
  }
  ZP_LAT_API("virtual int zorva::rtc::LocalAudioTrackImpl::getPublishVolume(int*)", "volume: %p",
             static_cast<void*>(volume));
  *volume = 0;
  return -4;
}

int LocalAudioTrackImpl::enableLocalPlayback(bool enable, bool sync, xpal_ref_t) {
  ZP_LAT_API("virtual int zorva::rtc::LocalAudioTrackImpl::enableLocalPlayback(bool, bool, xpal_ref_t)",
             "enable:%d, sync:%d", enable ? 1 : 0, sync ? 1 : 0);
  return -4;
}

int LocalAudioTrackImpl::enableEarMonitor(bool enable, int include_audio_filters, xpal_ref_t) {
  ZP_LAT_API("virtual int zorva::rtc::LocalAudioTrackImpl::enableEarMonitor(bool, int, xpal_ref_t)",
             "enable: %d, includeAudioFilters: %d", enable ? 1 : 0, include_audio_filters);
  return -4;
}

int LocalAudioTrackImpl::registerTrackObserver(rtc::ILocalAudioTrackObserver* observer, xpal_ref_t) {
  ZP_LAT_API(
      "virtual int zorva::rtc::LocalAudioTrackImpl::registerTrackObserver(ILocalAudioTrackObserver*, "
      "xpal_ref_t)",
      "observer:%p", static_cast<void*>(observer));
  return -4;
}

int LocalAudioTrackImpl::unregisterTrackObserver(rtc::ILocalAudioTrackObserver* observer) {
  ZP_LAT_API(
      "virtual int zorva::rtc::LocalAudioTrackImpl::unregisterTrackObserver(ILocalAudioTrackObserver*)",
      "observer:%p", static_cast<void*>(observer));
  return -4;
}

// ---- ILocalAudioTrackEx ----

void LocalAudioTrackImpl::attach(std::shared_ptr<ITrackAudioState>, std::shared_ptr<AudioNodeBase>,
                                 uint32_t source_id) {
  ZP_LAT_API(
      "virtual void zorva::rtc::LocalAudioTrackImpl::attach(zorva_refptr<AudioState>, "
      "std::shared_ptr<AudioNodeBase>, uint32_t)",
      "sourceId: %u", source_id);
  source_id_ = source_id;
}

void LocalAudioTrackImpl::detach(rtc::DetachReason reason) {
  ZP_LAT_API("virtual void zorva::rtc::LocalAudioTrackImpl::detach(DetachReason)", "reason: %u",
             static_cast<unsigned>(reason));
}

void LocalAudioTrackImpl::setMaxBufferedAudioFrameNumber(int) {}
int LocalAudioTrackImpl::setExtraAudioDelay(int, int) { return -4; }
bool LocalAudioTrackImpl::getPacketSendStats(void*) { return true; }
bool LocalAudioTrackImpl::isMediaPacketTrack() { return false; }
bool LocalAudioTrackImpl::isEncodedFrameTrack() { return false; }
int LocalAudioTrackImpl::enableMusicMode(bool) { return -4; }
int LocalAudioTrackImpl::setDetachOption(const rtc::DetachOption&) { return -4; }

// ---- bodies ----

int LocalAudioTrackImpl::enableEarMonitorLLApiInternal(int) { return -4; }

rtc::LocalAudioTrackStats LocalAudioTrackImpl::GetStatsLLApiInternal() {
  rtc::LocalAudioTrackStats stats;
  stats.source_id = source_id_;
  stats.effect_type = effectType();
  stats.enabled = true;
  return stats;
}

stats::LocalAudioTrackReading LocalAudioTrackImpl::readLocalAudioTrackStats() {
  const rtc::LocalAudioTrackStats s = GetStatsLLApiInternal();
  stats::LocalAudioTrackReading r;
  r.source_id = s.source_id;
  r.buffered_pcm_data_list_size = s.buffered_pcm_data_list_size;
  r.missed_audio_frames = s.missed_audio_frames;
  r.sent_audio_frames = s.sent_audio_frames;
  r.pushed_audio_frames = s.pushed_audio_frames;
  r.dropped_audio_frames = s.dropped_audio_frames;
  r.further = {s.playout_audio_frames, static_cast<uint32_t>(s.effect_type)};
  r.enabled = s.enabled;
  return r;
}

int LocalAudioTrackImpl::effectType() {
  auto post = composite(kPostProcessingPosition);
  if (!post) return 0;
  const int count = post->getAudioFilterCount();
  for (int i = 0; i < count; ++i) {
    auto filter = post->getAudioFilterAt(i);
    const int code = builtin_effect_names_->codeOf(filter.get());
    if (code != -1) return code;
  }
  return 0;
}

int LocalAudioTrackImpl::setEnabledLLApiInternal(bool enable) {
  if (enable == enabled_) return 0;
  enabled_ = enable;
  std::lock_guard<std::mutex> guard(filter_mutex_);
  for (auto& [position, composite] : filter_composites_) composite->setEnabled(enable);
  return 0;
}

bool LocalAudioTrackImpl::isEnabledLLApiInternal() { return enabled_; }

bool LocalAudioTrackImpl::addAudioFilterLLApiInternal(const zorva_refptr<rtc::IAudioFilter>& filter,
                                                      AudioFilterPosition position) {
  if (!filter) {
    base::log(base::kLogError, "%s: to be added audio filter is nullptr.", kLatTag);
    return false;
  }
  if (enabled_) {
    base::log(base::kLogWarning, "%s: cannot add audio filter when audio track has been enabled.",
              kLatTag);
    return false;
  }
  std::lock_guard<std::mutex> guard(filter_mutex_);
  const auto it = filter_composites_.find(position);
  if (it == filter_composites_.end()) return false;
  return it->second->addAudioFilter(filter);
}

bool LocalAudioTrackImpl::removeAudioFilterLLApiInternal(
    const zorva_refptr<rtc::IAudioFilter>& filter, AudioFilterPosition position) {
  if (!filter) {
    base::log(base::kLogWarning, "%s: to be removed audio filter is nullptr", kLatTag);
    return false;
  }
  if (enabled_) {
    base::log(base::kLogWarning,
              "%s: cannot remove audio filter when audio track has been enabled.", kLatTag);
    return false;
  }
  std::lock_guard<std::mutex> guard(filter_mutex_);
  const auto it = filter_composites_.find(position);
  if (it == filter_composites_.end()) return false;
  return it->second->removeAudioFilter(filter);
}

int LocalAudioTrackImpl::enableAudioFilterLLApiInternal(const char* id, bool enable,
                                                        AudioFilterPosition position) {
  if (latEmptyText(id)) {
    base::log(base::kLogWarning, "%s: LocalAudioTrackImpl::enableAudioFilter: invalid paramters",
              kLatTag);
    return -2;
  }
  auto c = composite(position);
  if (!c) {
    base::log(base::kLogWarning,
              "%s: LocalAudioTrackImpl::enableAudioFilter, not find filter composite:%d", kLatTag,
              position);
    return -2;
  }
  auto filter = c->getAudioFilter(id);
  if (!filter) return -2;
  filter->setEnabled(enable);
  return 0;
}

int LocalAudioTrackImpl::setFilterPropertyLLApiInternal(const char* id, const char* key,
                                                        const char* json_value,
                                                        AudioFilterPosition position) {
  if (latEmptyText(id) || latEmptyText(key) || latEmptyText(json_value)) {
    base::log(base::kLogWarning, "%s: LocalAudioTrackImpl::setFilterProperty: invalid paramters",
              kLatTag);
    return -2;
  }
  auto c = composite(position);
  if (!c) {
    base::log(base::kLogWarning,
              "%s: LocalAudioTrackImpl::setFilterProperty, not find filter composite:%d", kLatTag,
              position);
    return -2;
  }
  auto filter = c->getAudioFilter(id);
  if (!filter) return -2;
  return filter->setProperty(key, json_value, static_cast<int>(std::strlen(json_value)));
}

int LocalAudioTrackImpl::getFilterPropertyLLApiInternal(const char* id, const char* key,
                                                        char* json_value, size_t buf_size,
                                                        AudioFilterPosition position) {
  if (latEmptyText(id) || latEmptyText(key) || json_value == nullptr) {
    base::log(base::kLogWarning, "%s: LocalAudioTrackImpl::getFilterProperty: invalid paramters",
              kLatTag);
    return -2;
  }
  auto c = composite(position);
  if (!c) {
    base::log(base::kLogWarning,
              "%s: LocalAudioTrackImpl::getFilterProperty, not find filter composite:%d", kLatTag,
              position);
    return -2;
  }
  auto filter = c->getAudioFilter(id);
  if (!filter) return -2;
  // The filter takes an int size: a larger buffer is offered as the most
  // an int can say.
  const int size = buf_size > 0x7fffffff ? 0x7fffffff : static_cast<int>(buf_size);
  return filter->getProperty(key, json_value, size);
}

zorva_refptr<rtc::IAudioFilter> LocalAudioTrackImpl::getAudioFilterLLApiInternal(
    const char* name, AudioFilterPosition position) {
  if (name == nullptr) {
    base::log(base::kLogError, "%s: input name is nullptr when trying to get audio filter", kLatTag);
    return nullptr;
  }
  if (*name == '\0') {
    base::log(base::kLogError, "%s: input name is empty string when trying to get audio filter",
              kLatTag);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(filter_mutex_);
  const auto it = filter_composites_.find(position);
  if (it == filter_composites_.end()) {
    base::log(base::kLogWarning, "%s: the position %d is invalid.", kLatTag, position);
    return nullptr;
  }
  auto filter = it->second->getAudioFilter(name);
  if (!filter) {
    base::log(base::kLogWarning, "%s: failed to find the audio filter at position %d, by name:%s",
              kLatTag, position, name);
  }
  return filter;
}

int LocalAudioTrackImpl::adjustPlayoutVolumeLLApiInternal(int) { return -4; }
int LocalAudioTrackImpl::getPlayoutVolumeLLApiInternal(int*) { return -4; }
int LocalAudioTrackImpl::adjustPublishVolumeLLApiInternal(int) { return -4; }
int LocalAudioTrackImpl::getPublishVolumeLLApiInternal(int*) { return -4; }
int LocalAudioTrackImpl::enableLocalPlaybackLLApiInternal(bool, bool) { return -4; }
bool LocalAudioTrackImpl::addAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>&,
                                                    const rtc::AudioSinkWants&) {
  return false;
}
bool LocalAudioTrackImpl::removeAudioSinkLLApiInternal(const zorva_refptr<rtc::IAudioSinkBase>&) {
  return false;
}
rtc::LOCAL_AUDIO_STREAM_STATE LocalAudioTrackImpl::getStateLLApiInternal() {
  return rtc::LOCAL_AUDIO_STREAM_STATE_STOPPED;
}
int LocalAudioTrackImpl::registerTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver*) {
  return -4;
}
int LocalAudioTrackImpl::unregisterTrackObserverLLApiInternal(rtc::ILocalAudioTrackObserver*) {
  return -4;
}

}  // namespace zorva::audio
#undef ZP_LAT_API
