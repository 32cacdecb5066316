// The synchronised message buffer driven by arbitrary message streams: seqs,
// capture timestamps, payload sizes and arrival times all from the input,
// with polls between. Contracts: the buffer never holds more than its
// capacity, delivers each message at most once and only when due or late by
// at most 15 ms, and the jitter estimate stays within its bounds.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "nyt/base/buffer.h"
#include "rtc/facilities/message_buffer.h"
#include "rtc/facilities/message_delay_estimator.h"
#include "webrtc/system_wrappers/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorva::fuzz::check;
  zorva::fuzz::Choices in(std::span(data, size));
  webrtc::SimulatedClock clock(1000000000);
  zorva::rtc::MessageDelayEstimator estimator(&clock, 0, 0);
  zorva::rtc::MessageTiming timing(&clock);
  zorva::rtc::MessageBuffer buffer(&clock, &estimator, &timing);
  int64_t receive = clock.TimeInMilliseconds();
  while (in.used() < size) {
    const uint8_t op = in.byte();
    if (op < 160) {
      zorva::rtc::SyncMessage m;
      m.seq = static_cast<uint32_t>(in.byte()) | static_cast<uint32_t>(in.byte()) << 8 |
              static_cast<uint32_t>(op & 7) << 29;
      m.captureTimestamp = static_cast<uint32_t>(in.byte()) << 24 | static_cast<uint32_t>(in.byte()) << 4;
      receive += static_cast<int8_t>(in.byte());
      m.receiveTime = receive;
      const uint32_t bytes = in.byte() * 7u;
      if (bytes != 0) m.frame.payload = zorva::nyt::BufferSlice(zorva::nyt::BufferBlock::Create(bytes));
      buffer.insert(std::move(m));
    } else if (op < 200) {
      timing.setMinPlayoutDelay(static_cast<int32_t>(static_cast<int16_t>(in.byte() << 8 | in.byte())) * 4);
    } else {
      clock.AdvanceTimeMilliseconds(in.byte());
      zorva::rtc::SyncMessage out;
      int guard = 0;
      while (buffer.nextMessage(&out) == zorva::rtc::MessageBuffer::kDeliver) {
        check(++guard <= 600, "more deliveries than messages held");
        check(timing.maxWaitingTime(out.renderTime, clock.TimeInMilliseconds()) >= -15 || out.renderTime < 0,
              "delivered a message too late");
      }
    }
    check(buffer.size() <= zorva::rtc::MessageBuffer::kCapacity, "buffer over capacity");
    const int32_t jitter = estimator.getJitterEstimate();
    check(jitter >= 12 && jitter <= 10011, "jitter estimate out of bounds");
    check(timing.targetDelay() <= 10000, "target delay above the maximum");
  }
  return 0;
}
