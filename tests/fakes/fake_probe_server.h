// A fake last-mile probe server on the packet server's UDP listener. It
// records what the client sends and answers on the test's clock: the test
// calls pump(now) with the library's virtual time after each step, and the
// server then sends what is due by then:
// - a pong per ping once `pongDelayMs` has passed since the ping's own time,
//   carrying the server's time;
// - the scripted code to each detection request (none: silence);
// - downlink data at the requested rate, capped by `downlinkLinkKbps`, for
//   the requested time;
// - during an uplink test, every 100 ms, a stat with the rate it received,
//   capped by `uplinkLinkKbps`;
// - drops of every n-th pong or data packet.
//
// Header-only: it speaks the probe messages, so its users link the library
// that holds them.
//
// Thread-safe: the handlers run on the packet server's thread, pump and the
// accessors on any other.
#ifndef ZP_TESTS_FAKES_FAKE_PROBE_SERVER_H
#define ZP_TESTS_FAKES_FAKE_PROBE_SERVER_H

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/packer.h"
#include "fakes/packet_server.h"
#include "rtc/network_quality/lastmile_messages.h"

namespace zorva::testing {

struct FakeProbeScript {
  // Codes to downlink and uplink requests; none: never answered.
  std::optional<uint32_t> downlinkCode = 0;
  std::optional<uint32_t> uplinkCode = 0;
  // Pings are answered this long after their own time; none: never.
  std::optional<uint64_t> pongDelayMs = 0;
  // Every n-th pong / data packet (counting from 1) is dropped; 0: none.
  uint32_t dropEveryPong = 0;
  uint32_t dropEveryData = 0;
  // Caps of the rates the server sends and reports; 0: none.
  uint32_t downlinkLinkKbps = 0;
  uint32_t uplinkLinkKbps = 0;
  uint32_t downlinkPacketBytes = 1000;
};

class FakeProbeServer {
 public:
  explicit FakeProbeServer(FakeProbeScript script = {})
      : script_(script), server_(PacketServer::udpOnly()) {
    using rtc::kLastmileService;
    server_.setHandler(kLastmileService, rtc::kLastmilePingUri, [this](const PacketServer::Packet& p) {
      rtc::LastmileDetectionPing ping;
      if (PacketServer::decode(p, ping)) {
        std::lock_guard<std::mutex> lock(mutex_);
        peer(p);
        pings_.push_back({ping.seq, ping.ts, static_cast<uint32_t>(ping.payload.size())});
        ++pingsReceived_;
      }
      return std::vector<PacketServer::Reply>{};
    });
    server_.setHandler(kLastmileService, rtc::kLastmileReqUri, [this](const PacketServer::Packet& p) {
      rtc::LastmileDetectionReq req;
      if (PacketServer::decode(p, req)) {
        std::lock_guard<std::mutex> lock(mutex_);
        peer(p);
        requests_.push_back(req);
        // A resend of the request in progress changes nothing.
        if (!active_ || active_->version != req.version) {
          active_ = Active{};
          active_->version = req.version;
          active_->uplink = req.downlinkKbps == 0 && req.downlinkDurationMs == 0;
          active_->kbps = req.downlinkKbps;
          active_->durationMs = req.downlinkDurationMs;
        }
      }
      return std::vector<PacketServer::Reply>{};
    });
    server_.setHandler(kLastmileService, rtc::kLastmileDataUri, [this](const PacketServer::Packet& p) {
      rtc::LastmileDetectionData data;
      if (PacketServer::decode(p, data)) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++uplinkPackets_;
        uplinkWindowBytes_ += static_cast<uint32_t>(data.payload.size());
        uplinkSizes_.push_back(static_cast<uint32_t>(data.payload.size()));
      }
      return std::vector<PacketServer::Reply>{};
    });
  }

