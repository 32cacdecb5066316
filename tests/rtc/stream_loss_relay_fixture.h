// The loopback set-up the stream-message loss tests share: one user sends
// numbered messages "m1", "m2", ... on a reliable ordered data stream
// through the relaying media edge, which drops the ones a test names; the
// test then moves the virtual clock in 50 ms steps while the receiver asks
// the edge again.
#ifndef ZP_TESTS_RTC_STREAM_LOSS_RELAY_FIXTURE_H
#define ZP_TESTS_RTC_STREAM_LOSS_RELAY_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ap/ap_loopback_support.h"
#include "fakes/fake_media_relay.h"
#include "fakes/service_log_capture.h"
#include "rtc/signaling/vos_media_messages.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::testing_loss {

class StreamLossRelayFixture : public ap::testing::ApLoopbackFixture {
 protected:
  // Sends the message numbered `seq`; runs on the main queue.
  virtual void sendOne(int32_t seq) = 0;
  // After each 50 ms step of the clock, before the next look (off the main
  // queue).
  virtual void afterClockStep() {}

  // The sender sends `from`..`to`; the edge drops `dropped` (0: none).
  void send(int32_t from, int32_t to, int32_t dropped = 0) {
    for (int32_t s = from; s <= to; ++s) {
      if (s == dropped) {
        // Everything before it has reached the edge: the drop hits this one.
        ASSERT_TRUE(zorva::testing::waitFor([&] {
          return relay_.count(protocol::VosStreamMessageOrdered::kUri) >= static_cast<size_t>(s - 1);
        }));
        relay_.dropNext(protocol::VosStreamMessageOrdered::kUri);
      }
      onMain([&] { sendOne(s); });
    }
    ASSERT_TRUE(zorva::testing::waitFor([&] {
      return relay_.count(protocol::VosStreamMessageOrdered::kUri) >= static_cast<size_t>(to);
    }));
  }

  // Moves the virtual clock in 50 ms steps until `pred` holds on the main
  // queue or `limitMs` have passed; the edge's answers land between steps.
  bool advanceUntil(uint64_t limitMs, const std::function<bool()>& pred) {
    for (uint64_t t = 0; t <= limitMs; t += 50) {
      if (waitOnMainBriefly(pred)) return true;
      xpal_vclock_advance(50);
      afterClockStep();
    }
    return false;
  }
  static bool waitOnMainBriefly(const std::function<bool()>& pred) {
    return zorva::testing::waitFor(
        [&] {
          bool result = false;
          onMain([&] { result = pred(); });
          return result;
        },
        std::chrono::milliseconds(10));
  }
  // The texts of messages `from`..`to`, but `without`.
  static std::vector<std::string> texts(int from, int to, int without = 0) {
    std::vector<std::string> out;
    for (int s = from; s <= to; ++s) {
      if (s != without) out.push_back("m" + std::to_string(s));
    }
    return out;
  }

  zorva::testing::ServiceLogCapture serviceLogs_;
  zorva::testing::FakeMediaRelay relay_;
};

}  // namespace zorva::rtc::testing_loss

#endif  // ZP_TESTS_RTC_STREAM_LOSS_RELAY_FIXTURE_H
