// The jitter buffer end to end: one InsertPacket per 20 ms and one GetAudio
// per 10 ms through each generation (L16 at 16 kHz mono and 48 kHz stereo),
// beside speexdsp's JitterBuffer doing put, get and tick with the same L16
// byte swap. Before the timings, the program replays a seeded 10-minute
// trace (20 ms packets, 5 % loss, 40 ms mean jitter) through both
// generations and speexdsp, and prints the late-loss ratio, the concealed
// share of the output and the playout delay (mean and 95th percentile).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "fakes/packet_trace.h"
#include "webrtc/api/audio/audio_frame.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/modules/audio_coding/neteq_wrapper.h"
#include "webrtc/system_wrappers/clock.h"

#ifdef ZP_HAVE_SPEEX_JITTER
#include <speex/speex_jitter.h>
#endif

namespace {

// Used both to register the decoder and in the packet headers; the two must agree for a packet to
// find its decoder.
constexpr uint8_t kNeteqBenchPt = 96;

// The audio coding module runs the post-decode VAD; `vad` false shows what
// it costs.
std::unique_ptr<webrtc::NetEqWrapper> neteqBenchMake(int generation, int rate, size_t channels,
                                                     webrtc::Clock* clock, bool vad = true) {
  webrtc::NetEq::Config config;
  config.neteq_version = generation;
  config.sample_rate_hz = rate;
  config.enable_post_decode_vad = vad;
  // The clock goes in as a raw pointer. Callers declare their clock before the wrapper, so it is
  // destroyed after it.
  auto neteq = std::make_unique<webrtc::NetEqWrapper>(config, clock,
                                                      std::make_shared<webrtc::L16DecoderFactory>());
  neteq->RegisterPayloadType(kNeteqBenchPt, webrtc::SdpAudioFormat("L16", rate, channels));
  return neteq;
}

// 20 ms packets of a voiced signal: harmonics of a pitch gliding between
// 100 and 200 Hz, so that time stretching finds its periods as in speech.
// Packet `index` of `samples` per channel; every channel carries the signal.
std::vector<uint8_t> neteqBenchPayload(size_t samples, uint32_t index, int rate = 16000,
                                       size_t channels = 1) {
  std::vector<uint8_t> bytes(2 * samples * channels);
  double phase = 0;
  const size_t start = static_cast<size_t>(index) * samples;
  // Replays the phase from sample 0 up to the start of this packet, so neighbouring packets join
  // without a jump. The cost grows with the index, which is why callers build their payloads
  // before the measured or replayed part.
  for (size_t i = 0; i < start; ++i) {
    const double t = static_cast<double>(i) / rate;
    phase += 2 * 3.141592653589793 * (150 + 50 * std::sin(2 * 3.141592653589793 * 0.5 * t)) / rate;
  }
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(start + i) / rate;
    // The pitch swings around 150 Hz with a period of 2 s. Over 100 packets of 20 ms that is one
    // full swing and 300 whole cycles, so a caller that starts again at packet 0 after packet 99
    // still gets a continuous signal.
    phase += 2 * 3.141592653589793 * (150 + 50 * std::sin(2 * 3.141592653589793 * 0.5 * t)) / rate;
    double v = 0;
    // Harmonic h has weight 1/h. The weights sum to about 2.72, so the scaled sample stays below
    // 8200 in magnitude and fits 16 bits.
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    const int16_t s = static_cast<int16_t>(3000 * v);
    for (size_t c = 0; c < channels; ++c) {
      // L16 is big-endian and interleaved. With two channels, sample 1 of channel 1 starts at byte
      // 2 * (1 * 2 + 1) = 6, and a value of 258 is stored as bytes 1 and 2.
      const size_t at = 2 * (i * channels + c);
      bytes[at] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
      bytes[at + 1] = static_cast<uint8_t>(s & 0xFF);
    }
  }
  return bytes;
}

