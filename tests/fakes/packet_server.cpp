/*
 * Runs a loopback TCP and UDP test server whose own thread polls the sockets, cuts the bytes into
 * length-prefixed frames and answers them from scripts or handlers. Calls from test threads either
 * change shared fields under `mu` or queue a command and wake the poll; local connections run the
 * same frame handling on the caller's thread instead. `turn_mu` admits one such turn at a time and
 * is taken before `mu` where both are needed. Replies with a delay wait in a list until the server
 * thread finds them due.
 */
#include "fakes/packet_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "xpal/xpal_clock.h"

namespace zorva::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Prints the current errno, so it has to follow the failing call directly, with no other system
// call in between.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "packet server: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fatal("fcntl");
}

// Binds a socket of `type` to the loopback address of `family`, at
// `*port` (0: a port the system picks), and reads back the port bound.
// With `must` false a port that is taken gives -1 instead of stopping.
int bindLoopback(int family, int type, uint16_t* port, bool must = true) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) fatal("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(*port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(*port);
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (!must) {
      close(fd);
      return -1;
    }
    fatal("bind");
  }
  // getsockname reads `len` as the buffer's size before it writes the address length, so it is set
  // back to the full storage first.
  len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) fatal("getsockname");
  *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The read, accept and send loops run until the socket would block; on a blocking socket they
  // would hang the server thread.
  setNonBlocking(fd);
  return fd;
}

using Key = std::pair<uint16_t, uint16_t>;

}  // namespace

// Tests `pred` at least once, even with a limit of zero, and once more after the deadline, since
// this thread may have slept past it while the condition came true. The limit is real time, not
// the virtual clock.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Gives other threads up to `settle` of real time to react before each step of the virtual clock,
// so a condition that already holds moves the clock not at all. With 10 steps of 50 ms the clock
// advances by 500 ms at most.
bool waitForTicking(const std::function<bool()>& pred, std::chrono::milliseconds settle, uint32_t step_ms,
                    int steps) {
  for (int i = 0; i < steps; ++i) {
    if (waitFor(pred, settle)) return true;
    xpal_vclock_advance(step_ms);
  }
  return false;
}

