// The server side of the document-sync session, sans-IO: it takes the bytes
// of one frame the client sent and queues the frames it answers with. A byte
// pipe (FakeSyncPipe) moves frames between it and a client.
//
// It speaks the wire with its own small frame and protobuf codecs, apart
// from the library's generated code, so that it checks that code instead of
// sharing its faults.
//
// Answers:
//   101 establish       -> 204 (or the configured uri) with PermJson, Remote
//                          and Local; the configured code, with no body when
//                          it is not 0
//   102 heartbeat       -> consumed
//   303 / 305 / 306     -> 403 / 405 / 406 with the next scripted reply of
//                          that request uri (default: code 0, no data)
//   104 sync message    -> each item applied to the service replica of its
//                          database and collection (the folder, "_folder"
//                          with an empty database, to that client's own),
//                          through that client's own sync state; then every
//                          client is sent what its replicas have for it, so
//                          changes of collections relay
//   anything else       -> recorded only
// Silence answers nothing at all. Injections queue frames of any kind.
//
// Several clients may share one service: client 0 exists from the start,
// addClient adds more, each with its own outbox. An establish starts that
// client's collection sync over. A collection's version is the highest a
// client sent; items of an older version are ignored, and every item the
// service sends carries its version, so a client adopts a newer one.
//
// Presence (see the section below): documents whose keep-alive lapsed get an
// "_expired" mark; the "_keepalive_" user index and range queries (306
// without a scripted reply) are answered from the replicas.
//
// Single-threaded, like the session it talks to.
#ifndef ZP_TESTS_FAKES_FAKE_SYNC_SERVICE_H
#define ZP_TESTS_FAKES_FAKE_SYNC_SERVICE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace zorva::fakes {
class CrdtServiceReplica;
}

namespace zorva::testing {

// ---- protobuf wire, minimal --------------------------------------------------

// One field as it stands on the wire: varints in `varint`, length-delimited
// fields in `bytes`; fixed 32/64-bit fields in `varint` too.
struct PbField {
  uint32_t number = 0;
  uint8_t wire_type = 0;
  uint64_t varint = 0;
  std::string bytes;
};

// The fields of one message in wire order; nothing when the bytes are not a
// well-formed message.
std::optional<std::vector<PbField>> pbParse(std::span<const uint8_t> data);
std::optional<std::vector<PbField>> pbParse(std::string_view data);
// The first field `number` (the last one for a singular scalar is what a
// decoder keeps; tests write each once).
const PbField* pbFind(const std::vector<PbField>& fields, uint32_t number);
std::vector<std::string> pbStrings(const std::vector<PbField>& fields, uint32_t number);

class PbWriter {
 public:
  PbWriter& varint(uint32_t number, uint64_t value);
  PbWriter& bytes(uint32_t number, std::string_view value);
  const std::string& data() const { return out_; }

 private:
  void rawVarint(uint64_t value);
  std::string out_;
};

// ---- frames --------------------------------------------------------------------

struct SyncFrame {
  uint16_t uri = 0;
  uint64_t seq = 0;
  uint32_t code = 0;
  std::string body;
  bool short_form = false;
};

// A long-form frame (magic 6379, uri, seq, u32 code, length prefix, body).
std::string syncFrameBytes(uint16_t uri, uint64_t seq, uint32_t code, std::string_view body);
// The length prefix of the sync wire.
std::string syncVarLength(uint64_t length);
// Parses one frame: long form, or short form (term byte, u16 code) when
// `short_form`. Nothing when it is cut short.
std::optional<SyncFrame> parseSyncFrame(std::span<const uint8_t> data, bool short_form);

// ---- the service -----------------------------------------------------------------

struct FakeDoc {
  std::string name;
  std::string value;
};

// One answer to a 303, 305 or 306 request.
struct ScriptedReply {
  uint32_t code = 0;
  std::string options{};           // 403: the Options handed back
  std::vector<FakeDoc> docs{};     // 406
  int64_t count = 0;               // 406
  bool more = false;               // 406
  bool silent = false;             // answer nothing
  uint16_t uri = 0;                // answer on this uri instead of request + 100
  std::optional<std::string> body{};  // this body instead of the encoded message
};

struct EstablishSeen {
  uint64_t seq = 0;
  int64_t ts = 0;
  int64_t version = 0;
  uint64_t mode = 0;
  std::string id;
  std::vector<std::string> tickets;
  int64_t timeout = 0;
  std::vector<uint32_t> fields;  // the field numbers present on the wire
};

struct DatabaseRequestSeen {
  uint16_t uri = 0;
  uint64_t seq = 0;
  int64_t ts = 0;
  std::string database;
  std::string options;
};

struct QuerySeen {
  uint64_t seq = 0;
  std::string database, collection, start, end;
  bool keys_only = false;
  bool count_only = false;
  int64_t limit = 0;
};

class FakeSyncService {
 public:
  struct Options {
    uint16_t establish_uri = 204;
    uint32_t establish_code = 0;
    std::string perm_json = "{\"db\":\"rw\"}";
    std::string remote = "127.0.0.1:7801";
    std::string local = "127.0.0.1:52000";
  };

