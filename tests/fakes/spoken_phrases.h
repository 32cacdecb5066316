// Real speech for detector and concealment tests: sentences spoken by the
// espeak-ng synthesiser and resampled by sox at test time, joined into one
// signal with silence between them. Both tools are deterministic for a given
// text, voice and version, so a test sees the same samples on every run.
#ifndef ZP_TESTS_FAKES_SPOKEN_PHRASES_H
#define ZP_TESTS_FAKES_SPOKEN_PHRASES_H

#include <optional>
#include <string>
#include <vector>

#include "fakes/audio_generators.h"

namespace fakes {

// Sentences chosen to cover voiced, unvoiced and plosive sounds.
const std::vector<std::string>& defaultSentences();

// Each sentence at `rate` Hz mono, trimmed of the synthesiser's own leading
// and trailing silence and scaled so that the loudest sample of the whole
// signal is `amplitude` (kept at the synthesiser's level when it is 0 or
// less), with `gap_ms` of digital silence before, between
// and after them. `phrases` holds each sentence's [begin, end). Null, with
// the reason in `error`, when a tool is missing or fails.
std::optional<SpeechLikeSignal> makeSpokenPhrases(int rate, const std::vector<std::string>& sentences,
                                                  int gap_ms, double amplitude, std::string* error);

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_SPOKEN_PHRASES_H
