// The process-wide diagnostics service: the set of live channel connections
// with a diagnostics observer on each connection's local user, the handlers
// that hear what those observers report, the relay of diagnostics requests
// and settings to one connection or to all, and the start and stop of the
// trace recorder.
//
// The connections and their local users belong to the engine; this file sees
// them only through the small interfaces below.
#ifndef ZP_COMMONS_DIAG_DIAG_SVR_H
#define ZP_COMMONS_DIAG_DIAG_SVR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/xpal_wrappers.h"

namespace zorva::commons {

// Result codes of the service.
inline constexpr int kDiagOk = 0;
inline constexpr int kDiagInvalidArgument = -2;
inline constexpr int kDiagNotSupported = -4;
inline constexpr int kDiagNotFound = -8;

inline constexpr int kConnectionDisconnected = 1;
inline constexpr int kConnectionConnected = 3;

// What a channel connection tells about itself. A text that is absent (no
// value) differs from an empty one.
struct ConnectionInfo {
  int connectionId = -1;
  std::optional<std::string> channelId;
  int state = kConnectionDisconnected;
  std::optional<std::string> localUserId;
  std::optional<std::string> extra;
};

// Hears the diagnostics events of one local user.
class IDiagObserver {
 public:
  virtual ~IDiagObserver() = default;
  // The pointers and the texts are valid during the call only.
  virtual void onDiagEvent(const void* data, const void* buffer,
                           const std::vector<std::string>& texts) = 0;
};

// The diagnostics hooks of a connection's local user. Each returns 0 or a
// negative code (kDiagNotSupported where the user has no such support).
// The service calls them with its connection mutex held: they must not call
// back into the service.
class IDiagLocalUser {
 public:
  virtual ~IDiagLocalUser() = default;
  // The observer stays owned by the service; it is valid until unregistered.
  virtual int registerDiagObserver(IDiagObserver* observer) = 0;
  virtual int unregisterDiagObserver(IDiagObserver* observer) = 0;
  // A positive `resultId` names an asynchronous result that the user is
  // expected to complete.
  virtual int handleDiagRequest(const void* data, const char* text, void* buffer, uint64_t value,
                                bool flag, int64_t resultId) = 0;
  virtual int applyDiagSetting(uint64_t value) = 0;
};

// A channel connection as the service sees it. A registered connection must
// stay alive until it is removed (its destructor removes it).
class IDiagConnection {
 public:
  virtual ~IDiagConnection() = default;
  virtual ConnectionInfo getConnectionInfo() const = 0;
  // Made on first use; null only when the connection has none.
  virtual IDiagLocalUser* getLocalUser() = 0;
};

// Hears the diagnostics events of every registered connection.
class IDiagHandler {
 public:
  virtual ~IDiagHandler() = default;
  // Called on the thread the local user reports on, under the registry's
  // read lock: a handler must not register or unregister handlers from
  // here. Texts may be null (the connection had none).
  virtual void onDiagEvent(const char* channelId, const char* localUserId, const void* data,
                           const void* buffer, const std::vector<std::string>& texts) = 0;
};

// A copy of the connections' records at one moment, walked with a cursor
// that starts before the first record.
class ConnectionInfoList {
 public:
  explicit ConnectionInfoList(std::vector<ConnectionInfo> records);
  virtual ~ConnectionInfoList();
  // True while the cursor is before the last record.
  virtual bool hasNext() const;
  // Moves to the next record; stays on the last one.
  virtual void moveNext();
  // The record at the cursor; outside the records a default record
  // (connection id -1, no texts, state 1).
  virtual const ConnectionInfo& current() const;

  size_t size() const { return records_.size(); }

 private:
  std::vector<ConnectionInfo> records_;
  int cursor_ = -1;
};

// The registered handlers. Adding and removing take the write lock,
// forwarding takes the read lock; thread-safe.
class DiagHandlerRegistry {
 public:
  // Called with the handler when its entry ends (removed, or the registry
  // destroyed), after the lock is released.
  using ReleaseFn = void (*)(IDiagHandler* handler);

  DiagHandlerRegistry() = default;
  ~DiagHandlerRegistry();
  DiagHandlerRegistry(const DiagHandlerRegistry&) = delete;
  DiagHandlerRegistry& operator=(const DiagHandlerRegistry&) = delete;

  // False when the handler is present already (it stays once, with its
  // first release function).
  bool add(IDiagHandler* handler, ReleaseFn release = nullptr);
  // False when the handler is not present.
  bool remove(IDiagHandler* handler);
  void forward(const char* channelId, const char* localUserId, const void* data, const void* buffer,
               const std::vector<std::string>& texts);
  size_t size();

