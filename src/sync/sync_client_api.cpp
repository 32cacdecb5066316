// The sync client's public methods: argument checks on the caller's thread,
// then the internal body in a main-queue task.
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "commons/globals/process_globals.h"
#include "sync/sync_client.h"
#include "tracer/api_logger.h"

namespace zorva::base {

namespace {

const char* apiText(const char* text) { return text != nullptr ? text : ""; }
std::string apiCopy(const char* text) { return text != nullptr ? text : ""; }

std::vector<std::string> apiCopies(const char** list, uint32_t count) {
  std::vector<std::string> out;
  for (uint32_t i = 0; list != nullptr && i < count; ++i) out.push_back(apiCopy(list[i]));
  return out;
}

std::vector<const char*> apiPointers(const std::vector<std::string>& texts) {
  std::vector<const char*> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(t.c_str());
  return out;
}

// A result function that posts the application's callback to the event
// queue; empty for a null callback, so an absent one is never called.
SyncClient::ResultFn apiOnEventQueue(syncClientCallback callback) {
  if (callback == nullptr) return {};
  return [callback](int result) {
    runOnQueue(commons::getEventQueueId(), 0, "operator()", [callback, result](uint64_t, void* robj) {
      if (!isFreeOnly(robj)) callback(result);
    });
  };
}

SyncClient::ResultFn apiDirect(syncClientCallback callback) {
  if (callback == nullptr) return {};
  return [callback](int result) { callback(result); };
}

}  // namespace

int32_t SyncClient::bind(xpal_ref_t ref) {
  if (ref == 0) return 0;
  return xpal_ref_set_scope(ref, refId()) == 0 ? 0 : -1;
}

int32_t SyncClient::post(const char* name, xpal_ref_t ref, std::function<int()> body, bool bound) {
  // An unbound caller reference could outlive the client: the task then runs
  // under the client's own and only completes the caller's.
  const xpal_ref_t owner = ref != 0 && bound ? ref : refId();
  const int rc = runOnQueue(xpal_mpq_main(), owner, name, [body = std::move(body), ref](uint64_t, void* robj) {
    if (isFreeOnly(robj)) return;
    const int result = body();
    if (ref != 0) xpal_ares_complete(ref, result);
  });
  return rc < 0 ? -1 : 0;
}

int32_t SyncClient::wait(const char* name, std::function<int()> body) {
  if (xpal_mpq_this() == xpal_mpq_main()) return body();
  XpalAres ares;
  if (xpal_ref_set_scope(ares.id(), refId()) != 0) return -1;
  if (post(name, ares.id(), std::move(body)) != 0) return -1;
  int64_t result = 0;
  if (xpal_ares_wait(ares.id(), -1, &result) != 0) return -1;
  return static_cast<int32_t>(result);
}

int32_t SyncClient::registerExternalTransport(ISyncTransport* transport, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::registerExternalTransport(zorva::base::ISyncTransport *, xpal_ref_t)",
                        this, "transport:%p", static_cast<void*>(transport));
  if (bind(ref) != 0) return 1;
  return post("registerExternalTransport", ref, [this, transport] { return registerExternalTransportInternal(transport); });
}

int32_t SyncClient::unregisterExternalTransport(ISyncTransport* transport) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::unregisterExternalTransport(zorva::base::ISyncTransport *)",
                        this, "transport:%p", static_cast<void*>(transport));
  if (transport == nullptr) return -9;
  return wait("unregisterExternalTransport", [this, transport] { return unregisterExternalTransportInternal(transport); });
}

int32_t SyncClient::registerSyncClientObserver(ISyncClientObserver* observer,
                                               void (*release)(ISyncClientObserver*), xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::registerSyncClientObserver(zorva::base::ISyncClientObserver *, void (*)(zorva::base::ISyncClientObserver *), xpal_ref_t)",
                        this, "observer:%p", static_cast<void*>(observer));
  if (bind(ref) != 0) return -1;
  return post("registerSyncClientObserver", ref,
              [this, observer, release] { return registerSyncClientObserverInternal(observer, release); });
}

int32_t SyncClient::unregisterSyncClientObserver(ISyncClientObserver* observer) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::unregisterSyncClientObserver(zorva::base::ISyncClientObserver *)",
                        this, "observer:%p", static_cast<void*>(observer));
  return wait("unregisterSyncClientObserver", [this, observer] { return unregisterSyncClientObserverInternal(observer); });
}

