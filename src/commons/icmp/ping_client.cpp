#include "commons/icmp/ping_client.h"

#include "commons/helpers.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstring>

#include "base/log/log.h"
#include "commons/config/config_store.h"
#include "commons/diag/trace_event.h"
#include "commons/icmp/icmp_packet.h"
#include "commons/io/io_engine.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::commons {
namespace {

using base::kLogInfo;
using base::kLogWarning;
using base::log;

constexpr char kSendTraceName[] =
    "void zorva::commons::ping_client_none_win_general::on_ping_common_timer(zorva::commons::"
    "ping_client_none_win_general::evhost *)";
constexpr char kNoReplyTraceName[] =
    "void zorva::commons::ping_client_none_win_general::on_noreply(zorva::commons::ping_client_"
    "none_win_general::evhost *)";

// Room for the destination of a failed datagram and for the control messages
// of one error-queue record.
constexpr size_t kErrNameRoom = 128;
constexpr size_t kErrControlRoom = 512;

bool configFlag(const char* key) {
  if (std::optional<bool> b = getConfigBool(key)) return *b;
  if (std::optional<int> i = getConfigInt(key)) return *i != 0;
  return false;
}

int setIntOption(int fd, int level, int name, int value) {
  return xpal_setsockopt(fd, level, name, &value, sizeof(value));
}

}  // namespace

bool pathFinderWanted(const IoEngine& engine) {
  return engine.pingSupported() &&
         (configFlag(kGatewayRttConfigKey) || configFlag(kTraceRouteConfigKey));
}

ping_client_none_win_general::evhost::evhost() = default;
ping_client_none_win_general::evhost::~evhost() = default;

std::unique_ptr<ping_client_none_win_general> ping_client_none_win_general::create(
    IoEngine& engine, PingResultFn on_ping_result, TraceResultFn on_trace_result,
    uint32_t ping_interval_ms, const Options& options) {
  std::unique_ptr<ping_client_none_win_general> client(new ping_client_none_win_general(
      engine, std::move(on_ping_result), std::move(on_trace_result), ping_interval_ms, options));
  client->openSockets();
  return client;
}

ping_client_none_win_general::ping_client_none_win_general(IoEngine& engine,
                                                           PingResultFn on_ping_result,
                                                           TraceResultFn on_trace_result,
                                                           uint32_t ping_interval_ms,
                                                           const Options& options)
    : engine_(engine),
      ping_interval_ms_(ping_interval_ms),
      options_(options),
      on_ping_result_(std::move(on_ping_result)),
      on_trace_result_(std::move(on_trace_result)) {
  // Fallback identifiers when the kernel does not pick one for a datagram
  // ICMP socket. A raw socket sees every echo reply on the host, so the
  // identifier must differ from other clients' in other processes too.
  const auto own = static_cast<uint16_t>(randomInRange(1, 0xffff));
  identifier4_ = own;
  identifier6_ = own;
}

ping_client_none_win_general::~ping_client_none_win_general() {
  // Sockets first: once closed no handler runs, so the hosts and callbacks
  // can go.
  for (auto& s : sockets_) s.reset();
  hosts_.clear();
  on_ping_result_ = nullptr;
  on_trace_result_ = nullptr;
}

int ping_client_none_win_general::openSocket(int family, int type, int protocol) {
  if (options_.open_socket_for_test) return options_.open_socket_for_test(family, type, protocol);
  return xpal_socket(family, type, protocol);
}

