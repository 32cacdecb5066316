// The sync client's operations on databases, collections and documents, and
// the completions the CRDT client calls back into (on the main queue, from
// inside its tick or receive).
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/log/log.h"
#include "base/string_impl.h"
#include "crdt/c_api.h"
#include "crdt_client/crdt_client_api.h"
#include "sync/sync_client.h"
#include "sync/sync_json.h"

namespace zorva::base {

namespace {

constexpr const char* kOpsTag = "[sync_client]";

std::string opsText(const char* text) { return text != nullptr ? text : ""; }
std::string opsKey(const std::string& database, const std::string& collection) {
  return database + "." + collection;
}

// A one-key path holding the whole path text (it is not split at dots).
crdt::CrdtPath* opsOneKeyPath(const std::string& key) {
  crdt::CrdtPath* path = crdt::crdt_path_new();
  crdt::crdt_path_push_key(path, key.data(), key.size());
  return path;
}

// Runs `edit` on the named document inside one transaction; -12 when the
// collection does not hold it (no transaction is opened then).
template <typename Edit>
int opsEdit(crdt::MstCollection* collection, const std::string& doc, Edit&& edit) {
  crdt::CrdtDocHandle* handle = crdt::crdt_collection_get_doc(collection, doc.data(), doc.size());
  if (handle == nullptr) return -12;
  crdt::crdt_doc_begin(handle);
  const int rc = edit(handle);
  crdt::crdt_doc_commit(handle);
  crdt::crdt_doc_free(handle);
  return rc;
}

}  // namespace

SyncClient::SyncRequest* SyncClient::newRequest(RequestMap& map, const std::string& database,
                                                const std::string& collection, ResultFn callback) {
  const uint64_t id = next_request_id_++;
  auto request = std::make_unique<SyncRequest>(SyncRequest{this, id, database, collection, std::move(callback)});
  SyncRequest* raw = request.get();
  map.emplace(id, std::move(request));
  return raw;
}

crdt::MstCollection* SyncClient::createdCollection(const std::string& database, const std::string& collection) {
  auto it = created_collections_.find(opsKey(database, collection));
  if (it != created_collections_.end()) return it->second;
  log(kLogInfo, "%s collection %s in database %s not created", kOpsTag, collection.c_str(), database.c_str());
  return nullptr;
}

// ---- databases ----

int SyncClient::connectDatabaseInternal(const char* database, ResultFn callback) {
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr) return -9;
  // The record stays in its map until its completion, or until the client
  // goes (its CRDT client goes first and calls nothing back).
  SyncRequest* request = newRequest(connect_requests_, database, {}, std::move(callback));
  crdt_client::crdt_client_connect_database(
      crdt_client_, database, nullptr, 0,
      [](int code, const char*, const char*, size_t, void* user) {
        auto* r = static_cast<SyncRequest*>(user);
        r->client->completeConnect(r->id, code);
      },
      request);
  pending_databases_.insert(database);
  tick();
  return 0;
}

void SyncClient::completeConnect(uint64_t id, int code) {
  auto it = connect_requests_.find(id);
  if (it == connect_requests_.end()) return;
  std::unique_ptr<SyncRequest> request = std::move(it->second);
  connect_requests_.erase(it);
  log(kLogInfo, "%s connect database %s return with error %d", kOpsTag, request->database.c_str(), code);
  if (code != 0) {
    if (request->callback) request->callback(-3);
    return;
  }
  log(kLogError, "%s connect database succeed, will sync folder", kOpsTag);
  connected_databases_.insert(request->database);
  if (request->callback) request->callback(0);
  pending_databases_.erase(request->database);
  tick();
}

int SyncClient::disconnectDatabaseInternal(const char* database, ResultFn callback) {
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr) return -9;
  SyncRequest* request = newRequest(disconnect_requests_, database, {}, std::move(callback));
  crdt_client::crdt_client_disconnect_database(
      crdt_client_, database,
      [](int code, const char*, void* user) {
        auto* r = static_cast<SyncRequest*>(user);
        r->client->completeDisconnect(r->id, code);
      },
      request);
  connected_databases_.erase(database);
  tick();
  return 0;
}

void SyncClient::completeDisconnect(uint64_t id, int code) {
  auto it = disconnect_requests_.find(id);
  if (it == disconnect_requests_.end()) return;
  std::unique_ptr<SyncRequest> request = std::move(it->second);
  disconnect_requests_.erase(it);
  log(kLogInfo, "%s disconnect database %s return with error %d", kOpsTag, request->database.c_str(), code);
  if (request->callback) request->callback(code != 0 ? -4 : 0);
}

