/*
 * Wraps the xpal message-queue and socket layer: timers and datagram sockets whose callbacks are
 * delivered through one queue, plus an engine that holds the queue id, creates such objects, sends
 * data and keeps traffic counters. Timers and datagram sockets register their own address with the
 * layer, and static trampolines turn that address back into the object and call the stored
 * handler. Handlers sit behind shared pointers, so one may destroy its owner while it runs. The
 * engine takes its queue id in its constructor and hands it to each timer it creates. Failures to
 * set up a queue, timer or socket registration abort the process, while failed sends and binds are
 * logged and returned.
 */
#include "commons/io/io_engine.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/log/log.h"
#include "base/packer.h"
#include "base/packet.h"
#include "commons/io/tcp_client.h"
#include "commons/io/udp_server.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::commons {

using base::kLogError;
using base::kLogWarning;
using base::log;

// ---- QueueTimer -----------------------------------------------------------------------

QueueTimer::QueueTimer(int64_t queue_id, Callback callback, uint32_t interval_ms, bool periodic)
    : callback_(std::make_shared<Callback>(std::move(callback))), periodic_(periodic ? 1 : 0) {
  if (queue_id <= 0) std::abort();
  const int qid = static_cast<int>(queue_id);
  if (periodic) {
    // The one extra argument is this object's address, which onTimer reads back as argv[0]. The
    // timer must therefore stay at the same address for as long as id_ is live.
    id_ = xpal_mpq_set_timer(qid, interval_ms, &QueueTimer::onTimer, nullptr, 1,
                             reinterpret_cast<uintptr_t>(this));
  } else {
    // No interval goes into this call, so interval_ms has no effect for a one-shot timer here;
    // reschedule() is what supplies its deadline.
    id_ = xpal_mpq_create_oneshot_timer(qid, &QueueTimer::onTimer, nullptr, 1,
                                        reinterpret_cast<uintptr_t>(this));
  }
  // Aborting here means a constructed timer holds a positive id_ until its destructor runs.
  if (id_ <= 0) std::abort();
}

QueueTimer::~QueueTimer() {
  if (id_ > 0) {
    xpal_mpq_kill_timer(id_);
    id_ = 0;
  }
}

// The two kinds take time differently: a periodic timer gets the interval itself, a one-shot gets
// an absolute tick. With the clock at 10000 and interval_ms 250, the one-shot deadline is 10250.
void QueueTimer::reschedule(uint32_t interval_ms) {
  if (id_ <= 0) return;
  if (periodic_) {
    xpal_mpq_resched_timer(id_, interval_ms);
  } else {
    xpal_mpq_resched_oneshot_timer(id_, xpal_tick_now() + interval_ms);
  }
}

// Leaves id_ in place, unlike the destructor, so a later reschedule() still reaches the timer
// layer.
void QueueTimer::cancel() {
  if (id_ > 0) xpal_mpq_cancel_timer(id_);
}

void QueueTimer::onTimer(uint64_t, uintptr_t, uintptr_t* argv) {
  auto* timer = reinterpret_cast<QueueTimer*>(argv[0]);
  // This local copy keeps the callback alive if it destroys its own timer. Nothing may touch the
  // timer after the call returns.
  std::shared_ptr<Callback> callback = timer->callback_;
  if (!callback || !*callback) std::abort();
  (*callback)(*timer);
}

// ---- SocketFd and DatagramSocket ------------------------------------------------------

SocketFd::~SocketFd() { closeFd(); }

// Resetting fd_ makes a second call harmless. That happens on each DatagramSocket destruction: its
// destructor closes first, then ~SocketFd calls this again and finds -1.
void SocketFd::closeFd() {
  if (fd_ >= 0) xpal_close(fd_);
  fd_ = -1;
}

DatagramSocket::DatagramSocket(int fd, uint32_t max_datagram, ReceiveHandler receive,
                               EventHandler event, int64_t queue_id)
    : SocketFd(fd),
      handlers_(std::make_shared<Handlers>(Handlers{std::move(receive), std::move(event)})) {
  // Coalesced reads where the kernel offers them; the layer hands the
  // datagrams out one by one all the same.
  xpal_dgram_enable_gro(fd);
  // handlers_ is already filled by the initialiser list, so it is ready before the layer learns of
  // this object. The address passed comes back as argv[0], so the object must not move while
  // registered.
  if (xpal_mpq_add_dgram_socket(static_cast<int>(queue_id), fd, max_datagram,
                                &DatagramSocket::onReceive, &DatagramSocket::onEvent, 1,
                                reinterpret_cast<uintptr_t>(this)) != 0) {
    std::abort();
  }
}

