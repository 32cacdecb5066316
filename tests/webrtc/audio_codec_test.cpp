// The audio encoder and decoder bases and their records.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commons/diag/trace_recorder.h"
#include "webrtc/api/audio_codecs/audio_decoder.h"
#include "webrtc/api/audio_codecs/audio_encoder.h"
#include "webrtc/api/rtp_headers.h"
#include "webrtc/api/rtp_packet_info.h"

namespace {

// Appends one byte per input sample pair, and reports `misreport` extra.
class PairEncoder : public webrtc::AudioEncoder {
 public:
  // With `misreport` above 0 the encoder claims more bytes than it appends. That breaks the rule
  // Encode enforces on its codecs and lets a test provoke the check.
  explicit PairEncoder(size_t misreport = 0) : misreport_(misreport) {}
  int SampleRateHz() const override { return 48000; }
  size_t NumChannels() const override { return 2; }
  size_t Num10MsFramesInNextPacket() const override { return 1; }
  size_t Max10MsFramesInAPacket() const override { return 1; }
  int GetTargetBitrate() const override { return 64000; }
  void Reset() override {}

 protected:
  // Appends to `encoded` without clearing it, so a caller that reuses the buffer finds the new
  // bytes behind the old ones. A block of 960 samples gives 480 bytes.
  EncodedInfo EncodeImpl(uint32_t rtp_timestamp, std::span<const int16_t> audio,
                         rtc::Buffer* encoded) override {
    std::vector<uint8_t> bytes(audio.size() / 2);
    // Takes the first sample of each pair and keeps its low 8 bits; the second sample of the pair
    // is dropped.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(audio[2 * i]);
    encoded->AppendData(bytes.data(), bytes.size());
    EncodedInfo info;
    info.encoded_bytes = bytes.size() + misreport_;
    info.encoded_timestamp = rtp_timestamp;
    info.payload_type = 111;
    return info;
  }

 private:
  size_t misreport_;
};

TEST(AudioCodecInterfaces, EncodeTakesOneBlockAndChecksTheCodec) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary, so
  // threads of this process cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PairEncoder encoder;
  EXPECT_EQ(encoder.RtpTimestampRateHz(), 48000);
  // One 10 ms block at 48 kHz is 480 samples per channel, and two interleaved channels make 960.
  std::vector<int16_t> block(960, 3);
  rtc::Buffer out;
  const auto info = encoder.Encode(1000, block, &out);
  EXPECT_EQ(info.encoded_bytes, 480u);
  EXPECT_EQ(info.encoded_timestamp, 1000u);
  // PairEncoder leaves `speech` untouched, so this pins the default of EncodedInfo.
  EXPECT_TRUE(info.speech);
  EXPECT_EQ(out.size(), 480u);
  // 480 samples would be a full block for one channel, but this codec has two, so Encode stops the
  // process before EncodeImpl sees the block.
  std::vector<int16_t> half(480);
  EXPECT_DEATH(encoder.Encode(0, half, &out),
               "api/audio_codecs/audio_encoder, line 41\n.*\\(480 vs\\. 960\\)");
  // `out` still holds the 480 bytes of the first call, since the death statement above ran in a
  // child process. The check therefore has to compare the growth of the buffer: 480 bytes were
  // added and 481 were claimed.
  PairEncoder liar(1);
  EXPECT_DEATH(liar.Encode(0, block, &out),
               "line 45\n.*encoded->size\\(\\) - old_size == info.encoded_bytes \\(480 vs\\. 481\\)");
}

TEST(AudioCodecInterfaces, EncodedInfoCopiesItsParts) {
  webrtc::AudioEncoder::EncodedInfo info;
  info.encoded_bytes = 10;
  info.redundant.push_back({});
  info.redundant.back().payload_type = 96;
  // The copy is taken before the move below, so it must hold its own redundant entries, not share
  // those of `info`.
  const webrtc::AudioEncoder::EncodedInfo copy = info;
  EXPECT_EQ(copy.encoded_bytes, 10u);
  ASSERT_EQ(copy.redundant.size(), 1u);
  EXPECT_EQ(copy.redundant[0].payload_type, 96);
  webrtc::AudioEncoder::EncodedInfo moved = std::move(info);
  EXPECT_EQ(moved.redundant.size(), 1u);
}

