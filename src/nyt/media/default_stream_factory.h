// The stream factory the host's transport adapter installs for its own
// streams (type ids 0 to 9). Type 2 is the reliable stream that carries the
// messaging link; it is opened with empty meta.
#ifndef ZP_NYT_MEDIA_DEFAULT_STREAM_FACTORY_H
#define ZP_NYT_MEDIA_DEFAULT_STREAM_FACTORY_H

#include <cstdint>
#include <memory>
#include <optional>

#include "nyt/network/stream_factory.h"

namespace zorva::nyt {

// Told the writer settings of an outgoing stream of type 0, 2, 4, 5, 6 or 7
// before the stream is built (before its pairing is applied).
class StreamConfigListener {
 public:
  virtual ~StreamConfigListener() = default;
  virtual void OnStreamConfig(uint16_t type, std::optional<uint16_t> options, const StreamWriterConfig& writer) = 0;
};

class DefaultStreamFactory : public StreamFactory {
 public:
  static constexpr uint32_t kReservedOverhead = 50;

  // `listener` may be null; otherwise it outlives the factory.
  explicit DefaultStreamFactory(StreamConfigListener* listener) : listener_(listener) {}

  // StreamFactory
  std::unique_ptr<StreamBase> CreateStream(uint16_t id, StreamOwner* owner, uint16_t type, const MetaBytes& meta,
                                           const TransportClock* clock, uint8_t direction,
                                           std::optional<uint16_t> options, uint32_t bidi) override;
  uint32_t ReservedOverhead() const override { return kReservedOverhead; }

 private:
  StreamConfigListener* listener_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_MEDIA_DEFAULT_STREAM_FACTORY_H