// ---- collections ----

int SyncClient::createCollectionInternal(const char* database_text, const char* collection_text,
                                         const char** readable, int count, const char**, int,
                                         ResultFn callback) {
  if (crdt_client_ == nullptr) return -10;
  const std::string database = opsText(database_text);
  const std::string collection = opsText(collection_text);
  if (connected_databases_.count(database) == 0) {
    log(kLogInfo, "%s database %s not connected", kOpsTag, database.c_str());
    return -5;
  }
  if (created_collections_.count(opsKey(database, collection)) != 0) return -8;
  const std::string actor = device_id_ + std::to_string(collection_seq_++);
  SyncRequest* request = newRequest(collection_requests_, database, collection, std::move(callback));
  std::vector<const char*> names;
  for (int i = 0; i < count && readable != nullptr; ++i) {
    if (readable[i] != nullptr) names.push_back(readable[i]);
  }
  crdt_client::crdt_client_add_collection(
      crdt_client_, database.c_str(), collection.c_str(), names.data(), static_cast<unsigned>(names.size()),
      actor.data(), actor.size(),
      [](int code, const char*, const char*, void* user) {
        auto* r = static_cast<SyncRequest*>(user);
        r->client->completeCollection(r->id, code);
      },
      request);
  pending_collections_[collection] = database;
  log(kLogInfo, "%s add collection %s in database %s to pending map", kOpsTag, collection.c_str(), database.c_str());
  tick();
  return 0;
}

void SyncClient::completeCollection(uint64_t id, int code) {
  auto it = collection_requests_.find(id);
  if (it == collection_requests_.end()) return;
  std::unique_ptr<SyncRequest> request = std::move(it->second);
  collection_requests_.erase(it);
  const std::string& database = request->database;
  const std::string& collection = request->collection;
  log(kLogInfo, "%s init collection %s in database %s return with error %d", kOpsTag, collection.c_str(),
      database.c_str(), code);
  if (code != 0) {
    if (request->callback) request->callback(-6);
  } else {
    crdt::MstCollection* handle =
        crdt_client::crdt_client_get_collection(crdt_client_, database.c_str(), collection.c_str());
    created_collections_.emplace(opsKey(database, collection), handle);
    if (request->callback) request->callback(0);
  }
  pending_collections_.erase(collection);
  log(kLogInfo, "%s remove collection %s in database %s from pending map", kOpsTag, collection.c_str(),
      database.c_str());
}

void SyncClient::clearPendingCollections() {
  for (const auto& [collection, database] : pending_collections_) {
    crdt_client::crdt_client_delete_collection(crdt_client_, database.c_str(), collection.c_str());
  }
  log(kLogInfo, "%s clear all pending collection due to disconnect", kOpsTag);
  // Their creations can no longer complete: each caller hears -6 once.
  std::vector<std::unique_ptr<SyncRequest>> dropped;
  for (auto it = collection_requests_.begin(); it != collection_requests_.end();) {
    auto pending = pending_collections_.find(it->second->collection);
    if (pending != pending_collections_.end() && pending->second == it->second->database) {
      dropped.push_back(std::move(it->second));
      it = collection_requests_.erase(it);
    } else {
      ++it;
    }
  }
  pending_collections_.clear();
  for (auto& request : dropped) {
    if (request->callback) request->callback(-6);
  }
}

int SyncClient::deleteCollectionInternal(const char* database_text, const char* collection_text, ResultFn callback,
                                         bool local_only) {
  if (crdt_client_ == nullptr) return -10;
  const std::string database = opsText(database_text);
  const std::string collection = opsText(collection_text);
  const std::string key = opsKey(database, collection);
  if (created_collections_.count(key) == 0) {
    log(kLogInfo, "%s collection %s in database %s may not init done, still perform delete operation", kOpsTag,
        collection.c_str(), database.c_str());
  }
  crdt_client::crdt_client_delete_collection(crdt_client_, database.c_str(), collection.c_str());
  created_collections_.erase(key);
  snapshot_caches_.erase(key);
  if (callback) callback(0);
  if (local_only) {
    log(kLogInfo, "%s delete collection %s in database %s locally", kOpsTag, collection.c_str(), database.c_str());
  } else {
    tick();
  }
  return 0;
}

