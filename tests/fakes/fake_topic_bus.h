// An in-memory data-channel bus for the topics of stream channels: each
// FakeTopicLocalUser is one client's connection (the topics' local-user seam)
// and the bus carries between them what a media edge would: announcements of
// published channels with their meta data, subscriptions by (user, channel
// id), and packets to the subscribers of a channel.
//
// Nothing is delivered during the call that causes it: deliveries queue in
// the bus and flush() hands them to the observers in order, so a test sees
// every step and no observer is re-entered. Single thread: the tests call
// everything from the xpal main queue, as the topics expect.
#ifndef ZP_TESTS_FAKES_FAKE_TOPIC_BUS_H
#define ZP_TESTS_FAKES_FAKE_TOPIC_BUS_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/string_impl.h"
#include "pyx/channel/topic_manager.h"
#include "zorva/data_channel.h"

namespace zorva::pyx::testing {

inline util::AString fakeTopicText(const std::string& s) {
  return util::AString(new base::StringImpl(s));
}

class FakeTopicBus;
class FakeTopicLocalUser;

// A local channel as the service makes it: counts references, keeps its
// configuration and meta, records what is sent.
class FakeLocalDataChannel : public rtc::ILocalDataChannel {
 public:
  explicit FakeLocalDataChannel(const rtc::DataChannelConfig& config) : config(config) {}

  void AddRef() const override { refs_.fetch_add(1); }
  bool Release() const override {
    if (refs_.fetch_sub(1) == 1) {
      delete this;
      return false;
    }
    return true;
  }
  bool HasOneRef() const override { return refs_.load() == 1; }

  int sendDataPacket(const char* data, size_t length, uint64_t captureTimeMs, int64_t) override;
  int setMetaData(const char* data, size_t length, int64_t) override {
    if (published) return -1;
    meta.assign(data, length);
    return 0;
  }
  std::optional<int32_t> channelId() const override { return config.channelId; }

  const rtc::DataChannelConfig config;
  std::string meta;
  bool published = false;
  // Set by the bus on publish.
  FakeTopicBus* bus = nullptr;
  std::string owner;
  // What sendDataPacket answers while not 0 (the packet is then not sent).
  int sendResult = 0;
  std::vector<std::string> sent;
  std::vector<uint64_t> captureTimes;

 private:
  ~FakeLocalDataChannel() override = default;
  mutable std::atomic<int> refs_{0};
};

class FakeRemoteDataChannel : public rtc::IRemoteDataChannel {
 public:
  FakeRemoteDataChannel(std::string user, int32_t id, std::string meta)
      : user_(std::move(user)), id_(id), meta_(std::move(meta)) {}
  void AddRef() const override { refs_.fetch_add(1); }
  bool Release() const override {
    if (refs_.fetch_sub(1) == 1) {
      delete this;
      return false;
    }
    return true;
  }
  bool HasOneRef() const override { return refs_.load() == 1; }
  util::AString userId() override { return fakeTopicText(user_); }
  int32_t channelId() override { return id_; }
  util::AString meta() override { return fakeTopicText(meta_); }

 private:
  ~FakeRemoteDataChannel() override = default;
  std::string user_;
  int32_t id_;
  std::string meta_;
  mutable std::atomic<int> refs_{0};
};

// One announced channel: (id, meta) of a user.
struct FakeTopicChannel {
  int32_t id = 0;
  std::string meta;
};

// Builds the observer's records and keeps their texts alive for one call.
class FakeTopicInfos {
 public:
  // One user record per entry, in order.
  FakeTopicInfos(const std::vector<std::pair<std::string, std::vector<FakeTopicChannel>>>& users) {
    channels_.reserve(users.size());
    for (const auto& [user, list] : users) {
      auto& out = channels_.emplace_back();
      for (const FakeTopicChannel& c : list) {
        rtc::DataChannelInfo info;
        info.channelId = c.id;
        info.meta = fakeTopicText(c.meta);
        out.push_back(std::move(info));
      }
    }
    for (size_t i = 0; i < users.size(); ++i) {
      rtc::UserDataChannelInfo u;
      u.userId = fakeTopicText(users[i].first);
      u.channels = channels_[i].data();
      u.count = channels_[i].size();
      infos_.push_back(std::move(u));
    }
  }
  const rtc::UserDataChannelInfo* data() const { return infos_.empty() ? nullptr : infos_.data(); }
  size_t size() const { return infos_.size(); }
  const rtc::UserDataChannelInfo& operator[](size_t i) const { return infos_[i]; }