// The length prefix is little-endian and counts itself, the four bytes of service and uri, and the
// body. A body of 3 bytes gives 2 + 4 + 3 = 9, so the frame starts 09 00.
std::vector<uint8_t> makeFrame(uint16_t service, uint16_t uri, std::span<const uint8_t> body,
                               bool long_form) {
  size_t total = body.size() + 4 + 2;
  // The top bit of the second byte marks the long form, which leaves the short one 15 bits. A body
  // of 32761 bytes still fits with a total of 32767; one byte more needs the third prefix byte,
  // and the total becomes 32769.
  if (long_form || total > 0x7fff) {
    long_form = true;
    total = body.size() + 4 + 3;
  }
  // The long form holds 15 + 8 = 23 bits of length.
  if (total > 0x7fffff) {
    std::fprintf(stderr, "makeFrame: %zu bytes do not fit the length prefix\n", total);
    std::abort();
  }
  std::vector<uint8_t> f;
  f.reserve(total);
  if (long_form) {
    // The low 15 bits go out under the marker, the rest in the third byte. A total of 40007 is
    // 0x9C47: its low 15 bits are 0x1C47, with the marker 0x9C47 again, and 40007 >> 15 is 1, so
    // the prefix is 47 9C 01.
    const uint16_t low = static_cast<uint16_t>((total & 0x7fff) | 0x8000);
    f.push_back(static_cast<uint8_t>(low));
    f.push_back(static_cast<uint8_t>(low >> 8));
    f.push_back(static_cast<uint8_t>(total >> 15));
  } else {
    f.push_back(static_cast<uint8_t>(total));
    f.push_back(static_cast<uint8_t>(total >> 8));
  }
  f.push_back(static_cast<uint8_t>(service));
  f.push_back(static_cast<uint8_t>(service >> 8));
  f.push_back(static_cast<uint8_t>(uri));
  f.push_back(static_cast<uint8_t>(uri >> 8));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

struct PacketServer::Impl {
  struct Conn {
    int id = 0;
    int fd = -1;  // -1: a local connection (see openLocal), `local` its ends
    LocalConnection local;
    std::unique_ptr<StreamLayer> layer;
    std::vector<uint8_t> in;   // decoded bytes not yet framed
    std::vector<uint8_t> out;  // wire bytes not yet written
  };
  // A reply waiting for its time. It names the connection by id rather than by pointer, so a
  // connection closed meanwhile simply makes sendTcp drop the reply.
  struct Delayed {
    Clock::time_point due;
    Transport transport = Transport::kTcp;
    int connection = 0;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    std::vector<uint8_t> frame;
  };
  // Work handed from a test thread to the server thread; `kind` decides which of the other fields
  // are read.
  struct Command {
    enum Kind { kInjectTcp, kInjectUdp, kClose, kCloseAll } kind = kCloseAll;
    int connection = 0;
    bool reset = false;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    std::vector<uint8_t> bytes;
  };

  Options opt;
  int listen_fd = -1;
  int udp_fd = -1;
  int wake_fd = -1;
  uint16_t tcp_port = 0;
  uint16_t udp_port = 0;
  // Atomic, as the destructor sets it without taking a lock while the loop tests it.
  std::atomic<bool> stop{false};
  std::atomic<size_t> tcp_writes{0};
  std::thread thread;

  mutable std::mutex mu;  // guards the fields up to the next comment
  std::map<Key, Handler> handlers;
  Handler default_handler;
  std::map<Key, std::deque<std::vector<Reply>>> scripts;
  bool silent = false;
  size_t drop_next = 0;
  std::vector<Packet> packets;
  size_t packet_total = 0;
  std::map<Key, size_t> packet_counts;
  int accepted = 0;
  int open = 0;
  int last_connection = 0;
  // The ids in `conns`, repeated under `mu` so that isOpen need not wait for a turn to end.
  std::set<int> open_ids;
  size_t malformed = 0;
  std::vector<Command> commands;

  // Held by the server thread for each turn (everything but its poll) and
  // by the calls of local connections, which run the same frame handling on
  // their own threads: the fields below, and the handlers, see one turn at
  // a time, as with the server thread alone.
  std::mutex turn_mu;
  std::map<int, Conn> conns;
  std::vector<Delayed> delayed;
  // Ids only grow and are not reused, so an old id cannot come to mean a newer connection, even
  // when the system hands out the same descriptor again.
  int next_connection = 1;
  // While the frames of one read are handled, what they send to each
  // connection is gathered and written once afterwards (flushDeferred).
  bool deferring = false;
  std::vector<int> deferred;

  // Makes wake_fd readable, which ends the poll. The write can fail only when the counter is full,
  // and then the descriptor is readable anyway.
  void wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd, &one, sizeof(one));
    (void)ignored;
  }

  // Queues before waking: the other way round, the server thread could wake, find no command and
  // go back to its poll.
  void post(Command c) {
    {
      std::lock_guard<std::mutex> lk(mu);
      commands.push_back(std::move(c));
    }
    wake();
  }

  // `tell`: a local connection's other end hears of the close.
  void closeConn(int id, bool reset, bool tell = true) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.fd < 0) {
      // The entry leaves the map before closed() runs, so the callback already sees the connection
      // gone. It runs with turn_mu held, so it must not call openLocal, feedLocal or closeLocal,
      // which would lock that mutex again.
      LocalConnection local = std::move(it->second.local);
      conns.erase(it);
      if (tell && local.closed) local.closed();
    } else {
      if (reset) {
        // Lingering switched on with a time of zero makes close() send a reset instead of the
        // orderly end of stream.
        linger lg{1, 0};
        setsockopt(it->second.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      }
      close(it->second.fd);
      conns.erase(it);
    }
    std::lock_guard<std::mutex> lk(mu);
    open--;
    open_ids.erase(id);
  }

  // False when the connection broke and was closed.
  bool flush(Conn& c) {
    // A local end takes the whole buffer in one call, so nothing is left waiting. The swap empties
    // `out` before the callback runs.
    if (c.fd < 0) {
      if (!c.out.empty()) {
        std::vector<uint8_t> bytes;
        bytes.swap(c.out);
        tcp_writes.fetch_add(1, std::memory_order_relaxed);
        c.local.write(std::move(bytes));
      }
      return true;
    }
    size_t off = 0;
    while (off < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + off, c.out.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The socket's buffer is full. The rest stays in `out`, and the loop asks poll for POLLOUT
        // until it has gone.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<ptrdiff_t>(off));
        return false;
      }
      off += static_cast<size_t>(n);
      tcp_writes.fetch_add(1, std::memory_order_relaxed);
    }
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<ptrdiff_t>(off));
    return true;
  }

  // Adds to the connection's output behind whatever still waits there, so bytes keep their order
  // even after a partial write. An unknown or closed id is ignored.
  void sendTcp(int id, std::span<const uint8_t> bytes) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = it->second;
    bool ok = true;
    if (c.layer) {
      ok = c.layer->wrap(bytes, c.out);
    } else {
      c.out.insert(c.out.end(), bytes.begin(), bytes.end());
    }
    if (ok && deferring) {
      // Each id is noted once, however many frames add output for it, which is what makes the
      // later flush a single pass per connection.
      if (std::find(deferred.begin(), deferred.end(), id) == deferred.end()) deferred.push_back(id);
      return;
    }
    if (!ok || !flush(c)) closeConn(id, false);
  }

  void flushDeferred() {
    deferring = false;
    // Works on a list of its own, and looks each id up again because the connection may have been
    // closed since it was noted.
    std::vector<int> ids;
    ids.swap(deferred);
    for (int id : ids) {
      auto it = conns.find(id);
      if (it != conns.end() && !flush(it->second)) closeConn(id, false);
    }
  }

  void sendUdp(const sockaddr_storage& peer, socklen_t len, std::span<const uint8_t> bytes) {
    ::sendto(udp_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&peer), len);
  }

  // `p.frame` is a whole frame (checked by frameLength).
  void onFrame(Packet p) {
    // Finds where the header begins: service sits at bytes 2 and 3 after a short prefix, at 3 and
    // 4 after a long one, with uri right behind it.
    const size_t prefix = (p.frame[1] & 0x80) ? 3 : 2;
    p.service = static_cast<uint16_t>(p.frame[prefix] | (p.frame[prefix + 1] << 8));
    p.uri = static_cast<uint16_t>(p.frame[prefix + 2] | (p.frame[prefix + 3] << 8));
    std::vector<Reply> replies;
    Handler handler;
    bool answer = true;
    {
      std::lock_guard<std::mutex> lk(mu);
      // A dropped packet is still counted and may be recorded, but uses up no scripted answer. The
      // drop count also runs down while the server is silent.
      if (drop_next > 0) {
        drop_next--;
        p.dropped = true;
        answer = false;
      }
      packet_total++;
      packet_counts[{p.service, p.uri}]++;
      // The limit caps only the stored copies; the totals above go on counting.
      if (packets.size() < opt.record_limit) packets.push_back(p);
      if (answer && !silent) {
        const Key key{p.service, p.uri};
        auto s = scripts.find(key);
        // A script comes before the handler for the key, and that before the default. An empty
        // scripted entry is used up as well and sends nothing.
        if (s != scripts.end() && !s->second.empty()) {
          replies = std::move(s->second.front());
          s->second.pop_front();
        } else if (auto h = handlers.find(key); h != handlers.end()) {
          handler = h->second;
        } else {
          handler = default_handler;
        }
      } else {
        answer = false;
      }
    }
    if (!answer) return;
    // The handler is a copy called without `mu`, so it may call setHandler, script or packetCount.
    // turn_mu is held, though: openLocal, feedLocal and closeLocal are out of bounds here, while
    // sendFromHandler depends on it.
    if (handler) replies = handler(p);
    const auto now = Clock::now();
    for (auto& r : replies) {
      if (r.delay.count() <= 0) {
        if (p.transport == Transport::kTcp) {
          sendTcp(p.connection, r.frame);
        } else {
          sendUdp(p.peer, p.peer_len, r.frame);
        }
      } else {
        // Takes the peer along because a UDP reply has no connection to look up later.
        delayed.push_back(Delayed{now + r.delay, p.transport, p.connection, p.peer, p.peer_len,
                                  std::move(r.frame)});
      }
    }
  }

  void countMalformed() {
    std::lock_guard<std::mutex> lk(mu);
    malformed++;
  }

  // Length of the frame at the front of `bytes`: 0 when more bytes are
  // needed, SIZE_MAX when the prefix is impossible.
  static size_t frameLength(const uint8_t* bytes, size_t avail) {
    if (avail < 2) return 0;
    const uint16_t low = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
    size_t prefix = 2;
    size_t total = low;
    if (low & 0x8000) {
      if (avail < 3) return 0;
      prefix = 3;
      // The third byte carries bits 15 and up: 47 9C 01 gives 0x1C47 + (1 << 15) = 40007.
      total = (low & 0x7fffu) | (static_cast<size_t>(bytes[2]) << 15);
    }
    // A frame has at least its prefix, service and uri, so a short prefix of 05 00 is refused,
    // since 5 is less than 6. This minimum also lets onFrame read the header without further
    // checks.
    if (total < prefix + 4) return SIZE_MAX;
    return total;
  }

  void readConn(int id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(it->second.fd, buf, sizeof(buf), 0);
      // Zero means that the peer ended its side; errors other than "try again" or an interruption
      // close the connection as well.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeConn(id, false);
        return;
      }
      if (n < 0) break;
      Conn& c = it->second;
      if (c.layer) {
        std::vector<uint8_t> back;
        // The layer decodes into `in` and puts what it has to send itself into `back`. That goes
        // out at once, since the peer may need it before it can send a whole frame.
        if (!c.layer->onWireBytes({buf, static_cast<size_t>(n)}, c.in, back)) {
          closeConn(id, false);
          return;
        }
        c.out.insert(c.out.end(), back.begin(), back.end());
        if (!flush(c)) {
          closeConn(id, false);
          return;
        }
      } else {
        c.in.insert(c.in.end(), buf, buf + n);
      }
      // Handling a frame can close the connection, so the iterator is used again only after a new
      // lookup.
      if (!handleInput(id)) return;
      it = conns.find(id);
    }
  }

  // Handles every whole frame the connection's input holds. False when the
  // connection was closed meanwhile.
  bool handleInput(int id) {
    auto it = conns.find(id);
    if (it == conns.end()) return false;
    // Frames are passed over by moving `pos`, and the handled bytes are erased once at the end
    // instead of being shifted for each frame.
    size_t pos = 0;
    // The answers and relays of every frame of this read go out in one
    // write per connection, as a server answering a pipelined burst would.
    deferring = true;
    for (;;) {
      Conn& c = it->second;
      const size_t total = frameLength(c.in.data() + pos, c.in.size() - pos);
      // After an impossible length the start of the next frame cannot be found, so the connection
      // is closed. Answers gathered for other connections still go out; those for this one are
      // dropped with it.
      if (total == SIZE_MAX) {
        countMalformed();
        closeConn(id, false);
        flushDeferred();
        return false;
      }
      // An incomplete frame stays in `in` until a later read brings the rest.
      if (total == 0 || c.in.size() - pos < total) break;
      Packet p;
      p.transport = Transport::kTcp;
      p.connection = id;
      p.frame.assign(c.in.begin() + static_cast<ptrdiff_t>(pos),
                     c.in.begin() + static_cast<ptrdiff_t>(pos + total));
      pos += total;
      onFrame(std::move(p));
      // A failed send during the frame may have erased this connection, which would leave `it`
      // dangling.
      it = conns.find(id);
      if (it == conns.end()) {
        flushDeferred();
        return false;
      }
    }
    flushDeferred();
    it = conns.find(id);
    if (it == conns.end()) return false;
    Conn& again = it->second;
    again.in.erase(again.in.begin(), again.in.begin() + static_cast<ptrdiff_t>(pos));
    return true;
  }

  // After a local connection's call: the server thread's poll set and
  // timeout may have to take in what the call left (bytes waiting for room,
  // delayed replies).
  void wakeIfPending() {
    bool pending = !delayed.empty();
    for (auto& [cid, conn] : conns) pending = pending || !conn.out.empty();
    if (pending) wake();
  }

  // Takes datagrams until none is left. One datagram may carry several frames, and they are
  // handled only if the whole of it divides into complete ones: a good frame followed by a cut one
  // counts as one malformed datagram and gets no answer. An empty datagram is malformed too.
  void readUdp() {
    static thread_local uint8_t buf[65536];
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      ssize_t n = ::recvfrom(udp_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 0) return;
      size_t pos = 0;
      std::vector<Packet> frames;
      bool broken = n == 0;
      while (pos < static_cast<size_t>(n)) {
        const size_t total = frameLength(buf + pos, static_cast<size_t>(n) - pos);
        if (total == 0 || total == SIZE_MAX || total > static_cast<size_t>(n) - pos) {
          broken = true;
          break;
        }
        Packet p;
        p.transport = Transport::kUdp;
        p.peer = peer;
        p.peer_len = len;
        p.frame.assign(buf + pos, buf + pos + total);
        frames.push_back(std::move(p));
        pos += total;
      }
      if (broken) {
        countMalformed();
        continue;
      }
      for (auto& p : frames) onFrame(std::move(p));
    }
  }

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      // Replies are written whole: no reason to hold a small one back for
      // the client's (possibly delayed) acknowledgement.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      Conn c;
      c.id = next_connection++;
      c.fd = fd;
      // A layer holds the state of one stream, so each connection gets its own from the factory.
      if (opt.tcp_layer) c.layer = opt.tcp_layer();
      const int id = c.id;
      conns.emplace(id, std::move(c));
      std::lock_guard<std::mutex> lk(mu);
      accepted++;
      open++;
      open_ids.insert(id);
      last_connection = id;
    }
  }

  void runCommands() {
    std::vector<Command> cmds;
    {
      std::lock_guard<std::mutex> lk(mu);
      // Takes the whole batch and lets go of `mu` before running it, because closeConn locks `mu`
      // itself.
      cmds.swap(commands);
    }
    for (auto& c : cmds) {
      switch (c.kind) {
        case Command::kInjectTcp:
          sendTcp(c.connection, c.bytes);
          break;
        case Command::kInjectUdp:
          sendUdp(c.peer, c.peer_len, c.bytes);
          break;
        case Command::kClose:
          closeConn(c.connection, c.reset);
          break;
        case Command::kCloseAll: {
          // closeConn erases from `conns`, so the ids are copied before the loop over them.
          std::vector<int> ids;
          for (auto& [id, conn] : conns) ids.push_back(id);
          for (int id : ids) closeConn(id, c.reset);
          break;
        }
      }
    }
  }

  // Moves the due replies out of the list first, then sends them by due time. When 20 ms and 10 ms
  // replies to one frame are both late, the 10 ms one still goes first; equal times keep the order
  // in which they were queued.
  void sendDue() {
    const auto now = Clock::now();
    std::vector<Delayed> due;
    for (auto it = delayed.begin(); it != delayed.end();) {
      if (it->due <= now) {
        due.push_back(std::move(*it));
        it = delayed.erase(it);
      } else {
        ++it;
      }
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const Delayed& a, const Delayed& b) { return a.due < b.due; });
    for (auto& d : due) {
      if (d.transport == Transport::kTcp) {
        sendTcp(d.connection, d.frame);
      } else {
        sendUdp(d.peer, d.peer_len, d.frame);
      }
    }
  }

  void loop() {
    // Held through the loop except during poll, which is when local connections get their turns.
    std::unique_lock<std::mutex> turn(turn_mu);
    while (!stop.load()) {
      std::vector<pollfd> fds;
      fds.push_back({wake_fd, POLLIN, 0});
      if (listen_fd >= 0 && opt.accept_connections) fds.push_back({listen_fd, POLLIN, 0});
      if (udp_fd >= 0) fds.push_back({udp_fd, POLLIN, 0});
      // Descriptors from here on belong to connections: fds[first_conn + k] goes with ids[k].
      const size_t first_conn = fds.size();
      std::vector<int> ids;
      for (auto& [id, c] : conns) {
        if (c.fd < 0) continue;
        // POLLOUT is asked for only while bytes wait; an idle socket is nearly always writable and
        // would keep poll from sleeping.
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        ids.push_back(id);
      }
      // Sleeps until the nearest delayed reply, 100 ms at most. Rounding up turns 0.4 ms into 1
      // rather than 0, which would spin until the reply is due; a time already past gives 0.
      int timeout = 100;
      const auto now = Clock::now();
      for (auto& d : delayed) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(d.due - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, timeout));
      }
      turn.unlock();
      int n = ::poll(fds.data(), fds.size(), timeout);
      // An interrupted poll leaves `revents` at the zeros set above, so the turn goes on with its
      // commands and due replies.
      if (n < 0 && errno != EINTR) fatal("poll");
      turn.lock();
      // Emptied before the commands are taken, so a command posted after runCommands leaves the
      // descriptor readable and the next poll returns at once.
      if (fds[0].revents) {
        uint64_t v = 0;
        while (read(wake_fd, &v, sizeof(v)) > 0) {
        }
      }
      runCommands();
      for (size_t i = 1; i < first_conn; ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].fd == listen_fd) acceptAll();
        if (fds[i].fd == udp_fd) readUdp();
      }
      for (size_t i = first_conn; i < fds.size(); ++i) {
        const int id = ids[i - first_conn];
        if (conns.count(id) == 0) continue;  // closed by a local call meanwhile
        // Writes waiting output before reading, since new frames would add more to it.
        if (fds[i].revents & POLLOUT) {
          auto it = conns.find(id);
          if (it != conns.end() && !flush(it->second)) closeConn(id, false);
        }
        if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) readConn(id);
      }
      sendDue();
    }
  }
};

