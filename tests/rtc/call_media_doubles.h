// Doubles of the audio path's and peer packets' neighbours, shared by their
// tests: a packet assembler that makes one packet per frame, recording
// sinks and hosts whose answers the tests set.
#ifndef ZP_TESTS_RTC_CALL_MEDIA_DOUBLES_H
#define ZP_TESTS_RTC_CALL_MEDIA_DOUBLES_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rtc/call/call_audio_path.h"
#include "rtc/call/call_peer_packets.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::media_doubles {

// Makes a packet of each frame; counts what it was asked.
class ManualAssembler : public PacketAssembler {
 public:
  // Keeps the shared pointer, not a copy, so a change made to the frame after this call also shows
  // in the packet that carries it.
  void addFrame(const SharedSAudioFrame& frame) override { pending.push_back(frame); }
  // All frames pending at the call go into one packet, so one packet per frame holds only when the
  // caller takes after each add. The packet's lastSequence is this class's own counter from 1, not
  // taken from the frames: frames 40 and 41 taken together leave as packet 1.
  bool takePacket(SAudioPacket& out) override {
    if (pending.empty()) return false;
    out.frames = pending;
    out.lastSequence = nextSeq++;
    // Each frame counts as its payload plus a fixed 13 bytes, so two frames of one byte each add
    // 28.
    for (const auto& f : pending) produced += f->payload.size() + 13;
    pending.clear();
    ++packets;
    return true;
  }
  // Counts refused calls too. A pair is refused unless c is greater than r, and the earlier pair
  // then stays: after (3, 1), a call with (2, 2) returns false and getParams still gives 3 and 1.
  bool setParams(uint8_t c, uint8_t r) override {
    ++setParamsCalls;
    if (c <= r) return false;
    count = c;
    reduced = r;
    return true;
  }
  // Before any accepted setParams this gives 0 and 0, a pair that setParams itself would refuse.
  bool getParams(uint8_t& c, uint8_t& r) override {
    c = count;
    r = reduced;
    return true;
  }
  void setFrameByte(uint8_t v) override { frameBytes.push_back(v); }
  void purge(uint64_t now) override { purges.push_back(now); }
  // Only counts: the pending frames, the packet counter and the byte total all survive a reset.
  void reset() override { ++resets; }
  uint64_t producedBytes() const override { return produced; }
  // Answers that nothing can be resent and leaves the output alone; a test that needs resending
  // overrides this together with takePacket.
  bool assembleResend(const std::set<uint16_t>&, std::vector<SAudioPacket>&) override {
    return false;
  }

  std::vector<SharedSAudioFrame> pending;
  uint16_t nextSeq = 1;
  uint64_t produced = 0;
  int packets = 0;
  int setParamsCalls = 0;
  uint8_t count = 0;
  uint8_t reduced = 0;
  std::vector<uint8_t> frameBytes;
  std::vector<uint64_t> purges;
  int resets = 0;
};

// Records each record it saw (with a copy taken at the time) and answers
// `answer`.
template <typename Record>
class RecordingSink : public RecordSink<Record> {
 public:
  // The order list is borrowed and may be null. Sinks given the same list append their names to
  // it, which shows the order in which they ran.
  RecordingSink(std::vector<std::string>* order, std::string name, int answer = 0)
      : order_(order), name_(std::move(name)), answer_(answer) {}
  int onRecord(Record& r) override {
    if (order_) order_->push_back(name_);
    // The copy keeps the record's own fields as they were at this moment, but frames held by
    // shared pointer inside a packet are still the same objects.
    seen.push_back(r);
    return answer_;
  }
  std::vector<Record> seen;

 private:
  std::vector<std::string>* order_;
  std::string name_;
  int answer_;
};

class ScriptedObserver : public PacketObserver {
 public:
  // The rewrite is applied whatever the answer, so a refused packet is changed as well. An empty
  // rewriteTo means leave the packet as it is, and the same text serves both sending and
  // receiving.
  bool onSendAudioPacket(std::string& p) override {
    ++sends;
    if (!rewriteTo.empty()) p = rewriteTo;
    return sendOk;
  }
  bool onSendVideoPacket(std::string&) override { return true; }
  bool onReceiveAudioPacket(std::string& p) override {
    ++receives;
    if (!rewriteTo.empty()) p = rewriteTo;
    return receiveOk;
  }
  bool onReceiveVideoPacket(std::string&) override { return true; }
  bool sendOk = true;
  bool receiveOk = true;
  std::string rewriteTo;
  int sends = 0;
  int receives = 0;
};

class TimingCounters : public PacketTimingCounters {
 public:
  void recordTiming(int direction, bool result, uint64_t) override {
    // The third argument is dropped, so tests compare only direction and result.
    entries.emplace_back(direction, result);
  }
  std::vector<std::pair<int, bool>> entries;
};

// Main-queue timers on the virtual clock.
inline std::unique_ptr<CallTimer> vclockTimer(std::function<void()> tick, uint32_t ms) {
  return makeMainQueueTimer(std::move(tick), ms);
}

