// Every sync protocol message from outside bytes, decoded and then handled
// as a CRDT client handles it. The first byte picks the message type (its
// remainder by the number of types) and, by its quotient, whether the frame
// carries a non-zero code and whether its seq answers the request waiting
// for that type; the rest is the body.
//
// Contracts: a body that decodes re-encodes to a fixed point. The message
// then goes, in the frame of the uri that carries it, to a client with a
// collection of its own whose session waits on an establishment (the
// establish response itself) or is connected, and waits on one request of
// each kind (connect and disconnect database, document query): the session
// dispatch, the request replies and the collection sync all see it. The
// client answers 0 or 101, calls each request's function at most once (with
// empty data on a non-zero code), never lets a collection's version fall,
// and its own next sync message decodes.
//
// The client is built once per process (building its collections was most
// of an input's time) and restored between inputs by its disconnect, which
// resets the session and every sync state; the session's seqs run on, so
// they are read from the frames it sends. Only a sync message with items
// can change the collections, the folder or their versions: after one the
// client is built anew.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "base/log/log.h"
#include "crdt/crdt_log.h"
#include "crdt_client/crdt_client.h"
#include "crdt_client/crdt_client_api.h"
#include "crdt_client/proxy_client/crsync.pb-c.h"
#include "crdt_client/proxy_client/message_holder.h"
#include "crdt_client/proxy_client/quorvel.pb-c.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace cc = zorva::crdt_client;
using zorva::fuzz::check;

// Each type with the uri whose frames carry it (request types go in the
// frame of their request uri, which the client does not expect to receive).
struct SyncFuzzType {
  const ProtobufCMessageDescriptor* descriptor;
  uint16_t uri;
};

const SyncFuzzType kSyncFuzzTypes[] = {
    {&crsync__sync_message__descriptor, cc::kUriSync},
    {&crsync__establish_request__descriptor, cc::kUriEstablish},
    {&crsync__establish_response__descriptor, cc::kUriEstablishResponse},
    {&crsync__ticket_event__descriptor, cc::kUriTicketEvent},
    {&crsync__permission_event__descriptor, cc::kUriPermissionEvent},
    {&crsync__database_request__descriptor, cc::kUriConnectDatabase + 100},
    {&crsync__keepalive_event__descriptor, cc::kUriKeepaliveEvent},
    {&crsync__shakehand__descriptor, cc::kUriHeartbeat},
    {&crsync__query_doc_request__descriptor, cc::kUriQueryDoc},
    {&crsync__query_doc_response__descriptor, cc::kUriQueryDoc + 100},
    {&crsync__range_docs_response__descriptor, 410},
    {&crsync__get_doc_response__descriptor, 411},
    {&crsync__n1_qlquery_response__descriptor, 412},
    {&quorvel__shake_hand_request__descriptor, cc::kUriShakeHandAsk},
    {&quorvel__shake_hand_response__descriptor, cc::kUriShakeHandResponse},
    {&quorvel__renew_key_response__descriptor, cc::kUriRenewKeyResponse},
};
constexpr size_t kSyncFuzzTypeCount = sizeof(kSyncFuzzTypes) / sizeof(kSyncFuzzTypes[0]);

// A seq no request waits on: the requests of one input take a few in a row.
constexpr uint64_t kUnansweredSeqOffset = 1000;

std::string syncMessagesPack(const ProtobufCMessage* m) {
  std::string out(protobuf_c_message_get_packed_size(m), '\0');
  const size_t written = protobuf_c_message_pack(m, reinterpret_cast<uint8_t*>(out.data()));
  check(written == out.size(), "packing writes its packed size");
  return out;
}

