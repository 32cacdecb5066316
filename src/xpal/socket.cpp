// Sockets on queues: the epoll reactor, stream and datagram registrations,
// connect with a time-out on the xpal clock, stream sends with a backlog, the
// plain socket calls and the address texts.
//
// Each registered socket sits in the reactor's epoll set, edge-triggered, so
// that the hot path makes no epoll_ctl call. A readiness edge adds its events
// to the socket's pending set and posts one delivery task to the socket's
// queue unless one is posted already; the task takes the pending events, reads
// the socket and calls its functions. A task that stops before the socket is
// drained (it yields the queue after a bounded amount of work) posts the next
// one itself. So deliveries of one socket never overlap, reading never
// outpaces the queue, and the read state needs no lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <netinet/udp.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "xpal/runtime.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_socket.h"

namespace xpal_impl {
namespace {

enum class Kind { kStream, kDgram };

// Reads per delivery before the socket yields its queue to other tasks.
constexpr int kMaxStreamReads = 8;
constexpr int kMaxDatagramsPerTurn = 64;
constexpr uint32_t kMinStreamBuffer = 256;
constexpr uint32_t kMaxDatagram = 65535;
// A datagram socket reads up to this many datagrams per system call, fewer
// when they are large (the batch buffer stays near kBatchBytes).
constexpr uint32_t kMaxBatch = 16;
constexpr uint32_t kBatchBytes = 32768;
// A socket that reads coalesced datagrams (UDP GRO) needs room for a whole
// coalesced one in every buffer.
constexpr uint32_t kGroLanes = 4;
constexpr size_t kGroControl = CMSG_SPACE(sizeof(int));

struct Sock {
  // Fixed at registration.
  uint64_t id = 0;
  int fd = -1;
  int qid = 0;
  xpal_ref_t ref = 0;
  Kind kind = Kind::kStream;
  Args args;
  xpal_stream_frame_fn frame = nullptr;
  xpal_stream_data_fn data = nullptr;
  xpal_dgram_recv_fn recv = nullptr;
  xpal_sock_event_fn event = nullptr;
  uint32_t initial_buffer = 0;
  uint32_t max_dgram = 0;
  int epfd = -1;
  // The epoll set of a queue that reads its own sockets, kept open while the
  // socket may name it; null when the reactor's set is used.
  std::shared_ptr<IoSet> io;

  // Guarded by mu (closed is also read without it on the delivery path).
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> closed{false};
  bool in_epoll = false;
  uint32_t interest = 0;    // events registered in the epoll set
  uint32_t pending_ev = 0;  // events not yet taken by a delivery
  bool queued = false;      // a delivery is posted and has not started
  bool reading = false;     // stream: connected and not at its end; datagram: open
  bool connecting = false;
  bool want_ready = false;  // a send was refused: report READY once the backlog is sent
  int64_t connect_timer = 0;
  std::vector<uint8_t> out;  // unsent stream bytes, from out_off
  size_t out_off = 0;
  int busy_depth = 0;  // deliveries of this socket on the stack of busy_on
  std::thread::id busy_on;

  // Touched only by deliveries on the socket's queue, which never overlap
  // (a nested wait inside a function may run one inside another: see
  // deliverDgram).
  std::vector<uint8_t> in;
  // Datagram batch: `lanes` buffers of max_dgram bytes in `in`; datagrams
  // [batch_next, batch_count) of the last read are not yet handed out.
  uint32_t lanes = 0;
  uint32_t batch_count = 0;
  uint32_t batch_next = 0;
  bool read_again = false;   // a nested delivery saw readiness it could not read
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<sockaddr_storage> froms;
  // GRO: the kernel may coalesce datagrams of one sender into one buffer;
  // `lane_off` is where the next piece of the current lane starts.
  bool gro = false;
  uint32_t lane_size = 0;
  uint32_t lane_off = 0;
  std::vector<uint8_t> ctrl;
  uint32_t in_start = 0;
  uint32_t in_len = 0;
  std::atomic<bool> err_cleared{false};
};

using SockPtr = std::shared_ptr<Sock>;

struct ReactorThread {
  int epfd = -1;
  int wakefd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<uint64_t, SockPtr> by_id;
  std::unordered_map<int, SockPtr> by_fd;
  uint64_t next_id = 1;  // 0 marks the reactor's wake-up descriptor
  std::shared_ptr<ReactorThread> reactor;
  bool exiting = false;
};

// Never freed: sockets may still be closed while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

int socketSetErrno(int rc) {
  if (rc < 0) errno = -rc;
  return rc;
}

SockPtr findByFd(int fd) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lk(reg.mu);
  auto it = reg.by_fd.find(fd);
  return it == reg.by_fd.end() ? nullptr : it->second;
}

SockPtr findById(uint64_t id) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lk(reg.mu);
  auto it = reg.by_id.find(id);
  return it == reg.by_id.end() ? nullptr : it->second;
}

int socketError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void drainErrorQueue(int fd) {
  for (int i = 0; i < 256; ++i) {
    char data[64];
    char control[512];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno != EINTR) break;
  }
  socketError(fd);
}

size_t pendingOutLocked(const Sock& s) { return s.out.size() - s.out_off; }

uint32_t interestLocked(const Sock& s) {
  uint32_t mask = 0;
  if (s.reading) mask |= EPOLLIN;
  if (s.reading && s.kind == Kind::kStream) mask |= EPOLLRDHUP;
  if (s.connecting || pendingOutLocked(s) > 0) mask |= EPOLLOUT;
  return mask;
}

void removeFromEpollLocked(Sock& s) {
  if (s.in_epoll) epoll_ctl(s.epfd, EPOLL_CTL_DEL, s.fd, nullptr);
  s.in_epoll = false;
  s.interest = 0;
}

