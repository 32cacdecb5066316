/*
 * Adapts the ping client of the I/O engine to the PathFinder interface: requests pass straight
 * through to the client, and its results come back through two callbacks, with trace hops
 * converted to RouteHop records.
 */
#include "rtc/stats/path_finder.h"

#include <utility>
#include <vector>

#include "commons/icmp/ping_client.h"

namespace zorva::rtc {

namespace {

class EnginePathFinder : public PathFinder {
 public:
  using Client = commons::ping_client_none_win_general;

  EnginePathFinder(commons::IoEngine& engine, PingFn onPing, RouteFn onRoute)
      : onPing_(std::move(onPing)), onRoute_(std::move(onRoute)) {
    // Created after both callbacks are stored, since the client's handlers use them through this
    // object.
    client_ = Client::create(
        engine,
        [this](Client::evhost& host, int kind, uint32_t value) {
          if (onPing_) onPing_(host.address, kind, value);
        },
        [this](Client::evhost& host, int protocol, std::vector<Client::TraceHop> hops) {
          // Without a receiver the hops need not be converted.
          if (!onRoute_) return;
          std::vector<RouteHop> out;
          out.reserve(hops.size());
          for (const Client::TraceHop& h : hops) {
            RouteHop r;
            // Copied element by element, so the two responder containers may differ in type.
            r.responders.assign(h.responders.begin(), h.responders.end());
            r.averageMs = h.average_ms;
            r.minMs = h.min_ms;
            r.maxMs = h.max_ms;
            r.deviationMs = h.stddev_ms;
            r.lost = h.lost;
            out.push_back(std::move(r));
          }
          onRoute_(host.address, protocol, out);
        },
        kProbeIntervalMs);
  }

  int add(const std::string& address, uint32_t intervalMs, int traceMode, int protocol,
          int continuous, int probesPerStep, int ignored, int maxSteps) override {
    return client_->addPingAddress(address, intervalMs, traceMode, protocol, continuous,
                                   probesPerStep, ignored, maxSteps);
  }
  void clear() override { client_->clear(); }

 private:
  // Given to the client at creation; each request still brings its own interval.
  static constexpr uint32_t kProbeIntervalMs = 2000;
  PingFn onPing_;
  RouteFn onRoute_;
  // Declared last and so destroyed first: the callbacks outlive the client that calls them.
  std::unique_ptr<Client> client_;
};

}  // namespace

std::unique_ptr<PathFinder> makePathFinder(commons::IoEngine& engine, PathFinder::PingFn onPing,
                                           PathFinder::RouteFn onRoute) {
  return std::make_unique<EnginePathFinder>(engine, std::move(onPing), std::move(onRoute));
}

}  // namespace zorva::rtc
