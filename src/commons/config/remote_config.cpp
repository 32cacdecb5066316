/*
 * Turns a remote configuration document into entries and spreads them over the remote parameter
 * object, the global one and, when a store is available, a persistent table. ParseTds filters and
 * merges the entries, and applyTdsConfig writes them out. loadTdsEntryFromCache later brings a
 * single key back from the table into both objects. The denied keys are checked on both ways in,
 * parsing and cache loading. The refresh key in the global object links successive calls: until it
 * exists, applyTdsConfig clears the earlier remote values first.
 */
#include "commons/config/remote_config.h"

#include <strings.h>

#include <string>
#include <vector>

#include "base/log/log.h"
#include "commons/config/config_internal.h"
#include "commons/kv_store.h"

namespace zorva::commons {

namespace {

// Settings a remote document could use to switch security off. Local
// parameters may still set them; the remote layer never does.
constexpr const char* kRemoteDeniedKeys[] = {
    "rtc.ignore_certificate",                            // certificate checks
    "rtc.disable_domain_verification_for_test_purpose",  // host-name checks
    "pyx.link_encryption",                               // link encryption
    "rtc.log_encryption",                                // log encryption
    "pyx.log.encrypt_log",                               // log encryption
    "rtc.enable_crypto_access",                          // crypto on access
    "rtc.trusted_root_certificates",                     // trusted roots
};

// The persisted form of an entry; empty when its value text is not JSON.
std::string persistedEntryText(const TdsEntry& entry) {
  // Member order is part of the format, because loadTdsEntryFromCache reads value, tag, category
  // and priority by position 0 to 3. A number 5 gives
  // {"value":5,"tag":"t","category":"c","priority":10} for tag t, category c and priority 10.
  JsonValue value;
  if (entry.type == kConfigString) {
    value.setString(entry.value.c_str());
  } else {
    value.parse(entry.value.c_str());
  }
  if (!value.isValid()) return {};
  JsonValue doc;
  doc.setObject();
  if (!doc.addItem("value", value.release())) return {};
  JsonValue tag;
  tag.setString(entry.tag.c_str());
  JsonValue category;
  category.setString(entry.category.c_str());
  doc.addItem("tag", tag.release());
  doc.addItem("category", category.release());
  doc.setInt("priority", entry.priority);
  return doc.toString();
}

// The text the layers store for an entry.
std::string layerText(const TdsEntry& entry) {
  // A string entry holds bare text, so it is quoted to become JSON again: abc turns into "abc".
  // Other types already hold JSON text such as 5 or true.
  return entry.type == kConfigString ? quoteJsonString(entry.value) : entry.value;
}

}  // namespace

bool isRemoteDeniedKey(const std::string& key) {
  for (const char* denied : kRemoteDeniedKeys) {
    // The whole name is compared without regard to case, so a different spelling in capitals is
    // refused as well.
    if (strcasecmp(key.c_str(), denied) == 0) return true;
  }
  return false;
}

TdsMap ParseTds(const std::string& text) {
  TdsMap map;
  if (text.empty()) {
    base::log(base::kLogWarning, "%s: empty TDS JSON string in ParseTds()", "[CP]");
    return map;
  }
  const JsonValue doc(text);
  if (!doc.isObject()) {
    base::log(base::kLogError, "%s: failed to parse TDS JSON string in ParseTds()", "[CP]");
    return map;
  }
  // Each member has the form "tag": ["category", {"key": value}, {options}]. A group without an
  // array or without an entries object is skipped alone; a missing category or options part does
  // not drop it.
  for (JsonValue group = doc.children(); group.isValid(); group = group.next()) {
    const char* tag = group.rawString();
    if (!group.isArray()) continue;
    const JsonValue first = group.arrayItem(0);
    const std::string category = first.isString() ? first.toString() : std::string();
    const JsonValue entries = group.arrayItem(1);
    if (!entries.isObject()) continue;
    const JsonValue options = group.arrayItem(2);
    for (JsonValue item = entries.children(); item.isValid(); item = item.next()) {
      const char* name = item.rawString();
      if (name == nullptr || *name == '\0') continue;
      if (isRemoteDeniedKey(name)) {
        base::log(base::kLogWarning, "%s: remote configuration may not set %s, ignored", "[CP]",
                  name);
        continue;
      }
      TdsEntry entry;
      entry.key = name;
      entry.value = item.toString();
      // The type is kept beside the text because toString gives the same 5 for the number 5 and
      // the string "5".
      entry.type = configValueType(item);
      entry.tag = tag != nullptr ? tag : "";
      entry.category = category;
      if (options.isObject()) {
        options.tryGetBool("in_call", entry.in_call);
        options.tryGetBool("store", entry.store);
        options.tryGetInt("priority", entry.priority);
      }
      auto it = map.find(entry.key);
      if (it == map.end()) {
        map.emplace(entry.key, std::move(entry));
      } else if (entry.priority >= it->second.priority) {
        it->second = std::move(entry);
      }
    }
  }
  return map;
}

bool applyTdsConfig(const std::string& text) {
  const TdsMap map = ParseTds(text);
  // Returning before anything is touched means an unreadable or empty document cannot wipe the
  // values kept from earlier ones.
  if (map.empty()) return false;
  const auto env = configStoreEnvironment();
  // Null without an environment or a store; the parameter objects are then still updated and only
  // persistence is skipped.
  IKeyValueStore* store = env ? env->store.get() : nullptr;
  const std::string table = env ? remoteConfigTableName(env->cache_section) : std::string();

  KobjHandle global(kGlobalConfigPath, true);
  if (!global.ok()) return false;
  if (xpal_kobj_type(global.get(), kServerApRefreshKey) < 0) {
    // First document of this process: it replaces every remote value kept so
    // far instead of merging with them.
    if (store != nullptr) store->dropTable(table);
    xpal_kobj_rm(0, kServerApConfigPath);
  }
  // Opened after the removal above, so that the handle refers to the new object and not to the
  // removed one.
  KobjHandle remote(kServerApConfigPath, true);
  if (!remote.ok()) return false;

  bool changed = false;
  for (const auto& [key, entry] : map) {
    const std::string value = layerText(entry);
    // Only a result above 0 counts as a change. Any other result does not stop the loop, so the
    // remaining entries are still written.
    if (xpal_value_set_string(remote.get(), key.c_str(), entry.priority, value.c_str()) > 0) {
      changed = true;
    }
    if (store != nullptr) {
      const std::string persisted = persistedEntryText(entry);
      // Only this one key gets an expiry; 0 tells the loader that the row does not expire.
      const int64_t expired =
          key == kTdsRequestSwitchKey ? expiryFromNow(kTdsRequestSwitchExpiryMs) : 0;
      if (persisted.empty() ||
          store->write(table, key, persisted.data(), persisted.size(), expired) == 0) {
        base::log(base::kLogWarning, "%s: failed to persist remote value of %s", "[CP]",
                  key.c_str());
      }
    }
    if (xpal_value_set_string(global.get(), key.c_str(), entry.priority, value.c_str()) > 0) {
      changed = true;
    }
  }
  if (changed) {
    const std::string now = std::to_string(xpal_time_ms());
    // Written after all entries, so whoever sees this key change finds the new values already in
    // place.
    xpal_value_set_string(global.get(), kServerApRefreshKey, kBookkeepingPriority, now.c_str());
  }
  return changed;
}

// What happens to entry depends on the outcome: a missing row resets it, while a refused key, an
// expired row or unreadable content leaves it as it was.
bool loadTdsEntryFromCache(const std::string& key, TdsEntry& entry) {
  const auto env = configStoreEnvironment();
  if (!env || !env->store || key.empty() || isRemoteDeniedKey(key)) return false;
  IKeyValueStore& store = *env->store;
  const std::string table = remoteConfigTableName(env->cache_section);

  std::string stored;
  int64_t expired = 0;
  if (!readString(store, table, key, stored, &expired)) {
    entry = TdsEntry{};
    KobjHandle remote(kServerApConfigPath, true);
    if (remote.ok()) xpal_value_set_string(remote.get(), key.c_str(), kBookkeepingPriority, "");
    return false;
  }
  // A row expires at its exact time too: 1000 is already over at tick 1000. Removing it makes the
  // next load a plain miss.
  if (expired != 0 && expired <= static_cast<int64_t>(xpal_tick_now())) {
    store.remove(table, key);
    return false;
  }

  const JsonValue doc(stored);
  const JsonValue value = doc.isObject() ? doc.arrayItem(0) : JsonValue();
  if (!value.isValid()) return false;
  const JsonValue tag = doc.arrayItem(1);
  const JsonValue category = doc.arrayItem(2);
  const JsonValue priority = doc.arrayItem(3);
  // Reset only once the value is known to be valid. Fields that are not persisted, in_call and
  // store, thus return to their defaults.
  entry = TdsEntry{};
  entry.key = key;
  entry.value = value.toString();
  entry.type = configValueType(value);
  entry.tag = tag.isString() ? tag.toString() : std::string();
  entry.category = category.isString() ? category.toString() : std::string();
  entry.priority =
      priority.isNumber() ? priority.asInt(kDefaultRemotePriority) : kDefaultRemotePriority;

  const std::string text = layerText(entry);
  KobjHandle remote(kServerApConfigPath, true);
  KobjHandle global(kGlobalConfigPath, true);
  // Both objects get the value at its stored priority, as in applyTdsConfig, but the refresh key
  // is left alone. The result is true even if an object could not be opened, since entry is
  // filled.
  if (remote.ok()) xpal_value_set_string(remote.get(), key.c_str(), entry.priority, text.c_str());
  if (global.ok()) xpal_value_set_string(global.get(), key.c_str(), entry.priority, text.c_str());
  return true;
}

}  // namespace zorva::commons
