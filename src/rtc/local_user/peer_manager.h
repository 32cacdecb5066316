// The local user's book of remote users (log tag "[PEER]"), PeerManager,
// also the call's peer registry as the statistics read it
// (PeerRegistryView): who is in the channel
// and present, each user's stream type and option, the delay value
// the media server reports per user, the peer-state byte, received audio
// bytes, receive states and the data-stream states the server sends. The
// receive caches and statistics per peer join it later; this is the
// bookkeeping the connection and the call read.
//
// Threading: main queue only; no lock.
#ifndef ZP_RTC_LOCAL_USER_PEER_MANAGER_H
#define ZP_RTC_LOCAL_USER_PEER_MANAGER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "rtc/flat_u32_map.h"
#include "rtc/local_user/peer_status_arbiter.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/stats/call_stats_host.h"

namespace zorva::audio {
class AudioRexferContext;
}  // namespace zorva::audio

namespace zorva::rtc {

struct VosDataStreamState;
struct DataStreamPacket;
struct MediaPacket;
class CallTimer;
class DataStreamReceiver;
class Peer;
class PeerReceivePort;
struct SAudioFrame;
struct audio_packet_t;

// An accumulating timer on the wall clock (ms): how long a user's audio was
// published, or its video on.
struct PeerStopwatch {
  bool running = false;
  uint64_t firstStart = 0;  // 0 until the first start
  uint64_t lastStart = 0;
  uint64_t accumulated = 0;

  void start(uint64_t now);
  void stop(uint64_t now);
  uint64_t total(uint64_t now) const;
  uint64_t sinceFirst(uint64_t now) const;
  void reset() { *this = PeerStopwatch(); }
};

// Facts about a remote user, each unknown until first set.
enum class PeerFact : uint8_t {
  kAudioPublished = 0,
  kVideoPublished = 1,
  kAudioPacketFlag = 2,
  kVideoEnabled = 3,
  kLocalVideoEnabled = 5,
  kFirstAudioTraced = 6,
  kFirstVideoTraced = 7,
  kFirstDataStreamTraced = 8,
  kAudioEnabled = 9,
  kLocalAudioEnabled = 10,
};

// One remote user: the book's record, with the receive half (data-stream
// caches, statistics, broadcast filter, state trackers) as a member, so
// that a packet costs one lookup.
struct alignas(64) PeerRecord {
  static constexpr int kFactCount = 12;
  static constexpr int8_t kUnknown = -1;
  // Values of `audioPass`. The gate must run: the user is not online, its
  // audio state is not 2, its first audio is not traced, or its receive
  // half is not made yet.
  static constexpr uint8_t kNoPass = 0;
  // Passes; the audio-packet flag fact is 0, 1, or not known yet.
  static constexpr uint8_t kPassFlagClear = 1;
  static constexpr uint8_t kPassFlagSet = 2;
  static constexpr uint8_t kPassFlagUnknown = 3;

  // Sets a fact; true when that changed it. Keys past the last are ignored.
  bool setFact(PeerFact fact, bool value);
  // -1 unknown, else 0 or 1.
  int fact(PeerFact fact) const;
  bool factIs(PeerFact f, bool value) const { return fact(f) == (value ? 1 : 0); }

