/*
 * Bridges a flat C interface to CrdtClient and the session it embeds: C strings and arrays are
 * copied into owned C++ values on the way in, and results go back as a code plus bytes in a
 * caller-owned buffer. Callbacks are wrapped in lambdas that own copies of the names they must
 * report, because they run after the registering call has returned. Change events take another
 * route: the engine keeps a raw pointer to an adapter, which the collection's entry keeps alive. A
 * collection must be added and initialized before a subscription on it takes hold.
 */
#include "crdt_client/crdt_client_api.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "crdt_client/crdt_client.h"

namespace zorva::crdt_client {

// The bytes may include zeros, so a reader needs the size as well as the data pointer. That
// pointer lasts only until the buffer is freed or passed to another call that fills it.
struct crdt_buffer {
  std::string bytes;
};

namespace {

// A null entry becomes an empty string instead of being dropped, so positions and the count stay
// the same. With count 0 the list is not read and may be null.
std::vector<std::string> apiStrings(const char** list, unsigned count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) out.emplace_back(list[i] != nullptr ? list[i] : "");
  return out;
}

// Replaces what the buffer held rather than appending, so the caller must consume one frame before
// reusing the buffer for the next call.
int apiDeliver(SessionResult result, crdt_buffer* out) {
  out->bytes = std::move(result.bytes);
  return result.code;
}

// What a subscription's events reach the flat callback through; lives in
// the collection's entry.
struct ApiEventAdapter {
  // Owned copies: events arrive long after the strings passed to the subscribe call may be gone.
  std::string database;
  std::string collection;
  crdt_event_callback callback;
  void* user;
};

// Matches the engine's callback shape, where user is the adapter and not the caller's own value;
// that one is taken from the adapter. The document name comes as pointer and length, so it is
// copied to gain the terminating NUL the flat callback expects.
void apiEventTrampoline(const char* name, size_t name_length, const crdt::CrdtPathIter* path, int kind,
                        const crdt::CrdtValue* value, void* user) {
  const auto* adapter = static_cast<const ApiEventAdapter*>(user);
  const std::string document(name, name_length);
  adapter->callback(adapter->database.c_str(), adapter->collection.c_str(), document.c_str(), path, kind,
                    value, adapter->user);
}

}  // namespace

