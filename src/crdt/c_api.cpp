#include "crdt/c_api.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crdt/collection_sync.h"
#include "crdt/transaction.h"

namespace zorva::crdt {

struct CrdtValue {
  Value value{ScalarValue{int64_t{0}}};
};

struct CrdtObjectIter {
  ValueTree* tree = nullptr;
  bool map = false;
  size_t next = 0;
};

struct CrdtPath {
  Path elements;
};

struct CrdtPathIter {
  const Path* elements = nullptr;
  size_t next = 0;
};

// Finds its document again on every call: a document recreated or removed
// since the handle was made is gone for the handle.
struct CrdtDocHandle {
  MstCollection* collection = nullptr;
  std::string name;
  uint64_t generation = 0;
  std::unique_ptr<Transaction> tx;
  // The document as last found, good while the collection has created and
  // destroyed nothing since: a write of a few keys then costs no lookups
  // by name after the first.
  mutable Document* found = nullptr;
  mutable uint64_t foundAt = 0;

  Document* document() const {
    if (found != nullptr && foundAt == collection->generation) return found;
    found = nullptr;
    if (collection->generationOf(name) != generation) return nullptr;
    Document* doc = collection->document(name);
    if (doc != nullptr) {
      found = doc;
      foundAt = collection->generation;
    }
    return doc;
  }
  void dropTransaction() {
    if (!tx) return;
    if (Document* doc = document()) collection->unregisterTransaction(*doc);
    tx.reset();
  }
};

struct CrdtDocIter {
  MstCollection* collection = nullptr;
  std::string next;
  bool started = false;
  bool done = false;
};

namespace {

template <typename T>
bool capiHolds(const ScalarValue* s) {
  return s != nullptr && std::holds_alternative<T>(*s);
}

template <typename T, typename Out>
uint32_t capiGet(const ScalarValue* s, Out* out) {
  if (!capiHolds<T>(s) || out == nullptr) return kCrdtApiWrongKind;
  *out = static_cast<Out>(std::get<T>(*s));
  return 0;
}

bool capiStringOk(const char* data, size_t length) { return data != nullptr || length == 0; }

std::string capiString(const char* data, size_t length) {
  return length == 0 ? std::string() : std::string(data, length);
}

// The parent object of the path's last element.
std::optional<ObjId> capiResolve(const Document& doc, const ObjId* start, const Path& path) {
  ObjId current = start != nullptr ? *start : kRootObj;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    std::optional<ReadValue> v;
    const int code = std::holds_alternative<std::string>(path[i])
                         ? doc.getValue(current, std::get<std::string>(path[i]), &v)
                         : doc.getValue(current, std::get<uint64_t>(path[i]), &v);
    if (code != 0 || !v || !std::holds_alternative<ObjType>(v->value)) return std::nullopt;
    current = v->obj;
  }
  return current;
}

Transaction::Prop capiProp(const PathElement& e) {
  if (const auto* k = std::get_if<std::string>(&e)) return Transaction::Prop{*k};
  return Transaction::Prop{std::get<uint64_t>(e)};
}

// The transaction's refusals in the API's own terms.
uint32_t capiTxCode(int code) {
  switch (code) {
    case kCrdtOk:
      return 0;
    case kCrdtNotMap:
    case kCrdtNotList:
      return kCrdtApiWrongKind;
    case kCrdtFinished:
      return kCrdtApiNoTx;
    default:
      return kCrdtApiNoTarget;
  }
}

// The parent of an edit's last element, in order: a live document, an
// open transaction, a non-empty path that resolves.
uint32_t capiEditTarget(const CrdtDocHandle* handle, const ObjId* start, const CrdtPath* path,
                        ObjId* parent) {
  if (handle == nullptr || path == nullptr) return kCrdtApiWrongKind;
  const Document* doc = handle->document();
  if (doc == nullptr) return kCrdtApiNoTarget;
  if (!handle->tx) return kCrdtApiNoTx;
  if (path->elements.empty()) return kCrdtApiNoTarget;
  std::optional<ObjId> resolved = capiResolve(*doc, start, path->elements);
  if (!resolved) return kCrdtApiNoTarget;
  *parent = *resolved;
  return 0;
}

}  // namespace

