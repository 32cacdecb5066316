/*
 * Sets the shared buffer up for this generation and reports its fill level and capacity.
 */
#include "webrtc/modules/audio_coding/neteq/packet_buffer.h"

namespace webrtc::neteq0 {

// Because flushes count no discards here, Flush() can pass null statistics to FlushBuffer.
PacketBuffer::PacketBuffer(size_t max_number_of_packets, const TickTimer* tick_timer)
    : PacketBufferBase(max_number_of_packets, tick_timer,
                       Options{.merge_payload_type_80 = true,
                               .flush_counts_discards = false,
                               .trace_sample_count = true}) {}

// Either pointer may be null, which skips that value.
void PacketBuffer::GetBufferInfo(int32_t* num_packets, uint32_t* max_num_packets) const {
  if (num_packets) *num_packets = static_cast<int32_t>(NumPacketsInBuffer());
  if (max_num_packets) *max_num_packets = static_cast<uint32_t>(max_number_of_packets_);
}

}  // namespace webrtc::neteq0
