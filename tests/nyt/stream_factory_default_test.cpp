/*
 * Builds one stream per type id and direction through the default factory and compares the result
 * with a table: whether a stream comes back, which class it has, and what the config listener is
 * told. A fixed clock and a recording listener stand in for the host. The listener is expected to
 * hear of outgoing streams of certain types and of no incoming ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "nyt/media/default_stream_factory.h"
#include "nyt/media/media_stream.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/stream/reliable_stream.h"

namespace zorva::nyt {
namespace {

// Time stands still at 1000000, so nothing in these checks can depend on elapsed time.
struct FactoryTestClock : TransportClock {
  int64_t Now() const override { return 1000000; }
  int64_t GetGranularity() const override { return 1000; }
};

// Keeps a copy of each report, so both the number of reports and their values can be checked after
// the factory returns.
struct FactoryTestListener : StreamConfigListener {
  struct Call {
    uint16_t type;
    std::optional<uint16_t> options;
    uint32_t mode;
    uint32_t parameter;
  };
  void OnStreamConfig(uint16_t type, std::optional<uint16_t> options,
                      const StreamWriterConfig& writer) override {
    calls.push_back({type, options, writer.type, writer.parameter});
  }
  std::vector<Call> calls;
};

TEST(NytMedia, DefaultStreamFactoryBuildsByTypeId) {
  struct Case {
    uint16_t type;
    bool built;
    bool reliable;
    bool media;
    // The mode and parameter columns count when told is true; otherwise they are unused zeros.
    bool told;
    uint32_t mode;
    uint32_t parameter;
  };
  // Being built does not imply a report: types 1, 3, 8 and 9 yield streams silently. Type 7 is
  // reported with mode 4 and parameter 5.
  const Case cases[] = {
      {0, true, false, false, true, 0, 5},    {1, true, false, false, false, 0, 0},
      {2, true, true, false, true, 0, 0},     {3, true, false, true, false, 0, 0},
      {4, true, true, false, true, 1, 0},     {5, true, false, false, true, 2, 5},
      {6, true, true, false, true, 2, 0},     {7, true, false, false, true, 4, 5},
      {8, true, false, false, false, 0, 0},   {9, true, true, false, false, 0, 0},
      {10, false, false, false, false, 0, 0}, {12, false, false, false, false, 0, 0},
  };
  FactoryTestClock clock;
  for (const Case& c : cases) {
    for (uint8_t direction : {StreamFactory::kOutgoing, StreamFactory::kIncoming}) {
      // A fresh listener for each combination keeps the expected count at 0 or 1. It is declared
      // before the factory that points to it, so it outlives it.
      FactoryTestListener listener;
      DefaultStreamFactory factory(&listener);
      EXPECT_EQ(factory.ReservedOverhead(), 50u);
      // Incoming streams get no options, which a media stream then reports as value 0.
      const std::optional<uint16_t> options =
          direction == StreamFactory::kOutgoing ? std::optional<uint16_t>(7) : std::nullopt;
      StreamRef stream = MakeStreamRef(
          factory.CreateStream(4, nullptr, c.type, {}, &clock, direction, options, MakeBidi(3)));
      ASSERT_EQ(stream != nullptr, c.built) << c.type;
      if (stream) {
        EXPECT_EQ(stream->GetType(), c.type);
        EXPECT_EQ(stream->GetId(), 4);
        // The casts check the real class, since the type id alone would not show which one was
        // built.
        EXPECT_EQ(dynamic_cast<ReliableStream*>(stream.get()) != nullptr, c.reliable) << c.type;
        auto* media = dynamic_cast<MediaStream*>(stream.get());
        ASSERT_EQ(media != nullptr, c.media) << c.type;
        if (media != nullptr) {
          // Type 3: the base media stream with 50 ms deadlines and 16-bit
          // sequence headers.
          EXPECT_EQ(dynamic_cast<LossAdaptiveMediaStream*>(media), nullptr);
          EXPECT_EQ(media->retransmit_deadline(), 50);
          EXPECT_EQ(media->media_serializer().SequenceLimit(), 0xFFFFu);
          EXPECT_EQ(media->options_value(), direction == StreamFactory::kOutgoing ? 7 : 0);
        }
      }
      const bool told = c.told && direction == StreamFactory::kOutgoing;
      ASSERT_EQ(listener.calls.size(), told ? 1u : 0u) << c.type;
      if (told) {
        EXPECT_EQ(listener.calls[0].type, c.type);
        EXPECT_EQ(listener.calls[0].options, std::optional<uint16_t>(7));
        EXPECT_EQ(listener.calls[0].mode, c.mode);
        EXPECT_EQ(listener.calls[0].parameter, c.parameter);
      }
    }
  }
}

}  // namespace
}  // namespace zorva::nyt
