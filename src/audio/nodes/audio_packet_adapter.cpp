/*
 * Moves each payload into a packet record and, once the consumer has taken it, back out, so the
 * bytes are not copied here.
 */
#include "audio/nodes/audio_packet_adapter.h"

#include <utility>

#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::audio::classic {

AudioPacketAdapter::AudioPacketAdapter(std::unique_ptr<AudioPacketConsumer> consumer)
    : consumer_(std::move(consumer)) {}

AudioPacketAdapter::~AudioPacketAdapter() = default;

bool AudioPacketAdapter::deliver(std::string& payload, uint16_t number, uint64_t timeValue) {
  return handOver(payload, number, nullptr, timeValue);
}

bool AudioPacketAdapter::deliver(std::string& payload, uint16_t number, uint32_t value,
                                 uint64_t timeValue) {
  return handOver(payload, number, &value, timeValue);
}

bool AudioPacketAdapter::handOver(std::string& payload, uint16_t number, const uint32_t* value,
                                  uint64_t timeValue) {
  if (!consumer_) return false;
  rtc::audio_packet_t packet;
  packet.seq = number;
  // Without a value the record keeps the ts it was constructed with.
  if (value != nullptr) packet.ts = *value;
  packet.sentTime = timeValue;
  // The 16-bit length field cannot say more; the payload itself travels
  // whole.
  packet.length = static_cast<uint16_t>(payload.size());
  packet.payload = std::move(payload);
  // A moved-from string has unspecified content; clearing it makes sure the caller gets an empty
  // one after a refusal.
  payload.clear();
  packet.flags = 1;
  if (consumer_->deliverPacket(packet) != 0) return false;
  payload = std::move(packet.payload);
  return true;
}

}  // namespace zorva::audio::classic
