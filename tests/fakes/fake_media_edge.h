// A media edge server on loopback UDP for the classic edge clients, several
// at once: it reads every datagram as one edge frame (the protocol's own
// layouts, edge_wire.h) and counts those it cannot read; it answers logins
// (the plain form with a plain answer, the scrambled form with a scrambled
// one; a scripted result code and detail map), pings, time sync,
// client-role, instant-mode, renew-token and refresh-ticket requests
// (scripted codes, a wrong token or ticket, or no answer for one uri) and
// acknowledges each capability set, so that clients stop resending it; it
// relays each member's audio, broadcasts, unicasts and data-stream packets
// to the other members of its channel (the login's channel name) and a peer
// message to its addressee, and says nothing of its own about who is in a
// channel: the users' broadcasts carry that. It counts every frame by uri
// and keeps the last of each, sends notifications, resets, commands or any
// message on demand, and can go silent.
//
// Answers go out from the packet server's thread as soon as a frame arrives;
// received() and sent() let a test wait until both sides are in step before
// it moves the virtual clock.
#ifndef ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_H
#define ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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

class FakeMediaEdge {
 public:
  // The public address the edge reports back in detail entry 1.
  static constexpr char kWanAddress[] = "203.0.113.7";
  // The server receive time of every time-sync answer (Unix ms).
  static constexpr uint64_t kServerTimeMs = 1700000000000ull;

  FakeMediaEdge() : server_(PacketServer::udpOnly()) {
    server_.setDefaultHandler([this](const PacketServer::Packet& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      onFrame(p);
      // Counted once handled: a waiter that sees the count also sees what
      // the frame changed (its uri count, the answers sent).
      ++handled_;
      return std::vector<PacketServer::Reply>{};
    });
  }

  uint16_t port() const { return server_.udpPort(); }
  std::string host() const { return server_.host(); }