// Registers what the socket waits for now. Changes only when reading starts
// or stops or sends start or stop waiting for room, never per readiness.
// False (errno set) when epoll refused.
bool updateInterestLocked(Sock& s) {
  if (s.closed) return true;
  const uint32_t mask = interestLocked(s);
  if (mask == 0) {
    removeFromEpollLocked(s);
    return true;
  }
  if (s.in_epoll && mask == s.interest) return true;
  epoll_event ev{};
  ev.events = mask | EPOLLET;
  ev.data.u64 = s.id;
  if (epoll_ctl(s.epfd, s.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd, &ev) != 0) return false;
  s.in_epoll = true;
  s.interest = mask;
  return true;
}

void deliver(const std::shared_ptr<Sock>& s, void* robj);

// Deliveries posted to a socket's queue as tasks.
std::atomic<uint64_t> g_posted_deliveries{0};

// Adds `ev` to the pending events and posts a delivery unless one is posted.
void requestDelivery(const std::shared_ptr<Sock>& s, uint32_t ev) {
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->closed) return;
    s->pending_ev |= ev;
    if (s->queued) return;
    s->queued = true;
  }
  g_posted_deliveries.fetch_add(1, std::memory_order_relaxed);
  int rc =
      postInternal(s->qid, s->ref, "xpal_socket", [s](uint64_t, void* robj) { deliver(s, robj); });
  if (rc != 0) {
    // The queue is gone: nothing will read this socket any more.
    std::lock_guard<std::mutex> lk(s->mu);
    s->queued = false;
    s->reading = false;
    s->connecting = false;
    removeFromEpollLocked(*s);
  }
}

// Marks a delivery of `s` running on this thread; false when the socket was
// closed (nothing may be called any more).
bool enter(Sock& s, bool* nested = nullptr) {
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.closed) return false;
  if (s.busy_depth++ == 0) s.busy_on = std::this_thread::get_id();
  if (nested) *nested = s.busy_depth > 1;
  return true;
}

void leave(Sock& s) {
  std::lock_guard<std::mutex> lk(s.mu);
  if (--s.busy_depth == 0) {
    s.busy_on = std::thread::id();
    s.cv.notify_all();
  }
}

void callEvent(Sock& s, int code) {
  if (s.event && !s.closed) s.event(s.fd, code, s.args.argc, s.args.argv);
}

// Stops reading and reports `code`.
void failSocket(Sock& s, int code) {
  {
    std::lock_guard<std::mutex> lk(s.mu);
    s.reading = false;
    s.connecting = false;
    s.out.clear();
    s.out_off = 0;
    removeFromEpollLocked(s);
  }
  callEvent(s, code);
}

// Another delivery for what this one left unread (edges do not repeat).
void continueLater(Sock& s, uint32_t ev) {
  SockPtr self;
  {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lk(reg.mu);
    auto it = reg.by_id.find(s.id);
    if (it != reg.by_id.end()) self = it->second;
  }
  if (self) requestDelivery(self, ev);
}

// Sends what the backlog holds. Returns 0 or the socket's error.
int flushBacklog(Sock& s) {
  bool ready = false;
  int err = 0;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    while (pendingOutLocked(s) > 0) {
      ssize_t n =
          ::send(s.fd, s.out.data() + s.out_off, pendingOutLocked(s), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
        break;
      }
      s.out_off += static_cast<size_t>(n);
    }
    if (pendingOutLocked(s) == 0) {
      s.out.clear();
      s.out_off = 0;
      updateInterestLocked(s);
      if (s.want_ready && err == 0) {
        s.want_ready = false;
        ready = true;
      }
    }
  }
  if (ready) callEvent(s, XPAL_SOCK_EV_READY);
  return err;
}

// Makes room for the next read: compacts, then doubles a full buffer. The
// buffer grows with the bytes that actually came, never to a size a peer
// merely announced. False when a frame cannot fit the largest buffer.
bool prepareRoom(Sock& s) {
  if (s.in_start > 0) {
    if (s.in_len > 0) std::memmove(s.in.data(), s.in.data() + s.in_start, s.in_len);
    s.in_start = 0;
  }
  if (s.in_len == 0 && s.in.size() > 4 * static_cast<size_t>(s.initial_buffer)) {
    // A large frame is done with: give its memory back.
    std::vector<uint8_t>(s.initial_buffer).swap(s.in);
  }
  if (s.in_len < s.in.size()) return true;
  if (s.in.size() >= XPAL_STREAM_MAX_FRAME) return false;
  s.in.resize(std::min<size_t>(s.in.size() * 2, XPAL_STREAM_MAX_FRAME));
  return true;
}

// Hands out every complete frame. False when the socket was closed or stopped
// reading meanwhile.
bool splitFrames(Sock& s) {
  while (s.in_len > 0) {
    const uint8_t* p = s.in.data() + s.in_start;
    const int n =
        s.frame ? s.frame(p, s.in_len, s.args.argc, s.args.argv) : static_cast<int>(s.in_len);
    if (n < 0) {
      failSocket(s, -EBADMSG);
      return false;
    }
    if (n == 0) break;
    if (static_cast<uint32_t>(n) > s.in_len) {
      if (static_cast<uint32_t>(n) > XPAL_STREAM_MAX_FRAME) {
        failSocket(s, -EMSGSIZE);
        return false;
      }
      break;
    }
    if (s.data) s.data(p, static_cast<uint32_t>(n), s.args.argc, s.args.argv);
    if (s.closed) return false;
    s.in_start += static_cast<uint32_t>(n);
    s.in_len -= static_cast<uint32_t>(n);
  }
  if (s.in_len == 0) s.in_start = 0;
  return true;
}

