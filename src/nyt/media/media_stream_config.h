// The media stream factory's decision for one stream: serializer kind,
// stream class, priority and writer settings, from the type id and the meta.
#ifndef ZP_NYT_MEDIA_MEDIA_STREAM_CONFIG_H
#define ZP_NYT_MEDIA_MEDIA_STREAM_CONFIG_H

#include <cstdint>
#include <optional>

#include "nyt/stream/stream_base.h"

namespace zorva::nyt {

struct MediaStreamConfig {
  uint8_t serializer_kind = 6;  // 6: none
  uint8_t stream_class = 12;    // 12: none
  uint8_t total_length = 0;
  uint8_t width_code = 0;
  uint32_t channel_id = 0;
  uint32_t user_id = 0;
  uint32_t third_id = 0;
  uint8_t priority = 4;
  uint16_t writer_parameter = 5;
  uint16_t options = 0;
  uint32_t fec_writer_parameter = 0;
  uint16_t stream_id = 0;
};

// Fills `config`; false (each refusal logged) when the meta or type id names
// no stream this factory builds.
bool ParseMediaStreamConfig(uint16_t id, uint16_t type, const MetaBytes& meta, std::optional<uint16_t> options,
                            MediaStreamConfig* config);

}  // namespace zorva::nyt

#endif  // ZP_NYT_MEDIA_MEDIA_STREAM_CONFIG_H
