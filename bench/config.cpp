// The cost of one typed configuration read (getConfigInt): both layers
// opened, read, parsed and closed, as every caller pays it.
//
// Run: bench_config
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "commons/config/config_store.h"
#include "commons/config/remote_config.h"
#include "commons/kv_store.h"
#include "xpal/xpal.h"

namespace {

using namespace zorva::commons;

std::string dbPath() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/bench_config_" +
         std::to_string(::getpid()) + ".db";
}

// A local parameter, no remote value: the remote layer holds the "looked
// already" mark after the first read.
void BM_GetConfigIntLocal(benchmark::State& state) {
  xpal_kobj_rm(0, "/uw/pyx");
  setGlobalParameters(R"({"rtc.bench.local":1234})", kLocalParameterPriority);
  for (auto _ : state) benchmark::DoNotOptimize(getConfigInt("rtc.bench.local"));
}
BENCHMARK(BM_GetConfigIntLocal);

// A remote value applied from a document, with the persisted store behind the
// layers.
void BM_GetConfigIntRemote(benchmark::State& state) {
  xpal_kobj_rm(0, "/uw/pyx");
  const std::string path = dbPath();
  ::unlink(path.c_str());
  auto store = std::make_shared<KeyValueStore>();
  store->open(path);
  auto env = std::make_shared<ConfigStoreEnvironment>();
  env->cache_section = "bench";
  env->store = store;
  setConfigStoreEnvironment(env);
  applyTdsConfig(R"({"g":["c",{"rtc.bench.remote":5678}]})");
  for (auto _ : state) benchmark::DoNotOptimize(getConfigInt("rtc.bench.remote"));
  setConfigStoreEnvironment(nullptr);
  store->close();
  ::unlink(path.c_str());
}
BENCHMARK(BM_GetConfigIntRemote);

// A key nobody set, with the store behind the layers.
void BM_GetConfigIntMissing(benchmark::State& state) {
  xpal_kobj_rm(0, "/uw/pyx");
  const std::string path = dbPath();
  ::unlink(path.c_str());
  auto store = std::make_shared<KeyValueStore>();
  store->open(path);
  auto env = std::make_shared<ConfigStoreEnvironment>();
  env->store = store;
  setConfigStoreEnvironment(env);
  for (auto _ : state) benchmark::DoNotOptimize(getConfigInt("rtc.bench.missing"));
  setConfigStoreEnvironment(nullptr);
  store->close();
  ::unlink(path.c_str());
}
BENCHMARK(BM_GetConfigIntMissing);

}  // namespace

BENCHMARK_MAIN();
