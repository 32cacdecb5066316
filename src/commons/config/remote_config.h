// The remote-configuration document: its parser, the routine that applies it
// to the configuration layers and persists it, and the reload of persisted
// entries.
//
// Document shape: an object of groups; each group is named by its tag and is
// an array read by position:
//
//   { "<tag>": [ "<category>", { "<key>": <value>, ... },
//                { "in_call": bool, "store": bool, "priority": int } ], ... }
//
// The third item is optional.
//
// Persisted entry (key-value store, table remoteConfigTableName(section), key
// = the configuration key), a JSON object whose members are read by position:
//
//   { "value": <the value>, "tag": "<tag>", "category": "<category>",
//     "priority": <int> }
//
// expired: xpal_tick_now() + 24 h for "rtc.enable_tds_request", else 0.
//
// Settings that switch security off are never taken from a remote document;
// isRemoteDeniedKey names them.
#ifndef ZP_COMMONS_CONFIG_REMOTE_CONFIG_H
#define ZP_COMMONS_CONFIG_REMOTE_CONFIG_H

#include <string>
#include <unordered_map>

#include "commons/config/config_store.h"

namespace zorva::commons {

inline constexpr char kTdsRequestSwitchKey[] = "rtc.enable_tds_request";
inline constexpr int64_t kTdsRequestSwitchExpiryMs = 86400000;

// One remote entry.
struct TdsEntry {
  std::string key;
  // A string's own characters, else the value's JSON text.
  std::string value;
  std::string tag;
  std::string category;
  int type = kConfigAny;
  // Read from the document; no effect here.
  bool in_call = false;
  bool store = false;
  int priority = kDefaultRemotePriority;
};

using TdsMap = std::unordered_map<std::string, TdsEntry>;

// True for the keys a remote document may not set (compared ignoring ASCII
// case): certificate and host-name checks, link and log encryption, crypto on
// access.
bool isRemoteDeniedKey(const std::string& key);

// The entries of a document. For a key set by several groups the entry of
// highest priority wins, the later group on a tie. Entries with an empty or
// denied key are left out. An empty or unparsable text gives an empty map.
TdsMap ParseTds(const std::string& text);

// Writes every entry of the document into the remote and the global layer at
// its priority and persists it. The first application in a process (the
// global layer lacks kServerApRefreshKey) first drops the persisted table and
// the remote layer. True when a layer write changed a value; then
// kServerApRefreshKey is set to the wall-clock ms.
bool applyTdsConfig(const std::string& text);

// Loads the persisted entry of `key` into both layers. False when there is no
// environment or store, the key is denied, absent (an empty text is then
// written to the remote layer so later reads do not look again), unreadable,
// or expired (the row is then removed).
bool loadTdsEntryFromCache(const std::string& key, TdsEntry& entry);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CONFIG_REMOTE_CONFIG_H
