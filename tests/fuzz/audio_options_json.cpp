// Audio options read from arbitrary JSON text, as applications and remote
// configuration hand them over. Contract: the reader never fails loudly; a
// text that sets nothing leaves the record empty; reading the same text again
// changes nothing; the difference against an empty record merged back gives
// the record (the dump path excepted); a store folds it over its defaults.
#include <cstddef>
#include <cstdint>
#include <string>

#include "audio/options/audio_options.h"
#include "audio/options/layered_option_store.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::audio::AudioOptions;
  const std::string text(reinterpret_cast<const char*>(data), size);
  AudioOptions record;
  const bool any = audioOptionsFromJsonText(record, text);
  zorva::fuzz::check(any || record == AudioOptions(), "a text that set nothing changed the record");

  AudioOptions again = record;
  zorva::fuzz::check(audioOptionsFromJsonText(again, text) == any, "a second read answers differently");
  zorva::fuzz::check(again == record, "a second read of the same text changed the record");

  AudioOptions rebuilt;
  mergeAudioOptions(rebuilt, audioOptionsDifference(AudioOptions(), record));
  rebuilt.neteq_dump_path = record.neteq_dump_path;
  zorva::fuzz::check(rebuilt == record, "difference from empty lost a field");

  zorva::audio::LayeredOptionStore<AudioOptions> store;
  zorva::fuzz::check(store.setLayer(50, record), "layer 50 refused");
  AudioOptions expected = zorva::audio::audioOptionsLayerZeroDefaults();
  mergeAudioOptions(expected, record);
  zorva::fuzz::check(store.merged() == expected, "the fold differs from a plain merge");
  return 0;
}
