// The sync session: a sans-IO state machine between the CRDT client and the
// byte link to the sync server. It owns no socket, thread or timer. The owner
// calls tick() regularly and receive() with every complete frame, and sends
// whatever bytes either returns. Time comes from the xpal clock: monotonic
// nanoseconds for deadlines, wall-clock milliseconds for every Ts field.
//
// Frame, long form (every request and every parsed frame), little-endian:
//   0  u16 magic 6379 (EB 18), written, never checked
//   2  u16 uri
//   4  u64 seq
//   12 u32 code (0 in every frame built here; handlers see the low 16 bits)
//   16 var-length body length, then the body
// Short form (only the reply to uri 207):
//   0 u16 magic, 2 u16 uri, 4 u8 term (0), 5 u64 seq, 13 u16 code, 15 length
//
// Thread: one caller at a time; every hook and callback runs synchronously
// inside tick, receive, handshake or reset. The session survives being
// destroyed from inside any request callback or hook that receive or tick
// calls: it touches nothing of itself afterwards.
#ifndef ZP_CRDT_CLIENT_PROXY_CLIENT_CORE_PROXY_CLIENT_H
#define ZP_CRDT_CLIENT_PROXY_CLIENT_CORE_PROXY_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crdt_client/proxy_client/message_holder.h"

struct Quorvel__ShakeHandRequest;

namespace zorva::crdt_client {

// Result codes of tick, receive and handshake.
inline constexpr int32_t kSessionOk = 0;
inline constexpr int32_t kSessionLost = 101;
inline constexpr int32_t kSessionNotAFrame = 303;
inline constexpr int32_t kSessionIdle = 305;

// Codes a RequestCallback gets besides the server's own.
inline constexpr uint16_t kRequestOk = 0;
inline constexpr uint16_t kRequestTimedOut = 44;
inline constexpr uint16_t kRequestReset = 101;

// Uris of the session.
inline constexpr uint16_t kUriLinkProbe = 51;
inline constexpr uint16_t kUriEstablish = 101;
inline constexpr uint16_t kUriHeartbeat = 102;
inline constexpr uint16_t kUriSync = 104;
inline constexpr uint16_t kUriEstablishResponse = 201;  // also the 207 reply
inline constexpr uint16_t kUriShakeHandResponse = 202;
inline constexpr uint16_t kUriEstablishResponseAlt = 204;
inline constexpr uint16_t kUriShakeHandAsk = 207;
inline constexpr uint16_t kUriRenewKeyResponse = 209;
inline constexpr uint16_t kUriTicketEvent = 301;
inline constexpr uint16_t kUriKeepaliveEvent = 304;

inline constexpr uint16_t kFrameMagic = 6379;
inline constexpr size_t kLongHeaderBytes = 16;
inline constexpr size_t kShortHeaderBytes = 15;

// What tick, receive and handshake hand back: the owner sends `bytes` when
// not empty.
struct SessionResult {
  int32_t code = kSessionOk;
  std::string bytes;
};

// (code, response). Code 0: success, 44: timed out, 101: the session was
// reset first, else the server's code. The holder is empty unless the code
// is 0 and the body decoded as the uri's message.
using RequestCallback = std::function<void(uint16_t code, MessageHolder& response)>;

class CoreProxyClient {
 public:
  // Hooks; an empty function counts as not installed.
  // (uri, seq, low 16 bits of the code, body) -> true when handled.
  using UnknownUriHandler =
      std::function<bool(uint16_t uri, uint64_t seq, uint16_t code, std::span<const uint8_t> body)>;
  // Appends the encoded body of the next uri 304 / uri 104 frame to `body`,
  // which is empty on entry; leaves it empty for none. The session keeps the
  // string's capacity from call to call, so a provider that packs into it
  // allocates nothing once warm.
  using BytesProvider = std::function<void(std::string& body)>;
  // A received SyncMessage -> (0, reply bytes) or (failure, ignored).
  using SyncMessageHandler = std::function<SessionResult(MessageHolder& message)>;
  // PermJson of each successful establishment.
  using ConnectedHandler = std::function<void(std::span<const uint8_t> perm_json)>;
  // Fills the request of a shake-hand (forced when the server asked); what
  // it points to must stay valid until the call that asked returns.
  using ShakeHandProvider = std::function<void(bool forced, Quorvel__ShakeHandRequest& request)>;
  // A received ShakeHandResponse -> bytes to send back (may be empty).
  using ShakeHandResponseHandler = std::function<std::string(MessageHolder& response)>;

  static constexpr uint32_t kDefaultHeartbeatIntervalMs = 3000;
  static constexpr uint32_t kDefaultConnectionTimeoutS = 10;
  static constexpr int32_t kEstablishVersion = 5;
  static constexpr uint32_t kEstablishMode = 14;

  CoreProxyClient(uint32_t request_timeout_s, const std::string& name_space);
  ~CoreProxyClient();
  CoreProxyClient(const CoreProxyClient&) = delete;
  CoreProxyClient& operator=(const CoreProxyClient&) = delete;

