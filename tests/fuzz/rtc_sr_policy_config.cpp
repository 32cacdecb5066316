// The super-resolution policy under arbitrary configuration texts and track
// sizes, as remote configuration and remote streams hand them over. The
// input's lines are the values of the policy's keys in a fixed order; the
// last line is also handed over as a manual configuration. Contract: nothing
// crashes or overflows; the status is always {"uid":u,"mode":m}; every
// property a track receives is a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commons/json_value.h"
#include "fuzz/fuzz_support.h"
#include "rtc/video_filter/resource_manager.h"

namespace {

// Order is the input format: line i of the input becomes the value of key i, so inserting or
// moving a key gives every saved input after that point another meaning.
const char* const kSrFuzzKeys[] = {
    "rtc.video.enable_sr",          "rtc.video.enable_ve",
    "rtc.video.sr_max_wh",          "rtc.video.ve_max_wh",
    "rtc.video.sr_type",            "rtc.video.sr_type_bitmap",
    "rtc.video.sr_times_select_weight", "rtc.video.sr_padding",
    "rtc.video.sr_default_type",    "rtc.video.sr_track_limit",
    "rtc.video.open_sr_by_resolution", "rtc.video.sharpen_level",
    "rtc.video.maxCosttime4AIExt",  "rtc.video.ve_alpha_blending",
    "rtc.video.sr_qp_thres",        "rtc.video.enable_local_sr",
    "rtc.video.local_sr_type",      "rtc.video.enable_doc_screen_share_sr",
    "rtc.video.screen_share_sr_min_resolution", "rtc.video.disable_nonDoc_screen_share_ve",
};

// Stands in for both the remote tracks and the local one. The property text is checked before the
// result is chosen, so a track set to fail still holds the policy to the JSON contract.
class SrFuzzTrack : public zorva::rtc::ILocalVideoFilterTrack {
 public:
  void enableFilter(const std::string&, bool, int) override {}
  int setFilterProperty(const std::string&, const std::string&, const std::string& json, int) override {
    zorva::fuzz::check(zorva::commons::JsonValue(json).isObject(), "a property that is not a JSON object");
    return fail ? -1 : 0;
  }
  bool isEnabled() const override { return true; }
  bool fail = false;
};

// Copies with memcpy because the offset need not be aligned for an int32_t. Reads that would cross
// the end give 0: with 10 bytes of input, offset 8 needs 12 and yields 0.
int32_t srFuzzInt(const uint8_t* data, size_t size, size_t at) {
  int32_t v = 0;
  if (at + sizeof v <= size) std::memcpy(&v, data + at, sizeof v);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorva::rtc;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> config;
  std::vector<std::string> lines;
  // The <= lets an empty input give one empty line and "a\n" give "a" and then an empty line, so
  // there is a last line for the manual configuration. After 32 lines the remaining text is not
  // split.
  for (size_t start = 0; start <= text.size() && lines.size() < 32;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (size_t i = 0; i < lines.size() && i < std::size(kSrFuzzKeys); ++i) config[kSrFuzzKeys[i]] = lines[i];

  ResourceManagerOptions options;
  // Holds config by reference, which works because config is declared before the manager and so
  // outlives it. A key the input had no line for reads as empty, just like an empty line.
  options.readConfig = [&config](const std::string& key) {
    auto it = config.find(key);
    return it == config.end() ? std::string() : it->second;
  };
  options.sharpenName = [] { return std::optional<std::string>("sharpen.fuzz"); };
  ResourceManager manager(std::move(options));
  SrFuzzTrack tracks[4];
  SrFuzzTrack local;
  manager.addLocalTrackForTest(1, &local);
  manager.onLocalAddVideoFilter(1, kSrFilter, true);
  for (uint32_t uid = 1; uid <= 4; ++uid) {
    // Bits 1 to 4 of the first integer pick the failing tracks: a value of 10 (binary 1010) fails
    // uids 1 and 3.
    tracks[uid - 1].fail = (srFuzzInt(data, size, 0) >> uid) & 1;
    manager.addRemoteTrackForTest(RemoteTrackKey{"c", uid, 0}, &tracks[uid - 1], uid == 4);
    manager.onRemoteAddVideoFilter("c", uid, 0, kSrFilter, true);
    manager.onRemoteAddVideoFilter("c", uid, 0, kSharpenFilter, false);
    // Sizes are unfiltered, so negative and huge ones occur. Decoded sizes use bytes 8 to 39, view
    // sizes 44 to 59 and 64 to 79, so each can vary on its own.
    manager.onFirstVideoFrameDecoded("c", uid, 0, srFuzzInt(data, size, uid * 8), srFuzzInt(data, size, uid * 8 + 4));
    manager.onViewSizeChanged(uid, 0, srFuzzInt(data, size, uid * 4 + 40), srFuzzInt(data, size, uid * 4 + 60));
  }
  manager.onVideoContentChanged(4, 3, 1);
  manager.onVideoContentChanged(2, srFuzzInt(data, size, 80) & 7, srFuzzInt(data, size, 84) & 3);
  manager.onRemoteFilterStatusChanged("c", 1, 0, kSrFilter, false, true);
  manager.Report({{1, srFuzzInt(data, size, 88), srFuzzInt(data, size, 92)}});
  for (int32_t event = -1; event <= 18; ++event) manager.policy().onEvent(event, 4);
  // With 20 lines or fewer this text has already served as a key's value: of three lines, the
  // third is also rtc.video.sr_max_wh.
  if (!lines.empty()) manager.policy().setManualConfig(lines.back());

  std::string status;
  manager.policy().getStatus("SR", status);
  zorva::commons::JsonValue parsed(status);
  zorva::fuzz::check(parsed.isObject() && parsed.has("uid") && parsed.has("mode"), "status lost its members");
  zorva::tracer::ExtensionStateInfo info;
  manager.getExtensionState(info, 5);
  zorva::fuzz::check(info.featureId == 5, "kind 5 not filled");
  return 0;
}