int32_t SyncClient::setTicket(const char* key, const char* ticket, xpal_ref_t ref) {
  // The logger masks the ticket: "ticket" is one of its secret names.
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::setTicket(const char *, const char *, xpal_ref_t)", this,
                        "key:%s, ticket:%s", apiText(key), apiText(ticket));
  if (key == nullptr || ticket == nullptr) return -9;
  if (bind(ref) != 0) return -1;
  return post("setTicket", ref, [this, k = std::string(key), t = std::string(ticket)] {
    return setTicketInternal(k.c_str(), t.c_str());
  });
}

int32_t SyncClient::removeTicket(const char* key, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::removeTicket(const char *, xpal_ref_t)", this, "key:%s",
                        apiText(key));
  if (key == nullptr) return -9;
  if (bind(ref) != 0) return -1;
  return post("removeTicket", ref, [this, k = std::string(key)] { return removeTicketInternal(k.c_str()); });
}

int32_t SyncClient::login(syncClientCallback callback, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::login(zorva::base::syncClientCallback, xpal_ref_t)", this,
                        "callback:%p", reinterpret_cast<void*>(callback));
  if (bind(ref) != 0) return -1;
  return post("login", ref, [this, callback] { return loginInternal(apiDirect(callback)); });
}

int32_t SyncClient::queryDoc(const char* database, const char* collection, const char* start, const char* end,
                             int64_t limit, bool doc_only, bool count_only, queryDocCallback callback,
                             xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::queryDoc(const char *, const char *, const char *, const char *, int64_t, bool, bool, zorva::base::queryDocCallback, xpal_ref_t)",
                        this, "database:%s, collection:%s, range_start:%s, range_end:%s, limits:%ld, doc_only:%d, count_only:%d, ",
                        apiText(database), apiText(collection), apiText(start), apiText(end), static_cast<long>(limit),
                        doc_only ? 1 : 0, count_only ? 1 : 0);
  if (database == nullptr || collection == nullptr) return -9;
  QueryFn fn;
  if (callback != nullptr) {
    fn = [callback](int32_t error, const char* result, size_t count, bool more) {
      runOnQueue(commons::getEventQueueId(), 0, "operator()",
                 [callback, error, text = std::string(result != nullptr ? result : ""), count, more](uint64_t, void* robj) {
                   if (!isFreeOnly(robj)) callback(error, text.c_str(), count, more);
                 });
    };
  }
  return post("queryDoc", ref,
              [this, d = apiCopy(database), c = apiCopy(collection), s = apiCopy(start), e = apiCopy(end), limit,
               doc_only, count_only, fn = std::move(fn)] {
                return queryDocInternal(d.c_str(), c.c_str(), s.c_str(), e.c_str(), limit, doc_only, count_only, fn);
              }, false);
}

int32_t SyncClient::logout(xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::logout(xpal_ref_t)", this, nullptr);
  if (bind(ref) != 0) return -1;
  return post("logout", ref, [this] { return logoutInternal(); });
}

int32_t SyncClient::connectDatabase(const char* database, syncClientCallback callback, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::connectDatabase(const char *, zorva::base::syncClientCallback, xpal_ref_t)",
                        this, "database:%s, callback:%p", apiText(database), reinterpret_cast<void*>(callback));
  if (bind(ref) != 0) return -1;
  if (database == nullptr) return -9;
  return post("connectDatabase", ref, [this, d = std::string(database), fn = apiOnEventQueue(callback)] {
    return connectDatabaseInternal(d.c_str(), fn);
  });
}

int32_t SyncClient::disconnectDatabase(const char* database, syncClientCallback callback, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::disconnectDatabase(const char *, zorva::base::syncClientCallback, xpal_ref_t)",
                        this, "database:%s, callback:%p", apiText(database), reinterpret_cast<void*>(callback));
  if (bind(ref) != 0) return -1;
  if (database == nullptr) return -9;
  return post("disconnectDatabase", ref, [this, d = std::string(database), fn = apiOnEventQueue(callback)] {
    return disconnectDatabaseInternal(d.c_str(), fn);
  });
}