// protobuf-c keeps a field number 0 spelled with a multi-byte tag as an
// unknown field, writes it back in one byte, and then refuses that byte: a
// quirk of the library, outside the fixed-point contract below.
bool syncMessagesHasFieldZero(const ProtobufCMessage* m) {
  for (size_t i = 0; i < m->n_unknown_fields; ++i) {
    if (m->unknown_fields[i].tag == 0) return true;
  }
  const ProtobufCMessageDescriptor* d = m->descriptor;
  const auto* base = reinterpret_cast<const uint8_t*>(m);
  for (unsigned f = 0; f < d->n_fields; ++f) {
    const ProtobufCFieldDescriptor& field = d->fields[f];
    if (field.type != PROTOBUF_C_TYPE_MESSAGE) continue;
    if (field.label == PROTOBUF_C_LABEL_REPEATED) {
      const size_t n = *reinterpret_cast<const size_t*>(base + field.quantifier_offset);
      const auto* items = *reinterpret_cast<ProtobufCMessage* const* const*>(base + field.offset);
      for (size_t k = 0; k < n; ++k) {
        if (syncMessagesHasFieldZero(items[k])) return true;
      }
    } else {
      const auto* sub = *reinterpret_cast<ProtobufCMessage* const*>(base + field.offset);
      if (sub != nullptr && syncMessagesHasFieldZero(sub)) return true;
    }
  }
  return false;
}

// The fixed point of the library's codec.
void syncMessagesRoundTrip(const ProtobufCMessageDescriptor& type, std::span<const uint8_t> body) {
  cc::MessageHolder holder;
  if (!holder.decode(type, body)) {
    check(holder.empty() && holder.as<ProtobufCMessage>(type) == nullptr, "a failed decode holds nothing");
    return;
  }
  const auto* message = holder.as<ProtobufCMessage>(type);
  check(message != nullptr, "a decoded message is held");
  const std::string once = syncMessagesPack(message);
  if (syncMessagesHasFieldZero(message)) return;
  cc::MessageHolder again;
  check(again.decode(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(once.data()), once.size())),
        "the re-encoding decodes");
  check(syncMessagesPack(again.as<ProtobufCMessage>(type)) == once, "the re-encoding is a fixed point");
}

std::span<const uint8_t> syncMessagesBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// How often each request's function ran, and whether every call kept to
// its contract.
struct SyncReplies {
  int connect = 0;
  int disconnect = 0;
  int query = 0;
  int permissions = 0;
};

// The seq of a frame the session sent (long header: uri at 2, seq at 4).
uint64_t syncMessagesSentSeq(const cc::SessionResult& sent) {
  check(sent.code == cc::kSessionOk && sent.bytes.size() >= cc::kLongHeaderBytes, "each request is sent");
  uint64_t seq = 0;
  for (int i = 7; i >= 0; --i) seq = seq << 8 | static_cast<uint8_t>(sent.bytes[4 + static_cast<size_t>(i)]);
  return seq;
}

// The client every input meets: collection C of D with a reader, and D's
// folder document listing C and E.
struct SyncMessagesFixture {
  SyncMessagesFixture() : client("device", {"ticket"}) {
    client.setExceptionCallback([](const std::string&, const std::string&) {});
    client.addCollection("D", "C", "a", {"u"}, nullptr);
    client.updateFolder("D", "E", "b", {});
  }
  cc::CrdtClient client;
};

// Whether a sync message in `body` names a collection the client holds (or
// its folder), the one way an input changes more than the disconnect
// restores.
bool syncMessagesReachesCollections(const SyncFuzzType& type, bool withCode, std::span<const uint8_t> body) {
  if (type.uri != cc::kUriSync || withCode) return false;
  cc::MessageHolder holder;
  if (!holder.decode(crsync__sync_message__descriptor, body)) return false;
  const auto* message = holder.as<Crsync__SyncMessage>(crsync__sync_message__descriptor);
  for (size_t i = 0; message != nullptr && i < message->n_items; ++i) {
    const Crsync__Item* item = message->items[i];
    const std::string database = item->database != nullptr ? item->database : "";
    const std::string collection = item->collection != nullptr ? item->collection : "";
    if ((database.empty() && collection == cc::kFolderCollection) || database == "D") return true;
  }
  return false;
}

