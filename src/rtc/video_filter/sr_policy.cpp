/*
 * Decides which remote and local video tracks get super-resolution, enhancement or sharpen, and
 * hands the filters their parameters. Events enter through onEvent, which leads to one of three
 * paths: normal remote tracks, local tracks, or one remote screen share. The remote path first
 * picks a mode and its targets, then filters them by decoded size, then picks a type, and last
 * sends the parameters. Those steps share the mode, the selected uids, the pixel limits and the
 * types recorded per uid, so their order matters. Tracks are switched through the owning manager,
 * and configuration is read again on each run.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/log/log.h"
#include "commons/json_value.h"
#include "rtc/video_filter/resource_manager.h"

namespace zorva::rtc {

namespace {

// Types accepted from configuration for remote tracks. 11 is in this list but not in the local
// one; evaluate catches it before the list check and turns it into a switch to the sharpen filter.
constexpr int32_t kVfRemoteSrTypes[] = {3, 5, 6, 7, 8, 10, 11, 20};
constexpr int32_t kVfLocalSrTypes[] = {3, 5, 6, 7, 8, 10, 20};
// Scale factor to SR type, ascending; positions 0 to 4 are the bitmap's bits
// 0 to 4.
constexpr std::pair<double, int32_t> kVfTimesTable[] = {{1.0, 6}, {1.33, 7}, {1.5, 8}, {2.0, 3}, {3.0, 5}};

// Taking the array by reference keeps its length in the type, so lists of different sizes can be
// passed without a separate count.
template <size_t N>
bool vfContains(const int32_t (&set)[N], int32_t value) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// Sizes come from remote streams and statistics (a negative one arrives as a
// huge unsigned value): multiply without overflow, unsigned in 64 bits.
uint64_t vfArea(uint32_t w, uint32_t h) { return static_cast<uint64_t>(w) * h; }

// The pixel limits are never negative: configuration rejects such values.
uint64_t vfLimit(int32_t limit) { return static_cast<uint64_t>(std::max(limit, 0)); }

}  // namespace

SRPolicy::SRPolicy(ResourceManager& owner) : owner_(owner) {}

SRPolicy::~SRPolicy() = default;

std::string SRPolicy::config(const char* key) const { return owner_.readConfig(key); }

// One uid can have several entries, with different channels or sub-ids; the table is unordered, so
// which of them is found first is not fixed. The pointer refers into the manager's table and is
// good only while that entry stays there, so callers use it at once and don't store it.
const RemoteVideoTrackInfo* SRPolicy::firstNormalTrackOf(uint32_t uid) const {
  for (const auto& entry : owner_.remoteTracks()) {
    if (entry.first.uid == uid) return &entry.second;
  }
  return nullptr;
}

// Only the screen-share and switch-off cases use the uid; the others look at whole tables. Event
// numbers without a case change nothing here.
void SRPolicy::onEvent(int32_t event, uint32_t uid) {
  switch (event) {
    case 0:
    case 1:
    case 2:
      localSuperResolution();
      break;
    case 3:
    case 4:
    case 7:
    case 15:
    case 16:
    case 17:
      evaluate();
      break;
    case 5:
    case 6:
      screenShareSuperResolution(uid);
      break;
    case 8:
    case 12:
      owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, false);
      break;
    case 11:
      setGpuSharpenProperty();
      break;
    default:
      break;
  }
}

void SRPolicy::setManualConfig(const std::string& json) {
  if (json.empty()) return;
  // Set before the text is parsed, so even a text that is not an object ends the built-in default.
  // If no mode has ever been given, the stored mode is still -1 and evaluate then leaves the
  // current selection alone.
  hasManualConfig_ = true;
  commons::JsonValue value(json);
  if (value.isObject()) {
    value.tryGetBool("enabled", manualConfigEnabled_);
    value.tryGetInt("mode", manualConfigMode_);
    value.tryGetUint("uid", manualConfigUid_);
  }
  evaluate();
}

// Mode 2 covers all normal remote tracks, so it has no single uid and reports 0, as does the state
// before a mode is chosen. With automatic mode and uid 7 selected the members are uid 7 and mode
// 1.
void SRPolicy::getStatus(const std::string& key, std::string& out) const {
  if (key != "SR") return;
  const uint32_t uid = mode_ == 0 ? manualUid_ : mode_ == 1 ? autoUid_ : 0;
  commons::JsonValue status;
  status.setObject();
  status.setUint("uid", uid);
  status.setInt("mode", mode_);
  out = status.toString(false);
}

void SRPolicy::disableAllRemote() {
  owner_.setRemoteFilterEnabled(kSrFilter, false);
  owner_.setRemoteFilterEnabled(kSharpenFilter, false);
}

// Forgets the selection but keeps the manual configuration, the pixel limits and the bitmap, so
// the next evaluation with a track present can select again from the same settings. With the mode
// back at -1, the next setMode sees no mode change.
void SRPolicy::reset() {
  trackLimitOk_ = false;
  manualUid_ = 0;
  autoUid_ = 0;
  mode_ = -1;
  disableAllRemote();
}

// The caller's format must hold exactly one %s, which receives the whole configuration text. A
// result of -1 is possible, since that is the fallback passed to getInt: evaluate forwards it,
// while setGpuSharpenProperty leaves it out.
std::optional<int> SRPolicy::maxCostTime(const char* logFormat) const {
  const std::string text = config("rtc.video.maxCosttime4AIExt");
  if (text.empty()) return std::nullopt;
  commons::JsonValue value(text);
  if (!value.isObject() || !value.has("sr_max")) return std::nullopt;
  base::log(base::kLogInfo, logFormat, text.c_str());
  return value.getInt("sr_max", -1);
}

// Runs from the top at each relevant event, so it must give a sound result from whatever the last
// run left behind. Selection comes first because the size check and the type choice work on the
// selected targets only.
void SRPolicy::evaluate() {
  const RemoteTrackTable& tracks = owner_.remoteTracks();
  // Only the normal table counts here. Screen shares are handled by their own path, so a call with
  // nothing but screen shares also resets the selection.
  if (tracks.empty()) {
    base::log(base::kLogInfo, "SRPolicy: no remote video track");
    reset();
    return;
  }
  // Three sources in order of priority: the configuration key, then the manual configuration, then
  // the default of mode 2 for all tracks. The flag records that the default was used, because the
  // type choice below then takes 20 instead of comparing sizes.
  defaultInForce_ = false;
  if (const std::string enableSr = config("rtc.video.enable_sr"); !enableSr.empty()) {
    commons::JsonValue value(enableSr);
    bool enabled = false;
    int32_t mode = -1;
    uint32_t uid = 0;
    if (value.isObject()) {
      value.tryGetBool("enabled", enabled);
      value.tryGetInt("mode", mode);
      value.tryGetUint("uid", uid);
    }
    setMode(enabled, mode, uid);
  } else if (hasManualConfig_) {
    if (manualConfigMode_ != -1) setMode(manualConfigEnabled_, manualConfigMode_, manualConfigUid_);
  } else {
    defaultInForce_ = true;
    setMode(true, 2, 0);
  }
  // Nothing is selected, so there is no track to check or to send parameters to.
  if (manualUid_ == 0 && autoUid_ == 0 && !trackLimitOk_) return;

  // The result is kept in a member: an absent key leaves the value of the last run in force, and
  // any text other than "false" turns enhancement on. The two pixel limits below work alike, and a
  // rejected text also keeps the last accepted limit rather than going back to the built-in one.
  if (const std::string ve = config("rtc.video.enable_ve"); !ve.empty()) enableVe_ = ve != "false";
  if (const std::string text = config("rtc.video.sr_max_wh"); !text.empty()) {
    const std::optional<int32_t> v = parseConfigInt(text);
    if (v && *v >= 0) {
      base::log(base::kLogInfo, "SRPolicy: sr TDS value found max_wh : %s", text.c_str());
      srMaxPixels_ = *v;
    } else {
      base::log(base::kLogWarning, "SRPolicy: sr max_wh %s rejected", text.c_str());
    }
  }
  if (const std::string text = config("rtc.video.ve_max_wh"); !text.empty()) {
    const std::optional<int32_t> v = parseConfigInt(text);
    if (v && *v >= 0) {
      base::log(base::kLogInfo, "SRPolicy: ve TDS value found max_wh : %s", text.c_str());
      veMaxPixels_ = *v;
    } else {
      base::log(base::kLogWarning, "SRPolicy: ve max_wh %s rejected", text.c_str());
    }
  }

  // Must be emptied before the size check. Types are recorded with emplace, which never replaces
  // an entry, so a type left from the last run would win over the new one.
  typeByUid_.clear();
  int big = 0;
  int closed = 0;
  const int r = forEachTarget([&](uint32_t uid) { return bigPictureCheck(uid, big, closed); });
  const int count = static_cast<int>(tracks.size());
  // A single target reports closing through the result 2, while mode 2 reports it through the
  // counter. In both cases super-resolution is already off for the tracks concerned, so no
  // parameters are needed.
  if (r == 2 || count == closed) {
    base::log(base::kLogInfo, "SRPolicy: all tracks are big resolution and not need to use ve");
    return;
  }

  // A type is still needed when the single target is within the super-resolution limit, or when
  // mode 2 has at least one track that is. With three tracks of which two are big, 2 < 3 and the
  // choice runs for the third.
  if ((r == 0 && mode_ != 2) || (mode_ == 2 && big < count)) {
    const std::string typeText = config("rtc.video.sr_type");
    // Because emplace keeps existing entries, tracks that the size check marked 0 or 20 retain
    // those values and only the remaining uids get this type.
    auto giveAll = [&](int32_t type) {
      for (const auto& entry : owner_.remoteTracks()) typeByUid_.emplace(entry.first.uid, type);
    };
    // No configured type and an explicit selection: the type follows from how far each picture is
    // enlarged. If that yields nothing, both filters go off on all remote tracks.
    if (typeText.empty() && !defaultInForce_) {
      if (!adaptiveSelection()) {
        base::log(base::kLogInfo, "SRPolicy: adaptive sr_type is empty");
        disableAllRemote();
        return;
      }
    } else if (typeText.empty()) {
      if (mode_ == 2) {
        giveAll(20);
      } else {
        srType_ = 20;
      }
    } else {
      const std::optional<int32_t> t = parseConfigInt(typeText);
      if (t && *t == 11) {
        forEachTarget([&](uint32_t uid) { return sharpenInstead(uid); });
      } else if (!t || !vfContains(kVfRemoteSrTypes, *t)) {
        disableAllRemote();
        base::log(base::kLogInfo, "SRPolicy: sr type %d is not existed", t ? *t : -1);
        return;
      } else if (mode_ == 2) {
        giveAll(*t);
      } else {
        srType_ = *t;
      }
      // The dereference is valid here, since an unparsable text has already returned in the branch
      // above.
      base::log(base::kLogInfo, "SRPolicy: sr TDS value found sr_type : %d", *t);
    }
  }

  commons::JsonValue params;
  params.setObject();
  if (const std::string text = config("rtc.video.sharpen_level"); !text.empty()) {
    if (const std::optional<int32_t> v = parseConfigInt(text)) {
      base::log(base::kLogInfo, "SRPolicy: sr TDS value found sharpen_level : %s", text.c_str());
      params.setInt("sharpen_level", *v);
    } else {
      base::log(base::kLogWarning, "SRPolicy: sharpen_level %s rejected", text.c_str());
    }
  }
  if (const std::optional<int> cost = maxCostTime("SRPolicy: sr TDS value found for ai_ext_max_costtime %s")) {
    params.setInt("max_costtime", *cost);
  }
  // Sent whether true or false, unlike the optional members around it, which appear only when
  // configured.
  params.setBool("enable_ve", enableVe_);
  if (const std::string text = config("rtc.video.ve_alpha_blending"); !text.empty()) {
    if (const std::optional<int32_t> v = parseConfigInt(text)) {
      base::log(base::kLogInfo, "SRPolicy: sr TDS value found alpha_blending : %s", text.c_str());
      params.setInt("alpha_blending", *v);
    } else {
      base::log(base::kLogWarning, "SRPolicy: alpha_blending %s rejected", text.c_str());
    }
  }
  const int32_t qp = parseConfigInt(config("rtc.video.sr_qp_thres")).value_or(0);
  if (qp > 0) base::log(base::kLogInfo, "SRPolicy: sr TDS value found sr_qp_thres : %d", qp);
  params.setInt("qp_thres", qp);
  if (config("rtc.video.sr_only_handle_4_align") == "true") {
    base::log(base::kLogInfo, "SRPolicy: sr TDS value found sr_only_handle_4_align : %d", 1);
    params.setBool("only_handle_4_align", true);
  }
  // In mode 2 each track gets its own copy of the shared parameters, because uid and type differ
  // per track. A single target can write into the shared object directly, as the step runs once. A
  // failed property is logged and does not stop the loop or switch the filter off.
  forEachTarget([&](uint32_t uid) {
    if (uid == 0) {
      int result = -1;
      for (const auto& entry : owner_.remoteTracks()) {
        commons::JsonValue p(params);
        p.setUint("uid", entry.first.uid);
        // A uid for which no type was recorded reads as 0 here, because operator[] adds a zero
        // entry.
        p.setInt("sr_type", typeByUid_[entry.first.uid]);
        result = entry.second.track != nullptr
                     ? entry.second.track->setFilterProperty(kSrFilter, "super_resolution_parameter", p.toString(), 0)
                     : -1;
        if (result != 0) base::log(base::kLogInfo, "SRPolicy: sr set property fail %u", entry.first.uid);
      }
      return result;
    }
    const RemoteVideoTrackInfo* track = firstNormalTrackOf(uid);
    if (track == nullptr || track->track == nullptr) return -1;
    params.setUint("uid", uid);
    params.setInt("sr_type", srType_);
    const int result = track->track->setFilterProperty(kSrFilter, "super_resolution_parameter", params.toString(), 0);
    if (result != 0) base::log(base::kLogInfo, "SRPolicy: sr set property fail %u", uid);
    return result;
  });
}

// Mode 0 needs a nonzero uid to select anything, and mode -1 is ignored completely, so the
// previous mode stays. The selected uids survive a mode change; only the filter itself is switched
// off.
void SRPolicy::setMode(bool enabled, int32_t newMode, uint32_t uid) {
  if (newMode == -1) return;
  // On a change of mode the filter goes off everywhere first, or tracks chosen by the old mode
  // would keep it.
  if (mode_ != -1 && mode_ != newMode) owner_.setRemoteFilterEnabled(kSrFilter, false);
  // Sharpen may be on from an earlier run that found a big picture or type 11. It is cleared at
  // each run and switched on again further down if it is still called for.
  owner_.setRemoteFilterEnabled(kSharpenFilter, false);
  mode_ = newMode;
  if (newMode == 0 && uid != 0) {
    selectManual(enabled, uid);
  } else if (newMode == 2) {
    selectTrackLimit(enabled);
  } else if (newMode == 1) {
    selectAuto(enabled);
  }
}

// Keeps at most one manual uid. The caller rules out uid 0, which is why 0 can stand for none.
// Going from uid 100 to 200 switches 100 off before 200 goes on; a request to switch off 300 while
// 200 is selected only writes a log line.
void SRPolicy::selectManual(bool enabled, uint32_t uid) {
  if (enabled && uid != manualUid_ && manualUid_ != 0) {
    owner_.setRemoteFilterEnabledForUid(manualUid_, kSrFilter, false);
    owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, true);
    base::log(base::kLogInfo, "SRPolicy: manual sr old uid: %u, new uid %u", manualUid_, uid);
    manualUid_ = uid;
  } else if (enabled) {
    owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, true);
    manualUid_ = uid;
  } else if (uid == manualUid_) {
    owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, false);
    manualUid_ = 0;
  } else {
    base::log(base::kLogInfo, "SRPolicy: manual sr close uid %u fail", uid);
  }
  base::log(base::kLogInfo, "SRPolicy: manual sr uid %u", manualUid_);
}

void SRPolicy::selectAuto(bool enabled) {
  const RemoteTrackTable& tracks = owner_.remoteTracks();
  if (!enabled) {
    if (autoUid_ != 0) owner_.setRemoteFilterEnabledForUid(autoUid_, kSrFilter, false);
    autoUid_ = 0;
  } else {
    const bool byResolution = config("rtc.video.open_sr_by_resolution") == "true";
    uint64_t best = 0;
    uint32_t winner = 0;
    for (const auto& entry : tracks) {
      const RemoteVideoTrackInfo& t = entry.second;
      const uint64_t a = byResolution ? vfArea(t.decodeWidth, t.decodeHeight) : vfArea(t.viewWidth, t.viewHeight);
      // The strict comparison means that a track without a size can't win, and that among equal
      // areas the first one met in the unordered table stays. Views of 640x360 and 1280x720 give
      // 230400 and 921600, so the second track wins.
      if (a > best) {
        best = a;
        winner = entry.first.uid;
      }
    }
    // The old winner is switched off before the new one goes on, so only one uid is selected at a
    // time. If no track has a size yet, the selection is dropped until a later evaluation.
    if (best > 0) {
      if (autoUid_ != 0 && autoUid_ != winner) owner_.setRemoteFilterEnabledForUid(autoUid_, kSrFilter, false);
      owner_.setRemoteFilterEnabledForUid(winner, kSrFilter, true);
      autoUid_ = winner;
    } else {
      if (autoUid_ != 0) owner_.setRemoteFilterEnabledForUid(autoUid_, kSrFilter, false);
      autoUid_ = 0;
    }
  }
  base::log(base::kLogInfo, "SRPolicy: auto sr final uid %u, remote track num %d\n", autoUid_,
            static_cast<int>(tracks.size()));
}

// All or nothing: either every normal remote track gets super-resolution or none does. The count
// is of table entries, so two tracks of one user count twice. With the default limit of 2, a third
// track switches the filter off for the first two as well.
void SRPolicy::selectTrackLimit(bool enabled) {
  if (!enabled) {
    trackLimitOk_ = false;
    disableAllRemote();
    return;
  }
  int32_t limit = 2;
  if (const std::string text = config("rtc.video.sr_track_limit"); !text.empty()) {
    const std::optional<int32_t> v = parseConfigInt(text);
    if (v && *v >= 0) {
      base::log(base::kLogInfo, "SRPolicy: sr TDS value found sr_track_limit : %s", text.c_str());
      limit = *v;
    } else {
      base::log(base::kLogWarning, "SRPolicy: sr_track_limit %s rejected", text.c_str());
    }
  }
  const int count = static_cast<int>(owner_.remoteTracks().size());
  if (limit < count) {
    base::log(base::kLogInfo, "SRPolicy: sr remote track size %d is exceeded", count);
    disableAllRemote();
    trackLimitOk_ = false;
  } else {
    trackLimitOk_ = true;
    owner_.setRemoteFilterEnabled(kSrFilter, true);
  }
}

// Calls the step at most once, despite its name. In mode 2 it passes uid 0, which the steps take
// to mean all normal remote tracks, and they do the looping. An unknown mode gives 0 without a
// call.
int SRPolicy::forEachTarget(const std::function<int(uint32_t)>& step) {
  switch (mode_) {
    case 2:
      return step(0);
    case 1:
      return step(autoUid_);
    case 0:
      return step(manualUid_);
    default:
      return 0;
  }
}

// Super-resolution goes off before sharpen goes on, so this path doesn't leave both running on one
// track. The properties are sent before the sharpen filter is enabled.
void SRPolicy::switchSharpen(uint32_t uid) {
  owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, false);
  setGpuSharpenProperty();
  owner_.setRemoteFilterEnabledForUid(uid, kSharpenFilter, true);
}

// For one uid the result is 0 for within the limit or not found, 1 for enhancement or sharpen, and
// 2 for closed. For uid 0 the result is 0 in any case and the counters carry the outcome. With the
// built-in limits of 921598 and 2073600, 1280x720 (921600) counts as big, 1920x1080 (2073600) is
// still not closed, and 2560x1440 (3686400) is.
int SRPolicy::bigPictureCheck(uint32_t uid, int& big, int& closed) {
  if (uid != 0) {
    const RemoteVideoTrackInfo* track = firstNormalTrackOf(uid);
    if (track == nullptr) return 0;
    const uint64_t pixels = vfArea(track->decodeWidth, track->decodeHeight);
    if (pixels > vfLimit(veMaxPixels_)) {
      owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, false);
      base::log(base::kLogInfo, "SRPolicy: big resolution, change to close for uid %u", uid);
      return 2;
    }
    if (pixels <= vfLimit(srMaxPixels_)) return 0;
    if (enableVe_) {
      srType_ = 20;
      base::log(base::kLogInfo, "SRPolicy: big resolution, change to Ve for uid %u", uid);
    } else {
      switchSharpen(uid);
      base::log(base::kLogInfo, "SRPolicy: big resolution, change to sharpen for uid %u", uid);
    }
    return 1;
  }
  for (const auto& entry : owner_.remoteTracks()) {
    const uint32_t user = entry.first.uid;
    const uint64_t pixels = vfArea(entry.second.decodeWidth, entry.second.decodeHeight);
    if (pixels > vfLimit(veMaxPixels_)) {
      owner_.setRemoteFilterEnabledForUid(user, kSrFilter, false);
      // Recording 0 keeps the later type choice from giving this uid another type.
      typeByUid_.emplace(user, 0);
      base::log(base::kLogInfo, "SRPolicy: big resolution, change to close for uid %u", user);
      ++big;
      ++closed;
    } else if (pixels > vfLimit(srMaxPixels_)) {
      if (enableVe_) {
        typeByUid_.emplace(user, 20);
        base::log(base::kLogInfo, "SRPolicy: big resolution, change to Ve for uid %u", user);
      } else {
        switchSharpen(user);
        base::log(base::kLogInfo, "SRPolicy: big resolution, change to sharpen for uid %u", user);
      }
      ++big;
    }
  }
  return 0;
}

// Applies when the configured type is 11. The result has no meaning to the caller; it is there to
// fit the step signature.
int SRPolicy::sharpenInstead(uint32_t uid) {
  setGpuSharpenProperty();
  if (uid == 0) {
    owner_.setRemoteFilterEnabled(kSrFilter, false);
    owner_.setRemoteFilterEnabled(kSharpenFilter, true);
  } else {
    owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, false);
    owner_.setRemoteFilterEnabledForUid(uid, kSharpenFilter, true);
  }
  return 0;
}

// Returns false when the bitmap allows no factor or when no target gets a type. A rejected bitmap
// leaves the last accepted one in use. Only the first five characters count.
bool SRPolicy::adaptiveSelection() {
  if (const std::string bitmap = config("rtc.video.sr_type_bitmap"); !bitmap.empty()) {
    if (bitmap.find_first_not_of("01") != std::string::npos) {
      base::log(base::kLogWarning, "SRPolicy: sr_type_bitmap %s rejected", bitmap.c_str());
    } else {
      base::log(base::kLogInfo, "SRPolicy: sr TDS value found sr_type_bitmap : %s", bitmap.c_str());
      typeBitmap_ = bitmap;
    }
  }
  const std::string bits = typeBitmap_.substr(0, 5);
  Candidates candidates;
  for (size_t pos = 0; pos < 5; ++pos) {
    // The last of the (up to five) characters is bit 0.
    if (pos >= bits.size()) continue;
    // The text is read from its end. The initial "01010" has ones at positions 1 and 3, which
    // gives the factors 1.33 (type 7) and 2.0 (type 3). A shorter "10" sets only position 1.
    // Walking upward keeps the candidates in ascending order, which calculateSrTimes depends on.
    if (bits[bits.size() - 1 - pos] == '1') candidates.push_back(kVfTimesTable[pos]);
  }
  if (candidates.empty()) {
    base::log(base::kLogInfo, "SRPolicy: no times type can be selected");
    return false;
  }
  const int result = forEachTarget([&](uint32_t uid) { return adaptiveStep(uid, candidates); });
  if (result == 0) return false;
  base::log(base::kLogInfo, "SRPolicy: adaptive sr_type : %d", result);
  return true;
}

int SRPolicy::adaptiveStep(uint32_t uid, const Candidates& candidates) {
  if (uid != 0) {
    const RemoteVideoTrackInfo* track = firstNormalTrackOf(uid);
    if (track == nullptr) return 0;
    int32_t t = calculateSrTimes(*track, candidates);
    // Factor 1.0 means no enlargement, so with enhancement allowed its type 6 is replaced by 20.
    // The loop for all tracks below does the same.
    if (t == 6 && enableVe_) t = 20;
    srType_ = t;
    return t;
  }
  int result = 0;
  for (const auto& entry : owner_.remoteTracks()) {
    const int32_t t = calculateSrTimes(entry.second, candidates);
    typeByUid_.emplace(entry.first.uid, t == 6 && enableVe_ ? 20 : t);
    // Any nonzero value tells the caller that at least one track got a type; with several tracks
    // it is the last one met, and serves only for the log.
    if (t > 0) result = t;
  }
  return result;
}

// Picks the candidate factor closest to the real enlargement, shifted by optional weights. The
// list must not be empty, since its first element is read unchecked; adaptiveSelection returns
// early in that case. A result of 0 means no type, for instance when the decoded size is unknown.
int32_t SRPolicy::calculateSrTimes(const RemoteVideoTrackInfo& track, const Candidates& c) {
  const uint32_t vw = track.viewWidth, vh = track.viewHeight, dw = track.decodeWidth, dh = track.decodeHeight;
  if (dw == 0) return 0;
  if (vw != 0 && vh != 0 && dh != 0) {
    base::log(base::kLogInfo, "SRPolicy: CalculateSRTimes raw data vieww %d, viewh %d, decodew %d, decodeh %d \n",
              static_cast<int>(vw), static_cast<int>(vh), static_cast<int>(dw), static_cast<int>(dh));
    std::string weights = config("rtc.video.sr_times_select_weight");
    if (weights.size() % 2 != 0) {
      base::log(base::kLogInfo, "SRPolicy: CalculateSRTimes select weight format error\n");
      weights.clear();
    } else if (!weights.empty()) {
      if (weights.find_first_not_of("0123456789") != std::string::npos) {
        base::log(base::kLogWarning, "SRPolicy: select weight %s is not two-digit pairs, ignored", weights.c_str());
        weights.clear();
      } else {
        base::log(base::kLogInfo, "SRPolicy: sr TDS value found select_weight %s\n", weights.c_str());
      }
    }
    // Factor 1.33 is ruled out only when a decoded side is not a multiple of 6 and the
    // configuration says "false" for padding. Each choice below then moves to a neighbouring
    // candidate, or gives 0 if 1.33 was the only one.
    bool avoid133 = false;
    if (dw % 6 != 0 || dh % 6 != 0) {
      const std::string padding = config("rtc.video.sr_padding");
      if (padding == "true" || padding == "false") {
        base::log(base::kLogInfo, "SRPolicy: sr TDS value found sr_padding : %s", padding.c_str());
      }
      avoid133 = padding == "false";
    }
    auto is133 = [&](size_t i) { return std::fabs(c[i].first - 1.33) < 0.001; };
    // The smaller ratio decides, so the enlarged picture doesn't exceed the view on either side. A
    // view of 1280x720 with 640x480 decoded gives 2.0 and 1.5, hence 1.5.
    const double times = std::min(static_cast<double>(vw) / dw, static_cast<double>(vh) / dh);
    size_t choice = 0;
    if (times <= c[0].first) {
      if (avoid133 && is133(0)) {
        if (c.size() < 2) return 0;
        choice = 1;
      }
    } else {
      size_t cur = 0;
      int w = static_cast<int>(weights.size());
      // Finds the gap between two candidates that holds the ratio. The weights hold one two-digit
      // pair per gap, the last pair belonging to the lowest gap, so each step up moves two
      // characters to the left. The count may drop below zero when pairs are missing, which the
      // check before the read allows for.
      while (cur + 1 < c.size() && times > c[cur + 1].first) {
        ++cur;
        w -= 2;
      }
      if (cur + 1 == c.size()) {
        choice = cur;
        if (avoid133 && is133(cur)) {
          if (cur == 0) return 0;
          choice = cur - 1;
        }
      } else {
        const size_t next = cur + 1;
        double offset = 0;
        if (w >= 2) {
          const int k = (weights[w - 2] - '0') * 10 + (weights[w - 1] - '0');
          // A weight of 10 is neutral, 0 shifts the ratio down by half the gap and 20 shifts it up
          // by half. Between 1.33 and 2.0 a ratio of 1.6 is nearer to 1.33; with weight 20 it
          // becomes 1.6 + 0.335 = 1.935 and 2.0 is chosen.
          offset = ((k - 10) / 10.0) * ((c[next].first - c[cur].first) * 0.5);
        }
        const double t = times + offset;
        // An exact tie goes to the larger factor.
        if (c[next].first - t <= t - c[cur].first) {
          choice = avoid133 && is133(next) ? cur : next;
        } else {
          choice = avoid133 && is133(cur) ? next : cur;
        }
      }
    }
    return c[choice].second;
  }
  if (dh == 0 || (vw != 0 && vh != 0)) return 0;
  // The decoded size is known but the view is not, so no ratio can be formed. A fixed type is used
  // instead: 3, unless configuration names another one from the remote list.
  int32_t type = 3;
  if (const std::string text = config("rtc.video.sr_default_type"); !text.empty()) {
    const std::optional<int32_t> v = parseConfigInt(text);
    if (v && vfContains(kVfRemoteSrTypes, *v)) {
      type = *v;
    } else {
      base::log(base::kLogInfo, "SRPolicy: default sr type %d is not existed", v ? *v : -1);
    }
  }
  base::log(base::kLogInfo, "SRPolicy: decode resolution is valid, view size is invalid, sr type is set to %d\n",
            type);
  return type;
}

// Sends the sharpen settings to all normal remote tracks, even when only one uid is being
// switched. It uses the extension name from the registry, and without one it logs and returns;
// callers go on to enable the filter regardless.
void SRPolicy::setGpuSharpenProperty() {
  const std::optional<std::string> name = owner_.sharpenExtensionName();
  if (!name) {
    base::log(base::kLogError,
              "can not set ExtensionProperty! can not find provider:zorva_video_filters_vivid_frame");
    return;
  }
  if (name->empty()) {
    base::log(base::kLogError, "can not set ExtensionProperty! provider has no sharpen extension");
    return;
  }
  int32_t level = -1;
  if (const std::string text = config("rtc.video.sharpen_level"); !text.empty()) {
    if (const std::optional<int32_t> v = parseConfigInt(text)) {
      base::log(base::kLogInfo, "%s: sr TDS value found sharpen_level : %s", "SetGPUSharpenProperty", text.c_str());
      level = *v;
    }
  }
  commons::JsonValue option;
  option.setObject();
  // The configured level is in tenths: 5 becomes 0.5. With no usable level, or with -1 itself, 10
  // is used and gives 1.0.
  option.setDouble("sharpenLevel", (level == -1 ? 10 : level) / 10.0);
  option.setDouble("sharpenScale", 1.0);
  const std::optional<int> cost = maxCostTime("SetGPUSharpenProperty: sr TDS value found for ai_ext_max_costtime %s");
  if (cost && *cost != -1) option.setInt("max_costtime", *cost);
  base::log(base::kLogInfo, "sr enableSharpen the param is %s \n", option.toString().c_str());
  for (const auto& entry : owner_.remoteTracks()) {
    option.setUint("uid", entry.first.uid);
    if (entry.second.track != nullptr) {
      entry.second.track->setFilterProperty(*name, "sharpen_option", option.toString(), 0);
    }
  }
}

void SRPolicy::localSuperResolution() {
  const std::string enable = config("rtc.video.enable_local_sr");
  const std::string typeText = config("rtc.video.local_sr_type");
  // An unset or unknown switch, or a missing type, means no decision, so local filters stay as
  // they are. An explicit "true" with a type outside the local list is treated as off.
  if ((enable != "true" && enable != "false") || typeText.empty()) return;
  const std::optional<int32_t> type = parseConfigInt(typeText);
  commons::JsonValue local;
  local.setObject();
  bool on = false;
  if (enable == "true" && type && vfContains(kVfLocalSrTypes, *type)) {
    owner_.setLocalFilterEnabled(kSrFilter, true);
    local.setInt("sr_type", *type);
    on = true;
  } else {
    owner_.setLocalFilterEnabled(kSrFilter, false);
    local.setInt("sr_type", 0);
  }
  local.setBool("local_sr", on);
  if (const std::optional<int> cost = maxCostTime("SRPolicy: local sr TDS value found for ai_ext_max_costtime %s")) {
    local.setInt("max_costtime", *cost);
  }
  local.setUint("uid", 0);
  const std::string text = local.toString();
  // Tracks are told even when the filter was just switched off; they then receive type 0 and
  // local_sr false.
  for (const auto& entry : owner_.localTracks()) {
    if (entry.second != nullptr) entry.second->setFilterProperty(kSrFilter, "super_resolution_parameter", text, 0);
  }
}

// Handles one screen share on its own, without touching the mode or the selected uids of the
// normal path. Unlike there, the property is set first and the filter is enabled only if that
// succeeded.
void SRPolicy::screenShareSuperResolution(uint32_t uid) {
  const std::string enable = config("rtc.video.enable_doc_screen_share_sr");
  if (!enable.empty()) {
    base::log(base::kLogInfo, "SRPolicy: screen sr TDS value found enable_screen_share_sr : %s", enable.c_str());
  }
  if (enable != "true") {
    base::log(base::kLogInfo, "SRPolicy: screen share sr is not enabled");
    owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, false);
    return;
  }
  commons::JsonValue params;
  params.setObject();
  params.setUint("uid", uid);
  params.setInt("sr_type", 30);
  params.setInt("qp_thres", 0);
  const RemoteVideoTrackInfo* track = nullptr;
  for (const auto& entry : owner_.screenShareTracks()) {
    if (entry.first.uid == uid) {
      track = &entry.second;
      break;
    }
  }
  if (track == nullptr) {
    base::log(base::kLogInfo, "SRPolicy: not find screen share track of the uid %u", uid);
    return;
  }
  // Widened to 64 bits so that a huge unsigned size stays a large positive number and fails the
  // upper limits below.
  const int64_t w = track->decodeWidth;
  const int64_t h = track->decodeHeight;
  int64_t minSide = 120;
  int64_t minArea = 14400;
  if (const std::string text = config("rtc.video.screen_share_sr_min_resolution"); !text.empty()) {
    const std::optional<int32_t> m = parseConfigInt(text);
    if (!m || *m < 0) {
      base::log(base::kLogWarning, "SRPolicy: screen share sr min resolution %s rejected", text.c_str());
    } else {
      base::log(base::kLogInfo, "SRPolicy: screen sr TDS value found screen share sr min resolution : %s",
                text.c_str());
      // At 1080 the smallest allowed area already equals the upper limit of 2073600 pixels. A
      // value of 1081 would require 2075520, which no picture could meet.
      if (*m > 1080) {
        base::log(base::kLogError, "SRPolicy: screen share sr min resolution can not be greater than 1080p");
        owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, false);
        return;
      }
      minSide = *m;
      // The area of a 16:9 picture whose short side is the minimum, using whole-number division
      // first: 720 gives 80 * 720 * 16 = 921600, and 100 gives 11 * 100 * 16 = 17600. The built-in
      // pair of 120 and 14400 doesn't come from this formula.
      minArea = (minSide / 9) * minSide * 16;
    }
  }
  const uint64_t pixels = vfArea(track->decodeWidth, track->decodeHeight);
  // Both the sides and the area are limited. 1920x1080 and 1080x1920 pass, 1920x1200 fails on area
  // (2304000), and 2000x500 fails on its width.
  if (!(pixels <= 2073600 && w >= minSide && h >= minSide && w <= 1920 && h <= 1920 &&
        pixels >= static_cast<uint64_t>(minArea))) {
    base::log(base::kLogInfo, "SRPolicy: screen share sr resolution is not supported");
    owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, false);
    return;
  }
  if (config("rtc.video.sr_only_handle_4_align") == "true") {
    base::log(base::kLogInfo, "SRPolicy: sr TDS value found sr_only_handle_4_align(screen share sr): %d", 1);
    params.setBool("only_handle_4_align", true);
  }
  const int result = track->track != nullptr
                         ? track->track->setFilterProperty(kSrFilter, "super_resolution_parameter", params.toString(), 0)
                         : -1;
  // A missing track pointer counts as a failure too, so the filter is switched off rather than
  // left on with old parameters.
  if (result == 0) {
    owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, true);
  } else {
    owner_.setRemoteFilterEnabledForUid(uid, kSrFilter, false);
    base::log(base::kLogInfo, "SRPolicy: screen sr set property fail %u", uid);
  }
}

}  // namespace zorva::rtc
