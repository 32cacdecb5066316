// Doubles of the media transport's two seams: a multipath client that
// forwards its session's incoming streams to the transport in the client's
// order (the transport is the last to be offered one), and a call that
// records everything handed to it.
#ifndef ZP_TESTS_FAKES_VOS_MEDIA_TRANSPORT_DOUBLES_H
#define ZP_TESTS_FAKES_VOS_MEDIA_TRANSPORT_DOUBLES_H

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/packet.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/stream_base.h"
#include "nyt/media/media_stream_meta.h"
#include "rtc/media_transport/vos_audio_transport.h"
#include "rtc/media_transport/vos_media_transport.h"

namespace zorva::testing {

// One object plays both neighbours of the transport: the owner it queries and the session visitor
// that feeds it streams. Stream events are recorded here and then passed on through the transport
// pointer, which the test has to set. State flows back as well: completing a join or closing an
// outgoing stream with error 5 changes what the transport reads on its next query.
class MediaTransportOwnerDouble : public rtc::VosMediaTransportOwner, public nyt::SessionVisitor {
 public:
  // ---- VosMediaTransportOwner
  bool joined() const override { return isJoined; }
  int32_t channelIndex() const override { return index; }
  uint64_t lastReceiveTick() const override { return lastReceive; }
  // Both ticks are stored as given and returned unchanged, so a test can preset them or read what
  // the transport left.
  void setLastReceiveTick(uint64_t tick) override { lastReceive = tick; }
  uint64_t nextNotifyTick() const override { return nextNotify; }
  void setNextNotifyTick(uint64_t tick) override { nextNotify = tick; }
  bool noNewStreams() const override { return noStreams; }
  void completeJoin() override {
    // Counted separately from the flag so that a second completion is visible. The flag starts
    // true, so a test of joining on traffic sets it to false first.
    ++joinCompletions;
    isJoined = true;
  }
  ::commons::UriHandlerTable& uriTable() override { return table; }
  void onServerNotification(uint32_t code, const std::map<uint32_t, std::string>& details) override {
    notifications.emplace_back(code, details);
  }
  void setSendBitrateLimits(int32_t minBps, int32_t maxBps) override { bitrates.emplace_back(minBps, maxBps); }
  void setPaddingBitrateLimits(int32_t minBps, int32_t maxBps) override { padding.emplace_back(minBps, maxBps); }
  std::vector<rtc::TransportPath> transportPaths() override { return pathList; }
  std::set<std::string> extraPathAddresses() override { return extraAddresses; }

  // ---- nyt::SessionVisitor: what the client hands on
  void OnIncomingStream(nyt::StreamBase* stream) override {
    // The null check comes first, so without a transport every incoming stream counts as unknown.
    // The stream type is narrowed to eight bits for the offer.
    const bool taken = transport != nullptr && transport->acceptIncomingStream(static_cast<uint8_t>(stream->GetType()), stream);
    if (!taken) unknownStreams.push_back(stream->GetType());
  }
  void OnIncomingStreamClosed(nyt::StreamBase* stream, uint16_t error, const std::string&) override {
    // Recorded before forwarding, so the error is kept even when no transport is set.
    closedIncoming.push_back(error);
    if (transport != nullptr) transport->onIncomingStreamClosed(stream, error);
  }
  void OnOutgoingStreamClosed(nyt::StreamBase* stream, uint16_t error, const std::string&) override {
    closedOutgoing.push_back(error);
    // The flag is set before the transport is told, so noNewStreams() already returns true inside
    // onStreamClosed(). With the order reversed, the transport could try to open a replacement
    // stream. Nothing here clears the flag again.
    if (error == 5) noStreams = true;
    // The transport is given only the stream, not the error, unlike on the incoming path.
    if (transport != nullptr) transport->onStreamClosed(stream);
  }

