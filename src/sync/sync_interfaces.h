// The interfaces between the sync client and its two neighbours: the byte
// transport the messaging session provides, and the presence component that
// observes collections and databases.
#ifndef ZP_SYNC_SYNC_INTERFACES_H
#define ZP_SYNC_SYNC_INTERFACES_H

#include <cstddef>
#include <cstdint>

namespace zorva::base {

// One change of a collection event: the engine's event kind, the path of the
// change and the changed value as JSON text. Texts live during the event.
struct CollectionChange {
  int32_t kind = 0;
  const char* path = nullptr;
  const char* value = nullptr;
};

// What the transport tells the sync client. May be called on the
// transport's own thread.
class ISyncTransportObserver {
 public:
  virtual void onConnectResult(bool connected) = 0;
  virtual void onDisconnected() = 0;
  virtual void onError(int code) = 0;
  // One whole sync frame (without its length prefix); copied before use.
  virtual void onDataReceived(const void* data, size_t len) = 0;
  virtual ~ISyncTransportObserver() = default;
};

// The byte link to the sync server. Slots 0 and 1 are the session's own.
class ISyncTransport {
 public:
  virtual void startSync() = 0;
  virtual void notifySyncAbort() = 0;
  // Hands bytes to the link; a frame goes as its prefix, then its body.
  virtual void send(const void* data, size_t len) = 0;
  // Installs (null: removes) the observer.
  virtual void setObserver(ISyncTransportObserver* observer) = 0;
  virtual ~ISyncTransport() = default;
};

// Events of the sync client; texts live during the call.
class ISyncClientObserver {
 public:
  virtual void onCollectionEvent(const char* previousSnapshot, const char* currentSnapshot,
                                 const char* collection, const char* docName, const CollectionChange* changes,
                                 int count) = 0;
  // database null: the whole link (error -5 for a lost connection).
  virtual void onDatabaseEvent(const char* database, int error) = 0;
  virtual void onCollectionException(const char* database, const char* collection) = 0;
  virtual ~ISyncClientObserver() = default;
};

struct SyncClientConfig {
  int32_t heartbeatIntervalMs = 1000;  // 0 keeps the CRDT client's default
  uint32_t connectionTimeoutSec = 10;
  uint8_t singleObserver = 0;
  uint32_t compactIntervalMs = 3600000;
};

}  // namespace zorva::base

#endif  // ZP_SYNC_SYNC_INTERFACES_H
