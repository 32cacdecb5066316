// The data channel manager of one local user: publishes local data channels
// as local data streams of the call's data stream manager, subscribes to
// (remote user, channel id) pairs with remote data channels, and reports
// remote channels, their messages and the remote users' stream lists to the
// application's data-channel observers. Log tag "[DCM]".
//
// Threading: main queue (the local user posts its public calls there). The
// observer list still takes its own read-write lock: registration takes the
// write lock, reports read it; no lock is held while an observer runs, so an
// observer may register or unregister (itself or another) from inside a
// callback.
#ifndef ZP_RTC_DATA_CHANNEL_DATA_CHANNEL_MANAGER_H
#define ZP_RTC_DATA_CHANNEL_DATA_CHANNEL_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtc/data_channel/data_stream_manager.h"
#include "rtc/data_channel/local_data_channel.h"
#include "rtc/data_channel/remote_data_channel.h"
#include "zorva/data_channel.h"

namespace zorva::rtc::data_channel {

class DataChannelManager : public IDataStreamManagerObserver, public IRemoteDataChannelObserver {
 public:
  // Longest user id a subscription accepts (bytes).
  static constexpr size_t kMaxUserIdBytes = 255;

  DataChannelManager();
  // Runs releaseAll and stops observing the stream manager.
  ~DataChannelManager() override;
  DataChannelManager(const DataChannelManager&) = delete;
  DataChannelManager& operator=(const DataChannelManager&) = delete;

  // The call's data stream manager (borrowed; null: none). Set it to null
  // (or to the next one) while the old one still lives: the channels
  // published on it are unpublished, the subscriptions move to the new one,
  // and it forgets this manager as its observer.
  void setStreamManager(DataStreamManager* streamManager);
  DataStreamManager* streamManager() const { return streamManager_; }

  // 0, or -1: null channel, no stream manager, already published, id outside
  // 0 to 7, or the stream manager refused.
  int publish(LocalDataChannelImpl* channel);
  // 0, or -1: null channel, no stream manager, not published.
  int unpublish(LocalDataChannelImpl* channel);
  // 0 (also for a pair already subscribed), or -1: no stream manager, an
  // empty user id or one over kMaxUserIdBytes, a channel id outside 0 to 7.
  int subscribe(const std::string& userId, int32_t channelId);
  // 0 with a removal reported, or -1 for a pair not subscribed.
  int unsubscribe(const std::string& userId, int32_t channelId);
  // 0. `release` (may be empty) runs, outside the lock, when the observer is
  // unregistered or the manager goes. A second registration keeps one.
  int registerObserver(IDataChannelObserver* observer, std::function<void()> release = {});
  // 0. Null removes every observer.
  int unregisterObserver(IDataChannelObserver* observer);
  // Reports every remote data stream now known to each observer as added.
  void takeSnapshot();
  // The subscribed pair's sync source when it is synchronised with media;
  // null otherwise. Valid while the pair stays subscribed.
  ISyncedDataSource* findSyncSource(const std::string& userId, int32_t channelId) const;
  // Unpublishes every channel and unsubscribes every pair. Every entry goes,
  // also when its unpublish fails (the channel then counts as unpublished).
  void releaseAll();

  // ---- IDataStreamManagerObserver
  void onDataStreamsChanged(const std::vector<UserDataStreams>& added,
                            const std::vector<UserDataStreams>& removed) override;

  // ---- IRemoteDataChannelObserver
  void onRemoteChannelAdded(const std::string& userId, int32_t channelId, const std::string& meta) override;
  void onRemoteChannelRemoved(const std::string& userId, int32_t channelId) override;
  void onRemoteChannelData(const std::string& userId, int32_t channelId, const std::string& meta,
                           std::string_view payload) override;

  size_t publishedCount() const { return published_.size(); }
  size_t subscribedCount() const { return subscribed_.size(); }
  size_t observerCount() const;
  // Null when not subscribed.
  RemoteDataChannelImpl* subscribedChannel(const std::string& userId, int32_t channelId) const;

 private:
  using Report = std::function<void(IDataChannelObserver*)>;
  struct ObserverEntry {
    IDataChannelObserver* observer = nullptr;
    std::function<void()> release;
  };
  struct ObserverList {
    base::XpalRwLock lock;
    std::vector<ObserverEntry> entries;  // guarded by lock
    bool contains(IDataChannelObserver* observer);
  };

  // What a message's observers are told about the channel it came on:
  // built for the first message of a channel and kept while the messages
  // keep coming on it. Shared so that a report keeps it when an observer
  // destroys the manager.
  struct MessageSource {
    std::string userId;
    std::string meta;
    DataChannelInfo channel;
    UserDataChannelInfo info;
  };

  // Runs `report` for every observer registered now and still registered
  // at its turn.
  void report(const Report& report);

  // Shared so that a report in progress keeps the list alive when an
  // observer destroys the manager.
  std::shared_ptr<ObserverList> observers_;
  std::shared_ptr<const MessageSource> lastSource_;
  DataStreamManager* streamManager_ = nullptr;
  std::map<int32_t, zorva_refptr<LocalDataChannelImpl>> published_;
  std::map<std::pair<std::string, int32_t>, zorva_refptr<RemoteDataChannelImpl>> subscribed_;
};

}  // namespace zorva::rtc::data_channel

#endif  // ZP_RTC_DATA_CHANNEL_DATA_CHANNEL_MANAGER_H
