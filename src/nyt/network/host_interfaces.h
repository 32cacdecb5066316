// The boundary between the transport library and the host that embeds it.
//
// The library keeps no clock, socket or thread of its own: the host hands it
// a Platform (clock, randomness, alarms, timers) and a PacketTransport, calls
// it with every received datagram and fired alarm, and receives builders',
// sessions' and connections' events through visitors. Everything here runs
// on the one thread on which the host calls the library.
#ifndef ZP_NYT_NETWORK_HOST_INTERFACES_H
#define ZP_NYT_NETWORK_HOST_INTERFACES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyt/base/buffer.h"
#include "nyt/config/endpoint.h"
#include "nyt/config/nyt_config.h"
#include "nyt/stream/stream_types.h"

namespace zorva::nyt {

class RandomSource;

// A time in microseconds on the platform clock that marks an alarm unset.
inline constexpr int64_t kAlarmUnset = 9223372036854775000LL;
inline constexpr int64_t kTimeInfinite = INT64_MAX;

// Called by a host alarm made with a delegate when it fires.
class AlarmDelegate {
 public:
  virtual ~AlarmDelegate() = default;
  virtual void OnAlarm() = 0;
};

// A one-shot alarm. The library stores the deadline and the callback; the
// host's SetImpl/CancelImpl arm and disarm its own timer for the stored
// deadline and call Fire when that timer expires.
class Alarm {
 public:
  Alarm() = default;
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  virtual ~Alarm() = default;

  // Stores `deadline` (µs) and arms the host timer.
  void Set(int64_t deadline);
  // Disarms a set alarm; nothing on one that is not set.
  void Cancel();
  bool IsSet() const { return deadline_ > 0 && deadline_ != kAlarmUnset; }
  // A deadline of 0 or less cancels. A move smaller than the granularity,
  // both counted in whole milliseconds, is ignored.
  void Update(int64_t deadline, int64_t granularity);
  // Runs the callback once when the alarm is set; it may set the alarm again.
  void Fire();

  // What Fire runs; installed by the alarm's owner before it sets the alarm.
  void SetCallback(std::function<void()> callback) { callback_ = std::move(callback); }
  int64_t deadline() const { return deadline_; }

 protected:
  virtual void SetImpl() = 0;
  virtual void CancelImpl() = 0;
  // Default: cancel, then set again with the new deadline.
  virtual void UpdateImpl();

 private:
  std::function<void()> callback_;
  int64_t deadline_ = 0;
};

class TransportClock {
 public:
  virtual ~TransportClock() = default;
  // Monotonic microseconds (a millisecond clock returns ms x 1000).
  virtual int64_t Now() const = 0;
  // Microseconds; 1000 for a millisecond clock.
  virtual int64_t GetGranularity() const = 0;
};

// A repeating timer made by the platform, owned by the library object that
// asked for it.
class RepeatingTimer {
 public:
  virtual ~RepeatingTimer() = default;
  virtual bool IsStopped() const = 0;
  virtual void Stop() = 0;
  // Runs `callback` every `interval_ms` until stopped; replaces a running one.
  virtual void Start(int64_t interval_ms, std::function<void()> callback) = 0;
};

// The object that lets key-exchange workers run on other threads: a worker
// notifies it from its own thread, and the platform then runs the callback
// on the library thread.
class ThreadSafeSentinel {
 public:
  virtual ~ThreadSafeSentinel() = default;
  // Set on the library thread before the first Notify; never runs after the
  // sentinel is destroyed.
  virtual void SetCallback(std::function<void()> callback) = 0;
  // Any thread.
  virtual void Notify() = 0;
};

// A reference count carried by the host objects the library shares. The
// count is a plain integer: every holder lives on the library's thread. A
// host makes the object with count 0 and hands it over.
class HostRefCounted {
 public:
  HostRefCounted() = default;
  HostRefCounted(const HostRefCounted&) = delete;
  HostRefCounted& operator=(const HostRefCounted&) = delete;
  virtual ~HostRefCounted() = default;

  void AddRef() { ++ref_count_; }
  // Destroys the object when the count was 1 (or less) before the call.
  void Release() {
    if (ref_count_-- <= 1) delete this;
  }
  int32_t ref_count() const { return ref_count_; }

