// JsonValue parse and print of a 4 KiB document beside raw cJSON doing the
// same work in the same run. JsonValue parses through cJSON and prints with
// its own printer (the system's number format), so the print pair compares
// the two printers on the same tree.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdlib>
#include <string>

#include "commons/json_value.h"

namespace {

using zorva::commons::JsonValue;

// A configuration-like document of about 4 KiB: nested objects, arrays of
// numbers, strings with escapes, booleans and nulls.
const std::string& document() {
  static const std::string doc = [] {
    std::string s = "{";
    int i = 0;
    while (s.size() < 4096 - 160) {
      if (i > 0) s += ",";
      s += "\"section_" + std::to_string(i) + "\":{";
      s += "\"id\":" + std::to_string(100000 + i * 37) + ",";
      s += "\"ratio\":" + std::to_string(i) + ".25,";
      s += "\"enabled\":" + std::string(i % 2 ? "true" : "false") + ",";
      s += "\"name\":\"server \\\"" + std::to_string(i) + "\\\" zone\\n\",";
      s += "\"ports\":[443,8443," + std::to_string(9000 + i) + "],";
      s += "\"backup\":null}";
      ++i;
    }
    s += "}";
    return s;
  }();
  return doc;
}

void BM_CjsonParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    cJSON* root = cJSON_ParseWithOpts(doc.c_str(), nullptr, 0);
    benchmark::DoNotOptimize(root);
    cJSON_Delete(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CjsonParse);

void BM_JsonValueParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    JsonValue v(doc);
    benchmark::DoNotOptimize(v.node());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonValueParse);

void BM_CjsonPrint(benchmark::State& state) {
  cJSON* root = cJSON_Parse(document().c_str());
  for (auto _ : state) {
    char* text = cJSON_PrintUnformatted(root);
    benchmark::DoNotOptimize(text);
    cJSON_free(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
  cJSON_Delete(root);
}
BENCHMARK(BM_CjsonPrint);

void BM_JsonValuePrint(benchmark::State& state) {
  const JsonValue v(document());
  for (auto _ : state) {
    std::string text = v.toString();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_JsonValuePrint);

}  // namespace

BENCHMARK_MAIN();