  // Stores the namespace, with a trailing "/" added when it is not empty and
  // lacks one.
  void setNamespace(const std::string& name_space);
  const std::string& nameSpace() const { return namespace_; }

  // One step: at most one frame. Codes: 0 with a frame, 101 when the
  // connection timed out on this tick (everything outstanding got 101), 305
  // when nothing else was due (bytes: a uri 104 frame or empty).
  SessionResult tick();
  // Parses one long-form frame and dispatches it. Codes: 0 handled (bytes: a
  // reply to send, maybe empty), 101 connection lost (a failed sync message,
  // or an establish response that left the session unconnected), 303 not a
  // frame (nothing changed).
  SessionResult receive(const uint8_t* data, size_t length);
  SessionResult receive(std::span<const uint8_t> frame) { return receive(frame.data(), frame.size()); }
  // Always (0, heartbeat frame), connected or not.
  SessionResult handshake();
  // Drops the connection state; every sent and queued request's callback
  // gets 101. Callbacks may queue new requests.
  void reset();

  // Queues a request: at the back, or at the front. Its deadline is
  // timeout_s (or, when 0, the request timeout) seconds from now.
  void enqueueRequest(uint16_t uri, std::string body, RequestCallback callback, bool at_back,
                      uint32_t timeout_s, uint16_t code);
  // Takes the awaiting request of `seq` out and calls its callback. Logs and
  // ignores a seq that is not awaited.
  void completeRequest(uint64_t seq, uint16_t code, MessageHolder& response);

  void setTickets(std::vector<std::string> tickets);
  // The owner's identity for every establish request; unlike setTickets it
  // does not announce the tickets as changed.
  void setIdentity(std::string device_id, std::vector<std::string> tickets) {
    device_id_ = std::move(device_id);
    tickets_ = std::move(tickets);
  }
  void setHeartbeatInterval(uint32_t ms) { heartbeat_interval_ms_ = ms; }
  void setConnectionTimeout(uint32_t seconds) { connection_timeout_s_ = seconds; }
  void setRequestTimeout(uint32_t seconds) { request_timeout_s_ = seconds; }

  // The uri 104 frame of the idle tick, or empty.
  std::string buildIdleSyncData();

  // One frame into one string: long form with a u32 code, short form with
  // the term byte and a u16 code.
  // Logs a body that did not decode as its uri's message.
  static void logUndecodable(uint16_t uri, uint64_t seq);

  static std::string encodeFrame(bool long_form, uint16_t uri, uint64_t seq, uint32_t code,
                                 std::span<const uint8_t> body);

  bool connected() const { return connected_; }
  bool connecting() const { return connecting_; }
  size_t queuedCountForTest() const { return queue_.size(); }
  size_t awaitingCountForTest() const { return awaiting_.size(); }

  UnknownUriHandler unknownUriHandler;
  BytesProvider keepaliveEventProvider;
  BytesProvider syncMessageProvider;
  SyncMessageHandler syncMessageHandler;
  ConnectedHandler connectedHandler;
  ShakeHandProvider shakeHandProvider;
  ShakeHandResponseHandler shakeHandResponseHandler;

 private:
  struct PendingRequest {
    uint16_t uri;
    std::string body;
    RequestCallback callback;
    uint64_t deadline_ns;
    uint16_t code;
  };
  struct AwaitingRequest {
    uint16_t uri;
    uint64_t deadline_ns;
    RequestCallback callback;
  };

  void connect();
  void onConnectResult(uint16_t code, MessageHolder& response);
  std::string takeNextRequest();
  std::string buildTicketEvent();
  std::string buildHeartbeat(uint64_t seq);
  std::string buildShakeHandRequest(bool forced);
  // False when the session was destroyed by a callback.
  bool expireRequests(uint64_t now_ns);
  SessionResult dispatch(uint16_t uri, uint64_t seq, uint32_t code, std::span<const uint8_t> body);
  SessionResult onEstablishResponse(uint64_t seq, uint16_t code, std::span<const uint8_t> body);

  // Fixed after construction, changed only by the setters.
  std::string namespace_;
  uint32_t request_timeout_s_;
  uint32_t heartbeat_interval_ms_ = kDefaultHeartbeatIntervalMs;
  uint32_t connection_timeout_s_ = kDefaultConnectionTimeoutS;
  std::string device_id_;

  // Session state.
  bool connected_ = false;
  bool connecting_ = false;
  std::deque<PendingRequest> queue_;
  std::map<uint64_t, AwaitingRequest> awaiting_;
  uint64_t next_seq_ = 0;
  uint64_t last_heartbeat_ns_ = 0;
  uint64_t last_receive_ns_ = 0;
  std::vector<std::string> tickets_;
  int64_t ticket_version_ = 0;
  bool tickets_changed_ = false;
  // The providers' output, kept between ticks for its capacity.
  std::string provided_body_;

  // Expires when the session is destroyed; callers of callbacks hold a weak
  // reference and stop when it has expired.
  std::shared_ptr<char> life_;
};

}  // namespace zorva::crdt_client

#endif  // ZP_CRDT_CLIENT_PROXY_CLIENT_CORE_PROXY_CLIENT_H
