// The receive-side resend unit of one remote user's audio on the classic
// media-server path. Every received audio packet and frame of the user passes
// through it before delivery:
//
// - a window of the newest sequence numbers filters out duplicates and items
//   that are too old (a non-zero result tells the owner to drop the item);
// - a 10 ms timer asks the media server, through the call, for what is still
//   missing, at retry intervals derived from the round-trip time;
// - frames protected by RS-FEC are recorded per group: requests for a
//   group's packets wait until the group could have been completed, repair
//   packets are not requested unless configured, and the sources a complete
//   group can rebuild count as received.
//
// RS-FEC header at the start of a protected payload (13 bytes or more; the
// first five are read here):
//
//   | offset | width | field                                              |
//   |--------|-------|----------------------------------------------------|
//   | 0      | 2, BE | group id                                           |
//   | 2      | 1     | k: source packets in the group                     |
//   | 3      | 1     | repair packets in the group                        |
//   | 4      | 1     | index of this packet (sources 0..k-1, repairs k..) |
//
// Threading: the main queue. The receive calls, updateRtt and the timer all
// run there; nothing is locked.
#ifndef ZP_AUDIO_TRANSPORT_AUDIO_DLINK_REXFER_H
#define ZP_AUDIO_TRANSPORT_AUDIO_DLINK_REXFER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "webrtc/modules/audio_coding/audio_rsfec/audio_rsfec_decoder.h"

namespace zorva::base {
class XpalTimer;
}  // namespace zorva::base

namespace zorva::rtc {
struct audio_packet_t;
struct SAudioFrame;
}  // namespace zorva::rtc

namespace zorva::audio {

// What the unit needs of its call: the call's parameters and its request
// sender. Lives longer than the unit.
class AudioRexferContext {
 public:
  virtual ~AudioRexferContext() = default;
  // An integer parameter of the call; 0 when unset.
  virtual int readParamInt(const char* key) = 0;
  // A boolean parameter of the call, with the call's default when unset.
  virtual bool readParamBool(const char* key) = 0;
  // Sends one resend request for `count` sequence numbers of `uid`'s audio;
  // `nowMs` is echoed by the server in the resent packets. May destroy the
  // unit that calls it.
  virtual void sendAudioRexferReq(uint32_t uid, uint32_t nowMs, uint32_t count,
                                  const uint16_t* seqs) = 0;
};

// One window position.
struct NackEntry {
  bool received = false;
  int32_t nackCount = 0;
  // A missing entry's earliest tick for its next request; 0: at once.
  int64_t nextNackTimeMs = 0;
};

// A map from 16-bit keys that remembers insertion order and keeps at most
// `capacity` queued keys: inserting a present key leaves its value and
// queues the key again; the entry of a popped key goes, so a key inserted
// several times can lose its entry when its oldest copy leaves the queue.
template <typename Value>
class BoundedMap {
 public:
  explicit BoundedMap(size_t capacity) : capacity_(capacity) {}

  // The entry of `key` (new ones hold `value`); null when the insert pushed
  // the key itself out.
  Value* insert(uint16_t key, Value value) {
    map_.try_emplace(key, std::move(value));
    keys_.push_back(key);
    while (keys_.size() > capacity_) {
      map_.erase(keys_.front());
      keys_.pop_front();
    }
    return find(key);
  }
  Value* find(uint16_t key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  size_t size() const { return map_.size(); }
  size_t queuedKeys() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

 private:
  size_t capacity_;
  std::deque<uint16_t> keys_;
  std::unordered_map<uint16_t, Value> map_;
};

class AudioDLinkRexfer {
 public:
  static constexpr int kDefaultWindowSize = 128;
  static constexpr uint32_t kNackTimerMs = 10;
  static constexpr size_t kMaxNacksPerRequest = 64;
  static constexpr int kDefaultMaxRequests = 8;
  static constexpr int32_t kMinIntervalMs = 20;
  static constexpr int32_t kMaxRttForRequestsMs = 2000;
  static constexpr int32_t kMaxRttSampleMs = 9999;
  static constexpr uint16_t kLateZone = 1024;
  static constexpr int32_t kMaxRejectsInRow = 64;
  static constexpr int64_t kRejectResetMs = 2000;
  static constexpr size_t kMinFecPayload = 13;
  static constexpr size_t kHoldCapacity = 1000;
  static constexpr size_t kGroupCapacity = 200;
  // A hold that is never released: the sequence is not to be requested.
  static constexpr int64_t kNeverRequest = -1;

  // Window states: empty, the late zone crosses 65535 -> 0, the window
  // crosses it, nothing crosses.
  enum WindowState : uint32_t { kEmpty = 0, kLateZoneWraps = 1, kWindowWraps = 2, kPlain = 3 };

