/*
 * Runs one outgoing TCP connection as a state machine: connect() leads from idle to connecting,
 * the first ready event to connected, and closeDescriptor() back to idle. xpal hands its events to
 * static functions that recover the object from argv[0] and forward to handleData() and
 * handleEvent(). Sends go straight to the socket and report their size to the engine. An optional
 * periodic tick asks for keep-alives, drops a silent connection and connects again. User callbacks
 * may destroy the client, so code that goes on after one relies on local copies and the shared
 * alive flag.
 */
#include "commons/io/tcp_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/log/log.h"
#include "base/packet.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/io/io_engine.h"
#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::commons {

using base::kLogError;
using base::kLogInfo;
using base::kLogWarning;
using base::log;

namespace {

// The time-out tick: 500 s, as the connection check was always run.
constexpr uint32_t kTickIntervalMs = 500000;
constexpr uint32_t kConnectTimeoutMs = 2000;
constexpr uint32_t kReceiveBuffer = 4096;
constexpr uint32_t kKeepAliveSeconds = 4;
// IPv4 and TCP headers, added to every traffic report.
constexpr uint64_t kTcpClientHeaderBytes = 40;

uint32_t nowSeconds() { return static_cast<uint32_t>(tickNowMs() / 1000); }

}  // namespace

// The prefix is little-endian and counts itself: bytes 06 00 give 6. A set top bit selects the
// long form, whose third byte supplies bits 15 and up: 00 80 01 gives 32768.
int packetFrameLength(const uint8_t* data, size_t length) {
  if (!data || length < 2) return 0;
  const uint16_t low = static_cast<uint16_t>(data[0] | (data[1] << 8));
  uint32_t prefix = 2;
  uint32_t total = low;
  if (low & 0x8000) {
    if (length < 3) return 0;
    prefix = 3;
    total = (low & 0x7fffu) | (static_cast<uint32_t>(data[2]) << 15);
  }
  // Prefix, u16 service id and u16 uri at least.
  if (total < prefix + 4) return -1;
  // The long form ends at 0x7fff + (255 << 15) = 8388607, so the cast cannot turn negative and
  // pass for the corrupt result.
  return static_cast<int>(total);
}

tcp_client::tcp_client(IoEngine& engine, const ip::sockaddr_t& remote,
                       const TcpClientCallbacks& callbacks, bool timeout_check)
    : engine_(&engine),
      remote_(remote),
      timeout_check_(timeout_check ? 1 : 0),
      alive_(std::make_shared<bool>(true)),
      callbacks_(std::make_shared<const TcpClientCallbacks>(callbacks)) {
  if (timeout_check_) {
    // The lambda holds a bare pointer; the client owns the timer and close() destroys it, so no
    // tick outlives the client.
    timer_ = engine.createTimer([this](QueueTimer&) { tick(); }, kTickIntervalMs, true);
  }
}

tcp_client::~tcp_client() {
  *alive_ = false;
  // Must be false: a posted deletion would delete this object a second time.
  close(false);
}

void tcp_client::setCallbacks(const TcpClientCallbacks& callbacks) {
  // Swaps in a new object instead of editing the old one, so a handler that is running keeps the
  // set it copied.
  callbacks_ = std::make_shared<const TcpClientCallbacks>(callbacks);
}

