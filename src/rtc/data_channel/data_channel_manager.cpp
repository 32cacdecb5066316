/*
 * Publishes local data channels as streams of a stream manager, subscribes to remote channels and
 * passes their events and messages on to registered observers. Published channels are kept by
 * stream id and subscribed ones by user id and channel id, and both maps hold references. Calls go
 * down to the stream manager, while its changes and the remote channels' callbacks come back up
 * and fan out through report(). The lock covers the observer list alone, so calls that touch the
 * maps, the stream manager pointer or the cached message source must not overlap.
 */
#include "rtc/data_channel/data_channel_manager.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"
#include "base/string_impl.h"
#include "service/ref_counted_object.h"

namespace zorva::rtc::data_channel {

namespace {

constexpr const char* kDcmTag = "[DCM]";

util::AString dcmTextOf(const std::string& s) { return util::AString(new base::StringImpl(s)); }

// The observer form of stream lists: one entry per user, holding the
// strings and arrays the entries point at.
struct DcmChannelInfoLists {
  // Both outer vectors get their full size first, and each inner one is resized before its data()
  // is stored, so the stored pointers stay valid. A user with streams 2 and 5 gives count 2, with
  // channels[i][1].channelId equal to 5. A copied object would still point into the arrays of its
  // source, so share one rather than copy it.
  explicit DcmChannelInfoLists(const std::vector<UserDataStreams>& lists) : channels(lists.size()), users(lists.size()) {
    for (size_t i = 0; i < lists.size(); ++i) {
      channels[i].resize(lists[i].streams.size());
      for (size_t j = 0; j < lists[i].streams.size(); ++j) {
        channels[i][j].channelId = lists[i].streams[j].first;
        channels[i][j].meta = dcmTextOf(lists[i].streams[j].second);
      }
      users[i].userId = dcmTextOf(lists[i].userAccount);
      users[i].channels = channels[i].data();
      users[i].count = channels[i].size();
    }
  }
  // data() of an empty vector need not be null, so the empty case is spelled out: observers get
  // null with a size of 0.
  const UserDataChannelInfo* data() const { return users.empty() ? nullptr : users.data(); }
  size_t size() const { return users.size(); }