void syncMessagesHandle(const SyncFuzzType& type, bool withCode, bool answersRequest,
                        std::span<const uint8_t> body) {
  static std::unique_ptr<SyncMessagesFixture> fixture;
  if (!fixture) fixture = std::make_unique<SyncMessagesFixture>();
  SyncReplies replies;
  cc::CrdtClient& client = fixture->client;
  client.setPermissionCallback([&replies](std::span<const uint8_t>) { ++replies.permissions; });
  cc::CoreProxyClient& session = client.session();
  check(session.awaitingCountForTest() == 0, "the restored client waits on nothing");

  const uint64_t establishSeq = syncMessagesSentSeq(session.tick());
  client.connectDatabase("D", "options", [&replies](int32_t code, std::string options) {
    ++replies.connect;
    check(code == 0 || options.empty(), "a failed connect hands no options");
  });
  client.disconnectDatabase("D", [&replies](int32_t) { ++replies.disconnect; });
  client.queryDoc("D", "C", "a", "z", 10, false, false,
                  [&replies](int32_t code, cc::DocList docs, int64_t count, bool more) {
                    ++replies.query;
                    check(code == 0 || (docs.empty() && count == 0 && !more), "a failed query hands no documents");
                  });
  const uint64_t connectSeq = syncMessagesSentSeq(session.tick());
  const uint64_t disconnectSeq = syncMessagesSentSeq(session.tick());
  const uint64_t querySeq = syncMessagesSentSeq(session.tick());
  check(session.awaitingCountForTest() == 4, "four requests wait");

  uint64_t seq = establishSeq;
  if (type.uri != cc::kUriEstablishResponse) {
    const std::string established =
        cc::CoreProxyClient::encodeFrame(true, cc::kUriEstablishResponse, establishSeq, 0, {});
    check(session.receive(syncMessagesBytes(established)).code == cc::kSessionOk, "an empty response establishes");
    check(session.connected(), "the session is connected");
    if (type.uri == cc::kUriConnectDatabase + 100) seq = connectSeq;
    if (type.uri == cc::kUriQueryDoc + 100) seq = querySeq;
    if (type.uri == 410 || type.uri == 411 || type.uri == 412) seq = disconnectSeq;
  }
  if (!answersRequest) seq = establishSeq + kUnansweredSeqOffset;
  const int64_t before_c = client.collectionVersion("D", "C");
  const std::string frame = cc::CoreProxyClient::encodeFrame(true, type.uri, seq, withCode ? 101 : 0, body);
  const cc::SessionResult result = session.receive(syncMessagesBytes(frame));
  check(result.code == cc::kSessionOk || result.code == cc::kSessionLost, "receive answers 0 or 101");
  check(client.collectionVersion("D", "C") >= before_c, "versions never fall");
  check(replies.connect <= 1 && replies.disconnect <= 1 && replies.query <= 1, "each reply at most once");

  const std::string mine = client.buildSyncMessage();
  if (!mine.empty()) {
    cc::MessageHolder decoded;
    check(decoded.decode(crsync__sync_message__descriptor, syncMessagesBytes(mine)),
          "the client's own sync message decodes");
  }
  client.disconnect();
  check(replies.connect == 1 && replies.disconnect == 1 && replies.query == 1,
        "every request answered once by the end");
  client.setPermissionCallback(nullptr);
  // Built anew at once, not at the next input's start: an input that ends
  // with more blocks allocated than freed is run again and then has the
  // whole heap scanned for leaks, which cost more than all the rest.
  if (syncMessagesReachesCollections(type, withCode, body))
    fixture = std::make_unique<SyncMessagesFixture>();
}

}  // namespace

ZP_FUZZ_PLAIN_SCHEDULE();

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    // The fuzzer checks contracts; the client's log lines only slow it.
    zorva::base::setLibraryLogHook(nullptr, nullptr);
    cc::crdt_set_log_callback(nullptr, nullptr);
    return true;
  }();
  (void)quiet;
  const SyncFuzzType& type = kSyncFuzzTypes[data[0] % kSyncFuzzTypeCount];
  const unsigned variant = data[0] / kSyncFuzzTypeCount;
  const std::span<const uint8_t> body(data + 1, size - 1);
  syncMessagesRoundTrip(*type.descriptor, body);
  syncMessagesHandle(type, (variant & 1) != 0, (variant & 2) == 0, body);
  return 0;
}
