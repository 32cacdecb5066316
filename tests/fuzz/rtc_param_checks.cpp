// The call parameter checks on arbitrary text: the first byte picks a checked
// key, the rest is the text written to it. A refused write must leave the
// stored value as it was; an accepted one must store the text unchanged and
// satisfy the key's rule when read back.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtc/audio_payload_types.h"
#include "rtc/params/call_params.h"
#include "xpal/xpal.h"

namespace {

const char* const kRtcFuzzKeys[] = {
    "che.audio.use_media_volume_in_headset", "che.audio.use_media_volume_in_audience",
    "che.audio.use_media_volume_in_solo",    "che.audio.custom_payload_type",
    "rtc.channel_profile",                   "rtc.client_role",
    "che.audio.fec",                         "che.audio.rsfec",
};

int64_t rtcFuzzStore() {
  static const int64_t store = [] {
    const int64_t h = xpal_kobj_open(0, "/fuzz/rtc/params", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    zorva::rtc::writeAudioParameterDefaults(h);
    zorva::rtc::writeGeneralParameterDefaults(h);
    return h;
  }();
  return store;
}

std::string rtcFuzzStored(int64_t store, const char* key) {
  char* out = nullptr;
  if (xpal_value_get(store, key, XPAL_VALUE_STRING, &out) < 0 || out == nullptr) std::abort();
  std::string text(out);
  xpal_free(out);
  return text;
}

bool rtcFuzzInt(const cJSON* n, int32_t& out) {
  if (!cJSON_IsNumber(n)) return false;
  const double d = std::trunc(n->valuedouble);
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return false;
  out = static_cast<int32_t>(d);
  return true;
}

// The rule each key enforces, judged independently of the checks.
bool rtcFuzzAllowed(size_t which, const cJSON* v) {
  int32_t a = 0;
  int32_t b = 0;
  switch (which) {
    case 0:
    case 1:
    case 2:
      return rtcFuzzInt(v, a) && a >= -1 && a <= 1;
    case 3:
      return rtcFuzzInt(v, a) && zorva::rtc::isSupportedAudioPayloadType(static_cast<uint32_t>(a));
    case 4:
      return rtcFuzzInt(v, a) && (a == 0 || a == 1);
    case 5:
      return rtcFuzzInt(v, a) && (a == 1 || a == 2);
    default:
      return cJSON_IsArray(v) && cJSON_GetArraySize(v) == 2 &&
             rtcFuzzInt(cJSON_GetArrayItem(v, 0), a) && rtcFuzzInt(cJSON_GetArrayItem(v, 1), b) &&
             b >= 0 && b < a;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t which = data[0] % (sizeof kRtcFuzzKeys / sizeof kRtcFuzzKeys[0]);
  const char* key = kRtcFuzzKeys[which];
  // The store takes NUL-terminated text: the input up to its first NUL.
  const std::string text(reinterpret_cast<const char*>(data + 1),
                         strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
  const int64_t store = rtcFuzzStore();
  const std::string before = rtcFuzzStored(store, key);
  const int rc = xpal_value_set_string(store, key, 0, text.c_str());
  const std::string after = rtcFuzzStored(store, key);

  cJSON* parsed = cJSON_ParseWithOpts(text.c_str(), nullptr, 1);
  const bool allowed = parsed != nullptr && rtcFuzzAllowed(which, parsed);
  cJSON_Delete(parsed);
  if (allowed != (rc >= 0)) std::abort();
  if (rc >= 0 ? after != text : after != before) std::abort();
  return 0;
}