  // Starts the 10 ms timer on the main queue. `context` must outlive the
  // unit.
  AudioDLinkRexfer(AudioRexferContext& context, uint32_t uid,
                   int windowSize = kDefaultWindowSize);
  ~AudioDLinkRexfer();
  AudioDLinkRexfer(const AudioDLinkRexfer&) = delete;
  AudioDLinkRexfer& operator=(const AudioDLinkRexfer&) = delete;

  // 0: deliver; 1: drop (a duplicate or an item too old). A resent packet
  // (non-zero request time) also gives a round-trip sample.
  int onAudioPacket(const rtc::audio_packet_t& packet);
  // 0: deliver; otherwise drop. A frame flagged as RS-FEC protected must
  // carry the 13-byte header (else 1, the window untouched); the sources
  // its complete group can rebuild count as received with it.
  int onAudioFrame(const rtc::SAudioFrame& frame);
  // The round-trip time the peer manager distributes (ms). Above 2000 ms no
  // request leaves until a smaller value comes.
  void updateRtt(int32_t rttMs);
  // The timer's body: sends what collectNacks picks, 64 sequences a request.
  void onNackTimer();

  // Picks up to `max` missing sequences due at `nowMs`, newest first, and
  // counts each as requested. The count picked.
  size_t collectNacks(int64_t nowMs, uint16_t* out, size_t max);

  // The sources of a held group that it can rebuild: none while fewer than k
  // packets or no repair packet came; otherwise every missing source index.
  static std::vector<uint16_t> getRecoverableIndices(
      const webrtc::AudioRsfecDecoder::GroupState& group);

  // ---- state, for tests and statistics
  uint32_t uid() const { return uid_; }
  int32_t rttMs() const { return rttMs_; }
  int32_t smoothedRttMs() const { return smoothedRttMs_; }
  int32_t rttDeviationMs() const { return rttDeviationMs_; }
  WindowState windowState() const { return state_; }
  uint16_t nextSeq() const { return static_cast<uint16_t>(nextSeq_); }
  // Null when `seq` is outside the window.
  const NackEntry* entryForTest(uint16_t seq) const;
  std::optional<int64_t> holdForTest(uint16_t seq) { return optionalOf(nackHold_.find(seq)); }
  size_t groupEstimateCountForTest(uint16_t group);
  size_t holdCountForTest() const { return nackHold_.size(); }

 private:
  struct FecHeader {
    uint16_t group = 0;
    uint8_t k = 0;
    uint8_t repair = 0;
    uint8_t index = 0;
  };

  static std::optional<int64_t> optionalOf(const int64_t* p) {
    return p != nullptr ? std::optional<int64_t>(*p) : std::nullopt;
  }

  bool acceptSeq(int64_t timeMs, uint16_t seq);
  void advanceWindow(uint16_t seq);
  bool markReceived(uint16_t seq);
  void resetWindow();
  void updateState();
  // The refusal rule around acceptSeq: 0 accepted, 1 refused.
  int filterSeq(int64_t timeMs, uint16_t seq);
  void onRsfecHeader(uint16_t seq, uint8_t codec, const FecHeader& header, int64_t timeMs);
  int64_t estimateGroupRecovery(const FecHeader& header, int64_t timeMs);
  void smoothRtt(int64_t sample);

  // Fixed after construction.
  AudioRexferContext& context_;
  const uint32_t uid_;
  const int32_t windowSize_;

  int64_t lastAcceptTimeMs_ = 0;
  // Per sequence: no first request before this tick; kNeverRequest: none.
  BoundedMap<int64_t> nackHold_{kHoldCapacity};
  // Per RS-FEC group: the completion estimates of its received packets,
  // the newest k + repair count of them.
  BoundedMap<std::vector<int64_t>> groupEstimates_{kGroupCapacity};
  uint16_t newestFecSeq_ = 0;
  uint16_t newestFecGroup_ = 0;
  webrtc::AudioRsfecDecoder rsfecDecoder_;
  uint8_t lastCodec_ = 0;
  uint16_t frameDurationMs_ = 0;
  int32_t rttMs_ = -1;
  int32_t smoothedRttMs_ = 40;
  int32_t rttDeviationMs_ = 0;
  WindowState state_ = kEmpty;
  int32_t windowBase_ = -1;
  int32_t nextSeq_ = 0;
  int32_t rejectCount_ = 0;
  std::deque<NackEntry> window_;
  // Checked after each request sent: the context may destroy the unit.
  std::shared_ptr<bool> alive_;
  std::unique_ptr<base::XpalTimer> nackTimer_;
  std::vector<uint16_t> nacks_;  // reused by the timer
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRANSPORT_AUDIO_DLINK_REXFER_H
