// Filling a connection's parameter store with every call parameter's default,
// and reading one hot boolean back, each beside cJSON doing the JSON part of
// the same work alone.
//
// Run: bench_call_params
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "rtc/params/call_param_keys.h"
#include "rtc/params/call_params.h"
#include "xpal/xpal.h"

namespace {

struct BenchExpectedParam {
  const char* name;
  const char* block;
  const char* text;
};

const BenchExpectedParam kBenchParams[] = {
#include "../tests/rtc/call_param_expected.inc"
};

// A fresh store per iteration, as each new connection gets one.
void BM_WriteParameterDefaults(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const std::string path = "/bench/rtc/params/" + std::to_string(n++);
    const int64_t store = xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    zorva::rtc::writeAudioParameterDefaults(store);
    zorva::rtc::writeVideoParameterDefaults(store);
    zorva::rtc::writeNetworkParameterDefaults(store);
    zorva::rtc::writeGeneralParameterDefaults(store);
    state.PauseTiming();
    xpal_kobj_close(store);
    xpal_kobj_rm(0, path.c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 568);
}
BENCHMARK(BM_WriteParameterDefaults);

// The same 568 values built as cJSON nodes of their kinds in one object and
// printed once.
struct BenchValue {
  std::string name;
  cJSON* shape;  // parsed once, walked to rebuild the value each iteration
};

cJSON* benchBuild(const cJSON* shape) {
  if (shape == nullptr) return cJSON_CreateRaw("");
  if (cJSON_IsBool(shape)) return cJSON_CreateBool(cJSON_IsTrue(shape));
  if (cJSON_IsNumber(shape)) return cJSON_CreateNumber(shape->valuedouble);
  if (cJSON_IsString(shape)) return cJSON_CreateString(shape->valuestring);
  cJSON* array = cJSON_CreateArray();
  for (const cJSON* item = shape->child; item != nullptr; item = item->next) {
    cJSON_AddItemToArray(array, benchBuild(item));
  }
  return array;
}

void BM_CjsonDefaults(benchmark::State& state) {
  std::vector<BenchValue> values;
  for (const auto& p : kBenchParams) values.push_back({p.name, cJSON_Parse(p.text)});
  for (auto _ : state) {
    cJSON* object = cJSON_CreateObject();
    for (const auto& v : values) cJSON_AddItemToObject(object, v.name.c_str(), benchBuild(v.shape));
    char* text = cJSON_PrintUnformatted(object);
    benchmark::DoNotOptimize(text);
    cJSON_free(text);
    cJSON_Delete(object);
  }
  for (auto& v : values) cJSON_Delete(v.shape);
  state.SetItemsProcessed(state.iterations() * 568);
}
BENCHMARK(BM_CjsonDefaults);

void BM_ReadParamBool(benchmark::State& state) {
  const int64_t store = xpal_kobj_open(0, "/bench/rtc/read", XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  zorva::rtc::writeAudioParameterDefaults(store);
  zorva::rtc::writeVideoParameterDefaults(store);
  zorva::rtc::writeNetworkParameterDefaults(store);
  zorva::rtc::writeGeneralParameterDefaults(store);
  for (auto _ : state) benchmark::DoNotOptimize(zorva::rtc::kCheAudioEnabled.read(store));
  xpal_kobj_close(store);
  xpal_kobj_rm(0, "/bench/rtc/read");
}
BENCHMARK(BM_ReadParamBool);

void BM_CjsonParseBool(benchmark::State& state) {
  const std::string text = "true";
  for (auto _ : state) {
    cJSON* node = cJSON_Parse(text.c_str());
    benchmark::DoNotOptimize(cJSON_IsTrue(node));
    cJSON_Delete(node);
  }
}
BENCHMARK(BM_CjsonParseBool);

}  // namespace

BENCHMARK_MAIN();
