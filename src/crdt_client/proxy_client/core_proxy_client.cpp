#include "crdt_client/proxy_client/core_proxy_client.h"

#include <cinttypes>
#include <cstring>

#include "base/log/log.h"
#include "crdt_client/proxy_client/crsync.pb-c.h"
#include "crdt_client/proxy_client/quorvel.pb-c.h"
#include "crdt_client/proxy_client/var_length.h"
#include "xpal/xpal.h"

namespace zorva::crdt_client {

namespace {

// Connection and frame traces, and timeouts, failures and unknown frames.
constexpr int kSessionTraceLevel = 1;
constexpr int kSessionFailureLevel = 2;
constexpr uint64_t kSessionNsPerMs = 1000000ull;
constexpr uint64_t kSessionNsPerS = 1000000000ull;

size_t sessionPutLe(uint8_t* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
  return bytes;
}

uint64_t sessionGetLe(const uint8_t* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void sessionAppendHeader(std::string& out, bool long_form, uint16_t uri, uint64_t seq, uint32_t code) {
  uint8_t header[kLongHeaderBytes];
  size_t n = sessionPutLe(header, kFrameMagic, 2);
  n += sessionPutLe(header + n, uri, 2);
  if (long_form) {
    n += sessionPutLe(header + n, seq, 8);
    n += sessionPutLe(header + n, code, 4);
  } else {
    header[n++] = 0;
    n += sessionPutLe(header + n, seq, 8);
    n += sessionPutLe(header + n, code & 0xFFFF, 2);
  }
  out.append(reinterpret_cast<const char*>(header), n);
}

// Packs `message` straight into a frame whose capacity is reserved once.
std::string sessionPackedFrame(bool long_form, uint16_t uri, uint64_t seq, const ProtobufCMessage* message) {
  const size_t size = protobuf_c_message_get_packed_size(message);
  std::string out;
  out.reserve(kLongHeaderBytes + kMaxVarLengthBytes + size);
  sessionAppendHeader(out, long_form, uri, seq, 0);
  writeVarLength(out, size);
  const size_t at = out.size();
  out.resize(at + size);
  protobuf_c_message_pack(message, reinterpret_cast<uint8_t*>(out.data() + at));
  return out;
}

std::span<const uint8_t> sessionBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

CoreProxyClient::CoreProxyClient(uint32_t request_timeout_s, const std::string& name_space)
    : request_timeout_s_(request_timeout_s), life_(std::make_shared<char>(0)) {
  shakeHandProvider = [](bool, Quorvel__ShakeHandRequest&) {};
  setNamespace(name_space);
}

CoreProxyClient::~CoreProxyClient() = default;

void CoreProxyClient::setNamespace(const std::string& name_space) {
  namespace_ = name_space;
  if (!namespace_.empty() && namespace_.back() != '/') namespace_.push_back('/');
  base::libraryLogPrint(kSessionTraceLevel, "Set namespace as %s", namespace_.c_str());
}

std::string CoreProxyClient::encodeFrame(bool long_form, uint16_t uri, uint64_t seq, uint32_t code,
                                         std::span<const uint8_t> body) {
  std::string out;
  out.reserve(kLongHeaderBytes + kMaxVarLengthBytes + body.size());
  sessionAppendHeader(out, long_form, uri, seq, code);
  appendBody(out, body);
  return out;
}

void CoreProxyClient::logUndecodable(uint16_t uri, uint64_t seq) {
  base::libraryLogPrint(kSessionFailureLevel, "undecodable body of uri %u, seqid:%" PRIu64, uri, seq);
}

void CoreProxyClient::setTickets(std::vector<std::string> tickets) {
  tickets_ = std::move(tickets);
  tickets_changed_ = true;
}

void CoreProxyClient::enqueueRequest(uint16_t uri, std::string body, RequestCallback callback,
                                     bool at_back, uint32_t timeout_s, uint16_t code) {
  const uint64_t seconds = timeout_s != 0 ? timeout_s : request_timeout_s_;
  PendingRequest request{uri, std::move(body), std::move(callback), xpal_tick_ns() + seconds * kSessionNsPerS,
                         code};
  if (at_back) {
    queue_.push_back(std::move(request));
  } else {
    queue_.push_front(std::move(request));
  }
}

SessionResult CoreProxyClient::tick() {
  const uint64_t now = xpal_tick_ns();
  if (connected_ && last_receive_ns_ + connection_timeout_s_ * kSessionNsPerS < now) {
    base::libraryLogPrint(kSessionFailureLevel, "connection timeouted");
    reset();
    return {kSessionLost, {}};
  }
  if (!expireRequests(now)) return {kSessionLost, {}};
  if (!connected_ && !connecting_) connect();

  std::string out = takeNextRequest();
  if (out.empty()) {
    if (tickets_changed_) {
      tickets_changed_ = false;
      out = buildTicketEvent();
    } else if (heartbeat_interval_ms_ != 0 &&
               now - last_heartbeat_ns_ > heartbeat_interval_ms_ * kSessionNsPerMs) {
      if (connected_) out = buildHeartbeat(next_seq_++);
      last_heartbeat_ns_ = now;
    } else if (connected_ && keepaliveEventProvider) {
      provided_body_.clear();
      keepaliveEventProvider(provided_body_);
      if (!provided_body_.empty()) {
        out = encodeFrame(true, kUriKeepaliveEvent, next_seq_++, 0, sessionBytes(provided_body_));
      }
    }
  }
  if (!out.empty()) return {kSessionOk, std::move(out)};
  return {kSessionIdle, buildIdleSyncData()};
}

std::string CoreProxyClient::buildIdleSyncData() {
  if (!connected_ || !syncMessageProvider) return {};
  provided_body_.clear();
  syncMessageProvider(provided_body_);
  if (provided_body_.empty()) return {};
  return encodeFrame(true, kUriSync, next_seq_++, 0, sessionBytes(provided_body_));
}

void CoreProxyClient::connect() {
  base::libraryLogPrint(kSessionTraceLevel, "Try to establish newsync connection");
  connecting_ = true;
  std::vector<char*> tickets;
  tickets.reserve(tickets_.size());
  for (std::string& t : tickets_) tickets.push_back(t.data());
  Crsync__EstablishRequest request = CRSYNC__ESTABLISH_REQUEST__INIT;
  request.ts = xpal_time_ms();
  request.version = kEstablishVersion;
  request.mode = kEstablishMode;
  request.id = device_id_.data();
  request.n_tickets = tickets.size();
  request.tickets = tickets.data();
  request.timeout = static_cast<int32_t>(connection_timeout_s_);
  std::string body(crsync__establish_request__get_packed_size(&request), '\0');
  crsync__establish_request__pack(&request, reinterpret_cast<uint8_t*>(body.data()));
  enqueueRequest(kUriEstablish, std::move(body),
                 [this](uint16_t code, MessageHolder& response) { onConnectResult(code, response); },
                 false, 0, 0);
}

void CoreProxyClient::onConnectResult(uint16_t code, MessageHolder& response) {
  if (code != kRequestOk) {
    base::libraryLogPrint(kSessionFailureLevel, "Failed to establish conn %u", code);
    // A reset calls this with 101 and must not recurse.
    if (code != kRequestReset) reset();
    return;
  }
  const auto* established =
      response.as<Crsync__EstablishResponse>(crsync__establish_response__descriptor);
  // A success the body of which did not decode is no establishment.
  if (established == nullptr) {
    base::libraryLogPrint(kSessionFailureLevel, "Failed to establish conn %u", code);
    reset();
    return;
  }
  base::libraryLogPrint(kSessionTraceLevel,
                        "establish connection successfully, remote_addr: %s, local_addr: %s",
                        established->remote, established->local);
  connected_ = true;
  connecting_ = false;
  if (connectedHandler) {
    connectedHandler({established->permjson.data, established->permjson.len});
  }
}

std::string CoreProxyClient::takeNextRequest() {
  if (queue_.empty()) return {};
  PendingRequest request = std::move(queue_.front());
  queue_.pop_front();
  const uint64_t seq = next_seq_++;
  std::string out = encodeFrame(true, request.uri, seq, request.code, sessionBytes(request.body));
  base::libraryLogPrint(kSessionTraceLevel, "sent uri: %u", request.uri);
  if (request.callback) {
    awaiting_.emplace(seq, AwaitingRequest{request.uri, request.deadline_ns, std::move(request.callback)});
  }
  return out;
}

std::string CoreProxyClient::buildTicketEvent() {
  if (!connected_) return {};
  std::vector<char*> tickets;
  tickets.reserve(tickets_.size());
  for (std::string& t : tickets_) tickets.push_back(t.data());
  Crsync__TicketEvent event = CRSYNC__TICKET_EVENT__INIT;
  event.n_tickets = tickets.size();
  event.tickets = tickets.data();
  event.version = ticket_version_;
  return sessionPackedFrame(true, kUriTicketEvent, next_seq_++, &event.base);
}

std::string CoreProxyClient::buildHeartbeat(uint64_t seq) {
  Crsync__Shakehand beat = CRSYNC__SHAKEHAND__INIT;
  beat.ts = xpal_time_ms();
  return sessionPackedFrame(true, kUriHeartbeat, seq, &beat.base);
}

SessionResult CoreProxyClient::handshake() { return {kSessionOk, buildHeartbeat(next_seq_++)}; }

std::string CoreProxyClient::buildShakeHandRequest(bool forced) {
  if (!connected_) return {};
  Quorvel__ShakeHandRequest request = QUORVEL__SHAKE_HAND_REQUEST__INIT;
  if (shakeHandProvider) shakeHandProvider(forced, request);
  if (request.n_diffs == 0 && !forced) return {};
  request.ts = xpal_time_ms();
  return sessionPackedFrame(false, kUriEstablishResponse, next_seq_++, &request.base);
}

bool CoreProxyClient::expireRequests(uint64_t now_ns) {
  std::vector<RequestCallback> expired;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->deadline_ns < now_ns) {
      base::libraryLogPrint(kSessionFailureLevel, "command %u already timeout.", it->uri);
      if (it->callback) expired.push_back(std::move(it->callback));
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = awaiting_.begin(); it != awaiting_.end();) {
    if (it->second.deadline_ns < now_ns) {
      base::libraryLogPrint(kSessionFailureLevel, "seqid %" PRIu64 " already timeout.", it->first);
      if (it->second.callback) expired.push_back(std::move(it->second.callback));
      it = awaiting_.erase(it);
    } else {
      ++it;
    }
  }
  if (expired.empty()) return true;
  std::weak_ptr<char> alive = life_;
  for (RequestCallback& callback : expired) {
    MessageHolder none;
    callback(kRequestTimedOut, none);
  }
  return !alive.expired();
}

void CoreProxyClient::reset() {
  connected_ = false;
  connecting_ = false;
  std::map<uint64_t, AwaitingRequest> awaiting = std::move(awaiting_);
  awaiting_.clear();
  std::deque<PendingRequest> queue = std::move(queue_);
  queue_.clear();
  // The containers are locals now: callbacks may queue new requests, or
  // destroy the session, without disturbing these walks.
  for (auto& [seq, request] : awaiting) {
    base::libraryLogPrint(kSessionFailureLevel, "request failed, seq_id: %" PRIu64, seq);
    if (request.callback) {
      MessageHolder none;
      request.callback(kRequestReset, none);
    }
  }
  for (PendingRequest& request : queue) {
    base::libraryLogPrint(kSessionFailureLevel, "Request failed, op_id: %u", request.uri);
    if (request.callback) {
      MessageHolder none;
      request.callback(kRequestReset, none);
    }
  }
}

void CoreProxyClient::completeRequest(uint64_t seq, uint16_t code, MessageHolder& response) {
  auto it = awaiting_.find(seq);
  if (it == awaiting_.end()) {
    base::libraryLogPrint(kSessionFailureLevel, "Receive unkown seqid %" PRIu64 ", ignore.", seq);
    return;
  }
  RequestCallback callback = std::move(it->second.callback);
  awaiting_.erase(it);
  if (callback) callback(code, response);
}

SessionResult CoreProxyClient::receive(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kLongHeaderBytes) return {kSessionNotAFrame, {}};
  const uint16_t uri = static_cast<uint16_t>(sessionGetLe(data + 2, 2));
  const uint64_t seq = sessionGetLe(data + 4, 8);
  const uint32_t code = static_cast<uint32_t>(sessionGetLe(data + 12, 4));
  std::span<const uint8_t> rest(data + kLongHeaderBytes, length - kLongHeaderBytes);
  std::span<const uint8_t> body;
  if (!readBody(rest, body)) return {kSessionNotAFrame, {}};
  if (uri != kUriHeartbeat && uri != kUriShakeHandResponse) {
    base::libraryLogPrint(kSessionTraceLevel, "recv uri:%u, seqid:%" PRIu64 ", err:%u", uri, seq, code);
  }
  return dispatch(uri, seq, code, body);
}

SessionResult CoreProxyClient::dispatch(uint16_t uri, uint64_t seq, uint32_t code,
                                        std::span<const uint8_t> body) {
  last_receive_ns_ = xpal_tick_ns();
  const uint16_t code16 = static_cast<uint16_t>(code & 0xFFFF);
  switch (uri) {
    case kUriLinkProbe:
    case kUriHeartbeat:
      return {kSessionOk, {}};
    case kUriSync: {
      MessageHolder message;
      if (code != 0) return {kSessionLost, {}};
      if (!message.decode(crsync__sync_message__descriptor, body)) {
        logUndecodable(uri, seq);
        return {kSessionLost, {}};
      }
      if (!syncMessageHandler) return {kSessionOk, {}};
      SessionResult handled = syncMessageHandler(message);
      if (handled.code != 0) return {kSessionLost, {}};
      return {kSessionOk, std::move(handled.bytes)};
    }
    case kUriEstablishResponse:
    case kUriEstablishResponseAlt:
      return onEstablishResponse(seq, code16, body);
    case kUriShakeHandResponse: {
      MessageHolder response;
      // Without a handler the response is consumed.
      if (!shakeHandResponseHandler) return {kSessionOk, {}};
      if (!response.decode(quorvel__shake_hand_response__descriptor, body)) {
        logUndecodable(uri, seq);
        return {kSessionOk, {}};
      }
      return {kSessionOk, shakeHandResponseHandler(response)};
    }
    case kUriShakeHandAsk:
      return {kSessionOk, buildShakeHandRequest(true)};
    case kUriRenewKeyResponse: {
      MessageHolder response;
      if (code16 == 0 && !response.decode(quorvel__renew_key_response__descriptor, body)) {
        logUndecodable(uri, seq);
      }
      completeRequest(seq, code16, response);
      return {kSessionOk, {}};
    }
    default:
      break;
  }
  bool handled = false;
  if (unknownUriHandler) {
    std::weak_ptr<char> alive = life_;
    handled = unknownUriHandler(uri, seq, code16, body);
    if (alive.expired()) return {kSessionOk, {}};
  }
  if (!handled) {
    base::libraryLogPrint(kSessionFailureLevel, "Unknown uri %u", uri);
    // Whoever waits on this seq would otherwise wait forever: answer it once.
    auto it = awaiting_.find(seq);
    if (it != awaiting_.end()) {
      RequestCallback callback = std::move(it->second.callback);
      awaiting_.erase(it);
      MessageHolder none;
      if (callback) callback(code16 != 0 ? code16 : kRequestReset, none);
    }
  }
  return {kSessionOk, {}};
}

SessionResult CoreProxyClient::onEstablishResponse(uint64_t seq, uint16_t code,
                                                   std::span<const uint8_t> body) {
  MessageHolder response;
  if (code == 0 && !response.decode(crsync__establish_response__descriptor, body)) {
    logUndecodable(kUriEstablishResponse, seq);
  }
  auto it = awaiting_.find(seq);
  const bool answers_establish = it != awaiting_.end() && it->second.uri == kUriEstablish;
  std::weak_ptr<char> alive = life_;
  completeRequest(seq, code, response);
  if (alive.expired()) return {kSessionLost, {}};
  // The establish callback cannot tell the server's 101 from a reset's and
  // leaves the session connecting; with no establish outstanding any more it
  // would stay so for good. Fail it like any other code.
  if (answers_establish && code == kRequestReset && connecting_) {
    reset();
    if (alive.expired()) return {kSessionLost, {}};
  }
  return {connected_ ? kSessionOk : kSessionLost, {}};
}

}  // namespace zorva::crdt_client
