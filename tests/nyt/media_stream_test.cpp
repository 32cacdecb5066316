// Media streams driven directly: frame tracking on send, acknowledgement and
// loss, deadlines and expiry on a settable clock, the repair switches, the
// fragmenting send, the frame table and the media stream factory.
#include "nyt/media/media_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "nyt/config/options_map.h"
#include "nyt/media/media_frame_table.h"
#include "nyt/media/media_stream_factory.h"
#include "nyt/media/media_stream_meta.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/path_stats.h"
#include "fakes/nyt_stream_owner_stub.h"
#include "nyt/stream/reliable_stream.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// Time is in microseconds and moves only when a test changes it or passes its own time to OnTimer.
// The granularity of 1000 is one millisecond.
struct MediaTestClock : TransportClock {
  int64_t Now() const override { return now; }
  int64_t GetGranularity() const override { return 1000; }
  int64_t now = 5000000;
};

// Records what streams send; takes every frame.
class MediaTestOwner : public testing::StreamOwnerStub {
 public:
  int SendStreamFrame(const StreamFrame& frame) override {
    sent.push_back(frame);
    return 0;
  }
  int SendStreamFrames(std::vector<StreamFrame>& frames) override {
    for (const StreamFrame& f : frames) sent.push_back(f);
    return 0;
  }
  // Keeps just the priority option, in order of arrival, so a test can tell both the value and how
  // often it was sent.
  void SendOptions(uint16_t, const OptionsMap& options) override {
    const auto [found, value] = options.Find(kOptionPriority);
    if (found) priorities.push_back(value);
  }
  // Hands out the live member: a test changes stats between two OnTimer calls and the stream sees
  // the new figures.
  const PathStats* GetPathStats() override { return &stats; }
  std::string GetName() override { return "media"; }

  std::vector<StreamFrame> sent;
  std::vector<uint64_t> priorities;
  PathStats stats;
};

// One packet of a kind-4 frame as the serializer sends it:
//   0 u16 sequence | 4 u32 frame id | 8 u16 packets | 10 u16 index |
//   16 u32 mode << 3 | repair packets << 8 | payload
StreamFrame mediaPacket(uint32_t reference, uint32_t frame_id, uint16_t packets, uint16_t repair,
                        uint16_t index, uint32_t mode = 4) {
  // The 20 bytes after the written header stay zero and serve as payload.
  uint8_t b[40] = {};
  b[0] = static_cast<uint8_t>(reference);
  b[1] = static_cast<uint8_t>(reference >> 8);
  std::memcpy(b + 4, &frame_id, 4);
  std::memcpy(b + 8, &packets, 2);
  std::memcpy(b + 10, &index, 2);
  // With mode 4 and 2 repair packets this is 0x20 | 0x200 = 0x220. The mode starts at bit 3 and
  // the repair count at bit 8, so modes up to 31 leave the count untouched.
  const uint32_t m = mode << 3 | uint32_t{repair} << 8;
  std::memcpy(b + 16, &m, 4);
  StreamFrame f;
  f.payload = BufferChain(BufferSlice(BufferBlock::CreateFrom(b, sizeof(b))));
  // The full 32-bit reference goes here, while the header holds its low 16 bits. Acknowledgements
  // carry no payload, so this number is what ties them to a sent packet.
  f.sequence = reference;
  return f;
}

// An acknowledged packet as writers report it: the number, no payload.
std::vector<StreamFrame> mediaAcks(std::initializer_list<uint32_t> references) {
  std::vector<StreamFrame> out;
  for (uint32_t r : references) {
    StreamFrame f;
    f.sequence = r;
    out.push_back(std::move(f));
  }
  return out;
}

// The defaults give a plain outgoing MediaStream without a deadline, where a lost packet is
// decided on at once. The deadline is in milliseconds, unlike the clock: 50 runs out after 50000
// clock units.
struct MediaRigOptions {
  int32_t deadline = 0;
  bool loss_adaptive = false;
  uint8_t direction = StreamFactory::kOutgoing;
};

// Holds one stream with its clock and owner. The stream keeps pointers to both, so they are
// declared before it and destroyed after it. The listener captures this, so a rig has to stay
// where it was built.
class MediaRig {
 public:
  explicit MediaRig(const MediaRigOptions& o = {}) {
    MediaStreamSettings settings;
    settings.retransmit_deadline = o.deadline;
    auto media = CreateMediaFrameSerializer(4, 0, false, 1, 2, 3);
    if (o.loss_adaptive) {
      stream = std::make_unique<LossAdaptiveMediaStream>(
          1, &owner, std::move(media), 4, MetaBytes{}, &clock, o.direction, settings);
    } else {
      stream = std::make_unique<MediaStream>(1, &owner, std::move(media), 4, MetaBytes{}, &clock,
                                             o.direction, settings);
    }
    // Notes the frame id each time the stream hands back a held packet, which is how the deadline
    // tests see a late resend.
    stream->SetRetransmitListenerForTest(
        [this](uint32_t frame_id, const MediaFrameState&) { handed.push_back(frame_id); });
  }
  // Sends packets [first, first + n) of a frame with references from `ref`.
  void Send(uint32_t ref, uint32_t frame, uint16_t packets, uint16_t repair, uint16_t first,
            uint16_t n, uint32_t mode = 4) {
    // References advance with the index: Send(14, 3, 6, 2, 4, 2) sends index 4 as reference 14 and
    // index 5 as reference 15. Index and reference need not start at the same number.
    for (uint16_t i = first; i < first + n; ++i)
      stream->OnPacketSent(ref + i - first,
                           mediaPacket(ref + i - first, frame, packets, repair, i, mode));
  }

