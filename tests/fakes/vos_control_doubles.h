// Doubles of what the multipath edge client's control channel runs on: a
// session with its streams, the client, and the call with its parameters,
// peer manager and publish-status sync. Each records what the channel did.
#ifndef ZP_TESTS_FAKES_VOS_CONTROL_DOUBLES_H
#define ZP_TESTS_FAKES_VOS_CONTROL_DOUBLES_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "base/packet.h"
#include "rtc/call/call_signals.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/signaling/vos_control_channel.h"

namespace zorva::testing {

// A stream of the session double: records slices and its meter, and hands
// the reader installed on it to the test.
class ControlStreamDouble : public rtc::VosControlStream {
 public:
  // The id is fixed for the life of the stream. ControlSessionDouble passes the stream's position
  // in its list.
  explicit ControlStreamDouble(uint16_t id) : id_(id) {}
  uint16_t id() const override { return id_; }
  // Only the pointer is kept, so the meter must outlive its use through meter().
  void setMeter(rtc::StreamTrafficMeter* meter) override { meter_ = meter; }
  int writeSlice(const uint8_t* data, size_t length, int o1, int o2, int o3) override {
    // The bytes are copied with their length, so the caller may reuse its buffer and zero bytes
    // inside a frame survive.
    slices.emplace_back(reinterpret_cast<const char*>(data), length);
    // Options are overwritten by each write, so after several slices only those of the last one
    // remain.
    options = {o1, o2, o3};
    // The hook runs after the slice is recorded and before writeResult is read. A hook can
    // therefore inspect the full history and also choose the result of this very write.
    if (onWrite) onWrite(slices.back());
    return writeResult;
  }
  void setReader(DataCallback onData) override { reader = std::move(onData); }

  // Delivers bytes as the transport would.
  void deliver(const std::string& bytes) {
    // Bytes delivered before a reader is installed are dropped, not queued, so a test delivers
    // only after the channel has called setReader().
    if (reader) reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // The uri of each written frame, in order.
  std::vector<uint16_t> uris() const {
    std::vector<uint16_t> out;
    for (const auto& s : slices) {
      ::commons::unpacker up(s.data(), s.size());
      uint16_t service = 0, uri = 0;
      // A slice without a readable header yields 0 instead of being skipped, which keeps position
      // i here matched to slices[i] and to frame(i, ...).
      out.push_back(up.readHeader(service, uri) ? uri : 0);
    }
    return out;
  }
  // Unpacks the written frame at `index` into `message`; false on failure.
  template <class T>
  bool frame(size_t index, T& message) const {
    // An index past the end or an unreadable header fails before the message is touched.
    if (index >= slices.size()) return false;
    ::commons::unpacker up(slices[index].data(), slices[index].size());
    uint16_t service = 0, uri = 0;
    if (!up.readHeader(service, uri)) return false;
    // The header has to be read first, because unmarshalling goes on from where the unpacker
    // stands. The ok() check comes after it, so on that failure the message may already be partly
    // filled.
    message.unmarshall(up);
    return up.ok();
  }

  rtc::StreamTrafficMeter* meter() const { return meter_; }
  std::vector<std::string> slices;
  std::vector<int> options;
  // The value stays in force for every later write until the test changes it.
  int writeResult = 0;
  DataCallback reader;
  // Sees every written slice; empty: none.
  std::function<void(const std::string&)> onWrite;

 private:
  uint16_t id_;
  rtc::StreamTrafficMeter* meter_ = nullptr;
};

class ControlSessionDouble : public rtc::VosControlSession {
 public:
  rtc::VosControlStream* openStream(uint8_t type, const std::string& meta) override {
    // The attempt is recorded before the refusal check, so opened also counts refused streams and
    // can be longer than streams.
    opened.emplace_back(type, meta);
    if (refuseStreams) return nullptr;
    // The id is the number of streams opened so far: 0 for the first, 1 for the second. A refused
    // open uses up no id.
    streams.push_back(std::make_unique<ControlStreamDouble>(static_cast<uint16_t>(streams.size())));
    // The hook runs before the channel receives the stream, so a test can set writeResult or
    // onWrite in time for the first slice.
    if (onOpen) onOpen(*streams.back());
    return streams.back().get();
  }
  rtc::VosPathLoss pathLoss() override { return loss; }
  uint64_t smoothedRttUs() override { return rttUs; }

  // Null until a stream has been opened, so a test that expects a refusal can check for that.
  ControlStreamDouble* last() { return streams.empty() ? nullptr : streams.back().get(); }

