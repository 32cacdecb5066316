// Encoded frames and ready media packets as a remote application or a peer
// may hand them over: any payload with any frame description, through the
// encoded-frame sender's delivery into the network filter (towards the
// audio transport) and the decoder node (towards PCM observers), and any
// packet through the media packet source node to a packet track's node.
// Contracts: nothing is read beyond the bytes given, every frame handed on
// is as long as stated and readable whole, decoded PCM fits its buffer, and
// a packet reaches the downstream node byte-exact or not at all.
//
// Input: a stream of operations, each an opcode byte and its fields (see
// LLVMFuzzerTestOneInput).
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/engine_codec_factories.h"
#include "audio/nodes/audio_encoded_frame_nodes.h"
#include "audio/nodes/audio_node_base.h"
#include "audio/tracks/audio_encoded_frame_sender_impl.h"
#include "fuzz/fuzz_support.h"
#include "xpal/xpal.h"

namespace harness_audio_encoded_frames {

using zorva::fuzz::check;

// Lives on the harness's stack: counting is not under test here.
class Sender : public zorva::audio::AudioEncodedFrameSenderImpl {
 public:
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
};

class PacketSender : public zorva::rtc::IMediaPacketSender {
 public:
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
  int sendMediaPacket(const uint8_t*, size_t, const zorva::rtc::PacketOptions&,
                      xpal_ref_t) override {
    return -1;
  }
  int registerPacketReceiver(zorva::rtc::IMediaPacketReceiver* r) override {
    receiver = r;
    return r != nullptr ? 1 : 0;
  }
  int unregisterPacketReceivers() override {
    receiver = nullptr;
    return 0;
  }
  zorva::rtc::IMediaPacketReceiver* receiver = nullptr;
};

class Transport : public zorva::audio::IEncodedFrameTransport {
 public:
  int sendEncodedData(const uint8_t* data, size_t length, int, bool, int64_t, uint32_t,
                      size_t sample_rate_hz, size_t) override {
    check(length == 0 || data != nullptr, "a frame with a length has bytes");
    // Reads every byte, so that a frame shorter than stated is caught.
    copy.assign(data, data + length);
    check(sample_rate_hz > 0, "only frames with a usable rate are timed");
    ++frames;
    return refuse ? -1 : 0;
  }
  std::vector<uint8_t> copy;
  int frames = 0;
  bool refuse = false;
};

class PcmObserver : public zorva::rtc::IAudioPcmFrameReceiver {
 public:
  int onPcmFrame(const zorva::rtc::AudioFrame& frame) override {
    check(frame.samplesPerChannel >= 0 && frame.channels >= 0, "counts are not negative");
    const size_t samples =
        static_cast<size_t>(frame.samplesPerChannel) * static_cast<size_t>(frame.channels);
    check(samples * sizeof(int16_t) <= zorva::audio::AudioEncodedFrameDecoder::kDecodeBufferBytes,
          "decoded PCM fits the decode buffer");
    check(samples == 0 || frame.buffer != nullptr, "PCM with a length has samples");
    const auto* pcm = static_cast<const int16_t*>(frame.buffer);
    copy.assign(pcm, pcm + samples);
    return 0;
  }
  std::vector<int16_t> copy;
};

class PacketNode : public zorva::audio::AudioNodeBase {
 public:
  int HandlePacket(const uint8_t* data, size_t length) override {
    check(expected != nullptr, "a packet arrives only while it is sent");
    check(length == expected->size(), "the packet keeps its length");
    check(length == 0 || std::memcmp(data, expected->data(), length) == 0,
          "the packet arrives byte-exact");
    ++packets;
    return 0;
  }
  const std::vector<uint8_t>* expected = nullptr;
  int packets = 0;
};

const int kCodecs[] = {0, 1, 3, 4, 5, 8, 9, 10, 11, 12, -1, INT_MAX};
const int kRates[] = {0, -8000, 8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000,
                      INT_MAX};

uint32_t word(zorva::fuzz::Choices& c) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | c.byte();
  return v;
}

// A length up to 4 KiB, with the edges and the 64 KiB limit reachable.
size_t length(zorva::fuzz::Choices& c) {
  const uint8_t form = c.byte();
  if (form == 0xFF) return 65536;
  if (form == 0xFE) return 65535;
  return (static_cast<size_t>(form & 0x0F) << 8) | c.byte();
}