  MediaTestClock clock;
  MediaTestOwner owner;
  std::unique_ptr<MediaStream> stream;
  std::vector<uint32_t> handed;
};

// Six packets with two for repair leave four source packets, and four acknowledged packets of
// either sort make the frame recoverable. The fourth acknowledgement removes the entry, after
// which the lookup itself returns null.
TEST(NytMedia, MediaFrameIsForgottenOnceRecoverable) {
  MediaRig rig;
  rig.Send(100, 7, 6, 2, 0, 6);
  const MediaFrameState* state = rig.stream->FindFrame(7);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->packet_count, 6);
  EXPECT_EQ(state->source_packet_count, 4);
  EXPECT_EQ(state->packets_sent, 6);
  EXPECT_EQ(state->source_packets_sent, 4);
  EXPECT_TRUE(rig.stream->repair_mode());

  auto acks = mediaAcks({100, 101, 102});
  rig.stream->OnPacketsAcked(acks, rig.clock.now);
  ASSERT_NE(rig.stream->FindFrame(7), nullptr);
  EXPECT_EQ(rig.stream->FindFrame(7)->packets_acked, 3);
  // Three of four: a lost packet of the frame is still worth sending.
  EXPECT_TRUE(rig.stream->ShouldRetransmit(104, mediaPacket(104, 7, 6, 2, 4)));
  EXPECT_EQ(rig.stream->newest_acked_frame(), 7u);

  acks = mediaAcks({103});
  rig.stream->OnPacketsAcked(acks, rig.clock.now);
  EXPECT_EQ(rig.stream->FindFrame(7), nullptr);
  // Indexes 4 and 5 are repair packets and 0 is a source packet. Their headers still announce
  // repair, but frame 7 has no entry now, so the stream takes it as finished and refuses them.
  for (uint16_t i : {4, 5, 0})
    EXPECT_FALSE(rig.stream->ShouldRetransmit(100 + i, mediaPacket(100 + i, 7, 6, 2, i)));
  // Packets of frames without repair are always resent.
  EXPECT_TRUE(rig.stream->ShouldRetransmit(200, mediaPacket(200, 8, 3, 0, 1)));
  // An unreadable packet is not.
  StreamFrame shorty;
  shorty.payload = BufferChain(BufferSlice(BufferBlock::CreateFrom("abc", 3)));
  EXPECT_FALSE(rig.stream->ShouldRetransmit(201, shorty));
}

// Being recoverable stops resends at once, but the entry stays until all six packets have been
// sent. Removing it earlier would make the late repair packets look like a new frame.
TEST(NytMedia, MediaFrameNeedsAllSentBeforeItIsForgotten) {
  MediaRig rig;
  rig.Send(10, 3, 6, 2, 0, 4);  // the repair packets have not gone yet
  auto acks = mediaAcks({10, 11, 12, 13});
  rig.stream->OnPacketsAcked(acks, rig.clock.now);
  ASSERT_NE(rig.stream->FindFrame(3), nullptr);
  // Recoverable already: nothing of it is resent.
  EXPECT_FALSE(rig.stream->ShouldRetransmit(14, mediaPacket(14, 3, 6, 2, 4)));
  // References 14 and 15 bring the sent count to six. That alone does not remove the frame; the
  // next acknowledgement, of 14, does.
  rig.Send(14, 3, 6, 2, 4, 2);
  // Sends past the packet count are not counted.
  rig.Send(16, 3, 6, 2, 5, 1);
  EXPECT_EQ(rig.stream->FindFrame(3)->packets_sent, 6);
  acks = mediaAcks({14});
  rig.stream->OnPacketsAcked(acks, rig.clock.now);
  EXPECT_EQ(rig.stream->FindFrame(3), nullptr);
}

