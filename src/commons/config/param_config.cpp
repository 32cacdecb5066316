/*
 * Reads, writes and watches typed values kept as JSON text in the string values of an xpal object.
 * Readers parse the text, check its shape and fall back to zero, false or empty. Setters build a
 * JSON tree and pass through setParamJson, which writes at bookkeeping priority; writeParamUint
 * alone writes higher. The readParamAs and writeParamAs overloads choose the encoding from the C++
 * type. ConfigKeyWatcher owns the change registrations, and the watchParam functions decode the
 * value carried by the notification instead of reading the key again.
 */
#include "commons/config/param_config.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "commons/config/config_internal.h"
#include "commons/config/config_store.h"

namespace zorva::commons {

namespace {

// Exactly two elements with a string first; a longer array is refused, not cut down to its first
// two.
bool isPair(const JsonValue& v, bool second_is_string) {
  if (!v.isArray() || v.arraySize() != 2 || !v.arrayItem(0).isString()) return false;
  return second_is_string ? v.arrayItem(1).isString() : v.arrayItem(1).isNumber();
}

// Saturates, because casting a double outside the int64_t range is undefined. 2^63 is exact as a
// double while INT64_MAX is not, hence the >= test. -2.7 gives -2, 1e19 gives INT64_MAX and NaN
// gives 0.
int64_t truncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  if (d >= 9223372036854775808.0) return INT64_MAX;
  return static_cast<int64_t>(d);
}

// The text is passed as a C string, so it ends at the first NUL character; appendString does the
// same.
JsonValue stringNode(const std::string& text) {
  JsonValue v;
  v.setString(text.c_str());
  return v;
}

bool appendString(JsonValue& array, const std::string& text) {
  return array.appendString(text.c_str());
}

// argv[0] is the heap copy made by registerKobjNotify. It is not freed here, since one
// registration can notify many times; releaseKobjCallback does that.
void onKobjNotify(uint64_t, void* robj, const char* path, const char* name,
                  const xpal_value_t* value, uintptr_t, uintptr_t* argv) {
  const auto* callback = reinterpret_cast<const KobjNotifyCallback*>(argv[0]);
  (*callback)(robj, path, name, value);
}

void releaseKobjCallback(uintptr_t, uintptr_t* argv) {
  delete reinterpret_cast<KobjNotifyCallback*>(argv[0]);
}

// Whether `text` is JSON true. Hot parameters are booleans stored by our own
// writers: the plain literals are answered without building a tree. The
// parser skips the same leading bytes and ignores what follows a value, so
// the answer is the same.
bool jsonTextIsTrue(const char* text) {
  while (*text != '\0' && static_cast<unsigned char>(*text) <= 32) ++text;
  if (std::strncmp(text, "true", 4) == 0) return true;
  if (std::strncmp(text, "false", 5) == 0) return false;
  // Reached by text that starts with neither literal. The number 1 or a quoted "true" parses to
  // something that is not a bool and gives false.
  JsonValue v;
  v.parse(text);
  return v.isBool() && v.asBool(false);
}

// The parsed JSON of a notified value; empty unless it is a live string value.
JsonValue notifiedJson(void* robj, const xpal_value_t* value) {
  // The watch callbacks rely on this staying empty for a dying object or a non-string value: their
  // type check then fails and the user's callback is not run.
  JsonValue parsed;
  if (base::isFreeOnly(robj) || value == nullptr || value->type != XPAL_VALUE_STRING ||
      value->str == nullptr) {
    return parsed;
  }
  parsed.parse(value->str);
  return parsed;
}

}  // namespace

// ---- readers --------------------------------------------------------------------------

bool readParamJson(const std::string& key, int64_t handle, JsonValue& out) {
  // Cleared first, so a missing key leaves nothing of an earlier value in `out`.
  out.reset();
  std::string text;
  if (!readStringValue(handle, key, text)) return false;
  out.parse(text.c_str());
  return out.isValid();
}

// Works on the raw text to avoid a parse in the common case. A missing key, a non-bool and a
// stored false all give false.
bool readParamBool(const std::string& key, int64_t handle) {
  std::string text;
  return readStringValue(handle, key, text) && jsonTextIsTrue(text.c_str());
}