  // The result code of the next login answers (0: accepted) and their
  // detail map.
  void setLoginCode(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    loginCode_ = code;
  }
  void setLoginDetail(std::map<uint32_t, std::string> detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    loginDetail_ = std::move(detail);
  }
  // Silent: frames are still counted, nothing is answered.
  void setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
  }

  // No automatic answer to requests of `uri` (they are still counted).
  void setQuiet(uint16_t uri, bool quiet) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quiet) {
      quiet_[uri] = true;
    } else {
      quiet_.erase(uri);
    }
  }
  // Codes of the answers to role, instant-mode, renew and refresh requests.
  void setRoleCode(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    roleCode_ = code;
  }
  // The role a role answer grants; 0: the one asked for.
  void setGrantedRole(uint16_t role) {
    std::lock_guard<std::mutex> lock(mutex_);
    grantedRole_ = role;
  }
  void setInstantCode(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    instantCode_ = code;
  }
  void setRenewCode(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    renewCode_ = code;
  }
  void setRefreshCode(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshCode_ = code;
  }
  // Renew and refresh answers carry this token or ticket instead of the one
  // asked for; empty: the one asked for.
  void setWrongToken(std::string token) {
    std::lock_guard<std::mutex> lock(mutex_);
    wrongToken_ = std::move(token);
  }

  // The last frame of `uri` read as `message`; false when none came or it
  // does not read.
  template <class T>
  bool last(uint16_t uri, T& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = last_.find(uri);
    return it != last_.end() && PacketServer::decode(it->second, message);
  }

  // Frames received in total and of one uri; answers and injections sent.
  size_t received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handled_;
  }
  size_t count(uint16_t uri) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(uri);
    return it == counts_.end() ? 0 : it->second;
  }
  size_t sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Frames that did not read as edge frames (datagrams whose framing,
  // service, uri or body is not one a client sends); a test fails on any.
  size_t undecodable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return undecodable_ + server_.malformedCount();
  }
  // Members logged in (a quit or a refused login removes one).
  size_t members() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return members_.size();
  }
  // Frames relayed (or a peer message passed on) to the member `uid`.
  size_t relayedTo(uint32_t uid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = relayedTo_.find(uid);
    return it == relayedTo_.end() ? 0 : it->second;
  }
  // The last login request of the plain form.
  rtc::protocol::VosLoginReq lastLogin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastLogin_;
  }

  // Sends `message` to the client that spoke last (nothing before one did).
  void send(const ::commons::packet& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    emit(message);
  }
  void notify(uint32_t code) {
    rtc::protocol::VosServerNotification n;
    n.code = code;
    send(n);
  }
  void resetConnection(uint32_t reason) {
    rtc::protocol::VosConnectionReset r;
    r.reason = reason;
    send(r);
  }
  // Handles one frame that reached the edge another way (the multipath
  // listener's streams): its answers go to `reply` instead of a UDP peer.
  void handleFrame(const PacketServer::Packet& p,
                   const std::function<void(const ::commons::packet&)>& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = &reply;
    onFrame(p);
    reply_ = nullptr;
  }
  void command(std::string text) {
    rtc::protocol::VosCommand c;
    c.command = std::move(text);
    send(c);
  }

 private:
  void onFrame(const PacketServer::Packet& p) {
    const bool viaUdp = reply_ == nullptr;
    edge_wire::Frame frame;
    if (!edge_wire::readFrame(p.frame.data(), p.frame.size(), frame) ||
        frame.service != edge_wire::kEdgeService) {
      ++undecodable_;
      ++edge_wire::undecodableTotal();
      return;
    }
    // A datagram holds one message of a uri clients send, laid out as the
    // protocol says. The multipath listener's streams carry control
    // messages beyond the classic ones: only those with a known layout are
    // checked there.
    if (const char* layout = edge_wire::clientBodyLayout(frame.uri); layout != nullptr) {
      edge_wire::Reader body(frame.body, frame.size);
      if (!edge_wire::bodyMatches(layout, body)) {
        ++undecodable_;
        ++edge_wire::undecodableTotal();
        return;
      }
    } else if (viaUdp) {
      ++undecodable_;
      ++edge_wire::undecodableTotal();
      return;
    }
    if (viaUdp) {
      peer_ = p.peer;
      peerLen_ = p.peer_len;
    }
    ++counts_[p.uri];
    last_[p.uri] = p;
    if (viaUdp && !silent_ && relayFrame(p, frame)) return;
    if (silent_ || quiet_.count(p.uri) != 0) return;
    switch (p.uri) {
      case edge_wire::kUriLogin:
      case edge_wire::kUriScrambledLogin: {
        edge_wire::Login login;
        if (!edge_wire::readLogin(frame, rtc::vosCipherKey(), login)) {
          ++undecodable_;
          ++edge_wire::undecodableTotal();
          return;
        }
        if (!login.scrambled) {
          lastLogin_.cid = login.cid;
          lastLogin_.uid = login.uid;
          lastLogin_.version = login.version;
          lastLogin_.ts = login.ts;
          lastLogin_.detail = login.detail;
          lastLogin_.ticket = login.ticket;
        }
        if (viaUdp && loginCode_ == 0) {
          auto channel = login.detail.find(14);
          members_[login.uid] = Member{p.peer, p.peer_len,
                                       channel == login.detail.end() ? std::string() : channel->second};
        }
        emitBytes(edge_wire::loginAnswer(login.scrambled, rtc::vosCipherKey(), loginCode_,
                                         kServerTimeMs, loginDetail_));
        break;
      }
      case edge_wire::kUriQuit:
      case edge_wire::kUriQuitReason:
        if (viaUdp) members_.erase(memberAt(p));
        break;
      case edge_wire::kUriTimeSync: {
        std::vector<uint8_t> res;
        if (edge_wire::timeSyncAnswer(frame, kServerTimeMs, res)) emitBytes(std::move(res));
        break;
      }
      case edge_wire::kUriClientRole:
      case edge_wire::kUriScrambledClientRole:
      case edge_wire::kUriSecureClientRole: {
        std::vector<uint8_t> res;
        if (edge_wire::clientRoleAnswer(frame, grantedRole_, roleCode_, res)) emitBytes(std::move(res));
        break;
      }
      case edge_wire::kUriInstantMode: {
        std::vector<uint8_t> res;
        if (edge_wire::instantModeAnswer(frame, instantCode_, res)) emitBytes(std::move(res));
        break;
      }
      case edge_wire::kUriRenewToken:
      case edge_wire::kUriScrambledRenewToken: {
        // A wrong token stands in for the plain form's only.
        const bool wrong = !wrongToken_.empty() && frame.uri == edge_wire::kUriRenewToken;
        std::vector<uint8_t> res;
        if (edge_wire::renewTokenAnswer(frame, renewCode_, wrong ? &wrongToken_ : nullptr, res)) {
          emitBytes(std::move(res));
        }
        break;
      }
      case edge_wire::kUriRefreshTicket: {
        std::vector<uint8_t> res;
        if (edge_wire::refreshTicketAnswer(frame, refreshCode_, wrongToken_.empty() ? nullptr : &wrongToken_,
                                           res)) {
          emitBytes(std::move(res));
        }
        break;
      }
      case edge_wire::kUriCapabilitySet: {
        std::vector<uint8_t> ack;
        if (edge_wire::capabilitySetAnswer(frame, ack)) emitBytes(std::move(ack));
        break;
      }
      case edge_wire::kUriPing1: {
        std::vector<uint8_t> pong;
        if (edge_wire::pongFor(frame, kServerTimeMs + ++pongs_, pong)) emitBytes(pong);
        break;
      }
      default: break;
    }
  }
  struct Member {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string channel;
  };
  // The uid of the member at the frame's address; 0 if none.
  uint32_t memberAt(const PacketServer::Packet& p) const {
    for (const auto& [uid, m] : members_) {
      if (m.length == p.peer_len && std::memcmp(&m.address, &p.peer, m.length) == 0) return uid;
    }
    return 0;
  }
  // Media and the users' own signalling go to the other members of the
  // sender's channel as they came; a peer message to its addressee alone,
  // from the member it came from whatever it claims. True when the frame
  // was one of those (relayed or, from a non-member, dropped).
  bool relayFrame(const PacketServer::Packet& p, const edge_wire::Frame& frame) {
    switch (frame.uri) {
      case 97:   // broadcast
      case 31:   // unicast
      case 25:   // older audio and its resend
      case 27:
      case 144:  // newer audio and its resend
      case 145:
      case 119:  // data streams
      case 135:
      case 121:
      case 122: {
        const uint32_t from = memberAt(p);
        if (from == 0) return true;
        const std::string& channel = members_[from].channel;
        for (const auto& [uid, m] : members_) {
          if (uid == from || m.channel != channel) continue;
          server_.injectUdp(m.address, m.length, p.frame);
          ++relayedTo_[uid];
        }
        return true;
      }
      case 143: {
        const uint32_t from = memberAt(p);
        uint32_t to = 0;
        std::vector<uint8_t> relayed;
        if (from == 0 || !edge_wire::relayedPeerMessage(frame, from, to, relayed)) return true;
        auto target = members_.find(to);
        if (target == members_.end() || to == from || target->second.channel != members_[from].channel) {
          return true;
        }
        server_.injectUdp(target->second.address, target->second.length, std::move(relayed));
        ++relayedTo_[to];
        return true;
      }
      default: return false;
    }
  }
  // A frame built here, handed to the multipath listener, which frames what
  // it sends itself.
  class PrebuiltFrame : public ::commons::packet {
   public:
    PrebuiltFrame(const edge_wire::Frame& frame)
        : packet(frame.service, frame.uri), body_(frame.body, frame.body + frame.size) {}
    void marshall(::commons::packer& pk) const override {
      packet::marshall(pk);
      pk.pushRaw(body_.data(), body_.size());
    }

   private:
    std::vector<uint8_t> body_;
  };
  void emitBytes(std::vector<uint8_t> bytes) {
    if (reply_ != nullptr) {
      edge_wire::Frame frame;
      if (!edge_wire::readFrame(bytes.data(), bytes.size(), frame)) return;
      (*reply_)(PrebuiltFrame(frame));
      ++sent_;
      return;
    }
    if (peerLen_ == 0) return;
    server_.injectUdp(peer_, peerLen_, std::move(bytes));
    ++sent_;
  }
  void emit(const ::commons::packet& message) {
    if (reply_ != nullptr) {
      (*reply_)(message);
      ++sent_;
      return;
    }
    if (peerLen_ == 0) return;
    server_.sendUdp(peer_, peerLen_, message);
    ++sent_;
  }

  mutable std::mutex mutex_;
  uint32_t loginCode_ = 0;
  std::map<uint32_t, std::string> loginDetail_{{1, kWanAddress}};
  bool silent_ = false;
  std::map<uint16_t, bool> quiet_;
  uint32_t roleCode_ = 0;
  uint16_t grantedRole_ = 0;
  uint32_t instantCode_ = 0;
  uint32_t renewCode_ = 0;
  uint32_t refreshCode_ = 0;
  std::string wrongToken_;
  std::map<uint16_t, size_t> counts_;
  size_t handled_ = 0;
  std::map<uint16_t, PacketServer::Packet> last_;
  rtc::protocol::VosLoginReq lastLogin_;
  std::map<uint32_t, Member> members_;
  std::map<uint32_t, size_t> relayedTo_;
  size_t undecodable_ = 0;
  uint64_t pongs_ = 0;
  const std::function<void(const ::commons::packet&)>* reply_ = nullptr;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  size_t sent_ = 0;
  // Last: its thread runs the handlers, so it stops before the rest goes.
  PacketServer server_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_H
