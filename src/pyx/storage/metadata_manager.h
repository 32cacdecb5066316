// The messaging context's metadata module: turns the storage interface's
// writes, reads and subscriptions into tracked requests, reports their
// outcomes through the events notifier, keeps which targets are subscribed,
// and puts update events of each target in order across the links before
// they reach the application (one link is followed at a time; another link
// takes over only after two of its updates arrived with newer revisions).
//
// Subscriptions survive reconnections (onSessionStart subscribes every
// cached target again); onSessionStop (logout) forgets everything without
// reporting.
//
// Thread: the main queue only.
#ifndef ZP_PYX_STORAGE_METADATA_MANAGER_H
#define ZP_PYX_STORAGE_METADATA_MANAGER_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pyx/storage/metadata_packets.h"
#include "pyx/storage/metadata_record.h"

namespace commons {
class unpacker;
}

namespace zorva::pyx {

class IPyxPacketSender;
class PyxEventNotifier;
class PyxLockManager;
class PyxRequestTracker;

// Subscribed user targets beyond which a tracked subscribe is refused.
inline constexpr size_t kMaxUserMetadataSubscriptions = 50;

struct PyxStorageOperationReport {
  std::string target;
  int64_t startTime = 0;
  int64_t endTime = 0;
  std::string lockName;
  int32_t revision = 0;
  std::string requestKey;
  uint64_t flags = 0;
  // "metadataSet", "metadataUpdate", "metadataRemove", "metadataGet",
  // "metadataClear".
  std::string operation;
};

struct PyxStorageSubscribeReport {
  int32_t code = 0;
  uint64_t requestId = 0;
  std::string target;
  // "subscribe" or "unsubscribe".
  std::string kind;
  int64_t metadataType = 0;
};

// The context as the metadata manager sees it.
class IPyxMetadataHost {
 public:
  virtual ~IPyxMetadataHost() = default;
  virtual std::string localUserId() const = 0;
  virtual uint64_t instanceId() const = 0;
  // Estimate of the service's time, ms since 1970.
  virtual uint64_t getServerTime() = 0;
  // The "pyx." configuration value of `key` (its default when unset).
  virtual int64_t readParamInt64(const char* key) = 0;
  // Signals 23 and 24.
  virtual void onStorageOperationReport(const PyxStorageOperationReport&) {}
  virtual void onStorageSubscribeReport(const PyxStorageSubscribeReport&) {}
};

// "*s*<name>" for channel metadata of a stream channel; the name otherwise.
std::string metadataTargetKey(const std::string& name, int32_t channelType, int32_t metadataType);

class PyxMetadataManager {
 public:
  // Borrows all four; they must outlive the manager.
  PyxMetadataManager(IPyxMetadataHost& host, PyxEventNotifier& notifier, PyxRequestTracker& tracker,
                     PyxLockManager& locks);
  ~PyxMetadataManager();
  PyxMetadataManager(const PyxMetadataManager&) = delete;
  PyxMetadataManager& operator=(const PyxMetadataManager&) = delete;

  // A write (operation set, update, remove or clear). 0 when sent (its
  // result follows through the notifier); -12008 when `lockName` is not
  // empty and this client does not hold that lock on the target.
  int32_t sendModifyRequest(uint64_t requestId, const std::string& target, const std::string& json,
                            const std::string& lockName, int32_t metadataType, int32_t channelType,
                            int64_t majorRevision, int32_t operation, bool addTimestamp,
                            bool addUserId);
  // Always 0; the result follows through the notifier.
  int32_t sendGetRequest(uint64_t requestId, const std::string& target, int32_t channelType,
                         int32_t metadataType);
  // 0, -12015 (unsubscribe of a target not subscribed), -10017 (already
  // subscribed) or -12017 (too many subscribed user targets).
  int32_t sendSubscribeRequest(const PyxMetadataSubscribeRequest& request);

  bool isSubscribed(const std::string& target, int32_t metadataType) const;

  // ---- module ----
  // `session` is borrowed until onSessionStop.
  void onSessionStart(IPyxPacketSender* session);
  // Answers every tracked request still pending (writes, reads, user
  // subscriptions) with `code` through its result callback, and stops its
  // timeout: for when no answer can come any more.
  void answerPending(int32_t code);
  // At logout: answers every pending request with -10002, then forgets the
  // session's state.
  void onSessionStop();
  // `packet` holds one whole service-410 message, positioned before its
  // header; `linkIndex` names the link it came on. False for a uri this
  // module does not take; else the ok flag of the read.
  bool onPacket(::commons::unpacker& packet, uint16_t uri, int linkIndex);

  size_t pendingRequestCountForTest() const { return pendingRequests_.size(); }

 private:
  struct Request;
  struct TargetState {
    int32_t linkIndex = -1;
    int64_t lastMajorRevision = -1;
    std::vector<std::pair<int64_t, PyxMetadataRecord>> buffer;
  };
  struct SubscribeResult {
    uint64_t requestId = 0;
    std::string target;
    int32_t metadataType = 0;
    bool subscribe = false;
    uint32_t code = 0;
  };

  void sendMetadataRequest(const std::shared_ptr<Request>& request);
  void handleModifyResult(uint64_t requestId, uint32_t code, bool timedOut);
  void handleGetResult(uint64_t requestId, const std::string& json, uint32_t code, bool timedOut);
  void handleSubscribeResult(const SubscribeResult& result);
  void updateSubscribeCache(const SubscribeResult& result);
  void handleMetadataUpdated(const std::string& target, int32_t metadataType,
                             const std::string& json, bool deleted);
  void reportOperation(const Request& request, int64_t revision);
  std::shared_ptr<Request> findPending(uint64_t requestId) const;
  void removePending(uint64_t requestId);
  void track(uint64_t requestId, std::function<void()> send, std::function<void()> onTimeout);

  // Fixed after construction.
  IPyxMetadataHost& host_;
  PyxEventNotifier& notifier_;
  PyxRequestTracker& tracker_;
  PyxLockManager& locks_;

  // Guarded by: main queue.
  IPyxPacketSender* session_ = nullptr;
  std::unordered_map<uint64_t, PyxMetadataSubscribeRequest> pendingSubscribes_;
  std::set<std::string> userSubscribeCache_;
  std::set<std::string> channelSubscribeCache_;
  std::list<std::shared_ptr<Request>> pendingRequests_;
  std::unordered_map<std::string, TargetState> channelTargetStates_;
  std::unordered_map<std::string, TargetState> userTargetStates_;
  // The link of the packet being dispatched; -1 outside a dispatch.
  int32_t linkIndex_ = -1;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_STORAGE_METADATA_MANAGER_H
