// A logged-in link environment with its link controller, fed what a hostile
// edge server may send: packets of any service and uri with arbitrary
// bodies, raw sync bytes, and the passing of time on the virtual clock
// (heartbeats, keep-alive deadlines, reconnection timers), in an order the
// input chooses. Contracts: nothing faults or hangs; a packet of a foreign
// service changes nothing the host sees; every kick-out of the link's own
// service reaches the host.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pyx/link_test_support.h"

namespace zorva::pyx {
namespace {

using zorva::fuzz::check;

constexpr char kDirectory[] = "/uw/pyx/config/PyxContext-fuzz";

void onMain(const std::function<void()>& fn) {
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "fuzz", [&](uint64_t, void*) { fn(); });
}

int64_t parameterDirectory() {
  static const int64_t handle = [] {
    xpal_vclock_enable(10000, 1700000000000);
    xpal_main_get();
    const int64_t h = xpal_kobj_open(0, kDirectory, XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    config::registerMessagingDefaults(h, "");
    config::registerChannelDefaults(h);
    return h;
  }();
  return handle;
}

constexpr uint16_t kLinkUris[] = {kUriPong,
                                  kUriLoginResponse,
                                  kUriTicketWillExpire,
                                  kUriRenewTicketResponse,
                                  kUriLoginResponseV2,
                                  kUriKickedOut,
                                  kUriSyncInitAck,
                                  kUriSyncFin,
                                  100,
                                  101,
                                  634};

int runLinkSession(const uint8_t* data, size_t size) {
  const int64_t handle = parameterDirectory();
  zorva::fuzz::Choices in({data, size});
  std::unique_ptr<PyxSessionConfig> config;
  std::unique_ptr<testing::FakeLinkHost> host;
  std::unique_ptr<PyxLinkController> controller;
  std::unique_ptr<PyxLinkEnv> env;
  onMain([&] {
    PyxConfig c;
    c.protocolType = 1;
    config = std::make_unique<PyxSessionConfig>(handle, c);
    host = std::make_unique<testing::FakeLinkHost>(handle, *config);
    controller = std::make_unique<PyxLinkController>(*host, *host, *config, handle);
    host->controller = controller.get();
    env = std::make_unique<PyxLinkEnv>(*host, 0, 1);
    env->startLogin(ip::parseAddress("192.0.2.1", 9000), "ticket");
    PyxLoginResponsePacket ok;
    testing::deliver(*env, ok, env->serverAddress());
  });

  constexpr uint64_t kTimeBudgetMs = 2 * 3600 * 1000;
  uint64_t elapsed = 0;
  for (int step = 0; step < 64 && !in.rest().empty(); ++step) {
    const uint8_t what = in.byte();
    if (what < 160) {
      const bool foreign = what >= 140;
      const uint16_t service = foreign ? static_cast<uint16_t>(411 + in.byte()) : 410;
      const uint16_t uri = (what & 1) ? kLinkUris[in.byte() % std::size(kLinkUris)]
                                      : static_cast<uint16_t>(in.byte() | (in.byte() << 8));
      const size_t wanted = in.byte();  // before rest(): argument order is unspecified
      const size_t n = std::min(wanted, in.rest().size());
      std::vector<uint8_t> frame = {static_cast<uint8_t>(service),
                                    static_cast<uint8_t>(service >> 8), static_cast<uint8_t>(uri),
                                    static_cast<uint8_t>(uri >> 8)};
      frame.insert(frame.end(), in.rest().begin(), in.rest().begin() + n);
      for (size_t i = 0; i < n; ++i) in.byte();
      onMain([&] {
        const std::vector<std::string> calls = host->r.calls;
        const size_t events = host->r.events.size();
        const size_t dispatched = host->r.dispatched.size();
        const bool wasLoggedIn = env->loggedIn();
        ::commons::unpacker up(frame.data(), frame.size());
        env->onPacket(up, service, uri, env->serverAddress());
        if (foreign) {
          check(host->r.calls == calls, "foreign service changed the link");
          check(host->r.events.size() == events, "foreign service reported an event");
          check(host->r.dispatched.size() == dispatched, "foreign service reached the modules");
          check(env->loggedIn() == wasLoggedIn, "foreign service changed the login");
        }
        if (!foreign && uri == kUriKickedOut && frame.size() >= 8 && !host->r.aborted) {
          const auto kicks = [](const std::vector<std::string>& all) {
            return std::count_if(all.begin(), all.end(),
                                 [](const std::string& c) { return c.rfind("kicked:", 0) == 0; });
          };
          check(kicks(host->r.calls) == kicks(calls) + 1, "a kick-out was not reported");
        }
      });
    } else if (what < 200) {
      const size_t wanted = in.byte();  // before rest(): argument order is unspecified
      const size_t n = std::min(wanted, in.rest().size());
      const std::vector<uint8_t> bytes(in.rest().begin(), in.rest().begin() + n);
      for (size_t i = 0; i < n; ++i) in.byte();
      onMain([&] { env->onData(bytes.data(), bytes.size(), env->serverAddress()); });
    } else {
      // Up to about 17 minutes, in steps that cross heartbeat and keep-alive
      // deadlines. Each virtual second costs a main-queue hand-off per timer,
      // so an input's total stays within two hours: 64 full steps took
      // longer than the fuzzer's per-input limit.
      const uint64_t a = in.byte();
      const uint64_t ms = std::min<uint64_t>(a * (uint64_t{in.byte()} + 1) * 16, kTimeBudgetMs - elapsed);
      elapsed += ms;
      xpal_vclock_advance(ms);
    }
  }

  onMain([&] {
    env.reset();
    controller.reset();
    host.reset();
    config.reset();
  });
  xpal_vclock_run_until_idle();
  return 0;
}

}  // namespace
}  // namespace zorva::pyx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return zorva::pyx::runLinkSession(data, size);
}
