// The audio device manager's getter from an application thread: the query
// travels to the main queue, reads the engine's device module and comes
// back. Beside it a libuv async round trip to a loop thread, the usual way
// of handing a call to another thread and waiting for its answer.
//
// Run: bench_audio_device_manager
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "audio/device/audio_device_manager_impl.h"
#include "audio/device/audio_device_module_wrapper.h"
#include "base/xpal_wrappers.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"

#include "uv_loop_thread.h"

namespace {

// The engine with the device module wrapper and no sound card behind it.
class BenchDeviceEngine final : public zorva::audio::AudioDeviceManagerEngine {
 public:
  explicit BenchDeviceEngine(std::shared_ptr<zorva::audio::AudioDeviceModuleWrapper> module)
      : module_(std::move(module)) {}
  bool hasMediaEngineManager() const override { return true; }
  std::shared_ptr<zorva::audio::AudioDeviceModuleWrapper> audioDeviceModule() const override { return module_; }
  int playoutAudioParameters(zorva::audio::AudioDeviceModuleWrapper&, zorva::rtc::AudioParameters&) override {
    return -1;
  }
  int recordAudioParameters(zorva::audio::AudioDeviceModuleWrapper&, zorva::rtc::AudioParameters&) override {
    return -1;
  }
  int setupAudioAttributeContext(zorva::audio::AudioDeviceModuleWrapper&, void*) override { return -1; }
  void refreshPeripheralPolicy(zorva::audio::AudioDeviceModuleWrapper&) override {}

 private:
  std::shared_ptr<zorva::audio::AudioDeviceModuleWrapper> module_;
};

void onMain(const std::function<void()>& fn) {
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "bench", [&](uint64_t, void*) { fn(); });
}

void BM_DeviceManagerGetter(benchmark::State& state) {
  xpal_main_get();
  zorva::zorva_refptr<zorva::audio::AudioDeviceManagerImpl> manager;
  std::shared_ptr<zorva::audio::AudioDeviceModuleWrapper> module;
  onMain([&] {
    module = std::make_shared<zorva::audio::AudioDeviceModuleWrapper>(nullptr);
    manager = new zorva::service::RefCountedObject<zorva::audio::AudioDeviceManagerImpl>(
        nullptr, std::make_shared<BenchDeviceEngine>(module));
  });
  unsigned int volume = 0;
  int64_t answered = 0;
  for (auto _ : state) {
    manager->getSpeakerVolume(volume);
    ++answered;
    benchmark::DoNotOptimize(volume);
  }
  state.counters["answers"] = static_cast<double>(answered);
  onMain([&] {
    manager = nullptr;
    module.reset();
  });
  zorva::service::waitForMainQueueDeletions();
  xpal_main_put();
}
BENCHMARK(BM_DeviceManagerGetter)->UseRealTime();

#ifdef ZP_HAVE_LIBUV
// uv_async_send to a loop thread, whose callback answers; the caller waits
// for the answer as the getter waits for the main queue.
void BM_UvAsyncRoundTrip(benchmark::State& state) { zorva::bench::uvAsyncRoundTrip(state); }
BENCHMARK(BM_UvAsyncRoundTrip)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
