// A connection's call parameters: the writers that fill a fresh parameter
// store with every key's default, the value checks that guard a few keys
// against bad writes, and the marks that tell remote data what it may not set.
//
// A parameter store is an `xpal` object-store handle whose values are JSON
// texts (see commons/config/param_config.h); the keys are in
// call_param_keys.h.
#ifndef ZP_RTC_PARAMS_CALL_PARAMS_H
#define ZP_RTC_PARAMS_CALL_PARAMS_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "commons/json_value.h"

namespace zorva::rtc {

// Each writes every default of its block into `store` and registers the
// checks of the block's checked keys after their defaults. Call all four, in
// this order, right after creating and opening a connection's store and
// before watching any key. Failed writes and registrations are silent.
void writeAudioParameterDefaults(int64_t store);
void writeVideoParameterDefaults(int64_t store);
void writeNetworkParameterDefaults(int64_t store);
void writeGeneralParameterDefaults(int64_t store);

// Judges a parsed value a later write tries to store: true accepts it.
using ParameterValueCheck = std::function<bool(const commons::JsonValue&)>;

// A check on one int32: the value must be a JSON number within the int32
// range; `check` gets its integer part and accepts with 0. Anything else is
// refused without calling `check`. An empty `check` gives an empty result.
ParameterValueCheck makeIntParameterCheck(std::function<int(int32_t)> check);
// The same for a JSON array of exactly two such numbers.
ParameterValueCheck makeIntPairParameterCheck(std::function<int(int32_t, int32_t)> check);

// Attaches `check` to `key` of `store`: a write whose text is not exactly one
// JSON value, or whose value `check` refuses, is refused and the stored value
// stays. The check lives as long as the store keeps the registration.
// Returns the registration (non-zero), or 0 when `check` is empty, the key
// empty or the store refuses; the key then stays unchecked.
uint64_t registerParameterCheck(int64_t store, const std::string& key, ParameterValueCheck check);

// Parameters that switch a security measure off. Local code may set them;
// parameters that arrive from remote data must not.
bool isRemoteRefusedCallParameter(std::string_view name);
// Parameters whose value is a secret: never logged, shown or reported.
bool isSecretCallParameter(std::string_view name);

}  // namespace zorva::rtc

#endif  // ZP_RTC_PARAMS_CALL_PARAMS_H
