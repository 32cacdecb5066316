#include "rtc/params/call_params.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <utility>

#include "base/log/log.h"
#include "rtc/audio_payload_types.h"
#include "rtc/params/call_param_defaults.h"
#include "rtc/params/call_param_keys.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

// A JSON number's integer part, or false when it lies outside int32: a large
// value must never wrap or clamp into one a check accepts.
bool callParamIntOf(const commons::JsonValue& value, int32_t& out) {
  if (!value.isNumber()) return false;
  const double d = std::trunc(value.asDouble(0));
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
  out = static_cast<int32_t>(d);
  return true;
}

// The check the store runs: it owns the value check and remembers which key
// of which store it guards.
struct CallParamTextCheck {
  int64_t store;
  std::string key;
  ParameterValueCheck check;

  bool operator()(const xpal_value_t* value) const {
    if (value == nullptr || value->type != XPAL_VALUE_STRING || value->str == nullptr) {
      return false;
    }
    // The whole text must be one JSON value; "1x" is not a number.
    cJSON* node = cJSON_ParseWithOpts(value->str, nullptr, 1);
    const commons::JsonValue parsed = commons::JsonValue::wrap(node, true);
    return parsed.isValid() && check(parsed);
  }
};

int callParamVerify(const xpal_value_t* value, uintptr_t argc, uintptr_t* argv) {
  if (argc != 1) return 1;
  const auto* check = reinterpret_cast<const CallParamTextCheck*>(argv[0]);
  // The store refuses on non-zero.
  return (*check)(value) ? 0 : 1;
}

void callParamReleaseCheck(uintptr_t argc, uintptr_t* argv) {
  if (argc == 1) delete reinterpret_cast<CallParamTextCheck*>(argv[0]);
}

// Writes `key`'s default, then guards it with `check`.
template <typename T>
void writeCheckedDefault(int64_t store, const commons::ConfigKey<T>& key, const T& value,
                         ParameterValueCheck check) {
  writeCallParamDefault(store, key, value);
  if (check) registerParameterCheck(store, key.key(), std::move(check));
}

int mediaVolumeCheck(int32_t value, const char* what) {
  // Accepts -1, 0 and 1.
  if (static_cast<uint32_t>(value) + 1u < 3u) return 0;
  base::log(base::kLogError, "The value set by the %s is invalid", what);
  return -1;
}

int customPayloadTypeCheck(int32_t value) {
  if (isSupportedAudioPayloadType(static_cast<uint32_t>(value))) return 0;
  base::log(base::kLogInfo, "custom audio payload type fail, payload type: %d is not supported",
            value);
  return -1;
}

int fecPairCheck(int32_t a, int32_t b) { return b >= 0 && b < a ? 0 : -1; }

struct CallParamMark {
  const std::string* name;
  const char* why;
};

}  // namespace

void writeCallParamEmptyJson(int64_t store, const commons::ConfigKey<commons::JsonValue>& key) {
  if (key.key().empty()) return;
  xpal_value_set_string(store, key.key().c_str(), 0, "");
}

ParameterValueCheck makeIntParameterCheck(std::function<int(int32_t)> check) {
  if (!check) return {};
  return [check = std::move(check)](const commons::JsonValue& value) {
    int32_t n = 0;
    return callParamIntOf(value, n) && check(n) == 0;
  };
}

ParameterValueCheck makeIntPairParameterCheck(std::function<int(int32_t, int32_t)> check) {
  if (!check) return {};
  return [check = std::move(check)](const commons::JsonValue& value) {
    if (!value.isArray() || value.arraySize() != 2) return false;
    int32_t a = 0;
    int32_t b = 0;
    return callParamIntOf(value.arrayItem(0), a) && callParamIntOf(value.arrayItem(1), b) &&
           check(a, b) == 0;
  };
}

uint64_t registerParameterCheck(int64_t store, const std::string& key, ParameterValueCheck check) {
  if (!check || key.empty()) return 0;
  auto* copy = new CallParamTextCheck{store, key, std::move(check)};
  const uint64_t id =
      xpal_value_verify_register_args(store, key.c_str(), &callParamVerify, &callParamReleaseCheck,
                                      1, reinterpret_cast<uintptr_t>(copy));
  if (id == 0) delete copy;
  return id;
}

void writeAudioParameterDefaults(int64_t store) {
  writeAudioDefaultValues(store);
  writeCheckedDefault(store, kCheAudioUseMediaVolumeInHeadset, -1,
                      makeIntParameterCheck([](int32_t v) {
                        return mediaVolumeCheck(v, "use_media_volume_in_headset");
                      }));
  writeCheckedDefault(store, kCheAudioUseMediaVolumeInAudience, -1,
                      makeIntParameterCheck([](int32_t v) {
                        return mediaVolumeCheck(v, "use_media_volume_in_audience");
                      }));
  writeCheckedDefault(store, kCheAudioUseMediaVolumeInSolo, -1,
                      makeIntParameterCheck([](int32_t v) {
                        return mediaVolumeCheck(v, "use_media_volume_in_solo");
                      }));
  // The default is not a supported type: it means "none chosen", and a later
  // write must name a real one.
  writeCheckedDefault(store, kCheAudioCustomPayloadType, 254,
                      makeIntParameterCheck(&customPayloadTypeCheck));
}

void writeVideoParameterDefaults(int64_t store) { writeVideoDefaultValues(store); }

void writeNetworkParameterDefaults(int64_t store) { writeNetworkDefaultValues(store); }

void writeGeneralParameterDefaults(int64_t store) {
  writeGeneralDefaultValues(store);
  writeCheckedDefault(store, kRtcChannelProfile, 0, makeIntParameterCheck([](int32_t v) {
                        return v == 0 || v == 1 ? 0 : -1;
                      }));
  writeCheckedDefault(store, kRtcClientRole, 2, makeIntParameterCheck([](int32_t v) {
                        return v == 1 || v == 2 ? 0 : -1;
                      }));
  writeCheckedDefault(store, kCheAudioFec, commons::IntPair{0, 0},
                      makeIntPairParameterCheck(&fecPairCheck));
  writeCheckedDefault(store, kCheAudioRsfec, commons::IntPair{0, 0},
                      makeIntPairParameterCheck(&fecPairCheck));
}

bool isRemoteRefusedCallParameter(std::string_view name) {
  static const CallParamMark kRefused[] = {
      {&kRtcIgnoreCertificate.key(), "certificate checks"},
      {&kRtcDisableDomainVerificationForTestPurpose.key(), "host-name checks"},
      {&kRtcEnableCryptoAccess.key(), "crypto on the access path"},
      {&kRtcEnableSecureTokenValidation.key(), "token validation"},
      {&kRtcWorkerChannelAllCipher.key(), "worker channel encryption"},
      {&kRtcMediaRelayWmIpForTestPurpose.key(), "test relay address in place of the real one"},
  };
  for (const auto& mark : kRefused) {
    if (*mark.name == name) return true;
  }
  return false;
}

bool isSecretCallParameter(std::string_view name) { return name == kRtcEncryptionMasterKey.key(); }

}  // namespace zorva::rtc
