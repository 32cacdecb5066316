#include "rtc/connection/media_node_factory_impl.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "audio/tracks/audio_encoded_frame_sender_impl.h"
#include "audio/tracks/audio_pcm_data_sender_impl.h"
#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "service/extension_provider_registry.h"
#include "service/ref_counted_object.h"
#include "tracer/api_logger.h"
#include "tracer/call_log_window.h"
#include "xpal/xpal.h"

namespace zorva::rtc {
namespace {

constexpr int kMnfTraceCategory = 0x80000;
constexpr const char* kMpsSendSignature =
    "virtual int zorva::rtc::MediaPacketSenderImpl::sendMediaPacket(const uint8_t *, size_t, "
    "const zorva::rtc::PacketOptions &, xpal_ref_t)";

// Shared by every packet sender: only the process's first calls are logged.
std::atomic<uint32_t> g_mpsSendCallCounter{0};

#define ZP_MNF_API(sig)                                       \
  commons::ScopedTraceEvent traceScope_(kMnfTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, nullptr)

// The provider of that name, or empty.
zorva_refptr<IExtensionProvider> mnfProviderNamed(const char* provider_name) {
  ExtensionProviderRegistry* registry = ExtensionProviderRegistry::instance();
  if (registry == nullptr) return {};
  return registry->getProvider(provider_name);
}

}  // namespace

// ---- MediaPacketSenderImpl ----

MediaPacketSenderImpl::MediaPacketSenderImpl()
    : receivers_(std::make_shared<SafeObserverSet<IMediaPacketReceiver>>()),
      created_ms_(xpal_time_ms()),
      ref_(new base::XpalRefObject()) {}

MediaPacketSenderImpl::~MediaPacketSenderImpl() {
  ref_.reset();
  receivers_.reset();
}

void MediaPacketSenderImpl::resetCallLogCounterForTest() { g_mpsSendCallCounter.store(0); }
uint32_t MediaPacketSenderImpl::callCountForTest() { return g_mpsSendCallCounter.load(); }

int MediaPacketSenderImpl::sendMediaPacket(const uint8_t* packet, size_t length,
                                           const PacketOptions& options, xpal_ref_t ares) {
  if (options.audioLevelIndication > 127) {
    base::log(base::kLogError, "Invalid audioLevelIndication[%d], expected [0 ~ 127]",
              static_cast<int>(options.audioLevelIndication));
    return -2;
  }
  std::optional<commons::ScopedTraceEvent> trace;
  std::optional<tracer::ApiLogger> api;
  const uint32_t call = tracer::callInLogWindow(g_mpsSendCallCounter, 3);
  if (call < 2) {
    trace.emplace(kMnfTraceCategory, kMpsSendSignature);
    api.emplace(kMpsSendSignature, this, "packet:%p, length:%zu", static_cast<const void*>(packet),
                length);
  } else if (call == 2) {
    api.emplace(kMpsSendSignature, this, "... (ignore to avoid too many logs)");
  }
  // The copy below reads `length` bytes from the caller's pointer.
  if (packet == nullptr || length == 0 || length > kMaxPacketBytes) {
    base::log(base::kLogError, "invalid media packet: packet %p, length %zu",
              static_cast<const void*>(packet), length);
    return -2;
  }
  if (ares > 0 && xpal_ref_set_scope(ares, ref_->refId()) != 0) return -1;
  const int posted =
      sends_.post(xpal_mpq_main(), ref_->refId(), "sendMediaPacket", packet, length, options, ares,
                  [this](const QueuedPacket& queued) {
                    const int result =
                        sendBody(queued.bytes.data(), queued.bytes.size(), queued.meta);
                    if (queued.ares > 0) xpal_ares_complete(queued.ares, result);
                  });
  return posted < 0 ? -1 : 0;
}

int MediaPacketSenderImpl::sendBody(const uint8_t* packet, size_t length,
                                    const PacketOptions& options) {
  // One writer: a load and a store, no locked instruction.
  sent_bytes_.store(sent_bytes_.load(std::memory_order_relaxed) + static_cast<uint32_t>(length),
                    std::memory_order_relaxed);
  sent_packets_.store(sent_packets_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::shared_ptr<SafeObserverSet<IMediaPacketReceiver>> receivers = receivers_;
  if (receivers) {
    receivers->forEach(
        [&](IMediaPacketReceiver* receiver) { receiver->onMediaPacket(packet, length, options); });
  }
  return 0;
}

int MediaPacketSenderImpl::registerPacketReceiver(IMediaPacketReceiver* receiver) {
  return receivers_->add(receiver);
}

int MediaPacketSenderImpl::unregisterPacketReceivers() { return receivers_->remove(nullptr); }

bool MediaPacketSenderImpl::packetSendStats(audio::MediaPacketSendStats& out) {
  out = audio::MediaPacketSendStats{};
  out.bytes = sent_bytes_.load(std::memory_order_relaxed);
  out.packets = sent_packets_.load(std::memory_order_relaxed);
  out.createdMs = created_ms_;
  return true;
}

// ---- MediaNodeFactoryImpl ----

MediaNodeFactoryImpl::MediaNodeFactoryImpl() : ref_(new base::XpalRefObject(1)) {
  base::log(base::kLogInfo, "MediaNodeFactoryImpl: MediaNodeFactoryImpl...");
}

MediaNodeFactoryImpl::~MediaNodeFactoryImpl() {
  base::log(base::kLogInfo, "MediaNodeFactoryImpl: ~MediaNodeFactoryImpl");
  ref_.reset();
}

template <typename T>
zorva_refptr<T> MediaNodeFactoryImpl::waitedCall(const char* name,
                                                 zorva_refptr<T> (*body)(const char*, const char*),
                                                 const char* a, const char* b) {
  zorva_refptr<T> made;
  if (!ref_) return made;
  base::callOnQueue(xpal_mpq_main(), ref_->refId(), name, [&](uint64_t, void* robj) {
    if (base::isFreeOnly(robj)) return;
    made = body(a, b);
  });
  return made;
}

zorva_refptr<IAudioPcmDataSender> MediaNodeFactoryImpl::createAudioPcmDataSender() {
  ZP_MNF_API(
      "virtual zorva_refptr<IAudioPcmDataSender> "
      "zorva::rtc::MediaNodeFactoryImpl::createAudioPcmDataSender()");
  return waitedCall<IAudioPcmDataSender>(
      "createAudioPcmDataSender", [](const char*, const char*) {
        return zorva_refptr<IAudioPcmDataSender>(
            new service::RefCountedObject<audio::AudioPcmDataSenderImpl>());
      });
}

zorva_refptr<IAudioEncodedFrameSender> MediaNodeFactoryImpl::createAudioEncodedFrameSender() {
  ZP_MNF_API(
      "virtual zorva_refptr<IAudioEncodedFrameSender> "
      "zorva::rtc::MediaNodeFactoryImpl::createAudioEncodedFrameSender()");
  return waitedCall<IAudioEncodedFrameSender>(
      "createAudioEncodedFrameSender", [](const char*, const char*) {
        return zorva_refptr<IAudioEncodedFrameSender>(
            new service::RefCountedObject<audio::AudioEncodedFrameSenderImpl>());
      });
}

zorva_refptr<IMediaPacketSender> MediaNodeFactoryImpl::createMediaPacketSender() {
  ZP_MNF_API(
      "virtual zorva_refptr<IMediaPacketSender> "
      "zorva::rtc::MediaNodeFactoryImpl::createMediaPacketSender()");
  return waitedCall<IMediaPacketSender>("createMediaPacketSender", [](const char*, const char*) {
    return zorva_refptr<IMediaPacketSender>(
        new service::RefCountedObject<MediaPacketSenderImpl>());
  });
}

zorva_refptr<IAudioFilter> MediaNodeFactoryImpl::createAudioFilter(const char* provider_name,
                                                                   const char* name) {
  if (provider_name == nullptr || name == nullptr) return {};
  return waitedCall<IAudioFilter>(
      "createAudioFilter",
      [](const char* p, const char* n) {
        zorva_refptr<IExtensionProvider> provider = mnfProviderNamed(p);
        return provider ? provider->createAudioFilter(n) : zorva_refptr<IAudioFilter>();
      },
      provider_name, name);
}

zorva_refptr<RefCountInterface> MediaNodeFactoryImpl::createVideoFilter(const char* provider_name,
                                                                        const char* name) {
  if (provider_name == nullptr || name == nullptr) return {};
  return waitedCall<RefCountInterface>(
      "createVideoFilter",
      [](const char* p, const char* n) {
        zorva_refptr<IExtensionProvider> provider = mnfProviderNamed(p);
        return zorva_refptr<RefCountInterface>(provider ? provider->createVideoFilter(n)
                                                        : nullptr);
      },
      provider_name, name);
}

zorva_refptr<RefCountInterface> MediaNodeFactoryImpl::createVideoSink(const char* provider_name,
                                                                      const char* name) {
  if (provider_name == nullptr || name == nullptr) return {};
  return waitedCall<RefCountInterface>(
      "createVideoSink",
      [](const char* p, const char* n) {
        zorva_refptr<IExtensionProvider> provider = mnfProviderNamed(p);
        return zorva_refptr<RefCountInterface>(provider ? provider->createVideoSink(n) : nullptr);
      },
      provider_name, name);
}

// The objects this system does not make: logged, empty.
zorva_refptr<ICameraCapturer> MediaNodeFactoryImpl::createCameraCapturer() {
  ZP_MNF_API(
      "virtual zorva_refptr<ICameraCapturer> zorva::rtc::MediaNodeFactoryImpl::"
      "createCameraCapturer()");
  return {};
}
zorva_refptr<IScreenCapturer> MediaNodeFactoryImpl::createScreenCapturer() {
  ZP_MNF_API(
      "virtual zorva_refptr<IScreenCapturer> zorva::rtc::MediaNodeFactoryImpl::"
      "createScreenCapturer()");
  return {};
}
zorva_refptr<IVideoMixerSource> MediaNodeFactoryImpl::createVideoMixer() {
  ZP_MNF_API(
      "virtual zorva_refptr<IVideoMixerSource> zorva::rtc::MediaNodeFactoryImpl::"
      "createVideoMixer()");
  return {};
}
zorva_refptr<IVideoFrameTransceiver> MediaNodeFactoryImpl::createVideoFrameTransceiver() {
  ZP_MNF_API(
      "virtual zorva_refptr<IVideoFrameTransceiver> zorva::rtc::MediaNodeFactoryImpl::"
      "createVideoFrameTransceiver()");
  return {};
}
zorva_refptr<IVideoFrameSender> MediaNodeFactoryImpl::createVideoFrameSender() {
  ZP_MNF_API(
      "virtual zorva_refptr<IVideoFrameSender> zorva::rtc::MediaNodeFactoryImpl::"
      "createVideoFrameSender()");
  return {};
}
zorva_refptr<IVideoEncodedImageSender> MediaNodeFactoryImpl::createVideoEncodedImageSender() {
  ZP_MNF_API(
      "virtual zorva_refptr<IVideoEncodedImageSender> zorva::rtc::MediaNodeFactoryImpl::"
      "createVideoEncodedImageSender()");
  return {};
}
zorva_refptr<IVideoRenderer> MediaNodeFactoryImpl::createVideoRenderer() {
  ZP_MNF_API(
      "virtual zorva_refptr<IVideoRenderer> zorva::rtc::MediaNodeFactoryImpl::"
      "createVideoRenderer()");
  return {};
}
zorva_refptr<IMediaPlayerSource> MediaNodeFactoryImpl::createMediaPlayerSource(int) {
  ZP_MNF_API(
      "virtual zorva_refptr<IMediaPlayerSource> zorva::rtc::MediaNodeFactoryImpl::"
      "createMediaPlayerSource(media::base::MEDIA_PLAYER_SOURCE_TYPE)");
  return {};
}
zorva_refptr<IMediaStreamingSource> MediaNodeFactoryImpl::createMediaStreamingSource() {
  ZP_MNF_API(
      "virtual zorva_refptr<IMediaStreamingSource> zorva::rtc::MediaNodeFactoryImpl::"
      "createMediaStreamingSource()");
  return {};
}
zorva_refptr<IVideoFrameAdapter> MediaNodeFactoryImpl::createVideoFrameAdapter() {
  ZP_MNF_API(
      "virtual zorva_refptr<IVideoFrameAdapter> zorva::rtc::MediaNodeFactoryImpl::"
      "createVideoFrameAdapter()");
  return {};
}

zorva_refptr<IMediaNodeFactory> createMediaNodeFactory() {
  return zorva_refptr<IMediaNodeFactory>(new service::RefCountedObject<MediaNodeFactoryImpl>());
}

}  // namespace zorva::rtc