 private:
  std::vector<std::vector<rtc::DataChannelInfo>> channels_;
  std::vector<rtc::UserDataChannelInfo> infos_;
};

class FakeTopicLocalUser : public IPyxTopicLocalUser {
 public:
  FakeTopicLocalUser(FakeTopicBus& bus, std::string userId)
      : bus_(bus), userId_(std::move(userId)) {}

  // ---- IPyxTopicLocalUser ----
  zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) override {
    if (failCreate) return nullptr;
    zorva_refptr<FakeLocalDataChannel> channel(new FakeLocalDataChannel(config));
    created.push_back(channel);
    return channel;
  }
  int publishDataChannel(rtc::ILocalDataChannel* channel) override;
  int unpublishDataChannel(rtc::ILocalDataChannel* channel) override;
  int subscribeDataChannel(const std::string& userId, int32_t channelId) override;
  int unsubscribeDataChannel(const std::string& userId, int32_t channelId) override;
  int registerDataChannelObserver(rtc::IDataChannelObserver* observer) override;
  int unregisterDataChannelObserver(rtc::IDataChannelObserver* observer) override {
    observers.erase(observer);
    return 0;
  }

  const std::string& userId() const { return userId_; }
  // The published channel of `id`, or null.
  FakeLocalDataChannel* published(int32_t id) const {
    auto it = publishedChannels.find(id);
    return it != publishedChannels.end() ? it->second.get() : nullptr;
  }
  // Calls in order: "publish 7", "unpublish 7", "subscribe bob 7",
  // "unsubscribe bob 7".
  std::vector<std::string> calls;
  // Every channel made, published or not.
  std::vector<zorva_refptr<FakeLocalDataChannel>> created;
  std::map<int32_t, zorva_refptr<FakeLocalDataChannel>> publishedChannels;
  // (publisher, channel id) subscribed to.
  std::set<std::pair<std::string, int32_t>> subscriptions;
  std::set<rtc::IDataChannelObserver*> observers;
  bool failCreate = false;
  // Publishes are refused while not 0, with this code.
  int publishResult = 0;
  // Unpublishes are refused while not 0, with this code (the channel stays
  // published).
  int unpublishResult = 0;

 private:
  FakeTopicBus& bus_;
  const std::string userId_;
};

class FakeTopicBus {
 public:
  // A new client on the bus; the bus keeps it.
  FakeTopicLocalUser& add(const std::string& userId) {
    users_.push_back(std::make_unique<FakeTopicLocalUser>(*this, userId));
    return *users_.back();
  }
  FakeTopicLocalUser* find(const std::string& userId) {
    for (auto& u : users_) {
      if (u->userId() == userId) return u.get();
    }
    return nullptr;
  }

  // Delivers what is queued, also what the deliveries queue, in order.
  void flush() {
    while (!queue_.empty()) {
      auto next = std::move(queue_.front());
      queue_.pop_front();
      next();
    }
  }
  size_t pending() const { return queue_.size(); }

  // Queues a delivery to every observer of `to` (one that unregisters
  // meanwhile is skipped).
  void post(FakeTopicLocalUser& to, std::function<void(rtc::IDataChannelObserver&)> fn) {
    queue_.push_back([&to, fn = std::move(fn)] {
      const std::set<rtc::IDataChannelObserver*> now = to.observers;
      for (rtc::IDataChannelObserver* o : now) {
        if (to.observers.count(o) != 0) fn(*o);
      }
    });
  }
  void announce(FakeTopicLocalUser& to,
                std::vector<std::pair<std::string, std::vector<FakeTopicChannel>>> added,
                std::vector<std::pair<std::string, std::vector<FakeTopicChannel>>> removed) {
    post(to,
         [added = std::move(added), removed = std::move(removed)](rtc::IDataChannelObserver& o) {
           const FakeTopicInfos a(added);
           const FakeTopicInfos r(removed);
           o.onRemoteDataChannelsUpdated(a.data(), a.size(), r.data(), r.size());
         });
  }
  void deliver(FakeTopicLocalUser& to, const std::string& from, int32_t id, std::string meta,
               std::string packet) {
    post(to, [from, id, meta = std::move(meta),
              packet = std::move(packet)](rtc::IDataChannelObserver& o) {
      const FakeTopicInfos infos({{from, {{id, meta}}}});
      const util::AString bytes = fakeTopicText(packet);
      o.onDataChannelMessage(infos[0], bytes);
    });
  }

