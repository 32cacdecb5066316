// Applying remote-configuration (TDS) parameters to a call: 100 parameters
// in 10 documents go through the deny-list into the connection's store,
// beside cJSON parsing the same documents and walking their members.
//
// Run: bench_call_operations
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commons/config/config_store.h"
#include "commons/json_value.h"
#include "rtc/call/call_context.h"
#include "rtc/params/call_params.h"
#include "xpal/xpal.h"

namespace {

constexpr int kBenchDocuments = 10;
constexpr int kBenchMembers = 10;

struct BenchNoTimer : zorva::rtc::CallTimer {};

// Ten documents of ten members: numbers, texts, bools and small arrays, one
// denied key in each.
zorva::rtc::TdsParameterList benchDocuments() {
  zorva::rtc::TdsParameterList list;
  for (int d = 0; d < kBenchDocuments; ++d) {
    std::string doc = "{";
    for (int m = 0; m < kBenchMembers; ++m) {
      if (m > 0) doc += ",";
      const std::string key = "rtc.bench.key_" + std::to_string(d) + "_" + std::to_string(m);
      switch (m % 5) {
        case 0:
          doc += "\"rtc.encryption.master_key\":\"k\"";
          break;
        case 1:
          doc += "\"" + key + "\":" + std::to_string(d * 100 + m);
          break;
        case 2:
          doc += "\"" + key + "\":\"value-" + std::to_string(m) + "\"";
          break;
        case 3:
          doc += "\"" + key + "\":true";
          break;
        default:
          doc += "\"" + key + "\":[1,2,3]";
          break;
      }
    }
    doc += "}";
    zorva::rtc::TdsParameter p;
    p.name = "tag" + std::to_string(d);
    p.document = doc;
    p.number = d;
    list.push_back(std::move(p));
  }
  return list;
}

void BM_ApplyTdsParameters(benchmark::State& state) {
  const std::string path = "/bench/rtc/operations";
  const int64_t store = xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
  zorva::rtc::CallContextServices s;
  s.connectionId = 900;
  s.parameterStore = store;
  s.createTimer = [](std::function<void()>, uint32_t) { return std::make_unique<BenchNoTimer>(); };
  // What the engine context does with an applied document: into the store.
  s.applyRemoteParameters = [store](const std::string& text, int32_t) {
    return zorva::commons::ConfigUtil::setParameters(store, zorva::commons::JsonValue(text), 50,
                                                     false);
  };
  zorva::rtc::CallContext context(std::move(s));
  const zorva::rtc::TdsParameterList list = benchDocuments();
  for (auto _ : state) context.applyTdsParameters(list, true);
  state.SetItemsProcessed(state.iterations() * kBenchDocuments * kBenchMembers);
  xpal_kobj_close(store);
  xpal_kobj_rm(0, path.c_str());
}
BENCHMARK(BM_ApplyTdsParameters);

void BM_CjsonParseApply(benchmark::State& state) {
  const zorva::rtc::TdsParameterList list = benchDocuments();
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& p : list) {
      cJSON* root = cJSON_Parse(p.document.c_str());
      for (const cJSON* m = root != nullptr ? root->child : nullptr; m != nullptr; m = m->next) {
        char* text = cJSON_PrintUnformatted(m);
        total += std::strlen(m->string) + std::strlen(text);
        cJSON_free(text);
      }
      cJSON_Delete(root);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kBenchDocuments * kBenchMembers);
}
BENCHMARK(BM_CjsonParseApply);

}  // namespace

BENCHMARK_MAIN();
