// A messaging client for the facade benchmarks: the main loop held, the
// service binding stood in, a given rate limit out of reach. Destroyed in
// reverse. A benchmark adds its own stand-ins through `seams` first.
#ifndef ZP_BENCH_PYX_BENCH_CLIENT_H
#define ZP_BENCH_PYX_BENCH_CLIENT_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "xpal/xpal.h"
#include "zorva/pyx_client.h"
#include "zorva/pyx_config.h"
#include "zorva/pyx_event_handler.h"

namespace zorva::pyx::bench {

class NullServiceBinding final : public IPyxServiceBinding {
 public:
  bool acquire() override { return true; }
  int initializeForPyx(const PyxConfig&) override { return 0; }
  void setPyxClientActive(bool) override {}
  void release() override {}
  void setLogFilter(uint32_t) override {}
  std::string installId() override { return "bench"; }
  std::string predefinedDomain(int) override { return ""; }
  std::vector<std::string> predefinedIpList(int) override { return {}; }
  void applyProxyConfig(const ::transport::ProxyConfig&) override {}
  void applyLocalApConfig(const zorva::ap::LocalApConfig&) override {}
};

class QuietHandler final : public IPyxEventHandler {};

class BenchClient {
 public:
  // `unlimited`: the rate-limit kind set out of reach; `seams` may carry the
  // benchmark's own stand-ins (the service binding is always the null one).
  explicit BenchClient(std::string_view unlimited, PyxClientSeams seams = {}) : seams_(std::move(seams)) {
    xpal_main_get();
    seams_.makeServiceBinding = [] { return std::make_unique<NullServiceBinding>(); };
    setPyxClientSeamsForTest(&seams_);
    PyxConfig config;
    config.appId = "0123456789abcdef0123456789abcdef";
    config.userId = "1001";
    config.eventHandler = &handler_;
    int code = 0;
    client_ = createZorvaPyxClient(&config, &code);
    if (client_ == nullptr) return;
    PyxQpsLimiter::instance()->setLimit(unlimited, 2000000000, 1000);
  }
  ~BenchClient() {
    if (client_) client_->release();
    setPyxClientSeamsForTest(nullptr);
    xpal_main_put();
  }
  BenchClient(const BenchClient&) = delete;
  BenchClient& operator=(const BenchClient&) = delete;
  IPyxClient* client() const { return client_; }

 private:
  PyxClientSeams seams_;
  QuietHandler handler_;
  IPyxClient* client_ = nullptr;
};

}  // namespace zorva::pyx::bench

#endif  // ZP_BENCH_PYX_BENCH_CLIENT_H
