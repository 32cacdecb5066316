// Internal to the call parameter writers: the default tables' entry type,
// the typed default writes, and the per-block writers generated from the key
// table. Only call_params.cpp and the generated source include this.
#ifndef ZP_RTC_PARAMS_CALL_PARAM_DEFAULTS_H
#define ZP_RTC_PARAMS_CALL_PARAM_DEFAULTS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "commons/config/param_config.h"

namespace zorva::rtc {

// One scalar default. `Value` is the key's type except for strings, which are
// kept as literals so the tables need no start-up code.
template <typename Key, typename Value>
struct CallParamDefault {
  const commons::ConfigKey<Key>* key;
  Value value;
};

// The typed default write: the value's JSON form under the key's name, flags
// 0. Its result is not examined: a failed write (say an empty name) is
// skipped and the next key written.
template <typename T>
void writeCallParamDefault(int64_t store, const commons::ConfigKey<T>& key, const T& value) {
  key.write(store, value);
}

template <typename Key, typename Value, size_t N>
void writeCallParamDefaults(int64_t store, const CallParamDefault<Key, Value> (&table)[N]) {
  for (const auto& entry : table) writeCallParamDefault<Key>(store, *entry.key, Key(entry.value));
}

// A JSON-value parameter without a value is stored as the empty text.
void writeCallParamEmptyJson(int64_t store, const commons::ConfigKey<commons::JsonValue>& key);

template <size_t N>
void writeCallParamEmptyJson(int64_t store,
                             const commons::ConfigKey<commons::JsonValue>* const (&keys)[N]) {
  for (const auto* key : keys) writeCallParamEmptyJson(store, *key);
}

// Every default of one block, without the block's checks.
void writeAudioDefaultValues(int64_t store);
void writeVideoDefaultValues(int64_t store);
void writeNetworkDefaultValues(int64_t store);
void writeGeneralDefaultValues(int64_t store);

}  // namespace zorva::rtc

#endif  // ZP_RTC_PARAMS_CALL_PARAM_DEFAULTS_H
