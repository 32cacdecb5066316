// A connection's view of users: its own identity, account and uid lookups,
// remote users, the client role and the media switches.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/service_environment.h"
#include "base/log/log.h"
#include "base/string_impl.h"
#include "commons/config/param_config.h"
#include "rtc/connection/parameter_vfs_id_manager.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/params/call_param_keys.h"
#include "service/engine_call_context.h"
#include "service/rtc_context.h"

namespace zorva::rtc {

namespace {

constexpr const char* kUsersTag = "[CON]";

std::string usersText(const char* text) { return text != nullptr ? text : ""; }

// Copies at most 255 characters of `account` and terminates them.
void copyUserAccount(const std::string& account, UserInfo& info) {
  const size_t n = std::min(account.size(), UserInfo::kMaxUserAccountLength);
  std::memcpy(info.userAccount, account.data(), n);
  info.userAccount[n] = '\0';
}

// The list a connection hands out: a vector of entries and an iterator over
// it. Each releases itself.
class ConnectionUserList final : public IUserInfoList {
 public:
  explicit ConnectionUserList(std::vector<zorva::UserInfo>&& users) : users_(std::move(users)) {}
  IUserInfoIterator* createIterator() override { return new Iterator(users_); }
  size_t size() const override { return users_.size(); }
  void release() override { delete this; }

 private:
  class Iterator final : public IUserInfoIterator {
   public:
    explicit Iterator(std::vector<zorva::UserInfo>& users) : users_(users) {}
    zorva::UserInfo* current() override {
      return index_ < users_.size() ? &users_[index_] : nullptr;
    }
    const zorva::UserInfo* const_current() const override {
      return index_ < users_.size() ? &users_[index_] : nullptr;
    }
    void next() override {
      if (index_ < users_.size()) ++index_;
    }
    void release() override { delete this; }

   private:
    ~Iterator() override = default;
    std::vector<zorva::UserInfo>& users_;
    size_t index_ = 0;
  };