  // What the audio gate reads and a steady packet writes comes first, in
  // the record's first cache line. The manager keeps a summary of these
  // fields in `audioPass`: write `present`, `audioReceiveState`, the facts
  // and `receive` through the manager, never directly, or a packet may pass
  // on a stale summary.
  uint32_t uid = 0;
  bool present = false;
  // What the gate would do with the user's next packet when that needs
  // nothing but the receive tick and the audio statistics (so a steady
  // packet skips the gate): kNoPass or one of the passes.
  uint8_t audioPass = kNoPass;
  // Receive states of the user's audio and video (video's below); 3 and 4
  // mean receiving.
  int audioReceiveState = 0;
  int8_t facts[kFactCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  // Tick (ms) of the last packet or users-stream-info entry; 0: never.
  uint64_t lastReceiveTick = 0;
  std::unique_ptr<Peer> receive;

  std::string userId;  // user account, or the uid in decimal
  bool secondFlag = false;
  uint16_t delayValue = 0;  // ms, as the media server reported it
  uint8_t stateByte = 0;
  int streamType = 0;
  int streamOption = kNoStreamOption;
  int videoReceiveState = 0;
  bool audioStreamEnded = false;
  uint64_t receivedAudioBytes = 0;
  // Bit 0 audio, bits 1 and 2 video: what the user publishes.
  uint32_t streamFlags = 0;
  // The receive bitrate's previous reading.
  uint64_t bytesAtLastTake = 0;
  // Stream word -> the last reported value of that data stream.
  std::map<uint16_t, uint32_t> dataStreamStates;
  // The stream type of the user's last entry in the edge's users stream
  // list, and when it came (ms; 0: never).
  uint32_t streamInfoType = 0;
  uint64_t streamInfoTick = 0;
  // The remote-subscribe fallback mode the edge reported for the user: 1
  // audio only, 2 a lower video stream, 4 the video it asked for; -1 none.
  int fallbackMode = -1;
  // The receive stream level the edge last reported (negative: no video).
  int receiveStream = kNoReceiveStream;

  PeerStopwatch audioWatch;
  PeerStopwatch videoWatch;

  // Bytes counted through the manager's second counter, and at the
  // previous bitrate reading.
  uint64_t secondBytes = 0;
  uint64_t secondBytesAtLastTake = 0;
  // Four one-way flags and the keys marked for the user; they go with the
  // record when the user goes offline.
  bool markers[4] = {false, false, false, false};
  std::map<int, bool> markedKeys;
  // The media server's video info figure, folded as 7 x previous + new.
  uint32_t videoInfoValue = 0;

  // The user's video as the media server last described it, and when
  // (ms; 0: never). Nothing here receives video, so nothing sets them yet.
  uint16_t videoWidth = 0;
  uint16_t videoHeight = 0;
  uint16_t videoFps = 0;
  uint64_t lastVideoInfoTick = 0;

  static constexpr int kNoStreamOption = -2;
  static constexpr int kNoReceiveStream = -100;
};

// One entry of the edge's users stream list.
struct UserStreamInfoEntry {
  uint32_t uid = 0;
  uint32_t streamType = 0;
};

// One user's subscription state, as the call's reports read it.
struct UserStateEntry {
  uint32_t uid = 0;
  // 0x1 audio not subscribed, 0x2 video not subscribed, 0x4 / 0x8 the
  // subscribed video stream type is 1 / 2, 0x40 the user's audio packets
  // say its audio flag is off.
  uint32_t pstate = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t fps = 0;
};

// One line of the peer list.
struct PeerListEntry {
  uint32_t uid = 0;
  std::string userId;
  bool present = false;
  bool secondFlag = false;
};

// A slot of the manager's uid index: the record. With the key the slot is
// 16 bytes, so a thousand users' index stays in the first-level cache; what
// the audio gate would do with the user's next packet is kept in the
// record's first line (PeerRecord::audioPass), beside what a steady packet
// writes.
struct PeerIndexSlot {
  PeerRecord* record = nullptr;
};

class PeerManager;
struct LocalUserAudioSinks;
struct PeerAudioSinks;

// The local user's slot of the connection's listener table (index 5): what
// a call reaches of the user's peer book. The table carries untyped
// pointers; this slot always points at this interface.
class LocalUserReceiveListener {
 public:
  static constexpr int kListenerSlot = 5;
  virtual ~LocalUserReceiveListener() = default;
  virtual PeerManager& receivePeers() = 0;
  // The peer book's views for the call's audio path: audio packets, uplink
  // packets, sub-packets and broadcasts. Null (or null members): the book
  // takes none of them. Valid while this listener is in the connection's
  // table.
  virtual const PeerAudioSinks* peerSinkViews() { return nullptr; }
  // The user's audio streams, the last receivers of downlink audio packets
  // and frames. Null (or null members): none. Valid as the views above.
  virtual const LocalUserAudioSinks* audioStreamSinks() { return nullptr; }
  // The slot's pointer for the table, and back; null stays null.
  void* asListenerSlot() { return static_cast<void*>(this); }
  static LocalUserReceiveListener* fromListenerSlot(void* slot) {
    return static_cast<LocalUserReceiveListener*>(slot);
  }
};

class PeerManager : public PeerRegistryView, public IPeerStatusListener {
 public:
  // `roundTripMs` gives the call's current round-trip time (ms); empty: 0.
  explicit PeerManager(std::function<int()> roundTripMs = {});

