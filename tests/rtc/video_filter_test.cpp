// The video filter resource manager and its super-resolution policy, driven
// through fake track handles that record every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rtc/video_filter/resource_manager.h"

namespace zorva::rtc {
namespace {

// Records enableFilter and setFilterProperty calls as text lines.
class VfFakeTrack : public ILocalVideoFilterTrack {
 public:
  void enableFilter(const std::string& name, bool enable, int position) override {
    calls.push_back("enable " + name + " " + (enable ? "1" : "0") + " @" + std::to_string(position));
  }
  int setFilterProperty(const std::string& name, const std::string& key, const std::string& json,
                        int position) override {
    calls.push_back("prop " + name + " " + key + " " + json + " @" + std::to_string(position));
    return propertyResult;
  }
  bool isEnabled() const override { return running; }
  std::vector<std::string> takeCalls() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  int propertyResult = 0;
  bool running = true;
};

const char* const kVfSharpenName = "vivid.sharpen.test";

// A manager reading its configuration from a map, with its policy events
// recorded and a fake sharpen extension name.
struct VfRig {
  std::map<std::string, std::string> config;
  std::vector<std::pair<int32_t, uint32_t>> events;
  std::optional<std::string> sharpenName = std::string(kVfSharpenName);
  std::shared_ptr<ResourceManager> manager;
  std::map<uint32_t, std::unique_ptr<VfFakeTrack>> remote;