// args: generation, rate, channels, post-decode VAD. One iteration is 20 ms
// of audio.
void BM_NetEqInsertGetAudio(benchmark::State& state) {
  const int generation = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  const size_t channels = static_cast<size_t>(state.range(2));
  webrtc::SimulatedClock clock(1000000);
  auto neteq = neteqBenchMake(generation, rate, channels, &clock, state.range(3) != 0);
  // A fiftieth of a second per channel: 320 samples at 16 kHz, 960 at 48 kHz.
  const size_t per_packet = static_cast<size_t>(rate / 50);
  std::vector<std::vector<uint8_t>> payloads;
  // One hundred packets cover one full pitch swing, so cycling through them with k % 100 leaves no
  // seam in the signal.
  for (uint32_t i = 0; i < 100; ++i) payloads.push_back(neteqBenchPayload(per_packet, i, rate, channels));
  webrtc::AudioFrame frame;
  webrtc::RTPHeader header;
  header.payloadType = kNeteqBenchPt;
  header.ssrc = 7;
  uint32_t k = 0;
  uint64_t get_allocations = 0;
  uint64_t gets = 0;
  uint64_t not_normal = 0;
  // Inserts one packet, then takes two 10 ms blocks and moves the clock after each, so input and
  // output stay balanced at 20 ms per call. With count false the same work runs but the tallies
  // stay untouched.
  auto step = [&](bool count) {
    header.sequenceNumber = static_cast<uint16_t>(k);
    // The timestamp advances by samples per channel and the sequence number by one. Both wrap as
    // unsigned values, the sequence number after 65536 packets.
    header.timestamp = k * static_cast<uint32_t>(per_packet);
    neteq->InsertPacket(header, payloads[k % payloads.size()], header.timestamp);
    ++k;
    for (int i = 0; i < 2; ++i) {
      bool muted = false;
      // Sampled right around GetAudio, so allocations made by InsertPacket are left out of
      // allocs_per_get, although its time is part of the measured iteration.
      const uint64_t before = benchAllocations();
      neteq->GetAudio(&frame, &muted);
      if (count) {
        get_allocations += benchAllocations() - before;
        ++gets;
        // Mode 0 is counted as normal playout; any other mode raises the share reported as
        // not_normal_share.
        if (neteq->last_mode() != 0) ++not_normal;
      }
      clock.AdvanceTimeMilliseconds(10);
    }
  };
  // 500 steps are 10 s of simulated audio, which lets the buffer settle before counting starts.
  for (int i = 0; i < 500; ++i) step(false);
  for (auto _ : state) step(true);
  state.counters["allocs_per_get"] =
      benchmark::Counter(gets ? static_cast<double>(get_allocations) / static_cast<double>(gets) : 0);
  state.counters["not_normal_share"] =
      benchmark::Counter(gets ? static_cast<double>(not_normal) / static_cast<double>(gets) : 0);
  state.SetItemsProcessed(state.iterations());
}
// The last two rows repeat the 16 kHz mono case with the post-decode VAD off; comparing them with
// the first two gives its cost for each generation.
BENCHMARK(BM_NetEqInsertGetAudio)
    ->ArgNames({"gen", "rate", "ch", "vad"})
    ->Args({0, 16000, 1, 1})
    ->Args({1, 16000, 1, 1})
    ->Args({0, 48000, 2, 1})
    ->Args({1, 48000, 2, 1})
    ->Args({0, 16000, 1, 0})
    ->Args({1, 16000, 1, 0});