void ping_client_none_win_general::openSockets() {
  // A datagram ICMP socket is bound so that the kernel picks its identifier
  // (the port), which it writes into every echo request and filters replies
  // by; a raw socket keeps the fallback identifier.
  auto openIcmp = [&](int family, int protocol, int& datagram, uint16_t& identifier) {
    int fd = openSocket(family, SOCK_DGRAM, protocol);
    if (fd < 0) {
      datagram = 0;
      return openSocket(family, SOCK_RAW, protocol);
    }
    datagram = 1;
    socklen_t len = 0;
    ip::sockaddr_t local = ip::initSocketAddress(family, &len);
    if (xpal_bind(fd, &local.sa, len) < 0) {
      log(kLogWarning, "bind error: %s", std::strerror(errno));
    } else if (xpal_getsockname(fd, &local.sa, &len) < 0) {
      log(kLogWarning, "getsockname error: %s", std::strerror(errno));
    } else {
      identifier = family == AF_INET ? local.v4.sin_port : local.v6.sin6_port;
    }
    if (family == AF_INET && (setIntOption(fd, IPPROTO_IP, IP_RECVTTL, 1) < 0 ||
                              setIntOption(fd, IPPROTO_IP, IP_RETOPTS, 1) < 0)) {
      const int err = errno;
      IoEngine::closeSocket(fd);
      return -err;
    }
    return fd;
  };
  registerSocket(kIcmp4, openIcmp(AF_INET, IPPROTO_ICMP, icmp4_datagram_, identifier4_), AF_INET);
  registerSocket(kUdp4, openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), AF_INET);
  registerSocket(kIcmp6, openIcmp(AF_INET6, IPPROTO_ICMPV6, icmp6_datagram_, identifier6_),
                 AF_INET6);
  registerSocket(kUdp6, openSocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP), AF_INET6);
}

void ping_client_none_win_general::registerSocket(SocketIndex index, int fd, int family) {
  if (fd < 0) {
    log(kLogWarning, "[pathfinder] socket fd error: %s", std::strerror(-fd));
    return;
  }
  const int rc = family == AF_INET ? setIntOption(fd, IPPROTO_IP, IP_RECVERR, 1)
                                   : setIntOption(fd, IPPROTO_IPV6, IPV6_RECVERR, 1);
  if (rc < 0) log(kLogWarning, "[pathfinder] setsockopt RECVERR error: %s", std::strerror(-rc));
  sockets_[index] = std::make_unique<DatagramSocket>(
      fd, kMaxDatagram,
      [this, index](const uint8_t* data, size_t length, const ip::sockaddr_t& source) {
        onReceive(index, data, length, source);
      },
      [this, index](int event_fd, int) { onSocketEvent(index, event_fd); }, engine_.queueId());
}

bool ping_client_none_win_general::hasSocketForTest(int index) const {
  return index >= 0 && index < kSocketCount && sockets_[index] != nullptr;
}

int ping_client_none_win_general::icmpDatagramForTest(int family) const {
  return family == AF_INET ? icmp4_datagram_ : icmp6_datagram_;
}

uint16_t ping_client_none_win_general::identifierForTest(int family) const {
  return family == AF_INET ? identifier4_ : identifier6_;
}

const ping_client_none_win_general::evhost* ping_client_none_win_general::findHostForTest(
    const std::string& address) const {
  for (const auto& h : hosts_) {
    if (h->address == address) return h.get();
  }
  return nullptr;
}

ping_client_none_win_general::evhost* ping_client_none_win_general::findHost(
    const std::string& canonical_text) {
  if (canonical_text.empty()) return nullptr;
  for (const auto& h : hosts_) {
    if (ip::canonicalIpString(h->address) == canonical_text) return h.get();
  }
  return nullptr;
}

// ---- adding and clearing -------------------------------------------------------------

int ping_client_none_win_general::addPingAddress(const std::string& address,
                                                 uint32_t send_interval_ms, int mode, int protocol,
                                                 int repeat, int probes_per_hop, int /*unused*/,
                                                 int max_hops) {
  if (!ip::isIpAddress(address)) return kErrBadAddress;
  evhost* host = findHost(ip::canonicalIpString(address));
  if (host && (host->send_timer || host->noreply_timer)) {
    log(kLogInfo,
        "[pathfinder] a finder processor with same dest address is still working, ignore add");
    return kErrBusy;
  }
  if (!host) {
    hosts_.push_back(std::make_unique<evhost>());
    host = hosts_.back().get();
  }
  log(kLogInfo, "add ping address %s", ip::addressToLogString(address).c_str());
  host->repeat = repeat;
  host->mode = mode;
  host->protocol = protocol == 3 ? kProtocolUdp : protocol;
  host->address = address;
  host->max_hops = max_hops;
  host->probes_per_hop = probes_per_hop;
  host->hops.clear();
  host->hop_responders.clear();
  host->hop_times_ms.clear();
  host->send_timer = engine_.createTimer([this, host](QueueTimer&) { on_ping_common_timer(host); },
                                         send_interval_ms, false);
  host->noreply_timer = engine_.createTimer([this, host](QueueTimer&) { on_noreply(host); },
                                            kNoReplyTimeoutMs, false);
  on_ping_common_timer(host);
  return 0;
}

