// A stream channel as the application sees it: a channel of the messaging
// client carried by a media connection of its own, with topics the users
// publish into and subscribe to.
//
// Every asynchronous operation writes a new request id into its
// out-parameter before anything else and is answered exactly once, through
// the matching result callback of the client's IPyxEventHandler, with that
// id: also when the operation is refused. Every operation may be called from
// any application thread. The order of the virtual operations is part of the
// binary interface and must not change.
#ifndef ZORVA_PYX_STREAM_CHANNEL_H
#define ZORVA_PYX_STREAM_CHANNEL_H

#include <cstddef>
#include <cstdint>

#include "zorva/pyx_event_handler.h"

namespace zorva::pyx {

struct JoinChannelOptions {
  // May be null or empty: the client's app id is then used.
  const char* token = nullptr;
  bool withMetadata = false;
  bool withPresence = true;
  bool withLock = false;
  bool beQuiet = false;
};

struct JoinTopicOptions {
  // 1: receivers get the topic's messages in the order they were sent.
  int32_t qos = 0;
  int32_t priority = 0;
  // May be null; at most 256 bytes.
  const char* meta = nullptr;
  bool syncWithMedia = false;
};

struct TopicMessageOptions {
  // Carried to receivers unchanged.
  int32_t messageType = kPyxMessageBinary;
  // The sending time for topics synchronised with media; 0 for none.
  uint64_t sendTs = 0;
  // May be null; at most 32 bytes.
  const char* customType = nullptr;
};

// A list of publishers: `users` is null exactly when `userCount` is 0, which
// means every publisher; a list with a null entry, or whose array and count
// disagree, is refused with -11011.
struct TopicOptions {
  const char** users = nullptr;
  uint64_t userCount = 0;
};

using UserList = PyxUserList;

class IStreamChannel {
 public:
  // Answered by onJoinResult; null options are refused with -10014.
  virtual void join(const JoinChannelOptions* options, uint64_t* requestId) = 0;
  // Answered by onRenewTokenResult.
  virtual void renewToken(const char* token, uint64_t* requestId) = 0;
  // Answered by onLeaveResult.
  virtual void leave(uint64_t* requestId) = 0;
  // The name given at creation; valid as long as the channel.
  virtual const char* getChannelName() = 0;
  // Null options are the defaults. Answered by onJoinTopicResult, whose meta
  // is always empty.
  virtual void joinTopic(const char* topic, const JoinTopicOptions* options,
                         uint64_t* requestId) = 0;
  // `message` is `length` bytes; the message and its custom type together
  // at most 1024 bytes. Null options are the defaults. Answered by
  // onPublishTopicMessageResult.
  virtual void publishTopicMessage(const char* topic, const char* message, size_t length,
                                   const TopicMessageOptions* options, uint64_t* requestId) = 0;
  // Answered by onLeaveTopicResult.
  virtual void leaveTopic(const char* topic, uint64_t* requestId) = 0;
  // Null options (or an empty list) subscribe every publisher of the topic.
  // Answered by onSubscribeTopicResult.
  virtual void subscribeTopic(const char* topic, const TopicOptions* options,
                              uint64_t* requestId) = 0;
  // Null options (or an empty list) unsubscribe every publisher. Answered by
  // onUnsubscribeTopicResult.
  virtual void unsubscribeTopic(const char* topic, const TopicOptions* options,
                                uint64_t* requestId) = 0;
  // Answered by onGetSubscribedUserListResult.
  virtual void getSubscribedUserList(const char* topic, uint64_t* requestId) = 0;
  // Leaves when joined and destroys the channel; the pointer is invalid
  // afterwards. May be called from inside a result callback. 0, or -10001
  // when the client is gone.
  virtual int release() = 0;

 protected:
  virtual ~IStreamChannel() = default;
};

}  // namespace zorva::pyx

#endif  // ZORVA_PYX_STREAM_CHANNEL_H
