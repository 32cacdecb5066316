// The loopback worker and the worker channel's environment shared by the
// tests that drive a worker-manager channel through the fake access point:
// a TCP-only packet server speaking the command-packet framing, and the
// channel's environment over the access-point fixture's manager.
#ifndef ZP_TESTS_AP_WORKER_LOOPBACK_SUPPORT_H
#define ZP_TESTS_AP_WORKER_LOOPBACK_SUPPORT_H

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/worker_manager_channel.h"
#include "ap/worker_manager_messages.h"
#include "ap_loopback_support.h"
#include "fakes/packet_server.h"

namespace zorva::ap::testing {

// The command-packet frame that carries `json`.
inline std::vector<uint8_t> workerCommandFrame(const std::string& json) {
  WorkerCommandPacket p;
  p.json = json;
  return packedBytes(p);
}

class WorkerLoopbackFixture : public ApLoopbackFixture {
 protected:
  // The texts a worker sends back for one command it received.
  using CommandAnswer = std::function<std::vector<std::string>(const WorkerCommandPacket&)>;

  // A loopback worker (TCP only) that answers each command packet with the
  // frames of the texts `answer` gives; a packet that does not decode gets
  // no answer.
  static std::unique_ptr<zorva::testing::PacketServer> makeCommandWorker(CommandAnswer answer) {
    using zorva::testing::PacketServer;
    PacketServer::Options options;
    options.udp = false;
    auto worker = std::make_unique<PacketServer>(options);
    worker->setHandler(kWorkerCommandService, kWorkerCommandUri,
                       [answer = std::move(answer)](const PacketServer::Packet& p) {
                         ::commons::unpacker up(p.frame.data(), p.frame.size());
                         uint16_t service = 0;
                         uint16_t uri = 0;
                         std::vector<PacketServer::Reply> replies;
                         if (!up.readHeader(service, uri)) return replies;
                         WorkerCommandPacket in;
                         in.unmarshall(up);
                         if (!up.ok()) return replies;
                         for (const std::string& json : answer(in)) {
                           replies.push_back(PacketServer::Reply{workerCommandFrame(json), {}});
                         }
                         return replies;
                       });
    return worker;
  }

  // The channel's environment: request clients of the fixture's manager,
  // plain TCP links of its facility, timers on the main queue.
  WorkerChannelEnvironment loopbackWorkerEnvironment() {
    WorkerChannelEnvironment env;
    env.createClient = [this](IAccessPointVisitor* visitor, const std::string& sid) {
      return createClient(visitor, sid);
    };
    env.initializeApList = [](bool) {};
    env.applyPortConfig = [](const std::vector<std::string>&, const std::vector<uint16_t>&) {};
    env.createTcpTransport = [this](transport::INetworkTransportObserver* observer,
                                    transport::TlsOptions&& tls) {
      return facility_->CreateTcpTransport(observer, false, std::move(tls));
    };
    env.tlsPreference = [] { return false; };
    env.now = [] { return xpal_tick_now(); };
    env.timers = makeQueueTimerFactory();
    return env;
  }

  // The access point answers allocate requests with `json` from now on.
  void scriptAllocate(const std::string& json) {
    WorkerManagerApResponse r;
    r.text = "ok";
    r.answer = json;
    LoopbackApAnswer a;
    a.serviceId = kWorkerManagerApServiceId;
    a.innerUri = kWorkerManagerApResponseUri;
    a.innerBody = packedText(r);
    ap_.script(kWorkerManagerApRequestUri, a);
  }

  // The channel's status and deferred calls come from 0 ms timers: fire due
  // timers while waiting.
  static bool settleUntil(const std::function<bool()>& pred) {
    return zorva::testing::waitFor([&] {
      xpal_vclock_advance(0);
      bool result = false;
      onMain([&] { result = pred(); });
      return result;
    });
  }
};

}  // namespace zorva::ap::testing

#endif  // ZP_TESTS_AP_WORKER_LOOPBACK_SUPPORT_H
