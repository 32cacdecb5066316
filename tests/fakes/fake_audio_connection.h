// A connection as the audio network sink sees it: records the frames and
// control broadcasts it is handed, answers isConnected as told, and turns a
// frame into the audio packet the receiving side of a real connection would
// get, so that a network source can take it. Header-only.
//
// Threading: the sink calls it from the main queue and from media-data
// callers; every member is guarded by one mutex.
#ifndef ZP_TESTS_FAKES_FAKE_AUDIO_CONNECTION_H
#define ZP_TESTS_FAKES_FAKE_AUDIO_CONNECTION_H

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/nodes/audio_network_sink.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::testing {

class FakeAudioConnection final : public audio::IAudioNetworkConnection {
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
};

}  // namespace zorva::testing

#endif  // ZP_TESTS_FAKES_FAKE_AUDIO_CONNECTION_H
