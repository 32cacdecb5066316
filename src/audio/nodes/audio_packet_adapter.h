// Feeds reassembled audio payloads to a packet consumer as received-packet
// records of the media-server path. The adapter owns its consumer and lets
// it go with itself.
//
// Threading: the caller's; the adapter keeps no state between deliveries.
#ifndef ZP_AUDIO_NODES_AUDIO_PACKET_ADAPTER_H
#define ZP_AUDIO_NODES_AUDIO_PACKET_ADAPTER_H

#include <cstdint>
#include <memory>
#include <string>

namespace zorva::rtc {
struct audio_packet_t;
}  // namespace zorva::rtc

namespace zorva::audio::classic {

// Takes received packet records; 0 when it took the packet.
class AudioPacketConsumer {
 public:
  virtual ~AudioPacketConsumer() = default;
  virtual int deliverPacket(rtc::audio_packet_t& packet) = 0;
};

class AudioPacketAdapter {
 public:
  // `consumer` may be null: every delivery then fails.
  explicit AudioPacketAdapter(std::unique_ptr<AudioPacketConsumer> consumer);
  virtual ~AudioPacketAdapter();
  AudioPacketAdapter(const AudioPacketAdapter&) = delete;
  AudioPacketAdapter& operator=(const AudioPacketAdapter&) = delete;

  // Hands `payload` to the consumer as a packet record numbered `number`
  // (flag byte 1, length the payload's size, `timeValue` its time field).
  // True when the consumer took it: `payload` then holds the bytes again.
  // False without a consumer (payload untouched) or when the consumer
  // refused (the payload went with the record).
  virtual bool deliver(std::string& payload, uint16_t number, uint64_t timeValue);
  // The same, also setting the record's 32-bit value (its media timestamp).
  virtual bool deliver(std::string& payload, uint16_t number, uint32_t value, uint64_t timeValue);

  AudioPacketConsumer* consumer() const { return consumer_.get(); }

 private:
  bool handOver(std::string& payload, uint16_t number, const uint32_t* value, uint64_t timeValue);

  std::unique_ptr<AudioPacketConsumer> consumer_;
};

}  // namespace zorva::audio::classic

#endif  // ZP_AUDIO_NODES_AUDIO_PACKET_ADAPTER_H