bool tcp_client::connect() {
  if (state_ != kIdle) {
    log(kLogInfo, "ignore tcp_client connect @ status %u", static_cast<unsigned>(state_));
    return true;
  }
  const int fd = xpal_socket(remote_.sa.sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    log(kLogError, "tcp_client create socket failed @ status %u", static_cast<unsigned>(state_));
    return false;
  }
  // Frames are whole messages written at once: holding a small one back until
  // the peer acknowledges the last (which it may delay) only adds latency.
  const int noDelay = 1;
  if (xpal_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0) {
    log(kLogWarning, "tcp_client set no-delay failed, err=%d", errno);
  }
  // Registered before connecting, so the ready event already has its handler; the single argument
  // is this object, read back as argv[0].
  if (xpal_mpq_add_stream_socket(xpal_mpq_this(), fd, 0, kReceiveBuffer, &tcp_client::onFrame,
                                 &tcp_client::onStreamData, &tcp_client::onStreamEvent, 1,
                                 reinterpret_cast<uintptr_t>(this)) != 0) {
    IoEngine::closeSocket(fd);
    log(kLogError, "tcp_client add stream socket %s failed @ status %u",
        remoteAddressText().c_str(), static_cast<unsigned>(state_));
    return false;
  }
  if (xpal_mpq_connect(fd, &remote_.sa, ip::socketAddressLength(remote_), kConnectTimeoutMs) != 0) {
    IoEngine::closeSocket(fd);
    log(kLogError, "tcp_client connect %s failed @ status %u", remoteAddressText().c_str(),
        static_cast<unsigned>(state_));
    return false;
  }
  // Set once both xpal calls have succeeded: a failed attempt leaves the client idle without a
  // descriptor, and connect() can be tried again.
  fd_ = fd;
  state_ = kConnecting;
  // Restarts the inactivity clock, otherwise the next tick would count the silence before this
  // attempt against it.
  last_activity_s_ = nowSeconds();
  log(kLogInfo, "tcp_client connecting %s", remoteAddressText().c_str());
  return true;
}

void tcp_client::closeDescriptor() {
  if (fd_ >= 0) IoEngine::closeSocket(fd_);
  fd_ = -1;
  state_ = kIdle;
}

// Unlike closeDescriptor(), this also ends the tick, which the constructor alone creates: after
// close() nothing reconnects unless connect() is called. Deletion goes through a posted task so
// that the handler now on the stack can return first.
void tcp_client::close(bool delete_later) {
  timer_.reset();
  closeDescriptor();
  if (delete_later) {
    base::postToQueue(xpal_mpq_this(), 0, 0, "delete tcp_client",
                      [this](uint64_t, void*) { delete this; });
  }
}

int tcp_client::sendMessage(const ::commons::packet& message) {
  if (state_ != kConnected) {
    log(kLogError, "cannot send message %u %u to %s, not connected", message.service(),
        message.uri(), remoteAddressText().c_str());
    return -1;
  }
  const ssize_t n = IoEngine::sendPacketOnStream(fd_, message);
  if (n <= 0) {
    // A result of 0 carries no error number and is recorded as EIO; a negative one is negated, so
    // -EAGAIN makes lastErrorWouldBlock() true.
    last_send_error_ = n < 0 ? static_cast<int>(-n) : EIO;
    return -1;
  }
  last_send_error_ = 0;
  engine_->onBytesSent(static_cast<uint64_t>(n) + kTcpClientHeaderBytes, counted_ != 0);
  return 0;
}

int tcp_client::sendBuffer(const void* data, size_t length) {
  if (state_ != kConnected) {
    log(kLogError, "cannot send buffer %u to %s, not connected", static_cast<unsigned>(length),
        remoteAddressText().c_str());
    return -1;
  }
  const ssize_t n = IoEngine::sendStream(fd_, data, length);
  if (n <= 0) {
    last_send_error_ = n < 0 ? static_cast<int>(-n) : EIO;
    return -1;
  }
  last_send_error_ = 0;
  engine_->onBytesSent(static_cast<uint64_t>(n) + kTcpClientHeaderBytes, counted_ != 0);
  return 0;
}

std::string tcp_client::remoteAddressText() const { return ip::addressToString(remote_); }

std::string tcp_client::remoteIpText() const { return ip::socketAddressToString(remote_); }

uint16_t tcp_client::remotePort() const { return ip::addressPort(remote_); }

int tcp_client::onFrame(const void* data, uint32_t len, uintptr_t, uintptr_t* argv) {
  auto* self = reinterpret_cast<tcp_client*>(argv[0]);
  std::shared_ptr<const TcpClientCallbacks> callbacks = self->callbacks_;
  // Without a frameLength callback the whole read counts as one frame.
  if (!callbacks->frameLength) return static_cast<int>(len);
  return callbacks->frameLength(static_cast<const uint8_t*>(data), len);
}

