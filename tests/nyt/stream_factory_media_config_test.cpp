/*
 * Parses a type id and metadata bytes into a media stream config and checks the outcome. Metadata
 * is built with MediaStreamMeta and serialized before parsing. One test walks the type ids that
 * need no more than the basic metadata form; the other covers refusals, with the log lines that
 * explain them, and the V2 fields that turn a refusal into success.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nyt/media/media_stream_config.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// A failed Write marks the test as failed but still returns the bytes, so a later parse error may
// only be a consequence.
MetaBytes mediaConfigMeta(const MediaStreamMeta& meta) {
  MetaBytes out;
  EXPECT_TRUE(meta.Write(out));
  return out;
}

TEST(NytMedia, MediaConfigFromTypeIdTable) {
  struct Case {
    uint16_t type;
    uint8_t kind, priority, width, total;
  };
  // The type id alone decides these fields, as every row parses the same metadata. Type 5, for
  // example, gives kind 0, priority 0, width 1 and total length 1.
  const Case cases[] = {{0, 0, 4, 1, 0}, {1, 0, 4, 1, 0}, {2, 1, 1, 0, 0}, {3, 4, 4, 0, 0},
                        {5, 0, 0, 1, 1}, {6, 2, 1, 0, 0}, {9, 3, 1, 0, 0}};
  const MetaBytes meta = mediaConfigMeta(MediaStreamMeta(0, 7, 9, ""));
  for (const Case& c : cases) {
    MediaStreamConfig config;
    ASSERT_TRUE(ParseMediaStreamConfig(3, c.type, meta, uint16_t{11}, &config)) << c.type;
    EXPECT_EQ(config.stream_class, c.type);
    EXPECT_EQ(config.serializer_kind, c.kind) << c.type;
    EXPECT_EQ(config.priority, c.priority) << c.type;
    EXPECT_EQ(config.width_code, c.width) << c.type;
    EXPECT_EQ(config.total_length, c.total) << c.type;
    EXPECT_EQ(config.channel_id, 7u);
    EXPECT_EQ(config.user_id, 9u);
    EXPECT_EQ(config.options, 11);
    EXPECT_EQ(config.stream_id, 3);
  }
}

TEST(NytMedia, MediaConfigRefusals) {
  testing::NytLogCapture log;
  MediaStreamConfig config;
  // Empty metadata is fatal for type 2 but not for type 0, which falls back to the values of its
  // table row.
  EXPECT_FALSE(ParseMediaStreamConfig(8, 2, {}, std::nullopt, &config));
  EXPECT_TRUE(log.Contains(2, "[NYT]Parse meta error, type id: 2"));
  EXPECT_TRUE(log.Contains(2, "[NYT]Failed to parse stream config from meta, stream id 8"));
  ASSERT_TRUE(ParseMediaStreamConfig(8, 0, {}, std::nullopt, &config));
  EXPECT_EQ(config.stream_class, 0);
  EXPECT_EQ(config.width_code, 1);
  EXPECT_EQ(config.priority, 4);

  // Clearing the log keeps earlier messages from satisfying the next check.
  log.Clear();
  EXPECT_FALSE(ParseMediaStreamConfig(8, 4, mediaConfigMeta(MediaStreamMeta::V2(0, 6, 3, 9, "")), std::nullopt,
                                      &config));
  EXPECT_TRUE(log.Contains(2, "[NYT]Get stream type failed, type id: 4, cid: 0, uid: 9"));

  log.Clear();
  MediaStreamMeta fec = MediaStreamMeta::V2(0, 4, 10, 9, "");
  // The stream type resolves this time, but the FEC writer parameter is missing, and that alone
  // refuses the config.
  EXPECT_FALSE(ParseMediaStreamConfig(8, 4, mediaConfigMeta(fec), std::nullopt, &config));
  EXPECT_TRUE(log.Contains(2, "[NYT]Get stream writer type failed for video fec stream, type id: 4, cid: 0, uid: 9"));
  fec.SetFecWriterParameter(2);
  fec.SetByteField(MediaStreamMeta::kPriority, 7);
  fec.SetWriterParameter(9);
  ASSERT_TRUE(ParseMediaStreamConfig(8, 4, mediaConfigMeta(fec), std::nullopt, &config));
  // The class comes from the metadata here and not from type id 4; the explicit priority 7 is
  // taken over as well.
  EXPECT_EQ(config.stream_class, 10);
  EXPECT_EQ(config.fec_writer_parameter, 2u);
  EXPECT_EQ(config.priority, 7);
  EXPECT_EQ(config.writer_parameter, 9);

  const MetaBytes v0 = mediaConfigMeta(MediaStreamMeta(0, 7, 9, ""));
  EXPECT_FALSE(ParseMediaStreamConfig(8, 12, v0, std::nullopt, &config));
  EXPECT_FALSE(ParseMediaStreamConfig(8, 500, v0, std::nullopt, &config));
}

}  // namespace
}  // namespace zorva::nyt
