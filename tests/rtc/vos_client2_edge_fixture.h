// One multipath client against the fake media edge's multipath listener over
// loopback UDP, optionally through a lossy relay standing in for a second
// interface's route. Loopback I/O in real time; the virtual clock moves in
// small steps (`pump`).
#ifndef ZP_TESTS_RTC_VOS_CLIENT2_EDGE_FIXTURE_H
#define ZP_TESTS_RTC_VOS_CLIENT2_EDGE_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ap/ap_loopback_support.h"
#include "fakes/fake_media_edge.h"
#include "fakes/fake_media_edge_nyt.h"
#include "fakes/lossy_udp_relay.h"
#include "rtc/signaling/vos_client2_nyt.h"
#include "vos_client2_doubles.h"

namespace zorva::rtc::testing_client2 {

class VosClient2EdgeFixture : public ap::testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    listener_ = std::make_unique<zorva::testing::FakeMediaEdgeNyt>(edge_);
    ASSERT_TRUE(listener_->ok());
    onMain([&] {
      call_ = std::make_unique<Client2CallDouble>();
      factory_ = makeVosNytFactory(facility_.get(), shim_);
    });
  }
  // A derived fixture that owns more users drops them first, then calls this.
  void releaseUsers() override {
    client_.reset();
    call_.reset();
    factory_.reset();
  }
  void TearDown() override {
    ApLoopbackFixture::TearDown();
    relay_.reset();
    listener_.reset();
  }

  // Puts a seeded relay in front of the listener.
  void startRelay(uint32_t seed, double loss = 0) {
    zorva::testing::LossyUdpRelay::Options o;
    o.targetPort = listener_->port();
    o.seed = seed;
    o.loss = loss;
    relay_ = std::make_unique<zorva::testing::LossyUdpRelay>(o);
    ASSERT_NE(0, relay_->port());
  }
  uint16_t target() const { return relay_ ? relay_->port() : listener_->port(); }
  static AddressTuple entry(const char* local, uint16_t port, uint32_t kind) {
    AddressTuple t;
    t.local = ip::parseAddress(local, 0);
    t.remote = ip::parseAddress("127.0.0.1", port);
    t.kind = kind;
    return t;
  }
  bool hasEvent(int32_t code) const {
    return std::find(call_->events.begin(), call_->events.end(), code) != call_->events.end();
  }

  zorva::testing::FakeMediaEdge edge_;
  std::unique_ptr<zorva::testing::FakeMediaEdgeNyt> listener_;
  std::unique_ptr<zorva::testing::LossyUdpRelay> relay_;
  std::unique_ptr<Client2CallDouble> call_;
  std::unique_ptr<VosNytFactory> factory_;
  std::unique_ptr<VosClient2> client_;
};

}  // namespace zorva::rtc::testing_client2

#endif  // ZP_TESTS_RTC_VOS_CLIENT2_EDGE_FIXTURE_H
