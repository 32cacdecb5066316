/*
 * Checks xpal sockets, address text conversion and asynchronous name resolution against real
 * loopback sockets, while timers run on a virtual clock. A test registers a socket on a queue and
 * passes the address of a SocketRecorder as the one extra argument; the callbacks get it back in
 * argv[0] and append what they saw under its mutex. The test thread plays the peer with plain
 * kernel sockets and polls the recorder through waitFor, so the callbacks and the assertions meet
 * only in that object. To show that nothing happened, a test first pushes a sentinel frame through
 * the main queue and then looks at the counts.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/packet_server.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "xpal/xpal_socket.h"

namespace {

using zorva::testing::waitFor;

// What the socket functions saw, written on the main queue, read by the test.
struct SocketRecorder {
  // Guards the containers and error_queue_entries, which callbacks change while the test polls.
  // The settings close_on_frame, fd and read_error_queue are read by callbacks without it, so they
  // have to be set before the socket is registered.
  mutable std::mutex mu;
  std::vector<int> events;
  std::vector<std::string> frames;  // stream frames; "" marks the peer's close
  std::vector<std::pair<std::string, uint16_t>> datagrams;  // payload, source port
  int close_on_frame = -1;  // closes the socket inside the data function of that frame
  int fd = -1;
  bool read_error_queue = false;
  int error_queue_entries = 0;
  // Grows in step with frames, so entry i names the queue that delivered frames[i], the peer's
  // close included.
  std::vector<int> data_queues;  // the queue each data call ran on

  size_t eventCount() const {
    std::lock_guard<std::mutex> lk(mu);
    return events.size();
  }
  size_t frameCount() const {
    std::lock_guard<std::mutex> lk(mu);
    return frames.size();
  }
  size_t datagramCount() const {
    std::lock_guard<std::mutex> lk(mu);
    return datagrams.size();
  }
  // Gives 0 while nothing was recorded, so tests wait on eventCount first and only then compare
  // the code.
  int lastEvent() const {
    std::lock_guard<std::mutex> lk(mu);
    return events.empty() ? 0 : events.back();
  }
};

// Valid only for sockets registered with the recorder's address as first extra argument. With an
// argument count of 0, argv[0] must not be read.
SocketRecorder* rec(uintptr_t* argv) { return reinterpret_cast<SocketRecorder*>(argv[0]); }

// Frames of a one-byte length prefix followed by that many bytes; a prefix of
// 0xff marks a corrupt stream, 0xfe a large frame with a four-byte length.
int byteFrame(const void* data, uint32_t len, uintptr_t, uintptr_t*) {
  // The result is the length of the whole frame including its prefix, 0 when more bytes are needed
  // to tell, or negative for a broken stream. "\x03abc" gives 3 + 1 = 4, and a lone zero byte is a
  // complete frame of length 1. The first byte is read without looking at len, so the function
  // relies on being called with at least one byte.
  const auto* p = static_cast<const uint8_t*>(data);
  if (p[0] == 0xff) return -1;
  if (p[0] == 0xfe) {
    if (len < 5) return 0;
    uint32_t n = 0;
    // Copied rather than cast because the length starts at an odd offset. It is in host byte
    // order, which matches the tests, as they write it with memcpy too.
    std::memcpy(&n, p + 1, 4);
    return static_cast<int>(n + 5);
  }
  return p[0] + 1;
}

// Records the bytes before acting on them, so a frame that triggers the close is still counted. A
// call with len 0 is stored as "", which is how tests recognise the peer's close.
void onData(const void* data, uint32_t len, uintptr_t, uintptr_t* argv) {
  SocketRecorder* r = rec(argv);
  int index = 0;
  {
    std::lock_guard<std::mutex> lk(r->mu);
    r->frames.emplace_back(static_cast<const char*>(data), len);
    r->data_queues.push_back(xpal_mpq_this());
    index = static_cast<int>(r->frames.size()) - 1;
  }
  // The index is taken under the lock but the close happens after it is released, so nothing the
  // close may set off can meet a held mutex. The default of -1 never matches, since indexes start
  // at 0.
  if (index == r->close_on_frame) xpal_close(r->fd);
}

void onEvent(int, int code, uintptr_t, uintptr_t* argv) {
  SocketRecorder* r = rec(argv);
  // With the flag set, one entry is taken from the kernel's error queue and the error state is
  // then cleared, whether or not an entry was there. MSG_DONTWAIT keeps an empty queue from
  // blocking the queue's thread.
  if (r->read_error_queue) {
    char data[64];
    char control[512];
    iovec iov{data, sizeof(data)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(r->fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
      std::lock_guard<std::mutex> lk(r->mu);
      r->error_queue_entries++;
    }
    xpal_fd_clear_err(r->fd);
  }
  std::lock_guard<std::mutex> lk(r->mu);
  // Pushed last, so a test that has seen the event through eventCount also sees the
  // error_queue_entries value that belongs to it.
  r->events.push_back(code);
}

// Reads the source as an IPv4 address, which holds because the datagram sockets here are all
// AF_INET. An empty datagram is recorded like the others, with "" as payload.
void onDatagram(const void* data, uint32_t len, const sockaddr* from, socklen_t, uintptr_t,
                uintptr_t* argv) {
  SocketRecorder* r = rec(argv);
  std::lock_guard<std::mutex> lk(r->mu);
  r->datagrams.emplace_back(std::string(static_cast<const char*>(data), len),
                            ntohs(reinterpret_cast<const sockaddr_in*>(from)->sin_port));
}

// Port 0 asks bind for a free port; callers then read the chosen one back with getsockname.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A plain blocking listener on 127.0.0.1 for the peer side of stream tests.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // Uses EXPECT because gtest's fatal assertions return from the function, which a constructor
  // does not allow. Binding to port 0 and reading the number back keeps tests from colliding on a
  // fixed port.
  explicit Listener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    EXPECT_EQ(0, ::listen(fd, backlog));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // Waits at most five seconds and gives -1 if nobody connected, so a broken connect fails the
  // test rather than hanging it. The returned descriptor belongs to the caller; the destructor
  // closes only the listening one.
  int accept() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    return ::accept(fd, nullptr, nullptr);
  }
};

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test program. The assertion
// leaves only this helper, not the calling test.
void writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// Bytes that reached `fd` and lie unread in the kernel once `bytes` of
// them, or the peer's close, arrived; a bounded wait on the kernel (loopback
// delivers within the send as a rule).
int socketUnreadAfterArrival(int fd, int bytes) {
  // FIONREAD counts the waiting bytes without consuming them, so the call can be repeated and does
  // not disturb what it measures. With nothing arriving, 500 rounds of 10 ms give up after about
  // five seconds and return what is there; -1 means the ioctl failed.
  int unread = 0;
  for (int i = 0; i < 500; ++i) {
    if (::ioctl(fd, FIONREAD, &unread) != 0) return -1;
    if (unread >= bytes) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  return unread;
}

class XpalSocketTest : public ::testing::Test {
 protected:
  // The virtual clock is switched on before the main queue is obtained and switched off after it
  // is released, so the queue exists only while that clock is in force.
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    main_ = xpal_mpq_main();
  }
  // Sockets go first, then the work still pending on the clock is run, and only then is the main
  // queue given back. Recorders are fixture members and are destroyed after this, so late
  // callbacks still find them.
  void TearDown() override {
    // A test that closes a descriptor itself must take it out of fds_, or this loop could close an
    // unrelated socket that was given the same number.
    for (int fd : fds_) xpal_close(fd);
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // A registered stream socket connecting to 127.0.0.1:port.
  int connectStream(SocketRecorder& r, uint16_t port, uint32_t timeout_ms = 0, uint32_t buf = 4096,
                    xpal_ref_t ref = 0) {
    int fd = xpal_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    // Set before registration, because callbacks may read it without the lock as soon as the
    // socket is registered.
    r.fd = fd;
    // Registration has to precede the connect: xpal_mpq_connect answers -EBADF for a socket that
    // no queue knows, as RegistrationMistakesAreRefused shows.
    EXPECT_EQ(0, xpal_mpq_add_stream_socket(main_, fd, ref, buf, byteFrame, onData, onEvent, 1,
                                            reinterpret_cast<uintptr_t>(&r)));
    sockaddr_in a = loopback(port);
    EXPECT_EQ(0, xpal_mpq_connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a), timeout_ms));
    return fd;
  }

  // Leaves the socket bound but unregistered, so the caller can either attach it to a queue or use
  // it purely as a sender or as a source of a port number.
  int boundDgram(uint16_t* port) {
    int fd = xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(0, xpal_bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(a);
    EXPECT_EQ(0, xpal_getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    *port = ntohs(a.sin_port);
    return fd;
  }

  // Returns once the main queue's reactor went past every readiness the
  // kernel reported for its sockets before the call: a sentinel socket of
  // the same queue receives a frame sent only now, and readiness is handed
  // out in the order it arose, on the queue's one thread.
  void settleMainQueueReactor() {
    Listener l;
    // Adds its own recorder and socket, so the counts of the recorder under test stay untouched.
    // The sentinel's socket remains open until TearDown.
    SocketRecorder& sentinel = recorder();
    connectStream(sentinel, l.port);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    writeAll(peer,
             "\x01"
             "z");
    EXPECT_TRUE(waitFor([&] { return sentinel.frameCount() == 1; }));
    ::close(peer);
  }

  // A recorder that outlives the sockets (they are closed in TearDown).
  SocketRecorder& recorder() { return recorders_.emplace_back(); }

  int main_ = 0;
  // A list, because callbacks hold raw pointers to the elements and tests hold references: adding
  // the sentinel's recorder must not move the earlier ones.
  std::list<SocketRecorder> recorders_;
  std::vector<int> fds_;
};

TEST(XpalAddressTest, TextsRoundTripAndBadInputIsRefused) {
  struct Case {
    const char* text;
    int family;
    const char* back;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"0.0.0.0", AF_INET, "0.0.0.0"},
      {"::1", AF_INET6, "::1"},
      {"2001:db8:0:0:0:0:0:1", AF_INET6, "2001:db8::1"},
      {"fe80::1%3", AF_INET6, "fe80::1%3"},
      {"fe80::1%", 0, nullptr},
      {"localhost", 0, nullptr},
      {"1.2.3", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage ss{};
    // The length goes in as the capacity and comes out as the size of the address, so it is reset
    // for each case; otherwise an IPv6 text after an IPv4 one would find too little room.
    socklen_t len = sizeof(ss);
    int rc = xpal_ip_sk_addr_from_string(c.text, 8080, reinterpret_cast<sockaddr*>(&ss), &len);
    if (!c.back) {
      EXPECT_EQ(-EINVAL, rc);
      continue;
    }
    ASSERT_EQ(0, rc);
    EXPECT_EQ(c.family, ss.ss_family);
    EXPECT_EQ(c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6), len);
    // Reading the port through sockaddr_in works for IPv6 as well, because both structures keep
    // the port at the same offset.
    EXPECT_EQ(htons(8080), reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    char buf[128];
    EXPECT_EQ(static_cast<int>(strlen(c.back)),
              xpal_ip_sk_addr_str(reinterpret_cast<sockaddr*>(&ss), buf, sizeof(buf)));
    EXPECT_STREQ(c.back, buf);
  }
}

TEST(XpalAddressTest, SmallBuffersAndOtherFamiliesAreRefused) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(sockaddr_in);
  // The room offered fits an IPv4 address only, so the IPv6 text is refused for space even though
  // the buffer behind it is larger.
  EXPECT_EQ(-ENOSPC, xpal_ip_sk_addr_from_string("::1", 1, reinterpret_cast<sockaddr*>(&ss), &len));
  len = sizeof(ss);
  ASSERT_EQ(0, xpal_ip_sk_addr_from_string("10.0.0.1", 1, reinterpret_cast<sockaddr*>(&ss), &len));
  char small[9];  // "10.0.0.1" needs 9 with its NUL
  EXPECT_EQ(8, xpal_ip_sk_addr_str(reinterpret_cast<sockaddr*>(&ss), small, sizeof(small)));
  EXPECT_EQ(-ENOSPC, xpal_ip_sk_addr_str(reinterpret_cast<sockaddr*>(&ss), small, 8));
  ss.ss_family = AF_UNIX;
  EXPECT_EQ(-EAFNOSUPPORT, xpal_ip_sk_addr_str(reinterpret_cast<sockaddr*>(&ss), small, 9));
  EXPECT_EQ(-EINVAL, xpal_ip_sk_addr_str(nullptr, small, 9));
}

TEST_F(XpalSocketTest, StreamConnectsSplitsFramesAndReportsPeerClose) {
  Listener l;
  SocketRecorder& r = recorder();
  connectStream(r, l.port, 2000);
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitFor([&] { return r.eventCount() == 1; }));
  EXPECT_EQ(XPAL_SOCK_EV_READY, r.lastEvent());
  // Frames cut at every byte boundary, written in pieces.
  std::string stream = std::string(
                           "\x03"
                           "abc") +
                       std::string(1, '\0') +
                       "\x05"
                       "hello";
  // Sends 4 + 1 + 6 = 11 bytes one at a time, so the splitter is likely to meet incomplete frames
  // and has to keep the remainder between reads.
  for (char c : stream) writeAll(peer, std::string(1, c));
  ASSERT_TRUE(waitFor([&] { return r.frameCount() == 3; }));
  ::close(peer);
  // The fourth entry is the close, delivered through the data function with no bytes. It differs
  // from the zero-prefix frame, which is one NUL character long.
  ASSERT_TRUE(waitFor([&] { return r.frameCount() == 4; }));
  std::lock_guard<std::mutex> lk(r.mu);
  // The literals are broken after the hex escape because a, b and c are hex digits and would
  // otherwise become part of it.
  EXPECT_EQ((std::vector<std::string>{"\x03"
                                      "abc",
                                      std::string(1, '\0'),
                                      "\x05"
                                      "hello",
                                      ""}),
            r.frames);
  // Only the ready event was reported; the peer's close does not add one.
  EXPECT_EQ(1u, r.events.size());
}

TEST_F(XpalSocketTest, FrameLargerThanTheBufferIsDeliveredWhole) {
  Listener l;
  SocketRecorder& r = recorder();
  connectStream(r, l.port, 0, 256);
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  const uint32_t n = 300000;
  std::string frame(5 + n, 'x');
  frame[0] = '\xfe';
  std::memcpy(frame.data() + 1, &n, 4);
  // The frame is 300005 bytes against a buffer of 256. The two-byte frame behind it shows that
  // reading resumes exactly at the next boundary.
  writeAll(peer, frame +
                     "\x01"
                     "z");
  ASSERT_TRUE(waitFor([&] { return r.frameCount() == 2; }));
  std::lock_guard<std::mutex> lk(r.mu);
  EXPECT_EQ(frame, r.frames[0]);
  EXPECT_EQ(
      "\x01"
      "z",
      r.frames[1]);
  ::close(peer);
}

TEST_F(XpalSocketTest, CorruptStreamStopsReadingWithBadMessage) {
  Listener l;
  SocketRecorder& r = recorder();
  connectStream(r, l.port);
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  writeAll(peer,
           "\x01"
           "a"
           "\xff"
           "\x01"
           "b");
  // Ready is the first event and the corruption the second. Waiting for it before writing more
  // matters: by then reading has stopped, so the next two bytes cannot be swept up by the read
  // that met the corrupt byte.
  ASSERT_TRUE(waitFor([&] { return r.eventCount() == 2; }));
  EXPECT_EQ(-EBADMSG, r.lastEvent());
  writeAll(peer,
           "\x01"
           "c");
  ::close(peer);
  // Nothing after the corrupt byte is handed out, not even the close: what
  // came later stays unread in the kernel.
  EXPECT_EQ(2, socketUnreadAfterArrival(r.fd, 2));
  settleMainQueueReactor();
  EXPECT_EQ(1u, r.frameCount());
  EXPECT_EQ(2u, r.eventCount());
  // The count is unchanged after the reactor had its chance to read, which separates a stopped
  // socket from a merely slow one.
  EXPECT_EQ(2, socketUnreadAfterArrival(r.fd, 2));
}

TEST_F(XpalSocketTest, FrameAnnouncedAboveTheLimitIsRefusedAtOnce) {
  Listener l;
  SocketRecorder& r = recorder();
  connectStream(r, l.port);
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitFor([&] { return r.eventCount() == 1; }));
  // Only the five header bytes of a frame one byte above the limit are sent.
  const uint32_t n = XPAL_STREAM_MAX_FRAME - 4;
  std::string header(5, '\xfe');
  std::memcpy(header.data() + 1, &n, 4);
  writeAll(peer, header);
  ASSERT_TRUE(waitFor([&] { return r.eventCount() == 2; }));
  EXPECT_EQ(-EMSGSIZE, r.lastEvent());
  EXPECT_EQ(0u, r.frameCount());
  ::close(peer);
}

TEST_F(XpalSocketTest, RefusedConnectIsReportedAsAnEvent) {
  uint16_t port = 0;
  {
    // The inner scope closes the listener, which leaves a port number that was just valid but has
    // nobody listening.
    Listener gone;
    port = gone.port;
  }
  SocketRecorder& r = recorder();
  connectStream(r, port, 2000);
  ASSERT_TRUE(waitFor([&] { return r.eventCount() == 1; }));
  EXPECT_EQ(-ECONNREFUSED, r.lastEvent());
}

TEST_F(XpalSocketTest, ConnectTimesOutOnTheXpalClock) {
  // A listener that never accepts, with its one queue slot taken: the next
  // connect hangs.
  Listener l(0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(l.port);
  ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  SocketRecorder& r = recorder();
  connectStream(r, l.port, 2000);
  // The kernel keeps the connect pending; the reactor reports nothing.
  settleMainQueueReactor();
  EXPECT_EQ(0u, r.eventCount());
  // Time moves only by these calls: 1999 ms is one short of the 2000 ms limit and the next
  // millisecond reaches it. The counts are checked without waiting, so the event must have been
  // delivered by the time the advance returns.
  xpal_vclock_advance(1999);
  EXPECT_EQ(0u, r.eventCount());
  xpal_vclock_advance(1);
  ASSERT_EQ(1u, r.eventCount());
  EXPECT_EQ(-ETIMEDOUT, r.lastEvent());
  // The socket reports nothing more after its time-out.
  xpal_vclock_advance(5000);
  EXPECT_EQ(1u, r.eventCount());
  ::close(filler);
}

TEST_F(XpalSocketTest, CloseInsideTheDataFunctionStopsDelivery) {
  Listener l;
  SocketRecorder& r = recorder();
  // Set before connecting, since the data function reads it without the lock. Index 0 closes the
  // socket on the first of three frames sent in one write, when the other two may already be
  // buffered.
  r.close_on_frame = 0;
  int fd = connectStream(r, l.port);
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  writeAll(peer,
           "\x01"
           "a"
           "\x01"
           "b"
           "\x01"
           "c");
  ASSERT_TRUE(waitFor([&] { return r.frameCount() == 1; }));
  ::close(peer);
  // A second close finds nothing. Asked before the sentinel below opens
  // sockets of its own, one of which could take the freed number.
  ASSERT_TRUE(waitFor([&] { return ::fcntl(fd, F_GETFD) == -1; }));
  // Removed here so that TearDown does not close a number the sentinel's sockets may have taken
  // over.
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
  EXPECT_EQ(-EBADF, xpal_close(fd));
  // The delivery that closed the socket, and any that followed it on the
  // queue, ended before the sentinel's frame.
  settleMainQueueReactor();
  EXPECT_EQ(1u, r.frameCount());
}

// The main queue waits in epoll itself, and so does a queue made with a set
// of its own: what their sockets receive is read on their thread with no
// hand-off from the reactor thread, and on the spot, with no delivery task
// posted to itself. Sockets of other queues still take both hops.
TEST_F(XpalSocketTest, MainQueueReadsItsOwnSocketsWithoutTheReactorHop) {
  const int other = xpal_mpq_create(0, 0, "other", nullptr, nullptr, nullptr);
  ASSERT_GT(other, 0);
  const int own = xpal_mpq_create_with_io(0, "own-io", nullptr, nullptr, nullptr);
  ASSERT_GT(own, 0);
  struct Case {
    int qid;
    const char* name;
    bool through_reactor;
  };
  for (const Case& c : {Case{main_, "main queue", false}, Case{own, "own set", false},
                        Case{other, "other queue", true}}) {
    SCOPED_TRACE(c.name);
    Listener l;
    SocketRecorder& r = recorder();
    const int fd = xpal_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    r.fd = fd;
    ASSERT_EQ(0, xpal_mpq_add_stream_socket(c.qid, fd, 0, 4096, byteFrame, onData, onEvent, 1,
                                            reinterpret_cast<uintptr_t>(&r)));
    // The counters are compared as differences, because earlier sockets in the same process may
    // have raised them already.
    const uint64_t handoffs_before = xpal_sock_reactor_handoffs_for_test();
    const uint64_t posted_before = xpal_sock_posted_deliveries_for_test();
    sockaddr_in a = loopback(l.port);
    ASSERT_EQ(0, xpal_mpq_connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a), 2000));
    const int peer = l.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(waitFor([&] { return r.eventCount() == 1; }));
    for (int i = 0; i < 3; ++i) {
      writeAll(peer, std::string("\x01") + static_cast<char>('a' + i));
      ASSERT_TRUE(waitFor([&] { return r.frameCount() == static_cast<size_t>(i + 1); }));
    }
    ::close(peer);
    ASSERT_TRUE(waitFor([&] { return r.frameCount() == 4; }));
    const uint64_t handoffs = xpal_sock_reactor_handoffs_for_test() - handoffs_before;
    const uint64_t posted = xpal_sock_posted_deliveries_for_test() - posted_before;
    if (c.through_reactor) {
      EXPECT_GE(handoffs, 4u);  // the connect and three frames at least
      EXPECT_GE(posted, 4u);
    } else {
      EXPECT_EQ(0u, handoffs);
      EXPECT_EQ(0u, posted);
    }
    std::lock_guard<std::mutex> lk(r.mu);
    // Three frames and the close make four data calls, and each must have run on the queue the
    // socket was registered with.
    EXPECT_EQ(std::vector<int>(4, c.qid), r.data_queues);
  }
  // Sockets are closed before their queues are destroyed, and the list is emptied so that TearDown
  // does not close the same numbers again.
  for (int fd : fds_) xpal_close(fd);
  fds_.clear();
  EXPECT_EQ(0, xpal_mpq_destroy_wait(other));
  EXPECT_EQ(0, xpal_mpq_destroy_wait(own));
}

TEST_F(XpalSocketTest, SendsBeyondTheKernelBufferAreKeptAndSentInOrder) {
  Listener l;
  SocketRecorder& r = recorder();
  int fd = connectStream(r, l.port);
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitFor([&] { return r.eventCount() == 1; }));
  // Fill everything while the peer does not read.
  std::string sent;
  ssize_t rc = 0;
  // At most 64 chunks of 256 KiB, 16 MiB in all, are offered. A chunk is either accepted whole or
  // refused with -EAGAIN, and a refused one is not added to sent, so the later comparison covers
  // exactly the accepted bytes. The letter changes with each chunk, so swapped chunks would show.
  for (int i = 0; i < 64; ++i) {
    std::string chunk(256 * 1024, static_cast<char>('a' + i % 26));
    rc = xpal_send(fd, chunk.data(), chunk.size(), 0);
    if (rc < 0) break;
    ASSERT_EQ(static_cast<ssize_t>(chunk.size()), rc);
    sent += chunk;
  }
  ASSERT_EQ(-EAGAIN, rc) << "the backlog never filled";
  EXPECT_EQ(EAGAIN, errno);
  std::string got;
  char buf[65536];
  while (got.size() < sent.size()) {
    ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  // Compared as a plain truth value so that a failure does not print megabytes of text.
  EXPECT_TRUE(got == sent);
  // The refused send is followed by a ready event once everything went out.
  ASSERT_TRUE(waitFor([&] { return r.eventCount() == 2; }));
  EXPECT_EQ(XPAL_SOCK_EV_READY, r.lastEvent());
  ::close(peer);
}

TEST_F(XpalSocketTest, DatagramsArriveWithTheirSourceAndOversizedOnesAreDropped) {
  SocketRecorder& r = recorder();
  uint16_t port = 0;
  int fd = boundDgram(&port);
  ASSERT_EQ(0, xpal_mpq_add_dgram_socket(main_, fd, 100, onDatagram, onEvent, 1,
                                         reinterpret_cast<uintptr_t>(&r)));
  uint16_t from_port = 0;
  int sender = boundDgram(&from_port);
  sockaddr_in to = loopback(port);
  const std::string big(101, 'b');
  // Sizes 3, 101, 100 and 0 against a limit of 100: one byte over is dropped, the exact limit
  // passes and an empty datagram counts as data. As the empty one is sent last, three recorded
  // datagrams mean the oversized one was already passed over.
  for (const std::string& d : {std::string("one"), big, std::string(100, 'c'), std::string()}) {
    ASSERT_EQ(
        static_cast<ssize_t>(d.size()),
        xpal_sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  }
  ASSERT_TRUE(waitFor([&] { return r.datagramCount() == 3; }));
  std::lock_guard<std::mutex> lk(r.mu);
  EXPECT_EQ("one", r.datagrams[0].first);
  EXPECT_EQ(std::string(100, 'c'), r.datagrams[1].first);
  EXPECT_EQ("", r.datagrams[2].first);
  EXPECT_EQ(from_port, r.datagrams[0].second);
  // Dropping a datagram is silent, and a datagram socket reports no ready event on registration.
  EXPECT_TRUE(r.events.empty());
}

TEST_F(XpalSocketTest, QueuedSocketErrorsAreReportedAndTheSocketKeepsWorking) {
  // Runs once with a callback that drains the error queue and clears the error, and once with one
  // that does neither; the socket must recover in both cases.
  for (bool read_queue : {true, false}) {
    SCOPED_TRACE(read_queue);
    SocketRecorder& r = recorder();
    r.read_error_queue = read_queue;
    uint16_t port = 0;
    int fd = boundDgram(&port);
    r.fd = fd;
    int on = 1;
    // IP_RECVERR makes Linux queue ICMP errors on the unconnected socket, so the port-unreachable
    // answer to the datagram below becomes visible.
    ASSERT_EQ(0, xpal_setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)));
    ASSERT_EQ(0, xpal_mpq_add_dgram_socket(main_, fd, 1500, onDatagram, onEvent, 1,
                                           reinterpret_cast<uintptr_t>(&r)));
    uint16_t closed_port = 0;
    // Binding and closing a socket yields a port that was free a moment ago. The number leaves
    // fds_ first, as the test closes it itself.
    int gone = boundDgram(&closed_port);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), gone), fds_.end());
    ASSERT_EQ(0, xpal_close(gone));
    sockaddr_in dead = loopback(closed_port);
    // The send itself succeeds with 1 byte, because the refusal comes back separately and is
    // reported as an event.
    ASSERT_EQ(1, xpal_sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&dead), sizeof(dead)));
    ASSERT_TRUE(waitFor([&] { return r.eventCount() >= 1; }));
    EXPECT_EQ(-ECONNREFUSED, r.lastEvent());
    EXPECT_EQ(read_queue ? 1 : 0, r.error_queue_entries);
    // The error does not repeat, and datagrams still arrive.
    sockaddr_in self = loopback(port);
    ASSERT_EQ(2, xpal_sendto(fd, "ok", 2, 0, reinterpret_cast<sockaddr*>(&self), sizeof(self)));
    ASSERT_TRUE(waitFor([&] { return r.datagramCount() == 1; }));
    EXPECT_EQ(1u, r.eventCount());
  }
}

TEST_F(XpalSocketTest, DeadOwnerReferenceSilencesTheSocket) {
  Listener l;
  SocketRecorder& r = recorder();
  int owner = 0;
  xpal_ref_t ref = xpal_ref_create(&owner, nullptr, 0);
  ASSERT_GT(ref, 0);
  connectStream(r, l.port, 0, 4096, ref);
  int peer = l.accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(waitFor([&] { return r.eventCount() == 1; }));
  // Destroyed only after the ready event, which shows that the socket did report while its owner
  // lived.
  ASSERT_EQ(0, xpal_ref_destroy(ref, 1));
  writeAll(peer,
           "\x01"
           "a");
  ASSERT_EQ(2, socketUnreadAfterArrival(r.fd, 2));
  settleMainQueueReactor();
  EXPECT_EQ(0u, r.frameCount());
  EXPECT_EQ(2, socketUnreadAfterArrival(r.fd, 2)) << "nothing read for a gone owner";
  ::close(peer);
}

TEST_F(XpalSocketTest, RegistrationMistakesAreRefused) {
  int fd = xpal_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  sockaddr_in a = loopback(1);
  // The order matters here. The refused calls before the successful registration must leave the
  // socket unregistered, or that registration would fail with -EEXIST.
  EXPECT_EQ(-EBADF, xpal_mpq_connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a), 0));
  EXPECT_EQ(-EINVAL, xpal_mpq_add_dgram_socket(main_, fd, 100, onDatagram, onEvent, 0));
  EXPECT_EQ(-ENOENT,
            xpal_mpq_add_stream_socket(main_ + 1000, fd, 0, 0, nullptr, onData, onEvent, 0));
  ASSERT_EQ(0, xpal_mpq_add_stream_socket(main_, fd, 0, 0, nullptr, onData, onEvent, 0));
  EXPECT_EQ(-EEXIST, xpal_mpq_add_stream_socket(main_, fd, 0, 0, nullptr, onData, onEvent, 0));
  // Nine extra arguments are refused as too many. The socket is also a stream and already
  // registered, so the argument count is checked ahead of both.
  EXPECT_EQ(-E2BIG, xpal_mpq_add_dgram_socket(main_, fd, 100, onDatagram, onEvent, 9, 1, 2, 3, 4, 5,
                                              6, 7, 8, 9));
}

// ---- name resolution -------------------------------------------------------------

struct Resolution {
  // Held by onResolved until it returns, so a reader that sees done under this lock also sees the
  // other results.
  std::mutex mu;
  bool done = false;
  bool free_only = false;
  int count = 0;
  std::vector<std::string> texts;
  uint16_t port = 0;
};

// Takes ownership of host and frees it on success, on failure and in the free-only case alike,
// which is why callers pass a copy made with xpal_strdup. A failed lookup has a negative count, so
// the loop does not run and recs is not touched.
void onResolved(uint64_t, void* robj, char* host, xpal_ip_addr_rec_t* recs, int count, uintptr_t,
                uintptr_t* argv) {
  auto* res = reinterpret_cast<Resolution*>(argv[0]);
  std::lock_guard<std::mutex> lk(res->mu);
  res->done = true;
  res->free_only = robj == XPAL_REF_FREE_ONLY;
  res->count = count;
  for (int i = 0; i < count; ++i) {
    char buf[128];
    if (xpal_ip_sk_addr_str(reinterpret_cast<sockaddr*>(&recs[i].addr), buf, sizeof(buf)) > 0) {
      res->texts.push_back(buf);
    }
    res->port = ntohs(reinterpret_cast<sockaddr_in*>(&recs[i].addr)->sin_port);
  }
  xpal_free(host);
}

TEST_F(XpalSocketTest, ResolvesLocalhostAndReportsUnknownNames) {
  struct Case {
    const char* host;
    bool tcp;
    bool found;
  } cases[] = {
      {"localhost", true, true},
      {"localhost", false, true},
      {"127.0.0.1", true, true},
      {"no-such-host.invalid", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The result and the record array live on the stack of one round, and the request writes to
    // them later. The wait for done keeps the round from ending before the callback has run.
    Resolution res;
    xpal_ip_addr_rec_t recs[8];
    char* host = xpal_strdup(c.host);
    auto fn = c.tcp ? xpal_tcp_resolve_host_async : xpal_udp_resolve_host_async;
    ASSERT_EQ(0,
              fn(0, host, 443, recs, 8, main_, onResolved, 1, reinterpret_cast<uintptr_t>(&res)));
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard<std::mutex> lk(res.mu);
      return res.done;
    }));
    std::lock_guard<std::mutex> lk(res.mu);
    EXPECT_FALSE(res.free_only);
    if (c.found) {
      ASSERT_GE(res.count, 1);
      // Searched for among the results rather than expected first, because localhost may also
      // resolve to ::1.
      EXPECT_NE(std::find(res.texts.begin(), res.texts.end(), "127.0.0.1"), res.texts.end());
      EXPECT_EQ(443, res.port);
    } else {
      EXPECT_LT(res.count, 0);
    }
  }
}

TEST_F(XpalSocketTest, ResolutionForADeadReferenceCompletesFreeOnly) {
  int owner = 0;
  xpal_ref_t ref = xpal_ref_create(&owner, nullptr, 0);
  ASSERT_EQ(0, xpal_ref_destroy(ref, 0));
  Resolution res;
  xpal_ip_addr_rec_t recs[2];
  // The request is accepted although the reference is already dead, and the callback still runs.
  // It has to, since it is what frees the copied host name.
  ASSERT_EQ(0, xpal_tcp_resolve_host_async(ref, xpal_strdup("localhost"), 0, recs, 2, main_,
                                           onResolved, 1, reinterpret_cast<uintptr_t>(&res)));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lk(res.mu);
    return res.done;
  }));
  std::lock_guard<std::mutex> lk(res.mu);
  EXPECT_TRUE(res.free_only);
  xpal_ref_destroy(ref, 1);
}

TEST_F(XpalSocketTest, ResolutionRequestsWithBadArgumentsAreRefused) {
  xpal_ip_addr_rec_t recs[1];
  // These names are arrays on the stack, so a refused call must leave the name with the caller and
  // not run onResolved, which would hand it to xpal_free and read an argument that was not passed.
  char host[] = "localhost";
  char empty[] = "";
  EXPECT_EQ(-EINVAL, xpal_tcp_resolve_host_async(0, nullptr, 0, recs, 1, main_, onResolved, 0));
  EXPECT_EQ(-EINVAL, xpal_tcp_resolve_host_async(0, empty, 0, recs, 1, main_, onResolved, 0));
  EXPECT_EQ(-EINVAL, xpal_tcp_resolve_host_async(0, host, 0, nullptr, 1, main_, onResolved, 0));
  EXPECT_EQ(-EINVAL, xpal_tcp_resolve_host_async(0, host, 0, recs, 0, main_, onResolved, 0));
  EXPECT_EQ(-EINVAL, xpal_tcp_resolve_host_async(0, host, 0, recs, 1, main_, nullptr, 0));
  EXPECT_EQ(-ENOENT, xpal_udp_resolve_host_async(0, host, 0, recs, 1, main_ + 1000, onResolved, 0));
}

}  // namespace