// A missing key, a value of another type and a stored empty string all read as ""; use
// readParamJson where the difference matters.
std::string readParamString(const std::string& key, int64_t handle) {
  JsonValue v;
  return readParamJson(key, handle, v) && v.isString() ? v.toString() : std::string();
}

int readParamInt(const std::string& key, int64_t handle) {
  JsonValue v;
  return readParamJson(key, handle, v) && v.isNumber() ? v.asInt(0) : 0;
}

// Keeps the low 16 bits: 65537 reads as 1 and -1 as 65535. portOfJson refuses such numbers
// instead.
uint16_t readParamUint16(const std::string& key, int64_t handle) {
  return static_cast<uint16_t>(readParamInt(key, handle));
}

// The number passes through a double, so integers beyond 2^53 may be rounded: 9007199254740993
// reads as 9007199254740992.
int64_t readParamInt64(const std::string& key, int64_t handle) {
  JsonValue v;
  return readParamJson(key, handle, v) && v.isNumber() ? truncateToInt64(v.asDouble(0)) : 0;
}

// ["host", 443] gives host and port; a missing key or any other shape gives a default HostPort,
// never a half-filled one.
HostPort readParamStringNumberPair(const std::string& key, int64_t handle) {
  JsonValue v;
  if (!readParamJson(key, handle, v) || !isPair(v, false)) return {};
  return HostPort{v.arrayItem(0).toString(), v.arrayItem(1).asUint(0)};
}

// The whole pair must be well formed: ["host"] without its number gives "", not "host".
std::string readParamLeadingString(const std::string& key, int64_t handle) {
  return readParamStringNumberPair(key, handle).host;
}

uint32_t readParamTrailingNumber(const std::string& key, int64_t handle) {
  return readParamStringNumberPair(key, handle).port;
}

// Both elements must be strings, so a value written by setParamStringIntPair reads as an empty
// pair here.
TextPair readParamStringPair(const std::string& key, int64_t handle) {
  JsonValue v;
  if (!readParamJson(key, handle, v) || !isPair(v, true)) return {};
  return {v.arrayItem(0).toString(), v.arrayItem(1).toString()};
}

std::string readParamStringPairFirst(const std::string& key, int64_t handle) {
  return readParamStringPair(key, handle).first;
}

std::string readParamStringPairSecond(const std::string& key, int64_t handle) {
  return readParamStringPair(key, handle).second;
}

std::optional<uint16_t> portOfJson(const JsonValue& value) {
  if (!value.isNumber()) return std::nullopt;
  const double d = value.asDouble(0);
  // The range test is negated so that NaN fails it too, and it comes before the cast, which would
  // be undefined for large values. 80.0 passes, while 80.5, 0 and 65536 do not.
  if (!(d >= 1 && d <= 65535) || std::floor(d) != d) return std::nullopt;
  return static_cast<uint16_t>(d);
}

// Unusable items are skipped and the rest keep their order and duplicates: [80, 0, "x", 443, 80]
// gives 80, 443, 80.
PortList portListOfJson(const JsonValue& value) {
  PortList ports;
  if (!value.isArray()) return ports;
  for (JsonValue item = value.children(); item.isValid(); item = item.next()) {
    if (const std::optional<uint16_t> port = portOfJson(item)) ports.push_back(*port);
  }
  return ports;
}

PortList readParamPortList(const std::string& key, int64_t handle) {
  JsonValue v;
  if (!readParamJson(key, handle, v)) return {};
  return portListOfJson(v);
}

// Takes no handle: it reads the layered configuration, not one object. A string comes back without
// its quotes, so the number 5 and the string "5" look the same to the caller.
std::string readConfigValueAny(const std::string& key) { return readConfigValue(key, kConfigAny); }

// ---- writers -------------------------------------------------------------------------

bool setParamJson(const std::string& key, int64_t handle, const JsonValue& value) {
  // An invalid value is refused here, since it would otherwise be stored as empty text, which is
  // not JSON.
  if (key.empty() || !value.isValid()) return false;
  const std::string text = configJsonText(value);
  // At priority 0 this write is ignored once the key holds a local parameter (50) or a
  // default-priority remote entry (90). A negative store result becomes false.
  return xpal_value_set_string(handle, key.c_str(), kBookkeepingPriority, text.c_str()) >= 0;
}

