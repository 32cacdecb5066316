// The exchange of collection sync messages over the session, and what a
// disconnect and a compaction do to the client's collections.
#include <vector>

#include "crdt/crdt_log.h"
#include "crdt_client/crdt_client.h"
#include "crdt_client/proxy_client/crsync.pb-c.h"

namespace zorva::crdt_client {

SessionResult CrdtClient::onMessage(MessageHolder& holder) {
  const auto* message = holder.as<Crsync__SyncMessage>(crsync__sync_message__descriptor);
  const size_t count = message == nullptr ? 0 : message->n_items;
  for (size_t i = 0; i < count; ++i) {
    const Crsync__Item* item = message->items[i];
    // Copies: a callback below may delete the collection or the client.
    const std::string database = item->database != nullptr ? item->database : "";
    const std::string collection = item->collection != nullptr ? item->collection : "";
    const uint8_t* diff = item->diff.data;
    const size_t diff_size = item->diff.len;
    if (database.empty() && collection == kFolderCollection) {
      const int rc = crdt::receiveFolderMessage(*folder_sync_, diff, diff_size);
      if (rc == 0) continue;
      CRDT_LOG(crdt::kCrdtError) << "recv folder msg failed: " << rc;
      if (rc == kCollectionErrorMessage && exception_) {
        ExceptionFn callback = exception_;
        callback(database, collection);
      }
      return {rc, {}};
    }
    CollectionEntry* entry = findEntry(database, collection);
    if (entry == nullptr) continue;
    const int64_t current = collectionVersion(database, collection);
    const int64_t version = item->version;
    if (current < version) {
      versions_[database][collection] = version;
      CRDT_LOG(crdt::kCrdtInfo) << "recv msg: " << collection << ", version: " << version
                                << ", current version: " << current << ", reset connection state";
      entry->sync.reset();
    } else if (version < current) {
      CRDT_LOG(crdt::kCrdtInfo) << "ignore msg: " << collection << ", version: " << version
                                << ", current version: " << current;
      continue;
    }
    const int rc = crdt::receiveFolderMessage(entry->sync, diff, diff_size);
    if (rc == 0) continue;
    CRDT_LOG(crdt::kCrdtError) << "recv msg failed: " << rc;
    if (rc == kCollectionRefused || rc == kCollectionErrorMessage) {
      if (exception_) {
        ExceptionFn callback = exception_;
        callback(database, collection);
      }
      return {rc, {}};
    }
  }
  return {kSessionOk, session_.buildIdleSyncData()};
}

namespace {

ProtobufCBinaryData syncBinary(const crdt::Bytes& bytes) {
  return {bytes.size(), const_cast<uint8_t*>(bytes.data())};
}

}  // namespace

std::string CrdtClient::buildSyncMessage() {
  // The engine's messages and the items pointing into them live until the
  // message is packed.
  std::vector<crdt::Bytes> diffs;
  std::vector<Crsync__Item> items;
  std::vector<const std::string*> names;  // database, collection per item
  for (auto& [database, inner] : databases_) {
    for (auto& [collection, entry] : inner) {
      crdt::Bytes bytes = crdt::generateFolderMessage(entry.sync);
      if (bytes.empty()) continue;
      diffs.push_back(std::move(bytes));
      names.push_back(&database);
      names.push_back(&collection);
    }
  }
  crdt::Bytes folder_bytes = crdt::generateFolderMessage(*folder_sync_);
  if (diffs.empty() && folder_bytes.empty()) return {};

  items.reserve(diffs.size() + 1);
  for (size_t i = 0; i < diffs.size(); ++i) {
    Crsync__Item item = CRSYNC__ITEM__INIT;
    item.database = const_cast<char*>(names[2 * i]->c_str());
    item.collection = const_cast<char*>(names[2 * i + 1]->c_str());
    item.diff = syncBinary(diffs[i]);
    item.version = collectionVersion(*names[2 * i], *names[2 * i + 1]);
    items.push_back(item);
  }
  if (!folder_bytes.empty()) {
    Crsync__Item item = CRSYNC__ITEM__INIT;
    item.collection = const_cast<char*>(kFolderCollection);
    item.diff = syncBinary(folder_bytes);
    items.push_back(item);
  }
  std::vector<Crsync__Item*> pointers;
  pointers.reserve(items.size());
  for (Crsync__Item& item : items) pointers.push_back(&item);
  Crsync__SyncMessage message = CRSYNC__SYNC_MESSAGE__INIT;
  message.n_items = pointers.size();
  message.items = pointers.data();
  std::string out(crsync__sync_message__get_packed_size(&message), '\0');
  crsync__sync_message__pack(&message, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

void CrdtClient::disconnect() {
  for (auto& [database, inner] : databases_) {
    for (auto& [collection, entry] : inner) entry.sync.reset();
  }
  resetFolderSync();
  // Last: a request callback that gets 101 here may destroy the client.
  session_.reset();
}

void CrdtClient::compact() {
  folder_.compact();
  for (auto& [database, inner] : databases_) {
    for (auto& [collection, entry] : inner) entry.collection.compact();
  }
  folder_.createCheckpoint();
  for (auto& [database, inner] : databases_) {
    for (auto& [collection, entry] : inner) entry.collection.createCheckpoint();
  }
}

}  // namespace zorva::crdt_client