TEST(NytMedia, MediaAcksStopAtPacketsWithoutRepair) {
  MediaRig rig;
  rig.Send(1, 5, 6, 2, 0, 6);
  rig.Send(7, 6, 2, 0, 0, 1);  // a frame without repair packets
  // Reference 7 belongs to the frame without repair and ends the batch, so 2, 3 and 4 are not
  // counted and frame 5 stays at one. The stop holds for this call only: the next one counts
  // reference 2.
  auto acks = mediaAcks({1, 7, 2, 3, 4});
  rig.stream->OnPacketsAcked(acks, rig.clock.now);
  EXPECT_EQ(rig.stream->FindFrame(5)->packets_acked, 1);
  // Unknown references are skipped.
  acks = mediaAcks({900, 2});
  rig.stream->OnPacketsAcked(acks, rig.clock.now);
  EXPECT_EQ(rig.stream->FindFrame(5)->packets_acked, 2);
}

TEST(NytMedia, MediaRepairRetransmissionFollowsLossAndLimit) {
  struct Case {
    float loss;
    bool limited;
    bool repair_resent;
  };
  // Repair packets are held back only when bandwidth is limited and the loss is in a middle range.
  // Here 0.2 and 0.38 fall inside it, while 0.05 lies below and 0.5 above.
  const Case cases[] = {
      {0.2f, true, false},  {0.2f, false, true}, {0.05f, true, true},
      {0.38f, true, false}, {0.5f, true, true},
  };
  for (const Case& c : cases) {
    // A new rig for each case keeps the smoothed loss of one case out of the next.
    MediaRig rig({.deadline = 0, .loss_adaptive = true});
    rig.owner.stats.link_loss_ratio = c.loss;
    rig.owner.stats.bw_in_limit = c.limited;
    // The loss and the limit take effect in OnTimer, so it has to run before the switch is read.
    rig.stream->OnTimer(rig.clock.now);
    EXPECT_EQ(rig.stream->repair_retransmission(), c.repair_resent) << c.loss;
    rig.Send(1, 9, 6, 2, 0, 4);
    // The source packets of the frame have all gone: its repair packets
    // wait for nothing else.
    EXPECT_EQ(rig.stream->ShouldRetransmit(5, mediaPacket(5, 9, 6, 2, 4)), c.repair_resent)
        << c.loss;
    // Index 1 is a source packet, which the switch does not touch: it is resent in each case.
    EXPECT_TRUE(rig.stream->ShouldRetransmit(2, mediaPacket(2, 9, 6, 2, 1))) << c.loss;
  }
  // With a source packet still unsent, repair packets are resent anyway.
  MediaRig rig({.deadline = 0, .loss_adaptive = true});
  rig.owner.stats.link_loss_ratio = 0.2f;
  rig.owner.stats.bw_in_limit = true;
  rig.stream->OnTimer(rig.clock.now);
  // Indexes 0, 1, 2 and 4 go out, index 3 does not. Four packets are sent, as in the cases above,
  // but just three are source packets, so the test fails if the stream compares the total count
  // instead.
  rig.Send(1, 9, 6, 2, 0, 3);
  rig.Send(4, 9, 6, 2, 4, 1);
  EXPECT_TRUE(rig.stream->ShouldRetransmit(4, mediaPacket(4, 9, 6, 2, 4)));
}

TEST(NytMedia, MediaLossIsSmoothed) {
  MediaRig rig({.deadline = 0, .loss_adaptive = true});
  // The cast is valid because the rig was built with loss_adaptive set.
  auto& stream = static_cast<LossAdaptiveMediaStream&>(*rig.stream);
  rig.stream->OnTimer(rig.clock.now);  // no figure: starts at 0
  EXPECT_FLOAT_EQ(stream.smoothed_loss(), 0.0f);
  rig.owner.stats.link_loss_ratio = 0.5f;
  // A changed sample counts at once, here after 10 ms. A rise weighs the new sample with 0.3: 0.3
  // * 0.5 + 0.7 * 0 = 0.15.
  rig.stream->OnTimer(rig.clock.now += 10000);
  EXPECT_FLOAT_EQ(stream.smoothed_loss(), 0.15f);
  // The same sample again counts only after 500 ms.
  rig.stream->OnTimer(rig.clock.now += 500000);
  EXPECT_FLOAT_EQ(stream.smoothed_loss(), 0.15f);
  // Now 500001 microseconds have passed since the last counted sample, giving 0.255. The uncounted
  // call before must not restart the interval, or this one would come far too early.
  rig.stream->OnTimer(rig.clock.now += 1);
  EXPECT_FLOAT_EQ(stream.smoothed_loss(), 0.3f * 0.5f + 0.7f * 0.15f);
  const float before = stream.smoothed_loss();
  rig.owner.stats.link_loss_ratio = 0.0f;
  // A fall weighs the new sample with one eighth, so the figure drops more slowly than it rises:
  // 0.255 becomes 0.223125.
  rig.stream->OnTimer(rig.clock.now += 10000);
  EXPECT_FLOAT_EQ(stream.smoothed_loss(), (0.0f + 7 * before) / 8);
}