  // ---- what the local users do on the bus ----
  void published(FakeTopicLocalUser& from, const FakeLocalDataChannel& channel, bool up) {
    for (auto& u : users_) {
      if (u.get() == &from) continue;
      std::vector<std::pair<std::string, std::vector<FakeTopicChannel>>> list{
          {from.userId(), {{*channel.config.channelId, channel.meta}}}};
      if (up) {
        announce(*u, std::move(list), {});
      } else {
        announce(*u, {}, std::move(list));
      }
    }
  }
  void sent(const FakeLocalDataChannel& channel, const std::string& packet) {
    const int32_t id = *channel.config.channelId;
    for (auto& u : users_) {
      if (u->userId() == channel.owner) continue;
      if (u->subscriptions.count({channel.owner, id}) != 0) {
        deliver(*u, channel.owner, id, channel.meta, packet);
      }
    }
  }
  // The channels others published, as a snapshot for a new observer.
  std::vector<std::pair<std::string, std::vector<FakeTopicChannel>>> othersOf(
      const FakeTopicLocalUser& me) const {
    std::vector<std::pair<std::string, std::vector<FakeTopicChannel>>> out;
    for (const auto& u : users_) {
      if (u.get() == &me || u->publishedChannels.empty()) continue;
      auto& entry = out.emplace_back(u->userId(), std::vector<FakeTopicChannel>{});
      for (const auto& [id, ch] : u->publishedChannels) entry.second.push_back({id, ch->meta});
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<FakeTopicLocalUser>> users_;
  std::deque<std::function<void()>> queue_;
};

inline int FakeLocalDataChannel::sendDataPacket(const char* data, size_t length,
                                                uint64_t captureTimeMs, int64_t) {
  if (length == 0 || length > kMaxPayloadBytes) return -2;
  if (!published || bus == nullptr) return -1;
  if (sendResult != 0) return sendResult;
  sent.emplace_back(data, length);
  captureTimes.push_back(captureTimeMs);
  bus->sent(*this, sent.back());
  return 0;
}

inline int FakeTopicLocalUser::publishDataChannel(rtc::ILocalDataChannel* channel) {
  auto* ch = static_cast<FakeLocalDataChannel*>(channel);
  const std::optional<int32_t> id = ch != nullptr ? ch->config.channelId : std::nullopt;
  calls.push_back("publish " + (id ? std::to_string(*id) : std::string("-")));
  if (publishResult != 0) return publishResult;
  if (!id || *id < 0 || *id > 7 || ch->published || publishedChannels.count(*id) != 0) return -1;
  ch->published = true;
  ch->bus = &bus_;
  ch->owner = userId_;
  publishedChannels[*id] = ch;
  bus_.published(*this, *ch, true);
  return 0;
}

inline int FakeTopicLocalUser::unpublishDataChannel(rtc::ILocalDataChannel* channel) {
  auto* ch = static_cast<FakeLocalDataChannel*>(channel);
  const std::optional<int32_t> id = ch != nullptr ? ch->config.channelId : std::nullopt;
  calls.push_back("unpublish " + (id ? std::to_string(*id) : std::string("-")));
  if (unpublishResult != 0) return unpublishResult;
  if (!id || !ch->published) return -1;
  ch->published = false;
  zorva_refptr<FakeLocalDataChannel> keep = publishedChannels[*id];
  publishedChannels.erase(*id);
  bus_.published(*this, *ch, false);
  return 0;
}

inline int FakeTopicLocalUser::subscribeDataChannel(const std::string& userId, int32_t channelId) {
  calls.push_back("subscribe " + userId + " " + std::to_string(channelId));
  subscriptions.insert({userId, channelId});
  if (FakeTopicLocalUser* from = bus_.find(userId)) {
    if (FakeLocalDataChannel* ch = from->published(channelId)) {
      const std::string meta = ch->meta;
      bus_.post(*this, [userId, channelId, meta](rtc::IDataChannelObserver& o) {
        zorva_refptr<FakeRemoteDataChannel> remote(
            new FakeRemoteDataChannel(userId, channelId, meta));
        o.onRemoteDataChannelAdded(remote.get());
      });
    }
  }
  return 0;
}

inline int FakeTopicLocalUser::unsubscribeDataChannel(const std::string& userId,
                                                      int32_t channelId) {
  calls.push_back("unsubscribe " + userId + " " + std::to_string(channelId));
  subscriptions.erase({userId, channelId});
  return 0;
}

inline int FakeTopicLocalUser::registerDataChannelObserver(rtc::IDataChannelObserver* observer) {
  if (observer == nullptr || !observers.insert(observer).second) return -1;
  auto snapshot = bus_.othersOf(*this);
  // Only the new observer gets the snapshot of what is already published.
  bus_.post(*this, [observer, snapshot = std::move(snapshot), this](rtc::IDataChannelObserver& o) {
    if (&o != observer || observers.count(observer) == 0) return;
    const FakeTopicInfos a(snapshot);
    o.onRemoteDataChannelsUpdated(a.data(), a.size(), nullptr, 0);
  });
  return 0;
}

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_FAKES_FAKE_TOPIC_BUS_H