int SyncClient::subscribeInternal(const char* database, const char* collection, util::AString* snapshot) {
  log(kLogInfo, "%s database:%s, collection:%s", kOpsTag, opsText(database).c_str(), opsText(collection).c_str());
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr || collection == nullptr) return -9;
  crdt::MstCollection* handle = createdCollection(database, collection);
  if (handle == nullptr) return -7;
  crdt_client::crdt_client_subscribe(
      crdt_client_, database, collection,
      [](const char* db, const char* coll, const char* doc, const crdt::CrdtPathIter* path, int kind,
         const crdt::CrdtValue* value, void* user) {
        static_cast<SyncClient*>(user)->onChange(db, coll, doc, path, kind, value);
      },
      this);
  std::string text;
  syncCollectionSnapshot(handle, collection, snapshotCache(database, collection), text);
  if (snapshot != nullptr) snapshot->reset(new StringImpl(text));
  last_snapshot_ = std::move(text);
  tick();
  return 0;
}

int SyncClient::unsubscribeInternal(const char* database, const char* collection, bool local_only) {
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr || collection == nullptr) return -9;
  crdt::MstCollection* handle = createdCollection(database, collection);
  if (handle == nullptr) return -7;
  crdt::crdt_collection_set_event_callback(handle, nullptr);
  if (local_only) {
    log(kLogInfo, "%s unsubscribe collection %s in database %s locally", kOpsTag, collection, database);
  } else {
    tick();
  }
  return 0;
}

// ---- documents ----

int SyncClient::putDocInternal(const char* database, const char* collection, const char* doc) {
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr || collection == nullptr || doc == nullptr) return -9;
  crdt::MstCollection* handle = createdCollection(database, collection);
  if (handle == nullptr) return -7;
  crdt::crdt_collection_put_doc(handle, doc, std::strlen(doc));
  tick();
  return 0;
}

int SyncClient::deleteDocInternal(const char* database, const char* collection, const char* doc, bool local_only) {
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr || collection == nullptr || doc == nullptr) return -9;
  crdt::MstCollection* handle = createdCollection(database, collection);
  if (handle == nullptr) return -7;
  crdt::crdt_collection_delete_doc(handle, doc, std::strlen(doc));
  if (local_only) {
    log(kLogInfo, "%s delete doc %s in collection %s of database %s locally", kOpsTag, doc, collection, database);
  } else {
    tick();
  }
  return 0;
}

int SyncClient::getDocsInternal(const char* database, const char* collection, util::AString* names,
                                uint32_t* size) {
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr || collection == nullptr || size == nullptr) return -9;
  crdt::MstCollection* handle = createdCollection(database, collection);
  if (handle == nullptr) return -7;
  std::vector<std::string> all;
  crdt::CrdtDocIter* iter = crdt::crdt_collection_docs(handle, nullptr, 0);
  const char* name = nullptr;
  size_t length = 0;
  while (iter != nullptr && crdt::crdt_collection_docs_next(iter, &name, &length) == 0) all.emplace_back(name, length);
  if (iter != nullptr) crdt::crdt_collection_docs_free(iter);
  const auto total = static_cast<uint32_t>(all.size());
  if (names == nullptr) return static_cast<int>(total);
  const uint32_t given = *size;
  const uint32_t n = std::min(given, total);
  *size = n;
  for (uint32_t i = 0; i < n; ++i) names[i].reset(new StringImpl(all[i]));
  return total > given ? static_cast<int>(total) : 0;
}

int SyncClient::putDocValueInternal(const char* database, const char* collection, const char* doc,
                                    const char* json) {
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr || collection == nullptr || doc == nullptr || json == nullptr) return -9;
  crdt::MstCollection* handle = createdCollection(database, collection);
  if (handle == nullptr) return -7;
  crdt::CrdtPath* root = crdt::crdt_path_new();
  const int rc = opsEdit(handle, doc, [&](crdt::CrdtDocHandle* d) { return syncWriteJson(d, json, root); });
  crdt::crdt_path_free(root);
  tick();
  return rc;
}

int SyncClient::updateDocValueInternal(const char* database, const char* collection, const char* doc,
                                       const char* path, const char* json) {
  if (crdt_client_ == nullptr) return -10;
  if (json == nullptr) return -9;
  crdt::MstCollection* handle = createdCollection(opsText(database), opsText(collection));
  if (handle == nullptr) return -7;
  crdt::CrdtPath* base = opsOneKeyPath(opsText(path));
  // Text that does not parse writes nothing and says so, as a put does.
  const int rc = opsEdit(handle, opsText(doc), [&](crdt::CrdtDocHandle* d) { return syncWriteJson(d, json, base); });
  crdt::crdt_path_free(base);
  tick();
  return rc;
}

