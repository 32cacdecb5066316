#include "crdt_client/crdt_client.h"

#include <limits>
#include <optional>

#include "crdt/c_api.h"
#include "crdt/crdt_log.h"
#include "crdt/transaction.h"

namespace zorva::crdt_client {

namespace {

// Versions only grow; one that reached the top of its range (a server may
// send any value) stays there rather than wrapping to an older one.
void folderBumpVersion(int64_t& version) {
  if (version < std::numeric_limits<int64_t>::max()) ++version;
}

// A new empty document of the folder that this client counts as its own, so
// that it is snapshotted like every local document.
void folderCreateDocument(crdt::MstCollection& folder, const std::string& name) {
  crdt::crdt_collection_put_doc(&folder, name.data(), name.size());
  if (crdt::Document* doc = folder.document(name)) doc->setInitialized(true);
}

// The object id of the map under `key` of `obj`; nothing when the key is
// absent or holds anything but a map.
std::optional<crdt::ObjId> folderMapAt(const crdt::Document& doc, const crdt::ObjId& obj,
                                       const std::string& key) {
  std::optional<crdt::ReadValue> value;
  if (doc.getValue(obj, key, &value) != 0 || !value) return std::nullopt;
  const auto* type = std::get_if<crdt::ObjType>(&value->value);
  if (type == nullptr || *type != crdt::kObjMap) return std::nullopt;
  return value->obj;
}

// Runs `edit` in one transaction on folder document `name` and commits it,
// so that the folder offers the document to the server again. The engine's
// results are not examined: a refused step leaves the document as it was.
template <typename Edit>
void folderEdit(crdt::MstCollection& folder, const std::string& name, Edit&& edit) {
  crdt::Document* doc = folder.document(name);
  if (doc == nullptr) return;
  crdt::Transaction tx(*doc);
  edit(tx);
  if (tx.commit()) folder.touch(*doc, name, folder.watchersOf(name));
}

}  // namespace

CrdtClient::CrdtClient(std::string device_id, std::vector<std::string> tickets)
    : session_(kRequestTimeoutS, std::string()), device_id_(device_id), folder_(device_id, std::string()) {
  session_.setIdentity(std::move(device_id), std::move(tickets));
  session_.syncMessageHandler = [this](MessageHolder& message) { return onMessage(message); };
  session_.syncMessageProvider = [this](std::string& body) { body = buildSyncMessage(); };
  session_.unknownUriHandler = [this](uint16_t uri, uint64_t seq, uint16_t code,
                                      std::span<const uint8_t> body) {
    return onSyncResponse(uri, seq, code, body);
  };
  session_.keepaliveEventProvider = [this](std::string& body) { body = buildKeepaliveEvent(); };
  // The folder holds one document per database under any name the server
  // sends, and it needs no first exchange.
  folder_.setReadAll(true);
  resetFolderSync();
  folder_.markInitialized();
}

CrdtClient::~CrdtClient() = default;

void CrdtClient::resetFolderSync() {
  folder_sync_.reset();
  folder_sync_ = std::make_unique<crdt::CollectionSyncState>(folder_, std::string());
  folder_sync_->markPeerTreeEmpty();
}

CollectionEntry* CrdtClient::findEntry(const std::string& database, const std::string& collection) {
  auto db = databases_.find(database);
  if (db == databases_.end()) return nullptr;
  auto it = db->second.find(collection);
  return it == db->second.end() ? nullptr : &it->second;
}

crdt::MstCollection* CrdtClient::findCollection(const std::string& database, const std::string& collection) {
  CollectionEntry* entry = findEntry(database, collection);
  return entry == nullptr ? nullptr : &entry->collection;
}

int64_t CrdtClient::collectionVersion(const std::string& database, const std::string& collection) {
  auto& inner = versions_[database];
  auto it = inner.find(collection);
  return it == inner.end() ? 0 : it->second;
}

void CrdtClient::updateFolder(const std::string& database, const std::string& collection,
                              const crdt::ActorId& actor, const std::vector<std::string>& readable) {
  CollectionMap& inner = databases_[database];
  auto [it, inserted] = inner.try_emplace(collection, actor, collection);
  if (!inserted) return;
  crdt::MstCollection& added = it->second.collection;
  folderBumpVersion(versions_[database][collection]);
  if (folder_.document(database) == nullptr) folderCreateDocument(folder_, database);
  CRDT_LOG(crdt::kCrdtInfo) << "update folder: " << database << ", " << collection;
  folderEdit(folder_, database, [&](crdt::Transaction& tx) {
    crdt::OpId list{};
    tx.put(crdt::kRootObj, collection, crdt::ObjType{crdt::kObjList}, &list);
    for (const std::string& name : readable) {
      CRDT_LOG(crdt::kCrdtInfo) << "readable: " << name;
      tx.insert(list, 0, crdt::ScalarValue{name});
      added.setReadAll(true);
    }
  });
}

void CrdtClient::addCollection(const std::string& database, const std::string& collection,
                               const crdt::ActorId& actor, const std::vector<std::string>& readable,
                               std::function<void(int)> on_initialized) {
  updateFolder(database, collection, actor, readable);
  crdt::MstCollection* added = findCollection(database, collection);
  if (added != nullptr && on_initialized) added->setInitializedCallback(std::move(on_initialized));
}

void CrdtClient::deleteCollection(const std::string& database, const std::string& collection) {
  CRDT_LOG(crdt::kCrdtInfo) << "delete db: " << database << ", coll: " << collection;
  CollectionMap& inner = databases_[database];
  if (inner.erase(collection) != 0) folderBumpVersion(versions_[database][collection]);
  if (inner.empty()) databases_.erase(database);
  crdt::Document* doc = folder_.document(database);
  if (doc == nullptr) return;
  folderEdit(folder_, database, [&](crdt::Transaction& tx) { tx.remove(crdt::kRootObj, collection); });
  crdt::Materialized root;
  if (doc->getObject(crdt::kRootObj, &root) == 0 && root.entries.empty()) {
    crdt::crdt_collection_delete_doc(&folder_, database.data(), database.size());
  }
}

void CrdtClient::keepAliveDoc(const std::string& database, const std::string& collection,
                              const std::string& document, uint64_t ttl_ms) {
  crdt::Document* doc = folder_.document(database);
  if (ttl_ms == 0) {
    if (doc == nullptr) return;
    std::optional<crdt::ObjId> ephemeral = folderMapAt(*doc, crdt::kRootObj, kEphemeralKey);
    if (!ephemeral) return;
    std::optional<crdt::ObjId> entries = folderMapAt(*doc, *ephemeral, collection);
    if (!entries) return;
    folderEdit(folder_, database, [&](crdt::Transaction& tx) { tx.remove(*entries, document); });
    return;
  }
  if (doc == nullptr) {
    folderCreateDocument(folder_, database);
    doc = folder_.document(database);
    if (doc == nullptr) return;
  }
  // Each missing level is made in a transaction of its own. A level that
  // holds something other than a map is left as it is, and so is the entry.
  auto mapUnder = [&](const crdt::ObjId& parent, const std::string& key) -> std::optional<crdt::ObjId> {
    std::optional<crdt::ReadValue> value;
    if (doc->getValue(parent, key, &value) != 0) return std::nullopt;
    if (value) return folderMapAt(*doc, parent, key);
    folderEdit(folder_, database,
               [&](crdt::Transaction& tx) { tx.put(parent, key, crdt::ObjType{crdt::kObjMap}); });
    return folderMapAt(*doc, parent, key);
  };
  std::optional<crdt::ObjId> ephemeral = mapUnder(crdt::kRootObj, kEphemeralKey);
  if (!ephemeral) return;
  std::optional<crdt::ObjId> entries = mapUnder(*ephemeral, collection);
  if (!entries) return;
  folderEdit(folder_, database,
             [&](crdt::Transaction& tx) { tx.put(*entries, document, crdt::ScalarValue{ttl_ms}); });
}

}  // namespace zorva::crdt_client