extern "C" {

crdt_buffer* crdt_buffer_new() { return new crdt_buffer; }
void crdt_buffer_free(crdt_buffer* buffer) { delete buffer; }
const char* crdt_buffer_data(const crdt_buffer* buffer) { return buffer->bytes.data(); }
size_t crdt_buffer_size(const crdt_buffer* buffer) { return buffer->bytes.size(); }

CrdtClient* crdt_client_create(const char* device_id, const char** tickets, unsigned count) {
  return new CrdtClient(device_id != nullptr ? device_id : "", apiStrings(tickets, count));
}

void crdt_client_destroy(CrdtClient* client) { delete client; }

// Negative input is raised to 0 before the cast; otherwise -1 would turn into 4294967295 ms. The
// two timeout setters below do the same with seconds.
void crdt_client_set_heartbeat_interval(CrdtClient* client, int ms) {
  client->session().setHeartbeatInterval(static_cast<uint32_t>(std::max(ms, 0)));
}

void crdt_client_set_connection_timeout(CrdtClient* client, int seconds) {
  client->session().setConnectionTimeout(static_cast<uint32_t>(std::max(seconds, 0)));
}

void crdt_client_set_request_timeout(CrdtClient* client, int seconds) {
  client->session().setRequestTimeout(static_cast<uint32_t>(std::max(seconds, 0)));
}

int crdt_client_set_tickets(CrdtClient* client, const char** tickets, unsigned count) {
  client->session().setTickets(apiStrings(tickets, count));
  return 0;
}

int crdt_client_tick(CrdtClient* client, crdt_buffer* out) { return apiDeliver(client->session().tick(), out); }

int crdt_client_handshake(CrdtClient* client, crdt_buffer* out) {
  return apiDeliver(client->session().handshake(), out);
}

int crdt_client_receive(CrdtClient* client, const char* data, size_t length, crdt_buffer* out) {
  // The buffer may belong to a client destroyed by a callback; it is the
  // caller's and outlives the call either way.
  return apiDeliver(client->session().receive(reinterpret_cast<const uint8_t*>(data), length), out);
}

void crdt_client_disconnect(CrdtClient* client) { client->disconnect(); }
void crdt_client_compact(CrdtClient* client) { client->compact(); }

void crdt_client_add_collection(CrdtClient* client, const char* database, const char* collection,
                                const char** readable, unsigned count, const char* actor,
                                size_t actor_length, crdt_collection_callback callback, void* user) {
  // Left empty for a null callback, which addCollection tests before registering. For a collection
  // that already exists, the actor and readable names are ignored, but a non-null callback is
  // still handed to it.
  std::function<void(int)> on_initialized;
  if (callback != nullptr) {
    on_initialized = [callback, user, d = std::string(database), c = std::string(collection)](int code) {
      callback(code, d.c_str(), c.c_str(), user);
    };
  }
  client->addCollection(database, collection, crdt::ActorId(actor, actor_length),
                        apiStrings(readable, count), std::move(on_initialized));
}

int crdt_client_subscribe(CrdtClient* client, const char* database, const char* collection,
                          crdt_event_callback callback, void* user) {
  CollectionEntry* entry = client->findEntry(database, collection);
  if (callback == nullptr || entry == nullptr || !entry->collection.initialized()) return 0;
  auto adapter = std::make_shared<ApiEventAdapter>(ApiEventAdapter{database, collection, callback, user});
  // The engine is pointed at the new adapter before the entry lets go of the old one, so a
  // repeated subscription never leaves it holding a freed pointer.
  crdt::crdt_collection_set_callback(&entry->collection, &apiEventTrampoline, adapter.get());
  entry->eventAdapter = std::move(adapter);
  return 0;
}

// The pointer is borrowed: the client's entry owns the collection, and the caller must not free
// it.
crdt::MstCollection* crdt_client_get_collection(CrdtClient* client, const char* database,
                                                const char* collection) {
  return client->findCollection(database, collection);
}

void crdt_client_delete_collection(CrdtClient* client, const char* database, const char* collection) {
  client->deleteCollection(database, collection);
}

void crdt_client_keep_alive_doc(CrdtClient* client, const char* database, const char* collection,
                                const char* document, unsigned ttl_ms) {
  client->keepAliveDoc(database, collection, document, ttl_ms);
}

void crdt_set_log_callback(crdt_log_callback callback, void* user) {
  // The hook has the callback's own shape: it is stored as it is, with the
  // user value beside it; null silences the library.
  base::setCrdtLogHook(callback, user);
}

void crdt_client_set_exception_callback(CrdtClient* client, crdt_exception_callback callback, void* user) {
  // A null callback leaves the earlier one in place together with its user value, so that value
  // must stay valid until another callback replaces it or the client is gone.
  if (callback == nullptr) return;
  client->setExceptionCallback([callback, user](const std::string& database, const std::string& collection) {
    callback(database.c_str(), collection.c_str(), user);
  });
}

void crdt_client_set_permission_callback(CrdtClient* client, crdt_permission_callback callback,
                                         void* user) {
  if (callback == nullptr) return;
  client->setPermissionCallback([callback, user](std::span<const uint8_t> perm_json) {
    // An empty PermJson still comes as a valid (empty) text.
    const char* data = perm_json.empty() ? "" : reinterpret_cast<const char*>(perm_json.data());
    callback(data, perm_json.size(), user);
  });
}

int crdt_client_connect_database(CrdtClient* client, const char* database, const char* options,
                                 size_t options_length, crdt_connect_callback callback, void* user) {
  ConnectDatabaseFn fn;
  if (callback != nullptr) {
    // The reply is passed with its size because it may contain zero bytes, where the terminating
    // NUL alone would cut it short.
    fn = [callback, user, d = std::string(database)](int32_t code, std::string data) {
      callback(code, d.c_str(), data.c_str(), data.size(), user);
    };
  }
  client->connectDatabase(database, std::string(options != nullptr ? options : "", options_length),
                          std::move(fn));
  return 0;
}

int crdt_client_disconnect_database(CrdtClient* client, const char* database,
                                    crdt_disconnect_callback callback, void* user) {
  DisconnectDatabaseFn fn;
  if (callback != nullptr) {
    fn = [callback, user, d = std::string(database)](int32_t code) { callback(code, d.c_str(), user); };
  }
  client->disconnectDatabase(database, std::move(fn));
  return 0;
}

int crdt_client_query_doc(CrdtClient* client, const char* database, const char* collection,
                          const char* start, const char* end, int64_t limit, int keys_only,
                          int count_only, crdt_query_callback callback, void* user) {
  QueryDocFn fn;
  if (callback != nullptr) {
    // count_only is captured because the reply alone does not tell a count-only answer from a
    // listing that found nothing.
    fn = [callback, user, count_only](int32_t code, DocList docs, int64_t count, bool more) {
      if (code != 0) {
        callback(code, nullptr, nullptr, 0, 0, user);
        return;
      }
      // A count-only reply holds no documents: its count is the answer, and
      // with null arrays there is nothing for the caller to read past.
      if (count_only != 0) {
        callback(0, nullptr, nullptr, std::max<int64_t>(count, 0), more ? 1 : 0, user);
        return;
      }
      // These arrays only borrow from docs, which lives until the lambda returns; a caller that
      // wants to keep a name or value must copy it during the callback.
      std::vector<const char*> names;
      std::vector<const char*> values;
      names.reserve(docs.size());
      values.reserve(docs.size());
      for (const auto& [name, value] : docs) {
        names.push_back(name.c_str());
        values.push_back(value.c_str());
      }
      // The caller reads count entries of the arrays: never more than the
      // reply holds, whatever Count the server sent.
      const int64_t entries = std::clamp<int64_t>(count, 0, static_cast<int64_t>(docs.size()));
      // With 3 documents, a count of 5 is passed on as 3 and a count of -1 as 0. The explicit
      // nulls are needed because data() of an empty vector need not be null.
      callback(0, docs.empty() ? nullptr : names.data(), docs.empty() ? nullptr : values.data(), entries,
               more ? 1 : 0, user);
    };
  }
  client->queryDoc(database, collection, start, end, limit, keys_only != 0, count_only != 0, std::move(fn));
  return 0;
}

}  // extern "C"

}  // namespace zorva::crdt_client
