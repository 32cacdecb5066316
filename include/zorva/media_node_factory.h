// What an application uses to feed its own media into the engine: the PCM
// frame record, the receivers a PCM source delivers to, the PCM data,
// encoded-frame and media packet senders, and the media node factory that
// hands them out. Applications implement the receivers and call the senders
// and the factory, so the layouts and slot orders are fixed.
#ifndef ZORVA_MEDIA_NODE_FACTORY_H
#define ZORVA_MEDIA_NODE_FACTORY_H

#include <cstddef>
#include <cstdint>

#include "zorva/zorva_audio_filter.h"
#include "zorva/zorva_refptr.h"

// The engine's asynchronous-result handle (0: none).
typedef int64_t xpal_ref_t;

namespace zorva::rtc {

enum BYTES_PER_SAMPLE : int32_t {
  TWO_BYTES_PER_SAMPLE = 2,
};

// One block of interleaved PCM as the application's senders and observers
// hand it over. `buffer` is borrowed for the call that carries the record.
struct AudioFrame {
  enum AUDIO_FRAME_TYPE : int32_t {
    FRAME_TYPE_PCM16 = 0,
  };

  int32_t type = FRAME_TYPE_PCM16;
  int32_t samplesPerChannel = 0;
  int32_t bytesPerSample = TWO_BYTES_PER_SAMPLE;
  int32_t channels = 0;
  int32_t samplesPerSec = 0;
  void* buffer = nullptr;
  // The capture time the application gave, in ms.
  int64_t renderTimeMs = 0;
  int32_t reserved1 = 0;
  // Passed through unchanged; 0 means none.
  int64_t presentationMs = 0;
  int32_t audioTrackNumber = 0;
  int32_t reserved2 = 0;
};

// Layout (x86-64): type @0, samplesPerChannel @4, bytesPerSample @8,
// channels @12, samplesPerSec @16, buffer @24, renderTimeMs @32,
// reserved1 @40, presentationMs @48, audioTrackNumber @56, reserved2 @60.
static_assert(sizeof(AudioFrame) == 64);

// Takes PCM frames from a sender. Called on the main queue (asynchronous
// sends) or on the sending thread (direct sends).
class IAudioPcmFrameReceiver {
 public:
  virtual ~IAudioPcmFrameReceiver() = default;
  // 0 when taken. 1 tells the sender the frame was refused.
  virtual int onPcmFrame(const AudioFrame& frame) = 0;
};

// Result codes of the senders.
enum AUDIO_PCM_SEND_ERROR : int32_t {
  // The format is not supported or the arguments cannot describe samples.
  ERR_AUDIO_PCM_UNSUPPORTED_FORMAT = -200,
  // A receiver refused the frame.
  ERR_AUDIO_PCM_RECEIVER_REFUSED = -201,
};

// Pushes an application's 16-bit PCM into the engine. Any thread.
class IAudioPcmDataSender : public RefCountInterface {
 public:
  // As sendAudioPcmDataEx with audio track number 0 and no asynchronous
  // result.
  virtual int sendAudioPcmData(const void* audio_data, uint32_t capture_timestamp, int64_t pts,
                               size_t samples_per_channel, BYTES_PER_SAMPLE bytes_per_sample,
                               size_t number_of_channels, uint32_t sample_rate) = 0;
  // Validates, copies samples_per_channel x channels samples and delivers
  // them on the main queue. The rate is rounded down to a multiple of 100
  // and must lie in 8000..192000; channels must be 1 or 2 and samples 2
  // bytes. -200 for a refused format, a null pointer or no samples; -1 when
  // `ares` (> 0) cannot be bound or the task cannot be posted; else 0. A
  // positive `ares` receives the delivery's result (0 or -201).
  virtual int sendAudioPcmDataEx(const void* audio_data, uint32_t capture_timestamp, int64_t pts,
                                 size_t samples_per_channel, BYTES_PER_SAMPLE bytes_per_sample,
                                 size_t number_of_channels, uint32_t sample_rate,
                                 int audio_track_number, xpal_ref_t ares) = 0;
  // Validates as above and delivers on the calling thread without copying:
  // -200, -201 or 0.
  virtual int sendAudioPcmDataDirect(const void* audio_data, uint32_t capture_timestamp,
                                     int64_t pts, size_t samples_per_channel,
                                     BYTES_PER_SAMPLE bytes_per_sample, size_t number_of_channels,
                                     uint32_t sample_rate) = 0;
  // Receivers are not owned and must be removed before they die. Adding
  // one twice keeps one entry; null changes nothing. Returns the number of
  // receivers.
  virtual int addReceiver(IAudioPcmFrameReceiver* receiver) = 0;
  // Removes one receiver, or all for null. Returns the number left.
  virtual int removeReceiver(IAudioPcmFrameReceiver* receiver) = 0;

