// AudioOptions: every tunable of the audio engine in one record of optional
// fields (device module adm_*, processing apm_*, codec acm_*, jitter buffer
// neteq_* and a few engine-wide switches). An unset field expresses no
// opinion, so that records from several sources can be layered (see
// LayeredOptionStore). Records are passed by value; nobody keeps a pointer
// into another party's record.
//
// The record is declared in the public header; the field kinds, JSON keys and
// bottom-layer defaults come from the one table in audio_options_fields.h,
// which audio_options.cpp checks against the record field by field.
#ifndef ZP_AUDIO_OPTIONS_AUDIO_OPTIONS_H
#define ZP_AUDIO_OPTIONS_AUDIO_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/options/audio_options_fields.h"
#include "zorva/audio_options.h"

namespace zorva::commons {
class JsonValue;
}  // namespace zorva::commons

namespace zorva::audio {

// The value type of a field and how the JSON reader takes it.
enum class AudioOptionType : uint8_t {
  kBool,
  kInt32,
  kUint32,
  kInt32FromBool,  // int32, read from JSON true/false as 1/0
  kString,
};

// One row of the field table, in declaration order.
struct AudioOptionField {
  const char* name;  // also the JSON key when `json`
  AudioOptionType type;
  bool json;           // fromJson reads it
  bool layer0Default;  // the store's bottom layer sets it
};

#define ZP_AUDIO_OPTION_TYPE_B bool
#define ZP_AUDIO_OPTION_TYPE_I int32_t
#define ZP_AUDIO_OPTION_TYPE_U uint32_t
#define ZP_AUDIO_OPTION_TYPE_IB int32_t
#define ZP_AUDIO_OPTION_TYPE_S std::string

// The record itself (zorva/audio_options.h) is the application's; these are
// its whole-record operations. Copy takes every set field of the source and
// leaves the others unset; assignment also clears a target field whose
// source field is unset. Neither allocates except for neteq_dump_path.

// Takes every field that `layer` sets into `accumulator`; fields it leaves
// unset keep their value. Folding layers lowest first gives the effective
// options.
void mergeAudioOptions(AudioOptions& accumulator, const AudioOptions& layer);

// A record holding the fields that `update` sets to a value that `base`
// does not hold (unset in base, or different). neteq_dump_path is never
// part of it.
AudioOptions audioOptionsDifference(const AudioOptions& base, const AudioOptions& update);

// Sets every field of `options` whose key is a member of `object` with the
// expected JSON type (keys compare ASCII-case-insensitively; of duplicate
// keys the first counts). A number that does not fit the field's type
// (negative, fractional beyond range, NaN, too large) leaves it as it was,
// like a member of another type. Keys not in the table are ignored. True
// when at least one field was set; a non-object value sets nothing.
bool audioOptionsFromJson(AudioOptions& options, const commons::JsonValue& object);
// Parses `text` and reads it as above.
bool audioOptionsFromJsonText(AudioOptions& options, std::string_view text);

// The record the option store's layer 0 holds.
AudioOptions audioOptionsLayerZeroDefaults();

// The field table, in declaration order (301 rows).
std::span<const AudioOptionField> audioOptionFields();

}  // namespace zorva::audio

#endif  // ZP_AUDIO_OPTIONS_AUDIO_OPTIONS_H