class AudioHost : public CallAudioHost {
 public:
  bool inCall() const override { return inCallValue; }
  bool audioResendEnabled() const override { return resend; }
  bool isAudioUplinkDisabled() const override { return uplinkDisabled; }
  bool hasEncryption() const override { return encryption; }
  // Null without encryption, while the two filters below are handed out whatever that flag says.
  PacketTimingCounters* encryptionTiming() override { return encryption ? &timing : nullptr; }
  PacketObserver* packetObserver() override { return observer; }
  AudioPacketSink* encryptionPacketFilter() override { return packetFilter; }
  AudioFrameSink* encryptionFrameFilter() override { return frameFilter; }
  // Gives the address of the member, so sinks a test sets later are seen without asking again.
  const PeerAudioSinks* peerSinks() override { return hasPeers ? &peers : nullptr; }
  AudioPacketSink* firstExtraSink() override { return firstExtra; }
  AudioFrameSink* secondExtraSink() override { return secondExtra; }
  bool hasController() const override { return controller; }
  bool clientKindSwitch() const override { return kindSwitch; }
  void sendAudioPacket(SAudioPacket& p) override { sent.push_back(p); }
  // Keeps only how many sequences were asked for; the sequence pointer is never read.
  void sendAudioRexferReq(uint32_t, uint32_t, uint32_t count, const uint16_t*) override {
    rexferCounts.push_back(count);
  }
  // Accepts any pair, including those that ManualAssembler::setParams would refuse.
  bool setControllerFrameParams(uint8_t c, uint8_t r) override {
    controllerParams = {c, r};
    return true;
  }
  // Fills both outputs even when controllerAnswers is false, so a caller that ignores the result
  // still sees the stored pair.
  bool getControllerFrameParams(uint8_t& c, uint8_t& r) override {
    c = controllerParams.first;
    r = controllerParams.second;
    return controllerAnswers;
  }
  void addUplinkBytes(uint64_t bytes, uint8_t) override { uplinkBytes.push_back(bytes); }
  void onAudioPacketSent(const SAudioPacket&) override { ++statsSent; }
  void onAudioSendSpent(uint64_t) override { ++statsSpent; }
  void onAudioPacketReceived(int result, uint64_t) override { receivedResults.push_back(result); }
  void onAudioGroupReceived(uint64_t) override { ++groupsReceived; }
  // Runs acceptPeerSender itself on the inputs a test set, so the rule is the real one and only
  // accountMode, sua and knownUids are scripted.
  bool acceptSender(uint32_t uid) override {
    return acceptPeerSender(accountMode, sua, knownUids.count(uid) != 0);
  }
  // The caller owns the assembler; the raw pointer kept here is for looking inside it and is valid
  // only while the caller keeps it. A second call replaces the pointer.
  std::unique_ptr<PacketAssembler> createAssembler(size_t capacity) override {
    capacities.push_back(capacity);
    auto a = std::make_unique<ManualAssembler>();
    assembler = a.get();
    return a;
  }
  std::unique_ptr<CallTimer> createTimer(std::function<void()> tick, uint32_t ms) override {
    ++timersMade;
    return vclockTimer(std::move(tick), ms);
  }

  bool inCallValue = true;
  bool resend = false;
  bool uplinkDisabled = false;
  bool encryption = false;
  TimingCounters timing;
  PacketObserver* observer = nullptr;
  // The call's encryption filters, taken only when `encryption` holds.
  AudioPacketSink* packetFilter = nullptr;
  AudioFrameSink* frameFilter = nullptr;
  bool hasPeers = false;
  PeerAudioSinks peers;
  AudioPacketSink* firstExtra = nullptr;
  AudioFrameSink* secondExtra = nullptr;
  bool controller = true;
  bool kindSwitch = false;
  bool controllerAnswers = true;
  std::pair<uint8_t, uint8_t> controllerParams{0, 0};
  std::vector<SAudioPacket> sent;
  std::vector<uint32_t> rexferCounts;
  std::vector<uint64_t> uplinkBytes;
  int statsSent = 0;
  int statsSpent = 0;
  std::vector<int> receivedResults;
  int groupsReceived = 0;
  bool accountMode = false;
  bool sua = true;
  std::set<uint32_t> knownUids;
  std::vector<size_t> capacities;
  ManualAssembler* assembler = nullptr;
  int timersMade = 0;
};

// The virtual clock and the main queue for one test.
class VclockScope {
 public:
  // The virtual clock is switched on before the main queue is taken. A constructor cannot return a
  // failure, so tests read ok to learn whether the queue was obtained.
  VclockScope() {
    xpal_vclock_enable(10000, 1700000000000);
    ok = xpal_main_get() > 0;
  }
  // Undoes the constructor in reverse: the queue is given back before the virtual clock goes off.
  ~VclockScope() {
    xpal_main_put();
    xpal_vclock_disable();
  }
  bool ok = false;
};

// With the default uid 0 the frame does not name its speaker; the loopback test sends such frames
// and sees them arrive under the sending call's uid.
inline SharedSAudioFrame makeFrame(uint16_t seq, std::string payload, uint32_t uid = 0) {
  auto f = std::make_shared<SAudioFrame>();
  f->sequence = seq;
  f->uid = uid;
  f->payload = std::move(payload);
  return f;
}

}  // namespace zorva::rtc::media_doubles

#endif  // ZP_TESTS_RTC_CALL_MEDIA_DOUBLES_H