void readStream(Sock& s) {
  for (int round = 0; round < kMaxStreamReads; ++round) {
    if (!prepareRoom(s)) {
      failSocket(s, -EMSGSIZE);
      return;
    }
    const size_t room = s.in.size() - s.in_len;
    ssize_t n = ::recv(s.fd, s.in.data() + s.in_len, room, MSG_DONTWAIT);
    if (n > 0) {
      s.in_len += static_cast<uint32_t>(n);
      if (!splitFrames(s)) return;
      // Edge-triggered: a short read does not mean the peer's close is not
      // already queued behind the data (both can come in one event), so
      // read on until the socket says there is nothing more.
      continue;
    }
    if (n == 0) {
      {
        std::lock_guard<std::mutex> lk(s.mu);
        s.reading = false;
        updateInterestLocked(s);
      }
      s.in_len = 0;
      s.in_start = 0;
      if (s.data && !s.closed) s.data(s.in.data(), 0, s.args.argc, s.args.argv);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    failSocket(s, -errno);
    return;
  }
  continueLater(s, EPOLLIN);
}

void deliverStream(Sock& s, uint32_t ev) {
  bool connecting = false;
  bool reading = false;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    connecting = s.connecting;
    reading = s.reading;
  }
  if (connecting) {
    if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    int err = socketError(s.fd);
    const bool ok = err == 0 && (ev & EPOLLOUT) && !(ev & (EPOLLERR | EPOLLHUP));
    int64_t tid = 0;
    {
      std::lock_guard<std::mutex> lk(s.mu);
      tid = std::exchange(s.connect_timer, 0);
      s.connecting = false;
      s.reading = ok;
      if (ok) {
        updateInterestLocked(s);
      } else {
        removeFromEpollLocked(s);
      }
    }
    if (tid > 0) xpal_mpq_kill_timer(tid);
    callEvent(s, ok ? XPAL_SOCK_EV_READY : (err != 0 ? -err : XPAL_SOCK_EV_HUP));
    return;
  }
  if (ev & EPOLLOUT) {
    if (int err = flushBacklog(s); err != 0) {
      failSocket(s, -err);
      return;
    }
    if (s.closed) return;
  }
  if (!reading) return;
  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readStream(s);
}

// Reports a socket error to the function, then drops what else the error
// queue holds unless the function took the error itself.
void reportDgramError(Sock& s, int err) {
  s.err_cleared = false;
  callEvent(s, err != 0 ? -err : -EIO);
  if (s.closed) return;
  if (!s.err_cleared) {
    drainErrorQueue(s.fd);
    return;
  }
  // The function took one queued error; report the next one, if any, as a
  // new event (edges do not repeat).
  pollfd p{s.fd, 0, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) continueLater(s, EPOLLERR);
}

std::atomic<uint64_t> g_gro_splits{0};

// The segment size of a coalesced read; 0 when the kernel did not coalesce.
uint32_t groSegmentSize(const msghdr& h) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof(size));
      return size > 0 ? static_cast<uint32_t>(size) : 0;
    }
  }
  return 0;
}

// Reads queued datagrams in batches and hands them out in arrival order, at
// most kMaxDatagramsPerTurn per delivery (a flooded socket then goes to the
// back of its queue, behind its neighbours). A read that returns fewer
// datagrams than it had room for emptied the socket: every later arrival is a
// new edge, so no read that would only answer EAGAIN is made.
//
// A function that waits on its own queue can run a delivery of this socket
// inside another. Such a nested delivery hands out what the outer one already
// read (arrival order holds) but reads nothing itself: the outer one's
// datagram is still in use in its buffer. It leaves the read to the outer one.
void readDgrams(Sock& s, bool readable, bool nested) {
  bool drained = !readable;
  for (int handed = 0;;) {
    if (s.closed) return;
    if (s.batch_next == s.batch_count) {
      if (nested) {
        if (readable) s.read_again = true;
        return;
      }
      if (drained && !s.read_again) return;
      if (handed >= kMaxDatagramsPerTurn) {
        continueLater(s, EPOLLIN);
        return;
      }
      s.read_again = false;
      s.batch_next = 0;
      s.batch_count = 0;
      s.lane_off = 0;
      for (uint32_t i = 0; i < s.lanes; ++i) {
        s.msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        s.msgs[i].msg_hdr.msg_flags = 0;
        if (s.gro) s.msgs[i].msg_hdr.msg_controllen = kGroControl;
        s.msgs[i].msg_len = 0;
      }
      const int n = ::recvmmsg(s.fd, s.msgs.data(), s.lanes, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // A pending socket error (an ICMP error of an earlier datagram).
        reportDgramError(s, errno);
        return;
      }
      s.batch_count = static_cast<uint32_t>(n);
      drained = static_cast<uint32_t>(n) < s.lanes;
      continue;
    }
    const mmsghdr& m = s.msgs[s.batch_next];
    const auto* bytes = static_cast<const uint8_t*>(m.msg_hdr.msg_iov->iov_base);
    uint32_t at = 0;
    uint32_t len = m.msg_len;
    if (s.gro && (m.msg_hdr.msg_flags & MSG_TRUNC) == 0) {
      // A coalesced buffer is handed out piece by piece, each piece as the
      // datagram it was; the position lives in the socket so that a nested
      // delivery continues where this one stopped.
      const uint32_t segment = groSegmentSize(m.msg_hdr);
      at = s.lane_off;
      len = m.msg_len - at;
      if (segment != 0 && len > segment) {
        if (at == 0) g_gro_splits.fetch_add(1, std::memory_order_relaxed);
        len = segment;
        s.lane_off = at + segment;
      } else {
        s.lane_off = 0;
        ++s.batch_next;
      }
    } else {
      s.lane_off = 0;
      ++s.batch_next;
    }
    ++handed;
    if (m.msg_hdr.msg_flags & MSG_TRUNC) continue;  // truncated: dropped
    if (len > s.max_dgram) continue;                 // a coalesced socket reads more than it takes
    if (s.recv) {
      s.recv(bytes + at, len, static_cast<const sockaddr*>(m.msg_hdr.msg_name), m.msg_hdr.msg_namelen,
             s.args.argc, s.args.argv);
    }
  }
}

