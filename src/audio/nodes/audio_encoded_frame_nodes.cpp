/*
 * Carries encoded audio and ready-made packets from application senders into the engine. An
 * encoded frame is either stamped and sent to a transport, or decoded and handed to PCM observers;
 * a packet goes to a media data sink or a downstream node. The receiving objects register with
 * their sender in the constructor, unregister in the destructor and hold a reference to it in
 * between. Their mutex stays held across the outgoing calls, so a callee must not call back into
 * the same object's locking methods.
 */
#include "audio/nodes/audio_encoded_frame_nodes.h"

#include <limits>
#include <utility>

#include "audio/nodes/audio_node_base.h"
#include "base/log/log.h"
#include "webrtc/audio/audio_codec_table.h"
#include "webrtc/modules/audio_coding/codecs/audio_decoder_factory.h"
#include "webrtc/rtc_base/random.h"
#include "xpal/xpal.h"

namespace zorva::audio {
namespace {

constexpr const char* kAnfTag = "[ANF]";
constexpr const char* kAfsTag = "[AFS]";

bool efnIsAac(int codec) {
  return codec == webrtc::kAudioCodecAacLc || codec == webrtc::kAudioCodecHeAac ||
         codec == webrtc::kAudioCodecHeAacV2;
}

// A channel count the table can be asked about: negative counts would turn
// into huge unsigned ones.
size_t efnChannelsOf(const rtc::EncodedAudioFrameInfo& info) {
  return info.numberOfChannels > 0 ? static_cast<size_t>(info.numberOfChannels) : 0;
}

// Answers -1 for a non-positive rate or channel count without asking the table; the callers take
// that as no payload type.
int efnPayloadTypeOf(const rtc::EncodedAudioFrameInfo& info) {
  if (info.numberOfChannels <= 0 || info.sampleRateHz <= 0) return -1;
  return webrtc::payloadTypeForCodecType(info.codec, info.sampleRateHz, efnChannelsOf(info));
}

// Returns null when the owner is null or no IEncodedAudioFrameSource. The pointer is not owned; it
// stays valid through the caller's reference to the owner.
IEncodedAudioFrameSource* efnRegisterWith(rtc::IAudioEncodedFrameSender* owner,
                                       IEncodedAudioFrameReceiver* receiver) {
  auto* source = dynamic_cast<IEncodedAudioFrameSource*>(owner);
  if (source != nullptr) source->addReceiver(receiver);
  return source;
}

std::mutex& efnDecoderSourceMutex() {
  static std::mutex mu;
  return mu;
}
DecoderFactorySource& efnDecoderSource() {
  static DecoderFactorySource source;
  return source;
}

}  // namespace

// ---- AudioNetworkFilter ----

AudioNetworkFilter::AudioNetworkFilter(zorva_refptr<rtc::IAudioEncodedFrameSender> owner)
    : owner_(std::move(owner)) {
  source_ = efnRegisterWith(owner_.get(), this);
}

AudioNetworkFilter::~AudioNetworkFilter() {
  // Unregister before dropping the reference, because source_ points into the object that owner_
  // keeps alive.
  if (source_ != nullptr) source_->removeReceiver(this);
  owner_ = nullptr;
}

// Waits for a frame being sent, so once this returns the former transport gets no more calls from
// here. Null stops sending while the timestamps go on advancing.
void AudioNetworkFilter::setTransport(std::shared_ptr<IEncodedFrameTransport> transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  transport_ = std::move(transport);
}

// Sets rtp_timestamp_ and capture_timestamp_ for the frame about to be sent; called with mutex_
// held. While codec, rate, frame length, channels and the presence of a capture time stay the
// same, the RTP timestamp continues from the previous frame. A change in one of them starts from a
// new random base.
bool AudioNetworkFilter::stamp(const rtc::EncodedAudioFrameInfo& info) {
  // A rate below 100 Hz has no 10 ms step to count in.
  if (info.sampleRateHz < 100) {
    base::log(base::kLogError, "%s: invalid ", kAnfTag);
    return false;
  }
  const uint32_t type = info.captureTimeMs != 0 ? 1 : 0;
  const bool same_stream = previous_ && previous_->codec == info.codec &&
                           previous_->sampleRateHz == info.sampleRateHz &&
                           previous_->samplesPerChannel == info.samplesPerChannel &&
                           previous_->numberOfChannels == info.numberOfChannels;
  if (same_stream && type == capture_timestamp_type_) {
    const int step = info.sampleRateHz / 100;
    int64_t n = info.samplesPerChannel;
    // A length that is not a whole number of 10 ms steps is replaced by the table's length for the
    // payload type. At 48000 Hz the step is 480: 960 samples are kept, while 1024 leave 64 over.
    // Without a payload type 0 is added and the RTP timestamp stands still.
    if (n <= 0 || n % step != 0) {
      const int pt = efnPayloadTypeOf(info);
      n = pt >= 0 ? webrtc::samplesPerFrameForPayloadType(pt) : 0;
    }
    last_frame_length_ = static_cast<uint32_t>(n);
    rtp_timestamp_ += static_cast<uint32_t>(n);
    if (type == 1) {
      capture_timestamp_ = info.captureTimeMs;
    } else {
      // Converts samples to milliseconds: 960 * 10 / 480 gives 20.
      capture_timestamp_ += static_cast<int64_t>(static_cast<double>(n) * 10.0 / step);
    }
    return true;
  }
  base::log(base::kLogInfo,
            "%s: reset timestamp(new stream ? %u, stream changed ? %u, mode changed ? %u, "
            "capture timestamp type %u)",
            kAnfTag, previous_ ? 0u : 1u, previous_ && !same_stream ? 1u : 0u,
            type != capture_timestamp_type_ ? 1u : 0u, type);
  previous_ = info;
  capture_timestamp_type_ = type;
  webrtc::Random random(static_cast<uint64_t>(xpal_time_ms() / 1000));
  const uint32_t base = random.RandUnsigned(1, std::numeric_limits<uint32_t>::max());
  rtp_timestamp_ = base - base % 10;
  capture_timestamp_ = type == 1 ? info.captureTimeMs : static_cast<int64_t>(xpal_tick_now());
  return true;
}

bool AudioNetworkFilter::onEncodedFrame(const uint8_t* data, size_t length,
                                        const rtc::EncodedAudioFrameInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int pt = efnPayloadTypeOf(info);
  // stamp comes first so that the timestamps keep pace with the source even while no transport is
  // set.
  if (!stamp(info) || !transport_) return false;
  const bool aac = efnIsAac(info.codec);
  // An AAC frame needs a payload type; other codecs are sent with -1 when there is none.
  if (aac && pt == -1) return false;
  const size_t rate = static_cast<size_t>(info.sampleRateHz);
  const size_t channels = efnChannelsOf(info);
  if (transport_->sendEncodedData(data, length, pt, info.speech, capture_timestamp_,
                                  rtp_timestamp_, rate, channels) != 0) {
    return false;
  }
  if (!aac) return true;
  if (!aac_pacer_) {
    aac_pacer_ = std::make_unique<AacEFSS>();
    aac_pacer_->init(static_cast<uint32_t>(info.codec), static_cast<uint32_t>(info.sampleRateHz),
                     static_cast<uint32_t>(channels));
  }
  aac_pacer_->onPacket();
  if (!aac_pacer_->extraPacketDue()) return true;
  // The extra packet takes up one more frame length. The members themselves are advanced, so the
  // RTP timestamp of the stream's next frame follows the extra packet instead of repeating it.
  rtp_timestamp_ += last_frame_length_;
  capture_timestamp_ += static_cast<int64_t>(static_cast<double>(last_frame_length_) * 10.0 /
                                             (info.sampleRateHz / 100));
  static const uint8_t kExtra[1] = {0};
  const int rc = transport_->sendEncodedData(kExtra, 1, pt, info.speech, capture_timestamp_,
                                             rtp_timestamp_, rate, channels);
  aac_pacer_->takeExtraPacket();
  return rc == 0;
}

// ---- AudioEncodedFrameDecoder ----

void setEncodedFrameDecoderFactorySource(DecoderFactorySource source) {
  std::lock_guard<std::mutex> lock(efnDecoderSourceMutex());
  efnDecoderSource() = std::move(source);
}

DecoderFactorySource encodedFrameDecoderFactorySource() {
  std::lock_guard<std::mutex> lock(efnDecoderSourceMutex());
  // Returns a copy, so the caller can run the source without holding the lock.
  return efnDecoderSource();
}

AudioEncodedFrameDecoder::AudioEncodedFrameDecoder(
    zorva_refptr<rtc::IAudioEncodedFrameSender> owner, DecoderFactorySource factory)
    : owner_(std::move(owner)), factory_(std::move(factory)) {
  source_ = efnRegisterWith(owner_.get(), this);
}

AudioEncodedFrameDecoder::~AudioEncodedFrameDecoder() {
  if (source_ != nullptr) source_->removeReceiver(this);
  observers_.remove(nullptr);
  owner_ = nullptr;
}

int AudioEncodedFrameDecoder::addObserver(rtc::IAudioPcmFrameReceiver* observer) {
  return observers_.add(observer);
}

int AudioEncodedFrameDecoder::removeObserver(rtc::IAudioPcmFrameReceiver* observer) {
  return observers_.remove(observer);
}

// Returns 1 when samples were decoded and offered to the observers, 0 otherwise. The extra AAC
// block does not affect the result.
int AudioEncodedFrameDecoder::onEncodedFrame(const uint8_t* data, size_t length,
                                             const rtc::EncodedAudioFrameInfo& info) {
  const int pt = efnPayloadTypeOf(info);
  if (pt < 0) {
    base::log(base::kLogWarning,
              "%s Unsupported audio profile: encoder type %d, sample rate %u, number of "
              "channels %d",
              kAfsTag, info.codec, static_cast<unsigned>(info.sampleRateHz),
              info.numberOfChannels);
    return 0;
  }
  const auto& formats = webrtc::decoderFormatMap();
  const auto format = formats.find(pt);
  if (format == formats.end()) {
    base::log(base::kLogWarning,
              "%s Cannot find audio decoder for encoder type %d, sample rate %u, number of "
              "channels %d",
              kAfsTag, info.codec, static_cast<unsigned>(info.sampleRateHz),
              info.numberOfChannels);
    return 0;
  }
  // An engine without a decoder factory (the light engine) decodes nothing.
  std::shared_ptr<webrtc::AudioDecoderFactory> factory = factory_ ? factory_() : nullptr;
  if (!factory) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Decoders are kept per payload type because a decoder carries state from one packet to the
  // next. operator[] inserts a null entry, which is erased on failure to keep null decoders out of
  // the map; the next such frame asks the factory again.
  auto& decoder = decoders_[pt];
  if (!decoder) {
    decoder = factory->MakeAudioDecoder(format->second, std::nullopt);
    if (!decoder) {
      decoders_.erase(pt);
      base::log(base::kLogWarning,
                "%s Unsupported audio decoder for encoder type %d, sample rate %u, number of "
                "channels %d",
                kAfsTag, info.codec, static_cast<unsigned>(info.sampleRateHz),
                info.numberOfChannels);
      return 0;
    }
  }
  webrtc::AudioDecoder& codec = *decoders_[pt];
  const int result = decodeAndDeliver(codec, data, length, info);
  if (efnIsAac(info.codec)) {
    if (!aac_pacer_) {
      aac_pacer_ = std::make_unique<AacEFSS>();
      aac_pacer_->init(static_cast<uint32_t>(info.codec),
                       static_cast<uint32_t>(info.sampleRateHz),
                       static_cast<uint32_t>(efnChannelsOf(info)));
    }
    aac_pacer_->onPacket();
    if (aac_pacer_->extraPacketDue()) {
      // Where the network filter sends a one-byte packet, the decoder is called here with no data,
      // and what it yields reaches the observers after the real block.
      decodeAndDeliver(codec, nullptr, 0, info);
      aac_pacer_->takeExtraPacket();
    }
  }
  return result;
}

// Called with mutex_ held, since the decoders share decode_buffer_. Observers see that buffer
// directly and the next decode overwrites it, so they must copy samples they want to keep.
int AudioEncodedFrameDecoder::decodeAndDeliver(webrtc::AudioDecoder& decoder,
                                               const uint8_t* data, size_t length,
                                               const rtc::EncodedAudioFrameInfo& info) {
  if (!decode_buffer_) decode_buffer_.reset(new int16_t[kDecodeBufferBytes / sizeof(int16_t)]);
  webrtc::AudioDecoder::SpeechType speech = webrtc::AudioDecoder::kSpeech;
  const int decoded = decoder.Decode(data, length, info.sampleRateHz, kDecodeBufferBytes,
                                     decode_buffer_.get(), &speech);
  const int channels = info.numberOfChannels;
  if (decoded <= 0 || channels <= 0) return 0;
  rtc::AudioFrame frame;
  // Decode counts samples over all channels: 1920 for stereo is 960 per channel.
  frame.samplesPerChannel = decoded / channels;
  frame.bytesPerSample = rtc::TWO_BYTES_PER_SAMPLE;
  frame.channels = channels;
  frame.samplesPerSec = info.sampleRateHz;
  frame.buffer = decode_buffer_.get();
  observers_.forEach([&](rtc::IAudioPcmFrameReceiver* observer) { observer->onPcmFrame(frame); });
  return 1;
}

// ---- MediaPacketSenderNode ----

namespace {

// Draws a non-zero id. The added 1 gives a tick of 0 a usable seed, as the generator needs a
// non-zero one.
uint32_t efnDrawNodeId() {
  webrtc::Random random(static_cast<uint64_t>(xpal_tick_now()) * 2654435761u + 1);
  return random.RandUnsigned(1, std::numeric_limits<uint32_t>::max());
}

}  // namespace

MediaPacketSenderNode::MediaPacketSenderNode(zorva_refptr<rtc::IMediaPacketSender> owner)
    : owner_(std::move(owner)), id_(efnDrawNodeId()) {
  if (owner_) owner_->registerPacketReceiver(this);
}

MediaPacketSenderNode::~MediaPacketSenderNode() {
  // The sender's only unregistration removes every receiver.
  if (owner_) owner_->unregisterPacketReceivers();
}

void MediaPacketSenderNode::setTarget(std::shared_ptr<IMediaDataSink> target) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The swap leaves the old target in the parameter, which is destroyed after the guard. If that
  // was the last reference, the target's destructor runs with mutex_ already released.
  target_.swap(target);
}

