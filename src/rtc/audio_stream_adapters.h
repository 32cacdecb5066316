// The engine's network nodes behind the seams a remote audio track drives:
// the network playback node makes the voice engine's receive streams, and
// the network source takes the track's received packets.
//
// Threading: as the seams say (main queue, packets on the network thread).
#ifndef ZP_RTC_AUDIO_STREAM_ADAPTERS_H
#define ZP_RTC_AUDIO_STREAM_ADAPTERS_H

#include <memory>

#include "audio/tracks/remote_audio_track_impl.h"

namespace zorva::audio {
class AudioNetworkPlayback;
class AudioNetworkSource;
}  // namespace zorva::audio

namespace zorva::rtc {

// Null for a null node. The result keeps the node alive.
std::shared_ptr<audio::IRemoteTrackPlayback> makeRemoteTrackPlayback(
    std::shared_ptr<audio::AudioNetworkPlayback> node);
std::shared_ptr<audio::IRemotePacketDestination> makeRemotePacketDestination(
    std::shared_ptr<audio::AudioNetworkSource> source);

}  // namespace zorva::rtc

#endif  // ZP_RTC_AUDIO_STREAM_ADAPTERS_H