// The next `n` bytes of the input, repeated when the input ends first, so
// that the fuzzer steers the payload's first bytes (codec headers).
std::vector<uint8_t> payload(zorva::fuzz::Choices& c, size_t n) {
  std::vector<uint8_t> bytes(n);
  const size_t taken = std::min(n, c.rest().size());
  for (size_t i = 0; i < taken; ++i) bytes[i] = c.byte();
  for (size_t i = taken; i < n; ++i) bytes[i] = taken == 0 ? 0 : bytes[i % taken];
  return bytes;
}

}  // namespace harness_audio_encoded_frames

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace harness_audio_encoded_frames;  // NOLINT: the harness's own helpers
  static const bool started = xpal_main_get() >= 0;
  (void)started;
  static const auto factory = std::make_shared<zorva::audio::EngineAudioDecoderFactory>();
  zorva::fuzz::Choices choices({data, size});
  Sender sender;
  PacketSender packet_sender;
  auto transport = std::make_shared<Transport>();
  PcmObserver observer;
  auto node = std::make_shared<PacketNode>();
  {
    zorva::audio::AudioNetworkFilter filter{zorva::zorva_refptr<zorva::rtc::IAudioEncodedFrameSender>(&sender)};
    zorva::audio::AudioEncodedFrameDecoder decoder(
        zorva::zorva_refptr<zorva::rtc::IAudioEncodedFrameSender>(&sender), [] { return factory; });
    zorva::audio::MediaPacketSourceNode source{zorva::zorva_refptr<zorva::rtc::IMediaPacketSender>(&packet_sender)};
    check(packet_sender.receiver == &source, "the source node registers with its sender");
    filter.setTransport(transport);
    decoder.addObserver(&observer);
    source.setDownstream(node);
    for (int op = 0; op < 48 && !choices.rest().empty(); ++op) {
      const uint8_t code = choices.byte() % 4;
      if (code == 0) {
        zorva::rtc::EncodedAudioFrameInfo info;
        const uint8_t form = choices.byte();
        info.codec = (form & 0x80) ? static_cast<int>(word(choices)) : kCodecs[form % 12];
        const uint8_t rate = choices.byte();
        info.sampleRateHz = (rate & 0x80) ? static_cast<int>(word(choices)) : kRates[rate % 12];
        info.samplesPerChannel = static_cast<int>(static_cast<int16_t>(word(choices)));
        info.numberOfChannels = static_cast<int>(choices.byte() % 10) - 1;
        const uint8_t flags = choices.byte();
        info.speech = flags & 1;
        info.sendEvenIfEmpty = flags & 2;
        info.captureTimeMs = (flags & 4) ? static_cast<int64_t>(word(choices)) << 8 : 0;
        transport->refuse = flags & 8;
        const size_t n = length(choices) % 8192;
        const std::vector<uint8_t> bytes = payload(choices, n);
        // Exactly the bytes named, so that a read past them is caught.
        std::unique_ptr<uint8_t[]> exact(n > 0 ? new uint8_t[n] : nullptr);
        if (n > 0) std::memcpy(exact.get(), bytes.data(), n);
        sender.deliverEncodedAudioFrame(exact.get(), n, info);
      } else if (code == 1) {
        const size_t n = length(choices);
        const std::vector<uint8_t> bytes = payload(choices, n);
        std::unique_ptr<uint8_t[]> exact(n > 0 ? new uint8_t[n] : nullptr);
        if (n > 0) std::memcpy(exact.get(), bytes.data(), n);
        zorva::rtc::PacketOptions options;
        options.timestamp = word(choices);
        options.audioLevelIndication = choices.byte();
        node->expected = &bytes;
        const int before = node->packets;
        const int rc = source.onMediaPacket(exact.get(), n, options);
        node->expected = nullptr;
        check(rc == 0 ? node->packets == before + 1 : node->packets == before,
              "a packet taken was delivered once");
      } else if (code == 2) {
        const uint8_t which = choices.byte();
        if (which & 1) filter.setTransport((which & 2) ? transport : nullptr);
        if (which & 4) source.setDownstream((which & 8) ? node : nullptr);
      } else {
        // The same frame through the nodes directly, as a track's engine
        // may also call them.
        zorva::rtc::EncodedAudioFrameInfo info;
        info.codec = kCodecs[choices.byte() % 12];
        info.sampleRateHz = kRates[choices.byte() % 12];
        info.samplesPerChannel = static_cast<int>(choices.byte()) * 10;
        info.numberOfChannels = choices.byte() % 3;
        const size_t n = choices.byte();
        const std::vector<uint8_t> bytes = payload(choices, n);
        std::unique_ptr<uint8_t[]> exact(n > 0 ? new uint8_t[n] : nullptr);
        if (n > 0) std::memcpy(exact.get(), bytes.data(), n);
        decoder.onEncodedFrame(exact.get(), n, info);
        filter.onEncodedFrame(exact.get(), n, info);
      }
    }
    decoder.removeObserver(nullptr);
  }
  check(sender.removeReceiver(nullptr) == 0, "the nodes left the sender with their lives");
  check(packet_sender.receiver == nullptr, "the source node left its sender");
  return 0;
}
