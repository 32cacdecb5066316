// The media transport's three periodic reports built from its session's
// statistics: the downlink feedback (a type-7 peer message to each remote
// publisher, and per-user figures to the call), the transport statistics
// record, and one record per network path when the session runs on more
// than one.
//
// Downlink feedback payload (type 7), packer encoding, little-endian:
//
//   | field   | encoding                                                     |
//   |---------|--------------------------------------------------------------|
//   | values  | 10 x u16                                                     |
//   | streams | count, then per entry: u16 value (ms), u8 kind, u8 sub-kind, |
//   |         | map<u8,u16> (count, then pairs)                              |
//   | bytes   | map<u8,u16>: 0 -> the user's peer-state byte                 |
//   | wide    | map<u8,u64>                                                  |
//
// Threading: main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_TRANSPORT_STATISTICS_H
#define ZP_RTC_MEDIA_TRANSPORT_TRANSPORT_STATISTICS_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/call/call_timer.h"

namespace zorva::nyt {
struct PathStats;
}  // namespace zorva::nyt

namespace commons {
class packer;
class unpacker;
}  // namespace commons

namespace zorva::rtc {

// The statistics of a transport session (or of one of its paths). Most
// values are what the peer reported in its congestion feedback; each
// optional one may be absent.
struct SessionStats {
  std::optional<float> peerLossFraction;        // the peer's loss / 100
  std::optional<int64_t> peerDelayA;            // µs
  std::optional<int64_t> peerDelayB;            // µs
  std::optional<int64_t> peerAllStreamsValue;   // µs
  std::optional<std::map<uint16_t, int64_t>> peerStreamValues;  // stream id -> µs
  std::optional<uint16_t> peerValue16;
  std::optional<uint32_t> peerValue32;
  std::optional<uint16_t> statA16;
  std::optional<uint32_t> statJitterUp;
  std::optional<uint32_t> statJitterDown;
  std::optional<uint32_t> statB;
  std::optional<uint16_t> statD16;
  uint64_t statE = 0;
  uint16_t statF16 = 0;
  int64_t statTimeA = 0;  // µs
  int64_t statTimeB = 0;  // µs
  std::optional<float> pathLossFraction;  // paths only
};

// Named apart from the public `TransportStatsRecord` (rtc_user_info.h) of
// the same namespace: one name for two layouts would break the one
// definition rule as soon as both reached one program's templates.
struct MediaTransportStatsRecord {
  uint32_t delayA = 0;      // ms
  uint32_t delayB = 0;      // ms
  uint32_t allStreams = 0;  // ms
  uint32_t timeA = 0;       // ms
  uint32_t timeB = 0;       // ms
  uint16_t f16 = 0;
  uint64_t e = 0;
  uint16_t a16 = 0;
  uint32_t value32 = 0;
  uint16_t d16 = 0;
  uint32_t jitterDown = 0;
  uint32_t sendRate = 0;  // kbps
  uint32_t jitterUp = 0;
  uint32_t b = 0;
};

struct PathStatsRecord {
  std::string address1;  // IP part of the address the path reports second
  std::string address2;  // IP part of the address the path reports first
  uint32_t role = 2;     // 5: address2 is one of the extra-path addresses
  uint32_t lossB = 0;    // the path's own loss, percent
  uint32_t lossA = 0;    // the peer's loss figure, percent
  MediaTransportStatsRecord stats;
};

struct DownlinkFeedbackStream {
  uint16_t value = 0;  // ms
  uint8_t kind = 0;
  uint8_t subKind = 0;
  std::map<uint8_t, uint16_t> extra;
};

struct DownlinkFeedbackRecord {
  static constexpr uint32_t kPeerMessageType = 7;
  std::array<uint16_t, 10> values{};
  std::vector<DownlinkFeedbackStream> streams;
  std::map<uint8_t, uint16_t> bytes;
  std::map<uint8_t, uint64_t> wide;