  VfRig() {
    ResourceManagerOptions options;
    options.readConfig = [this](const std::string& key) {
      auto it = config.find(key);
      return it == config.end() ? std::string() : it->second;
    };
    options.sharpenName = [this] { return sharpenName; };
    options.eventTapForTest = [this](int32_t e, uint32_t uid) { events.emplace_back(e, uid); };
    manager = std::make_shared<ResourceManager>(std::move(options));
  }
  static RemoteTrackKey key(uint32_t uid) { return RemoteTrackKey{"ch", uid, 0}; }
  // A remote track of `uid` with "sr.builtin" added and, when given, a decoded size.
  VfFakeTrack& addRemote(uint32_t uid, int32_t dw = 0, int32_t dh = 0, bool screenShare = false) {
    auto& track = remote[uid];
    track = std::make_unique<VfFakeTrack>();
    manager->addRemoteTrackForTest(key(uid), track.get(), screenShare);
    manager->onRemoteAddVideoFilter("ch", uid, 0, kSrFilter, false);
    if (dw != 0) manager->onFirstVideoFrameDecoded("ch", uid, 0, dw, dh);
    return *track;
  }
  void clearRecords() {
    events.clear();
    for (auto& t : remote) t.second->calls.clear();
  }
  std::vector<int32_t> eventCodes() const {
    std::vector<int32_t> codes;
    for (const auto& e : events) codes.push_back(e.first);
    return codes;
  }
};

std::string vfSrProp(const std::string& json) {
  return std::string("prop sr.builtin super_resolution_parameter ") + json + " @0";
}
const std::string kVfSrOn = "enable sr.builtin 1 @0";
const std::string kVfSrOff = "enable sr.builtin 0 @0";
const std::string kVfSharpenOn = "enable zorva_video_filters_vivid_frame%%sharpen 1 @0";

using VfCalls = std::vector<std::string>;

}  // namespace

// ---------------------------------------------------------------------------
// VideoFilterResourceManager

TEST(VideoFilterResourceManager, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(VfRig&)> run;
  };
  const Case cases[] = {
      {"face capture is not a remote filter",
       [](VfRig& rig) {
         rig.addRemote(1);
         rig.clearRecords();
         rig.manager->onRemoteAddVideoFilter("ch", 1, 0, kFaceCaptureFilter, true);
         EXPECT_TRUE(rig.events.empty());
         EXPECT_EQ(0u, rig.manager->findRecordForTest(VfRig::key(1), false)->filters.count(kFaceCaptureFilter));
       }},
      {"sr added twice sends event 3 once",
       [](VfRig& rig) {
         rig.manager->addRemoteTrackForTest(VfRig::key(1), nullptr);
         rig.manager->onRemoteAddVideoFilter("ch", 1, 0, kSrFilter, true);
         rig.manager->onRemoteAddVideoFilter("ch", 1, 0, kSrFilter, false);
         EXPECT_EQ(std::vector<int32_t>{3}, rig.eventCodes());
         EXPECT_TRUE(rig.manager->findRecordForTest(VfRig::key(1), false)->filters.at(kSrFilter)->enabled);
       }},
      {"doc share moves to the screen-share table and back",
       [](VfRig& rig) {
         rig.addRemote(4);
         rig.clearRecords();
         rig.manager->onVideoContentChanged(4, 3, 1);
         EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>{{12, 4}, {7, 0}, {5, 4}}), rig.events);
         const RemoteVideoTrackInfo* moved = rig.manager->findRecordForTest(VfRig::key(4), true);
         ASSERT_NE(nullptr, moved);
         EXPECT_EQ(3, moved->contentType);
         EXPECT_EQ(1, moved->contentSubtype);
         EXPECT_EQ(nullptr, rig.manager->findRecordForTest(VfRig::key(4), false));
         rig.events.clear();
         rig.manager->onVideoContentChanged(4, 1, 0);
         EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>{{8, 4}, {4, 0}}), rig.events);
         const RemoteVideoTrackInfo* back = rig.manager->findRecordForTest(VfRig::key(4), false);
         ASSERT_NE(nullptr, back);
         EXPECT_EQ(1, back->contentType);
         EXPECT_EQ(0, back->contentSubtype);
         EXPECT_EQ(1u, back->filters.count(kSrFilter));
       }},
      {"non-doc share keeps its place when enhancement is allowed",
       [](VfRig& rig) {
         rig.config["rtc.video.disable_nonDoc_screen_share_ve"] = "false";
         rig.addRemote(5);
         rig.clearRecords();
         rig.manager->onVideoContentChanged(5, 2, 0);
         EXPECT_TRUE(rig.events.empty());
         EXPECT_EQ(2, rig.manager->findRecordForTest(VfRig::key(5), false)->contentType);
       }},
      {"non-doc share moves when enhancement is barred",
       [](VfRig& rig) {
         rig.addRemote(5);
         rig.clearRecords();
         rig.manager->onVideoContentChanged(5, 2, 0);
         EXPECT_EQ((std::vector<int32_t>{12, 7}), rig.eventCodes());
         EXPECT_NE(nullptr, rig.manager->findRecordForTest(VfRig::key(5), true));
       }},
      {"zero view size reaches the record, not the memo; Report skips undecoded tracks",
       [](VfRig& rig) {
         rig.addRemote(6);
         rig.manager->onViewSizeChanged(6, 0, 640, 360);
         rig.clearRecords();
         rig.manager->onViewSizeChanged(6, 0, 0, 360);
         EXPECT_EQ(std::vector<int32_t>{15}, rig.eventCodes());
         const RemoteVideoTrackInfo* info = rig.manager->findRecordForTest(VfRig::key(6), false);
         EXPECT_EQ(0u, info->viewWidth);
         EXPECT_EQ(360u, info->viewHeight);
         EXPECT_EQ((std::pair<int32_t, int32_t>{640, 360}), rig.manager->viewSizeMemoForTest().at(6));
         rig.events.clear();
         rig.manager->Report({{6, 1280, 720}});
         EXPECT_TRUE(rig.events.empty());
         EXPECT_EQ(0u, info->decodeWidth);
       }},
      {"Report of a new decode size sends event 16 once",
       [](VfRig& rig) {
         rig.addRemote(6, 640, 360);
         rig.clearRecords();
         rig.manager->Report({{6, 640, 360}, {6, 1280, 720}, {99, 1, 1}});
         EXPECT_EQ(std::vector<int32_t>{16}, rig.eventCodes());
         EXPECT_EQ(1280u, rig.manager->findRecordForTest(VfRig::key(6), false)->decodeWidth);
       }},
      {"sr fallback without enhancement switches sharpen on",
       [](VfRig& rig) {
         rig.config["rtc.video.enable_ve"] = "false";
         VfFakeTrack& track = rig.addRemote(7);
         rig.manager->onRemoteAddVideoFilter("ch", 7, 0, kSharpenFilter, false);
         rig.clearRecords();
         rig.manager->onRemoteFilterStatusChanged("ch", 7, 0, kSrFilter, false, true);
         EXPECT_EQ((std::vector<int32_t>{10, 11}), rig.eventCodes());
         EXPECT_EQ((VfCalls{kVfSrOff,
                            std::string("prop ") + kVfSharpenName +
                                R"( sharpen_option {"sharpenLevel":1,"sharpenScale":1,"uid":7} @0)",
                            kVfSharpenOn}),
                   track.calls);
       }},
      {"sr fallback with enhancement only switches sr off",
       [](VfRig& rig) {
         VfFakeTrack& track = rig.addRemote(7);
         rig.manager->onRemoteAddVideoFilter("ch", 7, 0, kSharpenFilter, false);
         rig.clearRecords();
         rig.manager->onRemoteFilterStatusChanged("ch", 7, 0, kSrFilter, false, true);
         EXPECT_EQ(std::vector<int32_t>{10}, rig.eventCodes());
         EXPECT_EQ(VfCalls{kVfSrOff}, track.calls);
       }},
      {"kind 5 with no tracks",
       [](VfRig& rig) {
         tracer::ExtensionStateInfo info;
         rig.manager->getExtensionState(info, 5);
         EXPECT_EQ(5, info.featureId);
         EXPECT_FALSE(info.enabled);
         EXPECT_EQ("pvc", info.name);
         EXPECT_EQ("", info.provider);
         EXPECT_EQ(R"("sr_enabled":0, "sr_mode":-1, "sr_uid":0)", info.param);
         tracer::ExtensionStateInfo other;
         rig.manager->getExtensionState(other, 4);
         EXPECT_EQ(0, other.featureId);
         EXPECT_EQ("", other.param);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VfRig rig;
    c.run(rig);
  }
}

