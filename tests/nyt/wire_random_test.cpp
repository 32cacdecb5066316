/*
 * Feeds byte strings to nine decoders in turn, whatever format the bytes were made for, so a
 * sample of one format also serves as malformed input for the others. The test builds the inputs
 * in three stages: prefixes of the samples, samples with a few bytes overwritten, and pure noise.
 * Most results are ignored; checks run only where a decode succeeds and leaves something to
 * compare with the input size.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nyt/base/data_reader.h"
#include "nyt/config/endpoint.h"
#include "nyt/config/nyt_config.h"
#include "nyt/protocol/ack_frame.h"
#include "nyt/protocol/congestion_feedback_frame.h"
#include "nyt/protocol/control_frames.h"
#include "nyt/protocol/crypto_handshake_message.h"
#include "nyt/protocol/data_packet.h"
#include "nyt/protocol/handshake_packet.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

using Bytes = std::vector<uint8_t>;

// Golden inputs of every decoder, mutated and cut by a seeded generator.
const std::vector<Bytes>& randomGoldens() {
  static const std::vector<Bytes> kGoldens = {
      {0x01, 0x07, 0, 0, 0, 0, 0, 0x01, 0x42, 0x00},
      {0x01, 0x07, 0, 0, 0x09, 0, 0, 0x02, 0xE3, 0, 0, 0, 0x02, 0, 0x78, 0x2B, 0x01, 0x04, 0, 0x04, 0, 'h', 'e', 'y'},
      {0x01, 1, 0, 0, 0, 0, 0, 0x01, 0xC0, 0x01, 0x06, 0x13, 0, 0, 0, 0, 0, 0, 0x0A, 0x01, 0x05, 0x04},
      {0x01, 1, 0, 0, 0, 0, 0, 0x01, 0xE0, 0x01, 0x07, 0x0C, 0, 0, 0xB0, 0x04, 0, 0, 3, 0, 2, 2, 0x80, 1, 0x32},
      {0x01, 1, 0, 0, 0, 0, 0, 0x01, 0x84, 0x02, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0},
      {0x03, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0x11, 0x25, 0x01, 0, 0, 0, 0x03, 0, 0x40, 0x64},
      {0x00, 0x56, 0x34, 0x12, 0x03, 0x02, 0x01, 0x00, 0x88, 0x77, 0x00, 0x00},
      {'A', 'E', 'A', 'D', 4, 0, 'A', 'E', 'S', 'G', 'S', 'C', 'I', 'D', 2, 0, 1, 2},
      {0x09, 0x44, 0xB0, 0x0C, 0x53, 0x88, 0x2A, 0x01},
      {0x00, 0x01, 0x00, 0x00, 0x0A, 0xBB, 0x01},
      {0x03, 0x03, 0x00, 0x01, 0x02, 0xFF},
  };
  return kGoldens;
}

// The ASSERT macros return from this function only, so after a failure the caller's loops go on
// with the next input.
void randomFeed(const Bytes& input) {
  const BufferSlice datagram(BufferBlock::CreateFrom(input.data(), static_cast<uint32_t>(input.size())));
  DataPacket packet;
  if (packet.Parse(datagram)) {
    for (const StreamFrame& f : packet.stream_frames()) {
      for (const BufferSlice& s : f.payload) {
        // Payload slices must point into the datagram's own block, not into a copy, and end within
        // it.
        ASSERT_EQ(s.block(), datagram.block());
        ASSERT_LE(s.end(), input.size());
      }
    }
  }
  HandshakePacket handshake;
  if (handshake.Parse(datagram)) {
    // A handshake packet that parses must account for the entire input, with no bytes left over.
    ASSERT_EQ(handshake.SerializedLength(), input.size());
  }
  CryptoHandshakeMessage message;
  message.Parse(input.data(), input.size());
  {
    // A reader carries its position, so each frame decoder gets a fresh one starting at byte 0.
    DataReader r(input.data(), input.size());
    AckFrame ack;
    if (ack.Parse(r)) {
      ASSERT_LE(r.position(), input.size());
    }
  }
  {
    DataReader r(input.data(), input.size());
    ControlFrame control;
    control.Parse(r);
  }
  {
    DataReader r(input.data(), input.size());
    PathEventFrame event;
    if (event.Parse(r)) (void)event.ToString();
  }
  {
    DataReader r(input.data(), input.size());
    CongestionFeedbackFrame feedback;
    feedback.Parse(r);
  }
  NytConfig config;
  if (NytConfig::Parse(&config, input)) (void)config.ToString();
  DataReader r(input.data(), input.size());
  Endpoint endpoint;
  if (endpoint.Parse(r)) (void)endpoint.ToString();
}

// Seeded random bytes and mutations of the golden inputs, under the
// sanitizers: every decoder ends in true or false, never in a crash or a
// read past its input.
TEST(NytWireFormat, SeededRandomBytesNeverCrashTheDecoders) {
  testing::NytLogCapture log;  // keeps refusal lines out of the output
  // The fixed seed gives the same inputs on each run, so a failing one comes back.
  std::mt19937 rng(4242);
  for (const Bytes& golden : randomGoldens()) {
    // The bound is inclusive: a 10-byte sample gives 11 inputs, from empty to whole.
    for (size_t n = 0; n <= golden.size(); ++n) randomFeed(Bytes(golden.begin(), golden.begin() + static_cast<long>(n)));
    for (int round = 0; round < 300; ++round) {
      Bytes mutated = golden;
      // One to three overwrites; two may hit the same index.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !mutated.empty(); ++e) mutated[rng() % mutated.size()] = static_cast<uint8_t>(rng());
      randomFeed(mutated);
    }
  }
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 63, so empty input occurs here too.
    Bytes noise(rng() % 64);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    randomFeed(noise);
  }
}

}  // namespace
}  // namespace zorva::nyt
