// The document-sync client of the messaging client's presence: it owns one
// CRDT client per login, moves that client's bytes over an external
// transport (ISyncTransport) in length-prefixed frames, reconnects its
// databases after the link comes back and reports database and collection
// events to its observers.
//
// Thread: the internal bodies (the *Internal methods, tick, the transport
// tasks) run on the xpal main queue; the transport observer entries may be
// called on any thread and only log, queue a task under the client's
// reference and, for a lost link, raise the database event. In
// single-observer mode events are raised from the main-queue task, so the
// observer is never called on the transport's thread.
#ifndef ZP_SYNC_SYNC_CLIENT_H
#define ZP_SYNC_SYNC_CLIENT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <vector>

#include "base/xpal_wrappers.h"
#include "sync/sync_interfaces.h"
#include "zorva/zorva_string.h"

namespace zorva::crdt_client {
class CrdtClient;
struct crdt_buffer;
}  // namespace zorva::crdt_client

namespace zorva::crdt {
class MstCollection;
struct CrdtPathIter;
struct CrdtValue;
}  // namespace zorva::crdt

namespace zorva::base {

struct SyncSnapshotCache;

// The observers of multi-observer mode: each entry holds its own xpal
// reference over {observer, release}; destroying it releases the observer.
// Events are posted to the application event queue under the entry's
// reference, so an observer removed before its task runs is not called.
// add/remove take the write lock, notify the read lock for its copy.
class ObserverSet {
 public:
  using ReleaseFn = void (*)(ISyncClientObserver*);
  ObserverSet();
  ~ObserverSet();
  ObserverSet(const ObserverSet&) = delete;
  ObserverSet& operator=(const ObserverSet&) = delete;

  // -2 null; -1 already present; 0 added.
  int add(ISyncClientObserver* observer, ReleaseFn release);
  // -2 null or absent; 0 removed (its release function ran).
  int remove(ISyncClientObserver* observer);
  // Posts `event` for every observer, each under its own reference.
  void notify(const std::function<void(ISyncClientObserver*)>& event);
  size_t size();

 private:
  XpalRwLock lock_;
  std::map<ISyncClientObserver*, xpal_ref_t> entries_;
};

using syncClientCallback = void (*)(int32_t result);
using queryDocCallback = void (*)(int32_t error, const char* result, size_t count, bool more);

// Public methods check their arguments on the caller's thread, bind the
// caller's reference to the client's scope and run the internal body in a
// main-queue task under that reference (the client's own when none was
// given); the body's result completes the caller's reference. They answer 0
// when queued, -1 when the queue or the bind refused (1 for
// registerExternalTransport's bind), -9 for a null required argument.
// Waiting methods answer the body's result; called on the main queue they
// run it inline. Completion callbacks of connectDatabase,
// disconnectDatabase, createCollection and queryDoc run on the application
// event queue; those of login and deleteCollection in the main-queue task.
class SyncClient : public ISyncTransportObserver {
 public:
  using ResultFn = std::function<void(int)>;
  using QueryFn = std::function<void(int32_t error, const char* result, size_t count, bool more)>;

  explicit SyncClient(const SyncClientConfig& config);
  ~SyncClient() override;
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  // Reference counting, supplied by the wrapper its creator instantiates.
  virtual void addRef() = 0;
  virtual void release() = 0;
  virtual bool hasOneRef() const = 0;

  // ---- public methods, any thread ----
  virtual int32_t registerExternalTransport(ISyncTransport* transport, xpal_ref_t ref);
  virtual int32_t unregisterExternalTransport(ISyncTransport* transport);
  virtual int32_t registerSyncClientObserver(ISyncClientObserver* observer, void (*release)(ISyncClientObserver*),
                                             xpal_ref_t ref);
  virtual int32_t unregisterSyncClientObserver(ISyncClientObserver* observer);
  virtual int32_t setTicket(const char* key, const char* ticket, xpal_ref_t ref);
  virtual int32_t removeTicket(const char* key, xpal_ref_t ref);
  virtual int32_t login(syncClientCallback callback, xpal_ref_t ref);
  virtual int32_t queryDoc(const char* database, const char* collection, const char* start, const char* end,
                           int64_t limit, bool doc_only, bool count_only, queryDocCallback callback,
                           xpal_ref_t ref);
  virtual int32_t logout(xpal_ref_t ref);
  virtual int32_t connectDatabase(const char* database, syncClientCallback callback, xpal_ref_t ref);
  virtual int32_t disconnectDatabase(const char* database, syncClientCallback callback, xpal_ref_t ref);
  virtual int32_t createCollection(const char* database, const char* collection, const char** readable, int count,
                                   const char** second, int second_count, syncClientCallback callback,
                                   xpal_ref_t ref);
  virtual int32_t deleteCollection(const char* database, const char* collection, syncClientCallback callback,
                                   xpal_ref_t ref);
  virtual int32_t subscribe(const char* database, const char* collection, util::AString& snapshot);
  virtual int32_t unsubscribe(const char* database, const char* collection, xpal_ref_t ref);
  virtual int32_t putDoc(const char* database, const char* collection, const char* doc, xpal_ref_t ref);
  virtual int32_t deleteDoc(const char* database, const char* collection, const char* doc, xpal_ref_t ref);
  virtual int32_t getDocs(const char* database, const char* collection, util::AString* names, uint32_t& size);
  virtual int32_t putDocValue(const char* database, const char* collection, const char* doc, const char* json,
                              xpal_ref_t ref);
  virtual int32_t updateDocValue(const char* database, const char* collection, const char* doc, const char* path,
                                 const char* json, xpal_ref_t ref);
  virtual int32_t deleteDocValue(const char* database, const char* collection, const char* doc, const char* path,
                                 xpal_ref_t ref);
  virtual int32_t deleteDocValues(const char* database, const char* collection, const char* doc,
                                  const char** paths, uint32_t count, xpal_ref_t ref);
  virtual int32_t getDocValue(const char* database, const char* collection, const char* doc,
                              util::AString& value);
  virtual int32_t hasPath(const char* database, const char* collection, const char* doc, const char* path,
                          bool& result);
  virtual int32_t keepAliveDoc(const char* database, const char* collection, const char* doc, uint32_t ttl_ms,
                               xpal_ref_t ref);
  virtual int32_t shakehand(xpal_ref_t ref);