  // ---- who is online
  // The user's record, made when the call knows its account; null for uid
  // 0, the local user, an unknown account, and within 1000 ms of the
  // user going offline ("too quickly").
  // Inline: a known user without an offline guard running is the
  // per-packet case, one probe of the index.
  PeerRecord* getOrCreatePeer(uint32_t uid) {
    if (uid != 0 && recentOffline_.empty()) {
      if (PeerRecord* peer = findPeer(uid)) return peer;
    }
    return guardOrCreatePeer(uid);
  }
  // Brings a user online on a packet of its own (made when needed); false
  // when no record could be made.
  bool notePeerActive(uint32_t uid);
  // The user leaves: signalled once, its record goes, and packets of it
  // are refused for 1000 ms.
  void offline(uint32_t uid, int reason);
  // A user's own broadcasts and the edge's notifications, through the
  // arbiter.
  void onPeerStateFromBroadcast(uint32_t uid, uint32_t flags);
  void onPeerOfflineFromBroadcast(uint32_t uid, int reason);
  // A broadcast user event: 1 muted audio, 6 unmuted, 4 muted video, 7
  // unmuted, 5 quit. 1 for a quit, else 0.
  int onUserEvent(uint32_t uid, int type);
  // The edge's publish-status lists; offlines first, each user once.
  void onPublishStatus(const std::vector<PublishStatusUpdate>& status,
                       const std::vector<PeerPublishStatus>& offlined);
  // Reads "rtc.pstatus_use_noti" and "rtc.pstatus_broadcast_timeout" from
  // the call's parameters into the arbiter, and the downlink resend switch.
  void refreshConfiguration();
  PeerStatusArbiter& arbiter() { return *arbiter_; }

  // ---- IPeerStatusListener
  void onPeerStatus(uint32_t uid, uint32_t flags) override;
  void onPeerOffline(uint32_t uid, uint32_t reason) override;

  // ---- receive filters: 0 lets the packet on, any other value drops it.
  int onFilterAudioPacket(const audio_packet_t& packet);
  int onFilterAudioFrame(const SAudioFrame& frame);
  // The stream word must name a data stream: bit 12 or 13, or its low
  // bits (AND 0x37FF) in 1..5.
  static bool acceptsStreamWord(uint16_t streamWord);

  // True when the audio (video) of every online user is stopped (state 3
  // or 4); true with nobody online.
  bool areAllOnlineAudioStopped() const { return audioReceiving(); }
  bool areAllOnlineVideoStopped() const { return videoReceiving(); }
  // The first silence check after the call joins is skipped.
  bool skipNextOfflineCheckForTest() const { return skipNextOfflineCheck_; }
  static constexpr uint64_t kRecentOfflineMs = 1000;

  // ---- PeerRegistryView ----
  // Online: known and present.
  bool isPeerOnline(uint32_t uid) override;
  uint32_t getOnlinePeerCount() override;
  void getPeerAccounts(std::vector<std::string>& accounts) override;
  // From the user's stream flags.
  bool getPeerInfo(uint32_t uid, PeerInfo& info) override;
  bool getPeerStreamFlags(uint32_t uid, uint32_t& flags) override;
  // For every online user, kbit/s since the previous call (0 the first
  // time and when nothing came): of its audio bytes, and of the bytes
  // counted through addPeerSecondBytes.
  void takeReceiveBitrates(std::map<uint32_t, int32_t>& audio,
                           std::map<uint32_t, int32_t>& second) override;
  // No durations are kept per account here: 0.
  int32_t getFirstAccountDuration(const std::string&) override { return 0; }
  int32_t getSecondAccountDuration(const std::string&) override { return 0; }
  bool setStreamFlags(uint32_t uid, uint32_t flags);
  // 1 for an unknown user, else 0.
  int addPeerSecondBytes(uint32_t uid, uint64_t bytes);

