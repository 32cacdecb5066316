// The stream factory of the media edge's multipath client: from a stream's
// type id and MediaStreamMeta it picks the frame serializer, the stream
// class and the priority (ParseMediaStreamConfig) and builds the stream.
#ifndef ZP_NYT_MEDIA_MEDIA_STREAM_FACTORY_H
#define ZP_NYT_MEDIA_MEDIA_STREAM_FACTORY_H

#include <cstdint>
#include <memory>
#include <optional>

#include "nyt/network/stream_factory.h"

namespace zorva::nyt {

class MediaStreamFactory : public StreamFactory {
 public:
  static constexpr uint32_t kReservedOverhead = 34;
  static constexpr int32_t kLossAdaptiveDeadline = 50;  // ms

  // StreamFactory. Null, with the refusal logged, when the meta or type id
  // names no stream this factory builds.
  std::unique_ptr<StreamBase> CreateStream(uint16_t id, StreamOwner* owner, uint16_t type,
                                           const MetaBytes& meta, const TransportClock* clock,
                                           uint8_t direction, std::optional<uint16_t> options,
                                           uint32_t bidi) override;
  uint32_t ReservedOverhead() const override { return kReservedOverhead; }
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_MEDIA_MEDIA_STREAM_FACTORY_H