PacketServer::PacketServer() : PacketServer(Options{}) {}

PacketServer::PacketServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wake_fd < 0) fatal("eventfd");
  // Only a port picked by the system needs the retries. With a fixed port the two branches below
  // bind TCP and UDP to the same number.
  if (impl_->opt.tcp && impl_->opt.udp && impl_->opt.same_port && impl_->opt.port == 0) {
    // The UDP port of a picked TCP port may be taken: a few more picks.
    for (int attempt = 0; attempt < 64 && impl_->udp_fd < 0; ++attempt) {
      uint16_t port = 0;
      const int tcp = bindLoopback(impl_->opt.family, SOCK_STREAM, &port);
      // Asks for the number TCP just received. If UDP finds it taken, the TCP socket is closed and
      // both start over with a new pick.
      impl_->udp_fd = bindLoopback(impl_->opt.family, SOCK_DGRAM, &port, false);
      if (impl_->udp_fd < 0) {
        close(tcp);
        continue;
      }
      impl_->listen_fd = tcp;
      impl_->tcp_port = impl_->udp_port = port;
    }
    if (impl_->udp_fd < 0) fatal("bind");
    if (::listen(impl_->listen_fd, impl_->opt.listen_backlog) != 0) fatal("listen");
  }
  if (impl_->opt.tcp && impl_->listen_fd < 0) {
    impl_->tcp_port = impl_->opt.port;
    impl_->listen_fd = bindLoopback(impl_->opt.family, SOCK_STREAM, &impl_->tcp_port);
    if (::listen(impl_->listen_fd, impl_->opt.listen_backlog) != 0) fatal("listen");
  }
  if (impl_->opt.udp && impl_->udp_fd < 0) {
    impl_->udp_port = impl_->opt.port;
    impl_->udp_fd = bindLoopback(impl_->opt.family, SOCK_DGRAM, &impl_->udp_port);
  }
  // Starts last, because the thread reads the options, descriptors and ports without a lock.
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

