// The publish status sync: the media edge server's view of what every
// remote user of the call publishes (two status words and the data streams,
// id and meta, of each user). The server sends a full table (uri 173), then
// versioned increments (uri 174); only the next version is applied, a gap
// asks for a new table (uri 172). Every accepted change is reduced to the
// users updated and the users gone offline and handed to the publish
// observers; the local user's subscribe status (uri 177) goes to the
// subscribe observers. Log tag "[pstatus]", after the call's own tag.
//
// Created by the call manager, one per call; the control channel of the
// edge client reaches it through IControlStatusSink.
//
// Main queue only; no locks. Observers are called synchronously, in the
// order they were added.
#ifndef ZP_RTC_NETWORK_QUALITY_PUBLISH_STATUS_SYNC_H
#define ZP_RTC_NETWORK_QUALITY_PUBLISH_STATUS_SYNC_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace commons {
class packet;
}

namespace zorva::rtc {

namespace protocol {
struct PublishStatusEntry;
class VosRemoteNotify173;
class VosRemoteNotify174;
class VosRemoteNotify177;
}  // namespace protocol

// What one remote user publishes.
struct PeerPublishStatus {
  uint32_t uid = 0;
  // The server's account, or the decimal uid when it sent none.
  std::string account;
  uint32_t status = 0;  // bit 8 + n: data stream n published
  uint32_t status2 = 0;
  std::unordered_map<uint8_t, std::string> dataStreams;  // id -> meta
  // Only in the records of users gone offline: the server's reason.
  uint8_t offlineReason = 0;
};

// One user's change: the new words and account, the streams that came (or
// whose meta changed) and the streams that went.
struct PublishStatusUpdate {
  uint32_t uid = 0;
  std::string account;
  uint32_t status = 0;
  uint32_t status2 = 0;
  std::unordered_map<uint8_t, std::string> added;
  std::unordered_map<uint8_t, std::string> removed;
};

using PublishStatusTable = std::unordered_map<uint32_t, PeerPublishStatus>;
// Account -> the user's record in the table.
using PublishStatusAccountIndex = std::unordered_map<std::string, const PeerPublishStatus*>;

class IPublishStatusObserver {
 public:
  virtual ~IPublishStatusObserver() = default;
  // The lists of one accepted change and the table after it; all valid only
  // during the call.
  virtual void onUserDataStreamsChanged(const std::vector<PublishStatusUpdate>& updated,
                                        const std::vector<PeerPublishStatus>& offlined,
                                        const PublishStatusTable& table) = 0;
};

class ISubscribeStatusObserver {
 public:
  virtual ~ISubscribeStatusObserver() = default;
  virtual void onSubscribeStatus(bool a, bool major, bool minor) = 0;
};

// What the control channel sees of the sync.
class IControlStatusSink {
 public:
  // Sends one packet on the control link; returns the transport's code.
  using PacketSender = std::function<int(const ::commons::packet&)>;

  virtual ~IControlStatusSink() = default;
  virtual void setLocalUid(uint32_t uid) = 0;
  // An empty sender: none.
  virtual void setSender(PacketSender sender) = 0;
  virtual void onFull(const protocol::VosRemoteNotify173& message) = 0;
  virtual void onIncremental(const protocol::VosRemoteNotify174& message) = 0;
  virtual void onSubscribeStatus(const protocol::VosRemoteNotify177& message) = 0;
};

class PublishStatusSync : public IControlStatusSink {
 public:
  explicit PublishStatusSync(std::string logTag);
  ~PublishStatusSync() override;
  PublishStatusSync(const PublishStatusSync&) = delete;
  PublishStatusSync& operator=(const PublishStatusSync&) = delete;

  // Null when unknown; valid until the next message is applied.
  const PeerPublishStatus* getStatus(uint32_t uid) const;
  const PeerPublishStatus* getStatusByAccount(const std::string& account) const;
  const PublishStatusAccountIndex& accountIndex() const { return accountIndex_; }
  const PublishStatusTable& statusTable() const { return table_; }

  // ---- IControlStatusSink
  void setLocalUid(uint32_t uid) override { localUid_ = uid; }
  // A sender set while a table request is outstanding sends the request
  // again: its answer may have been lost with the old link.
  void setSender(PacketSender sender) override;
  void onFull(const protocol::VosRemoteNotify173& message) override;
  void onIncremental(const protocol::VosRemoteNotify174& message) override;
  void onSubscribeStatus(const protocol::VosRemoteNotify177& message) override;

  // Borrowed; each added once, null ignored. An observer must be removed
  // before it dies.
  void addPublishObserver(IPublishStatusObserver* observer);
  void removePublishObserver(IPublishStatusObserver* observer);
  void addSubscribeObserver(ISubscribeStatusObserver* observer);
  void removeSubscribeObserver(ISubscribeStatusObserver* observer);

  // One server entry as a record: streams whose bit is missing from the
  // status word are left out (with a warning), the first meta of an id wins.
  PeerPublishStatus toRecord(const protocol::PublishStatusEntry& entry) const;
  // The change from `before` to `after`; false when there is none.
  static bool diff(const PeerPublishStatus& before, const PeerPublishStatus& after,
                   PublishStatusUpdate& out);

  uint32_t localUid() const { return localUid_; }
  bool hasSender() const { return static_cast<bool>(sender_); }
  uint32_t lastVersion() const { return lastVersion_; }
  bool fullPending() const { return fullPending_; }

 private:
  void requestFull();
  void report(const std::vector<PublishStatusUpdate>& updated,
              const std::vector<PeerPublishStatus>& offlined);
  static PublishStatusUpdate allAdded(const PeerPublishStatus& record);

  const std::string logTag_;
  uint32_t localUid_ = 0;
  PacketSender sender_;
  std::vector<IPublishStatusObserver*> publishObservers_;
  std::vector<ISubscribeStatusObserver*> subscribeObservers_;
  uint32_t lastVersion_ = 0;
  bool fullPending_ = false;
  PublishStatusTable table_;
  PublishStatusAccountIndex accountIndex_;
  bool firstReport_ = true;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_PUBLISH_STATUS_SYNC_H
