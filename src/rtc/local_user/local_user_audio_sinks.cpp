#include "rtc/local_user/local_user_audio_sinks.h"

#include "rtc/audio_stream_manager.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::rtc {

LocalUserAudioStreamSinks::LocalUserAudioStreamSinks(AudioStreamManager& streams)
    : packets_(streams), frames_(streams) {
  views_.packets = &packets_;
  views_.frames = &frames_;
}

int LocalUserAudioStreamSinks::PacketSink::onRecord(audio_packet_t& packet) {
  // The packet names no SSRC: the manager takes the sender's source id,
  // which is also what the sender's stream is sent under.
  streams_.onAudioPacket(packet, 0);
  return 0;
}

int LocalUserAudioStreamSinks::FrameSink::onRecord(SAudioFrame& frame) {
  streams_.onAudioFrame(frame);
  return 0;
}

}  // namespace zorva::rtc