  std::vector<std::pair<uint8_t, std::string>> opened;
  // The session owns its streams. Each sits behind its own pointer, so the raw pointers given to
  // the channel stay valid when the vector grows.
  std::vector<std::unique_ptr<ControlStreamDouble>> streams;
  bool refuseStreams = false;
  // Sees every stream opened; empty: none.
  std::function<void(ControlStreamDouble&)> onOpen;
  rtc::VosPathLoss loss;
  uint64_t rttUs = 0;
};

// The multipath client as the channel sees it.
class ControlClientDouble : public rtc::VosControlClient {
 public:
  bool isLoggedIn() const override { return loggedIn; }
  uint32_t channelIndex() const override { return 2; }
  ::commons::UriHandlerTable& uriTable() override { return *table; }
  // A fresh table for the next channel (a table keeps its first handler of
  // each uri).
  void resetTable() { table = std::make_unique<::commons::UriHandlerTable>(); }
  bool controlStreamClosed() const override { return streamClosed; }
  std::string streamMeta() const override { return "meta"; }
  std::string remoteAddressText() const override { return "127.0.0.1:4000"; }
  uint64_t lastReceiveTick() const override { return receiveTick; }
  void setLastReceiveTick(uint64_t t) override { receiveTick = t; }
  uint64_t nextActivityTick() const override { return activityTick; }
  void setNextActivityTick(uint64_t t) override { activityTick = t; }
  void setLastPingTick(uint64_t ts) override { pingTick = ts; }
  void completeJoinOnTraffic() override {
    // The counter exposes repeated calls, which the flag alone would hide. Since loggedIn starts
    // true, a test of the implicit join must first set it to false.
    ++implicitJoins;
    loggedIn = true;
  }
  // The response is only counted; loggedIn does not change, so a test that wants a login to take
  // effect sets it itself.
  void onLoginResponse(const rtc::protocol::VosLoginRes&) override { ++loginResponses; }
  void onTimeSyncResponse(const rtc::protocol::VosTimeSyncRes&) override { ++timeSyncResponses; }

  // References from uriTable() point into this object and end with resetTable(), so the previous
  // channel must be finished with its table by then.
  std::unique_ptr<::commons::UriHandlerTable> table = std::make_unique<::commons::UriHandlerTable>();
  bool loggedIn = true;
  bool streamClosed = false;
  uint64_t receiveTick = 0;
  uint64_t activityTick = 0;
  uint64_t pingTick = 0;
  int implicitJoins = 0;
  int loginResponses = 0;
  int timeSyncResponses = 0;
};

// The call: parameters in maps, every call into it recorded.
class ControlCallDouble : public rtc::VosControlCallPort {
 public:
  std::string logTag() const override { return "[call]"; }
  uint32_t cid() const override { return 77; }
  uint32_t localUid() const override { return 1000; }
  std::string token() const override { return "call-token"; }
  int32_t clientRole() const override { return role; }
  bool audienceMayBroadcast() const override { return audienceBroadcast; }
  bool timeSynced() const override { return synced; }
  // The name is derived from the uid alone: 1000 gives "acc1000". It is independent of
  // accountUids, which serves the opposite lookup.
  std::string userAccountByUid(uint32_t uid) const override { return "acc" + std::to_string(uid); }
  rtc::CallSignals* signals() override { return &bank; }
  bool readParamBool(const std::string& key, bool fallback) const override {
    auto it = bools.find(key);
    return it == bools.end() ? fallback : it->second;
  }
  int32_t readParamInt(const std::string& key, int32_t fallback) const override {
    auto it = ints.find(key);
    return it == ints.end() ? fallback : it->second;
  }
  void writeParamUint(const std::string& key, uint32_t value) override {
    // The value also goes into ints, so a later readParamInt() of the same key returns it. The map
    // is signed: 4294967295 reads back as -1, while written keeps the unsigned number.
    ints[key] = static_cast<int32_t>(value);
    written.emplace_back(key, value);
  }
  bool configInt32(const std::string& key, int32_t& out) const override {
    auto it = config.find(key);
    // On a missing key the output is left as the caller had it. This map is separate from ints, so
    // parameter writes do not show up here.
    if (it == config.end()) return false;
    out = it->second;
    return true;
  }
  // A granted role is recorded but not applied: clientRole() goes on returning role until the test
  // changes it.
  void setClientRole(int32_t r) override { grantedRoles.push_back(r); }
  void notifyClientRoleChangeFailed(int reason, int32_t r) override {
    roleFailures.emplace_back(reason, r);
  }
  void postEngineError(int code) override { errors.push_back(code); }
  bool requestKeyFrame(uint32_t from, uint32_t stream) override {
    keyFrames.emplace_back(from, stream);
    // Each request is reported as accepted, including repeats for the same stream.
    return true;
  }
  void downlinkInfo(const rtc::DownlinkInfoSummary& s) override { downlinks.push_back(s); }
  void refreshMinRtt() override { ++minRttRefreshes; }
  void onRecvUnicastPacket(const rtc::VosRelayedPacket& p) override { unicasts.push_back(p); }
  void onRecvBroadcastPacket(const rtc::VosRelayedPacket& p) override { broadcasts.push_back(p); }
  bool hasCallStats() const override { return true; }
  void addRelayReceived(uint32_t b) override { relayReceived += b; }
  void addRelaySent(uint32_t b) override { relaySent += b; }
  uint16_t lastReceivedPacketSize() const override { return 40; }
  // Only the latest value per uid is kept, as with fallbackModes. Where the sequence matters, as
  // with rtts and recvChecks, a vector is used instead.
  void setPeerValue(uint32_t uid, uint16_t v) override { peerValues[uid] = v; }
  void updateRtt(uint32_t ms) override { rtts.push_back(ms); }
  void setFallbackMode(uint32_t uid, int mode) override { fallbackModes[uid] = mode; }
  void checkNytRecvStream(uint32_t uid, int level) override { recvChecks.emplace_back(uid, level); }
  // This option and the one below return different values, so a test can tell which of the two a
  // caller used.
  int32_t nonVipFallbackOption() const override { return 1; }
  int32_t vipFallbackOption() const override { return 2; }
  std::vector<uint32_t> highPriorityUids() const override { return vipUids; }
  rtc::IControlStatusSink* publishStatusSink() override { return &publishStatus; }
  uint32_t uidForAccount(const std::string& account) const override {
    auto it = accountUids.find(account);
    // Zero stands for an unknown account, so a test should not map an account to uid 0 and expect
    // to tell the two apart.
    return it == accountUids.end() ? 0 : it->second;
  }
  bool stringUserAccounts() const override { return stringAccounts; }
  uint64_t maxSubscribedPeers() const override { return maxPeers; }
  // The pointer is not owned and the latest registration replaces the one before.
  void registerStreamStatus(rtc::VosStreamStatusSync* s) override { registered = s; }

