// A voice call between two engines in one process over UDP on 127.0.0.1
// (see fakes/voice_loopback.h): what one side's microphone takes comes out
// of the other side's speaker, sample for sample with L16, and close to the
// best G.711 can do with PCMU through resampling stereo devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/spoken_phrases.h"
#include "fakes/tshark_run.h"
#include "fakes/voice_loopback.h"

namespace voice_call_loopback {

using voice_loopback::Engine;
using voice_loopback::Signal;

class VoiceCallLoopback : public ::testing::Test {
 protected:
  void Connect(const voice_loopback::CodecSetup& codec, double loss = -1) {
    call_ = std::make_unique<voice_loopback::VoiceLoopback>(codec, loss, 7);
  }
  void TearDown() override {
    call_.reset();
    capture_.reset();
  }
  bool Run(int steps) { return call_->Run(steps); }

  call_rig::VirtualTime time;
  std::unique_ptr<voice_loopback::VoiceLoopback> call_;
  // Outlives the call, whose streams may still send while they stop.
  std::unique_ptr<voice_loopback::DatagramCapture> capture_;
};

TEST_F(VoiceCallLoopback, L16PlaysTheOtherSidesInputDelayedSampleForSample) {
  constexpr int kRate = 16000;
  Connect({"L16", 107, kRate, {kRate, 1}});
  std::vector<int16_t> input_a(12 * kRate), input_b(12 * kRate);
  for (size_t i = 0; i < input_a.size(); ++i) {
    input_a[i] = Signal(static_cast<int64_t>(i), 0);
    input_b[i] = Signal(static_cast<int64_t>(i), 30000);
  }
  call_->a().device().SetRecordingSource(input_a);
  call_->b().device().SetRecordingSource(input_b);
  ASSERT_TRUE(Run(1200));
  EXPECT_EQ(0, call_->a().refused);
  EXPECT_EQ(0, call_->b().refused);

  for (Engine* e : {&call_->a(), &call_->b()}) {
    const std::vector<int16_t>& input = e == &call_->a() ? input_b : input_a;
    const std::vector<int16_t> played = e->device().Played();
    ASSERT_GE(played.size(), static_cast<size_t>(12 * kRate));
    // From 2 s on, 10 s of playout are the input delayed by one constant.
    const size_t from = 2 * kRate;
    int64_t delay = -1;
    for (size_t d = 0; d < from && delay < 0; ++d) {
      bool match = true;
      for (size_t i = 0; i < 160 && match; ++i) match = played[from + i] == input[from - d + i];
      if (match) delay = static_cast<int64_t>(d);
    }
    ASSERT_GE(delay, 0) << "the input never appears in the playout";
    size_t differing = 0;
    for (size_t i = from; i < from + 10 * kRate - 160; ++i) {
      differing += played[i] != input[i - static_cast<size_t>(delay)] ? 1 : 0;
    }
    EXPECT_EQ(0u, differing);
    RecordProperty("delay_ms", static_cast<int>(delay * 1000 / kRate));
    // The jitter buffer's target plus 50 ms bounds mouth to ear.
    const int target_ms = static_cast<int>(e->ReceiveStats().jitter_buffer_preferred_ms);
    RecordProperty("jitter_buffer_target_ms", target_ms);
    EXPECT_GT(target_ms, 0);
    EXPECT_LE(delay * 1000 / kRate, target_ms + 50);
  }
}

TEST_F(VoiceCallLoopback, PcmuThroughStereoDevicesKeepsATone) {
  constexpr int kRate = 48000;
  Connect({"PCMU", 0, 8000, {kRate, 2}});
  // -10 dBFS, 1 kHz, on both channels of a's microphone.
  const std::vector<int16_t> mono = fakes::toS16(fakes::makeTone(1000, kRate, 12 * kRate, 32767 * 0.316227766));
  std::vector<int16_t> stereo(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  call_->a().device().SetRecordingSource(stereo);
  ASSERT_TRUE(Run(1200));
  EXPECT_EQ(0, call_->b().refused);

  const std::vector<int16_t> played = call_->b().device().Played();
  ASSERT_GE(played.size(), static_cast<size_t>(12 * kRate * 2));
  // A pure tone aligns at any lag modulo its period: two periods of lead
  // are enough for the fit.
  constexpr size_t kLead = 96;
  const size_t from = 2 * kRate;
  const size_t span = 9 * kRate;
  const std::vector<double> left = fakes::channelOf(played.data() + 2 * from, span, 2, 0);
  const std::vector<double> reference(mono.begin() + from - kLead, mono.begin() + from + span);
  const std::vector<double> ideal_all = voice_loopback::ReferenceRoundTrip(mono, kRate);
  const std::vector<double> ideal(ideal_all.begin() + from, ideal_all.begin() + from + span - kRate);
  const double snr = fakes::snrAfterAlignmentDb(reference, left, kLead, kRate / 10);
  const double ideal_snr = fakes::snrAfterAlignmentDb(reference, ideal, kLead, kRate / 10);
  RecordProperty("snr_db", std::to_string(snr));
  RecordProperty("reference_snr_db", std::to_string(ideal_snr));
  EXPECT_GE(snr, 30.0);
  EXPECT_NEAR(ideal_snr, snr, 1.0);
}

// Speech survives the same path as the tone: what b plays correlates with
// the best a G.711 round trip of the spoken phrases can give.
TEST_F(VoiceCallLoopback, PcmuThroughStereoDevicesKeepsSpeech) {
  constexpr int kRate = 48000;
  std::string error;
  const auto phrases = fakes::makeSpokenPhrases(kRate, fakes::defaultSentences(), 300, 12000.0, &error);
  ASSERT_TRUE(phrases.has_value()) << error;
  // Two seconds for the jitter buffer to settle first, one for the tail.
  std::vector<int16_t> mono(2 * kRate, 0);
  const std::vector<int16_t> speech = fakes::toS16(phrases->samples);
  mono.insert(mono.end(), speech.begin(), speech.end());
  mono.resize((mono.size() / (kRate / 100) + 100) * (kRate / 100), 0);
  Connect({"PCMU", 0, 8000, {kRate, 2}});
  std::vector<int16_t> stereo(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  call_->a().device().SetRecordingSource(stereo);
  ASSERT_TRUE(Run(static_cast<int>(mono.size() / (kRate / 100))));
  EXPECT_EQ(0, call_->b().refused);

  const std::vector<int16_t> played = call_->b().device().Played();
  const size_t from = 2 * kRate;
  ASSERT_GE(played.size() / 2, mono.size());
  const std::vector<double> ideal_all = voice_loopback::ReferenceRoundTrip(mono, kRate);
  const std::vector<double> reference(ideal_all.begin() + from, ideal_all.begin() + from + speech.size());
  const std::vector<double> heard = fakes::channelOf(played.data() + 2 * from, mono.size() - from, 2, 0);
  // Compared at 8 kHz, the call's own band: aligning at 48 kHz over a
  // quarter second of lags would cost minutes under the sanitizers.
  constexpr size_t kFactor = 6;
  const std::vector<double> reference_band = fakes::lowPassDecimated(reference, kRate, 3600.0, kFactor);
  const std::vector<double> heard_band = fakes::lowPassDecimated(heard, kRate, 3600.0, kFactor);
  size_t lag = 0;
  const double correlation =
      fakes::correlationAfterAlignment(reference_band, heard_band, kRate / kFactor / 4, &lag);
  RecordProperty("speech_correlation", std::to_string(correlation));
  RecordProperty("speech_delay_ms", static_cast<int>(lag * kFactor * 1000 / kRate));
  EXPECT_GE(correlation, 0.98);
}

// 5% of the datagrams lost on the way, Reed-Solomon protection 0x0103: with
// L16 every 10 ms frame either plays exactly what was said or was lost.
TEST_F(VoiceCallLoopback, ProtectedCallRecoversAlmostEveryFrameOfFivePercentLoss) {
  constexpr int kRate = 16000;
  constexpr size_t kFrame = kRate / 100;
  Connect({"L16", 107, kRate, {kRate, 1}, 0x0103}, 0.05);
  std::vector<int16_t> input(12 * kRate);
  for (size_t i = 0; i < input.size(); ++i) input[i] = Signal(static_cast<int64_t>(i), 0);
  call_->a().device().SetRecordingSource(input);
  ASSERT_TRUE(Run(1200));
  const zorva::testing::LossyUdpRelay::Counts counts = call_->relay()->counts();
  EXPECT_GT(counts.dropped, counts.received / 40);

  const std::vector<int16_t> played = call_->b().device().Played();
  ASSERT_GE(played.size(), static_cast<size_t>(12 * kRate));
  // The jitter buffer may move the delay while it conceals; a frame counts
  // as recovered when it plays a stretch of the input verbatim. Every
  // sample names its place in the input (the signal's step is invertible).
  const auto frame_is_input = [&](size_t at) {
    const int64_t first = (static_cast<int64_t>(played[at]) + 32760) * 12204 % 65521;
    for (int64_t i = first; i + static_cast<int64_t>(kFrame) <= static_cast<int64_t>(input.size()); i += 65521) {
      bool match = true;
      for (size_t k = 0; k < kFrame && match; ++k) match = played[at + k] == input[static_cast<size_t>(i) + k];
      if (match) return true;
    }
    return false;
  };
  const size_t from = 2 * kRate;
  size_t frames = 0;
  size_t unrecovered = 0;
  for (size_t at = from; at + kFrame <= from + 9 * kRate; at += kFrame) {
    ++frames;
    unrecovered += frame_is_input(at) ? 0 : 1;
  }
  RecordProperty("unrecovered_frames", static_cast<int>(unrecovered));
  EXPECT_LT(unrecovered * 1000, frames * 5) << unrecovered << " of " << frames;
}

// What tshark makes of a capture of the call: every datagram is RTP or
// RTCP, none is malformed, and the only expert message allowed is the one
// it raises on the zero APP name of the presentation-time report (and its
// guess of a traceroute from a port number).
void ExpectCleanDecode(const std::string& pcap, uint16_t port, size_t datagrams, const std::string& filter = "") {
  const fakes::TsharkOutput out = fakes::TsharkRun(pcap, port, {"frame.protocols"}, filter);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(datagrams, out.rows.size()) << pcap;
  size_t rtp = 0;
  for (const auto& row : out.rows) {
    const std::string& protocols = row[0];
    rtp += protocols.find(":rtp") != std::string::npos ? 1 : 0;
    EXPECT_TRUE(protocols.find(":rtp") != std::string::npos || protocols.find(":rtcp") != std::string::npos)
        << protocols;
    EXPECT_EQ(std::string::npos, protocols.find("malformed")) << protocols;
  }
  EXPECT_GT(rtp, datagrams / 2);
  for (const std::string& message : out.expert) {
    // tshark guesses a traceroute from the port alone (33434 and up), which
    // the system may give the call.
    if (message.find("Possible traceroute") != std::string::npos) continue;
    EXPECT_NE(std::string::npos, message.find("Application name is not a string")) << message;
  }
}

TEST_F(VoiceCallLoopback, EveryDatagramDecodesInTsharkWithoutAMalformedPacket) {
  if (!fakes::TsharkAvailable()) {
    GTEST_SKIP() << "tshark is not installed: run scripts/setup to check the call's datagrams against it";
  }
  constexpr int kRate = 16000;
  Connect({"PCMU", 0, 8000, {kRate, 1}});
  call_->a().device().SetRecordingSource(fakes::toS16(fakes::makeTone(1000, kRate, 8 * kRate, 8000)));
  const std::string dir = ::testing::TempDir();
  const std::string written = dir + "voice_call_written.pcap";
  const std::string live = dir + "voice_call_live.pcap";
  capture_ = std::make_unique<voice_loopback::DatagramCapture>(written);
  ASSERT_TRUE(capture_->ok());
  call_->CaptureTo(capture_.get());
  // A live capture of the loopback interface takes the rights to capture.
  std::unique_ptr<fakes::TsharkLiveCapture> sniffer;
  if (geteuid() == 0) {
    sniffer = std::make_unique<fakes::TsharkLiveCapture>(
        live, std::vector<uint16_t>{call_->a().link().port(), call_->b().link().port()});
    if (!sniffer->capturing()) {
      RecordProperty("live_capture", "not possible here: " + sniffer->error());
      sniffer.reset();
    }
  }
  // Long enough for both sides' first receiver reports.
  ASSERT_TRUE(Run(700));
  const size_t datagrams = call_->a().link().sent() + call_->b().link().sent();
  ASSERT_GT(call_->b().link().sent(), 0u) << "b sent no report";
  ASSERT_TRUE(capture_->Close());
  ASSERT_EQ(datagrams, capture_->count());
  ExpectCleanDecode(written, call_->b().link().port(), datagrams);
  if (sniffer) {
    EXPECT_EQ(datagrams, sniffer->WaitForDatagrams(datagrams));
    ASSERT_TRUE(sniffer->Stop());
    ExpectCleanDecode(live, call_->b().link().port(), datagrams,
                      "!(udp.port == " + std::to_string(sniffer->probe_port()) + ")");
  }
  std::remove(written.c_str());
  std::remove(live.c_str());
}

}  // namespace voice_call_loopback