  // ---- internal bodies, main queue ----
  // -1 for a null transport; 0.
  int registerExternalTransportInternal(ISyncTransport* transport);
  int unregisterExternalTransportInternal(ISyncTransport* transport);
  int registerSyncClientObserverInternal(ISyncClientObserver* observer, ObserverSet::ReleaseFn release);
  int unregisterSyncClientObserverInternal(ISyncClientObserver* observer);
  // -9 null; 0.
  int setTicketInternal(const char* key, const char* ticket);
  // -9 null; -10 without a CRDT client; 0.
  int renewTicketInternal(const char* key, const char* ticket);
  int removeTicketInternal(const char* key);
  // -10 without a CRDT client; 0.
  int setRequestTimeout(int seconds);
  // A new CRDT client (a live one is destroyed first); the callback gets 0
  // at once with a transport, else the connect results. 0.
  int loginInternal(ResultFn callback);
  // -10 without a CRDT client; 0.
  int logoutInternal();
  // 0; -10 without a CRDT client; -1 when no heartbeat frame was made.
  int shakehandInternal();
  // Every operation below answers -10 without a CRDT client (before login,
  // after logout) and -9 for a null required argument. Requests complete
  // through their callbacks: connect 0 or -3, disconnect 0 or -4, create 0
  // or -6 (also when a lost link drops the pending collection), query 0 or
  // -11. The value operations answer -7 for a collection not created and -12
  // for a document the collection does not hold.
  int connectDatabaseInternal(const char* database, ResultFn callback);
  int disconnectDatabaseInternal(const char* database, ResultFn callback);
  // -5 database not connected; -8 collection already created.
  int createCollectionInternal(const char* database, const char* collection, const char** readable, int count,
                               const char** second, int second_count, ResultFn callback);
  int deleteCollectionInternal(const char* database, const char* collection, ResultFn callback,
                               bool local_only);
  int subscribeInternal(const char* database, const char* collection, util::AString* snapshot);
  int unsubscribeInternal(const char* database, const char* collection, bool local_only);
  int putDocInternal(const char* database, const char* collection, const char* doc);
  int deleteDocInternal(const char* database, const char* collection, const char* doc, bool local_only);
  // With `names`: fills min(*size, N) and writes that count to *size;
  // returns N when N exceeds the given size, else 0. Without: returns N.
  int getDocsInternal(const char* database, const char* collection, util::AString* names, uint32_t* size);
  int putDocValueInternal(const char* database, const char* collection, const char* doc, const char* json);
  int updateDocValueInternal(const char* database, const char* collection, const char* doc, const char* path,
                             const char* json);
  int deleteDocValueInternal(const char* database, const char* collection, const char* doc, const char* path);
  int deleteDocValuesInternal(const char* database, const char* collection, const char* doc, const char** paths,
                              uint32_t count);
  int getDocValueInternal(const char* database, const char* collection, const char* doc, util::AString* value);
  int hasPathInternal(const char* database, const char* collection, const char* doc, const char* path,
                      bool* result);
  int keepAliveDocInternal(const char* database, const char* collection, const char* doc, uint32_t ttl_ms,
                           bool local_only);
  int queryDocInternal(const char* database, const char* collection, const char* start, const char* end,
                       int64_t limit, bool doc_only, bool count_only, QueryFn callback);

  // Pumps every pending output of the CRDT client to the transport; nothing
  // without a CRDT client or a transport.
  void tick();

  // ---- ISyncTransportObserver, any thread ----
  void onConnectResult(bool connected) override;
  void onDisconnected() override;
  void onError(int code) override;
  void onDataReceived(const void* data, size_t len) override;