TEST(VideoFilterResourceManager, ExtensionStatesFollowTracksAndPolicy) {
  VfRig rig;
  rig.config["rtc.video.enable_sr"] = R"({"enabled":true,"mode":0,"uid":3})";
  rig.addRemote(3, 640, 360);
  rig.manager->onRemoteFilterStatusChanged("ch", 3, 0, kSrFilter, true, false);
  tracer::ExtensionStateInfo sr;
  rig.manager->getExtensionState(sr, 5);
  EXPECT_TRUE(sr.enabled);
  EXPECT_EQ(R"("sr_enabled":1, "sr_mode":0, "sr_uid":3)", sr.param);
  // The feature collector's view of the same state; other kinds are empty.
  tracer::IFeatureUsageSource& source = *rig.manager;
  EXPECT_EQ(sr.param, source.sampleFeatureUsage(5).param);
  EXPECT_TRUE(source.sampleFeatureUsage(5).enabled);
  EXPECT_EQ(0, source.sampleFeatureUsage(4).featureId);

  // pvc counts only on a local track that is running; a filter state whose
  // track id has no handle is skipped.
  VfFakeTrack local;
  rig.manager->addLocalTrackForTest(1, &local);
  rig.manager->onLocalAddVideoFilter(1, kPvcFilter, true);
  rig.manager->onLocalAddVideoFilter(2, kPvcFilter, true);
  tracer::ExtensionStateInfo pvc;
  rig.manager->getExtensionState(pvc, 6);
  EXPECT_EQ(6, pvc.featureId);
  EXPECT_EQ(R"("pvc_enabled":1)", pvc.param);
  local.running = false;
  rig.manager->getExtensionState(pvc, 6);
  EXPECT_EQ(R"("pvc_enabled":0)", pvc.param);
  rig.manager->setLocalFilterEnabled(kPvcFilter, false);
  EXPECT_EQ(VfCalls{"enable pvc.builtin 0 @0"}, local.calls);
}

