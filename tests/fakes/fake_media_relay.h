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
  template <class T>
  static bool decode(const PacketServer::Packet& p, T& message) {
    ::commons::unpacker up(p.frame.data(), p.frame.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri)) return false;
    up.rewind();
    message.unmarshall(up);
    return up.ok();
  }
  // The sender's uid of a media frame: every one of them starts with u32
  // cid, u32 uid.
  static uint32_t senderOf(const PacketServer::Packet& p) {
    ::commons::unpacker up(p.frame.data(), p.frame.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri)) return 0;
    up.rewind();
    up.popUint16();
    up.popUint16();
    up.popUint32();
    const uint32_t uid = up.popUint32();
    return up.ok() ? uid : 0;
  }

  void onFrame(const PacketServer::Packet& p) {
    if (p.service != rtc::protocol::kVosService) return;
    ++counts_[p.uri];
    if (keep_.count(p.uri) != 0) kept_[p.uri].push_back(p.frame);
    if (dropOnce_.erase(p.uri) != 0 || dropAlways_.count(p.uri) != 0) return;
    switch (p.uri) {
      case rtc::protocol::VosLoginReq::kUri: {
        rtc::protocol::VosLoginReq login;
        if (decode(p, login)) acceptLogin(p, login);
        break;
      }
      case rtc::protocol::VosEncryptedLoginReq::kUri: {
        rtc::protocol::VosEncryptedLoginReq scrambled;
        if (!decode(p, scrambled)) return;
        // The detail map travels scrambled, as a packed message of its own.
        std::vector<uint8_t> bytes;
        if (rtc::VosCipher::decrypt(scrambled.scrambledDetail, bytes) != 0) return;
        ::commons::unpacker up(bytes.data(), bytes.size());
        up.popUint16();
        rtc::protocol::VosLoginReq login;
        login.cid = scrambled.cid;
        login.uid = scrambled.uid;
        login.version = scrambled.version;
        login.ts = scrambled.ts;
        login.ticket = scrambled.ticket;
        login.detail = up.popMapU32();
        if (up.ok()) acceptLogin(p, login);
        break;
      }
      case rtc::protocol::VosPing1::kUri: {
        rtc::protocol::VosPing1 ping;
        if (!decode(p, ping)) return;
        rtc::protocol::VosPong1 pong;
        pong.cid = ping.cid;
        pong.uid = ping.uid;
        pong.seq = ping.seq;
        pong.sync = ping.sync;
        pong.time1 = ping.ts;
        pong.time2 = ping.ts + 1;
        if (cutOff_.count(ping.uid) == 0) emitTo(ping.uid, pong);
        break;
      }
      case rtc::protocol::VosAudioRexferReq3::kUri: {
        rtc::protocol::VosAudioRexferReq3 req;
        if (!decode(p, req)) return;
        rtc::protocol::VosAudioRexferReq ask;
        ask.cid = req.cid;
        ask.uid = req.uid;
        ask.value = req.value;
        ask.seqs = req.seqs;
        emitTo(req.peerUid, ask);
        break;
      }
      case rtc::protocol::VosDataStreamRexferReq::kUri: {
        // The request names the stream's sender in its value field.
        rtc::protocol::VosDataStreamRexferReq req;
        if (!decode(p, req)) return;
        emitTo(req.value, req);
        break;
      }
      case rtc::protocol::VosPeerMessage::kUri: {
        // To the addressee only, from the client at the packet's address
        // whatever the packet claims; nothing from a client not logged in.
        rtc::protocol::VosPeerMessage m;
        if (!decode(p, m)) return;
        const uint32_t sender = clientAt(p);
        if (sender == 0 || m.peerUid == sender) return;
        m.uid = sender;
        emitTo(m.peerUid, m);
        break;
      }
      case rtc::protocol::VosRelayPacket::kUri: {
        // Meant for the edge itself (a client's metering report): the inner
        // message is counted, and kept when asked, under its own uri.
        rtc::protocol::VosRelayPacket relayed;
        if (!decode(p, relayed)) return;
        const auto* bytes = reinterpret_cast<const uint8_t*>(relayed.payload.data());
        ::commons::unpacker inner(bytes, static_cast<uint32_t>(relayed.payload.size()));
        uint16_t innerService = 0;
        uint16_t innerUri = 0;
        if (!inner.readHeader(innerService, innerUri)) return;
        ++counts_[innerUri];
        if (keep_.count(innerUri) != 0) {
          kept_[innerUri].emplace_back(bytes, bytes + relayed.payload.size());
        }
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
        relay(senderOf(p), p);
        break;
      default: break;
    }
  }
  // Either login form: the sender becomes a client and is answered.
  void acceptLogin(const PacketServer::Packet& p, const rtc::protocol::VosLoginReq& login) {
    clients_[login.uid] = Peer{p.peer, p.peer_len};
    logins_.push_back(login);
    rtc::protocol::VosLoginRes res;
    const auto refusal = refusals_.find(login.uid);
    res.result = refusal == refusals_.end() ? 0 : refusal->second;
    emitTo(login.uid, res);
    if (res.result != 0) clients_.erase(login.uid);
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
  void emitTo(uint32_t uid, const ::commons::packet& message) {
    auto it = clients_.find(uid);
    if (it == clients_.end()) return;
    ::commons::packer pk;
    message.pack(pk);
    server_.injectUdp(it->second.address, it->second.length,
                      std::vector<uint8_t>(pk.message(), pk.message() + pk.length()));
    ++sentTo_[{uid, message.uri()}];
  }

  mutable std::mutex mutex_;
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