  xpal_ref_t refId() const { return ref_->refId(); }
  crdt_client::CrdtClient* crdtClientForTest() const { return crdt_client_; }
  bool hasTickTimerForTest() const { return tick_timer_ != nullptr; }
  const std::set<std::string>& connectedDatabasesForTest() const { return connected_databases_; }
  const std::set<std::string>& pendingDatabasesForTest() const { return pending_databases_; }
  const std::map<std::string, std::string>& pendingCollectionsForTest() const { return pending_collections_; }

 private:
  struct SyncRequest {
    SyncClient* client;
    uint64_t id;
    std::string database;
    std::string collection;
    ResultFn callback;
  };
  struct QueryRequest {
    SyncClient* client;
    uint64_t id;
    QueryFn callback;
  };
  struct ChangeEntry {
    int32_t kind;
    std::string path;
    std::string value;
  };
  using RequestMap = std::map<uint64_t, std::unique_ptr<SyncRequest>>;

  // Queues `body` on the main queue under `ref` when it was bound to the
  // client's scope, else under the client's own reference; its result
  // completes `ref`. 0 queued, -1 refused.
  int32_t post(const char* name, xpal_ref_t ref, std::function<int()> body, bool bound = true);
  // 0 when `ref` is 0 or now lives in the client's scope; -1 otherwise.
  int32_t bind(xpal_ref_t ref);
  // Runs `body` on the main queue and answers its result.
  int32_t wait(const char* name, std::function<int()> body);

  void sendFrame(const char* data, size_t size);
  void receiveTask(const std::string& bytes);
  void connectResultTask(bool connected);
  void reconnect(const std::string& database);
  void onReconnected(int code, const std::string& database);
  void completeConnect(uint64_t id, int code);
  void completeDisconnect(uint64_t id, int code);
  void completeCollection(uint64_t id, int code);
  void completeQuery(uint64_t id, int code, const char** names, const char** values, int64_t count, int more);
  SyncRequest* newRequest(RequestMap& map, const std::string& database, const std::string& collection,
                          ResultFn callback);
  // The created collection of (database, collection); logs and null when
  // it was not created.
  crdt::MstCollection* createdCollection(const std::string& database, const std::string& collection);
  void clearPendingCollections();
  void onChange(const char* database, const char* collection, const char* doc, const crdt::CrdtPathIter* path,
                int kind, const crdt::CrdtValue* value);
  void deliver(const std::function<void(ISyncClientObserver*)>& event);
  void destroyCrdtClient();
  SyncSnapshotCache& snapshotCache(const std::string& database, const std::string& collection);

  static void onPermission(const char* data, size_t length, void* user);
  static void onException(const char* database, const char* collection, void* user);

  crdt_client::CrdtClient* crdt_client_ = nullptr;
  ResultFn login_callback_;
  std::unique_ptr<XpalTimer> tick_timer_;
  std::unique_ptr<XpalTimer> compact_timer_;
  ISyncTransport* transport_ = nullptr;
  int32_t heartbeat_interval_ms_;
  uint32_t connection_timeout_sec_;
  bool single_observer_;
  bool transport_registered_ = false;
  std::map<std::string, std::string> tickets_;
  std::set<std::string> pending_databases_;
  std::set<std::string> connected_databases_;
  std::string device_id_;
  std::shared_ptr<ObserverSet> observers_;
  ISyncClientObserver* single_observer_ptr_ = nullptr;
  // Requests by id, so that a completion finds its record or nothing.
  RequestMap connect_requests_;
  RequestMap disconnect_requests_;
  RequestMap collection_requests_;
  std::map<uint64_t, std::unique_ptr<QueryRequest>> queries_;
  uint64_t next_request_id_ = 1;
  // Collection key (database "." collection) -> handle.
  std::map<std::string, crdt::MstCollection*> created_collections_;
  // Collection -> database, while the creation is in flight.
  std::map<std::string, std::string> pending_collections_;
  uint16_t collection_seq_ = 1024;
  std::string last_snapshot_;
  // Per collection key: the document texts of its snapshots, so that a
  // change re-reads only the documents whose heads moved.
  std::map<std::string, std::unique_ptr<SyncSnapshotCache>> snapshot_caches_;
  bool change_batch_open_ = false;
  std::vector<ChangeEntry> changes_;
  XpalRefPtr<XpalRefObject> ref_;
  bool reconnect_pending_ = false;
  uint32_t compact_interval_ms_;
  // Reused by every tick: the prefix of the frame being sent.
  std::string prefix_;
};

// The reference-counted form of the client that its creator instantiates;
// the last release deletes it.
class RefCountedSyncClient final : public SyncClient {
 public:
  explicit RefCountedSyncClient(const SyncClientConfig& config) : SyncClient(config) {}
  void addRef() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  bool hasOneRef() const override { return count_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<int> count_{1};
};

}  // namespace zorva::base

#endif  // ZP_SYNC_SYNC_CLIENT_H