DatagramSocket::~DatagramSocket() {
  // Closing first: once xpal_close returns no handler runs or will run, so
  // the handlers can go.
  closeFd();
}

void DatagramSocket::onReceive(const void* data, uint32_t len, const struct sockaddr* from,
                               socklen_t from_len, uintptr_t, uintptr_t* argv) {
  auto* self = reinterpret_cast<DatagramSocket*>(argv[0]);
  // Holding a reference lets the handler destroy this socket during the call; self is not used
  // afterwards.
  std::shared_ptr<Handlers> h = self->handlers_;
  if (!h->receive) std::abort();
  ip::sockaddr_t source{};
  // The copy is bounded by both sizes, and a shorter address leaves the rest of source zero.
  std::memcpy(&source, from, std::min<size_t>(from_len, sizeof(source)));
  h->receive(static_cast<const uint8_t*>(data), len, source);
}

void DatagramSocket::onEvent(int fd, int code, uintptr_t, uintptr_t* argv) {
  auto* self = reinterpret_cast<DatagramSocket*>(argv[0]);
  // Same lifetime rule as in onReceive: the handler may delete the socket that is reporting the
  // event.
  std::shared_ptr<Handlers> h = self->handlers_;
  if (!h->event) std::abort();
  h->event(fd, code);
}

// ---- IoEngine ----------------------------------------------------------------------------

IoEngine::IoEngine() {
  queue_id_ = xpal_mpq_this();
  if (queue_id_ <= 0) {
    log(kLogError, "Fatal: create MPQ failed with error=%d, aborted!", errno);
    std::abort();
  }
  // Ignoring SIGHUP applies to the whole process, not just to this engine or its thread. A failure
  // is logged and construction goes on.
  if (std::signal(SIGHUP, SIG_IGN) == SIG_ERR) log(kLogError, "ignore SIGHUP failed.");
}

IoEngine::~IoEngine() { queue_id_ = 0; }

void IoEngine::set_priorities() { log(kLogWarning, "set_priorities not supported!!"); }

std::unique_ptr<QueueTimer> IoEngine::createTimer(QueueTimer::Callback callback,
                                                  uint32_t interval_ms, bool periodic) {
  return std::make_unique<QueueTimer>(queue_id_, std::move(callback), interval_ms, periodic);
}

std::unique_ptr<udp_server> IoEngine::createUdpServer(const UdpServerCallbacks& callbacks) {
  return std::make_unique<udp_server>(*this, callbacks);
}

std::unique_ptr<tcp_client> IoEngine::createTcpClient(const ip::sockaddr_t& remote,
                                                      const TcpClientCallbacks& callbacks,
                                                      bool timeout_check) {
  return std::make_unique<tcp_client>(*this, remote, callbacks, timeout_check);
}

void IoEngine::resetStats() {
  sent_bytes_ = received_bytes_ = 0;
  sent_count_ = received_count_ = 0;
  last_received_size_ = 0;
  refused_datagrams_ = other_events_ = 0;
  counted_sent_bytes_ = counted_received_bytes_ = 0;
}

// Totals take every send, the counted total only those flagged, and the return value is the
// counted share. Sending 100 uncounted and then 50 counted bytes returns 0 and 50, and adds 150 to
// sent_bytes_, 2 to sent_count_ and 50 to counted_sent_bytes_.
uint64_t IoEngine::onBytesSent(uint64_t size, bool counted) {
  sent_bytes_ += size;
  sent_count_++;
  if (!counted) return 0;
  counted_sent_bytes_ += size;
  return size;
}

uint64_t IoEngine::onBytesReceived(uint64_t size, bool counted) {
  received_bytes_ += size;
  received_count_++;
  // Keeps just the low 16 bits, so a size of 65537 would be recorded as 1; received_bytes_ still
  // gets the full size.
  last_received_size_ = static_cast<uint16_t>(size);
  if (!counted) return 0;
  counted_received_bytes_ += size;
  return size;
}

