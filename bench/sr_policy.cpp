// One super-resolution evaluation in track-limit mode over 16 remote tracks,
// parameters built and sent to tracks that only count the calls, beside the
// same 16 parameter objects built and printed with bare cJSON calls.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtc/video_filter/resource_manager.h"

namespace {

constexpr int kSrBenchTracks = 16;

class SrBenchTrack : public zorva::rtc::IVideoFilterTrack {
 public:
  void enableFilter(const std::string&, bool, int) override { ++calls; }
  int setFilterProperty(const std::string&, const std::string&, const std::string& json, int) override {
    bytes += json.size();
    return 0;
  }
  size_t calls = 0;
  size_t bytes = 0;
};

void BM_SrEvaluate(benchmark::State& state) {
  using namespace zorva::rtc;
  std::map<std::string, std::string> config{{"rtc.video.enable_sr", R"({"enabled":true,"mode":2})"},
                                            {"rtc.video.sr_track_limit", "16"},
                                            {"rtc.video.sr_type", "3"}};
  ResourceManagerOptions options;
  options.readConfig = [&config](const std::string& key) {
    auto it = config.find(key);
    return it == config.end() ? std::string() : it->second;
  };
  ResourceManager manager(std::move(options));
  std::vector<SrBenchTrack> tracks(kSrBenchTracks);
  for (uint32_t uid = 1; uid <= kSrBenchTracks; ++uid) {
    manager.addRemoteTrackForTest(RemoteTrackKey{"bench", uid, 0}, &tracks[uid - 1]);
    manager.onRemoteAddVideoFilter("bench", uid, 0, kSrFilter, true);
    manager.onFirstVideoFrameDecoded("bench", uid, 0, 640, 360);
  }
  for (auto _ : state) manager.policy().onEvent(17, 0);
  benchmark::DoNotOptimize(tracks[0].bytes);
}
BENCHMARK(BM_SrEvaluate);

void BM_CjsonBuild(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (uint32_t uid = 1; uid <= kSrBenchTracks; ++uid) {
      cJSON* p = cJSON_CreateObject();
      cJSON_AddBoolToObject(p, "enable_ve", 1);
      cJSON_AddNumberToObject(p, "qp_thres", 0);
      cJSON_AddNumberToObject(p, "uid", uid);
      cJSON_AddNumberToObject(p, "sr_type", 3);
      char* text = cJSON_PrintUnformatted(p);
      bytes += std::string(text).size();
      cJSON_free(text);
      cJSON_Delete(p);
    }
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_CjsonBuild);

}  // namespace

BENCHMARK_MAIN();
