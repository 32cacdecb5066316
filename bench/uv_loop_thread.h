// A libuv loop on a thread of its own, for the anchors that hand work to
// another thread the libuv way: the benchmark adds its async handles,
// starts the thread, and the loop stops, closes its handles and ends with
// the object. Only where libuv is installed (ZP_HAVE_LIBUV).
#ifndef ZP_BENCH_UV_LOOP_THREAD_H
#define ZP_BENCH_UV_LOOP_THREAD_H

#ifdef ZP_HAVE_LIBUV

#include <benchmark/benchmark.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>

namespace zorva::bench {

class UvLoopThread {
 public:
  UvLoopThread() {
    uv_loop_init(&loop_);
    uv_async_init(&loop_, &stop_, [](uv_async_t* h) { uv_stop(h->loop); });
  }
  ~UvLoopThread() {
    if (runner_.joinable()) {
      uv_async_send(&stop_);
      runner_.join();
    }
    for (uv_async_t& h : handles_) uv_close(reinterpret_cast<uv_handle_t*>(&h), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&stop_), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
  UvLoopThread(const UvLoopThread&) = delete;
  UvLoopThread& operator=(const UvLoopThread&) = delete;

  // An async handle whose `callback` runs on the loop thread, with `data` as
  // the handle's data. Only before start: libuv's handle set-up is not
  // thread-safe.
  uv_async_t* addAsync(void* data, uv_async_cb callback) {
    uv_async_t& h = handles_.emplace_back();
    uv_async_init(&loop_, &h, callback);
    h.data = data;
    return &h;
  }
  // The loop, for handles of other kinds; only before start, as above.
  uv_loop_t* loop() { return &loop_; }
  void start() {
    runner_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }

 private:
  uv_loop_t loop_;
  uv_async_t stop_;
  std::deque<uv_async_t> handles_;  // a deque: the loop keeps their addresses
  std::thread runner_;
};

// The libuv way to hand a call to another thread and wait for its answer:
// uv_async_send to a loop thread whose callback answers, the caller spinning
// until it does. The anchor of every "post and wait" figure.
inline void uvAsyncRoundTrip(benchmark::State& state) {
  std::atomic<uint64_t> answered{0};
  UvLoopThread loop;
  uv_async_t* ping = loop.addAsync(&answered, [](uv_async_t* h) {
    static_cast<std::atomic<uint64_t>*>(h->data)->fetch_add(1, std::memory_order_release);
  });
  loop.start();
  for (auto _ : state) {
    const uint64_t before = answered.load(std::memory_order_acquire);
    uv_async_send(ping);
    while (answered.load(std::memory_order_acquire) == before) std::this_thread::yield();
  }
}

}  // namespace zorva::bench

#endif  // ZP_HAVE_LIBUV

#endif  // ZP_BENCH_UV_LOOP_THREAD_H
