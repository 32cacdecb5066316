/*
 * Keeps two sets of records: local streams with the ids they occupy, and remote subscriptions
 * keyed by channel id and account. A subscription record can be opened from either side, by a
 * subscriber or by the arrival of a remote stream, and it stays until both are gone. While the
 * stream exists, a second index leads from its unique id to the record, and frames find their
 * subscriber through it. That index holds plain addresses, so an entry must leave it before its
 * record is erased.
 */
#include "rtc/data_channel/data_stream_manager.h"

#include <algorithm>

#include "rtc/call/subscription_manager.h"

namespace zorva::rtc::data_channel {

namespace {

// Sorts by stream id because the hash map's own order is unspecified: ids 5, 0 and 2 come out as
// 0, 2, 5.
std::vector<std::pair<uint8_t, std::string>> streamList(
    const std::unordered_map<uint8_t, std::string>& streams) {
  std::vector<std::pair<uint8_t, std::string>> list(streams.begin(), streams.end());
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return list;
}

}  // namespace

// ---- LocalDataStream -------------------------------------------------------------------

LocalDataStream::LocalDataStream(IDataStreamSink& sink, DataStreamConfig config,
                                 uint32_t* sequenceCounter)
    : sink_(sink), config_(std::move(config)), sequenceCounter_(sequenceCounter) {}

bool LocalDataStream::send(const DataStreamFrame& frame) {
  // The sink is what advances the sequence counter, so a frame refused here uses up no number.
  if (!enabled_) return false;
  return sink_.send(config_.streamId, frame, sequenceCounter_) == 0;
}

void LocalDataStream::setEnabled(bool enabled) {
  // Only a real change goes further, so a repeated true does not publish the stream again.
  // Disabling just blocks send; the sink is not told to unpublish.
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled_) sink_.publish(config_);
}

// ---- DataStreamManager -----------------------------------------------------------------

DataStreamManager::DataStreamManager(IDataStreamSink& sink, AccountToUid accountToUid,
                                     UidToAccount uidToAccount,
                                     SubscriptionManager* subscriptions,
                                     PublishStatusSync* publishStatus)
    : sink_(sink),
      accountToUid_(std::move(accountToUid)),
      uidToAccount_(std::move(uidToAccount)),
      subscriptionManager_(subscriptions),
      publishStatus_(publishStatus) {}

DataStreamManager::~DataStreamManager() {
  // The publish status outlives this object and would otherwise keep the address of a destroyed
  // observer.
  if (publishStatus_ != nullptr) publishStatus_->removePublishObserver(this);
}

std::string DataStreamManager::keyOf(int32_t channelId, const std::string& userAccount) {
  // With ids 0 to 7 the first character is the channel id and the rest is the account: channel 3
  // and account "42" give "342".
  return std::to_string(channelId) + userAccount;
}

DataStreamManager::Subscription* DataStreamManager::byUniqueId(uint64_t uniqueId) const {
  auto it = byUniqueId_.find(uniqueId);
  return it == byUniqueId_.end() ? nullptr : it->second;
}

bool DataStreamManager::hasSubscription(const std::string& userAccount, int32_t channelId) const {
  return subscriptions_.count(keyOf(channelId, userAccount)) != 0;
}

LocalDataStream* DataStreamManager::createLocalStream(const DataStreamConfig& config) {
  DataStreamConfig copy = config;
  if (!copy.hasStreamId) {
    // Also bounds the search below: with fewer than 8 ids taken, one of 0 to 7 is free. With 0, 1
    // and 3 taken, the search stops at 2.
    if (usedIds_.size() >= static_cast<size_t>(kMaxStreams)) return nullptr;
    int32_t id = 0;
    while (usedIds_.count(id)) ++id;
    copy.hasStreamId = true;
    copy.streamId = id;
  } else if (copy.streamId < 0 || copy.streamId >= kMaxStreams) {
    // The id picks the sequence counter: one outside the table is refused.
    return nullptr;
  }
  // The sink is asked before anything is recorded, so a refusal leaves the id free and no stream
  // behind.
  if (sink_.publish(copy) != 0) return nullptr;
  const int32_t id = copy.streamId;
  // The stream points at its id's slot in the manager's array, which is not reset here: if the
  // previous stream on the id left it at 40, this one goes on from 40.
  auto stream = std::make_unique<LocalDataStream>(sink_, std::move(copy), &sequenceCounters_[id]);
  LocalDataStream* raw = stream.get();
  usedIds_.insert(id);
  localStreams_.emplace(raw, std::move(stream));
  return raw;
}