TEST(NytMedia, MediaDeadlineHoldsLostPacketsOfCurrentFrames) {
  // Both runs hold the same lost packet; they differ in whether the frame becomes recoverable
  // while the packet waits.
  for (const bool recovered : {false, true}) {
    MediaRig rig({.deadline = 50, .loss_adaptive = true});
    rig.Send(1, 4, 6, 2, 0, 6);
    const int64_t lost_at = rig.clock.now;
    // False here means held, not given up: the packet is now counted in pending_deadlines.
    EXPECT_FALSE(rig.stream->ShouldRetransmit(2, mediaPacket(2, 4, 6, 2, 1)));
    EXPECT_EQ(rig.stream->pending_deadlines(), 1u);
    if (recovered) {
      // Four acknowledgements cover the four source packets needed, so the frame is forgotten. The
      // held packet keeps its place until its deadline and is then dropped without reaching the
      // listener.
      auto acks = mediaAcks({1, 3, 4, 5});
      rig.stream->OnPacketsAcked(acks, rig.clock.now);
      ASSERT_EQ(rig.stream->FindFrame(4), nullptr);
    }
    rig.stream->OnTimer(lost_at + 49999);
    EXPECT_TRUE(rig.handed.empty());
    EXPECT_EQ(rig.stream->pending_deadlines(), 1u);
    // The deadline is inclusive: 50000 microseconds fire it, 49999 do not.
    rig.stream->OnTimer(lost_at + 50000);
    EXPECT_EQ(rig.stream->pending_deadlines(), 0u);
    EXPECT_EQ(rig.handed, recovered ? std::vector<uint32_t>{} : std::vector<uint32_t>{4})
        << recovered;
  }
}

TEST(NytMedia, MediaDeadlineSkipsOlderFramesAndOtherKinds) {
  MediaRig rig({.deadline = 50, .loss_adaptive = true});
  rig.Send(1, 4, 6, 2, 0, 6);
  rig.Send(7, 5, 6, 2, 0, 6);
  // One acknowledged packet is enough to make frame 5 the newest acknowledged frame, long before
  // it is recoverable.
  auto acks = mediaAcks({7});
  rig.stream->OnPacketsAcked(acks, rig.clock.now);
  ASSERT_EQ(rig.stream->newest_acked_frame(), 5u);
  // Frame 4 is older than the newest acknowledged frame: resent at once.
  EXPECT_TRUE(rig.stream->ShouldRetransmit(2, mediaPacket(2, 4, 6, 2, 1)));
  // Kind 5 waits, kind 3 (no repair in its header) is resent.
  rig.Send(13, 6, 6, 2, 0, 6, 5);
  EXPECT_FALSE(rig.stream->ShouldRetransmit(13, mediaPacket(13, 6, 6, 2, 0, 5)));
  EXPECT_TRUE(rig.stream->ShouldRetransmit(20, mediaPacket(20, 6, 6, 2, 0, 3)));
  // The one pending entry is the kind-5 packet; the two packets resent at once must not leave a
  // deadline behind.
  EXPECT_EQ(rig.stream->pending_deadlines(), 1u);
}

TEST(NytMedia, MediaFramesExpireAfterThreeSeconds) {
  MediaRig rig;
  // Two of six packets are sent and none is acknowledged, so expiry is the only way out for this
  // frame.
  rig.Send(1, 4, 6, 2, 0, 2);
  const int64_t sent_at = rig.clock.now;
  // The limit itself still counts as alive; the frame goes one microsecond later. The time is
  // passed in, so the rig's clock stays put.
  rig.stream->OnTimer(sent_at + MediaStream::kFrameExpiry);
  EXPECT_NE(rig.stream->FindFrame(4), nullptr);
  rig.stream->OnTimer(sent_at + MediaStream::kFrameExpiry + 1);
  EXPECT_EQ(rig.stream->FindFrame(4), nullptr);
  EXPECT_EQ(rig.stream->tracked_frames(), 0u);
}

TEST(NytMedia, MediaRepairModeFollowsTheFrames) {
  MediaRig rig;
  EXPECT_FALSE(rig.stream->repair_mode());
  rig.Send(1, 1, 3, 0, 0, 1);
  EXPECT_FALSE(rig.stream->repair_mode());
  rig.Send(2, 2, 6, 2, 0, 1);
  EXPECT_TRUE(rig.stream->repair_mode());
  // Ten frames in a row without repair packets leave the mode on; the eleventh, frame 40, turns it
  // off. This keeps a short run of such frames from switching it back and forth.
  for (uint32_t i = 0; i < 10; ++i) rig.Send(10 + i, 20 + i, 1, 0, 0, 1);
  EXPECT_TRUE(rig.stream->repair_mode());
  rig.Send(30, 40, 1, 0, 0, 1);
  EXPECT_FALSE(rig.stream->repair_mode());
  // A frame with repair packets turns it back on and restarts the count.
  rig.Send(31, 41, 6, 2, 0, 1);
  EXPECT_TRUE(rig.stream->repair_mode());
  for (uint32_t i = 0; i < 10; ++i) rig.Send(40 + i, 50 + i, 1, 0, 0, 1);
  EXPECT_TRUE(rig.stream->repair_mode());
}