int32_t SyncClient::createCollection(const char* database, const char* collection, const char** readable, int count,
                                     const char** second, int second_count, syncClientCallback callback,
                                     xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::createCollection(const char *, const char *, const char **, int, const char **, int, zorva::base::syncClientCallback, xpal_ref_t)",
                        this, "database:%s, collection:%s", apiText(database), apiText(collection));
  if (bind(ref) != 0) return -1;
  if (database == nullptr || collection == nullptr) return -9;
  return post("createCollection", ref,
              [this, d = std::string(database), c = std::string(collection),
               first = apiCopies(readable, count > 0 ? static_cast<uint32_t>(count) : 0),
               rest = apiCopies(second, second_count > 0 ? static_cast<uint32_t>(second_count) : 0),
               fn = apiOnEventQueue(callback)] {
                std::vector<const char*> a = apiPointers(first);
                std::vector<const char*> b = apiPointers(rest);
                return createCollectionInternal(d.c_str(), c.c_str(), a.data(), static_cast<int>(a.size()), b.data(),
                                                static_cast<int>(b.size()), fn);
              });
}

int32_t SyncClient::deleteCollection(const char* database, const char* collection, syncClientCallback callback,
                                     xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::deleteCollection(const char *, const char *, zorva::base::syncClientCallback, xpal_ref_t)",
                        this, "database:%s, collection:%s", apiText(database), apiText(collection));
  if (bind(ref) != 0) return -1;
  if (database == nullptr || collection == nullptr) return -9;
  return post("deleteCollection", ref, [this, d = std::string(database), c = std::string(collection), callback] {
    return deleteCollectionInternal(d.c_str(), c.c_str(), apiDirect(callback), false);
  });
}

int32_t SyncClient::subscribe(const char* database, const char* collection, util::AString& snapshot) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::subscribe(const char *, const char *, util::AString &)",
                        this, "database:%s, collection:%s", apiText(database), apiText(collection));
  if (database == nullptr || collection == nullptr) return -9;
  return wait("subscribe", [&] { return subscribeInternal(database, collection, &snapshot); });
}

int32_t SyncClient::unsubscribe(const char* database, const char* collection, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::unsubscribe(const char *, const char *, xpal_ref_t)", this,
                        "database:%s, collection:%s", apiText(database), apiText(collection));
  if (bind(ref) != 0) return -1;
  if (database == nullptr || collection == nullptr) return -9;
  return post("unsubscribe", ref, [this, d = std::string(database), c = std::string(collection)] {
    return unsubscribeInternal(d.c_str(), c.c_str(), false);
  });
}

int32_t SyncClient::putDoc(const char* database, const char* collection, const char* doc, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::putDoc(const char *, const char *, const char *, xpal_ref_t)",
                        this, "database:%s, collection:%s, docName:%s", apiText(database), apiText(collection),
                        apiText(doc));
  if (bind(ref) != 0) return -1;
  if (database == nullptr || collection == nullptr || doc == nullptr) return -9;
  return post("putDoc", ref, [this, d = std::string(database), c = std::string(collection), n = std::string(doc)] {
    return putDocInternal(d.c_str(), c.c_str(), n.c_str());
  });
}

int32_t SyncClient::deleteDoc(const char* database, const char* collection, const char* doc, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::deleteDoc(const char *, const char *, const char *, xpal_ref_t)",
                        this, "database:%s, collection:%s, docName:%s", apiText(database), apiText(collection),
                        apiText(doc));
  if (bind(ref) != 0) return -1;
  if (database == nullptr || collection == nullptr || doc == nullptr) return -9;
  return post("deleteDoc", ref, [this, d = std::string(database), c = std::string(collection), n = std::string(doc)] {
    return deleteDocInternal(d.c_str(), c.c_str(), n.c_str(), false);
  });
}

int32_t SyncClient::getDocs(const char* database, const char* collection, util::AString* names, uint32_t& size) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::getDocs(const char *, const char *, util::AString *, uint32_t &)",
                        this, "database:%s, collection:%s, docNames:%p, docSize:%u", apiText(database),
                        apiText(collection), static_cast<void*>(names), size);
  if (database == nullptr || collection == nullptr || size == 0) return -9;
  return wait("getDocs", [&] { return getDocsInternal(database, collection, names, &size); });
}

int32_t SyncClient::putDocValue(const char* database, const char* collection, const char* doc, const char* json,
                                xpal_ref_t ref) {
  if (database == nullptr || collection == nullptr || doc == nullptr || json == nullptr) return -9;
  return post("putDocValue", ref,
              [this, d = std::string(database), c = std::string(collection), n = std::string(doc), j = std::string(json)] {
                return putDocValueInternal(d.c_str(), c.c_str(), n.c_str(), j.c_str());
              }, false);
}

