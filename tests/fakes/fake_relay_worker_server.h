// A cross-channel relay worker on loopback TCP, for several clients at
// once: each connection is one client's worker link, speaking the command
// packets (service 1000, uri 1000) whose JSON texts the relay's commands and
// the worker's answers are. Every command is answered as a FakeRelayWorker
// of that connection answers it (a "serverResponse" with code 200 and
// result 0 unless scripted otherwise; pings with pongs), and the worker
// does what the command asks of the channels:
//
//   StartMediaRelay    "SetSourceChannelStatus" (state 0) for the source
//                      channel, then per destination "SetDestChannelStatus"
//                      with its channel name: state 0 once the relay is
//                      there (a route opens), state 1 when the worker
//                      refuses it (a destination that is the source channel
//                      itself: the relay would feed the channel its own
//                      media);
//   UpdateMediaRelay   the same for each destination that is new; routes to
//                      the destinations left out close;
//   PauseMediaRelay    every route closes (the destinations are kept);
//   ResumeMediaRelay   the routes open again;
//   StopMediaRelay     every route closes and the relay is forgotten (each
//                      of the three copies is answered);
//   ReconnectMediaRelay answered; the routes stay.
//
// A route is (source channel, source uid, destination channel, the uid the
// relay is in the destination: the destination's "robotUid"); the owner
// carries the media along it (an edge's relay route). A client whose link
// closes leaves its routes open until `sweep` runs.
//
// Header-only: it speaks the worker-manager packets, so its users link the
// access-point library themselves.
//
// Thread-safe: every public function may be called from any thread; the
// commands are handled on the packet server's thread, where the route
// callbacks run.
#ifndef ZP_TESTS_FAKES_FAKE_RELAY_WORKER_SERVER_H
#define ZP_TESTS_FAKES_FAKE_RELAY_WORKER_SERVER_H

#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ap/worker_manager_messages.h"
#include "base/packer.h"
#include "fakes/fake_relay_worker.h"
#include "fakes/packet_server.h"

namespace zorva::testing {

class RelayWorkerServer {
 public:
  struct Route {
    std::string sourceChannel;
    uint32_t sourceUid = 0;
    std::string destChannel;
    uint32_t destUid = 0;
  };
  struct Options {
    // Told of each route the worker opens and closes.
    std::function<void(const Route&)> routeOpened;
    std::function<void(const Route&)> routeClosed;
  };

  explicit RelayWorkerServer(Options options) : options_(std::move(options)), server_(serverOptions()) {
    server_.setHandler(ap::kWorkerCommandService, ap::kWorkerCommandUri,
                       [this](const PacketServer::Packet& p) { return onCommand(p); });
  }
  RelayWorkerServer(const RelayWorkerServer&) = delete;
  RelayWorkerServer& operator=(const RelayWorkerServer&) = delete;

  uint16_t port() const { return server_.tcpPort(); }
  std::string host() const { return server_.host(); }

