// A media edge server on loopback UDP for the classic edge client: it
// answers logins (plain and scrambled forms, with a scripted result code and
// detail map), pings, time sync, client-role, instant-mode, renew-token and
// refresh-ticket requests (scripted codes, a wrong token or ticket, or no
// answer for one uri), counts every frame by uri and keeps the last of each,
// sends notifications, resets, commands or any message on demand, and can go
// silent.
//
// Answers go out from the packet server's thread as soon as a frame arrives;
// received() and sent() let a test wait until both sides are in step before
// it moves the virtual clock.
#ifndef ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_H
#define ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/packer.h"
#include "fakes/packet_server.h"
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
    if (p.service != rtc::protocol::kVosService) return;
    if (reply_ == nullptr) {
      peer_ = p.peer;
      peerLen_ = p.peer_len;
    }
    ++counts_[p.uri];
    last_[p.uri] = p;
    if (silent_ || quiet_.count(p.uri) != 0) return;
    namespace pr = rtc::protocol;
    switch (p.uri) {
      case pr::VosLoginReq::kUri:
        if (!PacketServer::decode(p, lastLogin_)) return;
        answerLogin();
        break;
      case pr::VosEncryptedLoginReq::kUri: {
        pr::VosEncryptedLoginReq req;
        if (PacketServer::decode(p, req)) answerLogin();
        break;
      }
      case pr::VosTimeSyncReq::kUri: {
        pr::VosTimeSyncReq req;
        if (!PacketServer::decode(p, req)) return;
        pr::VosTimeSyncRes res;
        res.originSendTs = req.originSendTs;
        res.serverReceiveTs = kServerTimeMs;
        emit(res);
        break;
      }
      case pr::VosClientRoleReq::kUri: {
        pr::VosClientRoleReq req;
        if (PacketServer::decode(p, req)) answerRole(req.seq, req.role);
        break;
      }
      case pr::VosSecureClientRoleReq::kUri: {
        pr::VosSecureClientRoleReq req;
        if (PacketServer::decode(p, req)) answerRole(req.seq, req.role);
        break;
      }
      case pr::VosEncryptedClientRoleReq::kUri: {
        pr::VosEncryptedClientRoleReq req;
        if (PacketServer::decode(p, req)) answerRole(req.seq, req.role);
        break;
      }
      case pr::VosInstantModeReq::kUri: {
        pr::VosInstantModeReq req;
        if (!PacketServer::decode(p, req)) return;
        pr::VosInstantModeRes res;
        res.seq = req.seq;
        res.code = instantCode_;
        emit(res);
        break;
      }
      case pr::VosRenewTokenReq::kUri: {
        pr::VosRenewTokenReq req;
        if (!PacketServer::decode(p, req)) return;
        pr::VosRenewTokenRes res;
        res.code = renewCode_;
        res.token = wrongToken_.empty() ? req.token : wrongToken_;
        emit(res);
        break;
      }
      case pr::VosRenewTokenReq2::kUri: {
        pr::VosRenewTokenReq2 req;
        if (!PacketServer::decode(p, req)) return;
        pr::VosRenewTokenRes2 res;
        res.code = renewCode_;
        res.token = req.token;  // still scrambled: the scramble is its own inverse
        emit(res);
        break;
      }
      case pr::VosRefreshTicketReq::kUri: {
        pr::VosRefreshTicketReq req;
        if (!PacketServer::decode(p, req)) return;
        pr::VosRefreshTicketRes res;
        res.ticket = wrongToken_.empty() ? req.ticket : wrongToken_;
        res.code = refreshCode_;
        emit(res);
        break;
      }
      case pr::VosPing1::kUri: {
        pr::VosPing1 ping;
        if (!PacketServer::decode(p, ping)) return;
        rtc::protocol::VosPong1 pong;
        pong.cid = ping.cid;
        pong.uid = ping.uid;
        pong.seq = ping.seq;
        pong.sync = ping.sync;
        pong.time1 = ping.ts;
        pong.time2 = ping.ts + 1;
        emit(pong);
        break;
      }
      default: break;
    }
  }
  void answerRole(uint16_t seq, uint16_t role) {
    rtc::protocol::VosClientRoleRes res;
    res.seq = seq;
    res.role = grantedRole_ != 0 ? grantedRole_ : role;
    res.code = roleCode_;
    emit(res);
  }
  void answerLogin() {
    rtc::protocol::VosLoginRes res;
    res.result = loginCode_;
    res.detail = loginDetail_;
    emit(res);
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
  const std::function<void(const ::commons::packet&)>* reply_ = nullptr;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  size_t sent_ = 0;
  // Last: its thread runs the handlers, so it stops before the rest goes.
  PacketServer server_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_H