  // ---- the video stream type the local user asks of each remote user
  // (by account): a default (0 at first) and per-user overrides. Setting
  // the default drops every override; an override equal to the default is
  // removed. A user's override goes when the user goes offline or the call
  // resets.
  void setRemoteDefaultVideoStreamType(uint8_t type);
  uint8_t getRemoteDefaultVideoStreamType() const { return defaultRemoteVideoStreamType_; }
  void setRemoteVideoStreamType(const std::string& account, uint8_t type);
  // The override, else the default; always 0.
  int getRemoteVideoStreamType(const std::string& account, uint8_t& type) const;
  size_t remoteVideoStreamTypeOverrides() const { return remoteVideoStreamTypes_.size(); }

  // ---- markers (index 1 to 4) and marked keys of a known user, by
  // account; unknown users and indexes out of range read false and take
  // nothing.
  void setPeerMarker(const std::string& account, int index);
  bool getPeerMarker(const std::string& account, int index) const;
  void markPeerKey(const std::string& account, int key);
  bool isPeerKeyMarked(const std::string& account, int key) const;

  // The media server's video info of a user: its figure is folded into the
  // user's running value, its width, height and fps are kept.
  void updatePeerVideoInfo(uint32_t uid, uint32_t value, uint16_t width, uint16_t height,
                           uint16_t fps);
  // 0 for an unknown user.
  uint32_t getPeerVideoInfoValue(uint32_t uid) const;

  // Adds the user when unknown (the user id is set when not empty) and
  // returns its record; the record stays valid until the user is removed
  // or reset() runs.
  PeerRecord& addPeer(uint32_t uid, const std::string& userId = {});
  void removePeer(uint32_t uid);
  // Null for an unknown user.
  PeerRecord* findPeer(uint32_t uid) {
    const PeerIndexSlot* found = index_.find(uid);
    return found != nullptr ? found->record : nullptr;
  }
  const PeerRecord* findPeer(uint32_t uid) const {
    const PeerIndexSlot* found = index_.find(uid);
    return found != nullptr ? found->record : nullptr;
  }
  // What the index holds of the user's audio gate (PeerRecord::kNoPass
  // for an unknown user), and forgetting it for everyone, so that the next
  // packet of each user takes the full gate.
  uint8_t audioPassForTest(uint32_t uid) const {
    const PeerRecord* found = findPeer(uid);
    return found != nullptr ? found->audioPass : PeerRecord::kNoPass;
  }
  void dropAudioPassesForTest() {
    for (const auto& entry : peers_) dropAudioPass(entry.first);
  }
  std::vector<PeerListEntry> peers() const;
  // Every known user in uid order; with `recentOnly`, only users whose
  // video is subscribed and was described within the last
  // max(12000, "rtc.video_billing_timeout") ms, at most 64 of them.
  // Always true.
  bool getUsersState(std::vector<UserStateEntry>& out, bool recentOnly) const;
  static constexpr size_t kRecentUsersMax = 64;
  // Every user goes; the default stream option and the loss inputs stay.
  void reset();

  // False for an unknown user.
  bool setPresent(uint32_t uid, bool present);
  // Users whose present flag is set.
  int presentCount() const;
  // The user id text of a known user; empty otherwise.
  std::string userIdOf(uint32_t uid) const;

  // The user's stream option, or the default when the user has none (-2
  // until a default is set).
  int streamOption(uint32_t uid) const;
  int defaultStreamOption() const { return defaultStreamOption_; }
  void setDefaultStreamOption(int option) { defaultStreamOption_ = option; }
  // Known users only; false otherwise.
  bool setStreamType(uint32_t uid, int streamType, int option);

  // The state goes to the sender's record when the sender is known.
  bool applyDataStreamState(const VosDataStreamState& state);
  // The user's audio stream has ended (until audio bytes arrive again).
  void onAudioStreamEnded(uint32_t uid);
  // 0 for an unknown user.
  uint8_t peerStateByte(uint32_t uid) const;
  bool setPeerStateByte(uint32_t uid, uint8_t value);
  void onReceivedAudioBytes(uint32_t uid, size_t bytes);

