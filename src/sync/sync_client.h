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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/xpal_wrappers.h"
#include "sync/sync_interfaces.h"

namespace zorva::crdt_client {
class CrdtClient;
struct crdt_buffer;
}  // namespace zorva::crdt_client

namespace zorva::base {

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

class SyncClient : public ISyncTransportObserver {
 public:
  using ResultFn = std::function<void(int)>;

  explicit SyncClient(const SyncClientConfig& config);
  ~SyncClient() override;
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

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
  // -10 without a CRDT client; 0, the result through the callback.
  int connectDatabaseInternal(const std::string& database, ResultFn callback);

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

 private:
  struct SyncRequest {
    SyncClient* client;
    uint64_t id;
    std::string database;
    ResultFn callback;
  };

  void sendFrame(const char* data, size_t size);
  void receiveTask(const std::string& bytes);
  void connectResultTask(bool connected);
  void reconnect(const std::string& database);
  void onReconnected(int code, const std::string& database);
  void completeConnect(uint64_t id, int code);
  void deliver(const std::function<void(ISyncClientObserver*)>& event);
  void destroyCrdtClient();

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
  std::map<uint64_t, std::unique_ptr<SyncRequest>> connect_requests_;
  uint64_t next_request_id_ = 1;
  XpalRefPtr<XpalRefObject> ref_;
  bool reconnect_pending_ = false;
  uint32_t compact_interval_ms_;
  // Reused by every tick: the prefix of the frame being sent.
  std::string prefix_;
};

}  // namespace zorva::base

#endif  // ZP_SYNC_SYNC_CLIENT_H