#ifdef ZP_HAVE_SPEEX_JITTER
// args: rate, channels. One iteration is 20 ms: put, get, the L16 byte swap
// into host order, tick.
void BM_SpeexJitterBuffer(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const size_t channels = static_cast<size_t>(state.range(1));
  const int per_packet = rate / 50;
  // The step size is in timestamp units, here samples per channel, and matches the span of every
  // packet and the length of every get.
  JitterBuffer* jb = jitter_buffer_init(per_packet);
  std::vector<std::vector<uint8_t>> payloads;
  for (uint32_t i = 0; i < 100; ++i) {
    payloads.push_back(neteqBenchPayload(static_cast<size_t>(per_packet), i, rate, channels));
  }
  std::vector<char> out_data(payloads[0].size());
  std::vector<int16_t> pcm(payloads[0].size() / 2);
  uint32_t k = 0;
  auto step = [&] {
    JitterBufferPacket packet{};
    auto& payload = payloads[k % payloads.size()];
    packet.data = reinterpret_cast<char*>(payload.data());
    packet.len = static_cast<spx_uint32_t>(payload.size());
    packet.timestamp = k * static_cast<spx_uint32_t>(per_packet);
    packet.span = static_cast<spx_uint32_t>(per_packet);
    packet.sequence = static_cast<spx_uint16_t>(k);
    jitter_buffer_put(jb, &packet);
    ++k;
    JitterBufferPacket out{};
    out.data = out_data.data();
    // On input len is the capacity of the output buffer; after a successful get it is the number
    // of bytes written, which the swap below relies on. It therefore has to be set again for each
    // get.
    out.len = static_cast<spx_uint32_t>(out_data.size());
    spx_int32_t start = 0;
    if (jitter_buffer_get(jb, &out, per_packet, &start) == JITTER_BUFFER_OK) {
      const auto* b = reinterpret_cast<const uint8_t*>(out.data);
      const size_t n = std::min<size_t>(out.len / 2, pcm.size());
      // Joins the high and low byte, so 1 and 2 give 258; the cast turns values from 32768 up into
      // negative samples.
      for (size_t i = 0; i < n; ++i) pcm[i] = static_cast<int16_t>(b[2 * i] << 8 | b[2 * i + 1]);
      benchmark::DoNotOptimize(pcm.data());
    }
    // Tells the buffer that one step of playout time has passed; it follows each get, whether or
    // not that get found a packet.
    jitter_buffer_tick(jb);
  };
  for (int i = 0; i < 500; ++i) step();
  for (auto _ : state) step();
  state.SetItemsProcessed(state.iterations());
  jitter_buffer_destroy(jb);
}
BENCHMARK(BM_SpeexJitterBuffer)->ArgNames({"rate", "ch"})->Args({16000, 1})->Args({48000, 2});
#endif

// ---------------------------------------------------------------------------
// Trace replay

struct NeteqBenchQuality {
  const char* name;
  // The two shares are fractions from 0 to 1 and become percentages only when printed; the two
  // delays are in milliseconds.
  double late_loss = 0;
  double concealed = 0;
  double mean_delay = 0;
  double p95_delay = 0;
};

// Each replay builds its trace from this one configuration, so the rows of the table compare like
// with like. 30000 packets of 20 ms make 600 s, the length of the replay loops; change one and the
// other has to follow.
fakes::PacketTraceConfig neteqBenchTraceConfig() {
  fakes::PacketTraceConfig config;
  config.seed = 90;
  config.packets = 30000;
  config.loss_percent = 5;
  config.jitter_mean_ms = 40;
  return config;
}

void neteqBenchSummarise(NeteqBenchQuality* q, size_t arrived, size_t played, size_t frames,
                         size_t concealed_frames, std::vector<int64_t>* delays) {
  // Only packets that reached the buffer count, so network loss is not included: 28500 arrived and
  // 28215 played give 285 / 28500, or 1 %. Callers mark a packet as played only if it was marked
  // as arrived, so the unsigned subtraction cannot wrap.
  q->late_loss = arrived ? static_cast<double>(arrived - played) / static_cast<double>(arrived) : 0;
  q->concealed = frames ? static_cast<double>(concealed_frames) / static_cast<double>(frames) : 0;
  if (!delays->empty()) {
    double sum = 0;
    for (int64_t d : *delays) sum += static_cast<double>(d);
    q->mean_delay = sum / static_cast<double>(delays->size());
    // Sorts the caller's vector in place, so its time order is gone afterwards.
    std::sort(delays->begin(), delays->end());
    // Integer arithmetic keeps the index below the size: 200 delays give index 190, and a single
    // delay gives index 0.
    q->p95_delay = static_cast<double>((*delays)[delays->size() * 95 / 100]);
  }
}