  // Receive states of a known user.
  bool setReceiveStates(uint32_t uid, int audioState, int videoState);
  // The local user's choice of one user's audio, and of everyone's (which
  // overrides every earlier single choice). An unsubscribed user's audio
  // state is 3, so the audio gate drops its packets until it is subscribed
  // again; the choice holds for users not known yet and survives them
  // going offline, until reset().
  void onAudioSubscribe(uint32_t uid, bool subscribe);
  void onSubscribeAllAudio(bool subscribe);
  bool audioSubscribed(uint32_t uid) const;
  // The local user's audio block and allow lists (user accounts), each
  // replaced whole. The gate decides as the call's subscription manager
  // does for the edge: a blocked user is never heard, an allowed one is
  // heard whatever was subscribed, everyone else as subscribed.
  void onAudioBlocklist(const std::vector<std::string>& users);
  void onAudioAllowlist(const std::vector<std::string>& users);
  // True when every present user receives audio (state 3 or 4); true with
  // no present user. The same for video.
  bool audioReceiving() const;
  bool videoReceiving() const;

  // The downlink loss rate and the audio downlink loss (-1: not known).
  void setDownlinkLoss(int lossRate, int audioLoss = -1);
  int downlinkLossRate() const { return downlinkLossRate_; }
  int audioDownlinkLoss() const { return audioDownlinkLoss_; }

  // ---- observer bases, handed to the call's publish status sync ----
  // The edge's notice of what each user publishes: a known user's stream
  // flags follow its state word (audio published while bit 0 is clear;
  // video published while bit 1 is clear, only while "rtc.video.enabled"
  // reads true in the parameter store). Users reported offline, and state
  // words of all ones, change nothing here: whether a user is present is
  // the receive side's.
  IPublishStatusObserver& publishStatusObserver() { return publishObserver_; }
  // The edge's subscribe status: nothing for the peer book to do.
  ISubscribeStatusObserver& subscribeStatusObserver() { return subscribeObserver_; }
  // The connection's parameter directory; 0: none (video flags stay).
  void setParameterStore(int64_t store) { parameterStore_ = store; }
  // The state word as a log text, e.g. "+MA-MV-V-LV M:MUTE,L:LOCAL".
  static std::string stateText(uint32_t state);

  // Kept for the receive side; the local user sets them before it makes
  // its congestion-control sender.
  void setCcType(int ccType) { ccType_ = ccType; }
  int ccType() const { return ccType_; }
  void setRemoteSubscribeFallbackOption(int option) { remoteSubscribeFallbackOption_ = option; }
  int remoteSubscribeFallbackOption() const { return remoteSubscribeFallbackOption_; }

  // False for an unknown user; else `out` = round trip / 2 + the user's
  // delay value, held at 65535.
  bool getPeerTransportDelay(uint32_t uid, uint16_t& out) const;
  // False for an unknown user; else stores the value.
  bool setDelayValue(uint32_t uid, uint16_t value);
  // False for an unknown user (`out` left alone); else `out` = the extra
  // figure of the user's last audio statistics window (0 before one).
  bool getPeerAudioExtra(uint32_t uid, uint16_t& out) const;

  // The users the edge server keeps at full quality and the fallback option
  // for them (-1: none to tell); the option is 1 until set. reset() keeps
  // both.
  void setHighPriorityUserList(std::vector<uint32_t> uids, int option);
  // Copies both out; always 0.
  int getHighPriorityUserList(std::vector<uint32_t>& uids, int& option) const;
  const std::vector<uint32_t>& highPriorityUsers() const { return highPriorityUids_; }
  int highPriorityOption() const { return highPriorityOption_; }

  // ---- what the multipath edge reports of the users

