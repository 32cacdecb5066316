// The process-wide picture of which video filters sit on which video tracks,
// and the policy that chooses super-resolution for remote video.
//
// Thread: every notification, switch and query comes on one queue at a time;
// nothing here takes a lock.
#ifndef ZP_RTC_VIDEO_FILTER_RESOURCE_MANAGER_H
#define ZP_RTC_VIDEO_FILTER_RESOURCE_MANAGER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/globals/rtc_globals.h"
#include "tracer/extension_state_info.h"
#include "tracer/feature_usage_collector.h"

namespace zorva::rtc {

inline constexpr const char* kSrFilter = "sr.builtin";
inline constexpr const char* kPvcFilter = "pvc.builtin";
inline constexpr const char* kSharpenFilter = "zorva_video_filters_vivid_frame%%sharpen";
inline constexpr const char* kFaceCaptureFilter = "zorva_video_filters_face_capture%%face_capture";
inline constexpr const char* kVantorFilter = "zorva_video_filters_vantor%%vantor";

// A video track as the manager switches its filters. Not owned by the
// manager: whoever adds a track keeps it alive while it is in a table.
class IVideoFilterTrack {
 public:
  virtual ~IVideoFilterTrack() = default;
  virtual void enableFilter(const std::string& name, bool enable, int position) = 0;
  // 0 on success.
  virtual int setFilterProperty(const std::string& name, const std::string& key,
                                const std::string& jsonText, int position) = 0;
};

class ILocalVideoFilterTrack : public IVideoFilterTrack {
 public:
  // True while the track is running.
  virtual bool isEnabled() const = 0;
};

struct RemoteTrackKey {
  std::string channelId;
  uint32_t uid = 0;
  int32_t subId = 0;
  bool operator==(const RemoteTrackKey& o) const {
    return uid == o.uid && subId == o.subId && channelId == o.channelId;
  }
};

struct RemoteTrackKeyHash {
  size_t operator()(const RemoteTrackKey& k) const {
    return std::hash<std::string>()(k.channelId) ^ k.uid ^ static_cast<size_t>(static_cast<uint32_t>(k.subId));
  }
};

// Shared between a table and anyone holding it.
struct FilterState {
  bool enabled = false;
  int32_t width = 0;
  int32_t height = 0;
};

using FilterStates = std::unordered_map<std::string, std::shared_ptr<FilterState>>;

struct RemoteVideoTrackInfo {
  IVideoFilterTrack* track = nullptr;
  uint32_t viewWidth = 0;
  uint32_t viewHeight = 0;
  uint32_t decodeWidth = 0;
  uint32_t decodeHeight = 0;
  FilterStates filters;
  int32_t contentType = 0;     // 2, 3 and 4 are screen-share kinds
  int32_t contentSubtype = 0;  // 1 marks a document screen share
};

using RemoteTrackTable = std::unordered_map<RemoteTrackKey, RemoteVideoTrackInfo, RemoteTrackKeyHash>;

// One entry of the statistics record read by Report: a remote user's decoded size.
struct RemoteVideoDecodeStat {
  uint32_t uid = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct PreferredFpsRecord {
  int32_t frameRate = 0;
};

// Reads a configuration key as text (empty when absent).
using VideoFilterConfigReader = std::function<std::string(const std::string& key)>;
// The registered name of the sharpen extension of the vivid-frame provider;
// empty optional when the provider is missing, empty text when it has no
// registered "sharpen" extension.
using SharpenNameResolver = std::function<std::optional<std::string>()>;

struct ResourceManagerOptions {
  VideoFilterConfigReader readConfig;  // default: the process configuration
  SharpenNameResolver sharpenName;     // default: the extension provider registry
  // Sees every policy event just before the policy does.
  std::function<void(int32_t event, uint32_t uid)> eventTapForTest;
};

class ResourceManager;

// Chooses super-resolution, enhancement or sharpen for the manager's tracks.
// Owned by its manager; all calls come through it.
class SRPolicy {
 public:
  explicit SRPolicy(ResourceManager& owner);
  virtual ~SRPolicy();

  virtual void onEvent(int32_t event, uint32_t uid);
  // Empty text: nothing. Otherwise members of the right type replace the
  // manual configuration, then the evaluation runs.
  virtual void setManualConfig(const std::string& json);
  // For "SR": {"uid":u,"mode":m}; any other key leaves `out` alone.
  virtual void getStatus(const std::string& key, std::string& out) const;

