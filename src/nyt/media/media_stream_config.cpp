/*
 * Turns a stream's type id and meta bytes into a filled MediaStreamConfig, or refuses the stream.
 * A version 2 meta names its own serializer kind and class, while for versions 0 and 1 the type id
 * is looked up in a table. The class then fixes a default priority, which a version 2 meta may
 * override as the last step, so the order matters. After a refusal the config may be partly filled
 * and is not to be used.
 */
#include "nyt/media/media_stream_config.h"

#include "nyt/base/logging.h"
#include "nyt/media/media_stream_meta.h"

namespace zorva::nyt {
namespace {

// Serializer kind by type id for version 0 and 1 metas; the class is the
// type id.
constexpr uint8_t kMediaConfigKindByType[] = {0, 0, 1, 4, 4, 0, 2, 1, 2, 3, 4, 4};

bool mediaConfigRefuse(uint16_t id) {
  NYT_LOG(2) << "Failed to parse stream config from meta, stream id " << id;
  return false;
}

}  // namespace

bool ParseMediaStreamConfig(uint16_t id, uint16_t type, const MetaBytes& bytes, std::optional<uint16_t> options,
                            MediaStreamConfig* config) {
  *config = MediaStreamConfig();
  config->stream_id = id;
  MediaStreamMeta meta;
  if (!meta.Parse(bytes)) {
    if (type != 0 && type != 1 && type != 5) {
      NYT_LOG(2) << "Parse meta error, type id: " << type;
      return mediaConfigRefuse(id);
    }
    // A failed Parse keeps what it had read, possibly version 2, which would send the code below
    // down the other branch. Starting over gives version 0, so types 0, 1 and 5 go through the
    // table.
    meta = MediaStreamMeta();
  }
  if (meta.version() >= 2) {
    const auto [has_kind, kind] = meta.GetField(MediaStreamMeta::kSerializerKind);
    const auto [has_class, cls] = meta.GetField(MediaStreamMeta::kStreamClass);
    // The ranges are checked on the wide values before the casts; a kind of 256 would otherwise
    // turn into 0.
    if (!has_kind || !has_class || kind > 5 || cls > 11) {
      NYT_LOG(2) << "Get stream type failed, type id: " << type << ", cid: " << meta.channel_id()
                 << ", uid: " << meta.user_id();
      return mediaConfigRefuse(id);
    }
    config->serializer_kind = static_cast<uint8_t>(kind);
    config->stream_class = static_cast<uint8_t>(cls);
  } else {
    if (type >= std::size(kMediaConfigKindByType)) return false;
    config->serializer_kind = kMediaConfigKindByType[type];
    config->stream_class = static_cast<uint8_t>(type);
  }
  if (options) config->options = *options;
  config->total_length = meta.total_length() ? 1 : 0;
  config->width_code = meta.flags().width_code;
  config->channel_id = meta.channel_id();
  config->user_id = meta.user_id();
  config->third_id = meta.third_id();

  // For old metas with kind 0 the type id alone sets the framing, replacing the width code and
  // total length just copied from the meta.
  if (meta.version() < 2 && config->serializer_kind == 0) {
    if (type == 0 || type == 1) {
      config->width_code = 1;
      config->total_length = 0;
    } else if (type == 5) {
      config->width_code = 1;
      config->total_length = 1;
    } else {
      NYT_LOG(2) << "ParseDefaultStreamSerializerCfg failed";
      return mediaConfigRefuse(id);
    }
  }

  switch (config->stream_class) {
    case 2: case 6: case 7: case 8: case 9:
      config->priority = 1;
      break;
    case 5:
      config->priority = 0;
      break;
    // Priority stays at the struct's default of 4 for these classes.
    case 10: case 11: {
      const auto [has_fec, fec] = meta.GetField(MediaStreamMeta::kFecWriterParameter);
      if (!has_fec || fec >= 4) {
        NYT_LOG(2) << "Get stream writer type failed for video fec stream, type id: " << type
                   << ", cid: " << meta.channel_id() << ", uid: " << meta.user_id();
        return mediaConfigRefuse(id);
      }
      config->fec_writer_parameter = static_cast<uint32_t>(fec);
      break;
    }
    default:
      config->priority = 4;
  }
  if (meta.version() >= 2) {
    if (const auto [has, v] = meta.GetField(MediaStreamMeta::kPriority); has) config->priority = static_cast<uint8_t>(v);
    if (const auto [has, v] = meta.GetField(MediaStreamMeta::kWriterParameter); has) {
      config->writer_parameter = static_cast<uint16_t>(v);
    }
  }
  return true;
}

}  // namespace zorva::nyt