  // The link's round-trip time the edge measured (ms); every peer's audio
  // resend unit takes it too.
  void onRtt(int rttMs);
  // Hands a round-trip time (ms) to every peer's audio resend unit.
  void distributeRtt(int rttMs);
  int linkRtt() const { return linkRtt_; }
  // False for an unknown user.
  bool setFallbackMode(uint32_t uid, int mode);
  // Stamps every listed user but `localUid` with its stream type and
  // `nowMs`. A user not known is skipped unless `bringOnline` (may be empty)
  // adds it and answers true. Logs the entries at debug level.
  void updateUsersStreamInfo(const std::vector<UserStreamInfoEntry>& entries, uint32_t localUid,
                             uint64_t nowMs, const std::function<bool(uint32_t uid)>& bringOnline);
  // The user's receive stream is now `stream`; false for an unknown user.
  // When it moved from a level (>= 0) to none (< 0) `fellBack` becomes 1,
  // from none back to a level 0; otherwise it is left alone. The first
  // report after the user became known only records the stream.
  bool checkNytRecvStream(uint32_t uid, int stream, int& fellBack);

  // ---- the receive side: per remote user a Peer with its data-stream
  // caches, statistics, broadcast filter and state trackers.
  // `port` (may be null: nothing is received) must outlive the manager or
  // be replaced first. `useReceiverReport` is "rtc.use_receiver_report".
  void setReceivePort(PeerReceivePort* port, bool useReceiverReport = true);
  // Created on first use (null without a port); kept until the user is
  // removed or reset() runs.
  Peer* receiveSide(uint32_t uid);
  Peer* findReceiveSide(uint32_t uid);
  // A fresh data-stream packet (uri 119 or 135): 1 taken, 0 for the caller
  // to hand to the application.
  int onDataStreamPacket(const DataStreamPacket& packet);
  // A resent one (uri 121).
  int onResentDataStreamPacket(const DataStreamPacket& packet);
  // Offers fresh packets to onDataStreamPacket and resent ones (the
  // handler's legacy path) to onResentDataStreamPacket; account-sync
  // records are swallowed. Lives as long as the manager.
  DataStreamReceiver& dataStreamReceiver();
  // 1: a repeated broadcast of that user, to drop.
  int filterBroadcast(const MediaPacket& packet);
  // The 50 ms and 1000 ms timers, called by the timers that
  // startReceiveTimers arms (or by a test).
  void onNakTimer(uint64_t now);
  void onHouseKeepingTimer(uint64_t now);
  // Arms both on the main queue (or through `createTimer`, a call's timer
  // factory); stopReceiveTimers (and the destructor) disarm them.
  using ReceiveTimerFactory =
      std::function<std::unique_ptr<CallTimer>(std::function<void()>, uint32_t)>;
  void startReceiveTimers(const ReceiveTimerFactory& createTimer = {});
  bool receiveTimersRunning() const { return nakTimer_ != nullptr; }
  PeerReceivePort* receivePort() const { return receivePort_; }
  void stopReceiveTimers();

  static constexpr uint32_t kNakTimerMs = 50;
  static constexpr uint32_t kHouseKeepingMs = 1000;
  static constexpr uint64_t kFullSweepMs = 60000;

  ~PeerManager() override;

 private:
  class PublishObserverBase : public IPublishStatusObserver {
   public:
    explicit PublishObserverBase(PeerManager& owner) : owner_(owner) {}
    void onUserDataStreamsChanged(const std::vector<PublishStatusUpdate>& updated,
                                  const std::vector<PeerPublishStatus>& offlined,
                                  const PublishStatusTable& table) override;

   private:
    PeerManager& owner_;
  };
  class SubscribeObserverBase : public ISubscribeStatusObserver {
   public:
    void onSubscribeStatus(bool, bool, bool) override {}
  };