void deliverDgram(Sock& s, uint32_t ev, bool nested) {
  if (ev & EPOLLHUP) {
    {
      std::lock_guard<std::mutex> lk(s.mu);
      s.reading = false;
      removeFromEpollLocked(s);
    }
    callEvent(s, XPAL_SOCK_EV_HUP);
    return;
  }
  if (ev & EPOLLERR) {
    reportDgramError(s, socketError(s.fd));
    if (s.closed) return;
  }
  if ((ev & EPOLLIN) == 0 && s.batch_next == s.batch_count) return;
  readDgrams(s, (ev & EPOLLIN) != 0, nested);
}

void deliver(const SockPtr& s, void* robj) {
  uint32_t ev = 0;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    s->queued = false;
    ev = std::exchange(s->pending_ev, 0);
    if (robj == XPAL_REF_FREE_ONLY) {
      // The owner is gone: nothing will read this socket any more.
      s->reading = false;
      s->connecting = false;
      removeFromEpollLocked(*s);
      return;
    }
  }
  bool nested = false;
  if (!enter(*s, &nested)) return;
  if (s->kind == Kind::kStream) {
    deliverStream(*s, ev);
  } else {
    deliverDgram(*s, ev, nested);
  }
  leave(*s);
}

void dispatch(uint64_t id, uint32_t ev) {
  if (SockPtr s = findById(id)) requestDelivery(s, ev);
}

// Readiness the reactor thread handed on to a queue.
std::atomic<uint64_t> g_reactor_handoffs{0};

void reactorMain(std::shared_ptr<ReactorThread> r) {
  pthread_setname_np(pthread_self(), "xpal_reactor");
  const xpal_impl::ThreadAltStack altStack;
  epoll_event events[64];
  while (!r->stop.load()) {
    int n = epoll_wait(r->epfd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == 0) {
        uint64_t v = 0;
        while (read(r->wakefd, &v, sizeof(v)) > 0) {
        }
        continue;
      }
      g_reactor_handoffs.fetch_add(1, std::memory_order_relaxed);
      dispatch(events[i].data.u64, events[i].events);
    }
  }
}

std::shared_ptr<ReactorThread> startReactor(int* err) {
  auto r = std::make_shared<ReactorThread>();
  r->epfd = epoll_create1(EPOLL_CLOEXEC);
  if (r->epfd < 0) {
    *err = errno;
    return nullptr;
  }
  r->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (r->wakefd < 0 || epoll_ctl(r->epfd, EPOLL_CTL_ADD, r->wakefd, &ev) != 0) {
    *err = errno;
    if (r->wakefd >= 0) close(r->wakefd);
    close(r->epfd);
    return nullptr;
  }
  try {
    r->thread = std::thread(reactorMain, r);
  } catch (...) {
    *err = EAGAIN;
    close(r->wakefd);
    close(r->epfd);
    return nullptr;
  }
  return r;
}

void stopReactor(const std::shared_ptr<ReactorThread>& r) {
  r->stop.store(true);
  uint64_t one = 1;
  ssize_t ignored = write(r->wakefd, &one, sizeof(one));
  (void)ignored;
  if (r->thread.joinable()) r->thread.join();
  close(r->wakefd);
  close(r->epfd);
}

// Stops the reactor before the queues' globals go away at process exit.
struct SocketExitGuard {
  ~SocketExitGuard() {
    std::shared_ptr<ReactorThread> r;
    {
      Registry& reg = registry();
      std::lock_guard<std::mutex> lk(reg.mu);
      reg.exiting = true;
      r = std::move(reg.reactor);
    }
    if (r) stopReactor(r);
  }
};

void socketEnsureExitGuard() {
  // Constructed after the queue globals, so destroyed before them.
  static SocketExitGuard guard;
}

int addSocket(const SockPtr& s, bool arm_now) {
  socketEnsureExitGuard();
  const int flags = fcntl(s->fd, F_GETFL);
  if (flags < 0) return -errno;
  if (!(flags & O_NONBLOCK) && fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
  if (xpal_mpq_pending_count(s->qid) < 0) return -ENOENT;
  s->io = queueIoSet(s->qid);
  Registry& reg = registry();
  std::shared_ptr<ReactorThread> unused;
  int rc = 0;
  {
    std::lock_guard<std::mutex> lk(reg.mu);
    if (reg.exiting) return -ESHUTDOWN;
    if (reg.by_fd.count(s->fd) != 0) return -EEXIST;
    if (!s->io && !reg.reactor) {
      int err = 0;
      reg.reactor = startReactor(&err);
      if (!reg.reactor) return -err;
    }
    s->id = reg.next_id++;
    s->epfd = s->io ? s->io->epfd : reg.reactor->epfd;
    if (arm_now) {
      std::lock_guard<std::mutex> slk(s->mu);
      if (!updateInterestLocked(*s)) rc = -errno;
    }
    if (rc == 0) {
      reg.by_fd[s->fd] = s;
      reg.by_id[s->id] = s;
    } else if (reg.by_id.empty()) {
      unused = std::move(reg.reactor);
    }
  }
  if (unused) stopReactor(unused);
  return rc;
}

int socketType(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return -errno;
  return type;
}

void connectTimedOut(uint64_t /*now_ms*/, uintptr_t /*argc*/, uintptr_t* argv) {
  SockPtr s = findById(static_cast<uint64_t>(argv[0]));
  if (!s) return;
  int64_t tid = 0;
  bool expired = false;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    tid = std::exchange(s->connect_timer, 0);
    if (!s->closed && s->connecting) {
      expired = true;
      s->connecting = false;
      removeFromEpollLocked(*s);
    }
  }
  if (tid > 0) xpal_mpq_kill_timer(tid);
  if (!expired) return;
  void* obj = nullptr;
  const bool held = s->ref > 0 && refHold(s->ref, &obj);
  if (s->ref > 0 && !held) return;
  if (enter(*s)) {
    callEvent(*s, -ETIMEDOUT);
    leave(*s);
  }
  if (held) refRelease(s->ref);
}

