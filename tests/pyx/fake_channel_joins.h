// What the fake edge does with message-channel joins, installed on its
// packet server: a join (uri 31) is answered with a join response (uri 33)
// carrying the join's seq and channel and the scripted code (0 accepts),
// or not at all while silent; leaves (uri 230) are recorded and end the
// connection's join; kick() sends a kick-out (uri 35) to a user's
// connections and ends their joins. The edge relays a channel's messages
// only to the connections joined here.
//
// Thread-safe: the handlers run on the packet server's thread.
#ifndef ZP_TESTS_PYX_FAKE_CHANNEL_JOINS_H
#define ZP_TESTS_PYX_FAKE_CHANNEL_JOINS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_edge.h"
#include "pyx/channel/channel_packets.h"
#include "pyx/link/pyx_packet.h"

namespace zorva::pyx::testing {

class FakeChannelJoins {
 public:
  // `edge` must outlive this object, whose handlers stay on its server.
  explicit FakeChannelJoins(zorva::testing::FakeEdge& edge) : edge_(edge) {
    using P = zorva::testing::PacketServer::Packet;
    edge_.server().setHandler(kPyxService, kUriJoinChannelRequest,
                              [this](const P& p) { return onJoin(p); });
    edge_.server().setHandler(kPyxService, kUriLeaveChannelRequest,
                              [this](const P& p) { return onLeave(p); });
  }

  void setAnswerCode(uint32_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    code_ = code;
  }
  void setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mu_);
    silent_ = silent;
  }
  // "user channel seq" of every join and leave received, in order.
  std::vector<std::string> joins() const {
    std::lock_guard<std::mutex> lock(mu_);
    return joins_;
  }
  std::vector<std::string> leaves() const {
    std::lock_guard<std::mutex> lock(mu_);
    return leaves_;
  }
  // A connection of `user` joined `channel` (accepted) and has not left.
  bool isJoined(const std::string& user, const std::string& channel) const {
    for (int c : edge_.connectionsOf(user)) {
      if (edge_.isJoined(c, channel)) return true;
    }
    return false;
  }
  // Sends a kick-out of `channel` to every connection of `user`.
  void kick(const std::string& user, const std::string& channel, uint32_t code) {
    PyxChannelKickedOutPacket kicked;
    kicked.channel = channel;
    kicked.code = code;
    const std::vector<uint8_t> frame = zorva::testing::frameOf(kicked);
    for (int c : edge_.connectionsOf(user)) {
      edge_.leaveChannel(c, channel);
      edge_.server().injectTcp(c, frame);
    }
  }

 private:
  using Replies = std::vector<zorva::testing::PacketServer::Reply>;

  Replies onJoin(const zorva::testing::PacketServer::Packet& p) {
    PyxJoinChannelRequestPacket join;
    if (!zorva::testing::readFrame(p.frame, join)) return {};
    const std::string user = edge_.userOf(p.connection);
    uint32_t code = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      joins_.push_back(user + " " + join.channel + " " + std::to_string(join.seq));
      if (silent_ || user.empty()) return {};
      code = code_;
    }
    if (code == 0) edge_.joinChannel(p.connection, join.channel);
    PyxJoinChannelResponsePacket response;
    response.seq = join.seq;
    response.channel = join.channel;
    response.code = code;
    return {{zorva::testing::frameOf(response), {}}};
  }
  Replies onLeave(const zorva::testing::PacketServer::Packet& p) {
    PyxLeaveChannelRequestPacket leave;
    if (!zorva::testing::readFrame(p.frame, leave)) return {};
    const std::string user = edge_.userOf(p.connection);
    edge_.leaveChannel(p.connection, leave.channel);
    std::lock_guard<std::mutex> lock(mu_);
    leaves_.push_back(user + " " + leave.channel + " " + std::to_string(leave.seq));
    return {};
  }

  zorva::testing::FakeEdge& edge_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  uint32_t code_ = 0;
  bool silent_ = false;
  std::vector<std::string> joins_;
  std::vector<std::string> leaves_;
};

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_PYX_FAKE_CHANNEL_JOINS_H
