// The universal transport's data packet on its per-packet path: parse and
// write of a 1200-byte packet (ack bytes plus one stream frame, and five
// stream frames) without a cipher, beside OpenSSL EVP AES-128-GCM seal and
// open of the same bytes, the crypto every packet pays ("Evp" rows); and ack
// frame build, write and parse at 1, 10 and 255 blocks.
//
// Run: bench_nyt_wire --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/protocol/ack_frame.h"
#include "nyt/protocol/data_packet.h"

// Counts heap allocations, to show that a parse allocates nothing.
#include "alloc_counter.h"

namespace {

using ::zorva::nyt::AckFrame;
using ::zorva::nyt::BufferBlock;
using ::zorva::nyt::BufferChain;
using ::zorva::nyt::BufferSlice;
using ::zorva::nyt::DataPacket;
using ::zorva::nyt::DataReader;
using ::zorva::nyt::DataWriter;
using ::zorva::nyt::PacketNumber;
using ::zorva::nyt::PacketNumberQueue;
using ::zorva::nyt::PacketTimeQueue;
using ::zorva::nyt::ReceivedPacketTimes;
using ::zorva::nyt::StreamFrame;

constexpr uint16_t kPacketSize = 1200;

BufferSlice wireBenchBytes(size_t n, char fill) {
  const std::string bytes(n, fill);
  return BufferSlice(BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// The ranges start 4 apart, 100 to 102, 104 to 106 and so on, so a gap stays between neighbours
// and they cannot merge into fewer blocks.
std::vector<uint8_t> wireBenchAckBytes(int intervals) {
  PacketNumberQueue set;
  for (int i = 0; i < intervals; ++i) set.AddRange(PacketNumber::FromWire(100 + 4 * i), PacketNumber::FromWire(102 + 4 * i));
  AckFrame ack;
  ack.Build(ReceivedPacketTimes(), 0, 0, set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), 1);
  // The length depends on the built frame, so Build has to run before the buffer is sized.
  std::vector<uint8_t> out(ack.SerializedLength());
  DataWriter w(out.data(), out.size());
  ack.Write(w);
  return out;
}

// A full 1200-byte packet: ack bytes and one stream frame, or five stream
// frames.
DataPacket wireBenchPacket(bool five_streams) {
  DataPacket packet(1234, kPacketSize);
  packet.SetConnectionPacketNumber(PacketNumber::FromWire(99));
  if (!five_streams) {
    const std::vector<uint8_t> ack = wireBenchAckBytes(10);
    packet.AddAckBytes(ack.data(), ack.size());
    StreamFrame f;
    f.stream_id = 3;
    // packet.size() is read after the ack bytes went in, so the payload shrinks by whatever they
    // took. Adding the ack afterwards would leave too little room for it.
    f.payload = BufferChain(wireBenchBytes(kPacketSize - packet.size() - 6, 's'));
    packet.AddStreamFrame(f);
  } else {
    for (int i = 0; i < 5; ++i) {
      StreamFrame f;
      f.stream_id = static_cast<uint16_t>(i + 1);
      // Integer division: 1192 / 5 gives 238, less 6 leaves 232 payload bytes per frame, 1160 over
      // the five.
      const uint32_t room = (kPacketSize - 8) / 5 - 6;
      f.payload = BufferChain(wireBenchBytes(room, static_cast<char>('a' + i)));
      packet.AddStreamFrame(f);
    }
  }
  return packet;
}

// The packet is written once, outside the loop, and coalesced into one contiguous slice, so every
// iteration parses the same bytes and the cost of writing stays out of the timing.
void wireBenchParse(benchmark::State& state, bool five_streams) {
  DataPacket source = wireBenchPacket(five_streams);
  BufferChain chain;
  source.Write(&chain, 0);
  const BufferSlice datagram = chain.Coalesce();
  DataPacket packet;
  packet.Parse(datagram);  // first parse sizes the reusable storage
  uint64_t allocations = 0;
  for (auto _ : state) {
    // Clears the previous parse while keeping the same object. It sits before the allocation
    // reading, so allocs_per_parse leaves it out, but its time is part of the measurement.
    packet.Reset();
    const uint64_t before = benchAllocations();
    const bool ok = packet.Parse(datagram);
    allocations += benchAllocations() - before;
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.length()));
  state.counters["allocs_per_parse"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void wireBenchWrite(benchmark::State& state, bool five_streams) {
  DataPacket packet = wireBenchPacket(five_streams);
  // The sender refills one chain per packet, as here.
  BufferChain chain;
  for (auto _ : state) {
    // Empties the chain first, so that each pass writes into an empty chain instead of adding to
    // the previous packet.
    chain.ClearKeepingRing();
    const bool ok = packet.Write(&chain, 0);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(chain.total_length());
  }
  // Counts the packet's own size, so the rate covers ack bytes and frame headers as well as
  // payload.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
}

void BM_DataPacketParse_AckAndStream(benchmark::State& s) { wireBenchParse(s, false); }
void BM_DataPacketParse_FiveStreams(benchmark::State& s) { wireBenchParse(s, true); }
void BM_DataPacketWrite_AckAndStream(benchmark::State& s) { wireBenchWrite(s, false); }
void BM_DataPacketWrite_FiveStreams(benchmark::State& s) { wireBenchWrite(s, true); }
BENCHMARK(BM_DataPacketParse_AckAndStream);
BENCHMARK(BM_DataPacketParse_FiveStreams);
BENCHMARK(BM_DataPacketWrite_AckAndStream);
BENCHMARK(BM_DataPacketWrite_FiveStreams);

// AES-128-GCM over the same 1200 bytes, with a context keyed once, as a
// connection's cipher is.
void wireBenchEvp(benchmark::State& state, bool seal) {
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Nothing changes the nonce between calls, so every seal yields the same ciphertext and tag, and
  // one sealed buffer serves all the open iterations.
  unsigned char iv[12] = {0};
  const unsigned char aad[4] = {1, 0xD2, 4, 0};
  // 1196 bytes are encrypted and the 4 bytes of aad are only authenticated. Together they make the
  // 1200 bytes reported per iteration at the end.
  std::vector<unsigned char> plain(kPacketSize - 4, 'p');
  std::vector<unsigned char> sealed(plain.size() + 16);
  std::vector<unsigned char> opened(plain.size() + 16);
  unsigned char tag[16];
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The key is set up once here. Later init calls pass null for cipher and key, which keeps both
  // and only starts a new message with the given nonce, so key expansion is not timed.
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, key, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, key, nullptr);
  auto do_seal = [&] {
    int n = 0;
    int fin = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    // A null output pointer tells EVP that this input is associated data. It has to be given
    // before any plaintext.
    EVP_EncryptUpdate(enc, nullptr, &n, aad, sizeof(aad));
    EVP_EncryptUpdate(enc, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    // By now n holds the 1196 bytes of the second update, so the final call points just past the
    // ciphertext. GCM adds no padding, and fin ends up 0.
    EVP_EncryptFinal_ex(enc, sealed.data() + n, &fin);
    // The tag exists only after the final call. 12 of the 16 possible bytes are read, and the open
    // side must set the same length.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 12, tag);
  };
  // The open run needs ciphertext and a tag to work on, so one seal happens before the loop in
  // both modes.
  do_seal();
  for (auto _ : state) {
    if (seal) {
      do_seal();
    } else {
      int n = 0;
      int fin = 0;
      EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(dec, nullptr, &n, aad, sizeof(aad));
      EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), static_cast<int>(plain.size()));
      // The expected tag must be in place before the final call, which is where GCM compares it
      // and reports a mismatch through its return value.
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 12, tag);
      const int ok = EVP_DecryptFinal_ex(dec, opened.data() + n, &fin);
      benchmark::DoNotOptimize(ok);
    }
    // Makes the compiler treat the output buffers as observed, so the writes into them are not
    // dropped.
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

// Seal and open share one function, so both rows have the same setup and byte count.
void BM_EvpAes128GcmSeal(benchmark::State& s) { wireBenchEvp(s, true); }
void BM_EvpAes128GcmOpen(benchmark::State& s) { wireBenchEvp(s, false); }
BENCHMARK(BM_EvpAes128GcmSeal);
BENCHMARK(BM_EvpAes128GcmOpen);

void BM_AckBuildWriteParse(benchmark::State& state) {
  const int intervals = static_cast<int>(state.range(0));
  PacketNumberQueue set;
  // With 255 intervals the last range runs from 1116 to 1118.
  for (int i = 0; i < intervals; ++i) set.AddRange(PacketNumber::FromWire(100 + 4 * i), PacketNumber::FromWire(102 + 4 * i));
  ReceivedPacketTimes times;
  std::vector<uint8_t> buffer(1024);
  AckFrame built;
  AckFrame parsed;
  for (auto _ : state) {
    // Both frames live outside the loop, so each pass rebuilds and reparses into the same objects,
    // as with the reused packet above.
    built.Build(times, 0, 0, set, PacketTimeQueue(-1), PacketNumber(), PacketNumber(), 1);
    DataWriter w(buffer.data(), buffer.size());
    built.Write(w);
    // The reader is limited to the bytes just written, not the whole 1024-byte buffer, so the
    // parse cannot run on into leftover content.
    DataReader r(buffer.data(), w.length());
    const bool ok = parsed.Parse(r);
    benchmark::DoNotOptimize(ok);
  }
  // Taken from the built frame rather than from the argument, so the row shows how many blocks the
  // frame really held.
  state.counters["blocks"] = static_cast<double>(built.blocks().size());
}
BENCHMARK(BM_AckBuildWriteParse)->Arg(1)->Arg(10)->Arg(255);

}  // namespace

BENCHMARK_MAIN();