TEST(NytMedia, MediaInconsistentFrameInfoCountsNothingBeyondTheFrame) {
  MediaRig rig;
  // A count of 0 with repair packets: tracked, but no send is counted and
  // nothing makes it recoverable; it goes with the expiry.
  rig.Send(1, 3, 0, 2, 0, 2);
  const MediaFrameState* zero = rig.stream->FindFrame(3);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->packets_sent, 0);
  EXPECT_EQ(zero->source_packets_sent, 0);
  // Indexes past the count are sends but never source sends.
  for (uint16_t index : {6, 9, 0xFFFF}) {
    // Each index is at or beyond the packet count of 6. The sent count still rises to 3 because it
    // is limited by the number of sends, not by the index.
    rig.stream->OnPacketSent(10 + index, mediaPacket(10 + index, 4, 6, 2, index));
  }
  const MediaFrameState* past = rig.stream->FindFrame(4);
  ASSERT_NE(past, nullptr);
  EXPECT_EQ(past->packets_sent, 3);
  EXPECT_EQ(past->source_packets_sent, 0);
  rig.stream->OnTimer(rig.clock.now + MediaStream::kFrameExpiry + 1);
  EXPECT_EQ(rig.stream->tracked_frames(), 0u);
}

TEST(NytMedia, MediaDisabledStreamTracksNothing) {
  MediaRig rig;
  rig.Send(1, 2, 6, 2, 0, 1);
  ASSERT_TRUE(rig.stream->repair_mode());
  rig.stream->SetMediaOption({});
  EXPECT_FALSE(rig.stream->disabled());
  // Disabling also clears the repair mode that frame 2 had turned on.
  rig.stream->SetMediaOption({.disabled = 1});
  EXPECT_TRUE(rig.stream->disabled());
  EXPECT_FALSE(rig.stream->repair_mode());
  rig.Send(5, 3, 6, 2, 0, 6);
  EXPECT_EQ(rig.stream->FindFrame(3), nullptr);
  // An enabled stream would refuse this packet, since it announces repair and its frame has no
  // entry. A disabled one resends it, as the missing entry says nothing about the frame there.
  EXPECT_TRUE(rig.stream->ShouldRetransmit(5, mediaPacket(5, 3, 6, 2, 0)));
  rig.stream->SetMediaOption({.disabled = 0});
  rig.Send(5, 3, 6, 2, 0, 6);
  EXPECT_NE(rig.stream->FindFrame(3), nullptr);
}

TEST(NytMedia, MediaStreamWritesThroughItsSerializer) {
  MediaRig rig;
  uint8_t frame[50];
  // Each byte holds its own index, so a copy from a wrong offset shows up in the comparison.
  for (uint32_t i = 0; i < sizeof(frame); ++i) frame[i] = static_cast<uint8_t>(i);
  const uint64_t r =
      rig.stream->Write(BufferChain(BufferSlice(BufferBlock::CreateFrom(frame, 50))), 0, 0, 0);
  ASSERT_EQ(WriteResultCode(r), WriteResult::kOk);
  ASSERT_EQ(rig.owner.sent.size(), 1u);
  // The kind-4 serializer drops the 14-byte application header; the stream
  // adds nothing.
  const BufferSlice out = rig.owner.sent[0].payload.Coalesce();
  ASSERT_EQ(out.length(), 36u);
  EXPECT_EQ(0, std::memcmp(out.data(), frame + 14, 36));
  // Too short for the serializer.
  EXPECT_EQ(WriteResultCode(rig.stream->Write(
                BufferChain(BufferSlice(BufferBlock::CreateFrom(frame, 20))), 0, 0, 0)),
            WriteResult::kInvalidFormat);
}

// A frame in the 23-byte header form holding packets of the given payload
// lengths; `announced` packets in its header.
std::vector<uint8_t> fragmentFrame(uint16_t announced, std::initializer_list<uint16_t> lengths,
                                   uint32_t cut = 0) {
  // Layout: a 16-bit total length, 19 bytes to be carried along, a 16-bit packet count, then for
  // each packet 11 bytes, a 16-bit payload length and the payload. Lengths {4, 0, 9} give 23 + 17
  // + 13 + 22 = 75 bytes.
  std::vector<uint8_t> f(23);
  for (uint32_t i = 2; i < 21; ++i) f[i] = static_cast<uint8_t>(0xA0 + i);
  f[21] = static_cast<uint8_t>(announced);
  f[22] = static_cast<uint8_t>(announced >> 8);
  // Each packet gets its own fill byte, so mixed-up payloads can be told apart.
  uint8_t fill = 1;
  for (uint16_t l : lengths) {
    for (int i = 0; i < 11; ++i) f.push_back(static_cast<uint8_t>(0x50 + i));
    f.push_back(static_cast<uint8_t>(l));
    f.push_back(static_cast<uint8_t>(l >> 8));
    for (uint16_t i = 0; i < l; ++i) f.push_back(fill);
    ++fill;
  }
  // The cut comes before the total length is written, so that field matches the shortened frame
  // and the packet lengths are what overruns.
  f.resize(f.size() - cut);
  f[0] = static_cast<uint8_t>(f.size());
  f[1] = static_cast<uint8_t>(f.size() >> 8);
  return f;
}

