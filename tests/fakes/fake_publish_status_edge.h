// An in-process media edge for the stream-status syncs of the multipath
// edge client: it keeps, per channel, each client's publish status (uid,
// account, a status word with bit 8 + n for every data stream n it has
// open, and that stream's meta), and what each client wants of the others
// (the user stream status of uris 170 and 171). It
//   - sends a full publish-status table (uri 173) at login and on every
//     request for one (uri 172);
//   - sends an increment (uri 174) with the next version on every change: a
//     new stream, a closed stream, a user gone offline with a reason;
//   - records the 170 and 171 it receives and counts versions out of step;
//   - relays a publisher's data stream to a subscriber only while the
//     subscriber's status for that publisher (or its default) has the
//     stream's bit.
// A script can skip a version, repeat one or withhold the answers to 172.
//
// Frames to the clients wait in a queue until pump(), as on a network.
// Single-threaded: everything runs on the test's thread.
#ifndef ZP_TESTS_FAKES_FAKE_PUBLISH_STATUS_EDGE_H
#define ZP_TESTS_FAKES_FAKE_PUBLISH_STATUS_EDGE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "rtc/data_channel/data_stream_manager.h"
#include "rtc/network_quality/stream_status_messages.h"
#include "rtc/signaling/vos_media_control_messages.h"

namespace zorva::testing {

class FakePublishStatusEdge {
 public:
  using Deliver = std::function<void(const std::string& frame)>;

  // A client's data-stream sink: what its data stream manager publishes and
  // sends goes to the edge.
  class Sink : public rtc::data_channel::IDataStreamSink {
   public:
    Sink(FakePublishStatusEdge& edge, size_t client) : edge_(edge), client_(client) {}
    int publish(const rtc::DataStreamConfig& config) override {
      return edge_.publish(client_, config);
    }
    int unpublish(int32_t streamId) override { return edge_.unpublish(client_, streamId); }
    int send(int32_t streamId, const rtc::DataStreamFrame& frame, uint32_t* sequence) override {
      return edge_.relay(client_, streamId, frame, sequence);
    }

   private:
    FakePublishStatusEdge& edge_;
    size_t client_;
  };

  // `deliver` takes the frames for the client's control channel; `streams`
  // is told of the streams relayed to it. Both outlive the edge's use.
  size_t addClient(uint32_t uid, std::string account, Deliver deliver,
                   rtc::IRemoteDataStreamObserver* streams) {
    auto c = std::make_unique<Client>();
    c->uid = uid;
    c->account = std::move(account);
    c->deliver = std::move(deliver);
    c->streams = streams;
    clients_.push_back(std::move(c));
    sinks_.push_back(std::make_unique<Sink>(*this, clients_.size() - 1));
    return clients_.size() - 1;
  }
  Sink& sink(size_t client) { return *sinks_.at(client); }
  void setStreamObserver(size_t client, rtc::IRemoteDataStreamObserver* streams) {
    clients_.at(client)->streams = streams;
  }

  // The client logged in: it is online and gets the table.
  void login(size_t client) {
    clients_.at(client)->online = true;
    sendTable(client);
  }
  // A frame the client's control channel wrote.
  void onClientFrame(size_t client, const std::string& bytes) {
    ::commons::unpacker up(bytes.data(), bytes.size());
    uint16_t service = 0, uri = 0;
    if (!up.readHeader(service, uri)) return;
    Client& c = *clients_.at(client);
    if (uri == rtc::protocol::UserStreamStatusFull::kUri) {
      rtc::protocol::UserStreamStatusFull full;
      full.unmarshall(up);
      if (!up.ok()) return;
      if (c.hasStatus && full.version != c.statusVersion + 1) ++c.versionErrors;
      c.hasStatus = true;
      c.statusVersion = full.version;
      c.defaultStatus = full.defaultStatus;
      c.byUid.clear();
      c.byAccount.clear();
      for (const auto& e : full.entries) setStatus(c, e.uid, e.account, e.status);
      c.fulls.push_back(full);
    } else if (uri == rtc::protocol::UserStreamStatusInc::kUri) {
      rtc::protocol::UserStreamStatusInc inc;
      inc.unmarshall(up);
      if (!up.ok()) return;
      if (!c.hasStatus || inc.version != c.statusVersion + 1) ++c.versionErrors;
      c.statusVersion = inc.version;
      c.defaultStatus = inc.defaultStatus;
      for (const auto& e : inc.modified) setStatus(c, e.uid, e.account, e.status);
      for (const auto& d : inc.deleted) {
        if (!d.account.empty()) c.byAccount.erase(d.account);
        c.byUid.erase(d.uid);
      }
      c.incs.push_back(inc);
    } else if (uri == rtc::protocol::PublishStatusFullReq::kUri) {
      rtc::protocol::PublishStatusFullReq req;
      req.unmarshall(up);
      if (!up.ok()) return;
      c.tableRequests.push_back(req.lastVersion);
      if (!withholdTables_) sendTable(client);
    }
    updateRelays();
  }