int SyncClient::deleteDocValueInternal(const char* database, const char* collection, const char* doc,
                                       const char* path) {
  if (crdt_client_ == nullptr) return -10;
  if (path == nullptr) return -9;
  crdt::MstCollection* handle = createdCollection(opsText(database), opsText(collection));
  if (handle == nullptr) return -7;
  crdt::CrdtPath* target = opsOneKeyPath(path);
  const int rc = opsEdit(handle, opsText(doc), [&](crdt::CrdtDocHandle* d) {
    return static_cast<int>(crdt::crdt_doc_delete(d, nullptr, target));
  });
  crdt::crdt_path_free(target);
  tick();
  return rc;
}

int SyncClient::deleteDocValuesInternal(const char* database, const char* collection, const char* doc,
                                        const char** paths, uint32_t count) {
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr || collection == nullptr || doc == nullptr || paths == nullptr) {
    log(kLogError, "%s invalid params", kOpsTag);
    return -9;
  }
  crdt::MstCollection* handle = createdCollection(database, collection);
  if (handle == nullptr) return -7;
  const int rc = opsEdit(handle, doc, [&](crdt::CrdtDocHandle* d) {
    for (uint32_t i = 0; i < count; ++i) {
      if (paths[i] == nullptr) continue;
      crdt::CrdtPath* target = opsOneKeyPath(paths[i]);
      crdt::crdt_doc_delete(d, nullptr, target);
      crdt::crdt_path_free(target);
    }
    return 0;
  });
  tick();
  return rc;
}

int SyncClient::getDocValueInternal(const char* database, const char* collection, const char* doc,
                                    util::AString* value) {
  if (crdt_client_ == nullptr) return -10;
  crdt::MstCollection* handle = createdCollection(opsText(database), opsText(collection));
  if (handle == nullptr) return -7;
  std::string text;
  if (!syncDocumentText(handle, opsText(doc), text)) return -12;
  if (value != nullptr) value->reset(new StringImpl(std::move(text)));
  return 0;
}

int SyncClient::hasPathInternal(const char* database, const char* collection, const char* doc, const char* path,
                                bool* result) {
  auto answer = [result](bool v) {
    if (result != nullptr) *result = v;
  };
  answer(false);
  if (crdt_client_ == nullptr) return -10;
  if (path == nullptr) return -9;
  crdt::MstCollection* handle = createdCollection(opsText(database), opsText(collection));
  if (handle == nullptr) return -7;
  const std::string name = opsText(doc);
  crdt::CrdtDocHandle* d = crdt::crdt_collection_get_doc(handle, name.data(), name.size());
  if (d == nullptr) return -12;
  crdt::ValueTree* root = crdt::crdt_object_new();
  crdt::CrdtPath* empty = crdt::crdt_path_new();
  if (crdt::crdt_doc_get(d, nullptr, empty, root) == 0) answer(syncHasPath(*root, path));
  crdt::crdt_path_free(empty);
  crdt::crdt_object_free(root);
  crdt::crdt_doc_free(d);
  return 0;
}

int SyncClient::keepAliveDocInternal(const char* database, const char* collection, const char* doc,
                                     uint32_t ttl_ms, bool local_only) {
  if (crdt_client_ == nullptr) return -10;
  const std::string db = opsText(database);
  const std::string coll = opsText(collection);
  const std::string name = opsText(doc);
  if (createdCollection(db, coll) == nullptr) return -7;
  crdt_client::crdt_client_keep_alive_doc(crdt_client_, db.c_str(), coll.c_str(), name.c_str(), ttl_ms);
  if (local_only) {
    log(kLogInfo, "%s keep alive doc %s in collection %s of database %s locally", kOpsTag, name.c_str(),
        coll.c_str(), db.c_str());
  } else {
    tick();
  }
  return 0;
}

// ---- queries ----