TEST(NytMedia, MediaFragmentingStreamSendsOnePacketPerFrame) {
  MediaTestClock clock;
  MediaTestOwner owner;
  FragmentingMediaStream stream(1, &owner, CreatePassThroughSerializer(), 6, {}, &clock,
                                StreamFactory::kOutgoing, MediaStreamSettings{});
  const std::vector<uint8_t> frame = fragmentFrame(3, {4, 0, 9});
  const uint64_t r = stream.SendFrame(BufferChain(BufferSlice(BufferBlock::CreateFrom(
                                          frame.data(), static_cast<uint32_t>(frame.size())))),
                                      0, 0);
  ASSERT_EQ(WriteResultCode(r), WriteResult::kOk);
  ASSERT_EQ(owner.sent.size(), 3u);
  uint32_t offset = 23;
  const uint16_t lengths[] = {4, 0, 9};
  for (int i = 0; i < 3; ++i) {
    const BufferSlice out = owner.sent[i].payload.Coalesce();
    // Each output is a full frame: the 23-byte header, the 13-byte packet header and the payload,
    // so 40, 36 and 45 bytes. The packet with an empty payload is sent too.
    ASSERT_EQ(out.length(), 36u + lengths[i]) << i;
    EXPECT_EQ(out.data()[0] | out.data()[1] << 8, 36 + lengths[i]);
    EXPECT_EQ(0, std::memcmp(out.data() + 2, frame.data() + 2, 19)) << i;
    EXPECT_EQ(out.data()[21] | out.data()[22] << 8, 1);
    EXPECT_EQ(0, std::memcmp(out.data() + 23, frame.data() + offset, 13u + lengths[i])) << i;
    // Steps through the source frame: the packets start at offsets 23, 40 and 53.
    offset += 13 + lengths[i];
  }
}

TEST(NytMedia, MediaFragmentingStreamRefusesFramesThatOverrun) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    WriteResult result;
    size_t sent;
  };
  // Nothing is sent for a refused frame, even when its first packets are intact, so the whole
  // frame must be checked before the first send. The announced count decides how far the check
  // goes: with 2 announced, the third packet is ignored.
  const Case cases[] = {
      {"last packet overruns", fragmentFrame(3, {4, 4, 9}, 1), WriteResult::kInvalidFormat, 0},
      {"more packets announced than held", fragmentFrame(4, {4, 4, 9}), WriteResult::kInvalidFormat,
       0},
      {"packet header cut", fragmentFrame(2, {4}, 0), WriteResult::kInvalidFormat, 0},
      {"shorter than a header", std::vector<uint8_t>(22, 0), WriteResult::kInvalidFormat, 0},
      {"trailing bytes ignored", fragmentFrame(2, {4, 4, 1}), WriteResult::kOk, 2},
  };
  for (const Case& c : cases) {
    MediaTestClock clock;
    MediaTestOwner owner;
    FragmentingMediaStream stream(1, &owner, CreatePassThroughSerializer(), 6, {}, &clock,
                                  StreamFactory::kOutgoing, MediaStreamSettings{});
    const uint64_t r =
        stream.SendFrame(BufferChain(BufferSlice(BufferBlock::CreateFrom(
                             c.frame.data(), static_cast<uint32_t>(c.frame.size())))),
                         0, 0);
    EXPECT_EQ(WriteResultCode(r), c.result) << c.name;
    EXPECT_EQ(owner.sent.size(), c.sent) << c.name;
  }
}