// Joins the thread before closing a descriptor, so poll cannot be using one, and `conns` can then
// be walked without turn_mu. Local connections are not told of this close.
PacketServer::~PacketServer() {
  impl_->stop.store(true);
  impl_->wake();
  impl_->thread.join();
  for (auto& [id, c] : impl_->conns) {
    if (c.fd >= 0) close(c.fd);
  }
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  if (impl_->udp_fd >= 0) close(impl_->udp_fd);
  close(impl_->wake_fd);
}

uint16_t PacketServer::tcpPort() const { return impl_->tcp_port; }
uint16_t PacketServer::udpPort() const { return impl_->udp_port; }
std::string PacketServer::host() const {
  return impl_->opt.family == AF_INET6 ? "::1" : "127.0.0.1";
}

// Counts from the next frame on; a frame already being handled keeps the copy it took.
void PacketServer::setHandler(uint16_t service, uint16_t uri, Handler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->handlers[{service, uri}] = std::move(handler);
}

void PacketServer::setDefaultHandler(Handler handler) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->default_handler = std::move(handler);
}

// Adds to what is still queued for the key, one inner list per packet. After {{a}, {}, {b, c}} the
// first packet gets a, the second nothing, the third b and c, and the fourth goes to the handlers.
void PacketServer::script(uint16_t service, uint16_t uri, std::vector<std::vector<Reply>> replies) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto& q = impl_->scripts[{service, uri}];
  for (auto& r : replies) q.push_back(std::move(r));
}

