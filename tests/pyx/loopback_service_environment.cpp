/*
 * Builds and tears down a service environment on the main queue, while its store is opened and
 * closed on the calling thread. start() makes store, engine and environment in that order, and
 * stop() releases them in reverse. A set store_ marks the object as started, so a second stop()
 * returns at once.
 */
#include "pyx/loopback_service_environment.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "ap/platform_shim_impl.h"
#include "ap/service_configuration.h"
#include "ap/service_environment.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "commons/io/io_engine.h"
#include "commons/kv_store.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx::testing {
namespace {

void loopbackOnMain(const std::function<void()>& fn) {
  ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
}

}  // namespace

LoopbackServiceEnvironment::LoopbackServiceEnvironment() = default;

LoopbackServiceEnvironment::~LoopbackServiceEnvironment() { stop(); }

void LoopbackServiceEnvironment::start() {
  store_ = std::make_shared<commons::KeyValueStore>();
  ASSERT_TRUE(store_->open(dir_.file("cache.db")));
  loopbackOnMain([&] {
    engine_ = std::make_unique<commons::IoEngine>();
    ap::ServiceEnvironmentHost host;
    host.cacheStorage = [this] { return std::shared_ptr<commons::IKeyValueStore>(store_); };
    host.networkCollector = [](base::NetworkInfo& info) {
      info.ipv4Address = "127.0.0.1";
      info.networkType = 2;
      return true;
    };
    // The shim gets a bare engine pointer, so engine_ has to outlive environment_.
    host.createPlatformShim = ap::makePlatformShimFactory(
        ap::PlatformShimImpl::Host{engine_.get(), [] { return std::string("9.9.9"); }, nullptr});
    // Runs after the defaults are filled in, so a tweak can replace them.
    if (tweak_) tweak_(host);
    environment_ = std::make_unique<ap::ServiceEnvironment>(std::move(host));
    // Named strings, because config holds only their pointers through both calls below.
    const std::string appId = "app.test";
    const std::string dir = dir_.path();
    ap::ZorvaServiceConfigEx config;
    config.appId = appId.c_str();
    config.dataDirectory = dir.c_str();
    environment_->prepare(config);
    environment_->configure(config);
  });
}

void LoopbackServiceEnvironment::stop() {
  if (!store_) return;
  loopbackOnMain([&] {
    // Null when start() ended at a failed open: store_ was already set by then.
    if (environment_) environment_->cleanup();
    environment_.reset();
    engine_.reset();
  });
  commons::setConfigStoreEnvironment(nullptr);
  // Drained before the close, so queued work that still uses the store finds it open.
  xpal_vclock_run_until_idle();
  store_->close();
  store_.reset();
}

::transport::TransportFacility* LoopbackServiceEnvironment::transportFacility() {
  return environment_ ? environment_->transportFacility() : nullptr;
}

}  // namespace zorva::pyx::testing
