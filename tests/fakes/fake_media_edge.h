// A media edge server on loopback UDP for the classic edge client: it
// answers logins (plain and scrambled forms, with a scripted result code and
// detail map) and pings, counts every frame by uri, sends notifications,
// resets or any message on demand, and can go silent.
//
// Answers go out from the packet server's thread as soon as a frame arrives;
// received() and sent() let a test wait until both sides are in step before
// it moves the virtual clock.
#ifndef ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_H
#define ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_H

#include <cstdint>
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

  FakeMediaEdge() : server_(udpOnly()) {
    server_.setDefaultHandler([this](const PacketServer::Packet& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      onFrame(p);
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

  // Frames received in total and of one uri; answers and injections sent.
  size_t received() const { return server_.packetCount(); }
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

 private:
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

  void onFrame(const PacketServer::Packet& p) {
    if (p.service != rtc::protocol::kVosService) return;
    peer_ = p.peer;
    peerLen_ = p.peer_len;
    ++counts_[p.uri];
    if (silent_) return;
    switch (p.uri) {
      case rtc::protocol::VosLoginReq::kUri:
        if (!decode(p, lastLogin_)) return;
        answerLogin();
        break;
      case rtc::protocol::VosEncryptedLoginReq::kUri: {
        rtc::protocol::VosEncryptedLoginReq req;
        if (decode(p, req)) answerLogin();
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
        emit(pong);
        break;
      }
      default: break;
    }
  }
  void answerLogin() {
    rtc::protocol::VosLoginRes res;
    res.result = loginCode_;
    res.detail = loginDetail_;
    emit(res);
  }
  void emit(const ::commons::packet& message) {
    if (peerLen_ == 0) return;
    ::commons::packer pk;
    message.pack(pk);
    server_.injectUdp(peer_, peerLen_,
                      std::vector<uint8_t>(pk.message(), pk.message() + pk.length()));
    ++sent_;
  }

  mutable std::mutex mutex_;
  uint32_t loginCode_ = 0;
  std::map<uint32_t, std::string> loginDetail_{{1, kWanAddress}};
  bool silent_ = false;
  std::map<uint16_t, size_t> counts_;
  rtc::protocol::VosLoginReq lastLogin_;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  size_t sent_ = 0;
  // Last: its thread runs the handlers, so it stops before the rest goes.
  PacketServer server_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_MEDIA_EDGE_H