// Packets are still counted and recorded while silent, and delayed replies queued earlier still go
// out.
void PacketServer::setSilent(bool silent) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->silent = silent;
}

// Replaces the remaining count rather than adding to it.
void PacketServer::dropNext(size_t count) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->drop_next = count;
}

PacketServer::Handler PacketServer::echo(std::chrono::milliseconds delay) {
  return [delay](const Packet& p) { return std::vector<Reply>{Reply{p.frame, delay}}; };
}

int PacketServer::openLocal(LocalConnection ends) {
  std::lock_guard<std::mutex> turn(impl_->turn_mu);
  Impl::Conn c;
  c.id = impl_->next_connection++;
  c.local = std::move(ends);
  const int id = c.id;
  impl_->conns.emplace(id, std::move(c));
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->accepted++;
  impl_->open++;
  impl_->open_ids.insert(id);
  impl_->last_connection = id;
  return id;
}

// Runs the handlers on the calling thread, so undelayed answers have reached the local end's
// write() by the time this returns. Ids of socket connections are ignored.
void PacketServer::feedLocal(int connection, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> turn(impl_->turn_mu);
  auto it = impl_->conns.find(connection);
  if (it == impl_->conns.end() || it->second.fd >= 0) return;
  it->second.in.insert(it->second.in.end(), bytes.begin(), bytes.end());
  impl_->handleInput(connection);
  impl_->wakeIfPending();
}

