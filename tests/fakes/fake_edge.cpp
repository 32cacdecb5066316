#include "fakes/fake_edge.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/packer.h"
#include "base/packet.h"
#include "crdt_client/proxy_client/var_length.h"
#include "fakes/fake_edge_nyt.h"
#include "fakes/fake_edge_storage.h"
#include "fakes/fake_sync_service.h"
#include "fakes/test_pki.h"
#include "fakes/tls_stream_layer.h"
#include "pyx/link/link_packets.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/message_packets.h"
#include "pyx/message/pyx_message.h"
#include "sync/sync_frame.h"

namespace zorva::testing {

namespace {

using pyx::kPyxService;
using Reply = PacketServer::Reply;

// What the server passes on of a sender's flags: kind, compression,
// encryption and its overhead. The rest is the sender's own view.
constexpr uint64_t kRelayedFlags = 0xffull | (0x3ull << 12) | (0x3full << 24);
constexpr uint64_t kFlagOffline = 1ull << 11;
constexpr uint64_t kFlagOfflineBatch = 1ull << 18;
constexpr uint64_t kFlagStoreInHistory = 1ull << 30;
constexpr uint16_t kEdgeSyncService = 6379;

PacketServer::Options serverOptions(const FakeEdge::Options& o) {
  PacketServer::Options s;
  s.udp = false;
  s.family = o.family;
  s.record_limit = o.recordLimit;
  if (!o.tlsHost.empty()) {
    TestCertSpec spec;
    spec.commonName = o.tlsHost;
    spec.dnsNames = {o.tlsHost};
    spec.issuer = &testPki().ca;
    spec.serial = 77;
    s.tcp_layer = tlsServerLayer(makeTestCert(spec));
  }
  return s;
}

std::string keyText(const pyx::PyxMessagePacket& m) {
  return std::to_string(m.instanceId) + "-" + std::to_string(m.dialogId) + "#" +
         std::to_string(m.seq);
}

}  // namespace

std::vector<uint8_t> frameOf(const ::commons::packet& packet) {
  ::commons::packer pk;
  packet.pack(pk);
  return std::vector<uint8_t>(pk.message(), pk.message() + pk.length());
}

bool readFrame(const std::vector<uint8_t>& frame, ::commons::packet& out) {
  ::commons::unpacker up(frame.data(), frame.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  // Checks the length prefix against the bytes and leaves `up` past it.
  if (!up.readHeader(service, uri)) return false;
  out.unmarshall(up);
  return up.ok();
}

FakeEdge::FakeEdge() : FakeEdge(Options{}) {}

FakeEdge::FakeEdge(Options options)
    : options_(std::move(options)), clock_(options_.serverTime), server_(serverOptions(options_)) {
  using P = PacketServer::Packet;
  if (options_.storage) {
    storage_ = std::make_unique<FakeEdgeStorage>(
        server_, [this](int connection) { return userOf(connection); },
        [this](int connection, std::vector<uint8_t> frame) {
          return push(connection, std::move(frame));
        });
  }
  server_.setHandler(kPyxService, pyx::kUriLoginRequestV2,
                     [this](const P& p) { return onLogin(p); });
  server_.setHandler(kPyxService, pyx::kUriLoginRequest, [this](const P& p) { return onLogin(p); });
  server_.setHandler(kPyxService, pyx::kUriPing, [this](const P& p) { return onPing(p); });
  server_.setHandler(kPyxService, pyx::kUriLogout, [this](const P& p) { return onLogout(p); });
  server_.setHandler(kPyxService, pyx::kUriMessage, [this](const P& p) { return onPublish(p); });
  server_.setHandler(kPyxService, pyx::kUriHistoryRequest,
                     [this](const P& p) { return onHistory(p); });
  if (options_.sync) {
    sync_ = std::make_unique<FakeSyncService>();
    server_.setHandler(kPyxService, pyx::kUriSyncInit, [this](const P& p) { return onSyncInit(p); });
    server_.setHandler(kPyxService, pyx::kUriSyncInitDecoupled,
                       [this](const P& p) { return onSyncInit(p); });
    // Sync frames carry the sync wire's own uris: all of the service's go here.
    server_.setDefaultHandler([this](const P& p) {
      return p.service == kEdgeSyncService ? onSyncFrame(p) : Replies{};
    });
  }
  if (options_.nyt) {
    assert(options_.tlsHost.empty() && "the listener's connections to the edge are plain");
    NytEdgeListener::Options nyt;
    nyt.edge = &server_;
    nyt.proofHost = options_.nytProofHost;
    nyt_ = std::make_unique<NytEdgeListener>(nyt);
  }
}

FakeEdge::~FakeEdge() = default;

FakeEdgeStorage& FakeEdge::storage() {
  assert(storage_ && "FakeEdge made without Options::storage");
  return *storage_;
}

PacketServer& FakeEdge::server() { return server_; }

NytEdgeListener& FakeEdge::nyt() {
  assert(nyt_ && "FakeEdge made without Options::nyt");
  return *nyt_;
}

uint16_t FakeEdge::nytPort() const { return nyt_ ? nyt_->port() : 0; }
uint16_t FakeEdge::port() const { return server_.tcpPort(); }
std::string FakeEdge::host() const { return server_.host(); }

bool FakeEdge::isLoggedInLocked(int connection) const {
  return logins_.count(connection) != 0 && server_.isOpen(connection);
}

std::string FakeEdge::userOf(int connection) const {
  std::lock_guard<std::mutex> lk(mu_);
  return isLoggedInLocked(connection) ? logins_.at(connection) : std::string();
}

std::vector<int> FakeEdge::connectionsOfLocked(const std::string& user) const {
  std::vector<int> out;
  for (const auto& [connection, who] : logins_) {
    if (who == user && server_.isOpen(connection)) out.push_back(connection);
  }
  return out;
}

std::vector<int> FakeEdge::connectionsOf(const std::string& user) const {
  std::lock_guard<std::mutex> lk(mu_);
  return connectionsOfLocked(user);
}

bool FakeEdge::push(int connection, std::vector<uint8_t> frame) {
  if (!server_.isOpen(connection)) return false;
  return server_.injectTcp(connection, std::move(frame));
}

void FakeEdge::setLoginCode(uint32_t code, const std::string& user) {
  std::lock_guard<std::mutex> lk(mu_);
  loginCodes_[user] = code;
}

void FakeEdge::setConsoleConfig(std::string json) {
  std::lock_guard<std::mutex> lk(mu_);
  consoleConfig_ = std::move(json);
}

bool FakeEdge::kickOut(int connection, uint32_t code) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    endLoginLocked(connection);
  }
  pyx::PyxKickedOutPacket kick;
  kick.code = code;
  return push(connection, frameOf(kick));
}