int32_t SyncClient::updateDocValue(const char* database, const char* collection, const char* doc, const char* path,
                                   const char* json, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::updateDocValue(const char *, const char *, const char *, const char *, const char *, xpal_ref_t)",
                        this, "database:%s, collection:%s, docName:%s, path:%s, jsonValue:%s", apiText(database),
                        apiText(collection), apiText(doc), apiText(path), apiText(json));
  if (database == nullptr || collection == nullptr || doc == nullptr || path == nullptr || json == nullptr) return -9;
  return post("updateDocValue", ref,
              [this, d = std::string(database), c = std::string(collection), n = std::string(doc), p = std::string(path),
               j = std::string(json)] { return updateDocValueInternal(d.c_str(), c.c_str(), n.c_str(), p.c_str(), j.c_str()); }, false);
}

int32_t SyncClient::deleteDocValue(const char* database, const char* collection, const char* doc, const char* path,
                                   xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::deleteDocValue(const char *, const char *, const char *, const char *, xpal_ref_t)",
                        this, "database:%s, collection:%s, docName:%s, path:%s", apiText(database), apiText(collection),
                        apiText(doc), apiText(path));
  if (database == nullptr || collection == nullptr || doc == nullptr || path == nullptr) return -9;
  return post("deleteDocValue", ref,
              [this, d = std::string(database), c = std::string(collection), n = std::string(doc), p = std::string(path)] {
                return deleteDocValueInternal(d.c_str(), c.c_str(), n.c_str(), p.c_str());
              }, false);
}

int32_t SyncClient::deleteDocValues(const char* database, const char* collection, const char* doc,
                                    const char** paths, uint32_t count, xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::deleteDocValues(const char *, const char *, const char *, const char **, uint32_t, xpal_ref_t)",
                        this, "database:%s, collection:%s", apiText(database), apiText(collection));
  if (bind(ref) != 0) return -1;
  if (database == nullptr || collection == nullptr || doc == nullptr) return -9;
  return post("deleteDocValues", ref,
              [this, d = std::string(database), c = std::string(collection), n = std::string(doc),
               list = apiCopies(paths, count), has_paths = paths != nullptr] {
                std::vector<const char*> p = apiPointers(list);
                return deleteDocValuesInternal(d.c_str(), c.c_str(), n.c_str(), has_paths ? p.data() : nullptr,
                                               static_cast<uint32_t>(p.size()));
              });
}

int32_t SyncClient::getDocValue(const char* database, const char* collection, const char* doc, util::AString& value) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::getDocValue(const char *, const char *, const char *, util::AString &)",
                        this, "database:%s, collection:%s docName:%s", apiText(database), apiText(collection),
                        apiText(doc));
  if (database == nullptr || collection == nullptr || doc == nullptr) return -9;
  return wait("getDocValue", [&] { return getDocValueInternal(database, collection, doc, &value); });
}

int32_t SyncClient::hasPath(const char* database, const char* collection, const char* doc, const char* path,
                            bool& result) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::hasPath(const char *, const char *, const char *, const char *, bool &)",
                        this, "database:%s, collection:%s, docName:%s, path:%s", apiText(database), apiText(collection),
                        apiText(doc), apiText(path));
  if (database == nullptr || collection == nullptr || doc == nullptr) return -9;
  return wait("hasPath", [&] { return hasPathInternal(database, collection, doc, path, &result); });
}

int32_t SyncClient::keepAliveDoc(const char* database, const char* collection, const char* doc, uint32_t ttl_ms,
                                 xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::keepAliveDoc(const char *, const char *, const char *, uint32_t, xpal_ref_t)",
                        this, "database:%s, collection:%s, docName:%s, ttl_ms:%u", apiText(database), apiText(collection),
                        apiText(doc), ttl_ms);
  if (database == nullptr || collection == nullptr || doc == nullptr) return -9;
  return post("keepAliveDoc", ref,
              [this, d = std::string(database), c = std::string(collection), n = std::string(doc), ttl_ms] {
                return keepAliveDocInternal(d.c_str(), c.c_str(), n.c_str(), ttl_ms, false);
              }, false);
}

int32_t SyncClient::shakehand(xpal_ref_t ref) {
  tracer::ApiLogger api("virtual int32_t zorva::base::SyncClient::shakehand(xpal_ref_t)", this, nullptr);
  return post("shakehand", ref, [this] { return shakehandInternal(); }, false);
}

}  // namespace zorva::base
