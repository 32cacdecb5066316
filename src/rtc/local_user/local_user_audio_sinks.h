// The local user's receivers of the call's downlink audio: packets and
// frames the peer book let through reach its audio stream manager, which
// makes and feeds each remote user's track.
//
// Threading: called by the call's audio path (main queue); the manager's
// packet entry takes any thread.
#ifndef ZP_RTC_LOCAL_USER_LOCAL_USER_AUDIO_SINKS_H
#define ZP_RTC_LOCAL_USER_LOCAL_USER_AUDIO_SINKS_H

#include "rtc/call/call_audio_path.h"

namespace zorva::rtc {

class AudioStreamManager;

class LocalUserAudioStreamSinks {
 public:
  // `streams` is borrowed and must outlive this object.
  explicit LocalUserAudioStreamSinks(AudioStreamManager& streams);
  LocalUserAudioStreamSinks(const LocalUserAudioStreamSinks&) = delete;
  LocalUserAudioStreamSinks& operator=(const LocalUserAudioStreamSinks&) = delete;

  // Valid for this object's life.
  const LocalUserAudioSinks* views() const { return &views_; }

 private:
  // Both leave the record to later receivers (answer 0).
  class PacketSink final : public AudioPacketSink {
   public:
    explicit PacketSink(AudioStreamManager& streams) : streams_(streams) {}
    int onRecord(audio_packet_t& packet) override;

   private:
    AudioStreamManager& streams_;
  };
  class FrameSink final : public AudioFrameSink {
   public:
    explicit FrameSink(AudioStreamManager& streams) : streams_(streams) {}
    int onRecord(SAudioFrame& frame) override;

   private:
    AudioStreamManager& streams_;
  };

  PacketSink packets_;
  FrameSink frames_;
  LocalUserAudioSinks views_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_LOCAL_USER_AUDIO_SINKS_H
