// The path finder: measures round-trip times to IP addresses with ICMP echo
// requests or UDP probes (port 23434), and traces the route to them hop by
// hop with a rising hop limit, learning of routers from the ICMP errors the
// kernel queues on its sockets.
//
// Threads: a client belongs to the queue of its IoEngine. It is created,
// used and destroyed there; its socket handlers and timers run there. The
// result callbacks run there too and may destroy the client or clear it.
#ifndef ZP_COMMONS_ICMP_PING_CLIENT_H
#define ZP_COMMONS_ICMP_PING_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/address.h"

namespace zorva::commons {

class IoEngine;
class QueueTimer;
class DatagramSocket;

// Configuration keys (booleans) that ask for the path finder.
inline constexpr char kTraceRouteConfigKey[] = "rtc.trace_route";
inline constexpr char kGatewayRttConfigKey[] = "rtc.gateway_rtt";

// Whether a path finder should be made for `engine`: the engine supports it
// and "rtc.gateway_rtt" or "rtc.trace_route" is true (a number counts as
// true when non-zero). Reads the configuration on the calling thread.
bool pathFinderWanted(const IoEngine& engine);

class ping_client_none_win_general {
 public:
  static constexpr uint32_t kNoReplyTimeoutMs = 5000;
  static constexpr uint32_t kMaxDatagram = 65507;
  static constexpr int kHopLimit = 254;
  static constexpr double kNoSample = 4294967296.0;

  static constexpr int kResultReply = 0;    // value: round-trip ms
  static constexpr int kResultNoReply = 3;  // value: the no-reply time-out

  static constexpr int kModeTrace = 1;
  static constexpr int kProtocolIcmp = 1;
  static constexpr int kProtocolUdp = 2;

  static constexpr int kErrBadAddress = -22;
  static constexpr int kErrBusy = -11;

  struct TraceHop {
    std::set<std::string> responders;
    double average_ms = kNoSample;
    double min_ms = kNoSample;
    double max_ms = 0;
    int32_t lost = 0;
    double stddev_ms = 0;
  };

  // One address being pinged or traced. Owned by the client; a pointer handed
  // to a callback is valid during the call only.
  struct evhost {
    evhost();
    ~evhost();
    evhost(const evhost&) = delete;
    evhost& operator=(const evhost&) = delete;

    std::string address;
    int32_t repeat = 0;
    int32_t mode = 0;
    int32_t protocol = kProtocolIcmp;
    uint16_t sequence = 0;
    std::unique_ptr<QueueTimer> send_timer;
    std::unique_ptr<QueueTimer> noreply_timer;
    // Sends.
    uint64_t probes_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t first_send_ms = 0;
    uint64_t last_send_ms = 0;
    // Replies (IPv4 only).
    uint64_t replies = 0;
    uint64_t bytes_received = 0;
    uint64_t first_reply_ms = 0;
    uint64_t last_reply_ms = 0;
    uint32_t min_rtt_ms = UINT32_MAX;
    uint32_t max_rtt_ms = 0;
    uint64_t rtt_sum = 0;
    uint64_t rtt_square_sum = 0;
    uint64_t no_replies = 0;
    // Trace.
    int32_t probes_per_hop = 1;
    int32_t max_hops = 0;
    std::set<std::string> hop_responders;
    std::vector<float> hop_times_ms;
    std::vector<TraceHop> hops;
  };

  // Called on the engine's queue.
  using PingResultFn = std::function<void(evhost& host, int kind, uint32_t value)>;
  using TraceResultFn = std::function<void(evhost& host, int protocol, std::vector<TraceHop> hops)>;

  struct Counters {
    uint64_t probes_sent = 0;
    uint64_t send_failures = 0;
    uint64_t datagrams_received = 0;
    uint64_t receive_errors = 0;
    uint64_t malformed = 0;
    uint64_t unmatched_replies = 0;
    uint64_t unknown_hosts = 0;
  };

  struct Options {
    // Opens the sockets (family, type, protocol) -> descriptor or negative;
    // tests stand plain sockets in for ICMP ones. Default: xpal_socket.
    std::function<int(int family, int type, int protocol)> open_socket_for_test;
  };

  // Made even when no socket could be opened (it then sends nothing).
  // `engine` must outlive the client; call on the engine's queue.
  static std::unique_ptr<ping_client_none_win_general> create(IoEngine& engine,
                                                              PingResultFn on_ping_result,
                                                              TraceResultFn on_trace_result,
                                                              uint32_t ping_interval_ms,
                                                              const Options& options = {});
  // Closes the sockets; no callback runs afterwards.
  ~ping_client_none_win_general();
  ping_client_none_win_general(const ping_client_none_win_general&) = delete;
  ping_client_none_win_general& operator=(const ping_client_none_win_general&) = delete;

  // Starts pinging (mode != 1) or tracing (mode 1) `address` and sends the
  // first probe before returning. protocol 1 ICMP echo, 2 (or 3) UDP probe.
  // `unused` is accepted and ignored. Returns 0, kErrBadAddress when
  // `address` is no IPv4/IPv6 text, kErrBusy while the address is still
  // being worked on (until clear(), or the end of a trace without repeat).
  int addPingAddress(const std::string& address, uint32_t send_interval_ms, int mode, int protocol,
                     int repeat, int probes_per_hop, int unused, int max_hops);
  // Drops every address with its timers and results.
  void clear();

  const Counters& counters() const { return counters_; }
  const evhost* findHostForTest(const std::string& address) const;
  // Which sockets exist: 0 ICMPv4, 1 ICMPv6, 2 UDPv4, 3 UDPv6.
  bool hasSocketForTest(int index) const;
  // 1 when the ICMP socket of the family is a datagram socket, 0 when raw.
  int icmpDatagramForTest(int family) const;
  uint16_t identifierForTest(int family) const;

 private:
  enum SocketIndex { kIcmp4 = 0, kIcmp6 = 1, kUdp4 = 2, kUdp6 = 3, kSocketCount = 4 };

  ping_client_none_win_general(IoEngine& engine, PingResultFn on_ping_result,
                               TraceResultFn on_trace_result, uint32_t ping_interval_ms,
                               const Options& options);
  void openSockets();
  int openSocket(int family, int type, int protocol);
  void registerSocket(SocketIndex index, int fd, int family);

  void on_ping_common_timer(evhost* host);
  void on_noreply(evhost* host);
  void onReceive(SocketIndex index, const uint8_t* data, size_t length,
                 const ip::sockaddr_t& source);
  void onSocketEvent(SocketIndex index, int fd);
  void handleV4(const uint8_t* data, size_t length, const ip::sockaddr_t& source, bool raw);
  void handleV6(const uint8_t* data, size_t length, const ip::sockaddr_t& source);
  void onAnswer(evhost* host, const std::string& sender, uint32_t rtt_ms);
  void closeHop(evhost* host);
  evhost* findHost(const std::string& canonical_text);

  // Fixed after construction.
  IoEngine& engine_;
  const uint32_t ping_interval_ms_;
  Options options_;
  // State of the engine's queue.
  PingResultFn on_ping_result_;
  TraceResultFn on_trace_result_;
  std::unique_ptr<DatagramSocket> sockets_[kSocketCount];
  int icmp4_datagram_ = 0;
  int icmp6_datagram_ = 0;
  uint16_t identifier4_ = 0;
  uint16_t identifier6_ = 0;
  Counters counters_;
  std::vector<std::unique_ptr<evhost>> hosts_;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_ICMP_PING_CLIENT_H