// ---- batched datagram sends ------------------------------------------------------

// A thread keeps at most this many datagrams (and bytes) before it sends
// them; the count is also the kernel's limit of segments per GSO send.
constexpr size_t kSendBatchMax = 64;
constexpr size_t kSendBatchBytes = 256 * 1024;
// Largest UDP payload over IPv4; also the largest datagram that is kept.
constexpr size_t kMaxUdpPayload = 65507;
// Segments above the payload of a 1500-byte link go alone: the kernel refuses
// a GSO send whose segments do not fit the device, and that refusal would
// switch the offload off for the socket.
constexpr size_t kMaxGsoSegment = 1472;

struct KeptDatagram {
  int fd;
  ino_t socket;  // the descriptor's socket when kept
  uint32_t off;
  uint32_t len;
  socklen_t to_len;
  sockaddr_storage to;
};

struct SendBatch {
  std::vector<uint8_t> bytes;
  std::vector<KeptDatagram> kept;
  uint64_t closes = 0;  // g_closes when the first datagram was kept
};
thread_local SendBatch t_send_batch;

// Descriptors closed so far. A descriptor another thread closes while this
// one keeps datagrams for it may come back as a different socket before the
// turn ends; the datagrams must not go there.
std::atomic<uint64_t> g_closes{0};

ino_t socketIdentity(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The identity a thread last read for a descriptor, and g_closes before that
// reading: while no descriptor has closed since, the number still names
// that socket, so a thread sending batch after batch to one socket asks the
// kernel once rather than once per batch.
struct KnownSocket {
  int fd = -1;
  ino_t socket = 0;
  uint64_t closes = 0;
};
thread_local KnownSocket t_known_socket;

ino_t keptSocketIdentity(int fd) {
  KnownSocket& known = t_known_socket;
  const uint64_t closes = g_closes.load(std::memory_order_acquire);
  if (known.fd == fd && known.closes == closes && known.socket != 0) return known.socket;
  known.fd = fd;
  known.closes = closes;
  known.socket = socketIdentity(fd);
  return known.socket;
}

std::atomic<int> g_offload{XPAL_DGRAM_OFFLOAD_GSO | XPAL_DGRAM_OFFLOAD_GRO};
std::atomic<uint64_t> g_batched{0};
std::atomic<uint64_t> g_batch_calls{0};
std::atomic<uint64_t> g_gso_sends{0};
std::atomic<uint64_t> g_gso_fallbacks{0};
std::atomic<uint64_t> g_batch_dropped{0};
// Sockets whose GSO send the kernel refused; forgotten when they close.
std::mutex g_gso_off_mu;
auto& g_gso_off = *new std::unordered_set<int>;

bool gsoAllowed(int fd) {
  if ((g_offload.load(std::memory_order_relaxed) & XPAL_DGRAM_OFFLOAD_GSO) == 0) return false;
  std::lock_guard<std::mutex> lk(g_gso_off_mu);
  return g_gso_off.count(fd) == 0;
}

bool gsoRefused(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP; }

bool sameDestination(const KeptDatagram& a, const KeptDatagram& b) {
  return a.to_len == b.to_len && std::memcmp(&a.to, &b.to, a.to_len) == 0;
}

// Sends kept datagrams [begin, end) of one socket: as few messages as the
// offload allows, in as few calls as the kernel takes.
void sendKeptRun(SendBatch& b, size_t begin, size_t end, bool gso) {
  mmsghdr msgs[kSendBatchMax];
  iovec iovs[kSendBatchMax];
  alignas(cmsghdr) uint8_t ctrl[kSendBatchMax][CMSG_SPACE(sizeof(uint16_t))];
  size_t first_of[kSendBatchMax];
  size_t count_of[kSendBatchMax];
  size_t n = 0;
  const int fd = b.kept[begin].fd;
  for (size_t i = begin; i < end;) {
    const KeptDatagram& k = b.kept[i];
    // Kept datagrams are adjacent in `bytes`, so a run of them is one buffer.
    size_t j = i + 1;
    size_t total = k.len;
    if (gso && k.len <= kMaxGsoSegment) {
      while (j < end && j - i < kSendBatchMax && b.kept[j - 1].len == k.len && b.kept[j].len <= k.len &&
             total + b.kept[j].len <= kMaxUdpPayload && sameDestination(k, b.kept[j])) {
        total += b.kept[j].len;
        ++j;
      }
    }
    std::memset(&msgs[n], 0, sizeof(msgs[n]));
    iovs[n] = iovec{b.bytes.data() + k.off, total};
    msghdr& h = msgs[n].msg_hdr;
    h.msg_name = const_cast<sockaddr_storage*>(&k.to);
    h.msg_namelen = k.to_len;
    h.msg_iov = &iovs[n];
    h.msg_iovlen = 1;
    if (j - i > 1) {
      h.msg_control = ctrl[n];
      h.msg_controllen = sizeof(ctrl[n]);
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t segment = static_cast<uint16_t>(k.len);
      std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    }
    first_of[n] = i;
    count_of[n] = j - i;
    ++n;
    i = j;
  }
  for (size_t at = 0; at < n;) {
    const int sent = ::sendmmsg(fd, msgs + at, static_cast<unsigned>(n - at), MSG_NOSIGNAL);
    g_batch_calls.fetch_add(1, std::memory_order_relaxed);
    if (sent > 0) {
      for (size_t m = at; m < at + static_cast<size_t>(sent); ++m) {
        if (count_of[m] > 1) g_gso_sends.fetch_add(1, std::memory_order_relaxed);
        g_batched.fetch_add(count_of[m], std::memory_order_relaxed);
      }
      at += static_cast<size_t>(sent);
      continue;
    }
    const int err = errno;
    if (sent < 0 && err == EINTR) continue;
    if (count_of[at] > 1 && gsoRefused(err)) {
      // The kernel or the route cannot segment: this socket sends one
      // datagram per message from now on, starting with the rest here.
      {
        std::lock_guard<std::mutex> lk(g_gso_off_mu);
        g_gso_off.insert(fd);
      }
      g_gso_fallbacks.fetch_add(1, std::memory_order_relaxed);
      sendKeptRun(b, first_of[at], end, false);
      return;
    }
    // Refused (full buffer, unreachable, ...): lost as on the wire.
    g_batch_dropped.fetch_add(count_of[at], std::memory_order_relaxed);
    ++at;
  }
}

void flushKept(SendBatch& b) {
  const bool closed_meanwhile = g_closes.load(std::memory_order_acquire) != b.closes;
  for (size_t i = 0; i < b.kept.size();) {
    size_t j = i + 1;
    while (j < b.kept.size() && b.kept[j].fd == b.kept[i].fd) ++j;
    if (closed_meanwhile && socketIdentity(b.kept[i].fd) != b.kept[i].socket) {
      g_batch_dropped.fetch_add(j - i, std::memory_order_relaxed);
    } else {
      sendKeptRun(b, i, j, gsoAllowed(b.kept[i].fd));
    }
    i = j;
  }
  b.kept.clear();
  b.bytes.clear();
}

}  // namespace

