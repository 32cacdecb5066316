/*
 * Builds a stream in three steps: ParseMediaStreamConfig decides, CreateMediaFrameSerializer makes
 * the framing, and a switch on the stream class picks the concrete stream. The serializer is moved
 * into the one stream that gets built. Plain classes share a helper that packs pairing and a mode
 * number into a single 64-bit argument, while the media classes take a MediaStreamSettings. The
 * priority is applied once at the end, whichever stream was built.
 */
#include "nyt/media/media_stream_factory.h"

#include "nyt/base/logging.h"
#include "nyt/media/media_frame_serializer.h"
#include "nyt/media/media_stream.h"
#include "nyt/media/media_stream_config.h"
#include "nyt/stream/reliable_stream.h"
#include "nyt/stream/stream_serializer.h"

namespace zorva::nyt {
namespace {

constexpr uint64_t kMediaFactoryRetransmitUnlimited = 255;

// Bit 0 says that a pairing exists and the pair id starts at bit 16, so pair id 7 gives 1 + 7 *
// 65536 = 458753. The flag keeps pair id 0 distinct from no pairing, which gives 0.
uint64_t mediaFactoryPairing(uint32_t bidi) {
  return BidiHasPairing(bidi) ? (1u | (uint64_t{BidiPairId(bidi)} << 16)) : 0;
}

// The general and plain classes frame with the serializer the table picked,
// as a peer reading the same meta expects.
std::unique_ptr<StreamBase> mediaFactoryGeneral(uint16_t id, StreamOwner* owner,
                                                std::unique_ptr<MediaFrameSerializer> media,
                                                uint16_t type, const MetaBytes& meta,
                                                const TransportClock* clock, uint8_t direction,
                                                uint32_t mode, uint32_t bidi) {
  // The mode takes the upper 32 bits, clear of the pairing as long as the pair id fits in 16 bits.
  // Mode 2 with pair id 7 gives 0x200070001.
  const uint64_t a = mediaFactoryPairing(bidi) | (uint64_t{mode} << 32);
  return std::make_unique<PlainStream>(id, owner,
                                       std::make_unique<StreamSerializer>(std::move(media)), type,
                                       meta, clock, direction, a, kMediaFactoryRetransmitUnlimited);
}

}  // namespace

std::unique_ptr<StreamBase> MediaStreamFactory::CreateStream(uint16_t id, StreamOwner* owner,
                                                             uint16_t type, const MetaBytes& meta,
                                                             const TransportClock* clock,
                                                             uint8_t direction,
                                                             std::optional<uint16_t> options,
                                                             uint32_t bidi) {
  MediaStreamConfig config;
  if (!ParseMediaStreamConfig(id, type, meta, options, &config)) return nullptr;
  // Only the low 16 bits of third_id reach the serializer.
  std::unique_ptr<MediaFrameSerializer> media = CreateMediaFrameSerializer(
      config.serializer_kind, config.width_code, config.total_length != 0, config.channel_id,
      config.user_id, static_cast<uint16_t>(config.third_id));
  if (!media) {
    NYT_LOG(2) << "Failed to create serializer.";
    return nullptr;
  }
  MediaStreamSettings settings;
  settings.options = config.options;
  settings.bidi = bidi;
  std::unique_ptr<StreamBase> stream;
  switch (config.stream_class) {
    case 0:
      stream = mediaFactoryGeneral(id, owner, std::move(media), type, meta, clock, direction, 0, bidi);
      break;
    case 1:
      // Class 1 differs from class 0 only in passing 0 for bidi, so the caller's value does not
      // reach this stream.
      stream = mediaFactoryGeneral(id, owner, std::move(media), type, meta, clock, direction, 0, 0);
      break;
    case 2:
      stream = mediaFactoryGeneral(id, owner, std::move(media), type, meta, clock, direction, 1, bidi);
      break;
    case 3:
    case 4:
      settings.writer_mode = 0;
      settings.retransmit_deadline = kLossAdaptiveDeadline;
      stream = std::make_unique<LossAdaptiveMediaStream>(id, owner, std::move(media), type, meta,
                                                         clock, direction, settings);
      break;
    case 5: {
      // b and d each pack two 32-bit values, low half first: b holds 32768 twice, d holds 16777216
      // and 1.
      const uint64_t b = 32768 | (uint64_t{32768} << 32);
      const uint64_t c = ReliableStream::kMaxWriterCache;
      const uint64_t d = 16777216 | (uint64_t{1} << 32);
      stream = std::make_unique<ReliableStream>(
          id, owner, std::make_unique<StreamSerializer>(std::move(media)), type, meta, clock,
          direction, mediaFactoryPairing(bidi), b, c, d);
      break;
    }
    case 6:
      settings.writer_mode = 1;
      stream = std::make_unique<FragmentingMediaStream>(id, owner, std::move(media), type, meta,
                                                        clock, direction, settings);
      break;
    case 7:
      stream = mediaFactoryGeneral(id, owner, std::move(media), type, meta, clock, direction, 2, bidi);
      break;
    case 8:
      settings.writer_mode = 2;
      // The stream is told type 8 whatever type id the caller gave; the two can differ because a
      // version 2 meta picks its own class.
      stream = std::make_unique<FragmentingMediaStream>(id, owner, std::move(media), 8, meta, clock,
                                                        direction, settings);
      break;
    case 9:
      settings.writer_mode = 1;
      stream = std::make_unique<MediaStream>(id, owner, std::move(media), type, meta, clock,
                                             direction, settings);
      break;
    case 10:
    case 11:
      // The parser has already limited this value to 0 through 3; it travels in the mode's place,
      // the upper 32 bits.
      stream = mediaFactoryGeneral(id, owner, std::move(media), type, meta, clock, direction,
                                   config.fec_writer_parameter, bidi);
      break;
    default:
      return nullptr;
  }
  stream->SetPriority(config.priority, false);
  return stream;
}

}  // namespace zorva::nyt
