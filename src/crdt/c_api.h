// The flat, handle-based interface to the documents of a collection: heap
// handles for values, value trees, paths, documents and iterators, integer
// status codes, borrowed pointer-and-length strings. Every call comes from
// the collection owner's thread. Functions that report status refuse null
// handles with 306 (a handle of no kind) and null strings with a non-zero
// length with 309.
#ifndef ZP_CRDT_C_API_H
#define ZP_CRDT_C_API_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "crdt/collection.h"
#include "crdt/types.h"

namespace zorva::crdt {

inline constexpr uint32_t kCrdtApiEnd = 305;
inline constexpr uint32_t kCrdtApiWrongKind = 306;
inline constexpr uint32_t kCrdtApiTxOpen = 307;
inline constexpr uint32_t kCrdtApiNoTx = 308;
inline constexpr uint32_t kCrdtApiNoTarget = 309;

struct CrdtValue;
using ValueTree = Materialized;
struct CrdtObjectIter;
struct CrdtPath;
struct CrdtPathIter;
struct CrdtDocHandle;
struct CrdtDocIter;

using CrdtEventFunction = void (*)(const char* name, size_t nameLength, const CrdtPathIter* path,
                                   int kind, const CrdtValue* value, void* userData);

extern "C" {

CrdtValue* crdt_value_new();
void crdt_value_free(CrdtValue* value);
bool crdt_value_is_map(const CrdtValue* value);
bool crdt_value_is_list(const CrdtValue* value);
ScalarValue* crdt_value_scalar(CrdtValue* value);
ScalarValue* crdt_value_make_scalar(CrdtValue* value);
void crdt_value_make_map(CrdtValue* value);
void crdt_value_make_list(CrdtValue* value);
void crdt_value_set_uint(ScalarValue* scalar, uint64_t v);
void crdt_value_set_bool(ScalarValue* scalar, uint8_t v);
void crdt_value_set_string(ScalarValue* scalar, const char* data, size_t length);
bool crdt_value_is_int(const ScalarValue* scalar);
bool crdt_value_is_uint(const ScalarValue* scalar);
bool crdt_value_is_f64(const ScalarValue* scalar);
bool crdt_value_is_bool(const ScalarValue* scalar);
bool crdt_value_is_string(const ScalarValue* scalar);
bool crdt_value_is_counter(const ScalarValue* scalar);
uint32_t crdt_value_get_int(const ScalarValue* scalar, int64_t* out);
uint32_t crdt_value_get_uint(const ScalarValue* scalar, uint64_t* out);
uint32_t crdt_value_get_f64(const ScalarValue* scalar, double* out);
uint32_t crdt_value_get_bool(const ScalarValue* scalar, uint8_t* out);
uint32_t crdt_value_get_string(const ScalarValue* scalar, const char** data, size_t* length);
uint32_t crdt_value_get_counter(const ScalarValue* scalar, int64_t* out);

ValueTree* crdt_object_new();
void crdt_object_free(ValueTree* tree);
bool crdt_object_is_scalar(const ValueTree* tree);
bool crdt_object_is_list(const ValueTree* tree);
ScalarValue* crdt_object_scalar(ValueTree* tree);
CrdtObjectIter* crdt_object_iter(ValueTree* tree);
void crdt_object_iter_free(CrdtObjectIter* iter);
uint32_t crdt_object_iter_next_entry(CrdtObjectIter* iter, const char** key, size_t* keyLength,
                                     ValueTree** value);
uint32_t crdt_object_iter_next_item(CrdtObjectIter* iter, ValueTree** value);

CrdtPath* crdt_path_new();
CrdtPath* crdt_path_clone(const CrdtPath* path);
void crdt_path_free(CrdtPath* path);
void crdt_path_push_key(CrdtPath* path, const char* data, size_t length);
void crdt_path_push_index(CrdtPath* path, uint64_t index);
CrdtPathIter* crdt_path_iter_clone(const CrdtPathIter* iter);
void crdt_path_iter_free(CrdtPathIter* iter);
uint32_t crdt_path_iter_next(CrdtPathIter* iter, const char** key, size_t* keyLength,
                             uint64_t* index);

CrdtDocHandle* crdt_collection_get_doc(MstCollection* collection, const char* name, size_t length);
void crdt_doc_free(CrdtDocHandle* handle);
uint32_t crdt_doc_begin(CrdtDocHandle* handle);
uint32_t crdt_doc_commit(CrdtDocHandle* handle);
uint32_t crdt_doc_get(CrdtDocHandle* handle, const ObjId* start, const CrdtPath* path,
                      ValueTree* out);
uint32_t crdt_doc_put_value(CrdtDocHandle* handle, const ObjId* start, const CrdtPath* path,
                            const CrdtValue* value);
uint32_t crdt_doc_delete(CrdtDocHandle* handle, const ObjId* start, const CrdtPath* path);
// Inserts `value` into the list the path's parent names, so that it gets the
// path's last element (an index) as its visible index; 306 when that element
// is a key or the parent is no list.
uint32_t crdt_doc_insert_value(CrdtDocHandle* handle, const ObjId* start, const CrdtPath* path,
                               const CrdtValue* value);

void crdt_collection_put_doc(MstCollection* collection, const char* name, size_t length);
void crdt_collection_delete_doc(MstCollection* collection, const char* name, size_t length);
CrdtDocIter* crdt_collection_docs(MstCollection* collection, const char* start, size_t length);
uint32_t crdt_collection_docs_next(CrdtDocIter* iter, const char** name, size_t* length);
void crdt_collection_docs_free(CrdtDocIter* iter);
uint32_t crdt_collection_set_callback(MstCollection* collection, CrdtEventFunction function,
                                      void* userData);

}  // extern "C"

// The same as crdt_collection_set_callback for a callback object; stored only
// once the collection is initialized.
uint32_t crdt_collection_set_event_callback(MstCollection* collection,
                                            MstCollection::EventCallback callback);
// Run once with 0 when the collection becomes initialized; ignored once it is.
void crdt_collection_on_initialized(MstCollection* collection, std::function<void(int)> callback);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_C_API_H
