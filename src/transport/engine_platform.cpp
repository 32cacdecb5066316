/*
 * Wraps the I/O engine's timers, UDP servers and TCP clients in the objects a platform shim hands
 * out. Engine events enter through lambdas set in the constructors and leave through the caller's
 * callbacks. The TCP side adds the most: it tells a failed connect from a later failure, keeps
 * unconsumed bytes for the next read and ends for good after a failure. Callbacks may destroy the
 * object that calls them, so members are settled before such a call, and afterwards they are
 * touched only once the object is known to be alive.
 */
#include "transport/engine_platform.h"

#include <algorithm>
#include <utility>

#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "commons/io/io_engine.h"
#include "commons/io/tcp_client.h"
#include "commons/io/udp_server.h"
#include "xpal/xpal.h"

namespace transport {

// ---- EngineTimer -----------------------------------------------------------------------

EngineTimer::EngineTimer(int queueId, std::function<void()> callback, uint32_t intervalMs,
                         bool repeat)
    : queue_(queueId),
      repeat_(repeat),
      interval_(intervalMs),
      callback_(std::make_shared<std::function<void()>>(std::move(callback))) {
  // Comes last because Start reads queue_, repeat_, interval_ and callback_.
  Start();
}

EngineTimer::~EngineTimer() = default;

void EngineTimer::Start() {
  // timer_ exists from the first Start on and survives Cancel, so a later Start rearms the same
  // timer with the current interval_.
  if (timer_) {
    if (repeat_) {
      timer_->reschedule(interval_);
    } else {
      xpal_mpq_resched_oneshot_timer(timer_->id(), xpal_tick_now() + interval_);
    }
    return;
  }
  // The timer's function holds only a weak reference, so a run that comes after the EngineTimer is
  // gone finds it expired and does nothing.
  std::weak_ptr<std::function<void()>> weak = callback_;
  auto fire = [weak](uint64_t) {
    // Held across the call: the callback may drop this timer.
    std::shared_ptr<std::function<void()>> cb = weak.lock();
    if (cb && *cb) (*cb)();
  };
  if (repeat_) {
    timer_ = std::make_unique<zorva::base::XpalTimer>(fire, interval_, queue_, true);
  } else {
    timer_ = std::make_unique<zorva::base::XpalTimer>();
    // A one-shot takes an absolute tick, not a delay: at tick 10000 with an interval of 250 it is
    // due at 10250. The repeating timer above takes the interval itself.
    timer_->initOneShot(fire, xpal_tick_now() + interval_, queue_);
  }
}

void EngineTimer::Cancel() {
  if (timer_) timer_->cancel();
}

void EngineTimer::Restart(uint32_t intervalMs) {
  Cancel();
  // Must be stored before Start, which takes the new interval from this field.
  interval_ = intervalMs;
  Start();
}

// ---- EngineUdpProxyEndpoint --------------------------------------------------------------

EngineUdpProxyEndpoint::EngineUdpProxyEndpoint(const std::string& ip, uint16_t port)
    : record_(std::make_unique<zorva::commons::UdpRelayRecord>()) {
  record_->server = ip::parseAddress(ip, port);
}

EngineUdpProxyEndpoint::~EngineUdpProxyEndpoint() = default;

uint32_t EngineUdpProxyEndpoint::GetConnectionId() const { return record_->connectionId; }

void EngineUdpProxyEndpoint::SetConnectionId(uint32_t id) { record_->connectionId = id; }

void EngineUdpProxyEndpoint::MarkControl() { record_->control = 1; }

void EngineUdpProxyEndpoint::ClearControl() { record_->control = 0; }

std::string EngineUdpProxyEndpoint::AddressText() const {
  return ip::socketAddressToString(record_->server);
}

uint16_t EngineUdpProxyEndpoint::Port() const { return ip::addressPort(record_->server); }

bool EngineUdpProxyEndpoint::IsIdleFor(uint64_t ms) const {
  const uint64_t now = zorva::commons::tickNowMs();
  // The first test keeps the unsigned subtraction from wrapping when the last use is not in the
  // past. The limit itself is not yet idle: with ms 5000 and a last use at 1000, the answer is
  // false at 6000 and true at 6001.
  return now > record_->lastUseMs && now - record_->lastUseMs > ms;
}

// ---- EngineUdpSocket ---------------------------------------------------------------------

EngineUdpSocket::EngineUdpSocket(zorva::commons::IoEngine& engine, PlatformShim* shim,
                                 UdpSocketCallbacks callbacks)
    : shim_(shim) {
  zorva::commons::UdpServerCallbacks cb;
  // Both lambdas share one callback set and capture no pointer to the socket, so they touch none
  // of its members.
  auto shared = std::make_shared<UdpSocketCallbacks>(std::move(callbacks));
  cb.onReceive = [shared](zorva::commons::udp_server*, const ip::sockaddr_t& from,
                          const uint8_t* data, size_t length) {
    if (shared->onDatagram) shared->onDatagram(from, data, length);
    return true;
  };
  cb.onError = [shared](zorva::commons::udp_server*, int) {
    if (shared->onError) shared->onError();
  };
  server_ = engine.createUdpServer(cb);
}

EngineUdpSocket::~EngineUdpSocket() = default;

bool EngineUdpSocket::BindAny(int family) { return BindIp(family, std::string()); }

bool EngineUdpSocket::BindIp(int family, const std::string& ip) {
  if (IsBound()) return false;
  return server_->bind(family, ip, 0, 1);
}

bool EngineUdpSocket::BindInterface(const std::string& name, int family) {
  if (IsBound() || name.empty()) return false;
  if (!server_->bindToDevice(name, family, 1)) return false;
  // Needs the descriptor of the server that was bound just above. The result returned is that of
  // the server's own bind.
  if (shim_) shim_->BindSocketToDevice(server_->fd(), name);
  return true;
}

bool EngineUdpSocket::IsBound() const { return server_->isOpen(); }

std::string EngineUdpSocket::LocalIp() const {
  return ip::socketAddressToString(server_->localAddress());
}

uint16_t EngineUdpSocket::LocalPort() const { return ip::addressPort(server_->localAddress()); }

int EngineUdpSocket::SetBufferSize(int bytes) { return server_->setBufferSize(bytes); }

void EngineUdpSocket::SetTosPriority(bool on) { server_->setTos(on); }

void EngineUdpSocket::SetPortPolicy(std::shared_ptr<PortPolicy> policy) {
  server_->setPortAllocator(std::move(policy));
}

void EngineUdpSocket::SetUdpProxyEndpoint(std::shared_ptr<UdpProxyEndpoint> endpoint) {
  // The server gets only a raw record pointer, so the owner is kept here for as long as the record
  // is in use. endpoint_ is declared before server_ and is therefore destroyed after it.
  endpoint_ = std::move(endpoint);
  server_->setProxy(endpoint_ ? endpoint_->RawRecord() : nullptr);
}

int EngineUdpSocket::SendTo(const ip::sockaddr_t& to, const void* data, size_t length) {
  const int r = server_->send(to, data, length);
  // The server reports success as 0, which becomes the byte count, capped at the largest int: 1200
  // bytes sent give 1200. Other results pass through unchanged.
  return r == 0 ? static_cast<int>(std::min<size_t>(length, 0x7fffffff)) : r;
}

int EngineUdpSocket::NativeHandle() const { return IsBound() ? server_->fd() : -1; }

void EngineUdpSocket::FlagTrafficStats() { server_->enableCounting(); }

// ---- EngineTcpConnection -------------------------------------------------------------------

EngineTcpConnection::EngineTcpConnection(zorva::commons::IoEngine& engine,
                                         const ip::sockaddr_t& remote,
                                         TcpConnectionCallbacks callbacks)
    : engine_(&engine), callbacks_(std::move(callbacks)), alive_(std::make_shared<bool>(true)) {
  zorva::commons::TcpClientCallbacks cb;
  // These handlers capture this, which relies on client_ being owned by the connection and
  // destroyed with it.
  cb.onConnect = [this](zorva::commons::tcp_client*, bool ok) { HandleConnect(ok); };
  cb.onData = [this](zorva::commons::tcp_client*, const uint8_t* data, size_t length) {
    HandleData(data, length);
  };
  cb.onClose = [this](zorva::commons::tcp_client*) { HandleClose(); };
  cb.onWritable = [this](zorva::commons::tcp_client*) {
    if (callbacks_.onWritable) callbacks_.onWritable();
  };
  client_ = engine.createTcpClient(remote, cb, true);
}

EngineTcpConnection::~EngineTcpConnection() { *alive_ = false; }

void EngineTcpConnection::Connect() {
  // Repeated calls do nothing while an attempt runs or the connection is up. failed_ is never
  // cleared, so a new attempt after a failure needs a new object.
  if (!client_ || connecting_ || failed_ || client_->isConnected()) return;
  connecting_ = true;
  if (client_->connect()) return;
  // Reported from the queue, never from inside this call.
  failTimer_ = std::make_unique<zorva::base::XpalTimer>();
  // Due at the current tick. connecting_ stays set until it runs, so HandleConnect reports the
  // failure as onConnected(false) and not as onError.
  failTimer_->initOneShot(
      [this](uint64_t) {
        failTimer_.reset();
        HandleConnect(false);
      },
      xpal_tick_now(), engine_->queueId());
}

bool EngineTcpConnection::IsConnected() const {
  return client_ && !failed_ && client_->isConnected();
}

int EngineTcpConnection::Send(const void* data, size_t length) {
  if (!IsConnected()) return -1;
  return client_->sendBuffer(data, length);
}

bool EngineTcpConnection::LastSendWouldBlock() const {
  return client_ && client_->lastErrorWouldBlock();
}

void EngineTcpConnection::SetInactivityTimeout(int seconds) {
  if (client_ && seconds > 0) client_->setTimeout(static_cast<uint32_t>(seconds));
}

void EngineTcpConnection::FlagTrafficStats() {
  if (client_) client_->enableCounting();
}

void EngineTcpConnection::HandleConnect(bool ok) {
  if (failed_) return;
  // A pending attempt is answered once through onConnected. The flags are written first because
  // the callback may destroy the connection, and nothing is touched after it.
  if (connecting_) {
    connecting_ = false;
    if (!ok) failed_ = true;
    if (callbacks_.onConnected) callbacks_.onConnected(ok);
    return;
  }
  // The client's inactivity check closed an established connection.
  if (!ok) Fail();
}

void EngineTcpConnection::HandleData(const uint8_t* data, size_t length) {
  // Length 0: the peer closed; the close callback follows.
  if (length == 0 || failed_ || !callbacks_.onData) return;
  // A copy on the stack, because the member itself is gone if onData destroys the connection.
  std::shared_ptr<bool> alive = alive_;
  if (held_.empty()) {
    // onData returns how many bytes it consumed; of 100 bytes with 60 consumed, the last 40 are
    // held. The clamp keeps a larger answer from moving the start of the copy past the end of the
    // data.
    const size_t used = std::min(callbacks_.onData(data, length), length);
    if (!*alive || used == length) return;
    if (length - used > kMaxHeldBytes) {
      Fail();
      return;
    }
    held_.assign(data + used, data + length);
    return;
  }
  // Checked before the consumer sees the new bytes: with 16777000 held, another 300 make 16777300,
  // above the limit of 16777216, and the connection fails even if the consumer could have taken
  // them all.
  if (held_.size() + length > kMaxHeldBytes) {
    Fail();
    return;
  }
  // Moved to a local so that the bytes passed to onData stay valid if it destroys the connection.
  std::vector<uint8_t> bytes = std::move(held_);
  held_.clear();
  bytes.insert(bytes.end(), data, data + length);
  // The consumer sees old and new bytes as one run: 40 held and 50 new are offered as 90, and if
  // it takes 70, the last 20 are held again.
  const size_t used = std::min(callbacks_.onData(bytes.data(), bytes.size()), bytes.size());
  if (!*alive) return;
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
  held_ = std::move(bytes);
}

void EngineTcpConnection::HandleClose() {
  if (failed_) return;
  // A close during the attempt counts as a failed connect, so the user hears onConnected(false)
  // and not onError.
  if (connecting_) {
    HandleConnect(false);
    return;
  }
  Fail();
}

void EngineTcpConnection::Fail() {
  failed_ = true;
  held_.clear();
  // Destroying the client inside its own callback is safe and stops its
  // reconnect after an inactivity close.
  client_.reset();
  // Runs last, as it may destroy this connection. With failed_ set and client_ gone, a Send made
  // from inside it returns -1.
  if (callbacks_.onError) callbacks_.onError();
}

}  // namespace transport
