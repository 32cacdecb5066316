// Channel and user metadata, as the application sees it: key/value items
// with revisions, grouped per channel or per user under a major revision.
// Get the one instance from IPyxClient::getStorage; it belongs to the client
// and has no reference count.
//
// Every operation writes a new request id into `requestId` before anything
// else, returns nothing, and is answered exactly once, with that id, through
// the matching result callback of IPyxEventHandler: also when it is refused
// (codes -10001, -10002, -10006, -10008, -10017, -10019, -10021 and
// -12002..-12019 of pyx_error_codes.h). A null text is taken as "". The
// records passed in are read only during the call. A write names at most 32
// items; a major or item revision of -1 means "not conditioned"; a remove
// without items clears the whole metadata.
// Thread: any application thread. The order of the virtual operations is
// part of the binary interface and must not change.
#ifndef ZORVA_PYX_STORAGE_H
#define ZORVA_PYX_STORAGE_H

#include <cstdint>

#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {

struct PyxMetadataOptions {
  // The service records each written item's update time.
  bool addTimestamp = false;
  // The service records the writer's user id as each written item's author.
  bool addUserId = false;
};

class IPyxStorage {
 public:
  // channelType: kPyxChannelMessage or kPyxChannelStream. lockName: empty,
  // or a lock this client must hold on the channel.
  virtual void setChannelMetadata(const char* channelName, int32_t channelType,
                                  const PyxMetadata& metadata, const PyxMetadataOptions& options,
                                  const char* lockName, uint64_t& requestId) = 0;
  virtual void updateChannelMetadata(const char* channelName, int32_t channelType,
                                     const PyxMetadata& metadata, const PyxMetadataOptions& options,
                                     const char* lockName, uint64_t& requestId) = 0;
  virtual void removeChannelMetadata(const char* channelName, int32_t channelType,
                                     const PyxMetadata& metadata, const PyxMetadataOptions& options,
                                     const char* lockName, uint64_t& requestId) = 0;
  virtual void getChannelMetadata(const char* channelName, int32_t channelType,
                                  uint64_t& requestId) = 0;
  virtual void setUserMetadata(const char* userId, const PyxMetadata& metadata,
                               const PyxMetadataOptions& options, uint64_t& requestId) = 0;
  virtual void updateUserMetadata(const char* userId, const PyxMetadata& metadata,
                                  const PyxMetadataOptions& options, uint64_t& requestId) = 0;
  virtual void removeUserMetadata(const char* userId, const PyxMetadata& metadata,
                                  const PyxMetadataOptions& options, uint64_t& requestId) = 0;
  virtual void getUserMetadata(const char* userId, uint64_t& requestId) = 0;
  // Storage events of the user follow until unsubscribed; at most 50 users.
  virtual void subscribeUserMetadata(const char* userId, uint64_t& requestId) = 0;
  virtual void unsubscribeUserMetadata(const char* userId, uint64_t& requestId) = 0;

 protected:
  virtual ~IPyxStorage() = default;
};

}  // namespace zorva::pyx

#endif  // ZORVA_PYX_STORAGE_H
