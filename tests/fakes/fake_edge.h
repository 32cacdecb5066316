// A fake messaging edge server on the loopback packet server, over TCP or
// TLS (a leaf of the test PKI): logins, ping and pong, kick-outs, relay of
// channel and user messages between logged-in connections, scripted publish
// acknowledgements, offline batches and message history.
//
// What it does, in the server's words:
// - Login (uri 18, or 11): answered with uri 19 (or 12) carrying the login
//   code (0 unless set) and the server time; with code 0 the connection is
//   logged in as the request's user, and messages kept for that user while
//   it was away follow as one offline batch.
// - Ping: answered with a pong carrying the server time.
// - Logout (uri 24), a kick-out or the connection closing end the login.
// - Publish (uri 100): the next scripted acknowledgement is sent back (by
//   default code 0 at once). Unless that code is an error (not 0; no answer
//   counts as a lost acknowledgement), the message gets the server time as
//   its timestamp (the clock then moves on by one millisecond), is stored
//   when it asks for history, and is relayed: a channel message to every
//   other open connection that joined the channel (joinChannel), a user
//   message to the target user's connections, or kept for the user's next
//   login. Each copy received is relayed, resends included, as after a
//   lost acknowledgement; history keeps one copy per key. Channels and users
//   share one name space here.
// - History (uri 633): newest first, within [end, start] (0: unbounded),
//   `count` at most per page, with hasMore and the next page's start. A user
//   may read only its own history (kHistoryDenied otherwise); end >= start
//   when both are set gives kHistoryBadRange; setHistoryCode forces a code.
// - Sync link (with Options::sync, the default): a sync init (uri 751, or
//   754 for decoupled sync) is acknowledged with uri 752 (code 0, the
//   request's seq). Service-6379 frames of a logged-in connection go, without
//   their length prefix, to the edge's FakeSyncService as that connection's
//   own client; what the service answers to any client goes back to that
//   client's connection, prefixed again. Frames for closed connections and
//   from connections not logged in are dropped.
//
// Other modules add their handlers on server() (uris this class does not
// take) and find the login of a connection through userOf / connectionsOf.
// With Options::storage the edge also serves metadata and locks through its
// own FakeEdgeStorage, which hears of each logout before the login ends.
//
// Thread-safe: every public function may be called from any thread; the
// handlers run on the packet server's thread.
#ifndef ZP_TESTS_FAKES_FAKE_EDGE_H
#define ZP_TESTS_FAKES_FAKE_EDGE_H

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fakes/packet_server.h"

namespace commons {
class packet;
}

namespace zorva::pyx {
class PyxMessagePacket;
}

namespace zorva::testing {

// The whole frame (length prefix included) of a packet.
std::vector<uint8_t> frameOf(const ::commons::packet& packet);
// Reads a whole frame into `out` (header included); false when the frame is
// cut short, its length prefix does not fit the bytes, or its body does not
// fill the packet's fields.
bool readFrame(const std::vector<uint8_t>& frame, ::commons::packet& out);

class FakeEdgeStorage;
class FakeSyncService;
class NytEdgeListener;

class FakeEdge {
 public:
  struct Options {
    // Empty: plain TCP. Else TLS with a leaf of the test PKI for this name.
    std::string tlsHost;
    int family = AF_INET;
    // The server clock in ms at start; it moves only by one per relayed
    // message and through setServerTime.
    uint64_t serverTime = 1700000000000;
    // Offline batches go out newest first (the client must sort them).
    bool reverseOfflineBatches = false;
    // Serve metadata and locks too (storage()). The clients use them only
    // when a console configuration such as FakeEdgeStorage's switches them
    // on (setConsoleConfig).
    bool storage = false;
    // Publishes kept for publishes() and frames kept by the packet server
    // (PacketServer::Options::record_limit), the first ones of the run;
    // publishCount counts them all. Long runs (benchmarks) set 0.
    size_t recordLimit = 4096;
    // Called on the server thread with each publish as it arrives, before
    // it is acknowledged or relayed (benchmarks time the stages with it).
    std::function<void(const pyx::PyxMessagePacket&)> publishObserver;
    // Acknowledge sync inits and relay sync frames to syncService().
    bool sync = true;
    // Serve the universal transport too (nyt(), nytPort()), on 127.0.0.1;
    // only for a plain TCP edge (no tlsHost), whose connections its
    // sessions join. The name its proofs are made for; empty: the test
    // PKI's default leaf.
    bool nyt = false;
    std::string nytProofHost;
  };

  // History response codes the fake gives on its own.
  static constexpr uint32_t kHistoryUnavailable = 4;
  static constexpr uint32_t kHistoryDenied = 5;
  static constexpr uint32_t kHistoryBadRange = 6;

  // One scripted answer to a publish: the acknowledgement's code (none: no
  // acknowledgement), sent `delay` after the publish (real time).
  struct Ack {
    std::optional<uint32_t> code = 0;
    std::chrono::milliseconds delay{0};
  };

  // A stored message, as history hands it out.
  struct Stored {
    std::string publisher;
    std::string target;
    std::string payload;  // as it travelled (compressed, encrypted)
    uint64_t flags = 0;
    uint64_t timestamp = 0;
    std::map<std::string, std::string> properties;
  };

  FakeEdge();
  explicit FakeEdge(Options options);
  ~FakeEdge();
  FakeEdge(const FakeEdge&) = delete;
  FakeEdge& operator=(const FakeEdge&) = delete;