  uint16_t port() const { return server_.udpPort(); }
  PacketServer& server() { return server_; }
  void setScript(const FakeProbeScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
  }
  // Every probe frame received from the client.
  size_t received() const { return server_.packetCount(); }
  // Frames sent to the client so far (drops not counted).
  size_t sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<rtc::LastmileDetectionReq> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  size_t pingsReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pingsReceived_;
  }
  std::vector<uint32_t> uplinkSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uplinkSizes_;
  }

  // Sends what is due at `nowMs` (the library's clock); returns the number of
  // frames sent.
  size_t pump(uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peerLen_ == 0) return 0;
    const size_t before = sent_;
    if (script_.pongDelayMs) {
      auto due = std::stable_partition(pings_.begin(), pings_.end(), [&](const Ping& p) {
        return p.ts + *script_.pongDelayMs <= nowMs;
      });
      for (auto it = pings_.begin(); it != due; ++it) {
        ++pongs_;
        if (script_.dropEveryPong != 0 && pongs_ % script_.dropEveryPong == 0) continue;
        rtc::LastmileDetectionPong pong;
        pong.seq = it->seq;
        pong.sendTs = it->ts;
        pong.serverTs = nowMs;
        pong.payload.assign(it->payloadBytes, '\0');
        emit(pong);
      }
      pings_.erase(pings_.begin(), due);
    }
    if (active_) pumpActive(*active_, nowMs);
    return sent_ - before;
  }

 private:
  struct Ping {
    uint32_t seq;
    uint64_t ts;
    uint32_t payloadBytes;
  };
  struct Active {
    uint32_t version = 0;
    bool uplink = false;
    uint32_t kbps = 0;
    uint32_t durationMs = 0;
    bool started = false;
    bool answered = false;
    uint64_t startMs = 0;
    uint64_t lastStatMs = 0;
    uint64_t bytesSent = 0;
    uint32_t seq = 0;
    uint32_t statSeq = 0;
  };

  void peer(const PacketServer::Packet& p) {
    peer_ = p.peer;
    peerLen_ = p.peer_len;
  }
  void emit(const ::commons::packet& message) {
    server_.sendUdp(peer_, peerLen_, message);
    ++sent_;
  }

  void pumpActive(Active& a, uint64_t nowMs) {
    if (!a.started) {
      a.started = true;
      a.startMs = nowMs;
      a.lastStatMs = nowMs;
      uplinkWindowBytes_ = 0;
    }
    const std::optional<uint32_t> code = a.uplink ? script_.uplinkCode : script_.downlinkCode;
    if (!code) return;
    if (*code != 0 || a.uplink) {
      if (!a.answered) {
        a.answered = true;
        rtc::LastmileDetectionRes res;
        res.version = a.version;
        res.code = *code;
        res.ts = nowMs;
        emit(res);
      }
      if (*code != 0) return;
    }
    if (a.uplink) {
      while (nowMs >= a.lastStatMs + 100) {
        a.lastStatMs += 100;
        // Bytes in 100 ms, times 8, over 100 ms: kbps.
        uint32_t kbps = static_cast<uint32_t>(uplinkWindowBytes_ * 8 / 100);
        uplinkWindowBytes_ = 0;
        if (script_.uplinkLinkKbps != 0) kbps = std::min(kbps, script_.uplinkLinkKbps);
        rtc::LastmileDetectionStat stat;
        stat.seq = a.statSeq++;
        stat.version = a.version;
        stat.stat[rtc::kLastmileStatTxPackets] = 0;
        stat.stat[rtc::kLastmileStatRxPackets] = static_cast<uint32_t>(uplinkPackets_);
        stat.stat[rtc::kLastmileStatRxKbps] = kbps;
        emit(stat);
      }
      return;
    }
    const uint64_t end = a.startMs + a.durationMs;
    const uint64_t until = std::min(nowMs, end);
    uint32_t kbps = a.kbps;
    if (script_.downlinkLinkKbps != 0) kbps = std::min(kbps, script_.downlinkLinkKbps);
    const uint64_t due = static_cast<uint64_t>(kbps) * (until - a.startMs) / 8;
    while (a.bytesSent + script_.downlinkPacketBytes <= due) {
      a.bytesSent += script_.downlinkPacketBytes;
      const uint32_t seq = a.seq++;
      if (script_.dropEveryData != 0 && (seq + 1) % script_.dropEveryData == 0) continue;
      rtc::LastmileDetectionData data;
      data.seq = seq;
      data.version = a.version;
      data.payload.assign(script_.downlinkPacketBytes, '\0');
      emit(data);
    }
  }

  mutable std::mutex mutex_;
  FakeProbeScript script_;
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  std::vector<Ping> pings_;
  std::optional<Active> active_;
  std::vector<rtc::LastmileDetectionReq> requests_;
  std::vector<uint32_t> uplinkSizes_;
  size_t pingsReceived_ = 0;
  uint64_t pongs_ = 0;
  uint64_t uplinkPackets_ = 0;
  uint64_t uplinkWindowBytes_ = 0;
  size_t sent_ = 0;
  // Last: its thread runs the handlers, so it stops before the rest goes.
  PacketServer server_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_PROBE_SERVER_H
