// The call's audio junction: encoded local frames become packets for the
// edge-server controller, and received audio packets reach a priority-ordered
// list of receivers (the peer manager's sinks, the packet observer's
// adapters and the call's extra sinks).
//
// Dispatch rules: for `audio_packet_t` and for single frames the first
// receiver that returns non-zero takes the record; whole `SAudioPacket`s
// reach every group receiver. Lists are sorted by ascending priority once
// per rebuild.
//
// In an encrypted call every uplink frame is encrypted after the send
// filters and before the packet assembler, and every downlink packet and
// frame is decrypted before any receiver sees it; one that fails either way
// goes no further. Both edge clients carry the ciphertext as it is.
//
// Threading: main queue only; nothing is locked.
#ifndef ZP_RTC_CALL_CALL_AUDIO_PATH_H
#define ZP_RTC_CALL_CALL_AUDIO_PATH_H

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rtc/call/call_timer.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_audio_packet.h"

namespace zorva::rtc {

struct audio_packet_t;
class SeqPacketCache;

// A receiver of one kind of record: non-zero takes (or swallows) it.
template <typename Record>
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual int onRecord(Record& record) = 0;
};
using AudioPacketSink = RecordSink<audio_packet_t>;
using AudioPacketGroupSink = RecordSink<SAudioPacket>;
using AudioFrameSink = RecordSink<SAudioFrame>;
using BroadcastPacketSink = RecordSink<RelayPacketRecord>;

// Turns uplink frames into packets and keeps recent frames for resending.
// The audio side provides it; the call owns one.
class PacketAssembler {
 public:
  virtual ~PacketAssembler() = default;
  virtual void addFrame(const SharedSAudioFrame& frame) = 0;
  // True when a complete packet was written to `out`.
  virtual bool takePacket(SAudioPacket& out) = 0;
  // Stores and returns true only when count > reduced.
  virtual bool setParams(uint8_t count, uint8_t reduced) = 0;
  virtual bool getParams(uint8_t& count, uint8_t& reduced) = 0;
  // The byte a frame that carries its own parameters holds after them.
  virtual void setFrameByte(uint8_t value) = 0;
  // Drops cached frames whose time + 3000 ms <= now.
  virtual void purge(uint64_t nowMs) = 0;
  virtual void reset() = 0;
  // Running total of the bytes of every packet produced.
  virtual uint64_t producedBytes() const = 0;
  // Rebuilds the sent packets still held for `seqs`; false when none.
  virtual bool assembleResend(const std::set<uint16_t>& seqs, std::vector<SAudioPacket>& out) = 0;
};

// The connection's packet observer: each operation may rewrite the payload
// and returns false to drop the packet.
class PacketObserver {
 public:
  virtual ~PacketObserver() = default;
  virtual bool onSendAudioPacket(std::string& payload) = 0;
  virtual bool onSendVideoPacket(std::string& payload) = 0;
  virtual bool onReceiveAudioPacket(std::string& payload) = 0;
  virtual bool onReceiveVideoPacket(std::string& payload) = 0;
};

// Timing counters of the call's packet encryption (direction: 0 send,
// 1 receive).
class PacketTimingCounters {
 public:
  virtual ~PacketTimingCounters() = default;
  virtual void recordTiming(int direction, bool result, uint64_t ms) = 0;
};

// The local user's receivers of downlink audio: its audio streams. Offered
// what the peer book let through.
struct LocalUserAudioSinks {
  AudioPacketSink* packets = nullptr;
  AudioFrameSink* frames = nullptr;
};

// The peer manager's receivers of the audio path.
struct PeerAudioSinks {
  AudioPacketSink* audioPacket = nullptr;
  AudioPacketGroupSink* uplinkPacket = nullptr;
  AudioFrameSink* subPacket = nullptr;
  BroadcastPacketSink* broadcast = nullptr;
};

// What the audio path needs of its call. Every call is on the main queue.
class CallAudioHost {
 public:
  virtual ~CallAudioHost() = default;
  virtual bool inCall() const = 0;
  // "rtc.audio_resend", as last read from the store.
  virtual bool audioResendEnabled() const = 0;
  virtual bool isAudioUplinkDisabled() const = 0;
  // Whether the call has packet encryption, and its timing counters (null
  // when it has none).
  virtual bool hasEncryption() const = 0;
  virtual PacketTimingCounters* encryptionTiming() = 0;
  // Null when the connection has no packet observer.
  virtual PacketObserver* packetObserver() = 0;
  // The call's packet encryption as an audio packet filter and as an audio
  // frame filter; null when the call has none.
  virtual AudioPacketSink* encryptionPacketFilter() { return nullptr; }
  virtual AudioFrameSink* encryptionFrameFilter() { return nullptr; }
  // Null without a peer manager.
  virtual const PeerAudioSinks* peerSinks() = 0;
  // The call context's first and second extra sinks; null when unset.
  virtual AudioPacketSink* firstExtraSink() = 0;
  virtual AudioFrameSink* secondExtraSink() = 0;