void DataStreamManager::destroyLocalStream(LocalDataStream* stream) {
  // The pointer is only compared until the lookup has found it; the id is then read before the
  // erase below destroys the stream.
  auto it = localStreams_.find(stream);
  if (it == localStreams_.end()) return;
  const int32_t id = stream->streamId();
  sink_.unpublish(id);
  usedIds_.erase(id);
  localStreams_.erase(it);
}

void DataStreamManager::applySetting(bool linkUp) {
  if (linkUp == linkUp_) return;
  linkUp_ = linkUp;
  for (auto& [raw, stream] : localStreams_) stream->setEnabled(linkUp);
}

bool DataStreamManager::subscribe(const std::string& userAccount, int32_t channelId,
                                  IRemoteDataStreamObserver* subscriber) {
  // Asked first, so that a refusal leaves the records as they were.
  if (subscriptionManager_ != nullptr &&
      !subscriptionManager_->subscribeData(userAccount, channelId, true)) {
    return false;
  }
  Subscription& sub = subscriptions_[keyOf(channelId, userAccount)];
  sub.uid = accountToUid_ ? accountToUid_(userAccount) : 0;
  sub.userAccount = userAccount;
  sub.channelId = channelId;
  sub.subscriber = subscriber;
  // The stream may have arrived before its subscriber; its creation event is then made up for from
  // the stored record.
  if (sub.hasStream && subscriber != nullptr) {
    // A copy: the subscriber may unsubscribe from inside the call.
    const DataStreamInfo info = sub.info;
    subscriber->onRemoteDataStreamCreated(sub.uniqueId, sub.uid, sub.userAccount, info);
  }
  return true;
}

bool DataStreamManager::unsubscribe(const std::string& userAccount, int32_t channelId) {
  if (subscriptionManager_ != nullptr &&
      !subscriptionManager_->subscribeData(userAccount, channelId, false)) {
    return false;
  }
  auto it = subscriptions_.find(keyOf(channelId, userAccount));
  if (it != subscriptions_.end()) {
    // With a stream still present the record stays without a subscriber, so a later subscribe can
    // be told of the stream at once. A pair with no record also ends in true.
    it->second.subscriber = nullptr;
    if (!it->second.hasStream) subscriptions_.erase(it);
  }
  return true;
}

void DataStreamManager::onRemoteDataStreamCreated(uint64_t uniqueId, uint32_t uid,
                                                  const std::string& userAccount,
                                                  const DataStreamInfo& info) {
  if (!info.hasStreamId) return;
  std::string account = userAccount;
  if (account.empty() && uidToAccount_) account = uidToAccount_(uid);
  if (account.empty()) return;
  // Finds the record left by an earlier subscribe, which keeps the uid resolved at that time, or
  // opens one that waits for a subscriber.
  auto [it, created] = subscriptions_.try_emplace(keyOf(info.streamId, account));
  Subscription& sub = it->second;
  if (created) {
    sub.uid = uid;
    sub.userAccount = account;
    sub.channelId = info.streamId;
  }
  sub.info = info;
  // A new stream replaces the old one on the same record. If id 10 gives way to 11, entry 10 is
  // dropped here, so a late destroy of 10 finds nothing and cannot end 11.
  if (sub.hasStream) {
    auto old = byUniqueId_.find(sub.uniqueId);
    if (old != byUniqueId_.end() && old->second == &sub) byUniqueId_.erase(old);
  }
  sub.hasStream = true;
  sub.uniqueId = uniqueId;
  byUniqueId_.emplace(uniqueId, &sub);
  if (IRemoteDataStreamObserver* subscriber = sub.subscriber) {
    const DataStreamInfo copy = sub.info;
    const std::string subAccount = sub.userAccount;
    subscriber->onRemoteDataStreamCreated(uniqueId, sub.uid, subAccount, copy);
  }
}