// The text is stored quoted, so "5" reads back as a string and readParamInt gives 0 for it.
bool setParamString(const std::string& key, int64_t handle, const std::string& value) {
  return setParamJson(key, handle, stringNode(value));
}

bool setParamInt(const std::string& key, int64_t handle, int value) {
  JsonValue v;
  v.setInt(value);
  return setParamJson(key, handle, v);
}

bool setParamBool(const std::string& key, int64_t handle, bool value) {
  JsonValue v;
  v.setBool(value);
  return setParamJson(key, handle, v);
}

// Kept apart from setParamInt so that values above INT_MAX stay positive in the JSON text.
bool setParamUint32(const std::string& key, int64_t handle, uint32_t value) {
  JsonValue v;
  v.setUint(value);
  return setParamJson(key, handle, v);
}

bool setParamUint16(const std::string& key, int64_t handle, uint16_t value) {
  return setParamUint32(key, handle, value);
}

bool writeParamUint(const std::string& key, int64_t handle, uint32_t value) {
  // The same level as kLocalParameterPriority: it replaces what the setParam functions stored at 0
  // and yields to remote entries at 90. Later setParam writes to this key are ignored, because 0
  // is below 50.
  constexpr int kCallSettingPriority = 50;
  if (key.empty()) return false;
  JsonValue v;
  v.setUint(value);
  const std::string text = configJsonText(v);
  return xpal_value_set_string(handle, key.c_str(), kCallSettingPriority, text.c_str()) >= 0;
}

// Writes the [string, number] form that readParamStringNumberPair requires; swapping the two would
// make it read back empty.
bool setParamStringIntPair(const std::string& key, int64_t handle, const HostPort& value) {
  JsonValue v;
  v.setArray();
  appendString(v, value.host);
  v.appendUint(value.port);
  return setParamJson(key, handle, v);
}

// The order is host, path, port, as in ["host", "/path", 443]. The ServerPath reader checks the
// types by position, so both must change together.
bool setParamServerPath(const std::string& key, int64_t handle, const ServerPath& value) {
  JsonValue v;
  v.setArray();
  appendString(v, value.host);
  appendString(v, value.path);
  v.appendUint(value.port);
  return setParamJson(key, handle, v);
}

// An empty list is stored as [] and reads back empty. A port of 0 is written but dropped by
// portListOfJson, so {0, 80} returns as {80}.
bool setParamPortList(const std::string& key, int64_t handle, const PortList& value) {
  JsonValue v;
  v.setArray();
  for (uint16_t port : value) v.appendUint(port);
  return setParamJson(key, handle, v);
}

bool setParamStringPair(const std::string& key, int64_t handle, const TextPair& value) {
  JsonValue v;
  v.setArray();
  appendString(v, value.first);
  appendString(v, value.second);
  return setParamJson(key, handle, v);
}

// ---- key objects -------------------------------------------------------------------------

void readParamAs(const std::string& key, int64_t handle, std::string& out) {
  // Each readParamAs overload overwrites `out` even when the read fails, so a default placed there
  // beforehand does not survive.
  out = readParamString(key, handle);
}
void readParamAs(const std::string& key, int64_t handle, JsonValue& out) {
  readParamJson(key, handle, out);
}
void readParamAs(const std::string& key, int64_t handle, int& out) {
  out = readParamInt(key, handle);
}
void readParamAs(const std::string& key, int64_t handle, bool& out) {
  out = readParamBool(key, handle);
}
void readParamAs(const std::string& key, int64_t handle, uint32_t& out) {
  JsonValue v;
  // Uses asUint, not readParamInt, so the upper half of the 32-bit range is not forced through a
  // signed int.
  out = readParamJson(key, handle, v) && v.isNumber() ? v.asUint(0) : 0;
}
void readParamAs(const std::string& key, int64_t handle, uint16_t& out) {
  out = readParamUint16(key, handle);
}
void readParamAs(const std::string& key, int64_t handle, HostPort& out) {
  out = readParamStringNumberPair(key, handle);
}
void readParamAs(const std::string& key, int64_t handle, ServerPath& out) {
  out = {};
  JsonValue v;
  // arraySize is tested before the items are looked at, and `out` is already reset, so a mismatch
  // leaves a default ServerPath.
  if (!readParamJson(key, handle, v) || !v.isArray() || v.arraySize() != 3 ||
      !v.arrayItem(0).isString() || !v.arrayItem(1).isString() || !v.arrayItem(2).isNumber()) {
    return;
  }
  out = ServerPath{v.arrayItem(0).toString(), v.arrayItem(1).toString(), v.arrayItem(2).asUint(0)};
}
void readParamAs(const std::string& key, int64_t handle, PortList& out) {
  out = readParamPortList(key, handle);
}
void readParamAs(const std::string& key, int64_t handle, TextPair& out) {
  out = readParamStringPair(key, handle);
}

