// A loopback report server for the report links: it takes report packets as
// whole frames (length prefix, then the report header, no service or uri) on
// UDP, TCP and, optionally, TLS (a leaf of the test PKI) and the universal
// transport (the library's own server role; each session's stream bytes meet
// a TCP connection of their own, acks go back on the session), keeps every packet
// it decodes, and acknowledges each by echoing its header in a frame of its
// own. Scripts: drop the acks of chosen seqs or a seeded share of them,
// silence, delays (a fixed one and a seeded jitter that reorders acks), and
// closing every connection.
//
// Built on packet servers (plain, TLS, and the one behind the universal
// transport's sessions); their delays are real time.
// Thread-safe: every public function may be called from any thread.
#ifndef ZP_TESTS_FAKES_FAKE_REPORT_SERVER_H
#define ZP_TESTS_FAKES_FAKE_REPORT_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fakes/fake_edge_nyt.h"
#include "fakes/packet_server.h"
#include "fakes/test_pki.h"

namespace zorva::testing {

class FakeReportServer {
 public:
  // The six header fields every report packet starts with (after the
  // prefix), and every acknowledgement is made of.
  struct Header {
    uint8_t type = 0;
    uint8_t qos = 0;
    uint32_t seq = 0;
    uint32_t sentTime = 0;
    uint32_t vendorId = 0;
    uint32_t channelId = 0;
    bool operator==(const Header&) const = default;
  };
  enum class Via { kUdp, kTcp, kTls, kNyt };
  struct Received {
    Header header;
    std::string payload;
    Via via = Via::kUdp;
    int connection = 0;  // TCP, TLS, nyt: the packet server's connection number
    bool acked = false;  // an ack was scheduled for it
  };
  struct Options {
    bool tls = false;
    PemCert tlsLeaf = {};  // empty: the test PKI's "server.test" leaf
    // Serve the universal transport too (nytPort()), with and without
    // crypto; clients asking for a proof get one for nytProofHost (empty:
    // the test PKI's default leaf).
    bool nyt = false;
    std::string nytProofHost;
    // False: packets are only acknowledged, not kept (long benchmark runs).
    bool keepPackets = true;
    uint64_t seed = 1;
  };

  // Decodes one report packet (whole frame, prefix included); false when it
  // is not one (short, a prefix that does not count the frame, a stated
  // payload length that does not match).
  static bool decodePacket(std::span<const uint8_t> frame, Header& header, std::string& payload);
  // The acknowledgement frame of `header`.
  static std::vector<uint8_t> ackFrame(const Header& header);

  FakeReportServer();
  explicit FakeReportServer(Options options);
  ~FakeReportServer();
  FakeReportServer(const FakeReportServer&) = delete;
  FakeReportServer& operator=(const FakeReportServer&) = delete;

  std::string host() const { return plain_->host(); }
  uint16_t udpPort() const { return plain_->udpPort(); }
  uint16_t tcpPort() const { return plain_->tcpPort(); }
  // 0 without Options::tls.
  uint16_t tlsPort() const { return tls_ ? tls_->tcpPort() : 0; }
  // UDP, on 127.0.0.1; 0 without Options::nyt.
  uint16_t nytPort() const;

  // ---- scripts
  // The acks of these seqs are never sent.
  void dropAcksOf(std::set<uint32_t> seqs);
  // Each ack is dropped with probability `share` (seeded by Options::seed).
  void dropAckShare(double share);
  // Silent: packets are kept, nothing is acknowledged.
  void setSilent(bool silent);
  // Every ack waits `delay` plus a seeded share of `jitter` (acks of
  // packets close together then arrive out of order).
  void setAckDelay(std::chrono::milliseconds delay,
                   std::chrono::milliseconds jitter = std::chrono::milliseconds(0));
  // Closes every TCP and TLS connection and every universal-transport
  // session; the listeners stay.
  void closeAll();

  // Called with each report packet's whole frame as it arrives (decoded,
  // before its ack goes), on a server thread, under the server's lock: it
  // must not call back into the server. Null stops it.
  using FrameObserver = std::function<void(std::span<const uint8_t> frame)>;
  void setFrameObserver(FrameObserver observer);

  // ---- what was received
  std::vector<Received> packets() const;
  // Times a packet of `seq` came.
  size_t count(uint32_t seq) const;
  // Distinct seqs received.
  std::set<uint32_t> seqs() const;
  size_t acksSent() const;
  // Frames that were not report packets.
  size_t malformed() const;
  int connectionsAccepted() const;

 private:
  std::vector<PacketServer::Reply> onPacket(const PacketServer::Packet& p, Via via);

  mutable std::mutex mu_;  // guards everything below but the servers
  std::vector<Received> packets_;
  FrameObserver frameObserver_;
  std::set<uint32_t> dropSeqs_;
  double dropShare_ = 0;
  bool silent_ = false;
  std::chrono::milliseconds delay_{0};
  std::chrono::milliseconds jitter_{0};
  std::mt19937_64 rng_;
  size_t acks_ = 0;
  size_t malformed_ = 0;
  const bool keepPackets_;

  // Last: their threads stop before the state above goes.
  std::unique_ptr<PacketServer> plain_;
  std::unique_ptr<PacketServer> tls_;
  std::unique_ptr<PacketServer> nytBridge_;
  // Ends before nytBridge_: its sessions hold connections to it.
  std::unique_ptr<NytEdgeListener> nyt_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_REPORT_SERVER_H