uint64_t FakeEdge::serverTime() const {
  std::lock_guard<std::mutex> lk(mu_);
  return clock_;
}

void FakeEdge::setServerTime(uint64_t ms) {
  std::lock_guard<std::mutex> lk(mu_);
  clock_ = ms;
}

void FakeEdge::joinChannel(int connection, const std::string& channel) {
  std::lock_guard<std::mutex> lk(mu_);
  if (isLoggedInLocked(connection)) joined_.insert({connection, channel});
}

void FakeEdge::leaveChannel(int connection, const std::string& channel) {
  std::lock_guard<std::mutex> lk(mu_);
  joined_.erase({connection, channel});
}

bool FakeEdge::isJoined(int connection, const std::string& channel) const {
  std::lock_guard<std::mutex> lk(mu_);
  return joined_.count({connection, channel}) != 0;
}

size_t FakeEdge::relayCount(const std::string& user, const std::string& target) const {
  std::lock_guard<std::mutex> lk(mu_);
  const auto it = relays_.find({user, target});
  return it == relays_.end() ? 0 : it->second;
}

void FakeEdge::endLoginLocked(int connection) {
  logins_.erase(connection);
  for (auto it = joined_.lower_bound({connection, std::string()});
       it != joined_.end() && it->first == connection;) {
    it = joined_.erase(it);
  }
}

void FakeEdge::scriptAcks(std::vector<Ack> acks) {
  std::lock_guard<std::mutex> lk(mu_);
  acks_.insert(acks_.end(), acks.begin(), acks.end());
}

void FakeEdge::setDefaultAck(Ack ack) {
  std::lock_guard<std::mutex> lk(mu_);
  defaultAck_ = ack;
}

std::vector<pyx::PyxMessagePacket> FakeEdge::publishes() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<pyx::PyxMessagePacket> out;
  for (const auto& f : publishFrames_) {
    pyx::PyxMessagePacket m;
    readFrame(f, m);
    out.push_back(std::move(m));
  }
  return out;
}

size_t FakeEdge::publishCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return publishTotal_;
}

size_t FakeEdge::offlineCount(const std::string& user) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = offline_.find(user);
  return it == offline_.end() ? 0 : it->second.size();
}

void FakeEdge::storeHistory(const std::string& channelOrUser, Stored message) {
  std::lock_guard<std::mutex> lk(mu_);
  history_[channelOrUser].push_back(std::move(message));
}

std::vector<FakeEdge::Stored> FakeEdge::history(const std::string& channelOrUser) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = history_.find(channelOrUser);
  return it == history_.end() ? std::vector<Stored>() : it->second;
}

void FakeEdge::setHistoryCode(std::optional<uint32_t> code) {
  std::lock_guard<std::mutex> lk(mu_);
  historyCode_ = code;
}

