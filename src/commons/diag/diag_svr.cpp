#include "commons/diag/diag_svr.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/log/log.h"
#include "commons/diag/trace_recorder.h"
#include "xpal/xpal.h"

namespace zorva::commons {
namespace {

constexpr const char* kTag = "[DiagSvr]";
constexpr const char* kTraceFileName = "zorvatrace.log";

const char* textOf(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

// Byte-for-byte equality; two absent texts are equal, an absent and a
// present one are not.
bool sameText(const char* wanted, const std::optional<std::string>& have) {
  if (wanted == nullptr || !have) return wanted == nullptr && !have;
  return std::strcmp(wanted, have->c_str()) == 0;
}

const ConnectionInfo& defaultConnectionInfo() {
  static const ConnectionInfo info;
  return info;
}

}  // namespace

// ---- ConnectionInfoList ----

ConnectionInfoList::ConnectionInfoList(std::vector<ConnectionInfo> records)
    : records_(std::move(records)) {}

ConnectionInfoList::~ConnectionInfoList() = default;

bool ConnectionInfoList::hasNext() const { return cursor_ < static_cast<int>(records_.size()) - 1; }

void ConnectionInfoList::moveNext() {
  if (hasNext()) ++cursor_;
}

const ConnectionInfo& ConnectionInfoList::current() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(records_.size())) return defaultConnectionInfo();
  return records_[static_cast<size_t>(cursor_)];
}

// ---- DiagHandlerRegistry ----

DiagHandlerRegistry::~DiagHandlerRegistry() {
  std::unordered_map<IDiagHandler*, Entry> entries;
  {
    base::XpalWriteGuard guard(lock_);
    entries.swap(entries_);
  }
  for (const auto& [handler, entry] : entries) {
    if (entry.release) entry.release(handler);
  }
}

bool DiagHandlerRegistry::add(IDiagHandler* handler, ReleaseFn release) {
  base::XpalWriteGuard guard(lock_);
  return entries_.emplace(handler, Entry{handler, release}).second;
}

bool DiagHandlerRegistry::remove(IDiagHandler* handler) {
  Entry removed;
  {
    base::XpalWriteGuard guard(lock_);
    const auto it = entries_.find(handler);
    if (it == entries_.end()) return false;
    removed = it->second;
    entries_.erase(it);
  }
  if (removed.release) removed.release(removed.handler);
  return true;
}

void DiagHandlerRegistry::forward(const char* channelId, const char* localUserId, const void* data,
                                  const void* buffer, const std::vector<std::string>& texts) {
  base::XpalReadGuard guard(lock_);
  for (const auto& [handler, entry] : entries_) {
    entry.handler->onDiagEvent(channelId, localUserId, data, buffer, texts);
  }
}

size_t DiagHandlerRegistry::size() {
  base::XpalReadGuard guard(lock_);
  return entries_.size();
}

// ---- DiagSvr ----

// Hung on one connection's local user; passes what it hears to the handlers
// together with the connection's channel and user ids as they were when the
// connection was registered.
class DiagSvr::Observer : public IDiagObserver {
 public:
  Observer(std::shared_ptr<DiagHandlerRegistry> handlers, ConnectionInfo info)
      : handlers_(std::move(handlers)), info_(std::move(info)) {}

  // IDiagObserver
  void onDiagEvent(const void* data, const void* buffer,
                   const std::vector<std::string>& texts) override {
    handlers_->forward(textOf(info_.channelId), textOf(info_.localUserId), data, buffer, texts);
  }

 private:
  std::shared_ptr<DiagHandlerRegistry> handlers_;
  ConnectionInfo info_;
};

DiagSvr::DiagSvr() : handlers_(std::make_shared<DiagHandlerRegistry>()) {}

DiagSvr::~DiagSvr() {
  handlers_.reset();
  connections_.clear();
}

void DiagSvr::clearConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [connection, observer] : connections_) {
    if (IDiagLocalUser* user = connection->getLocalUser()) {
      user->unregisterDiagObserver(observer.get());
    }
  }
  connections_.clear();
}

int DiagSvr::registerDiagHandler(IDiagHandler* handler) {
  if (handler == nullptr) return kDiagInvalidArgument;
  handlers_->add(handler);
  return kDiagOk;
}

int DiagSvr::unregisterDiagHandler(IDiagHandler* handler) {
  if (handler == nullptr) return kDiagInvalidArgument;
  handlers_->remove(handler);
  return kDiagOk;
}

int DiagSvr::addConnection(IDiagConnection* connection) {
  if (connection == nullptr) return kDiagInvalidArgument;
  auto observer = std::make_unique<Observer>(handlers_, connection->getConnectionInfo());
  std::lock_guard<std::mutex> lock(mutex_);
  if (connections_.count(connection) != 0) return kDiagNotFound;
  if (IDiagLocalUser* user = connection->getLocalUser()) {
    user->registerDiagObserver(observer.get());
  }
  connections_[connection] = std::move(observer);
  return kDiagOk;
}