void ping_client_none_win_general::clear() { hosts_.clear(); }

// ---- sending ---------------------------------------------------------------------------

void ping_client_none_win_general::on_ping_common_timer(evhost* host) {
  ScopedTraceEvent trace(kTraceNetwork, kSendTraceName);
  const std::string target = ip::canonicalIpString(host->address);
  const bool v4 = ip::isIpv4Address(target);
  const uint16_t port = host->protocol == kProtocolUdp ? icmp::kUdpProbePort : 0;
  const ip::sockaddr_t dest = ip::parseAddress(target, port);
  const uint32_t target_be = v4 ? dest.v4.sin_addr.s_addr : 0;
  const uint64_t now = xpal_tick_now();
  uint8_t probe[icmp::kProbeLength];
  SocketIndex index;
  if (host->protocol == kProtocolUdp) {
    icmp::buildUdpProbe(probe, now, target_be);
    index = v4 ? kUdp4 : kUdp6;
  } else if (host->protocol == kProtocolIcmp) {
    if (v4) {
      icmp::buildIcmpV4Echo(probe, icmp::kIcmpEchoRequest, identifier4_, host->sequence, now,
                            target_be);
    } else {
      icmp::buildIcmpV6Echo(probe, icmp::kIcmp6EchoRequest, identifier6_, host->sequence, now);
    }
    index = v4 ? kIcmp4 : kIcmp6;
  } else {
    return;
  }

  ssize_t sent = -1;
  if (const DatagramSocket* socket = sockets_[index].get()) {
    if (host->noreply_timer) host->noreply_timer->cancel();
    const int hops = host->mode == kModeTrace ? static_cast<int>(host->hops.size()) + 1 : kHopLimit;
    const int rc = v4 ? setIntOption(socket->fd(), IPPROTO_IP, IP_TTL, hops)
                      : setIntOption(socket->fd(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, hops);
    if (rc < 0) {
      log(kLogWarning, "[pathfinder] ping client setsockopt error: %s", std::strerror(-rc));
    } else if (hops != kHopLimit) {
      log(kLogWarning, "[pathfinder] set fuel Sucess: %d", hops);
    }
    const int count = host->mode == kModeTrace ? host->probes_per_hop : 1;
    for (int i = 0; i < count; ++i) {
      sent = xpal_sendto(socket->fd(), probe, sizeof(probe), MSG_DONTWAIT, &dest.sa,
                         ip::socketAddressLength(dest));
    }
  }
  if (sent == static_cast<ssize_t>(sizeof(probe))) {
    counters_.probes_sent++;
    if (host->probes_sent == 0) {
      log(kLogInfo, "PING %s %d(%d) bytes of data", ip::addressToLogString(dest).c_str(), 16,
          static_cast<int>(sent) + 20);
      host->first_send_ms = now;
    }
    host->probes_sent++;
    host->bytes_sent += static_cast<uint64_t>(sent);
    host->last_send_ms = now;
  } else {
    counters_.send_failures++;
  }
  if (host->noreply_timer) host->noreply_timer->reschedule(kNoReplyTimeoutMs);
}

// ---- receiving -------------------------------------------------------------------------

void ping_client_none_win_general::onReceive(SocketIndex index, const uint8_t* data, size_t length,
                                             const ip::sockaddr_t& source) {
  switch (index) {
    case kIcmp4:
      handleV4(data, length, source, icmp4_datagram_ == 0);
      return;
    case kIcmp6:
      handleV6(data, length, source);
      return;
    default:
      // The UDP sockets learn only from their error queues; a datagram that
      // some peer sent to them is no ICMP message.
      counters_.datagrams_received++;
      counters_.unmatched_replies++;
      return;
  }
}

void ping_client_none_win_general::handleV4(const uint8_t* data, size_t length,
                                            const ip::sockaddr_t& source, bool raw) {
  counters_.datagrams_received++;
  const icmp::IcmpMessage m = icmp::parseIcmpV4({data, length}, raw, identifier4_);
  switch (m.verdict) {
    case icmp::IcmpVerdict::kMalformed:
      counters_.malformed++;
      return;
    case icmp::IcmpVerdict::kUnmatched:
      counters_.unmatched_replies++;
      return;
    case icmp::IcmpVerdict::kOther:
      return;
    case icmp::IcmpVerdict::kReply:
    case icmp::IcmpVerdict::kError:
      break;
  }
  evhost* host = findHost(ip::canonicalIpString(ip::socketAddressToString(m.target)));
  if (!host) {
    counters_.unknown_hosts++;
    log(kLogInfo, "[pathfinder] host not registered");
    return;
  }
  // A late answer to an earlier probe of this host.
  if (m.has_sequence && m.sequence != host->sequence) {
    counters_.unmatched_replies++;
    return;
  }
  const uint64_t now = xpal_tick_now();
  uint32_t rtt = m.verdict == icmp::IcmpVerdict::kReply ? icmp::roundTripMs(now, m.send_ms32) : 0;
  if (rtt == 0) rtt = static_cast<uint32_t>(now - host->last_send_ms);
  host->replies++;
  host->bytes_received += length;
  if (host->first_reply_ms == 0) host->first_reply_ms = now;
  host->last_reply_ms = now;
  if (rtt < host->min_rtt_ms) host->min_rtt_ms = rtt;
  if (rtt > host->max_rtt_ms) host->max_rtt_ms = rtt;
  host->rtt_sum += rtt;
  host->rtt_square_sum += static_cast<uint64_t>(rtt) * rtt;
  const ip::sockaddr_t& from = source.sa.sa_family == AF_INET ? source : m.header_source;
  onAnswer(host, ip::canonicalIpString(ip::socketAddressToString(from)), rtt);
}

void ping_client_none_win_general::handleV6(const uint8_t* data, size_t length,
                                            const ip::sockaddr_t& source) {
  counters_.datagrams_received++;
  if (length < 8) {
    log(kLogWarning, "[pathfinder] not enough data received");
    counters_.malformed++;
    return;
  }
  if (source.sa.sa_family != AF_INET6) log(kLogWarning, "[pathfinder] unable to tell sender addr");
  const icmp::IcmpMessage m = icmp::parseIcmpV6({data, length}, source, identifier6_);
  switch (m.verdict) {
    case icmp::IcmpVerdict::kMalformed:
      log(kLogWarning, "[pathfinder] not enough data to parse inner ip packet");
      counters_.malformed++;
      return;
    case icmp::IcmpVerdict::kUnmatched:
      counters_.unmatched_replies++;
      return;
    case icmp::IcmpVerdict::kOther:
      return;
    case icmp::IcmpVerdict::kReply:
    case icmp::IcmpVerdict::kError:
      break;
  }
  evhost* host = findHost(ip::canonicalIpString(ip::socketAddressToString(m.target)));
  if (!host) {
    counters_.unknown_hosts++;
    return;
  }
  if (m.has_sequence && m.sequence != host->sequence) {
    counters_.unmatched_replies++;
    return;
  }
  const uint64_t now = xpal_tick_now();
  uint32_t rtt = m.verdict == icmp::IcmpVerdict::kReply ? icmp::roundTripMs(now, m.send_ms32) : 0;
  if (rtt == 0) rtt = static_cast<uint32_t>(now - host->last_send_ms);
  onAnswer(host, ip::canonicalIpString(ip::socketAddressToString(source)), rtt);
}

void ping_client_none_win_general::onSocketEvent(SocketIndex index, int fd) {
  const int family = index == kIcmp4 || index == kUdp4 ? AF_INET : AF_INET6;
  alignas(ip::sockaddr_t) uint8_t name[kErrNameRoom] = {};
  alignas(cmsghdr) uint8_t control[kErrControlRoom] = {};
  msghdr msg{};
  msg.msg_name = name;
  msg.msg_namelen = sizeof(name);
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t rc = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
  icmp::ErrorQueueRecord record;
  if (rc >= 0) {
    const size_t control_len = std::min<size_t>(msg.msg_controllen, sizeof(control));
    icmp::parseErrorQueueControl({control, control_len}, family, record);
    for (int type : record.other_types) {
      log(kLogInfo, family == AF_INET ? "[pathfinder] cmsg4:%d\n " : "[pathfinder] cmsg6:%d\n ",
          type);
    }
  }
  if (!record.found || record.origin == icmp::kErrOriginLocal) {
    log(kLogInfo, "[pathfinder] can not find any error we want on this socket %d", fd);
    return;
  }
  if (record.origin != icmp::kErrOriginIcmp && record.origin != icmp::kErrOriginIcmp6) return;
  ip::sockaddr_t destination{};
  std::memcpy(&destination, name, std::min<size_t>(msg.msg_namelen, sizeof(destination)));
  xpal_fd_clear_err(fd);
  // A raw ICMP socket also receives the ICMP error itself as data; taking the
  // queued copy as well would count one answer twice.
  const bool raw_icmp =
      (index == kIcmp4 && icmp4_datagram_ == 0) || (index == kIcmp6 && icmp6_datagram_ == 0);
  if (raw_icmp || destination.sa.sa_family != family) return;
  const std::vector<uint8_t> synthetic = icmp::synthesizeTimeExceeded(destination);
  if (family == AF_INET) {
    handleV4(synthetic.data(), synthetic.size(), record.offender, false);
  } else {
    handleV6(synthetic.data(), synthetic.size(), record.offender);
  }
}

// ---- answers, missing answers and hops -------------------------------------------------

void ping_client_none_win_general::onAnswer(evhost* host, const std::string& sender,
                                            uint32_t rtt_ms) {
  if (host->mode == kModeTrace) {
    if (!host->send_timer) {
      log(kLogInfo, "[pathfinder] get icmp packet to a finished host");
      return;
    }
    host->hop_responders.insert(sender);
    host->hop_times_ms.push_back(static_cast<float>(rtt_ms));
    if (static_cast<int64_t>(host->hop_times_ms.size()) >= host->probes_per_hop) closeHop(host);
    return;
  }
  host->sequence++;
  if (host->noreply_timer) host->noreply_timer->cancel();
  if (host->repeat == 1 && host->send_timer) host->send_timer->reschedule(ping_interval_ms_);
  // Last: the callback may destroy or clear the client.
  if (on_ping_result_) on_ping_result_(*host, kResultReply, rtt_ms);
}

void ping_client_none_win_general::on_noreply(evhost* host) {
  ScopedTraceEvent trace(kTraceNetwork, kNoReplyTraceName);
  host->no_replies++;
  if (host->mode == kModeTrace) {
    closeHop(host);
    return;
  }
  if (host->send_timer) host->send_timer->reschedule(ping_interval_ms_);
  host->sequence++;
  // Last: the callback may destroy or clear the client.
  if (on_ping_result_) on_ping_result_(*host, kResultNoReply, kNoReplyTimeoutMs);
}

void ping_client_none_win_general::closeHop(evhost* host) {
  TraceHop hop;
  hop.responders = std::move(host->hop_responders);
  const std::vector<float>& times = host->hop_times_ms;
  hop.lost = host->probes_per_hop - static_cast<int32_t>(times.size());
  if (!times.empty()) {
    double sum = 0;
    for (float t : times) {
      sum += t;
      hop.min_ms = std::min<double>(hop.min_ms, t);
      hop.max_ms = std::max<double>(hop.max_ms, t);
    }
    hop.average_ms = sum / static_cast<double>(times.size());
    double sq = 0;
    for (float t : times) sq += (t - hop.average_ms) * (t - hop.average_ms);
    hop.stddev_ms = std::sqrt(sq / static_cast<double>(times.size()));
  }
  host->hops.push_back(std::move(hop));
  host->hop_responders.clear();
  host->hop_times_ms.clear();
  if (host->noreply_timer) host->noreply_timer->cancel();
  if (host->send_timer) host->send_timer->reschedule(1);
  host->sequence++;

  const bool reached = host->hops.back().responders.count(ip::canonicalIpString(host->address)) > 0;
  if (!reached && static_cast<int64_t>(host->hops.size()) < host->max_hops) return;
  std::vector<TraceHop> result = std::move(host->hops);
  host->hops.clear();
  if (host->repeat == 0) {
    host->send_timer.reset();
    host->noreply_timer.reset();
  }
  // Last: the callback may destroy or clear the client.
  if (on_trace_result_) on_trace_result_(*host, host->protocol, std::move(result));
}

}  // namespace zorva::commons
