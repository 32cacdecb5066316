// The audio options' two hot paths: reading an application's JSON options
// into a fresh record, beside cJSON parsing the same text and reading the
// same members by hand; and one setAudioOptions on a manager whose store
// already has five layers (store, fold, strategy, snapshot).
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio/options/audio_options.h"
#include "audio/options/audio_options_manager.h"

namespace {

using zorva::audio::AudioOptionField;
using zorva::audio::AudioOptions;
using zorva::audio::AudioOptionType;

constexpr size_t kBenchJsonKeys = 40;

// Every eleventh field that is a JSON key of the table, so that all value kinds occur.
std::vector<const AudioOptionField*> benchFields() {
  std::vector<const AudioOptionField*> out;
  const auto fields = zorva::audio::audioOptionFields();
  for (size_t i = 0; out.size() < kBenchJsonKeys; i = (i + 11) % fields.size()) {
    const AudioOptionField& f = fields[i];
    bool taken = false;
    for (const AudioOptionField* o : out) taken = taken || o == &f;
    if (f.json && !taken) out.push_back(&f);
  }
  return out;
}

std::string benchJsonText(const std::vector<const AudioOptionField*>& fields) {
  std::string text = "{";
  for (const AudioOptionField* f : fields) {
    if (text.size() > 1) text += ", ";
    text += "\"" + std::string(f->name) + "\": ";
    switch (f->type) {
      case AudioOptionType::kBool:
      case AudioOptionType::kInt32FromBool: text += "true"; break;
      case AudioOptionType::kInt32: text += "-12"; break;
      case AudioOptionType::kUint32: text += "48000"; break;
      case AudioOptionType::kString: text += "\"/tmp/neteq\""; break;
    }
  }
  return text + "}";
}

void BM_AudioOptionsFromJson(benchmark::State& state) {
  const std::string text = benchJsonText(benchFields());
  for (auto _ : state) {
    AudioOptions options;
    benchmark::DoNotOptimize(audioOptionsFromJsonText(options, text));
    benchmark::DoNotOptimize(options);
  }
}
BENCHMARK(BM_AudioOptionsFromJson);

// The anchor: the same parse, then each of the 40 members looked up by name
// (case-insensitively, as the reader compares) and its value taken.
void BM_CjsonParseAndRead(benchmark::State& state) {
  const auto fields = benchFields();
  const std::string text = benchJsonText(fields);
  for (auto _ : state) {
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    int64_t sum = 0;
    std::string path;
    for (const AudioOptionField* f : fields) {
      const cJSON* m = cJSON_GetObjectItem(root, f->name);
      if (cJSON_IsBool(m)) sum += cJSON_IsTrue(m) ? 1 : 0;
      if (cJSON_IsNumber(m)) sum += static_cast<int64_t>(m->valuedouble);
      if (cJSON_IsString(m)) path = m->valuestring;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(path);
    cJSON_Delete(root);
  }
}
BENCHMARK(BM_CjsonParseAndRead);

void BM_SetAudioOptionsLayer50(benchmark::State& state) {
  zorva::audio::AudioOptionsManager manager;
  AudioOptions app;
  app.audio_scenario = 8u;  // meeting: a profile of 18 fields in layer 1
  app.apm_enable_ns = true;
  manager.setAudioOptions(app, 50);
  AudioOptions policy;
  policy.apm_enable_aec = false;
  policy.neteq_jitter_buffer_max_packets = 100u;
  manager.setAudioOptions(policy, 90);  // layers 0, 1, 50, 90 and 91
  AudioOptions update;
  update.apm_aec_nlp_size = 256;
  const uint64_t before = benchAllocations();
  for (auto _ : state) {
    update.apm_aec_nlp_size = *update.apm_aec_nlp_size + 1;
    benchmark::DoNotOptimize(manager.setAudioOptions(update, 50));
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(benchAllocations() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SetAudioOptionsLayer50);

}  // namespace

BENCHMARK_MAIN();