// Stereo packets of 480 samples per channel; records what reaches the codec.
class StereoDecoder : public webrtc::AudioDecoder {
 public:
  void ParsePayloadInto(rtc::Buffer&, uint32_t, ParseScratch&) override {}
  void Reset() override {}
  // Gives samples per channel, so a packet needs 480 * 2 channels * 2 bytes = 1920 bytes of room.
  // An empty payload has no known duration, which is why a lost packet gets past the room check.
  int PacketDuration(const uint8_t*, size_t encoded_len) const override {
    return encoded_len == 0 ? -1 : 480;
  }
  int SampleRateHz() const override { return 48000; }
  size_t Channels() const override { return 2; }
  int calls = 0;
  // Starts as a non-null marker that is never dereferenced. A later null can then only come from a
  // DecodeInternal call that really received null.
  const uint8_t* last_payload = reinterpret_cast<const uint8_t*>(1);
  size_t last_room = 0;

 protected:
  // Writes no samples; it just notes its arguments, so the tests can tell a call that reached the
  // codec from one that Decode refused.
  int DecodeInternal(const uint8_t* encoded, size_t, int, size_t max_decoded_bytes, int16_t*,
                     SpeechType* type) override {
    ++calls;
    last_payload = encoded;
    last_room = max_decoded_bytes;
    *type = ConvertSpeechType(2);
    // The return value counts the samples of both channels together, 480 * 2, unlike
    // PacketDuration, which counts one channel.
    return 960;
  }
};

TEST(AudioCodecInterfaces, DecodeNeedsRoomForThePacket) {
  StereoDecoder decoder;
  std::vector<int16_t> out(960);
  const uint8_t payload[4] = {};
  webrtc::AudioDecoder::SpeechType type = webrtc::AudioDecoder::kSpeech;
  // One byte short of the 1920 the packet needs. The call count of 0 below shows that the refusal
  // comes before the codec runs.
  EXPECT_EQ(decoder.Decode(payload, 4, 48000, 1919, out.data(), &type), -1);
  EXPECT_EQ(decoder.calls, 0);
  EXPECT_EQ(decoder.Decode(payload, 4, 48000, 1920, out.data(), &type), 960);
  // `type` was set to kSpeech beforehand, so this value must have come through
  // ConvertSpeechType(2).
  EXPECT_EQ(type, webrtc::AudioDecoder::kComfortNoise);
  // A lost packet: null and empty reach the codec unchanged.
  EXPECT_EQ(decoder.Decode(nullptr, 0, 48000, 0, out.data(), &type), 960);
  EXPECT_EQ(decoder.last_payload, nullptr);
  // StereoDecoder overrides nothing for redundant payloads, so the base has to route them to the
  // same DecodeInternal. This is the third counted call.
  EXPECT_EQ(decoder.DecodeRedundant(payload, 4, 48000, 1920, out.data(), &type), 960);
  EXPECT_EQ(decoder.last_room, 1920u) << "the room reaches the codec";
  EXPECT_EQ(decoder.calls, 3);
  // Of the values tried here 2 alone means comfort noise; its neighbours and a negative value fall
  // back to speech.
  for (int16_t t : {int16_t{0}, int16_t{1}, int16_t{3}, int16_t{-1}}) {
    EXPECT_EQ(webrtc::AudioDecoder::ConvertSpeechType(t), webrtc::AudioDecoder::kSpeech);
  }
}

class CountingFrame : public webrtc::AudioDecoder::EncodedFrame {
 public:
  // Borrows the counter, which must outlive the frame because the destructor writes to it.
  explicit CountingFrame(int* destroyed) : destroyed_(destroyed) {}
  ~CountingFrame() override { ++*destroyed_; }
  size_t Duration() const override { return 480; }
  std::optional<DecodeResult> Decode(std::span<int16_t>) const override { return std::nullopt; }

 private:
  int* destroyed_;
};