void FakeEdge::setHistorySilent(bool silent) {
  std::lock_guard<std::mutex> lk(mu_);
  historySilent_ = silent;
}

size_t FakeEdge::historyRequestCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return historyRequests_;
}

FakeEdge::Replies FakeEdge::onLogin(const PacketServer::Packet& p) {
  const bool v2 = p.uri == pyx::kUriLoginRequestV2;
  std::string user;
  if (v2) {
    pyx::PyxLoginRequestV2Packet req;
    if (!readFrame(p.frame, req)) return {};
    user = req.userId;
  } else {
    pyx::PyxLoginRequestPacket req;
    if (!readFrame(p.frame, req)) return {};
    user = req.userId;
  }
  std::vector<std::vector<uint8_t>> batch;
  uint32_t code = 0;
  uint64_t now = 0;
  std::string config;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto c = loginCodes_.find(user);
    if (c == loginCodes_.end()) c = loginCodes_.find("");
    code = c == loginCodes_.end() ? 0 : c->second;
    now = clock_;
    config = consoleConfig_;
    if (code == 0) {
      // A new login on the connection starts without the old one's joins.
      endLoginLocked(p.connection);
      logins_[p.connection] = user;
      auto kept = offline_.find(user);
      if (kept != offline_.end()) {
        batch = std::move(kept->second);
        offline_.erase(kept);
      }
    }
  }
  Replies replies;
  if (v2) {
    pyx::PyxLoginResponseV2Packet resp;
    resp.code = code;
    resp.serverTimestamp = now;
    if (code == 0 && !config.empty()) resp.properties[pyx::kLoginRespPropConsoleConfig] = config;
    replies.push_back({frameOf(resp), {}});
  } else {
    pyx::PyxLoginResponsePacket resp;
    resp.code = code;
    replies.push_back({frameOf(resp), {}});
  }
  if (options_.reverseOfflineBatches) std::reverse(batch.begin(), batch.end());
  for (auto& f : batch) {
    pyx::PyxMessagePacket m;
    readFrame(f, m);
    m.flags |= kFlagOffline | kFlagOfflineBatch;
    replies.push_back({frameOf(m), {}});
  }
  return replies;
}

FakeEdge::Replies FakeEdge::onPing(const PacketServer::Packet&) {
  pyx::PyxPongPacket pong;
  pong.serverTime = serverTime();
  return {{frameOf(pong), {}}};
}

FakeEdge::Replies FakeEdge::onLogout(const PacketServer::Packet& p) {
  // The storage looks the connection's user up, so it hears of the logout
  // while the login still stands; it takes mu_ itself through userOf.
  pyx::PyxLogoutPacket logout;
  if (storage_ && readFrame(p.frame, logout)) {
    storage_->onLogout(p.connection, (logout.flag & 1) != 0);
  }
  std::lock_guard<std::mutex> lk(mu_);
  endLoginLocked(p.connection);
  return {};
}

FakeEdge::Replies FakeEdge::onPublish(const PacketServer::Packet& p) {
  pyx::PyxMessagePacket m;
  if (!readFrame(p.frame, m)) return {};
  if (options_.publishObserver) options_.publishObserver(m);
  Ack ack;
  std::vector<int> receivers;
  std::vector<uint8_t> relayed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    publishTotal_++;
    if (publishFrames_.size() < options_.recordLimit) publishFrames_.push_back(p.frame);
    if (!acks_.empty()) {
      ack = acks_.front();
      acks_.pop_front();
    } else {
      ack = defaultAck_;
    }
    // Only a logged-in publisher is served; an error answer delivers nothing.
    const bool deliver = isLoggedInLocked(p.connection) && ack.code.value_or(0) == 0;
    if (deliver) {
      const bool toUser = pyx::isUserKind(pyx::kindOfFlags(m.flags));
      const bool store = (m.flags & kFlagStoreInHistory) != 0;
      m.publisher = logins_.at(p.connection);
      m.timestamp = clock_++;
      m.flags &= kRelayedFlags;
      relayed = frameOf(m);
      if (store) {
        Stored s{m.publisher, m.target, m.payload, m.flags, m.timestamp, m.properties};
        for (const std::string& owner : toUser ? std::vector<std::string>{m.target, m.publisher}
                                               : std::vector<std::string>{m.target}) {
          if (storedKeys_.insert(owner + ":" + keyText(m)).second) history_[owner].push_back(s);
        }
      }
      if (toUser) {
        receivers = connectionsOfLocked(m.target);
        if (receivers.empty()) offline_[m.target].push_back(relayed);
      } else {
        for (const auto& [connection, channel] : joined_) {
          if (channel == m.target && connection != p.connection && isLoggedInLocked(connection)) {
            receivers.push_back(connection);
          }
        }
      }
      for (int c : receivers) relays_[{logins_.at(c), m.target}]++;
    }
  }
  // Relayed before the acknowledgement goes back, from this handler: the
  // receivers need not wait for the server's next turn.
  for (int c : receivers) server_.sendFromHandler(c, relayed);
  if (!ack.code) return {};
  pyx::PyxMessageAckPacket reply;
  reply.instanceId = m.instanceId;
  reply.dialogId = m.dialogId;
  reply.seq = m.seq;
  reply.code = *ack.code;
  return {{frameOf(reply), ack.delay}};
}