void PacketServer::closeLocal(int connection) {
  std::lock_guard<std::mutex> turn(impl_->turn_mu);
  auto it = impl_->conns.find(connection);
  if (it == impl_->conns.end() || it->second.fd >= 0) return;
  // The caller is the end that closes, so its own closed() callback is not run.
  impl_->closeConn(connection, false, false);
}

// True says only that the id was given out at some time and the bytes were queued; if the
// connection has closed by then, they are dropped. The bytes need not form a whole frame.
bool PacketServer::injectTcp(int connection, std::vector<uint8_t> bytes) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (connection <= 0 || connection > impl_->last_connection) return false;
  }
  Impl::Command c;
  c.kind = Impl::Command::kInjectTcp;
  c.connection = connection;
  c.bytes = std::move(bytes);
  impl_->post(std::move(c));
  return true;
}

void PacketServer::injectUdp(const sockaddr_storage& peer, socklen_t peer_len,
                             std::vector<uint8_t> bytes) {
  Impl::Command c;
  c.kind = Impl::Command::kInjectUdp;
  c.peer = peer;
  c.peer_len = peer_len;
  c.bytes = std::move(bytes);
  impl_->post(std::move(c));
}

// For handlers only: it reads `conns` without locking and relies on the turn_mu that the frame
// handling around the handler holds.
bool PacketServer::sendFromHandler(int connection, std::span<const uint8_t> bytes) {
  if (impl_->conns.count(connection) == 0) return false;
  impl_->sendTcp(connection, bytes);
  return true;
}

