// The jitter buffer's concealment and time stretching beside established
// libraries: one concealment call at 48 kHz beside Opus's concealment of a
// lost 10 ms frame, and accelerating 30 ms at 48 kHz beside SoundTouch's
// tempo change (1.33) on the same audio. Then a quality table: the segmental
// SNR over concealed frames when 10% of 20 ms frames are lost, from a voiced
// signal and from espeak-ng speech (when the program is installed), for our
// concealment on lossless audio, for Opus at 64 kbit/s with its own
// concealment, and for silence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common_audio/signal_processing/signal_processing_library.h"
#include "neteq_dsp_signals.h"
#include "webrtc/modules/audio_coding/neteq-new/accelerate.h"
#include "webrtc/modules/audio_coding/neteq-new/expand.h"

#ifdef ZP_HAVE_NETEQ_DSP_ANCHORS
#include <opus.h>
#include <soundtouch/SoundTouch.h>
#endif

namespace {

// Runs the timing functions under Google Benchmark, then scores concealment quality and prints one
// table row per signal. Both halves draw on one cached voiced signal and on Concealer, which ties
// a history buffer and noise state to one Expand. For the table, a loss pattern marks frames, each
// contender produces its own version of them, and pairs of pointers to the reference and that
// version go to SegmentalSnr. The pairs own nothing, so the buffers behind them must live until
// the mean is taken.
constexpr int kRate = 48000;
constexpr size_t kFrame10ms = kRate / 100;
constexpr size_t kFrame20ms = kRate / 50;

// Built on the first call and kept until exit, so the reference and pointers into it stay valid
// across benchmarks. The request is for 4 s, or 192000 samples.
const std::vector<int16_t>& VoicedSignal() {
  static const std::vector<int16_t> signal = neteq_dsp_test::Voiced(kRate, kRate * 4, 14000);
  return signal;
}

// Our concealment with its history, at 48 kHz mono.
struct Concealer {
  // The history is 48000 / 10 = 4800 samples, which is 100 ms of mono audio.
  Concealer()
      : bgn(1), sync(1, kRate / 10), expand(&bgn, &sync, &random, nullptr, kRate, 1) {
    WebRtcSpl_Init();
  }
  // The argument points one past the last history sample, and sync.Size() samples must exist
  // before it. With a size of 4800, &x[48000] copies x[43200] to x[47999].
  void SetHistory(const int16_t* end_of_history) {
    const int16_t* start = end_of_history - sync.Size();
    for (size_t i = 0; i < sync.Size(); ++i) sync[0][i] = start[i];
  }
  // Appends audio that counts as already played. Moving the next index to the end leaves no future
  // samples waiting, so a following Process call continues from the last sample pushed here.
  void PushPlayed(const int16_t* samples, size_t n) {
    webrtc::neteq1::AudioMultiVector v(1);
    v[0].PushBack(samples, n);
    sync.PushBack(v);
    sync.set_next_index(sync.Size());
  }
  // Members are constructed in declaration order, so these three exist before expand receives
  // their addresses. Moving expand above them would hand it objects not yet constructed.
  webrtc::neteq1::BackgroundNoise bgn;
  webrtc::neteq1::SyncBuffer sync;
  webrtc::neteq1::RandomVector random;
  webrtc::neteq1::Expand expand;
};

void BM_ExpandProcess(benchmark::State& state) {
  Concealer c;
  const auto& x = VoicedSignal();
  c.SetHistory(&x[kRate]);
  webrtc::neteq1::AudioMultiVector out(1);
  for (auto _ : state) {
    // The first call of a loss period: the analysis and one lag of output.
    c.expand.Reset();
    c.expand.Process(&out);
    benchmark::DoNotOptimize(out[0][0]);
  }
}
BENCHMARK(BM_ExpandProcess);

// The untimed first call does the loss period's analysis. Without a Reset in the loop, the timed
// calls all prolong that same period.
void BM_ExpandProcessLaterCall(benchmark::State& state) {
  Concealer c;
  const auto& x = VoicedSignal();
  c.SetHistory(&x[kRate]);
  webrtc::neteq1::AudioMultiVector out(1);
  c.expand.Process(&out);
  for (auto _ : state) {
    c.expand.Process(&out);
    benchmark::DoNotOptimize(out[0][0]);
  }
}
BENCHMARK(BM_ExpandProcessLaterCall);

void BM_Accelerate(benchmark::State& state) {
  WebRtcSpl_Init();
  const auto& x = VoicedSignal();
  webrtc::neteq1::BackgroundNoise bgn(1);
  webrtc::neteq1::Accelerate acc(kRate, 1, bgn);
  webrtc::neteq1::AudioMultiVector out(1);
  size_t offset = 0;
  size_t removed = 0;
  for (auto _ : state) {
    out.Clear();
    size_t change = 0;
    acc.Process(&x[offset], 3 * kFrame10ms, false, &out, &change);
    removed += change;
    // The modulus keeps a whole 1440-sample block inside the signal. With 192000 samples it is
    // 190560, so offset 190080 moves to 191520 - 190560 = 960, and the next pass reads shifted
    // blocks.
    offset = (offset + 3 * kFrame10ms) % (x.size() - 3 * kFrame10ms);
  }
  // Mean number of samples taken out per call. The floor of one keeps the division defined when no
  // iteration ran.
  state.counters["removed_per_call"] =
      benchmark::Counter(double(removed) / double(std::max<int64_t>(state.iterations(), 1)));
}
BENCHMARK(BM_Accelerate);

#ifdef ZP_HAVE_NETEQ_DSP_ANCHORS
void BM_OpusPlc(benchmark::State& state) {
  const auto& x = VoicedSignal();
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  std::vector<int16_t> pcm(kFrame20ms);
  unsigned char packet[1500];
  // Twenty 10 ms frames give the decoder 200 ms of real history to conceal from.
  for (size_t f = 0; f < 20; ++f) {
    const int len = opus_encode(enc, &x[f * kFrame10ms], int(kFrame10ms), packet, sizeof(packet));
    if (opus_decode(dec, packet, len, pcm.data(), int(kFrame10ms), 0) < 0) {
      state.SkipWithError("opus_decode failed");
      return;
    }
  }
  // Every iteration conceals the first lost frame after the same history.
  const int size = opus_decoder_get_size(1);
  // Opus keeps a decoder in one flat block of this size, so a bytewise copy captures its whole
  // state.
  std::vector<unsigned char> saved(size_t(size), 0);
  std::memcpy(saved.data(), dec, saved.size());
  for (auto _ : state) {
    // Concealing advances the decoder, so without this restore the second iteration would time a
    // longer loss. The copy is part of the measured time.
    std::memcpy(dec, saved.data(), saved.size());
    // A null packet of length 0 reports a loss to Opus, and the frame size then says how much
    // audio is missing, here 480 samples.
    benchmark::DoNotOptimize(opus_decode(dec, nullptr, 0, pcm.data(), int(kFrame10ms), 0));
    benchmark::DoNotOptimize(pcm[0]);
  }
  opus_decoder_destroy(dec);
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_OpusPlc);

// The state restore inside BM_OpusPlc alone, to read its share.
void BM_OpusPlcStateRestore(benchmark::State& state) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  const int size = opus_decoder_get_size(1);
  std::vector<unsigned char> saved(size_t(size), 0);
  std::memcpy(saved.data(), dec, saved.size());
  for (auto _ : state) {
    std::memcpy(dec, saved.data(), saved.size());
    // Makes the compiler treat the copied bytes as observed, so it can't drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = size;
  opus_decoder_destroy(dec);
}
BENCHMARK(BM_OpusPlcStateRestore);

void BM_SoundTouch(benchmark::State& state) {
  const auto& x = VoicedSignal();
  std::vector<float> xf(x.begin(), x.end());
  for (float& v : xf) v /= 32768.0f;
  soundtouch::SoundTouch st;
  st.setSampleRate(kRate);
  st.setChannels(1);
  st.setTempo(1.33);
  std::vector<float> out(4 * kFrame20ms);
  size_t offset = 0;
  for (auto _ : state) {
    st.putSamples(&xf[offset], 3 * kFrame10ms);
    // SoundTouch holds samples back internally, so a round may return less than its input yields
    // and the rest comes out in later rounds. At tempo 1.33, 1440 samples become about 1083, well
    // within the 3840 that out holds.
    while (st.receiveSamples(out.data(), out.size() / 1) > 0) {
    }
    offset = (offset + 3 * kFrame10ms) % (xf.size() - 3 * kFrame10ms);
  }
}
BENCHMARK(BM_SoundTouch);
#endif

// ---- quality ---------------------------------------------------------------------

// Mean over frames of 10 log10(signal / error), each clamped to [-10, 35] dB.
double SegmentalSnr(const std::vector<std::pair<const int16_t*, const int16_t*>>& frames,
                    size_t n) {
  // With no lost frames there is no mean, and 0 is returned instead of dividing by zero.
  if (frames.empty()) return 0;
  double sum = 0;
  for (const auto& [ref, test] : frames) {
    double s = 0, e = 0;
    for (size_t i = 0; i < n; ++i) {
      s += double(ref[i]) * ref[i];
      const double d = double(ref[i]) - test[i];
      e += d * d;
    }
    // The small terms keep the ratio and logarithm finite. An exact copy has e = 0 and ends at the
    // 35 dB clamp, while a silent frame matched by silence gives 1e-9 / 1e-9, or 0 dB.
    const double db = 10 * std::log10((s + 1e-9) / (e + 1e-9));
    sum += std::clamp(db, -10.0, 35.0);
  }
  return sum / double(frames.size());
}

// 10% of 20 ms frames, never the first five.
std::vector<bool> LossPattern(size_t frames) {
  // The fixed seed repeats the pattern between runs, and the caller gives the same pattern to each
  // contender.
  std::mt19937 rng(20261214);
  std::bernoulli_distribution lost(0.10);
  std::vector<bool> pattern(frames, false);
  // Five intact frames are 4800 samples, enough to fill Concealer's history before the first
  // possible loss. With five frames or fewer nothing is lost.
  for (size_t f = 5; f < frames; ++f) pattern[f] = lost(rng);
  return pattern;
}

// Needs x to hold at least lost.size() whole frames. Received frames pass through unchanged and
// also feed the history.
double OursSnr(const std::vector<int16_t>& x, const std::vector<bool>& lost) {
  Concealer c;  // starts from a silent history
  std::vector<int16_t> played(x.size(), 0);
  bool in_loss = false;
  for (size_t f = 0; f < lost.size(); ++f) {
    const int16_t* frame = &x[f * kFrame20ms];
    if (!lost[f]) {
      c.PushPlayed(frame, kFrame20ms);
      std::copy(frame, frame + kFrame20ms, &played[f * kFrame20ms]);
      in_loss = false;
      continue;
    }
    // Only the first frame of a run of losses starts a new period; later ones continue the
    // expansion already under way.
    if (!in_loss) c.expand.Reset();
    in_loss = true;
    std::vector<int16_t> concealed;
    // Process chooses its own output length, so it is repeated until a frame is covered. Chunks of
    // 400 samples would take three calls, and the first 960 of the 1200 samples would be scored.
    while (concealed.size() < kFrame20ms) {
      webrtc::neteq1::AudioMultiVector out(1);
      c.expand.Process(&out);
      std::vector<int16_t> chunk(out.Size());
      out[0].CopyTo(out.Size(), 0, chunk.data());
      // Concealed audio joins the history too, because the next chunk has to follow what was just
      // played.
      c.PushPlayed(chunk.data(), chunk.size());
      concealed.insert(concealed.end(), chunk.begin(), chunk.end());
    }
    std::copy(concealed.begin(), concealed.begin() + kFrame20ms, &played[f * kFrame20ms]);
  }
  std::vector<std::pair<const int16_t*, const int16_t*>> frames;
  for (size_t f = 0; f < lost.size(); ++f) {
    if (lost[f]) frames.emplace_back(&x[f * kFrame20ms], &played[f * kFrame20ms]);
  }
  return SegmentalSnr(frames, kFrame20ms);
}

// Against zeros the error equals the signal, so each non-silent frame scores 0 dB. A contender
// below 0 does worse than playing nothing.
double SilenceSnr(const std::vector<int16_t>& x, const std::vector<bool>& lost) {
  const std::vector<int16_t> zeros(kFrame20ms, 0);
  std::vector<std::pair<const int16_t*, const int16_t*>> frames;
  for (size_t f = 0; f < lost.size(); ++f) {
    if (lost[f]) frames.emplace_back(&x[f * kFrame20ms], zeros.data());
  }
  return SegmentalSnr(frames, kFrame20ms);
}

#ifdef ZP_HAVE_NETEQ_DSP_ANCHORS
double OpusSnr(const std::vector<int16_t>& x, const std::vector<bool>& lost) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
  OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
  std::vector<int16_t> decoded(x.size() + kFrame20ms, 0);
  unsigned char packet[1500];
  for (size_t f = 0; f < lost.size(); ++f) {
    // Lost frames are encoded as well, since the encoder carries state from frame to frame and a
    // sender wouldn't know of the loss.
    const int len = opus_encode(enc, &x[f * kFrame20ms], int(kFrame20ms), packet, sizeof(packet));
    // A frame the decoder refuses stays silent and lowers the figure.
    const int got = lost[f] ? opus_decode(dec, nullptr, 0, &decoded[f * kFrame20ms], int(kFrame20ms), 0)
                            : opus_decode(dec, packet, len, &decoded[f * kFrame20ms], int(kFrame20ms), 0);
    if (got < 0) std::fill_n(&decoded[f * kFrame20ms], kFrame20ms, int16_t{0});
  }
  opus_decoder_destroy(dec);
  opus_encoder_destroy(enc);
  // The decoder's output lags the input by the encoder's look-ahead.
  std::vector<std::pair<const int16_t*, const int16_t*>> frames;
  const size_t la = size_t(lookahead);
  for (size_t f = 0; f < lost.size(); ++f) {
    // The test keeps the unsigned subtraction below from wrapping. With a look-ahead of 312
    // samples, the output at 4800 is compared with the input at 4488.
    if (lost[f] && f * kFrame20ms >= la) {
      frames.emplace_back(&x[f * kFrame20ms - la], &decoded[f * kFrame20ms]);
    }
  }
  return SegmentalSnr(frames, kFrame20ms);
}
#endif