FakeEdge::Replies FakeEdge::onHistory(const PacketServer::Packet& p) {
  pyx::PyxHistoryRequestPacket req;
  if (!readFrame(p.frame, req)) return {};
  pyx::PyxHistoryResponsePacket resp;
  resp.requestKey = req.requestKey;
  resp.channel = req.channel;
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++historyRequests_;
    if (historySilent_) return {};
    const bool ownUser = req.channelKind == 1 || (isLoggedInLocked(p.connection) &&
                                                  logins_.at(p.connection) == req.channel);
    if (historyCode_) {
      resp.code = *historyCode_;
    } else if (!ownUser) {
      resp.code = kHistoryDenied;
    } else if (req.start != 0 && req.end != 0 && req.end >= req.start) {
      resp.code = kHistoryBadRange;
    }
    if (resp.code == 0) {
      std::vector<Stored> page;
      if (auto it = history_.find(req.channel); it != history_.end()) {
        for (const Stored& s : it->second) {
          if ((req.start == 0 || s.timestamp <= req.start) && s.timestamp >= req.end) {
            page.push_back(s);
          }
        }
      }
      std::stable_sort(page.begin(), page.end(),
                       [](const Stored& a, const Stored& b) { return a.timestamp > b.timestamp; });
      if (page.size() > req.count) {
        page.resize(req.count);
        resp.hasMore = 1;
        resp.newStart = page.empty() ? req.start : page.back().timestamp - 1;
      }
      for (const Stored& s : page) {
        resp.entries.push_back({s.publisher, s.payload, s.flags, s.timestamp, s.properties});
      }
    }
  }
  return {{frameOf(resp), {}}};
}

}  // namespace zorva::testing

namespace zorva::testing {

FakeEdge::Replies FakeEdge::onSyncInit(const PacketServer::Packet& p) {
  pyx::PyxSyncInitPacket init;
  if (!readFrame(p.frame, init)) return {};
  pyx::PyxSyncInitAckPacket ack;
  ack.seq = init.seq;
  ack.code = 0;
  return {{frameOf(ack), {}}};
}

FakeEdge::Replies FakeEdge::onSyncFrame(const PacketServer::Packet& p) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!isLoggedInLocked(p.connection)) return {};
  }
  std::span<const uint8_t> in(p.frame.data(), p.frame.size());
  uint64_t total = 0;
  if (!crdt_client::readVarLength(in, total) || total != p.frame.size()) return {};
  std::lock_guard<std::mutex> lk(syncMu_);
  ++syncFrames_;
  auto it = syncClients_.find(p.connection);
  if (it == syncClients_.end()) it = syncClients_.emplace(p.connection, sync_->addClient()).first;
  sync_->onClientBytes(it->second, in);
  flushSyncLocked(true);
  return {};
}

void FakeEdge::flushSyncLocked(bool fromHandler) {
  std::string prefix;
  std::vector<bool> owned(sync_->clientCount(), false);
  for (const auto& [connection, client] : syncClients_) {
    owned[client] = true;
    auto& box = sync_->outbox(client);
    while (!box.empty()) {
      const std::string body = std::move(box.front());
      box.pop_front();
      base::buildSyncFramePrefix(body.size(), prefix);
      std::vector<uint8_t> frame(prefix.begin(), prefix.end());
      frame.insert(frame.end(), body.begin(), body.end());
      if (fromHandler) {
        server_.sendFromHandler(connection, frame);
      } else {
        push(connection, std::move(frame));
      }
    }
  }
  // Client 0 and the clients of no connection have no one to hear them.
  for (size_t client = 0; client < owned.size(); ++client) {
    if (!owned[client]) sync_->outbox(client).clear();
  }
}

void FakeEdge::withSyncService(const std::function<void(FakeSyncService&)>& fn) {
  assert(sync_ && "FakeEdge made without Options::sync");
  std::lock_guard<std::mutex> lk(syncMu_);
  fn(*sync_);
  flushSyncLocked(false);
}

size_t FakeEdge::syncFrameCount() const {
  std::lock_guard<std::mutex> lk(syncMu_);
  return syncFrames_;
}

}  // namespace zorva::testing
