/*
 * Feeds events straight into a ServiceObserverBridge and checks what a recording observer hears,
 * and in what order. The recorder turns each callback into one line of text, so a single vector
 * comparison covers routing, arguments and silence.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/event_bus.h"
#include "commons/config/config_service.h"
#include "service/service_observer_bridge.h"

namespace zorva::service {
namespace {

struct BridgeRecorder : IServiceEventObserver {
  std::vector<std::string> seen;
  void onEngineStateChanged(int state) override { seen.push_back("state " + std::to_string(state)); }
  void onEngineNotice(uint32_t value, const char* text) override {
    seen.push_back("notice " + std::to_string(value) + " " + text);
  }
  void onFetchConfig(uint32_t code, uint32_t source, const char* config) override {
    seen.push_back("fetch " + std::to_string(code) + " " + std::to_string(source) + " " + config);
  }
};

base::EngineNoticeEvent bridgeNotice(int32_t subKind) {
  base::EngineNoticeEvent e;
  e.subKind = subKind;
  e.value = 9;
  e.text = "t";
  return e;
}

TEST(ServiceObserverBridge, SubKindsRouteAndOthersReachNobody) {
  ServiceObserverBridge bridge;
  BridgeRecorder r;
  bridge.addObserver(&r);
  // The sub-kinds run in this order, so the expected list also pins the mapping: 0 gives the
  // notice, and 1 gives state 0, one less than its number. Seven inputs yield four entries, so
  // three reach nobody.
  for (int32_t k : {0, 1, 2, 3, 4, -1, 100}) bridge.onEvent(bridgeNotice(k));
  commons::FetchConfigEvent fetch;
  fetch.code = commons::FetchConfigEvent::kTimeout;
  fetch.source = commons::FetchConfigEvent::kOtherPath;
  fetch.config = "";
  bridge.onEvent(fetch);
  EXPECT_EQ(r.seen, (std::vector<std::string>{"notice 9 t", "state 0", "state 1", "state 2",
                                              "fetch 10 2 "}));
}

TEST(ServiceObserverBridge, ObserverAddedTwiceHearsEachEventOnce) {
  ServiceObserverBridge bridge;
  BridgeRecorder r;
  bridge.addObserver(&r);
  bridge.addObserver(&r);
  bridge.addObserver(nullptr);
  EXPECT_EQ(bridge.observerCount(), 1);
  bridge.onEvent(bridgeNotice(1));
  EXPECT_EQ(r.seen, std::vector<std::string>{"state 0"});
  // One removal must be enough after two adds, because the second add of the same observer was not
  // stored.
  bridge.removeObserver(&r);
  bridge.onEvent(bridgeNotice(1));
  EXPECT_EQ(r.seen.size(), 1u);
}

}  // namespace
}  // namespace zorva::service