bool writeParamAs(const std::string& key, int64_t handle, const std::string& value) {
  return setParamString(key, handle, value);
}
bool writeParamAs(const std::string& key, int64_t handle, const JsonValue& value) {
  return setParamJson(key, handle, value);
}
bool writeParamAs(const std::string& key, int64_t handle, int value) {
  return setParamInt(key, handle, value);
}
// Among these overloads a string literal would select this one, since a pointer converts to bool
// more readily than to std::string. Pass a std::string to store text.
bool writeParamAs(const std::string& key, int64_t handle, bool value) {
  return setParamBool(key, handle, value);
}
bool writeParamAs(const std::string& key, int64_t handle, uint32_t value) {
  return setParamUint32(key, handle, value);
}
bool writeParamAs(const std::string& key, int64_t handle, uint16_t value) {
  return setParamUint16(key, handle, value);
}
bool writeParamAs(const std::string& key, int64_t handle, const HostPort& value) {
  return setParamStringIntPair(key, handle, value);
}
bool writeParamAs(const std::string& key, int64_t handle, const ServerPath& value) {
  return setParamServerPath(key, handle, value);
}
bool writeParamAs(const std::string& key, int64_t handle, const PortList& value) {
  return setParamPortList(key, handle, value);
}
bool writeParamAs(const std::string& key, int64_t handle, const TextPair& value) {
  return setParamStringPair(key, handle, value);
}

void readParamAs(const std::string& key, int64_t handle, double& out) {
  JsonValue v;
  out = readParamJson(key, handle, v) && v.isNumber() ? v.asDouble(0) : 0;
}
// Items that are not strings are skipped rather than failing the read: ["a", 1, "b"] gives "a" and
// "b".
void readParamAs(const std::string& key, int64_t handle, StringList& out) {
  out.clear();
  JsonValue v;
  if (!readParamJson(key, handle, v) || !v.isArray()) return;
  for (JsonValue item = v.children(); item.isValid(); item = item.next()) {
    if (item.isString()) out.push_back(item.toString());
  }
}
void readParamAs(const std::string& key, int64_t handle, AddressList& out) {
  // Read through a plain StringList, so the call below selects that overload; passing `out` itself
  // would call this function again without end.
  StringList items;
  readParamAs(key, handle, items);
  out.assign(items.begin(), items.end());
}
void readParamAs(const std::string& key, int64_t handle, Int32List& out) {
  out.clear();
  JsonValue v;
  if (!readParamJson(key, handle, v) || !v.isArray()) return;
  for (JsonValue item = v.children(); item.isValid(); item = item.next()) {
    // As with string lists, items of another type are left out, so positions in the result may
    // differ from those in the JSON array.
    if (item.isNumber()) out.push_back(item.asInt(0));
  }
}
// The second element must be a JSON bool: [3, true] is accepted, while [3, 1] leaves the default
// pair.
void readParamAs(const std::string& key, int64_t handle, IntBoolPair& out) {
  out = {};
  JsonValue v;
  if (!readParamJson(key, handle, v) || !v.isArray() || v.arraySize() != 2 ||
      !v.arrayItem(0).isNumber() || !v.arrayItem(1).isBool()) {
    return;
  }
  out = IntBoolPair{v.arrayItem(0).asInt(0), v.arrayItem(1).asBool(false)};
}
void readParamAs(const std::string& key, int64_t handle, IntPair& out) {
  out = {};
  JsonValue v;
  if (!readParamJson(key, handle, v) || !v.isArray() || v.arraySize() != 2 ||
      !v.arrayItem(0).isNumber() || !v.arrayItem(1).isNumber()) {
    return;
  }
  out = {v.arrayItem(0).asInt(0), v.arrayItem(1).asInt(0)};
}
void readParamAs(const std::string& key, int64_t handle, IntStringInt& out) {
  out = {};
  JsonValue v;
  if (!readParamJson(key, handle, v) || !v.isArray() || v.arraySize() != 3 ||
      !v.arrayItem(0).isNumber() || !v.arrayItem(1).isString() || !v.arrayItem(2).isNumber()) {
    return;
  }
  out = IntStringInt{v.arrayItem(0).asInt(0), v.arrayItem(1).toString(), v.arrayItem(2).asInt(0)};
}
// The number comes first here, the reverse of HostPort, so the two encodings cannot be read as
// each other.
void readParamAs(const std::string& key, int64_t handle, IntStringPair& out) {
  out = {};
  JsonValue v;
  if (!readParamJson(key, handle, v) || !v.isArray() || v.arraySize() != 2 ||
      !v.arrayItem(0).isNumber() || !v.arrayItem(1).isString()) {
    return;
  }
  out = {v.arrayItem(0).asInt(0), v.arrayItem(1).toString()};
}

