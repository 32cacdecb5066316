// The custom audio senders and the frame length conversion filter.
//
// BM_SendMediaPacket and BM_SendEncodedFrame: an application thread sends
// 200-byte packets (frames) through the media packet sender (the encoded
// frame sender); each is copied, posted to the main queue and handed to a
// receiver there. Every 1000 sends the thread waits, inside the timing, for
// the receiver to have them all, so the figure is send-to-receiver
// throughput. Beside them, BM_UvAsyncHandoff hands the same 200-byte copies
// to a libuv loop thread through a mutex-guarded queue and uv_async_send,
// waiting the same way.
//
// BM_FrameLengthConvert: 10 ms frames at 48 kHz stereo through the filter
// with an observer at 16 kHz mono taking 480 samples per call (downmix and
// resample out, the observer, resample and upmix back). Beside it,
// BM_SpeexResample2x does the same conversions with speexdsp's resampler.
// "allocs/frame" counts allocations per frame once the buffers have grown.
//
// Run: taskset -c 2-5 build-rel/bench_custom_senders
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "audio/nodes/frame_length_convert_filter.h"
#include "audio/tracks/audio_encoded_frame_sender_impl.h"
#include "rtc/connection/media_node_factory_impl.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"

#ifdef ZP_HAVE_SPEEX_RESAMPLER
#include <speex/speex_resampler.h>
#endif

#include "uv_loop_thread.h"

namespace {

constexpr size_t kPacketBytes = 200;
constexpr int kBatch = 1000;

using Count = std::atomic<uint64_t>;

bool waitFor(const Count& counter, uint64_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counter.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sends `send` kBatch at a time and waits for `taken` to catch up, inside the
// timing.
template <typename Send>
void runBatches(benchmark::State& state, const Count& taken, Send&& send) {
  uint64_t target = taken.load();
  int pending = 0;
  for (auto _ : state) {
    if (!send()) {
      state.SkipWithError("a send was refused");
      return;
    }
    ++target;
    if (++pending == kBatch) {
      if (!waitFor(taken, target)) {
        state.SkipWithError("the receiver fell behind");
        return;
      }
      pending = 0;
    }
  }
  if (!waitFor(taken, target)) state.SkipWithError("the receiver fell behind");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketBytes));
}

class PacketCounter : public zorva::rtc::IMediaPacketReceiver {
 public:
  int onMediaPacket(const uint8_t* packet, size_t length, const zorva::rtc::PacketOptions&) override {
    benchmark::DoNotOptimize(packet[length - 1]);
    taken.fetch_add(1, std::memory_order_release);
    return 0;
  }
  Count taken{0};
};

class FrameCounter : public zorva::audio::IEncodedAudioFrameReceiver {
 public:
  bool onEncodedAudioFrame(const uint8_t* data, size_t size,
                           const zorva::rtc::EncodedAudioFrameInfo&) override {
    benchmark::DoNotOptimize(data[size - 1]);
    taken.fetch_add(1, std::memory_order_release);
    return true;
  }
  Count taken{0};
};

void BM_SendMediaPacket(benchmark::State& state) {
  xpal_main_get();
  {
    zorva::zorva_refptr<zorva::rtc::MediaPacketSenderImpl> sender(
        new zorva::service::RefCountedObject<zorva::rtc::MediaPacketSenderImpl>());
    PacketCounter counter;
    sender->registerPacketReceiver(&counter);
    const std::vector<uint8_t> packet(kPacketBytes, 0x5a);
    zorva::rtc::PacketOptions options;
    options.audioLevelIndication = 40;
    runBatches(state, counter.taken, [&] {
      ++options.timestamp;
      return sender->sendMediaPacket(packet.data(), packet.size(), options, 0) == 0;
    });
    sender->unregisterPacketReceivers();
  }
  zorva::service::waitForMainQueueDeletions();
  xpal_main_put();
}
BENCHMARK(BM_SendMediaPacket)->UseRealTime();

void BM_SendEncodedFrame(benchmark::State& state) {
  xpal_main_get();
  {
    zorva::zorva_refptr<zorva::audio::AudioEncodedFrameSenderImpl> sender(
        new zorva::service::RefCountedObject<zorva::audio::AudioEncodedFrameSenderImpl>());
    FrameCounter counter;
    sender->addReceiver(&counter);
    const std::vector<uint8_t> frame(kPacketBytes, 0xa5);
    zorva::rtc::EncodedAudioFrameInfo info;
    info.codec = 1;
    info.sampleRateHz = 48000;
    info.samplesPerChannel = 960;
    info.numberOfChannels = 2;
    runBatches(state, counter.taken, [&] {
      return sender->sendEncodedAudioFrame(frame.data(), frame.size(), info, 0);
    });
    sender->removeReceiver(nullptr);
  }
  zorva::service::waitForMainQueueDeletions();
  xpal_main_put();
}
BENCHMARK(BM_SendEncodedFrame)->UseRealTime();