  // Not owned. It must be set back to null if the transport is destroyed while stream events can
  // still arrive.
  rtc::VosMediaTransport* transport = nullptr;
  ::commons::UriHandlerTable table;
  bool isJoined = true;
  int32_t index = 3;
  uint64_t lastReceive = 0;
  uint64_t nextNotify = 0;
  bool noStreams = false;
  int joinCompletions = 0;
  std::vector<std::pair<uint32_t, std::map<uint32_t, std::string>>> notifications;
  std::vector<std::pair<int32_t, int32_t>> bitrates;
  std::vector<std::pair<int32_t, int32_t>> padding;
  std::vector<uint16_t> unknownStreams;
  std::vector<uint16_t> closedIncoming;
  std::vector<uint16_t> closedOutgoing;
  std::vector<rtc::TransportPath> pathList;
  std::set<std::string> extraAddresses;
};

// Answers the transport's queries from fields and maps, and files what it hands over in one list
// per kind. Order is kept within a list but not between lists, so a test cannot tell from them
// whether a unicast came before a broadcast.
class MediaTransportCallDouble : public rtc::VosMediaTransportCall {
 public:
  std::string logTag() const override { return "[call] "; }
  uint32_t cid() const override { return callId; }
  uint32_t localUid() const override { return uid; }
  std::string localAccount() const override { return account; }
  int32_t clientRole() const override { return role; }
  bool audienceBroadcastPermission() const override { return audienceMayBroadcast; }
  rtc::CallSignals* signals() override { return bank; }
  int32_t readParamInt(const std::string& key, int32_t fallback) const override {
    auto it = ints.find(key);
    // A missing key returns the caller's fallback, so a test need only fill in the parameters it
    // wants to differ.
    return it != ints.end() ? it->second : fallback;
  }
  bool readParamBool(const std::string& key, bool fallback) const override {
    auto it = bools.find(key);
    return it != bools.end() ? it->second : fallback;
  }
  commons::JsonValue readParamJson(const std::string& key) const override {
    auto it = jsons.find(key);
    // This query has no fallback argument, so a missing key gives a default-constructed value.
    return it != jsons.end() ? commons::JsonValue(it->second) : commons::JsonValue();
  }
  bool configInt32(const std::string& key, int32_t& out) const override {
    auto it = globals.find(key);
    // The output stays untouched on a missing key, so a default the caller stored there beforehand
    // survives.
    if (it == globals.end()) return false;
    out = it->second;
    return true;
  }
  // The packet arrives by mutable reference but is only copied, so the transport gets it back
  // unchanged.
  void onRecvStreamMessage(rtc::DataStreamPacket& p) override { streamMessages.push_back(p); }
  void onRecvUnicastPacket(rtc::MediaPacket& p) override { unicasts.push_back(p); }
  void onRecvBroadcastPacket(rtc::RelayPacketRecord& r) override { broadcasts.push_back(r); }
  void onRecvPeerMessage(uint32_t from, uint16_t type, const std::string& payload) override {
    peerMessages.push_back({from, type, payload});
  }
  void onPeerFeedback(uint32_t from, const rtc::VosPeerFeedback& r) override { feedback.emplace_back(from, r); }
  void onPeerRecord8(uint32_t from, const rtc::VosPeerRecord8& r) override { records8.emplace_back(from, r); }
  void onAudioStreamClosedByError(uint32_t from) override { audioClosedByError.push_back(from); }
  void onDataStreamState(const rtc::protocol::VosDataStreamState& s) override { states.push_back(s); }
  void onPeerAudioStreamEnded(uint32_t from) override { audioEnded.push_back(from); }
  void onMediaFrame(uint8_t kind, uint32_t from, uint16_t, const uint8_t*, size_t length) override {
    // Only kind, sender and length are kept. The data pointer is not stored, so the frame's buffer
    // need not outlive the call.
    mediaFrames.push_back({kind, from, length});
  }
  bool hasCallStats() const override { return stats; }
  // Bytes are added whatever the stats flag says. A test that turns the flag off can thus see
  // whether the caller checked hasCallStats() before reporting.
  void addSentBytes(uint64_t n) override { sentBytes += n; }
  void addReceivedBytes(uint64_t n) override { receivedBytes += n; }
  uint16_t lastReceivedDatagramSize() const override { return 100; }
  void applyRemoteParameters(const std::string& text) override { remoteParameters.push_back(text); }
  void onTokenPrivilegeWillExpire(const std::string& token) override { expiringTokens.push_back(token); }
  rtc::TransportStatsSink* transportStatsSink() override { return statsSink; }
  uint8_t peerStateByte(uint32_t from) const override {
    auto it = stateBytes.find(from);
    // An unlisted peer reads as 0, the same as one stored with 0.
    return it == stateBytes.end() ? 0 : it->second;
  }

  // Filled by position in onRecvPeerMessage(), so the member order must stay sender, type,
  // payload.
  struct Peer {
    uint32_t from;
    uint16_t type;
    std::string payload;
  };
  // Also filled by position, in onMediaFrame(): kind, sender, length.
  struct Frame {
    uint8_t kind;
    uint32_t from;
    size_t length;
  };

