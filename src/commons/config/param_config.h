// Typed readers and writers of a component's parameter object in the object
// store, the global key objects that name parameters, and the watcher
// through which a component follows changes of its keys.
//
// A parameter object holds, per dotted key, a string value whose text is
// JSON. Compound values are stored as arrays:
//
//   | kind              | JSON                        |
//   |-------------------|-----------------------------|
//   | host and port     | ["host", port]              |
//   | host, path, port  | ["host", "path", port]      |
//   | port list         | [port, port, ...]           |
//   | text pair         | ["first", "second"]         |
//   | string list       | ["a", "b", ...]             |
//   | int32 list        | [1, 2, ...]                 |
//   | int and bool      | [n, true]                   |
//   | int pair          | [n, m]                      |
//   | int, text, int    | [n, "text", m]              |
//   | int and text      | [n, "text"]                 |
//
// Readers and writers run on the caller's thread; readers return a default
// for an empty key, an absent or non-string value, or a value of another
// shape. Writers store at priority 0 and report false for an empty key or a
// refused write.
#ifndef ZP_COMMONS_CONFIG_PARAM_CONFIG_H
#define ZP_COMMONS_CONFIG_PARAM_CONFIG_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/json_value.h"
#include "xpal/xpal.h"

namespace zorva::commons {

struct HostPort {
  std::string host;
  uint32_t port = 0;
  bool operator==(const HostPort&) const = default;
};

struct ServerPath {
  std::string host;
  std::string path;
  uint32_t port = 0;
  bool operator==(const ServerPath&) const = default;
};

using TextPair = std::pair<std::string, std::string>;
using PortList = std::vector<uint16_t>;

// A port taken from JSON: a whole number from 1 to 65535; anything else
// (another type, a fraction, 0, a negative or larger number) is none, never
// a number cut to 16 bits.
std::optional<uint16_t> portOfJson(const JsonValue& value);
// The ports of a JSON array in order, the items that are no port left out;
// not an array: empty. Every reader of a port list setting goes through it.
PortList portListOfJson(const JsonValue& value);
using StringList = std::vector<std::string>;
// A second string-list kind, kept apart so that the one key declared with it
// cannot be handed to code written for the other lists by mistake.
struct AddressList : std::vector<std::string> {
  using std::vector<std::string>::vector;
};
using Int32List = std::vector<int32_t>;
using IntPair = std::pair<int, int>;
using IntStringPair = std::pair<int, std::string>;

struct IntBoolPair {
  int number = 0;
  bool flag = false;
  bool operator==(const IntBoolPair&) const = default;
};

struct IntStringInt {
  int first = 0;
  std::string text;
  int last = 0;
  bool operator==(const IntStringInt&) const = default;
};

// ---- readers ---------------------------------------------------------------------

// The parsed value; false for an empty key, an absent or non-string value, or
// text that is not JSON.
bool readParamJson(const std::string& key, int64_t handle, JsonValue& out);
// True only for JSON true.
bool readParamBool(const std::string& key, int64_t handle);
std::string readParamString(const std::string& key, int64_t handle);
// A number truncated toward zero (clamped to the int range); else 0.
int readParamInt(const std::string& key, int64_t handle);
uint16_t readParamUint16(const std::string& key, int64_t handle);
// A number truncated toward zero to 64 bits (clamped); else 0.
int64_t readParamInt64(const std::string& key, int64_t handle);
// For exactly [string, number]; else {"", 0}.
HostPort readParamStringNumberPair(const std::string& key, int64_t handle);
std::string readParamLeadingString(const std::string& key, int64_t handle);
uint32_t readParamTrailingNumber(const std::string& key, int64_t handle);
// For exactly [string, string]; else {"", ""}.
TextPair readParamStringPair(const std::string& key, int64_t handle);
std::string readParamStringPairFirst(const std::string& key, int64_t handle);
std::string readParamStringPairSecond(const std::string& key, int64_t handle);
// The port list stored under `key`, read by portListOfJson; else empty.
PortList readParamPortList(const std::string& key, int64_t handle);
// The global configuration's value of `key`, of any type, as text.
std::string readConfigValueAny(const std::string& key);

// ---- writers ---------------------------------------------------------------------

bool setParamJson(const std::string& key, int64_t handle, const JsonValue& value);
bool setParamString(const std::string& key, int64_t handle, const std::string& value);
bool setParamInt(const std::string& key, int64_t handle, int value);
bool setParamBool(const std::string& key, int64_t handle, bool value);
bool setParamUint32(const std::string& key, int64_t handle, uint32_t value);
bool setParamUint16(const std::string& key, int64_t handle, uint16_t value);
// An unsigned number at priority 50, the priority the call's own settings
// (its role, its edge-server choices) are written with.
bool writeParamUint(const std::string& key, int64_t handle, uint32_t value);
bool setParamStringIntPair(const std::string& key, int64_t handle, const HostPort& value);
bool setParamServerPath(const std::string& key, int64_t handle, const ServerPath& value);
bool setParamPortList(const std::string& key, int64_t handle, const PortList& value);
bool setParamStringPair(const std::string& key, int64_t handle, const TextPair& value);

// ---- key objects --------------------------------------------------------------------

// The readers and writers above, by value type, for ConfigKey.
void readParamAs(const std::string& key, int64_t handle, std::string& out);
void readParamAs(const std::string& key, int64_t handle, JsonValue& out);
void readParamAs(const std::string& key, int64_t handle, int& out);
void readParamAs(const std::string& key, int64_t handle, bool& out);
// A number truncated to 64 bits and cut to its low 32 bits; else 0.
void readParamAs(const std::string& key, int64_t handle, uint32_t& out);
void readParamAs(const std::string& key, int64_t handle, uint16_t& out);
void readParamAs(const std::string& key, int64_t handle, HostPort& out);
// For exactly [string, string, number]; else {"", "", 0}.
void readParamAs(const std::string& key, int64_t handle, ServerPath& out);
void readParamAs(const std::string& key, int64_t handle, PortList& out);
void readParamAs(const std::string& key, int64_t handle, TextPair& out);
// A number; else 0.
void readParamAs(const std::string& key, int64_t handle, double& out);
// Every string (number) item of an array, in order, other items skipped;
// else empty.
void readParamAs(const std::string& key, int64_t handle, StringList& out);
void readParamAs(const std::string& key, int64_t handle, AddressList& out);
void readParamAs(const std::string& key, int64_t handle, Int32List& out);
// For exactly the tuple's shape; else the zero value.
void readParamAs(const std::string& key, int64_t handle, IntBoolPair& out);
void readParamAs(const std::string& key, int64_t handle, IntPair& out);
void readParamAs(const std::string& key, int64_t handle, IntStringInt& out);
void readParamAs(const std::string& key, int64_t handle, IntStringPair& out);
bool writeParamAs(const std::string& key, int64_t handle, const std::string& value);
bool writeParamAs(const std::string& key, int64_t handle, const JsonValue& value);
bool writeParamAs(const std::string& key, int64_t handle, int value);
bool writeParamAs(const std::string& key, int64_t handle, bool value);
bool writeParamAs(const std::string& key, int64_t handle, uint32_t value);
bool writeParamAs(const std::string& key, int64_t handle, uint16_t value);
bool writeParamAs(const std::string& key, int64_t handle, const HostPort& value);
bool writeParamAs(const std::string& key, int64_t handle, const ServerPath& value);
bool writeParamAs(const std::string& key, int64_t handle, const PortList& value);
bool writeParamAs(const std::string& key, int64_t handle, const TextPair& value);
bool writeParamAs(const std::string& key, int64_t handle, double value);
bool writeParamAs(const std::string& key, int64_t handle, const StringList& value);
bool writeParamAs(const std::string& key, int64_t handle, const AddressList& value);
bool writeParamAs(const std::string& key, int64_t handle, const Int32List& value);
bool writeParamAs(const std::string& key, int64_t handle, const IntBoolPair& value);
bool writeParamAs(const std::string& key, int64_t handle, const IntPair& value);
bool writeParamAs(const std::string& key, int64_t handle, const IntStringInt& value);
bool writeParamAs(const std::string& key, int64_t handle, const IntStringPair& value);

// The name of one parameter; its value kind is its type parameter, one of
// std::string, JsonValue, int, bool, uint32_t, uint16_t, double, HostPort,
// ServerPath, PortList, TextPair, StringList, AddressList, Int32List,
// IntBoolPair, IntPair, IntStringInt, IntStringPair. Components define them
// as static objects.
template <typename T>
class ConfigKey {
 public:
  explicit ConfigKey(std::string key) : key_(std::move(key)) {}
  const std::string& key() const { return key_; }
  T read(int64_t handle) const {
    T value{};
    readParamAs(key_, handle, value);
    return value;
  }
  bool write(int64_t handle, const T& value) const { return writeParamAs(key_, handle, value); }