int DiagSvr::removeConnection(IDiagConnection* connection) {
  if (connection == nullptr) return kDiagInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return kDiagNotFound;
  if (IDiagLocalUser* user = connection->getLocalUser()) {
    user->unregisterDiagObserver(it->second.get());
  }
  connections_.erase(it);
  return kDiagOk;
}

std::unique_ptr<ConnectionInfoList> DiagSvr::getConnectionList() {
  std::vector<ConnectionInfo> records;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    records.reserve(connections_.size());
    for (const auto& [connection, observer] : connections_) {
      records.push_back(connection->getConnectionInfo());
    }
  }
  return std::make_unique<ConnectionInfoList>(std::move(records));
}

IDiagConnection* DiagSvr::findConnectionLocked(const char* channel, const char* user) {
  for (const auto& [connection, observer] : connections_) {
    const ConnectionInfo info = connection->getConnectionInfo();
    if (sameText(channel, info.channelId) && sameText(user, info.localUserId)) return connection;
  }
  return nullptr;
}

int DiagSvr::dispatchDiagRequest(const char* channel, const char* user, const void* data,
                                 const char* text, void* buffer, uint64_t value, bool flag,
                                 int64_t resultId) {
  if (text == nullptr || text[0] == '\0') return kDiagInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  if (channel != nullptr && user != nullptr) {
    IDiagConnection* connection = findConnectionLocked(channel, user);
    IDiagLocalUser* localUser = connection ? connection->getLocalUser() : nullptr;
    if (localUser == nullptr) {
      base::log(base::kLogWarning, "%s: Cannot find connection channel %s, user %s", kTag, channel,
                user);
      return kDiagNotFound;
    }
    return localUser->handleDiagRequest(data, text, buffer, value, flag, resultId);
  }
  // The caller's wait ends before any connection is asked.
  if (resultId > 0) xpal_ares_complete(resultId, 0);
  for (const auto& [connection, observer] : connections_) {
    IDiagLocalUser* localUser = connection->getLocalUser();
    if (localUser == nullptr) continue;
    const ConnectionInfo info = connection->getConnectionInfo();
    const std::string addressed = std::string(text) + info.localUserId.value_or("");
    localUser->handleDiagRequest(data, addressed.c_str(), buffer, value, flag, 0);
  }
  return kDiagOk;
}

int DiagSvr::applyDiagSetting(const char* channel, const char* user, uint64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (channel != nullptr && user != nullptr) {
    IDiagConnection* connection = findConnectionLocked(channel, user);
    IDiagLocalUser* localUser = connection ? connection->getLocalUser() : nullptr;
    if (localUser == nullptr) {
      base::log(base::kLogWarning, "%s: Cannot find connection channel %s, user %s", kTag, channel,
                user);
      return kDiagNotFound;
    }
    return localUser->applyDiagSetting(value);
  }
  for (const auto& [connection, observer] : connections_) {
    if (IDiagLocalUser* localUser = connection->getLocalUser()) localUser->applyDiagSetting(value);
  }
  return kDiagOk;
}

int DiagSvr::startTrace(uint32_t count, uint64_t categories, int timeScale,
                        bool truncateThreadIds) {
  const int rc = TraceRecorder::start(count, categories);
  if (rc == 0) {
    base::log(base::kLogWarning, "Trace already started, do nothing");
    return 1;
  }
  if (rc < 0) {
    base::log(base::kLogError, "Failed to allocate ring buffer, count: %d \n",
              static_cast<int>(count));
    return -1;
  }
  timeScale_ = timeScale;
  truncateThreadIds_ = truncateThreadIds;
  return 1;
}

namespace {

struct DumpRequest {
  const std::string* path;
  int timeScale;
  bool truncateThreadIds;
};

void dumpToFile(const TraceRecorder::Snapshot& snapshot, void* context) {
  const auto& request = *static_cast<const DumpRequest*>(context);
  const double rate = TraceRecorder::measureCounterRate();
  std::FILE* out = std::fopen(request.path->c_str(), "w");
  if (out == nullptr) {
    base::log(base::kLogError, "%s: Cannot Open trace log file", request.path->c_str());
    return;
  }
  const bool written =
      TraceRecorder::writeJson(out, snapshot, rate, request.timeScale, request.truncateThreadIds);
  if (std::fclose(out) != 0 || !written) {
    base::log(base::kLogError, "%s: trace log file incomplete", request.path->c_str());
  }
}

}  // namespace

int DiagSvr::stopTrace(const std::string& path) {
  DumpRequest request{&path, timeScale_.load(), truncateThreadIds_.load()};
  if (!TraceRecorder::stop(&dumpToFile, &request)) {
    base::log(base::kLogWarning, "Trace not started, do nothing");
  }
  return 1;
}

// ---- trace file ----

std::string traceFilePath(const std::string& path, const std::string& logDirectory) {
  if (!path.empty()) return path;
  if (logDirectory.empty()) return kTraceFileName;
  if (logDirectory.back() == '/') return logDirectory + kTraceFileName;
  return logDirectory + "/" + kTraceFileName;
}

}  // namespace zorva::commons
