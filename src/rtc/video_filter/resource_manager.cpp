/*
 * Keeps the filter states of local and remote video tracks and reports changes to an SRPolicy as
 * numbered events. Remote records live in one of two tables, remoteTracks_ or screenShareTracks_,
 * and a change of content type can move a record from one to the other. The callbacks update a
 * record and call sendEvent, and whether the event goes before or after the update decides what
 * the policy can see. Switching goes the other way, through the set methods, which call the track
 * handles and leave the recorded enabled flags to the status callbacks.
 */
#include "rtc/video_filter/resource_manager.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/json_value.h"
#include "service/extension_provider_registry.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

// Content types 2, 3 and 4 take the screen-share path; other values are treated as ordinary video.
bool vfIsScreenShareType(int32_t type) { return type == 2 || type == 3 || type == 4; }

std::string vfDefaultReadConfig(const std::string& key) {
  return commons::readConfigValue(key, commons::kConfigAny);
}

// Empty optional when the registry or the provider is missing, but an empty string when the
// provider is there and has no id for the extension, so callers can tell the two apart.
std::optional<std::string> vfDefaultSharpenName() {
  ExtensionProviderRegistry* registry = ExtensionProviderRegistry::instance();
  if (registry == nullptr || !registry->getProvider("zorva_video_filters_vivid_frame")) return std::nullopt;
  const char* id = registry->getExtensionId("zorva_video_filters_vivid_frame", "sharpen");
  return std::string(id != nullptr ? id : "");
}

// The tables are keyed by channel, uid and sub id, so a search by uid alone has to scan. The first
// match in table order wins, even if the same uid also appears under another channel or sub id.
// Returns end() when there is none.
template <typename Table>
auto vfFirstOfUid(Table& table, uint32_t uid) {
  auto it = table.begin();
  for (; it != table.end(); ++it) {
    if (it->first.uid == uid) break;
  }
  return it;
}

}  // namespace

// Reads a leading decimal integer and ignores most trailing text: "12abc" gives 12. Text without a
// digit after the optional sign gives nothing, and so does leading white space.
std::optional<int32_t> parseConfigInt(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digitsStart = i;
  int64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + (text[i] - '0');
    // One past INT32_MAX is let through here because the sign is applied later: "-2147483648" is
    // valid, while "2147483648" is turned down by the range check below. Stopping here also keeps
    // a long run of digits from overflowing the 64-bit value.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
    ++i;
  }
  if (i == digitsStart) return std::nullopt;
  // A number that goes on as a fraction or exponent is refused and not cut short, so "12.5" and
  // "1e3" give nothing instead of 12 and 1.
  if (i < text.size() && (text[i] == '.' || text[i] == 'e' || text[i] == 'E')) return std::nullopt;
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

// The policy is built last because it receives this manager: the config hooks and the filter lists
// are in place by the time its constructor runs.
ResourceManager::ResourceManager(ResourceManagerOptions options) : options_(std::move(options)) {
  if (!options_.readConfig) options_.readConfig = vfDefaultReadConfig;
  if (!options_.sharpenName) options_.sharpenName = vfDefaultSharpenName;
  // The callbacks record states only for names in these lists. kSrFilter is in both, while
  // kSharpenFilter is accepted for remote tracks only.
  knownLocalFilters_ = {kPvcFilter, kSrFilter, kFaceCaptureFilter, kVantorFilter};
  knownRemoteFilters_ = {kSharpenFilter, kSrFilter};
  policy_ = std::make_unique<SRPolicy>(*this);
}

ResourceManager::~ResourceManager() {
  localTracks_.clear();
  remoteTracks_.clear();
  screenShareTracks_.clear();
  localFilterStates_.clear();
  // Released by hand while the manager's other members still exist, since the policy was built
  // with a reference to this object. The tables are already empty at this point.
  policy_.reset();
}

