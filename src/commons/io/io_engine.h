// The event engine of the common services: timers on its queue, the factory
// of its TCP clients and UDP servers, the process's traffic counters of those
// sockets, and the socket operations they share.
//
// Threads: an engine belongs to the queue that created it (the main queue in
// the library); its counters, timers and sockets are used on that queue only
// and take no lock.
#ifndef ZP_COMMONS_IO_IO_ENGINE_H
#define ZP_COMMONS_IO_IO_ENGINE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/address.h"

namespace commons {
class packet;
}

namespace zorva::commons {

class tcp_client;
class udp_server;
struct TcpClientCallbacks;
struct UdpServerCallbacks;

// A timer on one queue. Periodic timers run from construction, every
// interval; one-shot timers are armed by reschedule(). The callback runs on
// the queue and may destroy the timer.
class QueueTimer {
 public:
  using Callback = std::function<void(QueueTimer& timer)>;

  // Aborts the process when `queue_id` is not > 0 or xpal refuses the timer.
  QueueTimer(int64_t queue_id, Callback callback, uint32_t interval_ms, bool periodic);
  // Kills the timer; it never fires afterwards.
  virtual ~QueueTimer();
  QueueTimer(const QueueTimer&) = delete;
  QueueTimer& operator=(const QueueTimer&) = delete;

  // Periodic: the next expiry `interval_ms` from now, then every interval.
  // One-shot: one expiry `interval_ms` from now on the xpal tick.
  virtual void reschedule(uint32_t interval_ms);
  // Disarms until the next reschedule().
  virtual void cancel();

  int64_t timerId() const { return id_; }

 private:
  static void onTimer(uint64_t now_ms, uintptr_t argc, uintptr_t* argv);

  int64_t id_ = 0;
  // Shared so that a callback that destroys its timer outlives its own run.
  std::shared_ptr<Callback> callback_;
  uint8_t periodic_ = 0;
};

// Owns one socket descriptor (-1: none) and closes it with xpal_close.
class SocketFd {
 public:
  explicit SocketFd(int fd = -1) : fd_(fd) {}
  virtual ~SocketFd();
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;

  int fd() const { return fd_; }

 protected:
  void closeFd();
  int fd_ = -1;
};

// A datagram descriptor registered with a queue: its handlers run there until
// the object is destroyed, which closes the descriptor. A handler may destroy
// the object.
class DatagramSocket : public SocketFd {
 public:
  // `data` is valid during the call only.
  using ReceiveHandler =
      std::function<void(const uint8_t* data, size_t length, const ip::sockaddr_t& source)>;
  // Event codes of xpal/xpal_socket.h.
  using EventHandler = std::function<void(int fd, int code)>;

  // Takes the descriptor. Aborts the process when xpal refuses the
  // registration, and when a handler it must call is empty.
  DatagramSocket(int fd, uint32_t max_datagram, ReceiveHandler receive, EventHandler event,
                 int64_t queue_id);
  ~DatagramSocket() override;

 private:
  struct Handlers {
    ReceiveHandler receive;
    EventHandler event;
  };
  static void onReceive(const void* data, uint32_t len, const struct sockaddr* from,
                        socklen_t from_len, uintptr_t argc, uintptr_t* argv);
  static void onEvent(int fd, int code, uintptr_t argc, uintptr_t* argv);

  std::shared_ptr<Handlers> handlers_;
};

class IoEngine {
 public:
  // Binds the engine to the calling queue; aborts the process when the caller
  // is no queue's thread. Ignores SIGHUP for the process.
  IoEngine();
  virtual ~IoEngine();
  IoEngine(const IoEngine&) = delete;
  IoEngine& operator=(const IoEngine&) = delete;

  virtual int64_t queueId() const { return queue_id_; }
  virtual bool isValid() const { return queue_id_ > 0; }
  // Not supported: logs a warning.
  virtual void set_priorities();
  // A timer on the engine's queue, owned by the caller.
  virtual std::unique_ptr<QueueTimer> createTimer(QueueTimer::Callback callback,
                                                  uint32_t interval_ms, bool periodic);
  // An unbound UDP server, owned by the caller.
  virtual std::unique_ptr<udp_server> createUdpServer(const UdpServerCallbacks& callbacks);
  // A TCP client of `remote`, owned by the caller (see tcp_client::close for
  // the one case in which it deletes itself).
  virtual std::unique_ptr<tcp_client> createTcpClient(const ip::sockaddr_t& remote,
                                                      const TcpClientCallbacks& callbacks,
                                                      bool timeout_check);
  virtual bool pingSupported() const { return true; }

  // ---- traffic counters --------------------------------------------------------------
  virtual void resetStats();
  // Count one send / receive of `size` bytes (headers included); return
  // `size` when `counted`, else 0.
  virtual uint64_t onBytesSent(uint64_t size, bool counted);
  virtual uint64_t onBytesReceived(uint64_t size, bool counted);
  virtual void countRefusedDatagram() { refused_datagrams_++; }
  virtual void countOtherEvent() { other_events_++; }
  virtual uint64_t sentBytes() const { return sent_bytes_; }
  virtual uint64_t receivedBytes() const { return received_bytes_; }
  // Low 16 bits of the size of the latest receive report.
  virtual uint16_t lastReceivedSize() const { return last_received_size_; }
  virtual uint64_t sentCount() const { return sent_count_; }
  virtual uint64_t receivedCount() const { return received_count_; }
  virtual uint64_t refusedDatagrams() const { return refused_datagrams_; }
  virtual uint64_t otherEvents() const { return other_events_; }
  virtual uint64_t countedSentBytes() const { return counted_sent_bytes_; }
  virtual uint64_t countedReceivedBytes() const { return counted_received_bytes_; }

  // ---- socket operations (no engine state) ------------------------------------------
  // A UDP socket of `family`, bound to the network interface `device` when
  // given. The descriptor, or -1.
  static int createUdpSocket(int family, const char* device);
  // A UDP socket bound to (`ip`, `port`), trying `attempts` ports upward from
  // `port`; an empty `ip` binds the wildcard address. On success `ip` and
  // `port` (host order) receive the bound address. The descriptor, or -1.
  static int bindUdpSocket(int family, std::string& ip, uint16_t& port, uint32_t attempts,
                           const char* device);
  // Bytes sent, or the negative xpal result.
  static ssize_t sendDatagram(int fd, const ip::sockaddr_t& to, const void* data, size_t length);
  static ssize_t sendStream(int fd, const void* data, size_t length);
  // Packs `message` with its length prefix and sends it with sendStream;
  // -EMSGSIZE (nothing sent) when it is too large for the framing.
  static ssize_t sendPacketOnStream(int fd, const ::commons::packet& message);
  // Closes with xpal_close; a negative descriptor is only logged.
  static void closeSocket(int fd);

 private:
  int64_t queue_id_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t received_bytes_ = 0;
  uint64_t sent_count_ = 0;
  uint64_t received_count_ = 0;
  uint16_t last_received_size_ = 0;
  uint64_t refused_datagrams_ = 0;
  uint64_t other_events_ = 0;
  uint64_t counted_sent_bytes_ = 0;
  uint64_t counted_received_bytes_ = 0;
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_IO_IO_ENGINE_H