  ~ConnectionUserList() override = default;
  std::vector<zorva::UserInfo> users_;
};

}  // namespace

// ---- local identity -----------------------------------------------------------------

std::string RtcConnectionImpl::getLocalUserAccount() {
  if (localUserId_.empty()) {
    if (IEngineCallContext* call = getCallContext()) localUserId_ = call->getLocalUserAccount();
  }
  return localUserId_;
}

bool RtcConnectionImpl::isLocalUid(uint32_t uid) {
  return uid == 0 || uid == static_cast<uint32_t>(getLocalUid());
}

bool RtcConnectionImpl::isLocalUserAccount(const char* account) {
  const std::string text = usersText(account);
  return text.empty() || text == getLocalUserAccount();
}

bool RtcConnectionImpl::getUidByUserAccount(const char* account, uint32_t& uid) {
  ICallContextOperations* ops = callOperations();
  if (ops == nullptr || account == nullptr) return false;
  uid = ops->getUidByUserAccount(account);
  return uid != 0;
}

bool RtcConnectionImpl::getUserAccountByUid(uint32_t uid, std::string& account) {
  IEngineCallContext* call = getCallContext();
  if (call == nullptr) return false;
  account = call->getUserAccountByUid(uid);
  return !account.empty();
}

void RtcConnectionImpl::setSid(const char* sid) {
  const std::string text = usersText(sid);
  base::log(base::kLogInfo, "Sid is: %s", text.c_str());
  if (ap::ServiceEnvironment* env = ap::getServiceEnvironment()) {
    env->setCachedValue(channelId_ + "-" + localUserId_, text);
  }
}

void RtcConnectionImpl::setChannelId(const char* channel) {
  if (channel == nullptr) return;
  base::log(base::kLogInfo, "%s channel:%s", kUsersTag, channel);
  if (!context_) return;
  if (ICallContextOperations* ops = callOperations()) ops->setChannelName(channel);
}

// ---- remote users -------------------------------------------------------------------

int RtcConnectionImpl::getUserInfo(const char* userId, zorva::UserInfo& info) {
  if (!isConnected()) return -8;
  if (userId == nullptr) return -2;
  info.userId.reset(new base::StringImpl(userId));
  base::log(base::kLogInfo, "this: %p, %s: API call to get user info for '%s'",
            static_cast<void*>(this), kUsersTag, userId);
  if (!context_) return -3;
  ICallContextOperations* ops = callOperations();
  const uint32_t uid = ops != nullptr ? ops->getUidByUserAccount(userId) : 0;
  // The peer book lives with the local user here.
  if (!localUser_) return -113;
  const PeerRecord* peer = localUser_->peerManager().findPeer(uid);
  if (peer == nullptr) return -121;
  info.present = peer->present;
  info.secondFlag = peer->secondFlag;
  return 0;
}

int RtcConnectionImpl::getRemoteUsers(UserList& users) {
  if (!isConnected()) return -8;
  base::log(base::kLogInfo, "this: %p, %s: API call to get user list", static_cast<void*>(this),
            kUsersTag);
  return runSyncTask("getRemoteUsers", [this, &users] { return getRemoteUsersInternal(users); });
}

int RtcConnectionImpl::getRemoteUsersInternal(UserList& users) {
  if (!localUser_) return -113;
  std::vector<zorva::UserInfo> list;
  for (const PeerListEntry& peer : localUser_->peerManager().peers()) {
    zorva::UserInfo entry;
    entry.userId.reset(new base::StringImpl(peer.userId));
    entry.present = peer.present;
    entry.secondFlag = peer.secondFlag;
    list.push_back(std::move(entry));
  }
  if (!list.empty()) users.reset(new ConnectionUserList(std::move(list)));
  return 0;
}

int RtcConnectionImpl::getUserInfoByUserAccount(const char* userAccount, UserInfo* info) {
  const std::string account = usersText(userAccount);
  // Bounded: the account is the caller's and may be of any length.
  base::log(base::kLogInfo, "this: %p, %s: getUserInfoByUserAccount account:%s",
            static_cast<void*>(this), kUsersTag,
            account.substr(0, UserInfo::kMaxUserAccountLength + 1).c_str());
  if (userAccount == nullptr || info == nullptr) return -2;
  ICallContextOperations* ops = callOperations();
  const uint32_t uid = ops != nullptr ? ops->getUidByUserAccount(account) : 0;
  if (uid == 0) return -2;
  info->uid = uid;
  copyUserAccount(account, *info);
  return 0;
}

int RtcConnectionImpl::getUserInfoByUid(uint32_t uid, UserInfo* info) {
  base::log(base::kLogInfo, "this: %p, %s: getUserInfoByUid uid:%u", static_cast<void*>(this),
            kUsersTag, uid);
  if (info == nullptr) return -2;
  IEngineCallContext* call = getCallContext();
  const std::string account = call != nullptr ? call->getUserAccountByUid(uid) : std::string();
  if (account.empty()) return -2;
  copyUserAccount(account, *info);
  info->uid = uid;
  return 0;
}

// ---- role and local user -------------------------------------------------------------

void RtcConnectionImpl::setUserRole(int role) {
  base::log(base::kLogInfo, "%s this: %p, role:%d", kUsersTag, static_cast<void*>(this), role);
  if (!context_) return;
  role_.store(role);
  kRtcClientRole.write(context_->vfsId(), role);
}

ILocalUser* RtcConnectionImpl::getLocalUser() { return sharedLocalUser().get(); }

std::shared_ptr<LocalUserImpl> RtcConnectionImpl::sharedLocalUser() {
  std::shared_ptr<LocalUserImpl> user;
  runSyncTask("getLocalUser", [this, &user] {
    user = localUser_;
    return 0;
  });
  return user;
}

int RtcConnectionImpl::notifyLocalUserLeave() {
  if (localUser_) localUser_->onLeaveChannel();
  return 0;
}

// ---- media switches ------------------------------------------------------------------

void RtcConnectionImpl::muteLocalAudio(bool mute) {
  base::log(base::kLogInfo, "%s this: %p, muteLocalAudio mute:%d", kUsersTag,
            static_cast<void*>(this), mute);
  if (vfsId_) kCheAudioMuteMe.write(vfsId_->id, mute);
}

int RtcConnectionImpl::muteRemoteAudio(const char* userId, bool mute) {
  base::log(base::kLogInfo, "%s this: %p, muteRemoteAudio userId:%s mute:%d", kUsersTag,
            static_cast<void*>(this), usersText(userId).c_str(), mute);
  if (!localUser_) return -7;
  const std::string id = usersText(userId);
  return localUser_->subscribeAudioInternal(id, !mute);
}

int RtcConnectionImpl::muteAllRemoteAudio(bool mute) {
  base::log(base::kLogInfo, "%s this: %p, muteAllRemoteAudio mute:%d", kUsersTag,
            static_cast<void*>(this), mute);
  if (!localUser_) return -7;
  return localUser_->subscribeAllAudioInternal(!mute);
}

void RtcConnectionImpl::muteLocalVideo(bool mute) {
  base::log(base::kLogInfo, "%s this: %p, muteLocalVideo mute:%d", kUsersTag,
            static_cast<void*>(this), mute);
  if (vfsId_) kRtcVideoMuteMe.write(vfsId_->id, mute);
}

int RtcConnectionImpl::muteRemoteVideo(const char* userId, bool mute) {
  base::log(base::kLogInfo, "%s this: %p, muteRemoteVideo userId:%s mute:%d", kUsersTag,
            static_cast<void*>(this), usersText(userId).c_str(), mute);
  if (!localUser_) return -7;
  const std::string id = usersText(userId);
  return mute ? localUser_->unsubscribeVideoInternal(id) : localUser_->subscribeVideoInternal(id);
}

int RtcConnectionImpl::muteAllRemoteVideo(bool mute) {
  base::log(base::kLogInfo, "%s this: %p, muteAllRemoteVideo mute:%d", kUsersTag,
            static_cast<void*>(this), mute);
  if (mute) {
    milestoneTicks_[0] = 0;
    milestoneTicks_[1] = 0;
  } else {
    videoUnmuteTick_ = xpal_tick_now();
  }
  // This engine receives no video: the subscription bodies do nothing.
  return 0;
}

void RtcConnectionImpl::setRemoteVideoStreamType(uint32_t uid, int type) {
  base::log(base::kLogInfo, "%s this: %p, setRemoteVideoStreamType uid:%u type:%d", kUsersTag,
            static_cast<void*>(this), uid, type);
  if (getCallContext() == nullptr || !localUser_) return;
  PeerManagerImpl& peers = localUser_->peerManager();
  // streamOption falls back to the default when the user has none.
  peers.setStreamType(uid, type, peers.streamOption(uid));
  std::string account;
  if (getUserAccountByUid(uid, account) && !account.empty()) {
    peers.setRemoteVideoStreamType(account, static_cast<uint8_t>(type));
  }
}

void RtcConnectionImpl::setRemoteDefaultVideoStreamType(int type) {
  base::log(base::kLogInfo, "%s this: %p, setRemoteDefaultVideoStreamType type:%d", kUsersTag,
            static_cast<void*>(this), type);
  if (vfsId_) kRtcVideoSetRemoteDefaultVideoStreamType.write(vfsId_->id, type);
  if (localUser_) localUser_->peerManager().setRemoteDefaultVideoStreamType(static_cast<uint8_t>(type));
}

void RtcConnectionImpl::setVos(const char* name, int port) {
  base::log(base::kLogInfo, "%s this: %p, setVos name:%s port:%d", kUsersTag,
            static_cast<void*>(this), usersText(name).c_str(), port);
  if (name == nullptr || !vfsId_) return;
  kRtcVosList.write(vfsId_->id,
                    commons::StringList{std::string(name) + ":" + std::to_string(port)});
}

void RtcConnectionImpl::setPyxFlag(bool flag) {
  base::log(base::kLogInfo, "set pyx flag: %d", flag);
  ICallContextOperations* ops = callOperations();
  if (ops != nullptr && ops->hasCallManager()) ops->setPyxFlag(flag);
}

std::string RtcConnectionImpl::getServerCallId() {
  ICallContextOperations* ops = callOperations();
  return ops != nullptr ? ops->serverCallId() : std::string();
}

std::string RtcConnectionImpl::getLookupCallId() {
  ICallContextOperations* ops = callOperations();
  return ops != nullptr ? ops->lookupCallId() : std::string();
}

std::string RtcConnectionImpl::getCallId() {
  IEngineCallContext* call = getCallContext();
  return call != nullptr ? call->callId() : std::string();
}

}  // namespace zorva::rtc