  // Settings and records back to their start; the signal bank stays.
  void clearRecords() {
    // These literals repeat the member initialisers below, so a changed default has to be changed
    // in both places.
    role = 1;
    audienceBroadcast = synced = false;
    bools.clear();
    // Cleared together with written, because writeParamUint() feeds both; values left here would
    // answer reads in the next case.
    ints.clear();
    config.clear();
    written.clear();
    grantedRoles.clear();
    roleFailures.clear();
    errors.clear();
    keyFrames.clear();
    downlinks.clear();
    minRttRefreshes = 0;
    unicasts.clear();
    broadcasts.clear();
    relayReceived = relaySent = 0;
    peerValues.clear();
    rtts.clear();
    fallbackModes.clear();
    recvChecks.clear();
    vipUids.clear();
  }

  rtc::CallSignals bank;
  int32_t role = 1;
  bool audienceBroadcast = false;
  bool synced = false;
  std::map<std::string, bool> bools;
  std::map<std::string, int32_t> ints;
  std::map<std::string, int32_t> config;
  std::vector<std::pair<std::string, uint32_t>> written;
  std::vector<int32_t> grantedRoles;
  std::vector<std::pair<int, int32_t>> roleFailures;
  std::vector<int> errors;
  std::vector<std::pair<uint32_t, uint32_t>> keyFrames;
  std::vector<rtc::DownlinkInfoSummary> downlinks;
  int minRttRefreshes = 0;
  std::vector<rtc::VosRelayedPacket> unicasts;
  std::vector<rtc::VosRelayedPacket> broadcasts;
  uint32_t relayReceived = 0;
  uint32_t relaySent = 0;
  std::map<uint32_t, uint16_t> peerValues;
  std::vector<uint32_t> rtts;
  std::map<uint32_t, int> fallbackModes;
  std::vector<std::pair<uint32_t, int>> recvChecks;
  std::vector<uint32_t> vipUids;
  // This is the real sync object, not a recorder, so what the channel reports through
  // publishStatusSink() goes through its own logic.
  rtc::PublishStatusSync publishStatus{"[call]"};
  std::map<std::string, uint32_t> accountUids;
  bool stringAccounts = false;
  uint64_t maxPeers = 50;
  rtc::VosStreamStatusSync* registered = nullptr;
};

// The bytes of `message` framed as the server sends it.
inline std::string frameOf(const ::commons::packet& message) {
  ::commons::packer pk;
  // Packing must come before message() and length() are read. The result is an owned copy, since
  // the packer ends with this function, and it can be passed straight to
  // ControlStreamDouble::deliver().
  message.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_VOS_CONTROL_DOUBLES_H