 protected:
  ~IAudioPcmDataSender() override = default;
};

// ---- encoded audio frames ----

// What comes with each encoded frame. The sender copies it and never reads
// it; the receivers interpret it.
struct EncodedAudioFrameInfo {
  int codec = 0;
  int sampleRateHz = 0;
  int samplesPerChannel = 0;
  int numberOfChannels = 0;
  bool speech = true;
  bool sendEvenIfEmpty = true;
  // The capture time in ms; 0: not given.
  int64_t captureTimeMs = 0;
};
static_assert(sizeof(EncodedAudioFrameInfo) == 32);

// Pushes audio the application encoded itself. Any thread.
class IAudioEncodedFrameSender : public RefCountInterface {
 public:
  // Copies the payload and hands it to the receivers on the main queue.
  // False for a null or empty payload, when `ares` (> 0) cannot be bound,
  // or when the task cannot be posted; the call never waits. A positive
  // `ares` receives 0 when at least one receiver took the frame, else -1.
  virtual bool sendEncodedAudioFrame(const uint8_t* payload_data, size_t payload_size,
                                     const EncodedAudioFrameInfo& audioFrameInfo,
                                     xpal_ref_t ares) = 0;

 protected:
  ~IAudioEncodedFrameSender() override = default;
};

// ---- ready media packets ----

struct PacketOptions {
  uint32_t timestamp = 0;
  // 0..127; 127 is silence.
  uint8_t audioLevelIndication = 127;
};

// Takes the packets of a media packet sender, on the main queue.
class IMediaPacketReceiver {
 public:
  virtual ~IMediaPacketReceiver() = default;
  // The result is not read.
  virtual int onMediaPacket(const uint8_t* packet, size_t length, const PacketOptions& options) = 0;
};

// Pushes packets the application built itself. Any thread.
class IMediaPacketSender : public RefCountInterface {
 public:
  // Copies the packet and hands it to the receivers on the main queue. -2
  // for an audioLevelIndication above 127 or an unusable packet (null, empty
  // or longer than 65535 bytes); -1 when `ares` (> 0) cannot be bound or the
  // task cannot be posted; else 0. A positive `ares` receives 0.
  virtual int sendMediaPacket(const uint8_t* packet, size_t length, const PacketOptions& options,
                              xpal_ref_t ares) = 0;
  // Receivers are not owned and must be removed before they die. Adding one
  // twice keeps one entry; null adds nothing. Returns the number of
  // receivers.
  virtual int registerPacketReceiver(IMediaPacketReceiver* receiver) = 0;
  // Removes every receiver; returns the number left (0).
  virtual int unregisterPacketReceivers() = 0;

 protected:
  ~IMediaPacketSender() override = default;
};

// ---- the media node factory ----

// What a media player source feeds its audio track from: the player pushes
// its decoded 10 ms frames into every registered receiver, on its own
// thread. Implemented by the application.
class IMediaPlayerAudioOutput : public RefCountInterface {
 public:
  // 0 when registered (removed), else -1. Receivers are not owned.
  virtual int addReceiver(IAudioPcmFrameReceiver* receiver) = 0;
  virtual int removeReceiver(IAudioPcmFrameReceiver* receiver) = 0;

