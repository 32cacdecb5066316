/*
 * Serves a fixed table of extensions: listing copies its rows out in order, and an audio request
 * goes from exact name to row to concrete class. Several names can share a class, and the filter
 * is given the name it was found under. Audio filters leave as smart pointers, video objects as
 * raw pointers that already carry one reference for the caller to release.
 */
#include "audio/builtin/builtin_extension_provider.h"

#include <cstring>
#include <string>

#include "audio/builtin/audio_filter_formant.h"
#include "audio/builtin/builtin_audio_filters.h"
#include "audio/builtin/builtin_ref_counted.h"
#include "audio/builtin/i420_file_dumper.h"
#include "audio/builtin/local_voice_reverb.h"

namespace zorva::audio {

namespace {

// Selects the class createAudioFilter builds; kVideo marks rows that are listed but yield no audio
// filter.
enum class Made { kNoiseSuppression, kFormant, kReverb, kSoundPosition, kHeadphoneEq, kVideo };

struct Row {
  int type;
  const char* name;
  Made made;
};

// Row order is listing order, and the first matching name wins. Keep kExtensionCount equal to the
// number of rows: too small does not compile, too large adds rows with a null name that strcmp
// would read.
constexpr Row kExtensions[BuiltinExtensionProvider::kExtensionCount] = {
    {10000, "noise_suppression_local_playback", Made::kNoiseSuppression},
    {10000, "formant_local_playback", Made::kFormant},
    {10000, "local_voice_reverb_local_playback", Made::kReverb},
    {10001, "formant_post", Made::kFormant},
    {10001, "local_voice_reverb_post", Made::kReverb},
    {10002, "sound_position_remote_playback", Made::kSoundPosition},
    {10003, "sound_position_pcm", Made::kSoundPosition},
    {10003, "formant_pcm", Made::kFormant},
    {10006, "headphone_equalizer_remote_mixed_playback", Made::kHeadphoneEq},
    {1, "beauty.builtin", Made::kVideo},
    {4, "file.builtin", Made::kVideo},
};

template <typename T>
zorva_refptr<rtc::IAudioFilter> makeFilter(const char* name) {
  return zorva_refptr<rtc::IAudioFilter>(new BuiltinRefCounted<T>(std::string(name)));
}

// A new object holding the caller's one reference.
RefCountInterface* handOut(RefCountInterface* object) {
  // BuiltinRefCounted starts at 0. Without this step the caller's Release would move the count to
  // -1 and the object would not be deleted.
  object->AddRef();
  return object;
}

}  // namespace

zorva_refptr<BuiltinExtensionProvider> BuiltinExtensionProvider::create() {
  return zorva_refptr<BuiltinExtensionProvider>(new BuiltinRefCounted<BuiltinExtensionProvider>());
}

void BuiltinExtensionProvider::setExtensionControl(rtc::IExtensionControl* control) {
  // Stores the bare pointer and takes no ownership.
  control_.store(control);
}

void BuiltinExtensionProvider::listExtensions(rtc::ExtensionMetaInfo* extensions, int& count) {
  if (extensions == nullptr) return;
  // count is both capacity and result, so the capacity is saved before the reset: 3 gives three
  // rows, 20 gives all 11, -1 gives none.
  const int room = count;
  count = 0;
  for (const Row& row : kExtensions) {
    if (count >= room) break;
    extensions[count].type = row.type;
    extensions[count].extensionName = row.name;
    ++count;
  }
}

zorva_refptr<rtc::IAudioFilter> BuiltinExtensionProvider::createAudioFilter(const char* name) {
  if (name == nullptr) return nullptr;
  for (const Row& row : kExtensions) {
    if (std::strcmp(row.name, name) != 0) continue;
    switch (row.made) {
      case Made::kNoiseSuppression:
        return makeFilter<NoiseSuppressionPlaybackFilter>(row.name);
      case Made::kFormant:
        return makeFilter<AudioFilterFormant>(row.name);
      case Made::kReverb:
        return makeFilter<LocalVoiceReverbFilter>(row.name);
      case Made::kSoundPosition:
        return makeFilter<SoundPositionFilter>(row.name);
      case Made::kHeadphoneEq:
        return makeFilter<HeadphoneEqualizerFilter>(row.name);
      case Made::kVideo:
        return nullptr;
    }
  }
  return nullptr;
}

RefCountInterface* BuiltinExtensionProvider::createVideoFilter(const char* name) {
  if (name == nullptr || std::strcmp(name, "beauty.builtin") != 0) return nullptr;
  return handOut(new BuiltinRefCounted<BuiltinBeautyVideoFilter>());
}

RefCountInterface* BuiltinExtensionProvider::createVideoSink(const char* name) {
  if (name == nullptr || std::strcmp(name, "file.builtin") != 0) return nullptr;
  return handOut(new BuiltinRefCounted<I420FileDumper>());
}

int BuiltinBeautyVideoFilter::setCallback(RefCountInterface* callback) {
  if (callback == nullptr) return -1;
  // Declared outside the locked block so that the old callback is released after the mutex is
  // free. Its last release may run foreign code, and a call back into this filter would otherwise
  // deadlock. Setting the same callback again is fine too, as the old reference lasts until the
  // new one is held.
  zorva_refptr<RefCountInterface> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(callback_);
    callback_ = callback;
  }
  return 0;
}

int BuiltinBeautyVideoFilter::clearCallback() {
  zorva_refptr<RefCountInterface> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only moves the reference out under the lock; the release happens on return, as in
    // setCallback.
    previous = std::move(callback_);
  }
  return 0;
}

}  // namespace zorva::audio
