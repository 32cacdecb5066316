// The CRDT client's flat functions: the only way the sync client reaches it.
// The client does no I/O: bytes for the server come back in a crdt_buffer,
// frames from the server go in through crdt_client_receive, and requests
// complete through their callbacks from inside a later receive or tick.
//
// Every callback is a function pointer plus the caller's user value, passed
// back as the last argument. Strings handed to callbacks are NUL-terminated
// and valid only during the call. A null callback is refused at
// registration (the registration changes nothing), so no callback is ever
// called through a null pointer; crdt_set_log_callback alone takes null, to
// silence the library. Strings and lists given to the client are copied.
//
// Thread: all calls on one client, and all its callbacks, on one thread at a
// time. crdt_set_log_callback changes state shared by the whole process.
#ifndef ZP_CRDT_CLIENT_CRDT_CLIENT_API_H
#define ZP_CRDT_CLIENT_CRDT_CLIENT_API_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "crdt/c_api.h"

namespace zorva::crdt_client {

class CrdtClient;
struct crdt_buffer;

extern "C" {

// Fired once with 0 when a collection added by crdt_client_add_collection
// has finished its initial sync.
typedef void (*crdt_collection_callback)(int code, const char* database, const char* collection,
                                         void* user);
// One change event of a subscribed collection; path and value belong to the
// client and live only during the call.
typedef void (*crdt_event_callback)(const char* database, const char* collection, const char* document,
                                    const crdt::CrdtPathIter* path, int event,
                                    const crdt::CrdtValue* value, void* user);
// A received message for the collection failed in a way that needs the
// collection rebuilt; ("", "_folder") for the folder.
typedef void (*crdt_exception_callback)(const char* database, const char* collection, void* user);
// The server's PermJson, at every establishment and permission event.
typedef void (*crdt_permission_callback)(const char* data, size_t length, void* user);
// data: the Options of the reply; empty on failure.
typedef void (*crdt_connect_callback)(int code, const char* database, const char* data, size_t length,
                                      void* user);
typedef void (*crdt_disconnect_callback)(int code, const char* database, void* user);
// names[i] and values[i] for i < count; null arrays when there are none.
// count never exceeds the entries of non-null arrays; the answer to a
// count-only query has null arrays and the service's count.
typedef void (*crdt_query_callback)(int code, const char** names, const char** values, int64_t count,
                                    int more, void* user);
typedef void (*crdt_log_callback)(int level, const char* format, va_list arguments, void* user);

// ---- buffers ----
crdt_buffer* crdt_buffer_new();
void crdt_buffer_free(crdt_buffer* buffer);  // null: nothing
const char* crdt_buffer_data(const crdt_buffer* buffer);
size_t crdt_buffer_size(const crdt_buffer* buffer);

// ---- life and settings ----
CrdtClient* crdt_client_create(const char* device_id, const char** tickets, unsigned count);
void crdt_client_destroy(CrdtClient* client);  // null: nothing; no callback runs
void crdt_client_set_heartbeat_interval(CrdtClient* client, int ms);
void crdt_client_set_connection_timeout(CrdtClient* client, int seconds);
void crdt_client_set_request_timeout(CrdtClient* client, int seconds);
int crdt_client_set_tickets(CrdtClient* client, const char** tickets, unsigned count);  // 0

// ---- the byte pump ----
// 0: the buffer holds a frame, tick again; 305: last tick of a drain (the
// buffer holds the idle sync frame or nothing); 101: the connection timed
// out and every outstanding request got 101.
int crdt_client_tick(CrdtClient* client, crdt_buffer* out);
// Always 0, with one heartbeat frame.
int crdt_client_handshake(CrdtClient* client, crdt_buffer* out);
// 0 handled (the buffer may hold the answer); 101 a sync message failed or
// an establish response left the session unconnected; 303 not a frame.
int crdt_client_receive(CrdtClient* client, const char* data, size_t length, crdt_buffer* out);
void crdt_client_disconnect(CrdtClient* client);
void crdt_client_compact(CrdtClient* client);

// ---- collections ----
void crdt_client_add_collection(CrdtClient* client, const char* database, const char* collection,
                                const char** readable, unsigned count, const char* actor,
                                size_t actor_length, crdt_collection_callback callback, void* user);
// 0. No effect until the collection is initialized.
int crdt_client_subscribe(CrdtClient* client, const char* database, const char* collection,
                          crdt_event_callback callback, void* user);
crdt::MstCollection* crdt_client_get_collection(CrdtClient* client, const char* database,
                                                const char* collection);
void crdt_client_delete_collection(CrdtClient* client, const char* database, const char* collection);
void crdt_client_keep_alive_doc(CrdtClient* client, const char* database, const char* collection,
                                const char* document, unsigned ttl_ms);

// ---- callbacks ----
void crdt_set_log_callback(crdt_log_callback callback, void* user);
void crdt_client_set_exception_callback(CrdtClient* client, crdt_exception_callback callback, void* user);
void crdt_client_set_permission_callback(CrdtClient* client, crdt_permission_callback callback,
                                         void* user);

// ---- requests: 0, the outcome comes through the callback ----
int crdt_client_connect_database(CrdtClient* client, const char* database, const char* options,
                                 size_t options_length, crdt_connect_callback callback, void* user);
int crdt_client_disconnect_database(CrdtClient* client, const char* database,
                                    crdt_disconnect_callback callback, void* user);
int crdt_client_query_doc(CrdtClient* client, const char* database, const char* collection,
                          const char* start, const char* end, int64_t limit, int keys_only,
                          int count_only, crdt_query_callback callback, void* user);

}  // extern "C"

}  // namespace zorva::crdt_client

#endif  // ZP_CRDT_CLIENT_CRDT_CLIENT_API_H