 protected:
  ~IMediaPlayerAudioOutput() override = default;
};

// A media player or a media stream the application runs itself and hands
// to the service's track factories (createMediaPlayerAudioTrack,
// createMediaStreamingAudioTrack). The engine holds no implementation of
// them: the factory below hands out none. Each is asked for one thing.
class IMediaPlayerSource : public RefCountInterface {
 public:
  // The object the player's audio track is fed from (a new reference), or
  // empty.
  virtual zorva_refptr<IMediaPlayerAudioOutput> getAudioOutput() = 0;

 protected:
  ~IMediaPlayerSource() override = default;
};

class IMediaStreamingSource : public RefCountInterface {
 public:
  // The encoded audio frame sender of the stream (a new reference), or empty.
  virtual zorva_refptr<IAudioEncodedFrameSender> getAudioEncodedFrameSender() = 0;

 protected:
  ~IMediaStreamingSource() override = default;
};

// Objects the factory cannot make in this system (it carries no video);
// their operations return empty references.
class ICameraCapturer : public RefCountInterface {};
class IScreenCapturer : public RefCountInterface {};
class IVideoMixerSource : public RefCountInterface {};
class IVideoFrameTransceiver : public RefCountInterface {};
class IVideoFrameSender : public RefCountInterface {};
class IVideoEncodedImageSender : public RefCountInterface {};
class IVideoRenderer : public RefCountInterface {};
class IVideoFrameAdapter : public RefCountInterface {};

// Hands out the senders through which an application feeds its media, and
// the extension filters of registered providers. Any thread: every
// operation that makes something waits for the main queue (never call it
// from there while that queue is blocked).
class IMediaNodeFactory : public RefCountInterface {
 public:
  virtual zorva_refptr<IAudioPcmDataSender> createAudioPcmDataSender() = 0;
  virtual zorva_refptr<IAudioEncodedFrameSender> createAudioEncodedFrameSender() = 0;
  virtual zorva_refptr<ICameraCapturer> createCameraCapturer() = 0;
  virtual zorva_refptr<IScreenCapturer> createScreenCapturer() = 0;
  virtual zorva_refptr<IVideoMixerSource> createVideoMixer() = 0;
  virtual zorva_refptr<IVideoFrameTransceiver> createVideoFrameTransceiver() = 0;
  virtual zorva_refptr<IVideoFrameSender> createVideoFrameSender() = 0;
  virtual zorva_refptr<IVideoEncodedImageSender> createVideoEncodedImageSender() = 0;
  virtual zorva_refptr<IVideoRenderer> createVideoRenderer() = 0;
  // Empty for a null name, a provider that is not registered or a filter
  // the provider does not make.
  virtual zorva_refptr<IAudioFilter> createAudioFilter(const char* provider_name,
                                                       const char* name) = 0;
  virtual zorva_refptr<RefCountInterface> createVideoFilter(const char* provider_name,
                                                            const char* name) = 0;
  virtual zorva_refptr<RefCountInterface> createVideoSink(const char* provider_name,
                                                          const char* name) = 0;
  virtual zorva_refptr<IMediaPlayerSource> createMediaPlayerSource(int type) = 0;
  virtual zorva_refptr<IMediaStreamingSource> createMediaStreamingSource() = 0;
  virtual zorva_refptr<IMediaPacketSender> createMediaPacketSender() = 0;
  virtual zorva_refptr<RefCountInterface> reserved1() = 0;
  virtual zorva_refptr<IVideoFrameAdapter> createVideoFrameAdapter() = 0;
  virtual zorva_refptr<RefCountInterface> reserved2() = 0;
  virtual zorva_refptr<RefCountInterface> reserved3() = 0;

 protected:
  ~IMediaNodeFactory() override = default;
};

}  // namespace zorva::rtc

#endif  // ZORVA_MEDIA_NODE_FACTORY_H
