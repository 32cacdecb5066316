// Time synchronisation with the media servers: the offset between the local
// boot clock and the servers' Unix time, estimated from request/response
// round trips, kept honest by voting, ageing and a clock-jump guard.
#ifndef ZP_COMMONS_TIME_SYNC_H
#define ZP_COMMONS_TIME_SYNC_H

#include <atomic>
#include <cstdint>
#include <map>

namespace zorva::commons {

// Milliseconds from 1900-01-01 (NTP epoch) to 1970-01-01.
inline constexpr uint64_t kNtpEpochOffsetMs = 2208988800000ull;

// Given to TimeSync::initialize.
struct TimeSyncConfig {
  uint16_t mode = 0;             // 0: built-in round-trip limits; 1: limits below
  uint64_t syncIntervalMs = 0;   // resync asked for this long after the last sample
  uint16_t bestRttMs = 0;        // at or below: accepted at once
  uint16_t maxRttMs = 0;         // at or above: rejected; in between: a vote
  uint16_t acceptableRttMs = 0;  // ageing rtt beyond which a resync is asked for
  bool guardEnabled = false;     // turns the clock-jump guard on
  uint32_t aliveTimeMs = 0;      // link silence after which the guard asks for a resync
};

// One time-sync round trip, in ms. t0 and t3 are local boot-clock times
// (monotonicRawMs) of sending the request and receiving the response; t1 and
// t2 are the server's Unix-epoch receive and send times.
struct NtpSample {
  uint64_t t0 = 0;
  uint64_t t1 = 0;
  uint64_t t2 = 0;
  uint64_t t3 = 0;
};
// The number of timestamps a sample must carry.
inline constexpr int kNtpSampleTimestamps = 4;

// Notices that the wall clock moved against the boot clock while the link
// was silent (typically a suspend), which makes the offset stale. One per
// process; used only through TimeSync on the main queue.
struct TimeJumpDetector {
  static constexpr uint32_t kArmed = 1u << 0;
  static constexpr uint32_t kJumped = 1u << 1;

  bool active = false;     // a sync succeeded and the link has been busy since
  uint32_t flags = 0;      // kArmed after a sync, kJumped once a jump was seen armed
  uint64_t silenceMs = 0;  // link silence when at least 20000 ms, else 0
  uint64_t baselineBootMs = 0;
  uint64_t baselineWallMs = 0;
  uint64_t lastActivityMs = 0;  // boot-clock time of the last activity mark

  // True when a jump was seen: the flag is already set, or the wall clock
  // moved more than 49 ms against the boot clock since the baseline (which
  // sets the flag when armed). Logs what it sees.
  bool detectJump();
};

// The process-wide synchroniser. All calls except needsSync() are expected on
// one queue (the main queue); the state is atomic so that needsSync() may be
// read anywhere.
class TimeSync {
 public:
  // States of the synchroniser.
  static constexpr int kStateKindlyRequired = 0;  // time served, resync wanted
  static constexpr int kStateSynced = 1;
  static constexpr int kStateRequired = 3;  // no time served

  static TimeSync& instance();

  // Returns 0, or 5 for an unknown mode (the synchroniser stays
  // uninitialised). Once initialised, only max rtt, the guard switch and the
  // alive time are taken from `config`.
  int initialize(const TimeSyncConfig& config);

  // True in states 0 and 3: requests should be sent and responses fed in.
  bool needsSync() const;

  // Feeds one response; `count` is the number of timestamps given (4).
  // 0: accepted, or a round of voting finished; 1: refused (null sample or a
  // count other than 4); 2: the server time is implausible, or voting
  // finished while no sync was wanted; 6: the sample became a vote or was
  // rejected for its round-trip time.
  int onTimeSyncResponse(const NtpSample* sample, int count);

  // The synchronised time (boot clock + offset, Unix-epoch ms) in `timeMs`.
  // `rtt` and `weightedRtt` are written when not null. `boundMs` > 0 limits
  // the acceptable weighted rtt; any other value means no bound.
  // 0: time given; 5: not initialised; 2: sync required (no time given);
  // 7: weighted rtt above the bound (time 0).
  int getStableNTP(uint64_t& timeMs, uint32_t* rtt, uint32_t* weightedRtt, int64_t boundMs);

  // `activity` true marks link activity now; false runs the periodic guard
  // check. No-op unless initialised with the guard on.
  void updateJumpBaseline(bool activity);

  // True when |t1 - t2| < limit (the difference taken as signed 64-bit).
  static bool timeValidityCheck(uint64_t t1, uint64_t t2, int64_t limit);

  int stateForTest() const { return state_.load(); }
  // Back to the state of a fresh process (the jump detector included).
  void resetForTest();

 private:
  TimeSync() = default;
  uint32_t weightedRtt(uint64_t now) const;
  void rearmJumpDetector();
  void finishVoting(uint64_t now);

  // Touched only on the owning queue.
  uint16_t mode_ = 0;
  uint64_t syncIntervalMs_ = 0;
  uint16_t bestRttMs_ = 0;
  uint16_t maxRttMs_ = 0;
  uint16_t acceptableRttMs_ = 0;
  bool guardEnabled_ = false;
  uint32_t aliveTimeMs_ = 0;
  uint64_t diffTime_ = 0;
  uint64_t lastSyncTime_ = 0;
  uint64_t lastVoteTime_ = 0;
  uint32_t rtt_ = 0;
  bool initialised_ = false;
  std::map<uint64_t, uint64_t> votes_;  // rtt → offset; a later equal rtt replaces
  int32_t voteCount_ = 0;
  TimeJumpDetector* jumpDetector_ = nullptr;  // process-wide, never freed
  uint64_t lastStableLogMs_ = 0;

  // Read anywhere, sequentially consistent.
  std::atomic<int32_t> state_{kStateRequired};
};

// The synchronised time in NTP-epoch ms (Unix ms + kNtpEpochOffsetMs), or 0
// when no time is available. Same queue as TimeSync.
uint64_t getNtpTimeMs();

}  // namespace zorva::commons

#endif  // ZP_COMMONS_TIME_SYNC_H