void PacketServer::closeConnection(int connection, bool reset) {
  Impl::Command c;
  c.kind = Impl::Command::kClose;
  c.connection = connection;
  c.reset = reset;
  impl_->post(std::move(c));
}

void PacketServer::closeAllConnections(bool reset) {
  Impl::Command c;
  c.kind = Impl::Command::kCloseAll;
  c.reset = reset;
  impl_->post(std::move(c));
}

std::vector<PacketServer::Packet> PacketServer::packets() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->packets;
}

// Counts dropped packets and those past the record limit too, so it can exceed packets().size().
size_t PacketServer::packetCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->packet_total;
}

size_t PacketServer::packetCount(uint16_t service, uint16_t uri) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->packet_counts.find({service, uri});
  return it == impl_->packet_counts.end() ? 0 : it->second;
}

size_t PacketServer::tcpWrites() const { return impl_->tcp_writes.load(); }

int PacketServer::connectionsAccepted() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->accepted;
}

int PacketServer::openConnections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->open;
}

size_t PacketServer::malformedCount() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->malformed;
}

int PacketServer::lastConnection() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->last_connection;
}

bool PacketServer::isOpen(int connection) const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->open_ids.count(connection) != 0;
}

// `count` is a total since the server started, not since this call.
bool PacketServer::waitForPackets(size_t count, std::chrono::milliseconds limit) {
  return waitFor([&] { return packetCount() >= count; }, limit);
}

bool PacketServer::waitForConnections(int count, std::chrono::milliseconds limit) {
  return waitFor([&] { return connectionsAccepted() >= count; }, limit);
}

PacketServer::Options PacketServer::udpOnly() {
  Options o;
  o.tcp = false;
  // Packets are counted but no copies are kept, so packets() stays empty.
  o.record_limit = 0;
  return o;
}

void PacketServer::sendUdp(const sockaddr_storage& peer, socklen_t peer_len,
                           const ::commons::packet& message) {
  ::commons::packer pk;
  message.pack(pk);
  // Copies the packed bytes, since the packer ends with this call while the server thread sends
  // later.
  injectUdp(peer, peer_len, std::vector<uint8_t>(pk.message(), pk.message() + pk.length()));
}

}  // namespace zorva::testing
