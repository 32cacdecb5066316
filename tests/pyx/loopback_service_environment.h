// The process's service environment as the loopback messaging tests run it:
// a cache database in a scratch directory, an I/O engine with a platform shim
// over it and a network description of 127.0.0.1. It is given no name
// resolver, so the environment resolves no names: the access-point domains it
// knows are never looked up, and links go only where a test points them.
#ifndef ZP_TESTS_PYX_LOOPBACK_SERVICE_ENVIRONMENT_H
#define ZP_TESTS_PYX_LOOPBACK_SERVICE_ENVIRONMENT_H

#include <functional>
#include <memory>

#include "fakes/scratch_dir.h"

namespace transport {
class TransportFacility;
}

namespace zorva::commons {
class IoEngine;
class KeyValueStore;
}  // namespace zorva::commons

namespace zorva::ap {
class ServiceEnvironment;
struct ServiceEnvironmentHost;
}  // namespace zorva::ap

namespace zorva::pyx::testing {

class LoopbackServiceEnvironment {
 public:
  LoopbackServiceEnvironment();
  // Stops the environment if stop() was not called.
  ~LoopbackServiceEnvironment();
  LoopbackServiceEnvironment(const LoopbackServiceEnvironment&) = delete;
  LoopbackServiceEnvironment& operator=(const LoopbackServiceEnvironment&) = delete;

  // Runs on the main queue in start(), just before the environment is made
  // from `host` (a report service factory, global settings, ...).
  void setHostTweak(std::function<void(ap::ServiceEnvironmentHost&)> tweak) {
    tweak_ = std::move(tweak);
  }

  // From the test thread, with the main queue running: opens the database,
  // then prepares and configures the environment on the main queue. Fails
  // the test (fatally) when the database does not open.
  void start();
  // From the test thread: cleans the environment up on the main queue, drops
  // the configuration store's environment it installed, runs what that left
  // on the queues and closes the database. Does nothing when not started.
  void stop();

  // Main queue only; valid between start and stop.
  ap::ServiceEnvironment& environment() { return *environment_; }
  ::transport::TransportFacility* transportFacility();

 private:
  zorva::testing::ScratchDir dir_;
  std::function<void(ap::ServiceEnvironmentHost&)> tweak_;
  std::shared_ptr<commons::KeyValueStore> store_;
  // Main queue only.
  std::unique_ptr<commons::IoEngine> engine_;
  std::unique_ptr<ap::ServiceEnvironment> environment_;
};

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_PYX_LOOPBACK_SERVICE_ENVIRONMENT_H