 private:
  int32_t ref_count_ = 0;
};

// A counted reference to a host object; adds one on taking, gives it back on
// destruction.
template <typename T>
class HostRef {
 public:
  HostRef() = default;
  explicit HostRef(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  HostRef(const HostRef& other) : HostRef(other.object_) {}
  HostRef& operator=(const HostRef& other) {
    HostRef copy(other);
    std::swap(object_, copy.object_);
    return *this;
  }
  ~HostRef() {
    if (object_ != nullptr) object_->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

class Platform : public HostRefCounted {
 public:
  // Owned by the platform, valid as long as it.
  virtual TransportClock* GetClock() = 0;
  virtual RandomSource* GetRandom() = 0;
  // The library passes no delegate and installs the callback itself.
  virtual std::unique_ptr<Alarm> CreateAlarm(AlarmDelegate* delegate) = 0;
  // A host may ignore the context and make the alarm as CreateAlarm does.
  virtual void CreateAlarmInContext(void* context, AlarmDelegate* delegate,
                                    std::unique_ptr<Alarm>* out) = 0;
  virtual std::unique_ptr<RepeatingTimer> CreateTimer() = 0;
  // Null: key exchange stays on the library thread.
  virtual std::unique_ptr<ThreadSafeSentinel> CreateThreadSafeSentinel() = 0;
  virtual bool IsCryptoReady() = 0;
  virtual void OnCryptoNegotiated() = 0;
};

class PacketTransport;

// Implemented by the library: every datagram the host receives.
class PacketVisitor {
 public:
  virtual ~PacketVisitor() = default;
  virtual void OnPacketReceived(PacketTransport* transport, const Endpoint& local,
                                const Endpoint& remote, BufferChain packet) = 0;
  // The endpoint of the connection the packet belongs to, or null.
  virtual const Endpoint* LookupEndpoint(PacketTransport* transport, const Endpoint& local,
                                         const Endpoint& remote, const BufferChain& packet) = 0;
  virtual void OnTransportEvent() {}
};

class PacketTransport : public HostRefCounted {
 public:
  virtual void SetVisitor(PacketVisitor* visitor) = 0;
  // True when the datagram was handed to the network.
  virtual bool SendPacket(const Endpoint& local, const Endpoint& remote, BufferChain packet) = 0;
  // A send without a local endpoint; a connected host may ignore `remote`.
  virtual bool SendPacketDefault(const Endpoint& remote, BufferChain packet) = 0;
  virtual bool SendPacketForwarded(const Endpoint& local, const Endpoint& remote, BufferChain packet,
                                   uint32_t send_flags) {
    (void)send_flags;
    return SendPacket(local, remote, std::move(packet));
  }
  virtual bool SendPacketDefaultForwarded(const Endpoint& remote, BufferChain packet, uint32_t send_flags) {
    (void)send_flags;
    return SendPacketDefault(remote, std::move(packet));
  }
};

class Session;
class SessionBuilderVisitor;
struct ConnectOptions;

class SessionBuilder {
 public:
  virtual ~SessionBuilder() = default;
  virtual void SetVisitor(SessionBuilderVisitor* visitor) = 0;
  virtual bool Connect(const Endpoint& remote, const ConnectOptions& options) = 0;
  // The acceptor's refusal texts; empty when everything was applied.
  virtual std::vector<std::string> UpdateConfig(const ServerOptions& options) = 0;
  // Forgets the visitor and deletes the builder (deferred inside its own
  // callbacks). The host never deletes a builder directly.
  virtual void Destroy() = 0;
};

class SessionBuilderVisitor {
 public:
  virtual ~SessionBuilderVisitor() = default;
  // The visitor takes the session by moving it out; a session left in the
  // pointer is released at once. `peer_early_data`: what the client sent
  // with its handshake (on the server; empty on the client).
  virtual void OnSessionCreated(std::unique_ptr<Session>& session, const std::string& peer_early_data) = 0;
  virtual void OnConnectFailed(const Endpoint& remote, uint16_t error, uint64_t user_value) {
    OnConnectionFailed(remote, error, user_value);
  }
  virtual void OnConnectionFailed(const Endpoint& remote, uint16_t error, uint64_t user_value) {
    (void)remote;
    (void)error;
    (void)user_value;
  }
};

class StreamBase;
class BidirectionalStream;
class PathHandle;

// What a closed bidirectional stream reports.
struct StreamCloseInfo {
  uint16_t error = 0;
  std::string detail;
  int flag = 0;
};

// Events of one session; close sources are 0 peer, 1 self.
class SessionVisitor {
 public:
  virtual ~SessionVisitor() = default;
  virtual void OnIncomingBidirectionalStream(BidirectionalStream* stream) { (void)stream; }
  // Default: unless the stream handles its own close, reported as an error.
  virtual void OnBidirectionalStreamClosed(BidirectionalStream* stream, const StreamCloseInfo& info);
  virtual void OnBidirectionalStreamError(BidirectionalStream* stream, uint16_t error, const std::string& detail) {
    (void)stream;
    (void)error;
    (void)detail;
  }
  virtual void OnIncomingStream(StreamBase* stream) { (void)stream; }
  virtual void OnIncomingStreamClosed(StreamBase* stream, uint16_t error, const std::string& detail) {
    OnIncomingStreamRemoved(stream, error, detail);
  }
  virtual void OnOutgoingStreamClosed(StreamBase* stream, uint16_t error, const std::string& detail) {
    OnOutgoingStreamRemoved(stream, error, detail);
  }
  virtual void OnMaxStreamPayloadChanged(uint32_t size) { (void)size; }
  virtual void OnPendingStreamBytesChanged(int64_t total) { (void)total; }
  virtual void OnPathNotice() {}
  virtual void OnCanWrite() {}
  virtual void OnSessionClosed(Session* session, uint32_t source, uint16_t error, const std::string& detail) {
    (void)session;
    (void)source;
    (void)error;
    (void)detail;
  }
  virtual void OnConnectionMigrated() {}
  virtual void OnPathValidated(PathHandle* path) { (void)path; }
  virtual void OnPathCreatedByRemote(PathHandle* path) { (void)path; }
  virtual void OnPathClosed(PathHandle* path, uint32_t source, uint16_t error, const std::string& detail) {
    (void)path;
    (void)source;
    (void)error;
    (void)detail;
  }
  virtual void OnOneRttHandshakeFinished() {}
  virtual void OnAckNotice() {}
  virtual void OnIncomingStreamRemoved(StreamBase* stream, uint16_t error, const std::string& detail) {
    (void)stream;
    (void)error;
    (void)detail;
  }
  virtual void OnOutgoingStreamRemoved(StreamBase* stream, uint16_t error, const std::string& detail) {
    (void)stream;
    (void)error;
    (void)detail;
  }
};

// Observes library objects being made and packets moving; optional. A
// session hands it to every stream it makes as the stream's observer, so
// it also hears of stream frames written, lost, acknowledged and arrived
// (until the host sets an observer of its own on a stream).
class LifecycleObserver : public StreamObserver {
 public:
  ~LifecycleObserver() override = default;
  virtual void OnAcceptorCreated(int64_t time) { (void)time; }
  virtual void OnSessionCreated(const std::string& connection_name, int64_t time, const NytConfig& config) {
    (void)connection_name;
    (void)time;
    (void)config;
  }
  virtual void OnConnectionHandshake(uint64_t connection_tag, int64_t time, const std::string& facts) {
    (void)connection_tag;
    (void)time;
    (void)facts;
  }
  // Connections and paths are known by their name; times in µs; packet
  // numbers are the 24-bit wire numbers, sizes whole packets in bytes.
  virtual void OnConnectionCreated(const std::string& name, int64_t time) { (void)name, (void)time; }
  virtual void OnConnectionDestroyed(const std::string& name, int64_t time) { (void)name, (void)time; }
  virtual void OnPathCreated(const std::string& name, int64_t time, PathHandle* path) {
    (void)name, (void)time, (void)path;
  }
  virtual void OnPathDestroyed(const std::string& name, int64_t time, PathHandle* path) {
    (void)name, (void)time, (void)path;
  }
  virtual void OnPacketSent(const std::string& name, PathHandle* path, int64_t time, uint32_t number, uint32_t bytes) {
    (void)name, (void)path, (void)time, (void)number, (void)bytes;
  }
  virtual void OnPacketReceived(const std::string& name, PathHandle* path, int64_t time, uint32_t number,
                                uint32_t bytes) {
    (void)name, (void)path, (void)time, (void)number, (void)bytes;
  }
  virtual void OnPacketAcked(const std::string& name, PathHandle* path, int64_t time, uint32_t number,
                             uint32_t bytes) {
    (void)name, (void)path, (void)time, (void)number, (void)bytes;
  }
  virtual void OnPacketLost(const std::string& name, PathHandle* path, int64_t time, uint32_t number,
                            uint32_t bytes) {
    (void)name, (void)path, (void)time, (void)number, (void)bytes;
  }
  // May correct the event's two figures before the controller's reaction
  // is final.
  virtual void OnCongestionEvent(const std::string& name, PathHandle* path, int64_t time, bool* rtt_updated,
                                 uint32_t* prior_in_flight) {
    (void)name, (void)path, (void)time, (void)rtt_updated, (void)prior_in_flight;
  }
};

struct ConnectOptions {
  static constexpr int64_t kNoTimeout = INT64_MAX;

  std::string handshake_data;
  NytConfig config;
  std::string proof_hostname;
  int64_t connect_timeout = kNoTimeout;
  bool allow_duplicate = true;
  uint64_t user_value = 0;
  std::optional<Endpoint> local;
  bool enable_zero_rtt = false;
  bool has_estimated_rtt = false;
  int8_t estimated_rtt_class = 0;
  uint8_t forged_protocol = 0;
  bool request_multipath = false;
  std::vector<std::string> cached_server_configs;

  // 5000, 100000 or 250000 µs for classes 0, 1 and 2 when set; else 0.
  int64_t EstimatedRtt() const;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_HOST_INTERFACES_H