TEST(NytMedia, MediaFrameTableMatchesAMap) {
  // The fixed seed makes a failing step repeat on the next run.
  std::mt19937 random(7);
  MediaFrameTable table;
  std::unordered_map<uint32_t, uint16_t> model;
  EXPECT_EQ(table.capacity(), 0u);
  EXPECT_EQ(table.Find(1), nullptr);
  EXPECT_FALSE(table.Erase(1));
  for (int step = 0; step < 20000; ++step) {
    // A narrow id range makes collisions and reuse common; a few far ids
    // cover the whole hash.
    const uint32_t id = random() % 4 == 0 ? static_cast<uint32_t>(random()) : random() % 300;
    switch (random() % 3) {
      case 0: {
        bool inserted = false;
        MediaFrameState fresh;
        // The count is derived from the id, so a later lookup can tell that the entry it found
        // belongs to that id.
        fresh.packet_count = static_cast<uint16_t>(id);
        MediaFrameState* s = table.FindOrInsert(id, fresh, &inserted);
        EXPECT_EQ(inserted, model.count(id) == 0);
        ASSERT_NE(s, nullptr);
        // An existing entry is returned with its old count and the fresh state is ignored, so this
        // runs in step with the model whether or not an insert took place.
        ++s->packets_sent;
        ++model[id];
        break;
      }
      case 1:
        EXPECT_EQ(table.Erase(id), model.erase(id) == 1);
        break;
      default: {
        const MediaFrameState* s = table.Find(id);
        ASSERT_EQ(s != nullptr, model.count(id) == 1);
        if (s != nullptr) {
          EXPECT_EQ(s->packet_count, static_cast<uint16_t>(id));
          EXPECT_EQ(s->packets_sent, model[id]);
        }
      }
    }
    ASSERT_EQ(table.size(), model.size());
    // At most half of the slots may be in use. The check also holds for the empty table, where
    // both sides are 0.
    ASSERT_LE(table.size() * 2, table.capacity());
  }
  table.EraseIf([](uint32_t id, const MediaFrameState&) { return id % 2 == 0; });
  for (auto it = model.begin(); it != model.end();)
    it = it->first % 2 == 0 ? model.erase(it) : std::next(it);
  EXPECT_EQ(table.size(), model.size());
  // Equal sizes would not show a lost entry that is matched by a leftover one, so each remaining
  // id is looked up and its count compared.
  for (const auto& [id, n] : model) {
    ASSERT_NE(table.Find(id), nullptr) << id;
    EXPECT_EQ(table.Find(id)->packets_sent, n);
  }
}

TEST(NytMedia, MediaFrameTableGrowsOnlyWhenHalfFull) {
  MediaFrameTable table;
  std::vector<size_t> capacities;
  for (uint32_t id = 0; id < 1000; ++id) {
    // The multiplier is odd, so different ids give different keys even after 32-bit wrapping. Null
    // is passed because the inserted flag is not needed.
    table.FindOrInsert(id * 7919u, MediaFrameState{}, nullptr);
    if (capacities.empty() || capacities.back() != table.capacity())
      capacities.push_back(table.capacity());
  }
  // Capacity grows fourfold when another entry would pass the half. With 2 slots the second entry
  // needs 4, so it becomes 8; with 512 the 257th entry leads to 2048, enough for 1000.
  EXPECT_EQ(capacities, (std::vector<size_t>{2, 8, 32, 128, 512, 2048}));
  // Churn at a steady count never grows it again.
  for (uint32_t id = 1000; id < 50000; ++id) {
    // The oldest key goes before a new one comes, so the count never passes 1000. If erased slots
    // stayed occupied, these 49000 rounds would fill the table and force it to grow.
    table.Erase((id - 1000) * 7919u);
    table.FindOrInsert(id * 7919u, MediaFrameState{}, nullptr);
  }
  EXPECT_EQ(table.capacity(), 2048u);
  EXPECT_EQ(table.size(), 1000u);
}

// EXPECT is used because ASSERT cannot be used in a function that returns a value.
MetaBytes mediaFactoryMeta(const MediaStreamMeta& meta) {
  MetaBytes out;
  EXPECT_TRUE(meta.Write(out));
  return out;
}