  // A sync item as the service sees it.
  struct SyncItem {
    std::string database;
    std::string collection;
    std::string diff;
    int64_t version = 0;
  };

  FakeSyncService() : FakeSyncService(Options{}) {}
  explicit FakeSyncService(Options options);
  ~FakeSyncService();

  // One frame from a client (client 0 unless named). Frames that do not
  // parse are counted in badFrames and answered with nothing.
  void onClientBytes(std::span<const uint8_t> frame) { onClientBytes(0, frame); }
  void onClientBytes(std::string_view frame);
  void onClientBytes(size_t client, std::span<const uint8_t> frame);

  // Frames waiting to go to a client, oldest first.
  std::deque<std::string>& outbox(size_t client = 0) { return clients_[client].outbox; }

  // ---- collection sync ----
  size_t addClient();
  size_t clientCount() const { return clients_.size(); }
  // Sends every client what the replicas have for it.
  void pumpCollections();
  // From now on, items of (database, collection) from this client are
  // answered with the engine's error message (its receive fails with 12)
  // and not applied.
  void failCollection(size_t client, const std::string& database, const std::string& collection);
  // Null until a client sent an item of that collection. The folder
  // ("" and "_folder") is each client's own: see folderOf.
  fakes::CrdtServiceReplica* replica(const std::string& database, const std::string& collection);
  // The folder a client's items built; null until it sent one. A client's
  // folder lists its own collections and keep-alive entries, and its sync
  // state starts each connection from an empty folder: the service keeps
  // one per client and relays none of it to the others.
  fakes::CrdtServiceReplica* folderOf(size_t client);
  int64_t versionOf(const std::string& database, const std::string& collection) const;
  // Results of the replicas' receives, in order.
  const std::vector<int>& syncCodes() const { return sync_codes_; }
  // Every item clients sent, in order.
  const std::vector<SyncItem>& syncItems() const { return sync_items_; }
  // A SyncMessage body of these items.
  static std::string syncMessageBody(const std::vector<SyncItem>& items);
  // The collection message the engine reads as the peer's error (12).
  static std::string errorDiff();

  // ---- presence ----
  // The clock keep-alives are measured on, in ms (default: always 0, so
  // nothing lapses).
  void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // Marks "_expired" on every document whose keep-alive lapsed: the client
  // that last wrote it has not been heard for the document's keep-alive
  // time (seconds, as the client's folder records it under "_ephemeral"),
  // or that client ended the keep-alive (removed the entry) at least that
  // long ago: a document nobody keeps alive any more lapses like one whose
  // keeper went quiet. A document that never had a keep-alive never lapses.
  // A document put again is a new one, without the mark. Sends the changes;
  // returns the number of documents marked.
  size_t expireLapsed();
  // Kept documents whose keeper has ended the keep-alive.
  size_t endedKeepAlives() const;
  // The readers recorded for the collection by the first client (in the
  // order they were added) whose folder lists it.
  std::vector<std::string> readersOf(const std::string& database, const std::string& collection);
  // Sends the client one error item of the collection at once, which its
  // sync client reports as a collection exception.
  void raiseCollectionException(size_t client, const std::string& database,
                                const std::string& collection);
  // The documents of a 306 range query: names in [start, end) ("" end: no
  // bound) in byte order, at most `limit` (not above 0: all), values as JSON
  // object texts ("" with keys only); count and more as the service sets
  // them. Collection "_keepalive_" is the user index: one document
  // "/Vendors/<vendor>/Presence/<user>" per user present (not expired) in
  // a channel collection of the database, listing its channel keys and
  // "_global_".
  ScriptedReply rangeQuery(const QuerySeen& query);
  // A document value as JSON object text; "" when the document is absent.
  std::string docJson(const std::string& database, const std::string& collection,
                      const std::string& doc);

  // Script.
  Options& options() { return options_; }
  void scriptReply(uint16_t request_uri, ScriptedReply reply);
  void setSilent(bool silent) { silent_ = silent; }