TEST(VideoFilterResourceManager, LocalExtensionsGetConfiguredProperties) {
  VfRig rig;
  rig.config["rtc.video.face_capture_threshold"] = "42";
  rig.config["rtc.video.vantor_force_param"] = R"({"force":1})";
  VfFakeTrack local;
  rig.manager->addLocalTrackForTest(9, &local);
  rig.manager->onLocalAddVideoFilter(9, kFaceCaptureFilter, true);
  rig.manager->onLocalAddVideoFilter(9, kVantorFilter, true);
  rig.manager->onLocalAddVideoFilter(9, "unknown.filter", true);
  rig.manager->applyPreferredFps({{24}, {15}});
  rig.manager->applyPreferredFps({});
  EXPECT_EQ((VfCalls{
                "prop zorva_video_filters_face_capture%%face_capture face_capture_parameter "
                R"({"detect_threshold":42} @0)",
                R"(prop zorva_video_filters_vantor%%vantor vantor_force_param {"force":1} @0)",
                R"(prop zorva_video_filters_vantor%%vantor vantor_param {"preferred_fps":24} @0)",
            }),
            local.calls);
  EXPECT_EQ((std::vector<int32_t>{0, 0}), rig.eventCodes());
  rig.manager->onLocalFilterStatusChanged(9, kVantorFilter, false);
  rig.manager->onLocalFilterStatusChanged(8, kVantorFilter, false);
  EXPECT_EQ((std::vector<int32_t>{0, 0, 9}), rig.eventCodes());
}

TEST(VideoFilterResourceManager, BadNotificationsAreIgnored) {
  VfRig rig;
  rig.addRemote(1, 640, 360);
  rig.clearRecords();
  const std::string longChannel(64 * 1024, 'c');
  rig.manager->onRemoteAddVideoFilter(longChannel, 1, 0, kSrFilter, true);
  rig.manager->onRemoteFilterStatusChanged(longChannel, 1, 0, kSrFilter, false, true);
  rig.manager->onFirstVideoFrameDecoded(longChannel, 1, 0, 10, 10);
  rig.manager->onVideoContentChanged(77, 3, 1);
  rig.manager->onViewSizeChanged(77, 0, 10, 10);
  rig.manager->Report({{77, 10, 10}});
  EXPECT_TRUE(rig.events.empty());
  EXPECT_TRUE(rig.remote[1]->calls.empty());
  EXPECT_FALSE(rig.manager->setRemoteFilterEnabledForUid(77, kSrFilter, true));
  // Negative and huge sizes go through without overflow.
  rig.manager->onViewSizeChanged(1, 0, -5, -5);
  rig.manager->onFirstVideoFrameDecoded("ch", 1, 0, 65535, 65535);
  rig.manager->Report({{1, -1, -1}});
  EXPECT_EQ((std::vector<int32_t>{15, 16, 16}), rig.eventCodes());
}

// ---------------------------------------------------------------------------
// SrPolicy

TEST(SrPolicy, StatusBeforeAnyEvaluation) {
  VfRig rig;
  std::string out = "untouched";
  rig.manager->policy().getStatus("sr", out);
  EXPECT_EQ("untouched", out);
  rig.manager->policy().getStatus("SR", out);
  EXPECT_EQ(R"({"uid":0,"mode":-1})", out);
}

