// What the call context's operations reach outside the call: a real audio
// options manager, and recording doubles of the last-mile probe, the
// media-control sink and the process-wide network settings.
#ifndef ZP_TESTS_RTC_CALL_OPERATIONS_DOUBLES_H
#define ZP_TESTS_RTC_CALL_OPERATIONS_DOUBLES_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/ap_records.h"
#include "audio/options/audio_options_manager.h"
#include "call_harness.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_operation_seams.h"
#include "transport/transport_facility.h"

namespace zorva::testing {

// Lives outside the probe doubles, so what they did can still be read after they are destroyed.
struct LastmileLog {
  int alive = 0;
  std::vector<rtc::LastmileProbeSettings> started;
};

struct LastmileTestDouble : rtc::LastmileTest {
  // Raised here and lowered in the destructor, so alive tells how many probes are held now, while
  // started in the log keeps one entry for each ever created. The log is held by reference and
  // must outlive the probe.
  explicit LastmileTestDouble(LastmileLog& log) : log_(log) { ++log_.alive; }
  ~LastmileTestDouble() override { --log_.alive; }
  LastmileLog& log_;
};

// Not among the doubles that install() wires below. The record's content is ignored: calls counts
// deliveries and result is what the sender gets back.
struct MediaControlSinkDouble : rtc::MediaControlSink {
  int result = 0;
  int calls = 0;
  int onMediaControl(const rtc::MediaControlRecord&) override {
    ++calls;
    return result;
  }
};

// Each setter appends, so a list's size is the number of calls and its last entry the setting in
// force.
struct NetworkSettingsDouble : rtc::CallNetworkSettings {
  std::vector<transport::ProxyConfig> proxies;
  std::vector<transport::AutoFallbackConfig> fallbacks;
  std::vector<std::shared_ptr<commons::PortAllocator>> policies;
  std::vector<ap::ApServerConfig> localAps;
  void setProxyConfig(const transport::ProxyConfig& config) override { proxies.push_back(config); }
  void setAutoFallbackConfig(const transport::AutoFallbackConfig& config) override {
    fallbacks.push_back(config);
  }
  // The shared pointer kept here holds the allocator alive as long as this double, and a null
  // policy is recorded like any other.
  void setLocalPortPolicy(std::shared_ptr<commons::PortAllocator> policy) override {
    policies.push_back(std::move(policy));
  }
  void setLocalApConfig(const ap::ApServerConfig& config) override { localAps.push_back(config); }
};

// Every double above, wired into a harness's services.
struct CallOperationDoubles {
  audio::AudioOptionsManager center;
  LastmileLog lastmile;
  NetworkSettingsDouble network;
  // (document text, number) of each remote document applied.
  std::vector<std::pair<std::string, int32_t>> remote;
  // Read at each query, so a test may change it while the call is running.
  uint32_t bitrate = 0;
  bool withCenter = true;

  // The services keep pointers to members and lambdas that capture this object, so it must stay at
  // its address and outlive the call context using them.
  void install(rtc::CallContextServices& s) {
    // Read once, here: changing withCenter afterwards has no effect on services already filled.
    s.audioOptionsCenter = withCenter ? &center : nullptr;
    s.networkSettings = &network;
    // Notes the settings before making the probe; the caller owns the probe, and its destruction
    // brings alive down again.
    s.createLastmileTest = [this](rtc::CallContext&, const rtc::LastmileProbeSettings& settings) {
      lastmile.started.push_back(settings);
      return std::make_unique<LastmileTestDouble>(lastmile);
    };
    s.codecBitrate = [this](int32_t) { return bitrate; };
    s.applyRemoteParameters = [this](const std::string& text, int32_t number) {
      remote.emplace_back(text, number);
      return 0;
    };
    // Fills entries 0 and 2 and leaves the others at their defaults, so tests can tell entries
    // with hosts from those without.
    s.predefinedProxyHosts = [] {
      rtc::ProxyPredefinedHosts hosts;
      hosts.hosts[0] = {"ap4.example.test"};
      hosts.hosts[2] = {"127.0.0.2"};
      return hosts;
    };
    s.networkType = [] { return 3; };
  }
};

// A harness whose call context reaches the recording doubles.
struct CallOpsFixture {
  explicit CallOpsFixture(bool withCenter = true) {
    // Must come before the harness is made, because install() reads the flag when the harness
    // fills its services.
    doubles.withCenter = withCenter;
    h = std::make_unique<CallHarness>(
        CallHarnessOptions{}, [this](rtc::CallContextServices& s) { doubles.install(s); });
  }
  rtc::CallContext& ctx() { return *h->context; }
  int64_t store() const { return h->store().handle(); }
  void write(const std::string& key, const std::string& json) {
    // A failed ASSERT returns from this helper only; the test body goes on with the failure
    // recorded, and the same holds for join().
    ASSERT_GE(h->store().write(key, json), 0) << key;
  }
  void join() {
    auto cmd = CallHarness::command();
    ASSERT_EQ(0, ctx().joinChannel(cmd));
  }
  NetworkSettingsDouble& net() { return doubles.network; }
  // Declared before the harness so that it is destroyed after it: the call context holds pointers
  // into these doubles until it is gone.
  CallOperationDoubles doubles;
  std::unique_ptr<CallHarness> h;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_RTC_CALL_OPERATIONS_DOUBLES_H