int MediaPacketSenderNode::HandlePacket(const uint8_t* data, size_t length,
                                        const rtc::PacketOptions& options) {
  MediaDataInfo info;
  info.timestamp = options.timestamp;
  info.audioLevelIndication = options.audioLevelIndication;
  info.payloadType = 127;
  info.senderId = id_;
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a target the packet is dropped; the result is 0 either way, and the target's own
  // answer is ignored.
  if (target_) target_->sendMediaData(data, length, info);
  return 0;
}

// ---- MediaPacketSourceNode ----

MediaPacketSourceNode::MediaPacketSourceNode(zorva_refptr<rtc::IMediaPacketSender> owner)
    : owner_(std::move(owner)), id_(efnDrawNodeId()) {
  if (owner_) owner_->registerPacketReceiver(this);
}

MediaPacketSourceNode::~MediaPacketSourceNode() {
  // This also removes receivers that other objects registered with the sender, so a sender should
  // feed one node at a time.
  if (owner_) owner_->unregisterPacketReceivers();
}

void MediaPacketSourceNode::setDownstream(std::shared_ptr<AudioNodeBase> node) {
  std::lock_guard<std::mutex> lock(mutex_);
  downstream_.swap(node);
}

// A sink takes precedence over the downstream node, which gets the bytes without the options.
// Returns the chosen receiver's result, or -1 when neither is set.
int MediaPacketSourceNode::onMediaPacket(const uint8_t* packet, size_t length,
                                         const rtc::PacketOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ready media packets go out as media data, as the packet sender's own node
  // sends them, so that they reach the receivers' media packet receivers.
  if (sink_) {
    MediaDataInfo info;
    info.timestamp = options.timestamp;
    info.audioLevelIndication = options.audioLevelIndication;
    info.payloadType = 127;
    info.senderId = id_;
    return sink_->sendMediaData(packet, length, info);
  }
  return downstream_ ? downstream_->HandlePacket(packet, length) : -1;
}

void MediaPacketSourceNode::setSink(std::shared_ptr<IMediaDataSink> sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old sink is released after the lock, as in setDownstream; null sends packets to
  // downstream_ again.
  sink_.swap(sink);
}

}  // namespace zorva::audio
