// The per-connection parameter directories: "/uw/pyx/config/conn" followed by
// the decimal connection id, in the xpal object store. Each directory is
// filled with the default of every call parameter when its connection is
// built, and 49 of its keys are watched: a write of such a key is applied to
// the connection's call context (looked up by connection id at the moment
// the change arrives) or to a process-wide service. The pelo2 switch, whose
// name is ours, is watched too: its changes go out on the call's signal.
//
// Threading: creation, removal and every change callback on the main queue;
// getVfsId from any thread (the maps are guarded by the manager's mutex).
#ifndef ZP_RTC_CONNECTION_PARAMETER_VFS_ID_MANAGER_H
#define ZP_RTC_CONNECTION_PARAMETER_VFS_ID_MANAGER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/engine_environment.h"

namespace zorva::commons {
class ConfigKeyWatcher;
}

namespace zorva::rtc {

class ICallContextOperations;
class IEngineCallContext;

// The connection stand-in of the call management keeps its own registry
// under the same name; this one lives apart until that one is retired.
namespace connection {

// The shared handle of one open connection directory: the record the engine
// context and the call parameters hold. When its last holder lets go the
// handle is closed, and the directory is removed from the object store
// unless another record of the same connection id (a reused id whose old
// holders are still alive, or the new one) still has it open.
using VfsId = ParameterVfsId;

// The access-point link-type switches of the service environment that the
// directory's keys change: the configured type (kept only when at most 5),
// the crypto-access switch and whether crypto is available at all.
struct ApLinkTypeSwitches {
  int configured = 3;
  bool cryptoAccess = true;
  bool cryptoAvailable = false;
  // The configured type when both switches are on; else 4 for 4 and 5, 0
  // for the others.
  int effective() const;
};

class ParameterVfsIdManager {
 public:
  // Starts empty. Installs the refusal of security-relevant keys in remote
  // parameter documents (see setRemoteParameterRefusal).
  ParameterVfsIdManager();
  ~ParameterVfsIdManager();
  ParameterVfsIdManager(const ParameterVfsIdManager&) = delete;
  ParameterVfsIdManager& operator=(const ParameterVfsIdManager&) = delete;

  // The connection's directory, created with its defaults and watchers when
  // the manager has none for it yet. Empty (with an error line) when the
  // directory cannot be made or opened; nothing is kept for it then.
  std::shared_ptr<VfsId> createVfsId(int connectionId);
  // The connection's directory, or empty.
  std::shared_ptr<VfsId> getVfsId(int connectionId);
  // Drops the manager's hold and stops every watcher of the directory; the
  // directory itself goes with its last other holder.
  void removeVfsId(int connectionId);
  // Runs fn with the handle of every connection directory, outside the
  // manager's mutex (fn may write keys whose watchers look directories up);
  // each directory stays open while fn runs.
  void forEachStore(const std::function<void(int64_t handle)>& fn);

  // Main queue.
  ApLinkTypeSwitches& linkTypeSwitches() { return linkType_; }

 private:
  // Guards entries_ and watchers_.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<VfsId>> entries_;
  std::map<std::string, std::shared_ptr<commons::ConfigKeyWatcher>> watchers_;
  // Main queue only.
  ApLinkTypeSwitches linkType_;
  // Open records per directory path, shared with the records' deleters,
  // which may outlive the manager and run on any thread.
  struct OpenDirectories;
  std::shared_ptr<OpenDirectories> open_;
};

// The process's manager, made empty on first use.
ParameterVfsIdManager& parameterVfsIdManager();

// "/uw/pyx/config/conn" + the decimal connection id.
std::string connectionDirectoryPath(int connectionId);

// Writes every default into the directory `handle`, then registers the 49
// watched keys and the pelo2 switch through `watcher` (nothing is registered without a watcher or
// when the watcher is over another handle).
void registerParameterWatchers(int64_t handle, int connectionId,
                               commons::ConfigKeyWatcher* watcher);

// The call context of the connection the service object knows under
// `connectionId`, or null. Main queue. The pointer is good for the rest of
// the caller's task: connections are deleted only on the main queue, in a
// task of their own, and a connection stops its parameter watchers (the
// only callers) before it leaves the service's registry.
IEngineCallContext* getCallContextOf(int connectionId);

// The object store calls that make and open a connection's directory.
// Tests replace them to see the store refuse; null members restore the
// store's own.
struct DirectoryCalls {
  int (*mkdir)(int64_t parent, const char* path) = nullptr;
  int64_t (*open)(int64_t parent, const char* path, int flags) = nullptr;
};
void setDirectoryCallsForTest(DirectoryCalls calls);

// True for the keys that remote parameter documents may not set: those that
// switch a security measure off and those that move files.
bool refusesRemoteConnectionParameter(const char* key);

}  // namespace connection
}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_PARAMETER_VFS_ID_MANAGER_H