NeteqBenchQuality neteqBenchReplay(int generation) {
  const fakes::PacketTraceConfig config = neteqBenchTraceConfig();
  const auto trace = fakes::makePacketTrace(config);
  webrtc::SimulatedClock clock(0);
  auto neteq = neteqBenchMake(generation, 16000, 1, &clock);
  // Maps RTP timestamps back to send indices, so that a timestamp reported by the decoder can be
  // tied to its packet and its send time.
  std::map<uint32_t, uint32_t> index_of_timestamp;
  std::vector<bool> arrived(config.packets, false);
  std::vector<bool> played(config.packets, false);
  std::vector<std::vector<uint8_t>> payloads;
  for (uint32_t i = 0; i < 100; ++i) payloads.push_back(neteqBenchPayload(320, i));
  webrtc::AudioFrame frame;
  std::vector<int64_t> delays;
  size_t next = 0, frames = 0, concealed = 0;
  const int64_t start = trace.front().arrival_ms;
  // The simulated clock starts at 0 and is brought to the first arrival, so it reads the same as
  // now on every pass of the loop.
  clock.AdvanceTimeMilliseconds(start);
  for (int64_t now = start; now < start + 600000; now += 10) {
    // Hands over everything that has arrived by this tick before audio is pulled. At now = 100,
    // arrivals at 93 and 100 go in, while one at 101 waits for the next tick. This depends on the
    // trace being ordered by arrival time.
    while (next < trace.size() && trace[next].arrival_ms <= now) {
      const auto& p = trace[next++];
      arrived[p.send_index] = true;
      index_of_timestamp[p.timestamp] = p.send_index;
      webrtc::RTPHeader header;
      header.payloadType = kNeteqBenchPt;
      header.sequenceNumber = p.sequence_number;
      header.timestamp = p.timestamp;
      neteq->InsertPacket(header, payloads[p.send_index % payloads.size()], p.timestamp);
    }
    bool muted = false;
    neteq->GetAudio(&frame, &muted);
    ++frames;
    // Counts 10 ms frames marked as concealment, including concealment that has faded into comfort
    // noise.
    if (frame.speech_type_ == webrtc::AudioFrame::kPLC ||
        frame.speech_type_ == webrtc::AudioFrame::kPLCCNG) {
      ++concealed;
    }
    for (uint32_t ts : neteq->LastDecodedTimestamps()) {
      auto it = index_of_timestamp.find(ts);
      // Skips timestamps that belong to no inserted packet or were already seen, so each packet
      // adds at most one delay.
      if (it == index_of_timestamp.end() || played[it->second]) continue;
      played[it->second] = true;
      // Measured from the packet's nominal send time, so it includes the network delay as well as
      // the wait in the buffer. With a first send at 0, packet 5 goes out at 100 ms; if it is
      // decoded at 180, its delay is 80 ms.
      delays.push_back(now - (config.first_send_ms + 20 * static_cast<int64_t>(it->second)));
    }
    clock.AdvanceTimeMilliseconds(10);
  }
  NeteqBenchQuality q{generation == 0 ? "generation 0" : "generation 1"};
  const size_t n_arrived = static_cast<size_t>(std::count(arrived.begin(), arrived.end(), true));
  const size_t n_played = static_cast<size_t>(std::count(played.begin(), played.end(), true));
  neteqBenchSummarise(&q, n_arrived, n_played, frames, concealed, &delays);
  return q;
}

