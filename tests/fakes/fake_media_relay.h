// A media edge server on loopback UDP that relays between the classic edge
// clients logged into it: it answers logins (code 0) and pings, passes
// broadcast, unicast, audio (both formats and their resends) and
// data-stream messages from each client to every other one, passes a peer
// message (143) to its addressee only, with the sender set to the client it
// came from, turns an audio resend request (129) into a request to the
// named sender (26), and sends
// data-stream resend requests (120) and audio resend responses (130) on
// demand, and passes a receiver's data-stream resend request (120) to the
// stream's sender named in it. It can drop the next frame of a uri once,
// every frame of a uri until told otherwise, or the media frames a test's
// filter refuses (a lossy link), cut one client off from
// everything but login answers, and refuse one client's logins with a
// result code.
//
// Every datagram is read as one edge frame of a uri clients send, laid out
// as the protocol says (edge_wire.h, not the library's message classes);
// those that do not read are counted (undecodable()) and a test fails on
// any. A scrambled login (74) is answered in the scrambled form (75), a
// plain one (72) in the plain form. The relay says nothing of its own about
// who is in the channel: the users' broadcasts carry that.
//
// Answers and relays go out from the packet server's thread; counts let a
// test wait until the traffic it expects has passed.
#ifndef ZP_TESTS_FAKES_FAKE_MEDIA_RELAY_H
#define ZP_TESTS_FAKES_FAKE_MEDIA_RELAY_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "fakes/edge_wire.h"
#include "fakes/packet_server.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "rtc/signaling/vos_login.h"
#include "rtc/signaling/vos_media_messages.h"
#include "rtc/signaling/vos_session_messages.h"

namespace zorva::testing {

class FakeMediaRelay {
 public:
  FakeMediaRelay() : server_(udpOnly()) {
    server_.setDefaultHandler([this](const PacketServer::Packet& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      onFrame(p);
      return std::vector<PacketServer::Reply>{};
    });
  }

  uint16_t port() const { return server_.udpPort(); }

