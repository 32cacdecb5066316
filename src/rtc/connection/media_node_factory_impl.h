// The media node factory applications feed their own media through, and the
// media packet sender it hands out.
//
// The factory makes the PCM data, encoded-frame and media packet senders and
// the extension filters of registered providers, each on the main queue
// (the caller waits); this system has no video, media player or streaming
// source of its own, so those operations answer with empty references.
//
// The packet sender copies each packet on the caller's thread and hands it,
// on the main queue, to its registered receivers (a packet track's source
// node), counting it in its send statistics.
#ifndef ZP_RTC_CONNECTION_MEDIA_NODE_FACTORY_IMPL_H
#define ZP_RTC_CONNECTION_MEDIA_NODE_FACTORY_IMPL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "audio/tracks/queued_send_records.h"
#include "base/safe_observer_set.h"
#include "base/xpal_wrappers.h"
#include "service/service_media.h"
#include "zorva/media_node_factory.h"

namespace zorva::rtc {

// Counted through service::RefCountedObject: the last release deletes it in
// the main-queue task "operator()" (at once when that cannot be posted).
// Threading: any thread; receivers run on the main queue under the set's
// read lock, registration takes its write lock.
class MediaPacketSenderImpl : public IMediaPacketSender,
                              public audio::IMediaPacketSendStatsSource {
 public:
  // Packets longer than this are refused: a media packet fits one datagram.
  static constexpr size_t kMaxPacketBytes = 65535;

  MediaPacketSenderImpl();
  // Queued sends then run free-only and deliver nothing.
  ~MediaPacketSenderImpl() override;

  int sendMediaPacket(const uint8_t* packet, size_t length, const PacketOptions& options,
                      xpal_ref_t ares) override;
  int registerPacketReceiver(IMediaPacketReceiver* receiver) override;
  int unregisterPacketReceivers() override;
  bool packetSendStats(audio::MediaPacketSendStats& out) override;

  // Lets a test see the process's first call lines again.
  static void resetCallLogCounterForTest();
  static uint32_t callCountForTest();
  // Copies kept for later sends.
  size_t spareSendRecordsForTest() const { return sends_.spareCountForTest(); }

 private:
  using QueuedPacket = audio::QueuedSend<PacketOptions>;

  int sendBody(const uint8_t* packet, size_t length, const PacketOptions& options);

  std::shared_ptr<SafeObserverSet<IMediaPacketReceiver>> receivers_;
  // Written only by deliveries, which all run on the main queue, and read
  // from any thread: no lock on the delivery path, which the main queue runs
  // for every packet. A reader may see the bytes of a packet before its count.
  std::atomic<uint32_t> sent_bytes_{0};
  std::atomic<uint32_t> sent_packets_{0};
  const int64_t created_ms_;
  // Copies of queued sends; its own lock. Outlives `ref_`, so no send runs
  // once it is gone.
  audio::QueuedSendRecords<PacketOptions> sends_;
  base::XpalRefPtr<base::XpalRefObject> ref_;
};

// Counted through service::RefCountedObject as the packet sender is.
class MediaNodeFactoryImpl : public IMediaNodeFactory {
 public:
  MediaNodeFactoryImpl();
  // Logs "MediaNodeFactoryImpl: ~MediaNodeFactoryImpl" and releases the
  // factory's reference.
  ~MediaNodeFactoryImpl() override;
  xpal_ref_t refForTest() const { return ref_ ? ref_->refId() : 0; }

  zorva_refptr<IAudioPcmDataSender> createAudioPcmDataSender() override;
  zorva_refptr<IAudioEncodedFrameSender> createAudioEncodedFrameSender() override;
  zorva_refptr<ICameraCapturer> createCameraCapturer() override;
  zorva_refptr<IScreenCapturer> createScreenCapturer() override;
  zorva_refptr<IVideoMixerSource> createVideoMixer() override;
  zorva_refptr<IVideoFrameTransceiver> createVideoFrameTransceiver() override;
  zorva_refptr<IVideoFrameSender> createVideoFrameSender() override;
  zorva_refptr<IVideoEncodedImageSender> createVideoEncodedImageSender() override;
  zorva_refptr<IVideoRenderer> createVideoRenderer() override;
  zorva_refptr<IAudioFilter> createAudioFilter(const char* provider_name,
                                               const char* name) override;
  zorva_refptr<RefCountInterface> createVideoFilter(const char* provider_name,
                                                    const char* name) override;
  zorva_refptr<RefCountInterface> createVideoSink(const char* provider_name,
                                                  const char* name) override;
  zorva_refptr<IMediaPlayerSource> createMediaPlayerSource(int type) override;
  zorva_refptr<IMediaStreamingSource> createMediaStreamingSource() override;
  zorva_refptr<IMediaPacketSender> createMediaPacketSender() override;
  zorva_refptr<RefCountInterface> reserved1() override { return {}; }
  zorva_refptr<IVideoFrameAdapter> createVideoFrameAdapter() override;
  zorva_refptr<RefCountInterface> reserved2() override { return {}; }
  zorva_refptr<RefCountInterface> reserved3() override { return {}; }

 private:
  // Runs `body` on the main queue under the factory's reference and waits;
  // empty when it did not run.
  template <typename T>
  zorva_refptr<T> waitedCall(const char* name, zorva_refptr<T> (*body)(const char*, const char*),
                             const char* a = nullptr, const char* b = nullptr);

  base::XpalRefPtr<base::XpalRefObject> ref_;
};

// A new counted factory.
zorva_refptr<IMediaNodeFactory> createMediaNodeFactory();

}  // namespace zorva::rtc

#endif  // ZP_RTC_CONNECTION_MEDIA_NODE_FACTORY_IMPL_H