#ifdef ZP_HAVE_LIBUV
void BM_UvAsyncHandoff(benchmark::State& state) {
  struct Hand {
    std::mutex mu;
    std::deque<std::vector<uint8_t>> queue;
    Count taken{0};
  } hand;
  zorva::bench::UvLoopThread loop;
  uv_async_t* wake = loop.addAsync(&hand, [](uv_async_t* h) {
    auto* self = static_cast<Hand*>(h->data);
    std::deque<std::vector<uint8_t>> batch;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      batch.swap(self->queue);
    }
    for (const auto& m : batch) benchmark::DoNotOptimize(m.back());
    self->taken.fetch_add(batch.size(), std::memory_order_release);
  });
  loop.start();
  const std::vector<uint8_t> packet(kPacketBytes, 0x5a);
  runBatches(state, hand.taken, [&] {
    {
      std::lock_guard<std::mutex> lock(hand.mu);
      hand.queue.emplace_back(packet.begin(), packet.end());
    }
    uv_async_send(wake);
    return true;
  });
}
BENCHMARK(BM_UvAsyncHandoff)->UseRealTime();
#endif

// 10 ms of a 440 Hz tone at 48 kHz, the same on both channels.
zorva::rtc::AudioPcmFrame stereoTone() {
  zorva::rtc::AudioPcmFrame frame;
  frame.samples_per_channel_ = 480;
  frame.sample_rate_hz_ = 48000;
  frame.num_channels_ = 2;
  for (size_t i = 0; i < 480; ++i) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000));
    frame.data_[2 * i] = frame.data_[2 * i + 1] = v;
  }
  return frame;
}

void BM_FrameLengthConvert(benchmark::State& state) {
  int64_t observed = 0;
  zorva::zorva_refptr<zorva::audio::FrameLengthConvertFilter> filter(
      new zorva::audio::FrameLengthConvertFilter(
          [&observed](int16_t* samples, int, size_t, size_t spc, int64_t) {
            observed += static_cast<int64_t>(spc);
            benchmark::DoNotOptimize(samples[0]);
          }));
  filter->configure(1, 16000, 480);
  filter->setEnabled(true);
  const zorva::rtc::AudioPcmFrame in = stereoTone();
  auto out = std::make_unique<zorva::rtc::AudioPcmFrame>();
  // Grow the buffers and fill the lead-in first.
  for (int i = 0; i < 50; ++i) filter->processFrame(in, *out);
  const uint64_t allocations = benchAllocations();
  for (auto _ : state) {
    filter->processFrame(in, *out);
    benchmark::DoNotOptimize(out->data_[0]);
  }
  state.counters["allocs/frame"] =
      static_cast<double>(benchAllocations() - allocations) / static_cast<double>(state.iterations());
  state.counters["observed spc/frame"] =
      static_cast<double>(observed) / static_cast<double>(state.iterations() + 50);
  filter = nullptr;
}
BENCHMARK(BM_FrameLengthConvert);

#ifdef ZP_HAVE_SPEEX_RESAMPLER
void BM_SpeexResample2x(benchmark::State& state) {
  int err = 0;
  SpeexResamplerState* down = speex_resampler_init(1, 48000, 16000, 3, &err);
  SpeexResamplerState* up = speex_resampler_init(1, 16000, 48000, 3, &err);
  const zorva::rtc::AudioPcmFrame in = stereoTone();
  std::vector<int16_t> mono(480), low(160), back(480);
  auto out = std::make_unique<zorva::rtc::AudioPcmFrame>();
  for (auto _ : state) {
    for (size_t i = 0; i < 480; ++i) {
      mono[i] = static_cast<int16_t>((in.data_[2 * i] + in.data_[2 * i + 1]) / 2);
    }
    spx_uint32_t in_len = 480, out_len = 160;
    speex_resampler_process_int(down, 0, mono.data(), &in_len, low.data(), &out_len);
    benchmark::DoNotOptimize(low[0]);
    in_len = 160;
    out_len = 480;
    speex_resampler_process_int(up, 0, low.data(), &in_len, back.data(), &out_len);
    for (size_t i = 0; i < 480; ++i) out->data_[2 * i] = out->data_[2 * i + 1] = back[i];
    benchmark::DoNotOptimize(out->data_[0]);
  }
  speex_resampler_destroy(down);
  speex_resampler_destroy(up);
}
BENCHMARK(BM_SpeexResample2x);
#endif

}  // namespace

BENCHMARK_MAIN();