bool hasBatchedDatagrams() { return !t_send_batch.kept.empty(); }

void flushBatchedDatagrams() {
  SendBatch& b = t_send_batch;
  if (!b.kept.empty()) flushKept(b);
}

// Readiness found by a queue that waits on its own sockets, on that queue's
// thread between tasks (or in a nested wait, which would run a posted
// delivery just the same). The socket is read right here, under a hold on
// its owner as a posted delivery would take: a posted delivery would only
// come back to this thread, a task later. A delivery already posted (the
// rest of a socket that yielded its queue) keeps its place.
void socketReady(uint64_t id, uint32_t events) {
  SockPtr s = findById(id);
  if (!s) return;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->closed) return;
    s->pending_ev |= events;
    if (s->queued) return;
    s->queued = true;
  }
  void* robj = nullptr;
  bool held = false;
  if (s->ref > 0) {
    held = refHold(s->ref, &robj);
    if (!held) robj = XPAL_REF_FREE_ONLY;
  }
  deliver(s, robj);
  if (held) refRelease(s->ref);
}

}  // namespace xpal_impl

using namespace xpal_impl;

extern "C" {

uint64_t xpal_sock_reactor_handoffs_for_test(void) {
  return g_reactor_handoffs.load(std::memory_order_relaxed);
}

uint64_t xpal_sock_posted_deliveries_for_test(void) {
  return g_posted_deliveries.load(std::memory_order_relaxed);
}

int xpal_socket(int family, int type, int protocol) {
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  return fd < 0 ? socketSetErrno(-errno) : fd;
}

int xpal_close(int fd) {
  if (fd < 0) return socketSetErrno(-EBADF);
  // What this thread kept goes out before the descriptor can be reused;
  // other threads look again at what they kept for it.
  flushBatchedDatagrams();
  g_closes.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> lk(g_gso_off_mu);
    g_gso_off.erase(fd);
  }
  SockPtr s;
  std::shared_ptr<ReactorThread> idle;
  {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lk(reg.mu);
    auto it = reg.by_fd.find(fd);
    if (it != reg.by_fd.end()) {
      s = it->second;
      reg.by_fd.erase(it);
      reg.by_id.erase(s->id);
      if (reg.by_id.empty()) idle = std::move(reg.reactor);
    }
  }
  if (s) {
    int64_t tid = 0;
    {
      std::unique_lock<std::mutex> lk(s->mu);
      s->closed = true;
      removeFromEpollLocked(*s);
      tid = std::exchange(s->connect_timer, 0);
      s->out.clear();
      s->out_off = 0;
      if (s->busy_depth > 0 && s->busy_on != std::this_thread::get_id()) {
        s->cv.wait(lk, [&] { return s->busy_depth == 0; });
      }
    }
    if (tid > 0) xpal_mpq_kill_timer(tid);
  }
  const int rc = ::close(fd);
  const int err = errno;
  // Counted again once the number is free: an identity a thread read
  // between the first count and the close is not taken for the number's
  // next socket.
  g_closes.fetch_add(1, std::memory_order_acq_rel);
  if (idle) stopReactor(idle);
  return rc < 0 ? socketSetErrno(-err) : 0;
}

int xpal_bind(int fd, const struct sockaddr* addr, socklen_t len) {
  return ::bind(fd, addr, len) != 0 ? socketSetErrno(-errno) : 0;
}

int xpal_getsockname(int fd, struct sockaddr* addr, socklen_t* len) {
  return ::getsockname(fd, addr, len) != 0 ? socketSetErrno(-errno) : 0;
}

int xpal_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(fd, level, name, value, len) != 0 ? socketSetErrno(-errno) : 0;
}