  // ---- extension interface ----
  PacketServer& server();
  // The user logged in on `connection`; "" when none.
  std::string userOf(int connection) const;
  // The open connections logged in as `user`, ascending.
  std::vector<int> connectionsOf(const std::string& user) const;
  // Sends `frame` to one connection; false when it is not open.
  bool push(int connection, std::vector<uint8_t> frame);
  // The metadata and lock side; only with Options::storage.
  FakeEdgeStorage& storage();
  // Runs `fn` with the sync service under its lock, then sends every frame
  // the service queued meanwhile (injections included) to its connection.
  void withSyncService(const std::function<void(FakeSyncService&)>& fn);
  // Service-6379 frames taken from logged-in connections.
  size_t syncFrameCount() const;

  uint16_t port() const;
  std::string host() const;
  // The universal-transport listener; only with Options::nyt.
  NytEdgeListener& nyt();
  // Its UDP port; 0 without Options::nyt.
  uint16_t nytPort() const;

  // ---- logins ----
  // Code of the next login answers (0 accepts); for `user` only when given.
  void setLoginCode(uint32_t code, const std::string& user = "");
  // The console configuration (JSON) sent with successful uri-19 answers.
  void setConsoleConfig(std::string json);
  // Sends a kick-out to `connection` and ends its login; false when closed.
  bool kickOut(int connection, uint32_t code);
  uint64_t serverTime() const;
  void setServerTime(uint64_t ms);

  // ---- channel joins ----
  // The handlers of message-channel joins (FakeChannelJoins) keep these:
  // a logged-in connection that joined a channel receives its messages
  // until it leaves, is kicked out of the channel or its login ends. Joins
  // of a connection that is not logged in are ignored.
  void joinChannel(int connection, const std::string& channel);
  void leaveChannel(int connection, const std::string& channel);
  bool isJoined(int connection, const std::string& channel) const;

  // ---- messages ----
  // Copies of messages to `target` (a channel or a user) relayed to the
  // connections of `user`.
  size_t relayCount(const std::string& user, const std::string& target) const;
  // Answers to the next publishes, one per publish, before the default.
  void scriptAcks(std::vector<Ack> acks);
  void setDefaultAck(Ack ack);
  // The publishes received (resends included), in order, up to
  // Options::recordLimit.
  std::vector<pyx::PyxMessagePacket> publishes() const;
  size_t publishCount() const;
  // Messages kept for `user` until its next login.
  size_t offlineCount(const std::string& user) const;

  // ---- history ----
  // Adds an entry to the history of a channel (or of a user).
  void storeHistory(const std::string& channelOrUser, Stored message);
  std::vector<Stored> history(const std::string& channelOrUser) const;
  // Forces the code of history answers (none: the fake decides); a forced
  // code other than 0 answers without entries.
  void setHistoryCode(std::optional<uint32_t> code);
  // No answer to history requests while set.
  void setHistorySilent(bool silent);
  size_t historyRequestCount() const;

 private:
  using Replies = std::vector<PacketServer::Reply>;
  Replies onLogin(const PacketServer::Packet& p);
  Replies onPing(const PacketServer::Packet& p);
  Replies onLogout(const PacketServer::Packet& p);
  Replies onPublish(const PacketServer::Packet& p);
  Replies onHistory(const PacketServer::Packet& p);
  Replies onSyncInit(const PacketServer::Packet& p);
  Replies onSyncFrame(const PacketServer::Packet& p);
  // Sends every queued service frame to its client's connection; from the
  // server thread (handlers) or through push otherwise. Guarded by syncMu_.
  void flushSyncLocked(bool fromHandler);
  // Guarded by mu_.
  bool isLoggedInLocked(int connection) const;
  // The login of `connection` ends, and with it its channel joins.
  void endLoginLocked(int connection);
  std::vector<int> connectionsOfLocked(const std::string& user) const;

  const Options options_;

  mutable std::mutex mu_;  // guards the fields up to server_
  std::map<int, std::string> logins_;
  std::map<std::string, uint32_t> loginCodes_;  // "" for every user
  std::string consoleConfig_;
  uint64_t clock_ = 0;
  std::set<std::pair<int, std::string>> joined_;  // (connection, channel)
  std::map<std::pair<std::string, std::string>, size_t> relays_;  // (user, target)
  std::deque<Ack> acks_;
  Ack defaultAck_;
  std::vector<std::vector<uint8_t>> publishFrames_;
  size_t publishTotal_ = 0;
  std::map<std::string, std::vector<std::vector<uint8_t>>> offline_;
  std::map<std::string, std::vector<Stored>> history_;
  std::set<std::string> storedKeys_;  // "<target>:<key>" stored once
  std::optional<uint32_t> historyCode_;
  bool historySilent_ = false;
  size_t historyRequests_ = 0;

  // Made in the constructor and fixed after it. Declared before the server:
  // the logout handler uses it until the server's thread stops.
  std::unique_ptr<FakeEdgeStorage> storage_;
  // Guards the sync service and its client map; taken after mu_, never
  // before it.
  mutable std::mutex syncMu_;
  std::unique_ptr<FakeSyncService> sync_;
  std::map<int, size_t> syncClients_;  // connection -> service client
  size_t syncFrames_ = 0;
  // Its thread runs the handlers, so it stops before the rest goes.
  PacketServer server_;
  // After the server: its sessions hold connections to it.
  std::unique_ptr<NytEdgeListener> nyt_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_EDGE_H