  // Frames of one uri received, and relayed (or injected) frames of one uri
  // sent to the client of `uid`.
  size_t count(uint16_t uri) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(uri);
    return it == counts_.end() ? 0 : it->second;
  }
  size_t sentTo(uint32_t uid, uint16_t uri) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sentTo_.find({uid, uri});
    return it == sentTo_.end() ? 0 : it->second;
  }
  // From now on, every frame of `uri` received is kept whole (prefix and
  // all) for frames(), and so is every message of `uri` a client relays to
  // the edge itself inside a relay packet (34), which is also counted under
  // its own uri: a client's report to the edge can be checked this way.
  void keepFrames(uint16_t uri) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_.insert(uri);
  }
  std::vector<std::vector<uint8_t>> frames(uint16_t uri) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = kept_.find(uri);
    return it == kept_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
  }
  // Every login request received, in order.
  std::vector<rtc::protocol::VosLoginReq> logins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
  }
  // Datagrams that did not read as client frames of the edge protocol.
  size_t undecodable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return undecodable_ + server_.malformedCount();
  }
  size_t loggedIn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
  }
  // The next frame of `uri` from any client is counted and not relayed.
  void dropNext(uint16_t uri) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropOnce_.insert(uri);
  }
  // Every frame of `uri` from any client is counted and not relayed while
  // `on` holds.
  void dropAll(uint16_t uri, bool on = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) {
      dropAlways_.insert(uri);
    } else {
      dropAlways_.erase(uri);
    }
  }
  // Asked for every media frame (audio, its resends, data streams,
  // broadcast and unicast) about to be relayed, on the server's thread and
  // under the relay's lock (it must not call back into the relay): false
  // drops the frame, counted but not relayed. Empty relays everything.
  void setRelayFilter(std::function<bool(const PacketServer::Packet&)> filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    relayFilter_ = std::move(filter);
  }
  // While `on` holds, the client of `uid` hears nothing but answers to its
  // logins: its pings go unanswered and nothing is relayed to it.
  void cutOff(uint32_t uid, bool on = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) {
      cutOff_.insert(uid);
    } else {
      cutOff_.erase(uid);
    }
  }
  // Logins of `uid` are answered with `result` and the sender is not taken
  // as a client; 0 (the default) accepts them again.
  void refuseLogins(uint32_t uid, uint32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (result == 0) {
      refusals_.erase(uid);
    } else {
      refusals_[uid] = result;
    }
  }
  // Sends `message` to the client of `uid` (nothing when it is unknown).
  void sendTo(uint32_t uid, const ::commons::packet& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    emitTo(uid, message);
  }

 private:
  struct Peer {
    sockaddr_storage address{};
    socklen_t length = 0;
  };

  static PacketServer::Options udpOnly() {
    PacketServer::Options o;
    o.tcp = false;
    o.record_limit = 0;
    return o;
  }
  void onFrame(const PacketServer::Packet& p) {
    edge_wire::Frame frame;
    if (!edge_wire::clientDatagramDecodes(p.frame.data(), p.frame.size(), frame)) {
      ++undecodable_;
      ++edge_wire::undecodableTotal();
      return;
    }
    ++counts_[p.uri];
    if (keep_.count(p.uri) != 0) kept_[p.uri].push_back(p.frame);
    if (dropOnce_.erase(p.uri) != 0 || dropAlways_.count(p.uri) != 0) return;
    switch (p.uri) {
      case edge_wire::kUriLogin:
      case edge_wire::kUriScrambledLogin: {
        edge_wire::Login login;
        if (!edge_wire::readLogin(frame, rtc::vosCipherKey(), login)) {
          ++undecodable_;
          ++edge_wire::undecodableTotal();
          return;
        }
        acceptLogin(p, login);
        break;
      }
      case edge_wire::kUriPing1: {
        uint32_t cid = 0;
        uint32_t uid = 0;
        std::vector<uint8_t> pong;
        if (!edge_wire::readSender(frame, cid, uid) || cutOff_.count(uid) != 0) return;
        if (edge_wire::pongFor(frame, kServerClockMs + ++pongs_, pong)) emitBytesTo(uid, std::move(pong));
        break;
      }
      case 129: {
        // A receiver's request for missing audio goes to the named sender as
        // the edge's own resend request (26): cid, uid, value, sequences.
        edge_wire::Reader r(frame.body, frame.size);
        const uint32_t cid = r.u32();
        const uint32_t uid = r.u32();
        const uint32_t peerUid = r.u32();
        const size_t n = r.length();
        std::vector<uint16_t> seqs;
        for (size_t i = 0; r.ok() && i < n; ++i) seqs.push_back(r.u16());
        const uint32_t value = r.u32();
        if (!r.done()) return;
        edge_wire::Writer ask;
        ask.u32(cid).u32(uid).u32(value).length(seqs.size());
        for (uint16_t seq : seqs) ask.u16(seq);
        emitBytesTo(peerUid, ask.frame(edge_wire::kEdgeService, 26));
        break;
      }
      case 120: {
        // The request names the stream's sender in its value field.
        edge_wire::Reader r(frame.body, frame.size);
        r.u32();
        r.u32();
        const uint32_t sender = r.u32();
        if (!r.ok()) return;
        emitBytesTo(sender, p.frame);
        break;
      }
      case 143: {
        // To the addressee only, from the client at the packet's address
        // whatever the packet claims; nothing from a client not logged in.
        const uint32_t sender = clientAt(p);
        uint32_t peerUid = 0;
        std::vector<uint8_t> relayed;
        if (sender == 0 || !edge_wire::relayedPeerMessage(frame, sender, peerUid, relayed) ||
            peerUid == sender) {
          return;
        }
        emitBytesTo(peerUid, std::move(relayed));
        break;
      }
      case 34: {
        // Meant for the edge itself (a client's metering report): the inner
        // message is counted, and kept when asked, under its own uri.
        edge_wire::Reader r(frame.body, frame.size);
        r.u32();
        r.u32();
        const std::string payload = r.bytes();
        edge_wire::Frame inner;
        const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
        if (!r.done() || !edge_wire::readFrame(bytes, payload.size(), inner)) return;
        ++counts_[inner.uri];
        if (keep_.count(inner.uri) != 0) kept_[inner.uri].emplace_back(bytes, bytes + payload.size());
        break;
      }
      case 97:   // broadcast
      case 31:   // unicast
      case 25:   // older audio
      case 27:
      case 144:  // newer audio
      case 145:
      case 119:  // data streams
      case 135:
      case 121:
      case 122:  // data-stream states
        if (relayFilter_ && !relayFilter_(p)) return;
        {
          uint32_t cid = 0;
          uint32_t sender = 0;
          if (edge_wire::readSender(frame, cid, sender)) relay(sender, p);
        }
        break;
      default: break;
    }
  }
  // Either login form: the sender becomes a client and is answered in the
  // form it used.
  void acceptLogin(const PacketServer::Packet& p, const edge_wire::Login& login) {
    clients_[login.uid] = Peer{p.peer, p.peer_len};
    rtc::protocol::VosLoginReq record;
    record.cid = login.cid;
    record.uid = login.uid;
    record.version = login.version;
    record.ts = login.ts;
    record.detail = login.detail;
    record.ticket = login.ticket;
    logins_.push_back(std::move(record));
    const auto refusal = refusals_.find(login.uid);
    const uint32_t result = refusal == refusals_.end() ? 0 : refusal->second;
    emitBytesTo(login.uid, edge_wire::loginAnswer(login.scrambled, rtc::vosCipherKey(), result,
                                                  kServerClockMs, {}));
    if (result != 0) clients_.erase(login.uid);
  }
  // The uid of the client logged in from the packet's address; 0 if none.
  uint32_t clientAt(const PacketServer::Packet& p) const {
    for (const auto& [uid, peer] : clients_) {
      if (peer.length == p.peer_len && std::memcmp(&peer.address, &p.peer, peer.length) == 0) {
        return uid;
      }
    }
    return 0;
  }
  void relay(uint32_t from, const PacketServer::Packet& p) {
    for (const auto& [uid, peer] : clients_) {
      if (uid == from || cutOff_.count(uid) != 0) continue;
      server_.injectUdp(peer.address, peer.length, p.frame);
      ++sentTo_[{uid, p.uri}];
    }
  }
  void emitBytesTo(uint32_t uid, std::vector<uint8_t> frame) {
    auto it = clients_.find(uid);
    if (it == clients_.end()) return;
    edge_wire::Frame f;
    const uint16_t uri = edge_wire::readFrame(frame.data(), frame.size(), f) ? f.uri : 0;
    server_.injectUdp(it->second.address, it->second.length, std::move(frame));
    ++sentTo_[{uid, uri}];
  }
  void emitTo(uint32_t uid, const ::commons::packet& message) {
    auto it = clients_.find(uid);
    if (it == clients_.end()) return;
    ::commons::packer pk;
    message.pack(pk);
    server_.injectUdp(it->second.address, it->second.length,
                      std::vector<uint8_t>(pk.message(), pk.message() + pk.length()));
    ++sentTo_[{uid, message.uri()}];
  }

  // The edge's clock in the login and pong answers (Unix ms).
  static constexpr uint64_t kServerClockMs = 1700000000000ull;

  mutable std::mutex mutex_;
  size_t undecodable_ = 0;
  uint64_t pongs_ = 0;
  std::set<uint32_t> cutOff_;
  std::map<uint32_t, uint32_t> refusals_;  // uid -> login result
  std::vector<rtc::protocol::VosLoginReq> logins_;
  std::map<uint32_t, Peer> clients_;
  std::map<uint16_t, size_t> counts_;
  std::map<std::pair<uint32_t, uint16_t>, size_t> sentTo_;
  std::set<uint16_t> dropOnce_;
  std::set<uint16_t> dropAlways_;
  std::set<uint16_t> keep_;
  std::function<bool(const PacketServer::Packet&)> relayFilter_;
  std::map<uint16_t, std::vector<std::vector<uint8_t>>> kept_;
  // Last: its thread runs the handlers, so it stops before the rest goes.
  PacketServer server_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_MEDIA_RELAY_H
