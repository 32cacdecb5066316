// The call's data stream manager. It publishes local data streams on free
// ids 0 to 7 with one sequence counter per id (kept across re-publication
// of the id), routes the frames of every remote data stream to the
// subscriber of (channel id, user account), turns the publish status of the
// remote users into lists of added and removed streams for its observer,
// and stops or resumes the sending of every local stream with the call's
// link to the edge servers.
//
// The sending goes through IDataStreamSink, so that any data-stream
// transport of an edge client can carry the frames.
//
// Main queue only; no locks.
#ifndef ZP_RTC_DATA_CHANNEL_DATA_STREAM_MANAGER_H
#define ZP_RTC_DATA_CHANNEL_DATA_STREAM_MANAGER_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtc/media_transport/data_stream_types.h"
#include "rtc/network_quality/publish_status_sync.h"

namespace zorva::rtc {
class SubscriptionManager;
}  // namespace zorva::rtc

// Nested: the call's data-stream handler has a record of its own named
// LocalDataStream.
namespace zorva::rtc::data_channel {

// Where the manager's local streams go: the edge-server controller's
// data-stream interface. Each returns 0 on success and 2 when no edge
// client is active; other codes are the transport's.
class IDataStreamSink {
 public:
  virtual ~IDataStreamSink() = default;
  virtual int publish(const DataStreamConfig& config) = 0;
  virtual int unpublish(int32_t streamId) = 0;
  // `sequence` is the stream id's counter: the sink takes the frame's number
  // from it and advances it. Borrowed for the call only.
  virtual int send(int32_t streamId, const DataStreamFrame& frame, uint32_t* sequence) = 0;
};

// One published local stream; owned by the manager.
class LocalDataStream {
 public:
  LocalDataStream(IDataStreamSink& sink, DataStreamConfig config, uint32_t* sequenceCounter);
  LocalDataStream(const LocalDataStream&) = delete;
  LocalDataStream& operator=(const LocalDataStream&) = delete;

  // False while the call's link is down or when the sink refuses the frame.
  bool send(const DataStreamFrame& frame);
  bool isEnabled() const { return enabled_; }
  int32_t streamId() const { return config_.streamId; }
  const std::string& meta() const { return config_.meta; }
  const DataStreamConfig& config() const { return config_; }

 private:
  friend class DataStreamManager;
  // A stream enabled again publishes itself anew (the result is ignored).
  void setEnabled(bool enabled);

  IDataStreamSink& sink_;
  DataStreamConfig config_;
  bool enabled_ = true;
  uint32_t* sequenceCounter_;
};

// One user's streams in a change or query: (channel id, meta) pairs.
struct UserDataStreams {
  std::string userAccount;
  std::vector<std::pair<uint8_t, std::string>> streams;
};

class IDataStreamManagerObserver {
 public:
  virtual ~IDataStreamManagerObserver() = default;
  virtual void onDataStreamsChanged(const std::vector<UserDataStreams>& added,
                                    const std::vector<UserDataStreams>& removed) = 0;
};

class DataStreamManager : public IRemoteDataStreamObserver, public IPublishStatusObserver {
 public:
  static constexpr int32_t kMaxStreams = 8;

  using AccountToUid = std::function<uint32_t(const std::string& account)>;
  using UidToAccount = std::function<std::string(uint32_t uid)>;

  // `sink` is borrowed and outlives the manager; `subscriptions` and
  // `publishStatus` may be null, and when given outlive it. The manager
  // does not register itself with `publishStatus` (the call manager does)
  // but takes itself off at its end.
  DataStreamManager(IDataStreamSink& sink, AccountToUid accountToUid, UidToAccount uidToAccount,
                    SubscriptionManager* subscriptions, PublishStatusSync* publishStatus);
  // Releases the local streams without unpublishing them.
  ~DataStreamManager() override;
  DataStreamManager(const DataStreamManager&) = delete;
  DataStreamManager& operator=(const DataStreamManager&) = delete;

  // Borrowed; null: none.
  void setObserver(IDataStreamManagerObserver* observer) { observer_ = observer; }
  // Null when all 8 ids are taken, when the config's own id is outside 0 to
  // 7, or when the sink refuses. The stream lives until destroyLocalStream
  // or the manager's end.
  LocalDataStream* createLocalStream(const DataStreamConfig& config);
  // Unknown pointers are ignored.
  void destroyLocalStream(LocalDataStream* stream);
  // False when the subscription manager refuses. `subscriber` is borrowed
  // until unsubscribe; it is told of the stream at once when it exists.
  bool subscribe(const std::string& userAccount, int32_t channelId,
                 IRemoteDataStreamObserver* subscriber);
  bool unsubscribe(const std::string& userAccount, int32_t channelId);
  // The streams the publish status lists for the user, by id.
  std::vector<std::pair<uint8_t, std::string>> queryUserStreams(const std::string& userAccount) const;
  // One entry per user the publish status knows.
  std::vector<UserDataStreams> queryAllStreams() const;
  // The call's link to the edge servers went up (true) or down (false).
  void applySetting(bool linkUp);

  // ---- IRemoteDataStreamObserver
  void onRemoteDataStreamCreated(uint64_t uniqueId, uint32_t uid, const std::string& userAccount,
                                 const DataStreamInfo& info) override;
  void onRemoteDataStreamDestroyed(uint64_t uniqueId) override;
  void onRemoteDataStreamFrame(uint64_t uniqueId, const DataStreamFrame& frame) override;
  void onRemoteDataStreamSyncFrame(uint64_t uniqueId, uint32_t sequence,
                                   const DataStreamFrame& frame) override;

  // ---- IPublishStatusObserver
  void onUserDataStreamsChanged(const std::vector<PublishStatusUpdate>& updated,
                                const std::vector<PeerPublishStatus>& offlined,
                                const PublishStatusTable& table) override;

  // Facts for tests.
  size_t localStreamCount() const { return localStreams_.size(); }
  size_t subscriptionCount() const { return subscriptions_.size(); }
  bool hasSubscription(const std::string& userAccount, int32_t channelId) const;
  uint32_t sequenceCounter(int32_t streamId) const { return sequenceCounters_.at(streamId); }

 private:
  struct Subscription {
    bool hasStream = false;
    uint64_t uniqueId = 0;
    DataStreamInfo info;
    uint32_t uid = 0;
    std::string userAccount;
    int32_t channelId = 0;
    IRemoteDataStreamObserver* subscriber = nullptr;
  };

  static std::string keyOf(int32_t channelId, const std::string& userAccount);
  Subscription* byUniqueId(uint64_t uniqueId) const;

  IDataStreamSink& sink_;
  const AccountToUid accountToUid_;
  const UidToAccount uidToAccount_;
  SubscriptionManager* const subscriptionManager_;
  PublishStatusSync* const publishStatus_;
  IDataStreamManagerObserver* observer_ = nullptr;
  std::map<LocalDataStream*, std::unique_ptr<LocalDataStream>> localStreams_;
  std::set<int32_t> usedIds_;
  // Node-based: byUniqueId_ holds addresses of its values.
  std::unordered_map<std::string, Subscription> subscriptions_;
  std::unordered_map<uint64_t, Subscription*> byUniqueId_;
  // Unsigned, so that numbering wraps instead of overflowing.
  std::array<uint32_t, kMaxStreams> sequenceCounters_{};
  bool dirty_ = true;
  bool linkUp_ = false;
};

}  // namespace zorva::rtc::data_channel

#endif  // ZP_RTC_DATA_CHANNEL_DATA_STREAM_MANAGER_H
