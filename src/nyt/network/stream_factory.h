// The host's stream factory: how a session gets the stream object for every
// stream opened locally or by the peer. Concrete factories decide from the
// type id and the meta bytes which stream class to build.
#ifndef ZP_NYT_NETWORK_STREAM_FACTORY_H
#define ZP_NYT_NETWORK_STREAM_FACTORY_H

#include <cstdint>
#include <memory>
#include <optional>

#include "nyt/stream/stream_base.h"

namespace zorva::nyt {

class TransportClock;

// Packed pairing description handed to stream creation: low byte non-zero
// when the stream belongs to a bidirectional pair, bits 16-31 the pair id.
inline constexpr uint32_t MakeBidi(uint16_t pair_id) { return (uint32_t{pair_id} << 16) | 1u; }
inline constexpr bool BidiHasPairing(uint32_t bidi) { return (bidi & 0xFF) != 0; }
inline constexpr uint16_t BidiPairId(uint32_t bidi) { return static_cast<uint16_t>(bidi >> 16); }

// A counted reference to a stream: the session's maps and a bidirectional
// pair each hold one; the last one released ends the stream through
// StreamBase::Release.
using StreamRef = std::shared_ptr<StreamBase>;
inline StreamRef MakeStreamRef(std::unique_ptr<StreamBase> stream) {
  return StreamRef(stream.release(), [](StreamBase* s) {
    if (s != nullptr) s->Release();
  });
}

class StreamFactory {
 public:
  static constexpr uint8_t kOutgoing = 2;
  static constexpr uint8_t kIncoming = 1;

  virtual ~StreamFactory() = default;
  // A new stream, or null when the type or meta is refused. `owner` and
  // `clock` outlive the stream; `options` is absent for incoming streams.
  // The session ends the stream with StreamBase::Release, never by delete.
  virtual std::unique_ptr<StreamBase> CreateStream(uint16_t id, StreamOwner* owner, uint16_t type,
                                                   const MetaBytes& meta, const TransportClock* clock,
                                                   uint8_t direction, std::optional<uint16_t> options,
                                                   uint32_t bidi) = 0;
  // Bytes the factory's streams keep free in every stream-frame payload.
  virtual uint32_t ReservedOverhead() const = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_STREAM_FACTORY_H
