// A TCP connection to one remote address, driven by xpal stream-socket
// callbacks on the engine's queue, with a connect time-out, an inactivity
// time-out and a keep-alive tick.
#ifndef ZP_COMMONS_IO_TCP_CLIENT_H
#define ZP_COMMONS_IO_TCP_CLIENT_H

#include <sys/types.h>

#include <cerrno>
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

class IoEngine;
class QueueTimer;
class tcp_client;

// Length of the packet frame at the front of `data`, read from its length
// prefix (either form): a value above `length` means the frame is not complete
// yet; 0 means the prefix itself is not complete; -1 means the prefix is
// impossible (a frame shorter than its prefix, service id and uri), so the
// stream is corrupt. A header-only frame of 6 bytes is valid. Fits
// TcpClientCallbacks::frameLength.
int packetFrameLength(const uint8_t* data, size_t length);

// The user's callables; each may be empty. They run on the engine's queue and
// may destroy the client (through its owner).
struct TcpClientCallbacks {
  // The connect finished (true) or the connection timed out (false).
  std::function<void(tcp_client* client, bool ok)> onConnect;
  // Length of the first frame in the received bytes (see packetFrameLength);
  // empty: every read is handed on as it comes.
  std::function<int(const uint8_t* data, size_t length)> frameLength;
  // Kept with the others, never called.
  std::function<void()> reserved;
  // Received bytes (one frame when frameLength is set); length 0: the peer
  // closed. `data` is valid during the call only.
  std::function<void(tcp_client* client, const uint8_t* data, size_t length)> onData;
  // The connection was closed by the peer or failed.
  std::function<void(tcp_client* client)> onClose;
  // Every 4 s or more while connected (checked by the time-out tick).
  std::function<void(tcp_client* client)> onKeepAlive;
  // A send refused because too much was pending can be retried.
  std::function<void(tcp_client* client)> onWritable;
};

// Single-queue object: every call and callback on the engine's queue.
class tcp_client {
 public:
  enum State : int32_t { kIdle = 0, kConnecting = 1, kConnected = 2 };

  // With `timeout_check`, a periodic tick every 500 s checks the inactivity
  // time-out (and the keep-alive).
  tcp_client(IoEngine& engine, const ip::sockaddr_t& remote, const TcpClientCallbacks& callbacks,
             bool timeout_check);
  // Closes the connection without calling back.
  virtual ~tcp_client();
  tcp_client(const tcp_client&) = delete;
  tcp_client& operator=(const tcp_client&) = delete;

  // Inactivity time-out in seconds (default 10).
  virtual void setTimeout(uint32_t seconds) { timeout_s_ = seconds; }
  virtual bool isConnected() const { return state_ == kConnected; }
  virtual bool hasNoSocket() const { return fd_ < 0; }
  // Starts connecting (2 s connect time-out). True when under way, or when
  // the client is not idle (nothing is done then); false when it failed at
  // once.
  virtual bool connect();
  // Reports this client's traffic as counted to the engine.
  virtual void enableCounting() { counted_ = 1; }
  // Stops the tick and closes the socket; back to idle. With `delete_later`
  // the client deletes itself from a task posted to the current queue: the
  // owner must have given up its ownership (see IoEngine::createTcpClient).
  // This happens on its own after a socket error when onClose is empty.
  virtual void close(bool delete_later);
  // The last failed send would have blocked (EAGAIN).
  virtual bool lastErrorWouldBlock() const { return last_send_error_ == EAGAIN; }
  virtual void setCallbacks(const TcpClientCallbacks& callbacks);
  // 0 when handed to the socket; -1 when not connected or the send failed.
  virtual int sendMessage(const ::commons::packet& message);
  virtual int sendBuffer(const void* data, size_t length);
  // Messages this client holds back or dropped on its own: none, it hands
  // everything to the socket layer.
  virtual int bufferedMessages() const { return 0; }
  virtual int droppedMessages() const { return 0; }
  virtual std::string remoteAddressText() const;
  virtual const ip::sockaddr_t& remoteAddress() const { return remote_; }
  virtual std::string remoteIpText() const;
  virtual uint16_t remotePort() const;

  int32_t state() const { return state_; }
  int fd() const { return fd_; }

 private:
  static int onFrame(const void* data, uint32_t len, uintptr_t argc, uintptr_t* argv);
  static void onStreamData(const void* data, uint32_t len, uintptr_t argc, uintptr_t* argv);
  static void onStreamEvent(int fd, int code, uintptr_t argc, uintptr_t* argv);
  void handleData(const uint8_t* data, size_t length);
  void handleEvent(int fd, int code);
  void tick();
  void closeDescriptor();

  // Fixed after construction.
  IoEngine* engine_;
  ip::sockaddr_t remote_;
  uint8_t timeout_check_ = 0;
  // Cleared by the destructor: callers up the stack learn that a callback
  // destroyed the client.
  std::shared_ptr<bool> alive_;

  std::unique_ptr<QueueTimer> timer_;
  std::shared_ptr<const TcpClientCallbacks> callbacks_;
  int fd_ = -1;
  uint32_t last_activity_s_ = 0;
  int32_t state_ = kIdle;
  uint32_t last_keep_alive_s_ = 0;
  uint32_t timeout_s_ = 10;
  uint8_t counted_ = 0;
  int last_send_error_ = 0;  // errno of the last failed send, 0 after a good one
};

}  // namespace zorva::commons

#endif  // ZP_COMMONS_IO_TCP_CLIENT_H