  int32_t modeForTest() const { return mode_; }
  bool trackLimitOkForTest() const { return trackLimitOk_; }

 private:
  using Candidates = std::vector<std::pair<double, int32_t>>;  // ascending factor
  void evaluate();
  void reset();
  void setMode(bool enabled, int32_t newMode, uint32_t uid);
  void selectManual(bool enabled, uint32_t uid);
  void selectAuto(bool enabled);
  void selectTrackLimit(bool enabled);
  int forEachTarget(const std::function<int(uint32_t)>& step);
  int bigPictureCheck(uint32_t uid, int& big, int& closed);
  int sharpenInstead(uint32_t uid);
  int applyParameters(uint32_t uid, const std::string& paramsText);
  bool adaptiveSelection();
  int adaptiveStep(uint32_t uid, const Candidates& candidates);
  int32_t calculateSrTimes(const RemoteVideoTrackInfo& track, const Candidates& candidates);
  void setGpuSharpenProperty();
  void localSuperResolution();
  void screenShareSuperResolution(uint32_t uid);
  void switchSharpen(uint32_t uid);
  void disableAllRemote();
  const RemoteVideoTrackInfo* firstNormalTrackOf(uint32_t uid) const;
  std::string config(const char* key) const;
  // The "sr_max" member of "rtc.video.maxCosttime4AIExt", when present.
  std::optional<int> maxCostTime(const char* logFormat) const;

  // Fixed after construction.
  ResourceManager& owner_;