  std::vector<std::vector<DataChannelInfo>> channels;
  std::vector<UserDataChannelInfo> users;
};

}  // namespace

// Takes the lock itself, so call it only after releasing any guard on the same list.
bool DataChannelManager::ObserverList::contains(IDataChannelObserver* observer) {
  base::XpalReadGuard guard(lock);
  return std::any_of(entries.begin(), entries.end(),
                     [observer](const ObserverEntry& e) { return e.observer == observer; });
}

DataChannelManager::DataChannelManager() : observers_(std::make_shared<ObserverList>()) {}

DataChannelManager::~DataChannelManager() {
  // Must come first: unpublishing and unsubscribing need the stream manager still set, and the
  // observers still registered so that they hear of each removed remote channel. The last step
  // drops the observers and runs their release callbacks.
  releaseAll();
  if (streamManager_ != nullptr) streamManager_->setObserver(nullptr);
  unregisterObserver(nullptr);
}

void DataChannelManager::setStreamManager(DataStreamManager* streamManager) {
  // Setting the same manager again must do nothing, or the steps below would take down all
  // published channels.
  if (streamManager == streamManager_) return;
  if (streamManager_ != nullptr) {
    // The old manager is still alive here (see the header): take back
    // everything it holds of ours, so that nothing of it points at us or
    // at our channels once it is replaced.
    if (!published_.empty()) {
      base::log(base::kLogWarning, "%s: stream manager replaced, %zu channels unpublished. (this:%p)", kDcmTag,
                published_.size(), this);
    }
    for (auto& [id, channel] : published_) {
      if (LocalDataStream* stream = channel->stream()) streamManager_->destroyLocalStream(stream);
      channel->setStream(nullptr);
    }
    published_.clear();
    // Only the old manager's registrations go. The entries stay in subscribed_, so the loop at the
    // end hands the same channel objects to the new manager. With a null manager they wait until
    // the next one is set.
    for (auto& [key, channel] : subscribed_) streamManager_->unsubscribe(key.first, key.second);
    streamManager_->setObserver(nullptr);
  }
  streamManager_ = streamManager;
  if (streamManager_ == nullptr) return;
  streamManager_->setObserver(this);
  for (auto& [key, channel] : subscribed_) streamManager_->subscribe(key.first, key.second, channel.get());
}

int DataChannelManager::publish(LocalDataChannelImpl* channel) {
  if (channel == nullptr) {
    base::log(base::kLogError, "%s: failed to publish a empty channel. (this:%p)", kDcmTag, this);
    return -1;
  }
  if (streamManager_ == nullptr) {
    base::log(base::kLogError, "%s: failed to publish while stream manager is not ready. (this:%p)", kDcmTag, this);
    return -1;
  }
  if (channel->isPublished()) {
    base::log(base::kLogError, "%s: channel %p is already published, failed to publish again. (this:%p)", kDcmTag,
              static_cast<void*>(channel), this);
    return -1;
  }
  const std::optional<int32_t> id = channel->channelId();
  // The cast turns a negative id into a huge value, -1 becoming 4294967295, so one comparison
  // refuses both ends of the range. A channel without an id skips the check.
  if (id && static_cast<uint32_t>(*id) >= static_cast<uint32_t>(DataStreamManager::kMaxStreams)) {
    base::log(base::kLogError, "%s: channel %p with a invalid id %d, id range should be 0 ~ 7. (this:%p)", kDcmTag,
              static_cast<void*>(channel), *id, this);
    return -1;
  }
  DataStreamConfig config;
  config.syncWithMedia = channel->syncWithMedia() ? 1 : 0;
  config.ordered = channel->ordered() ? 1 : 0;
  // Stream 0 is a valid id, so the 0 filled in below cannot mean "none"; this flag carries the
  // difference.
  config.hasStreamId = id.has_value();
  config.streamId = id.value_or(0);
  config.meta = channel->meta();
  config.priority = channel->priority() ? 1 : 0;
  LocalDataStream* stream = streamManager_->createLocalStream(config);
  if (stream == nullptr) {
    base::log(base::kLogError, "%s: failed to publish channel %p with config:sync/ordered/id: %d/%d/%d. (this:%p)",
              kDcmTag, static_cast<void*>(channel), config.syncWithMedia, config.ordered, id.value_or(-1), this);
    return -1;
  }
  base::log(base::kLogInfo,
            "%s:  publish channel %p successed create stream %p, with config:sync/ordered/id: %d/%d/%d. (this:%p)",
            kDcmTag, static_cast<void*>(channel), static_cast<void*>(stream), config.syncWithMedia, config.ordered,
            id.value_or(-1), this);
  channel->setStream(stream);
  // Keyed by the id the stream reports, since the channel may not have asked for one. unpublish()
  // erases by the same id. The reference held here keeps the channel alive while it is published.
  published_[stream->streamId()] = zorva_refptr<LocalDataChannelImpl>(channel);
  return 0;
}

int DataChannelManager::unpublish(LocalDataChannelImpl* channel) {
  if (channel == nullptr) {
    base::log(base::kLogError, "%s: failed to unpublish a empty channel. (this:%p)", kDcmTag, this);
    return -1;
  }
  if (streamManager_ == nullptr) {
    base::log(base::kLogError, "%s: failed to unpublish while stream manager is not ready. (this:%p)", kDcmTag, this);
    return -1;
  }
  LocalDataStream* stream = channel->stream();
  if (stream == nullptr) {
    base::log(base::kLogError, "%s: channel %p is not published, failed to unpublish. (this:%p)", kDcmTag,
              static_cast<void*>(channel), this);
    return -1;
  }
  // Held until the end: the map's reference may be the last one.
  zorva_refptr<LocalDataChannelImpl> keep(channel);
  // The id is read from the stream, so this has to happen before the stream is destroyed.
  published_.erase(stream->streamId());
  streamManager_->destroyLocalStream(stream);
  // Clears the pointer to the destroyed stream; a second unpublish then stops at the null check
  // above and returns -1.
  channel->setStream(nullptr);
  base::log(base::kLogInfo, "%s:  unpublish channel %p successed destroy stream %p. (this:%p)", kDcmTag,
            static_cast<void*>(channel), static_cast<void*>(stream), this);
  return 0;
}

int DataChannelManager::subscribe(const std::string& userId, int32_t channelId) {
  if (streamManager_ == nullptr) {
    base::log(base::kLogError, "%s: failed to subscribe while stream manager is not ready. (this:%p)", kDcmTag, this);
    return -1;
  }
  if (userId.empty() || userId.size() > kMaxUserIdBytes) {
    base::log(base::kLogError, "%s: failed to subscribe, user id of %zu bytes. (this:%p)", kDcmTag, userId.size(),
              this);
    return -1;
  }
  // The same unsigned comparison as in publish(): negative ids are refused along with those that
  // are too large.
  if (static_cast<uint32_t>(channelId) >= static_cast<uint32_t>(DataStreamManager::kMaxStreams)) {
    base::log(base::kLogError, "%s: failed to subscribe, invalid channel id %d, id range should be 0 ~ 7. (this:%p)",
              kDcmTag, channelId, this);
    return -1;
  }
  const auto key = std::make_pair(userId, channelId);
  // Subscribing twice succeeds and keeps the existing channel object. One unsubscribe therefore
  // ends it, however many times it was subscribed.
  if (subscribed_.count(key) != 0) return 0;
  base::log(base::kLogError, "%s:  subscribe data channel, user id %s, channel id %d. (this:%p)", kDcmTag,
            userId.c_str(), channelId, this);
  zorva_refptr<RemoteDataChannelImpl> channel(
      new service::RefCountedObject<RemoteDataChannelImpl>(userId, channelId, this));
  // Stored before the stream manager is told: onRemoteChannelAdded() ignores channels it cannot
  // find in this map, so an addition reported during the call below would otherwise be lost.
  subscribed_.emplace(key, channel);
  // Refused registrations stay subscribed here; they simply hear nothing.
  streamManager_->subscribe(userId, channelId, channel.get());
  return 0;
}

// Unlike subscribe(), this works without a stream manager and then only clears the local side. An
// unknown pair returns -1.
int DataChannelManager::unsubscribe(const std::string& userId, int32_t channelId) {
  auto it = subscribed_.find(std::make_pair(userId, channelId));
  if (it == subscribed_.end()) return -1;
  base::log(base::kLogInfo, "%s:  unsubscribe data channel, user id %s, channel id %d. (this:%p)", kDcmTag,
            userId.c_str(), channelId, this);
  // The reference moves out of the map, so the channel outlives its entry and can still be
  // detached and shown to the observers.
  zorva_refptr<RemoteDataChannelImpl> channel = std::move(it->second);
  subscribed_.erase(it);
  if (streamManager_ != nullptr) streamManager_->unsubscribe(userId, channelId);
  // Nothing it still holds (buffered sync messages) reaches us after this.
  channel->detach();
  // The entry is already gone here, so an observer that subscribes to the same pair from this
  // callback gets a new channel object.
  report([channel](IDataChannelObserver* o) { o->onRemoteDataChannelRemoved(channel.get()); });
  return 0;
}

// A null observer is ignored and still returns 0. For an observer already in the list the first
// entry stays, with its own release callback, and the new callback is dropped without being run.
int DataChannelManager::registerObserver(IDataChannelObserver* observer, std::function<void()> release) {
  if (observer == nullptr) return 0;
  base::XpalWriteGuard guard(observers_->lock);
  auto& entries = observers_->entries;
  if (std::none_of(entries.begin(), entries.end(),
                   [observer](const ObserverEntry& e) { return e.observer == observer; })) {
    entries.push_back({observer, std::move(release)});
  }
  return 0;
}

// Null removes every observer, which is how the destructor empties the list. An observer that is
// not registered is no error: the result is 0 either way.
int DataChannelManager::unregisterObserver(IDataChannelObserver* observer) {
  std::vector<ObserverEntry> removed;
  {
    base::XpalWriteGuard guard(observers_->lock);
    auto& entries = observers_->entries;
    for (auto it = entries.begin(); it != entries.end();) {
      if (observer == nullptr || it->observer == observer) {
        removed.push_back(std::move(*it));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Run after the guard is gone, so a release callback can register or unregister observers
  // without blocking on this lock.
  for (ObserverEntry& e : removed) {
    if (e.release) e.release();
  }
  return 0;
}

size_t DataChannelManager::observerCount() const {
  base::XpalReadGuard guard(observers_->lock);
  return observers_->entries.size();
}

// Calls each observer from a copy of the list, with the lock released, so callbacks may register
// and unregister. An observer added during the round is not in the copy and first hears the next
// report.
void DataChannelManager::report(const Report& report) {
  // A local share keeps the list valid to the end of the loop, whatever a callback does to the
  // manager.
  const std::shared_ptr<ObserverList> list = observers_;
  // Reports run per message: the usual few observers are copied without
  // an allocation.
  constexpr size_t kInline = 4;
  IDataChannelObserver* inlineNow[kInline];
  std::vector<IDataChannelObserver*> more;
  size_t count = 0;
  {
    base::XpalReadGuard guard(list->lock);
    count = list->entries.size();
    // Three observers fit the inline array; five exceed kInline and go to the vector, reserved
    // once at its full size.
    if (count > kInline) more.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      if (count > kInline) {
        more.push_back(list->entries[i].observer);
      } else {
        inlineNow[i] = list->entries[i].observer;
      }
    }
  }
  IDataChannelObserver* const* now = count > kInline ? more.data() : inlineNow;
  for (size_t i = 0; i < count; ++i) {
    // One unregistered by an earlier observer's callback is skipped; the
    // first runs before any callback could have.
    if (i == 0 || list->contains(now[i])) report(now[i]);
  }
}

// Gives every registered observer the full set of current streams as "added", with an empty
// "removed" list. Without a stream manager nothing is sent.
void DataChannelManager::takeSnapshot() {
  if (streamManager_ == nullptr) return;
  const std::shared_ptr<ObserverList> list = observers_;
  std::vector<IDataChannelObserver*> now;
  {
    base::XpalReadGuard guard(list->lock);
    for (const ObserverEntry& e : list->entries) now.push_back(e.observer);
  }
  for (IDataChannelObserver* o : now) {
    if (!list->contains(o)) continue;
    // Queried anew for each observer, so a later one sees any change made during an earlier
    // callback. The arrays live only until the callback returns.
    const DcmChannelInfoLists all(streamManager_->queryAllStreams());
    o->onRemoteDataChannelsUpdated(all.data(), all.size(), nullptr, 0);
  }
}

// Null both for a pair that is not subscribed and for a channel that is not synced with media.
ISyncedDataSource* DataChannelManager::findSyncSource(const std::string& userId, int32_t channelId) const {
  RemoteDataChannelImpl* channel = subscribedChannel(userId, channelId);
  return channel != nullptr && channel->syncWithMedia() ? channel : nullptr;
}

// The pointer is borrowed from the map's reference; a caller that keeps it past an unsubscribe
// needs a reference of its own.
RemoteDataChannelImpl* DataChannelManager::subscribedChannel(const std::string& userId, int32_t channelId) const {
  auto it = subscribed_.find(std::make_pair(userId, channelId));
  return it == subscribed_.end() ? nullptr : it->second.get();
}

void DataChannelManager::releaseAll() {
  // Starts from begin() on each pass because unpublish() erases the entry, which would invalidate
  // a running iterator.
  while (!published_.empty()) {
    const auto first = published_.begin();
    const int32_t id = first->first;
    zorva_refptr<LocalDataChannelImpl> channel = first->second;
    if (unpublish(channel.get()) != 0) {
      // Without a stream manager (or with a stream already gone) the entry
      // still goes, or this loop would never end.
      channel->setStream(nullptr);
      published_.erase(id);
    }
  }
  while (!subscribed_.empty()) {
    // The key has to be a copy: unsubscribe() takes the user id by reference and still uses it
    // after erasing the map entry that holds the original.
    const auto key = subscribed_.begin()->first;
    unsubscribe(key.first, key.second);
  }
}

// ---- IDataStreamManagerObserver -------------------------------------------------------

void DataChannelManager::onDataStreamsChanged(const std::vector<UserDataStreams>& added,
                                              const std::vector<UserDataStreams>& removed) {
  // Converted once for all observers. The lambda shares the pair by pointer, as copying the lists
  // would leave their inner pointers aimed at the source.
  auto lists = std::make_shared<std::pair<DcmChannelInfoLists, DcmChannelInfoLists>>(added, removed);
  report([lists](IDataChannelObserver* o) {
    o->onRemoteDataChannelsUpdated(lists->first.data(), lists->first.size(), lists->second.data(),
                                   lists->second.size());
  });
}

// ---- IRemoteDataChannelObserver -------------------------------------------------------

void DataChannelManager::onRemoteChannelAdded(const std::string& userId, int32_t channelId, const std::string&) {
  auto it = subscribed_.find(std::make_pair(userId, channelId));
  if (it == subscribed_.end()) return;
  base::log(base::kLogInfo, "%s:  on remote channel added, user id %p channel id %d. (this:%p)", kDcmTag,
            static_cast<const void*>(userId.c_str()), channelId, this);
  // This reference keeps the channel alive through the whole report, even if an observer
  // unsubscribes it in the callback.
  zorva_refptr<RemoteDataChannelImpl> channel = it->second;
  report([channel](IDataChannelObserver* o) { o->onRemoteDataChannelAdded(channel.get()); });
}

// The entry stays in subscribed_, so if the remote channel comes back, onRemoteChannelAdded()
// reports the same object again. Only unsubscribe() or releaseAll() ends the subscription.
void DataChannelManager::onRemoteChannelRemoved(const std::string& userId, int32_t channelId) {
  auto it = subscribed_.find(std::make_pair(userId, channelId));
  if (it == subscribed_.end()) return;
  base::log(base::kLogInfo, "%s:  on remote channel removed, user id %p channel id %d. (this:%p)", kDcmTag,
            static_cast<const void*>(userId.c_str()), channelId, this);
  zorva_refptr<RemoteDataChannelImpl> channel = it->second;
  report([channel](IDataChannelObserver* o) { o->onRemoteDataChannelRemoved(channel.get()); });
}

void DataChannelManager::onRemoteChannelData(const std::string& userId, int32_t channelId, const std::string& meta,
                                             std::string_view payload) {
  // Consecutive messages with the same user, channel and meta reuse one description. Only the last
  // is kept: for messages from A, A, B, A it is built three times, for the first A, for B and for
  // the final A.
  std::shared_ptr<const MessageSource> source = lastSource_;
  if (!source || source->channel.channelId != channelId || source->userId != userId || source->meta != meta) {
    auto fresh = std::make_shared<MessageSource>();
    fresh->userId = userId;
    fresh->meta = meta;
    fresh->channel.channelId = channelId;
    fresh->channel.meta = dcmTextOf(meta);
    fresh->info.userId = dcmTextOf(userId);
    // Points into the same heap object, so a MessageSource is shared by pointer and never copied.
    fresh->info.channels = &fresh->channel;
    fresh->info.count = 1;
    source = fresh;
    // Replaced, not edited: a callback that leads to another message may swap lastSource_, while
    // the local share keeps the description in use here unchanged.
    lastSource_ = source;
  }
  const UserDataChannelInfo& info = source->info;
  const util::AString bytes(new base::StringImpl(std::string(payload)));
  // Capturing by reference works because report() makes all its calls before it returns.
  report([&info, &bytes](IDataChannelObserver* o) { o->onDataChannelMessage(info, bytes); });
}

}  // namespace zorva::rtc::data_channel
