// The CRDT client: databases, collections and documents kept in sync with the
// sync server through one embedded sync session. It holds the user
// collections by database, the folder (one document per database listing its
// collections with their readers and the documents' keep-alive entries), the
// collection versions that keep a re-created collection's messages apart from
// its earlier incarnation's, the request/response calls on databases and
// documents and the routing of the server's responses and permission events.
//
// Thread: one caller at a time, like the session it embeds. Engine callbacks
// (initialized, events, exceptions) run synchronously inside the call that
// caused them, usually the session's receive.
#ifndef ZP_CRDT_CLIENT_CRDT_CLIENT_H
#define ZP_CRDT_CLIENT_CRDT_CLIENT_H

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/collection.h"
#include "crdt/collection_sync.h"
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
// (database, collection) of a collection whose received message failed in a
// way that needs the collection rebuilt; ("", "_folder") for the folder.
using ExceptionFn = std::function<void(const std::string& database, const std::string& collection)>;

// Name of the folder in sync items; its database name is empty.
inline constexpr const char* kFolderCollection = "_folder";
// Root key of a folder document holding the keep-alive entries.
inline constexpr const char* kEphemeralKey = "_ephemeral";
// Codes of a received collection message that mean the collection must be
// rebuilt.
inline constexpr int kCollectionRefused = 11;
inline constexpr int kCollectionErrorMessage = 12;

// One user collection with its sync state toward the server. The state is
// declared after the collection, so it goes first, as the engine requires.
struct CollectionEntry {
  CollectionEntry(const crdt::ActorId& actor, const std::string& name)
      : collection(actor, name), sync(collection, std::string()) {}
  CollectionEntry(const CollectionEntry&) = delete;
  CollectionEntry& operator=(const CollectionEntry&) = delete;

  crdt::MstCollection collection;
  crdt::CollectionSyncState sync;
  // What the flat event callback is reached through; replaced by each
  // subscription and alive as long as the collection.
  std::shared_ptr<void> eventAdapter;
};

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

  using CollectionMap = std::unordered_map<std::string, CollectionEntry>;

  // Installs the session's hooks: onMessage, buildSyncMessage,
  // onSyncResponse and buildKeepaliveEvent. The folder starts initialized,
  // with the server's tree known empty.
  CrdtClient(std::string device_id, std::vector<std::string> tickets);
  ~CrdtClient();
  CrdtClient(const CrdtClient&) = delete;
  CrdtClient& operator=(const CrdtClient&) = delete;

  CoreProxyClient& session() { return session_; }

  // ---- databases, collections, folder ----

  // Adds collection C of D with the actor identity `actor` unless it exists,
  // and records its readable names (kept in reverse order) in D's folder
  // document. A collection with at least one readable name reads every
  // document. An existing collection keeps everything it had.
  void updateFolder(const std::string& database, const std::string& collection,
                    const crdt::ActorId& actor, const std::vector<std::string>& readable);
  // updateFolder, then `on_initialized` (0) once the collection's initial
  // sync completes; never called for a collection already initialized.
  void addCollection(const std::string& database, const std::string& collection,
                     const crdt::ActorId& actor, const std::vector<std::string>& readable,
                     std::function<void(int)> on_initialized);
  // Null when absent. Valid until the collection is deleted or the client
  // destroyed.
  crdt::MstCollection* findCollection(const std::string& database, const std::string& collection);
  // Removes the collection (counting a new version when it existed) and its
  // key in D's folder document, and the folder document once it is empty.
  void deleteCollection(const std::string& database, const std::string& collection);
  // Writes (ttl != 0) or removes (ttl == 0) the keep-alive entry of a
  // document. An "_ephemeral" or per-collection entry that is not a map
  // counts as absent and is never written over.
  void keepAliveDoc(const std::string& database, const std::string& collection,
                    const std::string& document, uint64_t ttl_ms);
  // 0 for a collection never added.
  int64_t collectionVersion(const std::string& database, const std::string& collection);

  crdt::MstCollection& folder() { return folder_; }
  const std::unordered_map<std::string, CollectionMap>& databases() const { return databases_; }
  CollectionEntry* findEntry(const std::string& database, const std::string& collection);

  // ---- collection sync ----

  // The session's syncMessageHandler: applies every item in order; stops at
  // the first folder failure and at a collection's 11 or 12. Reply: the
  // client's own idle sync frame.
  SessionResult onMessage(MessageHolder& message);
  // The session's syncMessageProvider: one item per collection (and the
  // folder) with something to send; empty when none has.
  std::string buildSyncMessage();
  // The session's keepaliveEventProvider: always empty, the keep-alive
  // entries travel in the folder.
  std::string buildKeepaliveEvent() { return {}; }
  // Resets the session (outstanding requests get 101) and every sync state;
  // documents, collections, versions and callbacks stay.
  void disconnect();
  // Compacts the folder and every collection to its previous checkpoint,
  // then takes new checkpoints everywhere.
  void compact();
  void setExceptionCallback(ExceptionFn fn) { exception_ = std::move(fn); }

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
  void resetFolderSync();

  // Declared first, destroyed last: its hooks point into this object.
  CoreProxyClient session_;
  const std::string device_id_;
  std::unordered_map<std::string, CollectionMap> databases_;
  std::unordered_map<std::string, std::unordered_map<std::string, int64_t>> versions_;
  crdt::MstCollection folder_;
  // Destroyed before the folder it belongs to.
  std::unique_ptr<crdt::CollectionSyncState> folder_sync_;
  PermissionFn permission_;
  ExceptionFn exception_;
};

}  // namespace zorva::crdt_client

#endif  // ZP_CRDT_CLIENT_CRDT_CLIENT_H