ssize_t xpal_send(int fd, const void* data, size_t len, int flags) {
  if (len > 0 && !data) return socketSetErrno(-EINVAL);
  SockPtr s = findByFd(fd);
  if (!s || s->kind != Kind::kStream) {
    for (;;) {
      ssize_t n = ::send(fd, data, len, flags | MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EINTR) return socketSetErrno(-errno);
    }
  }
  if (len == 0) return 0;
  std::lock_guard<std::mutex> lk(s->mu);
  if (s->closed) return socketSetErrno(-EBADF);
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (pendingOutLocked(*s) > 0) {
    if (pendingOutLocked(*s) + len > XPAL_STREAM_MAX_BACKLOG) {
      s->want_ready = true;
      return socketSetErrno(-EAGAIN);
    }
    if (s->out_off > 0 && s->out_off >= s->out.size() / 2) {
      s->out.erase(s->out.begin(), s->out.begin() + static_cast<ptrdiff_t>(s->out_off));
      s->out_off = 0;
    }
    s->out.insert(s->out.end(), bytes, bytes + len);
    return static_cast<ssize_t>(len);
  }
  ssize_t n = 0;
  for (;;) {
    n = ::send(fd, bytes, len, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n == static_cast<ssize_t>(len)) return n;
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return socketSetErrno(-errno);
    n = 0;
  }
  s->out.assign(bytes + n, bytes + len);
  s->out_off = 0;
  // Wait for room too.
  updateInterestLocked(*s);
  return static_cast<ssize_t>(len);
}

ssize_t xpal_sendto(int fd, const void* data, size_t len, int flags, const struct sockaddr* to,
                    socklen_t to_len) {
  for (;;) {
    ssize_t n = ::sendto(fd, data, len, flags | MSG_NOSIGNAL, to, to_len);
    if (n >= 0) return n;
    if (errno != EINTR) return socketSetErrno(-errno);
  }
}

ssize_t xpal_sendto_batched(int fd, const void* data, size_t len, const struct sockaddr* to,
                            socklen_t to_len) {
  if (fd < 0 || !onQueueThread() || len > kMaxUdpPayload || (len > 0 && !data) || !to ||
      to_len > sizeof(sockaddr_storage)) {
    return xpal_sendto(fd, data, len, 0, to, to_len);
  }
  SendBatch& b = t_send_batch;
  if (b.kept.size() >= kSendBatchMax || b.bytes.size() + len > kSendBatchBytes) flushKept(b);
  if (b.bytes.capacity() == 0) {
    b.bytes.reserve(kSendBatchBytes);
    b.kept.reserve(kSendBatchMax);
  }
  if (b.kept.empty()) b.closes = g_closes.load(std::memory_order_acquire);
  KeptDatagram k{};
  k.fd = fd;
  k.socket = 0;
  for (auto it = b.kept.rbegin(); it != b.kept.rend() && k.socket == 0; ++it) {
    if (it->fd == fd) k.socket = it->socket;
  }
  if (k.socket == 0) k.socket = keptSocketIdentity(fd);
  k.off = static_cast<uint32_t>(b.bytes.size());
  k.len = static_cast<uint32_t>(len);
  k.to_len = to_len;
  std::memcpy(&k.to, to, to_len);
  b.bytes.insert(b.bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
  b.kept.push_back(k);
  return static_cast<ssize_t>(len);
}

void xpal_dgram_flush(void) { flushBatchedDatagrams(); }

int xpal_dgram_set_offload(int flags) {
  return g_offload.exchange(flags & (XPAL_DGRAM_OFFLOAD_GSO | XPAL_DGRAM_OFFLOAD_GRO));
}

int xpal_dgram_enable_gro(int fd) {
  if ((g_offload.load() & XPAL_DGRAM_OFFLOAD_GRO) == 0) return socketSetErrno(-EOPNOTSUPP);
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0 ? socketSetErrno(-errno) : 0;
}

void xpal_dgram_get_batch_stats(xpal_dgram_batch_stats* out) {
  if (!out) return;
  out->datagrams = g_batched.load();
  out->send_calls = g_batch_calls.load();
  out->gso_sends = g_gso_sends.load();
  out->gso_fallbacks = g_gso_fallbacks.load();
  out->dropped = g_batch_dropped.load();
  out->gro_splits = g_gro_splits.load();
}

int xpal_fd_clear_err(int fd) {
  if (fd < 0) return socketSetErrno(-EBADF);
  if (SockPtr s = findByFd(fd)) s->err_cleared = true;
  socketError(fd);
  return 0;
}

int xpal_ip_sk_addr_str(const struct sockaddr* addr, char* buf, size_t size) {
  if (!addr || !buf) return socketSetErrno(-EINVAL);
  char text[INET6_ADDRSTRLEN + 16] = {};
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text))) return socketSetErrno(-EINVAL);
  } else if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text))) return socketSetErrno(-EINVAL);
    if (v6->sin6_scope_id != 0) {
      const size_t used = strlen(text);
      snprintf(text + used, sizeof(text) - used, "%%%u", v6->sin6_scope_id);
    }
  } else {
    return socketSetErrno(-EAFNOSUPPORT);
  }
  const size_t n = strlen(text);
  if (n + 1 > size) return socketSetErrno(-ENOSPC);
  memcpy(buf, text, n + 1);
  return static_cast<int>(n);
}

int xpal_ip_sk_addr_from_string(const char* text, uint16_t port, struct sockaddr* out,
                                socklen_t* len) {
  if (!text || !out || !len) return socketSetErrno(-EINVAL);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
    if (*len < sizeof(v4)) return socketSetErrno(-ENOSPC);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    memcpy(out, &v4, sizeof(v4));
    *len = sizeof(v4);
    return 0;
  }
  std::string host(text);
  std::string zone;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    zone = host.substr(pct + 1);
    host.resize(pct);
    if (zone.empty()) return socketSetErrno(-EINVAL);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return socketSetErrno(-EINVAL);
  if (!zone.empty()) {
    char* end = nullptr;
    unsigned long index = strtoul(zone.c_str(), &end, 10);
    if (end && *end == '\0' && index <= UINT32_MAX) {
      v6.sin6_scope_id = static_cast<uint32_t>(index);
    } else {
      v6.sin6_scope_id = if_nametoindex(zone.c_str());
      if (v6.sin6_scope_id == 0) return socketSetErrno(-EINVAL);
    }
  }
  if (*len < sizeof(v6)) return socketSetErrno(-ENOSPC);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  memcpy(out, &v6, sizeof(v6));
  *len = sizeof(v6);
  return 0;
}

