// A voice channel pair whose transport delivers RTP timestamps on a base
// of its own (as the engine's transport rebuilds them from their low 16
// bits): Reed-Solomon protection switched on and off in a running stream
// must not move the receive side's timeline, whose frames come from the
// packets' timestamps when plain and from the FEC headers when protected.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "voice_channel_pair.h"

namespace {

int16_t rsfecTimelineSignal(int64_t i) { return static_cast<int16_t>((i * 7919) % 65521 - 32760); }

struct TimelineCase {
  const char* name;
  uint32_t delivered_timestamp_offset;
};

class VoiceChannelRsFecTimeline : public ::testing::TestWithParam<TimelineCase> {};

// One second plain, one protected with two sources and two parities a
// group (level word 0x0204), one plain again: once playout has settled,
// every pulled frame is decoded speech and the played timestamp advances by
// one frame per pull, across both switches.
TEST_P(VoiceChannelRsFecTimeline, SwitchingProtectionKeepsThePlayedTimeline) {
  const TimelineCase& c = GetParam();
  voice_pair::PairOptions options;
  options.delivered_timestamp_offset = c.delivered_timestamp_offset;
  voice_pair::ChannelPair pair(options);
  pair.Start();
  pair.Run(100, rsfecTimelineSignal);
  pair.send().RtpRtcpModule()->EnableRsFec(true);
  pair.send().RtpRtcpModule()->SetAudioFecLevel(0x0204);
  pair.Run(100, rsfecTimelineSignal);
  pair.send().RtpRtcpModule()->EnableRsFec(false);
  pair.Run(100, rsfecTimelineSignal);

  size_t protected_packets = 0;
  for (const voice_pair::ChannelPair::SentRtp& sent : pair.sent_rtp()) {
    if (sent.is_protected) ++protected_packets;
  }
  EXPECT_GE(protected_packets, 95u) << "a second of 20 ms frames, each pair with two parities";

  const auto& played = pair.played();
  ASSERT_EQ(300u, played.size());
  constexpr uint32_t kFrame = 160;  // 10 ms at 16 kHz
  std::string faults;
  size_t count = 0;
  for (size_t i = 51; i < played.size() && count < 8; ++i) {
    if (played[i].rtp_timestamp != played[i - 1].rtp_timestamp + kFrame) {
      faults += " pull " + std::to_string(i) + " at " + std::to_string(played[i].rtp_timestamp) +
                " after " + std::to_string(played[i - 1].rtp_timestamp) + ";";
      ++count;
    }
    if (played[i].speech_type != webrtc::AudioFrame::kNormalSpeech) {
      faults +=
          " pull " + std::to_string(i) + " of type " + std::to_string(played[i].speech_type) + ";";
      ++count;
    }
  }
  EXPECT_TRUE(faults.empty()) << faults;
}

INSTANTIATE_TEST_SUITE_P(, VoiceChannelRsFecTimeline,
                         ::testing::Values(TimelineCase{"SameBase", 0},
                                           // Ahead of the sender's base by a quarter of the range.
                                           TimelineCase{"RebasedAhead", 0x40000000u},
                                           // Behind it: protected frames stamped by the sender
                                           // would look newer than everything played.
                                           TimelineCase{"RebasedBehind", 0xC0000000u}),
                         [](const ::testing::TestParamInfo<TimelineCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