void PrintQualityTable() {
  std::printf("\nSegmental SNR over concealed 20 ms frames (10%% lost), dB\n");
  std::printf("%-10s %10s %10s %10s %8s\n", "signal", "ours(L16)", "opus64k", "silence", "lost");
  auto row = [](const char* name, std::vector<int16_t> x) {
    // Cuts a partial last frame, as the scorers read 960 samples per frame: 100000 samples become
    // 104 * 960 = 99840. The parameter is a copy, so the cached signal keeps its length.
    x.resize(x.size() / kFrame20ms * kFrame20ms);
    const auto lost = LossPattern(x.size() / kFrame20ms);
    const size_t count = size_t(std::count(lost.begin(), lost.end(), true));
#ifdef ZP_HAVE_NETEQ_DSP_ANCHORS
    const double opus = OpusSnr(x, lost);
#else
    // Keeps the column in place when there is no Opus figure to print.
    const double opus = NAN;
#endif
    std::printf("%-10s %10.2f %10.2f %10.2f %8zu\n", name, OursSnr(x, lost), opus,
                SilenceSnr(x, lost), count);
  };
  row("voiced", VoicedSignal());
  const auto speech = neteq_dsp_test::EspeakSpeech(
      "The quick brown fox jumps over the lazy dog. A jitter buffer hides late and lost "
      "packets from the listener, stretching and shrinking the audio as the network changes. "
      "Seven silver swans swam silently seaward.",
      kRate);
  if (speech.empty()) {
    std::printf("%-10s (espeak-ng not installed)\n", "speech");
  } else {
    row("speech", speech);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintQualityTable();
  return 0;
}