extern "C" {

CrdtValue* crdt_value_new() { return new CrdtValue; }
void crdt_value_free(CrdtValue* value) { delete value; }
bool crdt_value_is_map(const CrdtValue* value) {
  return value != nullptr && std::holds_alternative<ObjType>(value->value) &&
         std::get<ObjType>(value->value) == kObjMap;
}
bool crdt_value_is_list(const CrdtValue* value) {
  return value != nullptr && std::holds_alternative<ObjType>(value->value) &&
         std::get<ObjType>(value->value) == kObjList;
}
ScalarValue* crdt_value_scalar(CrdtValue* value) {
  if (value == nullptr) return nullptr;
  return std::get_if<ScalarValue>(&value->value);
}
ScalarValue* crdt_value_make_scalar(CrdtValue* value) {
  if (value == nullptr) return nullptr;
  value->value = ScalarValue{int64_t{0}};
  return &std::get<ScalarValue>(value->value);
}
void crdt_value_make_map(CrdtValue* value) {
  if (value != nullptr) value->value = kObjMap;
}
void crdt_value_make_list(CrdtValue* value) {
  if (value != nullptr) value->value = kObjList;
}
void crdt_value_set_uint(ScalarValue* scalar, uint64_t v) {
  if (scalar != nullptr) *scalar = v;
}
void crdt_value_set_bool(ScalarValue* scalar, uint8_t v) {
  if (scalar != nullptr) *scalar = v != 0;
}
void crdt_value_set_string(ScalarValue* scalar, const char* data, size_t length) {
  if (scalar != nullptr && capiStringOk(data, length)) *scalar = capiString(data, length);
}
bool crdt_value_is_int(const ScalarValue* s) { return capiHolds<int64_t>(s); }
bool crdt_value_is_uint(const ScalarValue* s) { return capiHolds<uint64_t>(s); }
bool crdt_value_is_f64(const ScalarValue* s) { return capiHolds<double>(s); }
bool crdt_value_is_bool(const ScalarValue* s) { return capiHolds<bool>(s); }
bool crdt_value_is_string(const ScalarValue* s) { return capiHolds<std::string>(s); }
bool crdt_value_is_counter(const ScalarValue* s) { return capiHolds<CounterValue>(s); }
uint32_t crdt_value_get_int(const ScalarValue* s, int64_t* out) { return capiGet<int64_t>(s, out); }
uint32_t crdt_value_get_uint(const ScalarValue* s, uint64_t* out) {
  return capiGet<uint64_t>(s, out);
}
uint32_t crdt_value_get_f64(const ScalarValue* s, double* out) { return capiGet<double>(s, out); }
uint32_t crdt_value_get_bool(const ScalarValue* s, uint8_t* out) { return capiGet<bool>(s, out); }
uint32_t crdt_value_get_string(const ScalarValue* s, const char** data, size_t* length) {
  if (!capiHolds<std::string>(s) || data == nullptr || length == nullptr) return kCrdtApiWrongKind;
  const std::string& str = std::get<std::string>(*s);
  *data = str.data();
  *length = str.size();
  return 0;
}
uint32_t crdt_value_get_counter(const ScalarValue* s, int64_t* out) {
  if (!capiHolds<CounterValue>(s) || out == nullptr) return kCrdtApiWrongKind;
  *out = std::get<CounterValue>(*s).value;
  return 0;
}

ValueTree* crdt_object_new() {
  auto* tree = new ValueTree;
  tree->scalar = int64_t{0};
  return tree;
}
void crdt_object_free(ValueTree* tree) { delete tree; }
bool crdt_object_is_scalar(const ValueTree* tree) {
  return tree != nullptr && tree->kind == Materialized::kScalar;
}
bool crdt_object_is_list(const ValueTree* tree) {
  return tree != nullptr && tree->kind == Materialized::kList;
}
ScalarValue* crdt_object_scalar(ValueTree* tree) {
  return crdt_object_is_scalar(tree) ? &tree->scalar : nullptr;
}
CrdtObjectIter* crdt_object_iter(ValueTree* tree) {
  if (tree == nullptr || tree->kind == Materialized::kScalar) return nullptr;
  return new CrdtObjectIter{tree, tree->kind == Materialized::kMap, 0};
}
void crdt_object_iter_free(CrdtObjectIter* iter) { delete iter; }
uint32_t crdt_object_iter_next_entry(CrdtObjectIter* iter, const char** key, size_t* keyLength,
                                     ValueTree** value) {
  if (iter == nullptr || !iter->map || key == nullptr || keyLength == nullptr || value == nullptr) {
    return kCrdtApiWrongKind;
  }
  if (iter->next >= iter->tree->entries.size()) return kCrdtApiEnd;
  auto& [k, v] = iter->tree->entries[iter->next++];
  *key = k.data();
  *keyLength = k.size();
  *value = &v;
  return 0;
}
uint32_t crdt_object_iter_next_item(CrdtObjectIter* iter, ValueTree** value) {
  if (iter == nullptr || iter->map || value == nullptr) return kCrdtApiWrongKind;
  if (iter->next >= iter->tree->items.size()) return kCrdtApiEnd;
  *value = &iter->tree->items[iter->next++];
  return 0;
}

CrdtPath* crdt_path_new() { return new CrdtPath; }
CrdtPath* crdt_path_clone(const CrdtPath* path) {
  return path == nullptr ? nullptr : new CrdtPath(*path);
}
void crdt_path_free(CrdtPath* path) { delete path; }
void crdt_path_push_key(CrdtPath* path, const char* data, size_t length) {
  if (path != nullptr && capiStringOk(data, length)) {
    path->elements.emplace_back(capiString(data, length));
  }
}
void crdt_path_push_index(CrdtPath* path, uint64_t index) {
  if (path != nullptr) path->elements.emplace_back(index);
}
CrdtPathIter* crdt_path_iter_clone(const CrdtPathIter* iter) {
  return iter == nullptr ? nullptr : new CrdtPathIter(*iter);
}
void crdt_path_iter_free(CrdtPathIter* iter) { delete iter; }
uint32_t crdt_path_iter_next(CrdtPathIter* iter, const char** key, size_t* keyLength,
                             uint64_t* index) {
  if (iter == nullptr || iter->elements == nullptr) return kCrdtApiWrongKind;
  if (iter->next >= iter->elements->size()) return kCrdtApiEnd;
  const PathElement& e = (*iter->elements)[iter->next++];
  if (const auto* k = std::get_if<std::string>(&e)) {
    if (key != nullptr) *key = k->data();
    if (keyLength != nullptr) *keyLength = k->size();
  } else if (index != nullptr) {
    *index = std::get<uint64_t>(e);
  }
  return 0;
}

CrdtDocHandle* crdt_collection_get_doc(MstCollection* collection, const char* name,
                                       size_t length) {
  if (collection == nullptr || !capiStringOk(name, length)) return nullptr;
  std::string n = capiString(name, length);
  Document* doc = collection->document(n);
  if (doc == nullptr) return nullptr;
  // A handle is taken to edit the document, which in a large collection is
  // cold: its lines are asked for all at once, while the handle is made.
  doc->prefetch(0);
  auto* handle = new CrdtDocHandle;
  handle->collection = collection;
  handle->generation = collection->generationOf(n);
  handle->name = std::move(n);
  handle->found = doc;
  handle->foundAt = collection->generation;
  return handle;
}

void crdt_doc_free(CrdtDocHandle* handle) {
  if (handle == nullptr) return;
  handle->dropTransaction();
  delete handle;
}

uint32_t crdt_doc_begin(CrdtDocHandle* handle) {
  if (handle == nullptr) return kCrdtApiWrongKind;
  Document* doc = handle->document();
  if (doc == nullptr) return kCrdtApiNoTarget;
  if (handle->tx) return kCrdtApiTxOpen;
  doc->prefetch(1);
  handle->tx = std::make_unique<Transaction>(*doc);
  handle->collection->registerTransaction(*doc, handle->tx.get());
  doc->prefetch(2);
  return 0;
}

uint32_t crdt_doc_commit(CrdtDocHandle* handle) {
  if (handle == nullptr) return kCrdtApiWrongKind;
  Document* doc = handle->document();
  if (doc == nullptr) {
    handle->tx.reset();  // rolled back when its document went
    return kCrdtApiNoTarget;
  }
  if (!handle->tx) return kCrdtApiNoTx;
  if (handle->tx->commit()) {
    MstCollection& c = *handle->collection;
    c.touch(*doc, handle->name, c.watchersOf(handle->name));
  }
  handle->dropTransaction();
  return 0;
}

uint32_t crdt_doc_get(CrdtDocHandle* handle, const ObjId* start, const CrdtPath* path,
                      ValueTree* out) {
  if (handle == nullptr || path == nullptr || out == nullptr) return kCrdtApiWrongKind;
  const Document* doc = handle->document();
  if (doc == nullptr) return kCrdtApiNoTarget;
  const Path& p = path->elements;
  ObjId target = start != nullptr ? *start : kRootObj;
  if (!p.empty()) {
    std::optional<ObjId> parent = capiResolve(*doc, start, p);
    if (!parent) return kCrdtApiNoTarget;
    std::optional<ReadValue> v;
    const int code = std::holds_alternative<std::string>(p.back())
                         ? doc->getValue(*parent, std::get<std::string>(p.back()), &v)
                         : doc->getValue(*parent, std::get<uint64_t>(p.back()), &v);
    if (code != 0 || !v) return kCrdtApiNoTarget;
    if (const auto* s = std::get_if<ScalarValue>(&v->value)) {
      *out = Materialized{};
      out->scalar = *s;
      return 0;
    }
    target = v->obj;
  }
  Materialized m;
  if (doc->materialize(target, &m) != 0) return kCrdtApiNoTarget;
  *out = std::move(m);
  return 0;
}

uint32_t crdt_doc_put_value(CrdtDocHandle* handle, const ObjId* start, const CrdtPath* path,
                            const CrdtValue* value) {
  if (value == nullptr) return kCrdtApiWrongKind;
  ObjId parent;
  if (uint32_t code = capiEditTarget(handle, start, path, &parent); code != 0) return code;
  return capiTxCode(handle->tx->put(parent, capiProp(path->elements.back()), value->value));
}

uint32_t crdt_doc_delete(CrdtDocHandle* handle, const ObjId* start, const CrdtPath* path) {
  ObjId parent;
  if (uint32_t code = capiEditTarget(handle, start, path, &parent); code != 0) return code;
  return capiTxCode(handle->tx->remove(parent, capiProp(path->elements.back())));
}

uint32_t crdt_doc_insert_value(CrdtDocHandle* handle, const ObjId* start, const CrdtPath* path,
                               const CrdtValue* value) {
  if (value == nullptr) return kCrdtApiWrongKind;
  ObjId parent;
  if (uint32_t code = capiEditTarget(handle, start, path, &parent); code != 0) return code;
  const auto* index = std::get_if<uint64_t>(&path->elements.back());
  if (index == nullptr) return kCrdtApiWrongKind;
  return capiTxCode(handle->tx->insert(parent, *index, value->value));
}

void crdt_collection_put_doc(MstCollection* collection, const char* name, size_t length) {
  if (collection == nullptr || !capiStringOk(name, length)) return;
  const std::string n = capiString(name, length);
  const std::vector<WatchHandle*> handles = collection->watchersOf(n);
  collection->destroyDocument(n);
  collection->tree.putLocal(n, collection->actorId);
  Document& doc = collection->createDocument(n);
  collection->touch(doc, n, handles);
  for (CollectionSyncState* peer : collection->peers()) {
    peer->docStates[n] = peer->freshDocState();
  }
  if (const MstEntry* entry = collection->tree.entryOf(false, n)) {
    for (WatchHandle* h : handles) h->putAsNew(n, *entry);
  }
}

void crdt_collection_delete_doc(MstCollection* collection, const char* name, size_t length) {
  if (collection == nullptr || !capiStringOk(name, length)) return;
  const std::string n = capiString(name, length);
  if (collection->document(n) == nullptr) return;
  const std::vector<WatchHandle*> handles = collection->watchersOf(n);
  collection->tree.removeLocal(n, collection->actorId);
  collection->destroyDocument(n);
  for (CollectionSyncState* peer : collection->peers()) peer->docStates.erase(n);
  if (const MstEntry* tombstone = collection->tree.entryOf(true, n)) {
    for (WatchHandle* h : handles) h->remove(n, *tombstone);
  }
}

CrdtDocIter* crdt_collection_docs(MstCollection* collection, const char* start, size_t length) {
  if (collection == nullptr || !capiStringOk(start, length)) return nullptr;
  auto* iter = new CrdtDocIter;
  iter->collection = collection;
  iter->next = capiString(start, length);
  return iter;
}

uint32_t crdt_collection_docs_next(CrdtDocIter* iter, const char** name, size_t* length) {
  if (iter == nullptr || name == nullptr || length == nullptr) return kCrdtApiWrongKind;
  if (iter->done) return kCrdtApiEnd;
  auto& docs = iter->collection->documents;
  // Found again by name each time: documents may come and go in between.
  auto it = iter->started ? docs.upper_bound(iter->next) : docs.lower_bound(iter->next);
  if (it == docs.end()) {
    iter->done = true;
    return kCrdtApiEnd;
  }
  iter->started = true;
  iter->next = it->first;
  *name = it->first.data();
  *length = it->first.size();
  return 0;
}

void crdt_collection_docs_free(CrdtDocIter* iter) { delete iter; }

uint32_t crdt_collection_set_callback(MstCollection* collection, CrdtEventFunction function,
                                      void* userData) {
  if (collection == nullptr) return kCrdtApiWrongKind;
  if (function == nullptr) {
    collection->setEventCallback(nullptr);
    return 0;
  }
  collection->setEventCallback([function, userData](const std::string& name, const Path& path,
                                                    int kind, const Value& value) {
    CrdtPathIter iter{&path, 0};
    CrdtValue v{value};
    function(name.data(), name.size(), &iter, kind, &v, userData);
  });
  return 0;
}

}  // extern "C"

uint32_t crdt_collection_set_event_callback(MstCollection* collection,
                                            MstCollection::EventCallback callback) {
  if (collection == nullptr) return kCrdtApiWrongKind;
  collection->setEventCallback(std::move(callback));
  return 0;
}

void crdt_collection_on_initialized(MstCollection* collection, std::function<void(int)> callback) {
  if (collection != nullptr) collection->setInitializedCallback(std::move(callback));
}

}  // namespace zorva::crdt
