// A loopback UDP host for the transport library: `xpal` datagram sockets on
// 127.0.0.1 (ports the OS picks), the `xpal` clock (virtual in tests), and
// `xpal` one-shot and periodic timers as the library's alarms and timers.
// Every object here belongs to the one queue given at construction; the
// library is called on that queue only.
#ifndef ZP_TESTS_FAKES_UDP_TEST_HOST_H
#define ZP_TESTS_FAKES_UDP_TEST_HOST_H

#include <cstdint>
#include <memory>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>

#include "nyt/config/endpoint.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt::udp {

class XpalTransportClock : public TransportClock {
 public:
  // Milliseconds x 1000.
  int64_t Now() const override;
  int64_t GetGranularity() const override { return 1000; }
};

class XpalPlatform : public Platform {
 public:
  XpalPlatform(int qid, uint32_t seed) : qid_(qid), random_(seed) {}
  TransportClock* GetClock() override { return &clock_; }
  RandomSource* GetRandom() override { return &random_; }
  std::unique_ptr<Alarm> CreateAlarm(AlarmDelegate* delegate) override;
  void CreateAlarmInContext(void*, AlarmDelegate* delegate, std::unique_ptr<Alarm>* out) override {
    *out = CreateAlarm(delegate);
  }
  std::unique_ptr<RepeatingTimer> CreateTimer() override;
  std::unique_ptr<ThreadSafeSentinel> CreateThreadSafeSentinel() override { return nullptr; }
  bool IsCryptoReady() override { return true; }
  void OnCryptoNegotiated() override {}

 private:
  int qid_;
  XpalTransportClock clock_;
  SeededRandomSource random_;
};

// One UDP socket bound to 127.0.0.1 with an OS-chosen port.
class UdpTransport : public PacketTransport {
 public:
  // Made with count 0, like every host object; false from ok() when the
  // socket could not be opened or registered.
  explicit UdpTransport(int qid);
  // On a chosen IPv4 address and port (port 0: any free one).
  UdpTransport(int qid, const sockaddr_in& bind);
  ~UdpTransport() override;
  bool ok() const { return fd_ >= 0; }
  const Endpoint& local() const { return local_; }

  void SetVisitor(PacketVisitor* visitor) override { visitor_ = visitor; }
  bool SendPacket(const Endpoint& local, const Endpoint& remote, BufferChain packet) override;
  // Without a local endpoint; ignores `remote` once a connected remote is set.
  bool SendPacketDefault(const Endpoint& remote, BufferChain packet) override;
  void SetConnectedRemote(const Endpoint& remote) { connected_ = remote; }
  uint64_t received() const { return received_; }

 private:
  static void OnDatagram(const void* data, uint32_t len, const struct sockaddr* from, socklen_t from_len,
                         uintptr_t argc, uintptr_t* argv);
  bool SendTo(const Endpoint& remote, const BufferChain& packet);

  int fd_ = -1;
  Endpoint local_;
  std::optional<Endpoint> connected_;
  PacketVisitor* visitor_ = nullptr;
  uint64_t received_ = 0;
};

}  // namespace zorva::nyt::udp

#endif  // ZP_TESTS_FAKES_UDP_TEST_HOST_H