  uint32_t callId = 77;
  // The account below spells the same number as this uid, so a test that changes one usually has
  // to change the other.
  uint32_t uid = 1001;
  std::string account = "1001";
  int32_t role = 1;
  bool audienceMayBroadcast = false;
  bool stats = true;
  // Null until the test points it at a bank, which the test owns and keeps alive while the
  // transport uses it.
  rtc::CallSignals* bank = nullptr;
  std::map<std::string, int32_t> ints;
  std::map<std::string, bool> bools;
  std::map<std::string, std::string> jsons;
  std::map<std::string, int32_t> globals;
  std::vector<rtc::DataStreamPacket> streamMessages;
  std::vector<rtc::MediaPacket> unicasts;
  std::vector<rtc::RelayPacketRecord> broadcasts;
  std::vector<Peer> peerMessages;
  std::vector<std::pair<uint32_t, rtc::VosPeerFeedback>> feedback;
  std::vector<std::pair<uint32_t, rtc::VosPeerRecord8>> records8;
  std::vector<uint32_t> audioClosedByError;
  std::vector<rtc::protocol::VosDataStreamState> states;
  std::vector<uint32_t> audioEnded;
  std::vector<Frame> mediaFrames;
  uint64_t sentBytes = 0;
  uint64_t receivedBytes = 0;
  std::vector<std::string> remoteParameters;
  std::vector<std::string> expiringTokens;
  rtc::TransportStatsSink* statsSink = nullptr;
  std::map<uint32_t, uint8_t> stateBytes;
};

// The edge client and call around one transport: plain fields a case may
// change, and what reached the call recorded in order.
class AudioTransportOwnerDouble : public rtc::AudioTransportOwner {
 public:
  // The uid cannot change afterwards; it is both the answer of localUid() and part of the local
  // stream meta.
  explicit AudioTransportOwnerDouble(uint32_t uid) : uid_(uid) {}
  bool joined() override { return isJoined; }
  uint32_t cid() override { return 77; }
  void noteMediaReceive() override { ++receives; }
  bool noNewStreams() override { return noNew; }
  uint32_t localUid() override { return uid_; }
  std::string localUserAccount() override { return account; }
  bool audioUplinkOpen() override { return uplinkOpen; }
  rtc::AudioTransportSettings audioSettings() override { return settings; }
  nyt::MediaStreamMeta buildLocalStreamMeta() override {
    // Built afresh on each call from the current account, so a changed account appears only in
    // metas requested later.
    return nyt::MediaStreamMeta::V1(uid_, account);
  }
  void attachAudioObserver(uint64_t id) override { observed.push_back(id); }
  void attachPeerAudioObserver(uint64_t id, uint32_t uid) override {
    peerObserved.emplace_back(id, uid);
  }
  int onRecvAudioPacket(rtc::SAudioPacket& p) override {
    packets.push_back(p);
    // Each packet is reported with the result 0, so a test cannot make this call fail through a
    // field.
    return 0;
  }
  void emitUserAccount(uint32_t uid, const std::string& a) override { accounts.emplace_back(uid, a); }
  bool parseVideoHeader(std::span<const uint8_t> frame, rtc::VideoHeaderFacts& out) override {
    // A frame needs four bytes although only three are read: uid, flags, and the low four bits of
    // the third. The bytes 7, 1, 0xF3, 0 give uid 7, flags 1 and value4 3. A shorter frame fails
    // and leaves the output untouched. As the uid is a single byte, test uids here must not exceed
    // 255.
    if (frame.size() < 4) return false;
    out.uid = frame[0];
    out.flags = frame[1];
    out.value4 = frame[2] & 0x0F;
    return true;
  }
  bool encryptionEnabled() override { return encryption; }
  void emitVideoPacket(uint32_t uid, uint8_t v) override { videos.emplace_back(uid, v); }

  // The defaults describe a joined client with an open uplink that may open streams, so a test
  // changes only the condition it is about.
  bool isJoined = true;
  bool noNew = false;
  bool uplinkOpen = true;
  bool encryption = false;
  std::string account;
  rtc::AudioTransportSettings settings;
  int receives = 0;
  std::vector<uint64_t> observed;
  std::vector<std::pair<uint64_t, uint32_t>> peerObserved;
  // Packets are stored as copies in order of arrival, so later changes to the transport's own
  // packet object do not replace an entry.
  std::vector<rtc::SAudioPacket> packets;
  std::vector<std::pair<uint32_t, std::string>> accounts;
  std::vector<std::pair<uint32_t, uint8_t>> videos;

 private:
  uint32_t uid_;
};


}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_VOS_MEDIA_TRANSPORT_DOUBLES_H
