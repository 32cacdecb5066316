// The configuration layers in the object store and their readers.
//
// Values are JSON texts stored as string values under dotted keys of two
// objects: the global layer, which every reader consults, and the remote
// layer, which holds the values of the remote-configuration document. Writes
// carry a priority and the store ignores a write below the stored priority:
//
//   | writer                                   | priority           |
//   |------------------------------------------|--------------------|
//   | remote entries (both layers)             | entry's, default 90|
//   | local parameters (setGlobalParameters)   | 50                 |
//   | components, bookkeeping, watch creation  | 0                  |
//
// Readers run on the caller's thread, open and close the layer objects
// themselves and report every failure as an empty or absent result.
#ifndef ZP_COMMONS_CONFIG_CONFIG_STORE_H
#define ZP_COMMONS_CONFIG_CONFIG_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "commons/json_value.h"
#include "xpal/xpal.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::commons {

class IKeyValueStore;

inline constexpr char kConfigRootPath[] = "/uw/pyx/config";
inline constexpr char kGlobalConfigPath[] = "/uw/pyx/config/global";
inline constexpr char kServerApConfigPath[] = "/uw/pyx/config/serverAp";
// Global-layer key: wall-clock ms (decimal text) of the last remote document
// that changed a value; its absence marks the first application in a process.
inline constexpr char kServerApRefreshKey[] = "rtc.serverap_refresh";

inline constexpr int kLocalParameterPriority = 50;
inline constexpr int kDefaultRemotePriority = 90;
inline constexpr int kBookkeepingPriority = 0;

// Type codes of configuration values, also used as requested types.
enum ConfigValueType : int {
  kConfigBool = 0,
  kConfigNumber = 1,
  kConfigString = 2,
  kConfigArray = 3,
  kConfigObject = 4,
  // Null or no value; as a requested type: any type.
  kConfigAny = 5,
};

int configValueType(const JsonValue& value);
// True when `value` has the requested type (kConfigAny accepts anything).
bool configTypeMatches(const JsonValue& value, int type);

// ---- the service environment, as the configuration layer sees it --------------

// What the remote-configuration cache needs of the process's service
// environment: its cache-section name (may be empty) and its key-value store
// (may be null). Installed by the environment when it is set up and removed
// when it goes; until then remote values are not persisted or reloaded.
struct ConfigStoreEnvironment {
  std::string cache_section;
  std::shared_ptr<IKeyValueStore> store;
};

// Thread-safe; null removes the environment.
void setConfigStoreEnvironment(std::shared_ptr<const ConfigStoreEnvironment> env);
std::shared_ptr<const ConfigStoreEnvironment> configStoreEnvironment();
// The key-value store table of persisted remote entries: the section followed
// by "/configs/pyx/tds", or "global" for an empty section.
std::string remoteConfigTableName(const std::string& cache_section);

// ---- JSON texts --------------------------------------------------------------

// The JSON text of a value as the layers store it: a string quoted and
// escaped, anything else printed compactly. "" for an empty value.
std::string configJsonText(const JsonValue& value);
// The quoted, escaped JSON text of `text`.
std::string quoteJsonString(const std::string& text);

// ---- readers -----------------------------------------------------------------

// The remote layer's value of `key` when it is a string value: empty when its
// text is not JSON, the value's text (a string's own characters, else
// compact JSON) when it has the requested type. Otherwise (absent, not a
// string value, or of another type) the persisted remote entry is loaded
// (loadTdsEntryFromCache) and its value returned when it has the type.
std::string readServerApValue(const std::string& key, int type);
std::optional<std::string> getServerApString(const std::string& key);
// A number that fits an int, truncated toward zero.
std::optional<int> getServerApInt(const std::string& key);
std::optional<bool> getServerApBool(const std::string& key);