void tcp_client::onStreamData(const void* data, uint32_t len, uintptr_t, uintptr_t* argv) {
  reinterpret_cast<tcp_client*>(argv[0])->handleData(static_cast<const uint8_t*>(data), len);
}

void tcp_client::onStreamEvent(int fd, int code, uintptr_t, uintptr_t* argv) {
  reinterpret_cast<tcp_client*>(argv[0])->handleEvent(fd, code);
}

void tcp_client::handleData(const uint8_t* data, size_t length) {
  last_activity_s_ = nowSeconds();
  // Held across the callback, which may destroy this client.
  std::shared_ptr<const TcpClientCallbacks> callbacks = callbacks_;
  std::shared_ptr<bool> alive = alive_;
  IoEngine* engine = engine_;
  const bool counted = counted_ != 0;
  if (callbacks->onData) callbacks->onData(this, data, length);
  // Uses the locals taken before onData, since the client may be gone by now. 100 bytes of data
  // are reported as 140.
  engine->onBytesReceived(length + kTcpClientHeaderBytes, counted);
  // A zero length is the peer's close: onData has already seen it, and onClose follows below.
  if (!*alive || length != 0) return;
  log(kLogWarning, "connection closed @ %s", remoteAddressText().c_str());
  // Leaves the timer running, so a client with the time-out check is reconnected by a later tick.
  closeDescriptor();
  // Read again because onData may have installed other callbacks.
  callbacks = callbacks_;
  if (callbacks->onClose) callbacks->onClose(this);
}

void tcp_client::handleEvent(int fd, int code) {
  std::shared_ptr<const TcpClientCallbacks> callbacks = callbacks_;
  if (code == XPAL_SOCK_EV_READY) {
    if (state_ == kConnecting) {
      // Changed before the callback, so that onConnect can send at once.
      state_ = kConnected;
      if (callbacks->onConnect) callbacks->onConnect(this, true);
    } else if (callbacks->onWritable) {
      callbacks->onWritable(this);
    }
    return;
  }
  if (code >= 0) return;
  last_activity_s_ = nowSeconds();
  if (code == XPAL_SOCK_EV_HUP) {
    log(kLogError, "connection hup on socket %u @ %s", static_cast<unsigned>(fd),
        remoteAddressText().c_str());
  } else {
    log(kLogError, "connection error %x on socket %u @ %s", static_cast<unsigned>(-code),
        static_cast<unsigned>(fd), remoteAddressText().c_str());
  }
  if (callbacks->onClose) {
    // Closed before the callback, which then finds an idle client that it may connect again or
    // destroy; nothing touches the object afterwards.
    close(false);
    callbacks->onClose(this);
  } else {
    close(true);
  }
}

void tcp_client::tick() {
  const uint32_t now = nowSeconds();
  std::shared_ptr<bool> alive = alive_;
  if (state_ >= kConnected && now - last_keep_alive_s_ >= kKeepAliveSeconds) {
    std::shared_ptr<const TcpClientCallbacks> callbacks = callbacks_;
    if (callbacks->onKeepAlive) callbacks->onKeepAlive(this);
    if (!*alive) return;
    last_keep_alive_s_ = now;
  }
  // Received data, connect attempts and socket errors refresh the activity time; sends do not.
  // With a time-out of 10 and last activity at 100, a tick at 110 returns and one at 111 goes on.
  if (now - last_activity_s_ <= timeout_s_) return;
  log(kLogWarning, "TCP connection to %s timeout since %u now %u", remoteAddressText().c_str(),
      last_activity_s_, now);
  if (fd_ >= 0) {
    log(kLogInfo, "close timeout connection %d %s", fd_, remoteAddressText().c_str());
    closeDescriptor();
    std::shared_ptr<const TcpClientCallbacks> callbacks = callbacks_;
    if (callbacks->onConnect) callbacks->onConnect(this, false);
    if (!*alive) return;
  }
  // Also reached by an idle client that has been quiet long enough. If onConnect has already
  // started a new attempt, the state is no longer idle and this does nothing.
  connect();
}

}  // namespace zorva::commons