TEST(AudioCodecInterfaces, ParseResultOwnsItsFrame) {
  // Declared outside the inner block so that it is still there when the frame dies at the end of
  // that block.
  int destroyed = 0;
  {
    webrtc::AudioDecoder::ParseResult result(7, 1, std::make_unique<CountingFrame>(&destroyed));
    EXPECT_FALSE(result.frame->IsDtxPacket());
    EXPECT_FALSE(result.frame->IsRedundant());
    webrtc::AudioDecoder::ParseResult moved = std::move(result);
    EXPECT_EQ(moved.timestamp, 7u);
    // Both ParseResult objects are alive here. The move must hand the frame over without
    // destroying it, and the end of the block must then destroy it once, not twice.
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(AudioCodecInterfaces, ArrivalInfoDefaultsAndMove) {
  const webrtc::RtpPacketArrivalInfo none;
  // INT64_MIN stands for no receive time, so 0 stays usable as a real time.
  EXPECT_EQ(none.receive_time_ms, INT64_MIN);
  EXPECT_FALSE(none.audio_level.has_value());
  std::vector<uint32_t> csrcs = {1, 2, 3};
  // Remembers the heap storage before the move. Move construction of a vector keeps its storage,
  // so an equal address later proves that no element was copied along the way.
  const uint32_t* storage = csrcs.data();
  const webrtc::RtpPacketArrivalInfo info(9, std::move(csrcs), 160, uint8_t{30}, std::nullopt, 500);
  EXPECT_EQ(info.csrcs.data(), storage);  // taken over, not copied
  EXPECT_EQ(info.audio_level, 30);
  EXPECT_EQ(info.receive_time_ms, 500);
}

// A codec that cannot tell a payload's duration before decoding it: every
// payload byte becomes one sample. Only the room it is given keeps it inside
// its output.
class UnknownLengthDecoder : public webrtc::AudioDecoder {
 public:
  void ParsePayloadInto(rtc::Buffer&, uint32_t, ParseScratch&) override {}
  void Reset() override {}
  // Without a duration the base cannot compute the room a packet needs, so the check falls to
  // DecodeInternal.
  int PacketDuration(const uint8_t*, size_t) const override { return -1; }
  int SampleRateHz() const override { return 16000; }
  size_t Channels() const override { return 1; }

 protected:
  int DecodeInternal(const uint8_t* encoded, size_t encoded_len, int, size_t max_decoded_bytes,
                     int16_t* decoded, SpeechType* type) override {
    // Compares in bytes and before the first write. 50 payload bytes need 100 bytes of room: 100
    // passes, 98 is refused with the output untouched.
    if (encoded_len * sizeof(int16_t) > max_decoded_bytes) return -1;
    for (size_t i = 0; i < encoded_len; ++i) decoded[i] = encoded[i];
    *type = kSpeech;
    return static_cast<int>(encoded_len);
  }
};

TEST(AudioCodecInterfaces, UnknownDurationStillHonoursTheRoom) {
  UnknownLengthDecoder decoder;
  // Exactly sized heap areas, so that a write past them trips the sanitizer.
  const std::vector<uint8_t> payload(50, 7);
  webrtc::AudioDecoder::SpeechType type = webrtc::AudioDecoder::kComfortNoise;
  // 50 samples are exactly the 100 bytes of room passed below. `type` starts as comfort noise so
  // that kSpeech afterwards shows the codec wrote it.
  auto fits = std::make_unique<int16_t[]>(50);
  EXPECT_EQ(decoder.Decode(payload.data(), payload.size(), 16000, 100, fits.get(), &type), 50);
  EXPECT_EQ(fits[49], 7);
  EXPECT_EQ(type, webrtc::AudioDecoder::kSpeech);
  // One sample fewer, and the room shrinks with it to 98 bytes. If either entry point lost or
  // altered the room on its way to the codec, the loop would run past this array.
  auto small = std::make_unique<int16_t[]>(49);
  EXPECT_EQ(decoder.Decode(payload.data(), payload.size(), 16000, 98, small.get(), &type), -1);
  EXPECT_EQ(decoder.DecodeRedundant(payload.data(), payload.size(), 16000, 98, small.get(), &type),
            -1);
}

// Implements only what a codec must; everything else is the base's answer.
class BareEncoder : public webrtc::AudioEncoder {
 public:
  int SampleRateHz() const override { return 16000; }
  size_t NumChannels() const override { return 1; }
  size_t Num10MsFramesInNextPacket() const override { return 2; }
  size_t Max10MsFramesInAPacket() const override { return 2; }
  int GetTargetBitrate() const override { return 32000; }
  void Reset() override {}
  // Records what the two-value bandwidth notification received.
  void OnUplinkBandwidthAndProbe(int target_bps, std::optional<int64_t> probing_bps) override {
    last_target = target_bps;
    last_probe_given = probing_bps.has_value();
  }
  int last_target = 0;
  // Starts as true, so that false can only be the result of a notification without a probing rate.
  bool last_probe_given = true;

 protected:
  // Produces no bytes and a default EncodedInfo, which agree with each other; the class exists for
  // its base's answers, not for encoding.
  EncodedInfo EncodeImpl(uint32_t, std::span<const int16_t>, rtc::Buffer*) override { return {}; }
};

// The decoder counterpart of BareEncoder: it overrides what it must to be instantiated and leaves
// the queries to the base.
class BareDecoder : public webrtc::AudioDecoder {
 public:
  void ParsePayloadInto(rtc::Buffer&, uint32_t, ParseScratch&) override {}
  void Reset() override {}
  int PacketDuration(const uint8_t*, size_t) const override { return 0; }
  int SampleRateHz() const override { return 8000; }
  size_t Channels() const override { return 1; }

 protected:
  int DecodeInternal(const uint8_t*, size_t, int, size_t, int16_t*, SpeechType*) override {
    return 0;
  }
};

TEST(AudioCodecInterfaces, BaseAnswersForWhatACodecLeavesOut) {
  BareEncoder encoder;
  // Without an override the RTP clock runs at the codec's own sample rate.
  EXPECT_EQ(encoder.RtpTimestampRateHz(), 16000);
  // Features can be switched off, never on.
  EXPECT_TRUE(encoder.SetFec(false));
  EXPECT_FALSE(encoder.SetFec(true));
  EXPECT_TRUE(encoder.SetDtx(false));
  EXPECT_FALSE(encoder.SetDtx(true));
  EXPECT_FALSE(encoder.GetDtx());
  EXPECT_FALSE(encoder.SetApplication(1));
  EXPECT_FALSE(encoder.EnableNetworkAdaptation("{}"));
  EXPECT_TRUE(encoder.ReclaimContainedEncoders().empty());
  EXPECT_FALSE(encoder.GetFrameLengthRange().has_value());
  const auto stats = encoder.GetAdaptationStats();
  // Tests whether the optionals are present, not their values, so a counter reported as 0 would
  // fail here too.
  EXPECT_FALSE(stats.bitrate_actions || stats.channel_actions || stats.dtx_actions ||
               stats.fec_actions || stats.frame_length_increases ||
               stats.frame_length_decreases || stats.uplink_packet_loss_fraction);
  encoder.OnUplinkBandwidth(24000);
  EXPECT_EQ(encoder.last_target, 24000);
  EXPECT_FALSE(encoder.last_probe_given) << "the one-value form passes no probing rate";
  EXPECT_EQ(encoder.QueryA(), 0);
  EXPECT_EQ(encoder.QueryB(), 0);
  EXPECT_EQ(encoder.QueryC(), -1);

  BareDecoder decoder;
  const int answers[] = {decoder.QueryA(), decoder.QueryB(), decoder.QueryC(),
                         decoder.QueryD(), decoder.QueryE(), decoder.QueryF()};
  // Matched to `answers` by position: the fifth query is the one whose default is -2 instead of 0.
  const int expected[] = {0, 0, 0, 0, -2, 0};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(answers[i], expected[i]) << "query " << i;
}

TEST(AudioCodecInterfaces, ArrivalInfoFromAHeader) {
  webrtc::RTPHeader header;
  header.ssrc = 0x11223344;
  header.timestamp = 960;
  // The count decides how many list entries are taken, so just 5 and 6 appear although the array
  // has room for 15.
  header.numCSRCs = 2;
  header.arrOfCSRCs[0] = 5;
  header.arrOfCSRCs[1] = 6;
  const webrtc::RtpPacketArrivalInfo plain(header, 42);
  EXPECT_EQ(plain.ssrc, 0x11223344u);
  EXPECT_EQ(plain.rtp_timestamp, 960u);
  EXPECT_EQ(plain.csrcs, (std::vector<uint32_t>{5, 6}));
  EXPECT_FALSE(plain.audio_level.has_value());
  EXPECT_FALSE(plain.capture_time_ms.has_value());
  EXPECT_EQ(plain.receive_time_ms, 42);
  // A count beyond the list (a hostile header) keeps the 15 entries there are.
  for (uint32_t i = 0; i < webrtc::RTPHeader::kMaxCsrcs; ++i) header.arrOfCSRCs[i] = 100 + i;
  // The count is clamped to the 15 entries of the array. They run from 100 to 114, so the last one
  // kept is 100 + 14.
  header.numCSRCs = 200;
  // Whether a level exists is decided by this flag and not by the value, so a level of 0 must
  // survive as a present optional.
  header.extension.hasAudioLevel = true;
  header.extension.audioLevel = 0;
  const webrtc::RtpPacketArrivalInfo crowded(header, 43);
  ASSERT_EQ(crowded.csrcs.size(), 15u);
  EXPECT_EQ(crowded.csrcs.back(), 114u);
  ASSERT_TRUE(crowded.audio_level.has_value()) << "level 0 is a level";
  EXPECT_EQ(*crowded.audio_level, 0);
}

// Encode and Decode each record one scope in the engine's trace category,
// also when Decode refuses a packet.
TEST(AudioCodecInterfaces, EncodeAndDecodeAreTraced) {
  using zorva::commons::TraceRecorder;
  // Asks for 64 records, far more than the four expected, and limits recording to one category so
  // that other parts of the engine add nothing.
  ASSERT_EQ(TraceRecorder::start(64, zorva::commons::kTraceWebrtc), 1);
  PairEncoder encoder;
  std::vector<int16_t> block(960, 1);
  rtc::Buffer out;
  encoder.Encode(0, block, &out);
  StereoDecoder decoder;
  std::vector<int16_t> decoded(960);
  const uint8_t payload[4] = {};
  webrtc::AudioDecoder::SpeechType type = webrtc::AudioDecoder::kSpeech;
  // 10 bytes of room against the 1920 needed makes Decode return early. Its scope must still be
  // closed by an end record.
  EXPECT_EQ(decoder.Decode(payload, 4, 48000, 10, decoded.data(), &type), -1);
  std::vector<std::pair<std::string, char>> records;
  // Captures nothing and receives the result vector through `context`, since the recorder hands
  // back a plain pointer. The names are copied into strings, so they can be compared after the
  // snapshot is gone.
  auto dump = [](const TraceRecorder::Snapshot& snapshot, void* context) {
    auto* out = static_cast<std::vector<std::pair<std::string, char>>*>(context);
    // Bounded by both counts, so the index stays inside the record array even if more was written
    // than it holds.
    for (uint32_t i = 0; i < snapshot.written && i < snapshot.capacity; ++i) {
      const auto& r = snapshot.records[i];
      out->emplace_back(r.name, static_cast<char>(r.flags & zorva::commons::kTraceFlagPhaseMask));
    }
  };
  ASSERT_TRUE(TraceRecorder::stop(dump, &records));
  // Begin and end must alternate in call order; a missing 'E' at the end would mean the refusal
  // path left its scope open.
  EXPECT_EQ(records, (std::vector<std::pair<std::string, char>>{{"AudioEncoder::Encode", 'B'},
                                                                {"AudioEncoder::Encode", 'E'},
                                                                {"AudioDecoder::Decode", 'B'},
                                                                {"AudioDecoder::Decode", 'E'}}));
}

}  // namespace