  // ---- changes and script
  void goOffline(size_t client, uint8_t reason) {
    Client& gone = *clients_.at(client);
    gone.online = false;
    gone.open.clear();
    updateRelays();
    rtc::protocol::VosRemoteNotify174 inc;
    inc.version = nextVersion();
    inc.offline.push_back({gone.uid, gone.account, reason});
    broadcast(inc);
  }
  // The next change skips one version number.
  void skipNextVersion() { skip_ = true; }
  // The next change carries the version of the last one again.
  void repeatNextVersion() { repeat_ = true; }
  void withholdTables(bool on) { withholdTables_ = on; }

  // Delivers the queued frames, including those their handling queues.
  void pump() {
    while (!queue_.empty()) {
      auto [client, frame] = std::move(queue_.front());
      queue_.pop_front();
      clients_.at(client)->deliver(frame);
    }
  }

  // ---- records
  uint32_t version() const { return version_; }
  int versionErrors(size_t client) const { return clients_.at(client)->versionErrors; }
  const std::vector<rtc::protocol::UserStreamStatusFull>& fulls(size_t client) const {
    return clients_.at(client)->fulls;
  }
  const std::vector<rtc::protocol::UserStreamStatusInc>& incs(size_t client) const {
    return clients_.at(client)->incs;
  }
  const std::vector<uint32_t>& tableRequests(size_t client) const {
    return clients_.at(client)->tableRequests;
  }
  // The status word `subscriber` wants of `publisher`.
  uint32_t statusFor(size_t subscriber, size_t publisher) const {
    return statusFor(*clients_.at(subscriber), *clients_.at(publisher));
  }

 private:
  struct Client {
    uint32_t uid = 0;
    std::string account;
    Deliver deliver;
    rtc::IRemoteDataStreamObserver* streams = nullptr;
    bool online = false;
    std::map<uint8_t, std::string> open;  // its published data streams
    bool hasStatus = false;
    uint32_t statusVersion = 0;
    uint32_t defaultStatus = 0;
    std::map<uint32_t, uint32_t> byUid;
    std::map<std::string, uint32_t> byAccount;
    int versionErrors = 0;
    std::vector<rtc::protocol::UserStreamStatusFull> fulls;
    std::vector<rtc::protocol::UserStreamStatusInc> incs;
    std::vector<uint32_t> tableRequests;
    // Streams relayed to this client: (publisher uid, id) -> unique id.
    std::map<std::pair<uint32_t, uint8_t>, uint64_t> relays;
  };