 private:
  struct Entry {
    IDiagHandler* handler = nullptr;
    ReleaseFn release = nullptr;
  };
  base::XpalRwLock lock_;
  std::unordered_map<IDiagHandler*, Entry> entries_;  // guarded by lock_
};

// The service's operations; the engine holds a DiagSvr while it runs and a
// NullDiagSvr after its clean-up. Every pointer argument may be null.
class IDiagSvr {
 public:
  virtual ~IDiagSvr() = default;
  // Takes every observer off its local user and forgets every connection.
  virtual void clearConnections() = 0;
  // kDiagInvalidArgument for null, else kDiagOk (a handler present already
  // stays once).
  virtual int registerDiagHandler(IDiagHandler* handler) = 0;
  // kDiagInvalidArgument for null, else kDiagOk.
  virtual int unregisterDiagHandler(IDiagHandler* handler) = 0;
  // kDiagInvalidArgument for null; kDiagNotFound when registered already;
  // else hangs an observer on the connection's local user, kDiagOk.
  virtual int addConnection(IDiagConnection* connection) = 0;
  // kDiagInvalidArgument for null; kDiagNotFound when not registered; else
  // takes its observer off the local user, kDiagOk.
  virtual int removeConnection(IDiagConnection* connection) = 0;
  // The current records of the registered connections; owned by the caller.
  virtual std::unique_ptr<ConnectionInfoList> getConnectionList() = 0;
  // With both `channel` and `user`: the matching connection's local user
  // handles the request and its result is returned (kDiagNotFound when no
  // connection matches). Otherwise a broadcast: a positive `resultId` is
  // completed with 0 at once, then every local user handles the request
  // with the text followed by its own user id; kDiagOk.
  // kDiagInvalidArgument for a null or empty text.
  virtual int dispatchDiagRequest(const char* channel, const char* user, const void* data,
                                  const char* text, void* buffer, uint64_t value, bool flag,
                                  int64_t resultId) = 0;
  // The same lookup; one local user's result, or kDiagOk for a broadcast.
  virtual int applyDiagSetting(const char* channel, const char* user, uint64_t value) = 0;
  // Makes the trace ring for `count` records and records `categories`. 1,
  // also when tracing runs already (nothing changes); -1 when the ring
  // cannot be allocated.
  virtual int startTrace(uint32_t count, uint64_t categories, int timeScale,
                         bool truncateThreadIds) = 0;
  // Stops recording and writes the records to `path` (truncating it), then
  // frees the ring. 1, also when no trace runs (no file is written) and when
  // the file cannot be opened (the records are lost).
  virtual int stopTrace(const std::string& path) = 0;
};

class DiagSvr : public IDiagSvr {
 public:
  DiagSvr();
  // Releases the handlers and destroys the observers still registered
  // without calling their local users (clearConnections does that).
  ~DiagSvr() override;

  // IDiagSvr
  void clearConnections() override;
  int registerDiagHandler(IDiagHandler* handler) override;
  int unregisterDiagHandler(IDiagHandler* handler) override;
  int addConnection(IDiagConnection* connection) override;
  int removeConnection(IDiagConnection* connection) override;
  std::unique_ptr<ConnectionInfoList> getConnectionList() override;
  int dispatchDiagRequest(const char* channel, const char* user, const void* data, const char* text,
                          void* buffer, uint64_t value, bool flag, int64_t resultId) override;
  int applyDiagSetting(const char* channel, const char* user, uint64_t value) override;
  int startTrace(uint32_t count, uint64_t categories, int timeScale,
                 bool truncateThreadIds) override;
  int stopTrace(const std::string& path) override;

 private:
  class Observer;
  // The first connection whose current record has that channel and user;
  // null when none. Needs mutex_.
  IDiagConnection* findConnectionLocked(const char* channel, const char* user);

  std::mutex mutex_;
  std::unordered_map<IDiagConnection*, std::unique_ptr<Observer>> connections_;  // mutex_
  std::shared_ptr<DiagHandlerRegistry> handlers_;
  std::atomic<int> timeScale_{1};
  std::atomic<bool> truncateThreadIds_{false};
};

// What the engine holds once its diagnostics service is gone: nothing is
// done, getConnectionList gives null and every other operation
// kDiagNotSupported.
class NullDiagSvr : public IDiagSvr {
 public:
  // IDiagSvr
  void clearConnections() override {}
  int registerDiagHandler(IDiagHandler*) override { return kDiagNotSupported; }
  int unregisterDiagHandler(IDiagHandler*) override { return kDiagNotSupported; }
  int addConnection(IDiagConnection*) override { return kDiagNotSupported; }
  int removeConnection(IDiagConnection*) override { return kDiagNotSupported; }
  std::unique_ptr<ConnectionInfoList> getConnectionList() override { return nullptr; }
  int dispatchDiagRequest(const char*, const char*, const void*, const char*, void*, uint64_t, bool,
                          int64_t) override {
    return kDiagNotSupported;
  }
  int applyDiagSetting(const char*, const char*, uint64_t) override { return kDiagNotSupported; }
  int startTrace(uint32_t, uint64_t, int, bool) override { return kDiagNotSupported; }
  int stopTrace(const std::string&) override { return kDiagNotSupported; }
};

// The trace file: `path` when it is not empty; else "zorvatrace.log" in
// `logDirectory` (alone when that is empty).
std::string traceFilePath(const std::string& path, const std::string& logDirectory);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_DIAG_DIAG_SVR_H
