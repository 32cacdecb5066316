// voice-call-loopback: two voice engines in this process talk over UDP on
// 127.0.0.1 on the virtual clock, once with L16 between 16 kHz devices and
// once with PCMU between 48 kHz stereo devices, and print what came out:
// the samples that differ, the tone's SNR beside the best a G.711 round trip
// gives, the mouth-to-ear delay, and tshark's verdict on a capture of every
// datagram when tshark is installed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/tshark_run.h"
#include "fakes/voice_loopback.h"

namespace {

int Seconds(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) return std::max(4, std::atoi(argv[i + 1]));
  }
  return 12;
}

// The datagrams of `pcap` that tshark finds malformed or flags with an
// expert message other than the one it raises on the presentation-time
// report's zero APP name; -1 when tshark could not read the file.
long Malformed(const std::string& pcap, uint16_t port) {
  const fakes::TsharkOutput out = fakes::TsharkRun(pcap, port, {"frame.protocols"});
  if (!out.ok) return -1;
  long bad = 0;
  for (const auto& row : out.rows) bad += row[0].find("malformed") != std::string::npos ? 1 : 0;
  for (const std::string& message : out.expert) {
    bad += message.find("Application name is not a string") == std::string::npos ? 1 : 0;
  }
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = Seconds(argc, argv);
  call_rig::VirtualTime time;
  {
    constexpr int kRate = 16000;
    voice_loopback::VoiceLoopback call({"L16", 107, kRate, {kRate, 1}});
    std::vector<int16_t> input(static_cast<size_t>(seconds) * kRate);
    for (size_t i = 0; i < input.size(); ++i) input[i] = voice_loopback::Signal(static_cast<int64_t>(i), 0);
    call.a().device().SetRecordingSource(input);
    if (!call.Run(seconds * 100)) {
      std::printf("L16: datagrams lost on loopback\n");
      return 1;
    }
    const std::vector<int16_t> played = call.b().device().Played();
    const size_t from = 2 * kRate;
    const size_t span = static_cast<size_t>(seconds - 3) * kRate;
    long delay = -1;
    for (size_t d = 0; d < from && delay < 0; ++d) {
      bool match = true;
      for (size_t i = 0; i < 160 && match; ++i) match = played[from + i] == input[from - d + i];
      if (match) delay = static_cast<long>(d);
    }
    size_t differing = span;
    if (delay >= 0) {
      differing = 0;
      for (size_t i = from; i < from + span; ++i) differing += played[i] != input[i - static_cast<size_t>(delay)];
    }
    std::printf("L16 differing samples: %zu\n", differing);
    std::printf("L16 delay: %ld ms\n", delay < 0 ? -1 : delay * 1000 / kRate);
  }
  {
    constexpr int kRate = 48000;
    // Every datagram of the call, for tshark; it outlives the call, whose
    // streams may still send while they stop.
    const std::string pcap = "/tmp/voice-call-loopback-" + std::to_string(getpid()) + ".pcap";
    voice_loopback::DatagramCapture capture(pcap);
    voice_loopback::VoiceLoopback call({"PCMU", 0, 8000, {kRate, 2}});
    call.CaptureTo(&capture);
    const std::vector<int16_t> mono =
        fakes::toS16(fakes::makeTone(1000, kRate, static_cast<size_t>(seconds) * kRate, 32767 * 0.316227766));
    std::vector<int16_t> stereo(mono.size() * 2);
    for (size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    call.a().device().SetRecordingSource(stereo);
    if (!call.Run(seconds * 100)) {
      std::printf("PCMU: datagrams lost on loopback\n");
      return 1;
    }
    const std::vector<int16_t> played = call.b().device().Played();
    const size_t from = 2 * kRate;
    const size_t span = static_cast<size_t>(seconds - 3) * kRate;
    const std::vector<double> left = fakes::channelOf(played.data() + 2 * from, span, 2, 0);
    constexpr size_t kLead = 96;  // two periods: a tone aligns modulo its period
    const std::vector<double> reference(mono.begin() + from - kLead, mono.begin() + from + span);
    const std::vector<double> ideal_all = voice_loopback::ReferenceRoundTrip(mono, kRate);
    const std::vector<double> ideal(ideal_all.begin() + from, ideal_all.begin() + from + span - kRate);
    const double snr = fakes::snrAfterAlignmentDb(reference, left, kLead, kRate / 10);
    const double ideal_snr = fakes::snrAfterAlignmentDb(reference, ideal, kLead, kRate / 10);
    std::printf("PCMU SNR: %.1f dB (reference %.1f dB)\n", snr, ideal_snr);
    const bool written = capture.Close();
    if (!fakes::TsharkAvailable()) {
      std::printf("tshark: not installed\n");
    } else if (!written) {
      std::printf("tshark: the capture could not be written\n");
    } else {
      const long malformed = Malformed(pcap, call.b().link().port());
      if (malformed < 0) {
        std::printf("tshark: could not read the capture\n");
      } else {
        std::printf("tshark: %ld malformed\n", malformed);
      }
    }
    std::remove(pcap.c_str());
  }
  return 0;
}