TEST(SrPolicy, TrackLimitDefault) {
  {
    VfRig rig;
    rig.addRemote(1, 640, 360);
    rig.addRemote(2, 640, 360);
    rig.addRemote(3, 640, 360);
    rig.clearRecords();
    rig.manager->policy().onEvent(17, 0);
    EXPECT_FALSE(rig.manager->policy().trackLimitOkForTest());
    for (auto& t : rig.remote) EXPECT_EQ(VfCalls{kVfSrOff}, t.second->calls) << t.first;
  }
  {
    VfRig rig;
    rig.addRemote(1, 640, 360);
    rig.addRemote(2, 320, 180);
    rig.clearRecords();
    rig.manager->policy().onEvent(17, 0);
    EXPECT_TRUE(rig.manager->policy().trackLimitOkForTest());
    EXPECT_EQ(2, rig.manager->policy().modeForTest());
    for (auto& t : rig.remote) {
      EXPECT_EQ((VfCalls{kVfSrOn, vfSrProp(R"({"enable_ve":true,"qp_thres":0,"uid":)" + std::to_string(t.first) +
                                             R"(,"sr_type":20})")}),
                t.second->calls)
          << t.first;
    }
  }
}

TEST(SrPolicy, ManualUidChanges) {
  VfRig rig;
  rig.config["rtc.video.enable_sr"] = R"({"enabled":true,"mode":0,"uid":7})";
  rig.config["rtc.video.sr_type"] = "3";
  VfFakeTrack& seven = rig.addRemote(7, 640, 360);
  VfFakeTrack& nine = rig.addRemote(9, 640, 360);
  rig.clearRecords();
  rig.manager->policy().onEvent(17, 0);
  EXPECT_EQ((VfCalls{kVfSrOn, vfSrProp(R"({"enable_ve":true,"qp_thres":0,"uid":7,"sr_type":3})")}), seven.calls);
  EXPECT_TRUE(nine.calls.empty());
  rig.clearRecords();
  rig.config["rtc.video.enable_sr"] = R"({"enabled":true,"mode":0,"uid":9})";
  rig.manager->policy().onEvent(17, 0);
  EXPECT_EQ(VfCalls{kVfSrOff}, seven.calls);
  EXPECT_EQ((VfCalls{kVfSrOn, vfSrProp(R"({"enable_ve":true,"qp_thres":0,"uid":9,"sr_type":3})")}), nine.calls);
  std::string status;
  rig.manager->policy().getStatus("SR", status);
  EXPECT_EQ(R"({"uid":9,"mode":0})", status);
}