  void setOnline(PeerRecord& peer);
  void setOffline(PeerRecord& peer, int reason);
  void setAudioState(PeerRecord& peer, int state);
  void applyAudioSubscription(PeerRecord& peer, bool subscribe);
  // The explicit choice, then the lists.
  bool audioWanted(const PeerRecord& peer) const;
  void replaceAudioList(std::set<std::string>& list, const std::vector<std::string>& users);
  void setVideoState(PeerRecord& peer, int state);
  // Both signal the user's activity each time; an inactive user's first
  // audio (video) counts as a first again.
  void audioActivityCheck(PeerRecord& peer);
  void videoActivityCheck(PeerRecord& peer);
  void setVideoEnabled(PeerRecord& peer, bool enabled);
  void setLocalVideoEnabled(PeerRecord& peer, bool enabled);
  void setAudioPublished(PeerRecord& peer, bool published);
  void setVideoPublished(PeerRecord& peer, bool published);
  void applyVideoFlags(PeerRecord& peer, uint32_t flags);
  // The audio gate and the first-audio trace, shared by packets and frames.
  // `peer` is found again after an online handler ran (null: gone, drop).
  int admitAudio(PeerRecord*& peer, uint64_t receiveTick, uint8_t flagByte, bool frame,
                 uint16_t codec);
  // The index's gate summary of the user, from its record (after the gate
  // ran), or cleared (before anything the gate reads changes).
  void noteAudioPass(uint32_t uid);
  void dropAudioPass(uint32_t uid) {
    if (PeerRecord* peer = findPeer(uid)) peer->audioPass = PeerRecord::kNoPass;
  }
  int filterAudioPacketThroughGate(const audio_packet_t& packet);
  // The record's receive half, made on first use; null without a port.
  Peer* receiveOf(PeerRecord& peer) {
    if (receivePort_ == nullptr) return nullptr;
    return peer.receive ? peer.receive.get() : makeReceive(peer);
  }
  Peer* makeReceive(PeerRecord& peer);
  // getOrCreatePeer past its inline case.
  PeerRecord* guardOrCreatePeer(uint32_t uid);
  bool readBool(const char* key) const;
  int readInt(const char* key) const;
  // A walk: accounts are looked up only by the local user's calls.
  PeerRecord* findPeerByAccount(const std::string& account);
  const PeerRecord* findPeerByAccount(const std::string& account) const;
  void offlineCheck(uint64_t now);

  std::function<int()> roundTripMs_;
  std::unique_ptr<PeerStatusArbiter> arbiter_;
  // uid -> the tick until which its packets are refused.
  std::map<uint32_t, uint64_t> recentOffline_;
  // uid -> the local user's own choice of that user's audio.
  std::map<uint32_t, bool> audioChoices_;
  bool subscribeAllAudio_ = true;
  std::set<std::string> audioBlocked_;
  std::set<std::string> audioAllowed_;
  bool skipNextOfflineCheck_ = true;
  // Read at each configuration refresh, never per packet.
  bool downlinkRexferOff_ = false;
  PublishObserverBase publishObserver_{*this};
  SubscribeObserverBase subscribeObserver_;
  int64_t parameterStore_ = 0;
  // Ordered for the walks; the index finds a record in one flat probe per
  // packet, and a steady audio packet reads nothing but the record's tick
  // and its receive half's audio statistics. Map nodes never
  // move, so the index's pointers stay valid until their record is removed.
  std::map<uint32_t, PeerRecord> peers_;
  FlatU32Map<PeerIndexSlot> index_;
  int linkRtt_ = 0;
  int defaultStreamOption_ = PeerRecord::kNoStreamOption;
  int downlinkLossRate_ = 0;
  int audioDownlinkLoss_ = -1;
  int ccType_ = 3;
  // -1 until the local user sets it.
  int remoteSubscribeFallbackOption_ = -1;
  uint64_t lastBitrateTick_ = 0;
  PeerReceivePort* receivePort_ = nullptr;
  // The port's resend context, read when the port was set; null: no peer
  // has a resend unit.
  audio::AudioRexferContext* rexferContext_ = nullptr;
  bool useReceiverReport_ = true;
  std::unique_ptr<DataStreamReceiver> dataStreamReceiver_;
  std::unique_ptr<CallTimer> nakTimer_;
  std::unique_ptr<CallTimer> houseKeepingTimer_;
  ReceiveTimerFactory timerFactory_;
  uint64_t lastFullSweep_ = 0;
  std::vector<uint32_t> highPriorityUids_;
  int highPriorityOption_ = 1;
  uint8_t defaultRemoteVideoStreamType_ = 0;
  std::map<std::string, uint8_t> remoteVideoStreamTypes_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_PEER_MANAGER_H
