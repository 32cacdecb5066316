#include "commons/config/config_store.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_internal.h"
#include "commons/config/remote_config.h"
#include "commons/crypto/root_certs.h"

namespace zorva::commons {

namespace {

std::mutex g_env_mu;
// Guarded by g_env_mu.
std::shared_ptr<const ConfigStoreEnvironment> g_env;

// Member names whose values are secrets, matched as lower-case substrings.
constexpr const char* kSecretNameParts[] = {"master_key", "salt", "auth", "password", "secret"};

bool isSecretName(const char* name) {
  if (name == nullptr) return false;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* part : kSecretNameParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

void maskSecrets(JsonValue& node) {
  if (!node.isObject() && !node.isArray()) return;
  // Replaced after the walk: replacing a member frees the node a view is on.
  std::vector<std::pair<std::string, std::string>> masked;
  for (JsonValue child = node.children(); child.isValid(); child = child.next()) {
    if (node.isObject() && isSecretName(child.rawString())) {
      masked.emplace_back(child.rawString(), base::maskString(child.toString()));
      continue;
    }
    maskSecrets(child);
  }
  for (const auto& [name, text] : masked) node.setString(name.c_str(), text.c_str());
}

// The JSON of `key` in the layer at `path` when it has the requested type.
bool readLayerJson(const char* path, const std::string& key, int type, JsonValue& out) {
  out.reset();
  KobjHandle layer(path, false);
  std::string text;
  if (!layer.ok() || !readStringValue(layer.get(), key, text)) return false;
  out.parse(text.c_str());
  if (out.isValid() && configTypeMatches(out, type)) return true;
  out.reset();
  return false;
}

// The remote layer's value, else the persisted entry's (see readServerApValue).
bool readServerApJson(const std::string& key, int type, JsonValue& out) {
  out.reset();
  if (key.empty()) return false;
  {
    KobjHandle remote(kServerApConfigPath, false);
    std::string text;
    if (remote.ok() && readStringValue(remote.get(), key, text)) {
      out.parse(text.c_str());
      // Text that is not JSON (the "looked already" mark among it) ends here.
      if (!out.isValid()) return false;
      if (configTypeMatches(out, type)) return true;
      out.reset();
    }
  }
  TdsEntry entry;
  if (!loadTdsEntryFromCache(key, entry)) return false;
  if (type != kConfigAny && entry.type != type) return false;
  if (entry.type == kConfigString) {
    out.setString(entry.value.c_str());
  } else {
    out.parse(entry.value.c_str());
  }
  return out.isValid();
}

// A number as a signed 64-bit integer, truncated toward zero; false for a
// value outside that range.
bool toInt64(double d, int64_t& out) {
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
  out = static_cast<int64_t>(d);
  return true;
}

void onConfigNotify(uint64_t, void* robj, const char* path, const char* name,
                    const xpal_value_t* value, uintptr_t, uintptr_t* argv) {
  if (base::isFreeOnly(robj)) return;
  if (value == nullptr) {
    base::log(base::kLogError, "[ConfigUtil] name:%s, path:%s unlinked!\n", name ? name : "",
              path ? path : "");
    return;
  }
  const auto* callback = reinterpret_cast<const ConfigWatchCallback*>(argv[0]);
  (*callback)();
}

void releaseConfigCallback(uintptr_t, uintptr_t* argv) {
  delete reinterpret_cast<ConfigWatchCallback*>(argv[0]);
}

}  // namespace

// ---- helpers ----------------------------------------------------------------------

KobjHandle::KobjHandle(const char* path, bool create)
    : handle_(xpal_kobj_open(0, path, XPAL_KOBJ_OPEN | (create ? XPAL_KOBJ_CREATE : 0))) {}

KobjHandle::~KobjHandle() {
  if (handle_ > 0) xpal_kobj_close(handle_);
}

bool readStringValue(int64_t handle, const std::string& key, std::string& out) {
  if (handle <= 0 || key.empty()) return false;
  char* text = nullptr;
  if (xpal_value_get(handle, key.c_str(), XPAL_VALUE_STRING, &text) != 0 || text == nullptr) {
    return false;
  }
  out.assign(text);
  xpal_free(text);
  return true;
}

int64_t expiryFromNow(int64_t ttl_ms) { return static_cast<int64_t>(xpal_tick_now()) + ttl_ms; }

std::string configTextForLog(const JsonValue& value) {
  JsonValue copy(value);
  maskSecrets(copy);
  return copy.isString() ? quoteJsonString(copy.toString()) : copy.toString();
}

int configValueType(const JsonValue& value) {
  switch (value.type()) {
    case kJsonFalse:
    case kJsonTrue:
      return kConfigBool;
    case kJsonNumber:
      return kConfigNumber;
    case kJsonString:
      return kConfigString;
    case kJsonArray:
      return kConfigArray;
    case kJsonObject:
      return kConfigObject;
    default:
      return kConfigAny;
  }
}

bool configTypeMatches(const JsonValue& value, int type) {
  return type == kConfigAny || configValueType(value) == type;
}

// ---- environment --------------------------------------------------------------------

void setConfigStoreEnvironment(std::shared_ptr<const ConfigStoreEnvironment> env) {
  std::lock_guard<std::mutex> lock(g_env_mu);
  g_env = std::move(env);
}

std::shared_ptr<const ConfigStoreEnvironment> configStoreEnvironment() {
  std::lock_guard<std::mutex> lock(g_env_mu);
  return g_env;
}

std::string remoteConfigTableName(const std::string& cache_section) {
  return cache_section.empty() ? std::string("global") : cache_section + "/configs/pyx/tds";
}

// ---- JSON texts -----------------------------------------------------------------------

std::string quoteJsonString(const std::string& text) {
  JsonValue holder;
  holder.setArray();
  holder.appendString(text.c_str());
  const std::string printed = holder.toString();  // ["..."]
  return printed.size() >= 4 ? printed.substr(1, printed.size() - 2) : std::string("\"\"");
}

std::string configJsonText(const JsonValue& value) {
  if (!value.isValid()) return {};
  if (value.isString()) return quoteJsonString(value.toString());
  return value.toString();
}

// ---- readers ----------------------------------------------------------------------------

std::string readServerApValue(const std::string& key, int type) {
  JsonValue value;
  return readServerApJson(key, type, value) ? value.toString() : std::string();
}

std::optional<std::string> getServerApString(const std::string& key) {
  JsonValue value;
  if (!readServerApJson(key, kConfigAny, value)) return std::nullopt;
  return value.toString();
}

std::optional<int> getServerApInt(const std::string& key) {
  JsonValue value;
  int64_t n = 0;
  if (!readServerApJson(key, kConfigNumber, value) || !toInt64(value.asDouble(0), n) ||
      n < INT32_MIN || n > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(n);
}

std::optional<bool> getServerApBool(const std::string& key) {
  JsonValue value;
  if (!readServerApJson(key, kConfigBool, value)) return std::nullopt;
  return value.asBool(false);
}

bool readConfigJsonValue(const std::string& key, int type, JsonValue& out) {
  out.reset();
  if (key.empty()) return false;
  {
    // Only for its side effect: a persisted remote entry missing from the
    // remote layer is loaded into both layers.
    JsonValue ignored;
    readServerApJson(key, type, ignored);
  }
  return readLayerJson(kGlobalConfigPath, key, type, out);
}

std::string readConfigValue(const std::string& key, int type) {
  JsonValue value;
  return readConfigJsonValue(key, type, value) ? value.toString() : std::string();
}

std::optional<bool> getConfigBool(const std::string& key) {
  JsonValue value;
  if (!readConfigJsonValue(key, kConfigBool, value)) return std::nullopt;
  return value.asBool(false);
}

std::optional<int> getConfigInt(const std::string& key) {
  JsonValue value;
  int64_t n = 0;
  if (!readConfigJsonValue(key, kConfigNumber, value) || !toInt64(value.asDouble(0), n)) {
    return std::nullopt;
  }
  return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(n)));
}

std::optional<int32_t> getConfigInt32(const std::string& key) {
  JsonValue value;
  if (!readConfigJsonValue(key, kConfigNumber, value)) return std::nullopt;
  int64_t n = 0;
  if (!toInt64(value.asDouble(0), n) || n < INT32_MIN || n > INT32_MAX) {
    base::log(base::kLogError, "%s: tds int32_t value for key [%s] is overflow: %s", "[CONFIG]",
              key.c_str(), value.toString().c_str());
    return std::nullopt;
  }
  return static_cast<int32_t>(n);
}

std::optional<float> getConfigFloat(const std::string& key) {
  JsonValue value;
  if (!readConfigJsonValue(key, kConfigNumber, value)) return std::nullopt;
  return static_cast<float>(value.asDouble(0));
}

std::optional<double> getConfigDouble(const std::string& key) {
  JsonValue value;
  if (!readConfigJsonValue(key, kConfigNumber, value)) return std::nullopt;
  return value.asDouble(0);
}

std::optional<JsonValue> getConfigJson(const std::string& key) {
  JsonValue value;
  if (!readConfigJsonValue(key, kConfigAny, value)) return std::nullopt;
  if (value.isString()) {
    JsonValue inner(value.toString());
    if (!inner.isValid()) return std::nullopt;
    return inner;
  }
  return value;
}

// ---- watches ---------------------------------------------------------------------------

uint64_t watchConfigKey(const std::string& key, xpal_ref_t owner_ref,
                        ConfigWatchCallback callback) {
  if (key.empty() || !callback) return 0;
  KobjHandle global(kGlobalConfigPath, true);
  if (!global.ok()) return 0;
  if (xpal_kobj_type(global.get(), key.c_str()) == -ENOENT) {
    xpal_value_set_string(global.get(), key.c_str(), kBookkeepingPriority, "\"\"");
  }
  auto* copy = new ConfigWatchCallback(std::move(callback));
  const uint64_t handle = xpal_kobj_notify_register_args(
      global.get(), key.c_str(), 0, xpal_mpq_main(), owner_ref, "config_lambda_notify",
      &onConfigNotify, &releaseConfigCallback, 1, reinterpret_cast<uintptr_t>(copy));
  if (handle == 0) delete copy;
  return handle;
}

void unwatchConfigKey(const std::string& key, uint64_t handle) {
  if (key.empty() || handle == 0) return;
  KobjHandle global(kGlobalConfigPath, false);
  if (global.ok()) xpal_kobj_notify_unregister(global.get(), handle);
}

void ConfigObserver::add(Handles& handles, const std::unordered_set<std::string>& keys,
                         xpal_ref_t owner_ref, ConfigWatchCallback callback, TimerSlot* timer_slot,
                         uint32_t delay_ms) {
  if (keys.empty() || !callback) return;
  auto shared = std::make_shared<ConfigWatchCallback>(std::move(callback));
  const int main_q = xpal_mpq_main();
  if (timer_slot != nullptr && delay_ms != 0 && !*timer_slot && main_q > 0) {
    *timer_slot = std::make_unique<base::XpalTimer>(
        [shared, timer_slot](uint64_t) {
          // Cancel first: the callback may end the observer and its timer.
          (*timer_slot)->cancel();
          (*shared)();
        },
        delay_ms, main_q, false);
  }
  const bool debounced = timer_slot != nullptr && delay_ms != 0;
  for (const std::string& key : keys) {
    const uint64_t handle =
        watchConfigKey(key, owner_ref, [shared, timer_slot, debounced, delay_ms]() {
          if (debounced && *timer_slot) {
            (*timer_slot)->reschedule(delay_ms);
          } else {
            (*shared)();
          }
        });
    if (handle != 0) handles[key] = handle;
  }
}

void ConfigObserver::removeAll(Handles& handles, TimerSlot* timer_slot) {
  for (const auto& [key, handle] : handles) unwatchConfigKey(key, handle);
  handles.clear();
  if (timer_slot != nullptr) timer_slot->reset();
}

// ---- bulk writer and reader -----------------------------------------------------------

int ConfigUtil::setParameters(int64_t handle, const JsonValue& doc, int priority,
                              bool only_existing) {
  if (handle <= 0 || !doc.isObject()) return -2;
  int result = -1;
  bool rootsRefused = false;
  for (JsonValue member = doc.children(); member.isValid(); member = member.next()) {
    const char* name = member.rawString();
    if (name == nullptr || *name == '\0') {
      result = -4;
      continue;
    }
    if (std::strcmp(name, kTrustedRootCertificatesKey) == 0) {
      // Not a stored value: it takes effect for the whole process at once,
      // and a file that cannot be used is refused here.
      if (member.isString()) {
        result = setTrustedRootCertificatesFile(member.toString());
      } else {
        base::log(base::kLogError, "[ConfigUtil] %s must be a file path; no extra root is trusted",
                  kTrustedRootCertificatesKey);
        setTrustedRootCertificatesFile("");
        result = -2;
      }
      rootsRefused = rootsRefused || result != 0;
      continue;
    }
    if (only_existing && xpal_kobj_type(handle, name) <= 0) {
      result = -4;
      continue;
    }
    const std::string text = configJsonText(member);
    result = xpal_value_set_string(handle, name, priority, text.c_str()) >= 0 ? 0 : -1;
  }
  if (rootsRefused) result = -2;
  base::log(base::kLogInfo, "[ConfigUtil] on set parameters doc='%s', ret=%d",
            configTextForLog(doc).c_str(), result);
  return result;
}

int ConfigUtil::getParameters(int64_t handle, const char* keys_json, JsonValue& out) {
  out.reset();
  out.setObject();
  if (keys_json == nullptr) return -2;
  JsonValue list(keys_json);
  if (!list.isArray()) return -2;
  bool added = false;
  for (JsonValue item = list.children(); item.isValid(); item = item.next()) {
    if (!item.isString()) continue;
    std::string key = item.toString();
    const size_t colon = key.find(':');
    if (colon != std::string::npos) key.resize(colon);
    std::string text;
    if (!readStringValue(handle, key, text)) continue;
    JsonValue value(text);
    if (!value.isValid()) continue;
    out.setValue(key.c_str(), value);
    added = true;
  }
  return added ? 0 : -1;
}

int setGlobalParameters(const char* json, int priority) {
  if (json == nullptr) return -2;
  const JsonValue doc(json);
  KobjHandle global(kGlobalConfigPath, true);
  return ConfigUtil::setParameters(global.get(), doc, priority, false);
}

}  // namespace zorva::commons
