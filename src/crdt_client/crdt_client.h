// The CRDT client: databases, collections and documents kept in sync with the
// sync server through one embedded sync session. This part holds the
// request/response calls on databases and documents and the routing of the
// server's responses and permission events.
//
// Thread: one caller at a time, like the session it embeds.
#ifndef ZP_CRDT_CLIENT_CRDT_CLIENT_H
#define ZP_CRDT_CLIENT_CRDT_CLIENT_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crdt_client/proxy_client/core_proxy_client.h"

namespace zorva::crdt_client {

// Request uris of the document calls; their responses are the uri + 100.
inline constexpr uint16_t kUriConnectDatabase = 303;
inline constexpr uint16_t kUriDisconnectDatabase = 305;
inline constexpr uint16_t kUriQueryDoc = 306;
inline constexpr uint16_t kUriPermissionEvent = 302;
// What a caller gets for a success whose response holds no message of the
// expected type (an undecodable body, or a response of another kind).
inline constexpr int32_t kReplyNotDecodable = 303;

// The caller's functions. Each is called at most once per request: with the
// server's result, 44 (timed out), 101 (session reset, or a response nobody
// handles with code 0) or 303 (see kReplyNotDecodable), with empty data
// whenever the code is not 0.
using ConnectDatabaseFn = std::function<void(int32_t code, std::string options)>;
using DisconnectDatabaseFn = std::function<void(int32_t code)>;
using DocList = std::vector<std::pair<std::string, std::string>>;
using QueryDocFn = std::function<void(int32_t code, DocList docs, int64_t count, bool more)>;
using PermissionFn = std::function<void(std::span<const uint8_t> perm_json)>;

// Adapt a response to the caller's function (see the RequestCallback codes).
class ConnectDatabaseReply {
 public:
  explicit ConnectDatabaseReply(ConnectDatabaseFn fn) : fn_(std::move(fn)) {}
  void operator()(uint16_t code, MessageHolder& response) const;

 private:
  ConnectDatabaseFn fn_;
};

class DisconnectDatabaseReply {
 public:
  explicit DisconnectDatabaseReply(DisconnectDatabaseFn fn) : fn_(std::move(fn)) {}
  void operator()(uint16_t code, MessageHolder& response) const;

 private:
  DisconnectDatabaseFn fn_;
};

class QueryDocReply {
 public:
  explicit QueryDocReply(QueryDocFn fn) : fn_(std::move(fn)) {}
  void operator()(uint16_t code, MessageHolder& response) const;

 private:
  QueryDocFn fn_;
};

class CrdtClient {
 public:
  static constexpr uint32_t kRequestTimeoutS = 15;

  // Installs onSyncResponse as the session's unknownUriHandler.
  CrdtClient(std::string device_id, std::vector<std::string> tickets);
  CrdtClient(const CrdtClient&) = delete;
  CrdtClient& operator=(const CrdtClient&) = delete;

  CoreProxyClient& session() { return session_; }

  // Queue uri 303 / 305 / 306 at the back with the session's request
  // timeout. queryDoc returns 0.
  void connectDatabase(const std::string& database, const std::string& options, ConnectDatabaseFn fn);
  void disconnectDatabase(const std::string& database, DisconnectDatabaseFn fn);
  int queryDoc(const std::string& database, const std::string& collection, const std::string& start,
               const std::string& end, int64_t limit, bool keys_only, bool count_only, QueryDocFn fn);

  // Replaces the permission callback; it gets the PermJson of every
  // establishment and of every permission event.
  void setPermissionCallback(PermissionFn fn);

  // The session's unknownUriHandler: routes 302 and 403, 405 to 413; false
  // for any other uri.
  bool onSyncResponse(uint16_t uri, uint64_t seq, uint16_t code, std::span<const uint8_t> body);

 private:
  CoreProxyClient session_;
  PermissionFn permission_;
};

}  // namespace zorva::crdt_client

#endif  // ZP_CRDT_CLIENT_CRDT_CLIENT_H