bool writeParamAs(const std::string& key, int64_t handle, double value) {
  JsonValue v;
  v.setDouble(value);
  return setParamJson(key, handle, v);
}
bool writeParamAs(const std::string& key, int64_t handle, const StringList& value) {
  JsonValue v;
  v.setArray();
  for (const std::string& item : value) {
    // A failed append gives up before anything is stored, so the key keeps its old value instead
    // of a shortened list.
    if (!appendString(v, item)) return false;
  }
  return setParamJson(key, handle, v);
}
bool writeParamAs(const std::string& key, int64_t handle, const AddressList& value) {
  // The cast selects the StringList overload; without it this function would call itself forever.
  return writeParamAs(key, handle, static_cast<const StringList&>(value));
}
bool writeParamAs(const std::string& key, int64_t handle, const Int32List& value) {
  JsonValue v;
  v.setArray();
  for (int32_t item : value) {
    if (!v.appendInt(item)) return false;
  }
  return setParamJson(key, handle, v);
}
bool writeParamAs(const std::string& key, int64_t handle, const IntBoolPair& value) {
  JsonValue v;
  v.setArray();
  JsonValue flag;
  flag.setBool(value.flag);
  if (!v.appendInt(value.number) || !v.append(flag.node())) return false;
  // After a successful append the array owns the node, so `flag` must let go of it or both would
  // free it. When append fails this line is not reached and `flag` still frees its own node.
  flag.release();
  return setParamJson(key, handle, v);
}
bool writeParamAs(const std::string& key, int64_t handle, const IntPair& value) {
  JsonValue v;
  v.setArray();
  if (!v.appendInt(value.first) || !v.appendInt(value.second)) return false;
  return setParamJson(key, handle, v);
}
bool writeParamAs(const std::string& key, int64_t handle, const IntStringInt& value) {
  JsonValue v;
  v.setArray();
  if (!v.appendInt(value.first) || !appendString(v, value.text) || !v.appendInt(value.last)) {
    return false;
  }
  return setParamJson(key, handle, v);
}
bool writeParamAs(const std::string& key, int64_t handle, const IntStringPair& value) {
  JsonValue v;
  v.setArray();
  if (!v.appendInt(value.first) || !appendString(v, value.second)) return false;
  return setParamJson(key, handle, v);
}

// ---- notifications --------------------------------------------------------------------------

uint64_t registerKobjNotify(int64_t handle, const std::string& key, int touch, int qid,
                            xpal_ref_t ref, const char* task_name, KobjNotifyCallback callback) {
  if (!callback) return 0;
  // The C interface carries only integer arguments, so the callback lives on the heap and its
  // address travels as the single argument.
  auto* copy = new KobjNotifyCallback(std::move(callback));
  const uint64_t id =
      xpal_kobj_notify_register_args(handle, key.c_str(), touch, qid, ref, task_name, &onKobjNotify,
                                     &releaseKobjCallback, 1, reinterpret_cast<uintptr_t>(copy));
  // With no registration there is nothing to run the release function later, so the copy is freed
  // here.
  if (id == 0) delete copy;
  return id;
}