int xpal_mpq_add_stream_socket(int qid, int fd, xpal_ref_t ref, uint32_t buf_size,
                               xpal_stream_frame_fn frame, xpal_stream_data_fn data,
                               xpal_sock_event_fn event, uintptr_t argc, ...) {
  if (qid <= 0 || fd < 0) return socketSetErrno(-EINVAL);
  auto s = std::make_shared<Sock>();
  va_list ap;
  va_start(ap, argc);
  const bool ok = readArgs(s->args, argc, ap);
  va_end(ap);
  if (!ok) return socketSetErrno(-E2BIG);
  const int type = socketType(fd);
  if (type < 0) return socketSetErrno(type);
  if (type != SOCK_STREAM) return socketSetErrno(-EINVAL);
  s->fd = fd;
  s->qid = qid;
  s->ref = ref;
  s->kind = Kind::kStream;
  s->frame = frame;
  s->data = data;
  s->event = event;
  s->initial_buffer = std::clamp<uint32_t>(buf_size, kMinStreamBuffer, XPAL_STREAM_MAX_FRAME);
  s->in.resize(s->initial_buffer);
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof(peer);
  const bool connected = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
  s->reading = connected;
  return socketSetErrno(addSocket(s, connected));
}

int xpal_mpq_add_dgram_socket(int qid, int fd, uint32_t max_size, xpal_dgram_recv_fn recv,
                              xpal_sock_event_fn event, uintptr_t argc, ...) {
  if (qid <= 0 || fd < 0 || max_size == 0) return socketSetErrno(-EINVAL);
  auto s = std::make_shared<Sock>();
  va_list ap;
  va_start(ap, argc);
  const bool ok = readArgs(s->args, argc, ap);
  va_end(ap);
  if (!ok) return socketSetErrno(-E2BIG);
  const int type = socketType(fd);
  if (type < 0) return socketSetErrno(type);
  if (type != SOCK_DGRAM && type != SOCK_RAW) return socketSetErrno(-EINVAL);
  s->fd = fd;
  s->qid = qid;
  s->kind = Kind::kDgram;
  s->recv = recv;
  s->event = event;
  s->max_dgram = std::min(max_size, kMaxDatagram);
  int gro = 0;
  socklen_t gro_len = sizeof(gro);
  s->gro = ::getsockopt(fd, SOL_UDP, UDP_GRO, &gro, &gro_len) == 0 && gro != 0;
  s->lane_size = s->gro ? kMaxDatagram : s->max_dgram;
  s->lanes = s->gro ? kGroLanes : std::clamp<uint32_t>(kBatchBytes / s->max_dgram, 1, kMaxBatch);
  s->in.resize(static_cast<size_t>(s->lane_size) * s->lanes);
  s->msgs.resize(s->lanes);
  s->iovs.resize(s->lanes);
  s->froms.resize(s->lanes);
  if (s->gro) s->ctrl.resize(kGroControl * s->lanes);
  for (uint32_t i = 0; i < s->lanes; ++i) {
    s->iovs[i] = iovec{s->in.data() + static_cast<size_t>(i) * s->lane_size, s->lane_size};
    msghdr& h = s->msgs[i].msg_hdr;
    h.msg_name = &s->froms[i];
    h.msg_iov = &s->iovs[i];
    h.msg_iovlen = 1;
    if (s->gro) {
      h.msg_control = s->ctrl.data() + kGroControl * i;
      h.msg_controllen = kGroControl;
    }
  }
  s->reading = true;
  return socketSetErrno(addSocket(s, true));
}

int xpal_mpq_connect(int fd, const struct sockaddr* addr, socklen_t len, uint32_t timeout_ms) {
  if (!addr) return socketSetErrno(-EINVAL);
  SockPtr s = findByFd(fd);
  if (!s || s->kind != Kind::kStream) return socketSetErrno(-EBADF);
  bool at_once = false;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->closed) return socketSetErrno(-EBADF);
    if (s->connecting || s->reading) return socketSetErrno(-EALREADY);
    int rc = 0;
    do {
      rc = ::connect(fd, addr, len);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      at_once = true;
      s->reading = true;
    } else if (errno == EINPROGRESS) {
      s->connecting = true;
      if (!updateInterestLocked(*s)) {
        const int err = errno;
        s->connecting = false;
        return socketSetErrno(-err);
      }
    } else {
      return socketSetErrno(-errno);
    }
  }
  if (at_once) {
    // Connected already (possible on loopback); still reported from the
    // queue, before anything read.
    int rc = postInternal(s->qid, s->ref, "xpal_connect", [s](uint64_t, void* robj) {
      if (robj == XPAL_REF_FREE_ONLY) return;
      if (!enter(*s)) return;
      callEvent(*s, XPAL_SOCK_EV_READY);
      leave(*s);
    });
    if (rc != 0) return socketSetErrno(rc);
    std::lock_guard<std::mutex> lk(s->mu);
    if (!updateInterestLocked(*s)) return socketSetErrno(-errno);
    return 0;
  }
  if (timeout_ms > 0) {
    int64_t tid = xpal_mpq_set_oneshot_timer(s->qid, xpal_tick_now() + timeout_ms, connectTimedOut,
                                             nullptr, 1, static_cast<uintptr_t>(s->id));
    if (tid > 0) {
      bool keep = false;
      {
        std::lock_guard<std::mutex> lk(s->mu);
        if (s->connecting && !s->closed) {
          s->connect_timer = tid;
          keep = true;
        }
      }
      if (!keep) xpal_mpq_kill_timer(tid);
    }
  }
  return 0;
}

}  // extern "C"