int SyncClient::queryDocInternal(const char* database, const char* collection, const char* start,
                                 const char* end, int64_t limit, bool doc_only, bool count_only,
                                 QueryFn callback) {
  log(kLogInfo, "%s database:%s, collection:%s, range_start:%s, range_end:%s, limits:%ld, doc_only:%d, count_only:%d, ",
      kOpsTag, opsText(database).c_str(), opsText(collection).c_str(), opsText(start).c_str(), opsText(end).c_str(),
      static_cast<long>(limit), doc_only ? 1 : 0, count_only ? 1 : 0);
  if (crdt_client_ == nullptr) return -10;
  if (database == nullptr) return -9;
  if (connected_databases_.count(database) == 0) {
    log(kLogInfo, "%s database %s not connected", kOpsTag, database);
    return -5;
  }
  const uint64_t id = next_request_id_++;
  auto request = std::make_unique<QueryRequest>(QueryRequest{this, id, std::move(callback)});
  QueryRequest* raw = request.get();
  queries_.emplace(id, std::move(request));
  crdt_client::crdt_client_query_doc(
      crdt_client_, database, opsText(collection).c_str(), opsText(start).c_str(), opsText(end).c_str(), limit,
      doc_only ? 1 : 0, count_only ? 1 : 0,
      [](int code, const char** names, const char** values, int64_t count, int more, void* user) {
        auto* r = static_cast<QueryRequest*>(user);
        r->client->completeQuery(r->id, code, names, values, count, more);
      },
      raw);
  tick();
  return 0;
}

void SyncClient::completeQuery(uint64_t id, int code, const char** names, const char** values, int64_t count,
                               int more) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  std::unique_ptr<QueryRequest> request = std::move(it->second);
  queries_.erase(it);
  if (!request->callback) return;
  if (code != 0) {
    log(kLogInfo, "%s query doc return with error %d", kOpsTag, code);
    request->callback(-11, "", 0, false);
    return;
  }
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  if (names == nullptr) {
    request->callback(0, "[]", n, false);
    return;
  }
  // Names and values are quoted and escaped like every other text handed out.
  std::string text = "[";
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    if (names[i] == nullptr || names[i][0] == '\0') continue;
    if (!first) text.push_back(',');
    first = false;
    text += "{\"";
    appendSyncEscaped(text, names[i]);
    text += "\":";
    if (values[i] == nullptr || values[i][0] == '\0') {
      text += "{}";
    } else {
      text += values[i];
    }
    text.push_back('}');
  }
  text.push_back(']');
  request->callback(0, text.c_str(), n, more != 0);
}

// ---- collection change events ----

SyncSnapshotCache& SyncClient::snapshotCache(const std::string& database, const std::string& collection) {
  std::unique_ptr<SyncSnapshotCache>& cache = snapshot_caches_[opsKey(database, collection)];
  if (!cache) cache = std::make_unique<SyncSnapshotCache>();
  return *cache;
}

void SyncClient::onChange(const char* database, const char* collection, const char* doc, const crdt::CrdtPathIter* path,
                          int kind, const crdt::CrdtValue* value) {
  if (!change_batch_open_) changes_.clear();
  switch (kind) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 8:
      changes_.push_back(ChangeEntry{kind, syncPathText(path), syncEventValueText(value)});
      if (change_batch_open_) return;
      break;
    case 6:
      change_batch_open_ = true;
      return;
    case 7:
      change_batch_open_ = false;
      break;
    default:
      return;
  }
  auto created = created_collections_.find(opsKey(database, collection));
  crdt::MstCollection* handle = created != created_collections_.end() ? created->second : nullptr;
  std::string snapshot;
  snapshot.reserve(last_snapshot_.size() + last_snapshot_.size() / 8);
  if (handle != nullptr) syncCollectionSnapshot(handle, collection, snapshotCache(database, collection), snapshot);
  auto previous = std::make_shared<std::string>(std::move(last_snapshot_));
  auto current = std::make_shared<std::string>(snapshot);
  auto entries = std::make_shared<std::vector<ChangeEntry>>(changes_);
  const std::string coll(collection);
  const std::string name(doc);
  deliver([previous, current, entries, coll, name](ISyncClientObserver* o) {
    std::vector<CollectionChange> views;
    views.reserve(entries->size());
    for (const ChangeEntry& e : *entries) views.push_back(CollectionChange{e.kind, e.path.c_str(), e.value.c_str()});
    o->onCollectionEvent(previous->c_str(), current->c_str(), coll.c_str(), name.c_str(), views.data(),
                         static_cast<int>(views.size()));
  });
  last_snapshot_ = std::move(snapshot);
}

}  // namespace zorva::base
