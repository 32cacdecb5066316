// IPyxStorage: checks arguments, client state and rate limit on the caller's
// thread, hands the request to the metadata manager on the main queue, and
// answers every refusal through the operation's result callback from a task
// posted to the main queue.
//
// Thread: the IPyxStorage operations and the channel subscriptions on any
// thread except the main queue's own tasks may call them too (a wait from the
// main queue runs inline). Destroy on the main queue: tasks still queued then
// run free-only.
#ifndef ZP_PYX_STORAGE_STORAGE_IMPL_H
#define ZP_PYX_STORAGE_STORAGE_IMPL_H

#include <cstdint>
#include <string>

#include "base/xpal_wrappers.h"
#include "zorva/pyx_storage.h"

namespace zorva::pyx {

class PyxEventNotifier;
class PyxMetadataManager;

// The context as the storage interface sees it. Called on application
// threads: each member must be safe there.
class IPyxStorageHost {
 public:
  virtual ~IPyxStorageHost() = default;
  virtual bool isLoggedIn() const = 0;
  // Both true unless the console configuration switched them off.
  virtual bool isStorageEnabled() const = 0;
  virtual bool isStorageUserSubscribeEnabled() const = 0;
  // "pyx.metadata.metadata_length_limit": the global configuration's value
  // when one is set, else the context's (default 16384), in bytes.
  virtual int64_t metadataLengthLimit() = 0;
};

class PyxStorageImpl final : public IPyxStorage {
 public:
  static constexpr size_t kMaxItems = 32;
  static constexpr size_t kMaxKeyLength = 32;

  // Borrows all three; `manager` may be null (every call then gives -10001).
  PyxStorageImpl(IPyxStorageHost& host, PyxMetadataManager* manager, PyxEventNotifier& notifier);
  ~PyxStorageImpl() override;

  // ---- IPyxStorage ----
  void setChannelMetadata(const char* channelName, int32_t channelType, const PyxMetadata& metadata,
                          const PyxMetadataOptions& options, const char* lockName,
                          uint64_t& requestId) override;
  void updateChannelMetadata(const char* channelName, int32_t channelType,
                             const PyxMetadata& metadata, const PyxMetadataOptions& options,
                             const char* lockName, uint64_t& requestId) override;
  void removeChannelMetadata(const char* channelName, int32_t channelType,
                             const PyxMetadata& metadata, const PyxMetadataOptions& options,
                             const char* lockName, uint64_t& requestId) override;
  void getChannelMetadata(const char* channelName, int32_t channelType,
                          uint64_t& requestId) override;
  void setUserMetadata(const char* userId, const PyxMetadata& metadata,
                       const PyxMetadataOptions& options, uint64_t& requestId) override;
  void updateUserMetadata(const char* userId, const PyxMetadata& metadata,
                          const PyxMetadataOptions& options, uint64_t& requestId) override;
  void removeUserMetadata(const char* userId, const PyxMetadata& metadata,
                          const PyxMetadataOptions& options, uint64_t& requestId) override;
  void getUserMetadata(const char* userId, uint64_t& requestId) override;
  void subscribeUserMetadata(const char* userId, uint64_t& requestId) override;
  void unsubscribeUserMetadata(const char* userId, uint64_t& requestId) override;

  // For the channels: the refusal is returned, no callback follows ever.
  int32_t subscribeChannelMetadata(const std::string& channelName, int32_t channelType);
  int32_t unsubscribeChannelMetadata(const std::string& channelName, int32_t channelType);

 private:
  int32_t checkState() const;
  int32_t validateMetadata(const PyxMetadata& metadata, int32_t operation, int64_t limit) const;
  int32_t modifyMetadata(const char* name, int32_t channelType, int32_t operation,
                         int32_t metadataType, const PyxMetadata& metadata,
                         const PyxMetadataOptions& options, const char* lockName,
                         uint64_t requestId);
  int32_t getMetadata(const char* name, int32_t channelType, int32_t metadataType,
                      uint64_t requestId);
  int32_t subscribeMetadata(const char* name, int32_t channelType, int32_t metadataType,
                            bool subscribe, uint64_t requestId);
  void onModifyMetadataFailed(const char* name, int32_t channelType, int32_t operation,
                              int32_t metadataType, uint64_t requestId, int32_t code);
  void onGetMetadataFailed(const char* name, int32_t channelType, int32_t metadataType,
                           uint64_t requestId, int32_t code);
  void onSubscribeUserMetaFailed(const char* userId, bool subscribe, uint64_t requestId,
                                 int32_t code);

  // Fixed after construction.
  IPyxStorageHost& host_;
  PyxMetadataManager* manager_;
  PyxEventNotifier& notifier_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_STORAGE_STORAGE_IMPL_H
