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
//   anything else       -> recorded only
// Silence answers nothing at all. Injections queue frames of any kind.
//
// Single-threaded, like the session it talks to.
#ifndef ZP_TESTS_FAKES_FAKE_SYNC_SERVICE_H
#define ZP_TESTS_FAKES_FAKE_SYNC_SERVICE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

  FakeSyncService() : FakeSyncService(Options{}) {}
  explicit FakeSyncService(Options options);

  // One frame from the client. Frames that do not parse are counted in
  // badFrames and answered with nothing.
  void onClientBytes(std::span<const uint8_t> frame);
  void onClientBytes(std::string_view frame);

  // Frames waiting to go to the client, oldest first.
  std::deque<std::string>& outbox() { return outbox_; }

  // Script.
  Options& options() { return options_; }
  void scriptReply(uint16_t request_uri, ScriptedReply reply);
  void setSilent(bool silent) { silent_ = silent; }

  // Injections, queued behind what is in the outbox.
  void injectFrame(uint16_t uri, uint64_t seq, uint32_t code, std::string_view body);
  void injectRaw(std::string bytes) { outbox_.push_back(std::move(bytes)); }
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
  void answerEstablish(const SyncFrame& frame);
  void answerScripted(const SyncFrame& frame);

  Options options_;
  bool silent_ = false;
  std::map<uint16_t, std::deque<ScriptedReply>> script_;
  std::deque<std::string> outbox_;
  std::vector<SyncFrame> received_;
  std::vector<EstablishSeen> establishes_;
  std::vector<std::vector<std::string>> ticket_events_;
  std::vector<DatabaseRequestSeen> database_requests_;
  std::vector<QuerySeen> queries_;
  size_t heartbeats_ = 0;
  size_t bad_frames_ = 0;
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

  FakeSyncPipe(FakeSyncService& service, ClientReceive client);

  // Bytes the client produced (ignored when empty) go to the service.
  void toService(const std::string& bytes);
  // Every frame in the service's outbox goes to the client, one by one;
  // what the client answers goes back to the service, whose answers are
  // delivered in turn. Returns the client's receive codes in order.
  std::vector<int> deliver();

 private:
  FakeSyncService& service_;
  ClientReceive client_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_SYNC_SERVICE_H
