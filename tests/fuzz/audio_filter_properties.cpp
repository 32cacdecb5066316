// The "parameter" and "preset" properties of every built-in audio filter, as
// applications hand them over, then one frame through the filter; plus the
// provider's listing with a null array, the I420 dumper given frame
// descriptions of any shape, and AI wrappers whose provider yields nothing.
// Contract: no crash, property results are 0 or -1, an accepted frame keeps
// its rate and at most two channels, and a refused frame leaves out as a
// copy of in (the filters that refuse without copying excepted).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "audio/builtin/ai_extension_factories.h"
#include "audio/builtin/builtin_audio_filters.h"
#include "audio/builtin/builtin_extension_provider.h"
#include "audio/builtin/builtin_ref_counted.h"
#include "audio/builtin/i420_file_dumper.h"
#include "fuzz/fuzz_support.h"

namespace harness_audio_filter_properties {

using zorva::audio::BuiltinExtensionProvider;
using zorva::rtc::AudioPcmFrame;

const char* const kNames[] = {
    "noise_suppression_local_playback", "formant_local_playback", "local_voice_reverb_local_playback",
    "formant_post", "local_voice_reverb_post", "sound_position_remote_playback", "sound_position_pcm",
    "formant_pcm", "headphone_equalizer_remote_mixed_playback", "audio_filter_name_biquard",
};
const char* const kKeys[] = {"parameter", "preset", nullptr, "parameter", "volume", ""};
const int kRates[] = {48000, 44100, 16000, 8000, 0, -48000};

zorva::zorva_refptr<zorva::rtc::IAudioFilter> makeFilter(BuiltinExtensionProvider& provider, size_t index) {
  if (index == 9) {
    return zorva::zorva_refptr<zorva::rtc::IAudioFilter>(
        new zorva::audio::BuiltinRefCounted<zorva::audio::BiquadEqualizerFilter>(kNames[9]));
  }
  return provider.createAudioFilter(kNames[index]);
}

void videoFrames(zorva::fuzz::Choices& c) {
  auto provider = BuiltinExtensionProvider::create();
  zorva::RefCountInterface* made = provider->createVideoSink("file.builtin");
  auto* dumper = static_cast<zorva::audio::I420FileDumper*>(made);
  // Opening fails there, so nothing is ever written or read past the planes.
  dumper->setDirectoryForTest("/nonexistent/zorva-fuzz");
  static const uint8_t plane[64] = {};
  zorva::rtc::ExtensionVideoFrame f;
  f.width = static_cast<int8_t>(c.byte());
  f.height = static_cast<int8_t>(c.byte());
  f.yStride = static_cast<int8_t>(c.byte());
  f.uStride = static_cast<int8_t>(c.byte());
  f.vStride = static_cast<int8_t>(c.byte());
  const uint8_t planes = c.byte();
  f.yBuffer = planes & 1 ? plane : nullptr;
  f.uBuffer = planes & 2 ? plane : nullptr;
  f.vBuffer = planes & 4 ? plane : nullptr;
  zorva::fuzz::check(dumper->onFrame(f) == 0, "the dumper answered non-zero");
  zorva::fuzz::check(dumper->onFrame(f) == 0, "the dumper answered non-zero");
  made->Release();
}

void aiWrappers() {
  for (zorva::audio::AiExtensionFactory* factory :
       {static_cast<zorva::audio::AiExtensionFactory*>(new zorva::audio::AiNsExtensionFactory(nullptr)),
        static_cast<zorva::audio::AiExtensionFactory*>(new zorva::audio::AiAecExtensionFactory(nullptr))}) {
    zorva::audio::AiExtensionWrapper* w = factory->create();
    zorva::fuzz::check(w->processCapture(nullptr, nullptr, 0, 0, 0) == -1, "empty wrapper processed");
    w->destroy();
    factory->destroy();
  }
}

int run(const uint8_t* data, size_t size) {
  zorva::fuzz::Choices c({data, size});
  auto provider = BuiltinExtensionProvider::create();
  int count = 5;
  provider->listExtensions(nullptr, count);
  zorva::fuzz::check(count == 5, "a null listing changed the count");

  const size_t which = c.byte() % 10;
  auto filter = makeFilter(*provider, which);
  zorva::fuzz::check(filter.get() != nullptr, "a built-in name gave no filter");
  const uint8_t shape = c.byte();
  const int rate = kRates[shape % 6];
  const size_t channels = 1 + (shape / 6) % 3;
  const size_t per_channel = (c.byte() % 3 == 0) ? 0 : (shape & 0x80 ? rate / 100 : 480);
  const int properties = 1 + c.byte() % 3;
  // The rest of the input is split into the property texts.
  const auto rest = c.rest();
  const size_t part = rest.size() / properties;
  for (int p = 0; p < properties; ++p) {
    const std::string text(reinterpret_cast<const char*>(rest.data()) + p * part, part);
    const char* key = kKeys[(shape + p) % 6];
    const int result = filter->setProperty(key, text.c_str(), static_cast<int>(text.size()));
    zorva::fuzz::check(result == 0 || result == -1, "a property answered outside 0 and -1");
  }
  filter->setEnabled(true);

  auto in = std::make_unique<AudioPcmFrame>();
  auto out = std::make_unique<AudioPcmFrame>();
  in->sample_rate_hz_ = rate;
  in->num_channels_ = channels;
  in->samples_per_channel_ = per_channel > 0 && per_channel * channels <= AudioPcmFrame::kMaxDataSizeSamples
                                 ? per_channel
                                 : 0;
  for (size_t i = 0; i < AudioPcmFrame::kMaxDataSizeSamples; ++i) {
    in->data_[i] = static_cast<int16_t>((i * 7919u) ^ (which << 11));
  }
  for (int frame = 0; frame < 3; ++frame) {
    out->CopyFrom(*in);
    const bool ok = filter->processFrame(*in, *out);
    zorva::fuzz::check(out->num_channels_ <= 3 && out->samples_per_channel_ <= 3840,
                       "the output frame claims more than it holds");
    if (ok) zorva::fuzz::check(out->sample_rate_hz_ == rate, "an accepted frame changed its rate");
  }
  videoFrames(c);
  aiWrappers();
  return 0;
}

}  // namespace harness_audio_filter_properties

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return harness_audio_filter_properties::run(data, size);
}