  // The edge-server controller. Without one: false / nothing.
  virtual bool hasController() const = 0;
  // The multipath client kind: the controller groups frames itself.
  virtual bool clientKindSwitch() const = 0;
  virtual void sendAudioPacket(SAudioPacket& packet) = 0;
  virtual void sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count,
                                  const uint16_t* seqs) = 0;
  virtual bool setControllerFrameParams(uint8_t count, uint8_t reduced) = 0;
  virtual bool getControllerFrameParams(uint8_t& count, uint8_t& reduced) = 0;

  // The call statistics (nothing without them).
  virtual void addUplinkBytes(uint64_t bytes, uint8_t packetFlags) = 0;
  virtual void onAudioPacketSent(const SAudioPacket& packet) = 0;
  virtual void onAudioSendSpent(uint64_t ms) = 0;
  virtual void onAudioPacketReceived(int result, uint64_t ms) = 0;
  virtual void onAudioGroupReceived(uint64_t ms) = 0;

  // The peer-packet acceptance rule for a sender.
  virtual bool acceptSender(uint32_t uid) = 0;
  virtual std::unique_ptr<PacketAssembler> createAssembler(size_t capacity) = 0;
  // A periodic main-queue timer.
  virtual std::unique_ptr<CallTimer> createTimer(std::function<void()> tick,
                                                 uint32_t intervalMs) = 0;
};

class CallAudioPath {
 public:
  static constexpr uint32_t kAudioCacheIntervalMs = 2000;
  static constexpr size_t kPlainCapacity = 16;
  static constexpr size_t kResendCapacity = 300;

  // `host` must outlive the path.
  explicit CallAudioPath(CallAudioHost& host);
  ~CallAudioPath();
  CallAudioPath(const CallAudioPath&) = delete;
  CallAudioPath& operator=(const CallAudioPath&) = delete;

  // In call: a new packet assembler (its cached frames are lost), the resend
  // table and the observer adapters when missing, then the receiver lists.
  // Otherwise only the lists.
  void setupAudioPath();
  void rebuildSinkLists();

  // Uplink entry for each encoded frame.
  void onSendAudioFrame(const SharedSAudioFrame& frame);
  // Always 0.
  int doSendAudioPacket(SAudioPacket& packet);
  // Result of the first receiver that took it, or 0.
  int onRecvAudioPacket(audio_packet_t& packet);
  // Always 0; packets of a refused sender are dropped.
  int onRecvAudioPacket(SAudioPacket& packet);
  int doRecvAudioPacket(audio_packet_t& packet);
  int doRecvAudioPacket(SAudioPacket& packet);
  void sendAudioRexferReq(uint32_t a, uint32_t b, uint32_t count, const uint16_t* seqs);

  // Low byte count, high byte reduced count. True when taken.
  bool setAudioFrameParams(uint16_t word);
  // See the implementation for the sources; percent is 100 when there is no
  // redundancy.
  bool getAudioRedundancy(uint8_t& count, uint8_t& reduced, uint8_t& percent, uint8_t& source);
  // Bytes of headers around an audio payload on the wire.
  int getPacketOverhead() const;
  // The packet adapter when present, else the call's encryption filter;
  // null when neither exists.
  AudioPacketSink* getAudioPacketFilter();
  AudioFrameSink* getAudioFrameFilter();
  // The call's `audioDeviceEnabled` signal.
  void onAudioDeviceEnabled(bool enabled);

  // The broadcast receivers, for the peer packets.
  const std::vector<std::pair<BroadcastPacketSink*, int>>& broadcastSinks() const {
    return broadcastSinks_;
  }

  // Null before the first setup in a call.
  PacketAssembler* packetAssembler() const { return assembler_.get(); }
  bool hasAudioCacheTimerForTest() const { return audioCacheTimer_ != nullptr; }
  bool hasResendTableForTest() const { return resendTable_ != nullptr; }
  uint16_t frameParamsForTest() const { return frameParams_; }

 private:
  class PacketAdapter;
  class FrameAdapter;

  void updateFrameParams(SAudioFrame& frame);

  CallAudioHost& host_;
  std::unique_ptr<PacketAssembler> assembler_;
  std::unique_ptr<SeqPacketCache> resendTable_;
  std::unique_ptr<CallTimer> audioCacheTimer_;
  std::unique_ptr<PacketAdapter> packetAdapter_;
  std::unique_ptr<FrameAdapter> frameAdapter_;
  bool encrypted_ = false;
  AudioPacketSink* encryptionFilter_ = nullptr;
  AudioFrameSink* encryptionFrameFilter_ = nullptr;
  std::vector<std::pair<AudioPacketSink*, int>> audioPacketSinks_;
  std::vector<std::pair<AudioPacketGroupSink*, int>> audioPacketGroupSinks_;
  std::vector<std::pair<AudioFrameSink*, int>> audioFrameSinks_;
  std::vector<std::pair<BroadcastPacketSink*, int>> broadcastSinks_;
  std::vector<std::pair<AudioFrameSink*, int>> sendFrameFilters_;
  uint16_t frameParams_ = 0;
  bool frameParamsFromFrame_ = false;
  uint64_t lastAssembledBytes_ = 0;
  // Reused for every uplink packet.
  SAudioPacket uplink_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_AUDIO_PATH_H
