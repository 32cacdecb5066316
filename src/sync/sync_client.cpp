#include "sync/sync_client.h"

#include <cstdarg>
#include <vector>

#include "base/log/log.h"
#include "commons/globals/process_globals.h"
#include "commons/system_info.h"
#include "crdt_client/crdt_client_api.h"
#include "sync/sync_frame.h"
#include "sync/sync_json.h"

namespace zorva::base {

namespace {

constexpr const char* kSyncTag = "[sync_client]";

// The record behind an observer's reference: dropping the reference tells
// the registrant, through the release function, that the observer is free.
struct SyncObserverRecord {
  ISyncClientObserver* observer;
  ObserverSet::ReleaseFn release;
};

void syncObserverRecordFree(void* obj) {
  auto* record = static_cast<SyncObserverRecord*>(obj);
  if (record->release != nullptr) record->release(record->observer);
  delete record;
}

// CRDT library levels 0 to 3 onto the program's; higher ones are dropped.
void syncLogBridge(int level, const char* format, va_list arguments, void*) {
  static constexpr int kMapped[] = {kLogDebug, kLogInfo, kLogWarning, kLogError};
  if (level < 0 || level > 3) return;
  logv(kMapped[level], format, arguments);
}

}  // namespace

// ---- ObserverSet -------------------------------------------------------------

ObserverSet::ObserverSet() = default;

ObserverSet::~ObserverSet() {
  std::map<ISyncClientObserver*, xpal_ref_t> entries;
  {
    XpalWriteGuard guard(lock_);
    entries.swap(entries_);
  }
  for (auto& [observer, ref] : entries) xpal_ref_destroy(ref, 1);
}

int ObserverSet::add(ISyncClientObserver* observer, ReleaseFn release) {
  if (observer == nullptr) return -2;
  XpalWriteGuard guard(lock_);
  if (entries_.count(observer) != 0) return -1;
  auto* record = new SyncObserverRecord{observer, release};
  const xpal_ref_t ref = xpal_ref_create(record, &syncObserverRecordFree, 0);
  if (ref <= 0) {
    delete record;
    return -1;
  }
  entries_.emplace(observer, ref);
  return 0;
}

int ObserverSet::remove(ISyncClientObserver* observer) {
  if (observer == nullptr) return -2;
  xpal_ref_t ref = 0;
  {
    XpalWriteGuard guard(lock_);
    auto it = entries_.find(observer);
    if (it == entries_.end()) return -2;
    ref = it->second;
    entries_.erase(it);
  }
  // Outside the lock: the release function may use the set.
  xpal_ref_destroy(ref, 1);
  return 0;
}

void ObserverSet::notify(const std::function<void(ISyncClientObserver*)>& event) {
  std::map<ISyncClientObserver*, xpal_ref_t> copy;
  {
    XpalReadGuard guard(lock_);
    copy = entries_;
  }
  for (const auto& entry : copy) {
    ISyncClientObserver* observer = entry.first;
    const int rc = runOnQueue(commons::getEventQueueId(), entry.second, "Post", [event, observer](uint64_t, void* robj) {
      if (!isFreeOnly(robj)) event(observer);
    });
    if (rc < 0) log(kLogError, "%s: failed to post task to callback worker", "[MODULE_RTC_CB]");
  }
}

size_t ObserverSet::size() {
  XpalReadGuard guard(lock_);
  return entries_.size();
}

// ---- SyncClient --------------------------------------------------------------

SyncClient::SyncClient(const SyncClientConfig& config)
    : heartbeat_interval_ms_(config.heartbeatIntervalMs),
      connection_timeout_sec_(config.connectionTimeoutSec),
      single_observer_(config.singleObserver != 0),
      observers_(std::make_shared<ObserverSet>()),
      ref_(new XpalRefObject()),
      compact_interval_ms_(config.compactIntervalMs) {}

SyncClient::~SyncClient() {
  connect_requests_.clear();
  disconnect_requests_.clear();
  collection_requests_.clear();
  // Tasks still queued under the client's reference are discarded.
  ref_.reset();
  compact_timer_.reset();
  tick_timer_.reset();
  // A live CRDT client goes with its owner.
  destroyCrdtClient();
}

void SyncClient::destroyCrdtClient() {
  if (crdt_client_ == nullptr) return;
  crdt_client::crdt_client_destroy(crdt_client_);
  crdt_client_ = nullptr;
  snapshot_caches_.clear();
}

int SyncClient::registerExternalTransportInternal(ISyncTransport* transport) {
  if (transport == nullptr) return -1;
  transport_registered_ = true;
  transport_ = transport;
  transport->setObserver(this);
  return 0;
}

int SyncClient::unregisterExternalTransportInternal(ISyncTransport* transport) {
  if (transport == nullptr || transport != transport_) return 0;
  transport->setObserver(nullptr);
  transport_registered_ = false;
  transport_ = nullptr;
  return 0;
}

int SyncClient::registerSyncClientObserverInternal(ISyncClientObserver* observer, ObserverSet::ReleaseFn release) {
  if (single_observer_) {
    single_observer_ptr_ = observer;
  } else {
    observers_->add(observer, release);
  }
  return 0;
}

int SyncClient::unregisterSyncClientObserverInternal(ISyncClientObserver* observer) {
  if (single_observer_) {
    single_observer_ptr_ = nullptr;
  } else {
    observers_->remove(observer);
  }
  return 0;
}

int SyncClient::setTicketInternal(const char* key, const char* ticket) {
  if (key == nullptr || ticket == nullptr) return -9;
  tickets_[key] = ticket;
  return 0;
}

int SyncClient::renewTicketInternal(const char* key, const char* ticket) {
  if (key == nullptr || ticket == nullptr) return -9;
  tickets_[key] = ticket;
  if (crdt_client_ == nullptr) return -10;
  std::vector<const char*> list;
  for (const auto& [k, v] : tickets_) list.push_back(v.c_str());
  crdt_client::crdt_client_set_tickets(crdt_client_, list.data(), static_cast<unsigned>(list.size()));
  return 0;
}

int SyncClient::removeTicketInternal(const char* key) {
  if (key == nullptr) return -9;
  tickets_.erase(key);
  return 0;
}

int SyncClient::setRequestTimeout(int seconds) {
  if (crdt_client_ == nullptr) return -10;
  crdt_client::crdt_client_set_request_timeout(crdt_client_, seconds);
  return 0;
}

int SyncClient::loginInternal(ResultFn callback) {
  std::vector<const char*> list;
  for (const auto& [k, v] : tickets_) list.push_back(v.c_str());
  log(kLogInfo, "%s try to login sync with %zu tickets", kSyncTag, list.size());
  device_id_ = commons::generateUuid();
  // A second login replaces the earlier CRDT client.
  destroyCrdtClient();
  crdt_client_ = crdt_client::crdt_client_create(device_id_.c_str(), list.data(), static_cast<unsigned>(list.size()));
  crdt_client::crdt_set_log_callback(&syncLogBridge, nullptr);
  if (heartbeat_interval_ms_ != 0) crdt_client::crdt_client_set_heartbeat_interval(crdt_client_, heartbeat_interval_ms_);
  crdt_client::crdt_client_set_connection_timeout(crdt_client_, static_cast<int>(connection_timeout_sec_));
  crdt_client::crdt_client_set_permission_callback(crdt_client_, &SyncClient::onPermission, nullptr);
  crdt_client::crdt_client_set_exception_callback(crdt_client_, &SyncClient::onException, this);
  if (!compact_timer_) {
    log(kLogInfo, "%s compact timer interval is %d", kSyncTag, static_cast<int>(compact_interval_ms_));
    compact_timer_ = std::make_unique<XpalTimer>(
        [this](uint64_t) {
          if (crdt_client_ == nullptr) return;
          log(kLogInfo, "%s compact timer triggered, perform sync compact operation", kSyncTag);
          crdt_client::crdt_client_compact(crdt_client_);
        },
        compact_interval_ms_, xpal_mpq_main(), true);
  }
  if (transport_registered_) {
    if (callback) callback(0);
  } else {
    login_callback_ = std::move(callback);
    if (!tick_timer_) tick_timer_ = std::make_unique<XpalTimer>([this](uint64_t) { tick(); }, 1000, xpal_mpq_main(), true);
  }
  tick();
  return 0;
}

int SyncClient::logoutInternal() {
  if (crdt_client_ == nullptr) return -10;
  compact_timer_.reset();
  destroyCrdtClient();
  return 0;
}

void SyncClient::sendFrame(const char* data, size_t size) {
  buildSyncFramePrefix(size, prefix_);
  transport_->send(prefix_.data(), prefix_.size());
  transport_->send(data, size);
}

void SyncClient::tick() {
  if (crdt_client_ == nullptr || transport_ == nullptr) return;
  crdt_client::crdt_buffer* buffer = crdt_client::crdt_buffer_new();
  for (;;) {
    const int code = crdt_client::crdt_client_tick(crdt_client_, buffer);
    if (code != 0 && code != 305) {
      log(kLogError, "%s tick generate buffer failed: %d", kSyncTag, code);
      break;
    }
    if (crdt_client::crdt_buffer_size(buffer) != 0) {
      sendFrame(crdt_client::crdt_buffer_data(buffer), crdt_client::crdt_buffer_size(buffer));
    }
    if (code == 305) break;
  }
  crdt_client::crdt_buffer_free(buffer);
}

int SyncClient::shakehandInternal() {
  if (crdt_client_ == nullptr) return -10;
  crdt_client::crdt_buffer* buffer = crdt_client::crdt_buffer_new();
  const int code = crdt_client::crdt_client_handshake(crdt_client_, buffer);
  if (code != 0) {
    log(kLogError, "%s shakehand generate buffer failed: %d", kSyncTag, code);
    crdt_client::crdt_buffer_free(buffer);
    return -1;
  }
  if (transport_ != nullptr && crdt_client::crdt_buffer_size(buffer) != 0) {
    sendFrame(crdt_client::crdt_buffer_data(buffer), crdt_client::crdt_buffer_size(buffer));
  }
  crdt_client::crdt_buffer_free(buffer);
  return 0;
}

void SyncClient::receiveTask(const std::string& bytes) {
  if (crdt_client_ == nullptr) return;
  crdt_client::crdt_buffer* buffer = crdt_client::crdt_buffer_new();
  const int code = crdt_client::crdt_client_receive(crdt_client_, bytes.data(), bytes.size(), buffer);
  if (code != 0) {
    log(kLogError, "%s recv error packet, failed to parse: %d", kSyncTag, code);
  } else if (transport_ != nullptr && crdt_client::crdt_buffer_size(buffer) != 0) {
    sendFrame(crdt_client::crdt_buffer_data(buffer), crdt_client::crdt_buffer_size(buffer));
  }
  crdt_client::crdt_buffer_free(buffer);
}

void SyncClient::onDataReceived(const void* data, size_t len) {
  // Copied before it is queued: the transport's bytes are gone after the call.
  std::string bytes(static_cast<const char*>(data), len);
  runOnQueue(xpal_mpq_main(), ref_->refId(), "onDataReceived",
             [this, bytes = std::move(bytes)](uint64_t, void* robj) {
               if (!isFreeOnly(robj)) receiveTask(bytes);
             });
}

void SyncClient::onConnectResult(bool connected) {
  log(kLogInfo, "%s transport connected %d", kSyncTag, connected ? 1 : 0);
  runOnQueue(xpal_mpq_main(), ref_->refId(), "onConnectResult", [this, connected](uint64_t, void* robj) {
    if (!isFreeOnly(robj)) connectResultTask(connected);
  });
}

void SyncClient::connectResultTask(bool connected) {
  if (crdt_client_ == nullptr) {
    log(kLogInfo, "%s sync client has not been created yet, ignore connect result", kSyncTag);
    return;
  }
  if (login_callback_) {
    ResultFn callback = login_callback_;
    callback(connected ? 0 : -2);
  }
  tick();
  for (const std::string& database : connected_databases_) {
    log(kLogInfo, "%s try to reconnect database %s in connected list", kSyncTag, database.c_str());
    reconnect(database);
  }
  if (reconnect_pending_) {
    for (const std::string& database : pending_databases_) {
      log(kLogInfo, "%s try to reconnect database %s in pending list", kSyncTag, database.c_str());
      reconnect(database);
    }
  }
  tick();
}

void SyncClient::reconnect(const std::string& database) {
  if (crdt_client_ == nullptr) return;
  crdt_client::crdt_client_connect_database(
      crdt_client_, database.c_str(), nullptr, 0,
      [](int code, const char* db, const char*, size_t, void* user) {
        static_cast<SyncClient*>(user)->onReconnected(code, db);
      },
      this);
}

void SyncClient::onReconnected(int code, const std::string& database) {
  log(kLogInfo, "%s re-connect database %s return with error %d", kSyncTag, database.c_str(), code);
  if (code == 0) {
    log(kLogError, "%s re-connect database succeed, will sync folder", kSyncTag);
    tick();
    if (pending_databases_.erase(database) != 0) connected_databases_.insert(database);
  }
  deliver([database, code](ISyncClientObserver* o) { o->onDatabaseEvent(database.c_str(), code); });
}

void SyncClient::onDisconnected() {
  log(kLogInfo, "%s transport disconnected, reset connection", kSyncTag);
  runOnQueue(xpal_mpq_main(), ref_->refId(), "onDisconnected", [this](uint64_t, void* robj) {
    if (isFreeOnly(robj)) return;
    if (crdt_client_ != nullptr) {
      clearPendingCollections();
      crdt_client::crdt_client_disconnect(crdt_client_);
    }
    reconnect_pending_ = true;
    deliver([](ISyncClientObserver* o) { o->onDatabaseEvent(nullptr, -5); });
  });
}

void SyncClient::onError(int code) {
  log(kLogInfo, "%s transport error:%d, reset connection", kSyncTag, code);
  runOnQueue(xpal_mpq_main(), ref_->refId(), "onError", [this](uint64_t, void* robj) {
    if (isFreeOnly(robj)) return;
    if (crdt_client_ != nullptr) crdt_client::crdt_client_disconnect(crdt_client_);
    reconnect_pending_ = true;
    deliver([](ISyncClientObserver* o) { o->onDatabaseEvent(nullptr, -5); });
  });
}

void SyncClient::deliver(const std::function<void(ISyncClientObserver*)>& event) {
  if (single_observer_) {
    if (single_observer_ptr_ != nullptr) event(single_observer_ptr_);
    return;
  }
  std::shared_ptr<ObserverSet> observers = observers_;
  observers->notify(event);
}

void SyncClient::onPermission(const char*, size_t length, void*) {
  log(kLogInfo, "%s permission callback called with len %lu.", kSyncTag, static_cast<unsigned long>(length));
}

void SyncClient::onException(const char* database, const char* collection, void* user) {
  log(kLogInfo, "%s exception callback called with database %s, collection %s.", kSyncTag, database, collection);
  const std::string db(database);
  const std::string coll(collection);
  static_cast<SyncClient*>(user)->deliver(
      [db, coll](ISyncClientObserver* o) { o->onCollectionException(db.c_str(), coll.c_str()); });
}

}  // namespace zorva::base
