// The call as the network tactics see it, for tests: parameters, network
// state, a real peer manager, a recording audio-protection sink, the
// broadcasts and the application's quality events. Runs on the virtual
// clock; the tactics are made and ended on the main queue.
#ifndef ZP_TESTS_RTC_NETWORK_TACTICS_DOUBLES_H
#define ZP_TESTS_RTC_NETWORK_TACTICS_DOUBLES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/event_bus.h"
#include "base/xpal_wrappers.h"
#include "rtc/network_quality/network_tactics.h"
#include "rtc/local_user/peer_manager.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::tactics_tests {

// The lambda holds fn by reference, and callers use its results on their next line, so this relies
// on callOnQueue having finished the task when it returns.
inline void onMainQueue(const std::function<void()>& fn) {
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
}

struct PeerLossPush {
  uint32_t loss;
  int32_t jitter, rtt, frameLoss, continuousLoss;
};

// Plays both the host and the loss sink, so one object holds what the tactics read and what they
// send out. Tests set the plain fields between calls to change the conditions; the with...
// switches make the matching getter return null.
class TacticsHostDouble : public NetworkTacticsHost, public PeerLossSink {
 public:
  int32_t readParamInt(const char* key) override {
    auto it = params.find(key);
    return it == params.end() ? 0 : it->second;
  }
  int32_t currentNetworkType() override { return networkType; }
  bool mediaLinkUp() override { return linkUp; }
  bool isAudioUplinkDisabled() override { return uplinkDisabled; }
  uint32_t localUid() override { return uid; }
  uint32_t videoTargetBitrate() override { return targetBitrate; }
  PeerManager* peerManager() override { return withPeerManager ? &peers : nullptr; }
  PeerLossSink* peerLossSink() override { return withSink ? this : nullptr; }
  void broadcastTacticsReport(std::span<const uint8_t> bytes) override {
    broadcasts.emplace_back(bytes.begin(), bytes.end());
    // Runs after the bytes are copied into broadcasts, so a hook can already look at the recorded
    // list.
    if (onBroadcast) onBroadcast(bytes);
  }
  void forwardNetworkQuality(uint32_t who, uint32_t up, uint32_t down) override {
    qualities.emplace_back(who, up, down);
  }
  base::EventBus* eventBus() override { return &bus; }
  void updatePeerLoss(uint32_t loss, int32_t jitter, int32_t rtt, int32_t frameLoss,
                      int32_t continuousLoss) override {
    pushes.push_back({loss, jitter, rtt, frameLoss, continuousLoss});
  }

  // A present peer whose audio and video are not in a receiving state.
  void addPresentPeer(uint32_t peer) {
    // The downlink loss reads -1 while nobody is present, so tests that expect a real downlink
    // figure call this first.
    peers.addPeer(peer);
    peers.setPresent(peer, true);
    peers.setReceiveStates(peer, 0, 0);
  }

  std::map<std::string, int32_t> params;
  // Tests set 0 here for having no network, which gives quality 6 and 100 percent loss whatever
  // the links reported.
  int32_t networkType = 2;
  bool linkUp = true;
  bool uplinkDisabled = false;
  uint32_t uid = 7;
  uint32_t targetBitrate = 0xFFFFFFFF;
  bool withPeerManager = true;
  bool withSink = true;
  PeerManager peers;
  base::EventBus bus;
  std::vector<std::vector<uint8_t>> broadcasts;
  std::function<void(std::span<const uint8_t>)> onBroadcast;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> qualities;
  std::vector<PeerLossPush> pushes;
};

// Virtual clock at tick 10000; the tactics are made by `start`.
class TacticsFixture : public ::testing::Test {
 protected:
  // The virtual clock is on before the main queue is taken, and TearDown undoes the steps in
  // reverse.
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // Also runs for tests that never called start; resetting an empty pointer does nothing.
    onMainQueue([&] { tactics_.reset(); });
    // Lets deliveries still queued run out while host_ and the main queue exist.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  void start() {
    onMainQueue([&] { tactics_ = std::make_unique<NetworkTactics>(host_); });
  }
  // Reports one link's losses at the current virtual tick. A defaulted 0 is a real sample of no
  // loss, not a missing value, so it enters the figures.
  void link(uint32_t index, uint32_t audioUp, uint32_t audioDown, uint32_t videoUp = 0,
            uint32_t videoDown = 0, uint32_t rtt = 0) {
    LinkLossStats s;
    s.rtt = rtt;
    s.audioUplinkLoss = audioUp;
    s.audioDownlinkLoss = audioDown;
    s.videoUplinkLoss = videoUp;
    s.videoDownlinkLoss = videoDown;
    tactics_->onLinkStats(index, s);
  }

  // Declared before tactics_, which is built on a reference to it, so the host is destroyed last.
  TacticsHostDouble host_;
  std::unique_ptr<NetworkTactics> tactics_;
};

}  // namespace zorva::rtc::tactics_tests

#endif  // ZP_TESTS_RTC_NETWORK_TACTICS_DOUBLES_H
