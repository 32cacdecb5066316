// The relay service over the real worker-manager channel: its worker request
// goes through the access-point client to the fake access point, which
// allocates a loopback worker speaking the command framing; the worker's
// answers come from a FakeRelayWorker. The test gives the service's host.
#ifndef ZP_TESTS_RTC_MEDIA_RELAY_LOOPBACK_FIXTURE_H
#define ZP_TESTS_RTC_MEDIA_RELAY_LOOPBACK_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ap/worker_loopback_support.h"
#include "ap/worker_manager_messages.h"
#include "fakes/fake_relay_worker.h"
#include "media_relay_rig.h"
#include "rtc/media_relay/media_relay_service.h"
#include "rtc/media_relay/media_relay_worker_link.h"

namespace zorva::rtc::relay_test {

class RelayWorkerLoopbackFixture : public ap::testing::WorkerLoopbackFixture {
 protected:
  void SetUp() override {
    WorkerLoopbackFixture::SetUp();
    worker_ = makeCommandWorker([this](const ap::WorkerCommandPacket& in) {
      std::vector<std::string> replies;
      std::lock_guard<std::mutex> lock(workerMutex_);
      for (const auto& m : fake_.handle(in.json)) replies.push_back(m.second);
      return replies;
    });
    scriptAllocate("{\"code\":200,\"appTicket\":\"t\",\"workerToken\":\"w\",\"servers\":[{"
                   "\"address\":\"127.0.0.1\",\"tcp\":" +
                   std::to_string(worker_->tcpPort()) + ",\"tcps\":0}]}");
  }

  // Makes the service on `host`, its worker links through the channel, with
  // the fixture's observer registered.
  void makeService(MediaRelayHost host, const std::string& appId) {
    host.linkFactory = workerChannelLinkFactory([this] { return loopbackWorkerEnvironment(); });
    service_ = createMediaRelayService(std::move(host), appId);
    ASSERT_TRUE(service_);
    service_->registerEventHandler(&observer_, nullptr);
  }
  void dropService() {
    if (service_) service_->unregisterEventHandler(&observer_);
    service_ = nullptr;
  }

  // Starts a relay to "d1" and "d2": the observer hears it requested and
  // running, and the worker got one start.
  void startToTwoDestinations() {
    RelayChannelInfo src{0, nullptr, "source-token"};
    RelayChannelInfo dests[2] = {{0, "d1", "t1"}, {9, "d2", "t2"}};
    ASSERT_EQ(0, service_->startOrUpdateChannelMediaRelay({&src, dests, 2}));
    ASSERT_TRUE(settleUntil([&] { return observer_.states.size() >= 2; }));
    onMain([&] { EXPECT_EQ((RelayStates{{1, 0}, {2, 0}}), observer_.states); });
    EXPECT_EQ(1u, workerGot("StartMediaRelay"));
  }
  // Stops the relay: the observer hears it idle and the worker gets the
  // stop three times.
  void stopAndSeeTheWorkerStop() {
    ASSERT_EQ(0, service_->stopChannelMediaRelay());
    ASSERT_TRUE(settleUntil([&] { return observer_.states.back().first == 0; }));
    EXPECT_TRUE(zorva::testing::waitFor([&] { return workerGot("StopMediaRelay") == 3; }));
  }

  size_t workerGot(const std::string& name) {
    std::lock_guard<std::mutex> lock(workerMutex_);
    return fake_.count(name);
  }

  std::mutex workerMutex_;  // the worker answers on its own thread
  zorva::testing::FakeRelayWorker fake_;
  std::unique_ptr<zorva::testing::PacketServer> worker_;
  RelayStateRecorder observer_;
  zorva_refptr<IMediaRelayService> service_;
};

}  // namespace zorva::rtc::relay_test

#endif  // ZP_TESTS_RTC_MEDIA_RELAY_LOOPBACK_FIXTURE_H
