#include "webrtc/modules/audio_coding/neteq/red_payload_splitter_base.h"

#include <optional>
#include <vector>

#include "webrtc/rtc_base/logging.h"

namespace webrtc::neteq_shared {

namespace {

struct RedBlockHeader {
  uint8_t payload_type;
  uint32_t timestamp;
  size_t payload_length;
};

}  // namespace

bool RedPayloadSplitterBase::SplitRed(PacketList* packet_list) const {
  bool ret = true;
  for (auto it = packet_list->begin(); it != packet_list->end();) {
    const Packet& red = *it;
    const uint8_t* payload = red.payload.data();
    const size_t size = red.payload.size();
    std::vector<RedBlockHeader> headers;
    size_t pos = 0;
    size_t sum = 0;
    bool last = false;
    while (!last) {
      if (pos >= size) {
        if (options_.log_short_header) RTC_LOG(Warning, "SplitRed header too short");
        return false;
      }
      const bool more = (payload[pos] & 0x80) != 0;
      const uint8_t payload_type = payload[pos] & 0x7F;
      if (more) {
        if (size - pos < 4) {
          if (options_.log_short_header) RTC_LOG(Warning, "SplitRed header too short");
          return false;
        }
        const uint32_t offset = payload[pos + 1] << 6 | payload[pos + 2] >> 2;
        const size_t length = static_cast<size_t>((payload[pos + 2] & 3) << 8 | payload[pos + 3]);
        sum += length + 4;
        pos += 4;
        if (length > 0) headers.push_back({payload_type, red.timestamp - offset, length});
      } else {
        sum += 1;
        pos += 1;
        last = true;
        // What remains after all headers and the earlier blocks; a sum past
        // the payload leaves nothing, and the earlier blocks fail below.
        const size_t length = size > sum ? size - sum : 0;
        if (length > 0 || sum > size) headers.push_back({payload_type, red.timestamp, length});
      }
    }
    if (headers.size() > kMaxRedBlocks) {
      RTC_LOG(Warning, "SplitRed too many blocks: ", headers.size());
      ret = false;
      it = packet_list->erase(it);
      continue;
    }
    // Blocks in header order; each new one goes in front of the ones before,
    // so the run reads primary first.
    PacketList blocks;
    size_t data_pos = pos;
    const size_t num_blocks = headers.size();
    for (size_t i = 0; i < num_blocks; ++i) {
      const RedBlockHeader& h = headers[i];
      if (h.payload_length == 0 || data_pos + h.payload_length > size) {
        RTC_LOG(Warning, "SplitRed length mismatch");
        ret = false;
        break;
      }
      Packet block;
      block.timestamp = h.timestamp;
      block.sequence_number = red.sequence_number;
      block.payload_type = h.payload_type;
      block.priority.red_level = static_cast<int>(num_blocks - 1 - i);
      block.payload = rtc::Buffer(payload + data_pos, h.payload_length);
      if (options_.copy_packet_info) {
        block.packet_info = RtpPacketArrivalInfo(red.packet_info.ssrc, {}, h.timestamp,
                                                 red.packet_info.audio_level, std::nullopt,
                                                 red.packet_info.receive_time_ms);
      }
      data_pos += h.payload_length;
      blocks.push_front(std::move(block));
    }
    packet_list->splice(it, blocks);
    it = packet_list->erase(it);
  }
  return ret;
}

void RedPayloadSplitterBase::CheckRedPayloads(PacketList* packet_list,
                                              const DecoderDatabaseBase& decoder_database) const {
  std::optional<uint8_t> main_payload_type;
  for (auto it = packet_list->begin(); it != packet_list->end();) {
    const uint8_t type = it->payload_type;
    if (decoder_database.IsRed(type)) {
      it = packet_list->erase(it);
      continue;
    }
    if (!decoder_database.IsDtmf(type) && !decoder_database.IsComfortNoise(type)) {
      if (!main_payload_type) {
        main_payload_type = type;
      } else if (*main_payload_type != type) {
        it = packet_list->erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace webrtc::neteq_shared