  static void setStatus(Client& c, uint32_t uid, const std::string& account, uint32_t status) {
    if (!account.empty()) c.byAccount[account] = status;
    if (uid != 0) c.byUid[uid] = status;
  }
  static uint32_t statusFor(const Client& subscriber, const Client& publisher) {
    auto byUid = subscriber.byUid.find(publisher.uid);
    if (byUid != subscriber.byUid.end()) return byUid->second;
    auto byAccount = subscriber.byAccount.find(publisher.account);
    if (byAccount != subscriber.byAccount.end()) return byAccount->second;
    return subscriber.defaultStatus;
  }
  rtc::protocol::PublishStatusEntry entryOf(const Client& c) const {
    rtc::protocol::PublishStatusEntry e;
    e.uid = c.uid;
    e.account = c.account;
    for (const auto& [id, meta] : c.open) {
      e.word3 |= 256u << id;
      e.attributes.push_back({id, meta});
    }
    return e;
  }
  uint32_t nextVersion() {
    if (repeat_) {
      repeat_ = false;
      return version_;
    }
    version_ += skip_ ? 2 : 1;
    skip_ = false;
    return version_;
  }
  void queue(size_t client, const ::commons::packet& message) {
    ::commons::packer pk;
    message.pack(pk);
    queue_.emplace_back(client,
                        std::string(reinterpret_cast<const char*>(pk.message()), pk.length()));
  }
  void broadcast(const ::commons::packet& message) {
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i]->online) queue(i, message);
    }
  }
  void sendTable(size_t client) {
    rtc::protocol::VosRemoteNotify173 table;
    table.version = version_;
    for (const auto& c : clients_) {
      if (c->online) table.entries.push_back(entryOf(*c));
    }
    queue(client, table);
  }
  void changed(const Client& c) {
    rtc::protocol::VosRemoteNotify174 inc;
    inc.version = nextVersion();
    inc.updated.push_back(entryOf(c));
    broadcast(inc);
  }
  int publish(size_t client, const rtc::DataStreamConfig& config) {
    Client& c = *clients_.at(client);
    if (!config.hasStreamId || config.streamId < 0 || config.streamId > 7) return 3;
    const auto id = static_cast<uint8_t>(config.streamId);
    if (c.open.count(id)) return 3;
    c.open[id] = config.meta;
    changed(c);
    updateRelays();
    return 0;
  }
  int unpublish(size_t client, int32_t streamId) {
    Client& c = *clients_.at(client);
    if (!c.open.erase(static_cast<uint8_t>(streamId))) return 3;
    updateRelays();
    changed(c);
    return 0;
  }
  int relay(size_t client, int32_t streamId, const rtc::DataStreamFrame& frame,
            uint32_t* sequence) {
    const Client& from = *clients_.at(client);
    if (!from.open.count(static_cast<uint8_t>(streamId))) return 2;
    rtc::DataStreamFrame numbered = frame;
    numbered.sequence = (*sequence)++;
    for (const auto& to : clients_) {
      auto it = to->relays.find({from.uid, static_cast<uint8_t>(streamId)});
      if (it != to->relays.end() && to->streams) to->streams->onRemoteDataStreamFrame(it->second, numbered);
    }
    return 0;
  }
  // Opens and closes the relayed streams to match statuses and streams.
  void updateRelays() {
    for (const auto& to : clients_) {
      for (const auto& from : clients_) {
        if (to == from) continue;
        const uint32_t wanted = to->online ? statusFor(*to, *from) : 0;
        for (uint8_t id = 0; id < 8; ++id) {
          const auto key = std::make_pair(from->uid, id);
          auto open = from->open.find(id);
          const bool relay = open != from->open.end() && (wanted & (256u << id)) != 0;
          auto existing = to->relays.find(key);
          if (relay && existing == to->relays.end()) {
            const uint64_t uniqueId = ++uniqueIds_;
            to->relays[key] = uniqueId;
            rtc::DataStreamInfo info;
            info.hasStreamId = true;
            info.streamId = id;
            info.meta = open->second;
            if (to->streams) to->streams->onRemoteDataStreamCreated(uniqueId, from->uid, from->account, info);
          } else if (!relay && existing != to->relays.end()) {
            const uint64_t uniqueId = existing->second;
            to->relays.erase(existing);
            if (to->streams) to->streams->onRemoteDataStreamDestroyed(uniqueId);
          }
        }
      }
    }
  }

  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::deque<std::pair<size_t, std::string>> queue_;
  uint32_t version_ = 1;
  uint64_t uniqueIds_ = 0;
  bool skip_ = false;
  bool repeat_ = false;
  bool withholdTables_ = false;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_PUBLISH_STATUS_EDGE_H