  bool trackLimitOk_ = false;
  bool hasManualConfig_ = false;
  bool manualConfigEnabled_ = false;
  bool enableVe_ = true;
  bool defaultInForce_ = false;
  uint32_t manualUid_ = 0;
  uint32_t autoUid_ = 0;
  uint32_t manualConfigUid_ = 0;
  int32_t mode_ = -1;
  int32_t srMaxPixels_ = 921598;
  int32_t veMaxPixels_ = 2073600;
  int32_t manualConfigMode_ = -1;
  std::string typeBitmap_ = "01010";
  std::unordered_map<uint32_t, int32_t> typeByUid_;
  int32_t srType_ = 0;
};

// The notification face fed by the video pipeline.
class IVideoFilterNotifications {
 public:
  virtual ~IVideoFilterNotifications() = default;
  virtual void forwardEvent13() = 0;
  virtual void forwardEvent14() = 0;
  virtual void onFirstVideoFrameDecoded(const std::string& channelId, uint32_t uid, int32_t subId,
                                        int32_t width, int32_t height) = 0;
  virtual void applyPreferredFps(const std::vector<PreferredFpsRecord>& records) = 0;
  virtual void onViewSizeChanged(uint32_t uid, int32_t ignored, int32_t width, int32_t height) = 0;
  virtual void onLocalAddVideoFilter(int32_t trackId, const std::string& name, bool enabled) = 0;
  virtual void onLocalFilterStatusChanged(int32_t trackId, const std::string& name, bool enabled) = 0;
  virtual void onRemoteAddVideoFilter(const std::string& channelId, uint32_t uid, int32_t subId,
                                      const std::string& name, bool enabled) = 0;
  virtual void onRemoteFilterStatusChanged(const std::string& channelId, uint32_t uid, int32_t subId,
                                           const std::string& name, bool enabled, bool applyFallback) = 0;
  virtual void onVideoContentChanged(uint32_t uid, int32_t newType, int32_t newSubtype) = 0;
  virtual void Report(const std::vector<RemoteVideoDecodeStat>& stats) = 0;
};

class ResourceManager : public IRtcGlobalMember,
                        public IVideoFilterNotifications,
                        public tracer::IFeatureUsageSource,
                        public std::enable_shared_from_this<ResourceManager> {
 public:
  explicit ResourceManager(ResourceManagerOptions options = {});
  ~ResourceManager() override;
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  std::shared_ptr<ResourceManager> share() { return shared_from_this(); }

  // IVideoFilterNotifications
  void forwardEvent13() override;
  void forwardEvent14() override;
  void onFirstVideoFrameDecoded(const std::string& channelId, uint32_t uid, int32_t subId, int32_t width,
                                int32_t height) override;
  void applyPreferredFps(const std::vector<PreferredFpsRecord>& records) override;
  void onViewSizeChanged(uint32_t uid, int32_t ignored, int32_t width, int32_t height) override;
  void onLocalAddVideoFilter(int32_t trackId, const std::string& name, bool enabled) override;
  void onLocalFilterStatusChanged(int32_t trackId, const std::string& name, bool enabled) override;
  void onRemoteAddVideoFilter(const std::string& channelId, uint32_t uid, int32_t subId,
                              const std::string& name, bool enabled) override;
  void onRemoteFilterStatusChanged(const std::string& channelId, uint32_t uid, int32_t subId,
                                   const std::string& name, bool enabled, bool applyFallback) override;
  void onVideoContentChanged(uint32_t uid, int32_t newType, int32_t newSubtype) override;
  void Report(const std::vector<RemoteVideoDecodeStat>& stats) override;

  // Kind 5 (super-resolution) or 6 ("pvc.builtin"); other kinds leave `out`
  // as it is.
  void getExtensionState(tracer::ExtensionStateInfo& out, int32_t kind) const;

  // tracer::IFeatureUsageSource: the empty sample for kinds other than 5, 6.
  tracer::ExtensionStateInfo sampleFeatureUsage(int32_t kind) override;

  // The switches the policy uses.
  bool setRemoteFilterEnabledForUid(uint32_t uid, const std::string& name, bool enable);
  void setRemoteFilterEnabled(const std::string& name, bool enable);
  void setLocalFilterEnabled(const std::string& name, bool enable);
  bool isLocalFilterActive(const std::string& name) const;
  bool isRemoteFilterActive(const std::string& name) const;
  // The first record of the uid in the screen-share table (true) or else the
  // normal table (false), copied with its key into `out`.
  std::optional<bool> findTrackByUid(uint32_t uid, std::pair<RemoteTrackKey, RemoteVideoTrackInfo>& out) const;

  // Read access for the policy.
  const RemoteTrackTable& remoteTracks() const { return remoteTracks_; }
  const RemoteTrackTable& screenShareTracks() const { return screenShareTracks_; }
  const std::unordered_map<int32_t, ILocalVideoFilterTrack*>& localTracks() const { return localTracks_; }
  std::string readConfig(const std::string& key) const;
  std::optional<std::string> sharpenExtensionName() const;
  SRPolicy& policy() { return *policy_; }

  // Nothing in this library feeds the track tables; tests do. The track is
  // borrowed and must outlive its entry.
  void addLocalTrackForTest(int32_t trackId, ILocalVideoFilterTrack* track);
  void addRemoteTrackForTest(const RemoteTrackKey& key, IVideoFilterTrack* track, bool screenShare = false);
  const RemoteVideoTrackInfo* findRecordForTest(const RemoteTrackKey& key, bool screenShare) const;
  const std::unordered_map<uint32_t, std::pair<int32_t, int32_t>>& viewSizeMemoForTest() const {
    return viewSizeMemo_;
  }
  const std::unordered_map<int32_t, FilterStates>& localFilterStates() const { return localFilterStates_; }

 private:
  void sendEvent(int32_t event, uint32_t uid = 0);
  static bool isKnown(const std::vector<std::string>& names, const std::string& name);
  void moveTrack(RemoteTrackTable& from, RemoteTrackTable& to, const RemoteTrackKey& key,
                 const RemoteVideoTrackInfo& copy);

  // Fixed after construction.
  ResourceManagerOptions options_;

  std::unordered_map<int32_t, ILocalVideoFilterTrack*> localTracks_;
  RemoteTrackTable remoteTracks_;
  RemoteTrackTable screenShareTracks_;
  std::unordered_map<int32_t, FilterStates> localFilterStates_;
  std::unordered_map<uint32_t, std::pair<int32_t, int32_t>> viewSizeMemo_;
  std::vector<std::string> knownLocalFilters_;
  std::vector<std::string> knownRemoteFilters_;
  std::unique_ptr<SRPolicy> policy_;
};

// Leading decimal number of a configuration text (optional sign, digits).
// Empty for a text without one, a value outside 32 bits, or a number written
// with a fraction or exponent, whose leading digits would mislead.
std::optional<int32_t> parseConfigInt(const std::string& text);

}  // namespace zorva::rtc

#endif  // ZP_RTC_VIDEO_FILTER_RESOURCE_MANAGER_H