TEST(NytMedia, MediaStreamFactoryBuildsByClass) {
  enum Built { kNone, kGeneral, kReliable, kBase, kLossAdaptive, kFragmenting };
  struct Case {
    uint16_t type;
    Built built;
    uint8_t priority;
    int32_t deadline;
  };
  const Case cases[] = {
      {0, kGeneral, 4, 0},       {1, kGeneral, 4, 0},       {2, kGeneral, 1, 0},
      {3, kLossAdaptive, 4, 50}, {4, kLossAdaptive, 4, 50}, {5, kReliable, 0, 0},
      {6, kFragmenting, 1, 0},   {7, kGeneral, 1, 0},       {8, kFragmenting, 1, 0},
      {9, kBase, 1, 0},          {12, kNone, 0, 0},
  };
  MediaStreamFactory factory;
  EXPECT_EQ(factory.ReservedOverhead(), 34u);
  // Version 0 carries two ids and no class, so the type id alone picks the stream in this test.
  const MetaBytes meta = mediaFactoryMeta(MediaStreamMeta(0, 7, 9, ""));
  MediaTestClock clock;
  for (const Case& c : cases) {
    for (uint8_t direction : {StreamFactory::kOutgoing, StreamFactory::kIncoming}) {
      // A new owner for each stream lets the priority check demand exactly one value. It is
      // declared before the stream and so outlives it.
      MediaTestOwner owner;
      const std::optional<uint16_t> options =
          direction == StreamFactory::kOutgoing ? std::optional<uint16_t>(11) : std::nullopt;
      StreamRef stream = MakeStreamRef(
          factory.CreateStream(3, &owner, c.type, meta, &clock, direction, options, 0));
      ASSERT_EQ(stream != nullptr, c.built != kNone) << c.type;
      if (!stream) continue;
      auto* media = dynamic_cast<MediaStream*>(stream.get());
      Built got = kGeneral;
      if (dynamic_cast<ReliableStream*>(stream.get()) != nullptr) got = kReliable;
      // A LossAdaptiveMediaStream passes this cast as well, so the narrower casts have to come
      // later and overwrite the result.
      if (media != nullptr) got = kBase;
      if (dynamic_cast<LossAdaptiveMediaStream*>(stream.get()) != nullptr) got = kLossAdaptive;
      if (dynamic_cast<FragmentingMediaStream*>(stream.get()) != nullptr) got = kFragmenting;
      EXPECT_EQ(got, c.built) << c.type;
      EXPECT_EQ(stream->GetType(), c.type);
      EXPECT_EQ(stream->GetDirection(), direction == StreamFactory::kOutgoing ? 2 : 1);
      EXPECT_EQ(owner.priorities, std::vector<uint64_t>{c.priority}) << c.type;
      if (media != nullptr) {
        EXPECT_EQ(media->retransmit_deadline(), c.deadline) << c.type;
        // Without options, as in the incoming case, the value reads as 0.
        EXPECT_EQ(media->options_value(), direction == StreamFactory::kOutgoing ? 11 : 0);
      }
    }
  }
}

TEST(NytMedia, MediaStreamFactoryRefusals) {
  testing::NytLogCapture log;
  MediaStreamFactory factory;
  MediaTestClock clock;
  MediaTestOwner owner;
  EXPECT_EQ(factory.CreateStream(8, &owner, 2, {}, &clock, 2, std::nullopt, 0), nullptr);
  EXPECT_TRUE(log.Contains(2, "[NYT]Parse meta error, type id: 2"));
  EXPECT_TRUE(log.Contains(2, "[NYT]Failed to parse stream config from meta, stream id 8"));
  StreamRef plain =
      MakeStreamRef(factory.CreateStream(8, &owner, 0, {}, &clock, 2, std::nullopt, 0));
  ASSERT_NE(plain, nullptr);
  // The owner is shared with the refused call above, so a single 4 also shows that the refusal
  // sent no priority. Type 0 accepts the empty meta that type 2 rejects.
  EXPECT_EQ(owner.priorities, std::vector<uint64_t>{4});

  // Cleared so that the next check cannot be met by an earlier line.
  log.Clear();
  EXPECT_EQ(
      factory.CreateStream(8, &owner, 4, mediaFactoryMeta(MediaStreamMeta::V2(0, 6, 3, 9, "")),
                           &clock, 2, std::nullopt, 0),
      nullptr);
  EXPECT_TRUE(log.Contains(2, "[NYT]Get stream type failed, type id: 4, cid: 0, uid: 9"));
  log.Clear();
  for (uint8_t cls : {10, 11}) {
    EXPECT_EQ(
        factory.CreateStream(8, &owner, 4, mediaFactoryMeta(MediaStreamMeta::V2(0, 4, cls, 9, "")),
                             &clock, 2, std::nullopt, 0),
        nullptr);
    EXPECT_TRUE(log.Contains(
        2, "[NYT]Get stream writer type failed for video fec stream, type id: 4, cid: 0, uid: 9"));
  }
  // Version 2 names the class whatever the type id, and field 14 picks the
  // writer of classes 10 and 11.
  MediaStreamMeta fec = MediaStreamMeta::V2(0, 4, 10, 9, "");
  // The same class 10 was refused above without this parameter. Type id 40 shows that the class
  // comes from the meta.
  fec.SetFecWriterParameter(2);
  StreamRef general =
      MakeStreamRef(factory.CreateStream(8, &owner, 40, mediaFactoryMeta(fec), &clock, 2, 1, 0));
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(dynamic_cast<MediaStream*>(general.get()), nullptr);
  MediaStreamMeta v2 = MediaStreamMeta::V2(0, 4, 4, 9, "");
  StreamRef media =
      MakeStreamRef(factory.CreateStream(9, &owner, 40, mediaFactoryMeta(v2), &clock, 2, 1, 0));
  EXPECT_NE(dynamic_cast<LossAdaptiveMediaStream*>(media.get()), nullptr);
  // Type 12 has no class of its own and a version 0 meta names none, so nothing is built even
  // though the meta parses.
  EXPECT_EQ(factory.CreateStream(8, &owner, 12, mediaFactoryMeta(MediaStreamMeta(0, 7, 9, "")),
                                 &clock, 2, std::nullopt, 0),
            nullptr);
}

}  // namespace
}  // namespace zorva::nyt