TEST(SrPolicy, BigPictures) {
  struct Case {
    int32_t w, h;
    const char* enableVe;
    VfCalls expected;
  } const cases[] = {
      {1280, 718, "", {kVfSrOn, vfSrProp(R"({"enable_ve":true,"qp_thres":0,"uid":7,"sr_type":3})")}},
      {1280, 720, "", {kVfSrOn, vfSrProp(R"({"enable_ve":true,"qp_thres":0,"uid":7,"sr_type":20})")}},
      {1920, 1080, "", {kVfSrOn, vfSrProp(R"({"enable_ve":true,"qp_thres":0,"uid":7,"sr_type":20})")}},
      {1920, 1081, "", {kVfSrOn, kVfSrOff}},
      {1280, 720, "false",
       {kVfSrOn, kVfSrOff,
        std::string("prop ") + kVfSharpenName + R"( sharpen_option {"sharpenLevel":1,"sharpenScale":1,"uid":7} @0)",
        kVfSharpenOn, vfSrProp(R"({"enable_ve":false,"qp_thres":0,"uid":7,"sr_type":3})")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " ve=" + c.enableVe);
    VfRig rig;
    rig.config["rtc.video.enable_sr"] = R"({"enabled":true,"mode":0,"uid":7})";
    rig.config["rtc.video.sr_type"] = "3";
    if (*c.enableVe != '\0') rig.config["rtc.video.enable_ve"] = c.enableVe;
    VfFakeTrack& track = rig.addRemote(7, c.w, c.h);
    rig.manager->onRemoteAddVideoFilter("ch", 7, 0, kSharpenFilter, false);
    track.calls.clear();
    rig.manager->policy().onEvent(17, 0);
    // Every mode change first switches sharpen off on all tracks.
    VfCalls expected{"enable zorva_video_filters_vivid_frame%%sharpen 0 @0"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(expected, track.calls);
  }
}

TEST(SrPolicy, AdaptiveTypeSelection) {
  struct Case {
    const char* name;
    uint32_t vw, vh, dw, dh;
    std::map<std::string, std::string> config;
    int32_t expectedType;  // -1: nothing applied
  } const cases[] = {
      {"times 2.0", 1280, 720, 640, 360, {}, 3},
      {"times 1.6", 1024, 576, 640, 360, {}, 7},
      {"weights 20 lift 1.5", 960, 540, 640, 360, {{"rtc.video.sr_times_select_weight", "20"}}, 3},
      {"weights odd ignored", 960, 540, 640, 360, {{"rtc.video.sr_times_select_weight", "123"}}, 7},
      {"weights one digit", 960, 540, 640, 360, {{"rtc.video.sr_times_select_weight", "1"}}, 7},
      {"weights not digits", 960, 540, 640, 360, {{"rtc.video.sr_times_select_weight", "zz"}}, 7},
      {"padding false avoids 1.33", 768, 432, 640, 360, {{"rtc.video.sr_padding", "false"}}, 3},
      {"padding true", 768, 432, 640, 360, {{"rtc.video.sr_padding", "true"}}, 7},
      {"padding absent", 768, 432, 640, 360, {}, 7},
      {"size divisible by 6", 770, 432, 642, 360, {{"rtc.video.sr_padding", "false"}}, 7},
      {"no view size", 0, 0, 640, 360, {}, 3},
      {"no view size, default type", 0, 0, 640, 360, {{"rtc.video.sr_default_type", "5"}}, 5},
      {"no view size, bad default type", 0, 0, 640, 360, {{"rtc.video.sr_default_type", "99"}}, 3},
      {"bitmap 11111 reaches 1.0", 704, 396, 640, 360, {{"rtc.video.sr_type_bitmap", "11111"}}, 20},
      {"default bitmap at 1.1", 704, 396, 640, 360, {}, 7},
      {"bitmap with other characters kept default", 704, 396, 640, 360, {{"rtc.video.sr_type_bitmap", "0102x"}}, 7},
      {"bitmap longer than five", 704, 396, 640, 360, {{"rtc.video.sr_type_bitmap", "111111111"}}, 20},
      {"bitmap 00000 fails", 1280, 720, 640, 360, {{"rtc.video.sr_type_bitmap", "00000"}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VfRig rig;
    rig.config = c.config;
    rig.config["rtc.video.enable_sr"] = R"({"enabled":true,"mode":0,"uid":7})";
    VfFakeTrack& track = rig.addRemote(7, static_cast<int32_t>(c.dw), static_cast<int32_t>(c.dh));
    rig.manager->onViewSizeChanged(7, 0, static_cast<int32_t>(c.vw), static_cast<int32_t>(c.vh));
    track.calls.clear();
    rig.manager->policy().onEvent(17, 0);
    if (c.expectedType < 0) {
      EXPECT_EQ((VfCalls{kVfSrOn, kVfSrOff}), track.calls);
    } else {
      EXPECT_EQ((VfCalls{kVfSrOn, vfSrProp(R"({"enable_ve":true,"qp_thres":0,"uid":7,"sr_type":)" +
                                           std::to_string(c.expectedType) + "}")}),
                track.calls);
    }
  }
}

TEST(SrPolicy, ParametersCarryConfiguredMembersInOrder) {
  VfRig rig;
  rig.config = {{"rtc.video.enable_sr", R"({"enabled":true,"mode":1,"uid":0})"},
                {"rtc.video.sr_type", "8"},
                {"rtc.video.sharpen_level", "7"},
                {"rtc.video.maxCosttime4AIExt", R"({"sr_max":33})"},
                {"rtc.video.ve_alpha_blending", "4"},
                {"rtc.video.sr_qp_thres", "12"},
                {"rtc.video.sr_only_handle_4_align", "true"}};
  VfFakeTrack& small = rig.addRemote(1, 320, 180);
  VfFakeTrack& large = rig.addRemote(2, 640, 360);
  rig.manager->onViewSizeChanged(1, 0, 320, 180);
  rig.manager->onViewSizeChanged(2, 0, 1280, 720);
  rig.clearRecords();
  rig.manager->policy().onEvent(17, 0);
  EXPECT_TRUE(small.calls.empty());
  EXPECT_EQ((VfCalls{kVfSrOn, vfSrProp(R"({"sharpen_level":7,"max_costtime":33,"enable_ve":true,)"
                                       R"("alpha_blending":4,"qp_thres":12,"only_handle_4_align":true,)"
                                       R"("uid":2,"sr_type":8})")}),
            large.calls);
}

TEST(SrPolicy, AutomaticModeAreasDoNotOverflow) {
  VfRig rig;
  rig.config = {{"rtc.video.enable_sr", R"({"enabled":true,"mode":1})"},
                {"rtc.video.open_sr_by_resolution", "true"},
                {"rtc.video.sr_type", "3"}};
  VfFakeTrack& small = rig.addRemote(1, 640, 360);
  VfFakeTrack& huge = rig.addRemote(2, 65535, 65535);
  rig.clearRecords();
  rig.manager->policy().onEvent(17, 0);
  // The largest picture wins and, being above every limit, is closed again.
  EXPECT_TRUE(small.calls.empty());
  EXPECT_EQ((VfCalls{kVfSrOn, kVfSrOff}), huge.calls);
  std::string status;
  rig.manager->policy().getStatus("SR", status);
  EXPECT_EQ(R"({"uid":2,"mode":1})", status);
}

TEST(SrPolicy, ScreenShareLimits) {
  struct Case {
    int32_t w, h;
    const char* minResolution;
    bool applied;
  } const cases[] = {
      {1920, 1080, "", true},  {1921, 1000, "", false},   {119, 120, "", false},
      {1280, 720, "720", true}, {1279, 720, "720", false}, {1280, 720, "1081", false},
      {1280, 720, "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " min " + c.minResolution);
    VfRig rig;
    rig.config["rtc.video.enable_doc_screen_share_sr"] = "true";
    if (*c.minResolution != '\0') rig.config["rtc.video.screen_share_sr_min_resolution"] = c.minResolution;
    VfFakeTrack& track = rig.addRemote(5, 0, 0, true);
    rig.manager->onVideoContentChanged(5, 3, 1);
    EXPECT_EQ((std::vector<std::pair<int32_t, uint32_t>>{{12, 5}, {5, 5}}), rig.events);
    track.calls.clear();
    rig.manager->onFirstVideoFrameDecoded("ch", 5, 0, c.w, c.h);
    if (c.applied) {
      EXPECT_EQ((VfCalls{vfSrProp(R"({"uid":5,"sr_type":30,"qp_thres":0})"), kVfSrOn}), track.calls);
    } else {
      EXPECT_EQ(VfCalls{kVfSrOff}, track.calls);
    }
  }
  VfRig off;
  VfFakeTrack& track = off.addRemote(5, 0, 0, true);
  off.manager->onVideoContentChanged(5, 3, 1);
  off.manager->onFirstVideoFrameDecoded("ch", 5, 0, 1280, 720);
  // Event 12, then event 5 and event 6 each switch it off again.
  EXPECT_EQ((VfCalls{kVfSrOff, kVfSrOff, kVfSrOff}), track.calls);
}

TEST(SrPolicy, LocalSuperResolution) {
  struct Case {
    const char* enable;
    const char* type;
    VfCalls expected;
  } const cases[] = {
      {"true", "3", {"enable sr.builtin 1 @0", vfSrProp(R"({"sr_type":3,"local_sr":true,"uid":0})")}},
      {"true", "11", {"enable sr.builtin 0 @0", vfSrProp(R"({"sr_type":0,"local_sr":false,"uid":0})")}},
      {"false", "3", {"enable sr.builtin 0 @0", vfSrProp(R"({"sr_type":0,"local_sr":false,"uid":0})")}},
      {"yes", "3", {}},
      {"true", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enable) + "/" + c.type);
    VfRig rig;
    rig.config["rtc.video.enable_local_sr"] = c.enable;
    if (*c.type != '\0') rig.config["rtc.video.local_sr_type"] = c.type;
    VfFakeTrack local;
    rig.manager->addLocalTrackForTest(1, &local);
    rig.manager->onLocalAddVideoFilter(1, kSrFilter, false);
    EXPECT_EQ(c.expected, local.calls);
  }
}

TEST(SrPolicy, BadConfigurationKeepsPreviousValues) {
  for (const char* text : {"abc", "", "99999999999", "-5", "1e9"}) {
    SCOPED_TRACE(text);
    VfRig rig;
    rig.config["rtc.video.sr_max_wh"] = text;
    rig.config["rtc.video.ve_max_wh"] = text;
    rig.addRemote(1, 1280, 720);
    VfFakeTrack& track = *rig.remote[1];
    track.calls.clear();
    rig.manager->policy().onEvent(17, 0);
    EXPECT_EQ((VfCalls{kVfSrOn, vfSrProp(R"({"enable_ve":true,"qp_thres":0,"uid":1,"sr_type":20})")}), track.calls);
  }
  for (const char* text : {"[1]", "7", R"({"enabled":"yes","mode":"0","uid":-3})", "{"}) {
    SCOPED_TRACE(text);
    VfRig rig;
    rig.config["rtc.video.enable_sr"] = text;
    VfFakeTrack& track = rig.addRemote(1, 640, 360);
    track.calls.clear();
    rig.manager->policy().onEvent(17, 0);
    EXPECT_TRUE(track.calls.empty());
    EXPECT_EQ(-1, rig.manager->policy().modeForTest());
  }
  VfRig rig;
  VfFakeTrack& track = rig.addRemote(1, 640, 360);
  track.calls.clear();
  for (int32_t event : {-1, 18, 99, 13, 14, 9, 10}) rig.manager->policy().onEvent(event, 1);
  EXPECT_TRUE(track.calls.empty());
  rig.config["rtc.video.sr_type"] = "99";
  rig.manager->policy().onEvent(17, 0);
  EXPECT_EQ((VfCalls{kVfSrOn, kVfSrOff}), track.calls);
}

TEST(SrPolicy, ManualConfiguration) {
  VfRig rig;
  VfFakeTrack& track = rig.addRemote(4, 640, 360);
  rig.config["rtc.video.sr_type"] = "3";
  rig.manager->policy().setManualConfig(R"({"enabled":true,"mode":0,"uid":4})");
  std::string status;
  rig.manager->policy().getStatus("SR", status);
  EXPECT_EQ(R"({"uid":4,"mode":0})", status);
  rig.manager->policy().setManualConfig(R"({"mode":"x","uid":"y"})");
  rig.manager->policy().getStatus("SR", status);
  EXPECT_EQ(R"({"uid":4,"mode":0})", status);
  // A missing sharpen provider only logs.
  rig.sharpenName.reset();
  rig.manager->policy().onEvent(11, 0);
  rig.sharpenName = std::string();
  rig.manager->policy().onEvent(11, 0);
  EXPECT_EQ(0, std::count_if(track.calls.begin(), track.calls.end(),
                             [](const std::string& s) { return s.find("sharpen_option") != std::string::npos; }));
}

}  // namespace zorva::rtc