// Keeps the handle without taking it over: nothing in this class closes it, so it must stay open
// while watches exist.
ConfigKeyWatcher::ConfigKeyWatcher(int64_t handle)
    : owner_(new base::XpalRefObject(1)), handle_(handle) {}

ConfigKeyWatcher::~ConfigKeyWatcher() { unwatchAll(); }

// Callbacks run on the main queue under the owner's reference. Watching a key twice adds a second
// registration, and both notify. After unwatchAll the handle is 0 and calls do nothing.
void ConfigKeyWatcher::watch(const std::string& key, KobjNotifyCallback callback, int flags) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_ <= 0 || !owner_) return;
  // Only the lowest bit of `flags` counts, and it is inverted: 0 and 2 give touch 1, while 1 and 3
  // give touch 0.
  const int touch = (flags & 1) == 0 ? 1 : 0;
  const uint64_t id = registerKobjNotify(handle_, key, touch, xpal_mpq_main(), owner_->refId(),
                                         key.c_str(), std::move(callback));
  if (id != 0) handles_[key].push_back(id);
}

void ConfigKeyWatcher::unwatchAll() {
  base::XpalRefPtr<base::XpalRefObject> owner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Also makes a second call harmless, as the destructor runs this again after an explicit
    // unwatchAll.
    if (handle_ <= 0) return;
    for (const auto& [key, ids] : handles_) {
      for (uint64_t id : ids) xpal_kobj_notify_unregister(handle_, id);
    }
    // Taken and cleared under the lock, so a watch() that gets in before the reference ends finds
    // no owner and registers nothing.
    owner = std::move(owner_);
    handles_.clear();
    handle_ = 0;
  }
  // Outside mu_: ending the reference waits for a notification running on
  // another thread, which may itself call watch().
  owner.reset();
}

size_t ConfigKeyWatcher::watchCountForTest(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  // Looked up with find, since operator[] would add an empty entry for an unknown key.
  auto it = handles_.find(key);
  return it == handles_.end() ? 0 : it->second.size();
}

// With a handle other than the watcher's, nothing happens, not even the immediate call.
void watchParamInt(const std::string& key, int64_t handle, ConfigKeyWatcher* watcher,
                   std::function<void(int64_t)> callback, bool call_now, int flags) {
  if (watcher == nullptr || !callback || handle != watcher->handle()) return;
  // Runs on the caller's thread and must come before watch(), which moves `callback` away. A
  // missing key is reported as 0 here, whereas a later change to a non-number is not reported.
  if (call_now) callback(readParamInt64(key, handle));
  watcher->watch(
      key,
      [callback = std::move(callback)](void* robj, const char*, const char*,
                                       const xpal_value_t* value) {
        const JsonValue parsed = notifiedJson(robj, value);
        if (parsed.isNumber()) callback(truncateToInt64(parsed.asDouble(0)));
      },
      flags);
}

// Follows watchParamInt: the immediate call reports "" for a missing or non-string value, while
// later changes to another type are passed over.
void watchParamString(const std::string& key, int64_t handle, ConfigKeyWatcher* watcher,
                      std::function<void(const std::string&)> callback, bool call_now, int flags) {
  if (watcher == nullptr || !callback || handle != watcher->handle()) return;
  if (call_now) callback(readParamString(key, handle));
  watcher->watch(
      key,
      [callback = std::move(callback)](void* robj, const char*, const char*,
                                       const xpal_value_t* value) {
        const JsonValue parsed = notifiedJson(robj, value);
        if (parsed.isString()) callback(parsed.toString());
      },
      flags);
}

void watchParamBool(const std::string& key, int64_t handle, ConfigKeyWatcher* watcher,
                    std::function<void(bool)> callback, bool call_now, int flags) {
  if (watcher == nullptr || !callback || handle != watcher->handle()) return;
  if (call_now) callback(readParamBool(key, handle));
  watcher->watch(
      key,
      [callback = std::move(callback)](void* robj, const char*, const char*,
                                       const xpal_value_t* value) {
        // Unlike the int and string watches, only a dying object is silent. A value that is
        // removed or is not a bool is reported as false, matching what readParamBool returns.
        if (base::isFreeOnly(robj)) return;
        callback(value != nullptr && value->type == XPAL_VALUE_STRING && value->str != nullptr &&
                 jsonTextIsTrue(value->str));
      },
      flags);
}

}  // namespace zorva::commons
