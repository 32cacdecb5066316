#include "pyx/channel/topic_manager.h"

#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {

struct PyxTopicManager::State {};

PyxTopicManager::PyxTopicManager(std::string channelName, IPyxTopicLocalUser& localUser,
                                 IPyxTopicHost& host)
    : channelName_(std::move(channelName)),
      localUser_(localUser),
      host_(host),
      state_(std::make_unique<State>()) {
  localUser_.registerDataChannelObserver(this);
}

PyxTopicManager::~PyxTopicManager() { localUser_.unregisterDataChannelObserver(this); }

int PyxTopicManager::joinTopic(const std::string&, const JoinTopicOptions&, uint64_t) {
  return kPyxErrJoinTopicFailed;
}

int PyxTopicManager::publishTopicMessage(const std::string&, const char*, size_t,
                                         const TopicMessageOptions&) {
  return kPyxErrTopicNotJoined;
}

int PyxTopicManager::leaveTopic(const std::string&, uint64_t) { return kPyxErrTopicNotJoined; }

int PyxTopicManager::subscribeTopic(const std::string&, const TopicOptions&, uint64_t) {
  return kPyxErrTopicNotFound;
}

int PyxTopicManager::unsubscribeTopic(const std::string&, const TopicOptions&) {
  return kPyxErrTopicNotSubscribed;
}

int PyxTopicManager::getSubscribedUserList(const std::string&, UserList& list) {
  list = UserList{nullptr, 0};
  return kPyxErrTopicNotSubscribed;
}

void PyxTopicManager::reset() {}

void PyxTopicManager::onRemoteDataChannelAdded(rtc::IRemoteDataChannel*) {}
void PyxTopicManager::onRemoteDataChannelRemoved(rtc::IRemoteDataChannel*) {}
void PyxTopicManager::onDataChannelMessage(const rtc::UserDataChannelInfo&, const util::AString&) {}
void PyxTopicManager::onRemoteDataChannelsUpdated(const rtc::UserDataChannelInfo*, size_t,
                                                  const rtc::UserDataChannelInfo*, size_t) {}

}  // namespace zorva::pyx