  void marshall(::commons::packer& pk) const;
  // Appends to `out` the body marshall writes (without the frame's length
  // prefix), without a packer. False, with `out` unchanged, when a count
  // needs the long length form; marshall then writes it.
  bool appendBody(std::string& out) const;
  // False when the bytes end early or a count exceeds what remains.
  bool unmarshall(::commons::unpacker& up);
};

// A universal-transport path's statistics in the record's terms; `out`
// keeps its stream table's storage between rounds. The peer's figures are
// those of its last congestion feedback: its loss is what it lost of the
// packets it sent here (the downlink), its two delays are its queue time
// and its jitter, its all-streams and per-stream values are its send rates
// (bit/s, so the records' thousandths are kbit/s). `withPathLoss` fills the
// path's own loss, which a path's record carries and the session's not.
void readPathFigures(const nyt::PathStats& path, SessionStats& out, bool withPathLoss = false);

// One network path of the session.
struct TransportPath {
  std::string firstAddress;   // as the path reports it first ("ip:port")
  std::string secondAddress;  // as it reports it second
  SessionStats stats;
};

// What the reports read of the transport and its call. The media transport
// implements it.
class TransportStatsSource {
 public:
  virtual ~TransportStatsSource() = default;
  virtual bool sessionAttached() = 0;
  virtual SessionStats sessionStats() = 0;
  // The same into a record the caller keeps between rounds; a source that
  // can fill it in place spares the round its allocations.
  virtual void readSessionStats(SessionStats& out) { out = sessionStats(); }
  // The session's rate operation (the feedback carries it / 1000).
  virtual uint64_t sessionRate() = 0;
  // The session's byte counter and its measuring interval (µs).
  virtual uint64_t sessionByteCounter() = 0;
  virtual uint64_t sessionIntervalUs() = 0;
  virtual std::vector<TransportPath> paths() = 0;
  virtual std::set<std::string> extraPathAddresses() = 0;
  virtual uint8_t peerStateByte(uint32_t uid) = 0;
  virtual int32_t clientRole() = 0;
  // A parameter of the connection; 0 when absent.
  virtual int32_t readParamInt(const char* key) = 0;
  // Sends a peer message on the default stream.
  virtual int sendPeerMessage(uint32_t uid, uint32_t type, const std::string& payload) = 0;
  virtual std::unique_ptr<CallTimer> createTimer(std::function<void()> tick, uint32_t intervalMs) {
    return makeMainQueueTimer(std::move(tick), intervalMs);
  }
};

// Where the reports go: the call's signals.
class TransportStatsSink {
 public:
  virtual ~TransportStatsSink() = default;
  virtual void onTransportStats(const MediaTransportStatsRecord& record) = 0;
  virtual void onPathStats(const std::vector<PathStatsRecord>& paths) = 0;
  virtual void onTransportJitter(uint32_t up, uint32_t down) = 0;
  virtual void onUserFeedback(uint32_t uid, uint16_t value16, uint32_t value32) = 0;
};

// The kinds of the streams a remote user sends, kept from its received
// frames; users age out of it.
struct PeerStreamKinds {
  int64_t updateTick = 0;              // monotonic ms of the last frame; 0 never expires
  std::map<uint16_t, uint8_t> kinds;  // stream id -> kind
};

class TransportStatistics {
 public:
  static constexpr const char* kFeedbackIntervalKey = "rtc.downlink_nyt_fb_interval";
  static constexpr uint32_t kDefaultIntervalMs = 500;
  static constexpr int64_t kUserExpiryMs = 20000;

  // Both must outlive this object. Starts the three timers.
  TransportStatistics(TransportStatsSource& source, TransportStatsSink& sink);
  ~TransportStatistics();
  TransportStatistics(const TransportStatistics&) = delete;
  TransportStatistics& operator=(const TransportStatistics&) = delete;

  // A frame of `kind` from `uid` on `streamId` arrived at `tickMs`.
  void onStreamFrame(uint32_t uid, uint16_t streamId, uint8_t kind, int64_t tickMs);
  std::map<uint32_t, PeerStreamKinds>& peerStreamKinds() { return peerStreamKinds_; }

  void sendDownlinkFeedback();
  void reportSessionStats();
  void reportPathStats();

  // `stats` into a record; the send rate is the session's.
  void fillTransportStats(const SessionStats& stats, MediaTransportStatsRecord& out);
  // The part of an address text before its first colon; the text between
  // the brackets of a bracketed IPv6 address.
  static std::string ipPart(std::string_view address);

  uint32_t feedbackIntervalMs() const { return feedbackIntervalMs_; }

 private:
  TransportStatsSource& source_;
  TransportStatsSink& sink_;
  std::map<uint32_t, PeerStreamKinds> peerStreamKinds_;
  uint32_t feedbackIntervalMs_ = kDefaultIntervalMs;
  std::unique_ptr<CallTimer> feedbackTimer_;
  std::unique_ptr<CallTimer> sessionTimer_;
  std::unique_ptr<CallTimer> pathTimer_;
  std::unique_ptr<::commons::packer> packer_;  // reused between rounds
  std::string payload_;
  // One remote stream with a value this round.
  struct StreamMatch {
    uint16_t stream = 0;
    uint8_t kind = 0;
    int64_t valueUs = 0;
  };
  // The feedback round's working records, kept between rounds: the
  // session's record, the users and their matched streams (matches_[from,
  // to) of each user), the record being built.
  SessionStats roundStats_;
  DownlinkFeedbackRecord record_;
  std::vector<uint32_t> uids_;
  std::vector<std::pair<size_t, size_t>> userMatches_;
  std::vector<StreamMatch> matches_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_TRANSPORT_STATISTICS_H
