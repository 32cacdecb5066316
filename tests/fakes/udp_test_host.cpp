/*
 * Implements the transport library's clock, alarms, repeating timers and packet transport on
 * `xpal`. Timers and the socket are registered on the queue id given at construction, with a raw
 * object pointer as argument; static callbacks turn that pointer back into the object and call its
 * delegate, callback or visitor. Sends go out directly from the caller. As nothing is locked, the
 * objects must be used and destroyed on that queue.
 */
#include "fakes/udp_test_host.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "xpal/xpal.h"
#include "xpal/xpal_socket.h"

namespace zorva::nyt::udp {

namespace {

// One `xpal` timer serves the alarm for life: made on the first SetImpl, moved on each later one,
// cancelled but kept by CancelImpl, and killed in the destructor because it holds a raw pointer to
// the alarm.
class UdpHostAlarm : public Alarm {
 public:
  UdpHostAlarm(int qid, AlarmDelegate* delegate) : qid_(qid), delegate_(delegate) {
    if (delegate_ != nullptr) SetCallback([this] { delegate_->OnAlarm(); });
  }
  ~UdpHostAlarm() override {
    if (tid_ > 0) xpal_mpq_kill_timer(tid_);
  }

 protected:
  void SetImpl() override {
    // `deadline()` is in microseconds, the tick in milliseconds, and the timer is given an
    // absolute time. Deadline 5000000 at tick 4990 gives delay 10 and due time 5000; a deadline
    // already past gives delay 0, so it is due now.
    const int64_t now_ms = static_cast<int64_t>(xpal_tick_now());
    const int64_t delay = std::max<int64_t>(0, deadline() / 1000 - now_ms);
    if (tid_ <= 0) {
      tid_ = xpal_mpq_create_oneshot_timer(qid_, &UdpHostAlarm::OnTimer, nullptr, 1, reinterpret_cast<uintptr_t>(this));
    }
    if (tid_ > 0) xpal_mpq_resched_oneshot_timer(tid_, static_cast<uint64_t>(now_ms + delay));
  }
  void CancelImpl() override {
    if (tid_ > 0) xpal_mpq_cancel_timer(tid_);
  }

 private:
  static void OnTimer(uint64_t, uintptr_t, uintptr_t* argv) { reinterpret_cast<UdpHostAlarm*>(argv[0])->Fire(); }
  int qid_;
  AlarmDelegate* delegate_;
  int64_t tid_ = 0;
};

class UdpHostTimer : public RepeatingTimer {
 public:
  explicit UdpHostTimer(int qid) : qid_(qid) {}
  ~UdpHostTimer() override {
    if (tid_ > 0) xpal_mpq_kill_timer(tid_);
  }
  bool IsStopped() const override { return !running_; }
  void Stop() override {
    if (tid_ > 0) xpal_mpq_cancel_timer(tid_);
    running_ = false;
  }
  // Calling Start on a running timer replaces both callback and interval. An interval of 0 or less
  // becomes 1 ms.
  void Start(int64_t interval_ms, std::function<void()> callback) override {
    callback_ = std::move(callback);
    const uint32_t interval = static_cast<uint32_t>(std::max<int64_t>(1, interval_ms));
    if (tid_ <= 0) {
      tid_ = xpal_mpq_create_timer(qid_, interval, &UdpHostTimer::OnTimer, nullptr, 1, reinterpret_cast<uintptr_t>(this));
    }
    if (tid_ > 0) xpal_mpq_resched_timer(tid_, interval);
    running_ = tid_ > 0;
  }

 private:
  static void OnTimer(uint64_t, uintptr_t, uintptr_t* argv) {
    // The callback may destroy the timer: nothing of it is touched after.
    std::function<void()> callback = reinterpret_cast<UdpHostTimer*>(argv[0])->callback_;
    // Running a copy also lets the callback call Start, which replaces `callback_`, without
    // destroying the function being run.
    if (callback) callback();
  }
  int qid_;
  int64_t tid_ = 0;
  bool running_ = false;
  std::function<void()> callback_;
};

void UdpHostSocketEvent(int, int, uintptr_t, uintptr_t*) {}

}  // namespace

int64_t XpalTransportClock::Now() const { return static_cast<int64_t>(xpal_tick_now()) * 1000; }

std::unique_ptr<Alarm> XpalPlatform::CreateAlarm(AlarmDelegate* delegate) {
  return std::make_unique<UdpHostAlarm>(qid_, delegate);
}

std::unique_ptr<RepeatingTimer> XpalPlatform::CreateTimer() { return std::make_unique<UdpHostTimer>(qid_); }

namespace {
sockaddr_in loopbackAnyPort() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}
}  // namespace

UdpTransport::UdpTransport(int qid) : UdpTransport(qid, loopbackAnyPort()) {}

UdpTransport::UdpTransport(int qid, const sockaddr_in& bind) {
  const int fd = xpal_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return;
  sockaddr_in address = bind;
  socklen_t length = sizeof(address);
  // The buffers the facility gives its UDP sockets: a burst of segmented
  // sends overflows the system's default receive buffer on loopback.
  const int buffer = 2 * 1024 * 1024;
  xpal_setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  xpal_setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  xpal_dgram_enable_gro(fd);
  // getsockname must follow bind to read back the port really chosen when 0 was asked for. `fd_`
  // is set only after all three calls succeed, so ok() stays false on any failure.
  if (xpal_bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      xpal_getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      xpal_mpq_add_dgram_socket(qid, fd, 65535, &UdpTransport::OnDatagram, &UdpHostSocketEvent, 1,
                                reinterpret_cast<uintptr_t>(this)) != 0) {
    xpal_close(fd);
    return;
  }
  fd_ = fd;
  SocketAddress local{};
  local.v4 = address;
  local_ = Endpoint(local);
}

UdpTransport::~UdpTransport() {
  if (fd_ >= 0) xpal_close(fd_);
}

void UdpTransport::OnDatagram(const void* data, uint32_t len, const struct sockaddr* from, socklen_t from_len,
                              uintptr_t, uintptr_t* argv) {
  auto* self = reinterpret_cast<UdpTransport*>(argv[0]);
  if (from == nullptr || from_len < sizeof(sockaddr_in) || from->sa_family != AF_INET) return;
  SocketAddress remote{};
  std::memcpy(&remote.v4, from, sizeof(sockaddr_in));
  // Counted even without a visitor; datagrams whose sender is not IPv4 are dropped before this.
  ++self->received_;
  if (self->visitor_ == nullptr) return;
  BufferChain datagram(BufferSlice(BufferBlock::CreateFrom(data, len)));
  self->visitor_->OnPacketReceived(self, self->local_, Endpoint(remote), std::move(datagram));
}

bool UdpTransport::SendTo(const Endpoint& remote, const BufferChain& packet) {
  if (fd_ < 0 || !remote.is_socket_address()) return false;
  const std::vector<uint8_t> bytes = packet.Flatten();
  const SocketAddress& to = remote.socket_address();
  // True only when the whole packet was taken; a short or failed send gives false.
  return xpal_sendto_batched(fd_, bytes.data(), bytes.size(), &to.sa, sizeof(sockaddr_in)) ==
         static_cast<ssize_t>(bytes.size());
}

// The local endpoint is ignored: the socket has just the one it is bound to.
bool UdpTransport::SendPacket(const Endpoint&, const Endpoint& remote, BufferChain packet) {
  return SendTo(remote, packet);
}

bool UdpTransport::SendPacketDefault(const Endpoint& remote, BufferChain packet) {
  return SendTo(connected_.value_or(remote), packet);
}

}  // namespace zorva::nyt::udp
