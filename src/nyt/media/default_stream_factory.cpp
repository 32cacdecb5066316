#include "nyt/media/default_stream_factory.h"

#include "nyt/media/media_frame_serializer.h"
#include "nyt/media/media_stream.h"
#include "nyt/stream/reliable_stream.h"

namespace zorva::nyt {
namespace {

enum class DefaultStreamKind : uint8_t { kGeneral, kPlain, kMedia, kReliable };

struct DefaultStreamEntry {
  DefaultStreamKind kind;
  uint32_t writer_mode;
  uint32_t writer_parameter;
  bool tell_listener;
};

// By type id.
constexpr DefaultStreamEntry kDefaultStreamTable[] = {
    {DefaultStreamKind::kGeneral, 0, 5, true},    // 0
    {DefaultStreamKind::kPlain, 0, 0, false},     // 1
    {DefaultStreamKind::kReliable, 0, 0, true},   // 2
    {DefaultStreamKind::kMedia, 0, 5, false},     // 3
    {DefaultStreamKind::kReliable, 1, 0, true},   // 4
    {DefaultStreamKind::kGeneral, 2, 5, true},    // 5
    {DefaultStreamKind::kReliable, 2, 0, true},   // 6
    {DefaultStreamKind::kGeneral, 4, 5, true},    // 7
    {DefaultStreamKind::kGeneral, 3, 5, false},   // 8
    {DefaultStreamKind::kReliable, 3, 0, false},  // 9
};

constexpr uint64_t kDefaultRetransmitUnlimited = 255;
constexpr int32_t kDefaultMediaDeadline = 50;  // ms

}  // namespace

std::unique_ptr<StreamBase> DefaultStreamFactory::CreateStream(uint16_t id, StreamOwner* owner,
                                                               uint16_t type, const MetaBytes& meta,
                                                               const TransportClock* clock,
                                                               uint8_t direction,
                                                               std::optional<uint16_t> options,
                                                               uint32_t bidi) {
  if (type >= std::size(kDefaultStreamTable)) return nullptr;
  const DefaultStreamEntry& entry = kDefaultStreamTable[type];
  if (entry.tell_listener && direction == kOutgoing && listener_ != nullptr) {
    listener_->OnStreamConfig(type, options,
                              StreamWriterConfig{entry.writer_mode, entry.writer_parameter});
  }
  const uint64_t pairing = BidiHasPairing(bidi) ? (1u | (uint64_t{BidiPairId(bidi)} << 16)) : 0;
  const uint64_t a = pairing | (uint64_t{entry.writer_mode} << 32);
  if (entry.kind == DefaultStreamKind::kPlain) {
    return std::make_unique<PlainStream>(id, owner, type, meta, clock, direction, 0,
                                         kDefaultRetransmitUnlimited);
  }
  if (entry.kind == DefaultStreamKind::kMedia) {
    MediaStreamSettings settings;
    settings.writer_mode = entry.writer_mode;
    settings.retransmit_deadline = kDefaultMediaDeadline;
    settings.options = options.value_or(0);
    settings.bidi = bidi;
    return std::make_unique<MediaStream>(id, owner,
                                         CreateMediaFrameSerializer(0, 1, false, 0, 0, 0), type,
                                         meta, clock, direction, settings);
  }
  if (entry.kind == DefaultStreamKind::kGeneral) {
    return std::make_unique<PlainStream>(id, owner, type, meta, clock, direction, a,
                                         kDefaultRetransmitUnlimited);
  }
  const uint64_t b = 32768 | (uint64_t{32768} << 32);
  const uint64_t c = ReliableStream::kMaxWriterCache;
  const uint64_t d = 16777216 | (uint64_t{1} << 32);
  return std::make_unique<ReliableStream>(id, owner, type, meta, clock, direction, a, b, c, d);
}

}  // namespace zorva::nyt