#ifdef ZP_HAVE_SPEEX_JITTER
// 20 ms gets (the packets' own span) at every second 10 ms tick; a get that
// finds nothing conceals both halves.
NeteqBenchQuality neteqBenchReplaySpeex() {
  const fakes::PacketTraceConfig config = neteqBenchTraceConfig();
  const auto trace = fakes::makePacketTrace(config);
  JitterBuffer* jb = jitter_buffer_init(320);
  std::vector<bool> arrived(config.packets, false);
  std::vector<bool> played(config.packets, false);
  std::map<uint32_t, uint32_t> index_of_timestamp;
  // One payload serves all packets, because this replay looks only at the status and timestamp of
  // each get and never at the audio.
  std::vector<uint8_t> payload = neteqBenchPayload(320, 1);
  std::vector<char> out_data(payload.size());
  std::vector<int64_t> delays;
  size_t next = 0, frames = 0, concealed = 0;
  const int64_t start = trace.front().arrival_ms;
  bool last_concealed = false;
  for (int64_t now = start, tick = 0; now < start + 600000; now += 10, ++tick) {
    while (next < trace.size() && trace[next].arrival_ms <= now) {
      const auto& p = trace[next++];
      arrived[p.send_index] = true;
      index_of_timestamp[p.timestamp] = p.send_index;
      JitterBufferPacket packet{};
      packet.data = reinterpret_cast<char*>(payload.data());
      packet.len = static_cast<spx_uint32_t>(payload.size());
      packet.timestamp = p.timestamp;
      packet.span = 320;
      packet.sequence = p.sequence_number;
      jitter_buffer_put(jb, &packet);
    }
    // Gets cover 20 ms, so they run at ticks 0, 2, 4 and so on. The result stays in last_concealed
    // for the odd tick that follows.
    if (tick % 2 == 0) {
      JitterBufferPacket out{};
      out.data = out_data.data();
      out.len = static_cast<spx_uint32_t>(out_data.size());
      spx_int32_t offset = 0;
      last_concealed = jitter_buffer_get(jb, &out, 320, &offset) != JITTER_BUFFER_OK;
      if (!last_concealed) {
        // The returned packet's own timestamp identifies it, as in the other replay, and a packet
        // counts as played only once.
        auto it = index_of_timestamp.find(out.timestamp);
        if (it != index_of_timestamp.end() && !played[it->second]) {
          played[it->second] = true;
          delays.push_back(now - (config.first_send_ms + 20 * static_cast<int64_t>(it->second)));
        }
      }
      jitter_buffer_tick(jb);
    }
    // Counts 10 ms units on every tick, not gets, so the concealed share has the same denominator
    // as in neteqBenchReplay.
    ++frames;
    if (last_concealed) ++concealed;
  }
  jitter_buffer_destroy(jb);
  NeteqBenchQuality q{"speexdsp"};
  const size_t n_arrived = static_cast<size_t>(std::count(arrived.begin(), arrived.end(), true));
  const size_t n_played = static_cast<size_t>(std::count(played.begin(), played.end(), true));
  neteqBenchSummarise(&q, n_arrived, n_played, frames, concealed, &delays);
  return q;
}
#endif

void neteqBenchPrintQuality() {
  std::vector<NeteqBenchQuality> rows = {neteqBenchReplay(0), neteqBenchReplay(1)};
#ifdef ZP_HAVE_SPEEX_JITTER
  rows.push_back(neteqBenchReplaySpeex());
#endif
  // The text is fixed and does not read the trace configuration, so a change in
  // neteqBenchTraceConfig needs a matching change here.
  std::printf("seeded trace, 10 min, 20 ms packets, 5%% loss, 40 ms mean jitter\n");
  std::printf("%-14s %10s %10s %12s %12s\n", "buffer", "late loss", "concealed", "mean delay",
              "p95 delay");
  for (const auto& q : rows) {
    std::printf("%-14s %9.3f%% %9.2f%% %10.1fms %10.1fms\n", q.name, 100 * q.late_loss,
                100 * q.concealed, q.mean_delay, q.p95_delay);
  }
  // Pushes the table out before the benchmark library writes its own results, which keeps the
  // order right when the output goes to a pipe or file.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before the arguments are parsed, so the table is printed on every start, whatever
  // benchmark filter is given and even if an argument is then rejected.
  neteqBenchPrintQuality();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
