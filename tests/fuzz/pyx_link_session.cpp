// A logged-in link environment with its link controller, fed what a hostile
// edge server may send: packets of any service and uri with arbitrary
// bodies, raw sync bytes, and the passing of time on the virtual clock
// (heartbeats, keep-alive deadlines, reconnection timers), in an order the
// input chooses. Contracts: nothing faults or hangs; a packet of a foreign
// service changes nothing the host sees; every kick-out of the link's own
// service reaches the host. The whole input runs in one task of the main
// queue, timers included: a hop to the queue's thread per timer made an
// input cost a tenth of a second.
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
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace harness_pyx_link_session {

using namespace zorva::pyx;  // NOLINT: the harness drives this namespace's classes
using zorva::fuzz::check;

constexpr char kDirectory[] = "/uw/pyx/config/PyxContext-fuzz";

int64_t parameterDirectory() {
  static const int64_t handle = [] {
    xpal_vclock_enable(10000, 1700000000000);
    xpal_main_get();
    const int64_t h = xpal_kobj_open(0, kDirectory, XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    zorva::pyx::config::registerMessagingDefaults(h, "");
    zorva::pyx::config::registerChannelDefaults(h);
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

// The link's longest timer (a keep-alive deadline) is 65 s and its backoff
// tops out at 32 s; heartbeats and the inactivity check tick every second.
// Steps of up to 32 s within 90 s per input cross every deadline and repeat
// the short ones, at about two timer runs a virtual second.
constexpr uint64_t kTimeBudgetMs = 90 * 1000;

// Runs as the main queue: every call below is made from the queue that owns
// the link, as the library makes them.
void runInput(const uint8_t* data, size_t size) {
  const int64_t handle = parameterDirectory();
  zorva::fuzz::Choices in({data, size});
  PyxConfig c;
  c.protocolType = 1;
  auto config = std::make_unique<PyxSessionConfig>(handle, c);
  auto host = std::make_unique<zorva::pyx::testing::FakeLinkHost>(handle, *config);
  auto controller = std::make_unique<PyxLinkController>(*host, *host, *config, handle);
  host->controller = controller.get();
  auto env = std::make_unique<PyxLinkEnv>(*host, 0, 1);
  env->startLogin(ip::parseAddress("192.0.2.1", 9000), "ticket");
  PyxLoginResponsePacket ok;
  zorva::pyx::testing::deliver(*env, ok, env->serverAddress());

  uint64_t elapsed = 0;
  for (int step = 0; step < 64 && !in.rest().empty(); ++step) {
    // What the last step posted to the queue runs before the next step, as
    // it would have ahead of the next task.
    xpal_vclock_run_until_idle();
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
          return std::count_if(all.begin(), all.end(), [](const std::string& call) {
            return call.rfind("kicked:", 0) == 0;
          });
        };
        check(kicks(host->r.calls) == kicks(calls) + 1, "a kick-out was not reported");
      }
    } else if (what < 200) {
      const size_t wanted = in.byte();  // before rest(): argument order is unspecified
      const size_t n = std::min(wanted, in.rest().size());
      const std::vector<uint8_t> bytes(in.rest().begin(), in.rest().begin() + n);
      for (size_t i = 0; i < n; ++i) in.byte();
      env->onData(bytes.data(), bytes.size(), env->serverAddress());
    } else {
      const uint64_t a = in.byte();
      const uint64_t ms =
          std::min<uint64_t>(a * (uint64_t{in.byte()} % 8 + 1) * 16, kTimeBudgetMs - elapsed);
      elapsed += ms;
      xpal_vclock_advance(ms);
    }
  }

  xpal_vclock_run_until_idle();
  env.reset();
  controller.reset();
  host.reset();
  config.reset();
  xpal_vclock_run_until_idle();
}

}  // namespace harness_pyx_link_session

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_pyx_link_session;  // NOLINT: the harness's own helpers
  parameterDirectory();
  // One hop per input: on the queue's own thread the link may wait as it
  // does in the library, which a call the queue was lent to may not.
  zorva::base::callOnQueue(xpal_mpq_main(), 0, "fuzz",
                           [&](uint64_t, void*) { runInput(data, size); });
  return 0;
}