  // Closes the routes of the clients whose link closed.
  void sweep() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (server_.isOpen(it->first)) {
        ++it;
        continue;
      }
      closeAll(it->second);
      it = clients_.erase(it);
    }
  }

 private:
  struct Destination {
    uint32_t uid = 0;
    bool open = false;  // a route carries the relay there
  };
  struct Client {
    FakeRelayWorker worker;
    std::string source;
    uint32_t sourceUid = 0;
    std::map<std::string, Destination> destinations;
    bool paused = false;
  };
  using Message = FakeRelayWorker::Message;

  static PacketServer::Options serverOptions() {
    PacketServer::Options options;
    options.udp = false;
    return options;
  }

  static std::string text(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : "";
  }
  static uint32_t uidOf(const std::string& digits) {
    return static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 10));
  }
  static bool succeeded(const std::vector<Message>& replies) {
    for (const Message& m : replies) {
      if (m.first != "serverResponse") continue;
      cJSON* root = cJSON_Parse(m.second.c_str());
      const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "code");
      const cJSON* inner = cJSON_GetObjectItemCaseSensitive(root, "serverResponse");
      const cJSON* result = cJSON_GetObjectItemCaseSensitive(inner, "result");
      const bool ok = cJSON_IsNumber(code) && code->valuedouble == 200 &&
                      (!cJSON_IsNumber(result) || result->valuedouble == 0);
      cJSON_Delete(root);
      return ok;
    }
    return false;
  }

  void open(Client& c, const std::string& name, Destination& d) {
    if (d.open || c.paused) return;
    d.open = true;
    if (options_.routeOpened) options_.routeOpened({c.source, c.sourceUid, name, d.uid});
  }
  void close(Client& c, const std::string& name, Destination& d) {
    if (!d.open) return;
    d.open = false;
    if (options_.routeClosed) options_.routeClosed({c.source, c.sourceUid, name, d.uid});
  }
  void closeAll(Client& c) {
    for (auto& [name, d] : c.destinations) close(c, name, d);
  }

  // The destinations a start or update names, and the statuses that answer
  // them: each new one is joined or refused.
  void applyDestinations(Client& c, const cJSON* request, const std::string& topUid,
                         std::vector<Message>& out) {
    std::map<std::string, uint32_t> wanted;
    const cJSON* list = cJSON_GetObjectItemCaseSensitive(request, "destChannelInfos");
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, list) {
      const std::string name = text(entry, "channelName");
      if (name.empty()) continue;
      std::string uid = text(entry, "robotUid");
      if (uid.empty() || uid == "0") uid = topUid;
      wanted[name] = uidOf(uid);
    }
    for (auto it = c.destinations.begin(); it != c.destinations.end();) {
      if (wanted.count(it->first) != 0) {
        ++it;
        continue;
      }
      close(c, it->first, it->second);
      it = c.destinations.erase(it);
    }
    for (const auto& [name, uid] : wanted) {
      if (c.destinations.count(name) != 0) continue;
      if (name == c.source) {
        out.push_back(FakeRelayWorker::status("SetDestChannelStatus", 200, 1, name));
        continue;
      }
      Destination& d = c.destinations[name];
      d.uid = uid;
      open(c, name, d);
      out.push_back(FakeRelayWorker::destJoined(name));
    }
  }

  std::vector<PacketServer::Reply> onCommand(const PacketServer::Packet& p) {
    std::vector<PacketServer::Reply> replies;
    ap::WorkerCommandPacket in;
    if (!PacketServer::decode(p, in)) return replies;
    std::vector<Message> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Client& c = clients_[p.connection];
      out = c.worker.handle(in.json);
      if (c.worker.commands().empty()) return replies;
      const std::string name = c.worker.commands().back().name;
      cJSON* root = cJSON_Parse(in.json.c_str());
      const cJSON* request = cJSON_GetObjectItemCaseSensitive(root, "clientRequest");
      if (succeeded(out)) {
        if (name == "StartMediaRelay") {
          closeAll(c);
          c.destinations.clear();
          c.paused = false;
          c.source = text(request, "channelName");
          c.sourceUid = uidOf(text(request, "uid"));
          out.push_back(FakeRelayWorker::sourceJoined());
          applyDestinations(c, request, text(root, "uid"), out);
        } else if (name == "UpdateMediaRelay") {
          applyDestinations(c, request, text(root, "uid"), out);
        } else if (name == "PauseMediaRelay") {
          closeAll(c);
          c.paused = true;
        } else if (name == "ResumeMediaRelay") {
          c.paused = false;
          for (auto& [dest, d] : c.destinations) open(c, dest, d);
        } else if (name == "StopMediaRelay") {
          closeAll(c);
          c.destinations.clear();
        }
      }
      cJSON_Delete(root);
    }
    for (const Message& m : out) {
      ap::WorkerCommandPacket answer;
      answer.json = m.second;
      ::commons::packer pk;
      answer.pack(pk);
      replies.push_back(
          PacketServer::Reply{std::vector<uint8_t>(pk.message(), pk.message() + pk.length()), {}});
    }
    return replies;
  }

  const Options options_;
  mutable std::mutex mu_;
  // By connection number.
  std::map<int, Client> clients_;
  // Last: its thread runs the handler, so it stops before the rest goes.
  PacketServer server_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_RELAY_WORKER_SERVER_H
