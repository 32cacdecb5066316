// The topics of one stream channel: the user's own topics, each a local data
// channel published on the channel's connection whose meta data names the
// topic; the topics other users publish, as the connection announces them;
// the subscriptions with their publisher lists (pre-subscriptions for
// publishers not seen yet); the per-topic send sequence and the per-
// publisher receive order statistics. Messages travel as topic records.
//
// Thread: main queue only, for every member. Results the manager posts run
// later on the main queue under its own reference, so they are dropped when
// the manager goes first.
#ifndef ZP_PYX_CHANNEL_TOPIC_MANAGER_H
#define ZP_PYX_CHANNEL_TOPIC_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/data_channel.h"
#include "zorva/pyx_stream_channel.h"

namespace zorva::pyx {

class PyxEventNotifier;
class PyxMessageEncryptor;

// What the topics use of the stream channel's connection: its service's
// data-channel factory and its local user's data-channel operations.
class IPyxTopicLocalUser {
 public:
  virtual ~IPyxTopicLocalUser() = default;
  // An unpublished channel; null on failure.
  virtual zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) = 0;
  // 0 on success; ids outside 0 to 7 and a second publish are refused.
  virtual int publishDataChannel(rtc::ILocalDataChannel* channel) = 0;
  virtual int unpublishDataChannel(rtc::ILocalDataChannel* channel) = 0;
  virtual int subscribeDataChannel(const std::string& userId, int32_t channelId) = 0;
  virtual int unsubscribeDataChannel(const std::string& userId, int32_t channelId) = 0;
  virtual int registerDataChannelObserver(rtc::IDataChannelObserver* observer) = 0;
  virtual int unregisterDataChannelObserver(rtc::IDataChannelObserver* observer) = 0;
};

// What the topics use of the messaging context.
class IPyxTopicHost {
 public:
  virtual ~IPyxTopicHost() = default;
  virtual PyxEventNotifier& notifier() = 0;
  // The client's message encryptor; null when the client does not encrypt.
  virtual PyxMessageEncryptor* encryptor() = 0;
  virtual int64_t serverTimeMs() = 0;
  // The client's user id.
  virtual const std::string& userId() = 0;
};

class PyxTopicManager final : public rtc::IDataChannelObserver {
 public:
  // Registers itself as data-channel observer of `localUser`. Both must
  // outlive the manager.
  PyxTopicManager(std::string channelName, IPyxTopicLocalUser& localUser, IPyxTopicHost& host);
  // Unregisters; own topics' channels are released without an unpublish.
  ~PyxTopicManager() override;
  PyxTopicManager(const PyxTopicManager&) = delete;
  PyxTopicManager& operator=(const PyxTopicManager&) = delete;

  // Topic names and user lists are checked by the caller. Each returns 0 or
  // a negative code of pyx_error_codes.h.
  int joinTopic(const std::string& topic, const JoinTopicOptions& options, uint64_t requestId);
  int publishTopicMessage(const std::string& topic, const char* data, size_t length,
                          const TopicMessageOptions& options);
  // The topic is left whatever the unpublish answers. The success answer
  // is posted; a non-zero result is the caller's to answer, and is the only
  // answer the request gets.
  int leaveTopic(const std::string& topic, uint64_t requestId);
  // The result, with the succeeded and failed users, is posted.
  int subscribeTopic(const std::string& topic, const TopicOptions& options, uint64_t requestId);
  // Every publisher when the list is empty.
  int unsubscribeTopic(const std::string& topic, const TopicOptions& options);
  // `list` points into the manager until the next call.
  int getSubscribedUserList(const std::string& topic, UserList& list);
  // Forgets every topic, subscription and counter.
  void reset();

  // ---- rtc::IDataChannelObserver ----
  void onRemoteDataChannelAdded(rtc::IRemoteDataChannel* channel) override;
  void onRemoteDataChannelRemoved(rtc::IRemoteDataChannel* channel) override;
  void onDataChannelMessage(const rtc::UserDataChannelInfo& info,
                            const util::AString& payload) override;
  void onRemoteDataChannelsUpdated(const rtc::UserDataChannelInfo* added, size_t addedCount,
                                   const rtc::UserDataChannelInfo* removed,
                                   size_t removedCount) override;

 private:
  struct State;

  // The subscribe and unsubscribe lines name the channel's user and topic.
  void logRemoteChannel(rtc::IRemoteDataChannel* channel, const char* format);

  // Subscribes `users` of `topic` (publishers by their channel, the others
  // as pre-subscriptions).
  void subscribeUsers(const std::string& topic, const std::vector<std::string>& users);
  // Removes the user's pre-subscription of the topic; false when it had none.
  bool dropPending(const std::string& user, const std::string& topic);
  // One packet of a publisher's channel: checked, counted, decrypted and
  // delivered, or dropped with a warning.
  void receive(std::string_view user, const rtc::DataChannelInfo& channel, std::string_view packet);

  std::string channelName_;
  IPyxTopicLocalUser& localUser_;
  IPyxTopicHost& host_;
  std::unique_ptr<State> state_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_CHANNEL_TOPIC_MANAGER_H
