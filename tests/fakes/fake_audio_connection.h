// A connection as the audio network sink and the audio stream manager see
// it: records the frames and control broadcasts it is handed, answers
// isConnected as told, and turns a frame into the audio packet the receiving
// side of a real connection would get, so that a network source can take it.
// For the stream manager it also keeps a call (its numeric channel id), the
// accounts of uids, an SSRC table, parameters and a connection state.
// Header-only.
//
// Threading: the sink calls it from the main queue and from media-data
// callers; every member is guarded by one mutex.
#ifndef ZP_TESTS_FAKES_FAKE_AUDIO_CONNECTION_H
#define ZP_TESTS_FAKES_FAKE_AUDIO_CONNECTION_H

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/nodes/audio_network_sink.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::testing {

class FakeAudioConnection final : public audio::IAudioNetworkConnection, public rtc::IAudioStreamConnection {
 public:
  // Called with every packet a taken frame becomes, on the sink's thread.
  using PacketHandler = std::function<void(const rtc::audio_packet_t&)>;

  explicit FakeAudioConnection(uint32_t uid = 7) : uid_(uid) {}

  bool isConnected() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
  }
  int sendAudioFrame(const rtc::SAudioFrame& frame, int) override {
    PacketHandler handler;
    rtc::audio_packet_t packet;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_) return -113;
      frames_.push_back(frame);
      handler = handler_;
      packet = toPacket(frame, uid_);
    }
    if (handler) handler(packet);
    return 0;
  }
  int sendControlBroadcastPacket(std::string&& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connected_) return -113;
    broadcasts_.push_back(std::move(payload));
    return 0;
  }
  int getCcType() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return cc_type_;
  }

  // ---- rtc::IAudioStreamConnection
  uint32_t localUid() override { return uid_; }
  bool userAccountByUid(uint32_t uid, std::string& account) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(uid);
    if (it == accounts_.end()) return false;
    account = it->second;
    return true;
  }
  bool uidByUserAccount(const std::string& account, uint32_t& uid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [u, a] : accounts_) {
      if (a == account) {
        uid = u;
        return true;
      }
    }
    return false;
  }
  uint32_t channelNumericId() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_id_;
  }
  int connectionState() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  uint32_t connectionId() override { return 1; }
  int ccType() override { return getCcType(); }
  std::optional<bool> parameterBool(const char* key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bools_.find(key);
    return it == bools_.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  std::optional<int> parameterInt(const char* key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ints_.find(key);
    return it == ints_.end() ? std::nullopt : std::optional<int>(it->second);
  }
  void setParameterBool(const char* key, bool value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bools_[key] = value;
  }
  int64_t ssrcOf(uint32_t uid, uint16_t streamKey) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ssrcs_.find({uid, streamKey});
    return it == ssrcs_.end() ? 0 : it->second;
  }
  audio::IAudioNetworkConnection* networkConnection() override { return this; }

  void addUser(uint32_t uid, std::string account) {
    std::lock_guard<std::mutex> lock(mutex_);
    accounts_[uid] = std::move(account);
  }
  void setChannelId(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    channel_id_ = id;
  }
  void setState(int state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
  }
  void setParameterInt(const std::string& key, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ints_[key] = value;
  }
  void setSsrc(uint32_t uid, uint16_t streamKey, int64_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    ssrcs_[{uid, streamKey}] = ssrc;
  }

  void setConnected(bool connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = connected;
  }
  void setCcType(int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    cc_type_ = value;
  }
  void setPacketHandler(PacketHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<rtc::SAudioFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<std::string> broadcasts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return broadcasts_;
  }

  // The packet a remote user receives for `frame`: the codec byte as
  // payload type, the frame's sequence number and timestamp, and its payload
  // with the audio header still in front.
  static rtc::audio_packet_t toPacket(const rtc::SAudioFrame& frame, uint32_t uid) {
    rtc::audio_packet_t packet;
    packet.uid = uid;
    packet.seq = frame.sequence;
    packet.ts = static_cast<uint32_t>(frame.timestamp);
    packet.type = static_cast<uint8_t>(frame.codec);
    packet.payload = frame.payload;
    return packet;
  }

 private:
  std::mutex mutex_;
  const uint32_t uid_;
  bool connected_ = true;
  int cc_type_ = 0;
  PacketHandler handler_;
  std::vector<rtc::SAudioFrame> frames_;
  std::vector<std::string> broadcasts_;
  std::map<uint32_t, std::string> accounts_;
  uint32_t channel_id_ = 0;
  int state_ = 3;
  std::map<std::string, bool> bools_;
  std::map<std::string, int> ints_;
  std::map<std::pair<uint32_t, uint16_t>, int64_t> ssrcs_;
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_AUDIO_CONNECTION_H