std::string ResourceManager::readConfig(const std::string& key) const { return options_.readConfig(key); }

std::optional<std::string> ResourceManager::sharpenExtensionName() const { return options_.sharpenName(); }

// The policy is called directly from here, so the caller must first bring the tables into the
// state the policy is meant to see for this event. The test tap sees the event before the policy
// acts on it.
void ResourceManager::sendEvent(int32_t event, uint32_t uid) {
  if (options_.eventTapForTest) options_.eventTapForTest(event, uid);
  policy_->onEvent(event, uid);
}

bool ResourceManager::isKnown(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

void ResourceManager::forwardEvent13() { sendEvent(13); }
void ResourceManager::forwardEvent14() { sendEvent(14); }

void ResourceManager::onLocalAddVideoFilter(int32_t trackId, const std::string& name, bool enabled) {
  base::log(base::kLogInfo, "ResourceManager:%s, track_id %d, filter_name: %s", "onLocalAddVideoFilter", trackId,
            name.c_str());
  if (!isKnown(knownLocalFilters_, name)) return;
  auto state = std::make_shared<FilterState>();
  state->enabled = enabled;
  // Adding the same filter again replaces its state, unlike the remote case, where the first state
  // stays. The state is stored even if no local track handle is known for this id.
  localFilterStates_[trackId][name] = std::move(state);
  auto track = localTracks_.find(trackId);
  if (name == kFaceCaptureFilter) {
    // An empty value means no threshold is configured. The text "30" is passed on as the integer
    // 30 under detect_threshold; text that does not parse is logged and no property is set.
    const std::string threshold = readConfig("rtc.video.face_capture_threshold");
    if (!threshold.empty() && track != localTracks_.end()) {
      const std::optional<int32_t> value = parseConfigInt(threshold);
      if (!value) {
        base::log(base::kLogWarning, "ResourceManager: face capture threshold %s is not a number",
                  threshold.c_str());
      } else {
        base::log(base::kLogInfo, "ResourceManager: face capture TDS value found threshold : %s", threshold.c_str());
        commons::JsonValue param;
        param.setObject();
        param.setInt("detect_threshold", *value);
        track->second->setFilterProperty(kFaceCaptureFilter, "face_capture_parameter", param.toString(), 0);
      }
    }
  } else if (name == kVantorFilter) {
    // Handed to the filter exactly as configured, without parsing.
    const std::string force = readConfig("rtc.video.vantor_force_param");
    if (!force.empty() && track != localTracks_.end()) {
      base::log(base::kLogInfo, "ResourceManager: [vantor] force switch : %s", force.c_str());
      track->second->setFilterProperty(kVantorFilter, "vantor_force_param", force, 0);
    }
  }
  // Sent for each known filter added, whether or not a configured property could be applied above.
  sendEvent(0);
}

void ResourceManager::onLocalFilterStatusChanged(int32_t trackId, const std::string& name, bool enabled) {
  base::log(base::kLogInfo, "ResourceManager:%s, track_id %d, filter_name: %s", "onLocalFilterStatusChanged",
            trackId, name.c_str());
  if (!isKnown(knownLocalFilters_, name)) return;
  auto states = localFilterStates_.find(trackId);
  // Only a filter that was added before can change its status; otherwise nothing is recorded and
  // no event goes out.
  if (states == localFilterStates_.end()) return;
  auto state = states->second.find(name);
  if (state == states->second.end()) return;
  state->second->enabled = enabled;
  sendEvent(9);
}

void ResourceManager::onRemoteAddVideoFilter(const std::string& channelId, uint32_t uid, int32_t subId,
                                             const std::string& name, bool enabled) {
  static constexpr const char* kOp = "onRemoteAddVideoFilter";
  base::log(base::kLogInfo, "ResourceManager:%s, c_id %s, uid %u, filter %s", kOp, channelId.c_str(), uid,
            name.c_str());
  const RemoteTrackKey key{channelId, uid, subId};
  auto normal = remoteTracks_.find(key);
  auto screen = screenShareTracks_.find(key);
  if (normal == remoteTracks_.end() && screen == screenShareTracks_.end()) {
    base::log(base::kLogInfo, "ResourceManager:%s, track has been destroyed", kOp);
    return;
  }
  if (!isKnown(knownRemoteFilters_, name)) return;
  auto state = std::make_shared<FilterState>();
  state->enabled = enabled;
  // The ordinary table takes precedence, and only there does a new filter raise event 3. A filter
  // on a screen-share track is recorded silently.
  if (normal != remoteTracks_.end()) {
    // emplace does not overwrite, so a second add under the same name keeps the first state with
    // its enabled flag, and the policy is not told.
    if (!normal->second.filters.emplace(name, std::move(state)).second) {
      base::log(base::kLogInfo, "ResourceManager:%s, filter node insert fail", kOp);
      return;
    }
    sendEvent(3);
    return;
  }
  if (!screen->second.filters.emplace(name, std::move(state)).second) {
    base::log(base::kLogInfo, "ResourceManager:%s, screen share track filter node insert fail", kOp);
  }
}

void ResourceManager::onRemoteFilterStatusChanged(const std::string& channelId, uint32_t uid, int32_t subId,
                                                  const std::string& name, bool enabled, bool applyFallback) {
  static constexpr const char* kOp = "onRemoteFilterStatusChanged";
  base::log(base::kLogInfo, "ResourceManager:%s, c_id %s, uid %u, filter %s, enable %d", kOp, channelId.c_str(),
            uid, name.c_str(), enabled ? 1 : 0);
  const RemoteTrackKey key{channelId, uid, subId};
  auto normal = remoteTracks_.find(key);
  auto screen = screenShareTracks_.find(key);
  if (normal == remoteTracks_.end() && screen == screenShareTracks_.end()) {
    base::log(base::kLogInfo, "ResourceManager:%s, track has been destroyed", kOp);
    return;
  }
  if (isKnown(knownRemoteFilters_, name)) {
    FilterStates::iterator state;
    // The iterator is assigned inside the condition, so each branch works on the filter map it has
    // just searched. As above, only the ordinary table raises an event.
    if (normal != remoteTracks_.end() && (state = normal->second.filters.find(name)) != normal->second.filters.end()) {
      state->second->enabled = enabled;
      sendEvent(10);
    } else if (screen != screenShareTracks_.end() &&
               (state = screen->second.filters.find(name)) != screen->second.filters.end()) {
      state->second->enabled = enabled;
    }
  }
  // Runs after the status has been recorded, and only if the track still exists. It goes by uid
  // alone, so the switch reaches the first matching record that has the filter, which need not be
  // the one named by channel and sub id. The sharpen filter is turned on only if the setting reads
  // exactly "false"; an empty value does not count.
  if (applyFallback && name == kSrFilter && !enabled) {
    setRemoteFilterEnabledForUid(uid, kSrFilter, false);
    if (readConfig("rtc.video.enable_ve") == "false") {
      sendEvent(11);
      setRemoteFilterEnabledForUid(uid, kSharpenFilter, true);
    }
  }
}

void ResourceManager::onFirstVideoFrameDecoded(const std::string& channelId, uint32_t uid, int32_t subId,
                                               int32_t width, int32_t height) {
  static constexpr const char* kOp = "onFirstVideoFrameDecoded";
  base::log(base::kLogInfo, "ResourceManager:%s uid:%u, width:%d, height:%d\n", kOp, uid, width, height);
  const RemoteTrackKey key{channelId, uid, subId};
  auto writeSizes = [&](RemoteVideoTrackInfo& info) {
    info.decodeWidth = static_cast<uint32_t>(width);
    info.decodeHeight = static_cast<uint32_t>(height);
  };
  auto writeStates = [&](RemoteVideoTrackInfo& info) {
    for (auto& entry : info.filters) {
      entry.second->width = width;
      entry.second->height = height;
    }
  };
  if (auto normal = remoteTracks_.find(key); normal != remoteTracks_.end()) {
    // The record's size is written before event 16, but the filter states get theirs after it, so
    // during the event those still hold the earlier figures.
    writeSizes(normal->second);
    sendEvent(16);
    // The policy never erases records, so the iterator still holds.
    writeStates(normal->second);
  } else if (auto screen = screenShareTracks_.find(key); screen != screenShareTracks_.end()) {
    writeSizes(screen->second);
    // Among screen-share tracks only subtype 1, the document kind, concerns the policy here.
    if (screen->second.contentSubtype == 1) sendEvent(6, uid);
    writeStates(screen->second);
  } else {
    base::log(base::kLogInfo, "ResourceManager:%s, track has been destroyed", kOp);
  }
}

void ResourceManager::onViewSizeChanged(uint32_t uid, int32_t /*ignored*/, int32_t width, int32_t height) {
  base::log(base::kLogInfo, "ResourceManager:%s uid:%u, width:%d, height:%d\n", "onViewSizeChanged", uid, width,
            height);
  auto normal = vfFirstOfUid(remoteTracks_, uid);
  auto screen = vfFirstOfUid(screenShareTracks_, uid);
  // Remembers the last real size per uid, even when no track exists yet. After 640x360 and then
  // 0x0, the track record holds 0x0 and the memo still holds 640x360.
  if (width != 0 && height != 0) viewSizeMemo_[uid] = {width, height};
  const auto w = static_cast<uint32_t>(width);
  const auto h = static_cast<uint32_t>(height);
  // Event 15 goes out only on an actual change, so repeated notices of the same size cost the
  // policy nothing.
  if (normal != remoteTracks_.end() && (normal->second.viewWidth != w || normal->second.viewHeight != h)) {
    normal->second.viewWidth = w;
    normal->second.viewHeight = h;
    sendEvent(15);
  }
  // A screen-share record takes the size without an event.
  if (screen != screenShareTracks_.end()) {
    screen->second.viewWidth = w;
    screen->second.viewHeight = h;
  }
}

void ResourceManager::Report(const std::vector<RemoteVideoDecodeStat>& stats) {
  for (const RemoteVideoDecodeStat& s : stats) {
    const auto w = static_cast<uint32_t>(s.width);
    const auto h = static_cast<uint32_t>(s.height);
    auto changed = [&](RemoteVideoTrackInfo& info) {
      // A record without a decoded size is left alone; the first size comes from
      // onFirstVideoFrameDecoded. After that, going from 640x360 to 1280x720 counts as one change,
      // and the next report of 1280x720 as none.
      if (info.decodeWidth == 0 || info.decodeHeight == 0) return false;
      if (info.decodeWidth == w && info.decodeHeight == h) return false;
      base::log(base::kLogInfo,
                "ResourceManager:%s uid:%u decode resolution changes from width:%d, height:%d to width:%d, "
                "height:%d\n",
                "Report", s.uid, static_cast<int>(info.decodeWidth), static_cast<int>(info.decodeHeight), s.width,
                s.height);
      info.decodeWidth = w;
      info.decodeHeight = h;
      return true;
    };
    if (auto normal = vfFirstOfUid(remoteTracks_, s.uid); normal != remoteTracks_.end()) {
      if (changed(normal->second)) sendEvent(16);
      // A uid found in the ordinary table is not looked up among the screen shares as well.
      continue;
    }
    if (auto screen = vfFirstOfUid(screenShareTracks_, s.uid); screen != screenShareTracks_.end()) {
      // changed has to stand on the left: it also writes the new size, which must happen for each
      // subtype and not only for the one that raises the event.
      if (changed(screen->second) && screen->second.contentSubtype == 1) sendEvent(6, s.uid);
    }
  }
}

// True means the screen-share table, false the ordinary one, and an empty optional no track at
// all, so test for a value before reading the flag. The screen-share table is searched first. The
// result is a copy; out stays untouched when nothing is found.
std::optional<bool> ResourceManager::findTrackByUid(uint32_t uid,
                                                    std::pair<RemoteTrackKey, RemoteVideoTrackInfo>& out) const {
  if (auto screen = vfFirstOfUid(screenShareTracks_, uid); screen != screenShareTracks_.end()) {
    out = *screen;
    return true;
  }
  if (auto normal = vfFirstOfUid(remoteTracks_, uid); normal != remoteTracks_.end()) {
    out = *normal;
    return false;
  }
  return std::nullopt;
}

void ResourceManager::moveTrack(RemoteTrackTable& from, RemoteTrackTable& to, const RemoteTrackKey& key,
                                const RemoteVideoTrackInfo& copy) {
  // The old record is destroyed first, so key and copy must not refer into the source table.
  // emplace keeps a record already stored under that key in the target table.
  from.erase(key);
  to.emplace(key, copy);
}

// Sorts the track by its new content: document shares belong in the screen-share table, ordinary
// video in remoteTracks_, and other screen shares go where the configuration puts them.
void ResourceManager::onVideoContentChanged(uint32_t uid, int32_t newType, int32_t newSubtype) {
  static constexpr const char* kOp = "onVideoContentChanged";
  base::log(base::kLogInfo, "ResourceManager:%s, uid: %u, newType: %d, newSubtype: %d", kOp, uid, newType,
            newSubtype);
  std::pair<RemoteTrackKey, RemoteVideoTrackInfo> found;
  const std::optional<bool> inScreen = findTrackByUid(uid, found);
  if (!inScreen) {
    base::log(base::kLogInfo, "ResourceManager:%s, the track corresponding to this uid is not found", kOp);
    return;
  }
  // Both are values and not references into a table, so they outlive the erase in moveTrack.
  const RemoteTrackKey key = found.first;
  RemoteVideoTrackInfo copy = found.second;
  const bool screenShare = vfIsScreenShareType(newType);
  // Looks the record up afresh, so it can be used after a move or an event, and does nothing if
  // the record is gone.
  auto setInPlace = [&](RemoteTrackTable& table) {
    auto it = table.find(key);
    if (it == table.end()) return;
    it->second.contentType = newType;
    it->second.contentSubtype = newSubtype;
  };

  if (screenShare && newSubtype == 1) {
    if (*inScreen) {
      auto it = screenShareTracks_.find(key);
      // Events go out only on the change to document content: 12 while the old subtype still
      // stands, 5 once it reads 1. A repeated notice just refreshes the content type.
      if (it->second.contentSubtype != 1) {
        sendEvent(12, uid);
        // Searched again after each event instead of carrying the iterator across a call into the
        // policy.
        it = screenShareTracks_.find(key);
        if (it == screenShareTracks_.end()) return;
        it->second.contentSubtype = 1;
        sendEvent(5, uid);
        base::log(base::kLogInfo, "ResourceManager:%s, screen share track subtype change to doc", kOp);
        it = screenShareTracks_.find(key);
        if (it == screenShareTracks_.end()) return;
      }
      it->second.contentType = newType;
    } else {
      // Event 12 goes out while the record is still in the ordinary table; 7 and 5 follow when it
      // is in the screen-share table with its new type.
      sendEvent(12, uid);
      copy.contentType = newType;
      copy.contentSubtype = 1;
      moveTrack(remoteTracks_, screenShareTracks_, key, copy);
      sendEvent(7);
      sendEvent(5, uid);
      base::log(base::kLogInfo, "ResourceManager:%s, add doc screen share track", kOp);
    }
    return;
  }

  if (screenShare) {
    // Only the exact text "false" lifts the restriction; an unset or misspelt value leaves it on.
    const bool disableVe = readConfig("rtc.video.disable_nonDoc_screen_share_ve") != "false";
    if (!*inScreen) {
      if (!disableVe) {
        // With the restriction lifted, a non-document share stays among the ordinary tracks and
        // only its types change, without an event.
        setInPlace(remoteTracks_);
      } else {
        sendEvent(12, uid);
        copy.contentType = newType;
        copy.contentSubtype = newSubtype;
        moveTrack(remoteTracks_, screenShareTracks_, key, copy);
        sendEvent(7);
        base::log(base::kLogInfo,
                  "ResourceManager:%s, screen share can not use ve. normal remote track -> screen share track", kOp);
      }
    } else if (vfIsScreenShareType(found.second.contentType) && found.second.contentSubtype == 1) {
      // The track stops being a document share. The policy hears of it before the record moves or
      // its subtype changes.
      sendEvent(12, uid);
      if (!disableVe) {
        moveTrack(screenShareTracks_, remoteTracks_, key, copy);
        // The moved copy still carries the old type and subtype while event 4 goes out; setInPlace
        // writes the new ones afterwards.
        sendEvent(4);
        setInPlace(remoteTracks_);
        base::log(base::kLogInfo,
                  "ResourceManager:%s, screen share can use ve. document screen share track -> normal screen share "
                  "track",
                  kOp);
      } else {
        setInPlace(screenShareTracks_);
      }
    } else {
      // One non-document share turning into another needs neither a move nor an event.
      setInPlace(screenShareTracks_);
    }
    return;
  }

  if (*inScreen) {
    // Leaving screen share for ordinary video: event 8 is sent with the record still in its old
    // place, 4 once it is back among the ordinary tracks, and the new types are written last.
    sendEvent(8, uid);
    moveTrack(screenShareTracks_, remoteTracks_, key, copy);
    sendEvent(4);
    base::log(base::kLogInfo, "ResourceManager:%s, screen share track -> normal remote track", kOp);
    setInPlace(remoteTracks_);
  } else {
    setInPlace(remoteTracks_);
  }
}

void ResourceManager::applyPreferredFps(const std::vector<PreferredFpsRecord>& records) {
  ILocalVideoFilterTrack* target = nullptr;
  for (const auto& entry : localFilterStates_) {
    if (entry.second.count(kVantorFilter) == 0) continue;
    // Each match replaces the one before, so with several such tracks the last in table order
    // receives the property.
    auto track = localTracks_.find(entry.first);
    // A filter state without a local track handle has nothing to receive it.
    if (track != localTracks_.end()) target = track->second;
  }
  if (target == nullptr || records.empty()) return;
  commons::JsonValue param;
  param.setObject();
  // Only the first record's frame rate is used; any further records are ignored.
  param.setInt("preferred_fps", records.front().frameRate);
  target->setFilterProperty(kVantorFilter, "vantor_param", param.toString(), 0);
}

// True means that a record with this filter was found, even if it has no track handle and nothing
// was switched. A uid whose ordinary record lacks the filter is still tried in the screen-share
// table.
bool ResourceManager::setRemoteFilterEnabledForUid(uint32_t uid, const std::string& name, bool enable) {
  for (RemoteTrackTable* table : {&remoteTracks_, &screenShareTracks_}) {
    auto it = vfFirstOfUid(*table, uid);
    if (it == table->end() || it->second.filters.count(name) == 0) continue;
    if (it->second.track != nullptr) it->second.track->enableFilter(name, enable, 0);
    return true;
  }
  return false;
}

// Covers the ordinary table only; screen-share tracks keep their setting.
void ResourceManager::setRemoteFilterEnabled(const std::string& name, bool enable) {
  for (auto& entry : remoteTracks_) {
    if (entry.second.filters.count(name) != 0 && entry.second.track != nullptr) {
      entry.second.track->enableFilter(name, enable, 0);
    }
  }
}

void ResourceManager::setLocalFilterEnabled(const std::string& name, bool enable) {
  for (const auto& entry : localFilterStates_) {
    if (entry.second.count(name) == 0) continue;
    auto track = localTracks_.find(entry.first);
    if (track == localTracks_.end()) continue;  // filter states but no handle: skipped
    track->second->enableFilter(name, enable, 0);
  }
}

// Goes by the recorded flags in both tables and does not ask the track handles.
bool ResourceManager::isRemoteFilterActive(const std::string& name) const {
  for (const RemoteTrackTable* table : {&remoteTracks_, &screenShareTracks_}) {
    for (const auto& entry : *table) {
      auto state = entry.second.filters.find(name);
      if (state != entry.second.filters.end() && state->second->enabled) return true;
    }
  }
  return false;
}

// Stricter than the remote check: besides the recorded flag, the track must be known and itself
// report that it is enabled.
bool ResourceManager::isLocalFilterActive(const std::string& name) const {
  for (const auto& entry : localFilterStates_) {
    auto state = entry.second.find(name);
    if (state == entry.second.end() || !state->second->enabled) continue;
    auto track = localTracks_.find(entry.first);
    if (track != localTracks_.end() && track->second->isEnabled()) return true;
  }
  return false;
}

// A kind other than 5 or 6 returns the record as it was constructed.
tracer::ExtensionStateInfo ResourceManager::sampleFeatureUsage(int32_t kind) {
  tracer::ExtensionStateInfo out;
  getExtensionState(out, kind);
  return out;
}

void ResourceManager::getExtensionState(tracer::ExtensionStateInfo& out, int32_t kind) const {
  if (kind == 5) {
    const bool enabled = isRemoteFilterActive(kSrFilter);
    std::string status;
    // The policy answers with JSON text; a mode or uid it leaves out counts as 0.
    policy_->getStatus("SR", status);
    commons::JsonValue json(status);
    const int mode = json.getInt("mode", 0);
    const uint32_t uid = json.getUint("uid", 0);
    out.enabled = enabled;
    out.featureId = 5;
    out.ts = xpal_time_ms();
    out.provider.clear();
    out.name = "pvc";
    // Builds a list of JSON members without the outer braces. With the filter on, mode 2 and uid 7
    // it reads "sr_enabled":1, "sr_mode":2, "sr_uid":7.
    out.param = "\"sr_enabled\":" + std::to_string(enabled ? 1 : 0) + ", \"sr_mode\":" + std::to_string(mode) +
                ", \"sr_uid\":" + std::to_string(uid);
  } else if (kind == 6) {
    const bool enabled = isLocalFilterActive(kPvcFilter);
    out.enabled = enabled;
    out.featureId = 6;
    out.ts = xpal_time_ms();
    out.provider.clear();
    // Both kinds carry the same name, so featureId is what tells the records apart.
    out.name = "pvc";
    out.param = "\"pvc_enabled\":" + std::to_string(enabled ? 1 : 0);
  }
}

void ResourceManager::addLocalTrackForTest(int32_t trackId, ILocalVideoFilterTrack* track) {
  localTracks_[trackId] = track;
}

void ResourceManager::addRemoteTrackForTest(const RemoteTrackKey& key, IVideoFilterTrack* track, bool screenShare) {
  RemoteVideoTrackInfo info;
  info.track = track;
  (screenShare ? screenShareTracks_ : remoteTracks_)[key] = std::move(info);
}

// The pointer leads into the table, so it is good only while the record stays there; a move to the
// other table ends it.
const RemoteVideoTrackInfo* ResourceManager::findRecordForTest(const RemoteTrackKey& key, bool screenShare) const {
  const RemoteTrackTable& table = screenShare ? screenShareTracks_ : remoteTracks_;
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace zorva::rtc
