// The multipath edge client's control channel fed arbitrary bytes on one
// incoming control stream: the first bytes choose the slice sizes, the rest
// is the stream, reassembled and dispatched through the channel's uri table
// into doubles of the client and the call. Contracts: no crash, nothing read
// past the input, at most one reassembly buffer for the one stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/xpal_wrappers.h"
#include "fakes/vos_control_doubles.h"
#include "fuzz/fuzz_support.h"
#include "rtc/signaling/rexfer_stats.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

// A named namespace keeps the using-directive below to this harness when
// fuzz-replay compiles several harnesses in one unit.
namespace harness_rtc_vos_control_frames {

using namespace zorva;  // NOLINT: the channel and its doubles

void runInput(const uint8_t* data, size_t size) {
  fuzz::Choices choices(std::span<const uint8_t>(data, size));
  const uint8_t flags = choices.byte();
  const size_t sliceSeed = choices.byte();
  const size_t start = size < 2 ? size : 2;
  testing::ControlCallDouble call;
  call.bools["rtc.vos_nyt_use_old_sync"] = true;
  if (flags & 1) call.config["rtc.remote_fallback_status_report_method"] = 1;
  testing::ControlClientDouble client;
  client.loggedIn = (flags & 2) != 0;
  testing::ControlSessionDouble session;
  testing::ControlStreamDouble incoming(1);
  rtc::RexferStats stats(0);
  rtc::VosControlChannel channel(client, stats, {}, call);
  channel.setSession(&session);
  channel.onIncomingStream(incoming, rtc::VosControlChannel::kControlStreamType);
  size_t pos = start;
  size_t step = sliceSeed % 61 + 1;
  while (pos < size) {
    const size_t n = std::min(step, size - pos);
    if (incoming.reader) incoming.reader(data + pos, n);
    fuzz::check(channel.streamBufferCount() <= 1, "one buffer per stream");
    pos += n;
    step = (step * 7 + 3) % 97 + 1;
  }
}

}  // namespace harness_rtc_vos_control_frames

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_rtc_vos_control_frames;  // NOLINT: the harness's own helpers
  static const bool ready = [] {
    xpal_vclock_enable(1000, 1700000000000);
    return xpal_main_get() > 0;
  }();
  if (!ready) return 0;
  // On this thread while the main queue's own thread stays parked: no hop
  // to another thread and back for every input. A busy queue (it never is
  // between inputs) gets the input as a task instead.
  struct Input {
    const uint8_t* data;
    size_t size;
  } input{data, size};
  const int ran = xpal_mpq_run_inline_if_idle(
      xpal_mpq_main(), 0,
      [](void*, void* arg) {
        auto* in = static_cast<Input*>(arg);
        runInput(in->data, in->size);
      },
      &input);
  if (ran != 1) {
    zorva::base::callOnQueue(xpal_mpq_main(), 0, "fuzz", [&](uint64_t, void*) { runInput(data, size); });
  }
  return 0;
}