 private:
  std::string key_;
};

// ---- notifications --------------------------------------------------------------------

// A change notification: the run's reference object (see base::isFreeOnly),
// the object's path, the key and the value (null when it is gone).
using KobjNotifyCallback =
    std::function<void(void* robj, const char* path, const char* name, const xpal_value_t* value)>;

// Registers a copy of `callback` for `key` of the object; the copy is freed
// when the registration ends (at once when it fails). Returns the handle, 0
// on failure.
uint64_t registerKobjNotify(int64_t handle, const std::string& key, int touch, int qid,
                            xpal_ref_t ref, const char* task_name, KobjNotifyCallback callback);

// Follows keys of one parameter object. Notifications run on the main queue
// under the watcher's own reference, so none reaches a callback after
// unwatchAll. Thread-safe: mu_ guards the handle map.
class ConfigKeyWatcher {
 public:
  explicit ConfigKeyWatcher(int64_t handle);
  ~ConfigKeyWatcher();
  ConfigKeyWatcher(const ConfigKeyWatcher&) = delete;
  ConfigKeyWatcher& operator=(const ConfigKeyWatcher&) = delete;

  // Registers `callback` for `key`; every write is notified unless the low
  // bit of `flags` is set (then only changes).
  void watch(const std::string& key, KobjNotifyCallback callback, int flags);
  // Unregisters everything and kills the watcher's reference, so queued
  // notifications run free-only. Nothing once the handle is 0.
  void unwatchAll();

  int64_t handle() const { return handle_; }
  size_t watchCountForTest(const std::string& key);

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, std::vector<uint64_t>> handles_;
  base::XpalRefPtr<base::XpalRefObject> owner_;
  int64_t handle_;
};

// Typed watches: nothing when the watcher is null, the callback empty or
// `handle` is not the watcher's. With `call_now` the current value is handed
// over at once (readParamInt64 / readParamString); then each notification
// whose value is a JSON number (a JSON string) is handed over.
void watchParamInt(const std::string& key, int64_t handle, ConfigKeyWatcher* watcher,
                   std::function<void(int64_t)> callback, bool call_now, int flags);
void watchParamString(const std::string& key, int64_t handle, ConfigKeyWatcher* watcher,
                      std::function<void(const std::string&)> callback, bool call_now, int flags);
// As readParamBool: every notification hands over true for JSON true and
// false for anything else, a removed value included.
void watchParamBool(const std::string& key, int64_t handle, ConfigKeyWatcher* watcher,
                    std::function<void(bool)> callback, bool call_now, int flags);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CONFIG_PARAM_CONFIG_H