  // Injections, queued behind what is in the outbox.
  void injectFrame(uint16_t uri, uint64_t seq, uint32_t code, std::string_view body);
  void injectRaw(std::string bytes) { outbox().push_back(std::move(bytes)); }
  void injectPermissionEvent(std::string_view perm_json, uint64_t seq = 0, uint32_t code = 0);
  void injectShakeHandAsk(uint64_t seq = 0);
  void injectShakeHandResponse(uint64_t seq, int64_t ts, const std::vector<std::string>& clients);
  void injectRenewKeyResponse(uint64_t seq, uint32_t code = 0);
  // A frame whose length prefix announces `missing` more bytes than follow.
  void injectCutShort(uint16_t uri, uint64_t seq, std::string_view body, size_t missing = 1);
  // A frame whose body is not a protobuf message.
  void injectUndecodable(uint16_t uri, uint64_t seq, uint32_t code = 0);

  // What the client sent.
  const std::vector<SyncFrame>& received() const { return received_; }
  std::vector<SyncFrame> receivedOf(uint16_t uri) const;
  const std::vector<EstablishSeen>& establishes() const { return establishes_; }
  const std::vector<std::vector<std::string>>& ticketEvents() const { return ticket_events_; }
  const std::vector<DatabaseRequestSeen>& databaseRequests() const { return database_requests_; }
  const std::vector<QuerySeen>& queries() const { return queries_; }
  size_t heartbeats() const { return heartbeats_; }
  size_t badFrames() const { return bad_frames_; }

 private:
  using CollectionKey = std::pair<std::string, std::string>;
  struct ClientState {
    std::deque<std::string> outbox;
    // The client's sync state index in each replica it has sent to (its
    // folder's under ("", "_folder")).
    std::map<CollectionKey, size_t> peers;
    std::unique_ptr<fakes::CrdtServiceReplica> folder;
    std::set<CollectionKey> failing;
  };

  void answerEstablish(const SyncFrame& frame);
  void answerScripted(const SyncFrame& frame);
  void onSyncMessage(const SyncFrame& frame);
  std::deque<std::string>& currentOutbox() { return clients_[current_].outbox; }
  // The replica a client's items of `key` go to: its own folder, or the
  // collection's shared one (either null until made).
  std::unique_ptr<fakes::CrdtServiceReplica>& replicaSlot(size_t client, const CollectionKey& key);
  // The keep-alive time in seconds the keeper's folder records for a
  // document; 0 without one.
  uint64_t keepAliveOf(size_t keeper, const std::string& database, const std::string& collection,
                       const std::string& doc);
  // Records, for every kept document, its keep-alive time and when its
  // keeper ended it.
  void noteKeepAlives();
  // Documents of a collection with their JSON values, by name.
  std::map<std::string, std::string> documentsOf(const std::string& database,
                                                 const std::string& collection);

  Options options_;
  bool silent_ = false;
  std::map<uint16_t, std::deque<ScriptedReply>> script_;
  std::vector<ClientState> clients_;
  size_t current_ = 0;  // the client whose frame is being answered
  std::map<CollectionKey, std::unique_ptr<fakes::CrdtServiceReplica>> replicas_;
  std::map<CollectionKey, int64_t> versions_;
  std::vector<int> sync_codes_;
  std::vector<SyncItem> sync_items_;
  uint64_t next_seq_ = 1;
  std::vector<SyncFrame> received_;
  std::vector<EstablishSeen> establishes_;
  std::vector<std::vector<std::string>> ticket_events_;
  std::vector<DatabaseRequestSeen> database_requests_;
  std::vector<QuerySeen> queries_;
  size_t heartbeats_ = 0;
  size_t bad_frames_ = 0;
  std::function<int64_t()> clock_ = [] { return int64_t{0}; };
  // Per client: when a frame of it last arrived.
  std::map<size_t, int64_t> last_heard_;
  // (database, collection, document) -> the client that last changed it.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> keepers_;
  // (database, collection, document) -> its last keep-alive time in seconds
  // and, once the entry was removed, when that was heard.
  struct KeptAlive {
    uint64_t lifetime = 0;
    std::optional<int64_t> endedAt;
  };
  std::map<std::tuple<std::string, std::string, std::string>, KeptAlive> kept_;
};

// Moves frames between a client and the service. The client is reached
// through its receive function: (frame) -> (code, bytes to send back).
class FakeSyncPipe {
 public:
  struct ClientAnswer {
    int code = 0;
    std::string bytes;
  };
  using ClientReceive = std::function<ClientAnswer(std::span<const uint8_t> frame)>;

  FakeSyncPipe(FakeSyncService& service, ClientReceive client, size_t client_id = 0);

  // Bytes the client produced (ignored when empty) go to the service.
  void toService(const std::string& bytes);
  // Every frame in the service's outbox goes to the client, one by one;
  // what the client answers goes back to the service, whose answers are
  // delivered in turn. Returns the client's receive codes in order.
  std::vector<int> deliver();

 private:
  FakeSyncService& service_;
  ClientReceive client_;
  size_t client_id_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_SYNC_SERVICE_H
