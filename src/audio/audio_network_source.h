// The receive-side network node of the audio engine: received audio packets
// of the remote users of one connection enter the voice engine's call here.
//
// Threading: deliverPacket runs on the thread that delivers downlink packets;
// setPacketObserver and clearPacketObserver may run on any other thread. The
// observer is guarded by a mutex held across its call, so an observer handed
// back or cleared is no longer running and nothing runs it afterwards. An
// observer must therefore not set or clear its own node's observer from
// inside onPacket.
//
// Remote audio tracks reach the node through a plain pointer: its owner keeps
// it alive (through a shared reference) for as long as a track may deliver.
#ifndef ZP_AUDIO_AUDIO_NETWORK_SOURCE_H
#define ZP_AUDIO_AUDIO_NETWORK_SOURCE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/nodes/audio_node_base.h"

namespace webrtc {
class Call;
}  // namespace webrtc

namespace zorva::rtc {
struct audio_packet_t;
}  // namespace zorva::rtc

namespace zorva::audio {

class AudioNetworkSource final : public MediaNodeBase, public IAudioFrameSink {
 public:
  // Payload type of payloads that carry application data, not coded audio.
  static constexpr uint8_t kMediaDataPayloadType = 127;

  // Takes a weak reference: the node never keeps the call alive.
  explicit AudioNetworkSource(std::weak_ptr<webrtc::Call> call);

  // The node takes no PCM frames: -4.
  int OnFrame(const webrtc::AudioFrame& frame) override;
  // Stops, destroys the observer, then lets the call reference go.
  ~AudioNetworkSource() override;

  // Turns the packet into an RTP packet with `ssrc` and hands it to the
  // call's packet receiver, after showing a non-empty payload to the observer.
  // 0 when the packet was taken or there was nothing to deliver (a payload
  // shorter than the audio header is logged and dropped); -1 when the call is
  // gone or its receiver refused the packet.
  int deliverPacket(const rtc::audio_packet_t& packet, uint32_t ssrc);

  // Installs `observer` (may be null) and hands the previous one back.
  std::unique_ptr<AudioPacketHook> setPacketObserver(std::unique_ptr<AudioPacketHook> observer);
  // Removes and destroys the observer, if any.
  void clearPacketObserver();

  int32_t deliveredForTest() const { return delivered_.load(std::memory_order_relaxed); }

 private:
  // Keeps the call reference alive past the observer's destruction; see the
  // destructor.
  std::weak_ptr<webrtc::Call> call_;
  std::mutex hook_mutex_;
  std::unique_ptr<AudioPacketHook> hook_;  // guarded by hook_mutex_
  std::atomic<int32_t> delivered_{0};
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_AUDIO_NETWORK_SOURCE_H