void DataStreamManager::onRemoteDataStreamDestroyed(uint64_t uniqueId) {
  auto found = byUniqueId_.find(uniqueId);
  if (found == byUniqueId_.end()) return;
  Subscription* sub = found->second;
  // The entry goes first: the subscriber may unsubscribe from inside the
  // call, which erases the record.
  byUniqueId_.erase(found);
  // Cleared before the callback, so that an unsubscribe from inside it erases the record; `sub`
  // must not be touched after that call.
  sub->hasStream = false;
  if (IRemoteDataStreamObserver* subscriber = sub->subscriber) {
    subscriber->onRemoteDataStreamDestroyed(uniqueId);
  } else {
    // Nobody subscribes and the stream is gone, so nothing needs the record any more.
    subscriptions_.erase(keyOf(sub->channelId, sub->userAccount));
  }
}

void DataStreamManager::onRemoteDataStreamFrame(uint64_t uniqueId, const DataStreamFrame& frame) {
  Subscription* sub = byUniqueId(uniqueId);
  // A stream without a subscriber keeps its record, but its frames are dropped.
  if (sub == nullptr || sub->subscriber == nullptr) return;
  sub->subscriber->onRemoteDataStreamFrame(uniqueId, frame);
}

void DataStreamManager::onRemoteDataStreamSyncFrame(uint64_t uniqueId, uint32_t sequence,
                                                    const DataStreamFrame& frame) {
  Subscription* sub = byUniqueId(uniqueId);
  if (sub == nullptr || sub->subscriber == nullptr) return;
  sub->subscriber->onRemoteDataStreamSyncFrame(uniqueId, sequence, frame);
}

void DataStreamManager::onUserDataStreamsChanged(const std::vector<PublishStatusUpdate>& updated,
                                                 const std::vector<PeerPublishStatus>& offlined,
                                                 const PublishStatusTable&) {
  if (observer_ == nullptr) return;
  std::vector<UserDataStreams> added;
  std::vector<UserDataStreams> removed;
  // One user can land in both lists, when some of its streams appeared and others went in the same
  // update.
  for (const auto& update : updated) {
    if (!update.added.empty()) added.push_back({update.account, streamList(update.added)});
    if (!update.removed.empty()) removed.push_back({update.account, streamList(update.removed)});
  }
  // A user who went offline loses every stream still listed in its last status.
  for (const auto& gone : offlined) {
    if (!gone.dataStreams.empty()) removed.push_back({gone.account, streamList(gone.dataStreams)});
  }
  // dirty_ starts out true, so the first call made with an observer set is reported even when both
  // lists are empty; later empty changes stop here.
  if (added.empty() && removed.empty() && !dirty_) return;
  dirty_ = false;
  observer_->onDataStreamsChanged(added, removed);
}

std::vector<std::pair<uint8_t, std::string>> DataStreamManager::queryUserStreams(
    const std::string& userAccount) const {
  if (publishStatus_ == nullptr) return {};
  const PeerPublishStatus* record = publishStatus_->getStatusByAccount(userAccount);
  if (record == nullptr) return {};
  return streamList(record->dataStreams);
}

std::vector<UserDataStreams> DataStreamManager::queryAllStreams() const {
  std::vector<UserDataStreams> all;
  if (publishStatus_ == nullptr) return all;
  // Users without data streams are included, with an empty list.
  for (const auto& [account, record] : publishStatus_->accountIndex()) {
    all.push_back({account, streamList(record->dataStreams)});
  }
  // Sorting by account makes the result independent of the index's order.
  std::sort(all.begin(), all.end(),
            [](const UserDataStreams& a, const UserDataStreams& b) {
              return a.userAccount < b.userAccount;
            });
  return all;
}

}  // namespace zorva::rtc::data_channel
