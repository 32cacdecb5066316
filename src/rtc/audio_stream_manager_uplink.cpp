// What the local user's polling tick and its direct uplink operations reach
// in the audio stream manager.
#include <algorithm>
#include <cstring>

#include "audio/nodes/audio_network_transport.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/media_transport/media_records.h"
#include "zorva/local_user.h"

namespace zorva::rtc {

bool AudioStreamManager::hasOnlyEncodedFrameTrack() const {
  return published_.size() == 1 && published_.front().track->isEncodedFrameTrack();
}

bool AudioStreamManager::getLocalAudioStatistics(LocalAudioDetailedStats& out) {
  webrtc::AudioSendStream::Stats stats;
  if (!transport_ || !transport_->fetchSendStreamStats(0, &stats)) return false;
  out.local_ssrc = stats.local_ssrc;
  out.bytes_sent = stats.bytes_sent;
  out.packets_sent = stats.packets_sent;
  out.packets_lost = stats.packets_lost;
  out.fraction_lost = stats.fraction_lost;
  const size_t n = std::min(stats.codec_name.size(), sizeof(out.codec_name) - 1);
  std::memcpy(out.codec_name, stats.codec_name.data(), n);
  out.codec_name[n] = '\0';
  out.codec_payload_type = stats.codec_payload_type.value_or(-1);
  out.ext_seqnum = stats.ext_seqnum;
  out.jitter_ms = stats.jitter_ms;
  out.rtt_ms = stats.rtt_ms;
  out.audio_level = stats.audio_level;
  out.audio_level_full_range = stats.audio_level_full_range;
  out.total_input_energy = stats.total_input_energy;
  out.total_input_duration = stats.total_input_duration;
  out.typing_noise_detected = stats.typing_noise_detected;
  return true;
}

int AudioStreamManager::sendAudioFrameToConnection(const AudioFrameToConnection& frame) {
  if (frame.payload == nullptr || frame.length == 0) return -2;
  if (record_.connection == nullptr) return -8;
  SAudioFrame out;
  out.codec = frame.codec;
  out.timestamp = frame.timestamp;
  out.payload.assign(reinterpret_cast<const char*>(frame.payload), frame.length);
  out.hasData = true;
  return record_.connection->sendAudioFrame(out);
}

}  // namespace zorva::rtc