// The global layer's value of `key` when it is a string value whose text is
// JSON of the requested type: a string's own characters, else compact JSON.
// Empty otherwise. Consults the remote layer first, which loads a persisted
// remote entry into both layers when the remote layer lacks it.
std::string readConfigValue(const std::string& key, int type);
// As readConfigValue, handing out the parsed value itself. False (and `out`
// emptied) when readConfigValue would be empty.
bool readConfigJsonValue(const std::string& key, int type, JsonValue& out);

std::optional<bool> getConfigBool(const std::string& key);
// A number truncated toward zero and kept modulo 2^32 as an int (so -1 and
// 4294967295 both read as -1); absent outside the 64-bit range.
std::optional<int> getConfigInt(const std::string& key);
// A number truncated toward zero; absent (and an error logged) when it does
// not fit 32 bits.
std::optional<int32_t> getConfigInt32(const std::string& key);
std::optional<float> getConfigFloat(const std::string& key);
std::optional<double> getConfigDouble(const std::string& key);
// The value's text parsed as JSON: a string holding JSON text yields the inner
// value; a string that is not JSON text is absent.
std::optional<JsonValue> getConfigJson(const std::string& key);

// ---- watches -------------------------------------------------------------------

using ConfigWatchCallback = std::function<void()>;

// Calls `callback` on the main queue, under `owner_ref`, after each change of
// the global layer's `key` (a key that does not exist yet is created as the
// JSON empty string at priority 0 first). Returns the notification handle, 0
// for an empty key, an empty callback or when the layer cannot be opened.
uint64_t watchConfigKey(const std::string& key, xpal_ref_t owner_ref, ConfigWatchCallback callback);
void unwatchConfigKey(const std::string& key, uint64_t handle);

// Watches of a set of keys sharing one callback, optionally debounced by a
// timer so that a burst of changes gives one call.
class ConfigObserver {
 public:
  using Handles = std::unordered_map<std::string, uint64_t>;
  using TimerSlot = std::unique_ptr<base::XpalTimer>;

  // Watches every key of `keys`, storing each handle in `handles`. With a
  // timer slot, a non-zero delay and an empty slot, an unarmed timer of that
  // delay is made in the slot on the main queue: each change re-arms it and
  // its expiry runs the callback once. Otherwise each change runs the
  // callback. Nothing for an empty key set or an empty callback. The caller
  // keeps `timer_slot` alive until removeAll, and owns `owner_ref`.
  static void add(Handles& handles, const std::unordered_set<std::string>& keys,
                  xpal_ref_t owner_ref, ConfigWatchCallback callback, TimerSlot* timer_slot,
                  uint32_t delay_ms);
  // Unregisters every handle and deletes the timer, emptying both.
  static void removeAll(Handles& handles, TimerSlot* timer_slot);
};

// ---- bulk writer and reader ---------------------------------------------------

class ConfigUtil {
 public:
  // Writes every member of the object `doc` into the object store object
  // `handle` as a string value holding the member's JSON text, at `priority`.
  // Returns -2 for a handle not positive or a document that is not an
  // object; otherwise the result of the last member: 0 written, -1 refused by
  // the store, -4 an empty name or (with only_existing) a key the object does
  // not hold, which is skipped. -1 for an empty object.
  // "rtc.trusted_root_certificates" is not written: it is handed to
  // setTrustedRootCertificatesFile (0, or -2 for a file that cannot be used
  // or a value that is not a string).
  static int setParameters(int64_t handle, const JsonValue& doc, int priority, bool only_existing);
  // `keys_json` is a JSON array of key names, each optionally followed by ":"
  // and further text. `out` becomes an object with the parsed value of each
  // key that the object holds as a string value of JSON text. 0 when one was
  // added, -1 when none, -2 when the text is not an array.
  static int getParameters(int64_t handle, const char* keys_json, JsonValue& out);
};

// Applies a JSON object text to the global layer at `priority`. -2 for a null
// text; else ConfigUtil::setParameters's result.
int setGlobalParameters(const char* json, int priority);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CONFIG_CONFIG_STORE_H