int IoEngine::createUdpSocket(int family, const char* device) {
  const int fd = xpal_socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    // errno is saved first because the logging call may change it.
    const int err = errno;
    log(kLogError, "create socket failed, err=%d '%s'", err, std::strerror(err));
    return -1;
  }
  if (device) {
    // An interface request: the name (at most 16 characters) in front of
    // zero bytes.
    char request[40] = {};
    std::strncpy(request, device, IFNAMSIZ);
    if (xpal_setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, request, sizeof(request)) != 0) {
      // The descriptor is closed before returning, since the caller sees only -1 and could not
      // release it.
      xpal_close(fd);
      return -1;
    }
  }
  return fd;
}

// ip and port are both input and output. Each failed attempt moves port up by one: starting at
// 5000 with 3 attempts tries 5000, 5001 and 5002, and if all fail port is left at 5003. Zero
// attempts binds nothing and returns -1.
int IoEngine::bindUdpSocket(int family, std::string& ip, uint16_t& port, uint32_t attempts,
                            const char* device) {
  const int fd = createUdpSocket(family, device);
  if (fd < 0) return -1;
  socklen_t length = 0;
  ip::sockaddr_t addr = ip::initSocketAddress(family, &length);
  for (; attempts > 0; --attempts, ++port) {
    int rc = 0;
    if (!ip.empty()) {
      // room is reset on each pass because the conversion call receives it by pointer and may
      // change it.
      socklen_t room = sizeof(addr);
      rc = xpal_ip_sk_addr_from_string(ip.c_str(), port, &addr.sa, &room);
      length = room;
    } else if (family == AF_INET) {
      addr.v4.sin_port = htons(port);
    } else if (family == AF_INET6) {
      addr.v6.sin6_port = htons(port);
    }
    // An address that fails to convert skips the bind but still uses up an attempt.
    if (rc == 0) rc = xpal_bind(fd, &addr.sa, length);
    if (rc == 0) {
      ip::sockaddr_t bound{};
      socklen_t bound_len = sizeof(bound);
      char text[128] = {};
      // Reading the address back gives the caller the real port when 0 was requested and the
      // kernel chose one. If this lookup fails, the bound socket is still returned, with ip and
      // port as they were.
      if (xpal_getsockname(fd, &bound.sa, &bound_len) == 0 &&
          xpal_ip_sk_addr_str(&bound.sa, text, sizeof(text)) >= 0) {
        ip = text;
        port = ip::addressPort(bound);
      }
      return fd;
    }
    const int err = errno;
    log(kLogWarning, "try %u to bind on port %u failed, err=%d '%s'", attempts, port, err,
        std::strerror(err));
  }
  xpal_close(fd);
  return -1;
}

ssize_t IoEngine::sendDatagram(int fd, const ip::sockaddr_t& to, const void* data, size_t length) {
  // Datagrams of one turn leave together (one system call, segmented by the
  // kernel where it can); a datagram the kernel refuses then is lost as on
  // the wire.
  const ssize_t rc = xpal_sendto_batched(fd, data, length, &to.sa, ip::socketAddressLength(to));
  if (rc < 0) {
    log(kLogError, "send datagram failed %d on socket %u to %s", errno, fd,
        ip::addressToString(to).c_str());
  }
  return rc;
}

// The result is handed back unchanged; a short count is not retried here, so the caller has to
// deal with any remainder.
ssize_t IoEngine::sendStream(int fd, const void* data, size_t length) {
  const ssize_t rc = xpal_send(fd, data, length, 0);
  if (rc < 0) log(kLogError, "send stream failed %d on socket %u", errno, fd);
  return rc;
}

ssize_t IoEngine::sendPacketOnStream(int fd, const ::commons::packet& message) {
  // One packer per thread, reused: no allocation per message once warm.
  thread_local ::commons::packer pk;
  // The packer still holds the previous message of this thread, so it must be emptied before
  // packing.
  pk.reset();
  // A message that fails to pack, or packs to nothing, is never sent. The error is in the return
  // value itself, and errno is not set here.
  if (!message.pack(pk).ok() || pk.length() == 0) return -EMSGSIZE;
  return sendStream(fd, pk.message(), pk.length());
}

// For bare descriptors not owned by a SocketFd. The caller's copy of fd keeps its value, so the
// caller must not use it again.
void IoEngine::closeSocket(int fd) {
  if (fd < 0) {
    log(kLogWarning, "%s: trying to close an invalid fd(%d)", "close", fd);
    return;
  }
  if (xpal_close(fd) < 0) log(kLogError, "xpal_close(%d) failed with error=%d", fd, errno);
}

}  // namespace zorva::commons
